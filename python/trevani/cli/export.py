"""``trevani export``: the account's history as a file that a portfolio
tracker imports as it is (Portfolio Performance CSV, Ghostfolio JSON, a
beancount ledger)."""

from __future__ import annotations

import argparse
import datetime as _dt
import os
import tempfile
import uuid
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from trevani.cli import ledger
from trevani.cli.errors import CommandError, warnings_as_lines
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
  trevani export --username jdoe --to portfolio-performance -o degiro-pp
      Portfolio Performance's files and their import definitions, in the folder degiro-pp
  trevani export --username jdoe --to ghostfolio --since 2023-01-01 --output degiro.json
  trevani export --username jdoe --to ghostfolio --chunk 500 -o degiro.json
      degiro-1.json, degiro-2.json, ...: at most 500 activities each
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
        _ghostfolio_only(parser, namespace)


def _account_id(text: str) -> str:
    try:
        return str(uuid.UUID(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a Ghostfolio account id (a UUID): {text!r}") from None


def _chunk(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a number of activities, 1 or more: {text!r}")
    return value


class _GhostfolioAction(argparse.Action):
    """Stores --ghostfolio-account-id or --chunk; refuses them with another
    target than ghostfolio, whichever comes first."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        setattr(namespace, self.dest, values)
        _ghostfolio_only(parser, namespace)


def _ghostfolio_only(parser: argparse.ArgumentParser, namespace: argparse.Namespace) -> None:
    target = getattr(namespace, "to", None)
    for dest, option in (("ghostfolio_account_id", "--ghostfolio-account-id"), ("chunk", "--chunk")):
        if target not in (None, "ghostfolio") and getattr(namespace, dest, None) is not None:
            parser.error(f"{option} goes only with --to ghostfolio, not with --to {target}")


def add_options(command: argparse.ArgumentParser) -> None:
    add_history_options(command)
    export = command.add_argument_group("export")
    export.add_argument(
        "--to",
        choices=TARGETS,
        required=True,
        action=_ExportAction,
        help="portfolio-performance: Portfolio Performance's CSV files and their import "
        "definitions, in the folder -o names (a name ending in .csv: the account "
        "transactions alone); ghostfolio: Ghostfolio's JSON import; beancount: a "
        "beancount ledger closed by balance assertions: of what DEGIRO holds now when "
        "the ledger runs to today (no --until before today), else of the sums up to "
        "--until; with --since it opens with the positions, lots and cash of that day, "
        "from the whole history",
    )
    export.add_argument(
        "--account-prefix",
        type=_account_prefix,
        action=_ExportAction,
        metavar="ACCOUNT",
        help="with --to beancount: the account under which cash and securities are "
        f"kept (default: {DEFAULT_PREFIX})",
    )
    export.add_argument(
        "--ghostfolio-account-id",
        type=_account_id,
        action=_GhostfolioAction,
        metavar="UUID",
        help="with --to ghostfolio: put every activity into this existing Ghostfolio "
        "account (default: one new account per currency, with DEGIRO's cash)",
    )
    export.add_argument(
        "--chunk",
        type=_chunk,
        action=_GhostfolioAction,
        metavar="N",
        help="with --to ghostfolio and -o FILE.json: write FILE-1.json, FILE-2.json, "
        "... of at most N activities each, for instances that limit an import",
    )
    ledger.add_options(export)


def _folder_output(args: argparse.Namespace) -> bool:
    return args.to == "portfolio-performance" and args.output is not None \
        and not args.output.lower().endswith(".csv")


def _chunk_paths(path: str, count: int) -> list[str]:
    stem, extension = os.path.splitext(path)
    return [f"{stem}-{n}{extension or '.json'}" for n in range(1, count + 1)]


def check_output(args: argparse.Namespace) -> None:
    """Before signing in: the folder or files that the export will write can be written."""
    from trevani.cli.render import check_output_writable

    if args.chunk is not None and args.output is None:
        raise CommandError("--chunk needs -o FILE.json: the files are named after it")
    if not _folder_output(args):
        check_output_writable(args.output)
        return
    folder = args.output
    if os.path.isdir(folder):
        check_output_writable(os.path.join(folder, "securities.csv"))
    elif os.path.exists(folder):
        raise CommandError(f"cannot write {folder}: not a folder")
    else:
        check_output_writable(folder)


def write_files(files: Mapping[str, str], folder: str | None = None) -> None:
    """Writes each file whole, or none: every text goes to a temporary file
    beside its target first, and only when all are written are they renamed
    into place. Names are paths, or names in folder (created if missing)."""
    written: list[tuple[str, str]] = []
    try:
        if folder is not None:
            os.makedirs(folder, exist_ok=True)
        for name, text in files.items():
            target = os.path.join(folder, name) if folder is not None else name
            if os.path.isdir(target):
                raise IsADirectoryError(21, "Is a directory", target)
            descriptor, temporary = tempfile.mkstemp(prefix=".trevani-", dir=os.path.dirname(os.path.abspath(target)))
            written.append((temporary, target))
            with os.fdopen(descriptor, "w", encoding="utf-8", newline="") as file:
                file.write(text)
        for temporary, target in written:
            os.replace(temporary, target)
        written.clear()
    except OSError as error:
        where = error.filename or folder or "the export"
        raise CommandError(f"cannot write {where}: {error.strerror}") from None
    finally:
        for temporary, _ in written:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def run(session: Session, args: argparse.Namespace) -> str:
    ledger.check_target(args)
    if args.to == "beancount":
        return ledger.run(session, args)
    # The whole history up to --until: DEGIRO's balances are checked from the
    # account's start; --since chooses what is written.
    history = session.read(lambda broker: fetch_history(broker, args, whole=True), "history")
    with warnings_as_lines():
        return _write(history, args)


def _write(history: History, args: argparse.Namespace) -> str:
    since, until = args.since, args.until
    if args.to == "portfolio-performance" and _folder_output(args):
        try:
            from trevani import export

            files = export.portfolio_performance_files(history, since=since, until=until)
        except ValueError as error:
            raise CommandError(f"could not write the export: {error}") from None
        write_files(files, args.output)
        args.output = None  # written: nothing goes to standard output
        return ""
    if args.to == "ghostfolio" and args.chunk is not None:
        texts = ghostfolio_texts(history, args.ghostfolio_account_id, args.chunk, since, until)
        write_files(dict(zip(_chunk_paths(args.output, len(texts)), texts, strict=True)))
        args.output = None
        return ""
    return render(history, args.to, ghostfolio_account_id=getattr(args, "ghostfolio_account_id", None),
                  since=since, until=until)


def ghostfolio_texts(history: History, account_id: str | None, chunk: int | None, since: _dt.date | None = None,
                     until: _dt.date | None = None) -> list[str]:
    import json

    from trevani import export

    try:
        documents = export.ghostfolio_documents(history, account_id=account_id, chunk=chunk, since=since,
                                                until=until)
    except ValueError as error:
        raise CommandError(f"could not write the export: {error}") from None
    return [json.dumps(document, indent=2, ensure_ascii=False) + "\n" for document in documents]


def render(
    history: History,
    target: str,
    *,
    portfolio: Portfolio | None = None,
    account_prefix: str = DEFAULT_PREFIX,
    ghostfolio_account_id: str | None = None,
    since: _dt.date | None = None,
    until: _dt.date | None = None,
) -> str:
    """The export of history for target (one of TARGETS)."""
    from trevani import export

    try:
        if target == "portfolio-performance":
            return export.portfolio_performance_csv(history, since=since, until=until)
        if target == "ghostfolio":
            return export.ghostfolio_json(history, account_id=ghostfolio_account_id, since=since, until=until)
        return export.beancount_ledger(history, portfolio, account_prefix=account_prefix)
    except ValueError as error:
        raise CommandError(f"could not write the export: {error}") from None
