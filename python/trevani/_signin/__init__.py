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
- ``failure_class(api)`` gives the error class for a call of a signed-in
  client that failed (NoAnswer, SessionExpired or ConnectionError), for the
  portfolio view.

A deadline bounds the whole request: connecting, the reply's head and its
body. When it passes, the request's connection is shut, so a server that
answers one byte at a time cannot stretch a request beyond it.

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

import base64
import binascii
import json
import math
import numbers
import socket
import threading
import time
from collections.abc import Callable, Mapping, MutableMapping
from typing import Any

import requests
from requests.adapters import HTTPAdapter
from urllib3.connection import HTTPConnection, HTTPSConnection
from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool

from trevani import errors
from trevani.secret import REDACTED, Secret, install_log_filter, remember_session_id

DEFAULT_TIMEOUT = 30.0
DEFAULT_IN_APP_TIMEOUT = 120.0
# The largest timeouts a caller may ask for: one day per request, one hour
# for a confirmation in the app.
MAX_TIMEOUT = 86_400.0
MAX_IN_APP_TIMEOUT = 3_600.0
# Seconds between two questions to DEGIRO whether the app confirmed the sign-in.
IN_APP_POLL_SECONDS = 5.0
# DEGIRO's account numbers are int32 in the connector's messages.
_MAX_INT_ACCOUNT = 2**31 - 1

_PREFIX = "Failed to authenticate with Degiro API: "

# The sign-in keywords that carry a secret.
_SECRET_KEYWORDS = ("password", "totp_secret", "one_time_password", "session_id")
# Fields of DEGIRO's login replies that carry a secret.
_SECRET_REPLY_FIELDS = ("sessionId", "inAppToken")

# DEGIRO's "status" of a login reply.
_STATUS_BAD_CREDENTIALS = 3  # also: the app has not confirmed yet
_STATUS_BLOCKED = 4
_STATUS_TOTP_NEEDED = 6
_STATUS_SMS_NEEDED = 7
_STATUS_IN_APP_NEEDED = 12

_REFUSAL_BY_STATUS: dict[object, str] = {
    _STATUS_BAD_CREDENTIALS: "bad_credentials",
    _STATUS_BLOCKED: "blocked",
    _STATUS_TOTP_NEEDED: "code_needed",
    _STATUS_SMS_NEEDED: "sms",
    _STATUS_IN_APP_NEEDED: "in_app_needed",
}

# One sentence per kind of refusal: what happened and what to do.
_ADVICE = {
    "bad_credentials": "DEGIRO refused the user name or password: check them before trying again, "
    "as repeated refused sign-ins get an account blocked.",
    "bad_code": "DEGIRO refused the user name, password or code: check them and the clock of this "
    "machine, then sign in again with a new code.",
    "blocked": "DEGIRO has blocked the account after too many failed sign-ins: unblock it on "
    "DEGIRO's website or through DEGIRO's customer service.",
    "code_needed": "DEGIRO asks for a code from an authenticator app: pass totp_secret or "
    "one_time_password.",
    "sms": "DEGIRO asks for a code sent by SMS, which is not supported: switch the account to an "
    "authenticator app or to confirmation in the DEGIRO app.",
    "in_app_needed": "DEGIRO asks for a confirmation in the DEGIRO app: pass in_app_confirmation.",
    "captcha": "DEGIRO asks for a captcha: sign in once on DEGIRO's website, then try again.",
    "maintenance": "DEGIRO is down for maintenance: try again later.",
    "too_many_requests": "DEGIRO refused too many requests: wait a few minutes before signing in "
    "again.",
    "timeout": "DEGIRO did not answer within {timeout}: try again later, or pass a larger timeout.",
    "unreachable": "DEGIRO could not be reached: check the network connection and try again.",
    "no_session": "DEGIRO answered without a session id: try again later.",
    "in_app_expired": "The sign-in was not confirmed in the DEGIRO app within {in_app_timeout}: "
    "sign in again and confirm it in the app.",
    "session_expired": "DEGIRO no longer knows this session_id (it expired or was logged out): "
    "sign in again with user name and password.",
    "no_client_details": "DEGIRO did not give the client details of this session: try again "
    "later.",
}

