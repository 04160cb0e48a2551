"""The account's lists of favourite products and DEGIRO's rules for them:
the default list cannot be renamed or deleted, names are unique and not
empty, a product is in a list at most once."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from trevani.testing._orders import Refusal

__all__ = ["FavouriteList", "FavouriteLists"]

UNKNOWN_LIST = "The list does not exist."
BAD_NAME = "The name is empty or already used by another list."
DEFAULT_LIST = "The default list cannot be changed or deleted."


@dataclass
class FavouriteList:
    id: int
    name: str
    is_default: bool = False
    product_ids: list[int] = field(default_factory=list)

    def record(self) -> dict[str, Any]:
        """The list as DEGIRO sends it."""
        return {
            "id": self.id,
            "name": self.name,
            "isDefault": self.is_default,
            "productIds": list(self.product_ids),
        }


@dataclass
class FavouriteLists:
    """The lists, in creation order; the first is the default list."""

    lists: list[FavouriteList] = field(
        default_factory=lambda: [FavouriteList(1_000_001, "Favorites", True, [332111, 331868])]
    )

    def records(self) -> list[dict[str, Any]]:
        return [favourite.record() for favourite in self.lists]

    def find(self, list_id: int) -> FavouriteList:
        for favourite in self.lists:
            if favourite.id == list_id:
                return favourite
        raise Refusal(UNKNOWN_LIST, 404)

    def _check_name(self, name: Any, list_id: int | None = None) -> str:
        if not isinstance(name, str) or not name.strip():
            raise Refusal(BAD_NAME)
        if any(f.name == name and f.id != list_id for f in self.lists):
            raise Refusal(BAD_NAME, 409)
        return name

    def create(self, name: Any) -> int:
        checked = self._check_name(name)
        list_id = max(f.id for f in self.lists) + 1 if self.lists else 1_000_001
        self.lists.append(FavouriteList(list_id, checked))
        return list_id

    def rename(self, list_id: int, name: Any) -> None:
        favourite = self._changeable(list_id)
        favourite.name = self._check_name(name, list_id)

    def delete(self, list_id: int) -> None:
        self.lists.remove(self._changeable(list_id))

    def add(self, list_id: int, product_id: int) -> None:
        favourite = self.find(list_id)
        if product_id not in favourite.product_ids:
            favourite.product_ids.append(product_id)

    def remove(self, list_id: int, product_id: int) -> None:
        favourite = self.find(list_id)
        if product_id not in favourite.product_ids:
            raise Refusal("The product is not in the list.", 404)
        favourite.product_ids.remove(product_id)

    def _changeable(self, list_id: int) -> FavouriteList:
        favourite = self.find(list_id)
        if favourite.is_default:
            raise Refusal(DEFAULT_LIST)
        return favourite
