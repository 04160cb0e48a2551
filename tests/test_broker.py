"""trevani.broker: AuthenticationMethods, authenticate and logout."""

import builtins
import gc
import inspect
import json
import subprocess
import sys
import textwrap
import traceback
import weakref

import pytest

import trevani.broker as facade
import trevani.brokers
import trevani.orlamo
import trevani.saphend
import trevani.utils
import trevani.vintrel
from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.orlamo import BrokerDeGiro
from trevani.utils import BaseEnum

from common import Truthy, entry_names

AUTHENTICATE = "trevani.broker.authenticate"
LOGOUT = "trevani.broker.logout"
USERNAME_PASSWORD = AuthenticationMethods.USERNAME_PASSWORD
EMAIL_PASSWORD = AuthenticationMethods.EMAIL_PASSWORD
REAL_VALUE_ERROR = ValueError


class RecordingBroker:
    """A broker double: records each operation with its arguments.

    outcome maps an operation name to what it returns, or to an exception
    that it raises.
    """

    def __init__(self, outcome=None):
        self.calls = []
        self.outcome = outcome or {}

    def _operation(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        result = self.outcome.get(name, f"{name} result")
        if isinstance(result, BaseException):
            raise result
        return result

    def authenticate_with_username_password(self, *args, **kwargs):
        return self._operation("authenticate_with_username_password", args, kwargs)

    def authenticate_with_email_password(self, *args, **kwargs):
        return self._operation("authenticate_with_email_password", args, kwargs)

    def authenticate_with_token(self, *args, **kwargs):
        return self._operation("authenticate_with_token", args, kwargs)

    def logout_with_username_password(self, *args, **kwargs):
        return self._operation("logout_with_username_password", args, kwargs)


class Factory:
    """What the façade sees of the factory: the names it was asked for and
    weak references to the brokers it built."""

    def __init__(self, outcome=None):
        self.names = []
        self.built = []
        self.outcome = outcome

    def create_broker(self, broker_name):
        self.names.append(broker_name)
        broker = RecordingBroker(self.outcome)
        self.built.append(weakref.ref(broker))
        return broker


def factory_of(make):
    """A factory class whose create_broker returns make()."""
    return type("Factory", (), {"create_broker": staticmethod(lambda broker_name: make())})


@pytest.fixture
def factory(monkeypatch):
    """BrokerFactory replaced by a recording double."""
    double = Factory()
    monkeypatch.setattr(facade, "BrokerFactory", double)
    return double


class Probe:
    """An auth_method that records the members it is compared with."""

    def __init__(self, answers, on_compare=None):
        self.answers = dict(answers)
        self.seen = []
        self.on_compare = on_compare

    def __eq__(self, other):
        self.seen.append(other)
        if self.on_compare is not None:
            self.on_compare(other)
        answer = self.answers.get(other, False)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    __hash__ = object.__hash__

    def __format__(self, spec):
        return f"<probe {spec!r}>"


# -- authenticate: the main paths ---------------------------------------------------


@pytest.mark.parametrize(
    "auth_method, operation",
    [
        (USERNAME_PASSWORD, "authenticate_with_username_password"),
        (EMAIL_PASSWORD, "authenticate_with_email_password"),
        # Members of BaseEnum subclasses compare equal to their values.
        ("username and password", "authenticate_with_username_password"),
        ("email and password", "authenticate_with_email_password"),
    ],
)
def test_authenticate_signs_in_the_factory_broker_and_returns_it(factory, auth_method, operation):
    broker_name = object()
    broker = authenticate(broker_name, auth_method, username="jdoe", password="pw")
    assert factory.names == [broker_name] and factory.names[0] is broker_name
    assert broker is factory.built[0]()
    assert broker.calls == [(operation, (), {"username": "jdoe", "password": "pw"})]


def test_without_keywords_the_operation_gets_no_arguments_at_all(factory):
    broker = authenticate(Brokers.DEGIRO, USERNAME_PASSWORD)
    assert broker.calls == [("authenticate_with_username_password", (), {})]


def test_named_parameters_by_keyword_are_not_passed_on(factory):
    broker = authenticate(auth_method=EMAIL_PASSWORD, broker_name=Brokers.DEGIRO, username="jdoe")
    assert factory.names == [Brokers.DEGIRO]
    assert broker.calls == [("authenticate_with_email_password", (), {"username": "jdoe"})]


def test_keywords_reach_the_broker_in_order_and_as_a_fresh_dictionary(monkeypatch):
    received = []

    class Greedy(RecordingBroker):
        def authenticate_with_username_password(self, **kwargs):
            received.append((kwargs, list(kwargs.items())))
            kwargs["password"] = "changed"
            kwargs.pop("username")
            kwargs["added"] = True

    monkeypatch.setattr(facade, "BrokerFactory", factory_of(Greedy))
    credentials = {"username": "jdoe", "password": "pw", "int_account": 7, "extra": None}
    keep = list(credentials.items())
    authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **credentials)
    authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **credentials)
    assert list(credentials.items()) == keep
    assert [items for _, items in received] == [keep, keep]
    assert received[0][0] is not received[1][0]


