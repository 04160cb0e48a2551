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
from trevani import errors
from trevani.cli.options import (
    DEFAULT_TIMEOUT,
    PASSWORD_VARIABLE,
    TOTP_SECRET_VARIABLE,
    seconds_text,
)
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

# The years of history of the sample account that --simulated signs in to.
SIMULATED_HISTORY_YEARS = 5


def _broker_api() -> tuple[Any, Any, Any, Any]:
    from trevani.broker import AuthenticationMethods, authenticate, logout
    from trevani.brokers import Brokers

    return authenticate, logout, Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD


# What a sign-in says when it fails, before what DEGIRO answered.
SIGN_IN_FAILED = "Failed to authenticate with Degiro API: "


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
        # A subcommand that writes files of its own checks them itself.
        check = getattr(args.subcommand, "check_output", None)
        if check is not None:
            check(args)
        else:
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
            raise CommandError(CODE_ADVICE)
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
        one session file take turns, so that they share one session. A
        refusal whose advice names the API's keywords is said again in
        terms of the command's options."""
        try:
            return self._sign_in()
        except (
            errors.NoAnswer,
            errors.CodeRequired,
            errors.InAppConfirmationRequired,
            errors.SessionExpired,
        ) as error:
            raise CommandError(
                SIGN_IN_FAILED
                + describe(
                    error,
                    timeout=self.args.timeout or DEFAULT_TIMEOUT,
                    in_app_timeout=self.args.in_app_timeout,
                )
            ) from error

    def _sign_in(self) -> Any:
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
        except errors.SessionExpired:
            pass
        if self.session_path is not None:
            forget_session(self.session_path)
        return None

    def end_saved_session(self, saved: dict[str, Any]) -> None:
        """Sign out the session that the file keeps for another user name,
        best effort."""
        try:
            broker = self._resume(saved)
        except errors.SessionExpired:
            return  # nothing left to end
        except ConnectionError as error:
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
            except errors.CodeRequired:
                if secret is not None:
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

    def end_after_failure(self) -> None:
        """Sign out after a failure past the read (the output could not be
        written): the session is ended and the file records none, unless
        it was signed out already."""
        self._sign_in.sign_out_after_failure(self.broker)


class _NoSignIn:
    """What Session.read needs of a sign-in, for a run that reads files only."""

    def read(self, broker: Any, reader: Callable[[Any], _T], what: str) -> _T:
        try:
            return reader(broker)
        except CommandError:
            raise
        except Exception as error:
            raise CommandError(f"could not read the {what}: {describe(error)}") from None


def without_sign_in() -> Session:
    """A Session for a run that reads DEGIRO's exported files: its reader gets
    no broker (None), nothing is signed in or out."""
    return Session(_NoSignIn(), None)  # type: ignore[arg-type]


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

            # The sample account with its history; the service runs on
            # loopback in this process only, so its requests need no pacing.
            service: Any = stack.enter_context(
                simulated_degiro(history_years=SIMULATED_HISTORY_YEARS, paced=False)
            )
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


def _last_status(broker: Any) -> object:
    """What the client's HTTP adapter saw of the last request: an HTTP
    status, "timeout", "unreachable", or None."""
    try:
        adapter = broker.trading_api.session_storage.session.get_adapter("https://")
        return getattr(adapter, "last_status", None)
    except Exception:
        return None


def last_request_failed(broker: Any) -> bool:
    """Whether the client's last request got no usable answer."""
    last = _last_status(broker)
    return last in ("timeout", "unreachable") or (isinstance(last, int) and last >= 400)


def what_became_of_the_last_request(broker: Any) -> str:
    """Why DEGIRO's client gave no reply, as far as its HTTP adapter saw."""
    last = _last_status(broker)
    if last == "timeout":
        return "DEGIRO did not answer in time: try again later, or pass a larger --timeout"
    if last == "unreachable":
        return "DEGIRO could not be reached: check the network connection and try again"
    if isinstance(last, int) and last in (401, 403):
        return "DEGIRO refused the session: sign in again"
    if isinstance(last, int) and last >= 400:
        return f"DEGIRO answered with HTTP status {last}: try again later"
    return "DEGIRO sent an unexpected reply (--debug shows where)"


CODE_ADVICE = (
    "DEGIRO asks for the six-digit code of the authenticator app; run on a terminal "
    f"to type it, or pass --totp-secret-env (or set {TOTP_SECRET_VARIABLE})"
)


def describe(
    error: BaseException,
    timeout: float | None = None,
    in_app_timeout: float | None = None,
) -> str:
    """A failure in one line, in the command's terms: the classes of
    trevani.errors whose own advice names the API's keywords are told by
    their type, with the timeouts when given."""
    if isinstance(error, CommandError):
        return str(error)
    if isinstance(error, errors.NoAnswer):
        within = f"within {seconds_text(timeout)}" if timeout else "in time"
        request = getattr(error, "request", None)  # the history's window, where it stalled
        at = f" for {request}" if isinstance(request, str) else ""
        return f"DEGIRO did not answer {within}{at}: try again later, or pass a larger --timeout"
    if isinstance(error, errors.CodeRequired):
        return CODE_ADVICE
    if isinstance(error, errors.InAppConfirmationRequired):
        within = f"within {seconds_text(in_app_timeout)}" if in_app_timeout else "in time"
        return (
            f"the sign-in was not confirmed in the DEGIRO app {within}: run again and "
            "confirm it in the app, or pass a larger --in-app-timeout"
        )
    if isinstance(error, errors.SessionExpired):
        return "DEGIRO no longer knows the session: run again to sign in afresh"
    text = str(error)
    if isinstance(error, (ConnectionError, ValueError, TypeError)) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
