"""Cash movements against DEGIRO's own running balance.

DEGIRO writes after each cash movement the account's balance in that
movement's currency. Adding up the movements must give that balance;
``reconcile`` does so row by row and says where the two part.

What DEGIRO's balance includes, as its statements show:

- every row with an amount, the flatex cash sweeps ("Degiro Cash Sweep
  Transfer") included;
- the text-only companion of a sweep ("Transfer from your Cash Account at
  flatexDEGIRO Bank SE: 848.11 EUR"), which has no amount: DEGIRO's balance
  moves at it by the amount in its text, against the direction it names
  (from the flatex account: down; to it: up), so that a sweep and its
  companion leave the balance where it was;
- not the money-market conversions ("Conversie geldmarktfonds: Koop ..."),
  which have no amount either: the balance written on them includes the cash
  fund's value, which they change by an amount DEGIRO does not write. The
  sum takes their balance as it stands.

DEGIRO rounds each amount and each balance to cents, from unrounded figures,
so a row may be a cent off the sum; the sum then takes DEGIRO's balance.
Rows of the same minute are in no reliable order (an event's rows come in
the order the back office booked them): within a minute any order of its rows
that makes every balance agree is accepted.
"""

from __future__ import annotations

import datetime as _dt
import re
from collections.abc import Iterable
from decimal import Decimal, InvalidOperation

from trevani.history.classifier import sweep_direction
from trevani.history.model import CashMovement, Kind

__all__ = [
    "TOLERANCE",
    "BalanceMismatch",
    "balance_change",
    "counts_in_balance",
    "reconcile",
    "reconcile_with_sums",
]

# A cent and a half: the amount, the balance before and the balance after are
# each rounded to the cent by DEGIRO.
TOLERANCE = Decimal("0.015")
_SWEEP_TYPES = frozenset({"FLATEX_CASH_SWEEP"})
_FUND_TYPES = frozenset({"CASH_FUND_TRANSACTION"})

# The amount at the end of a sweep companion's text, in any of DEGIRO's
# number formats: "848.11 EUR", "1.479,05 EUR", "1,094.5 EUR", "3 601,9 CHF".
_TEXT_AMOUNT = re.compile(r"(\d[\d.,\s\u00a0\u202f]*)\s*([A-Z]{3})\s*$")


class BalanceMismatch(ValueError):
    """The movements do not add up to DEGIRO's balance."""

    currency: str
    difference: Decimal
    movement: CashMovement | None

    def __init__(self, currency: str, difference: Decimal, movement: CashMovement | None) -> None:
        self.currency = currency
        self.difference = difference
        self.movement = movement
        super().__init__(_message(currency, difference, movement))


def _message(currency: str, difference: Decimal, movement: CashMovement | None) -> str:
    text = (
        f"the {currency} movements do not add up to DEGIRO's balance: "
        f"DEGIRO's is {difference:+.2f} {currency} off their sum"
    )
    if movement is None:
        return text
    where = []
    if movement.date is not None:
        where.append(movement.date.strftime("%Y-%m-%d %H:%M"))
    if movement.description is not None:
        where.append(repr(movement.description))
    if movement.id is not None:
        where.append(f"(id {movement.id})")
    return f"{text}, first at the movement {' '.join(where) or 'without a date'}"


def _is_sweep(movement: CashMovement) -> bool:
    return movement.kind is Kind.CASH_SWEEP or movement.type in _SWEEP_TYPES


def _is_fund_conversion(movement: CashMovement) -> bool:
    return movement.amount is None and (
        movement.kind is Kind.MONEY_MARKET or movement.type in _FUND_TYPES
    )


