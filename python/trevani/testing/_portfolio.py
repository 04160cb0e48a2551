"""What the simulated account holds: the Portfolio model, and the sample
account built from the tables of _sample_data.py."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from trevani.testing._sample_data import (
    CASH,
    CASH_AFTER_ROWS,
    DERIVATIVES,
    EUR_RATES,
    EXCHANGES,
    HOLDINGS,
    POSITION_HISTORY,
    PRODUCT_TYPES,
    PRODUCTS,
    TOTAL_DEPOSIT_WITHDRAWAL,
    TOTAL_NON_PRODUCT_FEES,
)

__all__ = [
    "Portfolio",
    "cash_currency",
    "cash_position",
    "product_position",
    "rate",
    "sample_exchanges",
    "sample_portfolio",
]


@dataclass
class Portfolio:
    """What the simulated account holds and what the service knows.

    positions: one dict per portfolio row, in reply order, holding DEGIRO's
        position attributes ("id", "positionType", "size", "price",
        "value", ...). Each becomes a "positionrow" of the update reply with
        these attributes, in this order.
    products: product id (text) -> product record, sent as is in the
        "data" member of the product-info reply.
    exchanges: exchange records, sent as is as the "exchanges" member of
        the products-configuration reply.
    base_currency: the account's currency, reported by the account
        information ("baseCurrency"); the positions' "plBase" and
        "todayPlBase" are keyed by it.
    total_deposit_withdrawal, total_non_product_fees: the account's
        deposits less withdrawals and its fees other than those of
        transactions, in the base currency, as the totals report them.
    """

    positions: list[dict[str, Any]]
    products: dict[str, dict[str, Any]]
    exchanges: list[dict[str, Any]]
    base_currency: str = "EUR"
    total_deposit_withdrawal: float = 0.0
    total_non_product_fees: float = 0.0


def rate(currency: str, base: str = "EUR") -> float:
    """Units of base per unit of currency, from the sample's euro rates."""
    try:
        return EUR_RATES[currency] / EUR_RATES[base]
    except KeyError as exc:
        raise ValueError(
            f"no exchange rate for {exc.args[0]!r}; the simulated service knows "
            + ", ".join(sorted(EUR_RATES))
        ) from None


def cash_currency(cash_id: str) -> str:
    """The currency of a cash row: "EUR" of "EUR" and of "FLATEX_EUR"."""
    return cash_id.rpartition("_")[2]


def _exchange_record(row: tuple[int, str, str, str, str, str, str]) -> dict[str, Any]:
    ex_id, name, code, city, country, mic, region = row
    return {
        "id": ex_id,
        "name": name,
        "code": code,
        "hiqAbbr": code,
        "country": country,
        "city": city,
        "micCode": mic,
        "regions": [region],
    }


def _product_record(
    row: tuple[str, str, str | None, str, str, str, float],
) -> dict[str, Any]:
    pid, isin, symbol, name, currency, exchange_id, price = row
    product_type, product_type_id = PRODUCT_TYPES.get(pid, ("STOCK", 1))
    record: dict[str, Any] = {
        "id": pid,
        "name": name,
        "isin": isin,
        "symbol": symbol,
        "contractSize": 1.0,
        "productType": product_type,
        "productTypeId": product_type_id,
        "tradable": True,
        "category": "B",
        "currency": currency,
        "active": True,
        "exchangeId": exchange_id,
        "onlyEodPrices": False,
        "orderTimeTypes": ["DAY", "GTC"],
        "buyOrderTypes": ["LIMIT", "MARKET", "STOPLOSS", "STOPLIMIT"],
        "sellOrderTypes": ["LIMIT", "MARKET", "STOPLOSS", "STOPLIMIT"],
        "productBitTypes": [],
        "closePrice": price,
        "closePriceDate": "2024-05-17",
        "feedQuality": "R",
        "orderBookDepth": 0,
        "vwdIdentifierType": "issueid",
        "vwdId": str(350000000 + int(pid) % 1000000),
        "qualitySwitchable": False,
        "qualitySwitchFree": False,
        "vwdModuleId": 1,
    }
    record.update(DERIVATIVES.get(pid, {}))
    # Warrants and leveraged products may come without a symbol.
    if symbol is None:
        del record["symbol"]
    return record


