"""BrokerDeGiro with recording doubles in place of the DEGIRO client.

The module looks its globals up at each use, so rebinding DegiroAPI,
Credentials, Update, ProductsInfo, pb_handler and the suffix-table
function on the module is enough to take the connector out of the loop.
"""

import builtins
import json
import traceback
from pathlib import Path

import pytest

import trevani.orlamo as orlamo
from common import connector_messages, entry_names
from trevani.orlamo import BrokerDeGiro
from trevani.vintrel import BrokerBase

PASSWORD = "s3cret-Passw0rd"


class Log(list):
    """Every call the doubles see, in order, as (what, args, kwargs-items)."""

    def add(self, what, *args, **kwargs):
        self.append((what, args, list(kwargs.items())))

    def names(self):
        return [entry[0] for entry in self]


class Degiro:
    """The doubles of one test and what they were told to answer."""

    def __init__(self, log):
        self.log = log
        self.connect_errors = []  # raised by the next connect() calls, in turn
        self.client_details = {"data": {"intAccount": 31041987}}
        self.positions = []
        self.products = {}
        self.exchanges = []
        self.suffixes = {"XAMS": "AS", "XETR": "DE", "XNAS": "", "XPAR": "PA"}
        self.clients = []

    def install(self, monkeypatch):
        degiro = self
        log = self.log

        class Credentials:
            def __init__(self, *args, **kwargs):
                log.add("Credentials", *args, **kwargs)
                self.kwargs = kwargs

        class DegiroAPI:
            def __init__(self, *args, **kwargs):
                log.add("DegiroAPI", *args, **kwargs)
                degiro.clients.append(self)

            def connect(self, *args, **kwargs):
                log.add("connect", self, *args, **kwargs)
                error = degiro.connect_errors.pop(0) if degiro.connect_errors else None
                if error is not None:
                    raise error
                return "session-id"

            def get_client_details(self, *args, **kwargs):
                log.add("get_client_details", self, *args, **kwargs)
                return degiro.client_details

            def logout(self, *args, **kwargs):
                log.add("logout", self, *args, **kwargs)
                return True

            def get_update(self, *args, **kwargs):
                log.add("get_update", *args, **kwargs)
                return "update-message"

            def get_products_info(self, *args, **kwargs):
                log.add("get_products_info", *args, **kwargs)
                return {"data": degiro.products}

            def get_products_config(self, *args, **kwargs):
                log.add("get_products_config", *args, **kwargs)
                return {"exchanges": degiro.exchanges}

        messages = connector_messages(
            log.add, lambda message: {"portfolio": {"values": degiro.positions}})

        def get_exchange_mic_to_suffix_dict(*args, **kwargs):
            log.add("get_exchange_mic_to_suffix_dict", *args, **kwargs)
            return dict(degiro.suffixes)

        for name, value in {
            "Credentials": Credentials,
            "DegiroAPI": DegiroAPI,
            "Update": messages.Update,
            "ProductsInfo": messages.ProductsInfo,
            "pb_handler": messages.pb_handler,
            "get_exchange_mic_to_suffix_dict": get_exchange_mic_to_suffix_dict,
        }.items():
            monkeypatch.setattr(orlamo, name, value)
        return self


@pytest.fixture
def degiro(monkeypatch):
    return Degiro(Log()).install(monkeypatch)


def credentials_call(int_account):
    return ("Credentials", (), [("username", "jdoe"), ("password", PASSWORD), ("int_account", int_account)])


# ---------------------------------------------------------------- the class


def test_class_layout():
    assert BrokerDeGiro.__bases__ == (BrokerBase,)
    assert type(BrokerDeGiro) is type(BrokerBase)
    assert BrokerDeGiro.__module__ == "trevani.orlamo"
    assert BrokerDeGiro.__doc__ is None
    assert not BrokerDeGiro.__abstractmethods__
    methods = [name for name in vars(BrokerDeGiro) if callable(vars(BrokerDeGiro)[name])]
    assert methods == [
        "__init__", "_create_and_connect_api", "authenticate_with_username_password",
        "authenticate_with_email_password", "authenticate_with_token",
        "logout_with_username_password", "get_current_stock_holdings",
        "_aggregated_active_holdings", "_create_new_active_holding", "_get_stock_info",
        "_map_holdings_with_info", "_get_ticker_with_suffix", "_can_cast_to_int",
    ]
    for name in methods:
        method = vars(BrokerDeGiro)[name]
        assert method.__qualname__ == f"BrokerDeGiro.{name}"
        expected = {"return": "None"} if name == "authenticate_with_username_password" else {}
        assert method.__annotations__ == expected


def test_module_bindings():
    import degiro_connector.core.helpers.pb_handler as pb_handler
    from degiro_connector.trading.api import API
    from degiro_connector.trading.models import trading_pb2

    assert orlamo.json is json
    assert orlamo.pb_handler is pb_handler
    assert orlamo.DegiroAPI is API
    assert (orlamo.Credentials, orlamo.ProductsInfo, orlamo.Update) == (
        trading_pb2.Credentials, trading_pb2.ProductsInfo, trading_pb2.Update)
    assert orlamo.BrokerBase is BrokerBase
    assert orlamo.__test__ == {}


def test_new_broker_has_no_session():
    broker = BrokerDeGiro()
    assert vars(broker) == {"int_account": None, "trading_api": None}
    assert isinstance(broker, BrokerBase)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 1 positional argument \(2 given\)$"):
        BrokerDeGiro(1)


# ---------------------------------------------------------------- sign-in


def test_sign_in_with_account_number_connects_once(degiro):
    broker = BrokerDeGiro()
    assert broker.authenticate_with_username_password(
        username="jdoe", password=PASSWORD, int_account=42, remember_me=True) is None
    client = degiro.clients[0]
    credentials = degiro.log[1][1][0]
    assert degiro.log == [
        credentials_call(42),
        ("DegiroAPI", (credentials,), []),
        ("connect", (client,), []),
    ]
    assert broker.trading_api is client
    assert broker.int_account == 42


