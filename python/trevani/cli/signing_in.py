"""Signing in, shared by every subcommand: the credentials read when first
needed, a saved session reused, the code of the authenticator app asked
for, the in-app confirmation awaited; the sign-out after the subcommand's
read, and the description of a failure in one line."""

from __future__ import annotations

import argparse
import contextlib
from collections.abc import Callable, Iterator
from typing import Any, TypeVar

from trevani.cli.errors import CommandError, warn
from trevani.cli.in_app_wait import InAppWait
from trevani.cli.secrets import Secrets, has_terminal, read_environment, read_hidden
from trevani.cli.session_file import forget_session, load_session, save_session

_T = TypeVar("_T")

# The years of history of the sample account that --simulated signs in to.
SIMULATED_HISTORY_YEARS = 5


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


class SignIn:
    """The sign-in of one run of the command, against DEGIRO or the simulated
    service, and the sign-out after it."""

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

    def read(self, broker: Any, reader: Callable[[Any], _T], what: str) -> _T:
        """reader(broker)'s result; the broker is signed out unless a session
        file keeps the session, and always after a failure."""
        keep_session = self.args.session_file is not None
        try:
            try:
                result = reader(broker)
            except CommandError:
                raise
            except (TypeError, AttributeError, KeyError) as error:
                # The connector answers a refused request with None, which
                # the broker then fails to take apart.
                raise CommandError(
                    f"could not read the {what}: {what_became_of_the_last_request(broker)}"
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


class Session:
    """A signed-in broker, handed to a subcommand's run."""

    def __init__(self, sign_in: SignIn, broker: Any) -> None:
        self._sign_in = sign_in
        self.broker = broker

    def read(self, reader: Callable[[Any], _T], what: str) -> _T:
        """reader(broker)'s result, read once. The broker is signed out after
        it unless --session-file keeps the session, and always after a
        failure. A failure becomes a CommandError "could not read the
        {what}: ..." unless it is one already."""
        return self._sign_in.read(self.broker, reader, what)


@contextlib.contextmanager
def signed_in(args: argparse.Namespace, secrets: Secrets) -> Iterator[Session]:
    """A session signed in with the command's options; with --simulated, on
    a simulated service started here and stopped at the end."""
    with contextlib.ExitStack() as stack:
        sign_in = SignIn(args, secrets)
        if args.simulated:
            from trevani.testing import simulated_degiro

            # The sample account with its history; the service runs on
            # loopback in this process only, so its requests need no pacing.
            service: Any = stack.enter_context(
                simulated_degiro(history_years=SIMULATED_HISTORY_YEARS, paced=False)
            )
            credentials = service.credentials(with_int_account=False)
            sign_in.username = credentials["username"]
            sign_in.use_password(credentials["password"])
        broker = sign_in.sign_in()
        # Request errors name their URL, which carries the session id.
        with contextlib.suppress(AttributeError):
            secrets.add(broker.trading_api.connection_storage.session_id)
        yield Session(sign_in, broker)


def what_became_of_the_last_request(broker: Any) -> str:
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
