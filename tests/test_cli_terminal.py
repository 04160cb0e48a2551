"""The command in a terminal: tables fit its width with their numbers
whole, --wide prints every cell, options appear where they act, each help
shows its own examples, an empty result says so on stderr."""

import io
import os
import pathlib
import re
import subprocess
import sys

import pytest

from trevani import cli
from trevani.cli.history_options import Progress
from trevani.cli.in_app_wait import InAppWait
from trevani.cli.render import FIRST, THEN, Column, display_width, table
from trevani.history import DEFAULT_YEARS
from trevani.testing import simulated_degiro

COMMAND = pathlib.Path(sys.executable).parent / "trevani"
NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?")

TABLES = {
    "holdings": ["holdings"],
    "portfolio": ["portfolio"],
    "history trades": ["history"],
    "history cash": ["history", "--what", "cash"],
    "gains": ["gains"],
}


def command(*args, columns):
    env = dict(os.environ, COLUMNS=str(columns))
    result = subprocess.run([str(COMMAND), *args, "--simulated", "--no-session-file"],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout


def spans(rule):
    """The columns of a table, from its rule of dashes."""
    return [(m.start(), m.end()) for m in re.finditer(r"-+", rule)]


def cells(text):
    lines = text.splitlines()
    columns = spans(lines[1])
    rows = []
    for line in lines[2:]:
        # Cells may hold wide characters: cut by display columns.
        chars, position, row = list(line), 0, []
        offsets = []
        for char in chars:
            offsets.append(position)
            position += display_width(char)
        for a, b in columns:
            row.append("".join(c for c, o in zip(chars, offsets) if a <= o < b).strip())
        rows.append(row)
    return rows


@pytest.fixture(scope="module")
def wide_tables():
    return {name: command(*args, "--wide", columns=80) for name, args in TABLES.items()}


@pytest.mark.parametrize("name", TABLES)
@pytest.mark.parametrize("columns", [80, 100])
def test_every_table_fits_and_keeps_its_numbers(wide_tables, name, columns):
    fitted = command(*TABLES[name], columns=columns)
    wide = wide_tables[name]
    assert max(display_width(line) for line in fitted.splitlines()) <= columns
    if max(display_width(line) for line in wide.splitlines()) <= columns:
        assert fitted == wide
        return
    narrow_rows, full_rows = cells(fitted), cells(wide)
    assert len(narrow_rows) == len(full_rows) > 10
    for short, full in zip(narrow_rows, full_rows, strict=True):
        for a, b in zip(short, full, strict=True):
            if NUMBER.fullmatch(b):
                assert a == b  # a number is never cut
            elif a != b:
                # A text gives way: what is left of it, then the ellipsis.
                assert a.endswith("…") and b.startswith(a[:-1].rstrip()), (a, b)


COLUMNS = (Column("Name", gives_way=FIRST, least=4), Column("Code", gives_way=THEN, least=3),
           Column("Amount", right=True, short="Amt"))


@pytest.mark.parametrize("width, row, expected", [
    # It fits: as it is.
    (40, ["Ann", "X1", "1.00"], ["Name  Code  Amount", "----  ----  ------", "Ann   X1      1.00"]),
    # Short titles, then the name to its least, then the code, then one space apart.
    (16, ["Annabel Lee", "ABCDEF", "123.45"], ["Name Code    Amt", "---- ---- ------", "Ann… ABC… 123.45"]),
    # Wide characters take two columns; the ellipsis stays inside the column.
    (14, ["東京証券取引所", "ABC", "9.5"], ["Name  Co…  Amt", "----  ---  ---", "東…   ABC  9.5"]),
    # Numbers alone wider than the terminal: the number stays whole.
    (5, ["Ann", "X1", "123456789.00"], ["Name Co…          Amt", "---- --- ------------",
                                        "Ann  X1  123456789.00"]),
])
def test_fitting_rules(width, row, expected):
    assert table(COLUMNS, [row], width).splitlines() == expected
    assert table(COLUMNS, [row], None) == table(COLUMNS, [row], 10_000)


@pytest.mark.parametrize("name, accepts_raw", [
    ("holdings", False), ("portfolio", True), ("history", False), ("gains", False), ("export", False),
])
def test_raw_is_offered_only_where_it_acts(capsys, name, accepts_raw):
    with pytest.raises(SystemExit):
        cli.main([name, "--help"])
    help_text = capsys.readouterr().out
    assert ("--raw" in help_text) is accepts_raw
    assert ("--wide" in help_text) is (name != "export")  # export prints no table
    if not accepts_raw:
        extra = ["--to", "beancount"] if name == "export" else []
        with pytest.raises(SystemExit) as stop:
            cli.main([name, "--simulated", *extra, "--raw"])
        assert stop.value.code == 2
        assert capsys.readouterr().err.splitlines()[-1].endswith("unrecognized arguments: --raw")


@pytest.mark.parametrize("name", [s.NAME for s in cli.SUBCOMMANDS])
def test_each_help_shows_its_own_examples(capsys, name):
    with pytest.raises(SystemExit):
        cli.main([name, "--help"])
    examples = capsys.readouterr().out.split("\nexamples:\n", 1)[1]
    commands = re.findall(r"\btrevani (\w+)", examples)
    assert commands and set(commands) == {name}
    assert f"trevani {name} --simulated" in examples  # one that runs without an account


def test_history_help_has_one_history_group_and_its_true_default(capsys):
    with pytest.raises(SystemExit):
        cli.main(["history", "--help"])
    out = capsys.readouterr().out
    assert re.findall(r"^history:$", out, re.M) == ["history:"]
    assert DEFAULT_YEARS == 10 and "ten years before --until" in " ".join(out.split())
    assert "opened" not in out


@pytest.mark.parametrize("args, message", [
    (["gains", "--year", "1999"], "no sales in 1999"),
    (["history", "--since", "2001-01-01", "--until", "2001-12-31"], "no trades from 2001-01-01 to 2001-12-31"),
    (["history", "--what", "cash", "--since", "2001-01-01", "--until", "2001-03-31"],
     "no cash movements from 2001-01-01 to 2001-03-31"),
])
def test_an_empty_result_is_one_line_on_stderr(capsys, args, message):
    assert cli.main([*args, "--simulated", "--no-session-file"]) == 0
    out, err = capsys.readouterr()
    assert (out, err) == ("", f"trevani: {message}\n")
    # Machine-readable formats keep their shape.
    assert cli.main([*args, "--simulated", "--no-session-file", "--format", "csv"]) == 0
    out, err = capsys.readouterr()
    assert len(out.splitlines()) == 1 and err == f"trevani: {message}\n"


def test_an_account_without_holdings_says_so(capsys, monkeypatch):
    with simulated_degiro(positions=[]) as service:
        credentials = service.credentials(with_int_account=False)
        monkeypatch.setenv("TERMINAL_TEST_PW", credentials["password"])
        sign_in = ["--username", credentials["username"], "--password-env", "TERMINAL_TEST_PW",
                   "--no-session-file"]
        assert cli.main(["holdings", *sign_in]) == 0
        assert capsys.readouterr() == ("", "trevani: no holdings\n")
        assert cli.main(["holdings", *sign_in, "--format", "json"]) == 0
        assert capsys.readouterr() == ("[]\n", "trevani: no holdings\n")


class Terminal(io.StringIO):
    def isatty(self):
        return True


def drawn(stream):
    """Each line as it stands on the terminal after the redraws."""
    return [part.replace("\x1b[K", "") for line in stream.getvalue().split("\n") for part in line.split("\r")]


def test_the_waits_in_place_fit_the_terminal(monkeypatch):
    monkeypatch.setenv("TERM", "xterm")
    monkeypatch.setenv("COLUMNS", "80")
    wait = InAppWait(3600.0, stream=Terminal())
    wait()
    wait._stop.wait(1.2)
    wait.finish()
    lines = drawn(wait.stream)
    assert any(line.startswith("trevani: confirm the sign-in") for line in lines)
    assert any(line.startswith("waited ") for line in lines)
    assert max(display_width(line) for line in lines) <= 80
    monkeypatch.setenv("COLUMNS", "30")
    progress = Progress(Terminal())
    progress(123, 4567)
    assert drawn(progress.stream) == ["", "trevani: reading the history…"]


@pytest.mark.parametrize("country", ["GB", "IE", "NL", "AT"])
def test_the_tax_report_fits_and_keeps_its_amounts(country):
    args = ["tax", "--country", country, "--year", "2025"]
    fitted, wide = command(*args, columns=80), command(*args, "--wide", columns=80)
    assert max(display_width(line) for line in fitted.splitlines()) <= 80
    assert max(display_width(line) for line in wide.splitlines()) > 80  # the case is a narrowing one
    # Cutting and wrapping change no figure: the same amounts in the same order.
    amounts = re.compile(r"(?<![\w.])-?[0-9]+\.[0-9]{2}(?![\w.])")
    assert amounts.findall(fitted) == amounts.findall(wide)
