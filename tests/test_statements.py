"""trevani.statements: DEGIRO's own CSV exports, judged by DEGIRO's files.

The real statements in ../shared/realdata/statements are the judges: every
row of each file, its own Balance column, the transactions list of the same
account and the kinds of texts.tsv. Small files written here show what the
real ones lack (a stray cell, a wrapped description, overlapping periods).
"""

import csv
import datetime as dt
import math
from decimal import Decimal

import pytest

from realdata import STATEMENTS, TEXTS, needs_realdata, statement_files
from trevani import statements
from trevani.history import Kind
from trevani.statements import StatementError

ACCOUNTS = statement_files("*-account.csv")
# Files their authors edited (statements/SOURCES.md): amounts replaced or rows added.
EDITED = {"mul-1-account.csv", "fr-3-account.csv"}


def raw_rows(path):
    """The file's data rows as csv.reader gives them, wrapped rows glued back, newest first."""
    with open(path, encoding="utf-8-sig", newline="") as handle:
        header, *rows = csv.reader(handle)
    glued = []
    for row in rows:
        if not row[0] and glued:
            # a description breaks between words, the blank left out; an order id anywhere
            glued[-1] = [a + " " + b if n == 5 and a and b and not a[-1].isspace() and not b[0].isspace()
                         else a + b for n, (a, b) in enumerate(zip(glued[-1], row))]
        else:
            glued.append(row)
    return header, glued


def amount(text):
    return None if not text else float(text.replace(",", "."))


@needs_realdata
@pytest.mark.parametrize("path", ACCOUNTS, ids=lambda p: p.name)
def test_every_row_of_a_real_statement_is_a_movement_as_degiro_wrote_it(path):
    header, rows = raw_rows(path)
    read = statements.read_file(path, reconcile=path.name not in EDITED)
    assert read.kind == "account"
    assert len(read.cash_movements) == len(rows)
    for movement, row in zip(read.cash_movements, reversed(rows)):
        row = [cell.strip() for cell in row]
        assert movement.date.strftime("%d-%m-%Y %H:%M") == f"{row[0]} {row[1]}"
        assert movement.value_date.strftime("%d-%m-%Y") == row[2]
        assert movement.description == (row[5] or None)
        assert movement.amount == amount(row[8])
        assert movement.currency == (row[7] or row[9])
        assert movement.balance == amount(row[10])
        assert movement.order_id == (row[11] or None)
        assert movement.isin == (row[4] or None) and movement.name == (row[3] or None)
        assert movement.fx_rate == amount(row[6])


@needs_realdata
@pytest.mark.parametrize("path", ACCOUNTS, ids=lambda p: p.name)
def test_a_real_statement_reconciles_to_its_own_final_balance_or_says_where_not(path):
    _, rows = raw_rows(path)
    if path.name in EDITED:
        with pytest.raises(StatementError, match=rf"{path.name} line \d+: the statement does not add up"):
            statements.read(path)
        return
    history = statements.read(path)
    final = {}
    for row in rows:  # newest first: the first balance of each currency is its last
        final.setdefault(row[9], Decimal(row[10].replace(",", ".")))
    from trevani.history.balances import reconcile

    assert reconcile(history.cash_movements) == final


def texts_kinds():
    with open(TEXTS, encoding="utf-8", newline="") as handle:
        return {row["text"]: row["kind"] for row in csv.DictReader(handle, delimiter="\t")}


@needs_realdata
def test_the_kinds_of_the_real_statements_agree_with_texts_tsv():
    known = texts_kinds()
    judged = misfiled = 0
    for path in ACCOUNTS:
        for movement in statements.read_file(path, reconcile=False).cash_movements:
            expected = known.get(movement.description)
            if expected is None:
                continue
            judged += 1
            assert movement.kind.value == expected, (path.name, movement.description)
    assert judged > 500  # rows whose text texts.tsv judged


@needs_realdata
def test_trades_of_an_account_statement_are_those_of_its_transactions_list():
    account, transactions = STATEMENTS / "en-1-account.csv", STATEMENTS / "en-1-transactions.csv"
    from_descriptions = statements.read(account).trades
    listed = statements.read(transactions).trades

    def essentials(trade):
        return (trade.date, trade.side, trade.quantity, trade.price, trade.isin, trade.total)

    assert sorted(map(essentials, from_descriptions)) == sorted(map(essentials, listed))
    both = statements.read(account, transactions)
    assert both.trades == listed and both.base_currency == "EUR"
    # The list's own figures, as DEGIRO wrote them: the AutoFX fee apart.
    first = listed[-1]
    assert (first.total, first.total_base, first.fx_rate, first.autofx_fee_base, first.fee_base,
            first.total_with_fees_base, first.order_id, first.venue) == (
        -976.0, -844.0, 1.1564, -2.11, -2.0, -848.11, "tx-001", "XNAS")


