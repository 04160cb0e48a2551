"""The account's orders and the rules DEGIRO applies to them: checking an
order (its costs, or a refusal), placing, changing and deleting it, and
executing it into the portfolio, the transactions and the cash.

The handlers of _endpoints/orders.py turn requests into these calls; the
service's ``fill()`` executes an order. Everything here runs under the
service's lock.
"""

from __future__ import annotations

import datetime
import uuid
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from trevani.testing._history import Phrasebook, trade_text
from trevani.testing._ledger import CashBalance, CashMovementRow, TransactionRow
from trevani.testing._portfolio import (
    Portfolio,
    cash_currency,
    cash_position,
    product_position,
    rate,
)
from trevani.testing._sample_data import AUTO_FX_SURCHARGE, TRANSACTION_FEE

__all__ = [
    "ORDER_TYPES",
    "TIME_TYPES",
    "Order",
    "OrderBook",
    "OrderRequest",
    "Refusal",
    "execute",
    "order_costs",
    "parse_order",
]

# DEGIRO's order types and time types by id, as its order rows name them.
ORDER_TYPES: dict[int, str] = {0: "LIMIT", 1: "STOPLIMIT", 2: "MARKET", 3: "STOPLOSS"}
TIME_TYPES: dict[int, str] = {1: "DAY", 3: "GTC"}
_WITH_PRICE = (0, 1)
_WITH_STOP = (1, 3)

# DEGIRO's refusals, as its order dialog words them in English.
UNKNOWN_PRODUCT = "The product is not available."
NOT_TRADABLE = "This product cannot be traded."
BAD_SIZE = "The size of the order is not valid."
BAD_PRICE = "The limit price is not valid."
BAD_STOP = "The stop price is not valid."
BAD_TYPE = "The order type or the time type is not valid."
MARKET_CLOSED = "The exchange is closed. Market orders are accepted when it opens."
CONFIRMATION_EXPIRED = "The confirmation has expired. Check the order again."
UNKNOWN_ORDER = "The order does not exist or has already been executed."

_NAMESPACE = uuid.UUID("6f1c1c8e-5d1b-4b55-9d3e-7f2f0d9a4c11")


class Refusal(Exception):
    """DEGIRO's refusal of an order request: HTTP status and text."""

    def __init__(self, text: str, status: int = 400) -> None:
        super().__init__(text)
        self.text = text
        self.status = status


@dataclass(frozen=True)
class OrderRequest:
    """An order as the connector sends it, checked."""

    product_id: int
    buysell: str  # "B" or "S"
    order_type_id: int
    time_type_id: int
    size: float
    price: float
    stop_price: float


@dataclass
class Order:
    """A placed order."""

    id: str
    request: OrderRequest
    product: dict[str, Any]
    created: datetime.datetime
    last: datetime.datetime
    status: str = "CONFIRMED"
    traded: float = 0.0

    def attributes(self) -> list[dict[str, Any]]:
        """The order as a row of the update's "orders" member."""
        r = self.request
        values: dict[str, Any] = {
            "id": self.id,
            "date": self.created.strftime("%H:%M"),
            "productId": r.product_id,
            "product": self.product.get("name", ""),
            "contractType": 1,
            "contractSize": float(self.product.get("contractSize", 1.0)),
            "currency": self.product.get("currency", ""),
            "buysell": r.buysell,
            "size": r.size,
            "quantity": r.size - self.traded,
            "price": r.price,
            "stopPrice": r.stop_price,
            "totalOrderValue": round(r.size * (r.price or _close(self.product)), 2),
            "orderTypeId": r.order_type_id,
            "orderTimeTypeId": r.time_type_id,
            "orderType": ORDER_TYPES[r.order_type_id],
            "orderTimeType": TIME_TYPES[r.time_type_id],
            "isModifiable": self.status == "CONFIRMED",
            "isDeletable": self.status == "CONFIRMED",
        }
        return [{"name": name, "value": value, "isAdded": True} for name, value in values.items()]

    def history_row(self, kind: str) -> dict[str, Any]:
        """An order-history row: one per creation, change and deletion."""
        r = self.request
        return {
            "created": _iso(self.last),
            "orderId": self.id,
            "productId": r.product_id,
            "size": r.size,
            "price": r.price,
            "buysell": r.buysell,
            "orderTypeId": r.order_type_id,
            "orderTimeTypeId": r.time_type_id,
            "stopPrice": r.stop_price,
            "totalTradedSize": self.traded,
            "currentTradedSize": 0,
            "type": kind,
            "status": "CONFIRMED",
            "last": _iso(self.last),
            "isActive": self.status == "CONFIRMED",
        }