def vectorcall(function, args, kwnames):
    """function(*positional, **dict(zip(kwnames, values))) through the C vectorcall
    protocol, which lets a call repeat a keyword name."""
    import ctypes

    api = ctypes.pythonapi.PyObject_Vectorcall
    api.restype = ctypes.py_object
    api.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                    ctypes.py_object]
    argv = (ctypes.py_object * len(args))(*args)
    return api(function, argv, len(args) - len(kwnames), kwnames)


class Named(str):
    __hash__ = str.__hash__


@pytest.mark.parametrize("call, forwarded", [
    # A repeated name: the dictionary keeps the last value.
    (lambda: vectorcall(authenticate, (Brokers.DEGIRO, USERNAME_PASSWORD, "a", "b", "pw"),
                        ("username", "username", "password")),
     [("username", "b"), ("password", "pw")]),
    (lambda: vectorcall(authenticate, (Brokers.DEGIRO, USERNAME_PASSWORD, "a", "pw", "b"),
                        ("username", "password", "".join(["user", "name"]))),
     [("username", "b"), ("password", "pw")]),
    # Parameters by keyword are not passed on.
    (lambda: authenticate(Brokers.DEGIRO, auth_method=USERNAME_PASSWORD, username="a"),
     [("username", "a")]),
    (lambda: authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **{Named("username"): "a"}),
     [("username", "a")]),
    (lambda: authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **{f"k{i}": i for i in range(20)}),
     [(f"k{i}", i) for i in range(20)]),
], ids=["repeated", "repeated-by-value", "parameter-by-keyword", "str-subclass", "many"])
def test_keywords_passed_on_as_a_dictionary_built_from_them_would_be(factory, call, forwarded):
    broker = call()
    (name, args, kwargs), = broker.calls
    assert (name, args, list(kwargs.items())) == (
        "authenticate_with_username_password", (), forwarded)


def test_logout_passes_keywords_on(monkeypatch):
    broker = RecordingBroker()
    assert logout(broker, USERNAME_PASSWORD, reason="done", at=1) is None
    assert logout(broker, USERNAME_PASSWORD) is None
    assert [(args, list(kwargs.items())) for _, args, kwargs in broker.calls] == [
        ((), [("reason", "done"), ("at", 1)]), ((), [])]
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'auth_method'"):
        logout(broker, USERNAME_PASSWORD, auth_method=1)


# -- authenticate: the order of things ----------------------------------------------


def test_members_are_compared_in_order_with_auth_method_on_the_left(factory):
    probe = Probe({EMAIL_PASSWORD: True})
    broker = authenticate(Brokers.DEGIRO, probe, token="t")
    assert probe.seen == [USERNAME_PASSWORD, EMAIL_PASSWORD]
    assert broker.calls == [("authenticate_with_email_password", (), {"token": "t"})]