# The class of each refusal; the kinds not named here are plain ConnectionErrors.
_ERROR_CLASS: dict[str, type[ConnectionError]] = {
    "bad_credentials": errors.BadCredentials,
    "bad_code": errors.BadCredentials,
    "blocked": errors.AccountBlocked,
    "code_needed": errors.CodeRequired,
    "sms": errors.SmsCodeRequired,
    "in_app_needed": errors.InAppConfirmationRequired,
    "in_app_expired": errors.InAppConfirmationRequired,
    "captcha": errors.CaptchaRequired,
    "maintenance": errors.Maintenance,
    "too_many_requests": errors.TooManyRequests,
    "no_session": errors.SignInRefused,
    "timeout": errors.NoAnswer,
    "session_expired": errors.SessionExpired,
}


def _urls() -> Any:
    from degiro_connector.core.constants import urls  # type: ignore[import-untyped]

    return urls


def _duration(seconds: float) -> str:
    return "1 second" if seconds == 1 else f"{seconds:g} seconds"


def _classify(http_status: int, reply: object) -> str | None:
    """The kind of refusal of one login reply, or None for a session."""
    if http_status == 405:
        return "maintenance"
    if http_status == 429:
        return "too_many_requests"
    if not isinstance(reply, dict):
        reply = {}
    if 200 <= http_status < 300 and reply.get("sessionId"):
        return None
    if reply.get("captchaRequired") is True:
        return "captcha"
    return _REFUSAL_BY_STATUS.get(reply.get("status"), "no_session")


def _reply_json(response: requests.Response) -> object:
    """The JSON of a reply, its session id and in-app token wrapped."""
    try:
        reply = response.json()
    except ValueError:
        return None
    if isinstance(reply, dict):
        for field in _SECRET_REPLY_FIELDS:
            if reply.get(field) is not None:
                reply[field] = Secret(reply[field])
    return reply


# --------------------------------------------------------------------------
# One deadline per request
# --------------------------------------------------------------------------

# The deadline of the request in flight on this thread, which the pools'
# connections report to.
_in_flight = threading.local()


def _shut(connection: Any) -> None:
    sock = getattr(connection, "sock", None)
    if sock is None:
        return
    try:
        # The plain socket's shutdown (not a TLS close): a read blocked in
        # another thread returns at once.
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


