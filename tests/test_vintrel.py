"""trevani.vintrel: the abstract broker interface, checked against the same
class written in Python, plus what only the extension can get wrong."""

import abc
import inspect
import json
import sys
import textwrap
import traceback

import pytest

import trevani.vintrel
from trevani.vintrel import BrokerBase

from common import run_isolated

METHODS = (
    "authenticate_with_email_password",
    "authenticate_with_username_password",
    "authenticate_with_token",
    "logout_with_username_password",
    "get_current_stock_holdings",
)
KWARGS_METHODS = METHODS[:4]


class PythonBrokerBase(abc.ABC):
    @abc.abstractmethod
    def authenticate_with_email_password(self, **kwargs) -> "None": ...

    @abc.abstractmethod
    def authenticate_with_username_password(self, **kwargs) -> "None": ...

    @abc.abstractmethod
    def authenticate_with_token(self, **kwargs) -> "None": ...

    @abc.abstractmethod
    def logout_with_username_password(self, **kwargs) -> "None": ...

    @abc.abstractmethod
    def get_current_stock_holdings(self): ...


def subclass(base, overridden):
    """A subclass of base that overrides the named methods, each calling the base's."""
    def make(name):
        def method(self, **kwargs):
            return getattr(super(cls, self), name)(**kwargs)
        method.__name__ = name
        return method
    cls = type(base)("Sub", (base,), {name: make(name) for name in overridden})
    return cls


def test_module_globals():
    module = vars(trevani.vintrel)
    assert module["ABC"] is abc.ABC
    assert module["abstractmethod"] is abc.abstractmethod
    assert module["BrokerBase"] is BrokerBase
    assert [k for k in module if not k.startswith("__")] == ["ABC", "abstractmethod", "BrokerBase"]


def test_class_matches_the_python_definition():
    assert type(BrokerBase) is abc.ABCMeta
    assert BrokerBase.__bases__ == (abc.ABC,)
    assert BrokerBase.__mro__ == (BrokerBase, abc.ABC, object)
    assert BrokerBase.__module__ == "trevani.vintrel"
    assert BrokerBase.__qualname__ == BrokerBase.__name__ == "BrokerBase"
    assert BrokerBase.__doc__ is None
    assert not hasattr(BrokerBase, "__orig_bases__")
    assert list(vars(BrokerBase)) == list(vars(PythonBrokerBase))
    assert BrokerBase.__abstractmethods__ == PythonBrokerBase.__abstractmethods__ == set(METHODS)
    assert "__init__" not in vars(BrokerBase)


@pytest.mark.parametrize("name", METHODS)
def test_method_matches_the_python_definition(name):
    method = getattr(BrokerBase, name)
    python = getattr(PythonBrokerBase, name)
    assert inspect.signature(method) == inspect.signature(python)
    assert method.__annotations__ == python.__annotations__
    assert method.__isabstractmethod__ is True
    assert vars(method) == {"__isabstractmethod__": True}
    assert method.__qualname__ == f"BrokerBase.{name}"
    assert method.__module__ == "trevani.vintrel"
    assert method.__doc__ is None
    if name in KWARGS_METHODS:
        assert method.__annotations__ == {"return": "None"}
        assert type(method.__annotations__["return"]) is str
        assert str(inspect.signature(method)) == "(self, **kwargs) -> 'None'"
    else:
        assert method.__annotations__ == {}
        assert str(inspect.signature(method)) == "(self)"


def test_abstract_class_cannot_be_instantiated():
    with pytest.raises(TypeError) as excinfo:
        BrokerBase()
    message = str(excinfo.value)
    assert "BrokerBase" in message
    assert all(name in message for name in METHODS)


@pytest.mark.parametrize("missing", METHODS)
def test_subclass_missing_one_override_stays_abstract(missing):
    Sub = subclass(BrokerBase, [m for m in METHODS if m != missing])
    assert Sub.__abstractmethods__ == {missing}
    with pytest.raises(TypeError, match=missing):
        Sub()


def test_complete_subclass_and_super_calls():
    Sub = subclass(BrokerBase, METHODS)
    broker = Sub()
    assert isinstance(broker, BrokerBase) and issubclass(Sub, BrokerBase)
    for name in KWARGS_METHODS:
        assert getattr(broker, name)() is None
        assert getattr(broker, name)(username="u", password="p", token=object()) is None
    assert broker.get_current_stock_holdings() is None


def test_virtual_subclass():
    class Elsewhere:
        pass

    assert not issubclass(Elsewhere, BrokerBase)
    BrokerBase.register(Elsewhere)
    assert issubclass(Elsewhere, BrokerBase) and isinstance(Elsewhere(), BrokerBase)


def test_super_call_with_an_unexpected_keyword():
    Sub = subclass(BrokerBase, METHODS)
    with pytest.raises(TypeError) as excinfo:
        Sub().get_current_stock_holdings(refresh=True)
    assert str(excinfo.value) == (
        "get_current_stock_holdings() got an unexpected keyword argument 'refresh'")
    names = [f.name for f in traceback.extract_tb(excinfo.value.__traceback__)]
    assert names[-1] == "trevani.vintrel.BrokerBase.get_current_stock_holdings"


