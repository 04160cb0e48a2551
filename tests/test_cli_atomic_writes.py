"""Files the command writes are whole or untouched, and a signal ends a run
as Ctrl-C does: on a full disk, at a file-size limit, and for SIGINT,
SIGTERM or SIGHUP during a long history fetch or at the write itself."""

import contextlib
import json
import os
import resource
import signal
import stat
import subprocess
import sys

import pytest

from test_cli import PASSWORD, USER, environment, run_runner, runner_argv, single_error_line
from trevani import cli
from trevani.cli import atomic
from trevani.testing import simulated_degiro

OLD = b"old contents, 4 KiB\n" * 205  # a file the run must leave as it is
CASH_CSV = ["history", *USER, "--what", "cash", "--format", "csv"]  # about 110 KB
HISTORY = {"history_years": 5}


def leftovers(folder, *expected):
    return sorted(set(os.listdir(folder)) - set(expected))


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB tmpfs (skipped where this test may not mount one)."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", str(mount_point)],
                                 capture_output=True, timeout=30)
    except OSError:
        pytest.skip("no mount command")
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], capture_output=True, timeout=30)


def fill(folder):
    """Take every free block of the file system of folder."""
    descriptor = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        with contextlib.suppress(OSError):
            while True:
                os.write(descriptor, b"\0" * 4096)
    finally:
        os.close(descriptor)


def test_a_full_disk_leaves_the_old_output_and_no_temporary_file(tmp_path, small_disk):
    target = small_disk / "cash.csv"
    target.write_bytes(OLD)
    result, state = run_runner(tmp_path, [*CASH_CSV, "--no-session-file", "-o", str(target)], service=HISTORY)
    assert result.returncode == 1
    assert single_error_line(result.stderr) == f"trevani: cannot write {target}: No space left on device"
    assert target.read_bytes() == OLD
    assert leftovers(small_disk, "cash.csv") == []
    assert state["open_sessions"] == [] and state["runs"][0]["endpoints"][-1] == "logout"


def test_a_session_file_on_a_full_disk_leaves_no_temporary_file(tmp_path, small_disk):
    session = small_disk / "session.json"
    fill(small_disk)
    result, state = run_runner(tmp_path, ["holdings", *USER, "--session-file", str(session)])
    assert result.returncode == 0, result.stderr
    (line,) = [line for line in result.stderr.splitlines() if line.startswith("trevani: ")]
    assert line == (f"trevani: cannot write the session file {session}: No space left on device; "
                    "the session ends with this run")
    assert leftovers(small_disk, "filler", "session.json.lock") == []  # no temporary file holds the session id
    assert state["open_sessions"] == []


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (32 * 1024, 32 * 1024))


def test_a_file_size_limit_leaves_the_old_output_and_no_temporary_file(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "cash.csv"
    target.write_bytes(OLD)
    argv = runner_argv(tmp_path, {"password": PASSWORD, **HISTORY}, runs=[[*CASH_CSV, "-o", str(target)]])
    result = subprocess.run(argv, capture_output=True, text=True, timeout=120, cwd=tmp_path,
                            env=environment(TREVANI_TEST_PW=PASSWORD), preexec_fn=limit_file_size)
    assert result.returncode == 1, result.stderr
    assert single_error_line(result.stderr) == f"trevani: cannot write {target}: File too large"
    assert target.read_bytes() == OLD
    assert leftovers(folder, "cash.csv") == []
    state = json.loads((tmp_path / "state.json").read_text())
    assert state["open_sessions"] == []


SIGNALS = [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "interrupted by SIGTERM"),
           (signal.SIGHUP, 129, "interrupted by SIGHUP")]


