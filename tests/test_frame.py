"""The contract every extension module of the package keeps: module attributes,
one module object per process, the one-interpreter guard, load failures,
function objects (attributes, binding to instances, signatures) and the
argument binding errors with their traceback entries.

Observed through trevani.vintrel and trevani.compiled; checks that need a
fresh interpreter run in a subprocess.
"""

import builtins
import concurrent.futures
import copy
import ctypes
import importlib
import importlib.machinery
import importlib.util
import inspect
import json
import pickle
import subprocess
import sys
import textwrap
import traceback
import types
from pathlib import Path

import pytest

from trevani.compiled import harmonic_mean
from trevani.vintrel import BrokerBase

from common import concrete, run_isolated

REPO = Path(__file__).resolve().parents[1]

# Module and the names its body binds.
MODULES = [
    pytest.param("trevani.vintrel", ("ABC", "abstractmethod", "BrokerBase"), id="vintrel"),
    pytest.param("trevani.compiled", ("harmonic_mean",), id="compiled"),
]

BROKER_METHODS = (
    "authenticate_with_email_password",
    "authenticate_with_username_password",
    "authenticate_with_token",
    "logout_with_username_password",
    "get_current_stock_holdings",
)

KWARGS_SIGNATURE = "(self, **kwargs) -> 'None'"

# (function, module, qualname, signature, annotations in order)
FUNCTIONS = [
    pytest.param(harmonic_mean, "trevani.compiled", "harmonic_mean",
                 "(nums: 'list[float]') -> 'float'",
                 [("nums", "list[float]"), ("return", "float")], id="harmonic_mean"),
] + [
    pytest.param(getattr(BrokerBase, name), "trevani.vintrel", f"BrokerBase.{name}",
                 "(self)" if name == "get_current_stock_holdings" else KWARGS_SIGNATURE,
                 [] if name == "get_current_stock_holdings" else [("return", "None")], id=name)
    for name in BROKER_METHODS
]


# A broker that keeps every operation of the base class.
Broker = concrete(BrokerBase)


@pytest.fixture
def broker():
    return Broker()


def entries(exc):
    return [(frame.name, frame.filename) for frame in traceback.extract_tb(exc.__traceback__)]


def entry_of(function):
    return f"{function.__module__}.{function.__qualname__}"


def source_of(function):
    return "src/{0}/{0}.cpp".format(function.__module__.rpartition(".")[2])


def vectorcall(function, args, kwnames):
    """function(*positional, **dict(zip(kwnames, values))) through the C vectorcall
    protocol, which (unlike Python syntax) lets a keyword name be any object."""
    api = ctypes.pythonapi.PyObject_Vectorcall
    api.restype = ctypes.py_object
    api.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                    ctypes.py_object]
    argv = (ctypes.py_object * len(args))(*args)
    return api(function, argv, len(args) - len(kwnames), kwnames)


# ---- module attributes and identity ------------------------------------------------

@pytest.mark.parametrize("name, body_names", MODULES)
def test_module_attributes(name, body_names):
    module = importlib.import_module(name)
    spec = importlib.util.find_spec(name)
    assert module.__name__ == name
    assert module.__doc__ is None
    assert module.__builtins__ is builtins
    assert module.__test__ == {} and type(module.__test__) is dict
    assert module.__package__ == "trevani"
    assert module.__file__ == spec.origin
    assert Path(module.__file__).name.startswith(name.rpartition(".")[2] + ".")
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert module.__loader__.name == name and module.__loader__.path == module.__file__
    assert not hasattr(module, "__path__")
    public = {key for key in vars(module) if not key.startswith("__")}
    assert public == set(body_names)


@pytest.mark.parametrize("how", ["import", "reload"])
@pytest.mark.parametrize("name, body_names", MODULES)
def test_reimport_returns_the_module_created_first(name, body_names, how, monkeypatch):
    module = importlib.import_module(name)
    kept = dict(vars(module))
    # Had the body run again, it would rebind each of these.
    for key in body_names + ("__test__",):
        monkeypatch.setattr(module, key, f"sentinel {key}")
    if how == "import":
        monkeypatch.delitem(sys.modules, name)
        again = importlib.import_module(name)
    else:
        again = importlib.reload(module)
    assert again is module
    assert sys.modules[name] is module
    for key in body_names + ("__test__",):
        assert getattr(module, key) == f"sentinel {key}"
    monkeypatch.undo()
    for key in body_names:
        assert getattr(module, key) is kept[key]