def parse_text_amount(text: str) -> Decimal | None:
    """The amount a text ends with ("1.479,05 EUR", "1,094.5 EUR", "3 601,9 CHF")."""
    found = _TEXT_AMOUNT.search(text)
    if found is None:
        return None
    digits = re.sub(r"[\s\u00a0\u202f]", "", found.group(1)).rstrip(".,")
    last_comma, last_point = digits.rfind(","), digits.rfind(".")
    separator = max(last_comma, last_point)
    if separator >= 0 and len(digits) - separator - 1 == 3 and digits.count(digits[separator]) > 1:
        separator = -1  # "1.479.050": grouping only
    elif separator >= 0 and len(digits) - separator - 1 == 3 and min(last_comma, last_point) < 0:
        # "1.479" or "1,479" alone: DEGIRO writes cents as one or two digits,
        # so three after the only mark are thousands.
        separator = -1
    if separator < 0:
        whole, fraction = digits, ""
    else:
        whole, fraction = digits[:separator], digits[separator + 1:]
    whole = whole.replace(",", "").replace(".", "")
    try:
        return Decimal(f"{whole or '0'}.{fraction or '0'}")
    except InvalidOperation:
        return None


def _companion_change(movement: CashMovement, minute: list[CashMovement]) -> Decimal | None:
    """How DEGIRO's balance moves at a sweep's text-only companion."""
    text = movement.description or ""
    amount = parse_text_amount(text)
    if amount is None:
        return None
    for other in minute:
        if other is not movement and other.amount is not None and _is_sweep(other):
            if other.currency == movement.currency and abs(_decimal(other.amount)) == amount:
                return -_decimal(other.amount)
    direction = sweep_direction(text)  # +1: into the DEGIRO account, -1: out of it
    if direction is None:
        return None
    return -amount * direction


def balance_change(
    movement: CashMovement, minute: Iterable[CashMovement] = ()
) -> Decimal | None:
    """By how much DEGIRO's balance moves at this movement; None where it says no figure.

    ``minute`` is the other movements of the same minute, which tell a
    sweep's companion its direction whatever the account's language.
    """
    if movement.amount is not None:
        return _decimal(movement.amount) if movement.currency is not None else None
    if _is_sweep(movement):
        return _companion_change(movement, list(minute))
    return None


def counts_in_balance(movement: CashMovement) -> bool:
    """Whether this movement's amount adds to the account's cash.

    True for every row with an amount and a currency but the flatex sweeps:
    DEGIRO's balance moves at a sweep and back at its text-only companion,
    so that the two leave the cash as it was. Summing the amounts of the rows
    that count gives the cash; ``reconcile`` gives it as DEGIRO's balance
    shows it, also where DEGIRO pairs a sweep with a companion of another
    amount or minute.
    """
    return (movement.amount is not None and movement.currency is not None
            and not _is_sweep(movement))


def _decimal(value: float | int | Decimal) -> Decimal:
    return Decimal(repr(value)) if isinstance(value, float) else Decimal(value)


def _key(day: _dt.datetime) -> tuple[int, ...]:
    # Naive statement times and aware API times, on DEGIRO's one clock.
    return (day.year, day.month, day.day, day.hour, day.minute)


def _chronological(movements: Iterable[CashMovement]) -> list[CashMovement]:
    """Oldest first: DEGIRO's statements list their rows newest first."""
    rows = list(movements)
    first = next((m.date for m in rows if m.date is not None), None)
    last = next((m.date for m in reversed(rows) if m.date is not None), None)
    if first is not None and last is not None and _key(first) > _key(last):
        rows.reverse()
    return rows


def reconcile(movements: Iterable[CashMovement]) -> dict[str, Decimal]:
    """The cash per currency after the movements, checked against DEGIRO's balance.

    The movements come in DEGIRO's order, oldest first (a list newest first,
    as a statement gives it, is turned round). The sum of each currency
    starts from the balance DEGIRO gives at its first minute and must reach
    every later balance DEGIRO wrote, within a cent and a half; the first
    one it misses raises ``BalanceMismatch``, naming the currency, how far
    off DEGIRO's balance is and the movement. A currency without any
    balance is the plain sum of its movements.
    """
    return _totals(_by_currency(movements))[0]


