"""France: the weighted average price (PMP) of every share of the security
(CGI art. 150-0 D, 3; BOI-RPPM-PVBMI-20-10-20-40): only a purchase changes
the average; buying costs add to it, selling costs come off the proceeds;
the flat tax (PFU) on the net gain."""

from __future__ import annotations

from collections.abc import Sequence
from decimal import Decimal

from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._params import decimal_param
from trevani.tax._report import Disposal, FormLine

__all__ = ["France"]


class France(Rule):
    code = "FR"
    currency = "EUR"
    method = "average"
    rule_name = "average"
    rule_notes = (
        "FR: the average price is computed over this DEGIRO account only; the law takes it over "
        "every account holding the security (per-account is a tolerance, BOFiP § 40, verify).",
        "FR: the flat tax (PFU) is used; opting for the progressive scale is global and not computed. "
        "A net loss carries forward 10 years; earlier years' losses are not included.",
    )

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        taxable = positive(net_gain)
        if run.year < 2018:
            run.note("FR: before 2018 the gains are taxed on the progressive scale, which is not computed.")
            return Outcome(taxable=taxable, form=self.form(disposals, net_gain))
        rate = decimal_param("FR", "rate", run.year)
        if run.year >= 2025:
            run.note("FR: from 2026 the social charges on securities gains rise to 18.6 % (31.4 % in all); "
                     "whether 2025 gains are covered is unsettled (verify). The table's rate for the "
                     f"year is {rate * 100:.1f} %.")
        return Outcome(taxable=taxable, tax=taxable * rate, form=self.form(disposals, net_gain))

    def form(self, disposals: Sequence[Disposal], net_gain: Decimal) -> tuple[FormLine, ...]:
        return form_lines("2074 / 2042-C", [
                ("2074: prix de cession", sum((d.proceeds for d in disposals), ZERO)),
                ("2074: frais de cession", sum((d.selling_costs for d in disposals), ZERO)),
                ("2074: prix d'acquisition (PMP), frais inclus", sum((d.acquisition_cost for d in disposals), ZERO)),
                ("2042-C case 3VG: plus-value nette", positive(net_gain)),
                ("2042-C case 3VH: moins-value nette de l'année", positive(-net_gain)),
            ])
