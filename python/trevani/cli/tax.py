"""``trevani tax``: the capital-gains figures of one country's tax year, by
the country's own matching rule: the disposals, the totals and the figures
of the country's form, named as the form names them."""

from __future__ import annotations

import argparse
import csv
import datetime as _dt
import json
import textwrap
from decimal import Decimal
from typing import TYPE_CHECKING, Any

from trevani.cli import history_options
from trevani.cli.errors import CommandError
from trevani.cli.gains import _year, _YearAction
from trevani.cli.history_options import add_history_options, fetch_history
from trevani.cli.options import table_width
from trevani.cli.render import FIRST, THEN, Column, aligned, csv_text, table
from trevani.cli.safe_text import json_visible
from trevani.cli.signing_in import Session

if TYPE_CHECKING:
    from trevani.tax import TaxReport

NAME = "tax"
HELP = "sign in, print the capital-gains figures of a country's tax year, sign out"
DESCRIPTION = (
    "Sign in to DEGIRO, read the account's history and print the capital-gains "
    "figures of one tax year by the country's own rule (the UK's same-day, "
    "30-day and Section 104 rules, France's and Italy's average price, "
    "Austria's moving average, first in first out with Spain's two-month and "
    "Ireland's four-week rules, Germany, Portugal, Poland), the totals and the "
    "figures of the country's form; sign out. A computation aid, not tax advice."
)
EXAMPLES = """\
  trevani tax --username jdoe --country FR --year 2025
      the sales of 2025 at their weighted average price, and the 2074 figures
  trevani tax --simulated --country GB --year 2025 --format json
      the tax year 6 April 2025 - 5 April 2026 of the sample account
"""
FORMATS: tuple[str, ...] = ("table", "json", "csv")
FORMAT_HELP = (
    "table: a line per disposal, the totals, the form's figures and the notes; "
    "json: the whole report; csv: a header row, then one row per disposal (default: table)"
)

COUNTRY_CODES = ("GB", "FR", "ES", "IE", "DE", "NL", "BE", "IT", "PT", "AT", "PL")

DISPOSAL_KEYS = ("date", "isin", "name", "quantity", "proceeds", "cost", "gain", "disallowed_loss",
                 "released_loss", "rules")


def add_options(command: argparse.ArgumentParser) -> None:
    add_history_options(command)
    command.add_argument(
        "--country",
        type=str.upper,
        choices=COUNTRY_CODES,
        required=True,
        help="the country whose rule applies, by its ISO code",
    )
    inputs = command.add_argument_group("inputs a rule needs (CSV files with a header row)")
    inputs.add_argument(
        "--rates", metavar="FILE", type=rates_file,
        help="date,currency,rate: official rates in the country's currency per unit (PL: NBP "
        "mid rates; the working day before each trade is looked up)",
    )
    inputs.add_argument(
        "--prices", metavar="FILE", type=prices_file,
        help="isin,date,price in the product's currency (DE: each fund's first and last price "
        "of a year; BE: 31-12-2025; NL: 1 January)",
    )
    inputs.add_argument(
        "--fund-types", metavar="FILE", type=fund_types_file,
        help="isin,type with type equity, mixed, real-estate or other (DE: Teilfreistellung)",
    )
    command.add_argument(
        "--year",
        type=_year,
        action=_YearAction,
        required=True,
        metavar="YYYY",
        help="the tax year, by the calendar year it starts in (GB 2025: 6 April 2025 - 5 April 2026)",
    )


