"""trevani.history with recording doubles in place of the DEGIRO client.

The module looks its clock, sleep, today's date, the connector's urls module
and ProductsInfo message up at each use, so rebinding them takes the
connector and the wall clock out: no test here sleeps or opens a socket. The
fake client session answers GETs from an in-memory account, window by
window, as DEGIRO's report endpoints do.
"""

import datetime as dt
import json
import traceback
import types

import pytest
import requests

import trevani.history as history
from trevani.history import (
    DESCRIPTIONS,
    LANGUAGES,
    TEXT_KINDS,
    CashMovement,
    History,
    Kind,
    Trade,
    classify,
    description_for,
    description_kind,
    descriptions,
    get_history,
)

SECRET = "SESSION-5f3a9c2e-DO-NOT-SHOW"
ACCOUNT = 31041987
TODAY = dt.date(2024, 6, 30)
HOST = "http://127.0.0.1:18123"
TRANSACTIONS_URL = HOST + "/portfolio-reports/secure/v4/transactions"
OVERVIEW_URL = HOST + "/portfolio-reports/secure/v6/accountoverview"

EXCHANGES = [
    {"id": 200, "name": "Euronext Amsterdam", "country": "NL", "micCode": "XAMS"},
    {"id": 663, "name": "NASDAQ", "country": "US", "micCode": "XNAS"},
]
PRODUCTS = {
    "332112": {"id": "332112", "isin": "US5949181045", "symbol": "MSFT", "name": "Microsoft Corp",
               "currency": "USD", "exchangeId": "663", "productType": "STOCK"},
    "4586985": {"id": "4586985", "isin": "IE00B3RBWM25", "symbol": "VWRL",
                "name": "Vanguard FTSE All-World", "currency": "EUR", "exchangeId": "200",
                "productType": "ETF"},
}


# ---------------------------------------------------------------- the doubles


class Clock:
    """A clock that only sleeping moves (and, if asked, each request)."""

    def __init__(self, request_seconds=0.0):
        self.now = 1000.0
        self.sleeps = []
        self.request_seconds = request_seconds

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        assert seconds > 0
        self.sleeps.append(seconds)
        self.now += seconds

    def spend(self):
        self.now += self.request_seconds


class Reply:
    def __init__(self, status, body):
        self.status_code = status
        self.body = body

    def json(self):
        if isinstance(self.body, str):
            return json.loads(self.body)
        return self.body


def in_window(row, start, end):
    """A row without a date is given in every window (de-duplication keeps one)."""
    return "date" not in row or start <= dt.date.fromisoformat(row["date"][:10]) <= end


class Session:
    """The client's requests.Session: records each GET (and when it started)
    and answers from the account's rows inside the asked window."""

    def __init__(self, account, clock, log):
        self.account, self.clock, self.log = account, clock, log
        self.in_flight = 0
        self.counts = {}  # path -> requests so far
        self.faults = {}  # (path, window number) -> Reply or exception

    def get(self, url, params=None, **kwargs):
        assert self.in_flight == 0, "two requests in flight"
        self.in_flight += 1
        try:
            self.log.append(("GET", url, dict(params), self.clock.now))
            self.clock.spend()
            path = url.rsplit("/", 1)[-1]
            self.counts[path] = number = self.counts.get(path, 0) + 1
            fault = self.faults.get((path, number))
            if isinstance(fault, BaseException):
                raise fault
            if fault is not None:
                return fault
            start = dt.datetime.strptime(params["fromDate"], "%d/%m/%Y").date()
            end = dt.datetime.strptime(params["toDate"], "%d/%m/%Y").date()
            if url.endswith("/transactions"):
                rows = [r for r in self.account["transactions"] if in_window(r, start, end)]
                return Reply(200, {"data": rows})
            rows = [r for r in self.account["movements"] if in_window(r, start, end)]
            return Reply(200, {"data": {"cashMovements": rows}})
        finally:
            self.in_flight -= 1


class Api:
    """The connector's trading API: the stores get_history reads, and the
    three connector calls it makes, each recorded."""

    def __init__(self, account, clock, log, session_id=SECRET):
        self.log, self.clock, self.account = log, clock, account
        self.connection_storage = types.SimpleNamespace(session_id=session_id)
        self.credentials = types.SimpleNamespace(int_account=ACCOUNT)
        self.session_storage = types.SimpleNamespace(session=Session(account, clock, log))
        self.replies = {}

    def _call(self, name, normal, **kwargs):
        self.log.append((name, kwargs, self.clock.now))
        self.clock.spend()
        return self.replies[name] if name in self.replies else normal

    def get_account_info(self):
        return self._call("get_account_info", {"data": {"baseCurrency": "EUR", "clientId": 1}})

    def get_products_info(self, request, raw=False):
        asked = list(request.products)
        found = {str(i): self.account["products"][str(i)] for i in asked
                 if str(i) in self.account["products"]}
        return self._call("get_products_info", {"data": found}, ids=asked, raw=raw)

    def get_products_config(self, raw=False):
        return self._call("get_products_config", {"exchanges": EXCHANGES}, raw=raw)


class ProductsInfo:
    class Request:
        def __init__(self):
            self.products = []


def trade_row(tid, date, product_id=332112, **fields):
    row = {"id": tid, "productId": product_id, "date": date, "buysell": "B", "price": 10.0,
           "quantity": 2.0, "total": -20.0, "orderTypeId": 0, "counterParty": "MK",
           "transfered": False, "fxRate": 1.0, "totalInBaseCurrency": -20.0,
           "feeInBaseCurrency": -1.0, "totalPlusFeeInBaseCurrency": -21.0,
           "transactionTypeId": 0, "tradingVenue": "XAMS"}
    row.update(fields)
    return row


def movement_row(mid, date, description, change=1.0, **fields):
    row = {"id": mid, "date": date, "valueDate": date, "description": description,
           "currency": "EUR", "type": "CASH_TRANSACTION", "change": change,
           "balance": {"unsettledCash": 0.0, "flatexCash": 0.0, "cashFund": [], "total": 10.0}}
    row.update(fields)
    return row


def small_account():
    return {
        "transactions": [
            trade_row(501, "2024-02-01T10:00:00+01:00"),
            trade_row(502, "2024-05-02T15:30:00+02:00", product_id=4586985, buysell="S",
                      quantity=-3.0, total=30.0),
        ],
        "movements": [
            movement_row(901, "2024-02-01T10:00:00+01:00", "Koop 2 @ 10 USD", -20.0,
                         productId=332112, orderId="aaa-1", type="TRANSACTION"),
            movement_row(902, "2024-03-15T07:00:00+01:00", "Dividend", 4.0, productId=332112),
            movement_row(903, "2024-03-15T07:00:00+01:00", "Dividendbelasting", -0.6,
                         productId=332112),
            movement_row(904, "2024-06-29T09:00:00+02:00", "iDEAL storting", 500.0),
        ],
        "products": dict(PRODUCTS),
    }


