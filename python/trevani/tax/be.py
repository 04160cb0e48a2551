"""Belgium: the capital-gains tax on financial assets from 1 January 2026
(bill Kamer DOC 56 1244/001, verify the law as voted): 10 % on the year's
net gain beyond the exemption; for assets held at the end of 2025 their
value on 31-12-2025 stands in for the cost, or a higher proven purchase
price for sales up to 31-12-2030. And the TOB, the tax on stock-exchange
transactions, per trade on its value without brokerage."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Sequence
from dataclasses import replace
from decimal import Decimal

from trevani.lots import CENT, Book, Fifo, Taken
from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._legs import Leg, to_decimal, transaction_tax_texts
from trevani.tax._params import decimal_param, param
from trevani.tax._report import Disposal

__all__ = ["TOB_CLASSES", "Belgium", "tob"]

START = 2026
REFERENCE_DAY = _dt.date(2025, 12, 31)
PROVEN_COST_UNTIL = _dt.date(2030, 12, 31)
REFERENCE = "reference_value"  # per unit, on 31-12-2025

# "share": shares and most ETFs; "reduced": bonds, distributing funds on the
# FSMA list, EEA-registered ETFs not on it; "accumulating-fund": accumulating
# funds on the FSMA list (also on redemption).
TOB_CLASSES = ("share", "reduced", "accumulating-fund")


def tob(value: Decimal, tob_class: str, year: int) -> Decimal:
    """The TOB on one transaction of ``value`` (brokerage excluded): the
    class's rate, at most its cap."""
    if tob_class not in TOB_CLASSES:
        raise ValueError(f"unknown TOB class {tob_class!r}: one of {', '.join(TOB_CLASSES)}")
    rate, cap = param("BE", "tob", year)[tob_class]
    return min(value * Decimal(rate), Decimal(cap))


class Belgium(Rule):
    code = "BE"
    currency = "EUR"
    method = "fifo"
    unit = CENT
    rule_name = "fifo"
    rule_notes = (
        "BE: the bill does not say in which order fungible assets are sold; first in first out is used "
        "(verify the law as voted).",
        "BE: the exemption is that of one person; the part of earlier years' unused exemption that "
        "moves on (up to €1,000 a year for 5 years) and the scale for a stake of 20 % or more are not "
        "included; bond funds under the Reynders rule are taxed like the rest here.",
    )

    def __init__(self) -> None:
        self.missing: set[str] = set()

    def year_end(self, run: Run, book: Book, year: int) -> None:
        if year != REFERENCE_DAY.year:
            return
        for isin, holding in book.holdings.items():
            assert isinstance(holding, Fifo)
            price = (run.prices or {}).get((isin, REFERENCE_DAY))
            if price is None:
                if holding.quantity:
                    self.missing.add(isin)
                continue
            for lot in holding.lots:
                lot.marks[REFERENCE] = to_decimal(price)

    def adjust(self, run: Run, book: Book, leg: Leg, sale: Taken, disposal: Disposal) -> Disposal:
        if leg.date.year < START:
            return disposal
        referenced = [part for part in sale.parts if REFERENCE in part.marks]
        if not referenced:
            if any(part.acquired is not None and part.acquired <= REFERENCE_DAY for part in sale.parts):
                self.missing.add(leg.isin)
            return disposal
        reference_cost = sum((part.quantity * part.marks[REFERENCE] for part in referenced), ZERO)
        proven_cost = sum((part.cost for part in referenced), ZERO)
        with_reference = disposal.cost - proven_cost + reference_cost
        cost = max(with_reference, disposal.cost) if leg.date <= PROVEN_COST_UNTIL else with_reference
        return replace(disposal, cost=cost, gain=disposal.proceeds - cost, details={
            "reference_value": reference_cost,
            "gain_with_reference_value": disposal.proceeds - with_reference,
            "gain_with_proven_cost": disposal.gain,
        })

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        run.figures["tob_booked"] = _tob_booked(run)
        if run.year < START:
            run.note("BE: before 2026 a private investor's gains on shares in normal management of "
                     "private wealth are not taxed.")
            return Outcome(allowance=ZERO, taxable=ZERO, tax=ZERO)
        if self.missing:
            run.note("BE: the value on 31-12-2025 (prices=) is missing for "
                     f"{', '.join(sorted(self.missing))}: the purchase cost is used, and the taxable "
                     "amount is not computed.")
        exemption = decimal_param("BE", "exemption", run.year)
        allowance = min(exemption, positive(net_gain))
        taxable = positive(net_gain) - allowance
        form = form_lines("Aangifte personenbelasting / Déclaration IPP", [
            ("Meerwaarden op financiële activa / Plus-values sur actifs financiers", positive(net_gain)),
        ])
        if self.missing:
            return Outcome(form=form)
        return Outcome(allowance=allowance, taxable=taxable,
                       tax=taxable * decimal_param("BE", "rate", run.year), form=form)


def _tob_booked(run: Run) -> Decimal:
    """The TOB DEGIRO booked on the year's trades."""
    texts = [text for text in transaction_tax_texts() if "(tob)" in text]
    total = ZERO
    for movement in run.history.cash_movements:
        description = (movement.description or "").casefold()
        if (movement.amount is not None and movement.date is not None
                and run.start <= movement.date.date() <= run.end
                and any(description.startswith(text) for text in texts)):
            total += -to_decimal(movement.amount)
    return total
