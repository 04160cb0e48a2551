"""Favourite lists ("/pa/secure/favourites/lists"): list them, create,
rename and delete a list, add and remove a product. The state and its
rules live in _favourites.py."""

from __future__ import annotations

from typing import TYPE_CHECKING

from trevani.testing._messages import Reply, Request, error
from trevani.testing._orders import Refusal

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "FAVOURITES_PATH",
    "change_favourite_list",
    "create_favourite_list",
    "delete_favourite_list",
    "favourite_lists",
]

FAVOURITES_PATH = "/pa/secure/favourites/lists"


def favourite_lists(service: SimulatedDegiro, request: Request) -> Reply:
    with service._lock:
        return Reply(200, {"data": service.favourites.records()})


def create_favourite_list(service: SimulatedDegiro, request: Request) -> Reply:
    """Answers the new list's id."""
    name = request.body.get("name") if isinstance(request.body, dict) else None
    with service._lock:
        try:
            return Reply(200, {"data": service.favourites.create(name)})
        except Refusal as refusal:
            return error(refusal.status, refusal.text)


def _target(tail: str) -> tuple[int, int | None] | None:
    """(list id, product id or None) of ".../lists/<id>[/products/<id>]"."""
    parts = tail.split("/")
    try:
        if len(parts) == 1:
            return int(parts[0]), None
        if len(parts) == 3 and parts[1] == "products":
            return int(parts[0]), int(parts[2])
    except ValueError:
        pass
    return None


def change_favourite_list(service: SimulatedDegiro, request: Request) -> Reply:
    """PUT: rename the list ({"name": ...}), or add the product of the path."""
    target = _target(request.tail)
    if target is None:
        return error(404, "not found")
    list_id, product_id = target
    with service._lock:
        try:
            if product_id is None:
                name = request.body.get("name") if isinstance(request.body, dict) else None
                service.favourites.rename(list_id, name)
            else:
                service.favourites.add(list_id, product_id)
        except Refusal as refusal:
            return error(refusal.status, refusal.text)
    return Reply(200)


def delete_favourite_list(service: SimulatedDegiro, request: Request) -> Reply:
    """DELETE: the list, or the product of the path from the list."""
    target = _target(request.tail)
    if target is None:
        return error(404, "not found")
    list_id, product_id = target
    with service._lock:
        try:
            if product_id is None:
                service.favourites.delete(list_id)
            else:
                service.favourites.remove(list_id, product_id)
        except Refusal as refusal:
            return error(refusal.status, refusal.text)
    return Reply(200)
