"""Signing in to DEGIRO accounts with two-factor codes, confirmation in the
app, timeouts and saved sessions: the real degiro_connector against the
simulated service."""

import base64
import functools
import hashlib
import json
import logging
import math
import time
import traceback

import pyotp
import pytest

import trevani._signin as signin
from signin_accounts import INT_ACCOUNT, PASSWORD, USERNAME, quick_polls, service  # noqa: F401  (fixtures)
from trevani import errors
from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.orlamo import BrokerDeGiro
from trevani.testing import SimulatedDegiro, expected_holdings_json
from trevani.utils import get_exchange_mic_to_suffix_dict

PREFIX = "Failed to authenticate with Degiro API: "


def leading_zero_secret():
    """A base32 secret whose codes start with 0 for the previous, current and
    next two 30-second windows, so whichever window the service checks, the
    code it accepts has a leading zero. Tests that rely on the zero pick one
    when they start: a secret picked at import holds for a minute or so."""
    window = int(time.time()) // 30
    for n in range(1_000_000):
        secret = base64.b32encode(hashlib.sha1(b"leading zero %d" % n).digest()).decode()
        totp = pyotp.TOTP(secret)
        if all(totp.at((window + step) * 30).startswith("0") for step in (-1, 0, 1, 2)):
            return secret
    raise AssertionError("no such secret")


SECRET = leading_zero_secret()