def test_sign_in_without_account_number_fetches_it_and_reconnects(degiro):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(username="jdoe", password=PASSWORD)
    first, second = degiro.clients
    assert degiro.log.names() == [
        "Credentials", "DegiroAPI", "connect", "get_client_details", "logout",
        "Credentials", "DegiroAPI", "connect",
    ]
    assert degiro.log[0] == credentials_call(None)
    assert degiro.log[4] == ("logout", (first,), [])
    assert degiro.log[5] == credentials_call(31041987)
    assert degiro.log[7] == ("connect", (second,), [])
    assert broker.trading_api is second
    assert broker.int_account == 31041987


@pytest.mark.parametrize("falsy_account", [0, ""])
def test_false_account_number_counts_as_absent(degiro, falsy_account):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(
        username="jdoe", password=PASSWORD, int_account=falsy_account)
    assert degiro.log[0] == credentials_call(falsy_account)
    assert "get_client_details" in degiro.log.names()
    assert broker.int_account == 31041987


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"username": "jdoe"},
        {"password": PASSWORD},
        {"username": "", "password": PASSWORD},
        {"username": "jdoe", "password": None},
        {"username": None, "password": None, "int_account": 7},
        {"username": 0, "password": PASSWORD, "int_account": 7},
    ],
)
def test_missing_credentials_are_refused_before_any_client(degiro, kwargs):
    broker = BrokerDeGiro()
    broker.int_account = "previous"
    with pytest.raises(ValueError) as info:
        broker.authenticate_with_username_password(**kwargs)
    assert str(info.value) == "Both 'username' and 'password' must be provided."
    assert degiro.log == []
    assert broker.int_account == kwargs.get("int_account")
    assert broker.trading_api is None
    assert entry_names(info.value)[-1] == "trevani.orlamo.BrokerDeGiro.authenticate_with_username_password"


@pytest.mark.parametrize("method", ["authenticate_with_username_password", "authenticate_with_email_password",
                                    "authenticate_with_token", "logout_with_username_password"])
def test_keyword_methods_take_no_second_positional(degiro, method):
    with pytest.raises(TypeError, match=rf"^{method}\(\) takes exactly 1 positional argument \(2 given\)$"):
        getattr(BrokerDeGiro(), method)("jdoe", password=PASSWORD)
    assert degiro.log == []


@pytest.mark.parametrize(
    ("raised", "message"),
    [
        (ConnectionError("400 Client Error: Bad Request"), "Failed to authenticate with Degiro API: 400 Client Error: Bad Request"),
        (ConnectionResetError("reset by peer"), "Failed to authenticate with Degiro API: reset by peer"),
        (ConnectionError(), "Failed to authenticate with Degiro API: "),
    ],
)
def test_refused_connection_is_wrapped(degiro, raised, message):
    broker = BrokerDeGiro()
    degiro.connect_errors.append(raised)
    with pytest.raises(ConnectionError) as info:
        broker.authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=42)
    error = info.value
    assert type(error) is ConnectionError
    assert error.args == (message,)
    assert error.__context__ is raised
    assert error.__cause__ is None and not error.__suppress_context__
    assert PASSWORD not in str(error) and PASSWORD not in repr(error)
    assert broker.trading_api is None
    # The method shows in the traceback of the caught error and of the new one.
    assert entry_names(raised)[0] == "trevani.orlamo.BrokerDeGiro._create_and_connect_api"
    assert entry_names(error)[-2:] == [
        "trevani.orlamo.BrokerDeGiro.authenticate_with_username_password",
        "trevani.orlamo.BrokerDeGiro._create_and_connect_api",
    ]
    assert "During handling of the above exception" in "".join(traceback.format_exception(error))


def test_second_connection_refused_keeps_fetched_account(degiro):
    broker = BrokerDeGiro()
    degiro.connect_errors.extend([None, ConnectionResetError("second refused")])
    with pytest.raises(ConnectionError, match="^Failed to authenticate with Degiro API: second refused$"):
        broker.authenticate_with_username_password(username="jdoe", password=PASSWORD)
    assert degiro.log.names() == [
        "Credentials", "DegiroAPI", "connect", "get_client_details", "logout",
        "Credentials", "DegiroAPI", "connect",
    ]
    assert broker.int_account == 31041987
    assert broker.trading_api is None


@pytest.mark.parametrize("raised", [RuntimeError("boom"), ValueError("bad"), KeyError("k")])
def test_other_connect_errors_pass_unchanged(degiro, raised):
    broker = BrokerDeGiro()
    degiro.connect_errors.append(raised)
    with pytest.raises(type(raised)) as info:
        broker.authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=42)
    assert info.value is raised
    assert broker.trading_api is None


def test_rebound_connection_error_is_what_is_caught(degiro, monkeypatch):
    class Refused(Exception):
        pass

    builtin_error = ConnectionError

    def refused_by(error_class, message):
        degiro.connect_errors.append(error_class(message))
        with pytest.raises(error_class, match=f"^Failed to authenticate with Degiro API: {message}$") as info:
            BrokerDeGiro().authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=1)
        assert type(info.value) is error_class

    refused_by(builtin_error, "builtin first")
    monkeypatch.setattr(orlamo, "ConnectionError", Refused, raising=False)
    refused_by(Refused, "module global")
    monkeypatch.delattr(orlamo, "ConnectionError")
    refused_by(builtin_error, "builtin again")
    monkeypatch.setattr(builtins, "ConnectionError", Refused)
    refused_by(Refused, "rebound builtin")
    monkeypatch.setattr(builtins, "ConnectionError", builtin_error)
    refused_by(builtin_error, "builtin restored")


