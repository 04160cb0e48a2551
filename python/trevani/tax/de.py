"""Germany: securities in collective custody are taken oldest first within
the depot (EStG § 20 Abs. 4 Satz 7); gain = proceeds - selling costs -
(cost + buying costs) (§ 20 Abs. 4 Satz 1). A loss on shares only reduces
gains on shares (§ 20 Abs. 6 Satz 4). Funds (InvStG): the Teilfreistellung
(§ 20) exempts part of gains and the Vorabpauschale (§ 18), which is the
year's first price x 70 % x the Basiszins, at most the year's rise plus the
distributions, less the distributions, a twelfth less for every full month
before the month of purchase, received on the next year's first working day;
earlier Vorabpauschalen reduce the gain on sale (§ 19 Abs. 1). 25 % plus the
5.5 % solidarity surcharge, after the Sparer-Pauschbetrag (§ 20 Abs. 9)."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Sequence
from dataclasses import dataclass, replace
from decimal import Decimal

from trevani.lots import CENT, Book, Fifo, Taken
from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._legs import Leg, to_decimal
from trevani.tax._params import decimal_param, param
from trevani.tax._report import Disposal

__all__ = ["Germany", "Vorabpauschale", "vorabpauschale"]

VAP = "vorabpauschale"  # per unit, already taxed
TRANSITION = _dt.date(2009, 1, 1)
_SEVENTY_PERCENT = Decimal("0.7")


@dataclass(frozen=True)
class Vorabpauschale:
    """One fund's Vorabpauschale for one year."""

    basisertrag: Decimal
    vorabpauschale: Decimal


def vorabpauschale(*, start_price: Decimal, end_price: Decimal, quantity: Decimal, basiszins: Decimal,
                   distributions: Decimal = ZERO, acquired: _dt.date | None = None, year: int) -> Vorabpauschale:
    """§ 18 InvStG for ``quantity`` units held at the end of ``year``; the
    Basisertrag already shrunk for a purchase within the year."""
    if basiszins <= 0:
        return Vorabpauschale(ZERO, ZERO)
    basisertrag = start_price * _SEVENTY_PERCENT * basiszins * quantity
    if acquired is not None and acquired.year == year:
        basisertrag = basisertrag * (12 - (acquired.month - 1)) / 12
    cap = positive((end_price - start_price) * quantity + distributions)
    return Vorabpauschale(basisertrag, positive(min(basisertrag, cap) - distributions))


