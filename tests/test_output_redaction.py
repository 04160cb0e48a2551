"""No password, authenticator secret, code or session id reaches any output
channel: standard output, standard error (the one-line error, the sign-out
warning, the --debug traceback), Python warnings, log records, and the
exception a caller of the package gets, with its whole context chain and the
attributes of each error in it (a request error keeps the request, and its
body holds the password).

One table, one test. The command's rows run its main() in this process
against the simulated service, with a double of the connector's client
(trevani.orlamo's DegiroAPI, looked up at each sign-in) whose action fails,
logs or warns with a text that carries one secret: no real path does that
today, so each row shows that the channel hides what comes through it. The
package's rows run real sign-ins that fail as DEGIRO fails.

A leak is reported by channel and kind of secret, never by its value.
"""

from __future__ import annotations

import dataclasses
import json
import logging
import re
import socket
import time
import types
import warnings
from collections.abc import Callable

import pyotp
import pytest
from trevani.testing import expected_holdings_json, point_connector_at, sample_portfolio, simulated_degiro

import trevani.orlamo as orlamo
from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.cli import main
from trevani.utils import get_exchange_mic_to_suffix_dict

USERNAME = "jdoe"
PASSWORD = "Sim Secret 4711-pw"
TOTP_SECRET = "KRSXG5CTMVRXEZLUKRSXG5CTMVRXEZLU"
# The text that each double's failure, record or warning starts with.
MARKER = "double-failure-5023"
USER = ["--username", USERNAME, "--password-env", "TREVANI_TEST_PW", "--totp-secret-env", "TREVANI_TEST_TOTP"]
METHOD = AuthenticationMethods.USERNAME_PASSWORD
CHANNELS = ("stdout", "stderr", "warnings", "log records", "exception chain")
KINDS = ("password", "TOTP secret", "code", "session id")


@dataclasses.dataclass
class Seen:
    """What one run put on each channel, and the secrets it held."""

    stdout: str = ""
    stderr: str = ""
    warnings: list[str] = dataclasses.field(default_factory=list)
    records: list[str] = dataclasses.field(default_factory=list)
    chain: list[str] = dataclasses.field(default_factory=list)
    secrets: dict[str, set[str]] = dataclasses.field(default_factory=dict)
    status: int | None = None
    double_ran: bool = False
    # The session ids the client held (the service's records show labels).
    session_ids: set[str] = dataclasses.field(default_factory=set)
    # (channel, kind) pairs that are not this package's to keep clean.
    exempt: set[tuple[str, str]] = dataclasses.field(default_factory=set)

    def text(self, channel: str) -> str:
        parts = {
            "stdout": [self.stdout],
            "stderr": [self.stderr],
            "warnings": self.warnings,
            "log records": self.records,
            "exception chain": self.chain,
        }[channel]
        return "\n".join(parts)


def current_codes(secret: str) -> set[str]:
    totp = pyotp.TOTP(secret)
    now = int(time.time())
    return {totp.at(now + step * 30) for step in (-1, 0, 1)}


def shows(secret: str, text: str) -> bool:
    if secret.isdigit():  # a code: six digits that are not part of a longer number
        return re.search(rf"(?<!\d){secret}(?!\d)", text) is not None
    return secret in text or secret.lower() in text


def leaks(seen: Seen) -> list[tuple[str, str]]:
    return [
        (channel, kind)
        for channel in CHANNELS
        for kind, values in seen.secrets.items()
        if (channel, kind) not in seen.exempt
        and any(value and shows(value, seen.text(channel)) for value in values)
    ]


