"""`trevani tax`: against the simulated DEGIRO for every country, and with
a recording double of the history read for the options and the errors."""

import csv
import datetime as dt
import io
import json
import re
from decimal import Decimal

import pytest
from tax_cases import history as make_history
from tax_cases import trade
from trevani.testing import simulated_degiro

from trevani import cli, history
from trevani.cli import history_options
from trevani.tax import FORM_NOTE, capital_gains

COUNTRIES = ("GB", "FR", "ES", "IE", "DE", "NL", "BE", "IT", "PT", "AT", "PL")
PASSWORD = "Tax-Secret-5821"

TOTALS = {"Total gains": "total_gains", "Total losses": "total_losses", "Net gain": "net_gain",
          "Disallowed losses": "disallowed_losses", "Allowance": "allowance", "Taxable": "taxable",
          "Tax": "tax"}


def run(capsys, argv):
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("country", COUNTRIES)
def test_simulated_run_of_every_country_and_its_table_totals_equal_the_json(capsys, country):
    year = dt.date.today().year - 2  # inside the sample's five years, GB's tax year too
    base = ["tax", "--simulated", "--country", country.lower(), "--year", str(year)]
    status, out, err = run(capsys, [*base, "--format", "json"])
    assert (status, err) == (0, "")
    data = json.loads(out)
    assert (data["country"], data["year"], data["form_note"]) == (country, year, FORM_NOTE)
    assert data["disposals"], "the sample account sells in every year"
    assert Decimal(data["net_gain"]) == Decimal(data["total_gains"]) + Decimal(data["total_losses"])
    status, table, err = run(capsys, [*base, "--wide"])  # cells and notes in full
    assert (status, err) == (0, "")
    shown = dict(re.findall(r"^(Total gains|Total losses|Net gain|Disallowed losses|Allowance|Taxable|Tax) +(\S+)$",
                            table, re.MULTILINE))
    assert shown == {title: data[key] or "-" for title, key in TOTALS.items()}
    assert FORM_NOTE in table
    for line in data["form"]:
        assert re.search(rf"{re.escape(line['name'])} +{re.escape(line['amount'] or '-')}$", table, re.MULTILINE)
    status, out, err = run(capsys, [*base, "--format", "csv"])
    rows = list(csv.DictReader(io.StringIO(out, newline="")))
    assert [(r["date"], r["isin"], r["gain"]) for r in rows] == [
        (d["date"], d["isin"], d["gain"]) for d in data["disposals"]]


# -- with a recording double of the history ----------------------------------------------

TODAY = dt.date(2025, 6, 15)


@pytest.fixture
def service(monkeypatch):
    monkeypatch.setattr(history_options, "_today", lambda: TODAY)
    with simulated_degiro(password=PASSWORD) as service:
        monkeypatch.setenv("TREVANI_TAX_PW", PASSWORD)
        yield service


def sign_in(service):
    username = service.credentials(with_int_account=False)["username"]
    return ["--username", username, "--password-env", "TREVANI_TAX_PW", "--no-session-file"]


class Recorder:
    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, broker, **kwargs):
        self.calls.append(kwargs)
        return self.result


def loss_then_buy_back():
    return make_history([
        trade(1, "2024-01-15", "ES0000000001", "BUY", 100, 1000.0, fee=1.0),
        trade(2, "2024-06-03", "ES0000000001", "SELL", 100, 800.0, fee=1.0),
        trade(3, "2024-07-20", "ES0000000001", "BUY", 100, 700.0, fee=1.0),
    ], until=dt.date(2024, 12, 31))


@pytest.mark.parametrize("country, year, until", [
    ("ES", 2024, dt.date(2025, 3, 3)),  # two months after the year, for the two-month rule
    ("GB", 2023, dt.date(2024, 5, 5)),  # 5 April 2024 and the 30 days after it
    ("FR", 2024, dt.date(2024, 12, 31)),
    ("GB", 2025, TODAY),  # a tax year still open: up to today
])
def test_the_history_is_read_up_to_what_the_rule_looks_at(capsys, service, monkeypatch, country, year, until):
    double = Recorder(loss_then_buy_back())
    monkeypatch.setattr(history, "get_history", double)
    status, out, err = run(capsys, ["tax", *sign_in(service), "--country", country, "--year", str(year),
                                    "--format", "json", "--since", "2020-01-01"])
    assert (status, err) == (0, "")
    [kwargs] = double.calls
    assert (kwargs["since"], kwargs["until"]) == (dt.date(2020, 1, 1), until)
    assert json.loads(out) == json.loads(json.dumps(capital_gains(double.result, country, year).to_dict()))
    assert PASSWORD not in out


