"""The reading of DEGIRO's account statements and transactions lists."""

from __future__ import annotations

import csv
import datetime as _dt
import functools
import importlib.resources
import json
import math
import os
import re
from collections import Counter
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from trevani.history import balances
from trevani.history.classifier import TradeText, classify, fold, parse_trade_text
from trevani.history.model import CashMovement, History, Kind, Trade

__all__ = ["CORPORATE_ACTION_TYPE", "StatementError", "StatementFile", "read", "read_file"]

# DEGIRO's transactionTypeId of a corporate action's legs (a split, a product
# change, a stock dividend: one leg out, one in); its buys and sales are 0.
CORPORATE_ACTION_TYPE = 101


class StatementError(ValueError):
    """A file that is not a DEGIRO statement, or one that does not add up."""


@dataclass(frozen=True, slots=True)
class _Layout:
    name: str
    kind: str  # "account" or "transactions"
    signature: str
    fields: dict[str, int]
    base_currency_in_header: tuple[int, ...]


@dataclass(frozen=True, slots=True)
class StatementFile:
    """One file as read: what it is, and its rows."""

    path: str
    kind: str  # "account" or "transactions"
    layout: str
    language: str | None  # of its header, where known
    cash_movements: tuple[CashMovement, ...]  # oldest first
    trades: tuple[Trade, ...]  # oldest first
    lines: tuple[int, ...]  # the file's line of each movement (or trade)
    base_currency: str | None  # where the file says it


@functools.cache
def _tables() -> tuple[tuple[_Layout, ...], tuple[tuple[str, str, str], ...]]:
    text = importlib.resources.files("trevani.statements").joinpath("layouts.json").read_text(
        encoding="utf-8")
    data = json.loads(text)
    layouts = tuple(
        _Layout(item["name"], item["kind"], item["signature"], dict(item["fields"]),
                tuple(item.get("base_currency_in_header", ())))
        for item in data["layouts"]
    )
    languages = tuple((a, b, c) for a, b, c in data["languages"])
    return layouts, languages


def _zone() -> _dt.tzinfo | None:
    try:
        import zoneinfo

        return zoneinfo.ZoneInfo("Europe/Amsterdam")
    except Exception:  # no time-zone data on this system: naive local times
        return None


_AMSTERDAM = _zone()
# DEGIRO's dd-mm-yyyy, or dd.mm.yyyy as a spreadsheet program in a
# day-first locale saves it again (never d/m against m/d: that one is open)
_DATE = re.compile(r"(\d{1,2})([-.])(\d{1,2})\2(\d{4})$")
_TIME = re.compile(r"(\d{1,2}):(\d{2})(?::(\d{2}))?$")
_CURRENCY = re.compile(r"[A-Z]{2,3}$")
_AMOUNT = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)")  # no NaN, no infinity, no exponent


def _decode(path: str) -> str:
    with open(path, "rb") as handle:
        raw = handle.read()
    if raw.startswith((b"\xff\xfe", b"\xfe\xff")):
        encodings: tuple[str, ...] = ("utf-16",)  # a spreadsheet program's "Unicode text"
    else:
        encodings = ("utf-8-sig", "cp1252")
    for encoding in encodings:
        try:
            return raw.decode(encoding)
        except UnicodeDecodeError:
            continue
    raise StatementError(f"{path}: not a text file")


def _rows(text: str) -> list[list[str]]:
    """The file's rows, its delimiter told from its header: the comma DEGIRO
    writes, or the semicolon or tab a spreadsheet program writes when it saves
    the file again (in a decimal-comma locale, say): the one whose header
    falls into a layout DEGIRO uses."""
    lines = text.splitlines()
    layouts, _ = _tables()
    signatures = {layout.signature for layout in layouts}
    widths = {len(signature) for signature in signatures}
    headers = {d: next(csv.reader(lines[:1], delimiter=d), []) for d in (",", ";", "\t")}
    for delimiter, header in headers.items():
        if "".join("1" if cell.strip() else "0" for cell in header) in signatures:
            return list(csv.reader(lines, delimiter=delimiter))
    for delimiter, header in headers.items():  # a header whose blanks were filled in
        if len(header) in widths:
            return list(csv.reader(lines, delimiter=delimiter))
    return list(csv.reader(lines))  # no layout: refused as it is, naming its columns


def _cell(row: list[str], index: int | None) -> str | None:
    if index is None or index >= len(row):
        return None
    value = row[index].strip()
    return value or None


