"""Italy: securities bought at several prices are costed at their weighted
average (TUIR art. 68 c. 6). Gains and losses on shares are redditi diversi;
a loss there can be used in the 4 following years (zainetto). An ETF's or a
fund's gain is reddito di capitale, which no loss can absorb, while its loss
goes to redditi diversi like a share's (Circolare 21/E of 10-7-2014 § 5).
26 %."""

from __future__ import annotations

from collections.abc import Sequence
from decimal import Decimal

from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._params import decimal_param, param
from trevani.tax._report import Disposal

__all__ = ["Italy"]


class Italy(Rule):
    code = "IT"
    currency = "EUR"
    method = "average"
    rule_name = "average"
    rule_notes = (
        "IT: the average cost follows the trades in time order (art. 68 c. 6); banks acting as tax "
        "agents put a day's purchases ahead of its sales instead.",
        "IT: the zainetto holds the losses of the years in this history only.",
    )

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        carry_years = int(param("IT", "loss_carry_years", run.year))
        losses: list[list[Decimal | int]] = []  # [year, amount left], oldest first
        years = sorted({d.date.year for d in run.all_disposals} | {run.year})
        capitale = diversi = used = ZERO
        for year in years:
            of_year = [d for d in run.all_disposals if d.date.year == year]
            capitale = sum((d.gain for d in of_year if d.category == "fund" and d.gain > 0), ZERO)
            diversi = sum((d.gain for d in of_year if not (d.category == "fund" and d.gain > 0)), ZERO)
            losses = [entry for entry in losses if int(entry[0]) + carry_years >= year]
            used = ZERO
            if diversi < 0:
                losses.append([year, -diversi])
            else:
                for entry in losses:
                    take = min(Decimal(entry[1]), diversi - used)
                    entry[1] = Decimal(entry[1]) - take
                    used += take
                losses = [entry for entry in losses if entry[1]]
        diversi_taxable = positive(diversi - used)
        run.figures.update({
            "redditi di capitale": capitale,
            "redditi diversi": diversi,
            "losses used": used,
            "losses carried forward": sum((Decimal(entry[1]) for entry in losses), ZERO),
        })
        if diversi < 0:
            run.figures["loss usable until"] = Decimal(run.year + carry_years)
        taxable = capitale + diversi_taxable
        return Outcome(
            taxable=taxable, tax=taxable * decimal_param("IT", "rate", run.year),
            form=form_lines("Redditi PF", [
                ("RT: corrispettivi", sum((d.proceeds for d in disposals if d.category != "fund"), ZERO)),
                ("RT: costo o valore di acquisto", sum((d.cost for d in disposals if d.category != "fund"), ZERO)),
                ("RT: plusvalenze (redditi diversi)", positive(diversi)),
                ("RT: minusvalenze (redditi diversi)", positive(-diversi)),
                ("RT: minusvalenze pregresse utilizzate", used),
                ("Redditi di capitale da ETF e fondi (quadro RM, verify)", capitale),
            ]),
        )
