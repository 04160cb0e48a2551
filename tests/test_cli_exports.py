"""`trevani export` and `trevani gains`, run in this process against the
simulated service, with a recording double of trevani.history.get_history
(and of trevani.portfolio.get_portfolio where the ledger reads it)."""

import csv
import dataclasses
import datetime as dt
import io
import json
import re

import pytest
from test_tracker_exports import APPLE, ASML, PRODUCTS, TELEKOM, TOYOTA, at, gains_history, sample_history, trade
from trevani.testing import simulated_degiro

from trevani import cli, export, history, portfolio
from trevani.cli import history_options
from trevani.portfolio import Cash, Portfolio, Position, Totals

PASSWORD = "Exp-Secret-2718"
TODAY = dt.date(2024, 6, 15)


@pytest.fixture(autouse=True)
def today(monkeypatch):
    """The command's today, fixed."""
    monkeypatch.setattr(history_options, "_today", lambda: TODAY)
    return TODAY


@pytest.fixture
def service(monkeypatch):
    with simulated_degiro(password=PASSWORD) as service:
        monkeypatch.setenv("TREVANI_EXP_PW", PASSWORD)
        yield service


def sign_in_options(service):
    """A run that keeps no session, so it signs out at its end."""
    username = service.credentials(with_int_account=False)["username"]
    return ["--username", username, "--password-env", "TREVANI_EXP_PW", "--no-session-file"]


class Recorder:
    """A double of get_history or get_portfolio: records each call, then
    returns its result or raises its error."""

    def __init__(self, result=None, error=None, during=None):
        self.result, self.error, self.during = result, error, during
        self.calls = []

    def __call__(self, broker, *args, **kwargs):
        self.calls.append((broker, args, kwargs))
        if self.during is not None:
            self.during(broker, *args, **kwargs)
        if self.error is not None:
            raise self.error(broker) if callable(self.error) else self.error
        return self.result


@pytest.fixture
def fake_history(monkeypatch):
    """Rebinds history.get_history to a double returning the sample history."""
    double = Recorder(sample_history())
    monkeypatch.setattr(history, "get_history", double, raising=False)
    return double


@pytest.fixture
def fake_portfolio(monkeypatch):
    double = Recorder(agreeing_portfolio())
    monkeypatch.setattr(portfolio, "get_portfolio", double)
    return double


def agreeing_portfolio():
    """What the account of the sample history holds at its end."""
    def position(pid, quantity):
        p = PRODUCTS[pid]
        return Position(internal_id=pid, isin=p["isin"], ticker=p["symbol"], ticker_suffix=None,
                        yahoo_symbol=p["yahoo_symbol"], company=p["name"], product_type="STOCK",
                        exchange_id=None, exchange_name=None, currency=p["currency"], quantity=quantity,
                        price=None, break_even_price=None, value=None, cost=None, unrealized_pl=None,
                        unrealized_pl_percent=None, total_pl=None, today_pl=None)

    return Portfolio(
        "EUR",
        (position(APPLE, 8.0), position(ASML, 15.0), position(TOYOTA, 100.0), position(TELEKOM, 50.0)),
        (Cash("degiro", "EUR", 6521.23), Cash("flatex", "EUR", 100.0), Cash("degiro", "USD", -0.06)),
        Totals(None, None, None, None, None),
    )


def endpoints(service):
    return [request.endpoint for request in service.received]


def signed_in_and_out_once(service):
    seen = endpoints(service)
    return seen.count("login") == 1 and seen[-1] == "logout" and not service.open_sessions


# -- export ---------------------------------------------------------------------


@pytest.mark.parametrize("target, write", [
    ("portfolio-performance", export.portfolio_performance_csv),
    ("ghostfolio", export.ghostfolio_json),
])
def test_export_writes_the_history_as_the_tracker_imports_it(capsys, service, fake_history, target, write):
    status = cli.main(["export", *sign_in_options(service), "--to", target])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    assert out == write(sample_history())
    # Read once, on the signed-in broker, for the whole history; no progress off a terminal.
    [(broker, args, kwargs)] = fake_history.calls
    assert broker.int_account == service.credentials()["int_account"]
    assert (args, kwargs) == ((), {"since": None, "until": None, "progress": None})
    assert signed_in_and_out_once(service)