class _Deadline:
    """The end of one request. A timer shuts the request's connections when
    it passes: a socket timeout bounds each read only, and a server that
    sends a byte now and then would otherwise keep the request going."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.expired = False
        self._over = False
        self._connections: list[Any] = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def watch(self, connection: Any) -> None:
        with self._lock:
            if self._over:
                return
            if self.expired:
                _shut(connection)
            else:
                self._connections.append(connection)

    def _expire(self) -> None:
        with self._lock:
            if self._over:
                return
            self.expired = True
            for connection in self._connections:
                _shut(connection)

    def finish(self) -> None:
        with self._lock:
            self._over = True
            self._connections.clear()
        self._timer.cancel()


def _watch(connection: Any) -> None:
    deadline = getattr(_in_flight, "deadline", None)
    if deadline is not None:
        deadline.watch(connection)


class _WatchedHTTPConnection(HTTPConnection):
    def connect(self) -> None:
        super().connect()
        _watch(self)  # connected after the deadline: shut at once


class _WatchedHTTPSConnection(HTTPSConnection):
    def connect(self) -> None:
        super().connect()
        _watch(self)


class _WatchedHTTPPool(HTTPConnectionPool):
    ConnectionCls = _WatchedHTTPConnection

    def _get_conn(self, timeout: float | None = None) -> Any:
        connection = super()._get_conn(timeout)
        _watch(connection)
        return connection


class _WatchedHTTPSPool(HTTPSConnectionPool):
    ConnectionCls = _WatchedHTTPSConnection

    def _get_conn(self, timeout: float | None = None) -> Any:
        connection = super()._get_conn(timeout)
        _watch(connection)
        return connection


def _use_watched_pools(manager: Any) -> None:
    """Give a urllib3 pool manager the watched pools (a new dict on the
    instance; SOCKS and other special pools stay)."""
    classes = dict(manager.pool_classes_by_scheme)
    if classes.get("http") is HTTPConnectionPool:
        classes["http"] = _WatchedHTTPPool
    if classes.get("https") is HTTPSConnectionPool:
        classes["https"] = _WatchedHTTPSPool
    manager.pool_classes_by_scheme = classes


class _DegiroAdapter(HTTPAdapter):
    """Gives each request one deadline for connecting, the head and the
    body, and keeps what became of the last request and of the last sign-in
    (a kind of refusal, never a body)."""

    def __init__(self, timeout: float) -> None:
        self.timeout = timeout
        # HTTP status of the last reply, or "timeout" / "unreachable".
        self.last_status: int | str | None = None
        # Kind of refusal of the last sign-in reply, None for a session.
        self.login_refusal: str | None = None
        super().__init__()

    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        super().init_poolmanager(*args, **kwargs)
        _use_watched_pools(self.poolmanager)

    def proxy_manager_for(self, proxy: str, **proxy_kwargs: Any) -> Any:
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        _use_watched_pools(manager)
        return manager

    def _seconds(self, timeout: Any) -> float:
        """The whole request's time: the caller's, else this adapter's."""
        if timeout is None:
            return self.timeout
        if isinstance(timeout, tuple):
            parts = [float(part) for part in timeout if part is not None]
            return sum(parts) if parts else self.timeout
        return float(timeout)

    def send(
        self,
        request: requests.PreparedRequest,
        stream: bool = False,
        timeout: Any = None,
        verify: bool | str = True,
        cert: Any = None,
        proxies: Any = None,
    ) -> requests.Response:
        seconds = self._seconds(timeout)
        is_login = str(request.url).startswith(_urls().LOGIN)
        deadline = _Deadline(seconds)
        outer = getattr(_in_flight, "deadline", None)
        _in_flight.deadline = deadline
        failure: requests.RequestException | None = None
        try:
            response = super().send(
                request, stream=stream, timeout=seconds, verify=verify, cert=cert, proxies=proxies
            )
            if not stream:
                response.content  # noqa: B018 - the body, within the same deadline
        except requests.RequestException as error:
            failure = error
        finally:
            _in_flight.deadline = outer
            deadline.finish()
        if failure is not None:
            if deadline.expired or isinstance(failure, requests.Timeout):
                self._failed("timeout", is_login)
                if not isinstance(failure, requests.Timeout):
                    failure = requests.ReadTimeout(
                        f"DEGIRO sent no complete answer within {_duration(seconds)}"
                    )
            else:
                self._failed("unreachable", is_login)
            raise failure
        self.last_status = response.status_code
        if is_login:
            self.login_refusal = _classify(response.status_code, _reply_json(response))
        return response

    def _failed(self, kind: str, is_login: bool) -> None:
        self.last_status = kind
        if is_login:
            self.login_refusal = kind


def _mount_on(session: requests.Session, timeout: float) -> _DegiroAdapter:
    adapter = _DegiroAdapter(timeout)
    session.mount("http://", adapter)
    session.mount("https://", adapter)
    return adapter


def _mount(api: Any, timeout: float) -> _DegiroAdapter:
    """Mount an adapter with this timeout on the client's session of this
    thread, and on the session that the client makes for any other thread
    (the connector keeps one per thread and builds it on first use)."""
    storage = api.session_storage
    build = type(storage).build_session

    def build_session(
        headers: Any = None, hooks: Any = None, adapter: Any = None
    ) -> requests.Session:
        session: requests.Session = build(headers=headers, hooks=hooks, adapter=adapter)
        _mount_on(session, timeout)
        return session

    storage.build_session = build_session
    return _mount_on(storage.session, timeout)


def _adapter(api: Any) -> _DegiroAdapter | None:
    adapter = api.session_storage.session.get_adapter("https://")
    return adapter if isinstance(adapter, _DegiroAdapter) else None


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


# Fields of DEGIRO's login requests that carry a secret.
_SECRET_REQUEST_FIELDS = ("password", "oneTimePassword", "inAppToken", "sessionId")


def _hidden_body(body: str | bytes) -> str | bytes:
    """A JSON request body with each secret field's value replaced by
    ``<redacted>``; any other body replaced whole."""
    try:
        fields = json.loads(body)
    except ValueError:
        fields = None
    if not isinstance(fields, dict):
        text = REDACTED
    else:
        for key in _SECRET_REQUEST_FIELDS:
            if key in fields:
                fields[key] = REDACTED
        text = json.dumps(fields, allow_nan=False)
    return text.encode("utf-8") if isinstance(body, bytes) else text


