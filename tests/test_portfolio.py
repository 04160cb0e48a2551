"""trevani.portfolio with recording doubles in place of the DEGIRO client.

The module looks Update, ProductsInfo, pb_handler and the suffix-table
function up at each use, so rebinding them (and trevani.orlamo's, for the
side-by-side checks with the holdings call) takes the connector out.
"""

import copy
import dataclasses
import json
import math
import pathlib

import pytest

import trevani.orlamo as orlamo
import trevani.portfolio as portfolio
from trevani.orlamo import BrokerDeGiro
from trevani.portfolio import Cash, Portfolio, Position, get_portfolio, yahoo_symbol

SUFFIXES = {"XAMS": "AS", "XETR": "DE", "XNAS": "", "XNYS": "", "XGAT": "", "XLON": "L",
            "XHKG": "HK", "XSTO": "ST", "XCSE": "CO"}

EXCHANGES = [
    {"id": 200, "name": "Euronext Amsterdam", "city": "Amsterdam", "country": "NL", "micCode": "XAMS"},
    {"id": 663, "name": "NASDAQ", "city": "New York", "country": "US", "micCode": "XNAS"},
    {"id": 194, "name": "Xetra", "city": "Frankfurt", "country": "DE", "micCode": "XETR"},
    {"id": 5001, "name": "Tradegate", "city": "Berlin", "country": "DE", "micCode": "XGAT"},
    # A second record with id 200 never wins over the first.
    {"id": 200, "name": "Shadow", "city": "Nowhere", "country": "XX", "micCode": "XETR"},
]


def row(pid, size, price, value, bep, fx, pl, today, kind="PRODUCT", base="EUR"):
    return {"id": pid, "positionType": kind, "size": size, "price": price, "value": value,
            "plBase": {base: pl}, "todayPlBase": {base: today}, "breakEvenPrice": bep,
            "averageFxRate": fx, "realizedProductPl": 0.0, "realizedFxPl": 0.0}


def product(pid, isin, symbol, name, currency, exchange_id, product_type="STOCK"):
    record = {"id": pid, "isin": isin, "name": name, "currency": currency,
              "exchangeId": exchange_id, "productType": product_type}
    if symbol is not None:
        record["symbol"] = symbol
    return record


# The MSFT example, an ETF in the base currency, a warrant without symbol,
# a product whose symbol is its ISIN, a closed row and cash at both banks.
ROWS = [
    row("332112", 2.0, 340.0, 586.5, 308.6425, 0.8613746789756758, -532.7056968405, -579.51375),
    row("EUR", 12.5, 1.0, 12.5, 0.0, 1.0, -12.5, -12.5, kind="CASH"),
    row("4586985", 40.0, 101.25, 4050.0, 92.5, 1.0, -3702.0, -4030.0),
    row("28400128", 500.0, 0.31, 155.0, 0.42, 1.0, -214.5, -160.0),
    row("9999001", 3.0, 12.0, 36.0, 10.0, 1.0, -30.0, -35.0),
    row("332107", 0.0, 48.93, 0.0, 0.0, 1.0, 171.26, 0.0),
    row("FLATEX_EUR", 1523.18, 1.0, 1523.18, 0.0, 1.0, -1523.18, -1523.18, kind="CASH"),
    row("FLATEX_USD", 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, kind="CASH"),
]
PRODUCTS = {
    "332112": product("332112", "US5949181045", "MSFT", "Microsoft Corp", "USD", "663"),
    "4586985": product("4586985", "IE00B3RBWM25", "VWRL", "Vanguard FTSE All-World", "EUR", "200", "ETF"),
    "28400128": product("28400128", "DE000HC3ABC1", None, "Call ASML 900", "EUR", "5001", "WARRANT"),
    "9999001": product("9999001", "DE000A0D9PT0", "DE000A0D9PT0", "MTU Aero Engines", "EUR", "194"),
    "332107": product("332107", "DE000BASF111", "BAS", "BASF SE", "EUR", "194"),
}