def test_second_comparison_skipped_when_the_first_matches(factory):
    probe = Probe({USERNAME_PASSWORD: True})
    authenticate(Brokers.DEGIRO, probe)
    assert probe.seen == [USERNAME_PASSWORD]


def test_each_comparison_looks_up_authentication_methods_afresh(monkeypatch, factory):
    class Replacement(BaseEnum):
        USERNAME_PASSWORD = "u"
        EMAIL_PASSWORD = "e"

    def rebind(member):
        if member is USERNAME_PASSWORD:
            monkeypatch.setattr(facade, "AuthenticationMethods", Replacement)

    probe = Probe({Replacement.EMAIL_PASSWORD: True}, on_compare=rebind)
    broker = authenticate(Brokers.DEGIRO, probe)
    assert probe.seen == [USERNAME_PASSWORD, Replacement.EMAIL_PASSWORD]
    assert broker.calls[0][0] == "authenticate_with_email_password"


def test_member_equal_to_itself_only_by_value(monkeypatch, factory):
    # A comparison of values, not an identity test.
    refuses = Probe({})
    methods = type("Methods", (), {"USERNAME_PASSWORD": refuses, "EMAIL_PASSWORD": refuses})
    monkeypatch.setattr(facade, "AuthenticationMethods", methods)
    with pytest.raises(ValueError, match=r"^Unsupported authentication method: <probe ''>$"):
        authenticate(Brokers.DEGIRO, refuses)
    assert factory.built[0]() is None


def test_unsupported_broker_is_reported_before_the_method_is_examined():
    probe = Probe({})
    with pytest.raises(ValueError) as caught:
        authenticate("NYSE", probe)
    assert str(caught.value) == "Unsupported broker: NYSE"
    assert probe.seen == []
    assert entry_names(caught.value)[-2:] == [
        AUTHENTICATE,
        "trevani.saphend.BrokerFactory.create_broker",
    ]


@pytest.mark.parametrize(
    "auth_method, shown",
    [
        ("token", "token"),  # a str verbatim, without quotes
        ("USERNAME_PASSWORD", "USERNAME_PASSWORD"),  # names are not values
        (None, "None"),
        (3, "3"),
        (Brokers.DEGIRO, "DEGIRO"),
    ],
)
def test_unsupported_method_releases_the_broker_built_first(factory, auth_method, shown):
    with pytest.raises(ValueError) as caught:
        authenticate(Brokers.DEGIRO, auth_method, username="jdoe")
    assert type(caught.value) is REAL_VALUE_ERROR
    assert caught.value.args == ("Unsupported authentication method: " + shown,)
    assert entry_names(caught.value)[-1] == AUTHENTICATE
    assert len(factory.built) == 1
    assert factory.built[0]() is None


@pytest.mark.parametrize(
    "failure_point",
    ["first comparison", "second comparison", "truth test"],
)
def test_comparison_failures_propagate_and_release_the_broker(factory, failure_point):
    failure = ArithmeticError(failure_point)
    answers = {
        "first comparison": {USERNAME_PASSWORD: failure},
        "second comparison": {EMAIL_PASSWORD: failure},
        "truth test": {USERNAME_PASSWORD: Truthy(failure)},
    }[failure_point]
    with pytest.raises(ArithmeticError) as caught:
        authenticate(Brokers.DEGIRO, Probe(answers))
    assert caught.value is failure
    assert AUTHENTICATE in entry_names(caught.value)
    assert factory.built[0]() is None


def test_operation_failure_propagates_and_no_broker_is_kept(factory):
    failure = ConnectionError("refused")
    factory.outcome = {"authenticate_with_username_password": failure}
    with pytest.raises(ConnectionError) as caught:
        authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, username="jdoe", password="pw")
    assert caught.value is failure
    assert entry_names(caught.value)[-3:] == [
        AUTHENTICATE,
        "authenticate_with_username_password",
        "_operation",
    ]
    # Only the traceback's frames of the double still refer to the broker.
    failure.__traceback__ = None
    del caught
    gc.collect()
    assert factory.built[0]() is None


