"""What the subcommands that read the account's history share: the
``--since``/``--until`` options and the fetch, with its progress on stderr
while stderr is a terminal.

    add_history_options(command)      in a subcommand's add_options
    fetch_history(broker, args)       in the reader it gives session.read

The history is read through ``trevani.history.get_history``, looked up at
each fetch.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as _dt
import os
import re
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, TextIO

from trevani.cli.errors import PROGRAM

if TYPE_CHECKING:
    from trevani.history import History

# Today's date, looked up at each use, so that tests rebind it.
_today: Callable[[], _dt.date] = _dt.date.today

_DAY = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")


def parse_day(text: str) -> _dt.date:
    """A day given as YYYY-MM-DD."""
    try:
        if not _DAY.fullmatch(text):
            raise ValueError(text)
        return _dt.date.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a day as YYYY-MM-DD: {text!r}") from None


def check_range(parser: argparse.ArgumentParser, namespace: argparse.Namespace) -> None:
    """Refuses --since after --until and, where the subcommand has a --year,
    a year outside them; called after each of them is stored, so that the
    order they come in does not matter."""
    since, until = getattr(namespace, "since", None), getattr(namespace, "until", None)
    if since is not None and until is not None and since > until:
        parser.error(f"--since {since.isoformat()} is after --until {until.isoformat()}")
    year = getattr(namespace, "year", None)
    if year is None:
        return
    if until is not None and until.year < year:
        parser.error(f"--until {until.isoformat()} is before --year {year}")
    if since is not None and since.year > year:
        parser.error(f"--since {since.isoformat()} is after --year {year}")


class _DayAction(argparse.Action):
    """Stores a day; refuses one in the future, and a range check_range refuses."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[Any] | None,
        option_string: str | None = None,
    ) -> None:
        assert isinstance(values, _dt.date)
        if values > _today():
            parser.error(f"{option_string} {values.isoformat()} is in the future")
        setattr(namespace, self.dest, values)
        check_range(parser, namespace)


def add_history_options(command: argparse.ArgumentParser) -> None:
    """--since and --until, both YYYY-MM-DD, both days included."""
    history = command.add_argument_group("history")
    history.add_argument(
        "--since",
        type=parse_day,
        action=_DayAction,
        metavar="YYYY-MM-DD",
        help="first day of the history (default: the day the account was opened, or ten "
        "years before --until where DEGIRO does not say)",
    )
    history.add_argument(
        "--until",
        type=parse_day,
        action=_DayAction,
        metavar="YYYY-MM-DD",
        help="last day of the history (default: today)",
    )


def is_whole_history(args: argparse.Namespace) -> bool:
    """Whether the history asked for runs from the start up to today, so
    that what it sums to is what the account holds now."""
    return args.since is None and (args.until is None or args.until == _today())


class Progress:
    """``progress(done, total)`` for get_history: "N of M requests" on
    stderr, updated in place while stderr is a terminal (not TERM=dumb);
    nothing otherwise."""

    def __init__(self, stream: TextIO | None = None) -> None:
        self.stream = stream or sys.stderr
        self.shown = False

    def __call__(self, done: int, total: int) -> None:
        with contextlib.suppress(OSError, ValueError):
            self.stream.write(f"\r\x1b[K{PROGRAM}: reading the history: {done} of {total} requests")
            self.stream.flush()
            self.shown = True

    def finish(self) -> None:
        if self.shown:
            with contextlib.suppress(OSError, ValueError):
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            self.shown = False


def _shows_progress(stream: TextIO) -> bool:
    """Progress is redrawn in place: only on a terminal that can (not TERM=dumb)."""
    if os.environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def fetch_history(
    broker: Any,
    args: argparse.Namespace,
    *,
    until: _dt.date | None = None,
    whole: bool = False,
) -> History:
    """The history from --since to --until (or to ``until`` where --until
    is not given), with its progress shown while stderr is a terminal.
    With whole, from the account's start whatever --since says (costs and
    lots need every earlier buy)."""
    from trevani import history

    progress = Progress() if _shows_progress(sys.stderr) else None
    try:
        return history.get_history(
            broker,
            since=None if whole else args.since,
            until=args.until if args.until is not None else until,
            progress=progress,
        )
    finally:
        if progress is not None:
            progress.finish()
