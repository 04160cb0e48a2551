"""`trevani export` and `trevani gains` through the real degiro_connector
against the simulated DEGIRO service and its sample history, in this
process, with the history's pacing on a fake clock (nothing waits)."""

import io
import json
import pathlib
import re
import subprocess
import sys
from collections import defaultdict
from decimal import Decimal

import jsonschema
import pytest
from degiro_connector.trading.api import API
from degiro_connector.trading.models.trading_pb2 import Credentials, Order
from trevani.testing import simulated_degiro
from trevani.testing._real_texts import real_texts
import tracker_rules as rules

from trevani import cli, export, history
from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.portfolio import get_portfolio

SCHEMA = json.loads((pathlib.Path(__file__).with_name("ghostfolio_import.schema.json")).read_text())
BEAN_CHECK = pathlib.Path(sys.executable).with_name("bean-check")
PASSWORD = "Hist-Secret-1618"
YEARS = 5  # of the sample history
APPLE = 331868  # held by the sample account, traded in USD
PP_INFLOW = {"Sell", "Dividend", "Deposit", "Interest", "Fees Refund", "Tax Refund"}
TARGETS = ("portfolio-performance", "ghostfolio", "beancount")


@pytest.fixture(scope="module", autouse=True)
def no_waiting():
    """The history's pacing on a clock that the sleeps move forward."""
    now = [0.0]

    def sleep(seconds):
        assert 0 < seconds <= 0.2 + 1e-9
        now[0] += seconds

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(history, "_clock", lambda: now[0])
        patch.setattr(history, "_sleep", sleep)
        yield now


def read_account(language):
    """The history and portfolio of the sample account in language, read
    through the library."""
    with simulated_degiro(language=language, history_years=YEARS) as degiro:
        broker = authenticate(Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD, **degiro.credentials())
        try:
            return history.get_history(broker), get_portfolio(broker)
        finally:
            logout(broker, AuthenticationMethods.USERNAME_PASSWORD)


def folder_text(files):
    """The files of a folder export as one text, for comparing and searching."""
    return json.dumps(files, sort_keys=True, ensure_ascii=False)


def read_folder(path):
    return folder_text({child.name: child.read_text(encoding="utf-8") for child in sorted(path.iterdir())})


def exports(account):
    read, held = account
    return {
        "portfolio-performance": folder_text(export.portfolio_performance_files(read)),
        "ghostfolio": export.ghostfolio_json(read),
        "beancount": export.beancount_ledger(read, held),
        "gains": json.dumps(export.realised_gains(read).to_dict()),
    }


@pytest.fixture(scope="module")
def accounts():
    return {language: read_account(language) for language in history.LANGUAGES}


@pytest.fixture(scope="module")
def service():
    with simulated_degiro(password=PASSWORD, history_years=YEARS) as service, \
            pytest.MonkeyPatch.context() as patch:
        patch.setenv("TREVANI_HIST_PW", PASSWORD)
        yield service


@pytest.fixture(scope="module")
def command(service, tmp_path_factory):
    """Each subcommand's output, stderr and exit status, as the command ran
    against the service, and the session ids that it used."""
    session_ids = []
    real = history.get_history

    def recording(broker, *args, **kwargs):
        session_ids.append(broker.trading_api.connection_storage.session_id)
        return real(broker, *args, **kwargs)

    username = service.credentials(with_int_account=False)["username"]
    folder = tmp_path_factory.mktemp("exports")
    runs = {}
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(history, "get_history", recording)
        capture = io.StringIO()
        patch.setattr("sys.stderr", capture)
        for name, argv in [(target, ["export", "--to", target]) for target in TARGETS] + [
            ("gains", ["gains", "--format", "json"]),
        ]:
            path = folder / name
            capture.seek(0)
            capture.truncate()
            status = cli.main([*argv, "--username", username, "--password-env", "TREVANI_HIST_PW",
                               "--no-session-file", "--output", str(path)])
            if path.is_dir():
                runs[name] = (status, read_folder(path), capture.getvalue())
            else:
                with open(path, encoding="utf-8", newline="") as file:
                    runs[name] = (status, file.read(), capture.getvalue())
        # The command's own sample account: the same history and holdings.
        path = folder / "simulated"
        status = cli.main(["export", "--simulated", "--to", "beancount", "--output", str(path)])
        with open(path, encoding="utf-8", newline="") as file:
            simulated = (status, file.read(), capture.getvalue())
    assert not service.open_sessions
    assert simulated == (0, runs["beancount"][1], "")
    return runs, session_ids


