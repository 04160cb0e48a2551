"""Secrets out of sight: the redacting wrapper, the local variables of every
traceback frame of trevani's own code for every sign-in flavour and refusal,
and the session ids in the log records of degiro_connector and urllib3 (with
Python's last-resort handler and with DEBUG on every logger)."""

import json
import logging
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import warnings

import pyotp
import pytest
import requests

import trevani
import trevani._signin as signin
from signin_accounts import INT_ACCOUNT, PASSWORD, USERNAME, quick_polls, service  # noqa: F401  (fixtures)
from trevani import errors
from trevani.orlamo import BrokerDeGiro
from trevani.portfolio import get_portfolio
from trevani.secret import REDACTED, Secret, SessionIdFilter, redact_session_ids, remember_session_id, watch_reveals

SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
PACKAGE = pathlib.Path(trevani.__file__).resolve().parent
PACKAGE_SOURCES = pathlib.Path(__file__).resolve().parents[1] / "python" / "trevani"


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


# ------------------------------------------------------------ the wrapper


def test_a_secret_shows_only_redacted():
    secret = Secret("hunter2-Passw0rd")
    shown = [
        repr(secret), str(secret), f"{secret}", f"{secret!r}", f"{secret:>40}", "%s" % secret,
        "%r" % (secret,), repr([secret]), repr({"password": secret}), str(ValueError(secret)),
        repr(ValueError(secret)), "".join(traceback.format_exception(ValueError(secret))),
    ]
    assert [text for text in shown if "hunter2" in text] == []
    assert str(secret) == REDACTED and repr(secret) == "Secret('<redacted>')"
    assert secret.reveal() == "hunter2-Passw0rd"
    assert not hasattr(secret, "__dict__")  # vars() shows nothing either


def test_a_secret_wraps_once_and_compares_with_secrets_only():
    secret = Secret("abc123")
    assert Secret.wrap(secret) is secret
    assert Secret.wrap("abc123") == secret and Secret("abc124") != secret
    assert secret != "abc123"  # never equal to the text it hides
    assert Secret(123456) == Secret(123456)
    assert not Secret("") and secret
    with pytest.raises(TypeError):
        hash(secret)


def test_a_watcher_hears_each_revealed_text_only_while_it_watches():
    heard, other = [], []
    outside = Secret("before-7781")
    outside.reveal()
    with watch_reveals(heard.append):
        with watch_reveals(other.append):
            assert Secret("654321").reveal() == "654321"
        worker = threading.Thread(target=Secret("from-a-thread-7781").reveal)
        worker.start()
        worker.join()
        Secret("").reveal(), Secret(654321).reveal(), Secret(None).reveal()  # nothing to hide
    Secret("after-7781").reveal()
    assert heard == ["654321", "from-a-thread-7781"]
    assert other == ["654321"]


REDACTIONS = [
    # urllib3's request line and the connector's URLs
    ('http://127.0.0.1:8080 "GET /trading/secure/v5/update/31041987;jsessionid=0A1B2C3D4E5F.prod_b_112_1'
     '?portfolio=0&intAccount=31041987&sessionId=0A1B2C3D4E5F.prod_b_112_1 HTTP/1.1" 401 None',
     'http://127.0.0.1:8080 "GET /trading/secure/v5/update/31041987;jsessionid=<redacted>'
     '?portfolio=0&intAccount=31041987&sessionId=<redacted> HTTP/1.1" 401 None'),
    ("401 Client Error: Unauthorized for url: https://trader.degiro.nl/x;JSESSIONID=abcDEF123",
     "401 Client Error: Unauthorized for url: https://trader.degiro.nl/x;JSESSIONID=<redacted>"),
    # a reply as a dict and as JSON
    ("get_session_id:response_dict: {'sessionId': 'ABCDEF0123', 'status': 0}",
     "get_session_id:response_dict: {'sessionId': '<redacted>', 'status': 0}"),
    ('{"sessionId":"ABCDEF0123","status":0}', '{"sessionId":"<redacted>","status":0}'),
    ('{"session_id": "ABCDEF0123", "int_account": 7}', '{"session_id": "<redacted>", "int_account": 7}'),
    # texts that name a session id without one stay as they are
    ("DEGIRO no longer knows this session_id (it expired or was logged out)",
     "DEGIRO no longer knows this session_id (it expired or was logged out)"),
    ("session_id must be text", "session_id must be text"),
]


