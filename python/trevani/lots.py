"""The lot engine under the realised gains, the beancount ledger and every
country's tax rule: one ``Book`` of holdings per security key, each held
first in first out (``Fifo``) or as one pool at its average cost
(``Pool``), and the reorganisations that change quantities, not cost.

A ``Lot`` is a quantity acquired on one day with its value and its buying
costs (both in one currency), a label that names it through splits, and
``marks``: figures per unit that a rule carries with the shares (a loss
held back on them, a fund's deemed income already taxed). A lot whose cost
the history does not give (shares a corporate action brought in beyond the
known buys) is ``known=False``.

Taking part of a lot takes the same fraction of its value and its costs,
exactly. A book made with a ``unit`` (``CENT``) gives each part in that
unit instead: the cost of the shares taken so far, rounded half up, less
what the earlier parts took. So the parts of a lot add up to the lot to the
cent however it is sold off, each is within a cent of its exact share, and
so is every run of them (a year's sales): the rounding never drifts. Taking
the whole lot (or what is left of it) always takes all of its value and
costs.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from decimal import ROUND_HALF_DOWN, ROUND_HALF_UP, Decimal

__all__ = ["CENT", "Book", "Fifo", "Holding", "Lot", "Pool", "Taken", "ZERO", "cents"]

ZERO = Decimal(0)
CENT = Decimal("0.01")


def cents(value: Decimal) -> Decimal:
    """value to the cent, half up."""
    return value.quantize(CENT, rounding=ROUND_HALF_UP)


def _round(value: Decimal, unit: Decimal) -> Decimal:
    return value.quantize(unit, rounding=ROUND_HALF_DOWN)


@dataclass(slots=True)
class Lot:
    acquired: _dt.date | None  # None for a part of a pool
    quantity: Decimal
    value: Decimal  # before the costs of buying
    costs: Decimal = ZERO  # the costs of buying (fees, transaction taxes)
    marks: dict[str, Decimal] = field(default_factory=dict)
    reorganised: bool = False  # came from a corporate action (bonus, rights, split)
    label: str = ""  # the lot's name, kept through splits and product changes
    known: bool = True  # False: the history does not give its cost (value and costs are 0)
    # The exact (value, costs) of what is left, where a book with a unit has
    # shared parts of the lot out; None while value and costs are exact.
    exact: tuple[Decimal, Decimal] | None = None

    @property
    def cost(self) -> Decimal:
        return self.value + self.costs

    @property
    def exact_figures(self) -> tuple[Decimal, Decimal]:
        """The exact (value, costs) of the lot."""
        return (self.value, self.costs) if self.exact is None else self.exact

    def copy(self) -> Lot:
        return Lot(self.acquired, self.quantity, self.value, self.costs, dict(self.marks), self.reorganised,
                   self.label, self.known, self.exact)

    def part(self, quantity: Decimal, unit: Decimal | None = None) -> Lot:
        """Takes ``quantity`` out of this lot and returns it as a lot of its
        own: its share of the value and costs, rounded to ``unit`` where one
        is given; all of what is left when it is the whole lot."""
        if quantity >= self.quantity:
            taken = Lot(self.acquired, self.quantity, self.value, self.costs, dict(self.marks), self.reorganised,
                        self.label, self.known, self.exact)  # self.copy(), inline
            self.quantity, self.value, self.costs, self.exact = ZERO, ZERO, ZERO, None
            return taken
        if unit is None:
            value = self.value * quantity / self.quantity
            costs = self.costs * quantity / self.quantity
            self.value -= value
            self.costs -= costs
        else:
            # The rest rounded half down (_round, written out: a sale shares
            # many lots) is the cost taken so far rounded half up; what the
            # lot holds beyond its rounded exact figures (a cost that is not
            # in the unit) stays with its last share.
            exact_value, exact_costs = (self.value, self.costs) if self.exact is None else self.exact
            keep = (self.quantity - quantity) / self.quantity
            rest_value, rest_costs = exact_value * keep, exact_costs * keep
            cost = self.value + self.costs  # self.cost, once
            cost_beyond = cost - (exact_value + exact_costs).quantize(unit, rounding=ROUND_HALF_DOWN)
            costs_beyond = self.costs - exact_costs.quantize(unit, rounding=ROUND_HALF_DOWN)
            rest_cost = (rest_value + rest_costs).quantize(unit, rounding=ROUND_HALF_DOWN) + cost_beyond
            rest_costs_held = rest_costs.quantize(unit, rounding=ROUND_HALF_DOWN) + costs_beyond
            costs = self.costs - rest_costs_held
            value = cost - rest_cost - costs
            self.value, self.costs = rest_cost - rest_costs_held, rest_costs_held
            self.exact = (rest_value, rest_costs)
        self.quantity -= quantity
        return Lot(self.acquired, quantity, value, costs, dict(self.marks), self.reorganised, self.label,
                   self.known)


@dataclass(slots=True)
class Taken:
    """What one reduction took: the parts (one per lot it reached), beside
    each the lot as it was left (``rests``, None where the part took all of
    it), and ``uncovered``, the quantity beyond every open lot."""

    date: _dt.date | None
    key: str
    quantity: Decimal
    parts: list[Lot] = field(default_factory=list)
    uncovered: Decimal = ZERO
    rests: list[Lot | None] = field(default_factory=list)

    @property
    def cost(self) -> Decimal:
        return sum((part.cost for part in self.parts), ZERO)

    @property
    def value(self) -> Decimal:
        return sum((part.value for part in self.parts), ZERO)

    @property
    def costs(self) -> Decimal:
        return sum((part.costs for part in self.parts), ZERO)

    @property
    def known(self) -> bool:
        """Whether every share taken has a known cost."""
        return not self.uncovered and all(part.known for part in self.parts)


class Fifo:
    """A security's lots, oldest first; a reduction takes the oldest first,
    or first those a rule names (``first``).

    The lots are held in one list from the first open one (``_first``) on:
    a reduction from the oldest only moves past the lots it emptied, so that
    a long-held security's sales cost what they reach, not what is held.
    The emptied head is dropped once it is half of the list."""

    def __init__(self, unit: Decimal | None = None) -> None:
        self._held: list[Lot] = []
        self._first = 0
        self.unit = unit
        # Whether every open lot has shares: then a reduction from the
        # oldest empties only lots at the head, and only those it reached
        # need looking at.
        self._full = True

    @property
    def lots(self) -> list[Lot]:
        """The open lots, oldest first (a list of the holding's own lots,
        which a later reduction leaves as it is)."""
        return self._held[self._first:]

    @property
    def quantity(self) -> Decimal:
        held = self._held
        return sum((held[n].quantity for n in range(self._first, len(held))), ZERO)

    @property
    def cost(self) -> Decimal:
        held = self._held
        return sum((held[n].cost for n in range(self._first, len(held))), ZERO)

    def add(self, lot: Lot) -> None:
        if not lot.quantity:
            self._full = False
        self._held.append(lot)

    def take(self, quantity: Decimal, first: Callable[[Lot], bool] | None = None
             ) -> tuple[list[Lot], Decimal, list[Lot | None]]:
        """The parts taken for ``quantity``, what no lot covers, and each
        part's lot as it was left."""
        held_lots = self._held
        start = self._first
        taken: list[Lot] = []
        rests: list[Lot | None] = []
        left = quantity
        unit = self.unit
        if first is None and self._full:
            n, end = start, len(held_lots)
            while left and n < end:
                lot = held_lots[n]
                held = lot.quantity
                part = lot.part(held if held < left else left, unit)  # min(left, held)
                left -= part.quantity
                taken.append(part)
                rests.append(lot.copy() if lot.quantity else None)
                n += 1
            # The lots it reached are held_lots[start:n]; those after keep their shares.
            k = start
            while k < n and not held_lots[k].quantity:
                k += 1
            if k < n - 1 and not all(lot.quantity for lot in held_lots[k:n]):
                held_lots[k:n] = [lot for lot in held_lots[k:n] if lot.quantity]
            self._first = k
            if k > 32 and 2 * k > len(held_lots):
                del held_lots[:k]
                self._first = 0
            return taken, left, rests
        lots = held_lots[start:]
        order = lots if first is None else (
            [lot for lot in lots if first(lot)] + [lot for lot in lots if not first(lot)])
        for lot in order:
            if not left:
                break
            held = lot.quantity
            part = lot.part(held if held < left else left, unit)  # min(left, held)
            left -= part.quantity
            taken.append(part)
            rests.append(lot.copy() if lot.quantity else None)
        self._held = [lot for lot in lots if lot.quantity]
        self._first = 0
        self._full = True
        return taken, left, rests

    def scale(self, factor: Decimal) -> None:
        if not factor:
            self._full = False
        held = self._held
        for n in range(self._first, len(held)):
            held[n].quantity *= factor


