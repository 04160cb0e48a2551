"""Sign-in: the password, the authenticator code (TOTP) and the DEGIRO app
confirmation, and the refusals DEGIRO answers with.

The rules that the account's options (totp_secret, in_app, login_refusal)
switch on live here; the sessions they open are kept by the service.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import secrets
import struct
import time
from typing import TYPE_CHECKING, Any

from trevani.testing._messages import Reply, Request

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "LOGIN_IN_APP_PATH",
    "LOGIN_PATH",
    "LOGIN_REFUSALS",
    "LOGIN_TOTP_PATH",
    "SECRET_FIELDS",
    "sign_in",
    "totp_code",
]

LOGIN_PATH = "/login/secure/login"
LOGIN_TOTP_PATH = LOGIN_PATH + "/totp"
LOGIN_IN_APP_PATH = LOGIN_PATH + "/in-app"

# The members of a sign-in body that never show in the received requests.
SECRET_FIELDS = ("password", "oneTimePassword")

# What SimulatedDegiro(login_refusal=...) makes the sign-in answer, as DEGIRO
# does: (HTTP status, JSON body or None).
LOGIN_REFUSALS: dict[str, tuple[int, dict[str, Any] | None]] = {
    "blocked": (400, {"captchaRequired": False, "isPassCodeEnabled": False, "locked": True,
                      "loginFailures": 5, "status": 4, "statusText": "accountBlocked"}),
    "sms": (202, {"isPassCodeEnabled": False, "locked": False, "status": 7,
                  "statusText": "smsNeeded"}),
    "captcha": (400, {"captchaRequired": True, "isPassCodeEnabled": False, "locked": False,
                      "loginFailures": 3, "status": 3, "statusText": "badCredentials"}),
    # A joint account: DEGIRO asks which of its holders signs in.
    "joint_account": (412, {"isPassCodeEnabled": False, "locked": False, "status": 10,
                            "statusText": "jointAccountPersonNeeded"}),
    "maintenance": (405, None),
    "too_many_requests": (429, None),
}
# The refusals DEGIRO gives before it looks at the credentials.
_EARLY_REFUSALS = ("maintenance", "too_many_requests", "captcha", "blocked")
_TOTP_STEP = 30


def totp_code(secret: str, counter: int) -> str:
    """The RFC 6238 code (SHA-1, six digits) of one 30-second window."""
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    number = int.from_bytes(digest[offset:offset + 4], "big") & 0x7FFFFFFF
    return f"{number % 1_000_000:06d}"


def _bad_credentials() -> Reply:
    # DEGIRO refuses bad credentials (and an unconfirmed app sign-in) with
    # 400 and a status record.
    return Reply(
        400,
        {
            "captchaRequired": False,
            "isPassCodeEnabled": False,
            "locked": False,
            "loginFailures": 1,
            "status": 3,
            "statusText": "badCredentials",
        },
    )


def _session_opened(service: SimulatedDegiro) -> Reply:
    return Reply(
        200,
        {
            "isPassCodeEnabled": False,
            "locked": False,
            "redirectUrl": "https://trader.degiro.nl/trader/",
            "sessionId": service._open_session(),
            "status": 0,
            "statusText": "success",
        },
    )


def sign_in(service: SimulatedDegiro, request: Request) -> Reply:
    """The three sign-in endpoints: "login", "login_totp", "login_in_app"."""
    body = request.body
    if not isinstance(body, dict):
        body = None
    password = None if body is None else body.get("password")
    if service.login_refusal in _EARLY_REFUSALS:
        return Reply(*LOGIN_REFUSALS[service.login_refusal])
    if (
        body is None
        or body.get("username") != service.username
        or password is None
        or not service._password_matches(str(password))
    ):
        return _bad_credentials()
    if service.login_refusal is not None:
        return Reply(*LOGIN_REFUSALS[service.login_refusal])
    if request.endpoint == "login_totp":
        if not _code_is_current(service, body.get("oneTimePassword")):
            return _bad_credentials()
        return _session_opened(service)
    if request.endpoint == "login_in_app":
        return _in_app_poll(service, body.get("inAppToken"))
    if service._totp_secret is not None:
        return Reply(
            202,
            {"isPassCodeEnabled": True, "locked": False, "status": 6,
             "statusText": "totpNeeded"},
        )
    if service.in_app:
        token = secrets.token_hex(20)
        with service._lock:
            service._in_app_tokens[token] = service.in_app_pending_polls
        return Reply(
            202,
            {"inAppToken": token, "isPassCodeEnabled": False, "locked": False,
             "status": 12, "statusText": "inAppTOTPNeeded"},
        )
    return _session_opened(service)


def _code_is_current(service: SimulatedDegiro, code: object) -> bool:
    secret = service._totp_secret
    if secret is None or not isinstance(code, str):
        return False
    window = int(time.time()) // _TOTP_STEP
    return any(
        secrets.compare_digest(code, totp_code(secret, counter))
        for counter in (window - 1, window, window + 1)
    )


def _in_app_poll(service: SimulatedDegiro, token: object) -> Reply:
    with service._lock:
        pending: int | None
        if not isinstance(token, str) or token not in service._in_app_tokens:
            pending = -1
        else:
            pending = service._in_app_tokens[token]
            if pending is None or pending > 0:
                service._in_app_tokens[token] = None if pending is None else pending - 1
            else:
                del service._in_app_tokens[token]
    if pending == 0:
        return _session_opened(service)
    return _bad_credentials()  # not confirmed (yet), or no such token
