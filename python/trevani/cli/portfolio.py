"""``trevani portfolio``: each open position's value, cost and profit in
the account's currency, the cash balances and the totals."""

from __future__ import annotations

import argparse
import dataclasses
import json
from typing import Any

from trevani import errors
from trevani.cli.errors import CommandError
from trevani.cli.render import aligned, amount, cell, csv_text
from trevani.cli.signing_in import (
    Session,
    last_request_failed,
    what_became_of_the_last_request,
)

NAME = "portfolio"
HELP = "sign in, print value, cost and profit of each position, cash and totals, sign out"
DESCRIPTION = (
    "Sign in to DEGIRO, print each open position's value, cost, unrealised "
    "and today's profit or loss in the account's currency, the cash balances and "
    "the totals, sign out."
)
EXAMPLES = """\
  trevani portfolio --username jdoe
      value, cost, unrealised and today's profit of each position, cash, totals
"""
FORMATS: tuple[str, ...] = ("table", "json", "csv")
FORMAT_HELP = (
    "table: aligned columns, then the cash and a totals line; json: the "
    "portfolio with its positions, cash and totals; csv: a header row with "
    "the position keys, then one row per position (default: table)"
)

# The portfolio table: title, value, right-aligned. Positions give the
# first five cells; cash and totals lines fill what applies.
PORTFOLIO_COLUMNS = (
    ("Ticker", False),
    ("Company", False),
    ("Quantity", True),
    ("Value", True),
    ("Unrealised P/L", True),
    ("%", True),
    ("Today's P/L", True),
)


def add_options(command: argparse.ArgumentParser) -> None:
    """None beyond the common ones."""


def run(session: Session, args: argparse.Namespace) -> str:
    return render_portfolio(session.read(read_portfolio, "portfolio"), args.format, args.raw)


def read_portfolio(broker: Any) -> Any:
    from trevani.portfolio import get_portfolio

    try:
        return get_portfolio(broker)
    except ConnectionError as error:
        if not isinstance(error, (errors.NoAnswer, errors.SessionExpired)) and not (
            last_request_failed(broker)
        ):
            raise  # DEGIRO answered, with something else than expected
        # The connector gave no reply: say what became of the request.
        raise CommandError(
            f"could not read the portfolio: {what_became_of_the_last_request(broker)}"
        ) from error


def _percent_of(part: float | None, whole: float | None) -> float | None:
    if part is None or not whole:
        return None
    return part / abs(whole) * 100


def portfolio_table(view: Any) -> str:
    """Positions, then the cash lines and a totals line, in aligned columns.

    Money is in the base currency, named once in the header; a cash line
    gives its amount in its own currency, in the quantity column.
    """
    titles = [title for title, _ in PORTFOLIO_COLUMNS]
    titles[3] = f"Value {view.base_currency or ''}".rstrip()
    rows = [titles]
    for p in view.positions:
        rows.append([
            cell(p.ticker_suffix),
            cell(p.company),
            cell(p.quantity),
            amount(p.value),
            amount(p.unrealized_pl),
            amount(p.unrealized_pl_percent),
            amount(p.today_pl),
        ])
    for cash in view.cash:
        bank = "DEGIRO" if cash.account == "degiro" else cash.account
        rows.append(["Cash", f"{bank}, {cell(cash.currency)}", amount(cash.amount), "", "", "", ""])
    totals = view.totals
    rows.append([
        "Total",
        "",
        "",
        amount(totals.value),
        amount(totals.unrealized_pl),
        amount(_percent_of(totals.unrealized_pl, totals.cost)),
        amount(totals.today_pl),
    ])
    return aligned(rows, [right for _, right in PORTFOLIO_COLUMNS])


# The figures that json and csv round unless --raw: money in the account's
# currency to cents, percentages to two decimals. Quantities and prices per
# share (a fraction of a cent matters there) stay as DEGIRO gives them.
MONEY_KEYS = frozenset({"value", "cost", "unrealized_pl", "total_pl", "today_pl", "amount"})
PERCENT_KEYS = frozenset({"unrealized_pl_percent"})


def _rounded(value: Any) -> Any:
    """value with its money and percentages rounded to two decimals, in the
    nested dicts and lists of to_dict()."""
    if isinstance(value, list):
        return [_rounded(item) for item in value]
    if isinstance(value, dict):
        return {
            key: round(item, 2)
            if key in MONEY_KEYS | PERCENT_KEYS and isinstance(item, float)
            else _rounded(item)
            for key, item in value.items()
        }
    return value


def portfolio_csv(view: Any, raw: bool = False) -> str:
    from trevani.portfolio import Position

    keys = [field.name for field in dataclasses.fields(Position)]
    rows = (position.to_dict() for position in view.positions)
    if not raw:
        rows = (_rounded(row) for row in rows)
    return csv_text(keys, ([row[key] for key in keys] for row in rows))


def render_portfolio(view: Any, output_format: str, raw: bool = False) -> str:
    if output_format == "json":
        data = view.to_dict()
        return json.dumps(data if raw else _rounded(data)) + "\n"
    if output_format == "csv":
        return portfolio_csv(view, raw)
    return portfolio_table(view)
