"""The same cases on the extension modules and on their plain-Python twins
(tests/twin): results, errors and the calls made on doubles must agree.

Each test takes `impl`, a namespace of the five modules of one side; a case
that fails on one side only is a fault in that side (or a twin that no
longer says what the C++ does).
"""

import json
import struct
import types
from fractions import Fraction

import pytest

import trevani.broker
import trevani.compiled
import trevani.orlamo
import trevani.saphend
import trevani.vintrel
import twin.broker
import twin.compiled
import twin.orlamo
import twin.saphend
import twin.vintrel
from trevani.brokers import Brokers

from common import connector_messages

SIDES = {
    "trevani": types.SimpleNamespace(vintrel=trevani.vintrel, compiled=trevani.compiled,
                                     orlamo=trevani.orlamo, saphend=trevani.saphend,
                                     broker=trevani.broker),
    "twin": types.SimpleNamespace(vintrel=twin.vintrel, compiled=twin.compiled,
                                  orlamo=twin.orlamo, saphend=twin.saphend, broker=twin.broker),
}


@pytest.fixture(params=list(SIDES))
def impl(request):
    return SIDES[request.param]


def outcome(function, *args, **kwargs):
    """("ok", result) or (exception type, message): what a call gives. A float
    result is given as its bits, so that NaNs compare, sign and all."""
    try:
        result = function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error)
    if type(result) is float:
        return "ok", struct.pack("<d", result)
    return "ok", result


def both(case):
    """The outcome of case(side) on each side, which must be the same."""
    results = {name: case(side) for name, side in SIDES.items()}
    assert results["trevani"] == results["twin"], results
    return results["trevani"]


# ---- harmonic_mean ----------------------------------------------------------------------

class Half(int):
    """An int whose reciprocal is its own: 1 / Half(n) is 0.5 whatever n is."""

    def __rtruediv__(self, other):
        return 0.5


@pytest.mark.parametrize("nums, expected", [
    ([1, 2, 4], ("ok", 1.7142857142857142)),
    ([3, 6], ("ok", 4.0)),
    ([2.5, 0.5, 1e300, -3.0], None),
    ([Fraction(1, 2)], ("ok", Fraction(1, 2))),
    ([1.5, True, 2**60, Fraction(1, 3)], None),
    # An int subclass with its own __rtruediv__ decides its reciprocal.
    ([Half(3), Half(7)], ("ok", 2.0)),
    ([Half(3), 2.0, 4], None),
    # NaN signs: inf + -inf gives a negative NaN, which then meets a positive one.
    ([2.225073858507203e-309, -5e-324, float("nan")], None),
    ([5e-324, -5e-324, float("nan"), 1.0], None),
    ([-5e-324, 5e-324, -float("nan")], None),
    ([float("nan"), -float("nan"), 2], None),
    ([], (ZeroDivisionError, "division by zero")),
    ([2.0, 0], (ZeroDivisionError, "division by zero")),
    ([2.0, 0.0], (ZeroDivisionError, "float division by zero")),
    ([1.0, -1.0], (ZeroDivisionError, "float division by zero")),
    ([1.0, "x"], (TypeError, "unsupported operand type(s) for /: 'int' and 'str'")),
    ((1, 2), (TypeError, "Argument 'nums' has incorrect type (expected list, got tuple)")),
    (None, (TypeError, "Argument 'nums' has incorrect type (expected list, got NoneType)")),
])
def test_harmonic_mean(nums, expected):
    got = both(lambda side: outcome(side.compiled.harmonic_mean, nums))
    if expected is not None:
        if type(expected[1]) is float:
            expected = ("ok", struct.pack("<d", expected[1]))
        assert got == expected
        assert type(got[1]) is type(expected[1])


def test_harmonic_mean_follows_the_list_while_summing():
    class Grow(float):
        def __rtruediv__(self, other):
            grown.append(4.0)
            return 1.0

    def case(side):
        global grown
        grown = [Grow(1.0)]
        return side.compiled.harmonic_mean(grown), len(grown)

    # n is 1, the reciprocals are 1 (Grow) and 1/4 (the appended element).
    assert both(case) == (1 / 1.25, 2)


