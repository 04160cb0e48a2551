"""The command line: the parser, the options every subcommand shares, and
what a subcommand module gives to be listed."""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Protocol

from trevani.cli.errors import PROGRAM

if TYPE_CHECKING:
    from trevani.cli.signing_in import Session


class Subcommand(Protocol):
    """A subcommand module (trevani/cli/holdings.py is one)."""

    NAME: str  # the word on the command line
    HELP: str  # its line in ``trevani --help``
    DESCRIPTION: str  # the first paragraph of ``trevani NAME --help``
    EXAMPLES: str  # its lines under "examples:", indented by two spaces
    FORMATS: tuple[str, ...]  # the choices of --format, the default first; () for no --format
    FORMAT_HELP: str  # the help of --format

    def add_options(self, command: argparse.ArgumentParser) -> None:
        """Add the subcommand's own options to its parser."""

    def run(self, session: Session, args: argparse.Namespace) -> str:
        """The output for a signed-in session, rendered as args.format asks."""


def examples(subcommands: Sequence[Subcommand]) -> str:
    return "examples:\n" + "".join(subcommand.EXAMPLES for subcommand in subcommands)


# The environment variables read when their options are absent.
USERNAME_VARIABLE = "DEGIRO_USERNAME"
PASSWORD_VARIABLE = "DEGIRO_PASSWORD"
TOTP_SECRET_VARIABLE = "DEGIRO_TOTP_SECRET"

DEFAULT_TIMEOUT = 30.0
# The longest waits one may ask for: a day per request, an hour for the app.
MAX_TIMEOUT = 86_400.0
MAX_IN_APP_TIMEOUT = 3_600.0


def seconds_text(value: float) -> str:
    """'1 second', '2.5 seconds'."""
    return "1 second" if value == 1 else f"{value:g} seconds"