@pytest.mark.parametrize("call, message", [
    (lambda b: BrokerBase.authenticate_with_token(),
     "authenticate_with_token() takes exactly 1 positional argument (0 given)"),
    (lambda b: BrokerBase.get_current_stock_holdings(b, 1),
     "get_current_stock_holdings() takes exactly 1 positional argument (2 given)"),
    (lambda b: BrokerBase.get_current_stock_holdings(b, refresh=True),
     "get_current_stock_holdings() got an unexpected keyword argument 'refresh'"),
] + [
    (lambda b, name=name: BrokerBase.__dict__[name].__get__(b)(self=b),
     f"{name}() got multiple values for keyword argument 'self'")
    for name in KWARGS_METHODS
], ids=["no-instance", "extra-positional", "unexpected-keyword"] + list(KWARGS_METHODS))
def test_binding_errors(call, message):
    broker = subclass(BrokerBase, METHODS)()
    with pytest.raises(TypeError) as excinfo:
        call(broker)
    assert str(excinfo.value) == message
    last = traceback.extract_tb(excinfo.value.__traceback__)[-1]
    assert last.name == "trevani.vintrel.BrokerBase." + message.partition("(")[0]
    assert last.filename == "src/vintrel/vintrel.cpp"


# ---- the module body, in a fresh interpreter ------------------------------------------

LOAD = """
    import abc, json, sys, traceback
    {setup}
    try:
        import trevani.vintrel as vintrel
    except Exception as e:
        tb = traceback.extract_tb(e.__traceback__)
        init = [f for f in tb if f.name == "init trevani.vintrel"]
        outcome = ["failed", type(e).__name__, str(e), [f.name for f in tb[1:]],
                   [f.filename for f in init]]
    else:
        outcome = ["loaded"]
    {restore}
    import trevani.vintrel as again
    print(json.dumps({{"outcome": outcome, "reloaded": again.BrokerBase.__name__,
                      "abstract": sorted(again.BrokerBase.__abstractmethods__)}}))
"""


@pytest.mark.parametrize("setup, restore, failure", [
    ("saved = abc.abstractmethod; del abc.abstractmethod",
     "abc.abstractmethod = saved",
     ["ImportError", "cannot import name abstractmethod", ["init trevani.vintrel"]]),
    ("saved = abc.ABC; del abc.ABC",
     "abc.ABC = saved",
     ["ImportError", "cannot import name ABC", ["init trevani.vintrel"]]),
    # The decorator is looked up afresh for every method.
    ("saved = abc.abstractmethod\n"
     "def forgetful(f):\n"
     "    del sys.modules['trevani.vintrel'].abstractmethod\n"
     "    return saved(f)\n"
     "abc.abstractmethod = forgetful",
     "abc.abstractmethod = saved",
     ["NameError", "name 'abstractmethod' is not defined", ["init trevani.vintrel"]]),
    ("saved = abc.abstractmethod\n"
     "def refusing(f):\n"
     "    raise LookupError(f.__qualname__)\n"
     "abc.abstractmethod = refusing",
     "abc.abstractmethod = saved",
     ["LookupError", "BrokerBase.authenticate_with_email_password",
      ["init trevani.vintrel", "refusing"]]),
    ("saved = abc.ABC\n"
     "class Entries:\n"
     "    def __mro_entries__(self, bases):\n"
     "        return [saved]\n"
     "abc.ABC = Entries()",
     "abc.ABC = saved",
     ["TypeError", "__mro_entries__ must return a tuple", ["init trevani.vintrel"]]),
], ids=["no-abstractmethod", "no-ABC", "decorator-global-gone", "decorator-raises",
        "mro-entries-list"])
def test_failed_body_fails_the_load_until_fixed(setup, restore, failure, tmp_path):
    result = run_isolated(LOAD.format(setup=textwrap.indent(setup, "    ").lstrip(),
                                      restore=restore), tmp_path)
    *raised, entries = failure
    assert result["outcome"] == ["failed", *raised, entries, ["src/vintrel/vintrel.cpp"]]
    assert result["reloaded"] == "BrokerBase"
    assert result["abstract"] == sorted(METHODS)


def test_body_decorates_each_method_in_order_and_resolves_mro_entries(tmp_path):
    result = run_isolated("""
        import abc, json
        calls = []
        saved = abc.abstractmethod
        def recording(f):
            calls.append([f.__qualname__, type(f).__name__])
            return saved(f)
        abc.abstractmethod = recording

        real_abc = abc.ABC
        class Entries:
            def __mro_entries__(self, bases):
                return (real_abc,)
        marker = abc.ABC = Entries()

        import trevani.vintrel as vintrel
        cls = vintrel.BrokerBase
        print(json.dumps({
            "calls": calls,
            "orig_bases": cls.__orig_bases__ == (marker,),
            "bases": cls.__bases__ == (real_abc,),
            "abstract": sorted(cls.__abstractmethods__),
        }))
    """, tmp_path)
    assert result["calls"] == [[f"BrokerBase.{m}", "function"] for m in METHODS]
    assert result["orig_bases"] and result["bases"]
    assert result["abstract"] == sorted(METHODS)
