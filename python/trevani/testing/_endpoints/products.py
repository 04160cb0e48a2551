"""Product information and search: the products' records by id and the
products configuration (exchanges, countries, product types, regions).
Product search and the other "/product_search/" endpoints go here too."""

from __future__ import annotations

from typing import TYPE_CHECKING

from trevani.testing._messages import Reply, Request, error

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = ["PRODUCTS_CONFIG_PATH", "PRODUCTS_INFO_PATH", "products_config", "products_info"]

PRODUCTS_INFO_PATH = "/product_search/secure/v5/products/info"
PRODUCTS_CONFIG_PATH = "/product_search/config/dictionary"


def products_info(service: SimulatedDegiro, request: Request) -> Reply:
    """The records of the product ids listed in the body; unknown ids are left out."""
    ids = request.body
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        return error(400, "expected a list of product ids")
    products = service.portfolio.products
    data = {pid: products[pid] for pid in ids if pid in products}
    return Reply(200, {"data": data})


def products_config(service: SimulatedDegiro, request: Request) -> Reply:
    exchanges = service.portfolio.exchanges
    countries = sorted({ex["country"] for ex in exchanges})
    return Reply(
        200,
        {
            "exchanges": exchanges,
            "countries": [
                {"id": n, "name": name} for n, name in enumerate(countries, 1)
            ],
            "productTypes": [{"id": 1, "name": "STOCK"}],
            "regions": [
                {"id": 1, "name": "EUROPE"},
                {"id": 2, "name": "AMERICA"},
                {"id": 3, "name": "ASIA"},
            ],
        },
    )
