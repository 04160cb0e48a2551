"""Signing in to DEGIRO beyond a user name and a password.

trevani.orlamo imports this module when it needs it, without binding a name:

- ``prepare_client(api)`` gives a connector client a deadline for each
  request, on every thread's session of the client, keeps what DEGIRO
  answered to the last sign-in, so that ``refusal_advice(api)`` can add what
  to do to a refused sign-in, and keeps session ids out of the connector's
  and urllib3's log records;
- ``authenticate(broker, kwargs)`` signs a broker in once with an
  authenticator code, a confirmation in the DEGIRO app, a saved session or a
  timeout of the caller's choosing, raises the classes of ``trevani.errors``,
  and logs out a session DEGIRO gave when anything fails after the login;
- ``hide_request_secrets(error)`` replaces the secrets in the request body
  that a refused connect()'s error keeps (the password, a code), in the
  whole chain of that error, before the error leaves trevani;
- ``clear_secret_frames(error)`` drops the locals of the connector's
  finished frames in error's tracebacks, for any error that ends the plain
  sign-in's connect() (Ctrl-C too);
- ``failure_class(api)`` gives the error class for a call of a signed-in
  client that failed (NoAnswer, SessionExpired or ConnectionError), for the
  portfolio view.

The package, one module per concern:

    __init__    the sign-in flows (password, code, app, saved session) and
                what trevani.orlamo calls
    keywords    the sign-in keywords' values, checked before any request
    refusals    DEGIRO's login replies: the kind of refusal, its advice and
                its error class
    deadlines   one deadline per request, and what became of the last one
    redaction   the secrets of the request bodies that an error keeps
    frames      the locals of the frames that a refused sign-in's
                traceback keeps

The login requests go through the client's own ``requests`` session and the
connector's URL constants, read at each call, with the connector's JSON
payload fields. The password, the authenticator secret, the codes, DEGIRO's
in-app token and the session id are held in ``trevani.secret.Secret``
wrappers from the moment they arrive, and unwrapped only in the expression
that builds a request body (or hands the session id to the connector), so no
local variable of this module holds one in plain text when an exception
leaves it. Nothing here logs, and no exception text carries a secret.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Mapping, MutableMapping
from typing import Any

import requests

from trevani import errors
from trevani._signin.deadlines import _adapter, _DegiroAdapter, _mount
from trevani._signin.frames import clear_secret_frames
from trevani._signin.keywords import _checked_seconds, _given, _int_account, _one_time_password, _totp_secret
from trevani._signin.redaction import hide_request_bodies
from trevani._signin.refusals import _advice, _classify, _refused, _reply_json, _urls
from trevani.secret import Secret, install_log_filter, remember_session_id

__all__ = [
    "DEFAULT_IN_APP_TIMEOUT",
    "DEFAULT_TIMEOUT",
    "IN_APP_POLL_SECONDS",
    "MAX_IN_APP_TIMEOUT",
    "MAX_TIMEOUT",
    "authenticate",
    "clear_secret_frames",
    "failure_class",
    "hide_request_secrets",
    "prepare_client",
    "refusal_advice",
]

DEFAULT_TIMEOUT = 30.0
DEFAULT_IN_APP_TIMEOUT = 120.0
# The largest timeouts a caller may ask for: one day per request, one hour
# for a confirmation in the app.
MAX_TIMEOUT = 86_400.0
MAX_IN_APP_TIMEOUT = 3_600.0
# Seconds between two questions to DEGIRO whether the app confirmed the sign-in.
IN_APP_POLL_SECONDS = 5.0
# The sign-in keywords that carry a secret.
_SECRET_KEYWORDS = ("password", "totp_secret", "one_time_password", "session_id")


def prepare_client(api: Any) -> None:
    """Give a connector client the default deadline on each of its requests,
    and keep session ids out of the connector's log records."""
    _mount(api, DEFAULT_TIMEOUT)
    install_log_filter()


def refusal_advice(api: Any) -> str | None:
    """What to do after the client's connect() was refused, or None."""
    adapter = api.session_storage.session.get_adapter(_urls().LOGIN)
    if not isinstance(adapter, _DegiroAdapter):
        return None
    kind = adapter.login_refusal
    if kind is None or kind == "no_session":
        return None
    return _advice(kind, timeout=adapter.timeout)


def hide_request_secrets(error: BaseException) -> None:
    """Before a refused sign-in's error leaves trevani: the secrets of the
    request bodies that the errors of its chain keep are replaced, and the
    finished frames of the connector (and what it called) that its
    tracebacks keep drop their locals. The types, texts, chain and
    traceback entries of the errors stay as they are."""
    hide_request_bodies(error)
    clear_secret_frames(error)