def test_broker_without_the_operation_is_an_attribute_error(monkeypatch):
    monkeypatch.setattr(facade, "BrokerFactory", factory_of(object))
    with pytest.raises(AttributeError, match="authenticate_with_email_password"):
        authenticate(Brokers.DEGIRO, EMAIL_PASSWORD)


# -- authenticate with the real DEGIRO broker (no network) ------------------------------


def test_email_password_reaches_the_degiro_refusal_unchanged():
    with pytest.raises(NotImplementedError) as caught:
        authenticate(Brokers.DEGIRO, EMAIL_PASSWORD, email="a@b.c", password="pw")
    assert str(caught.value) == "DEGIRO does not support authentication with email and password."
    assert entry_names(caught.value)[-2:] == [
        AUTHENTICATE,
        "trevani.orlamo.BrokerDeGiro.authenticate_with_email_password",
    ]


@pytest.mark.parametrize(
    "credentials",
    [{}, {"username": "jdoe"}, {"password": "pw"}, {"username": "", "password": "pw"}],
)
def test_missing_credentials_are_refused_by_the_degiro_broker(credentials):
    with pytest.raises(ValueError) as caught:
        authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **credentials)
    assert str(caught.value) == "Both 'username' and 'password' must be provided."


def test_the_real_chain_signs_a_degiro_broker_in_and_out(monkeypatch):
    # The connector's classes replaced by recording doubles in trevani.orlamo.
    events = []

    class Client:
        def __init__(self, credentials):
            events.append(("client", credentials))

        def connect(self):
            events.append("connect")

        def logout(self):
            events.append("logout")

    monkeypatch.setattr(trevani.orlamo, "Credentials", lambda **kwargs: kwargs)
    monkeypatch.setattr(trevani.orlamo, "DegiroAPI", Client)
    broker = authenticate(
        Brokers.DEGIRO, USERNAME_PASSWORD, username="jdoe", password="pw", int_account=7
    )
    assert type(broker) is BrokerDeGiro
    assert type(broker.trading_api) is Client and broker.int_account == 7
    assert logout(broker, USERNAME_PASSWORD) is None
    assert events == [
        ("client", {"username": "jdoe", "password": "pw", "int_account": 7}),
        "connect",
        "logout",
    ]


# -- logout ---------------------------------------------------------------------------


def test_logout_calls_the_broker_and_returns_none():
    broker = RecordingBroker({"logout_with_username_password": "logged out"})
    assert logout(broker, USERNAME_PASSWORD, reason="done") is None
    assert broker.calls == [("logout_with_username_password", (), {"reason": "done"})]


def test_logout_accepts_any_object_with_the_operation():
    calls = []

    class Connection:
        @staticmethod
        def logout_with_username_password(**kwargs):
            calls.append(kwargs)

    assert logout(Connection(), "username and password") is None
    assert calls == [{}]


def test_logout_keywords_are_a_fresh_dictionary():
    received = []

    class Broker:
        def logout_with_username_password(self, **kwargs):
            received.append(kwargs)
            kwargs.clear()

    options = {"a": 1}
    logout(Broker(), USERNAME_PASSWORD, **options)
    assert options == {"a": 1} and received == [{}]


@pytest.mark.parametrize(
    "auth_method, shown",
    [(EMAIL_PASSWORD, "email and password"), ("token", "token"), (None, "None")],
)
def test_logout_refuses_other_methods_and_touches_nothing(auth_method, shown):
    broker = RecordingBroker()
    with pytest.raises(ValueError) as caught:
        logout(broker, auth_method)
    assert type(caught.value) is REAL_VALUE_ERROR
    assert caught.value.args == ("Unsupported logout method: " + shown,)
    assert entry_names(caught.value)[-1] == LOGOUT
    assert broker.calls == []