@pytest.mark.parametrize(
    ("rebind", "error", "message"),
    [
        ("missing", NameError, "name 'ConnectionError' is not defined"),
        (42, TypeError, "catching classes that do not inherit from BaseException is not allowed"),
        ((ConnectionError, "x"), TypeError, "catching classes that do not inherit from BaseException is not allowed"),
    ],
)
def test_unusable_connection_error_class(degiro, monkeypatch, rebind, error, message):
    # As in Python: evaluating the except clause fails, and the new error has
    # the refused connection, with this method's entry, as its context.
    if rebind == "missing":
        monkeypatch.delattr(builtins, "ConnectionError")
    else:
        monkeypatch.setattr(orlamo, "ConnectionError", rebind, raising=False)
    refused = OSError("refused")
    degiro.connect_errors.append(refused)
    with pytest.raises(error) as info:
        BrokerDeGiro().authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=1)
    assert type(info.value) is error and str(info.value) == message
    assert info.value.__context__ is refused
    assert entry_names(refused)[0] == "trevani.orlamo.BrokerDeGiro._create_and_connect_api"
    assert entry_names(info.value)[-1] == "trevani.orlamo.BrokerDeGiro._create_and_connect_api"


def test_global_look_up_asks_odd_keys_every_time(degiro, monkeypatch):
    # A non-str key equal to the name can answer differently without any
    # change to the module dictionary; each look-up must ask it again.
    class Refused(Exception):
        pass

    class Shadow:
        active = True

        def __hash__(self):
            return hash("ConnectionError")

        def __eq__(self, other):
            return Shadow.active and other == "ConnectionError"

    monkeypatch.setitem(vars(orlamo), Shadow(), Refused)
    for active, error_class in [(True, Refused), (False, ConnectionError), (True, Refused)]:
        Shadow.active = active
        degiro.connect_errors.append(error_class("odd"))
        with pytest.raises(error_class) as info:
            BrokerDeGiro().authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=1)
        assert type(info.value) is error_class and info.value.args == ("Failed to authenticate with Degiro API: odd",)


@pytest.mark.parametrize("details", [{}, {"data": {}}, {"data": {"intAccountX": 1}}])
def test_client_details_without_account_number(degiro, details):
    broker = BrokerDeGiro()
    broker.trading_api = "earlier client"
    degiro.client_details = details
    with pytest.raises(KeyError):
        broker.authenticate_with_username_password(username="jdoe", password=PASSWORD)
    assert "logout" not in degiro.log.names()
    assert broker.trading_api == "earlier client"


def test_subclass_may_replace_connection_step(degiro):
    class Broker(BrokerDeGiro):
        def _create_and_connect_api(self, username, password):
            return ("client", username, password, self.int_account)

    broker = Broker()
    broker.authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=5)
    assert broker.trading_api == ("client", "jdoe", PASSWORD, 5)
    assert degiro.log == []


@pytest.mark.parametrize(
    ("method", "message"),
    [
        ("authenticate_with_email_password", "DEGIRO does not support authentication with email and password."),
        ("authenticate_with_token", "DEGIRO does not support authentication with tokens."),
    ],
)
@pytest.mark.parametrize("kwargs", [{}, {"email": "a@b.c", "password": PASSWORD}, {"token": "t"}])
def test_unsupported_sign_in_methods(degiro, method, message, kwargs):
    broker = BrokerDeGiro()
    with pytest.raises(NotImplementedError) as info:
        getattr(broker, method)(**kwargs)
    assert str(info.value) == message
    assert vars(broker) == {"int_account": None, "trading_api": None}
    assert entry_names(info.value)[-1] == f"trevani.orlamo.BrokerDeGiro.{method}"


def test_logout(degiro):
    broker = BrokerDeGiro()
    with pytest.raises(AttributeError, match="logout"):
        broker.logout_with_username_password()
    broker.authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=42)
    client = broker.trading_api
    for _ in range(2):
        assert broker.logout_with_username_password(anything="ignored") is None
    assert degiro.log.names()[-2:] == ["logout", "logout"]
    assert broker.trading_api is client and broker.int_account == 42


def test_doubles_see_no_sign_in_helper(degiro, monkeypatch):
    """Recording doubles are no connector clients: the plain sign-in neither
    imports the sign-in helper nor touches anything more on them."""
    import sys

    monkeypatch.delitem(sys.modules, "trevani._signin", raising=False)
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(username="jdoe", password=PASSWORD, other="ignored")
    degiro.connect_errors = [ConnectionError("No session id returned.")]
    with pytest.raises(ConnectionError) as info:
        broker.authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=42)
    assert str(info.value) == "Failed to authenticate with Degiro API: No session id returned."
    assert "trevani._signin" not in sys.modules


def test_password_never_kept_on_the_broker(degiro):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(username="jdoe", password=PASSWORD, int_account=42)
    assert PASSWORD not in repr(broker) and PASSWORD not in repr(vars(broker))


# ---------------------------------------------------------------- holdings


def position(pid, size, value):
    return {"id": pid, "size": size, "value": value, "price": 1.0}


def product(isin, symbol, name, exchange, currency):
    return {"isin": isin, "symbol": symbol, "name": name, "exchangeId": exchange, "currency": currency,
            "productType": "STOCK"}


EXCHANGES = [
    {"id": 200, "name": "Euronext Amsterdam", "city": "Amsterdam", "country": "NL", "micCode": "XAMS"},
    {"id": 194, "name": "Xetra", "city": "Frankfurt", "country": "DE", "micCode": "XETR"},
    {"id": 663, "name": "NASDAQ", "city": "New York", "country": "US", "micCode": "XNAS"},
]


@pytest.fixture
def portfolio(degiro):
    degiro.positions = [
        position("331868", 10.0, 6123.0),
        position("FLATEX_EUR", 1523.18, 1523.18),
        position("1153605", 4.0, 0.0),
        position("331868", 2.0, 1224.6),
        position("331819", 5.0, -12.5),
        position("1147582", 7.0, 903.0),
    ]
    degiro.products = {
        "331868": product("NL0010273215", "ASML", "ASML Holding", "200", "EUR"),
        "331819": product("DE0007164600", "SAP", "SAP SE", "194", "EUR"),
        "1147582": product("US0378331005", "AAPL", "Apple Inc", "663", "USD"),
    }
    degiro.exchanges = EXCHANGES
    return degiro