@pytest.fixture
def setup(monkeypatch):
    """Rebinds the module's globals; gives a function that builds a signed-in
    broker on an account, and what the doubles recorded."""
    clock = Clock()
    log = []
    monkeypatch.setattr(history, "_clock", clock.monotonic)
    monkeypatch.setattr(history, "_sleep", clock.sleep)
    monkeypatch.setattr(history, "_today", lambda: TODAY)
    monkeypatch.setattr(history, "ProductsInfo", ProductsInfo)
    monkeypatch.setattr(history, "urls", types.SimpleNamespace(
        TRANSACTIONS_HISTORY=HOST + "/reporting/secure/v4/transactions",
        ACCOUNT_OVERVIEW=HOST + "/reporting/secure/v6/accountoverview",
    ))

    def broker(account=None, **kwargs):
        api = Api(account if account is not None else small_account(), clock, log, **kwargs)
        return types.SimpleNamespace(trading_api=api, int_account=ACCOUNT)

    return types.SimpleNamespace(broker=broker, clock=clock, log=log)


def gets(log):
    return [entry for entry in log if entry[0] == "GET"]


def windows_asked(log):
    """The windows of the transactions requests, as dates."""
    return [
        (dt.datetime.strptime(p["fromDate"], "%d/%m/%Y").date(),
         dt.datetime.strptime(p["toDate"], "%d/%m/%Y").date())
        for _, url, p, _ in gets(log) if url == TRANSACTIONS_URL
    ]


# ---------------------------------------------------------------- requests


def test_the_requests_of_one_window_and_the_calls_after_them(setup):
    result = get_history(setup.broker(), dt.date(2024, 4, 1), dt.date(2024, 6, 29))
    assert isinstance(result, History)
    common = {"fromDate": "01/04/2024", "toDate": "29/06/2024", "intAccount": ACCOUNT,
              "sessionId": SECRET}
    assert [entry[:-1] for entry in setup.log] == [
        ("GET", TRANSACTIONS_URL, {**common, "groupTransactionsByOrder": "false"}),
        ("GET", OVERVIEW_URL, common),
        ("get_account_info", {}),
        ("get_products_info", {"ids": [4586985], "raw": True}),
        ("get_products_config", {"raw": True}),
    ]
    assert not any("/reporting/" in entry[1] for entry in gets(setup.log))


@pytest.mark.parametrize(
    "since, until, count",
    [
        (dt.date(2024, 6, 30), dt.date(2024, 6, 30), 1),  # one day
        (dt.date(2024, 4, 2), dt.date(2024, 6, 30), 1),  # exactly 90 days
        (dt.date(2024, 4, 1), dt.date(2024, 6, 30), 2),  # 91 days
        (dt.date(2024, 1, 1), dt.date(2024, 6, 30), 3),
        (dt.date(2014, 6, 30), dt.date(2024, 6, 30), 41),  # ten years
    ],
)
def test_the_range_is_read_in_consecutive_windows_of_at_most_90_days(setup, since, until, count):
    get_history(setup.broker(), since, until)
    windows = windows_asked(setup.log)
    assert len(windows) == count == len(gets(setup.log)) // 2
    assert windows[0][0] == since and windows[-1][1] == until
    for (start, end), following in zip(windows, windows[1:] + [None]):
        assert start <= end and (end - start).days + 1 <= history.WINDOW_DAYS
        if following is not None:
            assert following[0] == end + dt.timedelta(days=1)
    # Each window asks both reports, the transactions first.
    urls = [url for _, url, _, _ in gets(setup.log)]
    assert urls == [TRANSACTIONS_URL, OVERVIEW_URL] * count


def test_the_window_size_is_the_one_constant(setup, monkeypatch):
    monkeypatch.setattr(history, "WINDOW_DAYS", 10)
    get_history(setup.broker(), dt.date(2024, 6, 1), dt.date(2024, 6, 30))
    assert [(s.day, e.day) for s, e in windows_asked(setup.log)] == [(1, 10), (11, 20), (21, 30)]


@pytest.mark.parametrize(
    "until, since",
    [
        (None, dt.date(2014, 6, 30)),  # until: today
        (dt.date(2024, 2, 29), dt.date(2014, 2, 28)),
        (dt.date(2020, 1, 15), dt.date(2010, 1, 15)),
    ],
)
def test_since_defaults_to_ten_years_before_until(setup, until, since):
    result = get_history(setup.broker(), until=until)
    assert (result.since, result.until) == (since, until or TODAY)
    assert windows_asked(setup.log)[0][0] == since
    # DEGIRO's client details carry no opening date: they are not asked.
    assert not any("client" in str(entry[:2]) for entry in setup.log)


def test_the_report_urls_follow_the_connector_constants_at_each_call(setup):
    broker = setup.broker()
    history.urls.TRANSACTIONS_HISTORY = "https://127.0.0.1:9/reporting/secure/v4/transactions"
    history.urls.ACCOUNT_OVERVIEW = "https://127.0.0.1:9/reporting/secure/v6/accountoverview"
    get_history(broker, TODAY, TODAY)
    assert [url for _, url, _, _ in gets(setup.log)] == [
        "https://127.0.0.1:9/portfolio-reports/secure/v4/transactions",
        "https://127.0.0.1:9/portfolio-reports/secure/v6/accountoverview",
    ]


def test_requests_go_through_the_brokers_own_session(setup):
    broker = setup.broker()
    session = broker.trading_api.session_storage.session
    get_history(broker, TODAY, TODAY)
    assert len(gets(session.log)) == 2  # the session's own log


# ---------------------------------------------------------------- rate and progress


def request_starts(log):
    return [entry[-1] for entry in log]


@pytest.mark.parametrize("request_seconds", [0.0, 0.05, 0.5])
def test_at_most_five_requests_in_any_second(setup, request_seconds):
    setup.clock.request_seconds = request_seconds
    get_history(setup.broker(), dt.date(2019, 1, 1), dt.date(2024, 6, 30))
    starts = request_starts(setup.log)
    assert len(starts) == 2 * 23 + 3  # 2008 days: 23 windows
    # Any six consecutive starts span at least a second: no second holds six.
    assert all(b - a >= 1.0 - 1e-9 for a, b in zip(starts, starts[5:]))
    if request_seconds >= 0.2:
        assert setup.clock.sleeps == []  # slow answers need no waiting
    else:
        # Requests that take no time are spaced, and the waits are no longer than needed.
        assert all(b - a == pytest.approx(0.2) for a, b in zip(starts, starts[1:]))


