"""``trevani holdings``: the current stock holdings as a table, JSON or CSV."""

from __future__ import annotations

import argparse
import json
from typing import Any

from trevani.cli.render import aligned, cell, csv_text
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
    "table: aligned columns; json: the holdings' JSON text as read; "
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


def add_options(command: argparse.ArgumentParser) -> None:
    """None beyond the common ones."""


def run(session: Session, args: argparse.Namespace) -> str:
    text: str = session.read(lambda broker: broker.get_current_stock_holdings(), "holdings")
    return render(text, args.format)


def format_table(records: list[dict[str, Any]]) -> str:
    rows = [[title for title, _, _ in TABLE_COLUMNS]]
    rows += [[cell(record.get(key)) for _, key, _ in TABLE_COLUMNS] for record in records]
    return aligned(rows, [right for _, _, right in TABLE_COLUMNS])


def format_csv(records: list[dict[str, Any]]) -> str:
    return csv_text(RECORD_KEYS, ([record.get(key) for key in RECORD_KEYS] for record in records))


def render(text: str, output_format: str) -> str:
    if output_format == "json":
        return text + "\n"
    records = json.loads(text)
    if output_format == "csv":
        return format_csv(records)
    return format_table(records)
