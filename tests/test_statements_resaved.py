"""DEGIRO's statements as the reader has not seen them: headers in account
languages no real file shows, and files a spreadsheet program saved again.

DEGIRO writes the same columns at the same positions in every language, so
that a statement read under another language's header, or with the semicolon
or tab and the decimal comma a spreadsheet in a decimal-comma locale writes,
must give every row exactly as the file DEGIRO wrote gives it. The judges
are the real files of ../shared/realdata/statements, read as DEGIRO wrote
them; the rewritten copies live in the test's temporary folder only.
"""

import csv
import re

import pytest

from realdata import needs_realdata, statement_files
from trevani import statements
from trevani.statements import StatementError

FILES = statement_files("*.csv")

# Account statement headers of languages no real file here shows: the
# date, time, value date, product, ISIN, description, FX, change, (empty),
# balance, (empty), order id columns.
ACCOUNT_HEADERS = {
    "de": ["Datum", "Uhrzeit", "Valutadatum", "Produkt", "ISIN", "Beschreibung", "FX",
           "Änderung", "", "Saldo", "", "Order-ID"],
    "it": ["Data", "Ora", "Data valuta", "Prodotto", "ISIN", "Descrizione", "Tasso di cambio",
           "Variazioni", "", "Saldo", "", "ID Ordine"],
    "pl": ["Data", "Czas", "Data waluty", "Produkt", "ISIN", "Opis", "Kurs", "Zmiana", "",
           "Saldo", "", "Identyfikator zlecenia"],
    None: ["Ημερομηνία", "Ώρα", "Ημερομηνία αξίας", "Προϊόν", "ISIN", "Περιγραφή", "FX",
           "Μεταβολή", "", "Υπόλοιπο", "", "Αναγνωριστικό εντολής"],  # a language not in the table
}
# The first two columns, date and time, tell the language; the rest of a
# transactions list's header is taken word by word in the same places.
FIRST_TWO = {"de": ("Datum", "Uhrzeit"), "it": ("Data", "Ora"), "pl": ("Data", "Czas"),
             None: ("Ημερομηνία", "Ώρα")}

_POINT_NUMBER = re.compile(r"-?\d+\.\d+")
_DATE = re.compile(r"\d\d-\d\d-\d{4}")


def original(path):
    with open(path, encoding="utf-8-sig", newline="") as handle:
        return list(csv.reader(handle))


def translated(header, language):
    if len(header) == len(ACCOUNT_HEADERS[language]) and header[5]:
        return list(ACCOUNT_HEADERS[language])
    words = list(FIRST_TWO[language])
    out = words + [f"{words[0]} {n}" if cell.strip() else "" for n, cell in enumerate(header[2:])]
    # a column that names the account's currency ("Value EUR") names it in every language
    return [f"{mine} {cell.split()[-1]}" if re.search(r" [A-Z]{3}$", cell) else mine
            for mine, cell in zip(out, header)]


def resave(rows, path, delimiter, decimal_comma=False, encoding="utf-8"):
    """The rows written as a spreadsheet program writes them again."""
    if decimal_comma:  # and the dates of a day-first locale: 02.01.2024
        rows = [rows[0]] + [
            [cell.replace(".", ",") if _POINT_NUMBER.fullmatch(cell)
             else cell.replace("-", ".") if _DATE.fullmatch(cell) else cell for cell in row]
            for row in rows[1:]
        ]
    with open(path, "w", encoding=encoding, newline="") as handle:
        csv.writer(handle, delimiter=delimiter).writerows(rows)
    return path


SAVES = [
    pytest.param(",", False, "utf-8", id="comma"),
    pytest.param(";", True, "utf-8", id="semicolon-decimal-comma"),
    pytest.param("\t", False, "utf-8", id="tab"),
    pytest.param("\t", True, "utf-16", id="tab-utf16-decimal-comma"),
]


@needs_realdata
@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
@pytest.mark.parametrize("language", ["de", "it", "pl", None], ids=str)
@pytest.mark.parametrize("delimiter, decimal_comma, encoding", SAVES)
def test_a_real_file_under_another_header_and_saved_again_reads_the_same(
        tmp_path, path, language, delimiter, decimal_comma, encoding):
    rows = original(path)
    rows[0] = translated(rows[0], language)
    copy = resave(rows, tmp_path / path.name, delimiter, decimal_comma, encoding)
    as_degiro_wrote_it = statements.read_file(path, reconcile=False)
    read = statements.read_file(copy, reconcile=False)
    assert len(read.cash_movements) + len(read.trades) > 0
    assert read.cash_movements == as_degiro_wrote_it.cash_movements
    assert read.trades == as_degiro_wrote_it.trades
    assert read.lines == as_degiro_wrote_it.lines
    assert (read.kind, read.layout, read.base_currency) == (
        as_degiro_wrote_it.kind, as_degiro_wrote_it.layout, as_degiro_wrote_it.base_currency)
    assert read.language == language


