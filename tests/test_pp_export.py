"""trevani.export's Portfolio Performance files, imported by a replay of PP's
own CSV importer and review checks (tracker_rules.py, each rule with PP's
file and line): in every UI locale, nothing refused, the shares and the cash
per currency account what DEGIRO says."""

import copy
import csv
import datetime as dt
import functools
import io
import json
from collections import defaultdict
from decimal import Decimal

import pytest
import real_shapes
import realrows
import tracker_rules as rules
from test_tracker_exports import POSITIONS, sample_history

from trevani import export
from trevani.history import CashMovement, History, Kind


def sample():
    # DEGIRO's cash of the sample account, as its fixture states it.
    return sample_history(), POSITIONS, {"EUR": Decimal("6621.23"), "USD": Decimal("-0.06"), "JPY": Decimal(0)}


def shapes():
    return real_shapes.history(), real_shapes.positions(), real_shapes.cash()


def statement():
    """en-1, a real statement and transactions list: DEGIRO's shares are what its transactions
    list adds up to, its cash what the statement's Balance column ends with (157.80 EUR,
    though the Change column adds up to 12000.00: a sweep and its text-only row move no cash)."""
    history = realrows.en1_history()
    shares = defaultdict(Decimal)
    for trade in history.trades:
        shares[trade.isin] += Decimal(repr(trade.quantity)) * (1 if trade.side == "BUY" else -1)
    cash = {currency: Decimal(repr(amount)) for currency, amount in realrows.last_balances(history.cash_movements).items()}
    return history, dict(shares), cash


def split_shape():
    """A 1:3 split in DEGIRO's real shape (mul-2-account.csv:16-17), bought before with AutoFX, sold in part after."""
    return real_shapes.split_history(), dict(real_shapes.SPLIT_POSITIONS), dict(real_shapes.SPLIT_CASH)


@functools.cache
def _standin():
    from test_export_golden import standin_account

    history, held = standin_account("en")
    shares = defaultdict(Decimal)
    for position in held.positions:
        shares[position.isin] += Decimal(repr(position.quantity))
    cash = defaultdict(Decimal)
    for row in held.cash:
        cash[row.currency] += Decimal(repr(row.amount))
    return history, dict(shares), dict(cash)


def standin():
    """The stand-in's sample account (a 2:1 split) read through the real connector."""
    return _standin()


HISTORIES = [pytest.param(sample, id="sample"), pytest.param(shapes, id="real-shapes"),
             pytest.param(statement, id="en-1-statement"), pytest.param(split_shape, id="split-shape")]
SPLIT_HISTORIES = [pytest.param(sample, id="sample"), pytest.param(shapes, id="real-shapes"),
                   pytest.param(split_shape, id="split-shape"), pytest.param(standin, id="standin")]


def splits(history):
    """DEGIRO's splits, from its own rows: the two legs of transaction type 101
    of one product at one moment. (moment, ISIN, old shares, old value, new shares, new price)."""
    legs = defaultdict(dict)
    for trade in history.trades:
        if trade.transaction_type == 101:
            legs[(trade.date, trade.isin)][trade.side] = trade
    found = []
    for (when, isin), pair in sorted(legs.items(), key=lambda item: item[0][0]):
        if set(pair) == {"SELL", "BUY"}:
            out, into = pair["SELL"], pair["BUY"]
            found.append((when, isin, Decimal(repr(abs(out.quantity))), Decimal(repr(abs(out.total))),
                          Decimal(repr(abs(into.quantity))), Decimal(repr(abs(into.price)))))
    assert found, "no split in the history"
    return found


def nonzero(amounts):
    return {key: value for key, value in amounts.items() if value}


@pytest.mark.parametrize("locale", sorted(rules.LOCALES))
@pytest.mark.parametrize("make", HISTORIES)
def test_pp_imports_every_row_with_degiro_shares_and_cash(make, locale):
    history, positions, cash = make()
    files = export.portfolio_performance_files(history)
    client = rules.pp_import(files, locale)
    assert client.refused == []
    assert nonzero(client.shares) == nonzero(positions)
    assert nonzero(client.cash) == nonzero(cash)