def signed_in():
    broker = BrokerDeGiro()
    broker.int_account = 42
    broker.trading_api = orlamo.DegiroAPI("credentials")
    return broker


EXPECTED_JSON = (
    '[{"internal_id": 331868, "isin": "NL0010273215", "ticker": "ASML", "ticker_suffix": "ASML.AS", '
    '"company": "ASML Holding", "exchange_id": "200", "exchange_name": "Euronext Amsterdam", '
    '"exchange_city": "Amsterdam", "exchange_country": "NL", "currency": "EUR", "quantity": 10.0}, '
    '{"internal_id": 331868, "isin": "NL0010273215", "ticker": "ASML", "ticker_suffix": "ASML.AS", '
    '"company": "ASML Holding", "exchange_id": "200", "exchange_name": "Euronext Amsterdam", '
    '"exchange_city": "Amsterdam", "exchange_country": "NL", "currency": "EUR", "quantity": 2.0}, '
    '{"internal_id": 331819, "isin": "DE0007164600", "ticker": "SAP", "ticker_suffix": "SAP.DE", '
    '"company": "SAP SE", "exchange_id": "194", "exchange_name": "Xetra", "exchange_city": "Frankfurt", '
    '"exchange_country": "DE", "currency": "EUR", "quantity": 5.0}, '
    '{"internal_id": 1147582, "isin": "US0378331005", "ticker": "AAPL", "ticker_suffix": "AAPL", '
    '"company": "Apple Inc", "exchange_id": "663", "exchange_name": "NASDAQ", "exchange_city": "New York", '
    '"exchange_country": "US", "currency": "USD", "quantity": 7.0}]'
)


def test_holdings_json_and_requests(portfolio):
    broker = signed_in()
    portfolio.log.clear()
    assert broker.get_current_stock_holdings() == EXPECTED_JSON
    log = portfolio.log
    assert log.names() == [
        "RequestList", "Update.Request", "values.extend", "get_update", "message_to_dict",
        "ProductsInfo.Request", "products.extend", "get_products_info", "get_products_config",
        "get_exchange_mic_to_suffix_dict",
    ]
    assert log[0] == ("RequestList", (), [])
    assert log[1] == ("Update.Request", (), [("option", "PORTFOLIO"), ("last_updated", 0)])
    assert type(log[1][2][1][1]) is int
    assert len(log[2][1][0]) == 1
    request_list = log[3][2][0][1]
    assert log[3] == ("get_update", (), [("request_list", request_list)])
    assert log[4] == ("message_to_dict", (), [("message", "update-message")])
    # Zero values and letter ids are left out; repeated products are not merged.
    assert log[6] == ("products.extend", ([331868, 331868, 331819, 1147582],), [])
    assert log[7][2][1] == ("raw", True) and log[7][2][0][0] == "request"
    assert log[8] == ("get_products_config", (), [("raw", True)])


def test_holdings_when_nothing_is_active(portfolio):
    portfolio.positions = [position("1", 3.0, 0), position("2", 1.0, -0.0), position("EUR", 5.0, 5.0)]
    portfolio.products = {}
    assert signed_in().get_current_stock_holdings() == "[]"
    assert ("products.extend", ([],), []) in portfolio.log
    assert "get_products_config" in portfolio.log.names()


@pytest.mark.parametrize(
    ("bad_position", "error"),
    [
        ({"id": None, "size": 1.0, "value": 3.0}, TypeError),
        ({"id": "331868", "size": 1.0}, KeyError),
        ({"value": 3.0, "size": 1.0}, KeyError),
        ({"id": "331868", "value": 3.0}, KeyError),
        ({"id": float("inf"), "size": 1.0, "value": 3.0}, OverflowError),
    ],
)
def test_holdings_errors_propagate(portfolio, bad_position, error):
    portfolio.positions = [bad_position]
    with pytest.raises(error) as info:
        signed_in().get_current_stock_holdings()
    assert entry_names(info.value)[1:3] == [
        "trevani.orlamo.BrokerDeGiro.get_current_stock_holdings",
        "trevani.orlamo.BrokerDeGiro._aggregated_active_holdings",
    ]


def test_holdings_need_a_session():
    with pytest.raises(AttributeError, match="get_update"):
        BrokerDeGiro().get_current_stock_holdings()


@pytest.mark.parametrize(
    ("converted", "error"),
    [({}, KeyError), ({"portfolio": {}}, KeyError), (None, TypeError)],
)
def test_malformed_update(portfolio, monkeypatch, converted, error):
    monkeypatch.setattr(orlamo.pb_handler, "message_to_dict", staticmethod(lambda message: converted))
    with pytest.raises(error):
        signed_in().get_current_stock_holdings()


def test_float_and_integer_ids(portfolio):
    portfolio.positions = [position(331819.0, 10, 3.0), position(331819, 10.0, 3)]
    portfolio.products = {331819.0: portfolio.products["331819"]}
    records = json.loads(signed_in().get_current_stock_holdings())
    assert [(r["internal_id"], r["quantity"]) for r in records] == [(331819, 10), (331819, 10.0)]
    assert ("products.extend", ([331819, 331819],), []) in portfolio.log


@pytest.mark.parametrize(
    ("value", "expected"),
    [(" 42 ", True), ("-1_000", True), ("12.5", False), ("FLATEX_EUR", False), (12.5, True),
     (True, True), (float("nan"), False), (7, True)],
)
def test_can_cast_to_int(value, expected):
    assert BrokerDeGiro()._can_cast_to_int(value) is expected


@pytest.mark.parametrize(("value", "error"), [(None, TypeError), ([1], TypeError), (float("inf"), OverflowError)])
def test_can_cast_to_int_errors(value, error):
    with pytest.raises(error):
        BrokerDeGiro()._can_cast_to_int(value=value)


