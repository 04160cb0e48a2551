"""The United Kingdom: shares of one class are identified with purchases
on the day of the sale, then with purchases in the 30 days after it,
earliest first, then with the Section 104 holding at its average cost
(TCGA 1992 s.105, s.106A, s.104; CG51555, CG51560). A day's purchases count
as one purchase and its sales as one sale; shares matched with the first
two rules never join the pool. Bonus and split shares join the pool at no
cost, rights shares with the price paid, neither under the 30-day rule
(s.126-s.128; CG51590). Tax year 6 April - 5 April; the annual exempt
amount."""

from __future__ import annotations

import datetime as _dt
import itertools
from collections import defaultdict
from collections.abc import Sequence
from decimal import ROUND_CEILING, ROUND_FLOOR, Decimal

from trevani.lots import Book, Lot
from trevani.tax._base import ZERO, Outcome, Rule, Run, form_lines, positive
from trevani.tax._params import decimal_param
from trevani.tax._report import Disposal, FormLine, Holding, Match, quantity_text

__all__ = ["UnitedKingdom"]

WINDOW_DAYS = 30


def _pounds(amount: Decimal, rounding: str) -> Decimal:
    return amount.quantize(Decimal(1), rounding=rounding)


class _Day:
    """One ISIN's ordinary buys and sells of one day, each taken as one."""

    def __init__(self) -> None:
        self.bought = self.buy_value = self.buy_costs = ZERO
        self.sold = self.sell_value = self.sell_costs = ZERO
        self.left = ZERO  # bought, not yet identified with a sale
        self.name: str | None = None

    def cost_of(self, quantity: Decimal) -> tuple[Decimal, Decimal]:
        return self.buy_value * quantity / self.bought, self.buy_costs * quantity / self.bought


