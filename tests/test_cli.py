"""The trevani command, run as a program against the simulated DEGIRO service."""

import csv
import io
import json
import os
import pathlib
import stat
import subprocess
import sys
import unicodedata

import pyotp
import pytest
from terminal import Terminal
from trevani.testing import expected_holdings, expected_holdings_json, sample_portfolio, simulated_degiro

from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.cli.holdings import RECORD_KEYS
from trevani.cli.render import display_width
from trevani.utils import get_exchange_mic_to_suffix_dict

HERE = pathlib.Path(__file__).resolve().parent
RUNNER = HERE / "cli_runner.py"
COMMAND = pathlib.Path(sys.executable).parent / "trevani"
TITLES = ["Ticker", "Company", "Exchange", "Currency", "Quantity"]
PASSWORD = "Sim-Secret-4711"
USER = ["--username", "jdoe", "--password-env", "TREVANI_TEST_PW"]

# Company names that break naive output: a comma and a quote for CSV, a
# decomposed accent (two code points, one column) and wide characters (one
# code point, two columns) for the table.
AWKWARD_PRODUCTS = {
    "900001": ("Smith, \"Jones\" & Co", "SMJ", "US0000000001", "USD", "676"),
    "900002": (unicodedata.normalize("NFD", "Nestlé Société"), "NESN", "CH0038863350", "CHF", "947"),
    "900003": ("腾讯控股", "700", "KYG875721634", "HKD", "454"),
    "900004": ("Oslo Børs ASA", "OSLO", "NO0000000004", "NOK", "520"),
    # A warrant: DEGIRO's record has no symbol.
    "900005": ("Turbo Long DAX", None, "DE000WARRANT", "EUR", "194"),
}


def awkward_portfolio():
    products = [
        {
            "id": pid,
            "name": name,
            **({"symbol": symbol} if symbol is not None else {}),
            "isin": isin,
            "currency": currency,
            "exchangeId": exchange_id,
            "closePrice": 10.0,
        }
        for pid, (name, symbol, isin, currency, exchange_id) in AWKWARD_PRODUCTS.items()
    ]
    positions = [{"id": pid, "size": size} for pid, size in zip(AWKWARD_PRODUCTS, [3, 1.5, 200, 7, 1000])]
    return {"products": products, "positions": positions}


def environment(**changes):
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run(argv, cwd, env, stdin=""):
    """The completed process, its output decoded but with line ends as written."""
    # A session of its own: no controlling terminal to prompt on.
    result = subprocess.run(
        argv, capture_output=True, timeout=120, cwd=cwd, env=env, input=stdin.encode(), start_new_session=True
    )
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode()
    return result


def run_command(tmp_path, *args, env=None):
    """The installed trevani script, from an empty directory."""
    return run([str(COMMAND), *args], tmp_path, env or environment())


TOTP_SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
# The app confirms after a few questions, asked quickly.
IN_APP = {"in_app": True, "in_app_pending_polls": 3}
FAST_POLLS = {"poll_seconds": 0.6}


def runner_argv(tmp_path, service=None, overrides=(), runs=((),), **config):
    config.update(
        service={"password": PASSWORD, **(service or {})},
        overrides=list(overrides),
        state=str(tmp_path / "state.json"),
    )
    argv = [sys.executable, str(RUNNER), json.dumps(config)]
    for run in runs:
        argv += ["--", *run]
    return argv


def run_runner(tmp_path, *runs, service=None, overrides=(), password=PASSWORD, env=None, stdin="", **config):
    """Each run of the command's main() in one process, against one service;
    the completed process and the state the runner wrote."""
    result = run(
        runner_argv(tmp_path, service, overrides, runs, **config),
        tmp_path,
        environment(TREVANI_TEST_PW=password, **(env or {})),
        stdin,
    )
    state = json.loads((tmp_path / "state.json").read_text())
    return result, state


