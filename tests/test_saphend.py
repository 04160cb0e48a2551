"""trevani.saphend: BrokerFactory.create_broker, from a broker name to a new broker."""

import builtins
import inspect
import traceback

import pytest

import trevani.brokers
import trevani.orlamo
import trevani.saphend as saphend
import trevani.vintrel
from trevani.broker import AuthenticationMethods
from trevani.brokers import Brokers
from trevani.orlamo import BrokerDeGiro
from trevani.saphend import BrokerFactory
from trevani.vintrel import BrokerBase

from common import Truthy, entry_names

ENTRY = "trevani.saphend.BrokerFactory.create_broker"
REAL_VALUE_ERROR = ValueError


def has_entry(error):
    """The factory added exactly one traceback entry of its own."""
    return entry_names(error).count(ENTRY) == 1


class Probe:
    """A broker name or member that records every == it takes part in."""

    def __init__(self, name, equal=False, log=None):
        self.name = name
        self.equal = equal
        self.log = log if log is not None else []

    def __eq__(self, other):
        self.log.append((self.name, getattr(other, "name", other)))
        if isinstance(self.equal, BaseException):
            raise self.equal
        return self.equal

    __hash__ = object.__hash__

    def __format__(self, spec):
        self.log.append(("format", spec))
        return f"<probe {self.name}>"


@pytest.fixture
def built(monkeypatch):
    """BrokerDeGiro replaced by a recording class: the list of objects built."""
    instances = []

    class RecordingBroker:
        def __init__(self, *args, **kwargs):
            assert (args, kwargs) == ((), {})
            instances.append(self)

    monkeypatch.setattr(saphend, "BrokerDeGiro", RecordingBroker)
    return instances


# -- the real classes -----------------------------------------------------------


def test_degiro_gives_a_new_unconnected_broker_each_call():
    first = BrokerFactory.create_broker(Brokers.DEGIRO)
    second = BrokerFactory.create_broker(Brokers.DEGIRO)
    assert type(first) is BrokerDeGiro and type(second) is BrokerDeGiro
    assert isinstance(first, BrokerBase)
    assert first is not second
    assert (first.int_account, first.trading_api) == (None, None)


@pytest.mark.parametrize(
    "create",
    [
        lambda name: BrokerFactory.create_broker(name),
        lambda name: BrokerFactory.create_broker(broker_name=name),
        lambda name: BrokerFactory().create_broker(name),
        lambda name: saphend.BrokerFactory.__dict__["create_broker"].__func__(name),
    ],
    ids=["by-position", "by-keyword", "through-an-instance", "the-function-itself"],
)
def test_every_way_of_calling_builds_one_broker(built, create):
    broker = create(Brokers.DEGIRO)
    assert built == [broker]


def test_method_taken_from_the_class_and_called_later(built):
    create = BrokerFactory.create_broker
    assert built == []
    assert create(Brokers.DEGIRO) is built[0]


def test_a_value_equal_to_the_member_is_accepted(built):
    # Members of Brokers compare equal to their values.
    assert BrokerFactory.create_broker("DEGIRO") is built[0]


# -- rejection ------------------------------------------------------------------


@pytest.mark.parametrize(
    "broker_name, shown",
    [
        ("NYSE broker", "NYSE broker"),  # a str verbatim, without quotes
        ("degiro", "degiro"),  # no folding of case
        ("", ""),
        (None, "None"),
        (42, "42"),
        (2.5, "2.5"),
        (AuthenticationMethods.USERNAME_PASSWORD, "username and password"),
    ],
)
def test_other_names_are_refused_with_the_formatted_name(built, broker_name, shown):
    with pytest.raises(ValueError) as caught:
        BrokerFactory.create_broker(broker_name)
    assert type(caught.value) is REAL_VALUE_ERROR
    assert caught.value.args == ("Unsupported broker: " + shown,)
    assert built == []
    assert entry_names(caught.value)[-1] == ENTRY
    assert traceback.extract_tb(caught.value.__traceback__)[-1].filename.endswith("saphend.cpp")


