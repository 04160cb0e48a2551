"""Orders: checking an order (its costs and a confirmation id), placing it
with that confirmation, changing and deleting it. The rules live in
_orders.py; a refusal is answered as DEGIRO answers it, 400 and
{"errors": [{"text": ...}]}."""

from __future__ import annotations

from typing import TYPE_CHECKING

from trevani.testing._messages import Reply, Request, error
from trevani.testing._orders import CONFIRMATION_EXPIRED, Refusal, order_costs, parse_order

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "ORDER_CHECK_PATH",
    "ORDER_PATH",
    "check_order",
    "confirm_order",
    "delete_order",
    "update_order",
]

ORDER_CHECK_PATH = "/trading/secure/v5/checkOrder"
ORDER_PATH = "/trading/secure/v5/order"


def check_order(service: SimulatedDegiro, request: Request) -> Reply:
    with service._lock:
        try:
            order, product = parse_order(
                request.body, service.portfolio.products, service._market_is_closed
            )
        except Refusal as refusal:
            return error(refusal.status, refusal.text)
        confirmation_id = service.orders.new_id("confirmation")
        service.orders.confirmations[confirmation_id] = order
        data = order_costs(order, product, service.portfolio, confirmation_id)
    return Reply(200, {"data": data})


def confirm_order(service: SimulatedDegiro, request: Request) -> Reply:
    """Places the order checked under the confirmation id of the path; the
    body must be the order that was checked."""
    with service._lock:
        try:
            order, product = parse_order(
                request.body, service.portfolio.products, service._market_is_closed
            )
        except Refusal as refusal:
            return error(refusal.status, refusal.text)
        checked = service.orders.confirmations.get(request.tail)
        if checked != order:
            return error(400, CONFIRMATION_EXPIRED)
        del service.orders.confirmations[request.tail]
        placed = service.orders.place(order, product, service.clock())
    return Reply(200, {"data": {"orderId": placed.id}})


def update_order(service: SimulatedDegiro, request: Request) -> Reply:
    """Changes the open order of the path: size, prices, time type."""
    with service._lock:
        try:
            order, _ = parse_order(
                request.body, service.portfolio.products, service._market_is_closed
            )
            service.orders.change(request.tail, order, service.clock())
        except Refusal as refusal:
            return error(refusal.status, refusal.text)
    return Reply(200, {"data": {}})


def delete_order(service: SimulatedDegiro, request: Request) -> Reply:
    with service._lock:
        try:
            service.orders.delete(request.tail, service.clock())
        except Refusal as refusal:
            return error(refusal.status, refusal.text)
    return Reply(200, {"data": {}})