def _hide_in_request(request: object) -> None:
    if not isinstance(request, requests.PreparedRequest):
        return
    body = request.body
    if not isinstance(body, (str, bytes)) or not body:
        return
    request.body = _hidden_body(body)
    if "Content-Length" in request.headers:
        request.headers["Content-Length"] = str(len(request.body))


def hide_request_secrets(error: BaseException) -> None:
    """Replace the secrets of the request bodies that requests' errors in
    error's chain keep: their own request, their response's request and
    those of its redirects. The types, texts and chain of the errors stay
    as they are. The connector wraps a failed login's error in its
    ConnectionError, which keeps it as its argument and its context."""
    pending: list[object] = [error]
    visited: set[int] = set()
    while pending:
        item = pending.pop()
        if not isinstance(item, BaseException) or id(item) in visited:
            continue
        visited.add(id(item))
        if isinstance(item, requests.RequestException):
            response = item.response
            requests_kept = [item.request]
            if isinstance(response, requests.Response):
                requests_kept += [response.request, *(earlier.request for earlier in response.history)]
            for request in requests_kept:
                _hide_in_request(request)
        pending += [item.__context__, item.__cause__, *item.args]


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


def _advice(kind: str, **values: float) -> str:
    return _ADVICE[kind].format(**{key: _duration(value) for key, value in values.items()})


def _refused(kind: str, **values: float) -> ConnectionError:
    return _ERROR_CLASS.get(kind, ConnectionError)(_PREFIX + _advice(kind, **values))


# --------------------------------------------------------------------------
# Checking the keywords, before any request
# --------------------------------------------------------------------------


def _given(kwargs: Mapping[str, Any], key: str) -> bool:
    return kwargs.get(key) is not None


def _checked_seconds(value: object, key: str, limit: float, limit_text: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{key} must be a number of seconds")
    positive = f"{key} must be a positive, finite number of seconds"
    too_long = f"{key} must be at most {limit:g} seconds ({limit_text})"
    if isinstance(value, numbers.Integral):
        # An int too large for a float is compared as an int.
        if int(value) <= 0:
            raise ValueError(positive)
        if int(value) > limit:
            raise ValueError(too_long)
        return float(value)
    seconds = float(value)
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError(positive)
    if seconds > limit:
        raise ValueError(too_long)
    return seconds


def _int_account(value: object) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("int_account must be an int: the DEGIRO account number")
    if value <= 0:
        raise ValueError("int_account must be a positive int: the DEGIRO account number")
    if value > _MAX_INT_ACCOUNT:
        raise ValueError("int_account is larger than any DEGIRO account number")
    return int(value)


def _base32_secret(value: Secret[Any]) -> Secret[str] | None:
    """The secret without spaces and padding, upper case; None when it is
    not base32. Never raises, so its locals never reach a traceback."""
    text = "".join(value.reveal().split()).upper().rstrip("=")
    try:
        decoded = base64.b32decode(text + "=" * (-len(text) % 8))
    except (binascii.Error, ValueError):
        return None
    return Secret(text) if decoded else None


def _totp_secret(value: Secret[Any]) -> Secret[str]:
    if not isinstance(value.reveal(), str):
        raise TypeError("totp_secret must be text: the base32 secret of the authenticator app")
    secret = _base32_secret(value)
    if secret is None:
        raise ValueError("totp_secret is not a base32 secret")
    return secret


def _six_digits(value: Secret[Any]) -> Secret[str] | str:
    """The code as six digits, or what is wrong with it ("type", "digits").
    Never raises."""
    if isinstance(value.reveal(), bool):
        return "type"
    if isinstance(value.reveal(), int):
        if not 0 <= value.reveal() <= 999_999:
            return "digits"
        return Secret(f"{value.reveal():06d}")
    if isinstance(value.reveal(), str):
        if len(value.reveal()) != 6 or not (value.reveal().isascii() and value.reveal().isdigit()):
            return "digits"
        return Secret(value.reveal())
    return "type"


def _one_time_password(value: Secret[Any]) -> Secret[str]:
    code = _six_digits(value)
    if isinstance(code, Secret):
        return code
    if code == "type":
        raise TypeError("one_time_password must be text or an int")
    raise ValueError("one_time_password must be six digits")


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
