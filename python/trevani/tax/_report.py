"""What a tax computation gives: the report, its disposals, the parts each
disposal was matched with, what is left held and the lines of the form."""

from __future__ import annotations

import datetime as _dt
from collections.abc import Mapping
from dataclasses import dataclass, field
from decimal import ROUND_HALF_UP, Decimal
from typing import Any

__all__ = ["Disposal", "FormLine", "Holding", "Match", "TaxReport", "decimal_text", "quantity_text"]

_CENT = Decimal("0.01")


def decimal_text(value: Decimal | None, *, places: Decimal | None = _CENT) -> str | None:
    """A Decimal as JSON-ready text: to the cent (half up) for amounts, as it
    is for quantities (places=None)."""
    if value is None:
        return None
    if places is None:
        return format(abs(value) if value == 0 else value.normalize(), "f")
    rounded = value.quantize(places, rounding=ROUND_HALF_UP)
    return str(abs(rounded) if rounded == 0 else rounded)


def quantity_text(value: Decimal) -> str:
    """A quantity as plain text: 100, not 1E+2."""
    text = decimal_text(value, places=None)
    assert text is not None
    return text


@dataclass(frozen=True, slots=True)
class Match:
    """One part of a disposal: the rule that identified it ("same-day",
    "30-day", "s104", "later" for the UK's purchases after the 30 days,
    "fifo", "average", "4-week", "unmatched" where the history holds no
    acquisition), the quantity and the allowable cost of the shares matched
    (their buying costs included), and the day those shares were acquired
    (None for a pool)."""

    rule: str
    quantity: Decimal
    cost: Decimal
    acquired: _dt.date | None = None

    def to_dict(self) -> dict[str, Any]:
        return {
            "rule": self.rule,
            "quantity": decimal_text(self.quantity, places=None),
            "cost": decimal_text(self.cost),
            "acquired": None if self.acquired is None else self.acquired.isoformat(),
        }


@dataclass(frozen=True, slots=True)
class Disposal:
    """One sale (a day's sales of one ISIN where the rule takes them as one).

    proceeds: gross, before the costs of selling; cost: the allowable cost,
    the costs of buying and of selling included; gain = proceeds - cost,
    negative for a loss. selling_costs and buying_costs are the fees and
    transaction taxes inside cost. disallowed_loss (negative or zero) is the
    part of a loss that does not count this year, disallowed_to where it went;
    released_loss (negative or zero) an earlier held-back loss that counts
    now, with this sale. details: the figures only the country's rule has."""

    date: _dt.date
    isin: str
    name: str | None
    quantity: Decimal
    proceeds: Decimal
    cost: Decimal
    gain: Decimal
    matched: tuple[Match, ...]
    selling_costs: Decimal = Decimal(0)
    buying_costs: Decimal = Decimal(0)
    disallowed_loss: Decimal = Decimal(0)
    disallowed_to: str | None = None
    released_loss: Decimal = Decimal(0)
    category: str | None = None
    details: Mapping[str, Decimal] = field(default_factory=dict)

    @property
    def acquisition_cost(self) -> Decimal:
        """The cost of the shares matched, their buying costs included."""
        return self.cost - self.selling_costs

    def to_dict(self) -> dict[str, Any]:
        return {
            "date": self.date.isoformat(),
            "isin": self.isin,
            "name": self.name,
            "quantity": decimal_text(self.quantity, places=None),
            "proceeds": decimal_text(self.proceeds),
            "cost": decimal_text(self.cost),
            "gain": decimal_text(self.gain),
            "selling_costs": decimal_text(self.selling_costs),
            "buying_costs": decimal_text(self.buying_costs),
            "matched": [part.to_dict() for part in self.matched],
            "disallowed_loss": decimal_text(self.disallowed_loss),
            "disallowed_to": self.disallowed_to,
            "released_loss": decimal_text(self.released_loss),
            "category": self.category,
            "details": {key: decimal_text(value) for key, value in self.details.items()},
        }


@dataclass(frozen=True, slots=True)
class Holding:
    """What is left of one ISIN at the end of the tax year: the quantity and
    its pooled, average or remaining cost."""

    isin: str
    name: str | None
    quantity: Decimal
    cost: Decimal

    def to_dict(self) -> dict[str, Any]:
        return {
            "isin": self.isin,
            "name": self.name,
            "quantity": decimal_text(self.quantity, places=None),
            "cost": decimal_text(self.cost),
        }


@dataclass(frozen=True, slots=True)
class FormLine:
    """A figure of the country's return, named as the form names it."""

    form: str
    name: str
    amount: Decimal | None
    count: bool = False  # a number of items, not money

    def to_dict(self) -> dict[str, Any]:
        places = None if self.count else _CENT
        return {"form": self.form, "name": self.name, "amount": decimal_text(self.amount, places=places)}


FORM_NOTE = (
    "These figures are a computation aid built from the DEGIRO history, not tax advice: "
    "check them against the year's form and its notes before filing."
)


@dataclass(frozen=True, slots=True)
class TaxReport:
    """The capital-gains figures of one country's tax year, in its currency.

    disallowed_losses: the sum of the disposals' disallowed losses (negative
    or zero). allowance: the annual exemption used, where the country has
    one; taxable and tax are None where a figure they need is missing (notes
    say which), tax also where the country has no flat rate. figures: the
    country's own further figures (e.g. a fund's deemed income)."""

    country: str
    year: int
    currency: str
    period: tuple[_dt.date, _dt.date]
    disposals: tuple[Disposal, ...]
    total_gains: Decimal
    total_losses: Decimal
    net_gain: Decimal
    disallowed_losses: Decimal
    holdings: tuple[Holding, ...]
    allowance: Decimal | None
    taxable: Decimal | None
    tax: Decimal | None
    notes: tuple[str, ...]
    form: tuple[FormLine, ...] = ()
    figures: Mapping[str, Decimal | None] = field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        return {
            "country": self.country,
            "year": self.year,
            "currency": self.currency,
            "period": [self.period[0].isoformat(), self.period[1].isoformat()],
            "disposals": [disposal.to_dict() for disposal in self.disposals],
            "total_gains": decimal_text(self.total_gains),
            "total_losses": decimal_text(self.total_losses),
            "net_gain": decimal_text(self.net_gain),
            "disallowed_losses": decimal_text(self.disallowed_losses),
            "holdings": [holding.to_dict() for holding in self.holdings],
            "allowance": decimal_text(self.allowance),
            "taxable": decimal_text(self.taxable),
            "tax": decimal_text(self.tax),
            "figures": {key: decimal_text(value) for key, value in self.figures.items()},
            "form": [line.to_dict() for line in self.form],
            "form_note": FORM_NOTE,
            "notes": list(self.notes),
        }