EXPECTED = {
    # internal_id: ticker_suffix, yahoo, cost, unrealised, percent, total, today
    332112: ("MSFT", "MSFT", 531.71, 54.79, 10.3, 53.79, 6.99),
    4586985: ("VWRL.AS", "VWRL.AS", 3700.0, 350.0, 9.46, 348.0, 20.0),
    28400128: (None, None, 210.0, -55.0, -26.19, -59.5, -5.0),
    9999001: ("DE000A0D9PT0.DE", None, 30.0, 6.0, 20.0, 6.0, 1.0),
}


class Client:
    """A DEGIRO trading API double recording every call."""

    def __init__(self, log, rows, products, exchanges, account_info=None):
        self.log = log
        self.rows, self.products, self.exchanges = rows, products, exchanges
        self.account_info = account_info or {"data": {"baseCurrency": "CHF", "clientId": 1}}
        self.replies = {}  # method name -> forced reply

    def _answer(self, name, normal):
        return self.replies[name] if name in self.replies else normal

    def get_update(self, *args, **kwargs):
        self.log.append(("get_update", args, kwargs))
        return self._answer("get_update", {"portfolio": {"last_updated": 1, "values": self.rows}})

    def get_products_info(self, *args, **kwargs):
        self.log.append(("get_products_info", args, kwargs))
        return self._answer("get_products_info", {"data": self.products})

    def get_products_config(self, *args, **kwargs):
        self.log.append(("get_products_config", args, kwargs))
        return self._answer("get_products_config", {"exchanges": self.exchanges})

    def get_account_info(self, *args, **kwargs):
        self.log.append(("get_account_info", args, kwargs))
        return self._answer("get_account_info", self.account_info)


@pytest.fixture
def doubles(monkeypatch):
    """Message classes whose constructions are logged, for both modules."""
    log = []

    class Recorded(list):
        def __init__(self, what):
            super().__init__()
            self.what = what

        def extend(self, items):
            items = list(items)
            log.append((self.what, tuple(items), {}))
            super().extend(items)

    class Update:
        class Option:
            PORTFOLIO = "PORTFOLIO"

        class RequestList:
            def __init__(self):
                self.values = Recorded("values.extend")

        class Request:
            def __init__(self, **kwargs):
                self.kwargs = kwargs

            def __eq__(self, other):
                return type(other) is type(self) and other.kwargs == self.kwargs

    class ProductsInfo:
        class Request:
            def __init__(self):
                self.products = Recorded("products.extend")

    class PbHandler:
        @staticmethod
        def message_to_dict(message):
            log.append(("message_to_dict", (), {}))
            return message

    def get_exchange_mic_to_suffix_dict():
        return dict(SUFFIXES)

    for module in (orlamo, portfolio):
        monkeypatch.setattr(module, "Update", Update)
        monkeypatch.setattr(module, "ProductsInfo", ProductsInfo)
        monkeypatch.setattr(module, "pb_handler", PbHandler)
        monkeypatch.setattr(module, "get_exchange_mic_to_suffix_dict", get_exchange_mic_to_suffix_dict)
    return log


def signed_in(log, rows=ROWS, products=PRODUCTS, exchanges=EXCHANGES, **kwargs):
    broker = BrokerDeGiro()
    broker.trading_api = Client(log, copy.deepcopy(rows), copy.deepcopy(products),
                                copy.deepcopy(exchanges), **kwargs)
    return broker


def client_calls(log):
    return [(name, args, kwargs) for name, args, kwargs in log if name.startswith("get_")]


# ---------------------------------------------------------------- requests


def test_the_holdings_calls_and_nothing_more(doubles):
    broker = signed_in(doubles)
    broker.get_current_stock_holdings()
    holdings_log = list(doubles)
    doubles.clear()

    get_portfolio(broker)
    assert [entry[0] for entry in doubles] == [entry[0] for entry in holdings_log]
    names = [name for name, _, _ in client_calls(doubles)]
    assert names == ["get_update", "get_products_info", "get_products_config"]
    # The same request objects' contents: one portfolio request, the open products in order.
    (_, holdings_ids, _), = [e for e in holdings_log if e[0] == "products.extend"]
    (_, ids, _), = [e for e in doubles if e[0] == "products.extend"]
    assert ids == holdings_ids == (332112, 4586985, 28400128, 9999001)
    update_call, info_call, config_call = client_calls(doubles)
    assert list(update_call[2]) == ["request_list"] and update_call[1] == ()
    assert list(info_call[2]) == ["request", "raw"] and info_call[2]["raw"] is True
    assert config_call[2] == {"raw": True}


