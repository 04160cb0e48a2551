"""``trevani export --to beancount``: the ledger's options and its run.

The ledger's lots and cash always come from the whole history: --since and
--until choose the part written (a ledger from --since opens with the
positions, lots and cash of that day), not the history read."""

from __future__ import annotations

import argparse
import datetime as _dt
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from trevani.cli.errors import CommandError, warnings_as_lines
from trevani.cli import history_options
from trevani.cli.history_options import fetch_history
from trevani.cli.portfolio import read_portfolio
from trevani.cli.signing_in import Session

if TYPE_CHECKING:
    from trevani.history import History
    from trevani.portfolio import Portfolio

DEFAULT_PREFIX = "Assets:DEGIRO"

# (option, dest, the roots its account may be under, the default's text)
ACCOUNT_OPTIONS: tuple[tuple[str, str, tuple[str, ...], str], ...] = (
    ("--deposits-account", "deposits_account", ("Assets", "Liabilities", "Equity", "Income", "Expenses"),
     "Equity:<name>:Transfers"),
    ("--income-account", "income_account", ("Income",), "Income:<name>"),
    ("--expenses-account", "expenses_account", ("Expenses",), "Expenses:<name>"),
)


def _account(roots: tuple[str, ...]) -> Callable[[str], str]:
    def check(text: str) -> str:
        from trevani.export.beancount import check_account

        try:
            return check_account(text, roots, "the account")
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"not a beancount account under {' or '.join(roots)}: {text!r}") from None
    return check


def add_options(group: Any) -> None:
    """The ledger's counter-accounts, beside --account-prefix."""
    for option, dest, roots, default in ACCOUNT_OPTIONS:
        group.add_argument(
            option, dest=dest, type=_account(roots), metavar="ACCOUNT",
            help=f"with --to beancount: the account for {dest.split('_')[0]} "
            f"(default: {default}, <name> the prefix after Assets:)")


def check_target(args: argparse.Namespace) -> None:
    if args.to == "beancount":
        return
    for option, dest, _, _ in ACCOUNT_OPTIONS:
        if getattr(args, dest, None) is not None:
            raise CommandError(f"{option} goes only with --to beancount, not with --to {args.to}")


def run(session: Session, args: argparse.Namespace) -> str:
    """The ledger: the whole history read up to --until, the portfolio too
    when the ledger runs to today."""
    # DEGIRO's statements (--statement) come without a sign-in, so without the portfolio.
    with_portfolio = (args.until is None or args.until == history_options._today()) and not (
        history_options.reads_statements(args))

    def reader(broker: Any) -> tuple[History, Portfolio | None]:
        history = fetch_history(broker, args, whole=True)
        # What the account holds now closes a ledger that runs up to now.
        return history, read_portfolio(broker) if with_portfolio else None

    history, portfolio = session.read(reader, "history")
    return render(history, portfolio, args)


def render(history: History, portfolio: Portfolio | None, args: argparse.Namespace) -> str:
    from trevani.export import beancount_ledger

    since: _dt.date | None = getattr(args, "since", None)
    until: _dt.date | None = getattr(args, "until", None)
    # A corporate action's lone leg, a conversion's lone leg: one line each on stderr.
    with warnings_as_lines():
        try:
            text = beancount_ledger(
                history, portfolio, account_prefix=getattr(args, "account_prefix", None) or DEFAULT_PREFIX,
                deposits_account=getattr(args, "deposits_account", None),
                income_account=getattr(args, "income_account", None),
                expenses_account=getattr(args, "expenses_account", None), since=since, until=until)
        except ValueError as error:
            raise CommandError(f"could not write the export: {error}") from None
    return text
