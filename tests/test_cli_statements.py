"""--statement on `trevani history`, `export` and `gains`: DEGIRO's own CSV
exports read without any sign-in, in this process and as a program."""

import json
import os
import subprocess
import sys

import pytest

import tracker_rules
from realdata import STATEMENTS, needs_realdata
from trevani import cli, statements
from trevani.cli import signing_in

ACCOUNT = (
    "Date,Time,Value date,Product,ISIN,Description,FX,Change,,Balance,,Order Id\n"
    "03-01-2024,16:08,03-01-2024,VANGUARD FTSE ALL-WORLD,IE00B3RBWM25,"
    "DEGIRO Transaction and/or third party fees,,EUR,-2.00,EUR,898.00,o-1\n"
    "03-01-2024,16:08,03-01-2024,VANGUARD FTSE ALL-WORLD,IE00B3RBWM25,"
    "Buy 1 Vanguard FTSE All-World UCITS ETF@100 EUR (IE00B3RBWM25),,EUR,-100.00,EUR,900.00,o-1\n"
    "02-01-2024,10:40,02-01-2024,,,flatex Deposit,,EUR,1000.00,EUR,1000.00,\n"
)


@pytest.fixture
def no_sign_in(monkeypatch):
    """Any attempt to sign in fails the test."""
    def refuse(*args, **kwargs):
        raise AssertionError("--statement signed in")

    monkeypatch.setattr(signing_in, "signed_in", refuse)
    monkeypatch.setattr(cli, "signed_in", refuse)
    for name in ("DEGIRO_USERNAME", "DEGIRO_PASSWORD"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def account(tmp_path):
    path = tmp_path / "Account.csv"
    path.write_text(ACCOUNT, encoding="utf-8")
    return path


def run(capsys, *argv):
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_history_from_a_statement_without_signing_in(capsys, no_sign_in, account):
    status, out, err = run(capsys, "history", "--statement", str(account), "--what", "cash",
                           "--format", "json")
    assert (status, err) == (0, "")
    read = json.loads(out)
    assert read["base_currency"] == "EUR" and (read["since"], read["until"]) == ("2024-01-02", "2024-01-03")
    assert [(m["description"][:13], m["kind"], m["amount"]) for m in read["cash_movements"]] == [
        ("flatex Deposi", "DEPOSIT", 1000.0), ("Buy 1 Vanguar", "TRADE", -100.0),
        ("DEGIRO Transa", "TRADE", -2.0)]
    status, out, err = run(capsys, "history", "--statement", str(account), "--format", "json")
    trade, = json.loads(out)["trades"]
    assert (trade["side"], trade["quantity"], trade["total_base"], trade["fee_base"]) == (
        "BUY", 1.0, -100.0, -2.0)


def test_since_and_until_cut_the_statements_history(capsys, no_sign_in, account):
    status, out, err = run(capsys, "history", "--statement", str(account), "--what", "cash",
                           "--format", "json", "--since", "2024-01-03")
    read = json.loads(out)
    assert status == 0 and read["since"] == "2024-01-03"
    assert [m["amount"] for m in read["cash_movements"]] == [-100.0, -2.0]


@pytest.mark.parametrize("command", [["export", "--to", "ghostfolio"], ["gains", "--format", "json"]])
def test_export_and_gains_read_statements_too(capsys, no_sign_in, account, command):
    status, out, err = run(capsys, *command, "--statement", str(account))
    # The statement holds one buy: the gains say in one line that it has no sale.
    assert (status, err) == (0, "" if command[0] == "export" else "trevani: no sales from 2024-01-02 to 2024-01-03\n")
    assert json.loads(out)


@pytest.mark.parametrize("extra, complaint", [
    (["--simulated"], "--simulated does not go with --statement"),
    (["--username", "jdoe"], "--username does not go with --statement"),
])
def test_sign_in_options_do_not_go_with_statements(capsys, account, extra, complaint):
    with pytest.raises(SystemExit) as exited:
        cli.main(["history", "--statement", str(account), *extra])
    assert exited.value.code == 2 and complaint in capsys.readouterr().err


def test_a_file_that_is_not_a_statement_is_one_line_naming_it(capsys, no_sign_in, tmp_path):
    path = tmp_path / "notes.csv"
    path.write_text("a,b\n1,2\n", encoding="utf-8")
    status, out, err = run(capsys, "history", "--statement", str(path))
    assert (status, out) == (1, "")
    assert err == (f"trevani: could not read the history: {path}: not a DEGIRO account statement or "
                   "transactions list (its header has 2 columns, in no layout DEGIRO is known to use)\n")
    status, out, err = run(capsys, "history", "--statement", str(tmp_path / "missing.csv"))
    assert status == 1 and "missing.csv" in err and err.count("\n") == 1


@needs_realdata
def test_as_a_program_on_real_statements_in_two_languages(tmp_path):
    files = [STATEMENTS / "en-1-account.csv", STATEMENTS / "en-1-transactions.csv"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("DEGIRO_")}
    result = subprocess.run(
        [sys.executable, "-m", "trevani", "history", "--format", "json",
         *(f"--statement={path}" for path in files)],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert json.loads(result.stdout)["trades"] == [
        t.to_dict() for t in statements.read(*files).trades]
    result = subprocess.run(
        [sys.executable, "-m", "trevani", "history", "--what", "cash", "--format", "csv",
         "--statement", str(STATEMENTS / "fr-1-account.csv")],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path,
    )
    assert result.returncode == 0
    assert len(result.stdout.splitlines()) == 1 + len(statements.read(STATEMENTS / "fr-1-account.csv")
                                                       .cash_movements)


@needs_realdata
@pytest.mark.parametrize("target, output", [
    ("ghostfolio", "degiro.json"), ("portfolio-performance", "pp"), ("beancount", "degiro.beancount")])
def test_a_transactions_list_alone_is_exported_with_its_cash_unchecked(capsys, no_sign_in, tmp_path,
                                                                       target, output):
    # No account statement: no balance of DEGIRO's to check the cash against,
    # which is said once, and the trades are written.
    transactions = STATEMENTS / "en-1-transactions.csv"
    status, out, err = run(capsys, "export", "--to", target, "--statement", str(transactions),
                           "-o", str(tmp_path / output))
    assert status == 0, err
    assert err.count("its cash cannot be checked against DEGIRO's balance") == 1, err
    assert "off DEGIRO's balance" not in err
    written = tmp_path / output
    text = (written / "account-transactions.csv" if written.is_dir() else written).read_text(encoding="utf-8")
    for trade in statements.read(transactions).trades:
        assert trade.isin in text or (trade.order_id or "") in text
    if target == "ghostfolio":  # DEGIRO's cash is not known: no balances, not the trades' sums
        document = json.loads(text)
        assert all(account["balances"] == [] for account in document["accounts"])
        assert tracker_rules.ghostfolio_refusals(document) == []
    elif target == "portfolio-performance":
        for locale in ("en", "de", "nl", "fr"):
            client = tracker_rules.pp_import({p.name: p.read_text(encoding="utf-8") for p in written.iterdir()},
                                             locale)
            assert client.refused == [], (locale, client.refused)
