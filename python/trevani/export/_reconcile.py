"""The booking model's cash against DEGIRO's own: the running balance that
DEGIRO gives on its movements, and the portfolio's cash when read."""

from __future__ import annotations

import warnings
from collections import defaultdict
from collections.abc import Mapping, Sequence
from decimal import Decimal
from typing import TYPE_CHECKING

from trevani.export._booking import (
    Booking,
    CashEntry,
    Conversion,
    Income,
    TradeBooking,
    movement_name,
    number,
    trade_name,
)
from trevani.history import CashMovement
from trevani.history.balances import TOLERANCE, BalanceMismatch, reconcile

if TYPE_CHECKING:
    from trevani.portfolio import Portfolio

__all__ = ["CashMismatch", "check_cash", "model_changes"]


class CashMismatch(BalanceMismatch):
    """The booking model's cash is not DEGIRO's: an export would lose or
    invent money. ``movement`` is the first movement where the two part
    (None where the portfolio's cash is the one that differs)."""

    def __init__(self, currency: str, difference: Decimal, movement: CashMovement | None, text: str) -> None:
        super().__init__(currency, difference, movement)
        self.args = (text,)


def model_changes(booking: Booking) -> dict[int, Decimal]:
    """The change the model books for each movement (by id()), from its own
    figures: a trade's cash row carries the trade's value, a conversion's legs
    the conversion's amounts."""
    changes: dict[int, Decimal] = {}

    def conversion(entry: Conversion) -> None:
        sold, bought = entry.legs
        changes[id(sold)] = -entry.sold
        changes[id(bought)] = entry.bought

    for entry in booking.entries:
        if isinstance(entry, TradeBooking):
            sign = -1 if entry.side == "BUY" else 1
            for movement in entry.movements:
                own = movement is entry.cash_row
                changes[id(movement)] = sign * entry.amount if own else number(movement.amount) or Decimal(0)
            if entry.conversion is not None:
                conversion(entry.conversion)
        elif isinstance(entry, Conversion):
            conversion(entry)
        elif isinstance(entry, Income):
            for movement in entry.movements:
                changes[id(movement)] = number(movement.amount) or Decimal(0)
        elif isinstance(entry, CashEntry):
            changes[id(entry.movement)] = entry.amount if entry.in_balance else Decimal(0)
    return changes


def _describe(movement: CashMovement) -> str:
    parts = [movement_name(movement)]
    if movement.date is not None:
        parts.append(f"of {movement.date.strftime('%Y-%m-%d %H:%M')}")
    if movement.description:
        parts.append(repr(movement.description))
    return " ".join(parts)


def check_cash(booking: Booking, movements: Sequence[CashMovement], portfolio: Portfolio | None,
               degiro: Mapping[str, Decimal] | None = None) -> None:
    """Raises BalanceMismatch where the model's cash is not DEGIRO's: first
    DEGIRO's own rows against its running balance (degiro, where the caller
    has it already), then the model against them, then against the
    portfolio's cash. A history without any cash movement (a transactions
    list read without its account statement) has no balance of DEGIRO's to
    be checked against: a warning says so, and the cash is the trades'."""
    if not movements and portfolio is None:
        if booking.trades:
            warnings.warn(
                "the history has no cash movements (a transactions list without its account statement?):"
                " its cash cannot be checked against DEGIRO's balance, and is the trades' alone",
                stacklevel=3)
        return
    if degiro is None:
        degiro = reconcile(movements)  # raises where DEGIRO's own rows miss its balance
    changes: dict[int, Decimal] | None = None  # made only where a currency differs
    for currency in sorted(set(degiro) | {c for c, v in booking.balances.items() if v}):
        ours = booking.balances.get(currency, Decimal(0))
        difference = ours - degiro.get(currency, Decimal(0))
        if not difference:
            continue
        # The first movement where the model's running cash leaves the sum
        # of DEGIRO's rows.
        if changes is None:
            changes = model_changes(booking)
        model = rows = Decimal(0)
        parted = None
        for movement in movements:
            if movement.currency != currency:
                continue
            model += changes.get(id(movement), Decimal(0))
            rows += number(movement.amount) or Decimal(0)
            if movement.amount is None:
                rows += changes.get(id(movement), Decimal(0))
            if model != rows:
                parted = movement
                break
        if parted is None and abs(difference) <= TOLERANCE:
            continue  # DEGIRO's own rounding of a balance, within its cent
        if parted is not None:
            where = f", first at {_describe(parted)}"
        else:
            # The model's figure that no movement carries: a trade without its row.
            alone = next((t for t in booking.trades if t.cash_row is None and t.currency == currency),
                         next((t for t in booking.trades if t.cash_row is None), None))
            where = "" if alone is None else f", first at {trade_name(alone.trade)}, which no movement carries"
        raise CashMismatch(
            currency, difference, parted,
            f"the {currency} cash of the export would be {difference:+.2f} {currency} off DEGIRO's balance"
            f" ({ours:.2f} against {degiro.get(currency, Decimal(0)):.2f}){where}: nothing was written")
    if portfolio is None:
        return
    held: dict[str, Decimal] = defaultdict(Decimal)
    for row in portfolio.cash:
        if row.currency:
            held[row.currency] += number(row.amount) or Decimal(0)
    for currency in sorted(set(held) | {c for c, v in booking.balances.items() if v}):
        ours = booking.balances.get(currency, Decimal(0))
        difference = ours - held.get(currency, Decimal(0))
        if difference:
            raise CashMismatch(
                currency, difference, None,
                f"the {currency} cash of the export would be {difference:+.2f} {currency} off the portfolio's"
                f" cash ({ours:.2f} against {held.get(currency, Decimal(0)):.2f}): nothing was written")
