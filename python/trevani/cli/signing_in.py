"""The ``trevani`` command: sign in to DEGIRO, print the current stock
holdings or the portfolio's value and profit, sign out.

    trevani holdings --username jdoe
    trevani holdings --simulated --format json
    trevani portfolio --simulated

Data goes to stdout (or --output), everything else (prompts, the wait for a
confirmation in the app, errors) to stderr. Exit status: 0 on success, 1 when
DEGIRO refused or failed, 2 for usage errors, 130 when interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import dataclasses
import getpass
import io
import json
import logging
import os
import sys
import tempfile
import threading
import time
import traceback
import unicodedata
from collections.abc import Callable, Iterator, Sequence
from typing import Any, TextIO, TypeVar

PROGRAM = "trevani"

_T = TypeVar("_T")

# The eleven keys of a holding record, in their order.
RECORD_KEYS = (
    "internal_id",
    "isin",
    "ticker",
    "ticker_suffix",
    "company",
    "exchange_id",
    "exchange_name",
    "exchange_city",
    "exchange_country",
    "currency",
    "quantity",
)

TABLE_COLUMNS = (
    # title, record key, right-aligned
    ("Ticker", "ticker_suffix", False),
    ("Company", "company", False),
    ("Exchange", "exchange_name", False),
    ("Currency", "currency", False),
    ("Quantity", "quantity", True),
)

EXAMPLES = """\
examples:
  trevani holdings --username jdoe
      password from a hidden prompt; a code or a confirmation in the
      DEGIRO app is asked for when the account needs one
  DEGIRO_PASSWORD=... trevani holdings --username jdoe --password-env DEGIRO_PASSWORD \\
      --session-file ~/.config/trevani/session.json --format csv --output holdings.csv
  trevani holdings --simulated --format json
      a simulated DEGIRO service on 127.0.0.1 with a sample portfolio
  trevani portfolio --username jdoe
      value, cost, unrealised and today's profit of each position, cash, totals