@needs_realdata
@pytest.mark.parametrize("name, rows, base", [
    ("en-1-transactions.csv", 8, "EUR"),  # AutoFX column, the id in a last unnamed column
    ("pt-1-transactions.csv", 58, "EUR"),  # the older layout, Portuguese header
    ("de-1-transactions.csv", 2, "EUR"),  # German header without a venue
])
def test_transactions_lists_in_each_layout(name, rows, base):
    read = statements.read_file(STATEMENTS / name)
    assert (read.kind, len(read.trades), read.base_currency) == ("transactions", rows, base)
    _, raw = raw_rows(STATEMENTS / name)
    for trade, row in zip(read.trades, reversed(raw)):
        assert trade.date.strftime("%d-%m-%Y %H:%M") == f"{row[0]} {row[1]}"
        assert trade.order_id == (row[-1] or None) and trade.order_id is not None
        assert trade.isin == row[3] and trade.name == row[2]
        assert trade.side == ("BUY" if trade.total < 0 else "SELL")


@needs_realdata
def test_a_wrapped_order_id_is_joined_back():
    movements = statements.read_file(STATEMENTS / "mul-1-account.csv", reconcile=False).cash_movements
    assert "5925d76b-eb36-46e3-b017-a61a6d03c3e7" in {m.order_id for m in movements}
    assert all(m.date is not None for m in movements)


@needs_realdata
def test_overlapping_statements_merge_without_duplicates_and_keep_every_reversal(tmp_path):
    whole = STATEMENTS / "en-1-account.csv"
    header, *rows = whole.read_text(encoding="utf-8").splitlines()
    # Two downloads of overlapping periods: the newest 50 rows and the oldest 50.
    (tmp_path / "new.csv").write_text("\n".join([header, *rows[:50]]) + "\n", encoding="utf-8")
    (tmp_path / "old.csv").write_text("\n".join([header, *rows[-50:]]) + "\n", encoding="utf-8")
    merged = statements.read(tmp_path / "new.csv", tmp_path / "old.csv")
    alone = statements.read(whole)
    assert merged.cash_movements == alone.cash_movements
    # The Alphabet dividend booked, reversed and rebooked seven times: all kept.
    dividends = [m.amount for m in merged.cash_movements if m.description == "Dividend"
                 and m.isin == "US02079K3059"]
    assert len(dividends) == 7 and math.isclose(sum(dividends), 4.62)
    assert statements.read(whole, whole) == alone


HEADER = "Date,Time,Value date,Product,ISIN,Description,FX,Change,,Balance,,Order Id\n"


def write(tmp_path, text, name="Account.csv", header=HEADER):
    path = tmp_path / name
    path.write_text(header + text, encoding="utf-8")
    return path


@pytest.mark.parametrize("head, tail", [
    ("DEGIRO Exchange Connection Fee 2024 (London Stock Exchange", " (LSE) - LSE)"),
    # as DEGIRO wraps: between two words, the blank between them left out
    ("DEGIRO Exchange Connection Fee 2024 (London Stock Exchange", "(LSE) - LSE)"),
    ("DEGIRO Exchange Connection Fee 2024 (London Stock Exchange ", "(LSE) - LSE)"),
])
def test_an_account_statement_in_each_number_format_with_a_wrapped_description(tmp_path, head, tail):
    path = write(tmp_path, "\n".join([
        f'02-01-2024,09:00,02-01-2024,,,"{head}"'
        ',,EUR,-2.50,EUR,97.50,',
        f',,,,,"{tail}",,,,,,',
        '01-01-2024,08:00,01-01-2024,,,flatex Deposit,,EUR,"100,00",EUR,"100,00",',
    ]) + "\n")
    deposit, fee = statements.read_file(path).cash_movements
    assert fee.description == "DEGIRO Exchange Connection Fee 2024 (London Stock Exchange (LSE) - LSE)"
    assert (fee.amount, fee.balance, fee.kind) == (-2.5, 97.5, Kind.FEE)
    assert (deposit.amount, deposit.kind, deposit.order_id, deposit.isin, deposit.fx_rate) == (
        100.0, Kind.DEPOSIT, None, None, None)
    assert deposit.date == dt.datetime(2024, 1, 1, 8, 0, tzinfo=deposit.date.tzinfo)
    assert str(deposit.date.tzinfo) == "Europe/Amsterdam"