class UnitedKingdom(Rule):
    code = "GB"
    currency = "GBP"
    method = "average"
    rule_name = "s104"
    lookahead_days = WINDOW_DAYS
    rule_notes = (
        "GB: the 30-day rule is applied as for a UK resident.",
        "GB: each trade is converted at its own day's rate (CG78310, verify).",
        "GB: losses brought forward from earlier years are not included.",
    )

    def period(self, year: int) -> tuple[_dt.date, _dt.date]:
        return _dt.date(year, 4, 6), _dt.date(year + 1, 4, 5)

    def walk(self, run: Run) -> tuple[list[Disposal], list[Holding]]:
        days: dict[str, dict[_dt.date, _Day]] = defaultdict(lambda: defaultdict(_Day))
        for leg in run.legs:
            if leg.corporate:
                continue
            day = days[leg.isin][leg.date]
            if leg.side == "BUY":
                day.bought += leg.quantity
                day.buy_value += leg.value
                day.buy_costs += leg.costs
            else:
                day.sold += leg.quantity
                day.sell_value += leg.value
                day.sell_costs += leg.costs
        # Same day first, for every sale; then 30 days, the earlier sale first.
        matches: dict[tuple[str, _dt.date], list[Match]] = defaultdict(list)
        self.buying: dict[tuple[str, _dt.date], Decimal] = defaultdict(Decimal)
        for isin, by_day in days.items():
            for date, day in by_day.items():
                day.left = day.bought
            for date, day in sorted(by_day.items()):
                same = min(day.sold, day.left)
                if same:
                    value, costs = day.cost_of(same)
                    matches[isin, date].append(Match("same-day", same, value + costs, date))
                    self.buying[isin, date] += costs
                    day.left -= same
            for date, day in sorted(by_day.items()):
                wanted = day.sold - sum((m.quantity for m in matches[isin, date]), ZERO)
                for later_date, later in sorted(by_day.items()):
                    if not wanted:
                        break
                    if not date < later_date <= date + _dt.timedelta(days=WINDOW_DAYS) or not later.left:
                        continue
                    take = min(wanted, later.left)
                    value, costs = later.cost_of(take)
                    matches[isin, date].append(Match("30-day", take, value + costs, later_date))
                    self.buying[isin, date] += costs
                    later.left -= take
                    wanted -= take
        # The pool, in time order, up to the end of the tax year.
        book = Book("average")
        disposals: list[Disposal] = []
        for date, group in itertools.groupby((leg for leg in run.legs if leg.date <= run.end),
                                             key=lambda leg: leg.date):
            legs = list(group)
            corporate = [leg for leg in legs if leg.corporate]
            if corporate:
                self.reorganise(run, book, date, corporate)
            for isin in dict.fromkeys(leg.isin for leg in legs if not leg.corporate):
                day = days[isin][date]
                if day.bought:
                    # What the same-day and 30-day rules did not take joins the pool.
                    pooled = day.left
                    if pooled:
                        value, costs = day.cost_of(pooled)
                        book.buy(isin, Lot(date, pooled, value, costs))
                if day.sold:
                    disposals_of_day = self._disposal(run, book, isin, date, days[isin], matches[isin, date])
                    if run.start <= date <= run.end:
                        disposals.append(disposals_of_day)
        holdings = [Holding(isin, run.names.get(isin), h.quantity, h.cost)
                    for isin, h in sorted(book.holdings.items()) if h.quantity]
        return disposals, holdings

    def _disposal(self, run: Run, book: Book, isin: str, date: _dt.date, by_day: dict[_dt.date, _Day],
                  matched: list[Match]) -> Disposal:
        day = by_day[date]
        parts = list(matched)
        rest = day.sold - sum((m.quantity for m in parts), ZERO)
        if rest:
            sale = book.sell(date, isin, rest)
            parts += [Match("s104", part.quantity, part.cost, None) for part in sale.parts]
            self.buying[isin, date] += sum((part.costs for part in sale.parts), ZERO)
            wanted = sale.uncovered
            # Beyond the pool: purchases after the 30 days, earliest first.
            for later_date, later in sorted(by_day.items()):
                if not wanted:
                    break
                if later_date <= date + _dt.timedelta(days=WINDOW_DAYS) or not later.left:
                    continue
                take = min(wanted, later.left)
                value, costs = later.cost_of(take)
                parts.append(Match("later", take, value + costs, later_date))
                self.buying[isin, date] += costs
                later.left -= take
                wanted -= take
            if wanted:
                parts.append(Match("unmatched", wanted, ZERO, None))
                run.note(f"{isin}: no purchase in the history covers {quantity_text(wanted)} of the "
                         f"shares sold on {date.isoformat()}; their cost is taken as 0. Read the history "
                         "from the day the account was opened.")
        cost = sum((m.cost for m in parts), ZERO) + day.sell_costs
        return Disposal(
            date=date, isin=isin, name=run.names.get(isin), quantity=day.sold, proceeds=day.sell_value,
            cost=cost, gain=day.sell_value - cost, matched=tuple(parts), selling_costs=day.sell_costs,
            buying_costs=self.buying[isin, date], category=self.category(run, isin),
        )

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        exempt = decimal_param("GB", "annual_exempt_amount", run.year)
        allowance = min(exempt, positive(net_gain))
        taxable = positive(net_gain) - allowance
        proceeds = sum((d.proceeds for d in disposals), ZERO)
        try:
            threshold = decimal_param("GB", "reporting_proceeds_threshold", run.year)
        except NotImplementedError:
            threshold = 4 * exempt  # four times the exempt amount until 2022-23
        if proceeds > threshold or positive(net_gain) > exempt:
            run.note(f"GB: the disposals must be reported: proceeds above £{threshold:,} or gains above "
                     "the annual exempt amount (verify the year's limits).")
        run.note("GB: no flat rate; the rate depends on the band of other income (10 %/20 % until "
                 "29 October 2024, 18 %/24 % from 30 October 2024), so the tax is not computed.")
        run.note("GB: the SA108 boxes are whole pounds, proceeds and gains rounded down, costs and "
                 "losses rounded up.")
        gains = sum((d.gain for d in disposals if d.gain > 0), ZERO)
        losses = sum((-d.gain for d in disposals if d.gain < 0), ZERO)
        form = "SA108, listed shares and securities"
        return Outcome(allowance=allowance, taxable=taxable, tax=None, form=(
            FormLine(form, "Number of disposals", Decimal(len(disposals)), count=True),
            *form_lines(form, [
                ("Disposal proceeds", _pounds(proceeds, ROUND_FLOOR)),
                ("Allowable costs (including purchase price)",
                 _pounds(sum((d.cost for d in disposals), ZERO), ROUND_CEILING)),
                ("Gains in the year, before losses", _pounds(gains, ROUND_FLOOR)),
                ("Losses in the year", _pounds(losses, ROUND_CEILING)),
            ])))
