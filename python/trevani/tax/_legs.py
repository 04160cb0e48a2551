"""The trades of a DEGIRO history as the tax rules see them: one ``Leg`` per
buy or sell of an ISIN, its value and its costs (DEGIRO's fee, the AutoFX
fee and any transaction tax booked with the same order id) in the report's
currency, positive; corporate-action legs (transactionTypeId 101) flagged.

How amounts reach the report's currency:

- the account's currency is the report's: DEGIRO's own figures in the
  account's currency (each trade at the rate DEGIRO applied that day);
- ``rates`` given: an amount in another currency at the rate given for its
  currency on the trade's day (or, with ``day_before``, the last working day
  before it, as Poland's rule wants), as report-currency units per unit;
- the account's currency differs and no rates are given: the figures stay
  in the account's currency and the report says so.
"""

from __future__ import annotations

import csv
import datetime as _dt
import functools
from collections.abc import Mapping
from dataclasses import dataclass
from decimal import Decimal
from importlib import resources
from typing import Any

__all__ = ["Leg", "Legs", "RateError", "legs_of", "to_decimal", "transaction_tax_texts"]

Rates = Mapping[tuple[_dt.date, str], Any]

# How many days back a rate is looked for (weekends and holidays have none).
_RATE_LOOKBACK_DAYS = 10


class RateError(ValueError):
    """A rate the computation needs is not in ``rates``."""


def to_decimal(value: Any) -> Decimal:
    """A DEGIRO number as a Decimal, through its shortest text (0.1 is 0.1)."""
    if isinstance(value, Decimal):
        return value
    if isinstance(value, float):
        return Decimal(repr(value))
    return Decimal(value)


@functools.cache
def transaction_tax_texts() -> frozenset[str]:
    """The descriptions of transaction taxes, case-folded."""
    text = resources.files(__package__).joinpath("transaction_taxes.tsv").read_text("utf-8")
    rows = csv.DictReader((line for line in text.splitlines() if not line.startswith("#")), delimiter="\t")
    return frozenset(row["text"].casefold() for row in rows)


def _is_transaction_tax(description: str | None) -> bool:
    if not description:
        return False
    folded = description.casefold()
    return any(folded.startswith(text) for text in transaction_tax_texts())


@dataclass(frozen=True, slots=True)
class Leg:
    """One buy or sell of an ISIN, in the report's currency."""

    seq: int  # the position in the history, for a stable order
    date: _dt.date
    isin: str
    name: str | None
    side: str  # "BUY" or "SELL"
    quantity: Decimal
    value: Decimal  # before costs, positive
    costs: Decimal  # fees and transaction taxes, positive
    corporate: bool  # a corporate action's leg (split, ISIN change, bonus)
    product_type: str | None
    currency: str | None  # the product's
    order_id: str | None


@dataclass(frozen=True, slots=True)
class Legs:
    legs: tuple[Leg, ...]
    currency: str  # the currency the amounts are in
    notes: tuple[str, ...]


def _previous_rate(rates: Rates, day: _dt.date, currency: str, *, day_before: bool) -> Decimal:
    start = day - _dt.timedelta(days=1) if day_before else day
    for back in range(_RATE_LOOKBACK_DAYS):
        candidate = start - _dt.timedelta(days=back)
        if day_before and candidate.weekday() >= 5:
            continue
        rate = rates.get((candidate, currency))
        if rate is not None:
            return to_decimal(rate)
    which = "the last working day before" if day_before else "on or just before"
    raise RateError(f"no {currency} rate for {which} {day.isoformat()} in rates")


def legs_of(history: Any, currency: str, *, rates: Rates | None = None, day_before: bool = False,
            until: _dt.date | None = None) -> Legs:
    """The legs of the history's trades up to ``until``, oldest first."""
    notes: list[str] = []
    base = history.base_currency
    if base is None:
        base = currency
        notes.append(f"DEGIRO gave no account currency: taken to be {currency}.")
    if rates is None and base != currency:
        notes.append(
            f"The account's currency is {base}, not {currency}, and no rates were given: every "
            f"figure is in {base}, at the rates DEGIRO applied, so the allowance, the taxable "
            f"amount and the tax are not computed."
        )
        currency_used = base
        use_rates = False
    else:
        currency_used = currency
        use_rates = rates is not None
        if not use_rates:
            notes.append(f"Each trade is in {currency} at the rate DEGIRO applied on its day.")

    taxes: dict[str, Decimal] = {}
    for movement in history.cash_movements:
        if movement.order_id and movement.amount is not None and _is_transaction_tax(movement.description):
            amount = abs(to_decimal(movement.amount))
            if movement.currency not in (None, base):
                raise NotImplementedError(
                    f"a transaction tax in {movement.currency}, not the account's {base}"
                )
            taxes[movement.order_id] = taxes.get(movement.order_id, Decimal(0)) + amount

    def convert(amount: Decimal, amount_currency: str | None, day: _dt.date) -> Decimal:
        if amount_currency in (None, currency_used) or not use_rates:
            return amount
        assert rates is not None
        return amount * _previous_rate(rates, day, amount_currency, day_before=day_before)

    legs: list[Leg] = []
    skipped = 0
    for seq, trade in enumerate(history.trades):
        if trade.date is None or trade.isin is None or trade.side not in ("BUY", "SELL"):
            skipped += 1
            continue
        day = trade.date.date()
        if until is not None and day > until:
            continue
        quantity = abs(to_decimal(trade.quantity or 0))
        if not quantity:
            continue
        fee = sum((abs(to_decimal(x)) for x in (trade.fee_base, trade.autofx_fee_base) if x is not None),
                  Decimal(0))
        if trade.order_id and trade.order_id in taxes:
            fee += taxes.pop(trade.order_id)
        total = None if trade.total is None else abs(to_decimal(trade.total))
        if total is None and trade.price is not None:
            total = abs(to_decimal(trade.price)) * quantity
        total_base = None if trade.total_base is None else abs(to_decimal(trade.total_base))
        if use_rates and trade.currency != currency_used:
            if total is None:
                raise ValueError(f"DEGIRO gave no value for the trade of {trade.isin} on {day}")
            value = convert(total, trade.currency, day)
        elif trade.currency == currency_used and total is not None:
            value = total
        elif total_base is not None:
            value = total_base if not use_rates else convert(total_base, base, day)
        elif total is not None and trade.fx_rate:
            value = total / abs(to_decimal(trade.fx_rate))
        else:
            raise ValueError(f"DEGIRO gave no value for the trade of {trade.isin} on {day}")
        costs = convert(fee, base, day) if fee else Decimal(0)
        legs.append(Leg(
            seq=seq, date=day, isin=trade.isin, name=trade.name, side=trade.side, quantity=quantity,
            value=value, costs=costs, corporate=trade.transaction_type == 101,
            product_type=trade.product_type, currency=trade.currency, order_id=trade.order_id,
        ))
    if skipped:
        notes.append(f"{skipped} of the history's trades have no ISIN, date or side and are left out "
                     "(a currency trade, for one).")
    legs.sort(key=lambda leg: (leg.date, leg.seq))
    return Legs(tuple(legs), currency_used, tuple(notes))