@dataclass
class OrderBook:
    """What the account's orders are: checked orders awaiting confirmation
    (by confirmation id), open orders (by order id, in placing order),
    orders that left the book today, and the order history."""

    confirmations: dict[str, OrderRequest] = field(default_factory=dict)
    open: dict[str, Order] = field(default_factory=dict)
    done: list[Order] = field(default_factory=list)
    history: list[dict[str, Any]] = field(default_factory=list)
    _counter: int = 0

    def new_id(self, kind: str) -> str:
        """A DEGIRO-like id (a UUID), the same in every run."""
        self._counter += 1
        return str(uuid.uuid5(_NAMESPACE, f"{kind}/{self._counter}"))

    def place(self, request: OrderRequest, product: dict[str, Any], now: datetime.datetime) -> Order:
        order = Order(self.new_id("order"), request, product, now, now)
        self.open[order.id] = order
        self.history.append(order.history_row("CREATE"))
        return order

    def change(self, order_id: str, request: OrderRequest, now: datetime.datetime) -> Order:
        order = self._open(order_id)
        if request.product_id != order.request.product_id or request.buysell != order.request.buysell:
            raise Refusal(UNKNOWN_ORDER)
        order.request = request
        order.last = now
        self.history.append(order.history_row("MODIFY"))
        return order

    def delete(self, order_id: str, now: datetime.datetime) -> Order:
        order = self._open(order_id)
        del self.open[order_id]
        order.status = "CANCELLED"
        order.last = now
        self.done.append(order)
        self.history.append(order.history_row("DELETE"))
        return order

    def _open(self, order_id: str) -> Order:
        try:
            return self.open[order_id]
        except KeyError:
            raise Refusal(UNKNOWN_ORDER) from None


def _iso(moment: datetime.datetime) -> str:
    return moment.isoformat(timespec="seconds")


def _close(product: Mapping[str, Any]) -> float:
    return float(product.get("closePrice") or 0.0)


def _number(body: Mapping[str, Any], name: str) -> float:
    value = body.get(name, 0)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Refusal(BAD_SIZE if name == "size" else BAD_PRICE)
    return float(value)


def parse_order(
    body: Any,
    products: Mapping[str, Mapping[str, Any]],
    market_closed: Callable[[str], bool],
) -> tuple[OrderRequest, dict[str, Any]]:
    """The order of a check, confirmation or change, and its product.

    Refuses as DEGIRO does: an unknown or untradable product, an order or
    time type it does not offer, a size that is not a positive whole
    number, a missing limit or stop price, and a market or stop-loss order
    while the product's exchange is closed.
    """
    if not isinstance(body, dict):
        raise Refusal(BAD_TYPE)
    product_id = body.get("productId")
    product = products.get(str(product_id)) if isinstance(product_id, int) else None
    if product is None or isinstance(product_id, bool) or not isinstance(product_id, int):
        raise Refusal(UNKNOWN_PRODUCT)
    if not product.get("tradable", True):
        raise Refusal(NOT_TRADABLE)
    order_type = body.get("orderType")
    time_type = body.get("timeType")
    buysell = {"BUY": "B", "SELL": "S"}.get(str(body.get("buySell")))
    if order_type not in ORDER_TYPES or time_type not in TIME_TYPES or buysell is None:
        raise Refusal(BAD_TYPE)
    size = _number(body, "size")
    if size <= 0 or size != int(size) or size > 1_000_000:
        raise Refusal(BAD_SIZE)
    price = _number(body, "price") if order_type in _WITH_PRICE else 0.0
    if order_type in _WITH_PRICE and price <= 0:
        raise Refusal(BAD_PRICE)
    stop = _number(body, "stopPrice") if order_type in _WITH_STOP else 0.0
    if order_type in _WITH_STOP and stop <= 0:
        raise Refusal(BAD_STOP)
    if order_type in (2, 3) and market_closed(str(product.get("exchangeId", ""))):
        raise Refusal(MARKET_CLOSED)
    request = OrderRequest(product_id, buysell, order_type, time_type, size, price, stop)
    return request, dict(product)


def _cash_in_base(portfolio: Portfolio) -> tuple[float, float]:
    """(all cash, cash at the partner bank), in the base currency."""
    total = flatex = 0.0
    for position in portfolio.positions:
        if position.get("positionType") == "CASH":
            value = float(position.get("value", 0))
            total += value
            if str(position.get("id", "")).startswith("FLATEX_"):
                flatex += value
    return round(total, 2), round(flatex, 2)


def _cash_by_currency(portfolio: Portfolio) -> dict[str, float]:
    """Currency -> the portfolio's cash in it."""
    held: dict[str, float] = {}
    for position in portfolio.positions:
        if position.get("positionType") == "CASH":
            currency = cash_currency(str(position.get("id", "")))
            held[currency] = round(held.get(currency, 0.0) + float(position.get("size", 0)), 2)
    return held


