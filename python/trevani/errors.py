"""The errors of signing in to DEGIRO and of reading an account, by type.

Every class is a ``ConnectionError``, so code that catches ConnectionError
keeps working; the text of each error is the same as that of the plain
ConnectionError it refines. A sign-in that passes any keyword beyond user
name, password and account number (``timeout``, ``totp_secret``,
``one_time_password``, ``in_app_confirmation``, ``in_app_timeout``,
``session_id``) raises these classes; the portfolio view raises
``NoAnswer`` and ``SessionExpired``::

    from trevani import errors

    try:
        broker = authenticate(..., timeout=30)
    except errors.CodeRequired:
        ...  # ask for the authenticator code, sign in with one_time_password=
    except errors.SessionExpired:
        ...  # a saved session_id is gone: sign in with user name and password
    except errors.NoAnswer:
        ...  # DEGIRO did not answer in time (also a TimeoutError)
    except errors.SignInRefused as refused:
        print(refused)  # says what to do

The plain sign-in (user name, password and account number only) raises a
plain ConnectionError, as it always did.
"""

from __future__ import annotations

__all__ = [
    "AccountBlocked",
    "BadCredentials",
    "CaptchaRequired",
    "CodeRequired",
    "InAppConfirmationRequired",
    "JointAccountHolderRequired",
    "Maintenance",
    "NoAnswer",
    "SessionExpired",
    "SignInRefused",
    "SmsCodeRequired",
    "TooManyRequests",
]


class SignInRefused(ConnectionError):
    """DEGIRO gave no session for this sign-in; the text says what to do."""


class BadCredentials(SignInRefused):
    """The user name, password or code was refused. Never retry with the
    same ones: repeated refused sign-ins get an account blocked."""


class AccountBlocked(SignInRefused):
    """DEGIRO blocked the account after too many refused sign-ins."""


class CodeRequired(SignInRefused):
    """The account needs a code from an authenticator app: sign in with
    ``totp_secret`` or ``one_time_password``."""


class SmsCodeRequired(SignInRefused):
    """The account needs a code sent by SMS, which is not supported."""


class InAppConfirmationRequired(SignInRefused):
    """The account needs a confirmation in the DEGIRO app: sign in with
    ``in_app_confirmation``; also raised when the confirmation did not come
    within ``in_app_timeout``."""


class JointAccountHolderRequired(SignInRefused):
    """The account is a joint account: sign in as one of its holders, with
    that holder's own user name and password."""


class CaptchaRequired(SignInRefused):
    """DEGIRO asks for a captcha: sign in once on DEGIRO's website."""


class Maintenance(SignInRefused):
    """DEGIRO is down for maintenance."""


class TooManyRequests(SignInRefused):
    """DEGIRO refused too many requests: wait a few minutes."""


class SessionExpired(ConnectionError):
    """DEGIRO no longer knows the session (it expired or was logged out):
    sign in again with user name and password."""


class NoAnswer(ConnectionError, TimeoutError):
    """DEGIRO did not answer a request within its timeout."""
