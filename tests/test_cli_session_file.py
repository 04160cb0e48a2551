"""The command's session file and sign-out: files refused like private keys,
runs on one file taking turns, locations checked before signing in, and no
session left open behind a failure or an interruption."""

import ctypes
import json
import os
import stat
import subprocess
import sys
import textwrap
import time
import types

import pytest
from test_cli import PASSWORD, USER, environment, runner_argv, single_error_line
from trevani.testing import simulated_degiro

from trevani import cli


def run_runner(tmp_path, *runs, preexec_fn=None, env=None, **config):
    """Like test_cli.run_runner; preexec_fn runs in the child before the runner."""
    result = subprocess.run(
        runner_argv(tmp_path, runs=runs, **config),
        capture_output=True, text=True, timeout=60, cwd=tmp_path, start_new_session=True,
        env=environment(TREVANI_TEST_PW=PASSWORD, **(env or {})), preexec_fn=preexec_fn,
    )
    return result, json.loads((tmp_path / "state.json").read_text())


def session_args(path, *more):
    return ["holdings", *USER, "--session-file", str(path), *more]


def saved(path):
    return json.loads(path.read_text())


def warnings(stderr):
    return [line for line in stderr.splitlines() if line.startswith("trevani: ")]


# -- files that are not used -----------------------------------------------------


def make_public(path, mode=0o644):
    path.write_text(json.dumps({"username": "jdoe", "session_id": "S" * 32, "int_account": 31041987}))
    path.chmod(mode)


def with_mode(mode):
    return lambda path: make_public(path, mode)


def make_fifo(path):
    os.mkfifo(path, 0o600)


def make_zero_link(path):
    path.symlink_to("/dev/zero")


def make_huge(path):
    # Private, and a valid session in its first bytes, then far too much.
    path.write_text(json.dumps({"username": "jdoe", "session_id": "S" * 32, "int_account": 1}) + " " * 200_000)
    path.chmod(0o600)