def parse_table(stdout):
    """Rows of the table as cells, cut at the display columns where the titles start."""
    lines = stdout.splitlines()
    assert lines[0].split() == TITLES
    rule = lines[1]
    assert set(rule) == {"-", " "}
    starts = [lines[0].index(title) for title in TITLES]
    rows = []
    for line in lines[2:]:
        # Every row is as wide as the rule on screen: quantities align on the right.
        assert display_width(line) == len(rule), line
        cells, column, cell = [], 0, ""
        bounds = starts[1:] + [len(rule)]
        for char in line:
            if column >= bounds[len(cells)]:
                cells.append(cell.strip())
                cell = ""
            cell += char
            column += display_width(char)
        cells.append(cell.strip())
        rows.append(cells)
    return rows


def table_rows(records):
    def quantity(value):
        return str(int(value)) if float(value).is_integer() else str(value)

    return [
        [r["ticker_suffix"] or "-", r["company"], r["exchange_name"], r["currency"], quantity(r["quantity"])]
        for r in records
    ]


def holdings_text(**service):
    """What get_current_stock_holdings() returns for the account, read in this process."""
    with simulated_degiro(**service) as degiro:
        broker = authenticate(Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD, **degiro.credentials())
        try:
            return broker.get_current_stock_holdings()
        finally:
            logout(broker, AuthenticationMethods.USERNAME_PASSWORD)


def single_error_line(stderr):
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    assert lines[0].startswith("trevani: ")
    return lines[0]


# -- formats -------------------------------------------------------------------


def test_simulated_holdings_as_table(tmp_path):
    result = run_command(tmp_path, "holdings", "--simulated", "--wide")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    records = expected_holdings(sample_portfolio(), get_exchange_mic_to_suffix_dict())
    assert len(records) >= 30
    assert parse_table(result.stdout) == table_rows(records)


@pytest.mark.parametrize("output_format", ["json", "csv", "table"])
def test_formats_of_awkward_names(tmp_path, output_format):
    portfolio = awkward_portfolio()
    args = ["holdings", *USER, "--format", output_format, "--no-session-file"]
    result, state = run_runner(tmp_path, args, service=portfolio)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    text = holdings_text(**portfolio)
    records = json.loads(text)
    assert [r["company"] for r in records] == [p[0] for p in AWKWARD_PRODUCTS.values()]
    if output_format == "json":
        # Exactly the text the broker returned, then a newline.
        assert result.stdout == text + "\n"
    elif output_format == "csv":
        assert result.stdout.startswith(",".join(RECORD_KEYS) + "\r\n")
        assert '"Smith, ""Jones"" & Co"' in result.stdout
        rows = list(csv.reader(io.StringIO(result.stdout, newline="")))
        assert rows[0] == list(RECORD_KEYS)
        # None is an empty field.
        assert rows[1:] == [["" if r[key] is None else str(r[key]) for key in RECORD_KEYS] for r in records]
    else:
        assert parse_table(result.stdout) == table_rows(records)
    assert PASSWORD not in result.stdout + result.stderr
    assert state["open_sessions"] == []
    assert state["runs"][0]["endpoints"][-1] == "logout"


def test_json_of_the_simulated_service_parses_to_the_sample_holdings(tmp_path):
    result = run_command(tmp_path, "holdings", "--simulated", "--format", "json")
    assert result.returncode == 0, result.stderr
    suffixes = get_exchange_mic_to_suffix_dict()
    assert result.stdout == expected_holdings_json(sample_portfolio(), suffixes) + "\n"


def test_output_file_instead_of_stdout(tmp_path):
    target = tmp_path / "holdings.csv"
    result = run_command(tmp_path, "holdings", "--simulated", "--format", "csv", "--output", str(target))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    rows = list(csv.reader(io.StringIO(target.read_text(encoding="utf-8"), newline="")))
    assert rows[0] == list(RECORD_KEYS) and len(rows) == 1 + len(
        expected_holdings(sample_portfolio(), get_exchange_mic_to_suffix_dict())
    )


def test_unwritable_output_is_an_error_after_signing_out(tmp_path):
    target = tmp_path / "missing-dir" / "out.json"
    result, state = run_runner(tmp_path, ["holdings", *USER, "--output", str(target)])
    assert result.returncode == 1
    assert "cannot write" in single_error_line(result.stderr)
    assert state["open_sessions"] == []


def test_module_runs_the_command(tmp_path):
    result = run(
        [sys.executable, "-m", "trevani", "holdings", "--simulated", "--format", "json"],
        tmp_path,
        environment(),
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)


# -- failures and exit statuses -----------------------------------------------


