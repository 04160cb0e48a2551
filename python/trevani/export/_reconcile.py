"""The booking model's cash against DEGIRO's own: the running balance that
DEGIRO gives on its movements, and the portfolio's cash when read."""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Sequence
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
)
from trevani.history import CashMovement
from trevani.history.balances import (  # type: ignore[import-not-found]
    BalanceMismatch,
    counts_in_balance,
    reconcile,
)

if TYPE_CHECKING:
    from trevani.portfolio import Portfolio

__all__ = ["check_cash", "model_changes"]


def model_changes(booking: Booking) -> dict[int, Decimal]:
    """The change the model books for each movement (by id()), from its own
    figures: a trade's cash row carries the trade's value, a conversion's legs
    the conversion's amounts."""
    changes: dict[int, Decimal] = {}
    for entry in booking.entries:
        if isinstance(entry, TradeBooking):
            sign = -1 if entry.side == "BUY" else 1
            for movement in entry.movements:
                if movement.currency == entry.currency and movement is entry.movements[0]:
                    changes[id(movement)] = sign * entry.amount
                else:
                    changes[id(movement)] = number(movement.amount) or Decimal(0)
            if entry.conversion is not None:
                sold, bought = entry.conversion.legs
                changes[id(sold)] = -entry.conversion.sold
                changes[id(bought)] = entry.conversion.bought
        elif isinstance(entry, Conversion):
            sold, bought = entry.legs
            changes[id(sold)] = -entry.sold
            changes[id(bought)] = entry.bought
        elif isinstance(entry, Income):
            for movement in entry.movements:
                changes[id(movement)] = number(movement.amount) or Decimal(0)
        elif isinstance(entry, CashEntry):
            changes[id(entry.movement)] = entry.amount if entry.in_balance else Decimal(0)
    return changes


def _describe(movement: CashMovement) -> str:
    day = "" if movement.date is None else f" of {movement.date.date().isoformat()}"
    return f"{movement_name(movement)}{day}"


def check_cash(booking: Booking, movements: Sequence[CashMovement], portfolio: Portfolio | None) -> None:
    """Raises BalanceMismatch where the model's cash is not DEGIRO's."""
    degiro = reconcile(movements)
    changes = model_changes(booking)
    currencies = sorted(set(degiro) | {c for c, v in booking.balances.items() if v})
    for currency in currencies:
        difference = booking.balances.get(currency, Decimal(0)) - degiro.get(currency, Decimal(0))
        if not difference:
            continue
        # The first movement where the model's running cash leaves DEGIRO's.
        model = ours = Decimal(0)
        parted = None
        for movement in movements:
            if movement.currency != currency or not counts_in_balance(movement):
                continue
            model += changes.get(id(movement), Decimal(0))
            ours += number(movement.amount) or Decimal(0)
            if model != ours:
                parted = movement
                break
        where = "" if parted is None else f", first at {_describe(parted)}"
        raise BalanceMismatch(
            f"the {currency} cash of the export is {difference:+f} {currency} off DEGIRO's balance{where}",
            currency=currency, difference=difference, movement=parted)
    if portfolio is None:
        return
    held: dict[str, Decimal] = defaultdict(Decimal)
    for row in portfolio.cash:
        if row.currency:
            held[row.currency] += number(row.amount) or Decimal(0)
    for currency in sorted(set(held) | set(booking.balances)):
        difference = booking.balances.get(currency, Decimal(0)) - held.get(currency, Decimal(0))
        if difference:
            raise BalanceMismatch(
                f"the {currency} cash of the export is {difference:+f} {currency} off the portfolio's cash",
                currency=currency, difference=difference, movement=None)