def _date(text: str | None, time: str | None, where: str, at: str = "",
          time_at: str = "") -> _dt.datetime | None:
    if text is None:
        return None
    known = _DATES.get((text, time))
    if known is not None:
        return known
    when = _parse_date(text, time, where, at, time_at)
    if len(_DATES) < 100_000:
        _DATES[(text, time)] = when
    return when


_DATES: dict[tuple[str, str | None], _dt.datetime] = {}


def _parse_date(text: str, time: str | None, where: str, at: str = "",
                time_at: str = "") -> _dt.datetime:
    day = _DATE.match(text)
    if day is None:
        raise StatementError(
            f"{where}: {text!r} is not a date as DEGIRO writes it (dd-mm-yyyy){at}")
    hour = minute = second = 0
    if time is not None:
        clock = _TIME.match(time)
        if clock is None:
            raise StatementError(
                f"{where}: {time!r} is not a time as DEGIRO writes it (HH:MM){time_at}")
        hour, minute, second = int(clock.group(1)), int(clock.group(2)), int(clock.group(3) or 0)
    try:
        return _dt.datetime(int(day.group(4)), int(day.group(3)), int(day.group(1)), hour, minute,
                            second, tzinfo=_AMSTERDAM)
    except ValueError:
        raise StatementError(f"{where}: {text!r} is not a date{at}") from None


def _number(text: str | None, where: str, column: str, at: str = "") -> float | None:
    """An amount cell: "-31,91" or "-2.50" (DEGIRO writes no grouping marks there)."""
    if text is None:
        return None
    cleaned = text.replace("\u00a0", "").replace("\u202f", "").replace(" ", "")
    if "," in cleaned and "." in cleaned:
        if cleaned.rfind(",") > cleaned.rfind("."):
            cleaned = cleaned.replace(".", "").replace(",", ".")
        else:
            cleaned = cleaned.replace(",", "")
    else:
        cleaned = cleaned.replace(",", ".")
    if not _AMOUNT.fullmatch(cleaned):
        raise StatementError(f"{where}: the {column} {text!r} is not a number{at}")
    return float(cleaned)


def _currency(text: str | None, where: str, at: str = "") -> str | None:
    if text is None:
        return None
    code = text.upper()
    if not _CURRENCY.match(code):
        raise StatementError(f"{where}: {text!r} is not a currency code{at}")
    return code


def _layout(header: list[str], path: str, data: list[list[str]]) -> _Layout:
    """The layout whose header this is; else, where a spreadsheet or a
    translation named the columns DEGIRO leaves blank, the one layout of as
    many columns whose first rows have dates, times and numbers where it
    has them: DEGIRO keeps its columns' places in every language."""
    signature = "".join("1" if cell.strip() else "0" for cell in header)
    layouts, _ = _tables()
    for layout in layouts:
        if layout.signature == signature:
            return layout
    fitting = [layout for layout in layouts
               if len(layout.signature) == len(header) and _rows_fit(layout, data)]
    if len(fitting) == 1:
        return fitting[0]
    raise StatementError(
        f"{path}: not a DEGIRO account statement or transactions list (its header has "
        f"{len(header)} columns, in no layout DEGIRO is known to use)"
    )


_NUMBER_FIELDS = ("amount", "balance", "fx", "quantity", "price", "local_value", "value",
                  "fx_rate", "fee", "total")


def _rows_fit(layout: _Layout, data: list[list[str]]) -> bool:
    """Whether the first rows with a date have a date, a time and numbers
    where the layout has them."""
    checked = 0
    for row in data:
        if checked == 5:
            break
        date = _cell(row, layout.fields["date"])
        if date is None:
            continue  # a wrapped row's continuation
        if len(row) != len(layout.signature) or not _DATE.match(date):
            return False
        time = _cell(row, layout.fields.get("time"))
        if time is not None and not _TIME.match(time):
            return False
        for field in _NUMBER_FIELDS:
            cell = _cell(row, layout.fields.get(field))
            if cell is not None:
                try:
                    _number(cell, "", field)
                except StatementError:
                    return False
        checked += 1
    return checked > 0


def _language(header: list[str]) -> str | None:
    _, languages = _tables()
    first, second = (fold(cell) for cell in (header + ["", ""])[:2])
    for date_word, time_word, language in languages:
        if first == date_word and second == time_word:
            return language
    return None


