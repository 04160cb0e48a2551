"""The command's package: a subcommand is a module listed in SUBCOMMANDS,
given a signed-in session; the package's types pass mypy --strict."""

import json
import pathlib
import subprocess
import sys
import textwrap
import types

import pytest
from trevani.testing import simulated_degiro

from trevani import cli

PASSWORD = "Sub-Secret-0815"
PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "python" / "trevani" / "cli"


def counting_subcommand(reader_error=None):
    """A subcommand module as the package's docstring describes one: it
    prints how many holdings there are, at most --limit; the sessions
    that its run received are kept in .sessions."""
    sessions = []

    def add_options(command):
        command.add_argument("--limit", type=int, default=1000)

    def run(session, args):
        sessions.append((session, session.broker.int_account))

        def reader(broker):
            if reader_error is not None:
                raise reader_error
            return json.loads(broker.get_current_stock_holdings())

        holdings = session.read(reader, "count")
        return f"{min(len(holdings), args.limit)} in {args.format}\n"

    return types.SimpleNamespace(
        NAME="count",
        HELP="sign in, count the holdings, sign out",
        DESCRIPTION="Count the holdings.",
        EXAMPLES="  trevani count --simulated\n      how many holdings\n",
        FORMATS=("plain", "loud"),
        FORMAT_HELP="plain or loud",
        add_options=add_options,
        run=run,
        sessions=sessions,
    )


@pytest.fixture
def service(monkeypatch):
    with simulated_degiro(password=PASSWORD) as service:
        monkeypatch.setenv("TREVANI_SUB_PW", PASSWORD)
        yield service


def sign_in_options(service):
    username = service.credentials(with_int_account=False)["username"]
    return ["--username", username, "--password-env", "TREVANI_SUB_PW"]


def endpoints(service):
    return [request.endpoint for request in service.received]


def test_a_listed_module_is_a_subcommand_with_the_common_options(monkeypatch, capsys):
    count = counting_subcommand()
    monkeypatch.setattr(cli, "SUBCOMMANDS", (*cli.SUBCOMMANDS, count))
    with pytest.raises(SystemExit) as stop:
        cli.main(["--help"])
    assert stop.value.code == 0
    top = capsys.readouterr().out
    assert "sign in, count the holdings, sign out" in top
    # Every subcommand's examples, in the order of the list.
    assert top.index("trevani holdings --username jdoe") < top.index(
        "trevani portfolio --username jdoe") < top.index("trevani count --simulated")
    with pytest.raises(SystemExit):
        cli.main(["count", "--help"])
    own = capsys.readouterr().out
    for option in ("--limit", "--username", "--session-file", "--simulated", "--debug", "{plain,loud}"):
        assert option in own
    # The common checks apply to it too.
    with pytest.raises(SystemExit) as stop:
        cli.main(["count", "--limit", "3"])
    assert stop.value.code == 2
    assert "--username is required (or --simulated)" in capsys.readouterr().err


def test_run_gets_a_signed_in_session_and_signs_out_after_its_read(monkeypatch, capsys, service):
    count = counting_subcommand()
    monkeypatch.setattr(cli, "SUBCOMMANDS", (*cli.SUBCOMMANDS, count))
    status = cli.main(["count", *sign_in_options(service), "--limit", "7", "--format", "loud", "--no-session-file"])
    out, err = capsys.readouterr()
    assert (status, out, err) == (0, "7 in loud\n", "")
    [(session, int_account)] = count.sessions
    assert int_account == service.credentials()["int_account"]
    seen = endpoints(service)
    # Signed in once, before the run; signed out once, after its read.
    assert seen.count("login") == 1 and seen[0] == "login"
    assert seen[-1] == "logout" and seen.count("logout") == 1
    assert not service.open_sessions


def test_a_failed_read_is_one_line_and_signs_out(monkeypatch, capsys, service):
    count = counting_subcommand(reader_error=ValueError(f"no count for {PASSWORD}"))
    monkeypatch.setattr(cli, "SUBCOMMANDS", (*cli.SUBCOMMANDS, count))
    status = cli.main(["count", *sign_in_options(service)])
    out, err = capsys.readouterr()
    assert (status, out) == (1, "")
    assert err == "trevani: could not read the count: no count for <hidden>\n"
    assert endpoints(service)[-1] == "logout"
    assert not service.open_sessions


def test_the_package_passes_mypy_strict(tmp_path):
    def mypy(*paths):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent",
             "--cache-dir", str(tmp_path / "cache"), *map(str, paths)],
            capture_output=True, text=True, timeout=300, cwd=tmp_path,
        )

    result = mypy(PACKAGE)
    assert result.returncode == 0, result.stdout + result.stderr
    # A module that lacks a part of a subcommand is refused in the list.
    (tmp_path / "partial.py").write_text(textwrap.dedent(
        """\
        import argparse

        NAME = "partial"
        HELP = DESCRIPTION = EXAMPLES = FORMAT_HELP = ""
        FORMATS: tuple[str, ...] = ("table",)


        def add_options(command: argparse.ArgumentParser) -> None:
            pass
        """))
    program = tmp_path / "listing.py"
    program.write_text(textwrap.dedent(
        """\
        import partial
        from trevani.cli import holdings, portfolio
        from trevani.cli.options import Subcommand

        listed: tuple[Subcommand, ...] = (holdings, portfolio)
        refused: tuple[Subcommand, ...] = (holdings, partial)
        """))
    result = mypy(program)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == [6], result.stdout