@pytest.mark.parametrize("signum, status, message", SIGNALS, ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_during_a_long_history_fetch_signs_out_and_keeps_no_session(tmp_path, signum, status, message):
    """The history's requests are paced (five a second over ten years of
    windows): the signal comes while they run."""
    target = tmp_path / "trades.csv"
    target.write_bytes(OLD)
    session = tmp_path / "session.json"
    argv = runner_argv(
        tmp_path, {"password": PASSWORD, **HISTORY},
        runs=[["history", *USER, "--format", "csv", "-o", str(target), "--session-file", str(session)]],
        announce="transactions")
    # Ctrl-C's default in the child, also where the tests run as a background
    # job (which starts its children with SIGINT ignored)
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                               env=environment(TREVANI_TEST_PW=PASSWORD), start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert process.stderr.readline() == "runner: reached transactions\n"
        assert session.exists()  # the session a successful run would keep
        process.send_signal(signum)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == status, stderr
    assert stderr.splitlines()[-1] == "trevani: " + message
    assert "Traceback" not in stderr
    state = json.loads((tmp_path / "state.json").read_text())
    endpoints = state["runs"][0]["endpoints"]
    assert "transactions" in endpoints and endpoints[-1] == "logout"
    assert state["open_sessions"] == []
    assert not session.exists()  # the file records no session
    assert target.read_bytes() == OLD and leftovers(tmp_path, "trades.csv", "state.json", "session.json.lock") == []


@pytest.mark.parametrize("signum, status, message", SIGNALS, ids=["SIGINT", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("keep", [False, True], ids=["no-session-file", "session-file"])
def test_a_signal_at_the_write_leaves_the_old_file_and_signs_out(tmp_path, monkeypatch, capsys, signum, status,
                                                                  message, keep, default_ctrl_c):
    """The signal comes after the first bytes reached the temporary file."""
    target = tmp_path / "holdings.json"
    target.write_bytes(OLD)
    write_all = atomic._write_all

    def interrupted(descriptor, data):
        write_all(descriptor, data[:100])
        signal.raise_signal(signum)
        write_all(descriptor, data[100:])

    monkeypatch.setattr(atomic, "_write_all", interrupted)
    monkeypatch.setenv("TREVANI_TEST_PW", PASSWORD)
    session = tmp_path / "session.json"
    with simulated_degiro(password=PASSWORD) as service:
        username = service.credentials()["username"]
        kept = ["--session-file", str(session)] if keep else ["--no-session-file"]
        got = cli.main(["holdings", "-u", username, "--password-env", "TREVANI_TEST_PW", "--format", "json",
                        "-o", str(target), *kept])
        assert not service.open_sessions
        assert service.endpoints()[-1] == "logout"
    assert got == status
    assert "trevani: " + message in capsys.readouterr().err.splitlines()
    assert target.read_bytes() == OLD
    assert leftovers(tmp_path, "holdings.json", "session.json.lock") == []  # no session file


def test_the_handlers_before_a_run_are_put_back():
    before = [signal.getsignal(signum) for signum in (signal.SIGTERM, signal.SIGHUP)]
    assert cli.main(["holdings", "--simulated", "--format", "json", "-o", os.devnull]) == 0
    assert [signal.getsignal(signum) for signum in (signal.SIGTERM, signal.SIGHUP)] == before


# -- the new file: its mode, links, standard output ---------------------------------


def run_holdings(tmp_path, target):
    return run_runner(tmp_path, ["holdings", *USER, "--no-session-file", "--format", "csv", "-o", str(target)])


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o600])
def test_a_replaced_output_keeps_its_mode(tmp_path, mode):
    target = tmp_path / "holdings.csv"
    target.write_bytes(OLD)
    target.chmod(mode)
    result, _ = run_holdings(tmp_path, target)
    assert result.returncode == 0, result.stderr
    assert target.read_bytes().startswith(b"internal_id,") and OLD not in target.read_bytes()
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert leftovers(tmp_path, "holdings.csv", "state.json") == []


def test_a_new_output_takes_the_umask_and_a_session_file_is_private(tmp_path):
    target, session = tmp_path / "holdings.csv", tmp_path / "session.json"
    old_mask = os.umask(0o027)
    try:
        result, _ = run_runner(tmp_path, ["holdings", *USER, "--session-file", str(session), "-o", str(target)])
    finally:
        os.umask(old_mask)
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert stat.S_IMODE(session.stat().st_mode) == 0o600


def test_an_output_link_is_followed_to_the_file_it_names(tmp_path):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "holdings.csv"
    real.write_bytes(OLD)
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    result, _ = run_holdings(tmp_path, link)
    assert result.returncode == 0, result.stderr
    assert link.is_symlink() and real.read_bytes().startswith(b"internal_id,")
    assert leftovers(tmp_path / "real", "holdings.csv") == []


def test_a_dangling_link_into_a_missing_folder_fails_before_sign_in(tmp_path):
    link = tmp_path / "link.csv"
    link.symlink_to(tmp_path / "missing" / "holdings.csv")
    result, state = run_holdings(tmp_path, link)
    assert result.returncode == 1
    assert single_error_line(result.stderr) == f"trevani: cannot write {link}: No such file or directory"
    assert state["runs"][0]["endpoints"] == []  # never signed in


def test_dash_is_standard_output(tmp_path):
    result, _ = run_holdings(tmp_path, "-")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("internal_id,")
    assert not (tmp_path / "-").exists()


def signal_at(monkeypatch, owner, name, signum, after=False):
    """owner.name raises the signal (handled as the command handles it)
    before it runs, or after."""
    real = getattr(owner, name)

    def interrupted(*args, **kwargs):
        if not after:
            signal.raise_signal(signum)
        result = real(*args, **kwargs)
        if after:
            signal.raise_signal(signum)
        return result

    monkeypatch.setattr(owner, name, interrupted)


@pytest.mark.parametrize("point, after", [
    ("mkstemp", True),  # the temporary file made, its name not yet noted
    ("_write_all", False), ("fsync", False), ("fchmod", False), ("replace", False),
    ("replace", True),  # renamed: the new file is whole
])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_at_any_step_of_the_write_leaves_one_whole_file(tmp_path, monkeypatch, point, after, signum):
    from trevani.cli.interruptions import Terminated, signals_interrupt

    target = tmp_path / "out.csv"
    target.write_bytes(OLD)
    target.chmod(0o640)
    owner = {"mkstemp": atomic.tempfile, "_write_all": atomic}.get(point, atomic.os)
    signal_at(monkeypatch, owner, point, signum, after)
    new = b"new contents\n" * 1000
    with pytest.raises(Terminated) as info:
        with signals_interrupt():
            atomic.write_atomically(str(target), new)
    assert info.value.status == 128 + signum
    assert target.read_bytes() == (new if point == "replace" and after else OLD)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert leftovers(tmp_path, "out.csv") == []