def _rows(path: str, columns: tuple[str, ...]) -> list[tuple[int, dict[str, str]]]:
    """The numbered rows of a CSV input file, its header checked."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as file:
            reader = csv.DictReader(file)
            if reader.fieldnames is None or [name.strip() for name in reader.fieldnames] != list(columns):
                raise argparse.ArgumentTypeError(f"{path}: the header must be {','.join(columns)}")
            return [(number, {key.strip(): (value or "").strip() for key, value in row.items() if key})
                    for number, row in enumerate(reader, start=2)]
    except OSError as error:
        raise argparse.ArgumentTypeError(f"cannot read {path}: {error.strerror}") from None


def _fault(path: str, number: int, what: str) -> argparse.ArgumentTypeError:
    return argparse.ArgumentTypeError(f"{path} line {number}: not {what}")


def rates_file(path: str) -> dict[tuple[_dt.date, str], Decimal]:
    """--rates: date,currency,rate."""
    rates: dict[tuple[_dt.date, str], Decimal] = {}
    for number, row in _rows(path, ("date", "currency", "rate")):
        try:
            rates[_dt.date.fromisoformat(row["date"]), row["currency"].upper()] = Decimal(row["rate"])
        except (ValueError, ArithmeticError):
            raise _fault(path, number, "a date as YYYY-MM-DD, a currency and a rate") from None
    return rates


def prices_file(path: str) -> dict[tuple[str, _dt.date], Decimal]:
    """--prices: isin,date,price."""
    prices: dict[tuple[str, _dt.date], Decimal] = {}
    for number, row in _rows(path, ("isin", "date", "price")):
        try:
            prices[row["isin"], _dt.date.fromisoformat(row["date"])] = Decimal(row["price"])
        except (ValueError, ArithmeticError):
            raise _fault(path, number, "an ISIN, a date as YYYY-MM-DD and a price") from None
    return prices


def fund_types_file(path: str) -> dict[str, str]:
    """--fund-types: isin,type."""
    from trevani.tax._base import FUND_TYPES

    types: dict[str, str] = {}
    for number, row in _rows(path, ("isin", "type")):
        if row["type"] not in FUND_TYPES:
            raise _fault(path, number, f"an ISIN and one of {', '.join(FUND_TYPES)}")
        types[row["isin"]] = row["type"]
    return types


def run(session: Session, args: argparse.Namespace) -> str:
    from trevani.tax.registry import rule_for

    inputs = {key: getattr(args, key) for key in ("rates", "prices", "fund_types") if getattr(args, key)}
    start, end = rule_for(args.country).period(args.year)
    # Later trades matter only within the days a rule looks ahead.
    until = min(end + _dt.timedelta(days=rule_for(args.country).lookahead_days), history_options._today())
    history = session.read(lambda broker: fetch_history(broker, args, until=until), "history")
    return render(compute(history, args.country, args.year, **inputs), args.format, table_width(args))


def compute(history: Any, country: str, year: int, **inputs: Any) -> TaxReport:
    from trevani.tax import capital_gains

    try:
        return capital_gains(history, country, year, **inputs)
    except NotImplementedError as error:
        raise CommandError(f"not computed: {error} is not implemented") from None
    except ValueError as error:
        raise CommandError(f"could not compute the {country} figures: {error}") from None


def _text(value: Any) -> str:
    return "-" if value is None else str(value)


# The disposals' columns; where the terminal is narrow the names and the
# matching rules give way first, then the titles shorten.
DISPOSAL_COLUMNS = (
    Column("Date"), Column("ISIN"), Column("Name", gives_way=FIRST, least=4),
    Column("Quantity", right=True, short="Qty"), Column("Proceeds", right=True),
    Column("Cost", right=True), Column("Gain", right=True),
    Column("Rules", gives_way=THEN, least=4),
)


def _wrapped(text: str, width: int | None, indent: str = "") -> str:
    """text as lines of at most width columns (one line for None)."""
    if width is None:
        return indent + text + "\n"
    lines = textwrap.wrap(text, width=max(width, 20), initial_indent=indent,
                          subsequent_indent=" " * len(indent), break_on_hyphens=False)
    return "".join(line + "\n" for line in lines)


def report_table(report: TaxReport, width: int | None = None) -> str:
    data = report.to_dict()
    rows = []
    for disposal in data["disposals"]:
        rules = ", ".join(f"{part['rule']} {part['quantity']}" for part in disposal["matched"])
        rows.append([disposal["date"], _text(disposal["isin"]), _text(disposal["name"]),
                     str(disposal["quantity"]), str(disposal["proceeds"]), str(disposal["cost"]),
                     str(disposal["gain"]), rules])
    start, end = data["period"]
    out = [_wrapped(f"{data['country']} tax year {data['year']}: {start} to {end}, in {data['currency']}",
                    width) + "\n"]
    out.append(table(DISPOSAL_COLUMNS, rows, width))
    totals = [["Total", "Amount"]]
    for title, key in (("Total gains", "total_gains"), ("Total losses", "total_losses"),
                       ("Net gain", "net_gain"), ("Disallowed losses", "disallowed_losses"),
                       ("Allowance", "allowance"), ("Taxable", "taxable"), ("Tax", "tax")):
        totals.append([title, _text(data[key])])
    for key, value in data["figures"].items():
        totals.append([key, _text(value)])
    out.append("\n" + aligned(totals, [False, True]))
    if data["form"]:
        form = [[line["form"], line["name"], _text(line["amount"])] for line in data["form"]]
        out.append("\n" + table(FORM_COLUMNS, form, width))
    out.append("\n" + _wrapped(data["form_note"], width))
    out.append("".join(_wrapped(note, width, "- ") for note in data["notes"]))
    return "".join(out)


FORM_COLUMNS = (Column("Form", gives_way=THEN, least=4), Column("Figure", gives_way=FIRST, least=8),
                Column("Amount", right=True))


def report_csv(report: TaxReport) -> str:
    rows = []
    for disposal in report.to_dict()["disposals"]:
        disposal["rules"] = " ".join(f"{part['rule']}:{part['quantity']}" for part in disposal["matched"])
        rows.append([disposal[key] for key in DISPOSAL_KEYS])
    return csv_text(DISPOSAL_KEYS, rows)


def render(report: TaxReport, output_format: str, width: int | None = None) -> str:
    if output_format == "json":
        return json_visible(json.dumps(report.to_dict(), ensure_ascii=False)) + "\n"
    if output_format == "csv":
        return report_csv(report)
    return report_table(report, width)