def test_export_range_and_output_file(tmp_path, capsys, service, fake_history):
    path = tmp_path / "degiro.json"
    status = cli.main(["export", *sign_in_options(service), "--to", "ghostfolio",
                       "--until", "2023-12-31", "--since", "2021-02-03", "--output", str(path)])
    out, err = capsys.readouterr()
    assert (status, out, err) == (0, "", "")
    assert path.read_text(encoding="utf-8") == export.ghostfolio_json(
        sample_history(), since=dt.date(2021, 2, 3), until=dt.date(2023, 12, 31))
    # Read from the account's start (DEGIRO's balances are checked from there), written from --since.
    [(_, _, kwargs)] = fake_history.calls
    assert (kwargs["since"], kwargs["until"]) == (None, dt.date(2023, 12, 31))


@pytest.mark.parametrize("range_args", [[], ["--until", TODAY.isoformat()]], ids=["default", "until-today"])
def test_beancount_of_the_whole_history_is_closed_by_what_degiro_holds(capsys, service, fake_history,
                                                                        fake_portfolio, range_args):
    status = cli.main(["export", *sign_in_options(service), "--to", "beancount", *range_args])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    assert out == export.beancount_ledger(sample_history(), agreeing_portfolio())
    # The flatex and DEGIRO EUR cash together, as DEGIRO holds them now.
    assert "2023-01-01 balance Assets:DEGIRO:Cash:EUR  6621.23 EUR" in out
    # The history, then the portfolio, on the same broker, in one session.
    [(history_broker, _, _)] = fake_history.calls
    [(portfolio_broker, _, _)] = fake_portfolio.calls
    assert history_broker is portfolio_broker
    assert signed_in_and_out_once(service)


def test_beancount_up_to_a_past_day_is_closed_by_its_own_sums(capsys, service, fake_history, fake_portfolio):
    status = cli.main(["export", *sign_in_options(service), "--to", "beancount", "--until", "2022-06-14",
                       "--account-prefix", "Assets:Broker:DEGIRO"])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    assert out == export.beancount_ledger(sample_history(), account_prefix="Assets:Broker:DEGIRO",
                                          until=dt.date(2022, 6, 14))
    assert "2022-06-15 balance Assets:Broker:DEGIRO:Cash:EUR" in out
    assert fake_portfolio.calls == []


def test_beancount_from_a_day_reads_the_whole_history_and_closes_on_what_degiro_holds(
        capsys, service, fake_history, fake_portfolio):
    status = cli.main(["export", *sign_in_options(service), "--to", "beancount", "--since", "2021-06-01"])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    assert out == export.beancount_ledger(sample_history(), agreeing_portfolio(), since=dt.date(2021, 6, 1))
    # The lots come from every buy: the history is read from the start.
    [(_, _, kwargs)] = fake_history.calls
    assert kwargs["since"] is None
    assert len(fake_portfolio.calls) == 1


def test_a_failing_history_is_one_line_without_secrets_and_signs_out(capsys, service, monkeypatch):
    session_ids = []

    def failure(broker):
        session_id = broker.trading_api.connection_storage.session_id
        session_ids.append(session_id)
        return ConnectionError(f"DEGIRO answered 2021-01-01 to 2021-03-31 with HTTP 500 "
                               f"(sessionId={session_id}, password {PASSWORD})")

    monkeypatch.setattr(history, "get_history", Recorder(error=failure), raising=False)
    status = cli.main(["export", *sign_in_options(service), "--to", "beancount", "--debug"])
    out, err = capsys.readouterr()
    assert (status, out) == (1, "")
    assert len(session_ids) == 1 and len(session_ids[0]) > 16
    for secret in (PASSWORD, *session_ids):
        assert secret not in err
    assert err.splitlines()[-1] == ("trevani: could not read the history: DEGIRO answered 2021-01-01 to "
                                    "2021-03-31 with HTTP 500 (sessionId=<hidden>, password <hidden>)")
    assert signed_in_and_out_once(service)


def test_a_history_the_export_refuses_is_one_line_after_signing_out(capsys, service, monkeypatch):
    whole = sample_history()
    without_base = history.History(None, whole.since, whole.until, whole.trades, whole.cash_movements)
    monkeypatch.setattr(history, "get_history", Recorder(without_base), raising=False)
    status = cli.main(["export", *sign_in_options(service), "--to", "portfolio-performance"])
    out, err = capsys.readouterr()
    assert (status, out) == (1, "")
    assert err == "trevani: could not write the export: the history has no base currency\n"
    assert signed_in_and_out_once(service)