# ---- the ticker suffix ---------------------------------------------------------------------

class Never:
    """A country that must not be compared."""

    def __eq__(self, other):
        raise AssertionError("the country was compared")

    __hash__ = object.__hash__


class Symbol:
    """A ticker whose str() and format() differ."""

    def __str__(self):
        return "by-str"

    def __format__(self, spec):
        return f"by-format[{spec}]"


@pytest.mark.parametrize("ticker, mic, country, table, expected", [
    ("ASML", "XAMS", "NL", {"XAMS": "AS"}, "ASML.AS"),
    ("AAPL", "XNAS", "US", {"XNAS": "EX"}, "AAPL"),
    # No suffix: the ticker as it is, the country never looked at.
    ("SAP", "XGAT", Never(), {"XGAT": ""}, "SAP"),
    ("SAP", "XXXX", Never(), {}, "SAP"),
    ("SAP", "XNUL", Never(), {"XNUL": None}, "SAP"),
    # A symbol is formatted with an empty specification, not str().
    (Symbol(), "XPAR", "FR", {"XPAR": "PA"}, "by-format[].PA"),
    (Symbol(), "XPAR", "FR", {"XPAR": Symbol()}, "by-format[].by-format[]"),
    ("MC", "XPAR", "FR", {"XPAR": 7}, "MC.7"),
])
def test_ticker_with_suffix(impl, ticker, mic, country, table, expected):
    broker = impl.orlamo.BrokerDeGiro()
    got = broker._get_ticker_with_suffix(ticker, mic, country, table)
    assert got == expected if isinstance(expected, str) else got is ticker
    assert both(lambda side: outcome(side.orlamo.BrokerDeGiro()._get_ticker_with_suffix,
                                     ticker, mic, country, table)) == ("ok", got)


@pytest.mark.parametrize("value", ["12", " 7 ", "-3", 4, 2.5, "FLATEX_EUR", "", "1.5", None, [1]])
def test_can_cast_to_int(value):
    both(lambda side: outcome(side.orlamo.BrokerDeGiro()._can_cast_to_int, value))


# ---- the factory and the façade --------------------------------------------------------------

