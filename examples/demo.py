"""Sign in to DEGIRO through trevani, print the current stock holdings, sign out.

By default the demo runs against a simulated DEGIRO service on 127.0.0.1
(trevani.testing) that holds a sample portfolio, so it needs
no account and sends nothing off this machine:

    python examples/demo.py

With --live it signs in to the real DEGIRO service instead. The password
is read from a hidden prompt, or from the environment variable that
--password-env names; it is never printed or logged:

    python examples/demo.py --live --username jdoe
    DEGIRO_PASSWORD=... python examples/demo.py --live --username jdoe \
        --password-env DEGIRO_PASSWORD

The holdings are printed as a table, followed by the JSON text that
get_current_stock_holdings() returned, on one line.
"""

from __future__ import annotations

import argparse
import getpass
import json
import logging
import os
import secrets
import sys

from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers

PROGRAM = "demo"

# The account that the simulated service serves.
SIMULATED_USERNAME = "demo-investor"
SIMULATED_INT_ACCOUNT = 31041987

COLUMNS = (
    # title, record key, right-aligned
    ("Ticker", "ticker_suffix", False),
    ("Company", "company", False),
    ("Exchange", "exchange_name", False),
    ("Currency", "currency", False),
    ("Quantity", "quantity", True),
)


class DemoError(Exception):
    """A failure reported in one line on stderr, with exit status 1."""


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="demo.py",
        description="Sign in to DEGIRO, print the current stock holdings, sign out. "
        "Without --live, a simulated DEGIRO service on 127.0.0.1 is used.",
    )
    parser.add_argument(
        "--live",
        action="store_true",
        help="sign in to the real DEGIRO service (needs --username)",
    )
    parser.add_argument("--username", help="DEGIRO user name (with --live)")
    parser.add_argument(
        "--password-env",
        metavar="NAME",
        help="read the password from the environment variable NAME instead of a "
        "hidden prompt (with --live)",
    )
    parser.add_argument(
        "--int-account",
        type=int,
        metavar="NUMBER",
        help="DEGIRO account number; fetched from the account when omitted",
    )
    args = parser.parse_args(argv)
    if args.live and not args.username:
        parser.error("--live needs --username")
    if not args.live and (args.username or args.password_env):
        parser.error("--username and --password-env go with --live")
    return args


def read_password(env_name: str | None) -> str:
    if env_name is not None:
        password = os.environ.get(env_name)
        if not password:
            raise DemoError(f"the environment variable {env_name} holds no password")
        return password
    try:
        return getpass.getpass("DEGIRO password: ")
    except (EOFError, KeyboardInterrupt):
        raise DemoError("no password given") from None


def redact(text: str, secret: str) -> str:
    """text with every occurrence of secret hidden."""
    return text.replace(secret, "<hidden>") if secret else text


def show_quantity(value: object) -> str:
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def holdings_table(records: list[dict[str, object]]) -> str:
    rows = [[title for title, _, _ in COLUMNS]]
    for record in records:
        rows.append(
            [
                show_quantity(record[key]) if key == "quantity" else str(record[key])
                for _, key, _ in COLUMNS
            ]
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(COLUMNS))]
    lines = []
    for number, row in enumerate(rows):
        cells = [
            cell.rjust(width) if right else cell.ljust(width)
            for cell, width, (_, _, right) in zip(row, widths, COLUMNS, strict=True)
        ]
        lines.append("  ".join(cells).rstrip())
        if number == 0:
            lines.append("  ".join("-" * width for width in widths))
    return "\n".join(lines)


def show_holdings(username: str, password: str, int_account: int | None, where: str) -> None:
    credentials: dict[str, object] = {"username": username, "password": password}
    if int_account is not None:
        credentials["int_account"] = int_account
    try:
        broker = authenticate(
            Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD, **credentials
        )
    except (ConnectionError, ValueError) as error:
        # Wrong credentials, a locked account, missing credentials.
        raise DemoError(f"sign-in refused: {redact(str(error), password)}") from None
    except Exception as error:
        message = redact(f"{type(error).__name__}: {error}", password)
        raise DemoError(f"sign-in failed: {message}") from None

    try:
        try:
            holdings = broker.get_current_stock_holdings()
            records = json.loads(holdings)
        except Exception as error:
            message = redact(f"{type(error).__name__}: {error}", password)
            raise DemoError(f"could not read the holdings: {message}") from None
        print(f"Current stock holdings ({len(records)} positions, {where})")
        print()
        print(holdings_table(records))
        print()
        print(holdings)
    finally:
        try:
            logout(broker, AuthenticationMethods.USERNAME_PASSWORD)
        except Exception as error:
            print(
                f"{PROGRAM}: sign-out failed: {redact(str(error), password)}",
                file=sys.stderr,
            )


def run_simulated(int_account: int | None) -> None:
    from trevani.testing import SimulatedDegiro, sample_portfolio

    password = secrets.token_urlsafe(12)
    service = SimulatedDegiro(
        SIMULATED_USERNAME, password, SIMULATED_INT_ACCOUNT, sample_portfolio()
    )
    with service:
        show_holdings(
            SIMULATED_USERNAME,
            password,
            int_account,
            f"simulated DEGIRO service at {service.base_url}",
        )


def run_live(username: str, password_env: str | None, int_account: int | None) -> None:
    password = read_password(password_env)
    show_holdings(username, password, int_account, "DEGIRO")


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(argv)
    # The connector reports failures through logging; without a handler of
    # its own they would reach stderr beside the demo's one-line messages.
    connector_log = logging.getLogger("degiro_connector")
    connector_log.addHandler(logging.NullHandler())
    connector_log.propagate = False
    try:
        if args.live:
            run_live(args.username, args.password_env, args.int_account)
        else:
            run_simulated(args.int_account)
    except DemoError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