USAGE_ERRORS = [
    (["export"], "the following arguments are required: --to"),
    (["export", "--to", "quicken"], "argument --to: invalid choice: 'quicken' (choose from 'portfolio-performance', 'ghostfolio', 'beancount')"),
    (["export", "--to", "ghostfolio", "--account-prefix", "Assets:X"],
     "--account-prefix goes only with --to beancount, not with --to ghostfolio"),
    (["export", "--account-prefix", "Assets:X", "--to", "portfolio-performance"],
     "--account-prefix goes only with --to beancount, not with --to portfolio-performance"),
    (["export", "--to", "beancount", "--account-prefix", "Liabilities:DEGIRO"],
     "argument --account-prefix: not a beancount account under Assets, such as Assets:DEGIRO: "
     "'Liabilities:DEGIRO'"),
    (["export", "--to", "beancount", "--account-prefix", "Assets:degiro"],
     "argument --account-prefix: not a beancount account under Assets, such as Assets:DEGIRO: 'Assets:degiro'"),
    (["export", "--to", "beancount", "--since", "2024-02-30"], "argument --since: not a day as YYYY-MM-DD: '2024-02-30'"),
    (["export", "--to", "beancount", "--since", "20240201"], "argument --since: not a day as YYYY-MM-DD: '20240201'"),
    (["export", "--to", "beancount", "--until", "2024-W01-1"], "argument --until: not a day as YYYY-MM-DD: '2024-W01-1'"),
    (["export", "--to", "beancount", "--until", "2024-06-16"], "--until 2024-06-16 is in the future"),
    (["export", "--to", "beancount", "--since", "2024-03-02", "--until", "2024-03-01"],
     "--since 2024-03-02 is after --until 2024-03-01"),
    (["export", "--to", "beancount", "--until", "2024-03-01", "--since", "2024-03-02"],
     "--since 2024-03-02 is after --until 2024-03-01"),
    (["gains", "--year", "24"], "argument --year: not a year as YYYY: '24'"),
    (["gains", "--year", "2025"], "--year 2025 is in the future"),
    (["gains", "--year", "2023", "--until", "2022-12-31"], "--until 2022-12-31 is before --year 2023"),
    (["gains", "--until", "2022-12-31", "--year", "2023"], "--until 2022-12-31 is before --year 2023"),
    (["gains", "--since", "2024-01-01", "--year", "2023"], "--since 2024-01-01 is after --year 2023"),
    (["gains", "--format", "xml"], "argument -f/--format: invalid choice: 'xml' (choose from 'table', 'json', 'csv')"),
]


@pytest.mark.parametrize("argv, message", USAGE_ERRORS, ids=[" ".join(a) for a, _ in USAGE_ERRORS])
def test_usage_errors_exit_2_before_signing_in(capsys, monkeypatch, argv, message):
    double = Recorder(sample_history())
    monkeypatch.setattr(history, "get_history", double, raising=False)
    with pytest.raises(SystemExit) as stop:
        cli.main([*argv, "--simulated"])
    out, err = capsys.readouterr()
    assert (stop.value.code, out) == (2, "")
    assert err.splitlines()[-1] == f"trevani {argv[0]}: error: {message}"
    assert double.calls == []


