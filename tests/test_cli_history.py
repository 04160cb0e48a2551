"""`trevani history`: the formats, the range, the output file, progress on a
terminal (and none in a pipe or with TERM=dumb), no session id in any output;
run in this process against the simulated service with a history, and as a
program with --simulated."""

import csv
import datetime as dt
import io
import json
import os
import subprocess
import sys

import pytest
from terminal import Terminal
from trevani.testing import simulated_degiro

from trevani import cli, history
from trevani.cli import history as history_command
from trevani.history import Kind

PASSWORD = "Hist-Secret-1618"


@pytest.fixture(autouse=True)
def no_waiting(monkeypatch):
    monkeypatch.setattr(history, "_sleep", lambda seconds: None)


@pytest.fixture(scope="module")
def service():
    with simulated_degiro(password=PASSWORD, language="es", history_years=2) as service:
        yield service


@pytest.fixture
def options(service, monkeypatch):
    monkeypatch.setenv("TREVANI_HIST_PW", PASSWORD)
    username = service.credentials(with_int_account=False)["username"]
    return ["--username", username, "--password-env", "TREVANI_HIST_PW",
            "--since", service.sample_history.since.isoformat()]


def run(capsys, *argv):
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def session_ids(service):
    return list(service._session_labels)


def test_trades_and_cash_as_json_are_the_history_read(capsys, service, options):
    status, out, err = run(capsys, "history", *options, "--format", "json")
    assert (status, err) == (0, "")
    trades = json.loads(out)
    assert list(trades) == ["base_currency", "since", "until", "trades"]
    assert trades["base_currency"] == "EUR" and trades["since"] == service.sample_history.since.isoformat()
    assert [t["id"] for t in trades["trades"]] == sorted(r["id"] for r in service.transactions)
    assert list(trades["trades"][0]) == list(history_command.TRADE_KEYS)

    status, out, err = run(capsys, "history", *options, "--what", "cash", "--format", "json")
    cash = json.loads(out)["cash_movements"]
    assert {m["id"]: m["kind"] for m in cash} == {
        row["id"]: str(history.classify(row)) for row in service.cash_movements}
    assert list(cash[0]) == list(history_command.MOVEMENT_KEYS)


@pytest.mark.parametrize("what, keys", [("trades", history_command.TRADE_KEYS),
                                        ("cash", history_command.MOVEMENT_KEYS)])
def test_csv_has_the_row_keys_then_a_row_each(capsys, service, options, what, keys):
    status, out, _ = run(capsys, "history", *options, "--what", what, "--format", "csv")
    rows = list(csv.reader(io.StringIO(out)))
    assert status == 0 and tuple(rows[0]) == keys
    expected = service.transactions if what == "trades" else service.cash_movements
    assert len(rows) - 1 == len(expected)
    if what == "cash":
        kind = keys.index("kind")
        kinds = {row[0]: row[kind] for row in rows[1:]}
        assert kinds == {str(row["id"]): str(history.classify(row)) for row in service.cash_movements}


def test_tables_show_a_line_per_row_under_their_titles(capsys, service, options):
    status, out, _ = run(capsys, "history", *options)
    lines = out.splitlines()
    assert status == 0
    assert lines[0].split() == ["Date", "Side", "Quantity", "Symbol", "Name", "Price", "Currency",
                                "Total", "Total", "(EUR)", "Fees", "(EUR)"]
    assert len(lines) == 2 + len(service.transactions)
    assert any(" SELL (101) " in line for line in lines)  # the split's legs are marked
    status, out, _ = run(capsys, "history", *options, "--what", "cash")
    lines = out.splitlines()
    assert lines[0].split() == ["Date", "Kind", "Amount", "Currency", "Product", "Description"]
    assert len(lines) == 2 + len(service.cash_movements)
    dividend = next(line for line in lines if " DIVIDEND " in line)
    assert "Dividendo" in dividend  # the account's own text, beside the kind


