"""The portfolio of a signed-in DEGIRO broker: value, cost, profit and loss, cash.

``get_portfolio(broker)`` reads the same three DEGIRO replies as the broker's
``get_current_stock_holdings()`` (the portfolio, the product data of the open
products, the exchange list) and returns a ``Portfolio``: one ``Position`` per
open product row, the non-zero cash balances and the totals.
``Portfolio.to_dict()`` gives the JSON-ready form. The holding records of
``get_current_stock_holdings()`` stay as they are.

Money figures of a position are in the account's base currency, except
``price`` and ``break_even_price``, which are in the product's currency:

- cost = size x breakEvenPrice x averageFxRate
- unrealized_pl = value - cost
- unrealized_pl_percent = unrealized_pl / |cost| x 100 (None when cost is 0)
- total_pl = value + plBase[base] (lifetime, with fees and earlier sales)
- today_pl = value + todayPlBase[base]

A field that DEGIRO leaves out gives None, and so does every figure computed
from it; a total is None when one of its terms is.

``yahoo_symbol(symbol, mic, country, isin)`` gives the Yahoo Finance symbol of
a listing, or None where there is none.

The connector's message classes and converter, and the suffix table, are
module globals looked up at each call, as in ``trevani.orlamo``.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, TypedDict

import degiro_connector.core.helpers.pb_handler as pb_handler  # type: ignore[import-untyped]
from degiro_connector.trading.models.trading_pb2 import (  # type: ignore[import-untyped]
    ProductsInfo,
    Update,
)

from trevani.utils import get_exchange_mic_to_suffix_dict

__all__ = [
    "Cash",
    "CashDict",
    "Portfolio",
    "PortfolioDict",
    "Position",
    "PositionDict",
    "Totals",
    "TotalsDict",
    "get_portfolio",
    "yahoo_symbol",
]


class PositionDict(TypedDict):
    internal_id: int
    isin: str | None
    ticker: str | None
    ticker_suffix: str | None
    yahoo_symbol: str | None
    company: str | None
    product_type: str | None
    exchange_id: Any
    exchange_name: str | None
    currency: str | None
    quantity: float | None
    price: float | None
    break_even_price: float | None
    value: float | None
    cost: float | None
    unrealized_pl: float | None
    unrealized_pl_percent: float | None
    total_pl: float | None
    today_pl: float | None


class CashDict(TypedDict):
    account: str
    currency: str | None
    amount: float | None


class TotalsDict(TypedDict):
    value: float | None
    cost: float | None
    unrealized_pl: float | None
    total_pl: float | None
    today_pl: float | None


class PortfolioDict(TypedDict):
    base_currency: str | None
    positions: list[PositionDict]
    cash: list[CashDict]
    totals: TotalsDict


@dataclass(frozen=True, slots=True)
class Position:
    """One open product row of the portfolio."""

    internal_id: int
    isin: str | None
    ticker: str | None
    ticker_suffix: str | None
    yahoo_symbol: str | None
    company: str | None
    product_type: str | None
    exchange_id: Any
    exchange_name: str | None
    currency: str | None
    quantity: float | None
    price: float | None
    break_even_price: float | None
    value: float | None
    cost: float | None
    unrealized_pl: float | None
    unrealized_pl_percent: float | None
    total_pl: float | None
    today_pl: float | None

    def to_dict(self) -> PositionDict:
        return {
            "internal_id": self.internal_id,
            "isin": self.isin,
            "ticker": self.ticker,
            "ticker_suffix": self.ticker_suffix,
            "yahoo_symbol": self.yahoo_symbol,
            "company": self.company,
            "product_type": self.product_type,
            "exchange_id": self.exchange_id,
            "exchange_name": self.exchange_name,
            "currency": self.currency,
            "quantity": self.quantity,
            "price": self.price,
            "break_even_price": self.break_even_price,
            "value": self.value,
            "cost": self.cost,
            "unrealized_pl": self.unrealized_pl,
            "unrealized_pl_percent": self.unrealized_pl_percent,
            "total_pl": self.total_pl,
            "today_pl": self.today_pl,
        }


@dataclass(frozen=True, slots=True)
class Cash:
    """A cash balance: "degiro" for cash held at DEGIRO, "flatex" for cash
    at the partner bank; the amount is in its own currency."""

    account: str
    currency: str | None
    amount: float | None

    def to_dict(self) -> CashDict:
        return {"account": self.account, "currency": self.currency, "amount": self.amount}


@dataclass(frozen=True, slots=True)
class Totals:
    """Sums over the positions, in the base currency (None when a term is)."""

    value: float | None
    cost: float | None
    unrealized_pl: float | None
    total_pl: float | None
    today_pl: float | None

    def to_dict(self) -> TotalsDict:
        return {
            "value": self.value,
            "cost": self.cost,
            "unrealized_pl": self.unrealized_pl,
            "total_pl": self.total_pl,
            "today_pl": self.today_pl,
        }


@dataclass(frozen=True, slots=True)
class Portfolio:
    """Positions in the portfolio's order, cash balances and totals."""

    base_currency: str | None
    positions: tuple[Position, ...]
    cash: tuple[Cash, ...]
    totals: Totals

    def to_dict(self) -> PortfolioDict:
        return {
            "base_currency": self.base_currency,
            "positions": [position.to_dict() for position in self.positions],
            "cash": [cash.to_dict() for cash in self.cash],
            "totals": self.totals.to_dict(),
        }