def test_help_lists_both_subcommands_with_their_examples(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    top = capsys.readouterr().out
    assert "write the account's history for a portfolio tracker" in top
    assert "trevani export --username jdoe --to portfolio-performance" in top
    assert "trevani gains --username jdoe --year 2024" in top
    with pytest.raises(SystemExit):
        cli.main(["export", "--help"])
    own = capsys.readouterr().out
    for option in ("--to {portfolio-performance,ghostfolio,beancount}", "--account-prefix ACCOUNT",
                   "--since YYYY-MM-DD", "--until YYYY-MM-DD", "--session-file", "--simulated", "--output"):
        assert option in own
    assert not re.search(r"^\s+--format", own, re.M)
    # export has no --format: --to chooses the file.
    with pytest.raises(SystemExit) as stop:
        cli.main(["export", "--simulated", "--to", "ghostfolio", "--format", "json"])
    assert stop.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == "trevani: error: unrecognized arguments: --format json"


# -- progress -------------------------------------------------------------------


class TerminalStream(io.StringIO):
    def isatty(self):
        return True


def test_progress_on_a_terminal_is_updated_in_place_then_cleared(capsys, service, monkeypatch):
    stream = TerminalStream()
    seen = []

    def report(broker, since, until, progress):
        for done in range(1, 4):
            progress(done, 3)
        seen.append(stream.getvalue())

    double = Recorder(sample_history(), during=report)
    monkeypatch.setattr(history, "get_history", double, raising=False)
    monkeypatch.setattr("sys.stderr", stream)
    status = cli.main(["export", *sign_in_options(service), "--to", "ghostfolio"])
    assert status == 0
    assert seen == ["".join(f"\r\x1b[Ktrevani: reading the history: {n} of 3 requests" for n in (1, 2, 3))]
    # The line is cleared once the history is read; nothing else is said.
    assert stream.getvalue() == seen[0] + "\r\x1b[K"
    assert capsys.readouterr().out == export.ghostfolio_json(sample_history())


def test_progress_is_cleared_after_a_failure_too(service, monkeypatch):
    stream = TerminalStream()

    def report(broker, since, until, progress):
        progress(1, 9)

    monkeypatch.setattr(history, "get_history",
                        Recorder(error=ConnectionError("window 2 failed"), during=report), raising=False)
    monkeypatch.setattr("sys.stderr", stream)
    assert cli.main(["export", *sign_in_options(service), "--to", "ghostfolio"]) == 1
    assert stream.getvalue() == ("\r\x1b[Ktrevani: reading the history: 1 of 9 requests\r\x1b[K"
                                 "trevani: could not read the history: window 2 failed\n")


# -- gains ----------------------------------------------------------------------


@pytest.fixture
def fake_gains_history(monkeypatch):
    double = Recorder(gains_history())
    monkeypatch.setattr(history, "get_history", double, raising=False)
    return double


def test_gains_table(capsys, service, fake_gains_history):
    status = cli.main(["gains", *sign_in_options(service), "--wide"])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert re.split(r"\s{2,}", lines[0]) == ["Date", "ISIN", "Name", "Quantity", "Proceeds", "Cost", "Fees",
                                             "Gain EUR"]
    assert set(lines[1]) == {"-", " "}
    rows = [re.split(r"\s{2,}", line.strip()) for line in lines[2:]]
    assert rows == [
        ["2021-06-01", "US0378331005", "Apple Inc", "15", "1695.65", "1378.78", "13.19", "303.68"],
        ["2022-02-01", "US0378331005", "Apple Inc", "12", "370.37", "327.28", "4.34", "38.75"],
        ["Total 2021", "303.68"],
        ["Total 2022", "38.75"],
    ]
    # Amounts end where their column ends.
    assert len({len(line) for line in lines[2:]}) == 1
    [(_, _, kwargs)] = fake_gains_history.calls
    assert (kwargs["since"], kwargs["until"]) == (None, None)
    assert signed_in_and_out_once(service)


def test_gains_json_and_csv(capsys, service, fake_gains_history):
    expected = export.realised_gains(gains_history())
    assert cli.main(["gains", *sign_in_options(service), "--format", "json"]) == 0
    out = capsys.readouterr().out
    assert out.endswith("}\n") and out.count("\n") == 1
    assert json.loads(out) == expected.to_dict()
    assert cli.main(["gains", "--simulated", "--format", "csv"]) == 0
    out = capsys.readouterr().out
    rows = list(csv.DictReader(io.StringIO(out, newline="")))
    assert list(rows[0]) == ["date", "isin", "name", "quantity", "proceeds_base", "cost_base", "fees_base",
                             "gain_base"]
    assert rows == [{key: str(value) for key, value in sale.to_dict().items()} for sale in expected.sales]


@pytest.mark.parametrize("year, until, sales, totals", [
    ("2021", dt.date(2021, 12, 31), ["2021-06-01"], {"2021": 303.68}),
    ("2022", dt.date(2022, 12, 31), ["2022-02-01"], {"2022": 38.75}),
    ("2024", TODAY, [], {}),
])
def test_gains_of_one_year_are_computed_from_every_earlier_buy(capsys, service, fake_gains_history, year,
                                                               until, sales, totals):
    status = cli.main(["gains", *sign_in_options(service), "--year", year, "--format", "json"])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "" if sales else f"trevani: no sales in {year}\n")
    data = json.loads(out)
    assert [sale["date"] for sale in data["sales"]] == sales
    assert data["by_year"] == totals
    # The whole history up to the end of the year (today at the latest).
    [(_, _, kwargs)] = fake_gains_history.calls
    assert (kwargs["since"], kwargs["until"]) == (None, until)