@pytest.mark.parametrize(("text", "expected"), REDACTIONS)
def test_session_ids_in_texts_are_redacted(text, expected):
    assert redact_session_ids(text) == expected


def test_a_remembered_session_id_is_redacted_anywhere():
    remember_session_id(Secret("F00DFACE0123456789.prod_b_9"))
    assert redact_session_ids("echo: F00DFACE0123456789.prod_b_9!") == "echo: <redacted>!"


def test_the_filter_rewrites_messages_and_exception_texts_and_keeps_every_record():
    try:
        raise ConnectionError("Max retries exceeded with url: /x;jsessionid=0A1B2C3D4E5F?sessionId=0A1B2C3D4E5F")
    except ConnectionError:
        exc_info = sys.exc_info()
    records = [
        logging.LogRecord("urllib3.connectionpool", logging.DEBUG, __file__, 1, "%s %s", ("GET", "/x;jsessionid=0A1B2C3D4E5F"), None),
        logging.LogRecord("degiro_connector.x", logging.CRITICAL, __file__, 1, "failed", None, exc_info),
        logging.LogRecord("degiro_connector.x", logging.INFO, __file__, 1, "%d items", ("not a number",), None),
    ]
    kept = [SessionIdFilter().filter(record) for record in records]
    assert kept == [True, True, True]
    assert records[0].getMessage() == "GET /x;jsessionid=<redacted>"
    formatted = logging.Formatter().format(records[1])
    assert "0A1B2C3D4E5F" not in formatted and "jsessionid=<redacted>" in formatted
    assert "Traceback" in formatted
    # A record that does not format is left for the handler to report.
    assert records[2].msg == "%d items" and records[2].args == ("not a number",)


# ------------------------------------------------------------ traceback locals


def wrong_code():
    """Six digits that none of the codes the service accepts (the previous,
    current and next window) is."""
    totp = pyotp.TOTP(SECRET)
    now = int(time.time())
    taken = {totp.at(now + step * 30) for step in (-2, -1, 0, 1, 2)}
    return next(code for code in (f"{n:06d}" for n in range(123456, 999999, 7919)) if code not in taken)


def fail():
    raise RuntimeError("no one to tell")


def interrupt():
    raise KeyboardInterrupt


def refuse_client_details(running):
    running.override("client_details", 500, {"errors": [{"text": "internal"}]})