def test_progress_after_each_request(setup):
    calls = []
    get_history(setup.broker(), dt.date(2024, 1, 1), dt.date(2024, 6, 30),
                progress=lambda done, total: calls.append((done, total)))
    requests_made = len(setup.log)
    assert requests_made == 3 * 2 + 1 + 2
    assert [done for done, _ in calls] == list(range(1, requests_made + 1))
    # The windows' requests and the account information are known at the start;
    # the product requests join the total once the rows are in.
    assert [total for _, total in calls] == [7] * 7 + [9] * 2


def test_progress_must_be_callable(setup):
    with pytest.raises(TypeError, match="progress"):
        get_history(setup.broker(), progress=5)
    assert setup.log == []


# ---------------------------------------------------------------- rows


def test_rows_are_deduplicated_by_id_and_sorted_by_date_then_id(setup):
    account = small_account()
    # Three windows: Jan 1 - Mar 30, Mar 31 - Jun 28, Jun 29 - Jun 30.
    late = movement_row(950, "2024-03-30T23:30:00+01:00", "Dividend", 1.0)
    same_instant = movement_row(949, "2024-03-30T22:30:00+00:00", "Dividendbelasting", -0.1)
    account["movements"] += [
        late,
        # DEGIRO giving a row again in the next window: kept once, the first copy.
        dict(late, date="2024-03-31T00:10:00+02:00", description="changed"),
        same_instant,
        # Rows without a real id are never merged, even when equal.
        movement_row(0, "2024-04-02T10:00:00+02:00", "Flatex Interest", -0.5),
        movement_row(0, "2024-04-02T10:00:00+02:00", "Flatex Interest", -0.5),
        {k: v for k, v in movement_row(1, "2024-04-02T10:00:00+02:00", "Flatex Interest",
                                       -0.5).items() if k != "id"},
        {k: v for k, v in movement_row(1, "2024-04-02T10:00:00+02:00", "Flatex Interest",
                                       -0.5).items() if k != "id"},
        # An earlier time in another offset sorts first.
        movement_row(960, "2024-05-01T10:00:00+02:00", "Dividend", 2.0),
        movement_row(961, "2024-05-01T09:30:00+00:00", "Dividend", 2.0),
    ]
    account["transactions"] += [
        trade_row(500, "2024-05-02T15:30:00+02:00"),  # same time as 502, lower id
        trade_row(502, "2024-06-29T12:00:00+02:00"),  # a second 502: dropped
        # Without an id: both kept, after the rows of the same instant that have one.
        {k: v for k, v in trade_row(0, "2024-05-02T15:30:00+02:00").items() if k != "id"},
        trade_row(0, "2024-05-02T13:30:00+00:00"),
    ]
    with pytest.warns(UserWarning) as caught:
        result = get_history(setup.broker(account), dt.date(2024, 1, 1), dt.date(2024, 6, 30))
    # The copies that differ are named; the equal ones pass without a word.
    assert sorted(str(w.message) for w in caught) == [
        "DEGIRO gave the cash movement 950 twice with different content: the first is kept",
        "DEGIRO gave the transaction 502 twice with different content: the first is kept"]
    assert [t.id for t in result.trades] == [501, 500, 502, None, None]
    assert [m.id for m in result.cash_movements] == [
        901, 902, 903, 949, 950, None, None, None, None, 960, 961, 904]
    # 949 (22:30 UTC) and 950 (23:30 +01:00) are one instant: the id decides.
    by_id = {m.id: m for m in result.cash_movements}
    assert by_id[950].description == "Dividend"
    assert by_id[950].date == dt.datetime(2024, 3, 30, 23, 30,
                                          tzinfo=dt.timezone(dt.timedelta(hours=1)))


def test_a_trade_from_a_full_degiro_row(setup):
    account = small_account()
    account["transactions"] = [trade_row(
        7001, "2024-06-03T15:31:02+02:00", product_id=332112, buysell="S", price=420.5,
        quantity=-3.0, total=1261.5, fxRate=1.0817, totalInBaseCurrency=1166.22,
        feeInBaseCurrency=-2.0, autoFxFeeInBaseCurrency=-2.92, totalPlusFeeInBaseCurrency=1164.22,
        totalPlusAllFeesInBaseCurrency=1161.3, tradingVenue="XNAS", transactionTypeId=0,
        executingEntityId="549300ABC")]
    trade, = get_history(setup.broker(account), dt.date(2024, 6, 1), TODAY).trades
    assert trade == Trade(
        id=7001, date=dt.datetime(2024, 6, 3, 15, 31, 2, tzinfo=dt.timezone(dt.timedelta(hours=2))),
        product_id=332112, side="SELL", quantity=3.0, price=420.5, venue="XNAS", fx_rate=1.0817,
        transaction_type=0, isin="US5949181045", symbol="MSFT", yahoo_symbol="MSFT",
        name="Microsoft Corp", product_type="STOCK", currency="USD", total=1261.5,
        total_base=1166.22, fee_base=-2.0, autofx_fee_base=-2.92, total_with_fees_base=1161.3,
        total_plus_fee_base=1164.22)
    assert trade.is_trade


def test_trade_fields_degiro_leaves_out_are_none(setup):
    account = small_account()
    account["transactions"] = [
        # A split leg: transactionTypeId 101, no fees, a product DEGIRO's data lacks.
        {"id": 7002, "productId": 999, "date": "2024-06-10T00:00:00+02:00", "buysell": "B",
         "quantity": 30.0, "price": 14.1, "transactionTypeId": 101, "totalPlusFeeInBaseCurrency": 0.0},
        # Nothing but an id.
        {"id": 7003},
    ]
    first, second = get_history(setup.broker(account), dt.date(2024, 6, 1), TODAY).trades
    assert (first.transaction_type, first.is_trade, first.side, first.quantity) == (101, False, "BUY", 30.0)
    # Without the all-fees total, that total stays unknown; DEGIRO's total
    # with its fee alone keeps its own name.
    assert (first.total_with_fees_base, first.total_plus_fee_base) == (None, 0.0)
    assert (first.isin, first.name, first.currency, first.yahoo_symbol) == (None,) * 4
    assert all(getattr(second, name) is None for name in Trade.__slots__ if name != "id")


