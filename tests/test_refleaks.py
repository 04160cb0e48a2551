"""Reference and memory leaks of the extension functions, on success and error
paths: after a warm-up, many calls must leave the reference counts of every
argument (and of the elements of list arguments) unchanged and must not grow
the interpreter's allocated blocks in proportion to the number of calls.

Add a module's functions by extending CASES with
(callable, args, kwargs, expected exception or None).
"""

import copy
import gc
import pickle
import sys
from fractions import Fraction

import pytest

from trevani.compiled import harmonic_mean
from trevani.vintrel import BrokerBase

from common import concrete, connector_messages

CALLS = 3000
WARM_UP = 300
# Allocator noise (free lists, caches filled on first use); a leak of even one
# block per call is CALLS blocks.
BLOCK_TOLERANCE = 100


# A broker that keeps every operation of the base class.
broker = concrete(BrokerBase)()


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
    (pickle.dumps, (harmonic_mean,), {}, None),
    (copy.deepcopy, (BrokerBase.get_current_stock_holdings,), {}, None),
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


# ---------------------------------------------------------------- the broker modules
# Their paths run through the DEGIRO client; in-memory doubles stand in for
# it, bound on the module for the length of one test.


class _Client:
    fail_connect = False

    def __init__(self, credentials):
        self.credentials = credentials

    def connect(self):
        if _Client.fail_connect:
            raise ConnectionError("refused")

    def get_client_details(self):
        return {"data": {"intAccount": 31041987}}

    def logout(self):
        return True

    def get_update(self, request_list):
        return {"portfolio": {"values": [
            {"id": "331868", "size": 10.0, "value": 6123.0},
            {"id": "FLATEX_EUR", "size": 5.0, "value": 5.0},
            {"id": "1147582", "size": 3.0, "value": 0.0},
        ]}}

    def get_products_info(self, request, raw):
        return {"data": {"331868": {"isin": "NL0010273215", "symbol": "ASML", "name": "ASML Holding",
                                    "exchangeId": "200", "currency": "EUR"}}}

    def get_products_config(self, raw):
        return {"exchanges": [
            {"id": 194, "name": "Xetra", "city": "Frankfurt", "country": "DE", "micCode": "XETR"},
            {"id": 200, "name": "Euronext Amsterdam", "city": "Amsterdam", "country": "NL", "micCode": "XAMS"},
        ]}


# The connector's message classes and pb_handler, recording nothing.
_MESSAGES = connector_messages()


class _Record(dict):
    """An exchange record that is not a plain dict: walked step by step."""