@pytest.mark.parametrize("name, short", [("trevani.vintrel", "vintrel"),
                                         ("trevani.compiled", "compiled")])
def test_exec_with_another_module_object_is_refused(name, short):
    module = importlib.import_module(name)
    lib = ctypes.CDLL(module.__file__)
    init = getattr(lib, f"PyInit_{short}")
    init.restype = ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    definition = init()

    other = types.ModuleType(name)
    with pytest.raises(RuntimeError) as excinfo:
        exec_def(other, definition)
    assert str(excinfo.value) == (f"Module '{short}' has already been imported. "
                                  "Re-initialisation is not supported.")
    assert not hasattr(other, "__test__")
    # The module that executed first is a no-op to execute again.
    assert exec_def(module, definition) == 0
    assert sys.modules[name] is module


def test_second_interpreter_is_refused(tmp_path):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys
        import _xxsubinterpreters as interpreters
        import trevani.vintrel, trevani.compiled

        attempt = '''
        import sys
        try:
            import {}
        except ImportError as e:
            print("refused", type(e).__name__, e, sep="|")
        else:
            print("imported")
        sys.stdout.flush()
        '''
        interp = interpreters.create()
        for name in ["trevani.vintrel", "trevani.compiled", "trevani.vintrel"]:
            interpreters.run_string(interp, attempt.format(name))
        interpreters.destroy(interp)
        print("main", trevani.compiled.harmonic_mean([2.0, 2.0]), sep="|")
    """)], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert proc.returncode == 0, proc.stderr
    message = ("Interpreter change detected - this module can only be loaded into one "
               "interpreter per process.")
    assert proc.stdout.splitlines() == [f"refused|ImportError|{message}"] * 3 + ["main|2.0"]


def test_missing_cached_builtin_fails_the_load_until_restored(tmp_path):
    result = run_isolated("""
        import builtins, importlib.util, json, sys, traceback

        def attempt(load):
            try:
                load()
            except NameError as e:
                return [str(e), [(f.name, f.filename) for f in traceback.extract_tb(e.__traceback__)],
                        "trevani.compiled" in sys.modules]

        def by_spec():
            spec = importlib.util.find_spec("trevani.compiled")
            attempt.failed = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(attempt.failed)

        saved = builtins.sum
        del builtins.sum
        first = attempt(lambda: importlib.import_module("trevani.compiled"))
        second = attempt(by_spec)
        builtins.sum = saved
        import trevani.compiled
        print(json.dumps({
            "first": first,
            "second": second,
            "new_module": trevani.compiled is not attempt.failed,
            "registered": sys.modules["trevani.compiled"] is trevani.compiled,
            "works": trevani.compiled.harmonic_mean([1, 2, 4]),
        }))
    """, tmp_path)
    for attempt in (result["first"], result["second"]):
        message, tb, registered = attempt
        assert message == "name 'sum' is not defined"
        assert tb[-1] == ["init trevani.compiled", "src/compiled/compiled.cpp"]
        assert not registered
    assert result["new_module"] and result["registered"]
    assert result["works"] == 1.7142857142857142


def test_exec_registers_the_module_only_where_nothing_is(tmp_path):
    result = run_isolated("""
        import importlib.util, json, sys

        def load(spec):
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module

        vintrel = load(importlib.util.find_spec("trevani.vintrel"))
        spec = importlib.util.find_spec("trevani.compiled")
        sys.modules["trevani.compiled"] = "placeholder"
        compiled = load(spec)
        print(json.dumps({
            "vintrel": sys.modules["trevani.vintrel"] is vintrel,
            "compiled": sys.modules["trevani.compiled"],
            "loaded": compiled.harmonic_mean([4.0]),
        }))
    """, tmp_path)
    assert result == {"vintrel": True, "compiled": "placeholder", "loaded": 4.0}


def test_create_copies_what_the_spec_has(tmp_path):
    result = run_isolated("""
        import _imp, importlib.util, json
        from types import SimpleNamespace

        origin = importlib.util.find_spec("trevani.compiled").origin

        class Failing:
            name = "trevani.compiled"
            origin = origin
            loader = None
            @property
            def parent(self):
                raise ValueError("no parent")

        def describe(module):
            keys = ["__name__", "__loader__", "__file__", "__package__", "__path__"]
            return {k: getattr(module, k, "unset") for k in keys}

        out = {
            "bare": describe(_imp.create_dynamic(SimpleNamespace(name="trevani.compiled",
                                                                 origin=origin))),
            "full": describe(_imp.create_dynamic(SimpleNamespace(
                name="trevani.compiled", origin=origin, loader="L", parent="P",
                submodule_search_locations=None))),
            "package": describe(_imp.create_dynamic(SimpleNamespace(
                name="trevani.compiled", origin=origin, loader="L", parent="P",
                submodule_search_locations=["d"]))),
        }
        try:
            _imp.create_dynamic(Failing())
        except ValueError as e:
            out["failing"] = str(e)
        out["origin"] = origin
        print(json.dumps(out))
    """, tmp_path)
    origin = result["origin"]
    assert result["bare"] == {"__name__": "trevani.compiled", "__loader__": None,
                              "__file__": origin, "__package__": None, "__path__": "unset"}
    assert result["full"] == {"__name__": "trevani.compiled", "__loader__": "L",
                              "__file__": origin, "__package__": "P", "__path__": "unset"}
    assert result["package"]["__path__"] == ["d"]
    assert result["failing"] == "no parent"


# ---- function objects ------------------------------------------------------------------

@pytest.mark.parametrize("function, module, qualname, signature, annotations", FUNCTIONS)
def test_function_attributes(function, module, qualname, signature, annotations):
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__qualname__ == qualname
    assert function.__module__ == module
    assert function.__doc__ is None
    assert list(function.__annotations__.items()) == annotations
    assert function.__annotations__ is function.__annotations__
    assert function.__defaults__ is None and function.__kwdefaults__ is None
    assert function.__code__.co_filename == source_of(function)
    assert str(inspect.signature(function)) == signature
    assert repr(function).startswith(f"<function {qualname} at 0x")


@pytest.mark.parametrize("function, module, qualname, signature, annotations", FUNCTIONS)
def test_function_dict_is_writable(function, module, qualname, signature, annotations):
    before = dict(function.__dict__)
    try:
        function.tag = "x"
        assert function.__dict__["tag"] == "x"
        function.__dict__ = {"other": 1}
        assert function.other == 1 and not hasattr(function, "tag")
    finally:
        function.__dict__ = before
    assert function.__dict__ == before


def test_function_from_a_class_and_from_an_instance(broker):
    for name in BROKER_METHODS:
        function = BrokerBase.__dict__[name]
        assert getattr(BrokerBase, name) is function
        assert function.__get__(None, BrokerBase) is function
        bound = getattr(broker, name)
        assert isinstance(bound, types.MethodType)
        assert bound.__func__ is function and bound.__self__ is broker
        assert function.__get__(broker, Broker).__func__ is function
    assert str(inspect.signature(broker.authenticate_with_token)) == "(**kwargs) -> 'None'"
    assert str(inspect.signature(broker.get_current_stock_holdings)) == "()"


def test_function_binds_like_a_python_function():
    class Holder:
        mean = harmonic_mean
        static_mean = staticmethod(harmonic_mean)

    assert Holder.static_mean([2.0]) == 2.0
    assert Holder().static_mean([2.0]) == 2.0
    with pytest.raises(TypeError, match=r"^Argument 'nums' has incorrect type "
                                        r"\(expected list, got Holder\)$"):
        Holder().mean()
    assert Holder.mean([4.0]) == 4.0


# ---- argument binding ---------------------------------------------------------------------

hm = harmonic_mean
gcsh = BrokerBase.get_current_stock_holdings
awt = BrokerBase.authenticate_with_token
SELF = Broker()

BINDING_ERRORS = [
    (hm, (), {}, "harmonic_mean() takes exactly 1 positional argument (0 given)"),
    (hm, ([1.0], [2.0]), {}, "harmonic_mean() takes exactly 1 positional argument (2 given)"),
    (hm, ([1.0], [2.0]), {"nums": 3},
     "harmonic_mean() takes exactly 1 positional argument (2 given)"),
    (hm, ([1.0],), {"nums": [2.0]},
     "harmonic_mean() got multiple values for keyword argument 'nums'"),
    (hm, (), {"x": [1.0]}, "harmonic_mean() takes exactly 1 positional argument (0 given)"),
    (hm, ([1.0],), {"x": 1}, "harmonic_mean() got an unexpected keyword argument 'x'"),
    (hm, (), {"x": 1, "nums": [1.0]}, "harmonic_mean() got an unexpected keyword argument 'x'"),
    (hm, (), {"nums": [1.0], "x": 1}, "harmonic_mean() got an unexpected keyword argument 'x'"),
    (gcsh, (), {}, "get_current_stock_holdings() takes exactly 1 positional argument (0 given)"),
    (gcsh, (SELF, 1), {},
     "get_current_stock_holdings() takes exactly 1 positional argument (2 given)"),
    (gcsh, (), {"refresh": True},
     "get_current_stock_holdings() takes exactly 1 positional argument (0 given)"),
    (gcsh, (SELF,), {"refresh": True},
     "get_current_stock_holdings() got an unexpected keyword argument 'refresh'"),
    (awt, (), {}, "authenticate_with_token() takes exactly 1 positional argument (0 given)"),
    (awt, (), {"token": "t"},
     "authenticate_with_token() takes exactly 1 positional argument (0 given)"),
    (awt, (SELF, SELF), {},
     "authenticate_with_token() takes exactly 1 positional argument (2 given)"),
    (awt, (SELF,), {"a": 1, "self": 2},
     "authenticate_with_token() got multiple values for keyword argument 'self'"),
    (SELF.authenticate_with_email_password, (), {"self": 1},
     "authenticate_with_email_password() got multiple values for keyword argument 'self'"),
]


def _binding_id(case):
    function, args, kwargs, _ = case
    shown = [type(a).__name__ for a in args] + [f"{k}=" for k in kwargs]
    return f"{function.__name__}({', '.join(shown)})"


@pytest.mark.parametrize("function, args, kwargs, message", BINDING_ERRORS,
                         ids=[_binding_id(c) for c in BINDING_ERRORS])
@pytest.mark.parametrize("via", ["call", "tp_call"])
def test_binding_errors(function, args, kwargs, message, via):
    target = getattr(function, "__func__", function)
    with pytest.raises(TypeError) as excinfo:
        if via == "call":
            function(*args, **kwargs)
        else:
            type(function).__call__(function, *args, **kwargs)
    assert str(excinfo.value) == message
    assert entries(excinfo.value)[-1] == (entry_of(target), source_of(target))


@pytest.mark.parametrize("function, args, kwnames, message", [
    (hm, ([1.0], 2), (1,), "harmonic_mean() keywords must be strings"),
    (awt, (SELF, 2), (1,), "authenticate_with_token() keywords must be strings"),
    (awt, (SELF, 1, 2), (1, "self"), "authenticate_with_token() keywords must be strings"),
    (awt, (SELF, 1, 2), ("self", 1),
     "authenticate_with_token() got multiple values for keyword argument 'self'"),
    (awt, (SELF, 1, 2), ("a", 1), "authenticate_with_token() keywords must be strings"),
    (hm, (1, [1.0]), (1, "nums"), "harmonic_mean() keywords must be strings"),
])
def test_non_string_keyword_names(function, args, kwnames, message):
    with pytest.raises(TypeError) as excinfo:
        vectorcall(function, args, kwnames)
    assert str(excinfo.value) == message
    assert entries(excinfo.value)[-1] == (entry_of(function), source_of(function))


def test_non_string_keys_through_the_call_slot():
    for function in (hm, awt):
        with pytest.raises(TypeError) as excinfo:
            type(function).__call__(function, SELF, **{1: 2})
        assert str(excinfo.value) == "keywords must be strings"
        assert entries(excinfo.value)[-1] == (entry_of(function), source_of(function))
        # Python's own call syntax refuses such keys before the function is reached.
        with pytest.raises(TypeError, match="^keywords must be strings$"):
            function(SELF, **{1: 2})


class Key(str):
    pass


@pytest.mark.parametrize("call, expected", [
    (lambda: hm(nums=[2.0]), 2.0),
    (lambda: hm(**{Key("nums"): [2.0]}), 2.0),
    (lambda: type(hm).__call__(hm, [2.0, 2.0]), 2.0),
    (lambda: type(hm).__call__(hm, nums=[4.0]), 4.0),
    (lambda: vectorcall(hm, ([8.0],), ("nums",)), 8.0),
    (lambda: gcsh(self=SELF), None),
    (lambda: awt(self=SELF, token="t", other=1), None),
    (lambda: awt(SELF, **{Key("self2"): 1, "a": 2}), None),
    (lambda: type(awt).__call__(awt, SELF, a=1, b=2), None),
    (lambda: SELF.authenticate_with_token(**{f"k{i}": i for i in range(100)}), None),
    (lambda: awt(**{f"k{i}": i for i in range(80)}, self=SELF), None),
])
def test_successful_binding(call, expected):
    assert call() == expected


def test_binding_error_with_many_keywords_names_the_offender():
    kwargs = {f"k{i}": i for i in range(80)}
    with pytest.raises(TypeError, match=r"multiple values for keyword argument 'self'"):
        SELF.authenticate_with_token(**kwargs, self=SELF)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'k0'"):
        gcsh(**kwargs, self=SELF)


class Boom(Exception):
    pass


class Unequal(str):
    """A keyword name whose own equality says no to everything."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class Raising(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom(f"compared {self!s} with {other!s}")


