"""The texts that the exports write for their decimals and CSV cells, in as
little work as each takes: an export writes hundreds of thousands of them.

- ``plain(value)``: a decimal without exponent or trailing zeros (10, 0.5,
  -3; 0 for either zero), ``format(value.normalize(), "f")``;
- ``money(value)``: an amount with two decimals, or with all of them where
  it has more (10.00, -1.50, 0.125);
- ``csv_cell(text)``: a cell as ``csv.writer`` writes it in a row when a
  carriage return is a line break (quoted where it holds the delimiter, a
  quote, a line feed or a carriage return).

Each gives the text of the decimal's value, whatever its spelling (1.5 and
1.50 give one text), except that a negative zero keeps its sign in
``money``, as ``quantize`` keeps it.
"""

from __future__ import annotations

from decimal import Decimal

__all__ = ["csv_cell", "money", "plain"]

_CENT = Decimal("0.01")


def plain(value: Decimal) -> str:
    if not value:
        return "0"
    text = str(value)
    if "E" not in text:
        # Without an exponent, normalize() and "f" give the text less the
        # zeros that end its decimals (and a point left alone): 5.0 is 5.
        if "." not in text or text[-1] != "0":
            return text
        return text.rstrip("0").rstrip(".")
    return format(value.normalize(), "f")


def money(value: Decimal) -> str:
    text = str(value)
    if "E" not in text:
        # Without an exponent, a text of no, one or two decimals is the
        # amount to the cent already: what quantize and "f" give.
        dot = text.find(".")
        if dot < 0:
            return text + ".00"
        decimals = len(text) - dot - 1
        if decimals == 2:
            return text
        if decimals == 1:
            return text + "0"
    rounded = value.quantize(_CENT)
    return format(rounded if rounded == value else value.normalize(), "f")


def csv_cell(text: str) -> str:
    # A cell that holds the delimiter, the quote or a line break is quoted,
    # its quotes doubled, as csv.writer does; a lone carriage return too,
    # which csv.writer leaves bare under a "\n" line ending and a reader
    # then takes for the end of the row.
    if "," in text or '"' in text or "\n" in text or "\r" in text:
        return '"' + text.replace('"', '""') + '"'
    return text
