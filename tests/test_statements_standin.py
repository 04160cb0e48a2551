"""DEGIRO's CSV exports as the stand-in serves them, downloaded over HTTP
with the session's parameters as the web trader sends them, read with
trevani.statements and held against the history the real connector reads
from the same stand-in's API: in every account language, the same
movements, balances and trades; the same exports; the same command output.

A CSV cannot carry everything the API gives. What it lacks, and nothing
else, is set aside before comparing (CSV_LACKS_*): DEGIRO's row ids and
product ids, the movement types, the seconds of a time and the time of a
value date, the product's own
spelling of its name (the exports write it in capitals), its symbols and
type, the total with the fee but without the AutoFX fee, the exchange rate
of a trade in the base currency (the export leaves it empty) and the period
asked for (a statement's history runs from its first row to its last).
"""

import csv
import dataclasses
import datetime as dt
import functools
import io
import json
import re
import pathlib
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
    # The transactions list is today's English one in every language, with
    # decimal points as in every real list (en, pt, de).
    header, *cells = csv.reader(io.StringIO(found.transactions_csv.decode("utf-8")))
    assert header[13:17] == ["AutoFX Fee", "Transaction and/or third party fees EUR", "Total EUR", "Order ID"]
    assert not any("," in cell for row in cells for cell in row[6:16])

    # The account statement adds up to its own Balance column (read_file
    # refuses it otherwise), and the cash it ends at is the portfolio's.
    single = statements.read_file(account_path)
    assert single.language == (language if language in ("en", "nl", "fr", "es", "pt", "cs") else "en")
    ends = balances.reconcile(single.cash_movements)
    assert {c: a for c, a in ends.items() if a} == {c: a for c, a in found.cash.items() if a}


@pytest.mark.parametrize("language", history.LANGUAGES)
def test_the_account_statement_alone_gives_the_trades_from_its_texts(tmp_path, language):
    """Without the transactions list, each trade comes from its cash row's
    text in the account's language; what that row does not say (the base
    total of a trade in another currency, which the statement books with the
    AutoFX fee inside; the venue; the rate) stays None."""
    found = account(language)
    account_path, _ = saved(tmp_path, found)
    read = statements.read(account_path)
    _, trades = as_a_statement_shows(found.api)

    def said(trade, base):
        foreign = trade.currency != base
        return (trade.date, trade.side, trade.quantity, trade.price, trade.isin, trade.currency,
                trade.total, None if foreign else trade.total_base, trade.transaction_type,
                trade.order_id, trade.fee_base if trade.is_trade else None)

    assert Counter(said(t, read.base_currency) for t in read.trades) == Counter(
        said(t, "EUR") for t in trades)
    assert all(t.venue is None and t.fx_rate is None for t in read.trades)
    assert all(t.total_base is None for t in read.trades if t.currency != "EUR")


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


def test_the_stand_ins_timestamps_carry_amsterdams_offset_of_their_day():
    """DEGIRO's API gives Amsterdam's offset and its exports the wall-clock
    time: the two only agree with summer time switched on its real days
    (the last Sundays of March and October), as the time-zone database has it."""
    from zoneinfo import ZoneInfo

    from trevani.testing._history import sample_history
    from trevani.testing._portfolio import sample_portfolio

    amsterdam = ZoneInfo("Europe/Amsterdam")
    sample = sample_history(sample_portfolio(), language="en", years=6, today=dt.date(2026, 11, 20))
    stamps = [dt.datetime.fromisoformat(row[key]) for row in sample.cash_movements
              for key in ("date", "valueDate")]
    stamps += [dt.datetime.fromisoformat(row["date"]) for row in sample.transactions]
    wrong = [s for s in stamps if s.utcoffset() != s.replace(tzinfo=amsterdam).utcoffset()]
    assert wrong == []
    # The sample has rows in the weeks where a month-based rule would be wrong.
    assert any((s.month, s.day) >= (3, 25) and s.month == 3 or s.month == 10 and s.day >= 25
               for s in stamps)