def test_logout_compares_once_with_auth_method_on_the_left():
    probe = Probe({USERNAME_PASSWORD: Truthy(True)})
    broker = RecordingBroker()
    logout(broker, probe)
    assert probe.seen == [USERNAME_PASSWORD]
    assert len(broker.calls) == 1


def test_logout_failures_propagate_unchanged():
    failure = OSError("gone")
    broker = RecordingBroker({"logout_with_username_password": failure})
    with pytest.raises(OSError) as caught:
        logout(broker, USERNAME_PASSWORD)
    assert caught.value is failure
    assert LOGOUT in entry_names(caught.value)
    with pytest.raises(AttributeError, match="logout_with_username_password") as caught:
        logout(object(), USERNAME_PASSWORD)
    assert entry_names(caught.value)[-1] == LOGOUT


def test_logout_of_a_fresh_degiro_broker_fails_on_the_missing_client():
    with pytest.raises(AttributeError, match="logout"):
        logout(BrokerDeGiro(), USERNAME_PASSWORD)


# -- module globals -------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda: authenticate(Brokers.DEGIRO, USERNAME_PASSWORD),
        lambda: logout(RecordingBroker(), USERNAME_PASSWORD),
    ],
    ids=["authenticate", "logout"],
)
def test_missing_authentication_methods_is_a_name_error(monkeypatch, factory, call):
    monkeypatch.delattr(facade, "AuthenticationMethods")
    with pytest.raises(NameError, match="^name 'AuthenticationMethods' is not defined$"):
        call()


def test_missing_factory_is_a_name_error(monkeypatch):
    monkeypatch.delattr(facade, "BrokerFactory")
    with pytest.raises(NameError, match="^name 'BrokerFactory' is not defined$") as caught:
        authenticate(Brokers.DEGIRO, USERNAME_PASSWORD)
    assert entry_names(caught.value)[-1] == AUTHENTICATE


def test_globals_fall_back_to_builtins(monkeypatch):
    double = Factory()
    monkeypatch.delattr(facade, "BrokerFactory")
    monkeypatch.setattr(builtins, "BrokerFactory", double, raising=False)
    assert authenticate(Brokers.DEGIRO, USERNAME_PASSWORD) is double.built[0]()


def test_rebinding_takes_effect_at_the_next_call(monkeypatch):
    double = Factory()
    monkeypatch.setattr(facade, "BrokerFactory", double)
    authenticate(Brokers.DEGIRO, USERNAME_PASSWORD)
    assert len(double.built) == 1

    class Methods(BaseEnum):
        USERNAME_PASSWORD = "pin"
        EMAIL_PASSWORD = "mail"

    monkeypatch.setattr(facade, "AuthenticationMethods", Methods)
    assert authenticate(Brokers.DEGIRO, "pin").calls[0][0] == "authenticate_with_username_password"
    with pytest.raises(
        ValueError, match="^Unsupported authentication method: username and password$"
    ):
        authenticate(Brokers.DEGIRO, USERNAME_PASSWORD)
    with pytest.raises(ValueError, match="^Unsupported logout method: username and password$"):
        logout(RecordingBroker(), USERNAME_PASSWORD)

    # The factory's own globals are looked up at its call, through the façade too.
    monkeypatch.undo()
    made = Factory()
    monkeypatch.setattr(trevani.saphend, "BrokerDeGiro", lambda: made.create_broker(None))
    assert authenticate(Brokers.DEGIRO, USERNAME_PASSWORD) is made.built[0]()


def test_rebinding_builtin_value_error_changes_nothing(monkeypatch, factory):
    class OtherValueError(ValueError):
        pass

    monkeypatch.setattr(builtins, "ValueError", OtherValueError)
    for call in (
        lambda: authenticate(Brokers.DEGIRO, "token"),
        lambda: logout(RecordingBroker(), EMAIL_PASSWORD),
    ):
        with pytest.raises(REAL_VALUE_ERROR) as caught:
            call()
        assert type(caught.value) is REAL_VALUE_ERROR