def test_a_cash_movement_from_a_degiro_row(setup):
    account = small_account()
    account["movements"] = [
        movement_row(5, "2024-06-04T07:40:00+02:00", "Dividendbelasting", -0.53, currency="USD",
                     valueDate="2024-06-03T23:59:59+02:00", productId=4586985,
                     balance={"unsettledCash": 0, "flatexCash": 0, "cashFund": [], "total": 12.5}),
        {"id": 6, "date": "2024-06-05T09:00:00+02:00", "type": "PAYMENT", "currency": "EUR",
         "description": "Storting mislukt; IDEAL@5.000 EUR", "change": None},
    ]
    tax, failed = get_history(setup.broker(account), dt.date(2024, 6, 1), TODAY).cash_movements
    assert tax == CashMovement(
        id=5, date=dt.datetime(2024, 6, 4, 7, 40, tzinfo=dt.timezone(dt.timedelta(hours=2))),
        value_date=dt.datetime(2024, 6, 3, 23, 59, 59, tzinfo=dt.timezone(dt.timedelta(hours=2))),
        amount=-0.53, currency="USD", balance=12.5, product_id=4586985, isin="IE00B3RBWM25",
        name="Vanguard FTSE All-World", order_id=None, description="Dividendbelasting",
        kind=Kind.DIVIDEND_TAX, fx_rate=None, type="CASH_TRANSACTION")
    assert (failed.amount, failed.balance, failed.value_date, failed.kind, failed.type) == (
        None, None, None, Kind.OTHER, "PAYMENT")


def test_to_dict_is_json_ready(setup):
    result = get_history(setup.broker(), dt.date(2024, 1, 1), TODAY)
    data = json.loads(json.dumps(result.to_dict()))
    assert (data["base_currency"], data["since"], data["until"]) == ("EUR", "2024-01-01", "2024-06-30")
    assert data["trades"][0]["date"] == "2024-02-01T10:00:00+01:00"
    assert [m["kind"] for m in data["cash_movements"]] == ["TRADE", "DIVIDEND", "DIVIDEND_TAX", "DEPOSIT"]


# ---------------------------------------------------------------- products


def test_products_are_joined_in_requests_of_a_thousand(setup):
    account = small_account()
    ids = [10_000 + n for n in range(2345)]
    account["transactions"] = [
        trade_row(n + 1, f"2024-06-{1 + n % 28:02d}T10:00:00+02:00", product_id=pid)
        for n, pid in enumerate(ids)
    ]
    # Movements name some of the same products and two of their own.
    account["movements"] = [
        movement_row(1, "2024-06-02T10:00:00+02:00", "Dividend", 1.0, productId=ids[5]),
        movement_row(2, "2024-06-02T10:00:00+02:00", "Dividend", 1.0, productId=4586985),
        movement_row(3, "2024-06-02T10:00:00+02:00", "Dividend", 1.0, productId=332112),
    ]
    # An id beyond DEGIRO's 32-bit product ids is never asked for.
    account["transactions"].append(trade_row(9999, "2024-06-03T10:00:00+02:00", product_id=2**31))
    account["products"].update({str(pid): {"isin": f"NL{pid:010d}", "symbol": f"S{pid}",
                                           "name": f"Product {pid}", "currency": "EUR",
                                           "exchangeId": "200"} for pid in ids})
    result = get_history(setup.broker(account), dt.date(2024, 6, 1), TODAY)
    asked = [entry[1]["ids"] for entry in setup.log if entry[0] == "get_products_info"]
    assert [len(batch) for batch in asked] == [1000, 1000, 347]
    # Each product once, in the order first seen: the trades', then the movements' own.
    assert sum(asked, []) == sorted(ids) + [4586985, 332112]
    assert [entry[0] for entry in setup.log].count("get_products_config") == 1
    by_product = {t.product_id: t for t in result.trades}
    assert (by_product[2**31].isin, by_product[2**31].name) == (None, None)
    assert (by_product[ids[7]].isin, by_product[ids[7]].yahoo_symbol) == (
        f"NL{ids[7]:010d}", f"S{ids[7]}.AS")
    assert [(m.isin, m.name) for m in result.cash_movements] == [
        (f"NL{ids[5]:010d}", f"Product {ids[5]}"),
        ("IE00B3RBWM25", "Vanguard FTSE All-World"),
        ("US5949181045", "Microsoft Corp"),
    ]


def test_no_product_requests_for_a_history_without_products(setup):
    account = {"transactions": [], "products": {},
               "movements": [movement_row(1, "2024-06-02T10:00:00+02:00", "iDEAL storting", 50.0)]}
    result = get_history(setup.broker(account), dt.date(2024, 6, 1), TODAY)
    assert [entry[0] for entry in setup.log] == ["GET", "GET", "get_account_info"]
    assert result.trades == () and result.cash_movements[0].kind is Kind.DEPOSIT


# ---------------------------------------------------------------- errors


def failing(setup, fault_key, fault):
    broker = setup.broker()
    broker.trading_api.session_storage.session.faults[fault_key] = fault
    return broker


WINDOW_FAULTS = [
    (("accountoverview", 3), Reply(502, {"message": "bad gateway"}), "HTTP 502"),
    (("transactions", 2), Reply(500, "<html>oops</html>"), "HTTP 500"),
    (("accountoverview", 2), Reply(429, {}), "too many requests"),
    (("transactions", 1), Reply(200, "not json"), "not understood"),
    (("accountoverview", 1), Reply(200, {"data": "nothing"}), "carried no rows"),
    (("transactions", 3), Reply(200, {"data": {"rows": []}}), "carried no rows"),
    (("transactions", 2), requests.ConnectionError(
        f"HTTPConnectionPool: Max retries exceeded with url: /x?sessionId={SECRET}"),
     "could not be reached"),
    (("accountoverview", 2), requests.ReadTimeout(f"read timed out: /x?sessionId={SECRET}"),
     "did not answer in time"),
    # HTTP 200 with DEGIRO's errors and no data: a refusal, not an empty window.
    (("transactions", 2), Reply(200, {"errors": [{"text": "Internal error"}]}),
     "with an error (Internal error)"),
    (("accountoverview", 3), Reply(200, {"errors": [{"code": 7}]}), "with an error"),
    (("accountoverview", 2), Reply(200, {"errors": [{"text": f"bad session {SECRET}"}]}),
     "with an error: no history"),
]


@pytest.mark.parametrize("key, fault, said", WINDOW_FAULTS)
def test_a_failing_window_raises_naming_it_and_stops(setup, key, fault, said):
    with pytest.raises(ConnectionError) as caught:
        get_history(failing(setup, key, fault), dt.date(2024, 1, 1), TODAY)
    windows = ["2024-01-01 to 2024-03-30", "2024-03-31 to 2024-06-28", "2024-06-29 to 2024-06-30"]
    text = str(caught.value)
    assert said in text and windows[key[1] - 1] in text
    assert "transactions" in text if key[0] == "transactions" else "account overview" in text
    assert SECRET not in "".join(traceback.format_exception(caught.value))
    # Nothing after the failing request.
    urls = [url.rsplit("/", 1)[-1] for _, url, _, _ in gets(setup.log)]
    assert urls[-1] == key[0] and urls.count(key[0]) == key[1]
    assert not any(entry[0].startswith("get_") for entry in setup.log)