@pytest.mark.parametrize("language", ["en", "es"])
def test_overlapping_downloads_merge_into_the_whole_history(tmp_path, language):
    """DEGIRO gives a limited period per download: three overlapping ones of
    each report read together are the whole period's history, no row twice
    and none lost (the reversed dividends included)."""
    found = account(language)
    with simulated_degiro(language=language, history_years=3, paced=False) as service:
        broker = signed_in(service)
        cuts = [(found.start, found.start + dt.timedelta(days=400)),
                (found.start + dt.timedelta(days=300), found.start + dt.timedelta(days=800)),
                (found.start + dt.timedelta(days=700), found.end)]
        paths = []
        for number, (start, end) in enumerate(cuts):
            for name, report in (("Account", ACCOUNT_REPORT), ("Transactions", TRANSACTIONS_REPORT)):
                path = tmp_path / f"{name}-{number}.csv"
                path.write_bytes(download(broker, service, report, start, end))
                paths.append(path)
        broker.trading_api.logout()
    whole = statements.read(*saved(tmp_path, found))
    merged = statements.read(*paths)
    assert Counter(merged.cash_movements) == Counter(whole.cash_movements)
    assert Counter(merged.trades) == Counter(whole.trades)
    reversed_ = [m for m in merged.cash_movements if m.kind is Kind.DIVIDEND and m.amount < 0]
    assert reversed_ and len(merged.cash_movements) == len(found.api.cash_movements)


@pytest.mark.parametrize("path", [ACCOUNT_REPORT, TRANSACTIONS_REPORT])
@pytest.mark.parametrize("change, status", [
    ({"sessionId": None}, 401), ({"sessionId": "0" * 32}, 401), ({"intAccount": None}, 403),
    ({"intAccount": "1"}, 403), ({"toDate": None}, 400),
])
def test_the_reports_want_the_session_and_the_account_as_degiro_does(path, change, status):
    with simulated_degiro(language="nl", history_years=1, paced=False) as service:
        broker = signed_in(service)
        api = broker.trading_api
        params = {"intAccount": str(api.credentials.int_account),
                  "sessionId": api.connection_storage.session_id,
                  "fromDate": "01/01/2020", "toDate": "31/12/2030", **change}
        reply = api.session_storage.session.get(service.base_url + path, timeout=30,
                                                params={k: v for k, v in params.items() if v})
        api.logout()
    assert reply.status_code == status
    assert params["sessionId"] is None or params["sessionId"] not in reply.text


# ---------------------------------------------------------------- the exports


def gains_of(history_):
    gains = export.realised_gains(history_)
    return ([(s.date, s.isin, s.quantity, s.proceeds_base, s.cost_base, s.fees_base, s.gain_base)
             for s in gains.sales], dict(gains.by_year))


@pytest.mark.parametrize("language", ["en", "nl", "fr"])
def test_the_exports_of_the_statements_are_those_of_the_api(tmp_path, language):
    found = account(language)
    api = found.api
    read = statements.read(*saved(tmp_path, found))

    # The realised gains need nothing a CSV lacks: the same sales, to the cent;
    # the split is no sale on either side.
    sales, by_year = gains_of(read)
    assert (sales, by_year) == gains_of(api)
    assert len(sales) > 10 and not any(t.transaction_type == CORPORATE_ACTION_TYPE and t.isin == s[1]
                                       and t.date.date() == s[0] for t in read.trades for s in sales)

    # The trackers' files and the ledger: those of the API's history without
    # what a CSV does not carry, byte for byte.
    moves, trades = as_a_statement_shows(api)
    visible = History(api.base_currency, read.since, read.until, tuple(trades), tuple(moves))
    for write in (export.portfolio_performance_files, export.portfolio_performance_csv,
                  export.ghostfolio_json, export.beancount_ledger):
        assert write(read) == write(visible), write.__name__


# ---------------------------------------------------------------- the command


def command_json(capsys, *argv):
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    assert (status, err) == (0, ""), err
    return json.loads(out)