# -- argument binding -------------------------------------------------------------------


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    [
        (authenticate, (), {}, "authenticate() takes exactly 2 positional arguments (0 given)"),
        (
            authenticate,
            ("DEGIRO",),
            {},
            "authenticate() takes exactly 2 positional arguments (1 given)",
        ),
        (
            authenticate,
            ("DEGIRO", USERNAME_PASSWORD, "x"),
            {},
            "authenticate() takes exactly 2 positional arguments (3 given)",
        ),
        (
            authenticate,
            (),
            {"broker_name": "DEGIRO", "username": "jdoe"},
            "authenticate() takes exactly 2 positional arguments (1 given)",
        ),
        (
            authenticate,
            ("DEGIRO", USERNAME_PASSWORD),
            {"broker_name": "DEGIRO"},
            "authenticate() got multiple values for keyword argument 'broker_name'",
        ),
        (logout, (object(),), {}, "logout() takes exactly 2 positional arguments (1 given)"),
        (
            logout,
            (object(), USERNAME_PASSWORD),
            {"auth_method": USERNAME_PASSWORD},
            "logout() got multiple values for keyword argument 'auth_method'",
        ),
    ],
)
def test_argument_binding_errors(factory, function, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert str(caught.value) == message
    assert entry_names(caught.value)[-1] == f"trevani.broker.{function.__name__}"
    assert factory.names == []


# -- what the module defines ----------------------------------------------------------


def test_authentication_methods():
    assert issubclass(AuthenticationMethods, BaseEnum)
    assert AuthenticationMethods.__bases__ == (BaseEnum,)
    assert type(AuthenticationMethods) is type(BaseEnum)
    assert AuthenticationMethods.__module__ == "trevani.broker"
    assert AuthenticationMethods.__qualname__ == "AuthenticationMethods"
    assert [(m.name, m.value) for m in AuthenticationMethods] == [
        ("USERNAME_PASSWORD", "username and password"),
        ("EMAIL_PASSWORD", "email and password"),
    ]
    assert all(type(m.value) is str for m in AuthenticationMethods)
    assert AuthenticationMethods("email and password") is EMAIL_PASSWORD
    own = {name for name in vars(AuthenticationMethods) if not name.startswith("_")}
    assert own == {"USERNAME_PASSWORD", "EMAIL_PASSWORD"}


@pytest.mark.parametrize(
    "function, signature, annotations",
    [
        (
            authenticate,
            "(broker_name: 'Brokers', auth_method: 'AuthenticationMethods', **kwargs)"
            " -> 'BrokerBase'",
            [
                ("broker_name", "Brokers"),
                ("auth_method", "AuthenticationMethods"),
                ("return", "BrokerBase"),
            ],
        ),
        (
            logout,
            "(broker_connection: 'BrokerBase', auth_method: 'AuthenticationMethods', **kwargs)"
            " -> 'None'",
            [
                ("broker_connection", "BrokerBase"),
                ("auth_method", "AuthenticationMethods"),
                ("return", "None"),
            ],
        ),
    ],
)
def test_function_attributes(function, signature, annotations):
    name = function.__name__
    assert name in ("authenticate", "logout")
    assert function.__qualname__ == name
    assert function.__module__ == "trevani.broker"
    assert function.__doc__ is None
    assert list(function.__annotations__.items()) == annotations
    assert str(inspect.signature(function)) == signature


def test_module_namespace():
    assert facade.BrokerBase is trevani.vintrel.BrokerBase
    assert facade.BrokerFactory is trevani.saphend.BrokerFactory
    assert facade.Brokers is trevani.brokers.Brokers
    assert facade.BaseEnum is trevani.utils.BaseEnum
    assert facade.__test__ == {}
    assert facade.__doc__ is None
    assert facade.__builtins__ is builtins
    public = {name for name in vars(facade) if not name.startswith("__")}
    assert public == {
        "BrokerBase",
        "BrokerFactory",
        "Brokers",
        "BaseEnum",
        "AuthenticationMethods",
        "authenticate",
        "logout",
    }


# -- loading, in a fresh interpreter ------------------------------------------------------


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd="/",
    )


