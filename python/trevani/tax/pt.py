"""Portugal: the oldest units are sold first (CIRS art. 43.º); the gain is
the sale value less its expenses and the acquisition value with its own
(art. 10.º, 51.º); the special rate of 28 % (art. 72.º)."""

from __future__ import annotations

from collections.abc import Sequence
from decimal import Decimal

from trevani.lots import CENT
from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._params import decimal_param
from trevani.tax._report import Disposal

__all__ = ["Portugal"]


class Portugal(Rule):
    code = "PT"
    currency = "EUR"
    method = "fifo"
    unit = CENT
    rule_name = "fifo"
    rule_notes = (
        "PT: the 28 % special rate is used; a taxpayer who aggregates the gains with other income "
        "(englobamento), or must for units held under 365 days in the top bracket, is taxed "
        "otherwise (verify the year's rule). The holding-period reductions are not applied.",
    )

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        rate = decimal_param("PT", "rate", run.year)
        taxable = positive(net_gain)
        acquisition = sum((d.acquisition_cost - d.buying_costs for d in disposals), ZERO)
        expenses = sum((d.buying_costs + d.selling_costs for d in disposals), ZERO)
        return Outcome(
            taxable=taxable, tax=taxable * rate,
            form=form_lines("Modelo 3, Anexo J, quadro 9.2 A", [
                ("Valor de realização", sum((d.proceeds for d in disposals), ZERO)),
                ("Valor de aquisição", acquisition),
                ("Despesas e encargos", expenses),
            ]),
        )
