"""The frame's edge paths, driven through the test-only module _testframe
(src/testframe, built by `make testframe` into build/testframe/testframe and
never installed): a load on another interpreter version, imports whose
submodule cannot be reached, class creation with odd bases and metaclasses,
keyword forwarding, global look-ups, except clauses and raises, the lazy
iterator, and the function object's writable attributes.
"""

import builtins
import gc
import os
import sys
from pathlib import Path

import pytest

from common import entry_names, run_isolated

REPO = Path(__file__).resolve().parents[1]
TESTFRAME_DIR = Path(os.environ.get("TREVANI_TESTFRAME_DIR", REPO / "build/testframe/testframe"))
if not TESTFRAME_DIR.is_absolute():
    TESTFRAME_DIR = REPO / TESTFRAME_DIR
if not any(TESTFRAME_DIR.glob("_testframe.*")):
    pytest.skip(f"the frame's test modules are not built ({TESTFRAME_DIR}): run `make testframe`",
                allow_module_level=True)
sys.path.insert(0, str(TESTFRAME_DIR))

import _testframe as tf  # noqa: E402


@pytest.fixture
def module_globals(monkeypatch):
    """Sets globals of _testframe for one test; they are removed afterwards."""
    def set_global(**values):
        for name, value in values.items():
            monkeypatch.setattr(tf, name, value, raising=False)
    return set_global


# ---- loading on another interpreter version -----------------------------------------------

WARNING = ("compile time version 3.12 of module '_testframe_other_version' does not match "
           "runtime version {running}")


def test_other_version_warns_and_loads(tmp_path):
    result = run_isolated(f"""
        import json, sys, warnings
        sys.path.insert(0, {str(TESTFRAME_DIR)!r})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import _testframe_other_version as module
        print(json.dumps({{
            "warnings": [[w.category.__name__, str(w.message)] for w in caught],
            "works": module.lookup("len") is len,
            "registered": sys.modules["_testframe_other_version"] is module}}))
    """, tmp_path)
    running = "{}.{}".format(*sys.version_info[:2])
    assert result == {"warnings": [["RuntimeWarning", WARNING.format(running=running)]],
                      "works": True, "registered": True}


def test_other_version_under_an_error_filter_fails_until_the_filter_goes(tmp_path):
    result = run_isolated(f"""
        import json, sys, warnings
        sys.path.insert(0, {str(TESTFRAME_DIR)!r})
        outcome = []
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                import _testframe_other_version
            except RuntimeWarning as error:
                outcome.append(["refused", str(error), "_testframe_other_version" in sys.modules])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import _testframe_other_version as module
        outcome.append(["loaded", module.lookup("len") is len])
        print(json.dumps(outcome))
    """, tmp_path)
    running = "{}.{}".format(*sys.version_info[:2])
    assert result == [["refused", WARNING.format(running=running), False], ["loaded", True]]


# ---- import M.N.O as X -------------------------------------------------------------------

class Initializing:
    _initializing = True


class Unreadable:
    @property
    def _initializing(self):
        raise RuntimeError("cannot tell")


@pytest.fixture
def fake_package(monkeypatch):
    """pkgx (with pkgx.mid, pkgx.mid.leaf) in sys.modules, each an attribute of its parent."""
    import types

    def make(leaf_spec="absent", mid_attribute=True, leaf_attribute=True):
        pkg, mid, leaf = (types.ModuleType(n) for n in ("pkgx", "pkgx.mid", "pkgx.mid.leaf"))
        for module in (pkg, mid):
            module.__path__ = []
        if leaf_spec != "absent":
            leaf.__spec__ = leaf_spec
        if mid_attribute:
            pkg.mid = mid
        if leaf_attribute:
            mid.leaf = leaf
        for module in (pkg, mid, leaf):
            monkeypatch.setitem(sys.modules, module.__name__, module)
        return pkg, mid, leaf
    return make