class Confirmation:
    """An in_app_confirmation callback that counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, *args, **kwargs):
        assert args == () and kwargs == {}
        self.calls += 1


def current_code(secret=None):
    return pyotp.TOTP(secret or SECRET).now()


def sign_in(**kwargs):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**kwargs)
    return broker


def holdings_json(running):
    return expected_holdings_json(running.portfolio, get_exchange_mic_to_suffix_dict())


# ------------------------------------------------------------ main paths


MAIN_PATHS = {
    "totp secret": (
        {"totp_secret": SECRET},
        lambda: {"totp_secret": SECRET},
        ["login_totp", "client_details"],
    ),
    "totp secret, lower case with spaces": (
        {"totp_secret": SECRET},
        lambda: {"totp_secret": " ".join(SECRET.lower()[i:i + 4] for i in range(0, len(SECRET), 4))},
        ["login_totp", "client_details"],
    ),
    "typed code as text": (
        {"totp_secret": SECRET},
        lambda: {"one_time_password": current_code()},
        ["login_totp", "client_details"],
    ),
    # An int loses its leading zero; the package puts it back.
    "typed code as int": (
        lambda secret: {"totp_secret": secret},
        lambda secret: {"one_time_password": int(current_code(secret))},
        ["login_totp", "client_details"],
    ),
    "code with account number": (
        {"totp_secret": SECRET},
        lambda: {"totp_secret": SECRET, "int_account": INT_ACCOUNT},
        ["login_totp"],
    ),
    "in-app confirmation": (
        {"in_app": True, "in_app_pending_polls": 2},
        lambda: {"in_app_confirmation": Confirmation()},
        ["login", "login_in_app", "login_in_app", "login_in_app", "client_details"],
    ),
    "in-app confirmation with account number and timeout": (
        {"in_app": True, "in_app_pending_polls": 0},
        lambda: {"in_app_confirmation": Confirmation(), "in_app_timeout": 5, "int_account": INT_ACCOUNT},
        ["login", "login_in_app"],
    ),
    # No confirmation asked: the callback is not called.
    "in-app callback, plain account": (
        {},
        lambda: {"in_app_confirmation": Confirmation()},
        ["login", "client_details"],
    ),
    "timeout only": ({}, lambda: {"timeout": 5}, ["login", "client_details"]),
}


@pytest.mark.parametrize("case", list(MAIN_PATHS))
def test_each_keyword_signs_in_once(service, case):
    knobs, extra, endpoints = MAIN_PATHS[case]
    if callable(knobs):  # the case needs a code with a leading zero now
        secret = leading_zero_secret()
        assert current_code(secret).startswith("0")
        knobs, extra = knobs(secret), functools.partial(extra, secret)
    running = service(**knobs)
    extra = extra()
    broker = sign_in(username=USERNAME, password=PASSWORD, **extra)

    # One sign-in, at most one code and one confirmation; no logout and second sign-in.
    assert running.endpoints() == endpoints
    confirmation = extra.get("in_app_confirmation")
    if confirmation is not None:
        assert confirmation.calls == (1 if "login_in_app" in endpoints else 0)
    session = broker.trading_api.connection_storage.session_id
    assert running.open_sessions == {session}
    assert broker.int_account == INT_ACCOUNT
    assert broker.trading_api.credentials.int_account == INT_ACCOUNT

    assert broker.get_current_stock_holdings() == holdings_json(running)
    broker.logout_with_username_password()
    assert running.open_sessions == frozenset()


def test_code_arrives_as_six_characters_with_its_leading_zero(service):
    secret = leading_zero_secret()
    running = service(totp_secret=secret)
    assert current_code(secret).startswith("0")
    sign_in(username=USERNAME, password=PASSWORD, totp_secret=secret)
    (request,) = [r for r in running.received if r.endpoint == "login_totp"]
    # The service compares the code as text: a code without its zero is refused.
    assert request.status == 200
    assert request.body["oneTimePassword"] == "<redacted>"
    assert list(request.body) == [
        "username", "password", "isPassCodeReset", "isRedirectToMobile", "queryParams", "oneTimePassword",
    ]


def test_service_compares_the_code_as_text(service):
    """The code the connector would send, an int made text, is refused."""
    import requests
    from degiro_connector.core.constants import urls

    secret = leading_zero_secret()
    service(totp_secret=secret)
    payload = {"username": USERNAME, "password": PASSWORD, "isPassCodeReset": False,
               "isRedirectToMobile": False, "queryParams": {}}
    code = current_code(secret)
    assert code.startswith("0")
    without_zero = requests.post(urls.LOGIN + "/totp", json=dict(payload, oneTimePassword=str(int(code))), timeout=5)
    assert (without_zero.status_code, without_zero.json()["status"]) == (400, 3)
    with_zero = requests.post(urls.LOGIN + "/totp", json=dict(payload, oneTimePassword=code), timeout=5)
    assert with_zero.status_code == 200 and with_zero.json()["sessionId"]


def test_sign_in_through_the_facade(service):
    running = service(in_app=True)
    confirmation = Confirmation()
    broker = authenticate(
        Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD,
        username=USERNAME, password=PASSWORD, in_app_confirmation=confirmation,
    )
    assert confirmation.calls == 1 and broker.int_account == INT_ACCOUNT
    logout(broker, AuthenticationMethods.USERNAME_PASSWORD)
    assert running.open_sessions == frozenset()


def test_none_for_every_new_keyword_is_the_plain_sign_in(service):
    running = service()
    sign_in(
        username=USERNAME, password=PASSWORD, totp_secret=None, one_time_password=None,
        in_app_confirmation=None, in_app_timeout=None, timeout=None, session_id=None,
    )
    assert running.endpoints() == ["login", "client_details", "logout", "login"]


# ------------------------------------------------------------ saved sessions


@pytest.mark.parametrize("with_account", [False, True])
def test_saved_session_sends_no_login(service, with_account):
    running = service()
    first = sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT)
    saved = first.trading_api.connection_storage.session_id
    running.received.clear()

    extra = {"int_account": INT_ACCOUNT} if with_account else {}
    broker = sign_in(session_id=saved, **extra)
    # The client details check the session and give the account number.
    assert running.endpoints() == ["client_details"]
    assert broker.int_account == INT_ACCOUNT
    assert broker.trading_api.connection_storage.session_id == saved
    assert broker.get_current_stock_holdings() == holdings_json(running)


@pytest.mark.parametrize("how", ["expired", "logged out", "never issued"])
def test_session_degiro_no_longer_knows(service, how):
    running = service()
    first = sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT)
    saved = first.trading_api.connection_storage.session_id
    if how == "expired":
        running.expire_sessions()
    elif how == "logged out":
        first.logout_with_username_password()
    else:
        saved = "0123456789ABCDEF0123456789ABCDEF.prod_b_112_1"
    running.received.clear()
    broker = BrokerDeGiro()
    with pytest.raises(ConnectionError) as info:
        broker.authenticate_with_username_password(session_id=saved)
    assert str(info.value) == PREFIX + (
        "DEGIRO no longer knows this session_id (it expired or was logged out): "
        "sign in again with user name and password."
    )
    assert running.endpoints() == ["client_details"]
    assert broker.trading_api is None
    assert saved not in str(info.value)


# ------------------------------------------------------------ refusals


ADVICE = {
    "bad_credentials": "DEGIRO refused the user name or password: check them before trying again, "
    "as repeated refused sign-ins get an account blocked.",
    "bad_code": "DEGIRO refused the user name, password or code: check them and the clock of this "
    "machine, then sign in again with a new code.",
    "blocked": "DEGIRO has blocked the account after too many failed sign-ins: unblock it on "
    "DEGIRO's website or through DEGIRO's customer service.",
    "code_needed": "DEGIRO asks for a code from an authenticator app: pass totp_secret or one_time_password.",
    "sms": "DEGIRO asks for a code sent by SMS, which is not supported: switch the account to an "
    "authenticator app or to confirmation in the DEGIRO app.",
    "in_app_needed": "DEGIRO asks for a confirmation in the DEGIRO app: pass in_app_confirmation.",
    "captcha": "DEGIRO asks for a captcha: sign in once on DEGIRO's website, then try again.",
    "maintenance": "DEGIRO is down for maintenance: try again later.",
    "too_many_requests": "DEGIRO refused too many requests: wait a few minutes before signing in again.",
    "joint_account": "DEGIRO asks which person signs in to a joint account: sign in as one of its holders, "
    "with that holder's own user name and password.",
}

# The class of each refusal on the sign-in that a new keyword selects.
REFUSAL_CLASS = {
    "bad_credentials": errors.BadCredentials,
    "bad_code": errors.BadCredentials,
    "blocked": errors.AccountBlocked,
    "code_needed": errors.CodeRequired,
    "sms": errors.SmsCodeRequired,
    "joint_account": errors.JointAccountHolderRequired,
    "in_app_needed": errors.InAppConfirmationRequired,
    "captcha": errors.CaptchaRequired,
    "maintenance": errors.Maintenance,
    "too_many_requests": errors.TooManyRequests,
}

# (service knobs, sign-in keywords beyond user name and password, advice, the one request sent)
REFUSALS = {
    "bad password": ({}, {"password": "Wrong-" + PASSWORD, "timeout": 5}, "bad_credentials", "login"),
    # The secret's codes start with 0, so this one is always wrong.
    "bad code": ({"totp_secret": SECRET}, {"one_time_password": "999999"}, "bad_code", "login_totp"),
    "blocked": ({"login_refusal": "blocked"}, {"timeout": 5}, "blocked", "login"),
    "code needed": ({"totp_secret": SECRET}, {"timeout": 5}, "code_needed", "login"),
    "code needed, confirmation offered": (
        {"totp_secret": SECRET}, {"in_app_confirmation": Confirmation()}, "code_needed", "login"),
    "sms": ({"login_refusal": "sms"}, {"timeout": 5}, "sms", "login"),
    "joint account": ({"login_refusal": "joint_account"}, {"timeout": 5}, "joint_account", "login"),
    "app confirmation needed": ({"in_app": True}, {"timeout": 5}, "in_app_needed", "login"),
    "captcha": ({"login_refusal": "captcha"}, {"timeout": 5}, "captcha", "login"),
    "maintenance": ({"login_refusal": "maintenance"}, {"timeout": 5}, "maintenance", "login"),
    "too many requests": ({"login_refusal": "too_many_requests"}, {"timeout": 5}, "too_many_requests", "login"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusal_message_names_what_to_do(service, case):
    knobs, extra, advice, endpoint = REFUSALS[case]
    running = service(**knobs)
    broker = BrokerDeGiro()
    kwargs = {"username": USERNAME, "password": PASSWORD, **extra}
    with pytest.raises(ConnectionError) as info:
        broker.authenticate_with_username_password(**kwargs)
    # The same text as ever, in a class a program can catch.
    assert type(info.value) is REFUSAL_CLASS[advice]
    assert isinstance(info.value, errors.SignInRefused)
    assert str(info.value) == PREFIX + ADVICE[advice]
    # Never retried: one request, and the password is not sent again.
    assert running.endpoints() == [endpoint]
    assert broker.trading_api is None and running.open_sessions == frozenset()


# Without the new keywords: the connector's text stays, one sentence follows.
PLAIN_REFUSALS = {
    "bad password": ({}, "Wrong-" + PASSWORD, "bad_credentials"),
    "blocked": ({"login_refusal": "blocked"}, PASSWORD, "blocked"),
    "code needed": ({"totp_secret": SECRET}, PASSWORD, "code_needed"),
    "sms": ({"login_refusal": "sms"}, PASSWORD, "sms"),
    "joint account": ({"login_refusal": "joint_account"}, PASSWORD, "joint_account"),
    "app confirmation needed": ({"in_app": True}, PASSWORD, "in_app_needed"),
    "captcha": ({"login_refusal": "captcha"}, PASSWORD, "captcha"),
    "maintenance": ({"login_refusal": "maintenance"}, PASSWORD, "maintenance"),
    "too many requests": ({"login_refusal": "too_many_requests"}, PASSWORD, "too_many_requests"),
}


@pytest.mark.parametrize("case", list(PLAIN_REFUSALS))
def test_plain_sign_in_refusal_keeps_its_message_and_adds_advice(service, case):
    knobs, password, advice = PLAIN_REFUSALS[case]
    running = service(**knobs)
    with pytest.raises(ConnectionError) as info:
        sign_in(username=USERNAME, password=password)
    error = info.value
    assert type(error) is ConnectionError  # the plain sign-in keeps its class
    assert isinstance(error.__context__, ConnectionError)
    assert str(error) == PREFIX + str(error.__context__) + " " + ADVICE[advice]
    assert running.endpoints() == ["login"]


def test_plain_sign_in_of_an_app_account_keeps_the_connector_text(service):
    service(in_app=True)
    with pytest.raises(ConnectionError) as info:
        sign_in(username=USERNAME, password=PASSWORD)
    assert str(info.value) == (
        PREFIX + "No session id returned. DEGIRO asks for a confirmation in the DEGIRO app: pass in_app_confirmation."
    )


# ------------------------------------------------------------ never waiting forever


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def timed_refusal(call):
    started = time.monotonic()
    with pytest.raises(Exception) as info:
        call()
    return info.value, time.monotonic() - started


@pytest.mark.parametrize(
    ("knobs", "extra"),
    [
        ({"stalled": ["login"]}, {}),
        ({"stalled": ["login_totp"], "totp_secret": SECRET}, {"totp_secret": SECRET}),
        ({"stalled": ["login_in_app"], "in_app": True}, {"in_app_confirmation": Confirmation()}),
        ({"stalled": ["client_details"]}, {}),
    ],
    ids=["login", "code", "app poll", "client details"],
)
def test_stalled_endpoint_gives_connection_error_within_the_timeout(service, knobs, extra):
    running = service(**knobs)
    error, elapsed = timed_refusal(lambda: sign_in(username=USERNAME, password=PASSWORD, timeout=0.3, **extra))
    assert type(error) is errors.NoAnswer
    assert isinstance(error, ConnectionError) and isinstance(error, TimeoutError)
    assert str(error) == PREFIX + "DEGIRO did not answer within 0.3 seconds: try again later, or pass a larger timeout."
    assert elapsed < 10  # a hang would be cut by the test run, not reported
    assert wait_for(lambda: any(r.endpoint in knobs["stalled"] for r in running.received))
    # A session that DEGIRO gave before the stall is signed out again.
    assert running.open_sessions == frozenset()


def test_plain_sign_in_gets_the_default_timeout(service, monkeypatch):
    monkeypatch.setattr(signin, "DEFAULT_TIMEOUT", 0.3)
    service(stalled=["login"])
    error, elapsed = timed_refusal(lambda: sign_in(username=USERNAME, password=PASSWORD))
    assert type(error) is ConnectionError
    assert str(error).startswith(PREFIX + str(error.__context__) + " ")
    assert str(error).endswith(" DEGIRO did not answer within 0.3 seconds: try again later, or pass a larger timeout.")
    assert elapsed < 10


def test_calls_after_sign_in_do_not_wait_forever(service, monkeypatch):
    monkeypatch.setattr(signin, "DEFAULT_TIMEOUT", 0.3)
    running = service(stalled=["update", "logout"])
    broker = sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT)
    # The connector reports a request that failed as None; converting it then fails.
    error, elapsed = timed_refusal(broker.get_current_stock_holdings)
    assert isinstance(error, (TypeError, AttributeError)) and elapsed < 10
    started = time.monotonic()
    assert broker.logout_with_username_password() is None
    assert time.monotonic() - started < 10
    assert running.endpoints() == ["login", "update", "logout"]


def test_app_confirmation_that_never_comes(service):
    running = service(in_app=True, in_app_pending_polls=None)
    confirmation = Confirmation()
    error, elapsed = timed_refusal(
        lambda: sign_in(username=USERNAME, password=PASSWORD, in_app_confirmation=confirmation, in_app_timeout=0.3)
    )
    assert str(error) == PREFIX + (
        "The sign-in was not confirmed in the DEGIRO app within 0.3 seconds: sign in again and confirm it in the app."
    )
    assert confirmation.calls == 1 and elapsed < 10
    assert running.endpoints()[0] == "login" and set(running.endpoints()[1:]) == {"login_in_app"}


class Clock:
    """Stands in for the time module of the sign-in: sleeping moves the clock
    at once, and each sleep is kept."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