@pytest.mark.parametrize("make", HISTORIES)
def test_the_definitions_alone_decide_how_every_cell_reads(make):
    files = export.portfolio_performance_files(make()[0])
    for data, config, target in [("securities.csv", "pp-import-securities.json", "investment-vehicle"),
                                 ("account-transactions.csv", "pp-import-account-transactions.json",
                                  "account-transaction"),
                                 ("portfolio-transactions.csv", "pp-import-portfolio-transactions.json",
                                  "portfolio-transaction")]:
        if data not in files:
            continue
        definition, errors = rules.pp_definition_errors(files[config], target)
        assert errors == [] and definition["target"] == target
        # Every amount, date and type column has its format: the locale is never asked.
        for column in definition["columns"]:
            if column["field"] in rules.PP_AMOUNT_FIELDS | rules.PP_DATE_FIELDS | {"type"}:
                assert column.get("format"), column
        readings = {locale: rules.pp_read(files[data], definition, locale) for locale in rules.LOCALES}
        assert all(error is None for _, _, error in readings["en"])
        assert readings["de"] == readings["nl"] == readings["fr"] == readings["en"]


def definition_of(files):
    return json.loads(files["pp-import-account-transactions.json"])


def without_amount_format(d):
    for column in d["columns"]:
        if column["field"] == "value":
            del column["format"]
    return d


def without_deposit(d):
    for column in d["columns"]:
        if column["field"] == "type":
            column["format"] = ";".join(e for e in column["format"].split(";") if not e.startswith("DEPOSIT="))
    return d


def note_with_format(d):
    for column in d["columns"]:
        if column["field"] == "note":
            column["format"] = "0,000.00"
    return d


@pytest.mark.parametrize("spoil, problem", [
    (lambda d: [d, d], "one object"),
    (without_amount_format, "amount format"),
    (without_deposit, "type constants"),
    (note_with_format, "takes no format"),
    (lambda d: dict(d, skipLines=0.0), "skipLines"),
    (lambda d: dict(d, delimiter="|"), "delimiter"),
    (lambda d: {k: v for k, v in d.items() if k != "encoding"}, "encoding"),
])
def test_the_definition_check_refuses_what_pp_would_misread(spoil, problem):
    files = export.portfolio_performance_files(sample_history())
    spoiled = json.dumps(spoil(copy.deepcopy(definition_of(files))))
    _, errors = rules.pp_definition_errors(spoiled, "account-transaction")
    assert any(problem in error for error in errors), errors


def test_without_its_amount_format_a_german_pp_misreads_the_values():
    """What the formats are for: left to the locale, 837.41 reads as 83741 in German."""
    files = export.portfolio_performance_files(sample_history())
    loose = without_amount_format(definition_of(files))
    en = rules.pp_read(files["account-transactions.csv"], loose, "en")
    de = rules.pp_read(files["account-transactions.csv"], loose, "de")
    assert en[1][1]["value"] == Decimal("837.41") and de[1][1]["value"] == Decimal("83741")


def rows(text):
    table = list(csv.reader(io.StringIO(text)))
    return [dict(zip(table[0], row, strict=True)) for row in table[1:]]


def test_securities_in_their_own_currency_with_their_yahoo_ticker():
    files = export.portfolio_performance_files(real_shapes.history())
    securities = {row["ISIN"]: (row["Currency"], row["Ticker Symbol"]) for row in rows(files["securities.csv"])}
    assert securities == {
        real_shapes.ISINS[pid]: (real_shapes.QUOTES[pid], real_shapes.YAHOO[pid]) for pid in real_shapes.ISINS}
    assert securities[real_shapes.ISINS[real_shapes.AVIVA]][0] == "GBX"  # London quotes in pence
    # Every security a transaction names exists before it: none is created from a row's currency.
    for name in ("account-transactions.csv", "portfolio-transactions.csv"):
        assert {row["ISIN"] for row in rows(files[name]) if row["ISIN"]} <= set(securities)


def by_note(text):
    return {row["Note"]: row for row in rows(text)}