def _joined(rows: list[list[str]], layout: _Layout) -> list[tuple[int, list[str]]]:
    """The data rows with their line numbers, wrapped rows glued back.

    DEGIRO wraps a long description or order id onto an extra row whose
    first columns are empty; its pieces continue the row before. A
    description breaks where a word ends, the blank between them left out
    ("...5C@216,3 EUR" and "(LU0908508731)"), and is joined with one; an
    order id breaks anywhere ("5925d76b-eb36-46e3-" and "b017-...").
    """
    out: list[tuple[int, list[str]]] = []
    date_at = layout.fields["date"]
    words_at = layout.fields.get("description")
    for number, row in enumerate(rows, 2):
        if not any(cell.strip() for cell in row):
            continue
        if (date_at >= len(row) or not row[date_at].strip()) and out:
            previous = out[-1][1]
            for index, piece in enumerate(row):
                if piece and index < len(previous):
                    before = previous[index]
                    blank = (index == words_at and before and not before[-1].isspace()
                             and not piece[0].isspace())
                    previous[index] = before + " " + piece if blank else before + piece
                elif piece:
                    previous.extend([""] * (index - len(previous)) + [piece])
            continue
        out.append((number, list(row)))
    return out


def _column(layout: _Layout, header: list[str], field: str) -> str:
    """Where a field sits in the file, for an error: " (column 8, 'Mutatie')", or
    for a column without a name of its own, the one it sits under: DEGIRO
    names the currency and amount of a change once (" (column 9, under
    'Mutatie')")."""
    index = layout.fields.get(field)
    if index is None:
        return ""
    named = [cell.strip() for cell in header[:index + 1]]
    if named and named[-1]:
        return f" (column {index + 1}, {named[-1]!r})"
    before = next((cell for cell in reversed(named) if cell), None)
    return f" (column {index + 1}, under {before!r})" if before else f" (column {index + 1})"


def _movement(row: list[str], layout: _Layout, where: str, header: list[str]) -> CashMovement:
    f = layout.fields.get

    def at(field: str) -> str:
        return _column(layout, header, field)

    when = _date(_cell(row, f("date")), _cell(row, f("time")), where, at("date"), at("time"))
    value_date = _date(_cell(row, f("value_date")), None, where, at("value_date"))
    amount = _number(_cell(row, f("amount")), where, "amount", at("amount"))
    balance = _number(_cell(row, f("balance")), where, "balance", at("balance"))
    currency = _currency(_cell(row, f("currency")), where, at("currency"))
    balance_currency = _currency(_cell(row, f("balance_currency")), where,
                                 at("balance_currency")) or currency
    if currency is None:
        currency = balance_currency  # a row without an amount: its balance's currency
    rate = _number(_cell(row, f("fx")), where, "exchange rate", at("fx"))
    product = _cell(row, f("product"))
    isin = _cell(row, f("isin"))
    order_id = _cell(row, f("order_id"))
    description = _cell(row, f("description"))
    kind = classify({
        "exchangeRate": rate, "orderId": order_id, "productId": isin or product,
        "description": description, "change": amount,
    })
    return CashMovement(
        None, when, value_date, amount, currency, balance, None, isin, product, order_id,
        description, kind, rate, None,
    )


def _trade(row: list[str], layout: _Layout, where: str, header: list[str]) -> tuple[Trade, str | None]:
    f = layout.fields.get

    def at(field: str) -> str:
        return _column(layout, header, field)

    when = _date(_cell(row, f("date")), _cell(row, f("time")), where, at("date"), at("time"))
    quantity = _number(_cell(row, f("quantity")), where, "quantity", at("quantity"))
    base = None
    for column in ("value_currency", "total_currency", "fee_currency"):
        base = base or _currency(_cell(row, f(column)), where, at(column))
    if base is None:
        for index in layout.base_currency_in_header:
            words = header[index].split() if index < len(header) else []
            if words and _CURRENCY.match(words[-1]):
                base = words[-1]
                break
    side = None if quantity is None else ("BUY" if quantity > 0 else "SELL")
    order_id = _cell(row, f("order_id"))
    trade = Trade(
        None, when, None, side, None if quantity is None else abs(quantity),
        _number(_cell(row, f("price")), where, "price", at("price")),
        _cell(row, f("venue")),
        _number(_cell(row, f("fx_rate")), where, "exchange rate", at("fx_rate")),
        # Every buy or sale has its order; a leg of a split, a product change
        # or a stock dividend has none (DEGIRO's corporate-action legs).
        0 if order_id is not None else CORPORATE_ACTION_TYPE,
        _cell(row, f("isin")),
        None, None,
        _cell(row, f("product")),
        None,
        _currency(_cell(row, f("price_currency")), where, at("price_currency")),
        _number(_cell(row, f("local_value")), where, "local value", at("local_value")),
        _number(_cell(row, f("value")), where, "value", at("value")),
        _number(_cell(row, f("fee")), where, "fee", at("fee")),
        _number(_cell(row, f("autofx_fee")), where, "AutoFX fee", at("autofx_fee")),
        _number(_cell(row, f("total")), where, "total", at("total")),
        order_id,
    )
    return trade, base


