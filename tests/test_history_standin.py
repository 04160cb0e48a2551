"""The account history read with the real connector client from the
simulated service: the sample history in every language of the table, its
agreement with the portfolio, the windows of a ten-year range, failures,
fills, and the stand-in's own options (language, history_years,
transactions, cash_movements, paced)."""

import datetime as dt
import traceback
from collections import defaultdict
from decimal import Decimal

import pytest
from degiro_connector.trading.api import API
from degiro_connector.trading.models.trading_pb2 import (
    AccountOverview,
    Credentials,
    Order,
    TransactionsHistory,
)
from trevani.testing import simulated_degiro
from trevani.testing._history import SPLIT_TYPE, phrasebook, sample_history
from trevani.testing._portfolio import sample_portfolio

from trevani import errors, history
from trevani.history import Kind, get_history

ASML = 332111


@pytest.fixture(autouse=True)
def no_waiting(monkeypatch):
    """The pacing's waits, recorded instead of slept."""
    waits = []
    monkeypatch.setattr(history, "_sleep", waits.append)
    return waits


def signed_in(service):
    from trevani.orlamo import BrokerDeGiro

    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**service.credentials())
    return broker


def dec(value):
    return Decimal(repr(value))


def sizes(service):
    """Product id -> size, and currency -> cash, of the service's portfolio."""
    products, cash = defaultdict(Decimal), defaultdict(Decimal)
    for row in service.portfolio.positions:
        if row.get("positionType") == "CASH":
            cash[row["id"].rpartition("_")[2]] += dec(row["size"])
        else:
            products[int(row["id"])] += dec(row["size"])
    return products, cash


def unknown_rows(book, day):
    """Movements whose texts the table does not know, whatever their structure."""
    when = dt.datetime(day.year, day.month, day.day, 12, 0, tzinfo=dt.timezone.utc).isoformat()
    base = {"date": when, "valueDate": when, "currency": "EUR", "change": -1.0, "type": "CASH_TRANSACTION",
            "balance": {"unsettledCash": 0.0, "flatexCash": 0.0, "cashFund": 0.0, "total": 0.0}}
    return [
        dict(base, id=9_000_000_001, description="Zzyzx Sonderposten 2023"),
        # A known text as the start of a longer word is not that text.
        dict(base, id=9_000_000_002, description=book.text("dividend") + "xq", productId=ASML),
        # A buy without an order or a product: nothing to tell what it is.
        dict(base, id=9_000_000_003, description=book.text(
            "buy", quantity=3, name="Unknown Corp", price=1, currency="EUR", isin="XX0000000000")),
    ]


# ---------------------------------------------------------------- every language

# DEGIRO's real texts that trevani.history classifies otherwise than the
# real statements show them (meant kind, kind read, start of the text): an
# iDEAL reservation, a deposit by DEGIRO's data, is OTHER to the table until
# the exports net reservations. Every other row must read as it was written.
NOT_YET_CLASSIFIED = {
    (Kind.DEPOSIT, Kind.OTHER): ("Reservation iDEAL",),
}


def misread(meant, read):
    """The rows read as another kind than meant, but for NOT_YET_CLASSIFIED."""
    return {
        number: (kind, read[number], description)
        for number, (kind, description) in meant.items()
        if read[number] is not kind
        and not description.startswith(NOT_YET_CLASSIFIED.get((kind, read[number]), ()))
    }


