"""The history's model: what a trade and a cash movement are, and the history of both.

A field that DEGIRO leaves out is None. ``_new_trade`` and ``_new_movement``
build rows from their fields in order, filling the slots directly: the
readers build hundreds of thousands of them.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import enum
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

__all__ = ["CashMovement", "History", "Kind", "Trade"]


class Kind(enum.StrEnum):
    """What a cash movement is, decided from DEGIRO's structure first, its text second."""

    TRADE = "TRADE"  # the cash side of a buy or sell
    DIVIDEND = "DIVIDEND"
    DIVIDEND_TAX = "DIVIDEND_TAX"  # tax withheld on a dividend
    DIVIDEND_FEE = "DIVIDEND_FEE"  # pass-through fees on ADRs and the like
    INTEREST = "INTEREST"  # negative interest too
    DEPOSIT = "DEPOSIT"
    WITHDRAWAL = "WITHDRAWAL"
    FEE = "FEE"  # exchange connection and other account fees
    FX = "FX"  # either leg of a currency conversion
    CASH_SWEEP = "CASH_SWEEP"  # between the DEGIRO and flatex cash accounts
    MONEY_MARKET = "MONEY_MARKET"  # cash-fund purchases, sales and price changes
    CORPORATE_ACTION = "CORPORATE_ACTION"  # splits, product changes: a product, no order
    OTHER = "OTHER"


def _iso(value: _dt.date | None) -> str | None:
    return None if value is None else value.isoformat()


@dataclass(frozen=True, slots=True)
class Trade:
    """One row of DEGIRO's transactions, joined with its product."""

    id: int | None
    date: _dt.datetime | None  # DEGIRO's timestamp, with its offset
    product_id: int | None
    side: str | None  # "BUY" or "SELL"
    quantity: float | None  # positive
    price: float | None  # in the product's currency
    venue: str | None  # the MIC
    fx_rate: float | None
    transaction_type: int | None  # DEGIRO's transactionTypeId: 0 is a trade, 101 a split leg
    isin: str | None
    symbol: str | None
    yahoo_symbol: str | None
    name: str | None
    product_type: str | None
    currency: str | None  # the product's
    total: float | None  # product currency, negative for a buy
    total_base: float | None
    fee_base: float | None
    autofx_fee_base: float | None
    total_with_fees_base: float | None
    order_id: str | None = None  # DEGIRO's order id, where the row carries one
    # DEGIRO's total with its fee but without the AutoFX fee (the only total
    # with fees of rows from before AutoFX, where total_with_fees_base is None)
    total_plus_fee_base: float | None = None

    @property
    def is_trade(self) -> bool:
        """True for a real buy or sell (transactionTypeId 0), False for a split leg or other event."""
        return self.transaction_type == 0

    def to_dict(self) -> dict[str, Any]:
        return {
            "id": self.id,
            "date": _iso(self.date),
            "product_id": self.product_id,
            "side": self.side,
            "quantity": self.quantity,
            "price": self.price,
            "venue": self.venue,
            "fx_rate": self.fx_rate,
            "transaction_type": self.transaction_type,
            "isin": self.isin,
            "symbol": self.symbol,
            "yahoo_symbol": self.yahoo_symbol,
            "name": self.name,
            "product_type": self.product_type,
            "currency": self.currency,
            "total": self.total,
            "total_base": self.total_base,
            "fee_base": self.fee_base,
            "autofx_fee_base": self.autofx_fee_base,
            "total_with_fees_base": self.total_with_fees_base,
            "order_id": self.order_id,
            "total_plus_fee_base": self.total_plus_fee_base,
        }


@dataclass(frozen=True, slots=True)
class CashMovement:
    """One row of DEGIRO's account overview."""

    id: int | None
    date: _dt.datetime | None
    value_date: _dt.datetime | None
    amount: float | None  # signed
    currency: str | None
    balance: float | None  # the total after it, where DEGIRO gives it
    product_id: int | None
    isin: str | None
    name: str | None
    order_id: str | None
    description: str | None  # exactly as DEGIRO gave it
    kind: Kind
    fx_rate: float | None = None  # the conversion's rate, on the leg that carries it
    type: str | None = None  # DEGIRO's movement type (CASH_TRANSACTION, FLATEX_CASH_SWEEP, ...)

    def to_dict(self) -> dict[str, Any]:
        return {
            "id": self.id,
            "date": _iso(self.date),
            "value_date": _iso(self.value_date),
            "amount": self.amount,
            "currency": self.currency,
            "balance": self.balance,
            "product_id": self.product_id,
            "isin": self.isin,
            "name": self.name,
            "order_id": self.order_id,
            "description": self.description,
            "kind": str(self.kind),
            "fx_rate": self.fx_rate,
            "type": self.type,
        }


@dataclass(frozen=True, slots=True)
class History:
    """An account's trades and cash movements between two dates, both included."""

    base_currency: str | None
    since: _dt.date
    until: _dt.date
    trades: tuple[Trade, ...]
    cash_movements: tuple[CashMovement, ...]

    def to_dict(self) -> dict[str, Any]:
        return {
            "base_currency": self.base_currency,
            "since": self.since.isoformat(),
            "until": self.until.isoformat(),
            "trades": [t.to_dict() for t in self.trades],
            "cash_movements": [m.to_dict() for m in self.cash_movements],
        }


def _filler(cls: type[Any]) -> Callable[..., Any]:
    """A constructor of the frozen slotted dataclass cls that takes its fields
    in order and fills its slots directly: what the generated __init__ does,
    without looking each slot up by name (a third of the time of a history)."""
    names = [field.name for field in dataclasses.fields(cls)]
    if tuple(names) != cls.__slots__:
        raise TypeError(f"{cls.__name__}: fields and slots differ")
    namespace: dict[str, Any] = {"_new": object.__new__, "_cls": cls}
    lines = ["def make(" + ", ".join(names) + "):", "    self = _new(_cls)"]
    for number, name in enumerate(names):
        namespace[f"_set{number}"] = getattr(cls, name).__set__
        lines.append(f"    _set{number}(self, {name})")
    lines.append("    return self")
    exec("\n".join(lines), namespace)  # a fixed text, built from the field names
    make: Callable[..., Any] = namespace["make"]
    return make


_new_trade = _filler(Trade)
_new_movement = _filler(CashMovement)