def test_aggregation_reads_any_iterable_in_order(portfolio):
    broker = signed_in()
    positions = iter([position("1147582", 1.0, 2.0), position("331868", 3.0, 4.0)])
    records = broker._aggregated_active_holdings(positions)
    assert [r["ticker_suffix"] for r in records] == ["AAPL", "ASML.AS"]


def test_new_active_holding_record():
    size = object()
    record = BrokerDeGiro()._create_new_active_holding(size=size, id="4711")
    assert list(record) == ["internal_id", "isin", "ticker", "ticker_suffix", "company", "exchange_id",
                            "exchange_name", "exchange_city", "exchange_country", "currency", "quantity"]
    assert record["internal_id"] == "4711" and record["quantity"] is size
    assert all(record[key] is None for key in list(record)[1:-1])


def test_stock_info_request(portfolio):
    broker = signed_in()
    portfolio.log.clear()
    reply = broker._get_stock_info([])
    assert reply == {"data": portfolio.products}
    assert portfolio.log[:2] == [("ProductsInfo.Request", (), []), ("products.extend", ([],), [])]
    request = portfolio.log[2][2][0][1]
    assert portfolio.log[2] == ("get_products_info", (), [("request", request), ("raw", True)])


# ---------------------------------------------------------------- enrichment


def holding(internal_id, quantity=1.0):
    return BrokerDeGiro()._create_new_active_holding(internal_id, quantity)


def test_map_empty_holdings_still_fetches_suffix_table(degiro):
    holdings = []
    assert BrokerDeGiro()._map_holdings_with_info(holdings, {}, []) is holdings
    assert degiro.log.names() == ["get_exchange_mic_to_suffix_dict"]


def test_map_completes_records_in_place(degiro):
    holdings = [holding("4711"), holding("4712")]
    first, second = holdings
    info = {
        "4711": product("NL1", "ABC", "Abc NV", "663", "EUR"),
        "4712": product("NL2", 1234, "Num NV", 200, "EUR"),
    }
    exchanges = [
        {"id": "663", "name": "text id", "city": "-", "country": "-", "micCode": "XPAR"},
        {"id": 200, "name": "Euronext Amsterdam", "city": "Amsterdam", "country": "NL", "micCode": "XAMS"},
        {"id": 663, "name": "first 663", "city": "A", "country": "FR", "micCode": "XPAR"},
        {"id": 663, "name": "second 663", "city": "B", "country": "FR", "micCode": "XPAR"},
    ]
    result = BrokerDeGiro()._map_holdings_with_info(holdings, info, exchanges)
    assert result is holdings and result[0] is first and result[1] is second
    assert first == {
        "internal_id": 4711, "isin": "NL1", "ticker": "ABC", "ticker_suffix": "ABC.PA", "company": "Abc NV",
        "exchange_id": "663", "exchange_name": "first 663", "exchange_city": "A", "exchange_country": "FR",
        "currency": "EUR", "quantity": 1.0,
    }
    assert (second["ticker"], second["ticker_suffix"], second["exchange_id"]) == (1234, "1234.AS", 200)
    assert list(first) == list(holding("x"))


def test_map_holding_on_unknown_exchange(degiro):
    """A product listed on an exchange that the configuration does not know
    keeps its product data and gets no exchange data and no suffix."""
    broker = BrokerDeGiro()
    calls = []
    broker._get_ticker_with_suffix = lambda *args: calls.append(args) or "called"
    holdings = [holding(" 5 ", 3.0)]
    info = {" 5 ": product("IE1", "XYZ", "Xyz plc", "999", "GBP")}
    broker._map_holdings_with_info(holdings, info, EXCHANGES)
    assert holdings == [{
        "internal_id": 5, "isin": "IE1", "ticker": "XYZ", "ticker_suffix": "XYZ", "company": "Xyz plc",
        "exchange_id": "999", "exchange_name": None, "exchange_city": None, "exchange_country": None,
        "currency": "GBP", "quantity": 3.0,
    }]
    assert calls == []


def test_map_failure_leaves_the_failing_record_unchanged(degiro):
    holdings = [holding("1"), holding("2")]
    info = {"1": product("A", "A", "A", "200", "EUR"), "2": product("B", "B", "B", "two hundred", "EUR")}
    with pytest.raises(ValueError, match="two hundred") as error:
        BrokerDeGiro()._map_holdings_with_info(holdings, info, EXCHANGES)
    assert holdings[0]["ticker_suffix"] == "A.AS"
    assert holdings[1] == holding("2")
    assert entry_names(error.value)[-1] == "trevani.orlamo.BrokerDeGiro._map_holdings_with_info"


@pytest.mark.parametrize(
    ("info", "exchanges", "error"),
    [
        ({}, EXCHANGES, KeyError),  # unknown product
        ({"1": product("A", "A", "A", "two hundred", "EUR")}, EXCHANGES, ValueError),
        ({"1": product("A", "A", "A", "200", "EUR")}, [{"name": "no id"}], KeyError),
        ({"1": product("A", "A", "A", "200", "EUR")}, None, TypeError),
    ],
)
def test_map_errors(degiro, info, exchanges, error):
    with pytest.raises(error):
        BrokerDeGiro()._map_holdings_with_info([holding("1")], info, exchanges)


def without(record, key):
    return {k: v for k, v in record.items() if k != key}


ASML_ON_XAMS = {
    "internal_id": 1, "isin": "NL1", "ticker": "ASML", "ticker_suffix": "ASML.AS", "company": "ASML Holding",
    "exchange_id": "200", "exchange_name": "Euronext Amsterdam", "exchange_city": "Amsterdam",
    "exchange_country": "NL", "currency": "EUR", "quantity": 1.0,
}


