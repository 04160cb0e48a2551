"""trevani.compiled.harmonic_mean: results, errors, and exact agreement with

    len(nums) / sum(1 / x for x in nums)

for every list, whichever internal path (plain floats and small ints, or any
other number) the list's elements take.
"""

import builtins
import json
import math
import random
import re
import subprocess
import sys
import textwrap
import traceback
from decimal import Decimal
from fractions import Fraction

import pytest

from trevani.compiled import harmonic_mean

from common import entry_names

try:
    from hypothesis import given, settings, strategies as st
except ImportError:  # the seeded random test below still runs
    given = None

ENTRY = "trevani.compiled.harmonic_mean"
INF = math.inf
NAN = math.nan


def reference(nums):
    return len(nums) / sum(1 / x for x in nums)


def outcome(function, nums):
    try:
        result = function(nums)
    except Exception as e:
        return ("raises", type(e), str(e))
    return ("returns", type(result), result)


def assert_same(got, expected):
    """Identical outcomes: the same exception and text, or results equal in value
    and type, with NaN matching NaN and the sign of a zero or NaN kept."""
    assert got[:2] == expected[:2], (got, expected)
    a, b = got[2], expected[2]
    if isinstance(a, (float, complex)):
        for x, y in ([(a.real, b.real), (a.imag, b.imag)] if isinstance(a, complex) else [(a, b)]):
            assert (math.isnan(x) and math.isnan(y)) or x == y, (got, expected)
            assert math.copysign(1.0, x) == math.copysign(1.0, y), (got, expected)
    else:
        assert a == b, (got, expected)


# ---- numbers that are not plain floats or ints -----------------------------------------

class F(float):
    pass


class I(int):
    pass


class Num:
    """A number known only through its own operators."""

    def __init__(self, v):
        self.v = v

    def __rtruediv__(self, other):
        return Num(other / self.v)

    def __add__(self, other):
        return Num(self.v + (other.v if isinstance(other, Num) else other))

    __radd__ = __add__

    def __eq__(self, other):
        return type(other) is Num and type(self.v) is type(other.v) and self.v == other.v

    __hash__ = None

    def __repr__(self):
        return f"Num({self.v!r})"


class Probe:
    """Its reciprocal shows, as the final result, the partial sum it was added to."""

    class Sink:
        def __radd__(self, other):
            return Probe.Total(repr(other))

    class Total:
        def __init__(self, partial):
            self.partial = partial

        def __rtruediv__(self, n):
            return (n, self.partial)

    def __rtruediv__(self, other):
        return Probe.Sink()


class IntReciprocal:
    """Its reciprocal is an int, which sum adds to a float total as a C long."""

    def __rtruediv__(self, other):
        return 3


# ---- documented results and errors --------------------------------------------------------

@pytest.mark.parametrize("nums, expected", [
    ([1, 2, 4], 1.7142857142857142),
    ([3, 6], 4.0),
    ([1], 1.0),
    ([2.0], 2.0),
    ([Fraction(1, 2)], Fraction(1, 2)),
    ([Fraction(1, 2), Fraction(1, 3)], Fraction(2, 5)),
    ([Decimal(2), Decimal(2)], Decimal(2)),
])
def test_results(nums, expected):
    result = harmonic_mean(nums)
    assert result == expected and type(result) is type(expected)
    assert harmonic_mean(nums=list(nums)) == expected


class MyList(list):
    pass


@pytest.mark.parametrize("nums, type_name", [
    ((1, 2), "tuple"),
    (None, "NoneType"),
    (MyList([1.0, 2.0]), "MyList"),
    ({1.0: 1}, "dict"),
    ("12", "str"),
    (iter([1.0]), "list_iterator"),
])
def test_only_an_exact_list_is_accepted(nums, type_name):
    for call in (lambda: harmonic_mean(nums), lambda: harmonic_mean(nums=nums)):
        with pytest.raises(TypeError) as excinfo:
            call()
        assert str(excinfo.value) == (
            f"Argument 'nums' has incorrect type (expected list, got {type_name})")
        assert ENTRY not in entry_names(excinfo.value)


class Spy:
    divided = 0

    def __rtruediv__(self, other):
        Spy.divided += 1
        return 1.0


# (list, error text, which division raises)
ZERO_DIVISIONS = [
    ([], "division by zero", "final"),
    ([1, -1], "float division by zero", "final"),
    ([1.0, -1.0], "float division by zero", "final"),
    ([INF], "float division by zero", "final"),
    ([Fraction(1), Fraction(-1)], "Fraction(1, 0)", "final"),
    ([0, 1], "division by zero", "reciprocal"),
    ([0.0], "float division by zero", "reciprocal"),
    ([2.0, -0.0], "float division by zero", "reciprocal"),
    ([1.0, 0], "division by zero", "reciprocal"),
    ([Fraction(0)], "Fraction(1, 0)", "reciprocal"),
]