def test_the_name_is_formatted_with_an_empty_specification():
    log = []
    with pytest.raises(ValueError, match=r"^Unsupported broker: <probe name>$"):
        BrokerFactory.create_broker(Probe("name", log=log))
    assert log == [("name", "DEGIRO"), ("format", "")]


def test_a_failing_format_propagates():
    class Unprintable:
        def __format__(self, spec):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text") as caught:
        BrokerFactory.create_broker(Unprintable())
    assert has_entry(caught.value)


def test_rebinding_builtin_value_error_changes_nothing(monkeypatch):
    class OtherValueError(ValueError):
        pass

    monkeypatch.setattr(builtins, "ValueError", OtherValueError)
    with pytest.raises(REAL_VALUE_ERROR) as caught:
        BrokerFactory.create_broker("nothing")
    assert type(caught.value) is REAL_VALUE_ERROR


# -- the comparison -------------------------------------------------------------


def test_broker_name_is_the_left_operand_of_equality(monkeypatch, built):
    log = []
    monkeypatch.setattr(saphend, "Brokers", type("B", (), {"DEGIRO": Probe("member", log=log)}))
    name = Probe("name", equal=True, log=log)
    broker = BrokerFactory.create_broker(name)
    assert broker is built[0]
    assert log == [("name", "member")]


def test_the_member_itself_may_refuse_itself(monkeypatch, built):
    # A comparison of values, not an identity test.
    member = Probe("member", equal=False)
    monkeypatch.setattr(saphend, "Brokers", type("B", (), {"DEGIRO": member}))
    with pytest.raises(ValueError, match=r"^Unsupported broker: <probe member>$"):
        BrokerFactory.create_broker(member)
    assert built == []


@pytest.mark.parametrize(
    "result, outcome",
    [
        (Truthy(True), "built"),
        (Truthy(False), ValueError),
        (1, "built"),
        ("", ValueError),
        (Truthy(ArithmeticError("no truth")), ArithmeticError),
    ],
)
def test_the_comparison_result_goes_through_the_truth_test(built, result, outcome):
    name = Probe("name", equal=result)
    if outcome == "built":
        assert BrokerFactory.create_broker(name) is built[0]
        return
    with pytest.raises(outcome) as caught:
        BrokerFactory.create_broker(name)
    assert built == []
    assert has_entry(caught.value)


def test_a_failing_comparison_propagates_unchanged(built):
    failure = RuntimeError("cannot compare")
    with pytest.raises(RuntimeError) as caught:
        BrokerFactory.create_broker(Probe("name", equal=failure))
    assert caught.value is failure
    assert has_entry(caught.value)
    assert built == []


# -- globals, looked up at each call ---------------------------------------------


def test_rebound_globals_take_effect_at_the_next_call(monkeypatch, built):
    assert type(BrokerFactory.create_broker(Brokers.DEGIRO)) is not BrokerDeGiro
    monkeypatch.setattr(saphend, "Brokers", type("B", (), {"DEGIRO": "OTHER"}))
    assert BrokerFactory.create_broker("OTHER") is built[-1]
    with pytest.raises(ValueError, match="^Unsupported broker: DEGIRO$"):
        BrokerFactory.create_broker(Brokers.DEGIRO)
    monkeypatch.undo()
    assert type(BrokerFactory.create_broker(Brokers.DEGIRO)) is BrokerDeGiro


def test_globals_fall_back_to_builtins(monkeypatch, built):
    monkeypatch.delattr(saphend, "Brokers")
    monkeypatch.setattr(builtins, "Brokers", Brokers, raising=False)
    assert BrokerFactory.create_broker(Brokers.DEGIRO) is built[0]


@pytest.mark.parametrize("name", ["Brokers", "BrokerDeGiro"])
def test_missing_global_is_a_name_error(monkeypatch, name):
    monkeypatch.delattr(saphend, name)
    with pytest.raises(NameError) as caught:
        BrokerFactory.create_broker(Brokers.DEGIRO)
    assert str(caught.value) == f"name '{name}' is not defined"
    assert entry_names(caught.value)[-1] == ENTRY