def read_file(path: str | os.PathLike[str], *, reconcile: bool = True) -> StatementFile:
    """One account statement or transactions list, its rows oldest first.

    Raises StatementError for a file that is not one of DEGIRO's exports, a
    cell that is not what its column holds (naming the line), and, unless
    ``reconcile`` is false, for an account statement whose movements do not
    add up to its own Balance column (naming the line and the currency).
    """
    name = os.fspath(path)
    rows = _rows(_decode(name))
    if not rows:
        raise StatementError(f"{name}: the file is empty")
    header, data = rows[0], rows[1:]
    layout = _layout(header, name, data)
    language = _language(header)
    joined = _joined(data, layout)
    joined.reverse()  # DEGIRO lists the newest first
    lines = tuple(number for number, _ in joined)
    if layout.kind == "account":
        movements = tuple(_movement(row, layout, f"{name} line {number}", header)
                          for number, row in joined)
        if reconcile:
            _reconcile(name, movements, lines)
        return StatementFile(name, "account", layout.name, language, movements, (), lines, None)
    trades: list[Trade] = []
    bases: Counter[str] = Counter()
    for number, row in joined:
        trade, base = _trade(row, layout, f"{name} line {number}", header)
        trades.append(trade)
        if base is not None:
            bases[base] += 1
    base_currency = bases.most_common(1)[0][0] if bases else None
    return StatementFile(name, "transactions", layout.name, language, (), tuple(trades), lines,
                         base_currency)


def _reconcile(name: str, movements: tuple[CashMovement, ...], lines: tuple[int, ...]) -> None:
    try:
        balances.reconcile(movements)
    except balances.BalanceMismatch as mismatch:
        line = next((lines[i] for i, m in enumerate(movements) if m is mismatch.movement), None)
        where = f"{name} line {line}" if line is not None else name
        raise StatementError(
            f"{where}: the statement does not add up: {mismatch}"
        ) from None


# ---------------------------------------------------------------- merging


def _movement_key(movement: CashMovement) -> tuple[Any, ...]:
    return (
        movement.date, movement.value_date, movement.amount, movement.currency,
        movement.balance, movement.isin, movement.name, movement.order_id,
        movement.description, movement.fx_rate,
    )


def _trade_key(trade: Trade) -> tuple[Any, ...]:
    return tuple(getattr(trade, field) for field in Trade.__slots__)


def _merge(groups: Iterable[tuple[Any, ...]], key: Any) -> list[Any]:
    """Rows of several files, each row as often as the file that has it most often.

    Overlapping statements repeat the same rows; DEGIRO's reversals differ
    at least in their balance, so they are told apart by the whole row.
    """
    kept: list[tuple[Any, int, int]] = []
    most: Counter[Any] = Counter()
    for file_number, rows in enumerate(groups):
        counts: Counter[Any] = Counter()
        for position, row in enumerate(rows):
            identity = key(row)
            counts[identity] += 1
            if counts[identity] > most[identity]:
                most[identity] = counts[identity]
                kept.append((row, file_number, position))
    return [row for row, _, _ in sorted(kept, key=lambda item: (_order(item[0]), item[1], item[2]))]


def _order(row: Any) -> tuple[int, float]:
    when = row.date
    return (0, when.timestamp()) if when is not None else (1, 0.0)