@pytest.mark.parametrize("language", history.LANGUAGES)
def test_the_sample_in_each_language_reads_as_it_was_written_and_agrees_with_the_portfolio(language):
    with simulated_degiro(language=language, history_years=3) as service:
        sample = service.sample_history
        book = phrasebook(language)
        extra = unknown_rows(book, sample.until - dt.timedelta(days=5))
        service.cash_movements.extend(extra)
        read = get_history(signed_in(service), sample.since)
        held, cash = sizes(service)

    # Every row gets the kind it was written as; unknown texts are OTHER, kept as given.
    read_kinds = {m.id: m.kind for m in read.cash_movements}
    assert set(read_kinds) == set(sample.meant) | {row["id"] for row in extra}
    assert all(read_kinds[row["id"]] is Kind.OTHER for row in extra)
    texts = {row["id"]: row["description"] for row in sample.cash_movements}
    assert misread({n: (k, texts[n]) for n, k in sample.meant.items()}, read_kinds) == {}
    assert [m.description for m in read.cash_movements if m.id in {r["id"] for r in extra}] == [
        r["description"] for r in extra]
    assert set(sample.meant.values()) == {
        Kind.TRADE, Kind.FX, Kind.DIVIDEND, Kind.DIVIDEND_TAX, Kind.INTEREST, Kind.DEPOSIT,
        Kind.WITHDRAWAL, Kind.FEE, Kind.CASH_SWEEP, Kind.CORPORATE_ACTION}

    # Per product, the trades (split legs included) sum to the position's size.
    quantities = defaultdict(Decimal)
    for trade in read.trades:
        quantities[trade.product_id] += dec(trade.quantity) * (1 if trade.side == "BUY" else -1)
    assert quantities == held
    assert [t.transaction_type for t in read.trades].count(SPLIT_TYPE) == 2

    # Dividends, tax and fees sum per currency to the movements' amounts; the cash ends at the portfolio's.
    def sums(rows, kinds):
        found = defaultdict(Decimal)
        for currency, kind, amount in rows:
            if kind in kinds:
                found[currency, kind] += dec(amount)
        return found

    income = {Kind.DIVIDEND, Kind.DIVIDEND_TAX, Kind.FEE, Kind.INTEREST}
    pending = {n for n, kind in sample.meant.items() if read_kinds[n] is not kind}
    written = [(r["currency"], sample.meant[r["id"]], r["change"]) for r in sample.cash_movements
               if "change" in r and r["id"] not in pending]
    assert sums([(m.currency, m.kind, m.amount) for m in read.cash_movements if m.id not in pending],
                income) == sums(written, income)
    assert any(kind is Kind.DIVIDEND_TAX and currency == "USD" for currency, kind in sums(written, income))
    ends = defaultdict(Decimal)
    for movement in read.cash_movements:
        if movement.id not in {r["id"] for r in extra} and movement.amount is not None:
            ends[movement.currency] += dec(movement.amount)
    assert {c: a for c, a in ends.items() if a} == {c: a for c, a in cash.items() if a}


def test_a_trade_is_booked_in_cash_as_degiro_books_it():
    """The cash of each order, in the order DEGIRO writes it (en-1-account.csv,
    nl-1-account.csv): the trade in the product's currency, the order's fee in
    the base currency and, for another currency, AutoFX's base leg (the AutoFX
    fee inside, no rate) and its foreign leg with the rate after that fee, all
    with the product and the order id."""
    with simulated_degiro(language="nl", history_years=3) as service:
        rows = service.cash_movements
        read = get_history(signed_in(service), service.sample_history.since)
    by_order = defaultdict(list)
    for row in rows:
        if row.get("orderId"):
            by_order[row["orderId"]].append(row)
    trades = [t for t in read.trades if t.is_trade]
    assert len(by_order) == len(trades)
    foreign = 0
    for trade, order in zip(trades, by_order.values(), strict=True):
        assert {row["productId"] for row in order} == {trade.product_id}
        first, fee, *legs = order
        assert (first["type"], first["currency"], dec(first["change"])) == (
            "TRANSACTION", trade.currency, dec(trade.total))
        assert (fee["description"], fee["currency"], dec(fee["change"])) == (
            "DEGIRO Transactiekosten en/of kosten van derden", "EUR", dec(trade.fee_base))
        if trade.currency == "EUR":
            assert legs == [] and trade.autofx_fee_base == 0
            continue
        foreign += 1
        base, away = legs
        assert (base["currency"], dec(base["change"])) == (
            "EUR", dec(trade.total_base) + dec(trade.autofx_fee_base))
        assert "exchangeRate" not in base
        assert (away["currency"], dec(away["change"])) == (trade.currency, -dec(trade.total))
        assert away["exchangeRate"] == round(abs(away["change"]) / abs(base["change"]), 4)
        buying = trade.side == "BUY"
        assert (base["description"], away["description"]) == (
            ("Valuta Debitering", "Valuta Creditering") if buying
            else ("Valuta Creditering", "Valuta Debitering"))
        # The foreign currency's cash is back where it was before the order.
        assert away["balance"]["total"] == first["balance"]["total"] - first["change"]
    assert foreign > 5


