"""DEGIRO's login replies: the kind of refusal each one is, the sentence
that says what to do about it, and the error class that carries it."""

from __future__ import annotations

from typing import Any

import requests

from trevani import errors
from trevani.secret import Secret

_PREFIX = "Failed to authenticate with Degiro API: "

# Fields of DEGIRO's login replies that carry a secret.
_SECRET_REPLY_FIELDS = ("sessionId", "inAppToken")

# DEGIRO's "status" of a login reply.
_STATUS_BAD_CREDENTIALS = 3  # also: the app has not confirmed yet
_STATUS_BLOCKED = 4
_STATUS_TOTP_NEEDED = 6
_STATUS_SMS_NEEDED = 7
_STATUS_JOINT_ACCOUNT_PERSON_NEEDED = 10  # with HTTP 412
_STATUS_IN_APP_NEEDED = 12

_REFUSAL_BY_STATUS: dict[object, str] = {
    _STATUS_BAD_CREDENTIALS: "bad_credentials",
    _STATUS_BLOCKED: "blocked",
    _STATUS_TOTP_NEEDED: "code_needed",
    _STATUS_SMS_NEEDED: "sms",
    _STATUS_JOINT_ACCOUNT_PERSON_NEEDED: "joint_account",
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
    "joint_account": "DEGIRO asks which person signs in to a joint account: sign in as one of "
    "its holders, with that holder's own user name and password.",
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
    "joint_account": errors.JointAccountHolderRequired,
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


def _advice(kind: str, **values: float) -> str:
    return _ADVICE[kind].format(**{key: _duration(value) for key, value in values.items()})


def _refused(kind: str, **values: float) -> ConnectionError:
    return _ERROR_CLASS.get(kind, ConnectionError)(_PREFIX + _advice(kind, **values))

