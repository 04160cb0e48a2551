"""The values of the sign-in keywords, checked before any request."""

from __future__ import annotations

import base64
import binascii
import math
import numbers
from collections.abc import Mapping
from typing import Any

from trevani.secret import Secret

# DEGIRO's account numbers are int32 in the connector's messages.
_MAX_INT_ACCOUNT = 2**31 - 1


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

