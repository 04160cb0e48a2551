"""Realised gains: every sale with its proceeds, cost and fees in the base
currency, first in first out, on the booking model's lots.

A lot's cost is its buy's value in the base currency at the buy's own rate
with the buy's fees (order fee, transaction taxes, AutoFX fee) included; a
sale's gain is its proceeds after its own fees less the cost of the lots it
took. Costs always come from the whole history given: ``since`` and
``until`` only select which sales are shown. ``lot_steps`` is the walk
that the beancount ledger books too, so the two cannot disagree.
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
from trevani.export._lots import Lot, Lots, Taken
from trevani.history import History

__all__ = ["Gains", "Sale", "Step", "lot_steps", "realised_gains"]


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


def _copy(lot: Lot) -> Lot:
    return Lot(lot.quantity, lot.cost, lot.fees, lot.acquired, lot.label)


def lot_steps(booking: Booking) -> Iterator[Step]:
    """The lots of every trade and corporate action of booking, in order."""
    lots = Lots()
    seen: set[str] = set()
    for entry in booking.entries:
        if isinstance(entry, TradeBooking):
            day = entry.date.date()
            if entry.side == "BUY":
                fees = entry.fees_base
                cost = entry.net_base
                lot = Lot(entry.quantity, cost, None if cost is None else fees, day, _label(entry.trade.id, seen))
                lots.add(entry.key, lot)
                yield Step(entry, None, (_copy(lot),), None, None)
                continue
            taken = lots.take(entry.key, entry.quantity)
            name = trade_name(entry.trade)
            warning = None
            gain = None
            if taken.missing:
                warning = (f"{name} sells {taken.missing.normalize():f} more than the history's buys hold"
                           " (the history starts too late?): its cost is unknown")
            elif not taken.known:
                warning = (f"{name} sells shares whose cost the history does not give"
                           " (the history starts too late?): its cost is unknown")
            elif entry.net_base is None:
                warning = f"{name}: DEGIRO gave no value in the base currency: its proceeds are unknown"
            else:
                assert taken.cost is not None
                gain = entry.net_base - taken.cost
            yield Step(entry, taken, (), gain, warning)
        elif isinstance(entry, CorporateAction):
            day = entry.date.date()
            if entry.out_key is not None and entry.in_key is not None:
                label = _label(None if entry.in_leg is None else entry.in_leg.id, seen)
                taken, moved = lots.convert(entry.out_key, entry.out_quantity, entry.in_key,
                                            entry.in_quantity, day, label)
                yield Step(entry, taken, tuple(map(_copy, moved)), None, None)
            elif entry.out_key is not None:
                yield Step(entry, lots.take(entry.out_key, entry.out_quantity), (), None, entry.warning)
            elif entry.in_key is not None and entry.in_quantity > 0:
                lot = Lot(entry.in_quantity, None, None, day,
                          _label(None if entry.in_leg is None else entry.in_leg.id, seen))
                lots.add(entry.in_key, lot)
                yield Step(entry, None, (_copy(lot),), None, entry.warning)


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


def _sale(step: Step, entry: TradeBooking) -> Sale:
    taken = step.taken
    assert taken is not None
    proceeds = entry.amount_base
    cost = fees = None
    if step.gain is not None and taken.cost is not None and taken.fees is not None:
        cost = taken.cost - taken.fees
        fees = taken.fees + entry.fees_base
    return Sale(
        date=entry.date.date(),
        isin=entry.trade.isin,
        name=entry.trade.name,
        quantity=float(entry.quantity),
        proceeds_base=_float(proceeds),
        cost_base=_float(cost),
        fees_base=_float(fees),
        gain_base=_float(step.gain),
    )


def realised_gains(history: History | Booking, method: str = "fifo", *, since: _dt.date | None = None,
                   until: _dt.date | None = None) -> Gains:
    """Every sale of the history with its realised gain in the base currency.

    Proceeds are the sale's base value as DEGIRO gives it (at the sale's own
    rate); the cost is that of the lots sold, first in first out across every
    buy of the same security, each at its own buy's base value; fees_base adds
    the sale's fees (order fee, transaction taxes, AutoFX fee) to the sold
    lots' share of their buys' fees; gain_base = proceeds - cost - fees. A
    lot's cost and fees are shared out to the cent and the last part takes
    the rest, so the parts add up to the lot. A split or product change (the
    two legs of one corporate action) changes the lots' quantities and keeps
    their cost; a leg whose partner is missing warns and names itself. A sale
    of unknown cost or proceeds gives a row with None and a warning naming it;
    its year's total is None. since and until (both included) select the
    sales shown; the lots always start at the history's first buy.
    """
    if method != "fifo":
        raise ValueError(f"unknown method {method!r}: only 'fifo' is supported")
    booking = history if isinstance(history, Booking) else book(history, check=False)
    sales: list[Sale] = []
    gains: list[Decimal | None] = []
    texts: list[str] = []
    for step in lot_steps(booking):
        entry = step.entry
        inside = since is None or entry.date.date() >= since
        inside = inside and (until is None or entry.date.date() <= until)
        if step.warning is not None and inside:
            texts.append(step.warning)
        if not isinstance(entry, TradeBooking) or entry.side != "SELL" or not inside:
            continue
        sales.append(_sale(step, entry))
        gains.append(step.gain)
    for text in texts:
        warnings.warn(text, stacklevel=2)
    totals: dict[int, Decimal | None] = {}
    for sale, gain in zip(sales, gains):
        known = totals.get(sale.date.year, Decimal(0))
        totals[sale.date.year] = None if known is None or gain is None else known + gain
    by_year = types.MappingProxyType({year: _float(total) for year, total in sorted(totals.items())})
    return Gains(base_currency=booking.base_currency, method=method, sales=tuple(sales), by_year=by_year)
