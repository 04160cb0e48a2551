"""`trevani export --to portfolio-performance -o DIR` and `--to ghostfolio`
with --chunk and --ghostfolio-account-id, run in this process against the
simulated service with a recording double of trevani.history.get_history."""

import json
import os

import pytest
import tracker_rules as rules
from test_cli_exports import Recorder, sign_in_options, signed_in_and_out_once
from test_cli_exports import fake_history, service, today  # noqa: F401  (fixtures)
from test_tracker_exports import sample_history

from trevani import cli, export, history

ACCOUNT = "0b7f5ad3-7a4c-4a8e-9b1e-2d3c4e5f6a7b"


@pytest.mark.parametrize("exists", [False, True], ids=["new-folder", "existing-folder"])
def test_pp_folder_holds_each_file_with_its_definition(tmp_path, capsys, service, fake_history, exists):
    folder = tmp_path / "degiro-pp"
    if exists:
        folder.mkdir()
        (folder / "securities.csv").write_text("old", encoding="utf-8")
    status = cli.main(["export", *sign_in_options(service), "--to", "portfolio-performance", "-o", str(folder)])
    out, err = capsys.readouterr()
    assert (status, out, err) == (0, "", "")
    written = {path.name: path.read_text(encoding="utf-8") for path in folder.iterdir()}
    assert written == export.portfolio_performance_files(sample_history())
    assert rules.pp_import(written, "fr").refused == []
    assert signed_in_and_out_once(service)


def test_pp_to_a_csv_name_is_the_account_file_alone(tmp_path, capsys, service, fake_history):
    path = tmp_path / "degiro.csv"
    status = cli.main(["export", *sign_in_options(service), "--to", "portfolio-performance", "-o", str(path)])
    assert (status, capsys.readouterr().err) == (0, "")
    assert path.read_text(encoding="utf-8") == export.portfolio_performance_csv(sample_history())


def test_ghostfolio_chunks_are_files_named_after_the_output(tmp_path, capsys, service, fake_history):
    path = tmp_path / "degiro.json"
    status = cli.main(["export", *sign_in_options(service), "--to", "ghostfolio", "--chunk", "7",
                       "--ghostfolio-account-id", ACCOUNT, "-o", str(path)])
    out, err = capsys.readouterr()
    assert (status, out, err) == (0, "", "")
    documents = export.ghostfolio_documents(sample_history(), account_id=ACCOUNT, chunk=7)
    assert len(documents) > 1 and not path.exists()
    for n, document in enumerate(documents, 1):
        written = json.loads((tmp_path / f"degiro-{n}.json").read_text(encoding="utf-8"))
        assert written == document
        assert rules.ghostfolio_refusals(written, user_accounts={ACCOUNT}) == []
    assert sorted(os.listdir(tmp_path)) == [f"degiro-{n}.json" for n in range(1, len(documents) + 1)]


def test_the_account_id_reaches_the_single_file(capsys, service, fake_history):
    status = cli.main(["export", *sign_in_options(service), "--to", "ghostfolio", "--ghostfolio-account-id", ACCOUNT])
    out, _ = capsys.readouterr()
    assert status == 0
    assert out == export.ghostfolio_json(sample_history(), account_id=ACCOUNT)


def test_chunks_without_an_output_name_are_refused_before_signing_in(capsys, service, fake_history):
    status = cli.main(["export", *sign_in_options(service), "--to", "ghostfolio", "--chunk", "5"])
    out, err = capsys.readouterr()
    assert (status, out) == (1, "")
    assert err == "trevani: --chunk needs -o FILE.json: the files are named after it\n"
    assert fake_history.calls == [] and not service.open_sessions


def test_a_file_in_the_way_of_the_folder_is_refused_before_signing_in(tmp_path, capsys, service, fake_history):
    blocker = tmp_path / "degiro-pp"
    blocker.write_text("mine", encoding="utf-8")
    status = cli.main(["export", *sign_in_options(service), "--to", "portfolio-performance", "-o", str(blocker)])
    assert (status, capsys.readouterr().err) == (1, f"trevani: cannot write {blocker}: not a folder\n")
    assert blocker.read_text(encoding="utf-8") == "mine" and fake_history.calls == []


@pytest.mark.parametrize("argv, message", [
    (["--to", "ghostfolio", "--ghostfolio-account-id", "DEGIRO"],
     "argument --ghostfolio-account-id: not a Ghostfolio account id (a UUID): 'DEGIRO'"),
    (["--to", "ghostfolio", "--chunk", "0"], "argument --chunk: not a number of activities, 1 or more: '0'"),
    (["--to", "ghostfolio", "--chunk", "ten"], "argument --chunk: not a number of activities, 1 or more: 'ten'"),
    (["--chunk", "5", "--to", "beancount"], "--chunk goes only with --to ghostfolio, not with --to beancount"),
    (["--to", "portfolio-performance", "--ghostfolio-account-id", ACCOUNT],
     "--ghostfolio-account-id goes only with --to ghostfolio, not with --to portfolio-performance"),
])
def test_ghostfolio_options_usage_errors(capsys, monkeypatch, argv, message):
    double = Recorder(sample_history())
    monkeypatch.setattr(history, "get_history", double, raising=False)
    with pytest.raises(SystemExit) as stop:
        cli.main(["export", *argv, "--simulated"])
    assert stop.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"trevani export: error: {message}"
    assert double.calls == []


def test_a_history_whose_sums_are_not_degiro_balance_writes_no_file(tmp_path, capsys, service, monkeypatch):
    import dataclasses

    import real_shapes

    whole = real_shapes.history()
    rows = list(whole.cash_movements)
    rows[0] = dataclasses.replace(rows[0], balance=6000.0)  # the deposit: DEGIRO's balance after it
    fee = next(n for n, m in enumerate(rows) if m.id == 10)  # the connection fee of 2.50 EUR
    rows[fee] = dataclasses.replace(rows[fee], balance=2000.0)  # DEGIRO says 2000.00, the rows 2334.49
    wrong = dataclasses.replace(whole, cash_movements=tuple(rows))
    monkeypatch.setattr(history, "get_history", Recorder(wrong), raising=False)
    for target, path in (("portfolio-performance", tmp_path / "pp"), ("ghostfolio", tmp_path / "gf.json")):
        status = cli.main(["export", *sign_in_options(service), "--to", target, "-o", str(path)])
        out, err = capsys.readouterr()
        assert (status, out) == (1, "")
        # The currency, the amount and the first movement where they part.
        assert err.startswith("trevani: could not write the export: ") and "EUR" in err, err
        assert "-334.49" in err and "(id 10)" in err, err
        assert not path.exists()


def test_a_file_that_cannot_be_written_leaves_the_folder_as_it_was(tmp_path, capsys, service, fake_history):
    folder = tmp_path / "degiro-pp"
    folder.mkdir()
    (folder / "securities.csv").write_text("mine", encoding="utf-8")
    (folder / "account-transactions.csv").mkdir()  # in the way of the third file
    status = cli.main(["export", *sign_in_options(service), "--to", "portfolio-performance", "-o", str(folder)])
    out, err = capsys.readouterr()
    assert (status, out) == (1, "")
    assert err == f"trevani: cannot write {folder / 'account-transactions.csv'}: Is a directory\n"
    # Nothing replaced, no temporary file left.
    assert sorted(p.name for p in folder.iterdir()) == ["account-transactions.csv", "securities.csv"]
    assert (folder / "securities.csv").read_text(encoding="utf-8") == "mine"