def failure_class(api: Any) -> type[ConnectionError]:
    """The error class for a call of a signed-in client that gave None:
    NoAnswer after a timeout, SessionExpired after HTTP 401 or 403, else
    ConnectionError. Only a connector client is asked (never a double)."""
    from degiro_connector.trading.api import API  # type: ignore[import-untyped]

    if not isinstance(api, API):
        return ConnectionError
    adapter = _adapter(api)
    last = adapter.last_status if adapter is not None else None
    if last == "timeout":
        return errors.NoAnswer
    if last in (401, 403):
        return errors.SessionExpired
    return ConnectionError


# --------------------------------------------------------------------------
# Checking the keywords, before any request
# --------------------------------------------------------------------------


class _Request:
    """The checked sign-in keywords; the secrets among them wrapped."""

    def __init__(self, kwargs: Mapping[str, Any]) -> None:
        username = kwargs.get("username")
        if username is not None and not isinstance(username, str):
            raise TypeError("username must be text: the DEGIRO user name")
        self.username: str | None = username
        self.password: Secret[Any] | None = kwargs.get("password")
        self.int_account = _int_account(kwargs.get("int_account"))
        self.timeout = (
            _checked_seconds(kwargs["timeout"], "timeout", MAX_TIMEOUT, "one day")
            if _given(kwargs, "timeout")
            else DEFAULT_TIMEOUT
        )
        self.in_app_timeout = (
            _checked_seconds(kwargs["in_app_timeout"], "in_app_timeout", MAX_IN_APP_TIMEOUT, "one hour")
            if _given(kwargs, "in_app_timeout")
            else DEFAULT_IN_APP_TIMEOUT
        )
        self.totp_secret = _totp_secret(kwargs["totp_secret"]) if _given(kwargs, "totp_secret") else None
        self.one_time_password = (
            _one_time_password(kwargs["one_time_password"]) if _given(kwargs, "one_time_password") else None
        )
        if self.totp_secret is not None and self.one_time_password is not None:
            raise ValueError("Pass either totp_secret or one_time_password, not both.")
        self.in_app_confirmation: Callable[[], object] | None = kwargs.get("in_app_confirmation")
        if self.in_app_confirmation is not None and not callable(self.in_app_confirmation):
            raise TypeError("in_app_confirmation must be callable")
        self.session_id: Secret[Any] | None = kwargs.get("session_id")
        if self.session_id is not None:
            if not isinstance(self.session_id.reveal(), str):
                raise TypeError("session_id must be text")
            if not self.session_id.reveal().strip():
                raise ValueError("session_id must not be empty")
            if self.totp_secret or self.one_time_password or self.in_app_confirmation:
                raise ValueError(
                    "A saved session_id signs in without a login: pass no totp_secret, "
                    "one_time_password or in_app_confirmation with it."
                )
        elif not self.username or not self.password:
            raise ValueError("Both 'username' and 'password' must be provided.")

    def payload(self, **extra: Secret[Any]) -> dict[str, Any]:
        """The login body's fields; the secrets still wrapped."""
        return {
            "username": self.username,
            "password": self.password,
            "isPassCodeReset": False,
            "isRedirectToMobile": False,
            "queryParams": {},
            **extra,
        }


def _revealed(fields: Mapping[str, Any]) -> dict[str, Any]:
    return {key: value.reveal() if isinstance(value, Secret) else value for key, value in fields.items()}


# --------------------------------------------------------------------------
# Signing in
# --------------------------------------------------------------------------


def _post(api: Any, url: str, fields: dict[str, Any], timeout: float) -> tuple[int, object]:
    """POST one login request within timeout seconds; (HTTP status, reply)
    or raises the refusal."""
    session = api.session_storage.session
    failure = None
    try:
        response = session.send(
            session.prepare_request(requests.Request("POST", url, json=_revealed(fields))),
            timeout=timeout,
        )
    except requests.Timeout:
        failure = "timeout"
    except requests.RequestException:
        failure = "unreachable"
    if failure is not None:
        # Raised outside the handler: the requests error holds the request body.
        raise _refused(failure, timeout=timeout)
    return response.status_code, _reply_json(response)


def _session_from(
    http_status: int, reply: object, timeout: float, refused_credentials: str = "bad_credentials"
) -> Secret[str]:
    kind = _classify(http_status, reply)
    if kind is None and isinstance(reply, dict):
        return Secret(str(Secret.wrap(reply["sessionId"]).reveal()))
    kind = kind or "no_session"
    if kind == "bad_credentials":
        kind = refused_credentials
    raise _refused(kind, timeout=timeout)