def test_the_sample_is_the_same_for_the_same_arguments_and_counts_back_from_today():
    day = dt.date(2024, 2, 29)
    first = sample_history(sample_portfolio(), language="de", years=5, today=day)
    again = sample_history(sample_portfolio(), language="de", years=5, today=day)
    english = sample_history(sample_portfolio(), language="en", years=5, today=day)
    assert (first.transactions, first.cash_movements) == (again.transactions, again.cash_movements)
    # Only the texts differ between languages.
    assert first.transactions == english.transactions
    assert [{**r, "description": ""} for r in first.cash_movements] == [
        {**r, "description": ""} for r in english.cash_movements]
    assert first.since == dt.date(2019, 2, 28)
    dates = [dt.date.fromisoformat(r["date"][:10]) for r in (*first.transactions, *first.cash_movements)]
    assert first.since < min(dates) and max(dates) < day
    assert min(dates) < dt.date(2019, 6, 1)  # the history spans its years
    assert len({r["id"] for r in first.cash_movements}) == len(first.cash_movements)


@pytest.mark.parametrize("years", [0, -1, 2.5, True, "3"])
def test_history_years_must_be_whole_years(years):
    with pytest.raises(ValueError, match="history_years"), simulated_degiro(history_years=years):
        pass


def test_an_unknown_language_is_refused():
    with pytest.raises(ValueError, match="unknown language 'xx'"), simulated_degiro(language="xx"):
        pass


# ---------------------------------------------------------------- windows and failures


def windows(service, path):
    return [
        (dt.datetime.strptime(r.query["fromDate"], "%d/%m/%Y").date(),
         dt.datetime.strptime(r.query["toDate"], "%d/%m/%Y").date())
        for r in service.received if r.path == path
    ]


def test_ten_years_are_read_window_by_window_from_the_current_paths_only(no_waiting):
    with simulated_degiro(history_years=10) as service:
        read = get_history(signed_in(service))
        today = dt.date.today()
        asked = windows(service, history.TRANSACTIONS_PATH)
        overview = windows(service, history.ACCOUNT_OVERVIEW_PATH)
        paths = [r.path for r in service.received]
        statuses = {r.status for r in service.received}
        rows = (len(service.transactions), len(service.cash_movements))
    assert asked == overview and len(asked) == 41
    assert asked[0][0] == read.since == service.sample_history.since and asked[-1][1] == today
    for (start, end), (following, _) in zip(asked, asked[1:]):
        assert following == end + dt.timedelta(days=1)
    assert all((end - start).days < history.WINDOW_DAYS for start, end in asked)
    assert not any(path.startswith("/reporting/") for path in paths)
    assert statuses == {200}
    assert (len(read.trades), len(read.cash_movements)) == rows
    # The stand-in is paced like DEGIRO unless it asks not to be.
    assert len(no_waiting) > 40


@pytest.mark.parametrize("paced", [True, False])
def test_a_service_may_ask_not_to_be_paced_and_only_while_it_runs(no_waiting, paced):
    with simulated_degiro(history_years=1, paced=paced) as service:
        get_history(signed_in(service), service.sample_history.since)
        host = service.base_url.partition("//")[2]
        assert (host in history._unpaced_hosts) is not paced
    assert bool(no_waiting) is paced
    assert host not in history._unpaced_hosts


def test_only_a_loopback_host_is_ever_exempt(monkeypatch):
    monkeypatch.setattr(history, "_unpaced_hosts", {"trader.degiro.nl", "127.0.0.1:8000"})
    assert history._is_paced("https://trader.degiro.nl/portfolio-reports/secure/v4/transactions")
    assert not history._is_paced("http://127.0.0.1:8000/portfolio-reports/secure/v4/transactions")
    assert history._is_paced("http://127.0.0.1:8001/portfolio-reports/secure/v4/transactions")


@pytest.mark.parametrize("endpoint", ["transactions", "account_overview"])
def test_a_failing_window_raises_naming_it_and_returns_nothing(endpoint):
    with simulated_degiro(history_years=2) as service:
        broker = signed_in(service)
        session_id = broker.trading_api.connection_storage.session_id
        calls = []

        def progress(done, total):
            calls.append(done)
            if done == 6:  # three windows read: the fourth fails
                service.override(endpoint, 500, {"errors": [{"text": "internal"}]})

        with pytest.raises(ConnectionError) as caught:
            get_history(broker, service.sample_history.since, progress=progress)
        fourth = windows(service, history.TRANSACTIONS_PATH)[3]
    text = str(caught.value)
    assert f"{fourth[0].isoformat()} to {fourth[1].isoformat()}" in text
    assert "HTTP 500" in text and "no history is returned" in text
    assert calls[-1] == (6 if endpoint == "transactions" else 7)
    assert session_id not in "".join(traceback.format_exception(caught.value))