def test_a_wrapped_sweep_companion_and_a_wrapped_isin_are_read_as_degiro_wrote_them(tmp_path):
    # The shapes of a real Italian statement: the flatex bank's name and the
    # ISIN of a corporate action wrapped onto rows of their own.
    header = "Data,Ora,Data Valore,Prodotto,ISIN,Descrizione,Borsa,Variazioni,,Saldo,,ID Ordine\n"
    path = write(tmp_path, "\n".join([
        '22-09-2020,12:45,22-09-2020,,,"Trasferisci dal tuo conto deposito presso flatexDEGIRO",,,,EUR,"0,00",',
        ',,,,,"Bank: 52,25 EUR",,,,,,',
        '22-09-2020,12:45,22-09-2020,FLATEX EURO BANKACCOUNT,NLFLATEXACNT,Degiro Cash Sweep Transfer,,EUR,'
        '"52,25",EUR,"52,25",',
        '25-08-2020,02:58,25-08-2020,XTRACKERS II,LU0908508731,'
        '"TRASFERIMENTO IN USCITA: Vendita 22 Xtrackers II Global Government Bond UCITS ETF 5C@216,3 EUR",'
        ',EUR,"0,00",EUR,"0,00",',
        ',,,,,(LU0908508731),,,,,,',
    ]) + "\n", header=header)
    action, sweep, companion = statements.read_file(path).cash_movements
    assert companion.description == "Trasferisci dal tuo conto deposito presso flatexDEGIRO Bank: 52,25 EUR"
    assert (companion.kind, sweep.kind) == (Kind.CASH_SWEEP, Kind.CASH_SWEEP)
    assert action.description.endswith("5C@216,3 EUR (LU0908508731)")
    assert action.kind is Kind.CORPORATE_ACTION


def test_an_unknown_labelled_buy_without_an_amount_is_a_money_market_conversion(tmp_path):
    # DEGIRO books a conversion on the fund with no change at all, and a
    # corporate action's legs with 0,00: the empty cell must reach the classifier
    path = write(tmp_path, "\n".join([
        '03-01-2024,08:00,03-01-2024,FUND,NL0000000001,"Conversione fondo: Cumpărare 1 @ 1 EUR"'
        ',,,,EUR,"100,00",',
        '02-01-2024,08:00,02-01-2024,FUND,NL0000000001,"Conversione fondo: Cumpărare 1 @ 1 EUR"'
        ',,EUR,"0,00",EUR,"100,00",',
        '01-01-2024,08:00,01-01-2024,,,flatex Deposit,,EUR,"100,00",EUR,"100,00",',
    ]) + "\n")
    _, zero, empty = statements.read_file(path).cash_movements
    assert (empty.amount, empty.kind) == (None, Kind.MONEY_MARKET)
    assert (zero.amount, zero.kind) == (0.0, Kind.OTHER)


@pytest.mark.parametrize("row, complaint", [
    ("01-01-2024,08:00,01-01-2024,,,Deposit,,EUR,NaN,EUR,1.00,", "line 2: the amount 'NaN'"),
    ("01-01-2024,08:00,01-01-2024,,,Deposit,,EUR,inf,EUR,1.00,", "line 2: the amount 'inf'"),
    ("01-01-2024,08:00,01-01-2024,,,Deposit,,EUR,1.00,EUR,1..0,", "line 2: the balance '1..0'"),
    ("2024-01-01,08:00,01-01-2024,,,Deposit,,EUR,1.00,EUR,1.00,", "line 2: '2024-01-01' is not a date"),
    ("01-01-2024,08:00,01-01-2024,,,Deposit,,€,1.00,EUR,1.00,", "line 2: '€' is not a currency"),
])
def test_a_cell_that_is_not_what_its_column_holds_is_named(tmp_path, row, complaint):
    with pytest.raises(StatementError, match=complaint.replace("(", r"\(").replace(".", r"\.")):
        statements.read(write(tmp_path, row + "\n"))


def test_what_is_not_a_degiro_export_is_refused(tmp_path):
    with pytest.raises(StatementError, match="not a DEGIRO account statement or transactions list"):
        statements.read(write(tmp_path, "1,2,3\n", header="a,b,c\n"))
    with pytest.raises(StatementError, match="empty"):
        statements.read(write(tmp_path, "", header=""))
    with pytest.raises(TypeError):
        statements.read()


def test_a_statement_that_does_not_add_up_names_its_line_and_currency(tmp_path):
    path = write(tmp_path, "\n".join([
        "03-01-2024,08:00,03-01-2024,,,Interest,,EUR,-1.00,EUR,98.00,",  # 101 - 1 is not 98
        "02-01-2024,08:00,02-01-2024,,,Dividend,,EUR,2.00,EUR,101.00,",
        "01-01-2024,08:00,01-01-2024,,,flatex Deposit,,EUR,99.00,EUR,99.00,",
    ]) + "\n")
    with pytest.raises(StatementError, match=r"line 2: .*EUR.*-2\.00 EUR.*Interest"):
        statements.read(path)
    assert len(statements.read(path, reconcile=False).cash_movements) == 3


def test_the_package_checks_strictly(tmp_path):
    import pathlib
    import subprocess
    import sys

    source = pathlib.Path(__file__).resolve().parents[1] / "python" / "trevani" / "statements"
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir",
         str(tmp_path / "cache"), str(source)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