class Folding(str):
    """Equal to any text spelled the same up to case."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == str(other).lower()


@pytest.mark.parametrize("call, outcome", [
    # The key's own equality decides, as for a Python function.
    (lambda: hm(**{Unequal("nums"): [2.0]}),
     (TypeError, "harmonic_mean() takes exactly 1 positional argument (0 given)")),
    (lambda: hm(**{Folding("NUMS"): [2.0]}), 2.0),
    (lambda: vectorcall(hm, ([4.0],), (Folding("Nums"),)), 4.0),
    (lambda: hm([1.0], **{Folding("NUMS"): [2.0]}),
     (TypeError, "harmonic_mean() got multiple values for keyword argument 'NUMS'")),
    (lambda: awt(SELF, **{Unequal("self"): 1}), None),
    (lambda: awt(SELF, **{Folding("SELF"): 1}),
     (TypeError, "authenticate_with_token() got multiple values for keyword argument 'SELF'")),
    # Its errors propagate.
    (lambda: hm(**{Raising("nums"): [2.0]}), (Boom, "compared nums with nums")),
    (lambda: awt(SELF, **{Raising("token"): 1}), (Boom, "compared token with self")),
    (lambda: awt(**{"self": SELF, Raising("token"): 1}), (Boom, "compared token with self")),
], ids=["unequal", "folding", "folding-vectorcall", "folding-twice", "unequal-kwargs",
        "folding-kwargs", "raising", "raising-kwargs", "raising-after-self"])
def test_keyword_names_compare_with_their_own_equality(call, outcome):
    if not isinstance(outcome, tuple):
        assert call() == outcome
        return
    cls, message = outcome
    with pytest.raises(cls) as excinfo:
        call()
    assert type(excinfo.value) is cls and str(excinfo.value) == message
    names = [name for name, _ in entries(excinfo.value)]
    assert names[2] in (entry_of(hm), entry_of(awt))


def test_keyword_equality_errors_match_a_python_function():
    def python_mean(nums):
        return nums

    for function in (python_mean, hm):
        with pytest.raises(Boom, match="^compared nums with nums$"):
            function(**{Raising("nums"): [2.0]})
        assert function(**{Folding("NUMS"): [2.0]}) in ([2.0], 2.0)


# ---- pickling and copying ---------------------------------------------------------------

def _pickled_functions():
    from trevani.broker import authenticate
    from trevani.orlamo import BrokerDeGiro
    from trevani.saphend import BrokerFactory

    return [harmonic_mean, BrokerBase.get_current_stock_holdings,
            BrokerDeGiro._can_cast_to_int, BrokerFactory.create_broker, authenticate]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_functions_pickle_by_reference(protocol):
    for function in _pickled_functions():
        data = pickle.dumps(function, protocol=protocol)
        assert pickle.loads(data) is function
        assert function.__qualname__.rpartition(".")[2].encode() in data


def test_functions_copy_as_themselves():
    for function in _pickled_functions():
        assert copy.copy(function) is function
        assert copy.deepcopy(function) is function
        assert copy.deepcopy({"f": [function]})["f"][0] is function
        assert function.__reduce__() == function.__qualname__


def test_bound_method_pickles_with_its_instance():
    from trevani.orlamo import BrokerDeGiro

    method = pickle.loads(pickle.dumps(BrokerDeGiro()._can_cast_to_int))
    assert method.__func__ is BrokerDeGiro._can_cast_to_int
    assert method("42") is True


def test_function_runs_in_a_process_pool():
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        assert list(pool.map(harmonic_mean, [[1, 2, 4], [4]])) == [1.7142857142857142, 4.0]


# ---- traceback entries ----------------------------------------------------------------------

def test_error_from_inside_passes_through_unchanged_with_one_entry():
    raised = Boom("inner")

    class Bad:
        def __rtruediv__(self, other):
            raise raised

    with pytest.raises(Boom) as excinfo:
        harmonic_mean([1.0, Bad()])
    assert excinfo.value is raised
    names = [name for name, _ in entries(excinfo.value)]
    assert names[1:] == ["trevani.compiled.harmonic_mean", "__rtruediv__"]


def test_entries_of_nested_calls():
    class Nested:
        def __rtruediv__(self, other):
            return harmonic_mean(None)  # refused without an entry of its own

    with pytest.raises(TypeError) as excinfo:
        harmonic_mean([Nested()])
    names = [name for name, _ in entries(excinfo.value)]
    assert names[1:] == ["trevani.compiled.harmonic_mean", "__rtruediv__"]

    def get_current_stock_holdings(self):
        return super(Sub, self).get_current_stock_holdings(refresh=True)

    Sub = concrete(BrokerBase, "Sub", {"get_current_stock_holdings": get_current_stock_holdings})
    with pytest.raises(TypeError) as excinfo:
        Sub().get_current_stock_holdings()
    names = [name for name, _ in entries(excinfo.value)]
    assert names[1:] == ["get_current_stock_holdings",
                         "trevani.vintrel.BrokerBase.get_current_stock_holdings"]


def _refuse(count):
    raise Boom(f"{count} / total")


class Total:
    """The sum of the reciprocals: dividing the count by it fails, and releasing
    it runs `on_release`. The function's body holds its last reference."""

    def __init__(self, on_release):
        self.on_release = on_release

    def __radd__(self, other):
        return self

    # A static method: the failing frame must not keep the total alive.
    __rtruediv__ = staticmethod(lambda count: _refuse(count))

    def __del__(self):
        self.on_release()


