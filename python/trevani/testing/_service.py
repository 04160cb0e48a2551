"""The public way to run the simulated DEGIRO service: a context manager that
takes the account's data as plain Python values."""

from __future__ import annotations

import contextlib
import secrets
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

from trevani.testing._server import (
    Portfolio,
    SimulatedDegiro,
    sample_exchanges,
    sample_portfolio,
)

DEFAULT_USERNAME = "jdoe"
DEFAULT_INT_ACCOUNT = 31041987


def _products_by_id(products: Mapping[Any, Any] | Iterable[Any]) -> dict[str, dict[str, Any]]:
    if isinstance(products, Mapping):
        return {str(pid): dict(record) for pid, record in products.items()}
    result = {}
    for record in products:
        if "id" not in record:
            raise ValueError("a product record given as a list item needs an 'id'")
        result[str(record["id"])] = dict(record)
    return result


def _position(row: Mapping[str, Any], products: Mapping[str, Mapping[str, Any]]) -> dict[str, Any]:
    """A portfolio row with DEGIRO's usual attributes filled in where missing."""
    if "id" not in row or "size" not in row:
        raise ValueError("a position needs at least an 'id' and a 'size'")
    position = dict(row)
    pid = str(position["id"])
    is_product = pid.isdigit()
    position["id"] = pid
    position.setdefault("positionType", "PRODUCT" if is_product else "CASH")
    price = position.get("price")
    if price is None:
        price = products.get(pid, {}).get("closePrice", 1) if is_product else 1
        position["price"] = price
    position.setdefault("value", round(position["size"] * price, 2))
    return position


def make_portfolio(
    positions: Iterable[Mapping[str, Any]] | None = None,
    products: Mapping[Any, Any] | Iterable[Any] | None = None,
    exchanges: Iterable[Mapping[str, Any]] | None = None,
) -> Portfolio:
    """A Portfolio built from plain data; what is left out comes from the sample.

    positions: portfolio rows as DEGIRO lists them; each needs "id" (the
        product id, or a letter id for cash) and "size". "positionType",
        "price" (the product's "closePrice", else 1) and "value" (size times
        price) are filled in when absent. A position of value 0 is closed.
    products: product records (DEGIRO's product-info fields: "id", "isin",
        "symbol", "name", "currency", "exchangeId", ...), as a list or as a
        mapping from product id to record. Sent as given.
    exchanges: exchange records ("id" an int, "name", "city", "country",
        "micCode", ...). Sent as given.
    """
    sample = sample_portfolio()
    product_map = sample.products if products is None else _products_by_id(products)
    if positions is None:
        rows = sample.positions
    else:
        rows = [_position(row, product_map) for row in positions]
    exchange_list = sample_exchanges() if exchanges is None else [dict(e) for e in exchanges]
    return Portfolio(rows, product_map, exchange_list)


@contextlib.contextmanager
def simulated_degiro(
    *,
    positions: Iterable[Mapping[str, Any]] | None = None,
    products: Mapping[Any, Any] | Iterable[Any] | None = None,
    exchanges: Iterable[Mapping[str, Any]] | None = None,
    portfolio: Portfolio | None = None,
    username: str = DEFAULT_USERNAME,
    password: str | None = None,
    int_account: int = DEFAULT_INT_ACCOUNT,
    totp_secret: str | None = None,
    in_app: bool = False,
    in_app_pending_polls: int | None = 2,
    login_refusal: str | None = None,
    stalled: Iterable[str] = (),
) -> Iterator[SimulatedDegiro]:
    """Run a simulated DEGIRO service on 127.0.0.1 for the length of a block.

    Inside the block, degiro_connector's URL constants point at the service
    (so trevani.broker.authenticate signs in to it) and loopback bypasses
    any proxy; both are restored when the block ends, also when it raises.

    The service holds one account: username, a password (random unless
    given) and int_account. Its holdings are the sample portfolio, or
    the positions, products and exchanges given as plain data (see
    make_portfolio), or a ready Portfolio.

    The account can ask for a second factor or be refused, as DEGIRO does:

    totp_secret: a base32 secret; the account needs the authenticator code
        of the current 30-second window (sign in with totp_secret= or
        one_time_password=).
    in_app: the account needs a confirmation in the DEGIRO app, which
        comes after in_app_pending_polls questions (None: never).
    login_refusal: "blocked", "sms", "captcha", "maintenance" or
        "too_many_requests": every sign-in is refused so.
    stalled: endpoint names (see ENDPOINTS) whose requests are accepted and
        never answered, to test timeouts.

    Yields the running SimulatedDegiro: credentials() gives the sign-in
    keyword arguments, base_url the address, received every request seen,
    expire_sessions() forgets the open sessions.
    """
    if portfolio is not None and not (positions is None and products is None and exchanges is None):
        raise TypeError("pass either portfolio or positions/products/exchanges, not both")
    if portfolio is None:
        portfolio = make_portfolio(positions, products, exchanges)
    if password is None:
        password = secrets.token_urlsafe(16)
    service = SimulatedDegiro(
        username,
        password,
        int_account,
        portfolio,
        totp_secret=totp_secret,
        in_app=in_app,
        in_app_pending_polls=in_app_pending_polls,
        login_refusal=login_refusal,
        stalled=tuple(stalled),
    )
    service.start()
    try:
        yield service
    finally:
        service.stop()
