"""The values that tests compare the package's answers against, computed
straight from a Portfolio's tables (never through the package's code)."""

from __future__ import annotations

import json
from typing import Any, Protocol

from trevani.testing._portfolio import Portfolio

__all__ = ["expected_holdings", "expected_holdings_json"]


class SuffixTable(Protocol):
    """What expected_holdings() needs of a MIC-to-suffix table."""

    def get(self, mic: str, /) -> str | None: ...


def _as_converted(value: Any) -> Any:
    """A position attribute as the connector hands it over: every number
    becomes a float (the portfolio travels as protobuf Structs)."""
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return float(value)
    return value


def _converts_to_int(value: Any) -> bool:
    try:
        int(value)
    except ValueError:
        return False
    return True


def expected_holdings(portfolio: Portfolio, mic_to_suffix: SuffixTable) -> list[dict[str, Any]]:
    """Return the holding records the account's holdings should yield.

    One dict per active position (a value other than 0 and an id that
    converts to int), in position order, never merged, with the keys
    "internal_id", "isin", "ticker", "ticker_suffix", "company",
    "exchange_id", "exchange_name", "exchange_city", "exchange_country",
    "currency", "quantity" in this order. "internal_id" is an int,
    "quantity" the size as the connector gives it (a float), "exchange_id"
    the product's "exchangeId" as is. The exchange is the first record
    whose "id" equals the int of "exchangeId". "ticker_suffix" is
    "<symbol>.<suffix>", or the bare symbol when mic_to_suffix.get(mic)
    gives no suffix or the exchange's country is "US". A field missing
    from a product or exchange record gives None; a product without
    "symbol" has None for both tickers, one without "exchangeId" no
    exchange values, and an exchange without "micCode" the bare ticker.

    mic_to_suffix is any object with get(mic), normally the package's
    suffix table.
    """
    records: list[dict[str, Any]] = []
    for position in portfolio.positions:
        value = _as_converted(position["value"])
        if value == 0.0:
            continue
        position_id = _as_converted(position["id"])
        if not _converts_to_int(position_id):
            continue
        product = portfolio.products[position_id]
        exchange: dict[str, Any] | None = None
        if "exchangeId" in product:
            exchange_id = int(product["exchangeId"])
            exchange = next(
                (ex for ex in portfolio.exchanges if ex["id"] == exchange_id), None
            )
            if exchange is None:
                raise LookupError(f"no exchange with id {exchange_id}")
        symbol = product.get("symbol")
        if "symbol" not in product:
            ticker_suffix = None
        elif exchange is None or "micCode" not in exchange:
            ticker_suffix = symbol
        else:
            suffix = mic_to_suffix.get(exchange["micCode"])
            if suffix and exchange.get("country") != "US":
                ticker_suffix = f"{symbol}.{suffix}"
            else:
                ticker_suffix = symbol
        exchange = exchange or {}
        records.append(
            {
                "internal_id": int(position_id),
                "isin": product.get("isin"),
                "ticker": symbol,
                "ticker_suffix": ticker_suffix,
                "company": product.get("name"),
                "exchange_id": product.get("exchangeId"),
                "exchange_name": exchange.get("name"),
                "exchange_city": exchange.get("city"),
                "exchange_country": exchange.get("country"),
                "currency": product.get("currency"),
                "quantity": _as_converted(position["size"]),
            }
        )
    return records


def expected_holdings_json(portfolio: Portfolio, mic_to_suffix: SuffixTable) -> str:
    """The JSON text of expected_holdings(), as json.dumps writes it."""
    return json.dumps(expected_holdings(portfolio, mic_to_suffix))
