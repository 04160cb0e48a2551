"""``trevani history``: the account's trades or cash movements as a table,
JSON or CSV."""

from __future__ import annotations

import argparse
import json
from typing import TYPE_CHECKING, Any

from trevani.cli.errors import warn
from trevani.cli.history_options import add_history_options, fetch_history
from trevani.cli.options import table_width
from trevani.cli.render import FIRST, THEN, Column, amount, cell, csv_text, table
from trevani.cli.safe_text import json_visible
from trevani.cli.signing_in import Session

if TYPE_CHECKING:
    from trevani.history import CashMovement, History, Trade

NAME = "history"
HELP = "sign in, print the account's trades or cash movements, sign out"
DESCRIPTION = (
    "Sign in to DEGIRO, read the account's history window by window (at most "
    "five requests a second) and print its trades, or its cash movements with "
    "the kind of each (dividend, tax, fee, deposit, ...), sign out."
)
EXAMPLES = """\
  trevani history --username jdoe --since 2024-01-01
      the trades since 1 January 2024
  trevani history --username jdoe --what cash --format csv --output cash.csv
  trevani history --simulated --what cash
      the sample account's history, on a simulated DEGIRO service
  trevani history --statement Account.csv --statement Transactions.csv --what cash
      DEGIRO's own exports, downloaded from its web trader: no sign-in
"""
FORMATS: tuple[str, ...] = ("table", "json", "csv")
FORMAT_HELP = (
    "table: aligned columns fitted to the terminal; json: the base currency, "
    "the range and the rows, "
    "dates as ISO 8601 text; csv: a header row with the row keys, then one row "
    "per trade or movement (default: table)"
)
WHAT: tuple[str, ...] = ("trades", "cash")

# The keys of a row in JSON and CSV, in their order (Trade.to_dict, CashMovement.to_dict).
TRADE_KEYS = (
    "id", "date", "product_id", "side", "quantity", "price", "venue", "fx_rate",
    "transaction_type", "isin", "symbol", "yahoo_symbol", "name", "product_type", "currency",
    "total", "total_base", "fee_base", "autofx_fee_base", "total_with_fees_base", "order_id",
    "total_plus_fee_base",
)
MOVEMENT_KEYS = (
    "id", "date", "value_date", "amount", "currency", "balance", "product_id", "isin", "name",
    "order_id", "description", "kind", "fx_rate", "type",
)


def add_options(command: argparse.ArgumentParser) -> None:
    add_history_options(command).add_argument(
        "--what",
        choices=WHAT,
        default=WHAT[0],
        help="trades: every buy and sale (and the legs of splits and other events); "
        "cash: every movement of cash with its kind (default: trades)",
    )


def run(session: Session, args: argparse.Namespace) -> str:
    history: History = session.read(lambda broker: fetch_history(broker, args), "history")
    rows = history.trades if args.what == "trades" else history.cash_movements
    if not rows:
        what = "trades" if args.what == "trades" else "cash movements"
        warn(f"no {what} from {history.since.isoformat()} to {history.until.isoformat()}")
        if args.format == "table":
            return ""  # the table would be its titles alone
    return render(history, args.what, args.format, table_width(args))


def _when(value: Any) -> str:
    return "-" if value is None else value.strftime("%Y-%m-%d %H:%M")


def _side(trade: Trade) -> str:
    side = cell(trade.side)
    if trade.transaction_type not in (0, None):
        return f"{side} ({trade.transaction_type})"  # a split's leg or another event
    return side


# The tables' columns; short titles and cuts fit a narrow terminal.
def _trade_columns(base: str) -> tuple[Column, ...]:
    return (
        Column("Date"),
        Column("Side", gives_way=THEN, least=4),
        Column("Quantity", right=True, short="Qty"),
        Column("Symbol", gives_way=THEN, least=6),
        Column("Name", gives_way=FIRST, least=4),
        Column("Price", right=True),
        Column("Currency", short="Cur"),
        Column("Total", right=True),
        Column(f"Total ({base})", right=True, short=f"Tot {base}"),
        Column(f"Fees ({base})", right=True, short=f"Fee {base}"),
    )


MOVEMENT_COLUMNS = (
    Column("Date"),
    Column("Kind", gives_way=THEN, least=8),
    Column("Amount", right=True),
    Column("Currency", short="Cur"),
    Column("Product", gives_way=THEN, least=6),
    Column("Description", gives_way=FIRST, least=10),
)


def _trade_table(history: History, width: int | None = None) -> str:
    rows = []
    for trade in history.trades:
        fees = None
        if trade.fee_base is not None or trade.autofx_fee_base is not None:
            fees = (trade.fee_base or 0.0) + (trade.autofx_fee_base or 0.0)
        rows.append([
            _when(trade.date), _side(trade), cell(trade.quantity),
            cell(trade.symbol or trade.isin), cell(trade.name), cell(trade.price),
            cell(trade.currency), amount(trade.total), amount(trade.total_base), amount(fees),
        ])
    return table(_trade_columns(history.base_currency or "base"), rows, width)


def _movement_table(movements: tuple[CashMovement, ...], width: int | None = None) -> str:
    rows = [
        [
            _when(movement.date), str(movement.kind), amount(movement.amount),
            cell(movement.currency), cell(movement.isin or movement.name),
            cell(movement.description),
        ]
        for movement in movements
    ]
    return table(MOVEMENT_COLUMNS, rows, width)


def render(history: History, what: str, output_format: str, width: int | None = None) -> str:
    """The trades (what "trades") or cash movements ("cash") of history as
    output_format asks (one of FORMATS); a table takes at most width
    columns (every cell in full for None)."""
    rows: Any = history.trades if what == "trades" else history.cash_movements
    keys = TRADE_KEYS if what == "trades" else MOVEMENT_KEYS
    if output_format == "json":
        whole = history.to_dict()
        member = "trades" if what == "trades" else "cash_movements"
        data = {key: whole[key] for key in ("base_currency", "since", "until", member)}
        return json_visible(json.dumps(data, ensure_ascii=False, indent=2)) + "\n"
    if output_format == "csv":
        records = [row.to_dict() for row in rows]
        return csv_text(keys, ([record.get(key) for key in keys] for record in records))
    if what == "trades":
        return _trade_table(history, width)
    return _movement_table(history.cash_movements, width)
