"""DEGIRO's CSV exports as the stand-in serves them, downloaded over HTTP
with the session's parameters as the web trader sends them, read with
trevani.statements and held against the history the real connector reads
from the same stand-in's API: in every account language, the same
movements, balances and trades; the same exports; the same command output.

A CSV cannot carry everything the API gives. What it lacks, and nothing
else, is set aside before comparing (CSV_LACKS_*): DEGIRO's row ids and
product ids, the movement types, the seconds of a time, the product's own
spelling of its name (the exports write it in capitals), its symbols and
type, the total with the fee but without the AutoFX fee, the exchange rate
of a trade in the base currency (the export leaves it empty) and the period
asked for (a statement's history runs from its first row to its last).
"""

import csv
import dataclasses
import datetime as dt
import io
import functools
import json
from collections import Counter, defaultdict
from decimal import Decimal

import pytest
from trevani.testing import simulated_degiro

from trevani import cli, export, history, statements
from trevani.history import balances
from trevani.history.model import History, Kind
from trevani.statements import CORPORATE_ACTION_TYPE

ACCOUNT_REPORT = "/portfolio-reports/secure/v3/cashAccountReport/csv"
TRANSACTIONS_REPORT = "/portfolio-reports/secure/v3/transactionReport/csv"

# What the account statement and the transactions list do not carry.
CSV_LACKS_MOVEMENT = ("id", "product_id", "type")
CSV_LACKS_TRADE = ("id", "product_id", "symbol", "yahoo_symbol", "product_type",
                   "total_plus_fee_base")
# The command's JSON: the same fields, by their keys in to_dict().
CSV_LACKS_JSON = {"trades": CSV_LACKS_TRADE, "cash_movements": CSV_LACKS_MOVEMENT}


def signed_in(service):
    from trevani.orlamo import BrokerDeGiro

    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**service.credentials())
    return broker


def download(broker, service, path, start, end):
    """A report as the web trader asks for it: the session id and the
    account number in the query, the days as DD/MM/YYYY."""
    api = broker.trading_api
    params = {"intAccount": str(api.credentials.int_account),
              "sessionId": api.connection_storage.session_id,
              "fromDate": start.strftime("%d/%m/%Y"), "toDate": end.strftime("%d/%m/%Y")}
    reply = api.session_storage.session.get(service.base_url + path, params=params, timeout=30)
    assert reply.status_code == 200, reply.text
    assert reply.headers["Content-Type"].startswith("text/csv")
    return reply.content


@dataclasses.dataclass(frozen=True)
class Account:
    """One stand-in account read both ways over one period."""

    language: str
    api: History  # through the real connector
    account_csv: bytes
    transactions_csv: bytes
    cash: dict  # currency -> the portfolio's cash, as the stand-in holds it
    start: dt.date
    end: dt.date


@functools.cache
def account(language, years=3, window=None):
    """The stand-in's account in `language`: the API's history and both CSVs of
    the whole sample (or of `window`: days after the sample's first and last)."""
    with simulated_degiro(language=language, history_years=years, paced=False) as service:
        start, end = service.sample_history.since, dt.date.today()
        if window is not None:
            start, end = start + dt.timedelta(days=window[0]), start + dt.timedelta(days=window[1])
        broker = signed_in(service)
        api = history.get_history(broker, start, end)
        account_csv = download(broker, service, ACCOUNT_REPORT, start, end)
        transactions_csv = download(broker, service, TRANSACTIONS_REPORT, start, end)
        broker.trading_api.logout()
        cash = defaultdict(Decimal)
        for row in service.portfolio.positions:
            if row.get("positionType") == "CASH":
                cash[row["id"].rpartition("_")[2]] += Decimal(repr(row["size"]))
    return Account(language, api, account_csv, transactions_csv, dict(cash), start, end)


def saved(tmp_path, found):
    paths = tmp_path / f"Account-{found.language}.csv", tmp_path / f"Transactions-{found.language}.csv"
    paths[0].write_bytes(found.account_csv)
    paths[1].write_bytes(found.transactions_csv)
    return paths


def minute(when):
    return when.replace(second=0, microsecond=0)


def order_ids(api):
    """DEGIRO's transactions carry no order id; each trade's is that of its cash row."""
    return {(m.isin, minute(m.date), m.amount): m.order_id
            for m in api.cash_movements if m.order_id and m.kind is Kind.TRADE}