class Element:
    def __init__(self, on_release):
        self.on_release = on_release

    def __rtruediv__(self, other):
        return Total(self.on_release)


def _swallow(call):
    def run():
        try:
            call()
        except Exception:
            pass
    return run


@pytest.mark.parametrize("on_release", [
    _swallow(lambda: harmonic_mean(None)),    # fails without an entry of its own
    _swallow(lambda: harmonic_mean([0])),     # fails at another line
    _swallow(lambda: harmonic_mean([1.0, Element(lambda: None)])),
    lambda: harmonic_mean([2.0]),             # succeeds
], ids=["no-entry", "other-line", "nested-release", "success"])
def test_entry_survives_calls_made_while_locals_are_released(on_release):
    """The body holds the last reference to the failing sum; releasing it runs
    Python code that calls into the same module."""
    def failure(release):
        with pytest.raises(Boom) as excinfo:
            harmonic_mean([Element(release)])
        return [(f.name, f.filename, f.lineno) for f in
                traceback.extract_tb(excinfo.value.__traceback__)[1:]]

    expected = failure(lambda: None)
    assert [name for name, _, _ in expected] == ["trevani.compiled.harmonic_mean",
                                                  "<lambda>", "_refuse"]
    assert failure(on_release) == expected


@pytest.mark.parametrize("function, args", [
    (harmonic_mean, ([0, 1],)),
    (harmonic_mean, ([],)),
    (harmonic_mean, (["x"],)),
    (harmonic_mean, ()),
    (BrokerBase.get_current_stock_holdings, ()),
    (BrokerBase.logout_with_username_password, (SELF, SELF)),
], ids=["reciprocal", "final-division", "operand", "binding", "method", "kwargs-method"])
def test_entry_names_function_and_source_line(function, args):
    with pytest.raises(Exception) as excinfo:
        function(*args)
    frame = traceback.extract_tb(excinfo.value.__traceback__)[-1]
    assert frame.name == entry_of(function)
    assert frame.filename == source_of(function)
    lines = (REPO / frame.filename).read_text().splitlines()
    assert 1 <= frame.lineno <= len(lines)


