"""``trevani gains``: the realised gain of every sale in the account's
history, in the base currency, first in first out, each lot at the exchange
rate of its own buy; the totals per year."""

from __future__ import annotations

import argparse
import datetime as _dt
import json
import types
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from trevani.cli import history_options
from trevani.cli.errors import CommandError, warn, warnings_as_lines
from trevani.cli.history_options import add_history_options, fetch_history
from trevani.cli.options import table_width
from trevani.cli.render import FIRST, Column, amount, cell, csv_text, table
from trevani.cli.signing_in import Session

if TYPE_CHECKING:
    from trevani.export import Gains

NAME = "gains"
HELP = "sign in, print the realised gain of every sale and the totals per year, sign out"
DESCRIPTION = (
    "Sign in to DEGIRO, read the account's history and print the realised gain "
    "of every sale in the account's currency: the proceeds at the sale's own "
    "exchange rate, the cost of the lots sold first in first out, each at its "
    "buy's own rate, and the fees of both sides; then the total per year; sign out."
)
EXAMPLES = """\
  trevani gains --username jdoe --year 2024
      the sales of 2024, their cost from every earlier buy of the history read
  trevani gains --simulated --format csv --output gains.csv
      the sample account's gains, on a simulated DEGIRO service
  trevani gains --statement Transactions.csv --year 2024
      from DEGIRO's transactions list: no sign-in
"""
FORMATS: tuple[str, ...] = ("table", "json", "csv")
FORMAT_HELP = (
    "table: a line per sale, then a total per year, fitted to the terminal; "
    "json: the base currency, "
    "the method, the sales and the totals per year; csv: a header row with the "
    "sale keys, then one row per sale (default: table)"
)

SALE_KEYS = (
    "date",
    "isin",
    "name",
    "quantity",
    "proceeds_base",
    "cost_base",
    "fees_base",
    "gain_base",
)


def _year(text: str) -> int:
    if not (len(text) == 4 and text.isascii() and text.isdigit()):
        raise argparse.ArgumentTypeError(f"not a year as YYYY: {text!r}")
    return int(text)


class _YearAction(argparse.Action):
    """Stores --year; refuses a year in the future or outside --since and --until."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        assert isinstance(values, int)
        if values > history_options._today().year:
            parser.error(f"--year {values} is in the future")
        setattr(namespace, self.dest, values)
        history_options.check_range(parser, namespace)


def add_options(command: argparse.ArgumentParser) -> None:
    add_history_options(command).add_argument(
        "--year",
        type=_year,
        action=_YearAction,
        metavar="YYYY",
        help="only the sales of this year (their cost still comes from every "
        "earlier buy; the history is read up to the end of the year)",
    )


def run(session: Session, args: argparse.Namespace) -> str:
    until = None
    if args.year is not None:
        # Later sales take no lot from this year's: no need to read them.
        until = min(_dt.date(args.year, 12, 31), history_options._today())
    # The lots start at the account's first buy whatever --since says.
    history = session.read(lambda broker: fetch_history(broker, args, until=until, whole=True), "history")
    gains = compute(history, since=args.since, until=args.until)
    if args.year is not None:
        gains = of_year(gains, args.year)
    if not gains.sales:
        if args.year is not None:
            warn(f"no sales in {args.year}")
        else:
            warn(f"no sales from {history.since.isoformat()} to {history.until.isoformat()}")
        if args.format == "table":
            return ""  # the table would be its titles alone
    return render(gains, args.format, table_width(args))


def compute(history: Any, *, since: _dt.date | None = None, until: _dt.date | None = None) -> Gains:
    """The realised gains of the sales from since to until, their costs from
    the whole history; each warning (a sale beyond the known buys) is one
    line on stderr."""
    from trevani.export import realised_gains

    with warnings_as_lines():
        try:
            gains = realised_gains(history, since=since, until=until)
        except ValueError as error:
            raise CommandError(f"could not compute the gains: {error}") from None
    return gains


def of_year(gains: Gains, year: int) -> Gains:
    """The sales of one year and its total."""
    from trevani.export import Gains

    sales = tuple(sale for sale in gains.sales if sale.date.year == year)
    by_year = {year: gains.by_year[year]} if year in gains.by_year else {}
    return Gains(
        base_currency=gains.base_currency,
        method=gains.method,
        sales=sales,
        by_year=types.MappingProxyType(by_year),
    )


TABLE_COLUMNS = (
    # title, sale key, right-aligned
    ("Date", "date", False),
    ("ISIN", "isin", False),
    ("Name", "name", False),
    ("Quantity", "quantity", True),
    ("Proceeds", "proceeds_base", True),
    ("Cost", "cost_base", True),
    ("Fees", "fees_base", True),
    ("Gain", "gain_base", True),
)
# How they fit a narrow terminal.
SHORT_TITLES = {"Quantity": "Qty"}


def gains_table(gains: Gains, width: int | None = None) -> str:
    """A line per sale, then a total line per year; the base currency in the
    title of the gain column; '-' where a cost is unknown. At most width
    columns wide (every cell in full for None)."""
    columns = [
        Column(title, right, FIRST if key == "name" else 0, SHORT_TITLES.get(title), 4)
        for title, key, right in TABLE_COLUMNS
    ]
    columns[-1] = Column(f"Gain {gains.base_currency or ''}".rstrip(), right=True)
    rows = []
    for sale in gains.sales:
        rows.append([
            sale.date.isoformat(),
            cell(sale.isin),
            cell(sale.name),
            cell(sale.quantity),
            amount(sale.proceeds_base),
            amount(sale.cost_base),
            amount(sale.fees_base),
            amount(sale.gain_base),
        ])
    for year, total in gains.by_year.items():
        rows.append([f"Total {year}", "", "", "", "", "", "", amount(total)])
    return table(columns, rows, width)


def gains_csv(gains: Gains) -> str:
    rows = (sale.to_dict() for sale in gains.sales)
    return csv_text(SALE_KEYS, ([row[key] for key in SALE_KEYS] for row in rows))


def render(gains: Gains, output_format: str, width: int | None = None) -> str:
    if output_format == "json":
        # A number that is not a number is refused where the history is read;
        # never printed as NaN, which is no JSON.
        return json.dumps(gains.to_dict(), allow_nan=False) + "\n"
    if output_format == "csv":
        return gains_csv(gains)
    return gains_table(gains, width)
