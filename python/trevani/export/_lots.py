"""The lot engine: open lots per security, first in first out, each with its
cost in the base currency to the cent.

A reduction shares a lot's cost out in proportion to the quantity taken,
rounded to the cent, and the last part of a lot takes what is left of its
cost: the parts of a lot always add up to the lot, to the cent, however it
is sold off. A lot's cost is ``None`` where the history does not give it
(shares a corporate action brought in beyond the known buys).
"""

from __future__ import annotations

import datetime as _dt
from collections import defaultdict, deque
from collections.abc import Iterator
from dataclasses import dataclass, field
from decimal import ROUND_HALF_UP, Decimal

__all__ = ["Lot", "Lots", "Part", "Taken", "cents", "share"]

_CENT = Decimal("0.01")


def cents(value: Decimal) -> Decimal:
    return value.quantize(_CENT, rounding=ROUND_HALF_UP)


def share(amount: Decimal | None, part: Decimal, whole: Decimal) -> Decimal | None:
    """The part of amount that part of whole carries, to the cent; all of it
    when part is the whole."""
    if amount is None:
        return None
    if part == whole:
        return amount
    return cents(amount * part / whole)


@dataclass(slots=True)
class Lot:
    """An open lot: quantity, its cost (fees of its buy included) and the
    part of that cost which was fees, in the base currency."""

    quantity: Decimal
    cost: Decimal | None
    fees: Decimal | None
    acquired: _dt.date
    label: str  # the lot's name, unique in the account, kept through splits


@dataclass(frozen=True, slots=True)
class Part:
    """What one reduction took from one lot; ``rest`` is what the lot keeps
    (None when the reduction took all of it)."""

    label: str
    acquired: _dt.date
    quantity: Decimal
    cost: Decimal | None
    fees: Decimal | None
    rest: Lot | None


@dataclass(slots=True)
class Taken:
    """What a reduction took: the parts, their sums, and the quantity beyond
    the open lots."""

    parts: list[Part] = field(default_factory=list)
    quantity: Decimal = Decimal(0)
    cost: Decimal | None = Decimal(0)
    fees: Decimal | None = Decimal(0)
    missing: Decimal = Decimal(0)

    @property
    def known(self) -> bool:
        """Whether every share taken has a known cost."""
        return not self.missing and self.cost is not None and self.fees is not None


def _plus(a: Decimal | None, b: Decimal | None) -> Decimal | None:
    return None if a is None or b is None else a + b


def _minus(a: Decimal | None, b: Decimal | None) -> Decimal | None:
    return None if a is None or b is None else a - b


class Lots:
    """Open lots per security key, oldest first."""

    def __init__(self) -> None:
        self._open: dict[str, deque[Lot]] = defaultdict(deque)

    def add(self, key: str, lot: Lot) -> None:
        if lot.quantity <= 0:
            raise ValueError(f"lot {lot.label} has no shares")
        self._open[key].append(lot)

    def open(self, key: str) -> tuple[Lot, ...]:
        return tuple(self._open.get(key, ()))

    def keys(self) -> Iterator[str]:
        return (key for key, lots in self._open.items() if lots)

    def quantity(self, key: str) -> Decimal:
        return sum((lot.quantity for lot in self._open.get(key, ())), Decimal(0))

    def take(self, key: str, quantity: Decimal) -> Taken:
        """Takes quantity from the oldest lots of key."""
        taken = Taken()
        lots = self._open[key]
        while quantity > 0 and lots:
            lot = lots[0]
            part = min(quantity, lot.quantity)
            cost = share(lot.cost, part, lot.quantity)
            fees = share(lot.fees, part, lot.quantity)
            if part == lot.quantity:
                lots.popleft()
                rest = None
            else:
                lot.quantity -= part
                lot.cost = _minus(lot.cost, cost)
                lot.fees = _minus(lot.fees, fees)
                rest = Lot(lot.quantity, lot.cost, lot.fees, lot.acquired, lot.label)
            taken.parts.append(Part(lot.label, lot.acquired, part, cost, fees, rest))
            taken.quantity += part
            taken.cost = _plus(taken.cost, cost)
            taken.fees = _plus(taken.fees, fees)
            quantity -= part
        taken.missing = quantity
        return taken

    def convert(self, old_key: str, old_quantity: Decimal, new_key: str, new_quantity: Decimal,
                day: _dt.date, label: str) -> tuple[Taken, list[Lot]]:
        """A split or product change: old_quantity of old_key becomes
        new_quantity of new_key. Each lot keeps its cost, fees, date and
        label; its quantity changes by the ratio. A part beyond the open lots
        becomes a lot of unknown cost named label."""
        taken = self.take(old_key, old_quantity)
        ratio = new_quantity / old_quantity
        moved = [Lot(p.quantity * ratio, p.cost, p.fees, p.acquired, p.label) for p in taken.parts]
        if taken.missing:
            moved.append(Lot(taken.missing * ratio, None, None, day, label))
        for lot in moved:
            if lot.quantity > 0:
                self.add(new_key, lot)
        return taken, moved