def test_rows_dated_outside_their_window_are_left_out_with_a_warning(setup):
    account = small_account()
    inside = trade_row(601, "2024-02-01T10:00:00+01:00")
    stray = trade_row(602, "2024-05-01T10:00:00+02:00")  # the second window's period
    broker = setup.broker(account)
    broker.trading_api.session_storage.session.faults[("transactions", 1)] = Reply(
        200, {"data": [stray, inside]})
    with pytest.warns(UserWarning, match="for 2024-01-01 to 2024-03-30 held 1 row dated outside"):
        result = get_history(broker, dt.date(2024, 1, 1), TODAY)
    assert 601 in {t.id for t in result.trades} and 602 not in {t.id for t in result.trades}


@pytest.mark.parametrize("path, row, shown", [
    ("transactions", '{"id": 71, "date": "2024-02-01T10:00:00+01:00", "price": NaN}', "nan"),
    ("transactions", '{"id": 72, "date": "2024-02-01T10:00:00+01:00", "total": -Infinity}', "-inf"),
    ("transactions", '{"id": 73, "date": "2024-02-01T10:00:00+01:00", "quantity": "3"}', "'3'"),
    ("accountoverview", '{"id": 74, "date": "2024-02-01T10:00:00+01:00", "change": Infinity}', "inf"),
    ("accountoverview", '{"id": 75, "date": "2024-02-01T10:00:00+01:00", "change": 1,'
     ' "balance": {"total": NaN}}', "nan"),
    ("accountoverview", '{"id": 76, "date": "2024-02-01T10:00:00+01:00", "exchangeRate": true}', "True"),
])
def test_a_number_that_is_no_number_is_an_error_naming_the_row(setup, path, row, shown):
    broker = setup.broker(small_account())
    body = f'{{"data": [{row}]}}' if path == "transactions" else f'{{"data": {{"cashMovements": [{row}]}}}}'
    broker.trading_api.session_storage.session.faults[(path, 1)] = Reply(200, body)
    with pytest.raises(ValueError) as caught:
        get_history(broker, dt.date(2024, 1, 1), TODAY)
    what = "transaction" if path == "transactions" else "cash movement"
    identifier = row.split(",")[0].split(": ")[1]
    assert f"DEGIRO's {what} {identifier} of 2024-02-01T10:00:00+01:00 gives {shown} where" in str(
        caught.value)


def test_a_stalled_window_is_named_in_the_commands_message_too(setup):
    from trevani.cli.signing_in import describe

    stalled = requests.ReadTimeout(f"read timed out: /x?sessionId={SECRET}")
    with pytest.raises(ConnectionError) as caught:
        get_history(failing(setup, ("accountoverview", 2), stalled), dt.date(2024, 1, 1), TODAY)
    assert describe(caught.value, timeout=30) == (
        "DEGIRO did not answer within 30 seconds for the account overview of 2024-03-31 to "
        "2024-06-28: try again later, or pass a larger --timeout")
    assert SECRET not in "".join(traceback.format_exception(caught.value))


@pytest.mark.parametrize("status", [401, 403])
def test_a_session_degiro_no_longer_knows_says_so(setup, status):
    with pytest.raises(ConnectionError, match="no longer knows this session"):
        get_history(failing(setup, ("transactions", 1), Reply(status, {})), TODAY, TODAY)


@pytest.mark.parametrize(
    "call, reply, said",
    [
        ("get_account_info", None, "account information"),
        ("get_products_info", None, "product data"),
        ("get_products_config", None, "products configuration"),
    ],
)
def test_a_failing_connector_call_raises(setup, call, reply, said):
    broker = setup.broker()
    broker.trading_api.replies[call] = reply
    with pytest.raises(ConnectionError, match=said):
        get_history(broker, dt.date(2024, 1, 1), TODAY)


def not_signed_in(setup):
    return types.SimpleNamespace(trading_api=None)


def connection_required(setup):
    broker = setup.broker()
    broker.trading_api.connection_storage = Raising(ConnectionError("Connection required."))
    return broker


def expired(setup):
    broker = setup.broker()
    broker.trading_api.connection_storage = Raising(TimeoutError("Connection has probably expired."))
    return broker


class Raising:
    def __init__(self, error):
        self.error = error

    @property
    def session_id(self):
        raise self.error


@pytest.mark.parametrize(
    "make, said",
    [(not_signed_in, "Not signed in"), (connection_required, "Not signed in"),
     (expired, "session has expired")],
)
def test_without_a_session_nothing_is_sent(setup, make, said):
    with pytest.raises(ConnectionError, match=said):
        get_history(make(setup), TODAY, TODAY)
    assert setup.log == []


@pytest.mark.parametrize(
    "since, until, error, said",
    [
        ("2024-01-01", None, TypeError, "since must be a datetime.date, not str"),
        (None, dt.datetime(2024, 1, 1), TypeError, "until must be a datetime.date, not datetime"),
        (None, 20240101, TypeError, "not int"),
        (dt.date(2024, 7, 1), None, ValueError, r"since \(2024-07-01\) is in the future"),
        (None, dt.date(2024, 7, 1), ValueError, r"until \(2024-07-01\) is in the future"),
        (dt.date(2024, 5, 2), dt.date(2024, 5, 1), ValueError, "is after until"),
    ],
)
def test_bad_dates_raise_before_any_request(setup, since, until, error, said):
    with pytest.raises(error, match=said):
        get_history(setup.broker(), since, until)
    assert setup.log == []


def every_failure(setup):
    """Each way get_history can fail, as (name, zero-argument call)."""
    cases = []
    for key, fault, _ in WINDOW_FAULTS:
        cases.append((f"{key}", lambda key=key, fault=fault: get_history(
            failing(setup, key, fault), dt.date(2024, 1, 1), TODAY)))
    for status in (401, 403):
        cases.append((f"http {status}", lambda status=status: get_history(
            failing(setup, ("transactions", 1), Reply(status, {})), TODAY, TODAY)))
    for call in ("get_account_info", "get_products_info", "get_products_config"):
        def run(call=call):
            broker = setup.broker()
            broker.trading_api.replies[call] = None
            get_history(broker, dt.date(2024, 1, 1), TODAY)
        cases.append((call, run))
    cases.append(("expired", lambda: get_history(expired(setup), TODAY, TODAY)))
    cases.append(("future", lambda: get_history(setup.broker(), None, dt.date(2030, 1, 1))))
    return cases


