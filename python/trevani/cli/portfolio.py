"""``trevani portfolio``: each open position's value, cost and profit in
the account's currency, the cash balances and the totals."""

from __future__ import annotations

import argparse
import dataclasses
import json
from typing import Any

from trevani import errors
from trevani.cli.errors import CommandError
from trevani.cli.options import group, table_width
from trevani.cli.render import FIRST, Column, amount, cell, csv_text, table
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
  trevani portfolio --simulated --format json --raw
      the sample portfolio, its figures as DEGIRO gives them
"""
FORMATS: tuple[str, ...] = ("table", "json", "csv")
FORMAT_HELP = (
    "table: aligned columns fitted to the terminal, then the cash and a totals line; json: the "
    "portfolio with its positions, cash and totals; csv: a header row with "
    "the position keys, then one row per position (default: table)"
)

# The portfolio table. Positions give the first five cells; cash and
# totals lines fill what applies. The value's title names the currency;
# short titles and cuts fit a narrow terminal.
PORTFOLIO_COLUMNS = (
    Column("Ticker"),
    Column("Company", gives_way=FIRST, least=12),
    Column("Quantity", right=True, short="Qty"),
    Column("Value", right=True),
    Column("Unrealised P/L", right=True, short="Unr. P/L"),
    Column("%", right=True),
    Column("Today's P/L", right=True, short="Day P/L"),
)


def add_options(command: argparse.ArgumentParser) -> None:
    group(command, "output").add_argument(
        "--raw",
        action="store_true",
        help="json and csv: amounts as DEGIRO's figures give them (default: money "
        "rounded to cents, percentages to two decimals)",
    )


def run(session: Session, args: argparse.Namespace) -> str:
    view = session.read(read_portfolio, "portfolio")
    return render_portfolio(view, args.format, args.raw, table_width(args))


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


def portfolio_table(view: Any, width: int | None = None) -> str:
    """Positions, then the cash lines and a totals line, in aligned columns.

    Money is in the base currency, named once in the header; a cash line
    gives its amount in its own currency, in the quantity column.
    """
    value = f"Value {view.base_currency or ''}".rstrip()
    columns = [
        dataclasses.replace(c, title=value) if c.title == "Value" else c for c in PORTFOLIO_COLUMNS
    ]
    rows = []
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
    return table(columns, rows, width)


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


def render_portfolio(
    view: Any, output_format: str, raw: bool = False, width: int | None = None
) -> str:
    """The view as output_format asks; a table takes at most width columns
    (every cell in full for None)."""
    if output_format == "json":
        data = view.to_dict()
        return json.dumps(data if raw else _rounded(data)) + "\n"
    if output_format == "csv":
        return portfolio_csv(view, raw)
    return portfolio_table(view, width)