def test_the_exports_of_the_history_are_the_same_in_every_language(accounts):
    first, *others = history.LANGUAGES
    assert len(history.LANGUAGES) == 15
    texts = exports(accounts[first])
    descriptions = {m.description for m in accounts[first][0].cash_movements}
    for language in others:
        # The account's texts differ (but where DEGIRO writes English), the files do not.
        if real_texts(language).rows != real_texts(first).rows:
            assert {m.description for m in accounts[language][0].cash_movements} != descriptions, language
        assert exports(accounts[language]) == texts, language


def test_the_command_writes_what_the_library_writes(command, service):
    runs, session_ids = command
    expected = exports(read_account("en"))
    for name, (status, text, err) in runs.items():
        assert (status, err) == (0, ""), name
        assert text == (expected[name] + "\n" if name == "gains" else expected[name]), name
    # Each run (and the --simulated one) signed in once and read the history once.
    assert len(session_ids) == len(runs) + 1 == len(set(session_ids))


def test_no_secret_or_session_id_in_any_output(command):
    runs, session_ids = command
    for name, (_, text, err) in runs.items():
        for secret in (PASSWORD, *session_ids):
            assert secret not in text and secret not in err, name


def positions_and_cash(held):
    """What DEGIRO holds: quantity per ISIN, cash per currency (DEGIRO's and
    flatex's together)."""
    quantities = defaultdict(Decimal)
    for position in held.positions:
        quantities[position.isin] += Decimal(repr(position.quantity))
    cash = defaultdict(Decimal)
    for row in held.cash:
        cash[row.currency] += Decimal(repr(row.amount))
    return ({isin: q for isin, q in quantities.items() if q},
            {currency: amount for currency, amount in cash.items() if amount})


@pytest.fixture(scope="module")
def held(service):
    broker = authenticate(Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD, **service.credentials())
    try:
        return positions_and_cash(get_portfolio(broker))
    finally:
        logout(broker, AuthenticationMethods.USERNAME_PASSWORD)


