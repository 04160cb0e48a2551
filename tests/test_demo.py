"""examples/demo.py, run as a program."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
from trevani.testing import expected_holdings, sample_portfolio

from trevani.utils import get_exchange_mic_to_suffix_dict

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
DEMO = EXAMPLES / "demo.py"
TITLES = ["Ticker", "Company", "Exchange", "Currency", "Quantity"]

# Runs the demo's main() with --live while a simulated service, started in
# the same process, stands in for DEGIRO. argv[1:]: password known to the
# service, password that the prompt answers, then the demo's arguments.
LIVE_RUNNER = textwrap.dedent(
    """
    import getpass, runpy, sys
    from trevani.testing import SimulatedDegiro

    known, answer, *arguments = sys.argv[1:]

    def prompt(text="Password: "):
        print("prompted:", text, file=sys.stderr)
        return answer

    getpass.getpass = prompt
    demo = runpy.run_path({demo!r}, run_name="demo")
    with SimulatedDegiro("jdoe", known, 31041987):
        status = demo["main"](arguments)
    sys.exit(status)
    """
).format(demo=str(DEMO))


def run(args, tmp_path, env=None):
    """Runs Python with args; env adds variables, or removes those set to None."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return subprocess.run(
        [sys.executable, *args],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
        env=environment,
    )


def run_live(tmp_path, known, answer, arguments, env=None):
    return run(["-c", LIVE_RUNNER, known, answer, *arguments], tmp_path, env)


def parse_table(stdout):
    """The table's rows as lists of cells, cut where the header's titles start."""
    lines = stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.split() == TITLES)
    rule = lines[header + 1]
    assert set(rule) == {"-", " "}
    starts = [lines[header].index(title) for title in TITLES]
    rows = []
    for line in lines[header + 2 :]:
        if not line.strip():
            break
        # Every row is as wide as the rule: quantities align on the right.
        assert len(line) == len(rule), line
        bounds = zip(starts, starts[1:] + [len(line)], strict=True)
        rows.append([line[start:end].strip() for start, end in bounds])
    return rows


def expected_rows():
    records = expected_holdings(sample_portfolio(), get_exchange_mic_to_suffix_dict())
    return records, [
        [
            r["ticker_suffix"],
            r["company"],
            r["exchange_name"],
            r["currency"],
            str(int(r["quantity"])) if float(r["quantity"]).is_integer() else str(r["quantity"]),
        ]
        for r in records
    ]


def test_demo_prints_the_sample_holdings_as_table_and_json(tmp_path):
    result = run([str(DEMO)], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    records, rows = expected_rows()
    assert len(records) >= 30
    assert parse_table(result.stdout) == rows
    assert "ASML.AS" in result.stdout and "700.HK" in result.stdout
    assert json.loads(result.stdout.splitlines()[-1]) == records


@pytest.mark.parametrize("source", ["environment", "prompt"])
def test_live_sign_in_reads_the_password_without_showing_it(tmp_path, source):
    password = "Sim-Secret-4711"
    if source == "environment":
        result = run_live(
            tmp_path,
            password,
            "never asked",
            [
                "--live",
                "--username",
                "jdoe",
                "--password-env",
                "DEMO_PW",
                "--int-account",
                "31041987",
            ],
            env={"DEMO_PW": password},
        )
        assert "prompted" not in result.stderr
    else:
        result = run_live(tmp_path, password, password, ["--live", "--username", "jdoe"])
        assert result.stderr.startswith("prompted: DEGIRO password: ")
    assert result.returncode == 0, result.stderr
    assert parse_table(result.stdout) == expected_rows()[1]
    assert password not in result.stdout + result.stderr


@pytest.mark.parametrize("source", ["environment", "prompt"])
def test_refused_sign_in_is_one_line_without_the_password(tmp_path, source):
    wrong = "Not-The-Password-0815"
    arguments = ["--live", "--username", "jdoe"]
    env = None
    if source == "environment":
        arguments += ["--password-env", "DEMO_PW"]
        env = {"DEMO_PW": wrong}
    result = run_live(tmp_path, "Sim-Secret-4711", wrong, arguments, env)
    assert result.returncode == 1
    assert result.stdout == ""
    errors = [line for line in result.stderr.splitlines() if not line.startswith("prompted:")]
    assert len(errors) == 1, result.stderr
    assert errors[0].startswith("demo: sign-in refused: Failed to authenticate with Degiro API: ")
    assert wrong not in result.stderr


@pytest.mark.parametrize(
    "arguments, env, message",
    [
        (
            ["--live", "--username", "jdoe", "--password-env", "DEMO_PW"],
            {"DEMO_PW": None},
            "holds no password",
        ),
        (
            ["--live", "--username", "jdoe", "--password-env", "DEMO_PW"],
            {"DEMO_PW": ""},
            "holds no password",
        ),
        # An empty answer at the prompt: the broker asks for both credentials.
        (["--live", "--username", "jdoe"], {}, "must be provided"),
    ],
)
def test_missing_password_is_reported_in_one_line(tmp_path, arguments, env, message):
    result = run_live(tmp_path, "Sim-Secret-4711", "", arguments, env)
    assert result.returncode == 1
    errors = [line for line in result.stderr.splitlines() if not line.startswith("prompted:")]
    assert len(errors) == 1 and message in errors[0], result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    "arguments",
    [["--live"], ["--username", "jdoe"], ["--password-env", "X"], ["--int-account", "abc"]],
)
def test_inconsistent_options_are_usage_errors(tmp_path, arguments):
    result = run([str(DEMO), *arguments], tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage: demo.py" in result.stderr
