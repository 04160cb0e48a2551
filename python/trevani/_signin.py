"""Signing in to DEGIRO beyond a user name and a password.

trevani.orlamo imports this module when it needs it, without binding a name:

- ``prepare_client(api)`` gives a connector client a default timeout for
  each request and keeps what DEGIRO answered to the last sign-in, so that
  ``refusal_advice(api)`` can add what to do to a refused sign-in;
- ``authenticate(broker, kwargs)`` signs a broker in once with an
  authenticator code, a confirmation in the DEGIRO app, a saved session or a
  timeout of the caller's choosing.

The login requests go through the client's own ``requests`` session and the
connector's URL constants, read at each call, with the connector's JSON
payload fields. Nothing here logs, and no exception text carries a password,
an authenticator secret, a code or a session id.
"""

from __future__ import annotations

import base64
import binascii
import math
import numbers
import time
from collections.abc import Callable, Mapping
from typing import Any

import requests
from requests.adapters import HTTPAdapter

DEFAULT_TIMEOUT = 30.0
DEFAULT_IN_APP_TIMEOUT = 120.0
# Seconds between two questions to DEGIRO whether the app confirmed the sign-in.
IN_APP_POLL_SECONDS = 5.0

_PREFIX = "Failed to authenticate with Degiro API: "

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
    "timeout": "DEGIRO did not answer within {timeout:g} seconds: try again later, or pass a "
    "larger timeout.",
    "unreachable": "DEGIRO could not be reached: check the network connection and try again.",
    "no_session": "DEGIRO answered without a session id: try again later.",
    "in_app_expired": "The sign-in was not confirmed in the DEGIRO app within {in_app_timeout:g} "
    "seconds: sign in again and confirm it in the app.",
    "session_expired": "DEGIRO no longer knows this session_id (it expired or was logged out): "
    "sign in again with user name and password.",
    "no_client_details": "DEGIRO did not give the client details of this session: try again "
    "later.",
}


def _urls() -> Any:
    from degiro_connector.core.constants import urls

    return urls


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
    try:
        return response.json()
    except ValueError:
        return None


class _DegiroAdapter(HTTPAdapter):
    """Fills in a timeout where a request has none, and keeps what became
    of the last request and of the last sign-in (a kind of refusal, never a
    body)."""

    def __init__(self, timeout: float) -> None:
        super().__init__()
        self.timeout = timeout
        # HTTP status of the last reply, or "timeout" / "unreachable".
        self.last_status: int | str | None = None
        # Kind of refusal of the last sign-in reply, None for a session.
        self.login_refusal: str | None = None

    def send(
        self,
        request: requests.PreparedRequest,
        stream: bool = False,
        timeout: Any = None,
        verify: bool | str = True,
        cert: Any = None,
        proxies: Any = None,
    ) -> requests.Response:
        if timeout is None:
            timeout = self.timeout
        is_login = str(request.url).startswith(_urls().LOGIN)
        try:
            response = super().send(
                request, stream=stream, timeout=timeout, verify=verify, cert=cert, proxies=proxies
            )
        except requests.Timeout:
            self._failed("timeout", is_login)
            raise
        except requests.RequestException:
            self._failed("unreachable", is_login)
            raise
        self.last_status = response.status_code
        if is_login:
            self.login_refusal = _classify(response.status_code, _reply_json(response))
        return response

    def _failed(self, kind: str, is_login: bool) -> None:
        self.last_status = kind
        if is_login:
            self.login_refusal = kind


def _mount(api: Any, timeout: float) -> _DegiroAdapter:
    adapter = _DegiroAdapter(timeout)
    session = api.session_storage.session
    session.mount("http://", adapter)
    session.mount("https://", adapter)
    return adapter


def prepare_client(api: Any) -> None:
    """Give a connector client the default timeout on each of its requests."""
    _mount(api, DEFAULT_TIMEOUT)


def refusal_advice(api: Any) -> str | None:
    """What to do after the client's connect() was refused, or None."""
    adapter = api.session_storage.session.get_adapter(_urls().LOGIN)
    if not isinstance(adapter, _DegiroAdapter):
        return None
    kind = adapter.login_refusal
    if kind is None or kind == "no_session":
        return None
    return _advice(kind, timeout=adapter.timeout)


def _advice(kind: str, **values: float) -> str:
    return _ADVICE[kind].format(**values)


def _refused(kind: str, **values: float) -> ConnectionError:
    return ConnectionError(_PREFIX + _advice(kind, **values))


# --------------------------------------------------------------------------
# Checking the keywords, before any request
# --------------------------------------------------------------------------


def _given(kwargs: Mapping[str, Any], key: str) -> bool:
    return kwargs.get(key) is not None


def _seconds(value: object, key: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{key} must be a number of seconds")
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"{key} must be a positive, finite number of seconds")
    return float(value)