def chain_texts(error: BaseException | None) -> list[str]:
    """The texts of an exception, of every exception in its context chain,
    and of everything their attributes hold (a request and its body, a
    response and its text), a few levels deep. Tracebacks are left out."""
    texts: list[str] = []
    visited: set[int] = set()

    def walk(value: object, depth: int) -> None:
        if value is None or depth > 8 or id(value) in visited:
            return
        visited.add(id(value))
        if isinstance(value, str):
            texts.append(value)
        elif isinstance(value, (bytes, bytearray)):
            texts.append(bytes(value).decode("utf-8", "replace"))
        elif isinstance(value, (bool, int, float, types.ModuleType, type, types.FunctionType,
                                types.MethodType, types.BuiltinFunctionType, types.TracebackType)):
            return
        elif isinstance(value, dict):
            for key, item in value.items():
                walk(key, depth + 1)
                walk(item, depth + 1)
        elif isinstance(value, (list, tuple, set, frozenset)):
            for item in value:
                walk(item, depth + 1)
        else:
            try:
                texts.append(repr(value))
            except Exception:
                pass
            if isinstance(value, BaseException):
                # An error, wherever it is found, is looked into as deep as the first.
                texts.append(str(value))
                depth = 0
                walk(value.args, depth + 1)
                walk(value.__context__, 0)
                walk(value.__cause__, 0)
            attributes = getattr(value, "__dict__", None)
            if isinstance(attributes, dict):
                walk(attributes, depth + 1)

    walk(error, 0)
    return texts


@pytest.fixture(autouse=True)
def quick_polls(monkeypatch):
    """The app is asked again after a moment, not after five seconds."""
    import trevani._signin as signin

    monkeypatch.setattr(signin, "IN_APP_POLL_SECONDS", 0.02)


# ------------------------------------------------------------ the command's rows


def secret_value(kind: str, api: object) -> str:
    if kind == "password":
        return PASSWORD
    if kind == "TOTP secret":
        return TOTP_SECRET
    if kind == "code":
        return pyotp.TOTP(TOTP_SECRET).now()
    return str(api.connection_storage.session_id)  # type: ignore[attr-defined]


def fails(kind: str, api: object, seen: Seen) -> None:
    """An error carrying the secret, with another carrying it as its context."""
    secret = secret_value(kind, api)
    seen.double_ran = True
    try:
        raise LookupError(f"{MARKER} while asking for {secret}")
    except LookupError:
        raise ConnectionError(f"{MARKER}: {secret} refused")


def logs_as_connector(kind: str, api: object, seen: Seen) -> None:
    seen.double_ran = True
    logging.getLogger("degiro_connector.trading.actions").critical("%s: %s", MARKER, secret_value(kind, api))


def logs_as_other_library(kind: str, api: object, seen: Seen) -> None:
    seen.double_ran = True
    logging.getLogger("urllib3.connectionpool").warning("%s: %s", MARKER, secret_value(kind, api))


def warns(kind: str, api: object, seen: Seen) -> None:
    seen.double_ran = True
    warnings.warn(f"{MARKER}: {secret_value(kind, api)}", UserWarning, stacklevel=2)


def client_double(action: str, behaviour: Callable[[str, object, Seen], None], kind: str, seen: Seen) -> type:
    """The connector's client with one action that first behaves so, then
    (unless that raised) does its real work."""
    from degiro_connector.trading.api import API

    class Client(API):  # type: ignore[misc]
        def __init__(self, *args: object, **kwargs: object) -> None:
            super().__init__(*args, **kwargs)
            real = getattr(self, action)

            def instead(*call_args: object, **call_kwargs: object) -> object:
                seen.session_ids.add(str(self.connection_storage.session_id))
                behaviour(kind, self, seen)
                return real(*call_args, **call_kwargs)

            # The connector sets its actions on the instance.
            setattr(self, action, instead)

    return Client


@dataclasses.dataclass(frozen=True)
class CommandRow:
    """The command with a double whose action behaves so, with the
    channel that shows the double's text and the exit status."""

    action: str | None
    behaviour: Callable[[str, object, Seen], None] | None
    channel: str
    status: int
    expect: tuple[str, ...]
    debug: bool = False


COMMAND_ROWS = {
    "stdout: the holdings": CommandRow(None, None, "stdout", 0, ()),
    "stderr: the one-line error": CommandRow("get_update", fails, "stderr", 1,
                                            ("trevani: could not read the holdings: " + MARKER,)),
    "stderr: the --debug traceback": CommandRow("get_update", fails, "stderr", 1,
                                               ("Traceback (most recent call last)", "LookupError: " + MARKER),
                                               debug=True),
    "stderr: the sign-out warning": CommandRow("logout", fails, "stderr", 0,
                                              ("trevani: sign-out failed: " + MARKER,)),
    "log records: the connector's": CommandRow("get_update", logs_as_connector, "log records", 0, ()),
    "log records: another library's": CommandRow("get_update", logs_as_other_library, "log records", 0, (MARKER,)),
    "warnings: Python warnings": CommandRow("get_update", warns, "warnings", 0, (MARKER,)),
}

