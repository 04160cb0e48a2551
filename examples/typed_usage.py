"""A typed caller of trevani: sign in to DEGIRO, read the holdings, sign out.

    python examples/typed_usage.py USERNAME [INT_ACCOUNT]

asks for the password without echoing it and prints one line per holding.
The program is checked with `mypy --strict` against the package's stubs.
"""

from __future__ import annotations

import getpass
import json
import sys
from typing import TypedDict

from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.vintrel import BrokerBase


class Holding(TypedDict):
    internal_id: int
    # None where DEGIRO's product or exchange record lacks the field (a
    # warrant without a symbol, an exchange without a MIC code or city).
    isin: str | None
    ticker: str | None
    ticker_suffix: str | None
    company: str | None
    exchange_id: str | None
    exchange_name: str | None
    exchange_city: str | None
    exchange_country: str | None
    currency: str | None
    quantity: float


def sign_in(username: str, password: str, int_account: int | None = None) -> BrokerBase:
    if int_account is None:
        return authenticate(
            Brokers.DEGIRO,
            AuthenticationMethods.USERNAME_PASSWORD,
            username=username,
            password=password,
        )
    return authenticate(
        Brokers.DEGIRO,
        AuthenticationMethods.USERNAME_PASSWORD,
        username=username,
        password=password,
        int_account=int_account,
    )


def current_holdings(broker: BrokerBase) -> list[Holding]:
    text: str = broker.get_current_stock_holdings()
    holdings: list[Holding] = json.loads(text)
    return holdings


def holdings_of(username: str, password: str, int_account: int | None = None) -> list[Holding]:
    broker = sign_in(username, password, int_account)
    try:
        return current_holdings(broker)
    finally:
        logout(broker, AuthenticationMethods.USERNAME_PASSWORD)


def main(argv: list[str]) -> int:
    if len(argv) not in (1, 2):
        print("usage: typed_usage.py USERNAME [INT_ACCOUNT]", file=sys.stderr)
        return 2
    int_account = int(argv[1]) if len(argv) == 2 else None
    password = getpass.getpass("DEGIRO password: ")
    try:
        holdings = holdings_of(argv[0], password, int_account)
    except (ConnectionError, ValueError) as error:
        print(f"sign-in refused: {error}", file=sys.stderr)
        return 1
    for holding in holdings:
        print(f"{holding['ticker_suffix'] or '-':<12} {holding['quantity']:>10g}  {holding['company']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