def interrupt_client_details(running):
    main = threading.main_thread().ident

    def send():
        if wait_for(lambda: "client_details" in running.endpoints()):
            signal.pthread_kill(main, signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()


def interrupt_login(running):
    main = threading.main_thread().ident

    def send():
        if wait_for(lambda: "login" in running.endpoints()):
            signal.pthread_kill(main, signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()


def expire_saved_session(running):
    """A saved session that DEGIRO has forgotten; returns its id."""
    first = BrokerDeGiro()
    first.authenticate_with_username_password(username=USERNAME, password=PASSWORD, int_account=INT_ACCOUNT)
    saved = first.trading_api.connection_storage.session_id
    running.expire_sessions()
    return saved


WRONG = "Wrong-" + PASSWORD

# (service knobs, sign-in keywords beyond the user name, set-up before the
# sign-in, the class of the error)
FLOWS = {
    "plain, refused password": ({}, lambda: {"password": WRONG}, None, ConnectionError),
    "plain, maintenance": ({"login_refusal": "maintenance"}, lambda: {}, None, ConnectionError),
    "plain, joint account": ({"login_refusal": "joint_account"}, lambda: {}, None, ConnectionError),
    "plain, login unanswered": ({"stalled": ["login"]}, lambda: {}, None, ConnectionError),
    "plain, client details refused": ({}, lambda: {}, refuse_client_details, TypeError),
    "plain, Ctrl-C while signing in": ({"stalled": ["login"]}, lambda: {}, interrupt_login, KeyboardInterrupt),
    "joint account": ({"login_refusal": "joint_account"}, lambda: {"timeout": 5}, None,
                      errors.JointAccountHolderRequired),
    "timeout, login unanswered": ({"stalled": ["login"]}, lambda: {"timeout": 0.3}, None, errors.NoAnswer),
    "in-app, poll unanswered": ({"in_app": True, "stalled": ["login_in_app"]},
                                lambda: {"in_app_confirmation": lambda: None, "timeout": 0.3}, None,
                                errors.NoAnswer),
    "timeout, refused password": ({}, lambda: {"password": WRONG, "timeout": 5}, None, errors.BadCredentials),
    "totp secret, refused password": (
        {"totp_secret": SECRET}, lambda: {"password": WRONG, "totp_secret": SECRET}, None, errors.BadCredentials),
    "spaced secret, refused password": (
        {"totp_secret": SECRET}, lambda: {"password": WRONG, "totp_secret": " ".join(SECRET.lower())}, None,
        errors.BadCredentials),
    "typed code refused": ({"totp_secret": SECRET}, lambda: {"one_time_password": wrong_code()}, None,
                           errors.BadCredentials),
    "typed int code refused": ({"totp_secret": SECRET}, lambda: {"one_time_password": int(wrong_code())}, None,
                               errors.BadCredentials),
    "code needed": ({"totp_secret": SECRET}, lambda: {"timeout": 5}, None, errors.CodeRequired),
    "code unanswered": ({"totp_secret": SECRET, "stalled": ["login_totp"]},
                        lambda: {"totp_secret": SECRET, "timeout": 0.3}, None, errors.NoAnswer),
    "app confirmation needed": ({"in_app": True}, lambda: {"timeout": 5}, None, errors.InAppConfirmationRequired),
    "app never confirms": ({"in_app": True, "in_app_pending_polls": None},
                           lambda: {"in_app_confirmation": lambda: None, "in_app_timeout": 0.3}, None,
                           errors.InAppConfirmationRequired),
    "app callback fails": ({"in_app": True}, lambda: {"in_app_confirmation": fail}, None, RuntimeError),
    "Ctrl-C in the app callback": ({"in_app": True}, lambda: {"in_app_confirmation": interrupt}, None,
                                   KeyboardInterrupt),
    "blocked": ({"login_refusal": "blocked"}, lambda: {"timeout": 5}, None, errors.AccountBlocked),
    "sms": ({"login_refusal": "sms"}, lambda: {"timeout": 5}, None, errors.SmsCodeRequired),
    "captcha": ({"login_refusal": "captcha"}, lambda: {"timeout": 5}, None, errors.CaptchaRequired),
    "maintenance": ({"login_refusal": "maintenance"}, lambda: {"timeout": 5}, None, errors.Maintenance),
    "too many requests": ({"login_refusal": "too_many_requests"}, lambda: {"timeout": 5}, None,
                          errors.TooManyRequests),
    "totp secret, client details refused": (
        {"totp_secret": SECRET}, lambda: {"totp_secret": SECRET}, refuse_client_details, ConnectionError),
    "typed code, client details unanswered": (
        {"totp_secret": SECRET, "stalled": ["client_details"]},
        lambda: {"one_time_password": pyotp.TOTP(SECRET).now(), "timeout": 0.3}, None, errors.NoAnswer),
    "app confirmed, Ctrl-C while reading the client details": (
        {"in_app": True, "stalled": ["client_details"]}, lambda: {"in_app_confirmation": lambda: None},
        interrupt_client_details, KeyboardInterrupt),
    "saved session expired": ({}, None, expire_saved_session, errors.SessionExpired),
    "secret not base32": ({}, lambda: {"totp_secret": "not-a-base32-secret!"}, None, ValueError),
    "secret as bytes": ({}, lambda: {"totp_secret": SECRET.encode()}, None, TypeError),
    "secret and code": ({}, lambda: {"totp_secret": SECRET, "one_time_password": "654321"}, None, ValueError),
    "five-digit code": ({}, lambda: {"one_time_password": "65432"}, None, ValueError),
    "code as float": ({}, lambda: {"one_time_password": 654321.0}, None, TypeError),
    "session id as bytes": ({}, lambda: {"session_id": b"0A1B2C3D4E5F.prod_b_112_1", "password": None}, None,
                            TypeError),
}


def chain(error):
    """error and every exception in its context and cause chains."""
    seen, pending = [], [error]
    while pending:
        exc = pending.pop()
        if exc is not None and all(exc is not other for other in seen):
            seen.append(exc)
            pending += [exc.__context__, exc.__cause__, *(a for a in exc.args if isinstance(a, BaseException))]
    return seen


def own_frames(error):
    """The frames of trevani's own Python code in the tracebacks of the chain."""
    frames = []
    for exc in chain(error):
        entry = exc.__traceback__
        while entry is not None:
            path = pathlib.Path(entry.tb_frame.f_code.co_filename)
            if path.is_absolute() and path.resolve().is_relative_to(PACKAGE):
                frames.append(entry.tb_frame)
            entry = entry.tb_next
    return frames


def every_frame(error):
    """Every frame in the tracebacks of the chain, whoever's code it runs,
    but this test's own (the caller's, which holds what it passed)."""
    frames = []
    for exc in chain(error):
        entry = exc.__traceback__
        while entry is not None:
            if entry.tb_frame.f_code.co_filename != __file__:
                frames.append(entry.tb_frame)
            entry = entry.tb_next
    return frames


def shows_a_wrapper(value):
    if isinstance(value, Secret):
        return True
    return isinstance(value, dict) and any(isinstance(item, Secret) for item in value.values())


@pytest.mark.parametrize("flow", list(FLOWS))
def test_no_traceback_local_holds_a_secret(service, flow, request):
    knobs, extra, set_up, error_class = FLOWS[flow]
    if "Ctrl-C while" in flow:
        request.getfixturevalue("default_ctrl_c")
    if flow == "plain, login unanswered":  # the plain sign-in's default deadline, shortened
        request.getfixturevalue("monkeypatch").setattr(signin, "DEFAULT_TIMEOUT", 0.3)
    running = service(**knobs)
    prepared = set_up(running) if set_up is not None else None
    kwargs = {"username": USERNAME, "password": PASSWORD}
    if extra is None:  # a saved session, without user name and password
        kwargs = {"session_id": prepared, "timeout": 5}
    else:
        kwargs.update(extra())
    with pytest.raises(BaseException) as info:
        BrokerDeGiro().authenticate_with_username_password(**kwargs)
    error = info.value
    assert type(error) is error_class

    secret_texts = {SECRET, SECRET.lower(), " ".join(SECRET.lower()), PASSWORD, WRONG}
    now = int(time.time())
    secret_texts |= {pyotp.TOTP(SECRET).at(now + step * 30) for step in (-1, 0, 1)}
    for key in ("one_time_password", "session_id", "totp_secret"):
        value = kwargs.get(key)
        if isinstance(value, (str, int, bytes)) and not isinstance(value, bool):
            secret_texts.add(value.decode() if isinstance(value, bytes) else str(value))
    for request in running.received:  # every session id DEGIRO handed out and saw
        secret_texts |= {request.query.get("sessionId"), request.path_params.get("jsessionid")}
    secret_texts.discard(None)

    frames = own_frames(error)
    # Every frame of every traceback in the chain: the connector's, requests',
    # urllib3's and the standard library's too, where the login body passed.
    texts = [repr(value) for frame in every_frame(error) for value in frame.f_locals.values()]
    texts += [text for exc in chain(error) for text in (str(exc), repr(exc))]
    texts.append("".join(traceback.format_exception(error)))
    # Counted, never printed: a failure report must not show the secret either.
    leaks = sum(secret in text for secret in secret_texts for text in texts)
    assert leaks == 0, "a secret appears in a traceback local or an exception text"
    if not flow.startswith("plain"):  # the plain sign-in runs no Python of trevani's
        assert frames, "no frame of trevani's own code in the traceback"
        assert any(shows_a_wrapper(value) for frame in frames for value in frame.f_locals.values())


# ------------------------------------------------------------ log records


LAST_RESORT = textwrap.dedent(
    """\
    import json
    import socket

    from degiro_connector.core.constants import urls
    from trevani.orlamo import BrokerDeGiro
    from trevani.testing import SimulatedDegiro

    ids = []
    brokers = []
    with SimulatedDegiro("jdoe", "sim-Passw0rd-4711", 31041987) as degiro:
        for extra in ({}, {"timeout": 5}):
            broker = BrokerDeGiro()
            broker.authenticate_with_username_password(
                username="jdoe", password="sim-Passw0rd-4711", int_account=31041987, **extra)
            ids.append(broker.trading_api.connection_storage.session_id)
            brokers.append(broker)
        # DEGIRO forgets the sessions: each read is answered 401, the URL in the error.
        degiro.expire_sessions()
        for broker in brokers:
            try:
                broker.get_current_stock_holdings()
            except Exception:
                pass
        # DEGIRO cannot be reached: the URL is in the connection error.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        urls.UPDATE = "http://127.0.0.1:%d/trading/secure/v5/update" % closed.getsockname()[1]
        closed.close()
        for broker in brokers:
            try:
                broker.get_current_stock_holdings()
            except Exception:
                pass
    print(json.dumps(ids))
    """
)


def test_last_resort_handler_prints_no_session_id(tmp_path):
    """No logging configured: the connector's CRITICAL records reach stderr."""
    proc = subprocess.run([sys.executable, "-c", LAST_RESORT], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert proc.returncode == 0, "the script failed"
    ids = json.loads(proc.stdout.splitlines()[-1])
    assert len(ids) == 2 and all(len(session) > 16 for session in ids)
    # The records are printed, with the URLs redacted, and no session id in
    # them (checked without showing stderr: a failure must not print an id).
    redacted = proc.stderr.count("jsessionid=<redacted>")
    both_failures = "Max retries exceeded" in proc.stderr and "401 Client Error" in proc.stderr
    leaks = sum(session in proc.stderr for session in ids)
    assert (redacted >= 4, both_failures, leaks) == (True, True, 0)


@pytest.mark.parametrize("where", ["last resort", "a library's own handler"])
def test_the_commands_run_hides_its_secrets_in_every_handler_and_only_during_it(where, monkeypatch, capsys):
    """What reaches stderr through logging while the command runs, whichever
    handler prints it; the handlers are as before once the run ends."""
    from trevani.cli.secrets import Secrets

    secrets = Secrets()
    secrets.add(PASSWORD)
    logger = logging.getLogger("some.library.of.the.caller")
    monkeypatch.setattr(logging.getLogger(), "handlers", [])
    monkeypatch.setattr(logger, "propagate", where == "last resort")
    monkeypatch.setattr(logger, "handlers", [] if where == "last resort" else [logging.StreamHandler()])
    handlers = [*logger.handlers, logging.lastResort]
    before = [list(handler.filters) for handler in handlers]
    try:
        raise ConnectionError(f"refused {PASSWORD}")
    except ConnectionError:
        with secrets.hidden_in_log_records():
            logger.error("sent %s to %s", PASSWORD, "https://x/y;jsessionid=0A1B2C3D4E5F", exc_info=True)
            during = capsys.readouterr().err
    logger.error("after the run: %s", "visible-4412")
    after = capsys.readouterr().err
    leaks = (PASSWORD in during, "0A1B2C3D4E5F" in during)
    assert leaks == (False, False)
    assert during.count("<hidden>") == 2 and "jsessionid=<redacted>" in during
    assert "after the run: visible-4412" in after
    assert [list(handler.filters) for handler in handlers] == before


class TwoPartWarning(UserWarning):
    def __init__(self, what, detail):
        super().__init__(f"{what}: {detail}")


WARNINGS_PRINTED = textwrap.dedent(
    """\
    import sys
    import warnings

    from trevani.cli.secrets import Secrets

    class TwoPartWarning(UserWarning):
        def __init__(self, what, detail):
            super().__init__(f"{what}: {detail}")

    make = {"UserWarning": UserWarning, "DeprecationWarning": DeprecationWarning,
            "TwoPartWarning": lambda text: TwoPartWarning("double", text)}[sys.argv[1]]
    warnings.simplefilter("always")
    secrets = Secrets()
    secrets.add(sys.argv[2])
    shown = warnings.showwarning
    with secrets.hidden_in_warnings():
        warnings.warn(make(f"sent {sys.argv[2]}"), stacklevel=1)
    sys.stderr.write("-- the run ended --\\n")
    warnings.warn(make("after the run: visible-4412"), stacklevel=1)
    assert warnings.showwarning is shown
    """
)

WARNING_CATEGORIES = {
    "UserWarning": (UserWarning, UserWarning),
    "DeprecationWarning": (DeprecationWarning, DeprecationWarning),
    "TwoPartWarning": (TwoPartWarning, lambda text: TwoPartWarning("double", text)),
}


@pytest.mark.parametrize("name", list(WARNING_CATEGORIES))
def test_the_commands_run_hides_its_secrets_in_warnings_and_only_during_it(name, tmp_path):
    """A warning printed on stderr while the command runs, and one recorded
    by warnings.catch_warnings, keep their category and hide the secrets;
    warnings are shown as before once the run ends."""
    from trevani.cli.secrets import Secrets

    proc = subprocess.run([sys.executable, "-c", WARNINGS_PRINTED, name, PASSWORD], capture_output=True,
                          text=True, cwd=tmp_path, timeout=60)
    assert proc.returncode == 0, "the script failed"
    during, _, after = proc.stderr.partition("-- the run ended --")
    assert PASSWORD not in during and "sent <hidden>" in during and f"{name}: " in during
    assert "after the run: visible-4412" in after

    category, make = WARNING_CATEGORIES[name]
    secrets = Secrets()
    secrets.add(PASSWORD)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with secrets.hidden_in_warnings():
            warnings.warn(make(f"sent {PASSWORD} again"), stacklevel=1)
    assert [str(w.message).endswith("sent <hidden> again") for w in caught] == [True]
    assert issubclass(caught[0].category, category)


LOGIN_FIELDS = {"username": "jdoe", "password": PASSWORD, "oneTimePassword": "654321", "queryParams": {}}


@pytest.mark.parametrize(("body", "kept"), [
    (json.dumps(LOGIN_FIELDS).encode(), ['"username": "jdoe"', '"queryParams": {}']),
    (json.dumps(LOGIN_FIELDS), ['"username": "jdoe"']),
    (f"username=jdoe&password={PASSWORD}&oneTimePassword=654321", []),
    (json.dumps([PASSWORD, "654321"]).encode(), []),
])
def test_a_refused_connects_error_leaves_without_the_secrets_of_its_request(body, kept):
    """The connector's ConnectionError around requests' error, whose request
    (and its response's, and a redirect's) holds the login body."""
    from trevani._signin import hide_request_secrets

    def prepared():
        request = requests.Request("POST", "https://trader.degiro.nl/login/secure/login", data=body).prepare()
        assert request.body == body and "Content-Length" in request.headers
        return request

    response = requests.Response()
    response.status_code, response.request = 400, prepared()
    redirect = requests.Response()
    redirect.status_code, redirect.request = 307, prepared()
    response.history = [redirect]
    http_error = requests.HTTPError("400 Client Error", request=prepared(), response=response)
    try:
        try:
            raise http_error
        except requests.HTTPError as error:
            raise ConnectionError(error)
    except ConnectionError as caught:
        connector_error = caught
    texts = (str(connector_error), repr(connector_error), str(http_error))

    hide_request_secrets(connector_error)

    assert (str(connector_error), repr(connector_error), str(http_error)) == texts
    assert connector_error.__context__ is http_error and connector_error.args == (http_error,)
    for request in (http_error.request, response.request, redirect.request):
        shown = request.body.decode() if isinstance(request.body, bytes) else request.body
        assert type(request.body) is type(body)
        assert (PASSWORD in shown, "654321" in shown, "<redacted>" in shown) == (False, False, True)
        assert [part for part in kept if part not in shown] == []
        assert request.headers["Content-Length"] == str(len(request.body))


@pytest.fixture
def every_logger_at_debug(caplog):
    caplog.set_level(logging.DEBUG)
    manager = logging.Logger.manager
    loggers = [logging.getLogger(name) for name in list(manager.loggerDict)]
    saved = [(logger, logger.level) for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.DEBUG)
    yield caplog
    for logger, level in saved:
        logger.setLevel(level)


def test_debug_records_of_every_logger_carry_no_session_id(service, every_logger_at_debug):
    caplog = every_logger_at_debug
    running = service(totp_secret=SECRET)
    plain = BrokerDeGiro()
    with pytest.raises(ConnectionError):  # the plain sign-in of a two-factor account is refused
        plain.authenticate_with_username_password(username=USERNAME, password=PASSWORD)
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(username=USERNAME, password=PASSWORD, totp_secret=SECRET)
    broker.get_current_stock_holdings()
    get_portfolio(broker)
    running.expire_sessions()
    with pytest.raises(errors.SessionExpired):
        get_portfolio(broker)
    with pytest.raises(Exception):
        broker.get_current_stock_holdings()
    broker.logout_with_username_password()

    ids = {request.query.get("sessionId") for request in running.received} - {None}
    assert ids
    records = caplog.records
    texts = [record.getMessage() for record in records] + [repr(record.args) for record in records]
    texts.append(caplog.text)
    secrets = ids | {PASSWORD, SECRET}
    assert sum(secret in text for secret in secrets for text in texts) == 0, "a secret in a log record"
    # DEBUG lines of urllib3 and the connector's CRITICAL lines were there, redacted.
    assert any(r.name.startswith("urllib3") and r.levelno == logging.DEBUG
               and "jsessionid=<redacted>" in r.getMessage() for r in records)
    assert any(r.name.startswith("degiro_connector") and r.levelno == logging.CRITICAL
               and "<redacted>" in r.getMessage() for r in records)


def test_plain_sign_in_logs_no_session_id(service, every_logger_at_debug):
    """The connector logs its login reply at INFO; the filter is on before it."""
    caplog = every_logger_at_debug
    running = service()
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(username=USERNAME, password=PASSWORD)
    broker.logout_with_username_password()
    ids = {request.query.get("sessionId") for request in running.received} - {None}
    assert len(ids) == 2  # the sign-in, and the second one after the account number
    assert any("'sessionId': '<redacted>'" in record.getMessage() for record in caplog.records)
    assert sum(session in caplog.text for session in ids) == 0, "a session id in a log record"


# ------------------------------------------------------------ types


def test_the_modules_check_strictly_and_type_a_caller(tmp_path):
    """The wrapper, the error classes and the sign-in module carry their own
    types: mypy --strict passes them, and sees a caller's mistakes."""
    program = tmp_path / "caller.py"
    program.write_text(textwrap.dedent(
        """\
        from trevani.errors import CodeRequired, NoAnswer, SessionExpired, SignInRefused
        from trevani.secret import Secret, redact_session_ids

        password: Secret[str] = Secret.wrap("typed at a prompt")
        text: str = password.reveal() + redact_session_ids("jsessionid=X")
        refused: SignInRefused = CodeRequired("x")
        waited: TimeoutError = NoAnswer("x")
        gone: ConnectionError = SessionExpired("x")
        number: int = password.reveal()
        shown: str = password
        """))
    sources = [PACKAGE_SOURCES / name for name in ("secret.py", "errors.py")] + sorted((PACKAGE_SOURCES / "_signin").glob("*.py"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir",
         str(tmp_path / "cache"), *map(str, sources), str(program)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    errors_found = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [(line.split(":")[0], int(line.split(":")[1])) for line in errors_found] == [
        ("caller.py", 9), ("caller.py", 10)], result.stdout


def test_clearing_frames_keeps_the_traceback_and_the_callers_locals():
    """A connector double whose frames hold a password: its frames and those
    it called lose their locals; the entries, the text, the chain and the
    caller's frame stay."""
    from trevani._signin import clear_secret_frames

    namespace = {"__name__": "degiro_connector.double"}
    exec(textwrap.dedent(
        """\
        def send(body):
            raise TimeoutError("no answer")

        def connect(password):
            body = {"password": password}
            try:
                send(body)
            except TimeoutError as error:
                raise ConnectionError(error)
        """), namespace)

    def caller():
        mine = PASSWORD
        try:
            namespace["connect"](PASSWORD)
        except ConnectionError as error:
            before = "".join(traceback.format_exception(error))
            clear_secret_frames(error)
            assert mine == PASSWORD  # the running caller's frame is left as it is
            return error, before

    error, before = caller()
    assert "".join(traceback.format_exception(error)) == before
    assert type(error) is ConnectionError and type(error.__context__) is TimeoutError
    connector_frames = [frame for frame in every_frame(error) if frame.f_globals is namespace]
    assert [frame.f_code.co_name for frame in connector_frames] == ["connect", "connect", "send"]
    assert all(frame.f_locals == {} for frame in connector_frames)
    assert error.__traceback__.tb_frame.f_code.co_name == "caller"
    assert error.__traceback__.tb_frame.f_locals["mine"] == PASSWORD  # the caller's, untouched


def test_clearing_frames_reaches_the_http_stacks_own_errors_in_the_chain():
    """Where a slow machine times out the login, urllib3's error is chained
    with a traceback that starts in urllib3's frames (requests caught it),
    below any frame of the connector's: those frames hold the login body too."""
    from trevani._signin import clear_secret_frames

    pool = {"__name__": "urllib3.double"}
    exec(textwrap.dedent(
        """\
        def _make_request(body):
            raise OSError("timed out")

        def urlopen(body):
            try:
                _make_request(body)
            except OSError as error:
                raise OSError("read timed out") from error
        """), pool)
    adapter = {"__name__": "requests.double", "urlopen": pool["urlopen"]}
    exec(textwrap.dedent(
        """\
        def send(body):
            try:
                urlopen(body)
            except OSError as error:
                raise TimeoutError("no answer") from error
        """), adapter)
    connector = {"__name__": "degiro_connector.double", "send": adapter["send"]}
    exec(textwrap.dedent(
        """\
        def connect(password):
            body = {"password": password}
            try:
                send(body)
            except TimeoutError as error:
                raise ConnectionError(error)
        """), connector)
    try:
        connector["connect"](PASSWORD)
    except ConnectionError as caught:
        error = caught
    clear_secret_frames(error)
    held = [frame.f_code.co_name for frame in every_frame(error)
            if any(PASSWORD in repr(value) for value in frame.f_locals.values())]
    assert held == []
    assert {frame.f_code.co_name for frame in every_frame(error)} >= {"connect", "send", "urlopen", "_make_request"}