def _current_code(secret: Secret[str]) -> Secret[str]:
    import pyotp

    return Secret(pyotp.TOTP(secret.reveal()).now())  # right before sending it


def _log_in(api: Any, request: _Request) -> Secret[str]:
    urls = _urls()
    code = request.one_time_password
    if code is None and request.totp_secret is not None:
        code = _current_code(request.totp_secret)
    if code is not None:
        http_status, reply = _post(
            api, urls.LOGIN + "/totp", request.payload(oneTimePassword=code), request.timeout
        )
        return _session_from(http_status, reply, request.timeout, refused_credentials="bad_code")

    # The wait for the app counts from the first request.
    deadline = time.monotonic() + request.in_app_timeout
    http_status, reply = _post(api, urls.LOGIN, request.payload(), request.timeout)
    token = reply.get("inAppToken") if isinstance(reply, dict) else None
    if (
        _classify(http_status, reply) != "in_app_needed"
        or request.in_app_confirmation is None
        or not token
    ):
        return _session_from(http_status, reply, request.timeout)

    request.in_app_confirmation()
    while True:
        remaining = deadline - time.monotonic()
        if remaining > 0:
            time.sleep(min(IN_APP_POLL_SECONDS, remaining))
            remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise _refused("in_app_expired", in_app_timeout=request.in_app_timeout)
        # A poll never outlives the wait.
        seconds = min(request.timeout, remaining)
        unanswered = False
        try:
            http_status, reply = _post(
                api, _urls().LOGIN + "/in-app", request.payload(inAppToken=token), seconds
            )
        except errors.NoAnswer:
            if seconds >= request.timeout:
                raise
            unanswered = True
        if unanswered:
            raise _refused("in_app_expired", in_app_timeout=request.in_app_timeout)
        if _classify(http_status, reply) == "bad_credentials":
            continue  # not confirmed yet
        return _session_from(http_status, reply, request.timeout)


def _sign_out(api: Any) -> None:
    """Log the new session out, best effort: its request has the client's
    deadline, and a failure leaves the error being raised as it is."""
    try:
        api.logout()
    except Exception:
        pass


def _finish(broker: Any, api: Any, adapter: _DegiroAdapter, request: _Request) -> None:
    """The account number, and for a saved session the proof that DEGIRO
    knows it; then the broker holds the client."""
    int_account = request.int_account
    if request.session_id is not None or not int_account:
        details = api.get_client_details()
        if details is None:
            if adapter.last_status in ("timeout", "unreachable"):
                raise _refused(str(adapter.last_status), timeout=request.timeout)
            if request.session_id is not None and adapter.last_status in (401, 403):
                raise _refused("session_expired")
            raise _refused("no_client_details")
        if not int_account:
            int_account = details["data"]["intAccount"]
            broker.int_account = int_account
    api.credentials.int_account = int_account
    broker.trading_api = api


def authenticate(broker: Any, kwargs: MutableMapping[str, Any]) -> None:
    """Sign `broker` in once, as the sign-in keywords in `kwargs` ask.

    kwargs is the dictionary that the broker's call collected: its secrets
    are wrapped in place before anything else happens.
    """
    try:
        for key in _SECRET_KEYWORDS:
            if kwargs.get(key) is not None:
                kwargs[key] = Secret.wrap(kwargs[key])

        from trevani import orlamo

        broker.int_account = kwargs.get("int_account")
        request = _Request(kwargs)

        # The client keeps no password: this module signs in, not its connect().
        # The classes bound in trevani.orlamo, looked up at each use.
        names = vars(orlamo)
        credentials = names["Credentials"](username=request.username, int_account=request.int_account or None)
        api = names["DegiroAPI"](credentials)
        adapter = _mount(api, request.timeout)
        install_log_filter()

        if request.session_id is not None:
            # A saved session stays the caller's: no sign-out on failure.
            remember_session_id(request.session_id)
            api.connection_storage.session_id = request.session_id.reveal()
            _finish(broker, api, adapter, request)
            return

        session_id = _log_in(api, request)
        try:
            remember_session_id(session_id)
            api.connection_storage.session_id = session_id.reveal()
            _finish(broker, api, adapter, request)
        except BaseException:
            # Never leave a session open behind a failure or an interruption.
            _sign_out(api)
            raise
    except BaseException as error:
        # The frames below this one keep the secrets in their locals.
        clear_secret_frames(error)
        raise