def test_an_expired_session_says_so():
    with simulated_degiro(history_years=1) as service:
        broker = signed_in(service)
        session_id = broker.trading_api.connection_storage.session_id
        service.expire_sessions()
        with pytest.raises(errors.SessionExpired, match="no longer knows this session") as caught:
            get_history(broker, service.sample_history.since)
    assert session_id not in "".join(traceback.format_exception(caught.value))


def test_the_connectors_own_history_calls_reach_the_moved_paths_and_get_502():
    with simulated_degiro(history_years=1) as service:
        api = API(Credentials(**service.credentials()))
        api.connect()
        today = dt.date.today()
        day = TransactionsHistory.Request.Date(year=today.year, month=today.month, day=today.day)
        transactions = api.get_transactions_history(
            request=TransactionsHistory.Request(from_date=day, to_date=day), raw=True)
        overview_day = AccountOverview.Request.Date(year=today.year, month=today.month, day=today.day)
        overview = api.get_account_overview(
            request=AccountOverview.Request(from_date=overview_day, to_date=overview_day), raw=True)
        seen = [(r.endpoint, r.status) for r in service.received if r.path.startswith("/reporting/")]
    assert transactions is None and overview is None
    assert seen == [("old_transactions", 502), ("old_account_overview", 502)]


@pytest.mark.parametrize("query, status", [
    ({"fromDate": "32/01/2024", "toDate": "01/02/2024"}, 400),
    ({"fromDate": "02/02/2024", "toDate": "01/02/2024"}, 400),
    ({"fromDate": "01/02/2024", "toDate": "01/02/2024", "intAccount": "1"}, 403),
    ({"fromDate": "01/02/2024", "toDate": "01/02/2024", "sessionId": "nope"}, 401),
])
def test_the_endpoints_check_the_range_the_account_and_the_session(query, status):
    with simulated_degiro(history_years=1) as service:
        broker = signed_in(service)
        api = broker.trading_api
        params = {"intAccount": str(api.credentials.int_account),
                  "sessionId": api.connection_storage.session_id, **query}
        for path in (history.TRANSACTIONS_PATH, history.ACCOUNT_OVERVIEW_PATH):
            reply = api.session_storage.session.get(service.base_url + path, params=params)
            assert reply.status_code == status


# ---------------------------------------------------------------- the ledger


def place(api, size, product_id=ASML, price=900.0):
    order = Order(action=Order.Action.BUY, order_type=Order.OrderType.LIMIT, price=price,
                  product_id=product_id, size=size, time_type=Order.TimeType.GOOD_TILL_DAY)
    checked = api.check_order(order=order, raw=True)
    placed = api.confirm_order(confirmation_id=checked["data"]["confirmationId"], order=order, raw=True)
    return placed["data"]["orderId"]


def test_a_fill_shows_up_in_the_history_in_the_accounts_language():
    with simulated_degiro(language="fr", history_years=1) as service:
        broker = signed_in(service)
        order_id = place(broker.trading_api, 3, product_id=331868, price=180.0)  # Apple, in dollars
        service.fill(order_id)
        today = dt.date.today()
        read = get_history(broker, today, today)
    trade, = [t for t in read.trades if t.id == service.transactions[-1]["id"]]
    assert (trade.side, trade.quantity, trade.price, trade.isin) == ("BUY", 3, 180.0, "US0378331005")
    moves = [m for m in read.cash_movements if m.order_id == order_id]
    assert [(m.kind, m.currency) for m in moves] == [
        (Kind.TRADE, "USD"), (Kind.TRADE, "EUR"), (Kind.FX, "EUR"), (Kind.FX, "USD")]
    assert [m.description for m in moves[1:]] == [
        "Frais DEGIRO de courtage et/ou de parties tierces", "Opération de change - Débit",
        "Operation de change - Crédit"]
    # The base currency's rows are the transaction's total with all fees.
    assert sum(dec(m.amount) for m in moves if m.currency == "EUR") == dec(
        service.transactions[-1]["totalPlusAllFeesInBaseCurrency"])
    assert moves[0].description.startswith("Achat 3 Apple Inc@180 USD")
    assert moves[0].amount == -540.0 and moves[0].currency == "USD"