# (in_app_timeout, questions the app leaves unconfirmed (None: never confirms),
#  seconds after the first request at which each poll is sent, signed in)
IN_APP_DEADLINES = {
    "confirmed before the deadline": (12, 1, [5, 10], True),
    "never confirmed": (7, None, [5], False),
    "confirmed only at the deadline": (10, 1, [5], False),
    "confirmed after the deadline": (12, 3, [5, 10], False),
    "deadline shorter than one interval": (3, None, [], False),
}


@pytest.mark.parametrize("case", list(IN_APP_DEADLINES))
def test_app_polls_stop_at_the_deadline(service, monkeypatch, case):
    """With the default interval between polls, the wait counts from the
    first request and no poll is sent once the deadline has come: the user
    waits no longer than in_app_timeout, and a confirmation that comes at
    or after it is not taken."""
    in_app_timeout, pending, poll_times, signed_in = IN_APP_DEADLINES[case]
    clock = Clock()
    monkeypatch.setattr(signin, "time", clock)
    monkeypatch.setattr(signin, "IN_APP_POLL_SECONDS", 5.0)
    polls = []
    post = signin._post

    def recording_post(api, url, payload, timeout):
        if url.endswith("/in-app"):
            polls.append(round(clock.now - 1000.0, 6))
        return post(api, url, payload, timeout)

    monkeypatch.setattr(signin, "_post", recording_post)
    running = service(in_app=True, in_app_pending_polls=pending)
    confirmed_at = []
    kwargs = {"username": USERNAME, "password": PASSWORD, "int_account": INT_ACCOUNT,
              "in_app_confirmation": lambda: confirmed_at.append(clock.now),
              "in_app_timeout": in_app_timeout}
    if signed_in:
        broker = sign_in(**kwargs)
        assert running.open_sessions == {broker.trading_api.connection_storage.session_id}
    else:
        with pytest.raises(ConnectionError) as info:
            sign_in(**kwargs)
        assert str(info.value) == PREFIX + (
            f"The sign-in was not confirmed in the DEGIRO app within {in_app_timeout} seconds: "
            "sign in again and confirm it in the app."
        )
        assert running.open_sessions == frozenset()
        # It waited the whole time, and not a moment longer.
        assert round(sum(clock.sleeps), 6) == in_app_timeout
    assert polls == poll_times
    assert sum(clock.sleeps) <= in_app_timeout
    assert running.endpoints() == ["login"] + ["login_in_app"] * len(poll_times)
    assert confirmed_at == [1000.0]