def _totals(per_currency: dict[str, list[CashMovement]]) -> tuple[dict[str, Decimal], dict[str, Decimal]]:
    """reconcile's totals of a currency's rows, and beside them the plain
    sums of the amounts DEGIRO wrote (rows without an amount left out)."""
    totals: dict[str, Decimal] = {}
    sums: dict[str, Decimal] = {}
    for currency, rows in per_currency.items():
        walked = _walk_in_cents(rows)
        if walked is None:
            totals[currency] = _walk(currency, _minutes(rows))
            sums[currency] = sum((_decimal(m.amount) for m in rows if m.amount is not None), Decimal(0))
        else:
            totals[currency], sums[currency] = walked
    return totals, sums


def reconcile_with_sums(movements: Iterable[CashMovement]) -> tuple[dict[str, Decimal], dict[str, Decimal]]:
    """reconcile(movements), and the plain sum per currency of the amounts
    DEGIRO wrote: what the balance leaves unexplained at the start is the
    difference of the two."""
    return _totals(_by_currency(movements))


def _by_currency(movements: Iterable[CashMovement]) -> dict[str, list[CashMovement]]:
    """The movements oldest first, by currency (those without one left out)."""
    per_currency: dict[str, list[CashMovement]] = {}
    for movement in _chronological(movements):
        currency = movement.currency
        if currency is None:
            continue
        rows = per_currency.get(currency)
        if rows is None:
            per_currency[currency] = [movement]
        else:
            rows.append(movement)
    return per_currency


def _minutes(rows: list[CashMovement]) -> list[list[CashMovement]]:
    """A currency's rows as the runs of rows of one minute (a row without a date alone)."""
    minutes: list[list[CashMovement]] = []
    last: tuple[int, ...] | None = None
    for movement in rows:
        key = None if movement.date is None else _key(movement.date)
        if minutes and key is not None and last == key:
            minutes[-1].append(movement)
        else:
            minutes.append([movement])
        last = key
    return minutes


def _minute_of(rows: list[CashMovement], at: int) -> list[CashMovement]:
    """The run of rows of the same minute around rows[at] (as _minutes makes them)."""
    date = rows[at].date
    if date is None:
        return [rows[at]]
    key = _key(date)

    def same(n: int) -> bool:
        other = rows[n].date
        return other is not None and _key(other) == key

    first = at
    while first > 0 and same(first - 1):
        first -= 1
    last = at
    while last + 1 < len(rows) and same(last + 1):
        last += 1
    return rows[first:last + 1]


# The largest amount held as a float of whole cents: below it a float's
# shortest text has at most the two decimals of its cents.
_FLOAT_LIMIT = 1e13


def _cents(value: object) -> tuple[int, int] | None:
    """A DEGIRO number as whole cents and the exponent of its decimal
    (_decimal), or None where it is no whole number of cents."""
    if value.__class__ is float:
        if not -_FLOAT_LIMIT < value < _FLOAT_LIMIT:  # NaN and infinities too
            return None
        cents = round(value * 100)
        if cents / 100 != value:
            return None
        if not cents and str(value).startswith("-"):
            return None  # -0.0: its decimal has a sign that whole cents do not
        return cents, (-2 if cents % 10 else -1)
    if value.__class__ is int:
        return value * 100, 0
    if isinstance(value, Decimal) and value.is_finite():
        cents_value = value * 100
        if cents_value != cents_value.to_integral_value() or value.is_signed() and not value:
            return None
        return int(cents_value), int(value.as_tuple().exponent)
    return None


def _from_cents(cents: int, exponent: int) -> Decimal:
    value = Decimal(cents).scaleb(-2)
    return value if exponent == -2 else value.quantize(Decimal(1).scaleb(exponent))


