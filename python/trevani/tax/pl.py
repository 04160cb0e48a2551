"""Poland: first in first out per securities account (ustawa o PIT art. 24
ust. 10); every amount of revenue and of cost in złoty at the NBP mid rate
of the last working day before it arose (art. 11a); commissions are costs;
19 % (art. 30b); the base and the tax each rounded to full złoty
(Ordynacja podatkowa art. 63)."""

from __future__ import annotations

from collections.abc import Sequence
from decimal import ROUND_HALF_UP, Decimal

from trevani.lots import CENT
from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._params import decimal_param
from trevani.tax._report import Disposal

__all__ = ["Poland", "full_zloty"]


def full_zloty(amount: Decimal) -> Decimal:
    """Rounded to full złoty: below 50 groszy down, from 50 groszy up (art. 63 § 1)."""
    return amount.quantize(Decimal(1), rounding=ROUND_HALF_UP)


class Poland(Rule):
    code = "PL"
    currency = "PLN"
    method = "fifo"
    unit = CENT
    rule_name = "fifo"
    day_before = True
    rule_notes = (
        "PL: losses of the 5 previous years (at most half of each a year) are not included.",
    )

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        if run.rates is None:
            run.note("PL: no NBP rates were given (rates=): each trade is at the rate DEGIRO applied on its "
                     "own day, where the law wants the NBP rate of the working day before.")
        revenue = sum((d.proceeds for d in disposals), ZERO)
        costs = sum((d.cost for d in disposals), ZERO)
        run.figures.update(revenue=revenue, costs=costs, income=positive(net_gain), loss=positive(-net_gain))
        base = full_zloty(positive(net_gain))
        tax = full_zloty(base * decimal_param("PL", "rate", run.year))
        return Outcome(
            taxable=base, tax=tax,
            form=form_lines("PIT-38", [
                ("Przychód", revenue),
                ("Koszty uzyskania przychodu", costs),
                ("Dochód", positive(net_gain)),
                ("Strata", positive(-net_gain)),
                ("Podstawa obliczenia podatku", base),
                ("Podatek", tax),
            ]),
        )