def test_the_session_id_never_appears_in_any_text(setup):
    for name, run in every_failure(setup):
        with pytest.raises((ConnectionError, ValueError)) as caught:
            run()
        shown = "".join(traceback.format_exception(caught.value))
        assert SECRET not in shown and SECRET not in repr(caught.value), name
        # The error of requests, which names the URL, is not chained.
        assert caught.value.__context__ is None and caught.value.__cause__ is None, name
    result = get_history(setup.broker(), dt.date(2024, 1, 1), TODAY)
    assert SECRET not in json.dumps(result.to_dict()) and SECRET not in repr(result)


# ---------------------------------------------------------------- classification

P, O = {"productId": 332112}, {"orderId": "a1b2c3d4-0000-4000-8000-000000000001"}
FUND = {"type": "CASH_FUND_NAV_CHANGE", "productId": 14660}
SWEEP = {"type": "FLATEX_CASH_SWEEP"}
RATE = {"exchangeRate": 1.0758}

# (language, description as DEGIRO writes it, structure of the row, kind). The
# texts are real statement texts (see the table's sources), with what DEGIRO
# adds to them; for Greek, Swedish, Danish, Finnish, Norwegian and Hungarian
# the native words are the table's expected wording.
CASES = [
    ("en", "Dividend", P, Kind.DIVIDEND),
    ("en", "Dividend Tax", P, Kind.DIVIDEND_TAX),
    ("en", "ADR/GDR Pass-Through Fee", P, Kind.DIVIDEND_FEE),
    ("en", "Interest", {}, Kind.INTEREST),
    ("en", "Flatex Interest Income", {}, Kind.INTEREST),
    ("en", "iDEAL Deposit", {}, Kind.DEPOSIT),
    ("en", "flatex Deposit", {}, Kind.DEPOSIT),
    ("en", "Processed Flatex Withdrawal", {}, Kind.WITHDRAWAL),
    ("en", "Giro Exchange Connection Fee 2022", {}, Kind.FEE),
    ("en", "FX Debit", {}, Kind.FX),
    ("en", "FX Credit", RATE, Kind.FX),
    ("en", "Capital Return", P, Kind.DIVIDEND),  # a return of capital is paid as a dividend
    ("en", "Degiro Cash Sweep Transfer", SWEEP, Kind.CASH_SWEEP),
    ("en", "Spanish Transaction Tax", {**P, **O}, Kind.TRADE),
    ("nl", "Dividend", P, Kind.DIVIDEND),
    ("nl", "Dividendbelasting", P, Kind.DIVIDEND_TAX),
    ("nl", "ADR/GDR Externe Kosten", P, Kind.DIVIDEND_FEE),
    ("nl", "iDEAL storting", {}, Kind.DEPOSIT),
    ("nl", "flatex Storting", {}, Kind.DEPOSIT),
    ("nl", "flatex terugstorting", {}, Kind.WITHDRAWAL),
    ("nl", "Terugstorting", {}, Kind.WITHDRAWAL),
    ("nl", "DEGIRO Aansluitingskosten 2023 (NASDAQ - NDQ)", {}, Kind.FEE),
    ("nl", "Valuta Creditering", {}, Kind.FX),
    ("nl", "Valuta Debitering", {**RATE, **O}, Kind.FX),
    ("nl", "Koop 1 @ 43,68 SEK", {**P, **O}, Kind.TRADE),
    ("nl", "DEGIRO Transactiekosten en/of kosten van derden", {**P, **O}, Kind.TRADE),
    ("nl", "PRODUCTWIJZIGING: Koop 500 @ 0 EUR", P, Kind.CORPORATE_ACTION),
    ("nl", "WIJZIGING ISIN: Koop 12 @ 0 EUR", P, Kind.CORPORATE_ACTION),
    ("nl", "PRODUCTWIJZIGING : Verkoop 12 @ 0 EUR", P, Kind.CORPORATE_ACTION),  # its label decides
    ("nl", "Verkoop 12 @ 0 EUR", P, Kind.TRADE),  # a sale of a product, its order id not given
    ("nl", "Overboeking van uw geldrekening bij flatexDEGIRO Bank 0,27 EUR", SWEEP, Kind.CASH_SWEEP),
    ("nl", "Overboeking naar uw geldrekening bij flatexDEGIRO Bank 1,00 EUR", {}, Kind.CASH_SWEEP),
    ("en", "Transfer to your Cash Account at flatexDEGIRO Bank AG: 3,10 EUR", {}, Kind.CASH_SWEEP),  # its older name
    ("nl", "Conversie geldmarktfonds: Koop 0,000001 @ 9.951,3411 EUR",
     {"type": "CASH_FUND_TRANSACTION"}, Kind.MONEY_MARKET),
    ("nl", "Koersverandering geldmarktfonds (EUR)", FUND, Kind.MONEY_MARKET),
    ("nl", "Storting mislukt; IDEAL@5.000 EUR", {"type": "PAYMENT"}, Kind.OTHER),
    ("de", "Dividende", P, Kind.DIVIDEND),
    ("de", "Dividendensteuer", P, Kind.DIVIDEND_TAX),
    ("de", "ADR/GDR Weitergabegebühr", P, Kind.DIVIDEND_FEE),
    ("de", "Zinsen", {}, Kind.INTEREST),
    ("de", "Zinsen für Leerverkauf", {}, Kind.INTEREST),
    ("de", "SOFORT Einzahlung", {}, Kind.DEPOSIT),
    ("de", "flatex Einzahlung", {}, Kind.DEPOSIT),
    ("de", "Auszahlung", {}, Kind.WITHDRAWAL),
    ("de", "Einrichtung von Handelsmodalitäten 2019 (NASDAQ - NDQ)", {}, Kind.FEE),
    ("de", "SOFORT Zahlungsgebühr", {}, Kind.FEE),
    ("de", "Gebühr für Ausübung/Zuteilung", P, Kind.FEE),
    ("de", "Währungswechsel (Einbuchung)", {}, Kind.FX),
    ("de", "Währungswechsel (Ausbuchung)", RATE, Kind.FX),
    ("de", "Kauf 7 zu je 65,52 EUR (PLOPTTC00011)", {**P, **O}, Kind.TRADE),
    ("de", "Transaktionsgebühr", {**P, **O}, Kind.TRADE),
    ("de", "ISIN-ÄNDERUNG: Verkauf 125 zu je 1,07 EUR (DE000TUAG000)", P, Kind.CORPORATE_ACTION),
    ("de", "Kapitalrückzahlung", P, Kind.DIVIDEND),
    ("de", "Geldmarktfonds Preisänderung (EUR)", FUND, Kind.MONEY_MARKET),
    ("de", "Fondsausschüttung", {"type": "CASH_FUND_TRANSACTION"}, Kind.MONEY_MARKET),
    ("de", "Fondsausschüttung", P, Kind.DIVIDEND),
    ("fr", "Dividende", P, Kind.DIVIDEND),
    ("fr", "Impôts sur dividende", P, Kind.DIVIDEND_TAX),
    ("fr", "Dépôt flatex", {}, Kind.DEPOSIT),
    ("fr", "Versement de fonds", {}, Kind.DEPOSIT),
    ("fr", "Frais de connexion aux places boursières 2021", {}, Kind.FEE),
    ("fr", "Opération de change - Débit", {}, Kind.FX),
    ("fr", "Operation de change - Credit", {}, Kind.FX),
    ("fr", "Achat 71 iShares Core MSCI World UCITS ETF USD (Acc)@112,5 EUR (IE00B4L5Y983)",
     {**P, **O}, Kind.TRADE),
    ("fr", "Frais DEGIRO de courtage et/ou de parties tierces", {**P, **O}, Kind.TRADE),
    ("es", "Dividendo", P, Kind.DIVIDEND),
    ("es", "Retención del dividendo", P, Kind.DIVIDEND_TAX),
    ("es", "Ingreso", {}, Kind.DEPOSIT),
    ("es", "Ingreso Cambio de Divisa", {}, Kind.FX),
    ("es", "Retirada Cambio de Divisa", RATE, Kind.FX),
    ("es", "Interés", {}, Kind.INTEREST),
    ("es", "Rendimiento de capital", P, Kind.DIVIDEND),
    ("es", "Costes de transacción", {**P, **O}, Kind.TRADE),
    ("it", "Dividendo", P, Kind.DIVIDEND),
    ("it", "Ritenuta sul dividendo", P, Kind.DIVIDEND_TAX),
    ("it", "Interesse", {}, Kind.INTEREST),
    ("it", "Deposito flatex", {}, Kind.DEPOSIT),
    ("it", "Prelievo flatex", {}, Kind.WITHDRAWAL),
    ("it", "DEGIRO Costi di connessione 2021 (Xetra - XET)", {}, Kind.FEE),
    ("it", "Credito FX", {}, Kind.FX),
    ("it", "Prelievo FX", {}, Kind.FX),
    ("pt", "Dividendo", P, Kind.DIVIDEND),
    ("pt", "Imposto sobre dividendo", P, Kind.DIVIDEND_TAX),
    ("pt", "Depósito", {}, Kind.DEPOSIT),
    ("pt", "Levantamento de divisa", {}, Kind.FX),
    ("pt", "Crédito de divisa", {}, Kind.FX),
    ("pt", "Compra 48 Vanguard FTSE All-World High Div Yield UCITS USD@64,68 EUR (IE00B8GKDB10)",
     {**P, **O}, Kind.TRADE),
    ("pl", "Dywidenda", P, Kind.DIVIDEND),
    ("pl", "Podatek Dywidendowy", P, Kind.DIVIDEND_TAX),
    ("pl", "Odsetki", {}, Kind.INTEREST),
    ("pl", "Depozyt", {}, Kind.DEPOSIT),
    ("pl", "Wypłata", {}, Kind.WITHDRAWAL),
    ("pl", "FX Withdrawal", {}, Kind.FX),
    ("pl", "DEGIRO Exchange Connection Fee", {}, Kind.FEE),
    ("pl", "Opłata transakcyjna", {**P, **O}, Kind.TRADE),
    ("cs", "Dividenda", P, Kind.DIVIDEND),
    ("cs", "Daň z dividendy", P, Kind.DIVIDEND_TAX),
    ("cs", "Vklad", {}, Kind.DEPOSIT),
    ("cs", "DEGIRO poplatek za Obchodování na zahraničních burzách 2023 (Euronext Amsterdam - EAM)",
     {}, Kind.FEE),
    ("cs", "FX vyúčtování konverze měny", {}, Kind.FX),
    ("el", "Μέρισμα", P, Kind.DIVIDEND),
    ("el", "Φόρος μερίσματος", P, Kind.DIVIDEND_TAX),
    ("el", "ΦΌΡΟΣ ΜΕΡΊΣΜΑΤΟΣ", P, Kind.DIVIDEND_TAX),
    ("el", "Κατάθεση", {}, Kind.DEPOSIT),
    ("sv", "Utdelning", P, Kind.DIVIDEND),
    ("sv", "Utdelningsskatt", P, Kind.DIVIDEND_TAX),
    ("sv", "Insättning", {}, Kind.DEPOSIT),
    ("da", "Udbytte", P, Kind.DIVIDEND),
    ("da", "Udbytteskat", P, Kind.DIVIDEND_TAX),
    ("da", "Udbetaling", {}, Kind.WITHDRAWAL),
    ("fi", "Osinko", P, Kind.DIVIDEND),
    ("fi", "Osinkovero", P, Kind.DIVIDEND_TAX),
    ("fi", "Korko", {}, Kind.INTEREST),
    ("no", "Utbytte", P, Kind.DIVIDEND),
    ("no", "Utbytteskatt", P, Kind.DIVIDEND_TAX),
    ("no", "Uttak", {}, Kind.WITHDRAWAL),
    ("hu", "Osztalék", P, Kind.DIVIDEND),
    ("hu", "Osztalékadó", P, Kind.DIVIDEND_TAX),
    ("hu", "Befizetés", {}, Kind.DEPOSIT),
]