def without(rows, keys):
    return [{k: v for k, v in row.items() if k not in keys} for row in rows]


@pytest.mark.parametrize("what, key", [("trades", "trades"), ("cash", "cash_movements")])
def test_the_command_on_the_stand_ins_statements_prints_what_it_prints_signed_in(
        tmp_path, capsys, monkeypatch, what, key):
    from trevani.cli.signing_in import SIMULATED_HISTORY_YEARS

    found = account("en", years=SIMULATED_HISTORY_YEARS)  # the account --simulated signs in to
    account_path, transactions_path = saved(tmp_path, found)
    period = ("--since", found.start.isoformat(), "--until", found.end.isoformat())
    monkeypatch.setattr(history, "_sleep", lambda seconds: None)
    signed = command_json(capsys, "history", "--simulated", "--what", what, "--format", "json", *period)
    monkeypatch.setattr("trevani.cli.signing_in.signed_in", _no_sign_in)
    read = command_json(capsys, "history", "--statement", str(account_path), "--statement",
                        str(transactions_path), "--what", what, "--format", "json", *period)

    assert {k: v for k, v in read.items() if k != key} == {k: v for k, v in signed.items() if k != key}
    assert len(read[key]) == len(signed[key]) > 50
    lacks = CSV_LACKS_JSON[key]
    assert all(row[k] is None for row in read[key] for k in lacks)
    mine, theirs = without(read[key], lacks), without(signed[key], lacks)
    # Times to the minute, value dates to the day; names in capitals; a trade's
    # order id is its cash row's, its rate empty in the base currency.
    orders = order_ids(found.api)
    for row in theirs:
        when = dt.datetime.fromisoformat(row["date"]).replace(second=0)
        row["date"] = when.isoformat()
        row["name"] = row["name"] and row["name"].upper()
        if key == "cash_movements":
            row["value_date"] = row["value_date"][:10]
        else:
            row["order_id"] = orders.get((row["isin"], when, row["total"]))
            row["fx_rate"] = None if row["currency"] == signed["base_currency"] else row["fx_rate"]
    for row in mine:
        if key == "cash_movements":
            assert row["value_date"][10:19] == "T00:00:00"
            row["value_date"] = row["value_date"][:10]
    # JSON numbers: DEGIRO's 1400 and the statement's 1400.0 are one number.
    def order(row):
        return json.dumps({k: float(v) if isinstance(v, int) else v for k, v in row.items()})

    assert sorted(mine, key=order) == sorted(theirs, key=order)


def _no_sign_in(*args, **kwargs):
    raise AssertionError("--statement signed in")


# ---------------------------------------------------------------- numbers inside trade texts

HEADER = "Date,Time,Value date,Product,ISIN,Description,FX,Change,,Balance,,Order Id\n"


@pytest.mark.parametrize("text, currency, amount, quantity, price", [
    # DEGIRO writes the account language's numbers into English texts (the
    # stand-in's pt account, as Czech statements show for the sweeps' texts).
    ("Sell 1 Royal Bank of Canada@147,12 CAD (CA7800871021)", "CAD", "147.12", 1, 147.12),
    ("Buy 4 Constellation Energy Corp@244 USD (US21037T1097)", "USD", "-976.00", 4, 244),
    ("Buy 2 Alphabet Inc@1,094.5 USD (US02079K3059)", "USD", "-2189.00", 2, 1094.5),
    # A lone mark before three digits: the amount tells which it is.
    ("Sell 2 Acme Corp@1,125 USD (US0000000001)", "USD", "2.25", 2, 1.125),
    ("Buy 2 Acme Corp@1,125 USD (US0000000001)", "USD", "-2250.00", 2, 1125),
    ("Koop 500 @ 0,039 EUR", "EUR", "-19.50", 500, 0.039),
    ("Sell 4 AVIVA@496 GBX", "GBP", "19.84", 4, 496),  # pence, booked in pounds
    ("Verkoop 1.000 @ 1,5 EUR", "EUR", "1500.00", 1000, 1.5),
])
def test_a_trade_texts_numbers_are_read_by_their_shape_and_amount(tmp_path, text, currency, amount,
                                                                   quantity, price):
    path = tmp_path / "Account.csv"
    row = f'03-01-2024,16:08,03-01-2024,ACME,US0000000001,"{text}",,{currency},{amount},{currency},0.00,o-1\n'
    path.write_text(HEADER + row, encoding="utf-8")
    trade, = statements.read(path, reconcile=False, base_currency="EUR").trades
    assert (trade.quantity, trade.price) == (quantity, price)