def order_costs(
    request: OrderRequest, product: Mapping[str, Any], portfolio: Portfolio, confirmation_id: str
) -> dict[str, Any]:
    """The "data" of DEGIRO's check reply: the confirmation id, the fees
    and the free space left after the order."""
    base = portfolio.base_currency
    currency = str(product.get("currency", base))
    fx = rate(currency, base)
    price = request.price or _close(product)
    value = request.size * price * float(product.get("contractSize", 1.0)) * fx
    cash, _ = _cash_in_base(portfolio)
    data: dict[str, Any] = {
        "confirmationId": confirmation_id,
        "freeSpaceNew": 0.0,
        "transactionFees": [{"id": 2, "amount": TRANSACTION_FEE, "currency": base}],
    }
    fees = TRANSACTION_FEE
    if currency != base:
        surcharge = round(value * AUTO_FX_SURCHARGE, 2)
        fees += surcharge
        data["transactionAutoFxSurcharges"] = [{"amount": surcharge, "currency": base}]
        data["autoFxConversionRate"] = round(1 / fx, 6)
    spent = value if request.buysell == "B" else -value
    data["freeSpaceNew"] = round(cash - spent - fees, 2)
    data["showExAnteReportLink"] = True
    return data


def _product_row(portfolio: Portfolio, pid: str, product: Mapping[str, Any]) -> dict[str, Any]:
    for position in portfolio.positions:
        if position.get("id") == pid and position.get("positionType", "PRODUCT") == "PRODUCT":
            return position
    row = product_position(
        pid, 0, _close(product), str(product.get("currency", portfolio.base_currency)),
        portfolio.base_currency, sample_history=False,
    )
    row.update(breakEvenPrice=0.0, realizedProductPl=0.0, realizedFxPl=0.0, plBase={portfolio.base_currency: 0.0})
    portfolio.positions.append(row)
    return row


def _cash_row(portfolio: Portfolio) -> dict[str, Any]:
    base = portfolio.base_currency
    for cash_id in ("FLATEX_" + base, base):
        for position in portfolio.positions:
            if position.get("id") == cash_id and position.get("positionType") == "CASH":
                return position
    row = cash_position("FLATEX_" + base, 0.0, base)
    portfolio.positions.append(row)
    return row


