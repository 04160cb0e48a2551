"""Signing in, shared by every subcommand: the credentials read when first
needed, a saved session reused, the code of the authenticator app asked
for, the in-app confirmation awaited; the sign-out after the subcommand's
read, and the description of a failure in one line."""

from __future__ import annotations

import argparse
import base64
import binascii
import contextlib
import os
from collections.abc import Callable, Iterator
from typing import Any, TypeVar

from trevani.cli.errors import CommandError, warn
from trevani.cli.in_app_wait import InAppWait
from trevani.cli.secrets import Secrets, has_terminal, read_environment, read_hidden
from trevani.cli.options import PASSWORD_VARIABLE, TOTP_SECRET_VARIABLE
from trevani.cli.render import check_output_writable
from trevani.cli.session_file import (
    check_writable,
    default_path,
    forget_session,
    load_saved,
    locked,
    prepare_default,
    save_session,
)

_T = TypeVar("_T")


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


def _is_expired_session(error: BaseException) -> bool:
    return isinstance(error, ConnectionError) and _SESSION_UNKNOWN in str(error)


def is_base32(text: str) -> bool:
    """Whether text is a base32 secret as authenticator apps show one
    (spaces and lower case allowed, padding optional)."""
    compact = "".join(text.split()).upper()
    if not compact:
        return False
    try:
        base64.b32decode(compact + "=" * (-len(compact) % 8))
    except (binascii.Error, ValueError):
        return False
    return True


class SignIn:
    """The sign-in of one run of the command, against DEGIRO or the simulated
    service, and the sign-out after it."""

    def __init__(self, args: argparse.Namespace, secrets: Secrets) -> None:
        self.args = args
        self.secrets = secrets
        self.username: str = args.username
        self._password: str | None = None
        self._totp_secret: str | None = None
        # The session file of this run, once prepare() has settled it.
        self.session_path: str | None = None
        # Whether the session file records this run's session, which then
        # stays open when the run succeeds.
        self.keeps_session = False
        self._signed_out: set[int] = set()

    # -- before any sign-in ------------------------------------------------

    def prepare(self) -> None:
        """Settle the session file and check that it and --output can be
        written, before anyone confirms a sign-in for nothing."""
        args = self.args
        if args.session_file is not None:
            check_writable(args.session_file)
            self.session_path = args.session_file
        elif not args.no_session_file and not args.simulated:
            # The simulated service lives for this run only: nothing to keep.
            path = default_path()
            if prepare_default(path):
                self.session_path = path
        check_output_writable(args.output)

    # -- credentials, read when first needed -------------------------------

    def use_password(self, value: str) -> None:
        self.secrets.add(value)
        self._password = value

    def password(self) -> str:
        if self._password is None:
            if self.args.password_env:
                value = read_environment(self.args.password_env, "password")
            elif os.environ.get(PASSWORD_VARIABLE):
                value = read_environment(PASSWORD_VARIABLE, "password")
            else:
                value = read_hidden("DEGIRO password: ", "password")
            self.secrets.add(value)
            self._password = value
        return self._password

    def totp_secret(self) -> str | None:
        if self._totp_secret is None and not self.args.simulated:
            name = self.args.totp_secret_env
            if not name and os.environ.get(TOTP_SECRET_VARIABLE):
                name = TOTP_SECRET_VARIABLE
            if name:
                value = read_environment(name, "TOTP secret")
                self.secrets.add(value)
                if not is_base32(value):
                    raise CommandError(
                        f"the environment variable {name} holds no base32 secret of an "
                        "authenticator app"
                    )
                self._totp_secret = value
        return self._totp_secret

    def read_code(self) -> str:
        if not has_terminal():
            raise CommandError(
                "DEGIRO asks for the six-digit code of the authenticator app; "
                f"run on a terminal to type it, or pass --totp-secret-env (or set "
                f"{TOTP_SECRET_VARIABLE})"
            )
        code = read_hidden("Six-digit code from the authenticator app: ", "code").strip()
        self.secrets.add(code)
        if not (len(code) == 6 and code.isascii() and code.isdigit()):
            raise CommandError("the code must be six digits")
        return code

    # -- the run -------------------------------------------------------------

    def common_options(self) -> dict[str, Any]:
        options: dict[str, Any] = {}
        if self.args.timeout is not None:
            options["timeout"] = self.args.timeout
        return options

    def sign_in(self) -> Any:
        """A signed-in broker: the saved session, or a full sign-in. Runs on
        one session file take turns, so that they share one session."""
        authenticate, _, degiro, method = _broker_api()
        path = self.session_path
        if path is None:
            return self.full_sign_in(authenticate, degiro, method)
        with locked(path):
            saved = load_saved(path)
            other_user = None
            if saved is not None:
                self.secrets.add(saved["session_id"])
                if saved["username"] == self.username:
                    broker = self.resume(saved)
                    if broker is not None:
                        self.keeps_session = True
                        return broker
                else:
                    other_user = saved
            broker = self.full_sign_in(authenticate, degiro, method)
            try:
                session_id = broker.trading_api.connection_storage.session_id
                self.secrets.add(session_id)
                if other_user is not None:
                    # Replaced below: end it rather than leave it open unrecorded.
                    self.end_saved_session(other_user)
                try:
                    save_session(path, self.username, session_id, int(broker.int_account))
                except CommandError as error:
                    warn(f"{error}; the session ends with this run")
                else:
                    self.keeps_session = True
            except BaseException:
                self.sign_out(broker)
                raise
            return broker

    def _resume(self, saved: dict[str, Any]) -> Any:
        authenticate, _, degiro, method = _broker_api()
        return authenticate(
            degiro,
            method,
            session_id=saved["session_id"],
            int_account=saved["int_account"],
            **self.common_options(),
        )

    def resume(self, saved: dict[str, Any]) -> Any:
        """The broker on a saved session, or None when DEGIRO forgot it."""
        try:
            return self._resume(saved)
        except ConnectionError as error:
            if not _is_expired_session(error):
                raise
        if self.session_path is not None:
            forget_session(self.session_path)
        return None

    def end_saved_session(self, saved: dict[str, Any]) -> None:
        """Sign out the session that the file keeps for another user name,
        best effort."""
        try:
            broker = self._resume(saved)
        except ConnectionError as error:
            if not _is_expired_session(error):
                warn(
                    "could not end the saved session of another user name: "
                    f"{self.secrets.redact(describe(error))}"
                )
            return
        self.sign_out(broker)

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
        """reader(broker)'s result; the broker is signed out unless the
        session file keeps the session, and always after a failure."""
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
            self.sign_out_after_failure(broker)
            raise
        if not self.keeps_session:
            self.sign_out(broker)
        return result

    def sign_out_after_failure(self, broker: Any) -> None:
        """Never leave a session open behind a failure or an interruption;
        the session file no longer records a session then."""
        self.sign_out(broker)
        if self.keeps_session and self.session_path is not None:
            forget_session(self.session_path)
            self.keeps_session = False

    def sign_out(self, broker: Any) -> None:
        """End the broker's session once, best effort, within the request's
        deadline; a sign-out DEGIRO did not confirm is a warning."""
        if id(broker) in self._signed_out:
            return
        self._signed_out.add(id(broker))
        try:
            # The connector's logout answers True, or None when it failed.
            ended = broker.trading_api.logout()
        except Exception as error:
            warn(f"sign-out failed: {self.secrets.redact(describe(error))}")
            return
        if ended is not True:
            warn(
                "sign-out failed: DEGIRO did not confirm it "
                f"({what_became_of_the_last_request(broker)})"
            )