class Pool:
    """A security's shares as one holding at its average cost: an
    acquisition adds its quantity and cost, a reduction takes the same
    fraction of the cost as of the shares, so that only an acquisition
    changes the average."""

    def __init__(self, unit: Decimal | None = None) -> None:
        self.whole = Lot(None, ZERO, ZERO, ZERO)
        self.unit = unit

    @property
    def lots(self) -> list[Lot]:
        return [self.whole] if self.whole.quantity else []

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
        if self.whole.exact is not None or lot.exact is not None:
            (whole_value, whole_costs), (value, costs) = self.whole.exact_figures, lot.exact_figures
            self.whole.exact = (whole_value + value, whole_costs + costs)
        self.whole.quantity += lot.quantity
        self.whole.value += lot.value
        self.whole.costs += lot.costs
        self.whole.known = self.whole.known and lot.known

    def take(self, quantity: Decimal, first: Callable[[Lot], bool] | None = None
             ) -> tuple[list[Lot], Decimal, list[Lot | None]]:
        covered = min(quantity, self.whole.quantity)
        taken = [self.whole.part(covered, self.unit)] if covered else []
        rests: list[Lot | None] = [self.whole.copy() if self.whole.quantity else None] if covered else []
        if not self.whole.quantity:
            self.whole.known = True
        return taken, quantity - covered, rests

    def scale(self, factor: Decimal) -> None:
        self.whole.quantity *= factor