# ---------------------------------------------------------------- attribute reads on classes


class _Recorder(list):
    pass


def _metaclass_cases():
    calls = _Recorder()

    class HookMeta(type):
        def __getattr__(cls, name):
            calls.append(("__getattr__", name))
            if name == "DEGIRO":
                return "DEGIRO"
            raise AttributeError(name)

    class PropertyMeta(HookMeta):
        @property
        def DEGIRO(cls):
            calls.append(("property",))
            raise AttributeError("DEGIRO")

    class GetattributeMeta(type):
        def __getattribute__(cls, name):
            calls.append(("__getattribute__", name))
            return "DEGIRO" if name == "DEGIRO" else type.__getattribute__(cls, name)

    class Found(metaclass=HookMeta):
        DEGIRO = "DEGIRO"

    class Missing(metaclass=HookMeta):
        pass

    class ViaProperty(metaclass=PropertyMeta):
        pass

    class Overridden(metaclass=GetattributeMeta):
        pass

    return calls, {
        "found normally": (Found, []),
        "found by __getattr__": (Missing, [("__getattr__", "DEGIRO")]),
        "property raising, then __getattr__": (ViaProperty, [("property",), ("__getattr__", "DEGIRO")]),
        "__getattribute__ replaced": (Overridden, [("__getattribute__", "DEGIRO")]),
    }


