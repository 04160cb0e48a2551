"""The texts the exports write for decimals and CSV cells are those of their
definitions, whatever shortcut gives them: the expected texts are the
standard library's own (Decimal's normalize, quantize and "f", csv.writer)."""

import csv
import io
from decimal import Decimal, InvalidOperation

import pytest

from trevani.export._formats import csv_cell, money, plain

# Spellings that a shortcut on the decimal's text could get wrong: trailing
# zeros, exponents both ways, signed zeros, negatives, more digits than cents.
DECIMALS = [Decimal(text) for text in (
    "0", "-0", "0.00", "-0.00", "0E-7", "-0E+3", "1", "-1", "10", "100", "1E+1", "1E+2", "-2.5E+3", "1.5",
    "1.50", "-1.50", "1.500", "0.05", "0.050", "-0.01", "346.1", "346.10", "346.100", "1234.5678",
    "1234.5600", "0.125", "-0.125", "1E-7", "1.2E-6", "-7.00E-2", "123456789012345678901234.56",
    "99999999999999999999.995", "3.333333333333333333333333333", "12", "12.0", "-12.0")]


@pytest.mark.parametrize("value", DECIMALS, ids=str)
def test_a_decimal_is_written_as_its_definition_says(value):
    assert plain(value) == ("0" if value == 0 else format(value.normalize(), "f"))
    rounded = value.quantize(Decimal("0.01"))
    assert money(value) == format(rounded if rounded == value else value.normalize(), "f")


def csv_text(cells):
    # csv.writer quotes a carriage return where it ends lines ("\r\n"), and
    # leaves a lone one bare under "\n", where a reader then ends the row.
    out = io.StringIO()
    csv.writer(out, lineterminator="\r\n").writerow(cells)
    return out.getvalue()


@pytest.mark.parametrize("text", [
    "", "plain", "a, b", "a,b,c", ",", 'say "hi"', '"', '""', "line\nbreak", "carriage\rreturn", "both\r\n",
    "comma, and \"quote\"", "tab\there", " spaces ", "nul\x00", "\u2028 separator", "é € 😀", "a;b", "'single'",
])
def test_a_cell_is_what_csv_writer_writes_in_a_row(text):
    line = ",".join(["x", csv_cell(text), "y"])
    assert line + "\r\n" == csv_text(["x", text, "y"])
    assert list(csv.reader(io.StringIO(line + "\n", newline=""))) == [["x", text, "y"]]


@pytest.mark.parametrize("figure, divisor", [
    *((value, None) for value in DECIMALS if value > 0),
    (Decimal("0.1234565"), None), (Decimal("0.1234575"), None), (Decimal("123456789012345678.5"), None),
    (Decimal("1234567890123456789012"), None), (Decimal("1000.00"), Decimal(3)), (Decimal("1"), Decimal("0.7")),
    (Decimal("2500.005"), Decimal(7)), (Decimal("-10"), Decimal("-4")),
], ids=str)
def test_a_ledger_price_is_its_figure_to_six_decimals_half_up(figure, divisor):
    from decimal import ROUND_HALF_UP

    from trevani.export.beancount import _price_text

    value = figure if divisor is None else figure / divisor
    try:
        expected = format(value.quantize(Decimal("0.000001"), rounding=ROUND_HALF_UP).normalize(), "f")
    except InvalidOperation:  # more digits than the context holds: refused alike
        with pytest.raises(InvalidOperation):
            _price_text(figure, divisor)
        return
    assert _price_text(figure, divisor) == expected