"""


class CommandError(Exception):
    """A failure reported in one line on stderr, with exit status 1."""


# --------------------------------------------------------------------------
# Arguments
# --------------------------------------------------------------------------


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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Read the current stock holdings or the portfolio of a DEGIRO account.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    holdings = commands.add_parser(
        "holdings",
        help="sign in, print the current stock holdings, sign out",
        description="Sign in to DEGIRO, print the current stock holdings, sign out.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_common_options(
        holdings,
        "table: aligned columns; json: the holdings' JSON text as read; "
        "csv: a header row with the record keys, then one row per holding "
        "(default: table)",
    )
    portfolio = commands.add_parser(
        "portfolio",
        help="sign in, print value, cost and profit of each position, cash and totals, sign out",
        description="Sign in to DEGIRO, print each open position's value, cost, unrealised "
        "and today's profit or loss in the account's currency, the cash balances and "
        "the totals, sign out.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _add_common_options(
        portfolio,
        "table: aligned columns, then the cash and a totals line; json: the "
        "portfolio with its positions, cash and totals; csv: a header row with "
        "the position keys, then one row per position (default: table)",
    )
    return parser


def _add_common_options(command: argparse.ArgumentParser, format_help: str) -> None:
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
    output.add_argument(
        "--format",
        choices=("table", "json", "csv"),
        default="table",
        help=format_help,
    )
    output.add_argument(
        "--output", metavar="FILE", help="write to FILE instead of standard output"
    )
    command.add_argument(
        "--debug", action="store_true", help="add the traceback to an error message"
    )
    command.set_defaults(parser=command)


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = build_parser()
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


# --------------------------------------------------------------------------
# Secrets
# --------------------------------------------------------------------------


class Secrets:
    """Everything that must never be shown: removed from every text we print."""

    def __init__(self) -> None:
        self._values: list[str] = []

    def add(self, value: str | None) -> None:
        if value and value not in self._values:
            self._values.append(value)
            # Longest first, so a secret containing another is hidden whole.
            self._values.sort(key=len, reverse=True)

    def redact(self, text: str) -> str:
        for value in self._values:
            text = text.replace(value, "<hidden>")
        return text


def read_environment(name: str, what: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise CommandError(f"the environment variable {name} holds no {what}")
    return value


def has_terminal() -> bool:
    """Whether this process has a terminal to prompt on (getpass uses /dev/tty)."""
    try:
        descriptor = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return False
    os.close(descriptor)
    return True


def read_hidden(prompt: str, what: str) -> str:
    """A line read without echo from the terminal; without a terminal, a line
    of standard input (so a password can be piped in)."""
    if has_terminal():
        try:
            return getpass.getpass(prompt)
        except EOFError:
            raise CommandError(f"no {what} given") from None
    # No echo to turn off: the prompt on stderr, the line from stdin.
    sys.stderr.write(prompt)
    sys.stderr.flush()
    line = sys.stdin.readline()
    sys.stderr.write("\n")
    if not line:
        raise CommandError(f"no {what} given")
    return line.rstrip("\r\n")


# --------------------------------------------------------------------------
# Session file
# --------------------------------------------------------------------------


def load_session(path: str, username: str) -> dict[str, Any] | None:
    """The saved session for username, or None when there is none to reuse."""
    try:
        with open(path, encoding="utf-8") as file:
            saved = json.load(file)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        detail = error.strerror if isinstance(error, OSError) else "not a saved session"
        warn(f"ignoring the session file {path}: {detail}")
        return None
    if (
        not isinstance(saved, dict)
        or not isinstance(saved.get("session_id"), str)
        or not saved["session_id"]
        or not isinstance(saved.get("int_account"), int)
    ):
        warn(f"ignoring the session file {path}: not a saved session")
        return None
    if saved.get("username") != username:
        return None
    return saved


def save_session(path: str, username: str, session_id: str, int_account: int) -> None:
    """Write the session atomically to a new file of mode 0600."""
    directory = os.path.dirname(os.path.abspath(path))
    text = json.dumps(
        {"username": username, "session_id": session_id, "int_account": int_account}
    )
    try:
        descriptor, temporary = tempfile.mkstemp(
            prefix=".trevani-session-", dir=directory
        )
    except OSError as error:
        raise CommandError(f"cannot write the session file {path}: {error.strerror}") from None
    try:
        # mkstemp creates the file with mode 0600, whatever the umask.
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except OSError as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise CommandError(f"cannot write the session file {path}: {error.strerror}") from None


def forget_session(path: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


# --------------------------------------------------------------------------
# Output
# --------------------------------------------------------------------------


def display_width(text: str) -> int:
    """Columns text takes on a terminal: wide East Asian characters take two,
    combining marks none."""
    width = 0
    for char in text:
        if unicodedata.combining(char) or unicodedata.category(char) in ("Mn", "Me", "Cf"):
            continue
        width += 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1
    return width


def _pad(text: str, width: int, right: bool) -> str:
    fill = " " * (width - display_width(text))
    return fill + text if right else text + fill


def _cell(value: Any) -> str:
    if value is None:
        return "-"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def format_table(records: list[dict[str, Any]]) -> str:
    rows = [[title for title, _, _ in TABLE_COLUMNS]]
    rows += [[_cell(record.get(key)) for _, key, _ in TABLE_COLUMNS] for record in records]
    widths = [max(display_width(row[i]) for row in rows) for i in range(len(TABLE_COLUMNS))]
    lines = []
    for number, row in enumerate(rows):
        cells = [
            _pad(cell, width, right)
            for cell, width, (_, _, right) in zip(row, widths, TABLE_COLUMNS, strict=True)
        ]
        lines.append("  ".join(cells).rstrip())
        if number == 0:
            lines.append("  ".join("-" * width for width in widths))
    return "\n".join(lines) + "\n"


def format_csv(records: list[dict[str, Any]]) -> str:
    buffer = io.StringIO()
    writer = csv.writer(buffer)
    writer.writerow(RECORD_KEYS)
    for record in records:
        writer.writerow([record.get(key) for key in RECORD_KEYS])
    return buffer.getvalue()


def render(text: str, output_format: str) -> str:
    if output_format == "json":
        return text + "\n"
    records = json.loads(text)
    if output_format == "csv":
        return format_csv(records)
    return format_table(records)


# The portfolio table: title, value, right-aligned. Positions give the
# first five cells; cash and totals lines fill what applies.
PORTFOLIO_COLUMNS = (
    ("Ticker", False),
    ("Company", False),
    ("Quantity", True),
    ("Value", True),
    ("Unrealised P/L", True),
    ("%", True),
    ("Today's P/L", True),
)


def _amount(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}"


def _percent_of(part: float | None, whole: float | None) -> float | None:
    if part is None or not whole:
        return None
    return part / abs(whole) * 100


def portfolio_table(view: Any) -> str:
    """Positions, then the cash lines and a totals line, in aligned columns.

    Money is in the base currency, named once in the header; a cash line
    gives its amount in its own currency, in the quantity column.
    """
    titles = [title for title, _ in PORTFOLIO_COLUMNS]
    titles[3] = f"Value {view.base_currency or ''}".rstrip()
    rows = [titles]
    for p in view.positions:
        rows.append([
            _cell(p.ticker_suffix),
            _cell(p.company),
            _cell(p.quantity),
            _amount(p.value),
            _amount(p.unrealized_pl),
            _amount(p.unrealized_pl_percent),
            _amount(p.today_pl),
        ])
    for cash in view.cash:
        bank = "DEGIRO" if cash.account == "degiro" else cash.account
        rows.append(["Cash", f"{bank}, {_cell(cash.currency)}", _amount(cash.amount), "", "", "", ""])
    totals = view.totals
    rows.append([
        "Total",
        "",
        "",
        _amount(totals.value),
        _amount(totals.unrealized_pl),
        _amount(_percent_of(totals.unrealized_pl, totals.cost)),
        _amount(totals.today_pl),
    ])
    widths = [max(display_width(row[i]) for row in rows) for i in range(len(PORTFOLIO_COLUMNS))]
    lines = []
    for number, row in enumerate(rows):
        cells = [
            _pad(cell, width, right)
            for cell, width, (_, right) in zip(row, widths, PORTFOLIO_COLUMNS, strict=True)
        ]
        lines.append("  ".join(cells).rstrip())
        if number == 0:
            lines.append("  ".join("-" * width for width in widths))
    return "\n".join(lines) + "\n"


def portfolio_csv(view: Any) -> str:
    from trevani.portfolio import Position

    keys = [field.name for field in dataclasses.fields(Position)]
    buffer = io.StringIO()
    writer = csv.writer(buffer)
    writer.writerow(keys)
    for position in view.positions:
        row = position.to_dict()
        writer.writerow([row[key] for key in keys])
    return buffer.getvalue()


def render_portfolio(view: Any, output_format: str) -> str:
    if output_format == "json":
        return json.dumps(view.to_dict()) + "\n"
    if output_format == "csv":
        return portfolio_csv(view)
    return portfolio_table(view)


def write_output(rendered: str, path: str | None) -> None:
    if path is None:
        sys.stdout.write(rendered)
        sys.stdout.flush()
        return
    try:
        with open(path, "w", encoding="utf-8", newline="") as file:
            file.write(rendered)
    except OSError as error:
        raise CommandError(f"cannot write {path}: {error.strerror}") from None


# --------------------------------------------------------------------------
# Progress on stderr
# --------------------------------------------------------------------------


def warn(message: str) -> None:
    print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)


class InAppWait:
    """Tells the user to confirm in the DEGIRO app, then shows the seconds
    waited, updated in place, while stderr is a terminal."""

    def __init__(self, timeout: float, stream: TextIO | None = None) -> None:
        self.timeout = timeout
        self.stream = stream or sys.stderr
        self.started: float | None = None
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def __call__(self) -> None:
        if self.started is not None:
            return
        self.started = time.monotonic()
        self.stream.write(
            f"{PROGRAM}: confirm the sign-in in the DEGIRO app "
            f"(waiting up to {self.timeout:g} s)\n"
        )
        self.stream.flush()
        if _is_terminal(self.stream):
            self._thread = threading.Thread(target=self._tick, name="in-app-wait", daemon=True)
            self._thread.start()

    def _tick(self) -> None:
        while True:
            waited = int(time.monotonic() - (self.started or 0))
            with contextlib.suppress(OSError, ValueError):
                self.stream.write(f"\r\x1b[Kwaited {waited} s")
                self.stream.flush()
            if self._stop.wait(1.0):
                return

    def finish(self) -> None:
        if self._thread is None:
            return
        self._stop.set()
        self._thread.join()
        self._thread = None
        with contextlib.suppress(OSError, ValueError):
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


# --------------------------------------------------------------------------
# Sign-in, holdings, sign-out
# --------------------------------------------------------------------------


def _broker_api() -> tuple[Any, Any, Any, Any]:
    from trevani.broker import AuthenticationMethods, authenticate, logout
    from trevani.brokers import Brokers

    return authenticate, logout, Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD


# Texts of the broker's refusals that the command answers itself.
_CODE_NEEDED = "pass totp_secret or one_time_password"
_SESSION_UNKNOWN = "no longer knows this session"

# The broker's advice names its keywords; the command's user has options.
_ADVICE_FOR_THE_COMMAND = (
    ("pass totp_secret or one_time_password", "pass --totp-secret-env, or run on a terminal to type the code"),
    ("pass a larger timeout", "pass a larger --timeout"),
    ("pass in_app_confirmation", "try again"),
)


def _is_code_request(error: BaseException) -> bool:
    return isinstance(error, ConnectionError) and _CODE_NEEDED in str(error)


class Holdings:
    """One run of ``trevani holdings`` against DEGIRO or the simulated service."""

    def __init__(self, args: argparse.Namespace, secrets: Secrets) -> None:
        self.args = args
        self.secrets = secrets
        self.username: str = args.username
        self._password: str | None = None
        self._totp_secret: str | None = None

    # -- credentials, read when first needed -------------------------------

    def use_password(self, value: str) -> None:
        self.secrets.add(value)
        self._password = value

    def password(self) -> str:
        if self._password is None:
            if self.args.password_env:
                value = read_environment(self.args.password_env, "password")
            else:
                value = read_hidden("DEGIRO password: ", "password")
            self.secrets.add(value)
            self._password = value
        return self._password

    def totp_secret(self) -> str | None:
        if self.args.totp_secret_env and self._totp_secret is None:
            value = read_environment(self.args.totp_secret_env, "TOTP secret")
            self.secrets.add(value)
            self._totp_secret = value
        return self._totp_secret

    def read_code(self) -> str:
        if not has_terminal():
            raise CommandError(
                "DEGIRO asks for the six-digit code of the authenticator app; "
                "run on a terminal to type it, or pass --totp-secret-env"
            )
        code = read_hidden("Six-digit code from the authenticator app: ", "code").strip()
        if not (len(code) == 6 and code.isascii() and code.isdigit()):
            raise CommandError("the code must be six digits")
        self.secrets.add(code)
        return code

    # -- the run -------------------------------------------------------------

    def common_options(self) -> dict[str, Any]:
        options: dict[str, Any] = {}
        if self.args.timeout is not None:
            options["timeout"] = self.args.timeout
        return options

    def sign_in(self) -> Any:
        """A signed-in broker: the saved session, or a full sign-in."""
        authenticate, _, degiro, method = _broker_api()
        path = self.args.session_file
        if path is not None:
            saved = load_session(path, self.username)
            if saved is not None:
                self.secrets.add(saved["session_id"])
                broker = self.resume(saved)
                if broker is not None:
                    return broker
        broker = self.full_sign_in(authenticate, degiro, method)
        if path is not None:
            try:
                session_id = broker.trading_api.connection_storage.session_id
                self.secrets.add(session_id)
                save_session(path, self.username, session_id, int(broker.int_account))
            except BaseException:
                self.sign_out(broker)
                raise
        return broker

    def resume(self, saved: dict[str, Any]) -> Any:
        """The broker on a saved session, or None when DEGIRO forgot it."""
        authenticate, _, degiro, method = _broker_api()
        try:
            return authenticate(
                degiro,
                method,
                session_id=saved["session_id"],
                int_account=saved["int_account"],
                **self.common_options(),
            )
        except ConnectionError as error:
            if _SESSION_UNKNOWN not in str(error):
                raise
        forget_session(self.args.session_file)
        return None

    def full_sign_in(self, authenticate: Any, degiro: Any, method: Any) -> Any:
        credentials: dict[str, Any] = {
            "username": self.username,
            "password": self.password(),
            **self.common_options(),
        }
        if self.args.int_account is not None:
            credentials["int_account"] = self.args.int_account
        secret = self.totp_secret()
        if secret is not None:
            credentials["totp_secret"] = secret
        wait = InAppWait(self.args.in_app_timeout)
        credentials["in_app_confirmation"] = wait
        credentials["in_app_timeout"] = self.args.in_app_timeout
        try:
            try:
                return authenticate(degiro, method, **credentials)
            except ConnectionError as error:
                if secret is not None or not _is_code_request(error):
                    raise
            # DEGIRO wants a code from the authenticator app: ask for it once.
            credentials["one_time_password"] = self.read_code()
            return authenticate(degiro, method, **credentials)
        finally:
            wait.finish()

    def read_holdings(self, broker: Any) -> str:
        text: str = self.read(broker, lambda: broker.get_current_stock_holdings(), "holdings")
        return text

    def read_portfolio(self, broker: Any) -> Any:
        from trevani.portfolio import get_portfolio

        def portfolio() -> Any:
            try:
                return get_portfolio(broker)
            except ConnectionError as error:
                if "did not answer" not in str(error):
                    raise
                # The connector gave no reply: say what became of the request.
                raise CommandError(
                    f"could not read the portfolio: {_what_became_of_the_last_request(broker)}"
                ) from error

        return self.read(broker, portfolio, "portfolio")

    def read(self, broker: Any, reader: Callable[[], _T], what: str) -> _T:
        """reader()'s result; the broker is signed out unless a session file
        keeps the session, and always after a failure."""
        keep_session = self.args.session_file is not None
        try:
            try:
                result = reader()
            except CommandError:
                raise
            except (TypeError, AttributeError, KeyError) as error:
                # The connector answers a refused request with None, which
                # the broker then fails to take apart.
                raise CommandError(
                    f"could not read the {what}: {_what_became_of_the_last_request(broker)}"
                ) from error
            except Exception as error:
                raise CommandError(f"could not read the {what}: {describe(error)}") from error
        except BaseException:
            # Never leave a session open behind a failure.
            self.sign_out(broker)
            if keep_session:
                forget_session(self.args.session_file)
            raise
        if not keep_session:
            self.sign_out(broker)
        return result

    def sign_out(self, broker: Any) -> None:
        _, logout, _, method = _broker_api()
        try:
            logout(broker, method)
        except Exception as error:
            warn(f"sign-out failed: {self.secrets.redact(describe(error))}")


def _what_became_of_the_last_request(broker: Any) -> str:
    """Why DEGIRO's client gave no reply, as far as its HTTP adapter saw."""
    try:
        adapter = broker.trading_api.session_storage.session.get_adapter("https://")
        last = getattr(adapter, "last_status", None)
    except Exception:
        last = None
    if last == "timeout":
        return "DEGIRO did not answer in time: try again later, or pass a larger --timeout"
    if last == "unreachable":
        return "DEGIRO could not be reached: check the network connection and try again"
    if isinstance(last, int) and last in (401, 403):
        return "DEGIRO refused the session: sign in again"
    if isinstance(last, int) and last >= 400:
        return f"DEGIRO answered with HTTP status {last}: try again later"
    return "DEGIRO sent an unexpected reply (--debug shows where)"