# Channels that let a secret through today: (row, kind) -> why.
COMMAND_GAPS: dict[tuple[str, str], str] = {}


def run_command(row: CommandRow, kind: str, monkeypatch, capsys, caplog) -> Seen:
    seen = Seen()
    monkeypatch.setenv("TREVANI_TEST_PW", PASSWORD)
    monkeypatch.setenv("TREVANI_TEST_TOTP", TOTP_SECRET)
    caplog.set_level(logging.WARNING)  # what logging's last resort would print
    # No session file: the command signs out at the end, as the sign-out row needs.
    argv = ["holdings", *USER, "--format", "json", "--no-session-file"] + (["--debug"] if row.debug else [])
    with simulated_degiro(password=PASSWORD, totp_secret=TOTP_SECRET) as service:
        if row.action is not None:
            monkeypatch.setattr(orlamo, "DegiroAPI", client_double(row.action, row.behaviour, kind, seen))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            seen.status = main(argv)
    captured = capsys.readouterr()
    seen.stdout, seen.stderr = captured.out, captured.err
    seen.warnings = [str(w.message) for w in caught]
    seen.records = [record.getMessage() for record in caplog.records]
    seen.secrets = {
        "password": {PASSWORD},
        "TOTP secret": {TOTP_SECRET},
        "code": current_codes(TOTP_SECRET),
        "session id": seen.session_ids - {"None"},
    }
    if row.action is not None:
        assert seen.secrets["session id"], "the double saw no session id"
    return seen


# ------------------------------------------------------------ the package's rows


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def sign_in(service, **kwargs):
    return authenticate(Brokers.DEGIRO, METHOD, **{**service.credentials(with_int_account=False), **kwargs})


def stalled_login(service):
    sign_in(service, timeout=0.3)


def stalled_code(service):
    sign_in(service, timeout=0.3, one_time_password=pyotp.TOTP(TOTP_SECRET).now())


def stalled_app_poll(service):
    sign_in(service, timeout=0.3, in_app_confirmation=lambda: None)


def unreachable(service):
    point_connector_at(f"http://127.0.0.1:{free_port()}")  # the service's exit restores the URLs
    sign_in(service, timeout=5, totp_secret=TOTP_SECRET)


def plain_sign_in_unreachable(service):
    point_connector_at(f"http://127.0.0.1:{free_port()}")
    sign_in(service)


def refused_code(service):
    code = pyotp.TOTP(TOTP_SECRET).now()
    sign_in(service, one_time_password="000000" if code != "000000" else "111111")


def plain_sign_in_refused(service):
    sign_in(service, password="Wrong " + PASSWORD)


def expired_session(service):
    broker = sign_in(service, totp_secret=TOTP_SECRET, int_account=service.int_account)
    service.expire_sessions()
    authenticate(Brokers.DEGIRO, METHOD, session_id=broker.trading_api.connection_storage.session_id)


def signs_in_reads_and_signs_out(service):
    broker = sign_in(service, totp_secret=TOTP_SECRET)
    json.loads(broker.get_current_stock_holdings())
    logout(broker, METHOD)


@dataclasses.dataclass(frozen=True)
class PackageRow:
    """A sign-in through the package against a service with these knobs;
    the channel that shows its outcome and the text it shows."""

    flow: Callable[..., None]
    knobs: dict
    channel: str
    expect: str