# ---------------------------------------------------------------- symbols


def _yahoo(symbol: Any, isin: Any, suffix: Any, country: Any) -> str | None:
    """The Yahoo Finance symbol from a product's symbol and its market's suffix."""
    if symbol is None:
        return None
    symbol = str(symbol).strip()
    if not symbol or symbol == isin:
        return None
    symbol = "-".join(symbol.split())
    if country == "US":
        return _class_letter_dash(symbol)
    if not suffix:
        return None
    if suffix == "HK":
        if symbol.isdigit():
            symbol = symbol.lstrip("0").rjust(4, "0")
    elif suffix == "L":
        symbol = _class_letter_dash(symbol.rstrip("."))
        if not symbol:
            return None
    return f"{symbol}.{suffix}"


def _class_letter_dash(symbol: str) -> str:
    # BRK.B -> BRK-B: one class letter after the last dot.
    head, dot, letter = symbol.rpartition(".")
    if dot and head and len(letter) == 1 and letter.isalpha():
        return f"{head}-{letter}"
    return symbol


def yahoo_symbol(
    symbol: str | None, mic: str | None, country: str | None, isin: str | None = None
) -> str | None:
    """Return the Yahoo Finance symbol of a listing, or None where none exists.

    symbol is DEGIRO's product symbol, mic and country those of the exchange
    the product is listed on, isin the product's ISIN. On a US exchange the
    bare symbol, a class letter after a dot written with a dash (BRK.B gives
    BRK-B). Elsewhere the symbol, a dot and the market's suffix from the
    package's suffix table, with spaces written as dashes (VOLV B on XSTO
    gives VOLV-B.ST), Hong Kong numbers padded to four digits (700 gives
    0700.HK) and London's trailing dot dropped or class letter dashed (RR.
    gives RR.L, BT.A gives BT-A.L). None for a missing symbol, a symbol that
    is the ISIN, or a market without a suffix.
    """
    suffix = get_exchange_mic_to_suffix_dict().get(mic) if mic is not None else None
    return _yahoo(symbol, isin, suffix, country)


# ---------------------------------------------------------------- the portfolio


def _first_key(mapping: Any) -> Any:
    if mapping.__class__ is dict:
        for key in mapping:
            return key
    return None


def _base_from_rows(rows: list[Any]) -> Any:
    for row in rows:
        for name in ("plBase", "todayPlBase"):
            key = _first_key(row.get(name))
            if key is not None:
                return key
    return None


def _int_or_none(value: Any) -> int | None:
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        return None


def _cash(row: Any) -> Cash:
    cash_id = row.get("id")
    if isinstance(cash_id, str) and cash_id.startswith("FLATEX_"):
        return Cash("flatex", cash_id[7:] or None, row.get("size"))
    return Cash("degiro", cash_id if isinstance(cash_id, str) and cash_id else None, row.get("size"))


def _request_failed(api: Any, what: str) -> ConnectionError:
    """The error for a request of api that gave None: NoAnswer after a
    timeout, SessionExpired after DEGIRO refused the session, else a plain
    ConnectionError; the text is the same for all three."""
    from trevani._signin import failure_class

    return failure_class(api)(f"DEGIRO did not answer the {what} request; try again later.")


def get_portfolio(broker: Any) -> Portfolio:
    """Read the portfolio of a signed-in DEGIRO broker.

    Sends the holdings call's three requests through ``broker.trading_api``
    (the portfolio update, the product data of the open products, the
    products configuration), and ``get_account_info()`` for the base
    currency only when no portfolio row names it. A request that DEGIRO
    does not answer raises ConnectionError: ``trevani.errors.NoAnswer``
    when it timed out, ``trevani.errors.SessionExpired`` when DEGIRO no
    longer knows the session (HTTP 401 or 403).
    """
    api = broker.trading_api
    if api is None:
        raise ConnectionError(
            "Not signed in: sign in with trevani.broker.authenticate() before reading the portfolio."
        )

    request_list = Update.RequestList()
    request_list.values.extend([Update.Request(option=Update.Option.PORTFOLIO, last_updated=0)])
    update = api.get_update(request_list=request_list)
    if update is None:
        raise _request_failed(api, "portfolio")
    portfolio = pb_handler.message_to_dict(message=update).get("portfolio")
    if portfolio is None:
        raise ConnectionError("DEGIRO's update reply carried no portfolio.")
    rows = portfolio.get("values") or []

    # Split the rows: open products (with their integer ids) and cash.
    product_rows = []
    product_ids = []
    cash = []
    for row in rows:
        kind = row.get("positionType")
        row_id = row.get("id")
        if kind == "CASH":
            if row.get("size") != 0:
                cash.append(_cash(row))
            continue
        product_id = _int_or_none(row_id)
        if product_id is None:
            if kind is None and isinstance(row_id, str) and row_id and row.get("size") != 0:
                cash.append(_cash(row))  # an unlabelled row with a currency id
            continue
        if row.get("size") == 0:
            continue  # closed
        product_rows.append(row)
        product_ids.append(product_id)

    request = ProductsInfo.Request()
    request.products.extend(product_ids)
    info = api.get_products_info(request=request, raw=True)
    if info is None:
        raise _request_failed(api, "product data")
    from trevani._current_paths import use_current_products_config_path
    use_current_products_config_path()
    config = api.get_products_config(raw=True)
    if config is None:
        raise _request_failed(api, "products configuration")

    base = _base_from_rows(rows)
    if base is None:
        account = api.get_account_info()
        if account is None:
            raise _request_failed(api, "account information")
        data = account.get("data")
        base = data.get("baseCurrency") if data.__class__ is dict else None

    positions = _positions(
        product_rows, product_ids, info.get("data") or {}, config.get("exchanges") or (), base
    )
    return Portfolio(base, positions, tuple(cash), _totals(positions))