def test_broker_class_is_not_looked_up_for_a_refused_name(monkeypatch):
    monkeypatch.delattr(saphend, "BrokerDeGiro")
    with pytest.raises(ValueError, match="^Unsupported broker: x$"):
        BrokerFactory.create_broker("x")


def test_brokers_without_degiro_is_an_attribute_error(monkeypatch):
    monkeypatch.setattr(saphend, "Brokers", type("B", (), {}))
    with pytest.raises(AttributeError, match="DEGIRO") as caught:
        BrokerFactory.create_broker(Brokers.DEGIRO)
    assert entry_names(caught.value)[-1] == ENTRY


def test_constructor_failure_reaches_the_caller_unchanged(monkeypatch):
    failure = OSError("no broker today")

    def refusing_broker():
        raise failure

    monkeypatch.setattr(saphend, "BrokerDeGiro", refusing_broker)
    with pytest.raises(OSError) as caught:
        BrokerFactory.create_broker(Brokers.DEGIRO)
    assert caught.value is failure
    # Outermost first: the factory's entry, then the constructor's own frame.
    assert entry_names(caught.value)[-2:] == [ENTRY, "refusing_broker"]


def test_the_result_is_what_the_constructor_returned(monkeypatch):
    sentinel = object()
    monkeypatch.setattr(saphend, "BrokerDeGiro", lambda: sentinel)
    assert BrokerFactory.create_broker(Brokers.DEGIRO) is sentinel


# -- argument binding -----------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "create_broker() takes exactly 1 positional argument (0 given)"),
        (("DEGIRO", "x"), {}, "create_broker() takes exactly 1 positional argument (2 given)"),
        ((), {"name": "DEGIRO"}, "create_broker() takes exactly 1 positional argument (0 given)"),
        (("DEGIRO",), {"extra": 1}, "create_broker() got an unexpected keyword argument 'extra'"),
        (
            ("DEGIRO",),
            {"broker_name": "DEGIRO"},
            "create_broker() got multiple values for keyword argument 'broker_name'",
        ),
    ],
)
def test_argument_binding_errors_build_nothing(built, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        BrokerFactory.create_broker(*args, **kwargs)
    assert str(caught.value) == message
    assert entry_names(caught.value)[-1] == ENTRY
    assert built == []


# -- what the module defines ------------------------------------------------------


def test_factory_class_shape():
    assert type(BrokerFactory) is type
    assert BrokerFactory.__bases__ == (object,)
    assert BrokerFactory.__module__ == "trevani.saphend"
    assert BrokerFactory.__qualname__ == "BrokerFactory"
    assert BrokerFactory.__doc__ is None
    own = set(vars(BrokerFactory)) - {"__dict__", "__weakref__", "__doc__"}
    assert own == {"__module__", "create_broker"}
    assert isinstance(vars(BrokerFactory)["create_broker"], staticmethod)


def test_create_broker_function_attributes():
    function = vars(BrokerFactory)["create_broker"].__func__
    assert BrokerFactory.create_broker is function
    assert function.__name__ == "create_broker"
    assert function.__qualname__ == "BrokerFactory.create_broker"
    assert function.__module__ == "trevani.saphend"
    assert function.__doc__ is None
    assert list(function.__annotations__.items()) == [
        ("broker_name", "Brokers"),
        ("return", "BrokerBase"),
    ]
    assert str(inspect.signature(function)) == "(broker_name: 'Brokers') -> 'BrokerBase'"


def test_module_namespace():
    assert saphend.BrokerBase is trevani.vintrel.BrokerBase
    assert saphend.BrokerDeGiro is trevani.orlamo.BrokerDeGiro
    assert saphend.Brokers is trevani.brokers.Brokers
    assert saphend.__test__ == {}
    assert saphend.__doc__ is None
    assert saphend.__builtins__ is builtins
