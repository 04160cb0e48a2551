"""Product names that would take over a terminal or a spreadsheet: every
subcommand's tables, CSV and JSON show them as visible escapes, and no CSV
cell runs as a formula; numbers stay numbers."""

import copy
import csv
import io
import json
import re

import pytest

from trevani import cli, history
from trevani.cli.safe_text import spreadsheet_cell, visible
from trevani.testing import simulated_degiro
from trevani.testing._portfolio import sample_portfolio

PASSWORD = "Hostile-Secret-2718"

# What a product name may hold, and how a terminal shows it afterwards.
HOSTILE = {
    "\x1b]0;owned\x07Title Corp": r"\x1b]0;owned\x07Title Corp",  # retitles the window
    "\x1b[2JClear NV": r"\x1b[2JClear NV",  # clears the screen
    "Evil\u202egnp.exe": r"Evil\u202egnp.exe",  # reverses what follows
    "Iso\u2066late\u2069 AG": r"Iso\u2066late\u2069 AG",
    "Csi\x9b31m Red\x7f": r"Csi\x9b31m Red\x7f",  # C1 control introducer, DEL
    '=HYPERLINK("http://x.test","click")': '=HYPERLINK("http://x.test","click")',
    "+31 Plus Holding": "+31 Plus Holding",
    "-2 Minus SA": "-2 Minus SA",
    "@SUM(A1) Ltd": "@SUM(A1) Ltd",
    "\tTab Inc": r"\x09Tab Inc",
    "\rReturn plc": r"\x0dReturn plc",
}
# C0 but the line ends, DEL, C1, the bidirectional embeddings, overrides and isolates.
FORBIDDEN = re.compile("[\x00-\x09\x0b-\x0c\x0e-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
NUMBER = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?")


@pytest.fixture(autouse=True)
def no_waiting(monkeypatch):
    monkeypatch.setattr(history, "_sleep", lambda seconds: None)


@pytest.fixture(scope="module")
def service():
    portfolio = copy.deepcopy(sample_portfolio())
    for product, name in zip(portfolio.products.values(), HOSTILE):
        product["name"] = name
    assert len(portfolio.products) >= len(HOSTILE)
    with simulated_degiro(portfolio=portfolio, password=PASSWORD, history_years=3) as running:
        yield running


RUNS = {
    "holdings": ["holdings"],
    "portfolio": ["portfolio"],
    "history trades": ["history", "--what", "trades"],
    "history cash": ["history", "--what", "cash"],
    "gains": ["gains"],
}


def run(capsys, monkeypatch, service, argv):
    monkeypatch.setenv("TREVANI_HOSTILE_PW", PASSWORD)
    username = service.credentials()["username"]
    status = cli.main([*argv, "-u", username, "--password-env", "TREVANI_HOSTILE_PW", "--no-session-file"])
    out, err = capsys.readouterr()
    assert status == 0, err
    return out, err


def line_ends_removed(text):
    return text.replace("\r\n", "").replace("\n", "")


@pytest.mark.parametrize("what", list(RUNS))
def test_no_control_or_bidi_character_reaches_the_terminal(capsys, monkeypatch, service, what):
    shown = ""
    for output_format in ("table", "csv", "json"):
        out, err = run(capsys, monkeypatch, service, [*RUNS[what], "--format", output_format])
        assert not FORBIDDEN.search(line_ends_removed(out + err)), (what, output_format)
        if output_format == "json":
            json.loads(out)  # still JSON, its escapes JSON's own
        shown += out
    # The names are there, as escapes one can read.
    if what != "gains":
        assert r"\x1b]0;owned\x07Title" in shown and r"\u202e" in shown


@pytest.mark.parametrize("what", list(RUNS))
def test_no_csv_cell_runs_as_a_formula_and_numbers_stay_numbers(capsys, monkeypatch, service, what):
    out, _ = run(capsys, monkeypatch, service, [*RUNS[what], "--format", "csv"])
    rows = list(csv.reader(io.StringIO(out, newline="")))
    assert len(rows) > 1
    numbers = 0
    for row in rows[1:]:
        for value in row:
            if NUMBER.fullmatch(value):
                numbers += value.startswith("-")
            else:
                assert not value.startswith(FORMULA_START), value
    if what in ("history trades", "history cash"):
        assert numbers, "negative amounts are written as numbers"
    if what == "holdings":
        names = {row[rows[0].index("company")] for row in rows[1:]}
        assert {"'=HYPERLINK(\"http://x.test\",\"click\")", "'+31 Plus Holding",
                "'@SUM(A1) Ltd", r"'\x09Tab Inc", r"'\x0dReturn plc"} <= names


@pytest.mark.parametrize("name, shown", list(HOSTILE.items()))
def test_a_table_cell_shows_each_character_as_its_escape(name, shown):
    assert visible(name) == shown


@pytest.mark.parametrize("value, cell", [
    (-12.5, -12.5), (0, 0), (None, None), ("-12.50", "-12.50"), ("+3", "+3"), ("1e-3", "1e-3"),
    ("-", "'-"), ("- 5", "'- 5"), ("=1+1", "'=1+1"), ("Plain name", "Plain name"),
])
def test_a_spreadsheet_cell_is_guarded_unless_it_is_a_number(value, cell):
    assert spreadsheet_cell(value) == cell


def test_a_warning_shows_what_it_quotes_as_escapes(capsys):
    from trevani.cli.errors import warn

    warn("could not read the holdings: \x1b]0;owned\x07 \u202eevil")
    assert capsys.readouterr().err == "trevani: could not read the holdings: \\x1b]0;owned\\x07 \\u202eevil\n"