def test_the_app_wait_counts_from_the_first_request_also_when_it_is_slow(service, monkeypatch):
    """DEGIRO takes 4 of the 12 seconds to answer the first request: the
    polls fit in the 8 that remain, and the user waits 12 seconds in all."""
    clock = Clock()
    monkeypatch.setattr(signin, "time", clock)
    monkeypatch.setattr(signin, "IN_APP_POLL_SECONDS", 5.0)
    polls = []
    post = signin._post

    def slow_first_post(api, url, payload, timeout):
        if url.endswith("/in-app"):
            polls.append(round(clock.now - 1000.0, 6))
            return post(api, url, payload, timeout)
        answer = post(api, url, payload, timeout)
        clock.now += 4.0
        return answer

    monkeypatch.setattr(signin, "_post", slow_first_post)
    running = service(in_app=True, in_app_pending_polls=None)
    with pytest.raises(errors.InAppConfirmationRequired):
        sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT,
                in_app_confirmation=lambda: None, in_app_timeout=12)
    assert polls == [9.0]
    assert round(clock.now - 1000.0, 6) == 12.0
    assert running.endpoints() == ["login", "login_in_app"]


def test_confirmation_callback_error_propagates_without_polling(service):
    running = service(in_app=True)

    def confirm():
        raise RuntimeError("no one to tell")

    with pytest.raises(RuntimeError, match="no one to tell"):
        sign_in(username=USERNAME, password=PASSWORD, in_app_confirmation=confirm)
    assert running.endpoints() == ["login"]


