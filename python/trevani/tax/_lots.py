"""The matching core every country's rule is built on: the lots of one ISIN,
taken first in first out (``Fifo``) or as one pool at its average cost
(``Pool``: France's PMP, Italy's and Austria's average, the UK's Section 104
holding), and the reorganisations that change quantities, not cost.

A ``Lot`` is a quantity acquired on one day with its value and its buying
costs, both in the report's currency, and ``marks``: figures per unit a
rule carries with the shares (a loss held back on them, a fund's deemed
income already taxed). Taking part of a lot takes the same fraction of its
value and costs; the marks go with every unit.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from decimal import Decimal

__all__ = ["Book", "Fifo", "Lot", "Pool", "Sale"]

ZERO = Decimal(0)


@dataclass(slots=True)
class Lot:
    acquired: _dt.date | None  # None for a part of a pool
    quantity: Decimal
    value: Decimal
    costs: Decimal = ZERO
    marks: dict[str, Decimal] = field(default_factory=dict)
    reorganised: bool = False  # came from a corporate action (bonus, rights, split)

    @property
    def cost(self) -> Decimal:
        return self.value + self.costs

    def part(self, quantity: Decimal) -> Lot:
        """Takes ``quantity`` out of this lot and returns it as a lot of its own."""
        if quantity >= self.quantity:
            taken = Lot(self.acquired, self.quantity, self.value, self.costs, dict(self.marks), self.reorganised)
            self.quantity, self.value, self.costs = ZERO, ZERO, ZERO
            return taken
        value, costs = self.value * quantity / self.quantity, self.costs * quantity / self.quantity
        self.quantity -= quantity
        self.value -= value
        self.costs -= costs
        return Lot(self.acquired, quantity, value, costs, dict(self.marks), self.reorganised)


class Fifo:
    """An ISIN's lots, oldest first; a sale takes the oldest first, or first
    those a rule names (``first``)."""

    def __init__(self) -> None:
        self.lots: list[Lot] = []

    @property
    def quantity(self) -> Decimal:
        return sum((lot.quantity for lot in self.lots), ZERO)

    @property
    def cost(self) -> Decimal:
        return sum((lot.cost for lot in self.lots), ZERO)

    def add(self, lot: Lot) -> None:
        self.lots.append(lot)

    def take(self, quantity: Decimal, first: Callable[[Lot], bool] | None = None) -> tuple[list[Lot], Decimal]:
        """The parts taken for a sale of ``quantity``, and what no lot covers."""
        order = self.lots if first is None else (
            [lot for lot in self.lots if first(lot)] + [lot for lot in self.lots if not first(lot)])
        taken: list[Lot] = []
        left = quantity
        for lot in order:
            if not left:
                break
            part = lot.part(min(left, lot.quantity))
            left -= part.quantity
            taken.append(part)
        self.lots = [lot for lot in self.lots if lot.quantity]
        return taken, left

    def take_all(self, quantity: Decimal) -> list[Lot]:
        return self.take(quantity)[0]

    def scale(self, factor: Decimal) -> None:
        for lot in self.lots:
            lot.quantity *= factor


class Pool:
    """An ISIN's shares as one holding at its average cost: a purchase adds
    its quantity and cost, a sale takes the same fraction of the cost as of
    the shares, so that only a purchase changes the average."""

    def __init__(self) -> None:
        self.whole = Lot(None, ZERO, ZERO, ZERO)

    @property
    def quantity(self) -> Decimal:
        return self.whole.quantity

    @property
    def cost(self) -> Decimal:
        return self.whole.cost

    @property
    def average(self) -> Decimal | None:
        return self.cost / self.quantity if self.quantity else None

    def add(self, lot: Lot) -> None:
        self.whole.quantity += lot.quantity
        self.whole.value += lot.value
        self.whole.costs += lot.costs

    def take(self, quantity: Decimal, first: Callable[[Lot], bool] | None = None) -> tuple[list[Lot], Decimal]:
        covered = min(quantity, self.whole.quantity)
        taken = [self.whole.part(covered)] if covered else []
        return taken, quantity - covered

    def take_all(self, quantity: Decimal) -> list[Lot]:
        return self.take(quantity)[0]

    def scale(self, factor: Decimal) -> None:
        self.whole.quantity *= factor


Holding = Fifo | Pool


@dataclass(slots=True)
class Sale:
    """A sale and the parts it took; ``uncovered`` is the quantity no
    acquisition in the history covers."""

    date: _dt.date
    isin: str
    quantity: Decimal
    parts: list[Lot]
    uncovered: Decimal


class Book:
    """Every ISIN's holding, by one method ("fifo" or "average")."""

    def __init__(self, method: str) -> None:
        if method not in ("fifo", "average"):
            raise ValueError(method)
        self.method = method
        self.holdings: dict[str, Holding] = {}

    def holding(self, isin: str) -> Holding:
        if isin not in self.holdings:
            self.holdings[isin] = Fifo() if self.method == "fifo" else Pool()
        return self.holdings[isin]

    def buy(self, isin: str, lot: Lot) -> None:
        self.holding(isin).add(lot)

    def sell(self, day: _dt.date, isin: str, quantity: Decimal,
             first: Callable[[Lot], bool] | None = None) -> Sale:
        parts, uncovered = self.holding(isin).take(quantity, first)
        return Sale(day, isin, quantity, parts, uncovered)

    def reorganise(self, day: _dt.date, given: Iterable[tuple[str, Decimal]],
                   received: Iterable[tuple[str, Decimal, Decimal]]) -> None:
        """A corporate action of one day: the shares ``given`` (ISIN,
        quantity) become the shares ``received`` (ISIN, quantity, cost paid).

        With shares given (a split, an ISIN change, a merger), their lots
        carry over with their days and costs, quantities scaled, the cost
        spread over what is received by quantity. With nothing given (bonus
        or scrip shares, rights taken up) the shares received are a new lot
        at the cost paid: nothing for a bonus issue."""
        given, received = list(given), list(received)
        carried: list[Lot] = []
        given_total = ZERO
        for isin, quantity in given:
            carried += self.holding(isin).take_all(quantity)
            given_total += quantity
        received_total = sum((quantity for _, quantity, _ in received), ZERO)
        for isin, quantity, paid in received:
            if not carried:
                self.buy(isin, Lot(day, quantity, paid, ZERO, reorganised=True))
                continue
            share = quantity / received_total
            ratio = quantity / given_total
            for lot in carried:
                self.buy(isin, Lot(lot.acquired, lot.quantity * ratio, lot.value * share + paid * lot.quantity / given_total,
                                   lot.costs * share, dict(lot.marks), lot.reorganised))