@pytest.mark.parametrize("note, expected", [
    # en-1-transactions.csv:2: Value EUR -844.00, AutoFX Fee -2.11, fee -2.00, Total EUR -848.11;
    # the account statement's EUR leg -846.11 and fee row -2.00.
    ("DEGIRO transaction 1", ("Buy", "848.11", "EUR", "976.00", "USD", "4.11", "4")),
    # Two fills of one order, one fee of 3.90: shared by value, to the cent.
    ("DEGIRO transaction 3", ("Sell", "578.44", "EUR", "", "", "1.56", "2")),
    ("DEGIRO transaction 4", ("Sell", "867.66", "EUR", "", "", "2.34", "3")),
    # GBX quote, GBP cash, no AutoFX: the fee rows in EUR are a row of their own.
    ("DEGIRO transaction 5", ("Buy", "48.00", "GBP", "4800.00", "GBX", "", "10")),
    ("DEGIRO transaction 5: its fees in EUR", ("Fees", "0.45", "EUR", "", "", "", "")),
    # The dividend DEGIRO cancelled and rebooked (en-1-account.csv:29-42) is one dividend.
    ("DEGIRO movement 27, 28, 29, 30, 31, 32", ("Dividend", "3.93", "USD", "", "", "", "")),
    # Its conversion the next morning, without product or order: out of USD into EUR.
    ("DEGIRO movement 33, 34 (conversion)", ("Transfer Out", "3.93", "USD", "3.40", "EUR", "", "")),
    # A GBP dividend of a GBX security: its gross in pence.
    ("DEGIRO movement 37, 38", ("Dividend", "2.10", "GBP", "216.00", "GBX", "", "")),
])
def test_account_rows_in_degiro_real_booking_shapes(note, expected):
    row = by_note(export.portfolio_performance_files(real_shapes.history())["account-transactions.csv"])[note]
    assert (row["Type"], row["Value"], row["Transaction Currency"], row["Gross Amount"],
            row["Currency Gross Amount"], row["Fees"], row["Shares"]) == expected


def test_a_split_is_two_deliveries_and_no_cash():
    files = export.portfolio_performance_files(real_shapes.history())
    legs = [(r["Type"], r["Shares"], r["ISIN"]) for r in rows(files["portfolio-transactions.csv"])]
    nvda = real_shapes.ISINS[real_shapes.NVDA]
    assert legs == [("Delivery Outbound", "2", nvda), ("Delivery Inbound", "8", nvda)]
    # Its cash rows (+1640 and -1640 USD at the same minute) cancel: not written.
    assert not [r for r in rows(files["account-transactions.csv"]) if "CORPORATE_ACTION" in r["Note"]]
    assert "portfolio-transactions.csv" not in export.portfolio_performance_files(statement()[0])


def test_rows_of_a_currency_without_its_deposit_account_are_refused():
    """The click path's first step matters: PP refuses rows with no account of their currency."""
    files = export.portfolio_performance_files(real_shapes.history())
    client = rules.pp_import(files, "en", accounts={"EUR"})
    assert client.refused and all("no deposit account" in problem for problem in client.refused)


def test_the_account_file_alone_is_the_csv_of_the_files():
    history = sample_history()
    assert export.portfolio_performance_csv(history) == \
        export.portfolio_performance_files(history)["account-transactions.csv"]
    assert list(csv.reader(io.StringIO(export.portfolio_performance_csv(history))))[0] == \
        list(export.PORTFOLIO_PERFORMANCE_COLUMNS)


@pytest.mark.parametrize("currency", ["usd", "US$", "1USD", "EUR\n2021-01-01 open Assets:X", "", None])
def test_a_currency_that_is_no_iso_code_is_refused_naming_its_row(currency):
    bad = CashMovement(id=77, date=dt.datetime(2022, 1, 3, 9, 0), value_date=None, amount=5.0, currency=currency,
                       balance=None, product_id=None, isin=None, name=None, order_id=None, description=None,
                       kind=Kind.DEPOSIT)
    history = History("EUR", dt.date(2022, 1, 1), dt.date(2022, 12, 31), (), (bad,))
    with pytest.raises(ValueError, match="movement 77") as refused:
        export.portfolio_performance_files(history)
    assert "ISO 4217" in str(refused.value)


@pytest.mark.parametrize("make, day", [(sample, dt.date(2021, 9, 1)), (shapes, dt.date(2026, 2, 10)),
                                       (statement, dt.date(2026, 3, 10))])
def test_two_ranges_that_meet_hold_every_row_of_the_whole_once(make, day):
    history = make()[0]
    whole = export.portfolio_performance_files(history)
    before = export.portfolio_performance_files(history, until=day - dt.timedelta(days=1))
    after = export.portfolio_performance_files(history, since=day)
    for name in ("account-transactions.csv", "portfolio-transactions.csv"):
        if name in whole:
            parts = [rows(files[name]) if name in files else [] for files in (before, after)]
            assert parts[0] and parts[1] or name != "account-transactions.csv"
            assert parts[0] + parts[1] == rows(whole[name])