@pytest.mark.parametrize("leaf_spec, mid_attribute, leaf_attribute, expected", [
    # An entry that is not initialising is taken, even if the package lacks it.
    ("absent", False, False, "entry"),
    (None, True, True, "entry"),
    (Unreadable(), False, False, "entry"),
    # Initialising: reached through the package, one component after the other.
    (Initializing(), True, True, "entry"),
    (Initializing(), True, False, "No module named 'pkgx.mid.leaf'"),
    (Initializing(), False, True, "No module named 'pkgx.mid'"),
])
def test_import_as(fake_package, module_globals, leaf_spec, mid_attribute, leaf_attribute,
                   expected):
    pkg, mid, leaf = fake_package(leaf_spec, mid_attribute, leaf_attribute)
    module_globals(alias=None)
    if expected == "entry":
        assert tf.import_as("pkgx.mid.leaf", "alias") is leaf
        assert tf.alias is leaf
    else:
        with pytest.raises(ModuleNotFoundError) as info:
            tf.import_as("pkgx.mid.leaf", "alias")
        assert str(info.value) == expected
        assert tf.alias is None
        assert entry_names(info.value)[-1] == "_testframe.import_as"


def test_import_as_a_package_attribute_that_raises(fake_package, module_globals):
    pkg, mid, leaf = fake_package(Initializing(), mid_attribute=False)

    def refuse(name):
        raise KeyError(name)

    pkg.__getattr__ = refuse
    module_globals(alias=None)
    with pytest.raises(KeyError):
        tf.import_as("pkgx.mid.leaf", "alias")


