"""What every country's rule shares: the inputs, the walk through the
history's legs on the matching core, the disposals and the report's totals.

A country module defines a subclass of ``Rule`` and its class attributes
(code, currency, method, ...); it overrides the hooks its rule needs:
``first`` (which lots a sale takes first), ``adjust`` (a disposal's held-back
or released losses, its country figures), ``year_end`` (figures computed on
what is held at a year's end) and ``finish`` (the allowance, the taxable
amount, the tax and the form's figures).
"""

from __future__ import annotations

import datetime as _dt
import itertools
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from decimal import Decimal
from typing import Any, ClassVar

from trevani.lots import Book, Lot, Taken
from trevani.tax._legs import Leg, legs_of
from trevani.tax._report import Disposal, FormLine, Holding, Match, TaxReport, quantity_text

__all__ = ["Outcome", "Rule", "Run", "ZERO", "positive"]

ZERO = Decimal(0)

FUND_TYPES = ("equity", "mixed", "real-estate", "other")


def positive(value: Decimal) -> Decimal:
    return value if value > 0 else ZERO


@dataclass
class Run:
    """One computation: the inputs, the legs, what has been noted."""

    history: Any
    year: int
    start: _dt.date
    end: _dt.date
    rates: Mapping[tuple[_dt.date, str], Any] | None
    prices: Mapping[tuple[str, _dt.date], Any] | None
    fund_types: Mapping[str, str] | None
    currency: str = ""
    legs: tuple[Leg, ...] = ()
    notes: list[str] = field(default_factory=list)
    names: dict[str, str | None] = field(default_factory=dict)
    product_types: dict[str, str | None] = field(default_factory=dict)
    figures: dict[str, Decimal | None] = field(default_factory=dict)
    all_disposals: list[Disposal] = field(default_factory=list)  # of every year walked

    def note(self, text: str) -> None:
        if text not in self.notes:
            self.notes.append(text)


@dataclass(frozen=True)
class Outcome:
    """What ``finish`` gives the report."""

    allowance: Decimal | None = None
    taxable: Decimal | None = None
    tax: Decimal | None = None
    form: tuple[FormLine, ...] = ()