@pytest.mark.parametrize("language, description, structure, kind", CASES,
                         ids=[f"{c[0]}-{c[1][:30]}" for c in CASES])
def test_classification(language, description, structure, kind):
    row = {"id": 1, "date": "2024-01-02T10:00:00+01:00", "currency": "EUR", "change": -1.5,
           "type": "CASH_TRANSACTION", "description": description, **structure}
    assert classify(row) is kind
    # The history's own pass over the rows decides alike.
    built, = history._movements([row], history._Catalogue({}, ()), {})
    assert built.kind is kind


def test_every_language_has_classification_cases():
    assert {c[0] for c in CASES} == set(LANGUAGES)


@pytest.mark.parametrize(
    "description, structure",
    [
        ("iDEAL Depositing", {}),  # a known text must end where a word ends
        ("Dividends", P),  # near a known text, but not it
        ("Dividenden", P),
        ("Koopsom", P),
        ("Zwrot podatku", P),
        ("Remboursement de frais", {}),
        ("Buy 10 @ 12 EUR", {}),  # a buy with neither order nor product
        ("", {}),
        (None, P),
        (12, {}),
    ],
)
def test_a_text_the_table_does_not_know_is_other(setup, description, structure):
    assert classify({"description": description, **structure}) is Kind.OTHER
    # ... with its description, amount, currency and date as DEGIRO gave them.
    account = {"transactions": [], "products": {}, "movements": [movement_row(
        1, "2024-06-02T10:00:00+02:00", description, -7.25, currency="USD", **structure)]}
    movement, = get_history(setup.broker(account), dt.date(2024, 6, 1), TODAY).cash_movements
    assert (movement.kind, movement.description, movement.amount, movement.currency) == (
        Kind.OTHER, description if isinstance(description, str) else None, -7.25, "USD")
    assert movement.date == dt.datetime(2024, 6, 2, 10, tzinfo=dt.timezone(dt.timedelta(hours=2)))


