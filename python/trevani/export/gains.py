"""Realised gains: every sale with its proceeds, cost and fees in the base
currency, first in first out, on the booking model's lots.

A lot's cost is its buy's value in the base currency at the buy's own rate
with the buy's fees (order fee, transaction taxes, AutoFX fee) included; a
sale's gain is its proceeds after its own fees less the cost of the lots it
took. Costs always come from the whole history given: ``since`` and
``until`` only select which sales are shown. ``lot_steps`` is the walk
that the beancount ledger books too, on the lot engine (``trevani.lots``)
that every country's tax rule uses, so they cannot disagree.
"""

from __future__ import annotations

import datetime as _dt
import types
import warnings
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

from trevani.export._booking import (
    Booking,
    CorporateAction,
    Entry,
    TradeBooking,
    book,
    trade_name,
)
from trevani.export._collector import without_collector
from trevani.history import History
from trevani.lots import CENT, ZERO, Book, Lot, Taken

__all__ = ["Gains", "Sale", "Step", "lot_steps", "realised_gains", "walk_lots"]


@dataclass(frozen=True, slots=True)
class Step:
    """What one trade or corporate action did to the lots: the lots it took
    (``taken``) and those it opened (``added``); for a sale its gain (None
    where its cost or proceeds are unknown) and a warning where it has one."""

    entry: Entry
    taken: Taken | None
    added: tuple[Lot, ...]
    gain: Decimal | None
    warning: str | None


def _label(trade_id: int | None, seen: set[str]) -> str:
    stem = f"T{trade_id}" if trade_id is not None else "T"
    label, n = stem, 2
    while label in seen:
        label = f"{stem}-{n}"
        n += 1
    seen.add(label)
    return label


def lot_steps(booking: Booking) -> Iterator[Step]:
    """The lots of every trade and corporate action of booking, in order,
    on the lot engine with costs shared to the cent."""
    for parts in walk_lots(booking, True):
        yield Step(*parts)


_Parts = tuple[Entry, Taken | None, tuple[Lot, ...], Decimal | None, str | None]


def walk_lots(booking: Booking, copies: bool) -> Iterator[_Parts]:
    """lot_steps' walk, each step as the tuple of its fields; the lots a
    buy opens are copies of the engine's only where copies is set (the
    engine goes on to change its own as they are sold)."""
    lots = Book("fifo", unit=CENT)
    buy, sell = lots.buy, lots.sell
    seen: set[str] = set()
    nothing: tuple[Lot, ...] = ()
    for entry in booking.entries:
        if isinstance(entry, TradeBooking):
            day = entry.date.date()
            if entry.side == "BUY":
                value = entry.amount_base
                known = value is not None
                label = f"T{entry.trade.id}" if entry.trade.id is not None else "T"
                if label in seen:
                    label = _label(entry.trade.id, seen)
                else:
                    seen.add(label)
                lot = Lot(day, entry.quantity, value if value is not None else ZERO,
                          entry.order_fee + entry.autofx_fee if known else ZERO, label=label, known=known)
                buy(entry.key, lot)
                yield entry, None, (lot.copy() if copies else lot,), None, None
                continue
            taken = sell(day, entry.key, entry.quantity)
            warning = None
            gain = None
            if taken.uncovered:
                warning = (f"{trade_name(entry.trade)} sells {taken.uncovered.normalize():f} more than the"
                           " history's buys hold (the history starts too late?): its cost is unknown")
            elif (net := entry.net_base) is None or not _known(taken.parts):
                if not _known(taken.parts):
                    warning = (f"{trade_name(entry.trade)} sells shares whose cost the history does not give"
                               " (the history starts too late?): its cost is unknown")
                else:
                    warning = (f"{trade_name(entry.trade)}: DEGIRO gave no value in the base currency:"
                               " its proceeds are unknown")
            else:
                gain = net - taken.cost
            yield entry, taken, nothing, gain, warning
        elif isinstance(entry, CorporateAction):
            day = entry.date.date()
            label = _label(None if entry.in_leg is None else entry.in_leg.id, seen) if entry.in_key else ""
            if entry.out_key is not None and entry.in_key is not None and entry.in_quantity > 0:
                takens, added = lots.reorganise(day, [(entry.out_key, entry.out_quantity)],
                                                [(entry.in_key, entry.in_quantity, ZERO)], label=label)
                yield entry, takens[0], tuple(lot for _, lot in added), None, None
            elif entry.out_key is not None:
                warning = entry.warning
                if warning is None and entry.out_leg is not None:  # paired, nothing received
                    warning = (f"{trade_name(entry.out_leg)} gives up {entry.out_quantity.normalize():f} of"
                               f" {entry.out_key} for no shares of {entry.in_key} (fractions paid in cash?):"
                               " their cost leaves the book with no gain computed")
                yield entry, lots.sell(day, entry.out_key, entry.out_quantity), nothing, None, warning
            elif entry.in_key is not None and entry.in_quantity > 0:
                lot = Lot(day, entry.in_quantity, ZERO, ZERO, reorganised=True, label=label, known=False)
                lots.buy(entry.in_key, lot)
                yield entry, None, (lot.copy(),), None, entry.warning