@pytest.mark.parametrize(
    ("product_key", "exchange_key", "changed"),
    [
        ("isin", None, {"isin": None}),
        ("symbol", None, {"ticker": None, "ticker_suffix": None}),
        ("name", None, {"company": None}),
        # Listed nowhere the configuration knows: no exchange values, the bare ticker.
        ("exchangeId", None, {"exchange_id": None, "exchange_name": None, "exchange_city": None,
                              "exchange_country": None, "ticker_suffix": "ASML"}),
        ("currency", None, {"currency": None}),
        (None, "name", {"exchange_name": None}),
        (None, "city", {"exchange_city": None}),
        (None, "country", {"exchange_country": None}),
        (None, "micCode", {"ticker_suffix": "ASML"}),
    ],
)
def test_map_missing_fields_read_as_none(degiro, product_key, exchange_key, changed):
    """Warrants may come without "symbol", some exchanges without "micCode":
    one such record costs that field, never the whole portfolio."""
    record = product("NL1", "ASML", "ASML Holding", "200", "EUR")
    exchanges = [dict(exchange) for exchange in EXCHANGES]
    if product_key:
        record = without(record, product_key)
    if exchange_key:
        exchanges[0] = without(exchanges[0], exchange_key)
    holdings = [holding("1"), holding("2")]
    info = {"1": record, "2": product("US1", "AAPL", "Apple Inc", "663", "USD")}
    assert BrokerDeGiro()._map_holdings_with_info(holdings, info, exchanges) is holdings
    assert holdings[0] == dict(ASML_ON_XAMS, **changed)
    assert list(holdings[0]) == list(holding("x"))
    assert holdings[1]["ticker_suffix"] == "AAPL" and holdings[1]["exchange_name"] == "NASDAQ"


@pytest.mark.parametrize(
    ("product_key", "exchange_key", "called"),
    [(None, None, True), ("symbol", None, False), (None, "micCode", False), ("exchangeId", None, False),
     (None, "country", True)],
)
def test_ticker_step_runs_only_with_a_symbol_and_a_mic(degiro, product_key, exchange_key, called):
    broker = BrokerDeGiro()
    calls = []
    broker._get_ticker_with_suffix = lambda *args: calls.append(args) or "from the step"
    record = product("NL1", "ASML", "ASML Holding", "200", "EUR")
    exchanges = [dict(exchange) for exchange in EXCHANGES]
    if product_key:
        record = without(record, product_key)
    if exchange_key:
        exchanges[0] = without(exchanges[0], exchange_key)
    holdings = [holding("1")]
    broker._map_holdings_with_info(holdings, {"1": record}, exchanges)
    assert bool(calls) is called
    if called:
        country = exchanges[0].get("country")
        assert calls == [("ASML", "XAMS", country, degiro.suffixes)]
        assert holdings[0]["ticker_suffix"] == "from the step"


def test_map_missing_key_in_a_mapping_that_fails_otherwise(degiro):
    """Only a missing key reads as None: any other failure of a record propagates."""

    class Broken(dict):
        def __getitem__(self, key):
            if key == "name":
                raise RuntimeError("record unreadable")
            return super().__getitem__(key)

    info = {"1": Broken(product("NL1", "ASML", "ASML Holding", "200", "EUR"))}
    with pytest.raises(RuntimeError, match="record unreadable"):
        BrokerDeGiro()._map_holdings_with_info([holding("1")], info, EXCHANGES)
    exchanges = [Broken(EXCHANGES[0])]
    info = {"1": product("NL1", "ASML", "ASML Holding", "200", "EUR")}
    with pytest.raises(RuntimeError, match="record unreadable"):
        BrokerDeGiro()._map_holdings_with_info([holding("1")], info, exchanges)


def test_holdings_with_a_warrant_and_an_exchange_without_mic(portfolio):
    portfolio.positions.append(position("8000001", 100.0, 55.0))
    portfolio.products["8000001"] = without(product("DE000WARRANT", "x", "Call on DAX", "5001", "EUR"), "symbol")
    portfolio.positions.append(position("8000002", 3.0, 120.0))
    portfolio.products["8000002"] = product("US88160R1014", "TL0", "Tesla Inc", "5001", "EUR")
    portfolio.exchanges = EXCHANGES + [{"id": 5001, "name": "Tradegate", "city": "Berlin", "country": "DE"}]
    records = json.loads(signed_in().get_current_stock_holdings())
    assert json.dumps(records[:4]) == EXPECTED_JSON
    assert [(r["internal_id"], r["ticker"], r["ticker_suffix"], r["exchange_name"]) for r in records[4:]] == [
        (8000001, None, None, "Tradegate"),
        (8000002, "TL0", "TL0", "Tradegate"),
    ]


def test_exchange_walk_converts_product_exchange_once_per_exchange(degiro):
    class Counting(dict):
        reads = 0

        def __getitem__(self, key):
            if key == "exchangeId":
                Counting.reads += 1
            return super().__getitem__(key)

    info = {"1": Counting(product("A", "A", "A", "663", "USD"))}
    BrokerDeGiro()._map_holdings_with_info([holding("1")], info, EXCHANGES)
    # Three exchanges examined (the match is the third), then once for "exchange_id".
    assert Counting.reads == 3 + 1
    Counting.reads = 0
    BrokerDeGiro()._map_holdings_with_info([holding("1")], info, [])
    assert Counting.reads == 1


@pytest.mark.parametrize(
    ("mic", "country", "expected"),
    [
        ("XAMS", "NL", "ABC.AS"),
        ("XAMS", "US", "ABC"),
        ("XAMS", "us", "ABC.AS"),
        ("XNAS", "NL", "ABC"),  # empty suffix
        ("XXXX", "NL", "ABC"),  # unknown market
    ],
)
def test_ticker_with_suffix(mic, country, expected):
    table = {"XAMS": "AS", "XNAS": ""}
    assert BrokerDeGiro()._get_ticker_with_suffix("ABC", mic, country, table) == expected