def _totp_secret(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError("totp_secret must be text: the base32 secret of the authenticator app")
    secret = "".join(value.split()).upper().rstrip("=")
    try:
        decoded = base64.b32decode(secret + "=" * (-len(secret) % 8))
    except (binascii.Error, ValueError):
        decoded = b""
    if not decoded:
        raise ValueError("totp_secret is not a base32 secret")
    return secret


def _one_time_password(value: object) -> str:
    if isinstance(value, bool):
        raise TypeError("one_time_password must be text or an int")
    if isinstance(value, int):
        if not 0 <= value <= 999_999:
            raise ValueError("one_time_password must have six digits")
        return f"{value:06d}"
    if isinstance(value, str):
        if len(value) != 6 or not (value.isascii() and value.isdigit()):
            raise ValueError("one_time_password must be six digits")
        return value
    raise TypeError("one_time_password must be text or an int")


class _Request:
    """The checked sign-in keywords."""

    def __init__(self, kwargs: Mapping[str, Any]) -> None:
        self.username = kwargs.get("username")
        self.password = kwargs.get("password")
        self.int_account = kwargs.get("int_account")
        self.timeout = _seconds(kwargs["timeout"], "timeout") if _given(kwargs, "timeout") else DEFAULT_TIMEOUT
        self.in_app_timeout = (
            _seconds(kwargs["in_app_timeout"], "in_app_timeout")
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
        self.session_id: str | None = kwargs.get("session_id")
        if self.session_id is not None:
            if not isinstance(self.session_id, str):
                raise TypeError("session_id must be text")
            if not self.session_id.strip():
                raise ValueError("session_id must not be empty")
            if self.totp_secret or self.one_time_password or self.in_app_confirmation:
                raise ValueError(
                    "A saved session_id signs in without a login: pass no totp_secret, "
                    "one_time_password or in_app_confirmation with it."
                )
        elif not self.username or not self.password:
            raise ValueError("Both 'username' and 'password' must be provided.")

    def payload(self, **extra: str) -> dict[str, Any]:
        return {
            "username": self.username,
            "password": self.password,
            "isPassCodeReset": False,
            "isRedirectToMobile": False,
            "queryParams": {},
            **extra,
        }


# --------------------------------------------------------------------------
# Signing in
# --------------------------------------------------------------------------


def _post(api: Any, url: str, payload: dict[str, Any], timeout: float) -> tuple[int, object]:
    """POST one login request; (HTTP status, reply) or raises the refusal."""
    session = api.session_storage.session
    failure = None
    try:
        response = session.send(session.prepare_request(requests.Request("POST", url, json=payload)))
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
) -> str:
    kind = _classify(http_status, reply)
    if kind is None and isinstance(reply, dict):
        return str(reply["sessionId"])
    kind = kind or "no_session"
    if kind == "bad_credentials":
        kind = refused_credentials
    raise _refused(kind, timeout=timeout)


def _log_in(api: Any, request: _Request) -> str:
    urls = _urls()
    code = request.one_time_password
    if code is None and request.totp_secret is not None:
        import pyotp

        code = pyotp.TOTP(request.totp_secret).now()  # right before sending it
    if code is not None:
        http_status, reply = _post(
            api, urls.LOGIN + "/totp", request.payload(oneTimePassword=code), request.timeout
        )
        return _session_from(http_status, reply, request.timeout, refused_credentials="bad_code")

    http_status, reply = _post(api, urls.LOGIN, request.payload(), request.timeout)
    token = reply.get("inAppToken") if isinstance(reply, dict) else None
    if (
        _classify(http_status, reply) != "in_app_needed"
        or request.in_app_confirmation is None
        or not token
    ):
        return _session_from(http_status, reply, request.timeout)

    request.in_app_confirmation()
    deadline = time.monotonic() + request.in_app_timeout
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise _refused("in_app_expired", in_app_timeout=request.in_app_timeout)
        time.sleep(min(IN_APP_POLL_SECONDS, remaining))
        http_status, reply = _post(
            api, _urls().LOGIN + "/in-app", request.payload(inAppToken=token), request.timeout
        )
        if _classify(http_status, reply) == "bad_credentials":
            continue  # not confirmed yet
        return _session_from(http_status, reply, request.timeout)


def authenticate(broker: Any, kwargs: Mapping[str, Any]) -> None:
    """Sign `broker` in once, as the sign-in keywords in `kwargs` ask."""
    from trevani import orlamo

    broker.int_account = kwargs.get("int_account")
    request = _Request(kwargs)

    # The client keeps no password: this module signs in, not its connect().
    # The classes bound in trevani.orlamo, looked up at each use.
    names = vars(orlamo)
    credentials = names["Credentials"](username=request.username, int_account=request.int_account or None)
    api = names["DegiroAPI"](credentials)
    adapter = _mount(api, request.timeout)

    if request.session_id is not None:
        api.connection_storage.session_id = request.session_id
    else:
        api.connection_storage.session_id = _log_in(api, request)

    # The account number, and for a saved session the proof that DEGIRO knows it.
    int_account = request.int_account
    if request.session_id is not None or not int_account:
        details = api.get_client_details()
        if details is None:
            if adapter.last_status in ("timeout", "unreachable"):
                raise _refused(adapter.last_status, timeout=request.timeout)
            if request.session_id is not None and adapter.last_status in (401, 403):
                raise _refused("session_expired")
            raise _refused("no_client_details")
        if not int_account:
            int_account = details["data"]["intAccount"]
            broker.int_account = int_account
    api.credentials.int_account = int_account
    broker.trading_api = api