def make_foreign(path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    make_public(path)
    path.chmod(0o600)
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize(
    "make, reason",
    [
        (make_public, "readable or writable by others (mode 0644); keep it private with chmod 600 "),
        # Group access alone is refused too: read, read and write, write.
        (with_mode(0o640), "readable or writable by others (mode 0640); keep it private with chmod 600 "),
        (with_mode(0o660), "readable or writable by others (mode 0660); keep it private with chmod 600 "),
        (with_mode(0o620), "readable or writable by others (mode 0620); keep it private with chmod 600 "),
        (make_fifo, "not a regular file; remove it, or pass another --session-file"),
        (make_zero_link, "not a regular file; remove it, or pass another --session-file"),
        (make_huge, "larger than 64 KiB, so not a saved session; remove it"),
        (make_foreign, "owned by another user; remove it, or pass another --session-file"),
    ],
    ids=["mode-0644", "mode-0640", "mode-0660", "mode-0620", "fifo", "link-to-dev-zero", "over-64-KiB", "other-owner"],
)
def test_an_unsafe_session_file_is_refused_in_one_line_then_replaced(tmp_path, make, reason):
    path = tmp_path / "session.json"
    make(path)
    started = time.monotonic()
    result, state = run_runner(tmp_path, session_args(path))
    assert time.monotonic() - started < 30  # no wait on the FIFO, no endless read
    assert result.returncode == 0, result.stderr
    (line,) = warnings(result.stderr)
    assert line == f"trevani: ignoring the session file {path}: {reason}" + (str(path) if "chmod" in reason else "")
    # Never used: a fresh sign-in, whose session the new private file records.
    assert state["runs"][0]["endpoints"][0] == "login"
    info = os.lstat(path)
    assert stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600
    assert info.st_uid == os.geteuid()
    assert state["open_sessions"] == [saved(path)["session_id"]]


def test_a_file_made_public_between_runs_is_not_reused(tmp_path):
    path = tmp_path / "session.json"
    result, state = run_runner(
        tmp_path, session_args(path), session_args(path), between_runs=[["chmod", str(path), "0644"]]
    )
    assert result.returncode == 0, result.stderr
    assert "mode 0644" in result.stderr
    first, second = state["runs"]
    assert first["endpoints"][0] == "login" and second["endpoints"][0] == "login"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert saved(path)["session_id"] in state["open_sessions"]


def test_the_saved_session_of_another_user_name_is_ended_before_it_is_replaced(tmp_path):
    path = tmp_path / "session.json"
    result, state = run_runner(
        tmp_path, session_args(path), session_args(path),
        between_runs=[["set_field", str(path), "username", "someone-else"]],
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    second = state["runs"][1]["endpoints"]
    # Signed in afresh, then the other name's session checked and signed out.
    assert second[:4] == ["login", "client_details", "client_details", "logout"]
    assert saved(path)["username"] == "jdoe"
    assert state["open_sessions"] == [saved(path)["session_id"]]


def without_file_access_override():
    """In the child: even root is held to the permission bits."""
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                os._exit(97)


def test_an_expired_session_in_a_read_only_directory_signs_in_afresh_and_warns(tmp_path):
    directory = tmp_path / "kept"
    directory.mkdir()
    path = directory / "session.json"
    try:
        result, state = run_runner(
            tmp_path, session_args(path), session_args(path),
            expire_between_runs=True, between_runs=[["chmod", str(directory), "0555"]],
            preexec_fn=without_file_access_override,
        )
    finally:
        directory.chmod(0o755)
    if result.returncode == 97:
        pytest.skip("cannot drop the file access capabilities here")
    assert [run["status"] for run in state["runs"]] == [0, 0], result.stderr
    (line,) = warnings(result.stderr)
    assert line == f"trevani: cannot write the session file {path}: Permission denied; the session ends with this run"
    second = state["runs"][1]["endpoints"]
    assert second[:2] == ["client_details", "login"] and second[-1] == "logout"
    assert state["open_sessions"] == []


@pytest.mark.parametrize(
    "where, make, message",
    [
        ("--output", None, "cannot write {path}: No such file or directory"),
        ("--output", "directory", "cannot write {path}: Is a directory"),
        ("--session-file", None, "cannot write the session file {path}: No such file or directory"),
        ("--session-file", "directory", "cannot use the session file {path}: it is a directory"),
    ],
)
def test_an_unwritable_location_is_refused_before_any_sign_in(tmp_path, where, make, message):
    path = tmp_path / "missing" / "file" if make is None else tmp_path / "dir"
    if make == "directory":
        path.mkdir()
    # An account that confirms in the app: nobody is asked to confirm for nothing.
    result, state = run_runner(tmp_path, ["holdings", *USER, where, str(path)], service={"in_app": True})
    assert result.returncode == 1
    assert single_error_line(result.stderr) == "trevani: " + message.format(path=path)
    assert state["runs"][0]["endpoints"] == []


# -- ten runs at once ---------------------------------------------------------------


ATTACHED = """
import sys
from trevani.testing import point_connector_at
from trevani import cli
point_connector_at(sys.argv[1])
sys.exit(cli.main(sys.argv[2:]))
"""


def test_ten_runs_at_once_on_one_session_file_sign_in_once(tmp_path):
    path = tmp_path / "session.json"
    with simulated_degiro(password=PASSWORD) as service:
        username = service.credentials()["username"]
        args = ["holdings", "-u", username, "--password-env", "TREVANI_TEST_PW", "-f", "json",
                "--session-file", str(path)]
        env = environment(TREVANI_TEST_PW=PASSWORD)
        runs = [
            subprocess.Popen([sys.executable, "-c", ATTACHED, service.base_url, *args], cwd=tmp_path, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(10)
        ]
        outputs = [run.communicate(timeout=120) for run in runs]
        assert [run.returncode for run in runs] == [0] * 10, outputs
        assert all(json.loads(out) for out, _ in outputs)
        logins = [request.endpoint for request in service.received].count("login")
        assert logins == 1
        assert sorted(service.open_sessions) == [saved(path)["session_id"]]
        assert "logout" not in [request.endpoint for request in service.received]
        for out, err in outputs:
            assert PASSWORD not in out + err and saved(path)["session_id"] not in out + err


# -- sign-out -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "service, overrides, extra",
    [
        ({}, [["logout", 500, {"errors": [{"text": "boom"}]}]], []),
        ({"stalled": ["logout"]}, [], ["--timeout", "1"]),
    ],
    ids=["refused", "stalled"],
)
def test_a_failed_sign_out_is_a_warning(tmp_path, service, overrides, extra):
    started = time.monotonic()
    result, state = run_runner(
        tmp_path, ["holdings", *USER, "--no-session-file", "-f", "json", *extra], service=service, overrides=overrides
    )
    assert time.monotonic() - started < 30
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)
    (line,) = warnings(result.stderr)
    assert line.startswith("trevani: sign-out failed: DEGIRO did not confirm it (")
    assert state["runs"][0]["endpoints"][-1] == "logout"
    assert PASSWORD not in result.stderr


def interrupted_subcommand(where):
    """A subcommand whose run is interrupted before or after its read."""

    def run(session, args):
        if where == "before":
            raise KeyboardInterrupt
        session.read(lambda broker: broker.get_current_stock_holdings(), "holdings")
        raise RuntimeError("rendering failed")

    return types.SimpleNamespace(
        NAME="stop", HELP="stop", DESCRIPTION="Stop.", EXAMPLES="", FORMATS=("plain",), FORMAT_HELP="plain",
        add_options=lambda command: None, run=run,
    )


@pytest.mark.parametrize(
    "where, status, message",
    [("before", 130, "trevani: interrupted"), ("after", 1, "trevani: RuntimeError: rendering failed")],
)
@pytest.mark.parametrize("keep", [False, True], ids=["no-file", "session-file"])
def test_a_failure_anywhere_after_signing_in_signs_out(tmp_path, monkeypatch, capsys, where, status, message, keep):
    path = tmp_path / "session.json"
    monkeypatch.setattr(cli, "SUBCOMMANDS", (*cli.SUBCOMMANDS, interrupted_subcommand(where)))
    monkeypatch.setenv("TREVANI_TEST_PW", PASSWORD)
    with simulated_degiro(password=PASSWORD) as service:
        username = service.credentials()["username"]
        kept = ["--session-file", str(path)] if keep else []
        got = cli.main(["stop", "-u", username, "--password-env", "TREVANI_TEST_PW", *kept])
        endpoints = [request.endpoint for request in service.received]
        assert not service.open_sessions
    assert got == status
    assert message in capsys.readouterr().err.splitlines()
    assert endpoints[0] == "login" and endpoints[-1] == "logout" and endpoints.count("logout") == 1
    assert not path.exists()  # the file records no session that was ended


def test_default_state_directory_is_not_the_real_home():
    # The suite's own guard: the command's default file stays out of ~.
    assert os.environ["XDG_STATE_HOME"] != os.path.expanduser("~/.local/state")
    code = textwrap.dedent("""
        from trevani.cli.session_file import default_path
        print(default_path())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == os.path.join(os.environ["XDG_STATE_HOME"], "trevani", "session.json")