def execute(
    portfolio: Portfolio,
    order: Order,
    price: float | None,
    now: datetime.datetime,
    transactions: list[TransactionRow],
    cash_movements: list[CashMovementRow],
    texts: Phrasebook | None = None,
) -> TransactionRow:
    """Execute a whole order at price (default: its limit price, else the
    product's last price): the product's row, the cash row in the base
    currency (at the partner bank when the account has one there), a
    transaction and the cash movements of the trade, the order's fee and,
    for a product in another currency, the AutoFX conversion whose base leg
    carries the AutoFX fee and whose foreign leg carries the rate. texts: the descriptions of the account's language (None:
    DEGIRO's English ones)."""
    r = order.request
    product = order.product
    base = portfolio.base_currency
    currency = str(product.get("currency", base))
    fx = rate(currency, base)
    if price is None:
        price = r.price if r.order_type_id in _WITH_PRICE else _close(product)
    contract = float(product.get("contractSize", 1.0))
    quantity = r.size if r.buysell == "B" else -r.size
    total = round(-quantity * price * contract, 2)
    total_base = round(total * fx, 2)
    fee = -TRANSACTION_FEE
    auto_fx = -round(abs(total_base) * AUTO_FX_SURCHARGE, 2) if currency != base else 0.0
    moment = _iso(now)

    # The product's row.
    row = _product_row(portfolio, str(r.product_id), product)
    size = float(row.get("size", 0))
    break_even = float(row.get("breakEvenPrice", 0))
    average_fx = float(row.get("averageFxRate", fx)) or fx
    realized = float(row.get("realizedProductPl", 0))
    realized_fx = float(row.get("realizedFxPl", 0))
    new_size = size + quantity
    costs = fee + auto_fx
    if quantity > 0:
        held_cost = size * break_even
        bought = quantity * price * contract
        if held_cost + bought:
            average_fx = (held_cost * average_fx + bought * fx) / (held_cost + bought)
        break_even = (held_cost + bought) / new_size / contract if new_size else 0.0
        gain = gain_fx = 0.0
    else:
        gain = -quantity * contract * (price - break_even) * fx
        gain_fx = -quantity * contract * break_even * (fx - average_fx)
        if new_size == 0:
            break_even = 0.0
    realized += gain + costs
    realized_fx += gain_fx
    row["size"] = new_size
    row["value"] = round(new_size * float(row.get("price", price)) * contract * fx, 2)
    row["breakEvenPrice"] = round(break_even, 6)
    row["averageFxRate"] = round(average_fx, 9)
    row["realizedProductPl"] = round(realized, 6)
    row["realizedFxPl"] = round(realized_fx, 6)
    row["todayRealizedProductPl"] = round(float(row.get("todayRealizedProductPl", 0)) + gain + costs, 6)
    row["todayRealizedFxPl"] = round(float(row.get("todayRealizedFxPl", 0)) + gain_fx, 6)
    row["plBase"] = {base: round(realized + realized_fx - new_size * break_even * contract * average_fx, 6)}

    # The cash.
    held_before = _cash_by_currency(portfolio)
    _, flatex_before = _cash_in_base(portfolio)
    cash = _cash_row(portfolio)
    change = round(total_base + fee + auto_fx, 2)
    cash["size"] = round(float(cash.get("size", 0)) + change, 2)
    cash["value"] = cash["size"]
    cash["plBase"] = {base: -cash["value"]}
    cash["todayPlBase"] = {base: -cash["value"]}
    at_flatex = str(cash["id"]).startswith("FLATEX_")

    # The transaction.
    transaction: TransactionRow = {
        "id": 3_000_000_000 + len(transactions) + 1,
        "productId": r.product_id,
        "date": moment,
        "buysell": r.buysell,
        "price": price,
        "quantity": quantity,
        "total": total,
        "orderTypeId": r.order_type_id,
        "counterParty": "MK",
        "transfered": False,
        "fxRate": round(1 / fx, 6),
        "nettFxRate": round(1 / fx, 6),
        "grossFxRate": round(1 / fx, 6),
        "autoFxFeeInBaseCurrency": auto_fx,
        "totalInBaseCurrency": total_base,
        "feeInBaseCurrency": fee,
        "totalFeesInBaseCurrency": round(fee + auto_fx, 2),
        "totalPlusFeeInBaseCurrency": round(total_base + fee, 2),
        "totalPlusAllFeesInBaseCurrency": change,
        "transactionTypeId": 0,
        "tradingVenue": str(product.get("exchangeId", "")),
        "executingEntityId": "549300EFXZ5Q6G2BFC13",
    }
    transactions.append(transaction)

    # The cash movements, each with DEGIRO's running balance of its currency
    # after it (the balance of the currency's last movement, else the
    # portfolio's cash in it, before this order).
    running: dict[str, float] = {}
    at_partner = [flatex_before]

    def move(description: str, amount: float, in_currency: str, kind: str,
             exchange_rate: float | None = None) -> None:
        if in_currency not in running:
            last = next((m for m in reversed(cash_movements) if m["currency"] == in_currency), None)
            running[in_currency] = (
                float(last["balance"]["total"]) if last is not None
                else held_before.get(in_currency, 0.0))
        running[in_currency] = round(running[in_currency] + amount, 2)
        flatex = 0.0
        if in_currency == base:  # the cash at the partner bank, as the portfolio holds it
            if at_flatex:
                at_partner[0] = round(at_partner[0] + amount, 2)
            flatex = at_partner[0]
        balance: CashBalance = {"unsettledCash": round(running[in_currency] - flatex, 2),
                                "flatexCash": flatex, "cashFund": 0.0,
                                "total": running[in_currency]}
        movement: CashMovementRow = {
            "date": moment,
            "valueDate": moment,
            "id": 4_000_000_000 + len(cash_movements) + 1,
            "orderId": order.id,
            "productId": r.product_id,
            "description": description,
            "currency": in_currency,
            "change": amount,
            "balance": balance,
            "type": kind,
        }
        if exchange_rate is not None:
            movement["exchangeRate"] = exchange_rate
        cash_movements.append(movement)

    buying = quantity > 0
    if texts is None:
        verb = "Buy" if buying else "Sell"
        name = product.get("name", "")
        trade = f"{verb} {r.size:g} {name}@{price:g} {currency} ({product.get('isin', '')})"
        fx_base, fx_foreign = ("FX Debit", "FX Credit") if buying else ("FX Credit", "FX Debit")
        fee_text = "DEGIRO Transaction and/or third party fees"
    else:
        trade = trade_text(texts, buying, r.size, product, price, currency)
        fx_base, fx_foreign = (texts.text("fx_debit"), texts.text("fx_credit")) if buying else (
            texts.text("fx_credit"), texts.text("fx_debit"))
        fee_text = texts.text("order_fee")
    # As DEGIRO books an order: the trade, its fee and, for another currency,
    # AutoFX's base leg (its fee inside, no rate) and the foreign leg with
    # the rate after that fee.
    move(trade, total, currency, "TRANSACTION")
    move(fee_text, fee, base, "CASH_TRANSACTION")
    if currency != base:
        base_leg = round(total_base + auto_fx, 2)
        move(fx_base, base_leg, base, "CASH_TRANSACTION")
        move(fx_foreign, -total, currency, "CASH_TRANSACTION",
             round(abs(total) / abs(base_leg), 4) if base_leg else round(1 / fx, 6))
    return transaction