def test_structure_decides_before_the_text():
    dividend = {"description": "Dividend", "productId": 1}
    assert classify(dividend) is Kind.DIVIDEND
    assert classify({**dividend, "type": "CASH_FUND_TRANSACTION"}) is Kind.MONEY_MARKET
    assert classify({**dividend, "type": "FLATEX_CASH_SWEEP"}) is Kind.CASH_SWEEP
    assert classify({**dividend, "exchangeRate": 1.1}) is Kind.FX
    # An order id does not make an unknown text the order's cost (an order's
    # rows are its currency legs too); a known text keeps its kind.
    assert classify({"description": "Zzyzx levy", "orderId": "x"}) is Kind.OTHER
    assert classify({"description": "Stamp Duty Londres/Dublin", "orderId": "x"}) is Kind.TRADE
    assert classify({**dividend, "orderId": "x"}) is Kind.DIVIDEND
    # Empty markers are no structure.
    assert classify({**dividend, "orderId": "", "exchangeRate": None}) is Kind.DIVIDEND


# ---------------------------------------------------------------- the table


def test_the_table_covers_every_language_with_each_text_kind():
    assert LANGUAGES == ("en", "nl", "de", "fr", "es", "it", "pt", "pl", "cs", "el", "sv", "da",
                         "fi", "no", "hu")
    for language in LANGUAGES:
        for kind in TEXT_KINDS:
            text = description_for(kind, language)
            assert text == descriptions(kind, language)[0]
            assert description_kind(text) is kind, (language, kind, text)


def test_each_text_as_degiro_varies_it_gives_its_own_kind():
    # Case, accents and blanks do not matter; what DEGIRO writes after a
    # complete text does, unless the table names it as a variable part.
    for language, kind, text in DESCRIPTIONS:
        if kind is Kind.TRADE and " " not in text:
            continue  # a verb alone is no trade: "Koop 10 ..." is
        for shown in (text, text.upper(), f"  {text}  ", text.replace(" ", "\u00a0")):
            assert description_kind(shown) is kind, (language, shown)
        if kind not in (Kind.CORPORATE_ACTION, Kind.OTHER):  # labels; texts ending in <REST>
            # (a conversion's word, "FX", "Valuta", decides in a text without digits)
            extra = " Zzyzx 7" if kind is Kind.FX else " Zzyzx"
            assert description_kind(f"{text}{extra}") is None, (language, text)


def test_descriptions_follow_the_table_order():
    for language in LANGUAGES:
        for kind in Kind:
            assert descriptions(kind, language) == tuple(
                t for lang, k, t in DESCRIPTIONS if lang == language and k is kind)
    assert descriptions("DIVIDEND", "de") == ("Dividende", "Fondsausschüttung", "Kapitalrückzahlung")
    with pytest.raises(LookupError):
        description_for(Kind.DIVIDEND, "xx")
    with pytest.raises(ValueError):
        descriptions("NOT_A_KIND", "en")


def test_a_table_giving_one_text_two_kinds_is_refused():
    with pytest.raises(ValueError, match="two kinds"):
        history._build_index([("en", Kind.DIVIDEND, "Dividend"),
                              ("xx", Kind.INTEREST, "DIVIDEND")])


# ---------------------------------------------------------------- on loopback


def test_through_the_real_client_session_on_loopback(degiro_service):
    """The real connector client, signed in to the simulated service: the
    requests go through its session (the sign-in's timeout adapter and the
    connector's headers) to the report paths on the stand-in's host, never
    to an old path; a reply that is not a history is an error naming the
    window, without the session id."""
    from trevani.orlamo import BrokerDeGiro

    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**degiro_service.credentials())
    session_id = broker.trading_api.connection_storage.session_id
    today = dt.date.today()
    try:
        result = get_history(broker, today, today)
    except ConnectionError as error:
        assert f"{today.isoformat()} to {today.isoformat()}" in str(error)
        assert session_id not in "".join(traceback.format_exception(error))
    else:
        assert (result.since, result.until) == (today, today)
    finally:
        broker.trading_api.logout()
    reports = [r for r in degiro_service.received if r.path.startswith("/portfolio-reports/")]
    assert reports[0].method == "GET"
    assert reports[0].path == "/portfolio-reports/secure/v4/transactions"
    assert reports[0].query == {
        "fromDate": today.strftime("%d/%m/%Y"), "toDate": today.strftime("%d/%m/%Y"),
        "intAccount": str(broker.int_account), "sessionId": degiro_service.session_label(session_id),
        "groupTransactionsByOrder": "false",
    }
    assert not any(r.path.startswith("/reporting/") for r in degiro_service.received)


# ---------------------------------------------------------------- types


def test_the_module_checks_strictly(tmp_path):
    import pathlib
    import subprocess
    import sys

    source = pathlib.Path(__file__).resolve().parents[1] / "python" / "trevani" / "history"
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir",
         str(tmp_path / "cache"), str(source)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_order_id_and_the_conversion_rate_are_kept(setup):
    account = small_account()
    account["transactions"] = [trade_row(1, "2024-06-04T15:30:00+02:00", orderId="8c1e-42"),
                               trade_row(2, "2024-06-04T15:31:00+02:00")]
    account["movements"] = [
        movement_row(5, "2024-06-04T15:30:00+02:00", "Valuta Creditering", 21.5, currency="USD",
                     orderId="8c1e-42", exchangeRate=1.0758),
        movement_row(6, "2024-06-04T15:30:00+02:00", "Valuta Debitering", -20.0, orderId="8c1e-42")]
    history = get_history(setup.broker(account), dt.date(2024, 6, 1), TODAY)
    assert [t.order_id for t in history.trades] == ["8c1e-42", None]
    # Both legs of the order's conversion are FX; the rate is on the foreign one.
    assert [(m.fx_rate, m.kind) for m in history.cash_movements] == [(1.0758, Kind.FX), (None, Kind.FX)]
    assert history.cash_movements[0].to_dict()["fx_rate"] == 1.0758