@pytest.mark.parametrize(
    "rows, base, asks_account",
    [
        (ROWS, "EUR", False),
        ([ROWS[1]], "EUR", False),  # cash alone names the base currency
        ([row("332112", 0.0, 1.0, 0.0, 0.0, 1.0, 5.0, 0.0, base="USD")], "USD", False),  # a closed row too
        ([], "CHF", True),
        ([{"id": "332112", "size": 1.0, "value": 1.0}], "CHF", True),  # rows, but none names it
    ],
)
def test_base_currency_from_the_rows_else_the_account(doubles, rows, base, asks_account):
    broker = signed_in(doubles, rows=rows)
    result = get_portfolio(broker)
    assert result.base_currency == base
    names = [name for name, _, _ in client_calls(doubles)]
    expected = ["get_update", "get_products_info", "get_products_config"]
    assert names == expected + (["get_account_info"] if asks_account else [])


def test_an_empty_account(doubles):
    result = get_portfolio(signed_in(doubles, rows=[]))
    assert result.to_dict() == {
        "base_currency": "CHF",
        "positions": [],
        "cash": [],
        "totals": {"value": 0.0, "cost": 0.0, "unrealized_pl": 0.0, "total_pl": 0.0, "today_pl": 0.0},
    }
    assert [e for e in doubles if e[0] == "products.extend"] == [("products.extend", (), {})]


# ---------------------------------------------------------------- figures


def test_positions_cash_and_totals(doubles):
    result = get_portfolio(signed_in(doubles))
    assert isinstance(result, Portfolio) and result.base_currency == "EUR"
    assert [p.internal_id for p in result.positions] == list(EXPECTED)
    for position in result.positions:
        suffix, yahoo, cost, unrealized, percent, total, today = EXPECTED[position.internal_id]
        assert (position.ticker_suffix, position.yahoo_symbol) == (suffix, yahoo)
        figures = (position.cost, position.unrealized_pl, position.unrealized_pl_percent,
                   position.total_pl, position.today_pl)
        assert [round(f, 2) for f in figures] == [cost, unrealized, percent, total, today], position
    msft, etf, warrant, _ = result.positions
    assert (msft.currency, msft.price, msft.break_even_price, msft.value) == ("USD", 340.0, 308.6425, 586.5)
    assert (msft.exchange_name, msft.exchange_id, msft.product_type) == ("NASDAQ", "663", "STOCK")
    assert (etf.product_type, etf.exchange_name, etf.quantity) == ("ETF", "Euronext Amsterdam", 40.0)
    assert (warrant.product_type, warrant.ticker, warrant.isin) == ("WARRANT", None, "DE000HC3ABC1")
    # Cash in the reply's order, zero balances left out.
    assert result.cash == (Cash("degiro", "EUR", 12.5), Cash("flatex", "EUR", 1523.18))
    totals = result.totals
    assert math.isclose(totals.value, sum(p.value for p in result.positions))
    assert [round(x, 2) for x in (totals.cost, totals.unrealized_pl, totals.total_pl, totals.today_pl)] == [
        round(sum(e[i] for e in EXPECTED.values()), 2) for i in (2, 3, 5, 6)
    ]


