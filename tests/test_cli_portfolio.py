"""`trevani portfolio`, run as a program against the simulated DEGIRO service."""

import csv
import dataclasses
import io
import json
import os
import pathlib
import subprocess
import sys

import pytest
from trevani.testing import simulated_degiro

from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.cli.render import display_width
from trevani.portfolio import Position, get_portfolio

HERE = pathlib.Path(__file__).resolve().parent
RUNNER = HERE / "cli_runner.py"
COMMAND = pathlib.Path(sys.executable).parent / "trevani"
PASSWORD = "Sim-Secret-4711"
USER = ["--username", "jdoe", "--password-env", "TREVANI_TEST_PW"]
POSITION_KEYS = [field.name for field in dataclasses.fields(Position)]
TITLES = ["Ticker", "Company", "Quantity", "Value EUR", "Unrealised P/L", "%", "Today's P/L"]


def run(argv, cwd, password=PASSWORD):
    env = dict(os.environ, TREVANI_TEST_PW=password)
    result = subprocess.run(argv, capture_output=True, timeout=120, cwd=cwd, env=env)
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode()
    return result


def run_runner(tmp_path, args, service=None, overrides=()):
    """The command's main() against a service started by tests/cli_runner.py;
    the completed process and what the service saw."""
    config = {
        "service": {"password": PASSWORD, **(service or {})},
        "overrides": list(overrides),
        "state": str(tmp_path / "state.json"),
    }
    result = run([sys.executable, str(RUNNER), json.dumps(config), "--", *args], tmp_path)
    return result, json.loads((tmp_path / "state.json").read_text())


def sample_view():
    """get_portfolio() of the sample account, read in this process."""
    with simulated_degiro() as degiro:
        broker = authenticate(Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD, **degiro.credentials())
        try:
            return get_portfolio(broker)
        finally:
            logout(broker, AuthenticationMethods.USERNAME_PASSWORD)


@pytest.fixture(scope="module")
def view():
    return sample_view()


def table_cells(stdout):
    """The table's lines as cells, cut at the rule's dashes (the sample's
    names take one column per character); checks that every line fits the
    rule and that amounts end where their column ends."""
    lines = stdout.splitlines()
    header, rule = lines[0], lines[1]
    spans = []
    for index, char in enumerate(rule + " "):
        if char == "-" and (index == 0 or rule[index - 1] == " "):
            begin = index
        elif char == " " and index and rule[index - 1] == "-":
            spans.append((begin, index))
    assert len(spans) == len(TITLES) and display_width(header) <= len(rule)
    rows = []
    for line in [header] + lines[2:]:
        assert display_width(line) <= len(rule), line
        cells = [line[a:b].strip() for a, b in spans]
        for (a, b), cell in list(zip(spans, cells))[2:]:
            # Right-aligned: a cell's last character is its column's last.
            assert not cell or line[b - 1] != " ", (line, cell)
        rows.append(cells)
    assert rows[0] == TITLES
    return header, rows[1:]