PACKAGE_ROWS = {
    "exception chain: stalled sign-in": PackageRow(
        stalled_login, {"stalled": ["login"]}, "exception chain", "did not answer within 0.3 seconds"),
    "exception chain: stalled code": PackageRow(
        stalled_code, {"stalled": ["login_totp"], "totp_secret": TOTP_SECRET}, "exception chain",
        "did not answer within 0.3 seconds"),
    "exception chain: stalled app poll": PackageRow(
        stalled_app_poll, {"stalled": ["login_in_app"], "in_app": True}, "exception chain",
        "did not answer within 0.3 seconds"),
    "exception chain: unreachable": PackageRow(
        unreachable, {"totp_secret": TOTP_SECRET}, "exception chain", "could not be reached"),
    "exception chain: refused code": PackageRow(
        refused_code, {"totp_secret": TOTP_SECRET}, "exception chain", "refused the user name, password or code"),
    "exception chain: plain sign-in refused": PackageRow(
        plain_sign_in_refused, {}, "exception chain", "refused the user name or password"),
    "exception chain: plain sign-in unreachable": PackageRow(
        plain_sign_in_unreachable, {}, "exception chain", "Failed to authenticate with Degiro API: "),
    "exception chain: expired saved session": PackageRow(
        expired_session, {"totp_secret": TOTP_SECRET}, "exception chain", "no longer knows this session_id"),
    "log records: a sign-in with a code": PackageRow(
        # urllib3's record of each request shows that records of every level were kept.
        signs_in_reads_and_signs_out, {"totp_secret": TOTP_SECRET}, "log records", "/login/secure/login/totp"),
}

# Rows that let a secret through today -> why.
PACKAGE_GAPS: dict[str, str] = {}


def run_package(row: PackageRow, capsys, caplog) -> Seen:
    seen = Seen()
    caplog.set_level(logging.DEBUG)  # a caller may log everything
    error: BaseException | None = None
    with simulated_degiro(password=PASSWORD, **row.knobs) as service:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                row.flow(service)
            except Exception as raised:
                error = raised
        saved_sessions = {r.query.get("sessionId") for r in service.received if r.endpoint == "client_details"}
    captured = capsys.readouterr()
    seen.stdout, seen.stderr = captured.out, captured.err
    seen.warnings = [str(w.message) for w in caught]
    seen.records = [record.getMessage() for record in caplog.records]
    seen.chain = chain_texts(error)
    seen.status = 1 if error is not None else 0
    seen.secrets = {
        "password": {PASSWORD},
        "TOTP secret": {TOTP_SECRET},
        "code": current_codes(TOTP_SECRET),
    }
    if row.flow is expired_session:
        # The package's own errors never name a saved session id; the
        # connector's log records do, which is the connector's affair.
        seen.secrets["session id"] = saved_sessions - {None}
        seen.exempt = {("log records", "session id")}
    return seen


# ------------------------------------------------------------ the table


def table():
    rows = []
    for name in COMMAND_ROWS:
        kinds = ("all",) if name.startswith("stdout") else KINDS
        for kind in kinds:
            reason = COMMAND_GAPS.get((name, kind))
            marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
            rows.append(pytest.param("command", name, kind, marks=marks, id=f"command, {name}, {kind}"))
    for name in PACKAGE_ROWS:
        reason = PACKAGE_GAPS.get(name)
        marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
        rows.append(pytest.param("package", name, "all", marks=marks, id=f"package, {name}"))
    return rows


@pytest.mark.parametrize("side, name, kind", table())
def test_no_secret_reaches_any_channel(side, name, kind, monkeypatch, capsys, caplog):
    if side == "command":
        row = COMMAND_ROWS[name]
        seen = run_command(row, "password" if kind == "all" else kind, monkeypatch, capsys, caplog)
        assert seen.status == row.status
        assert seen.double_ran == (row.action is not None)
        if seen.status == 0:
            expected = expected_holdings_json(sample_portfolio(), get_exchange_mic_to_suffix_dict()) + "\n"
            same = seen.stdout == expected
            assert same, "stdout holds more than the holdings"
        else:
            assert seen.stdout == ""
    else:
        row = PACKAGE_ROWS[name]
        seen = run_package(row, capsys, caplog)
        assert seen.stdout == "" and seen.stderr == ""
    # The channel did carry the text that held the secret (or the outcome).
    text = seen.text(row.channel)
    expect = row.expect if isinstance(row.expect, tuple) else (row.expect,)
    missing = [part for part in expect if part not in text]
    assert missing == [], f"{row.channel} does not show what the run put there"
    assert leaks(seen) == []