def test_zero_division_and_where_it_happens():
    lines = {"final": set(), "reciprocal": set()}
    for nums, message, where in ZERO_DIVISIONS:
        with pytest.raises(ZeroDivisionError) as excinfo:
            harmonic_mean(nums)
        assert str(excinfo.value) == message, nums
        [frame] = [f for f in traceback.extract_tb(excinfo.value.__traceback__)
                   if f.name == ENTRY]
        lines[where].add(frame.lineno)
    # Each division is one statement of the source: every case names one of two lines.
    assert len(lines["final"]) == 1 and len(lines["reciprocal"]) == 1
    assert lines["final"] != lines["reciprocal"]


def test_summing_stops_at_the_zero():
    Spy.divided = 0
    with pytest.raises(ZeroDivisionError):
        harmonic_mean([Spy(), 0, Spy()])
    assert Spy.divided == 1


@pytest.mark.parametrize("nums, message", [
    (["a"], "unsupported operand type(s) for /: 'int' and 'str'"),
    ([1.0, None], "unsupported operand type(s) for /: 'int' and 'NoneType'"),
    ([1.0, Decimal(2)], "unsupported operand type(s) for +: 'float' and 'decimal.Decimal'"),
])
def test_elements_that_do_not_divide_or_add(nums, message):
    with pytest.raises(TypeError) as excinfo:
        harmonic_mean(nums)
    assert str(excinfo.value) == message
    assert entry_names(excinfo.value)[-1] == ENTRY


# Lists for both internal paths, with their results.
PATH_CASES = [
    [1, 2, 4],
    [1.5, 2.5],
    [Fraction(1, 2)],
    [2.0, Fraction(1, 2)],
    [True, 2.0],
    [2.0, 2**60],
    [2.0, F(4.0)],
]


