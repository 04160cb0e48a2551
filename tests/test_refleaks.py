"""Reference and memory leaks of the extension functions, on success and error
paths: after a warm-up, many calls must leave the reference counts of every
argument (and of the elements of list arguments) unchanged and must not grow
the interpreter's allocated blocks in proportion to the number of calls.

Add a module's functions by extending CASES with
(callable, args, kwargs, expected exception or None).
"""

import gc
import sys
from fractions import Fraction

import pytest

from trevani.compiled import harmonic_mean
from trevani.vintrel import BrokerBase

CALLS = 3000
WARM_UP = 300
# Allocator noise (free lists, caches filled on first use); a leak of even one
# block per call is CALLS blocks.
BLOCK_TOLERANCE = 100


class Broker(BrokerBase):
    """A broker that keeps every operation of the base class."""


Broker.__abstractmethods__ = frozenset()
broker = Broker()


class Token:
    pass


def floats(*values):
    return [float(v) for v in values]


CASES = [
    (harmonic_mean, (floats(1, 2, 4),), {}, None),
    (harmonic_mean, ([1, 2, 3],), {}, None),
    (harmonic_mean, ([Fraction(1, 2), 2.0],), {}, None),
    (harmonic_mean, ([1.5, True, 2**60, Fraction(1, 3)],), {}, None),
    (harmonic_mean, (), {"nums": floats(2, 3)}, None),
    (harmonic_mean, ([],), {}, ZeroDivisionError),
    (harmonic_mean, ([2.5, 0],), {}, ZeroDivisionError),
    (harmonic_mean, ([Fraction(1, 2), 0.0],), {}, ZeroDivisionError),
    (harmonic_mean, (floats(1, -1),), {}, ZeroDivisionError),
    (harmonic_mean, ((1.5, 2.5),), {}, TypeError),
    (harmonic_mean, (None,), {}, TypeError),
    (harmonic_mean, ([1.5, "x"],), {}, TypeError),
    (harmonic_mean, (floats(1), floats(2)), {}, TypeError),
    (harmonic_mean, (floats(1),), {"nums": floats(2)}, TypeError),
    (harmonic_mean, (), {"x": floats(1)}, TypeError),
    (harmonic_mean, (floats(1),), {"x": Token()}, TypeError),
    (BrokerBase.get_current_stock_holdings, (broker,), {}, None),
    (BrokerBase.get_current_stock_holdings, (), {"self": broker}, None),
    (broker.get_current_stock_holdings, (), {}, None),
    (BrokerBase.get_current_stock_holdings, (broker, Token()), {}, TypeError),
    (BrokerBase.get_current_stock_holdings, (broker,), {"refresh": Token()}, TypeError),
] + [
    case
    for name in ("authenticate_with_email_password", "authenticate_with_username_password",
                 "authenticate_with_token", "logout_with_username_password")
    for case in [
        (getattr(BrokerBase, name), (broker,), {}, None),
        (getattr(BrokerBase, name), (broker,), {"a": Token(), "b": Token()}, None),
        (getattr(broker, name), (), {"username": Token(), "password": Token()}, None),
        (getattr(BrokerBase, name), (), {"self": broker, "token": Token()}, None),
        (getattr(BrokerBase, name), (broker,), {"a": Token(), "self": Token()}, TypeError),
        (getattr(BrokerBase, name), (), {"token": Token()}, TypeError),
        (getattr(BrokerBase, name), (broker, Token()), {}, TypeError),
    ]
]


def case_id(case):
    function, args, kwargs, expected = case
    name = getattr(function, "__qualname__", repr(function))
    shown = ", ".join([type(a).__name__ for a in args] + [f"{k}=" for k in kwargs])
    return f"{name}({shown})->{expected.__name__ if expected else 'ok'}"


def shared(obj):
    """Objects the whole interpreter uses, whose counts move for other reasons."""
    return (obj is None or type(obj) is bool or type(obj) is str
            or (type(obj) is int and -5 <= obj <= 256))


def watched_objects(function, args, kwargs):
    objects = [function, *args, *kwargs.values()]
    for value in [*args, *kwargs.values()]:
        if type(value) in (list, tuple):
            objects.extend(value)
    return [obj for obj in objects if not shared(obj)]


def measure(function, args, kwargs, expected):
    """(growth of each watched reference count, growth of allocated blocks)."""
    def once():
        if expected is None:
            function(*args, **kwargs)
            return
        try:
            function(*args, **kwargs)
        except expected:
            return
        raise AssertionError(f"{expected.__name__} not raised")

    objects = watched_objects(function, args, kwargs)
    before = [0] * len(objects)
    after = [0] * len(objects)
    indices = range(len(objects))
    loop = range(CALLS)
    for _ in range(WARM_UP):
        once()
    gc.collect()
    for i in indices:
        before[i] = sys.getrefcount(objects[i])
    blocks = sys.getallocatedblocks()
    for _ in loop:
        once()
    gc.collect()
    blocks = sys.getallocatedblocks() - blocks
    for i in indices:
        after[i] = sys.getrefcount(objects[i])
    return [a - b for a, b in zip(after, before)], blocks


@pytest.mark.parametrize("function, args, kwargs, expected", CASES,
                         ids=[case_id(c) for c in CASES])
def test_no_leak(function, args, kwargs, expected):
    refs, blocks = measure(function, args, kwargs, expected)
    assert refs == [0] * len(refs)
    assert blocks < BLOCK_TOLERANCE


def test_the_check_sees_leaks():
    kept = []
    refs, _ = measure(lambda x: kept.append(x), (Token(),), {}, None)
    assert refs[1] == CALLS
    kept.clear()
    _, blocks = measure(lambda: kept.append(Token()), (), {}, None)
    assert blocks >= CALLS