# ------------------------------------------------------------ bad input


BAD_INPUT = [
    ({"totp_secret": "not base32!"}, ValueError, "totp_secret is not a base32 secret"),
    ({"totp_secret": ""}, ValueError, "totp_secret is not a base32 secret"),
    ({"totp_secret": b"JBSWY3DPEHPK3PXP"}, TypeError, "totp_secret must be text"),
    ({"one_time_password": "12345"}, ValueError, "six digits"),
    ({"one_time_password": "1234567"}, ValueError, "six digits"),
    ({"one_time_password": "12 456"}, ValueError, "six digits"),
    ({"one_time_password": "\u0661\u0662\u0663\u0664\u0665\u0666"}, ValueError, "six digits"),
    ({"one_time_password": 1_000_000}, ValueError, "six digits"),
    ({"one_time_password": -1}, ValueError, "six digits"),
    ({"one_time_password": True}, TypeError, "text or an int"),
    ({"one_time_password": 123456.0}, TypeError, "text or an int"),
    ({"totp_secret": SECRET, "one_time_password": "123456"}, ValueError, "not both"),
    ({"in_app_confirmation": "yes"}, TypeError, "in_app_confirmation must be callable"),
    ({"timeout": 0}, ValueError, "timeout must be a positive"),
    ({"timeout": -5}, ValueError, "timeout must be a positive"),
    ({"timeout": math.nan}, ValueError, "timeout must be a positive"),
    ({"timeout": math.inf}, ValueError, "timeout must be a positive"),
    ({"timeout": "30"}, TypeError, "timeout must be a number"),
    ({"timeout": True}, TypeError, "timeout must be a number"),
    ({"in_app_timeout": 0.0}, ValueError, "in_app_timeout must be a positive"),
    ({"in_app_timeout": []}, TypeError, "in_app_timeout must be a number"),
    ({"session_id": ""}, ValueError, "session_id must not be empty"),
    ({"session_id": 42}, TypeError, "session_id must be text"),
    ({"session_id": "ABC.prod", "totp_secret": SECRET}, ValueError, "without a login"),
    # Beyond a day per request, or an hour for the app: a mistake, refused plainly.
    ({"timeout": 1e300}, ValueError, "timeout must be at most 86400 seconds (one day)"),
    ({"timeout": 86_400.5}, ValueError, "timeout must be at most 86400 seconds (one day)"),
    ({"timeout": 10**400}, ValueError, "timeout must be at most 86400 seconds (one day)"),
    ({"in_app_timeout": 1e300}, ValueError, "in_app_timeout must be at most 3600 seconds (one hour)"),
    ({"in_app_timeout": 3601}, ValueError, "in_app_timeout must be at most 3600 seconds (one hour)"),
    ({"username": 4711, "timeout": 5}, TypeError, "username must be text"),
    ({"username": b"jdoe", "timeout": 5}, TypeError, "username must be text"),
    ({"password": None, "timeout": 5}, ValueError, "Both 'username' and 'password' must be provided."),
    ({"username": "", "totp_secret": SECRET}, ValueError, "Both 'username' and 'password' must be provided."),
]