def test_to_dict_is_json_ready_and_ordered(doubles):
    result = get_portfolio(signed_in(doubles))
    data = result.to_dict()
    assert json.loads(json.dumps(data)) == data
    assert list(data) == ["base_currency", "positions", "cash", "totals"]
    assert list(data["positions"][0]) == [
        "internal_id", "isin", "ticker", "ticker_suffix", "yahoo_symbol", "company",
        "product_type", "exchange_id", "exchange_name", "currency", "quantity", "price",
        "break_even_price", "value", "cost", "unrealized_pl", "unrealized_pl_percent",
        "total_pl", "today_pl",
    ]
    assert data["positions"][0] == {f.name: getattr(result.positions[0], f.name)
                                     for f in dataclasses.fields(Position)}
    assert data["cash"] == [{"account": "degiro", "currency": "EUR", "amount": 12.5},
                            {"account": "flatex", "currency": "EUR", "amount": 1523.18}]
    assert list(data["totals"]) == ["value", "cost", "unrealized_pl", "total_pl", "today_pl"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.positions[0].value = 0.0
    assert not hasattr(result.positions[0], "__dict__")


def test_tickers_agree_with_the_holding_records(doubles):
    broker = signed_in(doubles)
    holdings = json.loads(broker.get_current_stock_holdings())
    positions = get_portfolio(broker).positions
    keys = ["internal_id", "isin", "ticker", "ticker_suffix", "company", "exchange_id",
            "exchange_name", "currency", "quantity"]
    assert [{k: getattr(p, k) for k in keys} for p in positions] == [
        {k: h[k] for k in keys} for h in holdings
    ]


def test_a_short_position_and_a_zero_cost(doubles):
    rows = [row("332112", -2.0, 340.0, -586.5, 350.0, 1.0, 700.0, 590.0),
            row("4586985", 10.0, 2.0, 20.0, 0.0, 1.0, 0.0, -20.0)]
    short, free = get_portfolio(signed_in(doubles, rows=rows)).positions
    # Sold short at 700, now worth -586.5: a gain, so a positive percentage.
    assert (short.cost, short.unrealized_pl) == (-700.0, 113.5)
    assert round(short.unrealized_pl_percent, 4) == round(113.5 / 700 * 100, 4)
    assert (free.cost, free.unrealized_pl, free.unrealized_pl_percent) == (0.0, 20.0, None)


# ---------------------------------------------------------------- missing fields

PL_FIGURES = ("unrealized_pl", "unrealized_pl_percent", "total_pl", "today_pl")
COST_FIGURES = ("cost", "unrealized_pl", "unrealized_pl_percent")
PRODUCT_VALUES = ("isin", "ticker", "ticker_suffix", "yahoo_symbol", "company", "product_type",
                  "exchange_id", "exchange_name", "currency")
UNLISTED = {"exchange_name": None, "yahoo_symbol": None, "ticker_suffix": "VWRL"}


def nones(*names):
    return dict.fromkeys(names)


@pytest.mark.parametrize(
    "where, field, changes",
    [
        ("row", "breakEvenPrice", nones("break_even_price", *COST_FIGURES)),
        ("row", "averageFxRate", nones(*COST_FIGURES)),
        ("row", "size", nones("quantity", *COST_FIGURES)),
        ("row", "value", nones("value", *PL_FIGURES)),
        ("row", "plBase", nones("total_pl")),
        ("row", "todayPlBase", nones("today_pl")),
        ("row", "price", nones("price")),
        ("product", "symbol", nones("ticker", "ticker_suffix", "yahoo_symbol")),
        ("product", "isin", nones("isin")),
        ("product", "name", nones("company")),
        ("product", "productType", nones("product_type")),
        ("product", "currency", nones("currency")),
        ("product", "exchangeId", dict(UNLISTED, exchange_id=None)),
        ("product", None, nones(*PRODUCT_VALUES)),
        ("exchange", "micCode", {"yahoo_symbol": None, "ticker_suffix": "VWRL"}),
        ("exchange", "name", nones("exchange_name")),
        ("exchange", None, UNLISTED),
    ],
)
def test_a_missing_field_gives_none(doubles, where, field, changes):
    rows = copy.deepcopy(ROWS[:1] + ROWS[2:3])  # MSFT, then the ETF
    products = copy.deepcopy(PRODUCTS)
    exchanges = copy.deepcopy(EXCHANGES)
    if where == "row":
        del rows[1][field]
    elif where == "product":
        if field is None:
            del products["4586985"]
        else:
            del products["4586985"][field]
    elif field is None:
        del exchanges[0]
        exchanges.pop()  # the shadow record with the same id
    else:
        del exchanges[0][field]
    before = get_portfolio(signed_in([], rows=ROWS[:1] + ROWS[2:3])).positions[1]
    msft, etf = get_portfolio(signed_in(doubles, rows, products, exchanges)).positions
    assert msft == get_portfolio(signed_in([], rows=ROWS[:1])).positions[0]
    assert etf == dataclasses.replace(before, **changes)


TOTALS = ("value", "cost", "unrealized_pl", "total_pl", "today_pl")


# A field left out of a row -> the totals that become None.
NONE_TOTALS = {
    "todayPlBase": {"today_pl"},
    "plBase": {"total_pl"},
    "value": {"value", "unrealized_pl", "total_pl", "today_pl"},
    "breakEvenPrice": {"cost", "unrealized_pl"},
    "averageFxRate": {"cost", "unrealized_pl"},
    "size": {"cost", "unrealized_pl"},
}


@pytest.mark.parametrize("field", list(NONE_TOTALS))
@pytest.mark.parametrize("where", [0, 3], ids=["first row", "last position"])
def test_a_missing_figure_makes_its_total_none(doubles, field, where):
    none_totals = NONE_TOTALS[field]
    rows = copy.deepcopy(ROWS)
    del rows[where][field]
    totals = get_portfolio(signed_in(doubles, rows=rows)).totals
    complete = get_portfolio(signed_in([], rows=ROWS)).totals
    for name in TOTALS:
        if name in none_totals:
            assert getattr(totals, name) is None, name
        else:
            assert getattr(totals, name) == getattr(complete, name), name


@pytest.mark.parametrize("base", ["USD", "GBP", "CHF"])
def test_profit_figures_in_an_account_of_another_base_currency(doubles, base):
    """plBase and todayPlBase are keyed by the account's currency, whatever it is."""
    def rekeyed(rows, currency):
        rows = copy.deepcopy(rows)
        for item in rows:
            for name in ("plBase", "todayPlBase"):
                item[name] = {currency: item[name]["EUR"]}
        return rows

    in_euros = get_portfolio(signed_in([], rows=ROWS))
    result = get_portfolio(signed_in(doubles, rows=rekeyed(ROWS, base)))
    assert result.base_currency == base
    assert result.positions == in_euros.positions
    assert result.totals == in_euros.totals
    assert None not in (result.totals.total_pl, result.totals.today_pl)
    # A row keyed by another currency than the account's gives no figure.
    mixed = rekeyed(ROWS[:1], base) + rekeyed(ROWS[2:3], "EUR")
    first, second = get_portfolio(signed_in([], rows=mixed)).positions
    assert first.total_pl is not None and (second.total_pl, second.today_pl) == (None, None)


@pytest.mark.parametrize(
    "cash_row, expected",
    [
        ({"id": "USD", "positionType": "CASH", "size": -3.5}, Cash("degiro", "USD", -3.5)),
        ({"id": "FLATEX_CHF", "positionType": "CASH", "size": 7.0}, Cash("flatex", "CHF", 7.0)),
        ({"id": "FLATEX_EUR", "positionType": "CASH"}, Cash("flatex", "EUR", None)),
        ({"id": "FLATEX_EUR", "size": 2.0, "value": 2.0}, Cash("flatex", "EUR", 2.0)),  # no positionType
        ({"positionType": "CASH", "size": 2.0}, Cash("degiro", None, 2.0)),
    ],
)
def test_cash_rows(doubles, cash_row, expected):
    assert get_portfolio(signed_in(doubles, rows=[cash_row])).cash == (expected,)


# ---------------------------------------------------------------- failures


def test_a_broker_that_is_not_signed_in(doubles):
    with pytest.raises(ConnectionError, match="Not signed in"):
        get_portfolio(BrokerDeGiro())


@pytest.mark.parametrize(
    "method, reply, message",
    [
        ("get_update", None, "did not answer the portfolio request"),
        ("get_update", {}, "carried no portfolio"),
        ("get_products_info", None, "did not answer the product data request"),
        ("get_products_config", None, "did not answer the products configuration request"),
    ],
)
def test_an_unanswered_request_is_a_connection_error(doubles, method, reply, message):
    broker = signed_in(doubles)
    broker.trading_api.replies[method] = reply
    with pytest.raises(ConnectionError, match=message):
        get_portfolio(broker)


def test_an_unanswered_account_request_when_the_base_is_needed(doubles):
    broker = signed_in(doubles, rows=[])
    broker.trading_api.replies["get_account_info"] = None
    with pytest.raises(ConnectionError, match="account information"):
        get_portfolio(broker)
    broker.trading_api.replies["get_account_info"] = {"data": {}}
    assert get_portfolio(broker).base_currency is None


# ---------------------------------------------------------------- Yahoo symbols


@pytest.mark.parametrize(
    "symbol, mic, country, isin, expected",
    [
        ("AAPL", "XNAS", "US", None, "AAPL"),
        ("BRK.B", "XNYS", "US", None, "BRK-B"),
        ("BF B", "XNYS", "US", None, "BF-B"),
        ("GOOGL", None, "US", None, "GOOGL"),  # a US exchange without a MIC code
        ("BRK.AB", "XNYS", "US", None, "BRK.AB"),  # not one class letter
        ("VOLV B", "XSTO", "SE", None, "VOLV-B.ST"),
        ("NOVO B", "XCSE", "DK", None, "NOVO-B.CO"),
        ("700", "XHKG", "HK", None, "0700.HK"),
        (700, "XHKG", "HK", None, "0700.HK"),  # a symbol that came as a number
        ("00005", "XHKG", "HK", None, "0005.HK"),
        ("9988", "XHKG", "HK", None, "9988.HK"),
        ("RR.", "XLON", "GB", None, "RR.L"),
        ("BT.A", "XLON", "GB", None, "BT-A.L"),
        ("SHEL", "XLON", "GB", None, "SHEL.L"),
        ("ASML", "XAMS", "NL", "NL0010273215", "ASML.AS"),
        ("TL0", "XGAT", "DE", None, None),  # Tradegate: no Yahoo suffix
        ("ABC", "XXXX", "NL", None, None),  # an unknown market
        ("ABC", None, "NL", None, None),  # an exchange without a MIC code
        (None, "XAMS", "NL", None, None),
        ("", "XAMS", "NL", None, None),
        ("NL0010273215", "XAMS", "NL", "NL0010273215", None),
    ],
)
def test_yahoo_symbol(symbol, mic, country, isin, expected):
    assert yahoo_symbol(symbol, mic, country, isin) == expected


# ---------------------------------------------------------------- stubs


def test_inline_types_check_strictly_and_type_a_strict_caller(tmp_path):
    import subprocess
    import sys
    import textwrap

    source = pathlib.Path(__file__).resolve().parents[1] / "python" / "trevani" / "portfolio.py"

    def run(*args):
        return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True,
                              timeout=300, cwd=tmp_path)

    # The module carries its own types (no stub beside it).
    result = run("mypy", "--strict", "--follow-imports=silent", "--cache-dir",
                 str(tmp_path / "module-cache"), str(source))
    assert result.returncode == 0, result.stdout + result.stderr
    program = tmp_path / "caller.py"
    program.write_text(textwrap.dedent(
        """\
        from trevani.orlamo import BrokerDeGiro
        from trevani.portfolio import get_portfolio, yahoo_symbol

        view = get_portfolio(BrokerDeGiro())
        first = view.positions[0]
        value: float | None = first.value
        symbol: str | None = yahoo_symbol("ASML", "XAMS", "NL")
        data = view.to_dict()
        amount: float | None = data["cash"][0]["amount"]
        wrong: str = first.quantity
        data["positions"][0]["no_such_key"]
        first.value = 1.0
        """))
    result = run("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(program))
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == [10, 11, 12], result.stdout