def _exchange_table(exchanges: Any) -> dict[Any, Any]:
    """Exchange id -> record; of two records with one id the earlier wins."""
    table: dict[Any, Any] = {}
    for exchange in exchanges:
        if exchange.__class__ is not dict:
            continue
        key = exchange.get("id")
        if key not in table:
            table[key] = exchange
    return table


_NO_PRODUCT: dict[str, Any] = {}
_NO_EXCHANGE = (None, None, None)  # name, suffix, country


def _positions(
    rows: list[Any], ids: list[int], products: Any, exchanges: Any, base: Any
) -> tuple[Position, ...]:
    suffixes = get_exchange_mic_to_suffix_dict()
    suffix_of = suffixes.get
    by_id = _exchange_table(exchanges)
    listing_of: dict[Any, tuple[Any, Any, Any]] = {}  # exchangeId as sent -> listing
    product_of = products.get if products.__class__ is dict else {}.get
    yahoo = _yahoo
    new_position = Position
    no_product = _NO_PRODUCT
    no_exchange = _NO_EXCHANGE
    dict_ = dict
    result: list[Position] = []
    append = result.append

    for row, internal_id in zip(rows, ids):
        get = row.get
        product = product_of(get("id"))
        if product.__class__ is not dict_:
            product = no_product
        exchange_id = product.get("exchangeId")
        listing = listing_of.get(exchange_id)
        if listing is None:
            try:
                exchange = by_id.get(int(exchange_id))  # type: ignore[arg-type]
            except (TypeError, ValueError, OverflowError):
                exchange = None
            if exchange is None:
                listing = no_exchange
            else:
                mic = exchange.get("micCode")
                listing = (
                    exchange.get("name"),
                    suffix_of(mic) if mic is not None else None,
                    exchange.get("country"),
                )
            try:
                listing_of[exchange_id] = listing
            except TypeError:  # an unhashable exchangeId
                pass
        exchange_name, suffix, country = listing

        symbol = product.get("symbol")
        isin = product.get("isin")
        if symbol is None:
            ticker_suffix = None
        elif suffix and country != "US":
            ticker_suffix = f"{symbol}.{suffix}"
        else:
            ticker_suffix = symbol

        size = get("size")
        value = get("value")
        break_even = get("breakEvenPrice")
        fx = get("averageFxRate")
        cost = (
            size * break_even * fx
            if size is not None and break_even is not None and fx is not None
            else None
        )
        if value is None:
            unrealized = percent = total = today = None
        else:
            if cost is None:
                unrealized = percent = None
            else:
                unrealized = value - cost
                percent = unrealized / abs(cost) * 100 if cost else None
            pl = get("plBase")
            pl = pl.get(base) if pl.__class__ is dict_ else None
            total = value + pl if pl is not None else None
            pl = get("todayPlBase")
            pl = pl.get(base) if pl.__class__ is dict_ else None
            today = value + pl if pl is not None else None

        append(
            new_position(
                internal_id,
                isin,
                symbol,
                ticker_suffix,
                yahoo(symbol, isin, suffix, country),
                product.get("name"),
                product.get("productType"),
                exchange_id,
                exchange_name,
                product.get("currency"),
                size,
                get("price"),
                break_even,
                value,
                cost,
                unrealized,
                percent,
                total,
                today,
            )
        )
    return tuple(result)


def _totals(positions: tuple[Position, ...]) -> Totals:
    value: float | None = 0.0
    cost: float | None = 0.0
    unrealized: float | None = 0.0
    total: float | None = 0.0
    today: float | None = 0.0
    for position in positions:
        # A None term makes its sum None for good (None + x raises, so test first).
        if value is not None:
            value = None if position.value is None else value + position.value
        if cost is not None:
            cost = None if position.cost is None else cost + position.cost
        if unrealized is not None:
            term = position.unrealized_pl
            unrealized = None if term is None else unrealized + term
        if total is not None:
            total = None if position.total_pl is None else total + position.total_pl
        if today is not None:
            today = None if position.today_pl is None else today + position.today_pl
    return Totals(value, cost, unrealized, total, today)
