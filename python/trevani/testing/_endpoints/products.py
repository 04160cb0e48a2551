"""Product information and search: the products' records by id, the
products configuration (exchanges, countries, product types, regions) and
the searches by kind of product ("/product_search/secure/v5/stocks", ...)."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from trevani.testing._messages import Reply, Request, error

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "PRODUCTS_CONFIG_PATH",
    "PRODUCTS_INFO_PATH",
    "PRODUCT_SEARCH_PATH",
    "SEARCHES",
    "product_search",
    "products_config",
    "products_info",
]

PRODUCTS_INFO_PATH = "/product_search/secure/v5/products/info"
PRODUCTS_CONFIG_PATH = "/product_search/config/dictionary"
PRODUCT_SEARCH_PATH = "/product_search/secure/v5/"

# The searches (one endpoint each, named "search_" and the path's last
# part): path under PRODUCT_SEARCH_PATH -> DEGIRO's product type id
# (None: every type) and the query names that filter on the exchange.
SEARCHES: dict[str, tuple[int | None, tuple[str, ...]]] = {
    "products/lookup": (None, ()),
    "stocks": (1, ("exchangeId",)),
    "etfs": (131, ()),
    "bonds": (2, ("bondExchangeId",)),
    "funds": (13, ()),
    "futures": (7, ("futureExchangeId",)),
    "options": (8, ("optionExchangeId",)),
    "leverageds": (14, ()),
    "warrants": (536, ()),
}

# DEGIRO's product types, as the products configuration lists them.
PRODUCT_TYPES = (
    (1, "STOCK"), (2, "BOND"), (7, "FUTURE"), (8, "OPTION"), (13, "FUND"),
    (14, "LEVERAGED"), (131, "ETF"), (536, "WARRANT"),
)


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
            "productTypes": [{"id": n, "name": name} for n, name in PRODUCT_TYPES],
            "regions": [
                {"id": 1, "name": "EUROPE"},
                {"id": 2, "name": "AMERICA"},
                {"id": 3, "name": "ASIA"},
            ],
        },
    )


def _countries(service: SimulatedDegiro) -> dict[str, int]:
    # The ids of the products configuration's "countries".
    names = sorted({ex["country"] for ex in service.portfolio.exchanges})
    return {name: n for n, name in enumerate(names, 1)}


def _matches(product: Mapping[str, Any], text: str) -> bool:
    return any(
        text in str(product.get(field, "")).lower() for field in ("name", "symbol", "isin")
    )


def _whole(query: Mapping[str, str], name: str, default: int) -> int | None:
    try:
        return int(query.get(name, default))
    except ValueError:
        return None


def product_search(service: SimulatedDegiro, request: Request) -> Reply:
    """The products of one kind that match the query: "searchText" (in the
    name, symbol or ISIN, any case), "productTypeId" (lookup), the
    exchange ids, "stockCountryId" (an id of the configuration's
    countries), "underlyingIsin"; sorted by "sortColumns"/"sortTypes",
    cut by "offset" and "limit"; "total" when "requireTotal" is true."""
    search = SEARCHES.get(request.path[len(PRODUCT_SEARCH_PATH):])
    if search is None:
        return error(404, "not found")
    type_id, exchange_filters = search
    query = request.query
    offset, limit = _whole(query, "offset", 0), _whole(query, "limit", 10)
    if offset is None or limit is None or offset < 0 or limit < 0:
        return error(400, "offset and limit must be whole numbers")
    if type_id is None and "productTypeId" in query:
        type_id = _whole(query, "productTypeId", 0)
    text = query.get("searchText", "").strip().lower()
    exchange = next((query[name] for name in exchange_filters if name in query), None)
    country = query.get("stockCountryId")
    country_ids = _countries(service)
    exchanges = {str(ex["id"]): ex for ex in service.portfolio.exchanges}
    found = []
    for product in service.portfolio.products.values():
        if type_id is not None and product.get("productTypeId", 1) != type_id:
            continue
        if text and not _matches(product, text):
            continue
        if exchange is not None and str(product.get("exchangeId")) != exchange:
            continue
        if country is not None:
            listed = exchanges.get(str(product.get("exchangeId")), {})
            if str(country_ids.get(listed.get("country", ""), "")) != country:
                continue
        if "underlyingIsin" in query and product.get("underlyingIsin") != query["underlyingIsin"]:
            continue
        found.append(product)
    column = query.get("sortColumns", "")
    if column:
        found.sort(
            key=lambda product: str(product.get(column, "")).lower(),
            reverse=query.get("sortTypes", "asc").lower() == "desc",
        )
    reply: dict[str, Any] = {"offset": offset, "products": found[offset:offset + limit]}
    if query.get("requireTotal", "").lower() == "true":
        reply["total"] = len(found)
    return Reply(200, reply)