def _trades_from_statement(movements: Iterable[CashMovement], base: str | None) -> list[Trade]:
    """The buys and sales of account statements, read from their descriptions.

    The total is the row's amount (in the currency it is booked in: GBP for
    a price in GBX); in the base currency it is that same amount, and unknown
    (None) for a trade in another currency: the statement books its
    conversion with the AutoFX fee inside, so that only the transactions
    list gives it. The order's cost rows in the base currency are the fees
    of its first trade row.
    """
    rows = list(movements)
    costs: dict[str, float] = {}
    for movement in rows:
        if (movement.kind is Kind.TRADE and movement.order_id and movement.amount is not None
                and movement.currency == base and movement.description is not None
                and parse_trade_text(movement.description) is None):
            costs[movement.order_id] = costs.get(movement.order_id, 0.0) + movement.amount
    found: list[Trade] = []
    charged: set[str] = set()
    for movement in rows:
        if movement.kind not in _TRADE_KINDS or movement.description is None:
            continue
        text = _trade_text(movement.description, movement.amount)
        if text is None or text.kind is not movement.kind:
            continue
        fee = None
        if movement.kind is Kind.CORPORATE_ACTION:
            if movement.order_id is not None or text.isin is None and movement.isin is None:
                continue  # not a corporate action's leg as DEGIRO books them
        elif movement.order_id is not None and movement.order_id not in charged:
            charged.add(movement.order_id)
            fee = round(costs[movement.order_id], 2) if movement.order_id in costs else None
        in_base = movement.currency is not None and movement.currency == base
        found.append(Trade(
            None, movement.date, None, "BUY" if text.buying else "SELL", text.quantity,
            text.price, None, None,
            0 if movement.kind is Kind.TRADE else CORPORATE_ACTION_TYPE,
            movement.isin or text.isin, None, None,
            movement.name or text.name, None, text.currency, movement.amount,
            movement.amount if in_base else None, fee, None, None, movement.order_id,
        ))
    return found


_TRADE_KINDS = (Kind.TRADE, Kind.CORPORATE_ACTION)
_OPEN_MARK = re.compile(r"\d[.,]\d{3}(?!\d)")  # a number whose shape leaves its mark open


def _trade_text(description: str, amount: float | None) -> TradeText | None:
    """A trade row's text, its numbers read as its amount bears out.

    A number whose shape leaves its decimal mark open ("Sell 3 X@1,125 USD":
    1.125 or 1125?) is read in the verb's language, but DEGIRO writes the
    account language's numbers into English texts too: where the two
    readings differ, the one whose quantity times price is nearer the row's
    amount (or a hundred times it: a price in pence booked in pounds) wins.
    """
    text = parse_trade_text(description)
    if text is None or not amount or _OPEN_MARK.search(description) is None:
        return text
    readings = [parse_trade_text(description, mark) for mark in (",", ".")]
    if readings[0] == readings[1]:
        return text

    def distance(reading: TradeText | None) -> float:
        if reading is None or not reading.price or not reading.quantity:
            return math.inf
        ratio = abs(reading.quantity * reading.price / amount)
        return min(abs(math.log(ratio)), abs(math.log(ratio / 100)))

    best = min(readings, key=distance)
    return best if distance(best) < distance(text) else text


def read(
    *paths: str | os.PathLike[str], base_currency: str | None = None, reconcile: bool = True
) -> History:
    """One History from DEGIRO's account statements and transactions lists.

    ``base_currency`` is the account's; without it, the currency of the
    transactions lists' values, else the currency the order fees of the
    account statements are paid in, else None. The History's ``since`` and
    ``until`` are the first and last days of the rows.
    """
    if not paths:
        raise TypeError("read() needs at least one statement file")
    files = [read_file(path, reconcile=reconcile) for path in paths]
    movements = _merge((f.cash_movements for f in files), _movement_key)
    if base_currency is None:
        base_currency = next((f.base_currency for f in files if f.base_currency), None)
    if base_currency is None:
        base_currency = _fee_currency(movements)
    transactions = [f.trades for f in files if f.kind == "transactions"]
    if transactions:
        trades = _merge(transactions, _trade_key)
    else:
        trades = _trades_from_statement(movements, base_currency)
    days = [row.date.date() for row in (*movements, *trades) if row.date is not None]
    if not days:
        raise StatementError(", ".join(os.fspath(p) for p in paths) + ": no rows with a date")
    return History(base_currency, min(days), max(days), tuple(trades), tuple(movements))


def _fee_currency(movements: Iterable[CashMovement]) -> str | None:
    """The currency order costs are paid in: DEGIRO charges them in the base currency."""
    counts: Counter[str] = Counter()
    for movement in movements:
        if (movement.kind is Kind.TRADE and movement.currency is not None
                and movement.description is not None
                and parse_trade_text(movement.description) is None):
            counts[movement.currency] += 1
    return counts.most_common(1)[0][0] if counts else None