def test_rows_given_are_served_instead_of_the_sample():
    day = dt.date.today() - dt.timedelta(days=3)
    when = f"{day.isoformat()}T10:00:00+02:00"
    trade = {"id": 77, "productId": ASML, "date": when, "buysell": "S", "price": 950.0, "quantity": -1,
             "total": 950.0, "fxRate": 1.0, "totalInBaseCurrency": 950.0, "feeInBaseCurrency": -2.0,
             "totalPlusFeeInBaseCurrency": 948.0, "transactionTypeId": 0, "tradingVenue": "XAMS"}
    movement = {"id": 88, "date": when, "valueDate": when, "description": "Dividendbelasting",
                "currency": "EUR", "change": -1.5, "productId": ASML, "type": "CASH_TRANSACTION",
                "balance": {"unsettledCash": 0.0, "flatexCash": 0.0, "cashFund": 0.0, "total": 0.0}}
    with simulated_degiro(transactions=[trade], cash_movements=[movement]) as service:
        read = get_history(signed_in(service), day - dt.timedelta(days=100))
    assert [(t.id, t.side, t.quantity) for t in read.trades] == [(77, "SELL", 1)]
    assert [(m.id, m.kind, m.amount) for m in read.cash_movements] == [(88, Kind.DIVIDEND_TAX, -1.5)]
    # One kind given, the other from the sample.
    with simulated_degiro(history_years=1, transactions=[trade]) as service:
        assert service.transactions == [trade]
        assert service.cash_movements == service.sample_history.cash_movements


def test_rows_are_listed_newest_first_within_the_range():
    with simulated_degiro(history_years=2) as service:
        broker = signed_in(service)
        api = broker.trading_api
        since = service.sample_history.since
        params = {"intAccount": str(api.credentials.int_account),
                  "sessionId": api.connection_storage.session_id,
                  "fromDate": since.strftime("%d/%m/%Y"),
                  "toDate": (since + dt.timedelta(days=200)).strftime("%d/%m/%Y")}
        session = api.session_storage.session
        trades = session.get(service.base_url + history.TRANSACTIONS_PATH,
                             params={**params, "groupTransactionsByOrder": "false"}).json()["data"]
        moves = session.get(service.base_url + history.ACCOUNT_OVERVIEW_PATH,
                            params=params).json()["data"]["cashMovements"]
    for rows in (trades, moves):
        assert rows
        days = [dt.date.fromisoformat(r["date"][:10]) for r in rows]
        assert days == sorted(days, reverse=True)
        assert since <= days[-1] and days[0] <= since + dt.timedelta(days=200)


def day_rows(*days):
    return [{"id": n, "date": f"{day}T10:00:00+01:00"} for n, day in enumerate(days)]


@pytest.mark.parametrize("rows, start, end, ids", [
    # In date order: bisection; both ends included, newest first, same-day rows in reverse order.
    (day_rows("2024-01-01", "2024-01-02", "2024-01-02", "2024-01-05"), "2024-01-02", "2024-01-04",
     [2, 1]),
    (day_rows("2024-01-01", "2024-01-05"), "2024-01-02", "2024-01-04", []),
    (day_rows("2024-01-01", "2024-01-05"), "2023-12-01", "2024-01-01", [0]),
    # Not in date order (rows a test gave): every row read, the given order kept, reversed.
    (day_rows("2024-01-05", "2024-01-01", "2024-01-03"), "2024-01-01", "2024-01-05", [2, 1, 0]),
])
def test_a_window_holds_the_rows_of_its_days(rows, start, end, ids):
    from trevani.testing._endpoints._dated import DatedRows

    dated = DatedRows()
    found = dated.between(rows, dt.date.fromisoformat(start), dt.date.fromisoformat(end))
    assert [row["id"] for row in found] == ids
    # A row added later (a fill) is found: the index follows the list.
    rows.append({"id": 99, "date": f"{end}T23:00:00+01:00"})
    again = dated.between(rows, dt.date.fromisoformat(start), dt.date.fromisoformat(end))
    assert [row["id"] for row in again] == [99, *ids]
