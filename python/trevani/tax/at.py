"""Austria: the moving average euro cost of the ISIN's units in the depot,
worked out again at every purchase (EStG 1988 § 27a Abs. 4 Z 3); no
incidental costs for private assets (§ 27a Abs. 4 Z 2, § 20 Abs. 2), so
DEGIRO's fees enter neither cost nor proceeds; KESt 27.5 %."""

from __future__ import annotations

from collections.abc import Sequence
from decimal import Decimal

from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._params import decimal_param
from trevani.tax._report import Disposal

__all__ = ["Austria"]


class Austria(Rule):
    code = "AT"
    currency = "EUR"
    method = "average"
    rule_name = "average"
    with_costs = False
    rule_notes = (
        "AT: fees are neither cost nor deductible (§ 27a Abs. 4 Z 2 EStG). A loss only reduces other "
        "capital income of the same year taxed at 27.5 %, and no other income is in this report; "
        "losses are not carried to another year. Reporting funds' deemed distributions (AGE) are "
        "not in the history and not included.",
    )

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        rate = decimal_param("AT", "rate", run.year)
        taxable = positive(net_gain)
        gains = sum((d.gain for d in disposals if d.gain > 0), ZERO)
        losses = sum((d.gain for d in disposals if d.gain < 0), ZERO)
        return Outcome(
            taxable=taxable, tax=taxable * rate,
            form=form_lines("E1kv", [
                ("Überschüsse aus realisierten Wertsteigerungen (27,5 %)", gains),
                ("Verluste aus realisierten Wertsteigerungen (27,5 %)", losses),
            ]),
        )
