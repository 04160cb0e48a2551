"""Never hang, never leave a session open: one deadline per request (connect,
head and body) on every thread, the in-app wait within its own deadline, and
a sign-out after any failure that follows a login. The real degiro_connector
against the simulated service and a loopback server that answers one byte at
a time (tests/drip.py)."""

import contextlib
import signal
import threading
import time

import pytest

import trevani._signin as signin
from drip import DripServer
from signin_accounts import INT_ACCOUNT, PASSWORD, USERNAME, quick_polls, service  # noqa: F401  (fixtures)
from trevani import errors
from trevani.orlamo import BrokerDeGiro
from trevani.portfolio import get_portfolio

SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
PREFIX = "Failed to authenticate with Degiro API: "
TIMEOUT = 1.0
FAST = 0.5  # the timeout of the tests that need no round number
# The time a request may take beyond its timeout (thread start, a busy machine).
SLACK = 1.0


@pytest.fixture
def drip():
    """start(phase): a server that answers a byte every 0.1 s; stopped at the end."""
    started = []

    def start(phase):
        server = DripServer(phase=phase, interval=0.1, lifetime=8.0).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@contextlib.contextmanager
def connector_url(name, url):
    """Point one of the connector's URL constants elsewhere for a while."""
    from degiro_connector.core.constants import urls

    saved = getattr(urls, name)
    setattr(urls, name, url)
    try:
        yield
    finally:
        setattr(urls, name, saved)


def timed(call):
    """(the exception call raised, seconds it took)."""
    started = time.monotonic()
    with pytest.raises(BaseException) as info:
        call()
    return info.value, time.monotonic() - started


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def sign_in(**kwargs):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**kwargs)
    return broker


# The plain sign-in gets the default timeout (which the test sets), the
# other passes the timeout keyword.
PATHS = ["plain", "timeout keyword"]


def on_path(path, monkeypatch, seconds=FAST):
    if path == "plain":
        monkeypatch.setattr(signin, "DEFAULT_TIMEOUT", seconds)
        return {}
    return {"timeout": seconds}


# ------------------------------------------------------------ one deadline per request


@pytest.mark.parametrize("phase", ["head", "body"])
@pytest.mark.parametrize("path", PATHS)
def test_sign_in_against_a_drip_ends_within_the_timeout(drip, monkeypatch, path, phase):
    keywords = on_path(path, monkeypatch, TIMEOUT)
    server = drip(phase)
    with connector_url("LOGIN", server.url + "/login/secure/login"):
        error, elapsed = timed(lambda: sign_in(username=USERNAME, password=PASSWORD, **keywords))
    assert elapsed < TIMEOUT + SLACK, f"the sign-in took {elapsed:.1f} s"
    assert server.accepted == 1
    advice = "DEGIRO did not answer within 1 second: try again later, or pass a larger timeout."
    if path == "plain":
        assert type(error) is ConnectionError
        assert str(error).endswith(" " + advice)
    else:
        assert type(error) is errors.NoAnswer
        assert str(error) == PREFIX + advice
    # The client gave up the connection instead of leaving it dripping.
    assert wait_for(lambda: server.closed_by_client == 1)


def read_holdings(broker):
    return broker.get_current_stock_holdings()


def read_portfolio(broker):
    return get_portfolio(broker)


READERS = {"holdings": read_holdings, "portfolio view": read_portfolio}


def expect_failed_read(reader, error):
    if reader == "holdings":
        # The connector gives None for a failed request; converting it fails.
        assert isinstance(error, (TypeError, AttributeError))
    else:
        assert type(error) is errors.NoAnswer
        assert str(error) == "DEGIRO did not answer the portfolio request; try again later."


@pytest.mark.parametrize("phase", ["head", "body"])
@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("path", PATHS)
def test_reads_after_sign_in_against_a_drip_end_within_the_timeout(
    service, drip, monkeypatch, path, reader, phase
):
    keywords = on_path(path, monkeypatch)
    running = service()
    broker = sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT, **keywords)
    server = drip(phase)
    with connector_url("UPDATE", server.url + "/trading/secure/v5/update"):
        error, elapsed = timed(lambda: READERS[reader](broker))
    assert elapsed < FAST + SLACK, f"the read took {elapsed:.1f} s"
    assert server.accepted == 1
    expect_failed_read(reader, error)
    # The client stays usable: the next request on it is answered.
    assert broker.trading_api.get_client_details()["data"]["intAccount"] == INT_ACCOUNT
    broker.logout_with_username_password()
    assert running.open_sessions == frozenset()


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("path", PATHS)
def test_a_broker_used_from_another_thread_keeps_its_timeout(service, monkeypatch, path, reader):
    keywords = on_path(path, monkeypatch)
    service(stalled=["update"])
    broker = sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT, **keywords)
    outcome = []

    def read():
        started = time.monotonic()
        try:
            READERS[reader](broker)
        except BaseException as error:
            outcome.append((error, time.monotonic() - started))

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    thread.join(timeout=FAST + SLACK + 1)
    assert not thread.is_alive(), "the other thread still waits for DEGIRO"
    ((error, elapsed),) = outcome
    assert elapsed < FAST + SLACK
    expect_failed_read(reader, error)


def thread_sessions(storage):
    """The sessions that a client made for threads other than this one."""
    sessions = []

    def look():
        sessions.append(storage.session)

    thread = threading.Thread(target=look)
    thread.start()
    thread.join(timeout=5)
    return sessions