class Rule:
    code: ClassVar[str]
    currency: ClassVar[str]
    method: ClassVar[str] = "fifo"  # or "average"
    rule_name: ClassVar[str] = "fifo"  # the name of a match
    with_costs: ClassVar[bool] = True  # fees enter the cost and the proceeds
    # Costs shared out of a lot rounded to this unit, the lot keeping the
    # rest (first in first out: the parts of a purchase add up to what it
    # cost, as the gains and the ledger share it); None: exact shares (pools).
    unit: ClassVar[Decimal | None] = None
    day_before: ClassVar[bool] = False  # rates of the working day before
    lookahead_days: ClassVar[int] = 0  # later legs a rule looks at
    form_name: ClassVar[str] = ""
    rule_notes: ClassVar[tuple[str, ...]] = ()

    # ------------------------------------------------------------ the period

    def period(self, year: int) -> tuple[_dt.date, _dt.date]:
        return _dt.date(year, 1, 1), _dt.date(year, 12, 31)

    # ------------------------------------------------------------ the walk

    def compute(self, history: Any, year: int, *, rates: Mapping[tuple[_dt.date, str], Any] | None,
                prices: Mapping[tuple[str, _dt.date], Any] | None,
                fund_types: Mapping[str, str] | None) -> TaxReport:
        start, end = self.period(year)
        if fund_types is not None:
            unknown = sorted(set(fund_types.values()) - set(FUND_TYPES))
            if unknown:
                raise ValueError(f"unknown fund type {unknown[0]!r}: one of {', '.join(FUND_TYPES)}")
        run = Run(history, year, start, end, rates, prices, fund_types)
        legs = legs_of(history, self.currency, rates=rates, day_before=self.day_before,
                       until=end + _dt.timedelta(days=self.lookahead_days))
        run.currency, run.legs = legs.currency, legs.legs
        run.notes.extend(legs.notes)
        run.notes.extend(self.rule_notes)
        for leg in legs.legs:
            run.names.setdefault(leg.isin, leg.name)
            run.product_types.setdefault(leg.isin, leg.product_type)
        if history.until < end + _dt.timedelta(days=self.lookahead_days) and self.lookahead_days:
            run.note(f"The history ends on {history.until.isoformat()}: purchases after it, within the "
                     f"{self.lookahead_days} days a rule looks ahead, are not seen.")
        if history.until < end:
            run.note(f"The history ends on {history.until.isoformat()}, before the end of the tax year.")
        disposals, holdings = self.walk(run)
        return self.report(run, disposals, holdings)

    def walk(self, run: Run) -> tuple[list[Disposal], list[Holding]]:
        book = Book(self.method, unit=self.unit)
        disposals: list[Disposal] = []
        last_year = None
        for day, group in itertools.groupby((leg for leg in run.legs if leg.date <= run.end),
                                            key=lambda leg: leg.date):
            while last_year is not None and last_year < day.year:
                self.year_end(run, book, last_year)
                last_year += 1
            last_year = day.year
            legs = list(group)
            corporate = [leg for leg in legs if leg.corporate]
            sales: list[tuple[Leg, Taken]] = []
            if corporate:
                sales += self.reorganise(run, book, day, corporate)
            for leg in legs:
                if leg.corporate:
                    continue
                if leg.side == "BUY":
                    book.buy(leg.isin, self.lot(leg))
                else:
                    sales.append((leg, book.sell(day, leg.isin, leg.quantity, self.first(run, leg))))
            for leg, sale in sales:
                disposal = self.adjust(run, book, leg, sale, self.disposal(run, leg, sale))
                run.all_disposals.append(disposal)
                if run.start <= day <= run.end:
                    disposals.append(disposal)
        while last_year is not None and last_year < run.end.year:
            self.year_end(run, book, last_year)
            last_year += 1
        holdings = [
            Holding(isin, run.names.get(isin), holding.quantity, holding.cost)
            for isin, holding in sorted(book.holdings.items()) if holding.quantity
        ]
        return disposals, holdings

    def lot(self, leg: Leg) -> Lot:
        return Lot(leg.date, leg.quantity, leg.value, leg.costs if self.with_costs else ZERO)

    def reorganise(self, run: Run, book: Book, day: _dt.date, legs: Sequence[Leg]) -> list[tuple[Leg, Taken]]:
        given = [(leg.isin, leg.quantity) for leg in legs if leg.side == "SELL"]
        buys = [leg for leg in legs if leg.side == "BUY"]
        received = [(leg.isin, leg.quantity, leg.value + (leg.costs if self.with_costs else ZERO))
                    for leg in buys]
        if given and received:
            # The legs of a split or an ISIN change carry amounts that cancel:
            # only what is paid beyond the shares given adds to the cost.
            paid = sum((cost for _, _, cost in received), ZERO) - sum(
                (leg.value for leg in legs if leg.side == "SELL"), ZERO)
            if paid < 0:
                run.note(f"The corporate action of {day.isoformat()} books less for the shares received "
                         "than for those given: the difference is not taken as a disposal.")
            total = sum((leg.quantity for leg in buys), ZERO)
            received = [(isin, quantity, positive(paid) * quantity / total) for isin, quantity, _ in received]
        if given and not received:
            # A delisting or a sale by the company: a disposal like any other.
            run.note("A corporate action that only takes shares away (a delisting, a buy-out) is "
                     "taken as a disposal at the amount DEGIRO booked.")
            return [(leg, book.sell(day, leg.isin, leg.quantity)) for leg in legs if leg.side == "SELL"]
        if len(received) > 1 and given:
            run.note(f"The corporate action of {day.isoformat()} gives several lines: the cost is "
                     "spread over them by quantity, where the law may want market values.")
        takens, _ = book.reorganise(day, given, received)
        for taken in takens:
            if taken.uncovered:
                run.note(f"{taken.key}: the history holds no acquisition for {quantity_text(taken.uncovered)} of "
                         f"the shares the corporate action of {day.isoformat()} takes; what they become has no "
                         "known cost. Read the history from the day the account was opened.")
        return []

    def first(self, run: Run, leg: Leg) -> Callable[[Lot], bool] | None:
        return None

    def disposal(self, run: Run, leg: Leg, sale: Taken) -> Disposal:
        matched = [Match(self.rule_name, part.quantity, part.cost, part.acquired) for part in sale.parts
                   if part.known]
        unknown = sale.uncovered + sum((part.quantity for part in sale.parts if not part.known), ZERO)
        if unknown:
            matched.append(Match("unmatched", unknown, ZERO, None))
            run.note(f"{leg.isin}: the history holds no acquisition for {quantity_text(unknown)} of the "
                     f"shares sold on {leg.date.isoformat()}; their cost is taken as 0. Read the history "
                     "from the day the account was opened.")
        selling = leg.costs if self.with_costs else ZERO
        cost = sum((part.cost for part in matched), ZERO) + selling
        return Disposal(
            date=leg.date, isin=leg.isin, name=leg.name, quantity=leg.quantity, proceeds=leg.value,
            cost=cost, gain=leg.value - cost, matched=tuple(matched), selling_costs=selling,
            buying_costs=sum((part.costs for part in sale.parts), ZERO),
            category=self.category(run, leg.isin),
        )

    def category(self, run: Run, isin: str) -> str | None:
        """"share", "fund" (ETFs and funds) or "other", from DEGIRO's product type."""
        product_type = (run.product_types.get(isin) or "").upper()
        if product_type == "STOCK":
            return "share"
        if product_type in ("ETF", "FUND"):
            return "fund"
        if not product_type:
            run.note(f"{isin}: the history does not say whether it is a share or a fund (DEGIRO's "
                     "CSV statements do not carry the product type); it is counted as neither. "
                     "Read the history from DEGIRO's API for the rules that tell them apart.")
        return "other"

    def adjust(self, run: Run, book: Book, leg: Leg, sale: Taken, disposal: Disposal) -> Disposal:
        return disposal

    def year_end(self, run: Run, book: Book, year: int) -> None:
        """Called once the legs of ``year`` are done, before the next year's."""

    # ------------------------------------------------------------ the report

    def finish(self, run: Run, disposals: Sequence[Disposal], net_gain: Decimal) -> Outcome:
        return Outcome()

    def report(self, run: Run, disposals: list[Disposal], holdings: list[Holding]) -> TaxReport:
        gains = sum((d.gain for d in disposals if d.gain > 0), ZERO)
        losses = sum((min(d.gain, ZERO) - d.disallowed_loss + d.released_loss for d in disposals), ZERO)
        outcome = self.finish(run, disposals, gains + losses)
        if run.currency != self.currency:
            # Figures in another currency go on no form.
            outcome = replace(outcome, allowance=None, taxable=None, tax=None, form=())
        return TaxReport(
            country=self.code, year=run.year, currency=run.currency, period=(run.start, run.end),
            disposals=tuple(disposals), total_gains=gains, total_losses=losses, net_gain=gains + losses,
            disallowed_losses=sum((d.disallowed_loss for d in disposals), ZERO), holdings=tuple(holdings),
            allowance=outcome.allowance, taxable=outcome.taxable, tax=outcome.tax, notes=tuple(run.notes),
            form=outcome.form, figures=dict(run.figures),
        )



def hold_back_on_later_buys(
    run: Run, reserved: dict[int, tuple[Decimal, Decimal]], leg: Leg, disposal: Disposal,
    left: Decimal, last_day: _dt.date, holders: list[str],
) -> Decimal:
    """Holds a loss back on the buys of its security after the sale up to
    last_day (Spain's two months, Ireland's four weeks), for at most left of
    its shares and for shares that hold back no loss yet: each buy's share
    of the loss goes into reserved (buy leg seq -> (units, loss)), where its
    lot takes it up, and is named in holders. Returns the shares left."""
    for later in run.legs:
        if not left:
            break
        if (later.isin != leg.isin or later.side != "BUY" or later.corporate
                or not leg.date < later.date <= last_day):
            continue
        units, loss = reserved.get(later.seq, (ZERO, ZERO))
        take = min(left, later.quantity - units)
        if take:
            reserved[later.seq] = (units + take, loss + disposal.gain * take / disposal.quantity)
            left -= take
            holders.append(f"{quantity_text(take)} bought on {later.date.isoformat()}")
    return left

def form_lines(form: str, lines: Sequence[tuple[str, Decimal | None]]) -> tuple[FormLine, ...]:
    return tuple(FormLine(form, name, amount) for name, amount in lines)