class Germany(Rule):
    code = "DE"
    currency = "EUR"
    method = "fifo"
    unit = CENT
    rule_name = "fifo"
    rule_notes = (
        "DE: the figures are for one person (Sparer-Pauschbetrag of a single return) without church tax.",
        "DE: losses carried in their pots from earlier years are not included.",
    )

    def __init__(self) -> None:
        self.vap: dict[int, dict[str, Decimal]] = {}  # year -> ISIN -> Vorabpauschale
        self.vap_missing: dict[int, set[str]] = {}

    def _tfs(self, run: Run, isin: str) -> Decimal | None:
        if run.fund_types is None or isin not in run.fund_types:
            return None
        rates: dict[str, str] = param("DE", "teilfreistellung", run.year)
        return Decimal(rates[run.fund_types[isin]])

    def adjust(self, run: Run, book: Book, leg: Leg, sale: Taken, disposal: Disposal) -> Disposal:
        if any(part.acquired is not None and part.acquired < TRANSITION for part in sale.parts):
            raise NotImplementedError("DE: shares bought before 2009 (outside the flat tax)")
        taxed = sum((part.quantity * part.marks.get(VAP, ZERO) for part in sale.parts), ZERO)
        if not taxed:
            return disposal
        return replace(disposal, cost=disposal.cost + taxed, gain=disposal.gain - taxed,
                       details={"vorabpauschalen_deducted": taxed})

    def year_end(self, run: Run, book: Book, year: int) -> None:
        basiszins = Decimal(param("DE", "basiszins", year)) if year >= 2018 else ZERO
        if basiszins <= 0:
            return
        for isin, holding in book.holdings.items():
            if self.category(run, isin) != "fund" or not holding.quantity:
                continue
            assert isinstance(holding, Fifo)
            prices = sorted((day, to_decimal(price)) for (key, day), price in (run.prices or {}).items()
                            if key == isin and day.year == year)
            if len(prices) < 2:
                self.vap_missing.setdefault(year, set()).add(isin)
                continue
            start, end = prices[0][1], prices[-1][1]
            distributions = _distributions(run, isin, year)
            total_units = holding.quantity
            figures = {"basisertrag": ZERO, "vorabpauschale": ZERO}
            for lot in holding.lots:
                share = distributions * lot.quantity / total_units
                result = vorabpauschale(start_price=start, end_price=end, quantity=lot.quantity,
                                        basiszins=basiszins, distributions=share, acquired=lot.acquired,
                                        year=year)
                figures["basisertrag"] += result.basisertrag
                figures["vorabpauschale"] += result.vorabpauschale
                lot.marks[VAP] = lot.marks.get(VAP, ZERO) + result.vorabpauschale / lot.quantity
            self.vap.setdefault(year, {})[isin] = figures["vorabpauschale"]
            if year == run.year - 1:
                tfs = self._tfs(run, isin)
                run.figures[f"{isin} basisertrag"] = figures["basisertrag"]
                run.figures[f"{isin} vorabpauschale"] = figures["vorabpauschale"]
                run.figures[f"{isin} teilfreistellung"] = None if tfs is None else figures["vorabpauschale"] * tfs
                run.figures[f"{isin} steuerpflichtig"] = (
                    None if tfs is None else figures["vorabpauschale"] * (1 - tfs))

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        complete = True
        missing = self.vap_missing.get(run.year - 1, set())
        if missing:
            complete = False
            run.note(f"DE: the Vorabpauschale for {run.year - 1}, received on the first working day of "
                     f"{run.year}, needs each fund's first and last price of {run.year - 1} (prices=): "
                     f"missing for {', '.join(sorted(missing))}; the taxable amount is not computed.")
        share_gains = sum((d.gain for d in disposals if d.category == "share" and d.gain > 0), ZERO)
        share_losses = sum((d.gain for d in disposals if d.category == "share" and d.gain < 0), ZERO)
        other = sum((d.gain for d in disposals if d.category == "other"), ZERO)
        funds = ZERO
        fund_gross = ZERO
        vap_of_year = self.vap.get(run.year - 1, {})
        for isin in sorted({d.isin for d in disposals if d.category == "fund"} | set(vap_of_year)):
            gross = sum((d.gain for d in disposals if d.isin == isin), ZERO) + vap_of_year.get(isin, ZERO)
            fund_gross += gross
            tfs = self._tfs(run, isin)
            if tfs is None:
                complete = False
                run.note(f"DE: {isin} is a fund whose type (fund_types=) is not given: its Teilfreistellung "
                         "and the taxable amount are not computed.")
                continue
            funds += gross * (1 - tfs)
        run.figures["vorabpauschale"] = sum(vap_of_year.values(), ZERO)
        share_net = share_gains + share_losses
        income = (share_net if share_net > 0 else ZERO) + funds + other
        if share_net < 0:
            run.note(f"DE: a share loss of {-share_net:.2f} stays in the share-loss pot for later years.")
        form = form_lines("Anlage KAP / KAP-INV", [
            ("KAP: ausländische Kapitalerträge (ohne Investmenterträge)", share_gains + share_losses + other),
            ("KAP: darin enthaltene Gewinne aus Aktienveräußerungen", share_gains),
            ("KAP: darin enthaltene Verluste ohne Verluste aus der Veräußerung von Aktien", positive(-other)),
            ("KAP: Verluste aus der Veräußerung von Aktien", -share_losses),
            ("KAP-INV: Gewinne und Verluste aus Investmentanteilen und Vorabpauschalen (vor Teilfreistellung)",
             fund_gross),
        ])
        if not complete:
            return Outcome(form=form)
        positive_income = positive(income)
        allowance = min(decimal_param("DE", "sparer_pauschbetrag", run.year), positive_income)
        taxable = positive_income - allowance
        return Outcome(allowance=allowance, taxable=taxable,
                       tax=taxable * decimal_param("DE", "rate", run.year), form=form)


def _distributions(run: Run, isin: str, year: int) -> Decimal:
    """The fund's distributions booked in the year, in euros."""
    total = ZERO
    for movement in run.history.cash_movements:
        if (str(movement.kind) == "DIVIDEND" and movement.isin == isin and movement.date is not None
                and movement.date.year == year and movement.amount is not None):
            if movement.currency not in (None, run.currency):
                raise NotImplementedError(f"DE: a fund distribution in {movement.currency} for the Vorabpauschale")
            total += to_decimal(movement.amount)
    return total
