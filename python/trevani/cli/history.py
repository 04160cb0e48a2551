"""``trevani history``: the account's trades or cash movements as a table,
JSON or CSV."""

from __future__ import annotations

import argparse
import json
from typing import TYPE_CHECKING, Any

from trevani.cli.history_options import add_history_options, fetch_history
from trevani.cli.render import aligned, amount, cell, csv_text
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
    "table: aligned columns; json: the base currency, the range and the rows, "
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
    add_history_options(command)
    command.add_argument_group("history").add_argument(
        "--what",
        choices=WHAT,
        default=WHAT[0],
        help="trades: every buy and sale (and the legs of splits and other events); "
        "cash: every movement of cash with its kind (default: trades)",
    )


def run(session: Session, args: argparse.Namespace) -> str:
    history: History = session.read(lambda broker: fetch_history(broker, args), "history")
    return render(history, args.what, args.format)


def _when(value: Any) -> str:
    return "-" if value is None else value.strftime("%Y-%m-%d %H:%M")


def _side(trade: Trade) -> str:
    side = cell(trade.side)
    if trade.transaction_type not in (0, None):
        return f"{side} ({trade.transaction_type})"  # a split's leg or another event
    return side


def _trade_table(history: History) -> str:
    base = history.base_currency or "base"
    rows = [["Date", "Side", "Quantity", "Symbol", "Name", "Price", "Currency", "Total",
             f"Total ({base})", f"Fees ({base})"]]
    for trade in history.trades:
        fees = None
        if trade.fee_base is not None or trade.autofx_fee_base is not None:
            fees = (trade.fee_base or 0.0) + (trade.autofx_fee_base or 0.0)
        rows.append([
            _when(trade.date), _side(trade), cell(trade.quantity),
            cell(trade.symbol or trade.isin), cell(trade.name), cell(trade.price),
            cell(trade.currency), amount(trade.total), amount(trade.total_base), amount(fees),
        ])
    right = [False, False, True, False, False, True, False, True, True, True]
    return aligned(rows, right)


def _movement_table(movements: tuple[CashMovement, ...]) -> str:
    rows = [["Date", "Kind", "Amount", "Currency", "Product", "Description"]]
    for movement in movements:
        rows.append([
            _when(movement.date), str(movement.kind), amount(movement.amount),
            cell(movement.currency), cell(movement.isin or movement.name),
            cell(movement.description),
        ])
    return aligned(rows, [False, False, True, False, False, False])


def render(history: History, what: str, output_format: str) -> str:
    """The trades (what "trades") or cash movements ("cash") of history as
    output_format asks (one of FORMATS)."""
    rows: Any = history.trades if what == "trades" else history.cash_movements
    keys = TRADE_KEYS if what == "trades" else MOVEMENT_KEYS
    if output_format == "json":
        whole = history.to_dict()
        member = "trades" if what == "trades" else "cash_movements"
        data = {key: whole[key] for key in ("base_currency", "since", "until", member)}
        return json.dumps(data, ensure_ascii=False, indent=2) + "\n"
    if output_format == "csv":
        records = [row.to_dict() for row in rows]
        return csv_text(keys, ([record.get(key) for key in keys] for record in records))
    if what == "trades":
        return _trade_table(history)
    return _movement_table(history.cash_movements)