class Session:
    """A signed-in broker, handed to a subcommand's run."""

    def __init__(self, sign_in: SignIn, broker: Any) -> None:
        self._sign_in = sign_in
        self.broker = broker

    def read(self, reader: Callable[[Any], _T], what: str) -> _T:
        """reader(broker)'s result, read once. The broker is signed out after
        it unless the session file keeps the session, and always after a
        failure. A failure becomes a CommandError "could not read the
        {what}: ..." unless it is one already."""
        return self._sign_in.read(self.broker, reader, what)


@contextlib.contextmanager
def signed_in(args: argparse.Namespace, secrets: Secrets) -> Iterator[Session]:
    """A session signed in with the command's options; with --simulated, on
    a simulated service started here and stopped at the end. Whatever ends
    the body after the sign-in (a failure, Ctrl-C), the session is signed
    out before it goes on; after a body that succeeds, too, unless the
    session file keeps it."""
    with contextlib.ExitStack() as stack:
        sign_in = SignIn(args, secrets)
        sign_in.prepare()
        if args.simulated:
            from trevani.testing import simulated_degiro

            service: Any = stack.enter_context(simulated_degiro())
            credentials = service.credentials(with_int_account=False)
            sign_in.username = credentials["username"]
            sign_in.use_password(credentials["password"])
        broker = sign_in.sign_in()
        try:
            # Request errors name their URL, which carries the session id.
            with contextlib.suppress(AttributeError):
                secrets.add(broker.trading_api.connection_storage.session_id)
            yield Session(sign_in, broker)
        except BaseException:
            sign_in.sign_out_after_failure(broker)
            raise
        if not sign_in.keeps_session:
            sign_in.sign_out(broker)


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
