"""The Netherlands, box 3: gains are not taxed when realised; a return is
assumed on what is held on 1 January (savings, other assets, debts at the
year's rates), scaled by the share of the assets above the heffingsvrij
vermogen; the box 3 rate applies to that income, rounded down. Under the
Wet tegenbewijsregeling a lower actual return may be declared instead."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Sequence
from dataclasses import dataclass
from decimal import ROUND_FLOOR, Decimal

from trevani.lots import Book
from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._legs import to_decimal
from trevani.tax._params import param
from trevani.tax._report import Disposal

__all__ = ["Box3", "Netherlands", "box3"]


@dataclass(frozen=True)
class Box3:
    rendement: Decimal  # the assumed return before the heffingsvrij vermogen
    grondslag: Decimal  # net assets above the heffingsvrij vermogen
    voordeel: Decimal  # the box 3 income, rounded down to whole euros
    tax: Decimal

    def prefers_actual(self, actual_return: Decimal) -> bool:
        """Whether declaring the actual return (Wet tegenbewijsregeling) gives the lower income."""
        return actual_return < self.voordeel


def box3(year: int, *, savings: Decimal = ZERO, other: Decimal = ZERO, debts: Decimal = ZERO) -> Box3:
    """Box 3 of one person on the assets held on 1 January of ``year``."""
    if debts:
        raise NotImplementedError("NL box 3 debts (the schuldendrempel)")
    rates = param("NL", "box3", year)
    net = savings + other
    rendement = savings * Decimal(rates["savings"]) + other * Decimal(rates["other"])
    grondslag = positive(net - Decimal(rates["heffingsvrij_vermogen"]))
    income = rendement * grondslag / net if net else ZERO
    voordeel = income.quantize(Decimal(1), rounding=ROUND_FLOOR)
    return Box3(rendement, grondslag, voordeel, voordeel * Decimal(rates["rate"]))


class Netherlands(Rule):
    code = "NL"
    currency = "EUR"
    method = "average"
    rule_name = "average"
    rule_notes = (
        "NL: realised gains are not taxed; box 3 is computed on this account's holdings on 1 January "
        "alone, as one person's only assets: savings, other accounts, debts and a partner's share are "
        "not included, and the account's cash is left out.",
    )

    def __init__(self) -> None:
        self.start_holdings: dict[str, Decimal] = {}

    def year_end(self, run: Run, book: Book, year: int) -> None:
        if year == run.year - 1:
            self.start_holdings = {isin: h.quantity for isin, h in book.holdings.items() if h.quantity}

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        day = _dt.date(run.year, 1, 1)
        other = ZERO
        missing = []
        for isin, quantity in sorted(self.start_holdings.items()):
            price = (run.prices or {}).get((isin, day))
            if price is None:
                missing.append(isin)
                continue
            other += quantity * to_decimal(price)
        run.figures["value on 1 January"] = None if missing else other
        if missing:
            run.note(f"NL: the value on {day.isoformat()} (prices=) is missing for {', '.join(missing)}: "
                     "box 3 is not computed.")
            return Outcome()
        result = box3(run.year, other=other)
        run.figures.update({"forfaitair rendement": result.rendement, "grondslag": result.grondslag,
                            "voordeel uit sparen en beleggen": result.voordeel})
        return Outcome(taxable=result.voordeel, tax=result.tax, form=form_lines("Aangifte box 3", [
            ("Aandelen, obligaties en andere beleggingen (1 januari)", other),
            ("Voordeel uit sparen en beleggen", result.voordeel),
        ]))