def test_a_sum_replaced_before_import_is_what_adds():
    # The sum fetched at load does all the adding, whatever the elements:
    # called once per call, with the reciprocals as its only argument.
    code = """
        import builtins, json
        host_sum = builtins.sum
        calls = []

        def recording_sum(*args):
            calls.append([type(a).__name__ for a in args])
            return host_sum(*args) * 2

        builtins.sum = recording_sum
        from trevani.compiled import harmonic_mean
        builtins.sum = host_sum
        results = [harmonic_mean(nums) for nums in ([1.0, 2.0], [1, 4], [1.0, 0.5, 0.25])]
        print(json.dumps({"results": results, "calls": calls}))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)
    assert seen["results"] == [2 / (1.5 * 2), 2 / (1.25 * 2), 3 / (7.0 * 2)]
    assert [len(args) for args in seen["calls"]] == [1, 1, 1]


@pytest.mark.parametrize("name", ["sum", "len"])
def test_rebinding_builtins_after_import_changes_nothing(name):
    expected = [harmonic_mean(nums) for nums in PATH_CASES]
    calls = []

    def replaced(*args):
        calls.append(args)
        return 1

    saved = getattr(builtins, name)
    setattr(builtins, name, replaced)  # only for the calls below: the test runner uses both
    try:
        results = [harmonic_mean(nums) for nums in PATH_CASES]
    finally:
        setattr(builtins, name, saved)
    assert results == expected
    assert calls == []


# ---- agreement with the Python expression ----------------------------------------------

BIG = 2**53
MIXED = [
    # plain floats and small ints only
    [1.0, 2.0, 4.0],
    [0.1, 0.7, 3.3, 1e-3, 7.0, 1e300, -2.5],
    [3, -7, 11, 1.25],
    [BIG - 1, 3, -(BIG - 1)],
    # a plain prefix, then something else
    [2.0, 3.0, Fraction(1, 3)],
    [0.3, 0.7, Fraction(1, 3), 0.9],
    [2.0, True, 4.0],
    [2.0, False],
    [3.0, BIG, 5.0],
    [3.0, BIG + 1, 5.0],
    [0.1, -BIG, 0.2],
    [0.1, 10**400],
    [0.1, -(10**30) - 7, 0.3],
    [1.0, -0.0],
    [1.0, 0.0],
    [1, 0],
    [2.0, INF],
    [2.0, -INF, 3],
    [INF, -INF],
    [1.0, NAN],
    [1.0, F(4.0), 0.25],
    [1.0, I(3), 7],
    [2.0, Num(4.0)],
    [2.0, Num(Fraction(1, 3))],
    [2.0, IntReciprocal(), 0.5],
    [0.5, 0.25, Probe()],
    [-INF, Probe()],
    [INF, -INF, Probe()],
    [3, 2**60, Probe()],
    [Probe()],
    [2.0, 1j],
    [2.0, Decimal(3)],
    [2.0, "x"],
    # something else first
    [Fraction(1, 3), 2.0],
    [True, 2.0],
    [BIG + 1, 1.0],
    [BIG + 1],
    [-(BIG + 1)],
    [2**60 + 1],
    [-0.0],
    [Num(2), 4.0],
    [IntReciprocal()],
    # results at the ends of the float range, zeros with a sign
    [5e-324],
    [-5e-324],
    [2.0, -5e-324],
    [1.0, 5e-324, -5e-324],
    [1e-308, 1e-308],
    [-INF],
    [NAN],
    # empty, and sums of zero
    [],
    [1, -1],
    [1.0, -1.0, Fraction(0, 1) + 1, -1.0],
]


# Ids without object addresses: each test process collects the same names.
@pytest.mark.parametrize("nums", MIXED, ids=[re.sub(r" at 0x[0-9a-f]+", "", repr(n))[:60] for n in MIXED])
def test_same_as_python(nums):
    assert_same(outcome(harmonic_mean, list(nums)), outcome(reference, list(nums)))


def test_same_as_python_after_a_long_plain_prefix():
    rng = random.Random(7)
    prefix = [rng.uniform(-1e6, 1e6) for _ in range(5000)] + list(range(1, 2000))
    for tail in ([Fraction(1, 7)], [True], [BIG + 3], [F(2.0)], [-0.0], [Num(3.0)], [INF], []):
        nums = prefix + tail + prefix[:10]
        assert_same(outcome(harmonic_mean, list(nums)), outcome(reference, list(nums)))


# ---- a list that changes while it is summed ------------------------------------------

class Changer(float):
    """A float whose reciprocal first runs an action on the list it is in."""

    def __new__(cls, value, action):
        self = super().__new__(cls, value)
        self.action = action
        return self

    def __rtruediv__(self, other):
        self.action()
        return float.__rtruediv__(self, other)


def changing(build):
    """A list made by build(nums), where the elements may act on nums."""
    nums = []
    nums.extend(build(nums))
    return nums


CHANGES = {
    "append-floats": lambda l: [1.0, 2.0, Changer(2.0, lambda: l.extend([4.0, 8])), 3],
    "append-first": lambda l: [Changer(1.0, lambda: l.append(1.0))],
    "append-other": lambda l: [1.0, Changer(2.0, lambda: l.extend([Fraction(1, 3), True]))],
    "append-zero": lambda l: [1.0, Changer(2.0, lambda: l.append(0))],
    "pop": lambda l: [1.0, Changer(2.0, lambda: l.pop()), 4.0, 8.0],
    "clear": lambda l: [1.0, Changer(2.0, l.clear), 4.0],
    "replace": lambda l: [1.0, Changer(2.0, lambda: l.__setitem__(2, 0.5)), 4.0],
    "remove-self": lambda l: [Changer(2.0, lambda: l.remove(l[0])), 4.0, 8.0],
}


@pytest.mark.parametrize("name", list(CHANGES))
def test_list_changing_while_summed(name):
    ours, theirs = changing(CHANGES[name]), changing(CHANGES[name])
    assert_same(outcome(harmonic_mean, ours), outcome(reference, theirs))
    assert [(type(x), x) for x in ours] == [(type(x), x) for x in theirs]


def test_count_is_taken_before_summing():
    # n is 1 while the sum visits the appended element too: 1 / (1 + 1).
    assert harmonic_mean(changing(CHANGES["append-first"])) == 0.5
    # n is 4 and the sum is 1 + 1/2 + 1/4 + 1/8 + 1/2 + 1/3.
    assert harmonic_mean(changing(CHANGES["append-floats"])) == reference(
        changing(CHANGES["append-floats"]))
    assert harmonic_mean(changing(CHANGES["append-floats"])) == 4 / (
        1 + 0.5 + 0.5 + 1 / 3 + 0.25 + 0.125)


# ---- random lists -------------------------------------------------------------------------

SPECIALS = [0, 0.0, -0.0, INF, -INF, NAN, 5e-324, -5e-324, True, False, BIG - 1, BIG, BIG + 1,
            -BIG, 10**400, 1e308, -1e-308]


def random_element(rng):
    kind = rng.random()
    if kind < 0.45:
        return rng.uniform(-100, 100) * 10.0 ** rng.randint(-300, 300)
    if kind < 0.7:
        return rng.randint(-10**6, 10**6)
    if kind < 0.8:
        return rng.choice(SPECIALS)
    if kind < 0.9:
        return Fraction(rng.randint(-50, 50), rng.randint(1, 50))
    return rng.choice([F, I])(rng.randint(1, 9))


def test_random_lists_same_as_python():
    rng = random.Random(20240611)
    for _ in range(3000):
        nums = [random_element(rng) for _ in range(rng.randint(0, 12))]
        if rng.random() < 0.3:
            nums = [rng.uniform(0.5, 2.0) for _ in range(rng.randint(1, 20))] + nums
        assert_same(outcome(harmonic_mean, list(nums)), outcome(reference, list(nums)))


if given is not None:
    ELEMENTS = st.one_of(
        st.floats(),
        st.integers(),
        st.integers(min_value=BIG - 2, max_value=BIG + 2).flatmap(
            lambda v: st.sampled_from([v, -v])),
        st.booleans(),
        st.fractions(max_denominator=10**6),
        st.sampled_from(SPECIALS),
    )

    @settings(max_examples=1000, deadline=None)
    @given(st.lists(ELEMENTS, max_size=20))
    def test_property_same_as_python(nums):
        assert_same(outcome(harmonic_mean, list(nums)), outcome(reference, list(nums)))