def _known(parts: list[Lot]) -> bool:
    """Whether every part taken has a known cost."""
    for part in parts:
        if not part.known:
            return False
    return True


def _float(value: Decimal | None) -> float | None:
    return None if value is None else float(value)


@dataclass(frozen=True, slots=True)
class Sale:
    """One sale: what it brought and what the lots it sold had cost, in the
    base currency. cost_base, fees_base and gain_base are None when the sale
    sold shares of unknown cost (the history started too late); all but the
    quantity when its proceeds are unknown."""

    date: _dt.date
    isin: str | None
    name: str | None
    quantity: float
    proceeds_base: float | None
    cost_base: float | None
    fees_base: float | None  # the sale's fees and the sold lots' share of their buys' fees
    gain_base: float | None  # proceeds_base - cost_base - fees_base

    def to_dict(self) -> dict[str, Any]:
        return {
            "date": self.date.isoformat(),
            "isin": self.isin,
            "name": self.name,
            "quantity": self.quantity,
            "proceeds_base": self.proceeds_base,
            "cost_base": self.cost_base,
            "fees_base": self.fees_base,
            "gain_base": self.gain_base,
        }


@dataclass(frozen=True, slots=True)
class Gains:
    """The realised gains of a history: every sale, and the total per year
    (None for a year with a sale of unknown cost)."""

    base_currency: str | None
    method: str
    sales: tuple[Sale, ...]
    by_year: Mapping[int, float | None]

    def to_dict(self) -> dict[str, Any]:
        return {
            "base_currency": self.base_currency,
            "method": self.method,
            "sales": [sale.to_dict() for sale in self.sales],
            "by_year": {str(year): total for year, total in self.by_year.items()},
        }


def _sale(taken: Taken | None, gain: Decimal | None, entry: TradeBooking, day: _dt.date) -> Sale:
    """The sale of entry on day (its date's day)."""
    assert taken is not None
    proceeds = entry.amount_base
    trade = entry.trade
    if gain is None:
        return Sale(day, trade.isin, trade.name, float(entry.quantity), None if proceeds is None else float(proceeds),
                    None, None, None)
    # taken.value and taken.costs, in one pass.
    value = costs = ZERO
    for part in taken.parts:
        value += part.value
        costs += part.costs
    return Sale(day, trade.isin, trade.name, float(entry.quantity), None if proceeds is None else float(proceeds),
                float(value), float(costs + (entry.order_fee + entry.autofx_fee)), float(gain))


def realised_gains(history: History | Booking, method: str = "fifo", *, since: _dt.date | None = None,
                   until: _dt.date | None = None) -> Gains:
    """Every sale of the history with its realised gain in the base currency.

    Proceeds are the sale's base value as DEGIRO gives it (at the sale's own
    rate); the cost is that of the lots sold, first in first out across every
    buy of the same security, each at its own buy's base value; fees_base adds
    the sale's fees (order fee, transaction taxes, AutoFX fee) to the sold
    lots' share of their buys' fees; gain_base = proceeds - cost - fees. A
    part of a lot costs what the lot's shares sold so far cost, to the cent,
    less what its earlier parts took (``trevani.lots``), so the parts add up
    to the lot and never drift from their exact share. A split or product change (the
    two legs of one corporate action) changes the lots' quantities and keeps
    their cost; a leg whose partner is missing warns and names itself. A sale
    of unknown cost or proceeds gives a row with None and a warning naming it;
    its year's total is None. since and until (both included) select the
    sales shown; the lots always start at the history's first buy.
    """
    if method != "fifo":
        raise ValueError(f"unknown method {method!r}: only 'fifo' is supported")
    booking = history if isinstance(history, Booking) else book(history, check=False)
    sales, totals, texts = _sales(booking, since, until)
    for text in texts:
        warnings.warn(text, stacklevel=2)
    by_year = types.MappingProxyType({year: _float(total) for year, total in sorted(totals.items())})
    return Gains(base_currency=booking.base_currency, method=method, sales=tuple(sales), by_year=by_year)


@without_collector
def _sales(booking: Booking, since: _dt.date | None, until: _dt.date | None
           ) -> tuple[list[Sale], dict[int, Decimal | None], list[str]]:
    """The sales from since to until, the total gain of each of their years
    (None for a year with an unknown gain), and the warnings of the steps in
    that time, in order."""
    sales: list[Sale] = []
    totals: dict[int, Decimal | None] = {}
    texts: list[str] = []
    for entry, taken, _, gain, warning in walk_lots(booking, False):
        day = entry.date.date()
        inside = (since is None or day >= since) and (until is None or day <= until)
        if warning is not None and inside:
            texts.append(warning)
        if not inside or not isinstance(entry, TradeBooking) or entry.side != "SELL":
            continue
        sales.append(_sale(taken, gain, entry, day))
        year = day.year
        known = totals.get(year, ZERO)
        totals[year] = None if known is None or gain is None else known + gain
    return sales, totals, texts