@pytest.mark.parametrize("case", list(_metaclass_cases()[1]))
def test_class_attribute_reads_follow_the_metaclass(case, monkeypatch):
    """Global classes whose metaclass customises attribute access (as an
    enumeration's does) are read exactly as getattr would read them."""
    import trevani.saphend as saphend

    calls, cases = _metaclass_cases()
    brokers, expected_calls = cases[case]
    monkeypatch.setattr(saphend, "Brokers", brokers)
    monkeypatch.setattr(saphend, "BrokerDeGiro", lambda: "built")
    assert saphend.BrokerFactory.create_broker("DEGIRO") == "built"
    assert calls == expected_calls


def test_class_attribute_missing_everywhere(monkeypatch):
    import trevani.saphend as saphend

    class Meta(type):
        def __getattr__(cls, name):
            raise AttributeError(f"no member {name}")

    monkeypatch.setattr(saphend, "Brokers", Meta("Empty", (), {}))
    with pytest.raises(AttributeError, match="^no member DEGIRO$"):
        saphend.BrokerFactory.create_broker("DEGIRO")


@pytest.mark.parametrize("error", [LookupError, KeyError, RuntimeError, TypeError])
def test_class_attribute_error_other_than_attribute_error_propagates(error, monkeypatch):
    """Only an AttributeError falls back to the metaclass's __getattr__, as
    getattr does; any other error of the lookup reaches the caller."""
    import trevani.saphend as saphend

    calls = []

    class Meta(type):
        @property
        def DEGIRO(cls):
            calls.append("property")
            raise error("from the property")

        def __getattr__(cls, name):
            calls.append("__getattr__")
            return "DEGIRO"

    brokers = Meta("Brokers", (), {})
    with pytest.raises(error, match="^'?from the property'?$"):
        getattr(brokers, "DEGIRO")
    assert calls == ["property"]
    calls.clear()

    monkeypatch.setattr(saphend, "Brokers", brokers)
    monkeypatch.setattr(saphend, "BrokerDeGiro", lambda: "built")
    with pytest.raises(error, match="^'?from the property'?$") as info:
        saphend.BrokerFactory.create_broker("DEGIRO")
    assert type(info.value) is error
    assert calls == ["property"]
