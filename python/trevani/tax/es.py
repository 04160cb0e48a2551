"""Spain: first in first out over homogeneous securities (LIRPF art. 37.2);
the cost counts the buying fees and taxes, the sale value is taken after
its own (art. 35). The two-month rule (art. 33.5.f; DGT V0913-08): a loss on
listed shares waits while shares of the same security bought within two
months before or after the sale are held, and counts in the year they are
sold; shares that hold back one loss cannot hold back a second; only the
part of the loss for as many such shares waits. Bonus (scrip) shares spread
the cost of the old shares over old and new, and take the old ones' dates."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Sequence
from decimal import Decimal

from trevani.lots import CENT, Book, Fifo, Lot, Taken
from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, hold_back_on_later_buys, positive
from trevani.tax._legs import Leg
from trevani.tax._params import param
from trevani.tax._report import Disposal, quantity_text

__all__ = ["Spain", "add_months", "savings_tax"]

HELD_LOSS = "held_loss"  # the loss per unit a lot holds back (negative)
HOLDING = "holding"  # the share of its units that hold one back, 0 to 1
WINDOW_MONTHS = 2


def add_months(day: _dt.date, months: int) -> _dt.date:
    """The same day ``months`` later (earlier when negative), the month's last
    day where it has no such day."""
    index = day.year * 12 + day.month - 1 + months
    year, month = divmod(index, 12)
    month += 1
    for last in (31, 30, 29, 28):
        try:
            return _dt.date(year, month, min(day.day, last))
        except ValueError:
            continue
    raise AssertionError(day)


def savings_tax(base: Decimal, year: int) -> Decimal:
    """The tax of the savings scale on a positive savings base."""
    tax, lower = ZERO, ZERO
    for upper, rate in param("ES", "savings_scale", year):
        top = base if upper is None else min(base, Decimal(upper))
        if top > lower:
            tax += (top - lower) * Decimal(rate)
        if upper is None or base <= Decimal(upper):
            break
        lower = Decimal(upper)
    return tax


class Spain(Rule):
    code = "ES"
    currency = "EUR"
    method = "fifo"
    unit = CENT
    rule_name = "fifo"
    lookahead_days = 62
    rule_notes = (
        "ES: first in first out within this DEGIRO account only; the law takes every account of the "
        "same securities together (verify with the DGT).",
        "ES: the two-month rule is applied to every ETF and share, as listed securities.",
        "ES: losses are set against the year's gains only; the quarter of other savings income and the "
        "losses of the 4 previous years are not included.",
    )

    def __init__(self) -> None:
        self.reserved: dict[int, tuple[Decimal, Decimal]] = {}  # buy leg seq -> (units, loss)

    def reorganise(self, run: Run, book: Book, day: _dt.date, legs: Sequence[Leg]) -> list[tuple[Leg, Taken]]:
        given = [leg for leg in legs if leg.side == "SELL"]
        received = [leg for leg in legs if leg.side == "BUY"]
        holding = book.holding(received[0].isin) if len(received) == 1 and not given else None
        if holding is not None and not received[0].value and holding.quantity:
            # Fully paid-up shares: the old shares' cost spreads over old and new.
            holding.scale((holding.quantity + received[0].quantity) / holding.quantity)
            return []
        return super().reorganise(run, book, day, legs)

    def lot(self, leg: Leg) -> Lot:
        lot = super().lot(leg)
        units, loss = self.reserved.pop(leg.seq, (ZERO, ZERO))
        if units:
            lot.marks[HELD_LOSS] = loss / leg.quantity
            lot.marks[HOLDING] = units / leg.quantity
        return lot

    def adjust(self, run: Run, book: Book, leg: Leg, sale: Taken, disposal: Disposal) -> Disposal:
        released = sum((part.quantity * part.marks.get(HELD_LOSS, ZERO) for part in sale.parts), ZERO)
        if released:
            disposal = _with(disposal, released_loss=released)
        if disposal.gain >= 0:
            return disposal
        left = disposal.quantity
        holders: list[str] = []
        low, high = add_months(leg.date, -WINDOW_MONTHS), add_months(leg.date, WINDOW_MONTHS)
        holding = book.holding(leg.isin)
        assert isinstance(holding, Fifo)
        for lot in holding.lots:  # bought before the sale and still held
            if not left or lot.acquired is None or not low <= lot.acquired <= leg.date:
                continue
            free = lot.quantity * (1 - lot.marks.get(HOLDING, ZERO))
            take = min(left, free)
            if take:
                lot.marks[HELD_LOSS] = lot.marks.get(HELD_LOSS, ZERO) + disposal.gain * take / disposal.quantity / lot.quantity
                lot.marks[HOLDING] = lot.marks.get(HOLDING, ZERO) + take / lot.quantity
                left -= take
                holders.append(f"{quantity_text(take)} bought on {lot.acquired.isoformat()}")
        # Bought after it, within two months.
        left = hold_back_on_later_buys(run, self.reserved, leg, disposal, left, high, holders)
        held = disposal.gain * (disposal.quantity - left) / disposal.quantity
        if not held:
            return disposal
        return _with(disposal, disallowed_loss=held, disallowed_to=(
            "held back until these shares, bought within two months of the sale, are sold: "
            + ", ".join(holders)))

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        gains = sum((d.gain for d in disposals if d.gain > 0), ZERO)
        losses = sum((min(d.gain, ZERO) - d.disallowed_loss + d.released_loss for d in disposals), ZERO)
        taxable = positive(net_gain)
        run.figures["savings-scale tax on these gains alone"] = savings_tax(taxable, run.year)
        run.note("ES: the savings scale is progressive and takes dividends and interest too, so the tax "
                 "is not given; the figure for these gains alone is among the figures.")
        return Outcome(
            taxable=taxable, tax=None,
            form=form_lines("Modelo 100 (acciones admitidas a negociación)", [
                ("Valor de transmisión", sum((d.proceeds - d.selling_costs for d in disposals), ZERO)),
                ("Valor de adquisición", sum((d.acquisition_cost for d in disposals), ZERO)),
                ("Ganancias patrimoniales", gains),
                ("Pérdidas patrimoniales computables", losses),
                ("Pérdidas no computables por recompra (art. 33.5.f)", sum((d.disallowed_loss for d in disposals), ZERO)),
            ]),
        )


def _with(disposal: Disposal, **changes: object) -> Disposal:
    import dataclasses

    return dataclasses.replace(disposal, **changes)  # type: ignore[arg-type]