def test_a_rule_not_implemented_is_one_line_naming_it(capsys, service, monkeypatch):
    monkeypatch.setattr(history, "get_history", Recorder(make_history([
        trade(1, "2008-05-02", "DE0000000001", "BUY", 10, 100.0),
        trade(2, "2024-05-02", "DE0000000001", "SELL", 10, 300.0),
    ])))
    status, out, err = run(capsys, ["tax", *sign_in(service), "--country", "DE", "--year", "2024"])
    assert (status, out) == (1, "")
    assert err == ("trevani: not computed: DE: shares bought before 2009 (outside the flat tax) "
                   "is not implemented\n")


def test_rates_prices_and_fund_types_come_from_csv_files(capsys, service, monkeypatch, tmp_path):
    fund = "IE0000000009"
    monkeypatch.setattr(history, "get_history", Recorder(make_history([
        trade(1, "2023-12-15", fund, "BUY", 100, 9500.0, product_type="ETF"),
        trade(2, "2025-03-03", fund, "SELL", 100, 11000.0, product_type="ETF"),
    ])))
    (tmp_path / "prices.csv").write_text(f"isin,date,price\n{fund},2024-01-02,100\n{fund},2024-12-30,110\n")
    (tmp_path / "types.csv").write_text(f"isin,type\n{fund},equity\n")
    status, out, err = run(capsys, ["tax", *sign_in(service), "--country", "DE", "--year", "2025", "--format",
                                    "json", "--prices", str(tmp_path / "prices.csv"),
                                    "--fund-types", str(tmp_path / "types.csv")])
    assert (status, err) == (0, "")
    data = json.loads(out)
    assert data["figures"][f"{fund} vorabpauschale"] == "160.30"
    # 1339.70 + 160.30 = 1500, less 30 % = 1050, less the €1,000: 50 at 26.375 %.
    assert (data["taxable"], data["tax"]) == ("50.00", "13.19")


def test_nbp_rates_from_a_file(capsys, service, monkeypatch, tmp_path):
    monkeypatch.setattr(history, "get_history", Recorder(make_history([
        trade(1, "2025-03-03", "US0000000001", "BUY", 10, 1000.0, base="PLN", currency="USD", total_base=4200.0,
              fee=4.00),
        trade(2, "2025-04-14", "US0000000001", "SELL", 10, 1200.0, base="PLN", currency="USD", total_base=5040.0,
              fee=3.60),
    ], base="PLN")))
    (tmp_path / "nbp.csv").write_text("date,currency,rate\n2025-02-28,USD,4.0\n2025-03-03,USD,9.9\n"
                                      "2025-04-11,usd,3.6\n")
    status, out, err = run(capsys, ["tax", *sign_in(service), "--country", "PL", "--year", "2025", "--format",
                                    "json", "--rates", str(tmp_path / "nbp.csv")])
    assert (status, err) == (0, "")
    data = json.loads(out)
    # 1200 x 3.6 - (1000 x 4.0 + 4.00 + 3.60) = 312.40: 312, and 19 % of it 59.28: 59.
    assert (data["net_gain"], data["taxable"], data["tax"]) == ("312.40", "312.00", "59.00")


@pytest.mark.parametrize("content, message", [
    ("day,currency,rate\n", "the header must be date,currency,rate"),
    ("date,currency,rate\n2025-02-28,USD,4.0\n28-02-2025,USD,4.0\n", "line 3: not a date as YYYY-MM-DD"),
    ("date,currency,rate\n2025-02-28,USD,four\n", "line 2: not a date as YYYY-MM-DD, a currency and a rate"),
])
def test_a_faulty_rates_file_is_a_usage_error_before_signing_in(capsys, tmp_path, content, message):
    (tmp_path / "rates.csv").write_text(content)
    with pytest.raises(SystemExit) as exit_:
        cli.main(["tax", "--simulated", "--country", "PL", "--year", "2024", "--rates", str(tmp_path / "rates.csv")])
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("argv, message", [
    (["tax", "--year", "2024"], "the following arguments are required: --country"),
    (["tax", "--country", "US", "--year", "2024"], "argument --country: invalid choice: 'US'"),
    (["tax", "--country", "FR", "--year", "2026"], "--year 2026 is in the future"),
    (["tax", "--country", "FR", "--year", "2024", "--until", "2023-12-31"], "--until 2023-12-31 is before --year 2024"),
])
def test_usage_errors(capsys, monkeypatch, argv, message):
    monkeypatch.setattr(history_options, "_today", lambda: TODAY)
    with pytest.raises(SystemExit) as exit_:
        cli.main([*argv, "--simulated"])
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err