def _seconds_at_most(limit: float, limit_text: str) -> Callable[[str], float]:
    def positive_seconds(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
        if not value > 0 or value == float("inf"):
            raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
        if value > limit:
            raise argparse.ArgumentTypeError(
                f"must be at most {seconds_text(limit)} ({limit_text}): {text!r}"
            )
        return value

    positive_seconds.__name__ = "seconds"
    return positive_seconds


def _account_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an account number: {text!r}") from None
    if not 0 < value < 2**31:
        raise argparse.ArgumentTypeError(f"not an account number: {text!r}")
    return value


class _Version(argparse.Action):
    """--version: the installed version, read only when asked for."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: object,
        option_string: str | None = None,
    ) -> None:
        import trevani

        print(f"{PROGRAM} {trevani.__version__}", flush=True)
        parser.exit()


def build_parser(subcommands: Sequence[Subcommand]) -> argparse.ArgumentParser:
    epilog = examples(subcommands)
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Read the current stock holdings, the portfolio or the history of a DEGIRO account.",
        epilog=epilog,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--version", action=_Version, nargs=0, help="print the version of trevani and exit"
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for subcommand in subcommands:
        command = commands.add_parser(
            subcommand.NAME,
            help=subcommand.HELP,
            description=subcommand.DESCRIPTION,
            epilog=examples([subcommand]),
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        add_common_options(command, subcommand.FORMATS, subcommand.FORMAT_HELP)
        subcommand.add_options(command)
        command.set_defaults(subcommand=subcommand)
    return parser


def add_common_options(
    command: argparse.ArgumentParser, formats: Sequence[str], format_help: str
) -> None:
    sign_in = command.add_argument_group("sign-in")
    sign_in.add_argument(
        "-u", "--username", help=f"DEGIRO user name (default: ${USERNAME_VARIABLE})"
    )
    sign_in.add_argument(
        "--password-env",
        metavar="NAME",
        help="read the password from the environment variable NAME "
        f"(default: ${PASSWORD_VARIABLE} when set, else a hidden prompt)",
    )
    sign_in.add_argument(
        "--totp-secret-env",
        metavar="NAME",
        help="read the base32 secret of the account's authenticator app from the "
        "environment variable NAME; the code is computed for each sign-in "
        f"(default: ${TOTP_SECRET_VARIABLE} when set, else prompt for the six-digit "
        "code when DEGIRO asks for one)",
    )
    sign_in.add_argument(
        "--int-account",
        type=_account_number,
        metavar="NUMBER",
        help="DEGIRO account number; read from the account when omitted",
    )
    kept = sign_in.add_mutually_exclusive_group()
    kept.add_argument(
        "--session-file",
        metavar="PATH",
        help="keep the session id and account number in PATH (mode 0600, never the "
        "password) and reuse them next time; the session stays open (default: "
        "$XDG_STATE_HOME/trevani/session.json, or ~/.local/state/trevani/session.json)",
    )
    kept.add_argument(
        "--no-session-file",
        action="store_true",
        help="keep no session: sign in afresh and sign out at the end",
    )
    sign_in.add_argument(
        "--in-app-timeout",
        type=_seconds_at_most(MAX_IN_APP_TIMEOUT, "one hour"),
        default=120.0,
        metavar="SECONDS",
        help="how long to wait for a confirmation in the DEGIRO app (default: 120)",
    )
    sign_in.add_argument(
        "--timeout",
        type=_seconds_at_most(MAX_TIMEOUT, "one day"),
        metavar="SECONDS",
        help="limit for each request to DEGIRO, from connecting to the last byte "
        f"of the answer (default: {DEFAULT_TIMEOUT:g})",
    )
    sign_in.add_argument(
        "--simulated",
        action="store_true",
        help="use a simulated DEGIRO service on 127.0.0.1 with a sample portfolio "
        "instead of DEGIRO (no account needed; nothing leaves this machine)",
    )
    output = command.add_argument_group("output")
    if formats:
        output.add_argument(
            "-f",
            "--format",
            choices=tuple(formats),
            default=formats[0],
            help=format_help,
        )
    output.add_argument(
        "-o", "--output", metavar="FILE", help="write to FILE instead of standard output"
    )
    if "table" in formats:
        output.add_argument(
            "--wide",
            action="store_true",
            help="table: every cell in full, however wide (default: the table fits the "
            "terminal's width, or 80 columns when not a terminal; names and "
            "descriptions are cut with an ellipsis, numbers never)",
        )
    command.add_argument(
        "--debug", action="store_true", help="add the traceback to an error message"
    )
    command.set_defaults(parser=command)


def group(command: argparse.ArgumentParser, title: str) -> argparse._ArgumentGroup:
    """The option group of that title (made when absent), so that a
    subcommand adds its own options beside the common ones of that group."""
    for existing in command._action_groups:
        if existing.title == title:
            return existing
    return command.add_argument_group(title)


def table_width(args: argparse.Namespace) -> int | None:
    """The width a table takes: None (every cell in full) with --wide, else
    the terminal's."""
    from trevani.cli.render import terminal_width

    return None if getattr(args, "wide", False) else terminal_width()


def parse_arguments(
    argv: Sequence[str] | None, subcommands: Sequence[Subcommand]
) -> argparse.Namespace:
    parser = build_parser(subcommands)
    args = parser.parse_args(argv)
    sub = args.parser
    if getattr(args, "statements", None):
        # DEGIRO's exported files: no sign-in, so no account to sign in to.
        for option, value in (("--simulated", args.simulated), ("--username", args.username)):
            if value:
                sub.error(f"{option} does not go with --statement (which signs in to nothing)")
        return args
    if args.simulated:
        given = [
            option
            for option, value in (
                ("--username", args.username),
                ("--password-env", args.password_env),
                ("--totp-secret-env", args.totp_secret_env),
            )
            if value is not None
        ]
        if given:
            sub.error(f"{given[0]} does not go with --simulated")
        return args
    if args.username is None:
        args.username = os.environ.get(USERNAME_VARIABLE) or None
    if not args.username:
        sub.error(
            f"--username is required (or --simulated); the environment variable "
            f"{USERNAME_VARIABLE} may give it"
        )
    return args