def _broker_cases():
    import trevani.broker as broker_module
    import trevani.orlamo as orlamo
    import trevani.saphend as saphend
    from trevani.brokers import Brokers

    method = broker_module.AuthenticationMethods
    degiro = orlamo.BrokerDeGiro
    signed_in = degiro()
    signed_in.int_account, signed_in.trading_api = 1, _Client(None)
    records = [{"internal_id": "331868", "quantity": 1.0}]
    product = _Client(None).get_products_info(None, True)["data"]["331868"]
    # After the first completion the record's id is an int: both keys find the product.
    products = {"331868": product, 331868: product}
    return [
        ("new broker", degiro, (), {}, None),
        ("sign in with account", degiro().authenticate_with_username_password, (),
         {"username": "jdoe", "password": "pw", "int_account": 7}, None),
        ("sign in fetching account", degiro().authenticate_with_username_password, (),
         {"username": "jdoe", "password": "pw"}, None),
        ("sign in without password", degiro().authenticate_with_username_password, (),
         {"username": "jdoe"}, ValueError),
        ("sign in refused", "refused", (), {}, ConnectionError),
        ("email sign-in", degiro().authenticate_with_email_password, (), {"a": Token()}, NotImplementedError),
        ("logout", signed_in.logout_with_username_password, (), {}, None),
        ("holdings", signed_in.get_current_stock_holdings, (), {}, None),
        ("castable", signed_in._can_cast_to_int, ("12",), {}, None),
        ("not castable", signed_in._can_cast_to_int, ("FLATEX_EUR",), {}, None),
        ("cast error", signed_in._can_cast_to_int, (None,), {}, TypeError),
        ("ticker", signed_in._get_ticker_with_suffix, ("ASML", "XAMS", "NL", {"XAMS": "AS"}), {}, None),
        ("map", signed_in._map_holdings_with_info,
         (records, products, _Client(None).get_products_config(True)["exchanges"]), {}, None),
        ("map walking odd records", signed_in._map_holdings_with_info,
         (records, products, [_Record(e) for e in _Client(None).get_products_config(True)["exchanges"]]),
         {}, None),
        ("map unknown product", signed_in._map_holdings_with_info,
         ([{"internal_id": "9", "quantity": 1.0}], {}, []), {}, KeyError),
        ("factory", saphend.BrokerFactory.create_broker, (Brokers.DEGIRO,), {}, None),
        ("factory refuses", saphend.BrokerFactory.create_broker, ("nope",), {}, ValueError),
        ("authenticate", broker_module.authenticate, (Brokers.DEGIRO, method.USERNAME_PASSWORD),
         {"username": "jdoe", "password": "pw", "int_account": 7}, None),
        ("authenticate by keyword", broker_module.authenticate, (Brokers.DEGIRO,),
         {"auth_method": method.USERNAME_PASSWORD, "username": "jdoe", "password": "pw",
          "int_account": 7}, None),
        ("authenticate refuses method", broker_module.authenticate, (Brokers.DEGIRO, "token"), {}, ValueError),
        ("authenticate by email", broker_module.authenticate, (Brokers.DEGIRO, method.EMAIL_PASSWORD),
         {"email": Token()}, NotImplementedError),
        ("logout via façade", broker_module.logout, (signed_in, method.USERNAME_PASSWORD), {"x": Token()}, None),
        ("logout refuses method", broker_module.logout, (signed_in, method.EMAIL_PASSWORD), {}, ValueError),
    ]


@pytest.fixture
def degiro_doubles(monkeypatch):
    import trevani.orlamo as orlamo

    monkeypatch.setattr(orlamo, "DegiroAPI", _Client)
    monkeypatch.setattr(orlamo, "Credentials", dict)
    monkeypatch.setattr(orlamo, "Update", _MESSAGES.Update)
    monkeypatch.setattr(orlamo, "ProductsInfo", _MESSAGES.ProductsInfo)
    monkeypatch.setattr(orlamo, "pb_handler", _MESSAGES.pb_handler)
    monkeypatch.setattr(_Client, "fail_connect", False)
    return monkeypatch


_BROKER_CASE_NAMES = [
    "new broker", "sign in with account", "sign in fetching account", "sign in without password",
    "sign in refused", "email sign-in", "logout", "holdings", "castable", "not castable", "cast error",
    "ticker", "map", "map walking odd records", "map unknown product", "factory", "factory refuses", "authenticate",
    "authenticate by keyword", "authenticate refuses method", "authenticate by email", "logout via façade", "logout refuses method",
]


@pytest.mark.parametrize("case_name", _BROKER_CASE_NAMES)
def test_no_leak_in_broker_paths(degiro_doubles, case_name):
    cases = {case[0]: case[1:] for case in _broker_cases()}
    assert list(cases) == _BROKER_CASE_NAMES
    function, args, kwargs, expected = cases[case_name]
    if function == "refused":
        import trevani.orlamo as orlamo

        degiro_doubles.setattr(_Client, "fail_connect", True)
        function = orlamo.BrokerDeGiro().authenticate_with_username_password
        kwargs = {"username": "jdoe", "password": "pw", "int_account": 7}
    refs, blocks = measure(function, args, kwargs, expected)
    assert refs == [0] * len(refs)
    assert blocks < BLOCK_TOLERANCE