def test_every_thread_session_gets_the_deadline(service):
    service()
    broker = sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT, timeout=2.5)
    storage = broker.trading_api.session_storage
    (other,) = thread_sessions(storage)
    assert other is not storage.session
    for session in (storage.session, other):
        for prefix in ("http://", "https://"):
            adapter = session.get_adapter(prefix + "trader.degiro.nl/")
            assert isinstance(adapter, signin._DegiroAdapter) and adapter.timeout == 2.5


# ------------------------------------------------------------ the wait for the app


def test_an_unanswered_poll_ends_with_the_wait_for_the_app(service):
    running = service(in_app=True, stalled=["login_in_app"])
    error, elapsed = timed(
        lambda: sign_in(username=USERNAME, password=PASSWORD, in_app_confirmation=lambda: None,
                        in_app_timeout=1, timeout=10)
    )
    assert elapsed < 1 + SLACK, f"the wait took {elapsed:.1f} s"
    assert type(error) is errors.InAppConfirmationRequired
    assert str(error) == PREFIX + (
        "The sign-in was not confirmed in the DEGIRO app within 1 second: sign in again and confirm it in the app."
    )
    assert running.endpoints()[:2] == ["login", "login_in_app"]


def test_the_wait_for_the_app_counts_from_the_first_request(service):
    running = service(in_app=True, in_app_pending_polls=None)
    error, elapsed = timed(
        lambda: sign_in(username=USERNAME, password=PASSWORD, in_app_confirmation=lambda: time.sleep(1.0),
                        in_app_timeout=1.2)
    )
    # Counted from the callback's return, the wait would end after 2.2 s.
    assert elapsed < 1.9, f"the wait took {elapsed:.1f} s"
    assert type(error) is errors.InAppConfirmationRequired
    assert "within 1.2 seconds" in str(error)
    assert running.endpoints()[0] == "login"


# ------------------------------------------------------------ no session left open


def refuse_client_details(running):
    running.override("client_details", 500, {"errors": [{"text": "internal"}]})


def account_beyond_int32(running):
    running.override("client_details", 200, {"data": {"intAccount": 2**31}})


def stall_client_details(running):
    pass  # started with stalled=["client_details"]


def interrupt_client_details(running):
    """A Ctrl-C in the main thread once the client-details request waits."""
    main = threading.main_thread().ident

    def interrupt():
        if wait_for(lambda: "client_details" in running.endpoints()):
            signal.pthread_kill(main, signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()


# (service knobs, set-up, the error, its class)
FAILURES_AFTER_LOGIN = {
    "client details refused": (
        {}, refuse_client_details, ConnectionError,
        PREFIX + "DEGIRO did not give the client details of this session: try again later."),
    "client details unanswered": (
        {"stalled": ["client_details"]}, stall_client_details, errors.NoAnswer,
        PREFIX + "DEGIRO did not answer within 0.5 seconds: try again later, or pass a larger timeout."),
    "account number beyond int32": ({}, account_beyond_int32, ValueError, None),
    "Ctrl-C while reading the client details": (
        {"stalled": ["client_details"]}, interrupt_client_details, KeyboardInterrupt, None),
}

FLAVOURS = {
    "password": ({}, lambda: {}),
    "totp secret": ({"totp_secret": SECRET}, lambda: {"totp_secret": SECRET}),
    "in-app confirmation": ({"in_app": True, "in_app_pending_polls": 1}, lambda: {"in_app_confirmation": lambda: None}),
}


@pytest.mark.parametrize("flavour", list(FLAVOURS))
@pytest.mark.parametrize("failure", list(FAILURES_AFTER_LOGIN))
def test_a_failure_after_login_signs_out_before_raising(service, failure, flavour, request):
    knobs, set_up, error_class, message = FAILURES_AFTER_LOGIN[failure]
    account_knobs, extra = FLAVOURS[flavour]
    if failure.startswith("Ctrl-C"):
        request.getfixturevalue("default_ctrl_c")
    running = service(**knobs, **account_knobs)
    set_up(running)
    broker = BrokerDeGiro()
    error, elapsed = timed(
        lambda: broker.authenticate_with_username_password(
            username=USERNAME, password=PASSWORD, timeout=FAST, **extra())
    )
    assert type(error) is error_class
    if message is not None:
        assert str(error) == message
    assert elapsed < 2 * FAST + SLACK
    # DEGIRO gave a session, and it was signed out before the error left.
    assert running.endpoints()[-2:] == ["client_details", "logout"]
    assert running.received[-1].status == 200
    assert running.open_sessions == frozenset()
    assert broker.trading_api is None


def test_an_unanswered_sign_out_keeps_the_first_error_and_the_deadline(service):
    running = service(stalled=["client_details", "logout"])
    error, elapsed = timed(lambda: sign_in(username=USERNAME, password=PASSWORD, timeout=0.5))
    assert type(error) is errors.NoAnswer and "within 0.5 seconds" in str(error)
    assert elapsed < 2 * 0.5 + SLACK
    assert wait_for(lambda: running.endpoints()[-1:] == ["logout"])


def test_a_saved_session_is_not_signed_out_by_a_failed_check(service):
    running = service()
    first = sign_in(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT)
    saved = first.trading_api.connection_storage.session_id
    refuse_client_details(running)
    with pytest.raises(ConnectionError, match="did not give the client details"):
        sign_in(session_id=saved, timeout=FAST)
    # The session belongs to whoever saved it.
    assert running.endpoints()[-1] == "client_details"
    assert running.open_sessions == {saved}