def as_a_statement_shows(api):
    """The API's history with what a CSV does not carry taken out (the
    module's docstring): what the statements must give back exactly."""
    orders = order_ids(api)
    moves = [dataclasses.replace(
        m, **dict.fromkeys(CSV_LACKS_MOVEMENT), date=minute(m.date),
        value_date=m.value_date.replace(hour=0, minute=0, second=0, microsecond=0),
        name=None if m.name is None else m.name.upper(),
    ) for m in api.cash_movements]
    trades = [dataclasses.replace(
        t, **dict.fromkeys(CSV_LACKS_TRADE), date=minute(t.date),
        name=None if t.name is None else t.name.upper(),
        fx_rate=None if t.currency == api.base_currency else t.fx_rate,
        order_id=orders.get((t.isin, minute(t.date), t.total)),
        quantity=float(t.quantity),
    ) for t in api.trades]
    return moves, trades


def days(movement):
    """A movement's dates as days and minutes, whatever the zone: the API
    gives DEGIRO's offsets, a statement Amsterdam's wall-clock time."""
    return dataclasses.replace(
        movement, date=movement.date.astimezone(dt.timezone.utc),
        value_date=movement.value_date.date())


# ---------------------------------------------------------------- every language


@pytest.mark.parametrize("language", history.LANGUAGES)
def test_the_stand_ins_statements_read_as_its_api_gives_the_history(tmp_path, language):
    found = account(language)
    api = found.api
    account_path, transactions_path = saved(tmp_path, found)
    read = statements.read(account_path, transactions_path)
    moves, trades = as_a_statement_shows(api)

    # Every movement, with its date to the minute, amount, currency, description,
    # kind, balance, product, order and rate; reversals (rows that differ only in
    # their balance) all kept.
    assert len(read.cash_movements) == len(api.cash_movements) > 300
    assert Counter(days(m) for m in read.cash_movements) == Counter(days(m) for m in moves)
    assert {m.kind for m in read.cash_movements} >= {Kind.DIVIDEND, Kind.FX, Kind.CASH_SWEEP,
                                                      Kind.DEPOSIT, Kind.FEE, Kind.CORPORATE_ACTION}
    assert any(m.amount is None for m in read.cash_movements)  # the sweeps' text-only companions

    # Every trade: date, side, quantity, price, ISIN, totals, fees, order id; the
    # legs of the split are corporate-action legs on both sides, not sales.
    assert Counter(read.trades) == Counter(trades)
    assert [t.transaction_type for t in read.trades].count(CORPORATE_ACTION_TYPE) == 2
    assert all(t.order_id for t in read.trades if t.is_trade)
    assert read.base_currency == api.base_currency == "EUR"

    # The account statement adds up to its own Balance column (read_file
    # refuses it otherwise), and the cash it ends at is the portfolio's.
    single = statements.read_file(account_path)
    assert single.language == (language if language in ("en", "nl", "fr", "es", "pt", "cs") else "en")
    ends = balances.reconcile(single.cash_movements)
    assert {c: a for c, a in ends.items() if a} == {c: a for c, a in found.cash.items() if a}


def test_a_window_of_the_account_reads_the_same_both_ways(tmp_path):
    """fromDate and toDate cut the CSVs where they cut the API's replies."""
    found = account("fr", window=(200, 500))
    read = statements.read(*saved(tmp_path, found))
    moves, trades = as_a_statement_shows(found.api)
    assert Counter(days(m) for m in read.cash_movements) == Counter(days(m) for m in moves)
    assert Counter(read.trades) == Counter(trades)
    assert found.start <= read.since and read.until <= found.end


@pytest.mark.parametrize("language", ["en", "nl"])
def test_a_stand_in_statement_with_one_amount_changed_does_not_add_up(tmp_path, language):
    """The balance check is not idle: an amount edited in the stand-in's own
    file is refused at its line, in the file's number format."""
    found = account(language)
    rows = list(csv.reader(io.StringIO(found.account_csv.decode("utf-8"))))
    line = next(i for i, row in enumerate(rows[1:], 2) if row[8] and i > 100)
    amount = Decimal(rows[line - 1][8].replace(",", ".")) + 1
    rows[line - 1][8] = f"{amount:.2f}".replace(".", "," if language == "nl" else ".")
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    path = tmp_path / "Account.csv"
    path.write_text(out.getvalue(), encoding="utf-8")
    with pytest.raises(statements.StatementError, match=rf"Account.csv line \d+: the statement does not add up"):
        statements.read_file(path)
    assert statements.read_file(path, reconcile=False).cash_movements