@pytest.mark.parametrize(("extra", "error", "text"), BAD_INPUT)
def test_bad_input_is_rejected_before_any_request(service, extra, error, text):
    running = service()
    broker = BrokerDeGiro()
    with pytest.raises(error) as info:
        broker.authenticate_with_username_password(
            **{"username": USERNAME, "password": PASSWORD, "int_account": 7, **extra}
        )
    assert type(info.value) is error
    assert text in str(info.value)
    assert running.received == []
    assert broker.trading_api is None and broker.int_account == 7
    for value in extra.values():
        if isinstance(value, str) and len(value) >= 4:
            assert value not in str(info.value)


@pytest.mark.parametrize(
    ("value", "error", "text"),
    [
        (-1, ValueError, "int_account must be a positive int"),
        (0, ValueError, "int_account must be a positive int"),
        (True, TypeError, "int_account must be an int"),
        (False, TypeError, "int_account must be an int"),
        ("31041987", TypeError, "int_account must be an int"),
        (31041987.0, TypeError, "int_account must be an int"),
        (2**31, ValueError, "int_account is larger than any DEGIRO account number"),
    ],
)
def test_bad_account_number_is_rejected_before_any_request(service, value, error, text):
    running = service()
    with pytest.raises(error) as info:
        sign_in(username=USERNAME, password=PASSWORD, int_account=value, timeout=5)
    assert type(info.value) is error and str(info.value).startswith(text)
    assert running.received == []