def test_table(tmp_path, view):
    result = run([str(COMMAND), "portfolio", "--simulated", "--wide"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    header, rows = table_cells(result.stdout)
    # The base currency is named once, in the header.
    assert header.split("  ").count("Value EUR") == 1 and result.stdout.count("EUR") == 1 + sum(
        1 for c in view.cash if c.currency == "EUR"
    )

    def amount(x):
        return "-" if x is None else f"{x:.2f}"

    positions, cash, (total,) = rows[: len(view.positions)], rows[len(view.positions) : -1], rows[-1:]
    assert len(view.positions) == 39
    for cells, p in zip(positions, view.positions, strict=True):
        quantity = str(int(p.quantity)) if p.quantity.is_integer() else str(p.quantity)
        assert cells == [p.ticker_suffix or "-", p.company, quantity, amount(p.value),
                         amount(p.unrealized_pl), amount(p.unrealized_pl_percent), amount(p.today_pl)]
    msft = next(cells for cells in positions if cells[0] == "MSFT")
    assert msft[3:] == ["586.50", "54.79", "10.30", "6.99"]
    assert cash == [
        ["Cash", "flatex, EUR", "1523.18", "", "", "", ""],
        ["Cash", "DEGIRO, EUR", "12.50", "", "", "", ""],
        ["Cash", "DEGIRO, USD", "250.00", "", "", "", ""],
    ]
    t = view.totals
    assert total == ["Total", "", "", amount(t.value), amount(t.unrealized_pl),
                     amount(t.unrealized_pl / t.cost * 100), amount(t.today_pl)]


MONEY = {"value", "cost", "unrealized_pl", "total_pl", "today_pl", "amount"}
PERCENT = {"unrealized_pl_percent"}


def rounded_to_cents(data):
    """to_dict() with money and percentages rounded to two decimals."""
    if isinstance(data, list):
        return [rounded_to_cents(item) for item in data]
    if isinstance(data, dict):
        return {key: round(value, 2) if key in MONEY | PERCENT and isinstance(value, float)
                else rounded_to_cents(value) for key, value in data.items()}
    return data


@pytest.mark.parametrize("raw", [False, True], ids=["rounded", "raw"])
def test_json_is_to_dict(tmp_path, view, raw):
    result = run([str(COMMAND), "portfolio", "--simulated", "-f", "json", *(["--raw"] if raw else [])], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("}\n") and result.stdout.count("\n") == 1
    full = json.loads(json.dumps(view.to_dict()))
    # The sample has figures beyond cents: rounding shows.
    assert rounded_to_cents(full) != full
    assert json.loads(result.stdout) == (full if raw else rounded_to_cents(full))
    if not raw:
        # Prices per share keep their precision.
        prices = [p["price"] for p in json.loads(result.stdout)["positions"]]
        assert prices == [p["price"] for p in full["positions"]]


@pytest.mark.parametrize("raw", [False, True], ids=["rounded", "raw"])
def test_csv_amounts_are_cents_unless_raw(tmp_path, view, raw):
    result = run([str(COMMAND), "portfolio", "--simulated", "-f", "csv", *(["--raw"] if raw else [])], tmp_path)
    assert result.returncode == 0, result.stderr
    header, *rows = list(csv.reader(io.StringIO(result.stdout, newline="")))
    expected = [p.to_dict() for p in view.positions]
    if not raw:
        expected = rounded_to_cents(expected)
    assert [[("" if p[k] is None else str(p[k])) for k in header] for p in expected] == rows
    assert any(len(cell.partition(".")[2]) > 2 for row in rows for cell in row[header.index("value"):]) == raw


def test_csv_rows_and_quoting(tmp_path):
    awkward = {"900001": 'Smith, "Jones" & Co', "900002": "Call ACME 12,50 2027"}
    products = [
        {"id": "900001", "name": awkward["900001"], "symbol": "SMJ", "isin": "US0000000001",
         "currency": "USD", "exchangeId": "676", "closePrice": 10.0, "productType": "STOCK"},
        # No symbol, no product type: empty cells.
        {"id": "900002", "name": awkward["900002"], "isin": "DE000AA0AA01", "currency": "EUR",
         "exchangeId": "192", "closePrice": 0.5},
    ]
    positions = [
        {"id": "900001", "size": 3, "value": 25.8, "breakEvenPrice": 9.0, "averageFxRate": 0.9,
         "plBase": {"EUR": -25.3}, "todayPlBase": {"EUR": -25.0}},
        # Without DEGIRO's cost and profit attributes: empty cells.
        {"id": "900002", "size": 100, "breakEvenPrice": None, "plBase": None,
         "todayPlBase": None},
        {"id": "EUR", "size": 5.0},
    ]
    args = ["portfolio", *USER, "--format", "csv", "--no-session-file"]
    result, state = run_runner(tmp_path, args, service={"positions": positions, "products": products})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(",".join(POSITION_KEYS) + "\r\n")
    assert '"Smith, ""Jones"" & Co"' in result.stdout
    header, first, second = list(csv.reader(io.StringIO(result.stdout, newline="")))
    assert header == POSITION_KEYS
    row = dict(zip(header, first))
    assert (row["company"], row["ticker_suffix"], row["yahoo_symbol"]) == (awkward["900001"], "SMJ", "SMJ")
    assert [round(float(row[k]), 2) for k in ("value", "cost", "unrealized_pl", "total_pl", "today_pl")] == [
        25.8, 24.3, 1.5, 0.5, 0.8]
    row = dict(zip(header, second))
    assert row["company"] == awkward["900002"]
    assert [k for k, v in row.items() if v == ""] == [
        "ticker", "ticker_suffix", "yahoo_symbol", "product_type", "break_even_price", "cost",
        "unrealized_pl", "unrealized_pl_percent", "total_pl", "today_pl"]
    assert PASSWORD not in result.stdout + result.stderr
    endpoints = state["runs"][0]["endpoints"]
    # Signed in, then the holdings call's three requests and the sign-out.
    assert endpoints[0] == "login"
    assert endpoints[endpoints.index("update"):] == ["update", "products_info", "products_config", "logout"]
    assert state["open_sessions"] == []


@pytest.mark.parametrize(
    "output_format, service, overrides, extra, message",
    [
        ("table", {}, [["products_config", 500, {"errors": [{"text": "boom"}]}]], [],
         "DEGIRO answered with HTTP status 500: try again later"),
        ("json", {"stalled": ["products_info"]}, [], ["--timeout", "1"],
         "DEGIRO did not answer in time: try again later, or pass a larger --timeout"),
        ("csv", {}, [["update", 200, {}]], [], "DEGIRO's update reply carried no portfolio."),
    ],
    ids=["refused", "stalled", "no-portfolio"],
)
def test_a_failed_request_is_one_line_and_signs_out(tmp_path, output_format, service, overrides, extra, message):
    args = ["portfolio", *USER, "--format", output_format, *extra]
    result, state = run_runner(tmp_path, args, service=service, overrides=overrides)
    assert result.returncode == 1
    assert result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line == "trevani: could not read the portfolio: " + message
    assert "Traceback" not in result.stderr and PASSWORD not in result.stderr
    assert state["runs"][0]["endpoints"][-1] == "logout" and state["open_sessions"] == []


def test_usage(tmp_path):
    result = run([str(COMMAND), "portfolio"], tmp_path)
    assert result.returncode == 2 and "--username is required" in result.stderr
    result = run([str(COMMAND), "portfolio", "--help"], tmp_path)
    assert result.returncode == 0
    for option in ("--username", "--password-env", "--totp-secret-env", "--session-file",
                   "--int-account", "--timeout", "--in-app-timeout", "--simulated", "--format", "--output"):
        assert option in result.stdout
