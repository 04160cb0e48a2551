"""Product information and search: the products' records by id, the
products configuration (the "dictionary": exchanges, countries, product
types, regions, indices and the search lists) and
the searches by kind of product ("/product_search/secure/v5/stocks", ...)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from trevani.testing._messages import Reply, Request, error
from trevani.testing._sample_data import (
    AGGREGATE_TYPES,
    BOND_EXCHANGES,
    BOND_ISSUER_TYPES,
    CFD_EXCHANGES,
    COMBINATION_EXCHANGES,
    DICTIONARY_INDICES,
    DICTIONARY_PRODUCT_TYPES,
    DICTIONARY_REGIONS,
    ETF_FEE_TYPES,
    EUREX_COUNTRIES,
    FUTURE_EXCHANGES,
    INVESTMENT_FUND_FEE_TYPES,
    OPTION_EXCHANGES,
    REGION_OF_EXCHANGE_REGION,
    SORT_COLUMNS,
)

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "OLD_PRODUCTS_CONFIG_PATH",
    "PRODUCTS_CONFIG_PATH",
    "PRODUCTS_INFO_PATH",
    "PRODUCT_SEARCH_PATH",
    "SEARCHES",
    "dictionary",
    "product_search",
    "products_config",
    "products_info",
]

PRODUCTS_INFO_PATH = "/product_search/secure/v5/products/info"
# DEGIRO moved the dictionary here in September 2025. Its old path,
# OLD_PRODUCTS_CONFIG_PATH, is not routed: it answers 404, as DEGIRO's moved
# company and agenda paths do.
PRODUCTS_CONFIG_PATH = "/productsearch/secure/v1/config/dictionary"
OLD_PRODUCTS_CONFIG_PATH = "/product_search/config/dictionary"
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

def products_info(service: SimulatedDegiro, request: Request) -> Reply:
    """The records of the product ids listed in the body; unknown ids are left out."""
    ids = request.body
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        return error(400, "expected a list of product ids")
    products = service.portfolio.products
    data = {pid: products[pid] for pid in ids if pid in products}
    return Reply(200, {"data": data})


def products_config(service: SimulatedDegiro, request: Request) -> Reply:
    """DEGIRO's dictionary: every member its reply has, the exchanges and
    the lists that name them built from the service's exchanges."""
    return Reply(200, dictionary(service.portfolio.exchanges))


def _named(rows: Sequence[tuple[int, str, str]]) -> list[dict[str, Any]]:
    return [{"id": n, "name": name, "translation": key} for n, name, key in rows]


def dictionary(exchanges: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """The products configuration for these exchange records."""
    country_ids = _country_ids(exchanges)
    by_id = {int(ex["id"]): ex for ex in exchanges}

    def country_of(exchange_id: int) -> int | None:
        exchange = by_id.get(exchange_id)
        return None if exchange is None else country_ids.get(exchange["country"])

    regions: dict[str, int] = {}
    for ex in exchanges:
        for name in ex.get("regions", ()):
            regions.setdefault(ex["country"], REGION_OF_EXCHANGE_REGION.get(name, 3))
    countries = [
        {"id": n, "name": name, "region": regions.get(name, 3), "translation": f"list.country.{n}"}
        for name, n in country_ids.items()
    ]
    stock_countries = []
    for name, n in country_ids.items():
        row: dict[str, Any] = {
            "id": n, "country": n,
            "exchanges": [int(ex["id"]) for ex in exchanges if ex["country"] == name],
        }
        indices = [i for i, _, _, country in DICTIONARY_INDICES if country == name]
        if indices:
            row["indices"] = indices
        stock_countries.append(row)
    eurex_ids = [country_ids[name] for name in EUREX_COUNTRIES if name in country_ids]
    reply: dict[str, Any] = {
        "stockCountries": stock_countries,
        "bondExchanges": [
            {"id": n, "country": country_of(n), "exchange": n, **({"postfix": p} if p else {})}
            for n, p in BOND_EXCHANGES if n in by_id
        ],
        "bondIssuerTypes": _named(BOND_ISSUER_TYPES),
        "eurexCountries": [
            {
                "id": country_ids[name], "name": name,
                "exchanges": [dict(ex) for ex in exchanges if ex["country"] == name],
                "underlyingExchangeIds": [
                    int(ex["id"]) for ex in exchanges if ex["country"] == name
                ],
            }
            for name in EUREX_COUNTRIES if name in country_ids
        ],
        "futureExchanges": [
            {"id": n, "name": name, **({"eurexCountries": eurex_ids} if eurex else {})}
            for n, name, eurex in FUTURE_EXCHANGES
        ],
        "optionExchanges": [
            {
                "id": n, "name": name, "exchangeId": exchange_id,
                **({"underlyingExchangeIds": [i for i in under if i in by_id]} if under else {}),
                **({"eurexCountries": eurex_ids} if eurex else {}),
            }
            for n, name, exchange_id, under, eurex in OPTION_EXCHANGES
        ],
        "combinationExchanges": [
            {"id": n, "name": name} for n, name in enumerate(COMBINATION_EXCHANGES, 1)
        ],
        "cfdExchanges": [
            {"id": n, "country": country_of(n), "exchange": n} for n in CFD_EXCHANGES if n in by_id
        ],
        "exchanges": exchanges,
        "indices": [
            {"id": n, "name": name, **({"productId": product} if product else {})}
            for n, name, product, _ in DICTIONARY_INDICES
        ],
        "regions": _named(DICTIONARY_REGIONS),
        "countries": countries,
        "productTypes": [
            {"id": n, "name": name, "translation": f"contract.type.{n}",
             "briefTranslation": f"contract.type.brief.{n}", "contractType": contract}
            for n, name, contract in DICTIONARY_PRODUCT_TYPES
        ],
        "etfFeeTypes": _named(ETF_FEE_TYPES),
        "investmentFundFeeTypes": _named(INVESTMENT_FUND_FEE_TYPES),
    }
    for member, ids in AGGREGATE_TYPES.items():
        reply[member] = [{"id": i, "name": i} for i in ids]
    for member, ids in SORT_COLUMNS.items():
        reply[member] = [{"id": i} for i in ids]
    return reply


def _country_ids(exchanges: Sequence[Mapping[str, Any]]) -> dict[str, int]:
    names = sorted({ex["country"] for ex in exchanges})
    return {name: n for n, name in enumerate(names, 1)}


def _countries(service: SimulatedDegiro) -> dict[str, int]:
    # The ids of the products configuration's "countries".
    return _country_ids(service.portfolio.exchanges)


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