def test_ticker_with_suffix_formats_and_keeps_identity():
    ticker = "ABC"
    assert BrokerDeGiro()._get_ticker_with_suffix(ticker, "M", "NL", {}) is ticker
    assert BrokerDeGiro()._get_ticker_with_suffix(1234, "M", "NL", {"M": "XY"}) == "1234.XY"
    assert BrokerDeGiro()._get_ticker_with_suffix("A", "M", "NL", {"M": 7}) == "A.7"


@pytest.mark.parametrize(
    ("mic", "symbol", "country", "expected"),
    [
        ("XDUB", "RYA", "IE", "RYA.IR"),
        ("XVIE", "EBS", "AT", "EBS.VI"),
        ("CNSX", "ABC", "CA", "ABC.CN"),
        ("ETFP", "SWDA", "IT", "SWDA.MI"),
        ("EXGM", "AAPL", "IT", "AAPL.MI"),
        ("XMCE", "SAN", "ES", "SAN.MC"),
        ("AIMX", "BOO", "GB", "BOO.L"),
        ("ILSE", "SMSN", "GB", "SMSN.IL"),
        ("XGAT", "TL0", "DE", "TL0"),
    ],
)
def test_real_suffix_table_knows_the_markets_degiro_lists(mic, symbol, country, expected):
    from trevani.utils import get_exchange_mic_to_suffix_dict

    table = get_exchange_mic_to_suffix_dict()
    assert BrokerDeGiro()._get_ticker_with_suffix(symbol, mic, country, table) == expected


# ---------------------------------------------------------------- order of look-ups


class Logged(BrokerDeGiro):
    """Logs every read of its own underscore methods."""

    log = None

    def __getattribute__(self, name):
        if name.startswith("_") and not name.startswith("__"):
            Logged.log.append(f"self.{name}")
        return super().__getattribute__(name)


def logging_mapping(label, log):
    class Mapping(dict):
        def __getitem__(self, key):
            log.append(f"{label}[{key!r}]")
            return super().__getitem__(key)

        def __getattribute__(self, name):
            if name == "update":
                log.append(f"{label}.update")
            return super().__getattribute__(name)

    return Mapping


def test_methods_are_looked_up_before_their_arguments(degiro):
    log = Logged.log = []
    broker = Logged()
    broker._get_stock_info = lambda ids: {"data": {}}
    broker._map_holdings_with_info = lambda holdings, info, exchanges: holdings
    broker.trading_api = type("Api", (), {"get_products_config": lambda self, raw: {"exchanges": []}})()
    Position = logging_mapping("position", log)
    broker._aggregated_active_holdings([Position(position("7", 2.0, 5.0))])
    assert [entry for entry in log if entry.startswith(("position", "self._c"))] == [
        "position['value']",
        "self._can_cast_to_int", "position['id']",
        "self._create_new_active_holding", "position['id']", "position['size']",
        "position['id']",
    ]

    log.clear()
    Record = logging_mapping("record", log)
    Product = logging_mapping("product", log)
    Exchange = logging_mapping("exchange", log)
    record = Record(holding("1"))
    exchanges = [Exchange(EXCHANGES[0])]
    Logged()._map_holdings_with_info([record], {"1": Product(product("NL1", "A", "A", "200", "EUR"))},
                                     exchanges)
    assert record["ticker_suffix"] == "A.AS"
    wanted = ("record.update", "product['isin']", "self._get_ticker_with_suffix",
              "exchange['micCode']", "exchange['country']")
    seen = [entry for entry in log if entry in wanted]
    # The record's update before any value of its argument; the ticker step
    # after the MIC code told that there is one, before the country it is given.
    assert seen[:2] == ["record.update", "product['isin']"]
    assert seen[-3:] == ["exchange['micCode']", "self._get_ticker_with_suffix", "exchange['country']"]


class Refused(Exception):
    pass


def refusing(name):
    def read(self):
        raise Refused(name)
    return property(read)


@pytest.mark.parametrize("method", ["_can_cast_to_int", "_create_new_active_holding"])
def test_a_missing_method_wins_over_a_bad_argument(degiro, method):
    """Two things wrong: the method's look-up fails before the argument is read."""
    class Broken(BrokerDeGiro):
        pass

    setattr(Broken, method, refusing(method))
    bad = {"value": 1.0, "size": 1.0}  # no "id"
    if method == "_create_new_active_holding":
        class IdOnce(dict):
            reads = 0

            def __getitem__(self, key):
                if key == "id":
                    IdOnce.reads += 1
                    if IdOnce.reads > 1:
                        raise KeyError("id")
                    return "1"
                return super().__getitem__(key)

        bad = IdOnce(bad)
    with pytest.raises(Refused, match=method):
        Broken()._aggregated_active_holdings([bad])


def test_a_refused_update_wins_over_a_failing_value(degiro):
    class Record(dict):
        update = refusing("update")

    class Product(dict):
        def __getitem__(self, key):
            if key == "isin":
                raise RuntimeError("isin")
            return super().__getitem__(key)

    record = Record(holding("1"))
    with pytest.raises(Refused, match="update"):
        BrokerDeGiro()._map_holdings_with_info(
            [record], {"1": Product(product("NL1", "A", "A", "200", "EUR"))}, EXCHANGES)


# ---------------------------------------------------------------- the exchange walk


class Sneaky:
    """A key that hashes like `like` and, once armed, changes the product's
    "exchangeId" the n-th time a look-up compares it."""

    def __init__(self, like, product, at):
        self.like, self.product, self.at = like, product, at
        self.armed = False
        self.compared = 0

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        if self.armed:
            self.compared += 1
            if self.compared == self.at:
                self.product["exchangeId"] = "200"
        return False


WALK = [
    {"id": 100, "name": "Hundred", "city": "-", "country": "NL", "micCode": "XAMS"},
    {"id": 101, "name": "Hundred and one", "city": "-", "country": "NL", "micCode": "XAMS"},
    {"id": 200, "name": "Euronext Amsterdam", "city": "Amsterdam", "country": "NL", "micCode": "XAMS"},
    {"id": 663, "name": "NASDAQ", "city": "New York", "country": "US", "micCode": "XNAS"},
]