@needs_realdata
@pytest.mark.parametrize("delimiter", [";", "\t"], ids=["semicolon", "tab"])
def test_several_saved_again_merge_as_the_files_degiro_wrote(tmp_path, delimiter):
    accounts = [p for p in FILES if p.name.startswith("nl-")]
    copies = [resave(original(p), tmp_path / p.name, delimiter, decimal_comma=True) for p in accounts]
    assert len(copies) >= 2
    assert statements.read(*copies) == statements.read(*accounts)


HEADER = ACCOUNT_HEADERS["de"]


@pytest.mark.parametrize("cells, line, complaint", [
    ({8: "12,3,4"}, 3, "the amount '12,3,4' is not a number (column 9, under 'Änderung')"),
    ({8: "—"}, 3, "the amount '—' is not a number (column 9, under 'Änderung')"),
    ({10: "n. v."}, 3, "the balance 'n. v.' is not a number (column 11, under 'Saldo')"),
    ({6: "1,1,2"}, 3, "the exchange rate '1,1,2' is not a number (column 7, 'FX')"),
    ({0: "02.01-2024"}, 3, "'02.01-2024' is not a date as DEGIRO writes it (dd-mm-yyyy) "
                           "(column 1, 'Datum')"),
    ({0: "2024/01/02"}, 3, "'2024/01/02' is not a date as DEGIRO writes it (dd-mm-yyyy) "
                           "(column 1, 'Datum')"),
    ({1: "9h00"}, 3, "'9h00' is not a time as DEGIRO writes it (HH:MM) (column 2, 'Uhrzeit')"),
    ({2: "31-02-2024"}, 3, "'31-02-2024' is not a date (column 3, 'Valutadatum')"),
    ({7: "Euro"}, 3, "'Euro' is not a currency code (column 8, 'Änderung')"),
])
def test_a_cell_it_cannot_read_names_file_line_and_column(tmp_path, cells, line, complaint):
    rows = [
        HEADER,
        ["02-01-2024", "09:00", "02-01-2024", "", "", "Zinsen", "", "EUR", "-1,00", "EUR", "99,00", ""],
        ["01-01-2024", "08:00", "01-01-2024", "", "", "Einzahlung", "", "EUR", "100,00", "EUR",
         "100,00", ""],
    ]
    for index, value in cells.items():
        rows[line - 1][index] = value
    path = resave(rows, tmp_path / "Kontoauszug.csv", ";")
    with pytest.raises(StatementError) as raised:
        statements.read(path)
    assert str(raised.value) == f"{path} line {line}: {complaint}"


def test_a_file_in_no_layout_is_refused_whatever_its_delimiter(tmp_path):
    for delimiter in (",", ";", "\t"):
        path = resave([["a", "b", "c"], ["1", "2", "3"]], tmp_path / "x.csv", delimiter)
        with pytest.raises(StatementError, match="not a DEGIRO account statement or transactions list"):
            statements.read(path)


@needs_realdata
@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
@pytest.mark.parametrize("delimiter", [",", ";"], ids=["comma", "semicolon"])
def test_a_header_whose_blank_columns_were_named_is_read_by_position(tmp_path, path, delimiter):
    # A spreadsheet program, or a translation, that names the columns DEGIRO
    # leaves blank (the currencies beside Change and Balance, the order id of
    # the newest transactions lists): the rows' dates, times and numbers
    # tell the layout, among those of as many columns.
    rows = original(path)
    rows[0] = [cell or "Währung" for cell in rows[0]]
    copy = resave(rows, tmp_path / path.name, delimiter)
    as_degiro_wrote_it = statements.read_file(path, reconcile=False)
    read = statements.read_file(copy, reconcile=False)
    assert read.layout == as_degiro_wrote_it.layout
    assert read.cash_movements == as_degiro_wrote_it.cash_movements
    assert read.trades == as_degiro_wrote_it.trades


@pytest.mark.parametrize("row", [
    ["2024-01-02", "09:00", "02-01-2024", "", "", "Zinsen", "", "EUR", "-1,00", "EUR", "99,00", ""],
    ["02-01-2024", "09:00", "02-01-2024", "", "", "Zinsen", "", "EUR", "minus eins", "EUR", "99,00", ""],
    ["02-01-2024", "09:00", "02-01-2024", "", "", "Zinsen", "", "EUR", "-1,00", "EUR", "99,00"],
])
def test_a_named_header_over_rows_that_do_not_fit_is_refused(tmp_path, row):
    path = resave([[f"Spalte {n}" for n in range(12)], row], tmp_path / "x.csv", ";")
    with pytest.raises(StatementError, match="not a DEGIRO account statement or transactions list"):
        statements.read(path)
