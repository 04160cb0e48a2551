"""``trevani tax``: the capital-gains figures of one country's tax year, by
the country's own matching rule: the disposals, the totals and the figures
of the country's form, named as the form names them."""

from __future__ import annotations

import argparse
import datetime as _dt
import json
from typing import TYPE_CHECKING, Any

from trevani.cli import history_options
from trevani.cli.errors import CommandError
from trevani.cli.gains import _year, _YearAction
from trevani.cli.history_options import add_history_options, fetch_history
from trevani.cli.render import aligned, csv_text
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
    command.add_argument(
        "--year",
        type=_year,
        action=_YearAction,
        required=True,
        metavar="YYYY",
        help="the tax year, by the calendar year it starts in (GB 2025: 6 April 2025 - 5 April 2026)",
    )


def run(session: Session, args: argparse.Namespace) -> str:
    from trevani.tax.registry import rule_for

    start, end = rule_for(args.country).period(args.year)
    # Later trades matter only within the days a rule looks ahead.
    until = min(end + _dt.timedelta(days=rule_for(args.country).lookahead_days), history_options._today())
    history = session.read(lambda broker: fetch_history(broker, args, until=until), "history")
    return render(compute(history, args.country, args.year), args.format)


def compute(history: Any, country: str, year: int) -> TaxReport:
    from trevani.tax import capital_gains

    try:
        return capital_gains(history, country, year)
    except NotImplementedError as error:
        raise CommandError(f"not computed: {error} is not implemented") from None
    except ValueError as error:
        raise CommandError(f"could not compute the {country} figures: {error}") from None


def _text(value: Any) -> str:
    return "-" if value is None else str(value)


def report_table(report: TaxReport) -> str:
    data = report.to_dict()
    rows = [["Date", "ISIN", "Name", "Quantity", "Proceeds", "Cost", "Gain", "Rules"]]
    for disposal in data["disposals"]:
        rules = ", ".join(f"{part['rule']} {part['quantity']}" for part in disposal["matched"])
        rows.append([disposal["date"], _text(disposal["isin"]), _text(disposal["name"]), disposal["quantity"],
                     disposal["proceeds"], disposal["cost"], disposal["gain"], rules])
    start, end = data["period"]
    out = [f"{data['country']} tax year {data['year']}: {start} to {end}, in {data['currency']}\n\n"]
    out.append(aligned(rows, [False, False, False, True, True, True, True, False]))
    totals = [["Total", "Amount"]]
    for title, key in (("Total gains", "total_gains"), ("Total losses", "total_losses"),
                       ("Net gain", "net_gain"), ("Disallowed losses", "disallowed_losses"),
                       ("Allowance", "allowance"), ("Taxable", "taxable"), ("Tax", "tax")):
        totals.append([title, _text(data[key])])
    for key, value in data["figures"].items():
        totals.append([key, _text(value)])
    out.append("\n" + aligned(totals, [False, True]))
    if data["form"]:
        form = [["Form", "Figure", "Amount"]]
        form += [[line["form"], line["name"], _text(line["amount"])] for line in data["form"]]
        out.append("\n" + aligned(form, [False, False, True]))
    out.append("\n" + data["form_note"] + "\n")
    out.append("".join(f"- {note}\n" for note in data["notes"]))
    return "".join(out)


def report_csv(report: TaxReport) -> str:
    rows = []
    for disposal in report.to_dict()["disposals"]:
        disposal["rules"] = " ".join(f"{part['rule']}:{part['quantity']}" for part in disposal["matched"])
        rows.append([disposal[key] for key in DISPOSAL_KEYS])
    return csv_text(DISPOSAL_KEYS, rows)


def render(report: TaxReport, output_format: str) -> str:
    if output_format == "json":
        return json.dumps(report.to_dict(), ensure_ascii=False) + "\n"
    if output_format == "csv":
        return report_csv(report)
    return report_table(report)
