"""The command's everyday comforts: DEGIRO_* variables, the default session
file, short options, --version, messages that name options, the in-app
counter only where a terminal can show it, and no secret in any output."""

import json
import os
import stat
import subprocess
import sys

import pyotp
import pytest
from terminal import Terminal
from test_cli import (
    COMMAND,
    FAST_POLLS,
    IN_APP,
    PASSWORD,
    TOTP_SECRET,
    USER,
    environment,
    run_command,
    run_runner,
    runner_argv,
    single_error_line,
)

import trevani
from trevani import errors

ENV_ACCOUNT = {"DEGIRO_USERNAME": "jdoe", "DEGIRO_PASSWORD": PASSWORD}


# -- DEGIRO_USERNAME, DEGIRO_PASSWORD, DEGIRO_TOTP_SECRET ----------------------------


def test_credentials_from_the_degiro_variables(tmp_path):
    env = {**ENV_ACCOUNT, "DEGIRO_TOTP_SECRET": TOTP_SECRET}
    result, state = run_runner(tmp_path, ["holdings", "-f", "json"], service={"totp_secret": TOTP_SECRET}, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "" and json.loads(result.stdout)
    # No prompt: one sign-in with the code computed from the secret.
    assert state["runs"][0]["endpoints"][0] == "login_totp"
    for secret in (PASSWORD, TOTP_SECRET):
        assert secret not in result.stdout + result.stderr


def test_options_win_over_the_degiro_variables(tmp_path):
    env = {"DEGIRO_USERNAME": "nobody-here", "DEGIRO_PASSWORD": "Wrong-" + PASSWORD}
    result, state = run_runner(tmp_path, ["holdings", *USER, "-f", "json"], env=env)
    assert result.returncode == 0, result.stderr
    assert state["runs"][0]["endpoints"][0] == "login"


@pytest.mark.parametrize(
    "args, env, message",
    [
        (["holdings"], {"DEGIRO_PASSWORD": PASSWORD},
         "--username is required (or --simulated); the environment variable DEGIRO_USERNAME may give it"),
        (["holdings", "--timeout", "86401"], ENV_ACCOUNT,
         "argument --timeout: must be at most 86400 seconds (one day): '86401'"),
        (["holdings", "--in-app-timeout", "3601"], ENV_ACCOUNT,
         "argument --in-app-timeout: must be at most 3600 seconds (one hour): '3601'"),
        (["holdings", "--in-app-timeout", "1e300"], ENV_ACCOUNT,
         "argument --in-app-timeout: must be at most 3600 seconds (one hour): '1e300'"),
        (["holdings", "--session-file", "x", "--no-session-file"], ENV_ACCOUNT,
         "argument --no-session-file: not allowed with argument --session-file"),
    ],
    ids=["no-user-name", "timeout-over-a-day", "in-app-over-an-hour", "in-app-huge", "file-and-no-file"],
)
def test_usage_errors_name_options_and_variables(tmp_path, args, env, message):
    result = run_command(tmp_path, *args, env=environment(**env))
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == "trevani holdings: error: " + message


@pytest.mark.parametrize("where", ["--totp-secret-env", "DEGIRO_TOTP_SECRET"])
def test_a_secret_that_is_not_base32_is_named_by_its_variable(tmp_path, where):
    bad = "not-base32-at-all!"
    args = ["holdings", *USER] + (["--totp-secret-env", "MY_SECRET"] if where == "--totp-secret-env" else [])
    env = {"MY_SECRET": bad} if where == "--totp-secret-env" else {"DEGIRO_TOTP_SECRET": bad}
    result, state = run_runner(tmp_path, args, service={"totp_secret": TOTP_SECRET}, env=env)
    assert result.returncode == 1
    name = "MY_SECRET" if where == "--totp-secret-env" else "DEGIRO_TOTP_SECRET"
    line = single_error_line(result.stderr)
    assert line == f"trevani: the environment variable {name} holds no base32 secret of an authenticator app"
    assert "totp_secret" not in line and bad not in result.stderr
    assert state["runs"][0]["endpoints"] == []


def test_simulated_ignores_the_degiro_variables(tmp_path):
    env = environment(DEGIRO_USERNAME="jdoe", DEGIRO_PASSWORD="whatever", DEGIRO_TOTP_SECRET=TOTP_SECRET)
    result = run_command(tmp_path, "holdings", "--simulated", "-f", "json", env=env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)


# -- the default session file -------------------------------------------------------


@pytest.mark.parametrize("base", ["xdg", "home"])
def test_default_session_file_keeps_the_session_between_runs(tmp_path, base):
    if base == "xdg":
        env = {"XDG_STATE_HOME": str(tmp_path / "state")}
        path = tmp_path / "state" / "trevani" / "session.json"
    else:
        env = {"XDG_STATE_HOME": None, "HOME": str(tmp_path / "home")}
        path = tmp_path / "home" / ".local" / "state" / "trevani" / "session.json"
    result, state = run_runner(tmp_path, ["holdings", *USER], ["holdings", *USER, "-f", "json"], env=env)
    assert result.returncode == 0, result.stderr
    first, second = state["runs"]
    assert first["endpoints"][0] == "login" and "logout" not in first["endpoints"]
    assert second["endpoints"] == ["client_details", "update", "products_info", "products_config"]
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert state["open_sessions"] == [json.loads(path.read_text())["session_id"]]


@pytest.mark.parametrize("args", [["--no-session-file"], ["--simulated"]], ids=["opted-out", "simulated"])
def test_no_default_session_file_when_opted_out_or_simulated(tmp_path, args):
    env = {"XDG_STATE_HOME": str(tmp_path / "state")}
    if args == ["--simulated"]:
        result = run_command(tmp_path, "holdings", *args, env=environment(**env))
    else:
        result, state = run_runner(tmp_path, ["holdings", *USER, *args], env=env)
        assert state["runs"][0]["endpoints"][-1] == "logout" and state["open_sessions"] == []
    assert result.returncode == 0, result.stderr
    assert not (tmp_path / "state").exists()


def test_an_unusable_state_directory_keeps_no_session_with_a_warning(tmp_path):
    (tmp_path / "state").write_text("a file, not a directory")
    result, state = run_runner(tmp_path, ["holdings", *USER, "-f", "json"], env={"XDG_STATE_HOME": str(tmp_path / "state")})
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith("trevani: keeping no session: ")
    assert "--no-session-file" in result.stderr
    assert state["runs"][0]["endpoints"][-1] == "logout" and state["open_sessions"] == []


# -- short options, --version ---------------------------------------------------------


def test_short_options(tmp_path):
    target = tmp_path / "out.csv"
    args = ["holdings", "-u", "jdoe", "--password-env", "TREVANI_TEST_PW", "-f", "csv", "-o", str(target)]
    result, state = run_runner(tmp_path, args)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert target.read_text().startswith("internal_id,isin,")


@pytest.mark.parametrize("how", ["script", "module"])
def test_version(tmp_path, how):
    argv = [str(COMMAND)] if how == "script" else [sys.executable, "-m", "trevani"]
    result = subprocess.run([*argv, "--version"], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"trevani {trevani.__version__}\n"
    assert trevani.__version__ and trevani.__version__[0].isdigit()


# -- the in-app counter ----------------------------------------------------------------


@pytest.mark.parametrize("term", ["xterm", "dumb"])
def test_in_app_counter_only_where_the_terminal_can_show_it(tmp_path, term):
    terminal = Terminal(
        runner_argv(tmp_path, service=IN_APP, runs=[["holdings", *USER, "-f", "json"]], **FAST_POLLS),
        env=environment(TREVANI_TEST_PW=PASSWORD, TERM=term),
    )
    terminal.expect("confirm the sign-in in the DEGIRO app")
    assert terminal.wait() == 0, terminal.output
    assert ("\x1b[K" in terminal.output) == (term != "dumb")
    assert ("waited " in terminal.output) == (term != "dumb")


# -- no secret in any output --------------------------------------------------------------


FLOWS = {
    # name: (service, extra options, environment, exit status)
    "password": ({}, [], {}, 0),
    "totp-secret": ({"totp_secret": TOTP_SECRET}, ["--totp-secret-env", "T"], {"T": TOTP_SECRET}, 0),
    "degiro-variables": ({"totp_secret": TOTP_SECRET}, [], {"DEGIRO_TOTP_SECRET": TOTP_SECRET}, 0),
    "in-app": (IN_APP, [], {}, 0),
    "wrong-password": ({"password": "Other-" + PASSWORD}, [], {}, 1),
    "blocked": ({"login_refusal": "blocked"}, [], {}, 1),
    "in-app-expired": ({"in_app": True, "in_app_pending_polls": None}, ["--in-app-timeout", "1"], {}, 1),
    "stalled-update": ({"stalled": ["update"]}, ["--timeout", "1"], {}, 1),
}


@pytest.mark.parametrize("flow", FLOWS)
def test_no_secret_in_output_or_logs(tmp_path, flow):
    """With --debug and every logger at DEBUG on stderr."""
    service, args, env, status = FLOWS[flow]
    session = tmp_path / "session.json"
    run = ["holdings", "-u", "jdoe", "--password-env", "TREVANI_TEST_PW", "--session-file", str(session),
           "--debug", *args]
    # The plain flow runs twice: the second reuses the saved session.
    runs = [run, run] if flow == "password" else [run]
    result, state = run_runner(
        tmp_path, *runs, service={"password": PASSWORD, **service}, env=env, log_debug=True, **FAST_POLLS
    )
    assert [r["status"] for r in state["runs"]] == [status] * len(runs), result.stderr
    shown = result.stdout + result.stderr
    secrets = [PASSWORD, TOTP_SECRET, pyotp.TOTP(TOTP_SECRET).now()]
    if session.exists():
        secrets.append(json.loads(session.read_text())["session_id"])
    secrets += state["open_sessions"] + state["session_ids"]
    # Every flow that got a session used it, and that session is looked for.
    assert state["session_ids"] or flow in ("wrong-password", "blocked", "in-app-expired")
    for secret in secrets:
        assert secret not in shown, flow


# -- failures told by their type, in the command's words ---------------------------------


PYTHON_KEYWORDS = ("totp_secret", "one_time_password", "in_app_confirmation", "in_app_timeout", "session_id",
                   "larger timeout")


@pytest.mark.parametrize(
    "service, args, message",
    [
        ({"in_app": True, "in_app_pending_polls": None}, ["--in-app-timeout", "1"],
         "trevani: Failed to authenticate with Degiro API: the sign-in was not confirmed in the DEGIRO app "
         "within 1 second: run again and confirm it in the app, or pass a larger --in-app-timeout"),
        ({"in_app": True, "in_app_pending_polls": None}, ["--in-app-timeout", "2"],
         "trevani: Failed to authenticate with Degiro API: the sign-in was not confirmed in the DEGIRO app "
         "within 2 seconds: run again and confirm it in the app, or pass a larger --in-app-timeout"),
        ({"stalled": ["login"]}, ["--timeout", "1"],
         "trevani: Failed to authenticate with Degiro API: DEGIRO did not answer within 1 second: "
         "try again later, or pass a larger --timeout"),
    ],
    ids=["in-app-1", "in-app-2", "stalled-login"],
)
def test_refusals_name_the_commands_options(tmp_path, service, args, message):
    result, state = run_runner(tmp_path, ["holdings", *USER, "--no-session-file", *args], service=service,
                               **FAST_POLLS)
    assert result.returncode == 1
    lines = [line for line in result.stderr.splitlines() if "confirm the sign-in in the DEGIRO app (" not in line]
    assert lines == [message]
    assert not any(keyword in result.stderr for keyword in PYTHON_KEYWORDS)
    assert state["open_sessions"] == []


class RecordingSignIn:
    """Stands for trevani.broker.authenticate: records each call's keywords and
    answers from a list (an exception is raised)."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, broker, method, **kwargs):
        self.calls.append(sorted(kwargs))
        answer = self.answers.pop(0)
        raise answer


@pytest.mark.parametrize(
    "answers, expected_keywords, message",
    [
        # A code request in other words is still a code request: the code is asked for.
        ([errors.CodeRequired("worded otherwise")], None,
         "trevani: DEGIRO asks for the six-digit code of the authenticator app; run on a terminal to type it, "
         "or pass --totp-secret-env (or set DEGIRO_TOTP_SECRET)"),
        # An expired saved session in other words: a fresh sign-in follows.
        ([errors.SessionExpired("worded otherwise"), errors.BadCredentials("refused, as worded")],
         ["in_app_confirmation", "in_app_timeout", "password", "username"],
         "trevani: refused, as worded"),
        # Text that looks like a code request, of another type, is not one.
        ([ConnectionError("DEGIRO asks: pass totp_secret or one_time_password")], None,
         "trevani: DEGIRO asks: pass totp_secret or one_time_password"),
    ],
    ids=["code-request", "expired-session", "look-alike-text"],
)
def test_failures_are_told_by_type_not_text(tmp_path, monkeypatch, capsys, answers, expected_keywords, message):
    from trevani import broker as facade
    from trevani import cli

    session = tmp_path / "session.json"
    session.write_text(json.dumps({"username": "jdoe", "session_id": "S" * 32, "int_account": 7}))
    session.chmod(0o600)
    double = RecordingSignIn(*answers)
    monkeypatch.setattr(facade, "authenticate", double)
    monkeypatch.setenv("DEGIRO_PASSWORD", PASSWORD)
    monkeypatch.setattr("trevani.cli.signing_in.has_terminal", lambda: False)
    expired = isinstance(answers[0], errors.SessionExpired)
    status = cli.main(["holdings", "-u", "jdoe", *(["--session-file", str(session)] if expired else ["--no-session-file"])])
    err = capsys.readouterr().err
    assert status == 1
    assert err.splitlines() == [message]
    if expected_keywords is not None:
        assert double.calls[-1] == expected_keywords
    assert len(double.calls) == len(answers)