def describe(error: BaseException) -> str:
    if isinstance(error, CommandError):
        return str(error)
    text = str(error)
    if isinstance(error, (ConnectionError, ValueError, TypeError)) and text:
        for advice, ours in _ADVICE_FOR_THE_COMMAND:
            text = text.replace(advice, ours)
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


@contextlib.contextmanager
def quiet_connector_logs() -> Iterator[None]:
    """Keep the connector's own log records off stderr, beside our one line."""
    logger = logging.getLogger("degiro_connector")
    saved = (logger.propagate, list(logger.handlers))
    logger.propagate = False
    logger.handlers = [logging.NullHandler()]
    try:
        yield
    finally:
        logger.propagate, logger.handlers = saved[0], saved[1]


def run_command(args: argparse.Namespace, secrets: Secrets) -> None:
    with contextlib.ExitStack() as stack:
        command = Holdings(args, secrets)
        if args.simulated:
            from trevani.testing import simulated_degiro

            service = stack.enter_context(simulated_degiro())
            credentials = service.credentials(with_int_account=False)
            command.username = credentials["username"]
            command.use_password(credentials["password"])
        broker = command.sign_in()
        # Request errors name their URL, which carries the session id.
        with contextlib.suppress(AttributeError):
            secrets.add(broker.trading_api.connection_storage.session_id)
        if args.command == "portfolio":
            rendered = render_portfolio(command.read_portfolio(broker), args.format)
        else:
            rendered = render(command.read_holdings(broker), args.format)
    write_output(rendered, args.output)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_arguments(argv)
    secrets = Secrets()
    try:
        with quiet_connector_logs():
            run_command(args, secrets)
    except BrokenPipeError:
        # The reader of stdout went away (trevani holdings | head): not ours to report.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        # A prompt or a wait may have left the cursor mid-line.
        print(file=sys.stderr)
        warn("interrupted")
        return 130
    except Exception as error:
        if args.debug:
            trace = "".join(traceback.format_exception(error))
            sys.stderr.write(secrets.redact(trace))
        warn(secrets.redact(describe(error)))
        return 1
    return 0


def entry_point() -> None:
    """The console script: exit with main()'s status."""
    try:
        status = main()
    except KeyboardInterrupt:
        print(file=sys.stderr)
        warn("interrupted")
        status = 130
    sys.exit(status)