@pytest.mark.parametrize("target", ["portfolio-performance", "ghostfolio", "beancount"])
def test_the_export_command_writes_each_tracker_from_the_statements_alone(tmp_path, capsys, monkeypatch,
                                                                            target):
    """No sign-in, so no portfolio to close the ledger with: the ledger is the
    statements' own, and beancount accepts it."""
    import subprocess
    import sys

    from beancount import loader

    found = account("nl")
    account_path, transactions_path = saved(tmp_path, found)
    monkeypatch.setattr("trevani.cli.signing_in.signed_in", _no_sign_in)
    output = tmp_path / f"out.{target}"
    status = cli.main(["export", "--statement", str(account_path), "--statement", str(transactions_path),
                       "--to", target, "--output", str(output)])
    assert (status, capsys.readouterr().err) == (0, "")
    read = statements.read(account_path, transactions_path)
    if target == "portfolio-performance":  # a folder of its files
        files = export.portfolio_performance_files(read)
        assert {path.name: path.read_bytes().decode("utf-8") for path in output.iterdir()} == files
        return
    text = output.read_bytes().decode("utf-8")
    writer = {"ghostfolio": export.ghostfolio_json, "beancount": export.beancount_ledger}[target]
    assert text == writer(read)
    if target == "beancount":
        _, errors, _ = loader.load_string(text)
        assert errors == []
        check = subprocess.run([str(pathlib.Path(sys.executable).with_name("bean-check")), str(output)],
                               capture_output=True, text=True, timeout=120)
        assert check.returncode == 0, check.stdout + check.stderr


def test_the_gains_command_on_the_stand_ins_statements_is_the_signed_in_one(tmp_path, capsys, monkeypatch):
    from trevani.cli.signing_in import SIMULATED_HISTORY_YEARS

    found = account("en", years=SIMULATED_HISTORY_YEARS)
    account_path, transactions_path = saved(tmp_path, found)
    period = ("--since", found.start.isoformat(), "--until", found.end.isoformat())
    monkeypatch.setattr(history, "_sleep", lambda seconds: None)
    signed = command_json(capsys, "gains", "--simulated", "--format", "json", *period)
    monkeypatch.setattr("trevani.cli.signing_in.signed_in", _no_sign_in)
    read = command_json(capsys, "gains", "--statement", str(account_path), "--statement",
                        str(transactions_path), "--format", "json", *period)
    for sale in signed["sales"]:
        sale["name"] = sale["name"].upper()  # the exports' capitals
    assert read == signed and len(read["sales"]) > 10


def test_rows_without_degiro_ids_are_named_by_their_minute_and_amount(tmp_path):
    # DEGIRO's CSVs carry no row ids: the files name such rows by what the
    # statement shows, and the ledger claims no DEGIRO id it does not have.
    read = statements.read(*saved(tmp_path, account("en")))
    assert all(m.id is None for m in read.cash_movements)
    files = {**export.portfolio_performance_files(read), "ghostfolio.json": export.ghostfolio_json(read),
             "ledger.beancount": export.beancount_ledger(read)}
    for name, text in files.items():
        assert "None" not in text, name
    assert "degiro_movement:" not in files["ledger.beancount"]
    comments = [a["comment"] for a in json.loads(files["ghostfolio.json"])["activities"]]
    assert comments and all(re.fullmatch(r"DEGIRO (movement|transaction) \d{4}-\d\d-\d\d \d\d:\d\d .+", c)
                            for c in comments), comments[:3]