def python_walk(record, info, exchanges):
    """The walk as Python runs it: every exchange examined reads and converts anew."""
    return next((i for i, exchange in enumerate(exchanges)
                 if exchange["id"] == int(info[record["internal_id"]]["exchangeId"])), None)


def sneaky_walk(where):
    """A holding, its product table and exchanges, with a Sneaky key in `where`."""
    the_product = product("US1", "Z", "Zed", "663", "USD")
    like = {"exchange": "id", "product": "exchangeId", "holding": "internal_id", "products": "1"}[where]
    sneaky = Sneaky(like, the_product, at=2)

    def with_key_first(mapping):
        first = {sneaky: None}
        first.update(mapping)
        return first

    exchanges = [dict(e) for e in WALK]
    info = {"1": the_product}
    record = holding("1")
    if where == "exchange":
        exchanges[1] = with_key_first(exchanges[1])
        sneaky.at = 1
    elif where == "product":
        info["1"] = sneaky.product = with_key_first(the_product)
    elif where == "holding":
        record = with_key_first(record)
        sneaky.at = 3
    else:
        info = with_key_first(info)
        sneaky.at = 3
    sneaky.armed = True
    return record, info, exchanges


@pytest.mark.parametrize("where", ["exchange", "product", "holding", "products"])
def test_exchange_walk_sees_code_run_by_a_look_up(degiro, where):
    """Code that a key's comparison runs during the walk changes the product:
    the record must still be what Python gives, never the exchange of one id
    with the "exchangeId" of another."""
    expected = python_walk(*sneaky_walk(where))
    assert expected == 2
    record, info, exchanges = sneaky_walk(where)
    BrokerDeGiro()._map_holdings_with_info([record], info, exchanges)
    assert record["exchange_id"] == "200"
    assert record["exchange_name"] == exchanges[expected]["name"] == "Euronext Amsterdam"


def test_exchange_walk_examines_odd_records_one_by_one(degiro):
    """Records that are not plain dictionaries are walked step by step, with
    the product's "exchangeId" read again for each."""
    class Counting(dict):
        reads = 0

        def __getitem__(self, key):
            if key == "exchangeId":
                Counting.reads += 1
            return super().__getitem__(key)

    class Exchange(dict):
        pass

    info = {"1": Counting(product("A", "A", "A", "663", "USD"))}
    exchanges = [Exchange(e) for e in EXCHANGES]
    BrokerDeGiro()._map_holdings_with_info([holding("1")], info, exchanges)
    assert Counting.reads == 3 + 1


def changes(exchanges):
    return {
        "insert-first": lambda: exchanges.insert(0, dict(WALK[3], name="inserted")),
        "id-changed": lambda: exchanges[3].__setitem__("id", 999),
        "record-replaced": lambda: exchanges.__setitem__(3, dict(WALK[3], name="replaced")),
        "odd-record-first": lambda: exchanges.insert(0, {"name": "no id"}),
        "removed": lambda: exchanges.pop(3),
        "appended": lambda: exchanges.append(dict(WALK[3], name="appended")),
        "float-id": lambda: exchanges.insert(1, dict(WALK[3], id=663.0, name="float")),
        "none": lambda: None,
    }


@pytest.mark.parametrize("change", list(changes([])))
def test_exchange_walk_follows_changes_between_holdings(degiro, change):
    """A subclass's ticker step may change the exchange list between two
    holdings; the next holding's walk sees the list as it is then."""
    exchanges = [dict(e) for e in WALK] + [dict(WALK[3], name="duplicate")]
    change_once = [changes(exchanges)[change]]

    class Changing(BrokerDeGiro):
        def _get_ticker_with_suffix(self, *args):
            if change_once:
                change_once.pop()()
            return super()._get_ticker_with_suffix(*args)

    info = {"1": product("US1", "Z", "Zed", "663", "USD"), "2": product("US2", "Y", "Why", 663, "USD")}
    records = [holding("1"), holding("2"), holding("1")]
    if change == "odd-record-first":
        with pytest.raises(KeyError, match="id"):
            Changing()._map_holdings_with_info(records, info, exchanges)
        assert records[1] == holding("2")
        return
    Changing()._map_holdings_with_info(records, info, exchanges)
    assert records[0]["exchange_name"] == "NASDAQ"
    for record in records[1:]:
        index = python_walk({"internal_id": str(record["internal_id"])}, info, exchanges)
        expected = None if index is None else exchanges[index]["name"]
        assert record["exchange_name"] == expected


def _source_line(entry):
    """The text of the C++ source line that a traceback entry points at."""
    path = Path(__file__).resolve().parents[1] / entry.filename
    return path.read_text().splitlines()[entry.lineno - 1]


@pytest.mark.parametrize("raised", [ConnectionError("refused"), RuntimeError("boom")])
def test_connect_failure_entry_points_at_the_connect_call(degiro, raised):
    degiro.connect_errors.append(raised)
    with pytest.raises(type(raised)) as info:
        BrokerDeGiro().authenticate_with_username_password(
            username="jdoe", password=PASSWORD, int_account=42)
    entries = [entry for entry in traceback.extract_tb(raised.__traceback__)
               if entry.name == "trevani.orlamo.BrokerDeGiro._create_and_connect_api"]
    # Exactly one entry of the method, whether or not the except clause took it.
    assert len(entries) == 1
    assert entries[0].filename == "src/orlamo/orlamo.cpp"
    assert "n_connect" in _source_line(entries[0])
    if type(raised) is ConnectionError:
        wrapped = [entry for entry in traceback.extract_tb(info.value.__traceback__)
                   if entry.name == "trevani.orlamo.BrokerDeGiro._create_and_connect_api"]
        assert len(wrapped) == 1 and wrapped[0].lineno > entries[0].lineno