@pytest.mark.parametrize("make", SPLIT_HISTORIES)
def test_a_split_keeps_pps_purchase_value_and_realises_nothing(make):
    history, positions, _ = make()
    files = export.portfolio_performance_files(history)
    client = rules.pp_import(files, "en")
    assert client.refused == [] and nonzero(client.shares) == nonzero(positions)
    for when, isin, old, _, new, _ in splits(history):
        day = when.date()
        before = rules.pp_lots(files, before=day)
        after = rules.pp_lots(files, before=day + dt.timedelta(days=1))
        assert (before.shares(isin), after.shares(isin)) == (old, new)
        # The purchase value is what it was: the split moved shares, not cost.
        assert after.cost(isin) == before.cost(isin) != {}
        # The outbound delivery takes its lots at exactly their cost: no gain, no loss.
        [(*_, value, currency, taken)] = [r for r in after.reductions if r[:3] == (isin, day, "DELIVERY_OUTBOUND")]
        assert taken == {currency: value}


@pytest.mark.parametrize("make, isin, orders", [
    # NVDA: the EUR leg -1383.45 (AutoFX inside) and the fee -2.00 of order ac-006.
    (shapes, real_shapes.ISINS[real_shapes.NVDA], {"ac-006"}),
    (split_shape, real_shapes.SPLIT_ISIN, {"sp-1"}),
])
def test_after_a_split_pps_purchase_value_is_what_degiro_took_for_the_shares(make, isin, orders):
    history = make()[0]
    paid = -sum(Decimal(repr(m.amount)) for m in history.cash_movements if m.order_id in orders and m.currency == "EUR")
    files = export.portfolio_performance_files(history)
    [(when, _, _, _, new, _)] = [s for s in splits(history) if s[1] == isin]
    assert rules.pp_lots(files, before=when.date() + dt.timedelta(days=1)).cost(isin) == {"EUR": paid}
    # A sale after it takes its share of that, first in first out (split-shape: 1 of the 3 new shares).
    later = [r for r in rules.pp_lots(files).reductions if r[0] == isin and r[1] > when.date()]
    assert all(taken == {"EUR": paid * shares / new} for _, _, _, shares, _, _, taken in later)
    assert later or make is shapes


HOSTILE_NAMES = ['Smith, Jones & Co', 'The "Quoted" NV', "Two\nlines", 'All, "of"\r\nthem', "Lone\rreturn"]


@pytest.mark.parametrize("name", HOSTILE_NAMES)
def test_every_csv_is_csv_writers_own_text_of_its_cells(name):
    # A name or an order id with a delimiter, a quote or a line break: each file
    # is the text csv.writer writes of the cells PP's reader reads back from it.
    import dataclasses

    history = sample_history()
    order = f"o6, {name}"  # trade 6 without id: its rows are named by its order
    trades = tuple(dataclasses.replace(t, name=name, id=None, order_id=order) if t.id == 6
                   else dataclasses.replace(t, name=name) for t in history.trades)
    movements = tuple(dataclasses.replace(m, order_id=order) if m.order_id == "o6" else m
                      for m in history.cash_movements)
    files = export.portfolio_performance_files(dataclasses.replace(history, trades=trades, cash_movements=movements))
    for file in ("securities.csv", "account-transactions.csv", "portfolio-transactions.csv"):
        rows = list(csv.reader(io.StringIO(files[file], newline="")))
        # each row as csv.writer writes it where "\r" breaks lines (quoted), ended by "\n"
        lines = []
        for row in rows:
            out = io.StringIO()
            csv.writer(out, lineterminator="\r\n").writerow(row)
            lines.append(out.getvalue()[:-2] + "\n")
        assert files[file] == "".join(lines), file
        assert {len(row) for row in rows} == {len(rows[0])}, file  # no row cut where a name breaks
        assert any(name in row for row in rows[1:]), file
    notes = [row[-1] for row in csv.reader(io.StringIO(files["account-transactions.csv"], newline=""))]
    assert any(note.endswith(f"order {order}") for note in notes), notes
