"""``trevani export``: the account's history as a file that a portfolio
tracker imports as it is (Portfolio Performance CSV, Ghostfolio JSON, a
beancount ledger)."""

from __future__ import annotations

import argparse
import datetime as _dt
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from trevani.cli import ledger
from trevani.cli.errors import CommandError
from trevani.cli.history_options import add_history_options, fetch_history
from trevani.cli.signing_in import Session

if TYPE_CHECKING:
    from trevani.history import History
    from trevani.portfolio import Portfolio

NAME = "export"
HELP = "sign in, write the account's history for a portfolio tracker, sign out"
DESCRIPTION = (
    "Sign in to DEGIRO, read the account's history (trades, dividends, taxes, "
    "fees, interest, deposits and withdrawals) and write it as a file that "
    "Portfolio Performance, Ghostfolio or beancount imports as it is, sign out."
)
EXAMPLES = """\
  trevani export --username jdoe --to portfolio-performance --output degiro-pp.csv
      the whole history as Portfolio Performance's CSV import (Account Transactions)
  trevani export --username jdoe --to ghostfolio --since 2023-01-01 --output degiro.json
  trevani export --username jdoe --to beancount --account-prefix Assets:Broker:DEGIRO
      a ledger that bean-check accepts, closed by balance assertions
  trevani export --simulated --to beancount
      the sample account's ledger, on a simulated DEGIRO service
  trevani export --statement Account.csv --statement Transactions.csv --to ghostfolio
      from DEGIRO's own exports: no sign-in
"""
# The file is chosen by --to; there is no --format.
FORMATS: tuple[str, ...] = ()
FORMAT_HELP = ""

TARGETS: tuple[str, ...] = ("portfolio-performance", "ghostfolio", "beancount")
DEFAULT_PREFIX = "Assets:DEGIRO"


def _account_prefix(text: str) -> str:
    from trevani import export
    from trevani.history import History

    day = _dt.date(2000, 1, 1)
    try:
        export.beancount_ledger(History("EUR", day, day, (), ()), account_prefix=text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a beancount account under Assets, such as Assets:DEGIRO: {text!r}"
        ) from None
    return text


class _ExportAction(argparse.Action):
    """Stores --to or --account-prefix; refuses a prefix with another target
    than beancount, whichever of the two comes first."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        setattr(namespace, self.dest, values)
        target = getattr(namespace, "to", None)
        if target not in (None, "beancount") and getattr(namespace, "account_prefix", None) is not None:
            parser.error(f"--account-prefix goes only with --to beancount, not with --to {target}")


def add_options(command: argparse.ArgumentParser) -> None:
    add_history_options(command)
    export = command.add_argument_group("export")
    export.add_argument(
        "--to",
        choices=TARGETS,
        required=True,
        action=_ExportAction,
        help="portfolio-performance: Portfolio Performance's CSV import; ghostfolio: "
        "Ghostfolio's JSON import; beancount: a beancount ledger closed by balance "
        "assertions: of what DEGIRO holds now when the ledger runs to today (no "
        "--until before today), else of the sums up to --until; with --since it opens "
        "with the positions, lots and cash of that day, from the whole history",
    )
    export.add_argument(
        "--account-prefix",
        type=_account_prefix,
        action=_ExportAction,
        metavar="ACCOUNT",
        help="with --to beancount: the account under which cash and securities are "
        f"kept (default: {DEFAULT_PREFIX})",
    )
    ledger.add_options(export)


def run(session: Session, args: argparse.Namespace) -> str:
    ledger.check_target(args)
    if args.to != "beancount":
        history = session.read(lambda broker: fetch_history(broker, args), "history")
        return render(history, args.to)
    return ledger.run(session, args)


def render(
    history: History,
    target: str,
    *,
    portfolio: Portfolio | None = None,
    account_prefix: str = DEFAULT_PREFIX,
) -> str:
    """The export of history for target (one of TARGETS)."""
    from trevani import export

    try:
        if target == "portfolio-performance":
            return export.portfolio_performance_csv(history)
        if target == "ghostfolio":
            return export.ghostfolio_json(history)
        return export.beancount_ledger(history, portfolio, account_prefix=account_prefix)
    except ValueError as error:
        raise CommandError(f"could not write the export: {error}") from None
