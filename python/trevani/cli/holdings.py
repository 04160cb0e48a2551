"""``trevani holdings``: the current stock holdings as a table, JSON or CSV."""

from __future__ import annotations

import argparse
import json
from typing import Any

from trevani.cli.errors import warn
from trevani.cli.options import table_width
from trevani.cli.render import FIRST, THEN, Column, cell, csv_text, table
from trevani.cli.signing_in import Session

NAME = "holdings"
HELP = "sign in, print the current stock holdings, sign out"
DESCRIPTION = "Sign in to DEGIRO, print the current stock holdings, sign out."
EXAMPLES = """\
  trevani holdings --username jdoe
      password from a hidden prompt; a code or a confirmation in the
      DEGIRO app is asked for when the account needs one
  DEGIRO_PASSWORD=... trevani holdings --username jdoe --password-env DEGIRO_PASSWORD \\
      --session-file ~/.config/trevani/session.json --format csv --output holdings.csv
  trevani holdings --simulated --format json
      a simulated DEGIRO service on 127.0.0.1 with a sample portfolio
"""
FORMATS: tuple[str, ...] = ("table", "json", "csv")
FORMAT_HELP = (
    "table: aligned columns fitted to the terminal; json: the holdings' JSON text as read; "
    "csv: a header row with the record keys, then one row per holding "
    "(default: table)"
)

# The eleven keys of a holding record, in their order.
RECORD_KEYS = (
    "internal_id",
    "isin",
    "ticker",
    "ticker_suffix",
    "company",
    "exchange_id",
    "exchange_name",
    "exchange_city",
    "exchange_country",
    "currency",
    "quantity",
)

TABLE_COLUMNS = (
    # title, record key, right-aligned
    ("Ticker", "ticker_suffix", False),
    ("Company", "company", False),
    ("Exchange", "exchange_name", False),
    ("Currency", "currency", False),
    ("Quantity", "quantity", True),
)
# How they fit a narrow terminal.
FITTING = (
    Column("Ticker"),
    Column("Company", gives_way=FIRST, least=12),
    Column("Exchange", gives_way=THEN, least=8),
    Column("Currency", short="Cur"),
    Column("Quantity", right=True, short="Qty"),
)


def add_options(command: argparse.ArgumentParser) -> None:
    """None beyond the common ones."""


def run(session: Session, args: argparse.Namespace) -> str:
    text: str = session.read(lambda broker: broker.get_current_stock_holdings(), "holdings")
    if not json.loads(text):
        warn("no holdings")  # the table would be its titles alone
        if args.format == "table":
            return ""
    return render(text, args.format, table_width(args))


def format_table(records: list[dict[str, Any]], width: int | None = None) -> str:
    rows = [[cell(record.get(key)) for _, key, _ in TABLE_COLUMNS] for record in records]
    return table(FITTING, rows, width)


def format_csv(records: list[dict[str, Any]]) -> str:
    return csv_text(RECORD_KEYS, ([record.get(key) for key in RECORD_KEYS] for record in records))


def render(text: str, output_format: str, width: int | None = None) -> str:
    """The holdings' JSON text as output_format asks; a table takes at most
    width columns (every cell in full for None)."""
    if output_format == "json":
        return text + "\n"
    records = json.loads(text)
    if output_format == "csv":
        return format_csv(records)
    return format_table(records, width)