def test_import_as_imports_what_is_not_there(tmp_path, monkeypatch, module_globals):
    (tmp_path / "pkgy" / "sub").mkdir(parents=True)
    (tmp_path / "pkgy" / "__init__.py").write_text("")
    (tmp_path / "pkgy" / "sub" / "__init__.py").write_text("")
    (tmp_path / "pkgy" / "sub" / "leaf.py").write_text("VALUE = 42\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("pkgy", "pkgy.sub", "pkgy.sub.leaf"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    module_globals(leaf=None, top=None)
    try:
        assert tf.import_as("pkgy.sub.leaf", "leaf").VALUE == 42
        assert tf.import_as("pkgy", "top") is sys.modules["pkgy"]
        with pytest.raises(ModuleNotFoundError, match="^No module named 'pkgy.nothing'$"):
            tf.import_as("pkgy.nothing", "leaf")
    finally:
        for name in ("pkgy.sub.leaf", "pkgy.sub", "pkgy"):
            sys.modules.pop(name, None)


# ---- class creation ------------------------------------------------------------------------

class MetaA(type):
    pass


class MetaB(type):
    pass


class MetaAB(MetaA):
    pass


class A(metaclass=MetaA):
    pass


class B(metaclass=MetaB):
    pass


class AB(metaclass=MetaAB):
    pass


class Plain:
    pass


CONFLICT = ("metaclass conflict: the metaclass of a derived class must be a (non-strict) "
            "subclass of the metaclasses of all its bases")


@pytest.mark.parametrize("bases, metaclass", [
    ((), type),
    ((Plain,), type),
    ((A, Plain), MetaA),
    # The more derived metaclass wins wherever it stands.
    ((A, AB), MetaAB),
    ((AB, A), MetaAB),
    ((Plain, A, AB), MetaAB),
])
def test_build_class(module_globals, bases, metaclass):
    module_globals(**{f"base{i}": base for i, base in enumerate(bases)}, Built=None)
    cls = tf.build_class("Built", len(bases))
    assert tf.Built is cls and type(cls) is metaclass
    assert cls.__bases__ == (bases or (object,))
    assert cls.__module__ == "_testframe" and cls.__qualname__ == "Built"
    assert [key for key in vars(cls) if not key.startswith("__")] == ["attr", "method"]
    assert cls.attr == 1 and cls().method() is not None
    assert not hasattr(cls, "__orig_bases__")


def test_build_class_prepares_with_the_most_derived_metaclass(module_globals):
    prepared = []

    class Base(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            prepared.append(mcs.__name__)
            return {}

    class Derived(Base):
        pass

    first, second = Base("First", (), {}), Derived("Second", (), {})
    prepared.clear()
    module_globals(base0=first, base1=second, Built=None)
    cls = tf.build_class("Built", 2)
    assert prepared == ["Derived"] and type(cls) is Derived


@pytest.mark.parametrize("bases, error, message", [
    ((A, B), TypeError, CONFLICT),
    ((AB, B), TypeError, CONFLICT),
    ((Plain, A, B), TypeError, CONFLICT),
])
def test_build_class_metaclass_conflict(module_globals, bases, error, message):
    module_globals(**{f"base{i}": base for i, base in enumerate(bases)}, Built=None)
    with pytest.raises(error) as info:
        tf.build_class("Built", len(bases))
    assert str(info.value) == message
    assert tf.Built is None
    assert entry_names(info.value)[1:] == ["_testframe.build_class"]


def test_build_class_missing_base(module_globals):
    module_globals(base0=Plain)
    with pytest.raises(NameError, match="^name 'base1' is not defined$"):
        tf.build_class("Built", 2)


class Maker:
    """A base that is no class and whose type has no __prepare__: the
    namespace is a new dict and Maker(name, bases, namespace) is the result."""

    def __init__(self, *args):
        self.args = args


class Entries:
    def __init__(self, result):
        self.result = result

    def __mro_entries__(self, bases):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class NoEntries:
    def __getattr__(self, name):
        raise KeyError(name)


def test_build_class_with_a_metaclass_without_prepare(module_globals):
    maker = Maker()
    module_globals(base0=maker, Built=None)
    built = tf.build_class("Built", 1)
    assert type(built) is Maker and tf.Built is built
    name, bases, namespace = built.args
    assert (name, bases) == ("Built", (maker,))
    assert type(namespace) is dict
    assert list(namespace) == ["__module__", "__qualname__", "attr", "method"]


def test_build_class_with_a_prepared_namespace(module_globals):
    class Recording(dict):
        def __setitem__(self, key, value):
            order.append(key)
            super().__setitem__(key, value)

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            seen.append((name, bases))
            return Recording()

        def __new__(mcs, name, bases, namespace):
            return super().__new__(mcs, name, bases, dict(namespace))

    order, seen = [], []
    base = Meta("Base", (), {})
    module_globals(base0=base, Built=None)
    cls = tf.build_class("Built", 1)
    assert seen == [("Built", (base,))]
    assert order == ["__module__", "__qualname__", "attr", "method"]
    assert type(cls) is Meta


@pytest.mark.parametrize("entries, outcome", [
    ((Plain,), (Plain,)),
    ((), (object,)),
    ((A, Plain), (A, Plain)),
    ([Plain], (TypeError, "__mro_entries__ must return a tuple")),
    (ValueError("no entries"), (ValueError, "no entries")),
])
def test_build_class_with_mro_entries(module_globals, entries, outcome):
    original = Entries(entries)
    module_globals(base0=original, Built=None)
    if isinstance(outcome[0], type) and issubclass(outcome[0], BaseException):
        with pytest.raises(outcome[0]) as info:
            tf.build_class("Built", 1)
        assert str(info.value) == outcome[1]
        return
    cls = tf.build_class("Built", 1)
    assert cls.__bases__ == outcome
    assert cls.__orig_bases__ == (original,)


def test_build_class_base_whose_attribute_read_fails(module_globals):
    module_globals(base0=NoEntries(), Built=None)
    with pytest.raises(KeyError):
        tf.build_class("Built", 1)


# ---- keyword forwarding ------------------------------------------------------------------

class Target:
    def target(self, **kwargs):
        return list(kwargs.items())


@pytest.mark.parametrize("count", [0, 1, 8, 9, 40])
def test_forward_keywords_in_order(count):
    kwargs = {f"k{i:02d}": i for i in range(count)}
    assert tf.forward(Target(), **kwargs) == list(kwargs.items())


def test_forward_keywords_to_a_refusing_method():
    class Strict:
        def target(self, a):
            return a

    with pytest.raises(TypeError, match="unexpected keyword argument 'k01'"):
        tf.forward(Strict(), a=1, **{f"k{i:02d}": i for i in range(1, 12)})


# ---- global look-up ------------------------------------------------------------------------

def test_lookup_module_dict_then_builtins(module_globals, monkeypatch):
    assert tf.lookup("len") is len
    with pytest.raises(NameError, match="^name 'nowhere_at_all' is not defined$"):
        tf.lookup("nowhere_at_all")
    module_globals(len="shadowed")
    assert tf.lookup("len") == "shadowed"


def test_lookup_cached_follows_every_change(module_globals, monkeypatch):
    monkeypatch.delattr(tf, "cached", raising=False)
    with pytest.raises(NameError, match="^name 'cached' is not defined$"):
        tf.lookup_cached()
    monkeypatch.setattr(builtins, "cached", "from builtins", raising=False)
    assert tf.lookup_cached() == "from builtins"
    monkeypatch.setattr(builtins, "cached", "builtins again")
    assert tf.lookup_cached() == "builtins again"
    module_globals(cached=1)
    assert tf.lookup_cached() == 1
    assert tf.lookup_cached() == 1
    module_globals(cached=2)
    assert tf.lookup_cached() == 2
    monkeypatch.delattr(tf, "cached")
    assert tf.lookup_cached() == "builtins again"


class OddKey(str):
    """A str subclass key: look-ups in its dictionary may run its code."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_lookup_cached_with_a_non_str_key_in_the_module(module_globals, monkeypatch):
    key = OddKey("odd")
    vars(tf)[key] = "odd value"
    try:
        module_globals(cached="plain")
        assert tf.lookup_cached() == "plain"
        module_globals(cached="changed")
        assert tf.lookup_cached() == "changed"
    finally:
        del vars(tf)[key]


# ---- attributes of classes through their metaclass -------------------------------------

class Hook:
    """A __getattr__ that is no descriptor: called with the name only."""

    def __call__(self, name):
        return f"hooked {name}"


class WithHook(type):
    __getattr__ = Hook()


class Hooked(metaclass=WithHook):
    present = "present"


class FailingHook(type):
    def __getattr__(cls, name):
        raise LookupError(name)


class Failing(metaclass=FailingHook):
    pass


@pytest.mark.parametrize("obj, name, outcome", [
    (Hooked, "present", "present"),
    (Hooked, "absent", "hooked absent"),
    (Failing, "absent", LookupError),
    (Plain, "absent", AttributeError),
    (Plain(), "__class__", Plain),
])
def test_get_attribute(obj, name, outcome):
    if isinstance(outcome, type) and issubclass(outcome, BaseException):
        with pytest.raises(outcome):
            tf.get_attribute(obj, name)
    else:
        assert tf.get_attribute(obj, name) == outcome


# ---- raises and except clauses ----------------------------------------------------------

class NotAnError:
    def __init__(self, message):
        self.message = message


def refusing(message):
    raise LookupError(f"cannot make {message}")


@pytest.mark.parametrize("cls, outcome", [
    (ValueError, (ValueError, "text")),
    (NotAnError, (TypeError, "exceptions must derive from BaseException")),
    (refusing, (LookupError, "cannot make text")),
])
def test_raise_new(cls, outcome):
    with pytest.raises(outcome[0]) as info:
        tf.raise_new(cls, "text")
    assert str(info.value) == outcome[1]
    assert entry_names(info.value)[1:2] == ["_testframe.raise_new"]


class BadFormat:
    def __format__(self, spec):
        raise ArithmeticError("cannot format")


@pytest.mark.parametrize("value, outcome", [
    ("x", (ValueError, "prefix: x")),
    (12, (ValueError, "prefix: 12")),
    (BadFormat(), (ArithmeticError, "cannot format")),
])
def test_raise_prefixed(value, outcome):
    with pytest.raises(outcome[0]) as info:
        tf.raise_prefixed(ValueError, "prefix: ", value)
    assert str(info.value) == outcome[1]


def raising(error):
    def action():
        raise error
    return action


@pytest.mark.parametrize("caught, raised, outcome", [
    (ValueError, ValueError("v"), "caught"),
    ((KeyError, ValueError), ValueError("v"), "caught"),
    (Exception, KeyError("k"), "caught"),
    (KeyError, ValueError("v"), "passes"),
    ((), ValueError("v"), "passes"),
    ("ValueError", ValueError("v"),
     (TypeError, "catching classes that do not inherit from BaseException is not allowed")),
    ((ValueError, 5), ValueError("v"),
     (TypeError, "catching classes that do not inherit from BaseException is not allowed")),
    (None, ValueError("v"), (NameError, "name 'caught' is not defined")),
])
def test_catch(module_globals, monkeypatch, caught, raised, outcome):
    if caught is None:
        monkeypatch.delattr(tf, "caught", raising=False)
    else:
        module_globals(caught=caught)
    if outcome == "caught":
        assert tf.catch(raising(raised)) is raised
        assert sys.exc_info() == (None, None, None)
    elif outcome == "passes":
        with pytest.raises(type(raised)) as info:
            tf.catch(raising(raised))
        assert info.value is raised
    else:
        with pytest.raises(outcome[0]) as info:
            tf.catch(raising(raised))
        assert str(info.value) == outcome[1]
        # The error of the clause itself has the first one as its context.
        assert info.value.__context__ is raised
    assert tf.catch(lambda: "no error") == "no error"


# ---- the lazy iterator -------------------------------------------------------------------

def test_lazy_iterator_values_end_and_references():
    nums = [1, 2.0, 4]
    iterator = tf.reciprocals(nums)
    assert iter(iterator) is iterator
    assert any(referent is nums for referent in gc.get_referents(iterator))
    assert next(iterator) == 1.0
    assert list(iterator) == [0.5, 0.25]
    # Finished: it lets go of the list and stays finished, even if the list grows.
    assert not any(referent is nums for referent in gc.get_referents(iterator))
    nums.append(8)
    assert list(iterator) == []


def test_lazy_iterator_error_then_going_on():
    iterator = tf.reciprocals([1, 0, 2])
    assert next(iterator) == 1.0
    with pytest.raises(ZeroDivisionError):
        next(iterator)
    assert next(iterator) == 0.5


def test_lazy_iterator_in_a_cycle_is_collected():
    import weakref

    class Item(float):
        pass

    item = Item(2.0)
    alive = weakref.ref(item)
    nums = [item]
    nums.append(tf.reciprocals(nums))  # the list holds the iterator that holds the list
    del nums, item
    gc.collect()
    assert alive() is None


# ---- writable attributes of function objects -----------------------------------------------

@pytest.mark.parametrize("attribute, value, error", [
    ("__name__", "renamed", None),
    ("__name__", 5, "__name__ must be set to a string object"),
    ("__qualname__", "Some.renamed", None),
    ("__qualname__", None, "__qualname__ must be set to a string object"),
    ("__annotations__", {"name": "str"}, None),
    ("__annotations__", ["name"], "__annotations__ must be set to a dict object"),
])
def test_function_attribute_setters(monkeypatch, attribute, value, error):
    function = tf.lookup
    before = getattr(function, attribute)
    if error is None:
        monkeypatch.setattr(function, attribute, value)
        assert getattr(function, attribute) == value
        assert tf.lookup("len") is len  # still the same function
    else:
        with pytest.raises(TypeError) as info:
            setattr(function, attribute, value)
        assert str(info.value) == error
        assert getattr(function, attribute) == before
    with pytest.raises(TypeError):
        delattr(function, "__name__")


def test_function_annotations_reset(monkeypatch):
    function = tf.forward
    kept = function.__annotations__
    assert kept == {"obj": "object", "return": "object"}
    try:
        function.__annotations__ = None
        fresh = function.__annotations__
        assert fresh == {} and fresh is function.__annotations__
        del function.__annotations__
        assert function.__annotations__ == {}
    finally:
        function.__annotations__ = kept
    assert any(referent is kept for referent in gc.get_referents(function))


# ---- more edges: odd metaclasses, namespaces, modules, keys and keyword names ---------------

class HidesPrepare(type):
    """A metaclass of metaclasses that hides __prepare__ from attribute reads."""

    def __getattribute__(cls, name):
        if name == "__prepare__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class Unprepared(metaclass=HidesPrepare):
    def __init__(self, *args):
        self.args = args


def test_build_class_with_a_metaclass_whose_prepare_is_hidden(module_globals):
    base = Unprepared()
    module_globals(base0=base, Built=None)
    built = tf.build_class("Built", 1)
    assert type(built) is Unprepared
    name, bases, namespace = built.args
    assert (name, bases, type(namespace)) == ("Built", (base,), dict)
    assert list(namespace) == ["__module__", "__qualname__", "attr", "method"]


class Refusing(dict):
    def __init__(self, refused):
        super().__init__()
        self.refused = refused

    def __setitem__(self, key, value):
        if key == self.refused:
            raise LookupError(f"no {key}")
        super().__setitem__(key, value)


def meta_with(prepare, call):
    """A metaclass whose namespace refuses the key `prepare` (or whose
    __prepare__ raises it), and whose class creation raises `call`."""
    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            if isinstance(prepare, BaseException):
                raise prepare
            return Refusing(prepare)

        def __new__(mcs, name, bases, namespace):
            if call is not None:
                raise call
            return super().__new__(mcs, name, bases, dict(namespace))
    return Meta


@pytest.mark.parametrize("prepare, call, error", [
    (ArithmeticError("no namespace"), None, "no namespace"),
    ("__module__", None, "no __module__"),
    ("__qualname__", None, "no __qualname__"),
    ("attr", None, "no attr"),
    ("method", None, "no method"),
    ("__orig_bases__", None, "no __orig_bases__"),
    (None, ArithmeticError("no class"), "no class"),
])
def test_build_class_failures_leave_nothing_bound(module_globals, prepare, call, error):
    base = type.__new__(meta_with(prepare, call), "Base", (), {})
    # Given through __mro_entries__, so that __orig_bases__ is stored too.
    module_globals(base0=Entries((base,)), Built=None)
    with pytest.raises((ArithmeticError, LookupError)) as info:
        tf.build_class("Built", 1)
    assert info.value.args == (error,)
    assert tf.Built is None
    assert entry_names(info.value)[1] == "_testframe.build_class"


def test_function_objects_of_a_dropped_class_are_collected(module_globals):
    import weakref
    module_globals(Built=None)
    cls = tf.build_class("Built", 0)
    method = weakref.ref(vars(cls)["method"])
    assert method() is not None and method().__qualname__ == "Built.method"
    kept = vars(cls)["method"]
    tf.Built = None  # (not through the fixture, which would keep the class to restore it)
    del cls
    gc.collect()
    # The class is gone; the function dies with its last reference, clearing its weakref.
    assert method() is kept
    del kept
    assert method() is None


class ExplicitGetattribute(type):
    __getattribute__ = type.__getattribute__


class ExplicitClass(metaclass=ExplicitGetattribute):
    here = "here"


class BadDescriptorHook:
    def __get__(self, obj, owner):
        raise LookupError("cannot bind")

    def __call__(self, name):
        return name


class BadHookMeta(type):
    __getattr__ = BadDescriptorHook()


class BadHooked(metaclass=BadHookMeta):
    pass


@pytest.mark.parametrize("obj, name, outcome", [
    (ExplicitClass, "here", "here"),
    (ExplicitClass, "absent", AttributeError),
    (BadHooked, "absent", LookupError),
])
def test_get_attribute_through_odd_metaclasses(obj, name, outcome):
    if isinstance(outcome, type) and issubclass(outcome, BaseException):
        with pytest.raises(outcome):
            tf.get_attribute(obj, name)
    else:
        assert tf.get_attribute(obj, name) == outcome


class SpecFlag:
    def __init__(self, flag):
        self._initializing = flag


class BadTruth:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize("entry", [
    __import__("types").SimpleNamespace(),                    # no __spec__ at all
    __import__("types").SimpleNamespace(__spec__=SpecFlag(BadTruth())),  # a flag without truth
])
def test_import_as_takes_entries_whose_state_cannot_be_told(fake_package, module_globals, entry,
                                                            monkeypatch):
    fake_package()
    monkeypatch.setitem(sys.modules, "pkgx.mid.leaf", entry)
    module_globals(alias=None)
    assert tf.import_as("pkgx.mid.leaf", "alias") is entry


def test_import_module(module_globals, monkeypatch):
    module_globals(json=None)
    import json
    assert tf.import_module("json") is json and tf.json is json
    monkeypatch.setitem(sys.modules, "blocked_for_the_test", None)
    module_globals(blocked_for_the_test="unchanged")
    with pytest.raises(ImportError):
        tf.import_module("blocked_for_the_test")
    assert tf.blocked_for_the_test == "unchanged"


class RaisingKey(str):
    """Equal in hash to "cached"; comparing it raises."""

    def __hash__(self):
        return hash("cached")

    def __eq__(self, other):
        raise ArithmeticError("compared")


@pytest.mark.parametrize("look", [lambda: tf.lookup_cached(), lambda: tf.lookup("cached")])
def test_lookup_errors_of_the_module_dictionary_propagate(monkeypatch, look):
    monkeypatch.delattr(tf, "cached", raising=False)
    key = RaisingKey("not cached")
    vars(tf)[key] = "odd"
    try:
        with pytest.raises(ArithmeticError, match="compared"):
            look()
    finally:
        del vars(tf)[key]  # found by identity, never compared


def not_interned(text):
    return "".join(list(text))


@pytest.mark.parametrize("args, kwargs, outcome", [
    ((), {not_interned("name"): "len"}, len),
    (("len",), {not_interned("name"): "len"},
     (TypeError, "lookup() got multiple values for keyword argument 'name'")),
    ((), {not_interned("nope"): "len"},
     (TypeError, "lookup() takes exactly 1 positional argument (0 given)")),
])
def test_keyword_names_that_are_not_interned(args, kwargs, outcome):
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0]) as info:
            tf.lookup(*args, **kwargs)
        assert str(info.value) == outcome[1]
    else:
        assert tf.lookup(*args, **kwargs) is outcome


def test_spec_attribute_that_fails_fails_the_load(tmp_path):
    result = run_isolated(f"""
        import _imp, importlib.util, json, sys
        sys.path.insert(0, {str(TESTFRAME_DIR)!r})
        spec = importlib.util.find_spec("_testframe")

        class Spec:
            name = spec.name
            origin = spec.origin
            loader = spec.loader
            parent = ""
            @property
            def submodule_search_locations(self):
                raise LookupError("unreadable")

        outcome = []
        try:
            _imp.create_dynamic(Spec())
        except LookupError as error:
            outcome.append(str(error))
        import _testframe
        outcome.append(_testframe.lookup("len") is len)
        print(json.dumps(outcome))
    """, tmp_path)
    assert result == ["unreadable", True]


# ---- failed allocations ---------------------------------------------------------------------

_testcapi = pytest.importorskip("_testcapi")

LOAD_UNDER_FAILURES = """
import _imp, importlib.util, sys, _testcapi
sys.path.insert(0, {dir!r})
spec = importlib.util.find_spec({name!r})
_testcapi.set_nomemory({start}, {start} + 1)  # only this allocation from here fails
try:
    module = _imp.create_dynamic(spec)
    _imp.exec_dynamic(module)
    outcome = "loaded"
except MemoryError:
    outcome = "failed"
finally:
    _testcapi.remove_mem_hooks()
if outcome == "failed":
    module = _imp.create_dynamic(spec)  # starts again from create, in the same process
    _imp.exec_dynamic(module)
print(outcome, {check})
"""


@pytest.mark.parametrize("name, check", [
    ("_testframe", "module.lookup('len') is len"),
    ("trevani.compiled", "module.harmonic_mean([1, 2, 4]) == 12 / 7"),
])
def test_load_survives_any_failed_allocation(name, check):
    """Each allocation of create and exec fails in turn, in a fresh process:
    the load raises MemoryError (or, where the host absorbs the failure,
    succeeds), never anything else and never crashes, and a load started again
    in the same process works."""
    import subprocess
    start, streak, failed = 0, 0, 0
    while streak < 25:  # loads that no longer fail: past the last allocation
        proc = subprocess.run(
            [sys.executable, "-c", LOAD_UNDER_FAILURES.format(dir=str(TESTFRAME_DIR), name=name,
                                                              start=start, check=check)],
            capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, (start, proc.stderr[-2000:])
        outcome, works = proc.stdout.split()
        assert works == "True", start
        failed += outcome == "failed"
        streak = streak + 1 if outcome == "loaded" else 0
        start += 1
    assert failed > 20


def test_calls_survive_any_failed_allocation(tmp_path):
    result = run_isolated(f"""
        import json, sys, types, _testcapi
        from fractions import Fraction
        sys.path.insert(0, {str(TESTFRAME_DIR)!r})
        import _testframe as tf
        from trevani.compiled import harmonic_mean

        class Target:
            def target(self, **kwargs):
                return sorted(kwargs)

        class Meta(type):
            pass

        leaf = types.ModuleType("pkgz.leaf")
        leaf.__spec__ = types.SimpleNamespace(_initializing=True)
        pkg = types.ModuleType("pkgz")
        pkg.__path__ = []
        pkg.leaf = leaf
        sys.modules.update({{"pkgz": pkg, "pkgz.leaf": leaf}})
        tf.base0 = Meta("Base", (), {{}})
        tf.caught = (KeyError, ValueError)

        def fails():
            raise ValueError("v")

        calls = {{
            "forward": (lambda: tf.forward(Target(), **{{f"k{{i:02d}}": i for i in range(12)}}),
                        [f"k{{i:02d}}" for i in range(12)]),
            "build_class": (lambda: tf.build_class("Built", 1).attr, 1),
            "import_as": (lambda: tf.import_as("pkgz.leaf", "alias") is leaf, True),
            "catch": (lambda: str(tf.catch(fails)), "v"),
            "reciprocals": (lambda: list(tf.reciprocals([1, 2.0, 4])), [1.0, 0.5, 0.25]),
            "harmonic_mean": (lambda: harmonic_mean([1.0, Fraction(1, 2), 4]) == 3 / 3.25, True),
            "collected keywords": (lambda: tf.forward(Target(), a=1) == ["a"], True),
        }}
        seen = {{}}
        for name, (call, expected) in calls.items():
            failures = 0
            for i in range(400):
                _testcapi.set_nomemory(i, i + 1)
                try:
                    call()
                except MemoryError:
                    failures += 1
                except Exception:
                    pass  # what the host raises when its own allocation fails
                finally:
                    _testcapi.remove_mem_hooks()
            seen[name] = [failures > 0, call() == expected]
        print(json.dumps(seen))
    """, tmp_path)
    assert result == {name: [True, True] for name in result} and len(result) == 7


@pytest.mark.parametrize("make, name", [
    pytest.param(lambda: tf.reciprocals([1.0]), "lazy_iterator", id="lazy iterator"),
    pytest.param(lambda: tf.lookup, "function", id="function"),
])
def test_frame_types_are_fixed(make, name):
    obj = make()
    kind = type(obj)
    assert kind.__name__ == kind.__qualname__ == name
    assert type(make()) is kind  # one type for all of the library's objects of the kind
    with pytest.raises(TypeError, match="cannot create 'trevani[.]"):
        kind()
    with pytest.raises(TypeError):
        kind.extra = 1
    assert not hasattr(kind, "extra")