def test_gains_year_keeps_an_earlier_until(capsys, service, fake_gains_history):
    assert cli.main(["gains", *sign_in_options(service), "--year", "2022", "--until", "2022-06-30"]) == 0
    [(_, _, kwargs)] = fake_gains_history.calls
    assert kwargs["until"] == dt.date(2022, 6, 30)


def test_a_sale_beyond_the_known_buys_is_a_warning_line_and_a_row_without_cost(capsys, service, monkeypatch):
    whole = gains_history()
    # Lot A (10 shares) was bought before the history starts; an ASML round trip in 2022.
    started_late = history.History("EUR", dt.date(2021, 3, 1), whole.until, (
        *whole.trades[1:3],
        trade(7, at(2022, 1, 10), ASML, "BUY", 5, 400.0, -2000.0, -2000.0, -3.9),
        trade(8, at(2022, 3, 1), ASML, "SELL", 5, 500.0, 2500.0, 2500.0, -3.9),
    ), ())
    monkeypatch.setattr(history, "get_history", Recorder(started_late), raising=False)
    status = cli.main(["gains", *sign_in_options(service), "--since", "2021-03-01", "--wide"])
    out, err = capsys.readouterr()
    assert status == 0
    assert err == ("trevani: warning: transaction 3 sells 5 more than the history's buys hold "
                   "(the history starts too late?): its cost is unknown\n")
    rows = [re.split(r"\s{2,}", line.strip()) for line in out.splitlines()[2:]]
    assert rows[0] == ["2021-06-01", "US0378331005", "Apple Inc", "15", "1695.65", "-", "-", "-"]
    # No total for a year with a sale of unknown cost.
    assert rows[1:] == [["2022-03-01", "NL0010273215", "ASML Holding NV", "5", "2500.00", "2000.00", "7.80",
                         "492.20"], ["Total 2021", "-"], ["Total 2022", "492.20"]]


@pytest.mark.parametrize("portfolio_cash, history_change, currency, named", [
    # The transactions list says 1001 USD, the statement booked 1000: the model's USD is off.
    (None, {"trade_total": -1001.0}, "USD", "transaction 1"),
    # The history is DEGIRO's to the cent, the portfolio's cash is not: 50 EUR more at flatex.
    (150.0, {}, "EUR", "the portfolio's cash"),
])
def test_a_ledger_whose_cash_is_not_degiros_is_not_written(tmp_path, capsys, service, monkeypatch, fake_portfolio,
                                                           portfolio_cash, history_change, currency, named):
    whole = sample_history()
    if "trade_total" in history_change:
        first = dataclasses.replace(whole.trades[0], total=history_change["trade_total"])
        whole = dataclasses.replace(whole, trades=(first, *whole.trades[1:]))
    monkeypatch.setattr(history, "get_history", Recorder(whole), raising=False)
    if portfolio_cash is not None:
        held = agreeing_portfolio()
        cash = tuple(dataclasses.replace(c, amount=portfolio_cash) if c.account == "flatex" else c
                     for c in held.cash)
        monkeypatch.setattr(portfolio, "get_portfolio", Recorder(dataclasses.replace(held, cash=cash)))
    path = tmp_path / "degiro.beancount"
    status = cli.main(["export", *sign_in_options(service), "--to", "beancount", "--output", str(path)])
    out, err = capsys.readouterr()
    assert (status, out) == (1, "")
    assert err.startswith(f"trevani: could not write the export: the {currency} cash of the export would be")
    assert named in err and "nothing was written" in err
    assert not path.exists() and list(tmp_path.iterdir()) == []
    assert signed_in_and_out_once(service)


def test_a_ledger_with_a_lone_corporate_action_leg_warns_naming_it(capsys, service, monkeypatch, fake_portfolio):
    whole = sample_history()
    # Without the split's SELL leg (transaction 7), its BUY leg adds 20 shares of no known cost.
    monkeypatch.setattr(history, "get_history", Recorder(dataclasses.replace(
        whole, trades=tuple(t for t in whole.trades if t.id != 7))), raising=False)
    status = cli.main(["export", *sign_in_options(service), "--to", "beancount", "--until", "2022-12-31"])
    out, err = capsys.readouterr()
    assert status == 0 and out
    lines = err.splitlines()
    assert lines[0].startswith("trevani: warning: transaction 8 is a corporate action (adds 20 of US0378331005)")
    assert lines[1].startswith("trevani: warning: transaction 9 sells shares whose cost the history does not give")
    assert len(lines) == 2