def test_range_and_output_file(capsys, tmp_path, service, options):
    since = service.sample_history.since + dt.timedelta(days=200)
    until = since + dt.timedelta(days=150)
    target = tmp_path / "cash.json"
    status, out, _ = run(capsys, "history", *options[:-2], "--since", since.isoformat(),
                         "--until", until.isoformat(), "--what", "cash", "--format", "json",
                         "--output", str(target))
    assert (status, out) == (0, "")
    data = json.loads(target.read_text())
    days = [dt.date.fromisoformat(m["date"][:10]) for m in data["cash_movements"]]
    expected = [r for r in service.cash_movements if since <= dt.date.fromisoformat(r["date"][:10]) <= until]
    assert days and len(days) == len(expected) and since <= min(days) and max(days) <= until


def test_no_session_id_in_any_output_even_after_a_failure(capsys, service, options):
    outputs = []
    for fmt in history_command.FORMATS:
        for what in history_command.WHAT:
            outputs.append(run(capsys, "history", *options, "--what", what, "--format", fmt))
    service.override("account_overview", 500, {"errors": [{"text": "internal"}]})
    try:
        status, out, err = run(capsys, "history", *options, "--debug")
    finally:
        service.clear_overrides()
    assert status == 1 and out == ""
    # --debug: the traceback, then the one line; neither names the session.
    assert err.startswith("Traceback") and "get_history" in err
    assert err.splitlines()[-1].startswith(
        "trevani: could not read the history: DEGIRO answered the account overview request of ")
    texts = "".join(o + e for _, o, e in outputs) + err
    assert session_ids(service) and not any(sid in texts for sid in session_ids(service))
    assert PASSWORD not in texts


@pytest.mark.parametrize("argv, message", [
    (["--what", "orders"], "invalid choice: 'orders'"),
    (["--format", "ledger"], "invalid choice: 'ledger'"),
    (["--since", "2024-13-01"], "not a day as YYYY-MM-DD"),
    (["--since", "2024-05-02", "--until", "2024-05-01"], "is after --until"),
])
def test_usage_errors_exit_2(capsys, argv, message):
    with pytest.raises(SystemExit) as caught:
        cli.main(["history", "--simulated", *argv])
    assert caught.value.code == 2
    assert message in capsys.readouterr().err


def test_help_lists_history(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    out = capsys.readouterr().out
    assert "history" in out and "trevani history --simulated --what cash" in out


# ---------------------------------------------------------------- as a program


def program(*args):
    return [sys.executable, "-m", "trevani", *args]


def test_simulated_history_in_a_pipe_is_quick_and_quiet():
    """--simulated: the sample account's whole default range (ten years, 82
    report requests) without pacing waits, and no progress in a pipe."""
    result = subprocess.run(program("history", "--simulated", "--what", "cash", "--format", "json"),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    data = json.loads(result.stdout)
    kinds = {m["kind"] for m in data["cash_movements"]}
    assert {str(Kind.DIVIDEND), str(Kind.DEPOSIT), str(Kind.CORPORATE_ACTION)} <= kinds
    assert dt.date.fromisoformat(data["until"]) - dt.date.fromisoformat(data["since"]) > dt.timedelta(days=3600)


def terminal_env(**changes):
    env = dict(os.environ, TERM="xterm", COLUMNS="200")
    env.update(changes)
    return env


def test_progress_on_a_terminal_counts_the_requests_in_place_then_clears():
    terminal = Terminal(program("history", "--simulated", "--format", "csv"), env=terminal_env())
    assert terminal.wait() == 0, terminal.output
    shown = terminal.output
    assert "\r\x1b[Ktrevani: reading the history: 1 of 83 requests" in shown
    assert "trevani: reading the history: 82 of 83 requests" in shown
    # Cleared before the rows are written.
    last = shown.rindex("requests")
    assert shown[last:].startswith("requests\r\x1b[K")
    assert "id,date,product_id" in shown[last:]


def test_no_progress_on_a_dumb_terminal():
    terminal = Terminal(program("history", "--simulated", "--format", "csv"), env=terminal_env(TERM="dumb"))
    assert terminal.wait() == 0, terminal.output
    assert "reading the history" not in terminal.output and "\x1b[K" not in terminal.output