def test_import_loads_the_chain_in_order_and_not_compiled():
    result = run_python(
        """
        import sys

        started = []

        class Recorder:
            def find_spec(self, name, path=None, target=None):
                started.append(name)
                return None

        sys.meta_path.insert(0, Recorder())
        json_was_loaded = "json" in sys.modules
        import trevani.broker
        import json
        print(json.dumps({"started": started, "json_was_loaded": json_was_loaded,
                          "loaded": sorted(m for m in sys.modules if m.startswith("trevani"))}))
        """
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    started = report["started"]
    ours = [name for name in started if name.startswith("trevani.")]
    assert ours == [
        "trevani.broker",
        "trevani.vintrel",
        "trevani.saphend",
        "trevani.orlamo",
        "trevani.utils",
        "trevani.brokers",
    ]
    # orlamo brings in degiro_connector before trevani.utils.
    connector = started.index("degiro_connector")
    assert started.index("trevani.orlamo") < connector < started.index("trevani.utils")
    if not report["json_was_loaded"]:
        assert started.index("trevani.orlamo") < started.index("json") < connector
    assert "trevani.compiled" not in report["loaded"]


@pytest.mark.parametrize(
    "failing, entries",
    [
        (
            "degiro_connector",
            ["init trevani.broker", "init trevani.saphend", "init trevani.orlamo"],
        ),
        ("trevani.utils", ["init trevani.broker", "init trevani.saphend", "init trevani.orlamo"]),
        ("trevani.brokers", ["init trevani.broker", "init trevani.saphend"]),
        ("trevani.vintrel", ["init trevani.broker"]),
    ],
)
def test_a_failure_on_the_chain_fails_the_import_with_that_exception(failing, entries):
    result = run_python(
        f"""
        import json, sys, traceback

        failure = ImportError("cannot load {failing} today")

        class Refuse:
            armed = True
            def find_spec(self, name, path=None, target=None):
                if self.armed and name == {failing!r}:
                    raise failure
                return None

        refuse = Refuse()
        sys.meta_path.insert(0, refuse)
        try:
            import trevani.broker
        except BaseException as error:
            names = [f.name for f in traceback.extract_tb(error.__traceback__)]
            entries = [name for name in names if name.startswith("init ")]
            outcome = {{"same": error is failure, "entries": entries}}
        else:
            outcome = {{"same": False, "entries": []}}
        # Once the cause is gone, the import succeeds.
        refuse.armed = False
        import trevani.broker
        outcome["retry"] = trevani.broker.AuthenticationMethods.USERNAME_PASSWORD.value
        print(json.dumps(outcome))
        """
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome == {"same": True, "entries": entries, "retry": "username and password"}


def test_members_reach_the_enumeration_namespace_as_class_body_assignments():
    result = run_python(
        """
        import json, sys
        import trevani.brokers  # made from the real BaseEnum
        import trevani.utils

        events = []

        class Namespace(dict):
            def __setitem__(self, key, value):
                events.append(["set", key, value])
                super().__setitem__(key, value)

        class Meta(type):
            @classmethod
            def __prepare__(metacls, name, bases):
                events.append(["prepare", name, [b.__name__ for b in bases]])
                return Namespace()

            def __new__(metacls, name, bases, namespace):
                events.append(["new", name, type(namespace).__name__])
                return super().__new__(metacls, name, bases, dict(namespace))

        class Base(metaclass=Meta):
            pass

        events.clear()
        trevani.utils.BaseEnum = Base
        import trevani.broker
        print(json.dumps(events))
        """
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [
        ["prepare", "AuthenticationMethods", ["Base"]],
        ["set", "__module__", "trevani.broker"],
        ["set", "__qualname__", "AuthenticationMethods"],
        ["set", "USERNAME_PASSWORD", "username and password"],
        ["set", "EMAIL_PASSWORD", "email and password"],
        ["new", "AuthenticationMethods", "Namespace"],
    ]