def _walk_in_cents(rows: list[CashMovement]) -> tuple[Decimal, Decimal] | None:
    """What _walk gives for a currency's rows, as whole cents, where every
    balance is reached in DEGIRO's own order of the rows: then no row of a
    minute needs another order, and the sum is exact in cents. None where a
    figure is not whole cents or a balance is missed: _walk then decides.

    The sum starts at the first balance (the rows before it and the rest of
    its minute are what that balance already holds) and, at every later
    balance, takes DEGIRO's figure; the exponent of the decimal that _walk
    would give is followed beside it. Gives it with the plain sum of the
    amounts."""
    total: int | None = None
    exponent = 0
    plain, plain_exponent = 0, 0
    written, written_exponent = 0, 0
    for at, movement in enumerate(rows):
        amount = movement.amount
        change: int | None
        if amount.__class__ is float:
            # _cents(amount), written out: the walk's every row.
            if not -_FLOAT_LIMIT < amount < _FLOAT_LIMIT:
                return None
            change = round(amount * 100)
            if change / 100 != amount or (not change and str(amount).startswith("-")):
                return None
            change_exponent = -2 if change % 10 else -1
            written += change
            if change_exponent < written_exponent:
                written_exponent = change_exponent
        elif amount is not None:
            found = _cents(amount)
            if found is None:
                return None
            change, change_exponent = found
            written += change
            if change_exponent < written_exponent:
                written_exponent = change_exponent
        elif _is_sweep(movement):
            moved = balance_change(movement, _minute_of(rows, at))
            if moved is None:
                change = None
            else:
                found = _cents(moved)
                if found is None:
                    return None
                change, change_exponent = found
        else:
            change = None
        if movement.balance is None:
            if change is None:
                continue
            if total is None:
                plain += change
                if change_exponent < plain_exponent:
                    plain_exponent = change_exponent
            else:
                total += change
                if change_exponent < exponent:
                    exponent = change_exponent
            continue
        balance = _cents(movement.balance)
        if balance is None:
            return None
        if total is None:
            total, exponent = balance
            continue
        if change is None:
            if _is_fund_conversion(movement):
                total, exponent = balance
                continue
            after = total
        else:
            after = total + change
        if -1 <= balance[0] - after <= 1:  # TOLERANCE in whole cents
            total, exponent = balance
        else:
            return None
    if total is None:
        total, exponent = plain, plain_exponent
    return _from_cents(total, exponent), _from_cents(written, written_exponent)


def _walk(currency: str, minutes: list[list[CashMovement]]) -> Decimal:
    total: Decimal | None = None  # unknown until DEGIRO gives a balance
    plain = Decimal(0)  # the sum before any balance
    for minute in minutes:
        # (A row with an amount moves the balance by it: balance_change's first case.)
        steps = [(m, balance_change(m, minute) if m.amount is None else _decimal(m.amount)) for m in minute]
        if total is None:
            opening = _opening(steps)
            if opening is None:
                plain += sum((c for _, c in steps if c is not None), Decimal(0))
                continue
            total = opening
        total = _check_minute(currency, total, steps)
    return plain if total is None else total


def _opening(steps: list[tuple[CashMovement, Decimal | None]]) -> Decimal | None:
    """The balance before a currency's first minute with a balance."""
    for start, (movement, change) in enumerate(steps):
        if movement.balance is None:
            continue
        if change is None:
            candidate = _decimal(movement.balance)
        else:
            candidate = _decimal(movement.balance) - change
        before = candidate - sum(
            (c for m, c in steps[:start] if c is not None and m.balance is None), Decimal(0)
        )
        try:
            _check_minute("", before, steps)
        except BalanceMismatch:
            continue
        return before
    return None


def _check_minute(
    currency: str, total: Decimal, steps: list[tuple[CashMovement, Decimal | None]]
) -> Decimal:
    """The total after one minute's rows, each balance reached in some order."""
    pending = list(steps)
    while pending:
        for index, (movement, change) in enumerate(pending):
            after = total if change is None else total + change
            if movement.balance is None:
                break
            balance = _decimal(movement.balance)
            if change is None and _is_fund_conversion(movement):
                after = balance
                break
            if abs(balance - after) <= TOLERANCE:
                after = balance
                break
        else:
            movement, change = pending[0]
            after = total if change is None else total + change
            assert movement.balance is not None
            raise BalanceMismatch(currency, _decimal(movement.balance) - after, movement)
        total = after
        del pending[index]
    return total