def test_the_largest_timeouts_are_accepted(service):
    running = service(in_app=True, in_app_pending_polls=0)
    broker = sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT,
                     timeout=86_400, in_app_timeout=3_600, in_app_confirmation=Confirmation())
    assert running.endpoints() == ["login", "login_in_app"]
    adapter = broker.trading_api.session_storage.session.get_adapter("https://")
    assert adapter.timeout == 86_400.0


# ------------------------------------------------------------ secrets


def every_text(error, broker, caplog, capsys):
    texts = [repr(broker), repr(vars(broker)), caplog.text]
    if broker.trading_api is not None:
        texts += [repr(broker.trading_api.credentials), repr(vars(broker.trading_api))]
    if error is not None:
        texts += [str(error), repr(error), "".join(traceback.format_exception(error))]
        cause = error.__context__
        while cause is not None:
            texts += [str(cause), repr(cause), repr(getattr(cause, "args", ()))]
            cause = cause.__context__
    captured = capsys.readouterr()
    texts += [captured.out, captured.err]
    return texts


SECRET_FLOWS = {
    "totp": ({"totp_secret": SECRET}, {"totp_secret": SECRET}),
    "typed code": ({"totp_secret": SECRET}, {"one_time_password": "code"}),
    "refused code": ({"totp_secret": SECRET}, {"one_time_password": "999999"}),
    "in-app": ({"in_app": True}, {"in_app_confirmation": Confirmation()}),
    "refused password": ({}, {"password": "Wrong-" + PASSWORD, "totp_secret": SECRET}),
    "stalled code": ({"totp_secret": SECRET, "stalled": ["login_totp"]}, {"totp_secret": SECRET, "timeout": 0.3}),
    "plain refused": ({"totp_secret": SECRET}, {}),
    "bad input": ({}, {"totp_secret": SECRET, "one_time_password": "123456"}),
}


@pytest.mark.parametrize("case", list(SECRET_FLOWS))
def test_secrets_never_appear(service, case, caplog, capsys):
    caplog.set_level(logging.DEBUG)
    knobs, extra = SECRET_FLOWS[case]
    running = service(**knobs)
    kwargs = {"username": USERNAME, "password": PASSWORD, **extra}
    if kwargs.get("one_time_password") == "code":
        kwargs["one_time_password"] = current_code()
    broker = BrokerDeGiro()
    error = None
    try:
        broker.authenticate_with_username_password(**kwargs)
        broker.get_current_stock_holdings()
        broker.logout_with_username_password()
    except Exception as raised:
        error = raised
    secrets = {kwargs["password"], SECRET, SECRET.lower(), current_code()}
    if isinstance(kwargs.get("one_time_password"), str):
        secrets.add(kwargs["one_time_password"])
    if case == "bad input":
        assert isinstance(error, ValueError) and running.received == []
    else:
        # The run reached the service (a stalled request is recorded once its
        # handler runs, which on a busy machine may come after the timeout).
        assert wait_for(lambda: running.received)
    texts = every_text(error, broker, caplog, capsys)
    texts += [repr(request) for request in running.received]
    # Counted, never shown: a failure report must not print the secret either.
    leaks = sum(secret in text for secret in secrets for text in texts)
    assert leaks == 0, "a secret appears in an output text"


# ------------------------------------------------------------ what callers see


def test_namespaces_and_traceback_entries_stay_as_they_were(service):
    import trevani.orlamo as orlamo

    running = service(totp_secret=SECRET)
    module_names = set(vars(orlamo))
    class_names = set(vars(BrokerDeGiro))
    broker = sign_in(username=USERNAME, password=PASSWORD, totp_secret=SECRET)
    assert set(vars(broker)) == {"int_account", "trading_api"}
    assert set(vars(orlamo)) == module_names and set(vars(BrokerDeGiro)) == class_names
    assert "_signin" not in vars(orlamo)

    with pytest.raises(ConnectionError) as info:
        sign_in(username=USERNAME, password=PASSWORD, one_time_password="999999")
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "trevani.orlamo.BrokerDeGiro.authenticate_with_username_password" in names
    assert running.endpoints() == ["login_totp", "client_details", "login_totp"]