def test_bean_check_passes_and_the_balances_assert_the_holdings_and_cash(command, held, tmp_path):
    runs, _ = command
    _, ledger, _ = runs["beancount"]
    path = tmp_path / "degiro.beancount"
    path.write_text(ledger, encoding="utf-8")
    result = subprocess.run([str(BEAN_CHECK), str(path)], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    isin_of = dict(re.findall(r'^\S+ commodity (\S+)\n(?:  name: .*\n)?  isin: "([^"]+)"', ledger, re.M))
    securities, cash = {}, {}
    for account, amount, commodity in re.findall(r"^\S+ balance (\S+)\s+(\S+) (\S+)$", ledger, re.M):
        if account.startswith("Assets:DEGIRO:Securities:"):
            securities[isin_of[commodity]] = Decimal(amount)
        else:
            assert account == f"Assets:DEGIRO:Cash:{commodity}"
            cash[commodity] = Decimal(amount)
    quantities, balances = held
    assert len(quantities) > 30 and set(balances) == {"EUR", "USD"}
    assert {isin: q for isin, q in securities.items() if q} == quantities
    assert {currency: a for currency, a in cash.items() if a} == balances


def test_the_ghostfolio_export_validates_against_the_import_schema(command):
    runs, _ = command
    document = json.loads(runs["ghostfolio"][1])
    jsonschema.validate(document, SCHEMA)
    assert document["activities"]
    for activity in document["activities"]:
        assert activity["type"] in ("BUY", "SELL", "DIVIDEND", "FEE", "INTEREST")
        assert activity["unitPrice"] >= 0


def test_the_exports_trades_sum_to_the_positions_and_their_cash_to_the_balances(command, held, accounts):
    runs, _ = command
    quantities, balances = held
    # Portfolio Performance's importer, in a German UI, with one deposit account per currency.
    client = rules.pp_import(json.loads(runs["portfolio-performance"][1]), "de")
    assert client.refused == []
    assert {isin: q for isin, q in client.shares.items() if q} == quantities
    assert {currency: a for currency, a in client.cash.items() if a} == balances

    # Ghostfolio: the products' symbols are their ISINs; the cash is in the accounts' balances.
    document = json.loads(runs["ghostfolio"][1])
    assert rules.ghostfolio_refusals(document) == [] and rules.gf_accounted(document)
    shares = defaultdict(Decimal)
    for a in document["activities"]:
        if a["type"] in ("BUY", "SELL"):
            shares[a["symbol"]] += Decimal(repr(a["quantity"])) * (1 if a["type"] == "BUY" else -1)
    assert {isin: q for isin, q in shares.items() if q} == quantities
    latest = {a["currency"]: Decimal(repr(a["balances"][-1]["value"])) for a in document["accounts"]}
    assert {currency: a for currency, a in latest.items() if a} == balances


def test_the_gains_of_the_history_are_known_for_every_sale(command):
    runs, _ = command
    status, text, err = runs["gains"]
    assert (status, err) == (0, "")
    gains = json.loads(text)
    assert gains["sales"] and gains["base_currency"] == "EUR"
    assert all(sale["cost_base"] is not None for sale in gains["sales"])
    for year, total in gains["by_year"].items():
        of_year = [Decimal(repr(s["gain_base"])) for s in gains["sales"] if s["date"].startswith(year)]
        assert Decimal(repr(total)) == sum(of_year)


def bean_check(ledger, path):
    path.write_text(ledger, encoding="utf-8")
    result = subprocess.run([str(BEAN_CHECK), str(path)], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


@pytest.mark.parametrize("language", [None, "de"])
def test_the_ledger_closes_on_the_portfolio_after_fills_in_another_currency(language, tmp_path):
    """Orders filled by the test, on a USD product of a EUR account: the
    exports read their AutoFX fee where they read the sample history's."""
    with simulated_degiro(language=language, history_years=YEARS) as degiro:
        api = API(Credentials(**degiro.credentials()))
        api.connect()
        transactions = []
        for action, size, price in ((Order.Action.BUY, 7, 201.37), (Order.Action.SELL, 3, 214.91)):
            order = Order(action=action, order_type=Order.OrderType.LIMIT, price=price,
                          product_id=APPLE, size=size, time_type=Order.TimeType.GOOD_TILL_DAY)
            checked = api.check_order(order=order, raw=True)
            placed = api.confirm_order(confirmation_id=checked["data"]["confirmationId"], order=order, raw=True)
            transactions.append(degiro.fill(placed["data"]["orderId"]))
        api.logout()
        broker = authenticate(Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD, **degiro.credentials())
        try:
            read, held = history.get_history(broker), get_portfolio(broker)
        finally:
            logout(broker, AuthenticationMethods.USERNAME_PASSWORD)
    assert all(t["autoFxFeeInBaseCurrency"] < 0 for t in transactions)
    fills = [t for t in read.trades if t.id in {t["id"] for t in transactions}]
    assert [(t.side, t.quantity, t.autofx_fee_base) for t in fills] == [
        ("BUY" if t["quantity"] > 0 else "SELL", abs(t["quantity"]), t["autoFxFeeInBaseCurrency"])
        for t in transactions]

    ledger = export.beancount_ledger(read, held)
    assert bean_check(ledger, tmp_path / "degiro.beancount") == (0, "", "")
    closing = dict(re.findall(r"^\S+ balance Assets:DEGIRO:Cash:(\S+)\s+(\S+) \1$", ledger, re.M))
    _, balances = positions_and_cash(held)
    assert {currency: Decimal(a) for currency, a in closing.items() if Decimal(a)} == balances
    # Without the AutoFX fees the ledger does not close: the check can fail.
    fees = sum(Decimal(repr(t["autoFxFeeInBaseCurrency"])) for t in transactions)
    short = ledger.replace(f"Cash:EUR  {closing['EUR']} EUR", f"Cash:EUR  {Decimal(closing['EUR']) - fees} EUR")
    assert short != ledger
    assert bean_check(short, tmp_path / "short.beancount")[0] != 0


def test_beancounts_booking_of_the_simulated_account_gives_the_gains_of_trevani_gains(command, tmp_path):
    from test_beancount_ledger import ledger_gains

    runs, _ = command
    _, ledger, _ = runs["beancount"]
    gains = json.loads(runs["gains"][1])
    booked = ledger_gains(ledger)
    assert len(booked) == len(gains["sales"]) > 10
    # beancount's lots give the gain each sale states, and it is trevani's, to the cent.
    assert [stated for *_, stated, _ in booked] == [others for *_, others in booked]
    assert [(day.isoformat(), isin, stated) for day, isin, stated, _ in booked] == [
        (s["date"], s["isin"], Decimal(repr(s["gain_base"]))) for s in gains["sales"]]