Holding = Fifo | Pool


class Book:
    """Every security's holding, by one method: "fifo" or "average"; with a
    ``unit``, costs shared out of a lot are rounded to it (see the module)."""

    def __init__(self, method: str = "fifo", *, unit: Decimal | None = None) -> None:
        if method not in ("fifo", "average"):
            raise ValueError(method)
        self.method = method
        self.unit = unit
        self.holdings: dict[str, Holding] = {}

    def holding(self, key: str) -> Holding:
        if key not in self.holdings:
            self.holdings[key] = Fifo(self.unit) if self.method == "fifo" else Pool(self.unit)
        return self.holdings[key]

    def open(self, key: str) -> tuple[Lot, ...]:
        """The open lots of key, as copies."""
        holding = self.holdings.get(key)
        return () if holding is None else tuple(lot.copy() for lot in holding.lots)

    def quantity(self, key: str) -> Decimal:
        holding = self.holdings.get(key)
        return ZERO if holding is None else holding.quantity

    def buy(self, key: str, lot: Lot) -> None:
        if lot.quantity <= 0:
            raise ValueError(f"lot {lot.label or key} has no shares")
        self.holding(key).add(lot)

    def sell(self, day: _dt.date | None, key: str, quantity: Decimal,
             first: Callable[[Lot], bool] | None = None) -> Taken:
        parts, uncovered, rests = self.holding(key).take(quantity, first)
        return Taken(day, key, quantity, parts, uncovered, rests)

    def reorganise(self, day: _dt.date, given: Iterable[tuple[str, Decimal]],
                   received: Iterable[tuple[str, Decimal, Decimal]], *, label: str = ""
                   ) -> tuple[list[Taken], list[tuple[str, Lot]]]:
        """A corporate action of one day: the shares ``given`` (key, quantity)
        become the shares ``received`` (key, quantity, cost paid).

        With shares given (a split, an ISIN change, a merger) their lots
        carry over with their days, labels and costs, quantities scaled, the
        cost spread over what is received by quantity; shares given beyond
        the open lots become a lot of unknown cost named ``label``. With
        nothing given (bonus or scrip shares, rights taken up) the shares
        received are a new lot at the cost paid: nothing for a bonus issue.
        Gives what was taken and the lots added, by key."""
        given, received = list(given), list(received)
        takens = [self.sell(day, key, quantity) for key, quantity in given]
        carried = [part for taken in takens for part in taken.parts]
        uncovered = sum((taken.uncovered for taken in takens), ZERO)
        if uncovered:
            carried.append(Lot(day, uncovered, ZERO, ZERO, reorganised=True, label=label, known=False))
        given_total = sum((quantity for _, quantity in given), ZERO)
        received_total = sum((quantity for _, quantity, _ in received), ZERO)
        added: list[tuple[str, Lot]] = []
        for key, quantity, paid in received:
            if not carried:
                added.append((key, Lot(day, quantity, paid, ZERO, reorganised=True, label=label)))
                continue
            if not quantity:
                continue  # no shares received (a reverse split's fractions): nothing carries over
            share = quantity / received_total
            ratio = quantity / given_total
            for lot in carried:
                paid_part = paid * lot.quantity / given_total
                exact = None if lot.exact is None else (lot.exact[0] * share + paid_part, lot.exact[1] * share)
                added.append((key, Lot(lot.acquired, lot.quantity * ratio, lot.value * share + paid_part,
                                       lot.costs * share, dict(lot.marks), lot.reorganised, lot.label,
                                       lot.known, exact)))
        for key, lot in added:
            if lot.quantity > 0:
                self.buy(key, lot)
        return takens, [(key, lot.copy()) for key, lot in added if lot.quantity > 0]