# ------------------------------------------------------------ the simulated service


def test_stopping_the_service_ends_a_stalled_request(service):
    import threading

    import requests
    from degiro_connector.core.constants import urls

    running = service(stalled=["client_details"])
    outcome = []

    def wait_for_an_answer():
        try:
            requests.get(urls.CLIENT_DETAILS, params={"sessionId": "S"}, timeout=60)
        except requests.RequestException as error:
            outcome.append(type(error))

    client = threading.Thread(target=wait_for_an_answer, daemon=True)
    client.start()
    assert wait_for(lambda: running.received)
    started = time.monotonic()
    running.stop()
    client.join(timeout=10)
    # The stop ends the stalled request unanswered, long before the client's own timeout.
    assert not client.is_alive() and time.monotonic() - started < 10
    assert outcome and issubclass(outcome[0], requests.ConnectionError)


@pytest.mark.parametrize(
    ("knobs", "error"),
    [
        ({"login_refusal": "locked out"}, "unknown login refusal"),
        ({"stalled": ["nowhere"]}, "unknown endpoint"),
    ],
)
def test_service_knobs_are_checked(knobs, error):
    with pytest.raises(ValueError, match=error):
        SimulatedDegiro(USERNAME, PASSWORD, INT_ACCOUNT, **knobs)


def test_app_poll_with_an_unknown_token_is_never_confirmed(service):
    import requests
    from degiro_connector.core.constants import urls

    running = service(in_app=True, in_app_pending_polls=0)
    payload = {"username": USERNAME, "password": PASSWORD, "isPassCodeReset": False,
               "isRedirectToMobile": False, "queryParams": {}}
    first = requests.post(urls.LOGIN, json=payload, timeout=5)
    assert first.status_code == 202 and first.json()["status"] == 12
    token = first.json()["inAppToken"]
    other = requests.post(urls.LOGIN + "/in-app", json=dict(payload, inAppToken=token[::-1]), timeout=5)
    assert (other.status_code, other.json()["status"]) == (400, 3)
    confirmed = requests.post(urls.LOGIN + "/in-app", json=dict(payload, inAppToken=token), timeout=5)
    assert confirmed.status_code == 200 and confirmed.json()["sessionId"] in running.open_sessions
    # A token serves once.
    again = requests.post(urls.LOGIN + "/in-app", json=dict(payload, inAppToken=token), timeout=5)
    assert again.status_code == 400


# DEGIRO's answer to a joint account's sign-in: HTTP 412, status 10.
JOINT_ACCOUNT_REPLY = {"isPassCodeEnabled": False, "locked": False, "status": 10,
                       "statusText": "jointAccountPersonNeeded"}


@pytest.mark.parametrize("extra, error_class, message", [
    ({}, ConnectionError, None),
    ({"timeout": 5}, errors.JointAccountHolderRequired, PREFIX + ADVICE["joint_account"]),
])
def test_a_joint_account_is_refused_by_name_on_a_recording_transport(monkeypatch, extra, error_class, message):
    """The real connector on a transport that records each request and
    answers as DEGIRO answers a joint account."""
    import requests
    from requests.adapters import HTTPAdapter

    sent = []

    def send(adapter, request, **kwargs):
        sent.append((request.method, request.url.split("?")[0], json.loads(request.body)["username"]))
        response = requests.Response()
        response.status_code, response.url, response.request = 412, request.url, request
        response._content = json.dumps(JOINT_ACCOUNT_REPLY).encode()
        response.headers["Content-Type"] = "application/json"
        return response

    monkeypatch.setattr(HTTPAdapter, "send", send)
    with pytest.raises(ConnectionError) as info:
        sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT, **extra)
    error = info.value
    assert type(error) is error_class
    if message is None:  # the plain sign-in: the connector's text, then the advice
        assert str(error).endswith(" " + ADVICE["joint_account"])
        assert str(error).startswith(PREFIX + str(error.__context__))
    else:
        assert str(error) == message and isinstance(error, errors.SignInRefused)
    # One request, never retried.
    assert sent == [("POST", "https://trader.degiro.nl/login/secure/login", USERNAME)]