def product_position(
    pid: str,
    size: float,
    price: float,
    currency: str,
    base: str = "EUR",
    *,
    sample_history: bool = True,
) -> dict[str, Any]:
    """A portfolio row as DEGIRO sends it, its value in the base currency.

    DEGIRO's plBase is realizedProductPl + realizedFxPl - size x
    breakEvenPrice x averageFxRate, so for a closed row (size 0) it is the
    realised profit alone; todayPlBase is minus the value at the start of
    the day. sample_history: the sample's own history of the product
    (POSITION_HISTORY) applies.
    """
    fx = rate(currency, base)
    value = round(size * price * fx, 2)
    if sample_history and pid in POSITION_HISTORY:
        break_even, average_rate, realized, realized_fx, morning = POSITION_HISTORY[pid]
    elif size:
        # Bought 10% cheaper, at a 2% dearer exchange rate, 2 EUR of fees.
        break_even = round(price * 0.9, 4)
        average_rate = fx if currency == base else round(fx * 1.02, 6)
        realized, realized_fx, morning = -2.0, 0.0, round(value * 0.99, 2)
    else:
        # Sold: a realised profit of 3.5 times today's price.
        break_even, average_rate = 0.0, fx
        realized, realized_fx, morning = round(price * 3.5, 2), 0.0, 0.0
    return {
        "id": pid,
        "positionType": "PRODUCT",
        "size": size,
        "price": price,
        "value": value,
        "plBase": {base: realized + realized_fx - size * break_even * average_rate},
        "todayPlBase": {base: -morning if morning else 0.0},
        "portfolioValueCorrection": 0,
        "breakEvenPrice": break_even,
        "averageFxRate": average_rate,
        "realizedProductPl": realized,
        "realizedFxPl": realized_fx,
        "todayRealizedProductPl": 0,
        "todayRealizedFxPl": 0,
    }


def cash_position(cash_id: str, amount: float, base: str = "EUR") -> dict[str, Any]:
    """A cash row as DEGIRO sends it: letter id, value in the base currency."""
    value = round(amount * rate(cash_currency(cash_id), base), 2)
    return {
        "id": cash_id,
        "positionType": "CASH",
        "size": amount,
        "price": 1,
        "value": value,
        "plBase": {base: -value},
        "todayPlBase": {base: -value},
        "portfolioValueCorrection": 0,
        "breakEvenPrice": 0,
        "averageFxRate": 1,
        "realizedProductPl": 0,
        "realizedFxPl": 0,
        "todayRealizedProductPl": 0,
        "todayRealizedFxPl": 0,
    }


def sample_exchanges() -> list[dict[str, Any]]:
    """Return a new list of DEGIRO-like exchange records (ids are ints)."""
    return [_exchange_record(row) for row in EXCHANGES]


def sample_portfolio() -> Portfolio:
    """Return a new, realistic sample Portfolio.

    Forty-one product rows across Euronext, Xetra, Stuttgart, Tradegate,
    London, Milan, Madrid, Zurich, Stockholm, Copenhagen, Helsinki, NASDAQ,
    NYSE, Toronto and Hong Kong, among them an ETF (VWRL), a warrant
    without a symbol and a US stock bought at another exchange rate
    (MSFT), one product held twice (ASML, first and last row), two closed
    positions (size and value 0) and four cash rows with letter ids, at
    DEGIRO and at the partner bank, one of them with value 0. The base
    currency is EUR. Each call builds fresh objects, so callers may change
    what they get.
    """
    products = {row[0]: _product_record(row) for row in PRODUCTS}
    positions = []
    cash = iter(CASH)
    for index, (pid, size) in enumerate(HOLDINGS):
        record = products[pid]
        positions.append(
            product_position(pid, size, record["closePrice"], record["currency"])
        )
        if index in CASH_AFTER_ROWS:
            positions.append(cash_position(*next(cash)))
    return Portfolio(
        positions,
        products,
        sample_exchanges(),
        total_deposit_withdrawal=TOTAL_DEPOSIT_WITHDRAWAL,
        total_non_product_fees=TOTAL_NON_PRODUCT_FEES,
    )
