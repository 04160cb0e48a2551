"""Ireland: first in first out within a class (TCA 1997 s.580), except that
shares bought in the four weeks before a disposal are identified with it
first (s.581(1)-(2)). A loss on a disposal followed within four weeks by
purchases of the same class may, for as many shares as were bought, only
be set against a gain on those shares (s.581(3)). 33 %, less the €1,270
annual exemption (s.601)."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Callable, Sequence
from dataclasses import replace
from decimal import Decimal

from trevani.lots import CENT, Book, Lot, Taken
from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, hold_back_on_later_buys, positive
from trevani.tax._legs import Leg
from trevani.tax._params import decimal_param
from trevani.tax._report import Disposal, Match

__all__ = ["Ireland"]

WINDOW = _dt.timedelta(days=28)
HELD_LOSS = "restricted_loss"  # per unit, negative


class Ireland(Rule):
    code = "IE"
    currency = "EUR"
    method = "fifo"
    unit = CENT
    rule_name = "fifo"
    lookahead_days = 28
    rule_notes = (
        "IE: shares bought in the four weeks before a disposal are taken first, earliest first.",
        "IE: EU-domiciled funds and ETFs fall under exit tax (41 %, 38 % from 2026, and the deemed "
        "disposal every 8 years), not capital gains tax: they are reported here like shares and "
        "their figures must be moved to the exit-tax computation.",
        "IE: losses brought forward from earlier years are not included.",
    )

    def __init__(self) -> None:
        self.reserved: dict[int, tuple[Decimal, Decimal]] = {}

    def first(self, run: Run, leg: Leg) -> Callable[[Lot], bool] | None:
        return lambda lot: lot.acquired is not None and leg.date - WINDOW <= lot.acquired <= leg.date

    def disposal(self, run: Run, leg: Leg, sale: Taken) -> Disposal:
        disposal = super().disposal(run, leg, sale)
        matched = tuple(
            Match("4-week", part.quantity, part.cost, part.acquired)
            if part.acquired is not None and leg.date - WINDOW <= part.acquired <= leg.date else part
            for part in disposal.matched
        )
        return replace(disposal, matched=matched)

    def lot(self, leg: Leg) -> Lot:
        lot = super().lot(leg)
        units, loss = self.reserved.pop(leg.seq, (ZERO, ZERO))
        if units:
            lot.marks[HELD_LOSS] = loss / leg.quantity
        return lot

    def adjust(self, run: Run, book: Book, leg: Leg, sale: Taken, disposal: Disposal) -> Disposal:
        restricted_parts = [part for part in sale.parts if part.marks.get(HELD_LOSS)]
        held = sum((part.quantity * part.marks[HELD_LOSS] for part in restricted_parts), ZERO)
        if held:
            # The restricted loss goes against the gain on the very shares.
            share = sum((part.quantity for part in restricted_parts), ZERO) / disposal.quantity
            gain_on_them = (disposal.proceeds - disposal.selling_costs) * share - sum(
                (part.cost for part in restricted_parts), ZERO)
            usable = -min(-held, positive(gain_on_them), positive(disposal.gain))
            disposal = replace(disposal, released_loss=usable)
            if usable != held:
                run.note(f"IE: {-(held - usable):.2f} of a restricted loss found no gain on the shares "
                         f"sold on {leg.date.isoformat()} and is lost (s.581(3)).")
        if disposal.gain >= 0:
            return disposal
        left = disposal.quantity
        holders: list[str] = []
        left = hold_back_on_later_buys(run, self.reserved, leg, disposal, left, leg.date + WINDOW, holders)
        restricted = disposal.gain * (disposal.quantity - left) / disposal.quantity
        if not restricted:
            return disposal
        return replace(disposal, disallowed_loss=restricted, disallowed_to=(
            "may only be set against a gain on the shares bought within four weeks after: "
            + ", ".join(holders)))

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        exemption = decimal_param("IE", "annual_exemption", run.year)
        allowance = min(exemption, positive(net_gain))
        taxable = positive(net_gain) - allowance
        return Outcome(
            allowance=allowance, taxable=taxable, tax=taxable * decimal_param("IE", "rate", run.year),
            form=form_lines("Form 11 / CG1, capital gains", [
                ("Consideration", sum((d.proceeds for d in disposals), ZERO)),
                ("Chargeable gains", sum((d.gain for d in disposals if d.gain > 0), ZERO)),
                ("Losses", sum((-d.gain for d in disposals if d.gain < 0), ZERO)),
                ("Personal exemption", allowance),
            ]),
        )
