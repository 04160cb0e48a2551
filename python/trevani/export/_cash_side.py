"""The cash side of a history as the tracker writers need it: which movements
belong to which trade's order, in which currency an order was settled, which
two FX legs are one conversion, and the checked currency codes.

DEGIRO books an order as its trade rows in the product's cash currency, the
order's fee rows in the base currency and, with AutoFX, two FX legs of the
same order. All of them carry the order id; the trades of the transactions
list carry it too, or are found by product and time.
"""

from __future__ import annotations

import datetime as _dt
import re
from collections import defaultdict
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from decimal import Decimal

from trevani.history import CashMovement, History, Kind, Trade

# London quotes in pence; DEGIRO books their cash in pounds.
_CASH_CURRENCY = {"GBX": "GBP"}
# Minor units per major unit of a quote currency.
MINOR_UNITS = {"GBX": Decimal(100)}

_CODE = re.compile(r"[A-Z]{3}")


def checked_currency(code: str | None, what: str) -> str:
    """An ISO 4217 code (or DEGIRO's GBX) as DEGIRO wrote it, or a ValueError
    naming the row: the code ends up in file names, cells and account names."""
    if code is None or not _CODE.fullmatch(code):
        raise ValueError(f"the currency {code!r} of {what} is not an ISO 4217 code")
    return code


def cash_currency(quote_currency: str) -> str:
    """The currency in which DEGIRO books the cash of a product quoted in quote_currency."""
    return _CASH_CURRENCY.get(quote_currency, quote_currency)


def dec(value: float | int | None) -> Decimal | None:
    if value is None:
        return None
    return Decimal(repr(value)) if isinstance(value, float) else Decimal(value)


def instant(value: _dt.datetime) -> float:
    if value.tzinfo is None:
        value = value.replace(tzinfo=_dt.timezone.utc)
    return value.timestamp()


@dataclass(slots=True)
class Order:
    """The trades of one order and every cash movement booked under its id."""

    id: str
    trades: list[Trade] = field(default_factory=list)
    movements: list[CashMovement] = field(default_factory=list)

    def net(self) -> dict[str, Decimal]:
        totals: dict[str, Decimal] = defaultdict(Decimal)
        for movement in self.movements:
            amount = dec(movement.amount)
            if amount is not None and movement.currency:
                totals[movement.currency] += amount
        return dict(totals)

    def settlement(self, base: str) -> str:
        """The currency whose cash the order moved: the base currency when an
        AutoFX conversion squared the product's currency, else the product's."""
        quote = self.trades[0].currency or base
        product = cash_currency(quote)
        net = self.net()
        if product != base and not net.get(product) and net.get(base):
            return base
        return product


def _minute(value: _dt.datetime | None) -> float | None:
    if value is None:
        return None
    return instant(value.replace(second=0, microsecond=0))


def orders(history: History) -> tuple[dict[int, Order], set[int]]:
    """Each trade's order (by id() of the trade), and the ids (id()) of the
    movements that the orders hold. A trade without an order id takes the
    order of a TRADE movement of its product at the same minute."""
    by_id: dict[str, Order] = {}
    by_product_minute: dict[tuple[int | None, float | None], str] = {}
    for movement in history.cash_movements:
        if not movement.order_id:
            continue
        order = by_id.get(movement.order_id)
        if order is None:
            order = by_id[movement.order_id] = Order(movement.order_id)
        order.movements.append(movement)
        if movement.kind is Kind.TRADE:
            by_product_minute.setdefault((movement.product_id, _minute(movement.date)), movement.order_id)
    of_trade: dict[int, Order] = {}
    for trade in history.trades:
        if not trade.is_trade:
            continue
        order_id = trade.order_id if trade.order_id in by_id else None
        if order_id is None:
            order_id = by_product_minute.get((trade.product_id, _minute(trade.date)))
        if order_id is None:
            continue
        order = by_id[order_id]
        order.trades.append(trade)
        of_trade[id(trade)] = order
    taken = {id(m) for order in by_id.values() if order.trades for m in order.movements}
    return of_trade, taken


def conversions(movements: Sequence[CashMovement], skip: set[int]) -> tuple[
        list[tuple[CashMovement, CashMovement]], set[int]]:
    """FX legs that are one conversion, as (bought, sold), and the ids (id())
    of the legs paired. Legs of one order pair within the order; income
    conversions (no order) pair at the same minute, else on the same day,
    where exactly two legs in two currencies go opposite ways."""
    legs = [m for m in movements if m.kind is Kind.FX and id(m) not in skip and m.date is not None
            and dec(m.amount)]
    pairs: list[tuple[CashMovement, CashMovement]] = []
    paired: set[int] = set()

    def pair_up(key_of: Callable[[CashMovement], object]) -> None:
        groups: dict[object, list[CashMovement]] = defaultdict(list)
        for leg in legs:
            if id(leg) not in paired:
                groups[key_of(leg)].append(leg)
        for group in groups.values():
            if len(group) != 2:
                continue
            a, b = group
            amount_a, amount_b = dec(a.amount) or Decimal(0), dec(b.amount) or Decimal(0)
            if a.currency != b.currency and (amount_a > 0) != (amount_b > 0):
                pairs.append((a, b) if amount_a > 0 else (b, a))
                paired.update((id(a), id(b)))

    pair_up(lambda m: (m.order_id or None, _minute(m.date)))
    pair_up(lambda m: (m.order_id or None, m.date.date() if m.date else None))
    return pairs, paired
