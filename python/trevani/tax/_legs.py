"""The trades of a DEGIRO history as the tax rules see them: one ``Leg`` per
buy or sell of an ISIN, its value and its costs in the report's currency,
positive; corporate-action legs (transactionTypeId 101) flagged.

A trade's value and costs are the booking model's
(``trevani.export._booking``), the one reading of them that the gains and
the beancount ledger share: its value in the account's currency (DEGIRO's,
or the conversion's), its costs the order's fee rows, the transaction taxes
booked with its order id and the AutoFX fee (DEGIRO's fee field where the
history holds none of the order's own rows).

How amounts reach the report's currency:

- the account's currency is the report's: the figures in the account's
  currency (each trade at the rate DEGIRO applied that day);
- ``rates`` given: an amount in another currency at the rate given for its
  currency on the trade's day (or, with ``day_before``, the last working day
  before it, as Poland's rule wants), as report-currency units per unit;
  a London trade priced in pence at the rate of the pound;
- the account's currency differs and no rates are given: the figures stay
  in the account's currency and the report says so.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

from trevani.export._booking import TradeBooking, book, number
from trevani.export._costs import is_transaction_tax, transaction_tax_texts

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


Convert = Callable[[Decimal, "str | None", _dt.date], Decimal]


def _trade_leg(entry: TradeBooking, seq: int, base: str, use_rates: bool, convert: Convert) -> Leg:
    """A buy or sell at the booking model's value and costs."""
    trade = entry.trade
    day = entry.date.date()
    if use_rates:
        value = convert(entry.amount, entry.currency, day)
    elif entry.amount_base is not None:
        value = entry.amount_base
    else:
        raise ValueError(f"DEGIRO gave no value for the trade of {trade.isin} on {day}")
    costs = convert(entry.fees_base, base, day) if entry.fees_base else Decimal(0)
    return Leg(
        seq=seq, date=day, isin=entry.key, name=trade.name, side=entry.side, quantity=entry.quantity,
        value=value, costs=costs, corporate=False, product_type=trade.product_type, currency=trade.currency,
        order_id=trade.order_id,
    )


def _local_total(trade: Any) -> Decimal | None:
    """A trade's value in the product's currency, positive."""
    total = number(trade.total)
    if total is None and trade.price is not None:
        total = (number(trade.price) or Decimal(0)) * abs(to_decimal(trade.quantity))
    return None if total is None else abs(total)


def _corporate_value(trade: Any, base: str, currency_used: str, use_rates: bool, convert: Convert) -> Decimal | None:
    """A corporate action's leg at the value DEGIRO gives it in the report's
    currency, or None where DEGIRO gives it only in a foreign currency."""
    day = trade.date.date()
    total = _local_total(trade)
    total_base = None if trade.total_base is None else abs(number(trade.total_base) or Decimal(0))
    if use_rates and trade.currency != currency_used and total is not None:
        return convert(total, trade.currency, day)
    if trade.currency == currency_used and total is not None:
        return total
    if total_base is not None:
        return convert(total_base, base, day)
    if total is not None and trade.fx_rate:
        return total / abs(to_decimal(trade.fx_rate))
    return None


def _corporate_legs(trades: list[Any], positions: Mapping[int, int], base: str, currency_used: str,
                    use_rates: bool, convert: Convert) -> list[Leg]:
    """The legs of the corporate actions of one day, at the values DEGIRO
    gives them (the legs of a split cancel; a bonus share's is 0, a right
    taken up its price). Legs DEGIRO values only in a foreign currency, as it
    books a split of a foreign share, are worth 0 where the shares given and
    received are worth the same there: nothing is paid."""
    values = [_corporate_value(t, base, currency_used, use_rates, convert) for t in trades]
    if any(value is None for value in values):
        local = [_local_total(t) for t in trades]
        currencies = {t.currency for t in trades}
        given = sum((v or Decimal(0) for t, v in zip(trades, local) if t.side == "SELL"), Decimal(0))
        received = sum((v or Decimal(0) for t, v in zip(trades, local) if t.side == "BUY"), Decimal(0))
        if len(currencies) != 1 or None in local or given != received:
            lost = trades[values.index(None)]
            raise ValueError(f"DEGIRO gave no value for the trade of {lost.isin} on {lost.date.date()}")
        values = [Decimal(0)] * len(trades)
    return [Leg(
        seq=positions[id(trade)], date=trade.date.date(), isin=trade.isin, name=trade.name, side=trade.side,
        quantity=abs(to_decimal(trade.quantity)), value=value, costs=Decimal(0), corporate=True,
        product_type=trade.product_type, currency=trade.currency, order_id=trade.order_id,
    ) for trade, value in zip(trades, values) if value is not None]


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

    def convert(amount: Decimal, amount_currency: str | None, day: _dt.date) -> Decimal:
        if amount_currency == "GBX":
            amount, amount_currency = amount / 100, "GBP"
        if amount_currency in (None, currency_used) or not use_rates:
            return amount
        assert rates is not None
        return amount * _previous_rate(rates, day, amount_currency, day_before=day_before)

    # The trades a tax rule reads: a product with an ISIN, a day and a side;
    # a currency trade (no ISIN) and a trade of no shares are no disposal.
    position = {id(trade): seq for seq, trade in enumerate(history.trades)}
    kept: list[Any] = []
    skipped = 0
    for trade in history.trades:
        if trade.date is None or trade.isin is None or trade.side not in ("BUY", "SELL"):
            skipped += 1
        elif to_decimal(trade.quantity or 0):
            kept.append(trade)
    booking = book(dataclasses.replace(history, base_currency=base, trades=tuple(kept)), check=False)
    traded = {t.trade.order_id for t in booking.trades if t.trade.order_id}
    for cash in booking.cash:
        movement = cash.movement
        if (movement.order_id in traded and cash.currency not in (None, base)
                and is_transaction_tax(movement.description)):
            raise NotImplementedError(f"a transaction tax in {movement.currency}, not the account's {base}")

    legs: list[Leg] = []
    for entry in booking.trades:
        leg = _trade_leg(entry, position[id(entry.trade)], base, use_rates, convert)
        if until is None or leg.date <= until:
            legs.append(leg)
    actions: dict[_dt.date, list[Any]] = {}
    for trade in kept:
        if not trade.is_trade and (until is None or trade.date.date() <= until):
            actions.setdefault(trade.date.date(), []).append(trade)
    for trades in actions.values():
        legs += _corporate_legs(trades, position, base, currency_used, use_rates, convert)
    if skipped:
        notes.append(f"{skipped} of the history's trades have no ISIN, date or side and are left out "
                     "(a currency trade, for one).")
    legs.sort(key=lambda leg: (leg.date, leg.seq))
    return Legs(tuple(legs), currency_used, tuple(notes))