@pytest.mark.parametrize(
    "args",
    [
        ["holdings", "--no-such-option"],
        ["holdings"],  # neither --username nor --simulated
        ["holdings", "--simulated", "--username", "jdoe"],
        ["holdings", "--simulated", "--format", "xml"],
        ["holdings", "--simulated", "--timeout", "0"],
        ["holdings", "--simulated", "--int-account", "abc"],
        [],
    ],
)
def test_usage_errors_exit_2(tmp_path, args):
    result = run_command(tmp_path, *args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage: trevani" in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("debug", [False, True])
def test_wrong_password_is_one_line_and_exit_1(tmp_path, debug):
    wrong = "Not-The-Password-0815"
    args = ["holdings", *USER] + (["--debug"] if debug else [])
    result, state = run_runner(tmp_path, args, password=wrong)
    assert result.returncode == 1
    assert result.stdout == ""
    if debug:
        assert "Traceback (most recent call last)" in result.stderr
        last = result.stderr.splitlines()[-1]
    else:
        last = single_error_line(result.stderr)
    assert last.startswith("trevani: Failed to authenticate with Degiro API: ")
    assert wrong not in result.stderr
    assert state["runs"][0]["endpoints"] == ["login"]


@pytest.mark.parametrize(
    "env, message",
    [({"TREVANI_TEST_PW": None}, "holds no password"), ({"TREVANI_TEST_PW": ""}, "holds no password")],
)
def test_missing_password_in_the_environment(tmp_path, env, message):
    result = run_command(tmp_path, "holdings", *USER, env=environment(**env))
    assert result.returncode == 1
    assert message in single_error_line(result.stderr)


@pytest.mark.parametrize(
    "endpoint", ["update", "products_info", "products_config"]
)
def test_failure_while_reading_holdings_signs_out(tmp_path, endpoint):
    result, state = run_runner(
        tmp_path, ["holdings", *USER], overrides=[[endpoint, 500, {"errors": [{"text": "boom"}]}]]
    )
    assert result.returncode == 1
    assert result.stdout == ""
    assert "could not read the holdings: DEGIRO answered with HTTP status 500" in single_error_line(result.stderr)
    endpoints = state["runs"][0]["endpoints"]
    assert endpoints[0] == "login" and endpoints[-1] == "logout"
    last_login = len(endpoints) - 1 - endpoints[::-1].index("login")
    assert endpoints[last_login:].count("logout") == 1
    assert state["open_sessions"] == []


@pytest.mark.parametrize("stdin", [PASSWORD + "\n", ""], ids=["piped", "nothing"])
def test_password_from_standard_input_without_a_terminal(tmp_path, stdin):
    result, state = run_runner(tmp_path, ["holdings", "--username", "jdoe"], stdin=stdin)
    if stdin:
        assert result.returncode == 0, result.stderr
        assert result.stderr == "DEGIRO password: \n"  # the prompt only, no warning
    else:
        assert result.returncode == 1
        assert single_error_line(result.stderr.removeprefix("DEGIRO password: \n")) == "trevani: no password given"
        assert state["runs"][0]["endpoints"] == []
    assert PASSWORD not in result.stdout + result.stderr


@pytest.mark.parametrize(
    "password, line_end",
    [("  Sim Secret 4711  ", "\n"), ("\tSim-Secret-4711 ", "\r\n"), ("Sim-Secret-4711", "\r\n")],
    ids=["spaces", "tab and CRLF", "CRLF"],
)
def test_piped_password_is_taken_as_typed(tmp_path, password, line_end):
    """Only the line end is cut from a piped password: spaces belong to it."""
    result, state = run_runner(
        tmp_path, ["holdings", "--username", "jdoe", "--format", "json"],
        service={"password": password}, stdin=password + line_end,
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)
    assert state["runs"][0]["endpoints"][0] == "login"
    assert password.strip() not in result.stdout + result.stderr


# -- session file -----------------------------------------------------------------


def test_session_file_is_private_and_never_holds_the_password(tmp_path):
    session = tmp_path / "session.json"
    result, state = run_runner(tmp_path, ["holdings", *USER, "--session-file", str(session)])
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(session.stat().st_mode) == 0o600
    saved = json.loads(session.read_text())
    assert saved["int_account"] == 31041987
    assert saved["session_id"] in state["open_sessions"]  # kept open for the next run
    assert PASSWORD not in session.read_text()
    assert saved["session_id"] not in result.stdout + result.stderr


def test_session_file_is_replaced_not_written_through(tmp_path):
    # A file that someone else made readable, or a link to one, is replaced by
    # a new private file rather than rewritten in place.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_text("keep me")
    elsewhere.chmod(0o644)
    session = tmp_path / "session.json"
    session.symlink_to(elsewhere)
    result, _ = run_runner(tmp_path, ["holdings", *USER, "--session-file", str(session)])
    assert result.returncode == 0, result.stderr
    assert elsewhere.read_text() == "keep me"
    assert not session.is_symlink()
    assert stat.S_IMODE(session.stat().st_mode) == 0o600


def test_session_file_that_cannot_be_written_leaves_nothing_behind(tmp_path):
    # A directory where the file should be: the new file cannot take its place.
    folder = tmp_path / "config"
    session = folder / "session.json"
    session.mkdir(parents=True)
    result, state = run_runner(tmp_path, ["holdings", *USER, "--session-file", str(session)])
    assert result.returncode == 1
    assert result.stdout == ""
    assert "session file" in single_error_line(result.stderr.splitlines()[-1])
    # No half-written file holding the session id is left beside it, and no session open.
    assert list(folder.iterdir()) == [session]
    assert list(session.iterdir()) == []
    assert state["open_sessions"] == []


def test_failure_with_a_session_file_signs_out_and_forgets_the_session(tmp_path):
    session = tmp_path / "session.json"
    result, state = run_runner(
        tmp_path,
        ["holdings", *USER, "--session-file", str(session)],
        overrides=[["update", 500, None]],
    )
    assert result.returncode == 1
    assert state["runs"][0]["endpoints"][-1] == "logout"
    assert state["open_sessions"] == []
    assert not session.exists()


def test_garbled_session_file_is_ignored_with_a_warning(tmp_path):
    session = tmp_path / "session.json"
    session.write_text("{not json")
    result, state = run_runner(tmp_path, ["holdings", *USER, "--session-file", str(session)])
    assert result.returncode == 0, result.stderr
    assert "ignoring the session file" in result.stderr
    assert state["runs"][0]["endpoints"][0] == "login"
    assert json.loads(session.read_text())["session_id"] in state["open_sessions"]


# -- terminal: prompts and Ctrl-C --------------------------------------------------


@pytest.mark.parametrize("answer", [PASSWORD, "Wrong-" + PASSWORD, ""])
def test_hidden_password_prompt_on_a_terminal(tmp_path, answer):
    terminal = Terminal(
        runner_argv(tmp_path, runs=[["holdings", "--username", "jdoe", "--format", "json"]]),
        env=environment(),
    )
    terminal.expect("DEGIRO password: ")
    terminal.send(answer + "\n")
    status = terminal.wait()
    if answer == PASSWORD:
        assert status == 0, terminal.output
        assert '"ticker_suffix": "ASML.AS"' in terminal.output
    else:
        assert status == 1, terminal.output
        refusal = "must be provided" if answer == "" else "Failed to authenticate with Degiro API: "
        error_lines = [line for line in terminal.output.splitlines() if line.startswith("trevani: ")]
        assert len(error_lines) == 1 and refusal in error_lines[0], terminal.output
    assert "Traceback" not in terminal.output
    if answer:
        assert answer not in terminal.output  # never echoed, never in a message


def test_ctrl_c_at_the_prompt_exits_130_without_traceback(tmp_path):
    terminal = Terminal(
        runner_argv(tmp_path, runs=[["holdings", "--username", "jdoe"]]), env=environment()
    )
    terminal.expect("DEGIRO password: ")
    terminal.interrupt()
    assert terminal.wait() == 130
    assert "trevani: interrupted" in terminal.output
    assert "Traceback" not in terminal.output
    state = json.loads((tmp_path / "state.json").read_text())
    assert state["runs"][0]["endpoints"] == []


# -- two-factor accounts, refusals, stalls ---------------------------------------


def test_totp_secret_from_the_environment(tmp_path):
    args = ["holdings", *USER, "--totp-secret-env", "TREVANI_TEST_TOTP", "--format", "json", "--no-session-file"]
    result, state = run_runner(
        tmp_path, args, service={"totp_secret": TOTP_SECRET}, env={"TREVANI_TEST_TOTP": TOTP_SECRET}
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)
    # One sign-in with the code, the account number from the same session.
    assert state["runs"][0]["endpoints"] == [
        "login_totp", "client_details", "update", "products_info", "products_config", "logout",
    ]
    assert TOTP_SECRET not in result.stdout + result.stderr


def test_code_prompt_on_a_terminal(tmp_path):
    terminal = Terminal(
        runner_argv(tmp_path, service={"totp_secret": TOTP_SECRET}, runs=[["holdings", *USER]]),
        env=environment(TREVANI_TEST_PW=PASSWORD),
    )
    terminal.expect("Six-digit code from the authenticator app: ")
    code = pyotp.TOTP(TOTP_SECRET).now()
    terminal.send(code + "\n")
    assert terminal.wait() == 0, terminal.output
    assert "ASML.AS" in terminal.output
    assert code not in terminal.output  # not echoed
    state = json.loads((tmp_path / "state.json").read_text())
    # Asked once with the password alone, then once with the code.
    assert state["runs"][0]["endpoints"][:2] == ["login", "login_totp"]


def test_code_needed_without_a_terminal_is_one_line(tmp_path):
    result, state = run_runner(tmp_path, ["holdings", *USER], service={"totp_secret": TOTP_SECRET})
    assert result.returncode == 1
    assert "--totp-secret-env" in single_error_line(result.stderr)
    assert state["runs"][0]["endpoints"] == ["login"]


def test_in_app_wait_on_a_terminal_counts_the_seconds_in_place(tmp_path):
    terminal = Terminal(
        runner_argv(tmp_path, service=IN_APP, runs=[["holdings", *USER]], **FAST_POLLS),
        env=environment(TREVANI_TEST_PW=PASSWORD),
    )
    terminal.expect("confirm the sign-in in the DEGIRO app (waiting up to 120 s)")
    terminal.expect("\r\x1b[Kwaited 1 s")
    assert terminal.wait() == 0, terminal.output
    # The count is cleared before the table starts.
    assert "\r\x1b[KTicker " in terminal.output
    state = json.loads((tmp_path / "state.json").read_text())
    assert state["runs"][0]["endpoints"][:5] == ["login", "login_in_app", "login_in_app", "login_in_app", "login_in_app"]


def test_in_app_wait_in_a_pipe_is_one_plain_line(tmp_path):
    result, _ = run_runner(tmp_path, ["holdings", *USER, "--format", "json"], service=IN_APP, **FAST_POLLS)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "trevani: confirm the sign-in in the DEGIRO app (waiting up to 120 s)\n"


@pytest.mark.parametrize(
    "service, args, message, endpoints",
    [
        ({"login_refusal": "blocked"}, [], "blocked", ["login"]),
        ({"login_refusal": "joint_account"}, [], "joint account: sign in as one of its holders", ["login"]),
        ({"in_app": True, "in_app_pending_polls": None}, ["--in-app-timeout", "1"], "not confirmed", None),
        ({"stalled": ["login"]}, ["--timeout", "1"], "did not answer within 1 second:", ["login"]),
        ({"stalled": ["update"]}, ["--timeout", "1"], "could not read the holdings: DEGIRO did not answer in time", None),
    ],
    ids=["blocked", "joint-account", "in-app-timeout", "stalled-login", "stalled-holdings"],
)
def test_refusals_and_stalls_are_one_line(tmp_path, service, args, message, endpoints):
    result, state = run_runner(tmp_path, ["holdings", *USER, *args], service=service, **FAST_POLLS)
    assert result.returncode == 1
    assert result.stdout == ""
    line = single_error_line(result.stderr.replace(
        "trevani: confirm the sign-in in the DEGIRO app (waiting up to 1 s)\n", ""))
    assert message in line
    assert PASSWORD not in result.stderr
    if endpoints is not None:
        assert state["runs"][0]["endpoints"] == endpoints
    assert state["open_sessions"] == []


# -- saved sessions ------------------------------------------------------------------


def test_saved_session_is_reused_without_signing_in(tmp_path):
    session = tmp_path / "session.json"
    # A two-factor account: the second run needs neither the secret nor a terminal.
    first = ["holdings", *USER, "--session-file", str(session), "--totp-secret-env", "TREVANI_TEST_TOTP"]
    second = ["holdings", *USER, "--session-file", str(session), "--format", "json"]
    result, state = run_runner(
        tmp_path, first, second, service={"totp_secret": TOTP_SECRET}, env={"TREVANI_TEST_TOTP": TOTP_SECRET}
    )
    assert result.returncode == 0, result.stderr
    assert [run["status"] for run in state["runs"]] == [0, 0]
    assert state["runs"][0]["endpoints"][0] == "login_totp"
    assert state["runs"][1]["endpoints"] == ["client_details", "update", "products_info", "products_config"]
    assert state["open_sessions"] == [json.loads(session.read_text())["session_id"]]


def test_expired_session_falls_back_to_a_full_sign_in(tmp_path):
    session = tmp_path / "session.json"
    args = ["holdings", *USER, "--session-file", str(session)]
    result, state = run_runner(tmp_path, args, args, expire_between_runs=True)
    assert result.returncode == 0, result.stderr
    assert [run["status"] for run in state["runs"]] == [0, 0]
    assert state["runs"][1]["endpoints"][:2] == ["client_details", "login"]
    saved = json.loads(session.read_text())["session_id"]
    assert state["open_sessions"] == [saved]  # the new one
    assert stat.S_IMODE(session.stat().st_mode) == 0o600


def test_session_of_another_user_is_not_reused(tmp_path):
    session = tmp_path / "session.json"
    session.write_text(json.dumps({"username": "someone-else", "session_id": "X" * 32, "int_account": 1}))
    result, state = run_runner(tmp_path, ["holdings", *USER, "--session-file", str(session)])
    assert result.returncode == 0, result.stderr
    assert state["runs"][0]["endpoints"][0] == "login"
    assert json.loads(session.read_text())["username"] == "jdoe"


def test_debug_traceback_shows_no_secret(tmp_path):
    wrong_secret = "KRSXG5CTMVRXEZLUKRSXG5CTMVRXEZLU"
    args = ["holdings", *USER, "--totp-secret-env", "TREVANI_TEST_TOTP", "--debug"]
    result, state = run_runner(
        tmp_path, args, service={"totp_secret": TOTP_SECRET}, env={"TREVANI_TEST_TOTP": wrong_secret}
    )
    assert result.returncode == 1
    assert "Traceback (most recent call last)" in result.stderr
    assert "refused the user name, password or code" in result.stderr.splitlines()[-1]
    assert state["runs"][0]["endpoints"] == ["login_totp"]
    for secret in (wrong_secret, PASSWORD, pyotp.TOTP(wrong_secret).now()):
        assert secret not in result.stdout + result.stderr



def test_ctrl_c_during_the_in_app_wait(tmp_path):
    service = {"in_app": True, "in_app_pending_polls": None}
    terminal = Terminal(
        runner_argv(tmp_path, service=service, runs=[["holdings", *USER]], **FAST_POLLS),
        env=environment(TREVANI_TEST_PW=PASSWORD),
    )
    terminal.expect("waited 1 s")
    terminal.interrupt()
    assert terminal.wait() == 130
    assert "trevani: interrupted" in terminal.output
    assert "Traceback" not in terminal.output
    state = json.loads((tmp_path / "state.json").read_text())
    assert state["open_sessions"] == []


def test_ctrl_c_while_reading_the_holdings_signs_out(tmp_path):
    terminal = Terminal(
        runner_argv(tmp_path, service={"stalled": ["update"]}, runs=[["holdings", *USER]], announce="update"),
        env=environment(TREVANI_TEST_PW=PASSWORD),
    )
    terminal.expect("runner: reached update")
    terminal.interrupt()
    assert terminal.wait() == 130
    assert "trevani: interrupted" in terminal.output
    assert "Traceback" not in terminal.output
    state = json.loads((tmp_path / "state.json").read_text())
    assert state["runs"][0]["endpoints"][-2:] == ["update", "logout"]
    assert state["open_sessions"] == []