class Yes(str):
    """An auth_method that says yes to every comparison it leads; compared the
    other way round (member == self) str's own equality says no."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class Broker:
    """A broker double that records the operations called on it."""

    def __init__(self, calls):
        self.calls = calls

    def __getattr__(self, name):
        def operation(**kwargs):
            self.calls.append((name, kwargs))
        return operation


@pytest.mark.parametrize("auth_method, expected", [
    ("username and password", "authenticate_with_username_password"),
    ("email and password", "authenticate_with_email_password"),
    # The argument is the left operand: its __eq__ decides, and the first method wins.
    (Yes("token"), "authenticate_with_username_password"),
    ("token", (ValueError, "Unsupported authentication method: token")),
])
def test_authenticate_picks_the_method(auth_method, expected, monkeypatch):
    def case(side):
        calls = []
        factory = types.SimpleNamespace(create_broker=lambda name: Broker(calls))
        monkeypatch.setattr(side.broker, "BrokerFactory", factory)
        result = outcome(side.broker.authenticate, "DEGIRO", auth_method, username="u")
        return result[0] if result[0] == "ok" else result, calls

    result, calls = both(case)
    if isinstance(expected, str):
        assert result == "ok" and calls == [(expected, {"username": "u"})]
    else:
        assert result == expected and calls == []


@pytest.mark.parametrize("count", [0, 3, 9, 16, 17, 30])
def test_authenticate_passes_every_keyword_on_in_order(count, monkeypatch):
    keywords = {f"k{i:02d}": object() for i in range(count)}

    def case(side):
        calls = []
        factory = types.SimpleNamespace(create_broker=lambda name: Broker(calls))
        monkeypatch.setattr(side.broker, "BrokerFactory", factory)
        side.broker.authenticate("DEGIRO", "username and password", **keywords)
        side.broker.logout(Broker(calls), "username and password", **keywords)
        return [(name, list(kwargs.items())) for name, kwargs in calls]

    assert both(case) == [("authenticate_with_username_password", list(keywords.items())),
                          ("logout_with_username_password", list(keywords.items()))]


@pytest.mark.parametrize("member", ["USERNAME_PASSWORD", "EMAIL_PASSWORD"])
@pytest.mark.parametrize("show", [str, format, lambda m: f"{m}", repr])
def test_enumeration_texts(member, show):
    got = both(lambda side: show(getattr(side.broker.AuthenticationMethods, member)))
    if show is not repr:
        assert got == {"USERNAME_PASSWORD": "username and password",
                       "EMAIL_PASSWORD": "email and password"}[member]


@pytest.mark.parametrize("name, expected", [
    (Brokers.DEGIRO, "BrokerDeGiro"),
    ("DEGIRO", "BrokerDeGiro"),
    ("degiro", (ValueError, "Unsupported broker: degiro")),
    (None, (ValueError, "Unsupported broker: None")),
])
def test_factory(name, expected):
    def case(side):
        result = outcome(side.saphend.BrokerFactory.create_broker, name)
        return type(result[1]).__name__ if result[0] == "ok" else result

    assert both(case) == expected


# ---- the DEGIRO broker with recording doubles -----------------------------------------------

def position(pid, size, value):
    return {"id": pid, "positionType": "PRODUCT", "size": size, "value": value}


POSITIONS = [position("331868", 10.0, 6123.0), position("FLATEX_EUR", 5.0, 5.0),
             position("1147582", 3.0, 0.0), position("1147582", 7.0, 1250.0),
             position("9999", 1.0, 10.0), position(331868, 2.0, 10.0)]
PRODUCTS = {
    "331868": {"isin": "NL0010273215", "symbol": "ASML", "name": "ASML Holding",
               "exchangeId": "200", "currency": "EUR"},
    331868: {"isin": "NL0010273215", "symbol": "ASML", "name": "ASML Holding",
             "exchangeId": 194, "currency": "EUR"},
    "1147582": {"isin": "US0378331005", "symbol": "AAPL", "name": "Apple Inc",
                "exchangeId": "663", "currency": "USD"},
    "9999": {"isin": "XX", "symbol": "ZZ", "name": "Nowhere", "exchangeId": "1", "currency": "EUR"},
}
EXCHANGES = [
    {"id": 194, "name": "Xetra", "city": "Frankfurt", "country": "DE", "micCode": "XETR"},
    {"id": 200, "name": "Euronext Amsterdam", "city": "Amsterdam", "country": "NL", "micCode": "XAMS"},
    {"id": 663, "name": "NASDAQ", "city": "New York", "country": "US", "micCode": "XNAS"},
]


def install_client(side, monkeypatch, log, connect_errors=()):
    """Recording doubles of the connector in side.orlamo; connect_errors: what
    each connect() raises in turn (None: it succeeds)."""
    errors = list(connect_errors)

    class Credentials:
        def __init__(self, **kwargs):
            log.append(("Credentials", sorted(kwargs.items())))

    class DegiroAPI:
        def __init__(self, credentials):
            log.append(("DegiroAPI",))

        def connect(self):
            log.append(("connect",))
            error = errors.pop(0) if errors else None
            if error is not None:
                raise error

        def get_client_details(self):
            log.append(("get_client_details",))
            return {"data": {"intAccount": 31041987}}

        def logout(self):
            log.append(("logout",))

        def get_update(self, request_list):
            log.append(("get_update", [r.option for r in request_list.values]))
            return "update"

        def get_products_info(self, request, raw):
            log.append(("get_products_info", list(request.products), raw))
            return {"data": PRODUCTS}

        def get_products_config(self, raw):
            log.append(("get_products_config", raw))
            return {"exchanges": EXCHANGES}

    def record(what, *args, **kwargs):
        # Request objects differ from side to side: their options stand for them.
        args = [[getattr(item, "option", item) for item in arg] if isinstance(arg, list) else arg
                for arg in args]
        log.append((what, args, sorted(kwargs.items())))

    messages = connector_messages(record, lambda message: {"portfolio": {"values": POSITIONS}})
    for name, value in {"Credentials": Credentials, "DegiroAPI": DegiroAPI,
                        "Update": messages.Update, "ProductsInfo": messages.ProductsInfo,
                        "pb_handler": messages.pb_handler}.items():
        monkeypatch.setattr(side.orlamo, name, value)


@pytest.mark.parametrize("kwargs, connect_errors", [
    ({"username": "jdoe", "password": "pw"}, ()),
    ({"username": "jdoe", "password": "pw", "int_account": 7}, ()),
    ({"username": "jdoe", "password": ""}, ()),
    ({"username": "jdoe", "password": "pw"}, (ConnectionError("refused"),)),
    ({"username": "jdoe", "password": "pw"}, (None, RuntimeError("boom"))),
])
def test_sign_in_holdings_and_logout(kwargs, connect_errors, monkeypatch):
    def case(side):
        log = []
        install_client(side, monkeypatch, log, connect_errors)
        signed = outcome(side.broker.authenticate, Brokers.DEGIRO,
                         side.broker.AuthenticationMethods.USERNAME_PASSWORD, **kwargs)
        if signed[0] != "ok":
            return signed, log
        broker = signed[1]
        holdings = json.loads(broker.get_current_stock_holdings())
        side.broker.logout(broker, side.broker.AuthenticationMethods.USERNAME_PASSWORD)
        return (broker.int_account, holdings), log

    result, log = both(case)
    if result[0] in (7, 31041987):
        assert [h["ticker_suffix"] for h in result[1]] == ["ASML.AS", "AAPL", "ZZ", "ASML.DE"]
        assert log[-1] == ("logout",)


class CollidingKey(str):
    """A key with the hash of "id": looking "id" up in its dictionary compares
    it with "id", which runs `action` (and says no)."""

    def __new__(cls, action):
        key = super().__new__(cls, "not id")
        key.action = action
        return key

    def __hash__(self):
        return hash("id")

    def __eq__(self, other):
        self.action()
        return False


def test_exchange_walk_reads_the_product_again_after_code_ran():
    """Looking up the second exchange's "id" runs code that moves the product
    to that exchange: the walk must compare with the product as it is then."""
    def case(side):
        product = {"isin": "NL1", "symbol": "ABC", "name": "Abc", "exchangeId": "3",
                   "currency": "EUR"}
        armed = []
        moved = CollidingKey(lambda: armed and product.__setitem__("exchangeId", "2"))
        second = {moved: None}
        second.update({"id": 2, "name": "Second", "city": "B", "country": "NL", "micCode": "XAMS"})
        exchanges = [{"id": 1, "name": "First", "city": "A", "country": "NL", "micCode": "XAMS"},
                     second]
        holdings = [{"internal_id": "7", "quantity": 1.0}]
        broker = side.orlamo.BrokerDeGiro()
        armed.append(True)  # building `second` compared the keys already
        broker._map_holdings_with_info(holdings, {"7": product}, exchanges)
        return holdings[0]["exchange_name"], holdings[0]["exchange_id"]

    assert both(case) == ("Second", "2")


class Refuses(dict):
    """A record whose look-up of one key raises the given error."""

    def __init__(self, items, key, error):
        super().__init__(items)
        self.key, self.error = key, error

    def __getitem__(self, key):
        if key == self.key:
            raise self.error(key)
        return super().__getitem__(key)

    def copy(self):
        return Refuses(self, self.key, self.error)


FULL_PRODUCT = {"isin": "NL1", "symbol": "ABC", "name": "Abc", "exchangeId": "2", "currency": "EUR"}
FULL_EXCHANGE = {"id": 2, "name": "Second", "city": "B", "country": "NL", "micCode": "XAMS"}


def without(record, *keys):
    return {key: value for key, value in record.items() if key not in keys}


@pytest.mark.parametrize("product, exchange, expected", [
    (FULL_PRODUCT, FULL_EXCHANGE, ("ABC", "ABC.AS", "Second")),
    # A field missing from the product or the exchange reads as None.
    (without(FULL_PRODUCT, "symbol"), FULL_EXCHANGE, (None, None, "Second")),
    (without(FULL_PRODUCT, "exchangeId"), FULL_EXCHANGE, ("ABC", "ABC", None)),
    (without(FULL_PRODUCT, "isin", "name", "currency"), FULL_EXCHANGE, ("ABC", "ABC.AS", "Second")),
    (FULL_PRODUCT, without(FULL_EXCHANGE, "micCode"), ("ABC", "ABC", "Second")),
    (FULL_PRODUCT, without(FULL_EXCHANGE, "country", "name"), ("ABC", "ABC.AS", None)),
    (FULL_PRODUCT, without(FULL_EXCHANGE, "id"), KeyError),
    ({**FULL_PRODUCT, "exchangeId": "two"}, FULL_EXCHANGE, ValueError),
    # Only a missing key reads as None: other lookup errors propagate.
    (Refuses({**FULL_PRODUCT}, "name", IndexError), FULL_EXCHANGE, IndexError),
    (FULL_PRODUCT, Refuses({**FULL_EXCHANGE}, "city", IndexError), IndexError),
    (Refuses(without(FULL_PRODUCT, "name"), "name", KeyError), FULL_EXCHANGE, ("ABC", "ABC.AS", "Second")),
])
def test_records_with_missing_fields(product, exchange, expected):
    def case(side):
        holdings = [{"internal_id": "7", "quantity": 1.0}]
        exchanges = [{"id": 1, "name": "First", "micCode": "XPAR", "country": "FR", "city": "P"},
                     exchange.copy()]
        result = outcome(side.orlamo.BrokerDeGiro()._map_holdings_with_info,
                         holdings, {"7": product.copy()}, exchanges)
        return result if result[0] != "ok" else result[1]

    got = both(case)
    if isinstance(expected, tuple):
        record = got[0]
        assert (record["ticker"], record["ticker_suffix"], record["exchange_name"]) == expected
        assert list(record) == ["internal_id", "quantity", "isin", "ticker", "company",
                                "exchange_id", "exchange_name", "exchange_city",
                                "exchange_country", "currency", "ticker_suffix"]
    else:
        assert got[0] is expected


class Value:
    """A position value that records what it is compared with, and says no."""

    def __init__(self, seen):
        self.seen = seen

    def __eq__(self, other):
        self.seen.append((type(other).__name__, other))
        return False

    __hash__ = object.__hash__


def test_position_value_is_compared_with_the_float_zero(monkeypatch):
    def case(side):
        seen, log = [], []
        install_client(side, monkeypatch, log)
        broker = side.orlamo.BrokerDeGiro()
        broker.trading_api = side.orlamo.DegiroAPI(None)
        broker._aggregated_active_holdings([{"id": "331868", "size": 1.0, "value": Value(seen)}])
        return seen

    assert both(case) == [("float", 0.0)]


def test_account_number_is_read_back_after_connecting(monkeypatch):
    """The connection step may set the account number itself (a subclass does
    here): it is read from the broker afterwards, and then not fetched."""
    def case(side):
        log = []
        install_client(side, monkeypatch, log)

        class Sub(side.orlamo.BrokerDeGiro):
            def _create_and_connect_api(self, username, password):
                self.int_account = 99
                return super()._create_and_connect_api(username, password)

        broker = Sub()
        broker.authenticate_with_username_password(username="jdoe", password="pw")
        return broker.int_account, [entry[0] for entry in log]

    assert both(case) == (99, ["Credentials", "DegiroAPI", "connect"])
