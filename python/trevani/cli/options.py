"""The command line: the parser, the options every subcommand shares, and
what a subcommand module gives to be listed."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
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


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
    return value


def _account_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an account number: {text!r}") from None
    if not 0 < value < 2**31:
        raise argparse.ArgumentTypeError(f"not an account number: {text!r}")
    return value


def build_parser(subcommands: Sequence[Subcommand]) -> argparse.ArgumentParser:
    epilog = examples(subcommands)
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Read the current stock holdings, the portfolio or the history of a DEGIRO account.",
        epilog=epilog,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for subcommand in subcommands:
        command = commands.add_parser(
            subcommand.NAME,
            help=subcommand.HELP,
            description=subcommand.DESCRIPTION,
            epilog=epilog,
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
    sign_in.add_argument("--username", help="DEGIRO user name")
    sign_in.add_argument(
        "--password-env",
        metavar="NAME",
        help="read the password from the environment variable NAME "
        "(default: a hidden prompt)",
    )
    sign_in.add_argument(
        "--totp-secret-env",
        metavar="NAME",
        help="read the base32 secret of the account's authenticator app from the "
        "environment variable NAME; the code is computed for each sign-in "
        "(default: prompt for the six-digit code when DEGIRO asks for one)",
    )
    sign_in.add_argument(
        "--int-account",
        type=_account_number,
        metavar="NUMBER",
        help="DEGIRO account number; read from the account when omitted",
    )
    sign_in.add_argument(
        "--session-file",
        metavar="PATH",
        help="keep the session id and account number in PATH (mode 0600, never the "
        "password) and reuse them next time; the session stays open",
    )
    sign_in.add_argument(
        "--in-app-timeout",
        type=_positive_seconds,
        default=120.0,
        metavar="SECONDS",
        help="how long to wait for a confirmation in the DEGIRO app (default: 120)",
    )
    sign_in.add_argument(
        "--timeout",
        type=_positive_seconds,
        metavar="SECONDS",
        help="limit for each request to DEGIRO (default: 30)",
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
            "--format",
            choices=tuple(formats),
            default=formats[0],
            help=format_help,
        )
    output.add_argument(
        "--output", metavar="FILE", help="write to FILE instead of standard output"
    )
    command.add_argument(
        "--debug", action="store_true", help="add the traceback to an error message"
    )
    command.set_defaults(parser=command)


def parse_arguments(
    argv: Sequence[str] | None, subcommands: Sequence[Subcommand]
) -> argparse.Namespace:
    parser = build_parser(subcommands)
    args = parser.parse_args(argv)
    sub = args.parser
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
    elif not args.username:
        sub.error("--username is required (or --simulated)")
    return args
