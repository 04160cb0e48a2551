"""trevani.export: the history as Portfolio Performance CSV, Ghostfolio JSON and
a beancount ledger, and the realised gains of its sales.

The histories are built by hand as DEGIRO books an AutoFX account: a trade in
the product's currency (kind TRADE), the order's fee in the base currency, and
a conversion of the same order whose base leg carries the AutoFX fee."""

import csv
import datetime as dt
import io
import json
import pathlib
import re
import subprocess
import sys
import warnings
from collections import defaultdict
from decimal import Decimal

import jsonschema
import pytest
from beancount import loader
from beancount.core import data as bean_data

from trevani import export
from trevani.history import CashMovement, History, Kind, Trade
from trevani.portfolio import Cash, Portfolio, Position, Totals

SCHEMA = json.loads((pathlib.Path(__file__).with_name("ghostfolio_import.schema.json")).read_text())
BEAN_CHECK = pathlib.Path(sys.executable).with_name("bean-check")

CET = dt.timezone(dt.timedelta(hours=1))
APPLE, ASML, TOYOTA, TELEKOM = 331868, 1001, 2002, 3003
PRODUCTS = {
    APPLE: dict(isin="US0378331005", symbol="AAPL", yahoo_symbol="AAPL", name="Apple Inc",
                product_type="STOCK", currency="USD"),
    ASML: dict(isin="NL0010273215", symbol="ASML", yahoo_symbol="ASML.AS", name="ASML Holding NV",
               product_type="STOCK", currency="EUR"),
    TOYOTA: dict(isin="JP3633400001", symbol="7203", yahoo_symbol="7203.T", name="Toyota Motor Corp",
                 product_type="STOCK", currency="JPY"),
    # Listed on Tradegate: no Yahoo symbol.
    TELEKOM: dict(isin="DE0005557508", symbol="DTE", yahoo_symbol=None, name='Deutsche Telekom AG "T"',
                  product_type="STOCK", currency="EUR"),
}
ISIN = {pid: p["isin"] for pid, p in PRODUCTS.items()}

# DEGIRO's description texts in two account languages; the exports never read them.
DESCRIPTIONS = {
    "en": {Kind.DEPOSIT: "Deposit", Kind.WITHDRAWAL: "Withdrawal", Kind.TRADE: "Buy 10 Apple Inc@100 USD",
           Kind.FX: "FX Debit", Kind.DIVIDEND: "Dividend", Kind.DIVIDEND_TAX: "Dividend Tax",
           Kind.DIVIDEND_FEE: "ADR/GDR Pass-Through Fee", Kind.INTEREST: "Interest",
           Kind.FEE: "DEGIRO Exchange Connection Fee 2022", Kind.CASH_SWEEP: "Degiro Cash Sweep Transfer",
           Kind.OTHER: "A text DEGIRO never wrote before"},
    "de": {Kind.DEPOSIT: "Einzahlung", Kind.WITHDRAWAL: "Auszahlung", Kind.TRADE: "Kauf 10 Apple Inc@100 USD",
           Kind.FX: "Währungswechsel (Ausbuchung)", Kind.DIVIDEND: "Dividende",
           Kind.DIVIDEND_TAX: "Dividendensteuer", Kind.DIVIDEND_FEE: "ADR/GDR Weitergabegebühr",
           Kind.INTEREST: "Zinsen", Kind.FEE: "DEGIRO Gebühr für Börsenanbindung 2022",
           Kind.CASH_SWEEP: "flatex Cash Sweep Transfer", Kind.OTHER: "Ein noch nie gesehener Text"},
}


def at(y, m, d, h=9, mi=30):
    return dt.datetime(y, m, d, h, mi, tzinfo=CET)


def trade(id, when, pid, side, quantity, price, total, total_base, fee, autofx=0.0, ttype=0, **product):
    fields = dict(PRODUCTS.get(pid, {}))
    fields.update(product)
    return Trade(id=id, date=when, product_id=pid, side=side, quantity=quantity, price=price, venue="XNAS",
                 fx_rate=None, transaction_type=ttype, total=total, total_base=total_base, fee_base=fee,
                 autofx_fee_base=autofx,
                 total_with_fees_base=None if total_base is None else round(total_base + fee + autofx, 2),
                 **fields)


def movement(id, when, kind, amount, currency, pid=None, order=None, language="en"):
    product = PRODUCTS.get(pid, {})
    return CashMovement(id=id, date=when, value_date=when, amount=amount, currency=currency, balance=None,
                        product_id=pid, isin=product.get("isin"), name=product.get("name"), order_id=order,
                        description=DESCRIPTIONS[language][kind], kind=kind)


def sample_history(language="en"):
    """Two years of an EUR account: trades in USD, EUR and JPY (one a Tradegate
    listing), a 1:4 split, dividends with tax (one converted the same day, one
    the next day), a pass-through fee, interest both ways, a connection fee,
    deposits, a cash sweep and a movement of unknown kind."""
    def m(*args, **kwargs):
        return movement(*args, language=language, **kwargs)

    trades = (
        trade(1, at(2021, 1, 10), APPLE, "BUY", 10, 100.0, -1000.0, -833.33, -2.0, -2.08),
        trade(2, at(2021, 2, 1), ASML, "BUY", 20, 400.0, -8000.0, -8000.0, -3.9),
        trade(3, at(2021, 3, 15), APPLE, "BUY", 10, 120.0, -1200.0, -1090.91, -2.0, -2.73),
        trade(4, at(2021, 4, 1, 2, 0), TOYOTA, "BUY", 100, 2000.0, -200000.0, -1538.46, -5.0, -3.85),
        trade(5, at(2021, 6, 1), APPLE, "SELL", 15, 130.0, 1950.0, 1695.65, -2.5, -4.24),
        trade(6, at(2021, 7, 1), TELEKOM, "BUY", 50, 20.0, -1000.0, -1000.0, -3.9),
        # The split: both legs of transaction type 101, the same value.
        trade(7, at(2021, 9, 1, 7, 0), APPLE, "SELL", 5, 140.0, 700.0, 603.45, 0.0, ttype=101),
        trade(8, at(2021, 9, 1, 7, 0), APPLE, "BUY", 20, 35.0, -700.0, -603.45, 0.0, ttype=101),
        trade(9, at(2022, 2, 1), APPLE, "SELL", 12, 35.0, 420.0, 370.37, -2.0, -0.93),
        trade(10, at(2022, 3, 1), ASML, "SELL", 5, 500.0, 2500.0, 2500.0, -3.9),
    )
    movements = (
        m(100, at(2021, 1, 5), Kind.DEPOSIT, 15000.0, "EUR"),
        m(101, at(2021, 1, 10), Kind.TRADE, -1000.0, "USD", APPLE, order="o1"),
        m(102, at(2021, 1, 10), Kind.TRADE, -2.0, "EUR", APPLE, order="o1"),
        m(103, at(2021, 1, 10), Kind.FX, 1000.0, "USD", APPLE, order="o1"),
        m(104, at(2021, 1, 10), Kind.FX, -835.41, "EUR", APPLE, order="o1"),  # 833.33 + AutoFX 2.08
        m(105, at(2021, 2, 1), Kind.TRADE, -8000.0, "EUR", ASML, order="o2"),
        m(106, at(2021, 2, 1), Kind.FEE, -3.9, "EUR", ASML, order="o2"),  # the order's fee, kind FEE
        m(107, at(2021, 3, 15), Kind.TRADE, -1200.0, "USD", APPLE, order="o3"),
        m(108, at(2021, 3, 15), Kind.TRADE, -2.0, "EUR", APPLE, order="o3"),
        m(109, at(2021, 3, 15), Kind.FX, 1200.0, "USD", APPLE, order="o3"),
        m(110, at(2021, 3, 15), Kind.FX, -1093.64, "EUR", APPLE, order="o3"),
        m(111, at(2021, 4, 1, 2, 0), Kind.TRADE, -200000.0, "JPY", TOYOTA, order="o4"),
        m(112, at(2021, 4, 1, 2, 0), Kind.TRADE, -5.0, "EUR", TOYOTA, order="o4"),
        m(113, at(2021, 4, 1, 2, 0), Kind.FX, 200000.0, "JPY", TOYOTA, order="o4"),
        m(114, at(2021, 4, 1, 2, 0), Kind.FX, -1542.31, "EUR", TOYOTA, order="o4"),
        # A dividend converted the same day: folded into one EUR row for PP.
        m(115, at(2021, 5, 13, 7, 0), Kind.DIVIDEND, 4.0, "USD", APPLE),
        m(116, at(2021, 5, 13, 7, 0), Kind.DIVIDEND_TAX, -0.6, "USD", APPLE),
        m(117, at(2021, 5, 13, 7, 1), Kind.FX, -3.4, "USD", APPLE),
        m(118, at(2021, 5, 13, 7, 1), Kind.FX, 2.81, "EUR", APPLE),
        m(119, at(2021, 6, 1), Kind.TRADE, 1950.0, "USD", APPLE, order="o5"),
        m(120, at(2021, 6, 1), Kind.TRADE, -2.5, "EUR", APPLE, order="o5"),
        m(121, at(2021, 6, 1), Kind.FX, -1950.0, "USD", APPLE, order="o5"),
        m(122, at(2021, 6, 1), Kind.FX, 1691.41, "EUR", APPLE, order="o5"),  # 1695.65 - AutoFX 4.24
        m(123, at(2021, 7, 1), Kind.TRADE, -1000.0, "EUR", TELEKOM, order="o6"),
        m(124, at(2021, 7, 1), Kind.TRADE, -3.9, "EUR", TELEKOM, order="o6"),
        m(125, at(2021, 8, 10, 7, 0), Kind.DIVIDEND, 30.0, "EUR", ASML),
        m(126, at(2021, 8, 10, 7, 0), Kind.DIVIDEND_TAX, -4.5, "EUR", ASML),
        # A dividend converted the next day: the conversion stays two rows.
        m(127, at(2021, 9, 30, 7, 0), Kind.DIVIDEND, 1000.0, "JPY", TOYOTA),
        m(128, at(2021, 9, 30, 7, 0), Kind.DIVIDEND_TAX, -153.0, "JPY", TOYOTA),
        m(129, at(2021, 10, 1, 7, 0), Kind.FX, -847.0, "JPY", TOYOTA),
        m(130, at(2021, 10, 1, 7, 0), Kind.FX, 6.5, "EUR", TOYOTA),
        m(131, at(2021, 11, 11, 7, 0), Kind.DIVIDEND_FEE, -0.06, "USD", APPLE),
        m(132, at(2021, 12, 31, 7, 0), Kind.INTEREST, -0.5, "EUR"),
        m(133, at(2022, 1, 3, 7, 0), Kind.FEE, -2.5, "EUR"),
        m(134, at(2022, 1, 15, 7, 0), Kind.CASH_SWEEP, -100.0, "EUR"),
        m(135, at(2022, 1, 15, 7, 0), Kind.CASH_SWEEP, 100.0, "EUR"),
        m(136, at(2022, 2, 1), Kind.TRADE, 420.0, "USD", APPLE, order="o9"),
        m(137, at(2022, 2, 1), Kind.TRADE, -2.0, "EUR", APPLE, order="o9"),
        m(138, at(2022, 2, 1), Kind.FX, -420.0, "USD", APPLE, order="o9"),
        m(139, at(2022, 2, 1), Kind.FX, 369.44, "EUR", APPLE, order="o9"),
        m(140, at(2022, 3, 1), Kind.TRADE, 2500.0, "EUR", ASML, order="o10"),
        m(141, at(2022, 3, 1), Kind.TRADE, -3.9, "EUR", ASML, order="o10"),
        m(142, at(2022, 4, 1, 7, 0), Kind.OTHER, 0.37, "EUR"),
        m(143, at(2022, 4, 8, 7, 0), Kind.DIVIDEND, 32.0, "EUR", TELEKOM),
        m(144, at(2022, 4, 8, 7, 0), Kind.DIVIDEND_TAX, -8.44, "EUR", TELEKOM),
        m(145, at(2022, 5, 1, 7, 0), Kind.WITHDRAWAL, -500.0, "EUR"),
        m(146, at(2022, 6, 30, 7, 0), Kind.INTEREST, 1.2, "EUR"),
    )
    return History("EUR", dt.date(2021, 1, 1), dt.date(2022, 12, 31), trades, movements)


# What the account holds at the end: per ISIN, and per currency (DEGIRO's balance).
POSITIONS = {ISIN[APPLE]: Decimal(8), ISIN[ASML]: Decimal(15), ISIN[TOYOTA]: Decimal(100),
             ISIN[TELEKOM]: Decimal(50)}


def balances(history):
    totals = defaultdict(Decimal)
    for m in history.cash_movements:
        totals[m.currency] += Decimal(repr(m.amount))
    return dict(totals)


@pytest.fixture
def history():
    return sample_history()


def test_sample_history_balances_are_what_degiro_shows(history):
    # The fixture itself: every trade's cash side is in the movements.
    assert balances(history) == {"EUR": Decimal("6621.23"), "USD": Decimal("-0.06"), "JPY": Decimal(0)}


def test_exports_are_the_same_in_every_account_language():
    english, german = sample_history("en"), sample_history("de")
    assert [m.description for m in english.cash_movements] != [m.description for m in german.cash_movements]
    assert export.portfolio_performance_csv(english) == export.portfolio_performance_csv(german)
    assert export.ghostfolio_json(english) == export.ghostfolio_json(german)
    assert export.beancount_ledger(english) == export.beancount_ledger(german)
    assert export.realised_gains(english) == export.realised_gains(german)
    for text in (export.portfolio_performance_csv(german), export.ghostfolio_json(german),
                 export.beancount_ledger(german)):
        for description in DESCRIPTIONS["de"].values():
            assert description not in text


@pytest.mark.parametrize("write", [export.portfolio_performance_csv, export.beancount_ledger,
                                   export.realised_gains])
def test_a_history_without_base_currency_is_refused(history, write):
    without = History(None, history.since, history.until, history.trades, history.cash_movements)
    with pytest.raises(ValueError, match="base currency"):
        write(without)


# The Portfolio Performance and Ghostfolio files are judged by their
# importers' rules in test_pp_export.py and test_ghostfolio_export.py.


# -- beancount ---------------------------------------------------------------


def bean_check(tmp_path, text):
    path = tmp_path / "ledger.beancount"
    path.write_text(text, encoding="utf-8")
    return subprocess.run([str(BEAN_CHECK), str(path)], capture_output=True, text=True, timeout=60)


def ledger_balances(text):
    """The units of every account after all entries, as beancount books them."""
    entries, errors, _ = loader.load_string(text)
    assert not errors, errors
    totals = defaultdict(Decimal)
    for entry in entries:
        if isinstance(entry, bean_data.Transaction):
            for posting in entry.postings:
                totals[(posting.account, posting.units.currency)] += posting.units.number
    return totals


def test_beancount_ledger_passes_bean_check(tmp_path, history):
    result = bean_check(tmp_path, export.beancount_ledger(history))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == result.stderr == ""


def test_beancount_balances_assert_the_holdings_and_cash(history):
    text = export.beancount_ledger(history)
    assertions = re.findall(r"^2023-01-01 balance (\S+)\s+(\S+) (\S+)$", text, re.M)
    assert sorted(assertions) == sorted([
        ("Assets:DEGIRO:Securities:AAPL", "8", "AAPL"),
        ("Assets:DEGIRO:Securities:ASML-AS", "15", "ASML.AS"),
        ("Assets:DEGIRO:Securities:JP3633400001", "100", "JP3633400001"),
        ("Assets:DEGIRO:Securities:DTE", "50", "DTE"),
        ("Assets:DEGIRO:Cash:EUR", "6621.23", "EUR"),
        ("Assets:DEGIRO:Cash:JPY", "0.00", "JPY"),
        ("Assets:DEGIRO:Cash:USD", "-0.06", "USD"),
    ])
    booked = ledger_balances(text)
    for account, amount, currency in assertions:
        assert booked[(account, currency)] == Decimal(amount)
    assert {c: booked[(f"Assets:DEGIRO:Cash:{c}", c)] for c in ("EUR", "USD", "JPY")} == balances(history)


def test_beancount_ledger_books_lots_in_the_base_currency_with_their_fees(history):
    text = export.beancount_ledger(history)
    # Lot: DEGIRO's base total with the order fee and the AutoFX fee: 833.33 + 2.00 + 2.08.
    assert '  Assets:DEGIRO:Securities:AAPL  10 AAPL {{837.41 EUR, 2021-01-10, "T1"}}' in text
    # The sale of 15 takes lot T1 whole and 5 of T3 (1095.64 for 10): T3 is reduced
    # whole and its 5 left are booked again at 1095.64 - 547.82.
    assert '  Assets:DEGIRO:Securities:AAPL  -10 AAPL {"T1"}' in text
    assert '  Assets:DEGIRO:Securities:AAPL  5 AAPL {{547.82 EUR, 2021-03-15, "T3"}}' in text
    # After the 1:4 split the 5 are 20, the same cost, date and name.
    assert '  Assets:DEGIRO:Securities:AAPL  20 AAPL {{547.82 EUR, 2021-03-15, "T3"}}' in text
    # Net proceeds 1695.65 - 2.50 - 4.24 = 1688.91 less 837.41 + 547.82.
    assert "  Income:DEGIRO:Gains  -303.68 EUR" in text
    # The trade's row and its conversion, each its own posting, at the conversion's base leg.
    assert "  Assets:DEGIRO:Cash:USD  -1000.00 USD @@ 835.41 EUR" in text
    assert "  Assets:DEGIRO:Cash:USD  1000.00 USD" in text
    # Prices in the quote currency, the rates of the conversions, and the base-currency price.
    assert "2021-01-10 price AAPL  100 USD" in text
    assert "2021-01-10 price USD  0.83541 EUR" in text
    assert "2021-01-10 price AAPL  83.333 EUR" in text
    booked = ledger_balances(text)
    assert booked[("Income:DEGIRO:Dividends", "USD")] == Decimal("-4.00")
    assert booked[("Expenses:DEGIRO:Taxes", "JPY")] == Decimal("153.00")
    assert booked[("Equity:DEGIRO:Unclassified", "EUR")] == Decimal("-0.37")
    # Only the exchange connection fee: the order fees are in the lots' cost and the sales' proceeds.
    assert booked[("Expenses:DEGIRO:Fees", "EUR")] == Decimal("2.50")


def test_beancount_balances_come_from_the_portfolio_when_given(tmp_path, history):
    def position(pid, quantity, **fields):
        p = PRODUCTS[pid]
        values = dict(internal_id=pid, isin=p["isin"], ticker=p["symbol"], ticker_suffix=None,
                      yahoo_symbol=p["yahoo_symbol"], company=p["name"], product_type="STOCK", exchange_id=None,
                      exchange_name=None, currency=p["currency"], quantity=quantity, price=None,
                      break_even_price=None, value=None, cost=None, unrealized_pl=None,
                      unrealized_pl_percent=None, total_pl=None, today_pl=None)
        values.update(fields)
        return Position(**values)

    totals = Totals(None, None, None, None, None)
    cash = (Cash("degiro", "EUR", 6521.23), Cash("flatex", "EUR", 100.0), Cash("degiro", "USD", -0.06))
    positions = (position(APPLE, 8.0), position(ASML, 15.0), position(TOYOTA, 100.0), position(TELEKOM, 50.0))
    agreeing = Portfolio("EUR", positions, cash, totals)
    text = export.beancount_ledger(history, agreeing)
    assert "2023-01-01 balance Assets:DEGIRO:Cash:EUR  6621.23 EUR" in text
    assert "2023-01-01 balance Assets:DEGIRO:Cash:JPY  0.00 JPY" in text
    result = bean_check(tmp_path, text)
    assert result.returncode == 0, result.stdout + result.stderr

    # DEGIRO holds more than the history bought: the ledger says so.
    disagreeing = Portfolio("EUR", (*positions[:3], position(TELEKOM, 60.0)), cash, totals)
    result = bean_check(tmp_path, export.beancount_ledger(history, disagreeing))
    assert result.returncode != 0
    assert "Balance failed for 'Assets:DEGIRO:Securities:DTE'" in result.stdout + result.stderr


def cash_of(*trades):
    """The cash rows of EUR trades as DEGIRO books them: the trade and its fee, one order each."""
    rows = []
    for t in trades:
        order = f"order-{t.id}"
        rows.append(movement(1000 + 2 * t.id, t.date, Kind.TRADE, t.total, "EUR", t.product_id, order=order))
        rows.append(movement(1001 + 2 * t.id, t.date, Kind.TRADE, t.fee_base, "EUR", t.product_id, order=order))
    return tuple(rows)


@pytest.mark.parametrize("yahoo, symbol, isin, commodity", [
    ("AAPL", "AAPL", "US0378331005", "AAPL"),
    ("7203.T", "7203", "JP3633400001", "JP3633400001"),   # a digit first: the ISIN
    ("BRK-B", "BRK.B", "US0846707026", "BRK-B"),
    ("VOLV-B.ST", "VOLV B", "SE0000115446", "VOLV-B.ST"),
    (None, "rds.a", "GB00B03MLX29", "RDS.A"),              # upper case
    (None, "BT.", "GB0030913577", "BT"),                   # no trailing dot
    (None, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "US0378331005", "ABCDEFGHIJKLMNOPQRSTUVWX"),
    (None, None, "NL0010273215", "NL0010273215"),
    (None, "EUR", "IE00B4L5Y983", "IE00B4L5Y983"),          # a currency's name is taken
])
def test_beancount_commodity_names_are_valid(yahoo, symbol, isin, commodity):
    t = trade(1, at(2022, 1, 3), 77, "BUY", 3, 10.0, -30.0, -30.0, -1.0, isin=isin, symbol=symbol,
              yahoo_symbol=yahoo, name="X", product_type="STOCK", currency="EUR")
    text = export.beancount_ledger(History("EUR", dt.date(2022, 1, 1), dt.date(2022, 1, 31), (t,), cash_of(t)))
    assert f"2022-01-01 commodity {commodity}\n" in text
    assert re.fullmatch(r"[A-Z][A-Z0-9'._-]{0,22}[A-Z0-9]", commodity)
    ledger_balances(text)  # beancount accepts it


def test_beancount_two_symbols_that_clash_get_distinct_commodities():
    a = trade(1, at(2022, 1, 3), 77, "BUY", 3, 10.0, -30.0, -30.0, -1.0, isin="US0378331005", symbol="AB",
              yahoo_symbol=None, name="A", product_type="STOCK", currency="EUR")
    b = trade(2, at(2022, 1, 4), 78, "BUY", 2, 10.0, -20.0, -20.0, -1.0, isin="NL0010273215", symbol="AB",
              yahoo_symbol=None, name="B", product_type="STOCK", currency="EUR")
    text = export.beancount_ledger(History("EUR", dt.date(2022, 1, 1), dt.date(2022, 1, 31), (a, b),
                                           cash_of(a, b)))
    assert "balance Assets:DEGIRO:Securities:AB  3 AB" in text
    assert "balance Assets:DEGIRO:Securities:NL0010273215  2 NL0010273215" in text


@pytest.mark.parametrize("prefix, accounts", [
    ("Assets:Broker:DEGIRO", ["Assets:Broker:DEGIRO:Cash:EUR", "Income:Broker:DEGIRO:Dividends",
                              "Expenses:Broker:DEGIRO:Fees", "Equity:Broker:DEGIRO:Transfers"]),
    ("Assets:Depot-1", ["Assets:Depot-1:Cash:EUR", "Income:Depot-1:Gains"]),
])
def test_beancount_account_prefix(tmp_path, history, prefix, accounts):
    text = export.beancount_ledger(history, account_prefix=prefix)
    for account in accounts:
        assert f" open {account}" in text
    assert "Assets:DEGIRO" not in text
    result = bean_check(tmp_path, text)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("prefix", ["Income:DEGIRO", "assets:degiro", "Assets:", "Assets:DE GIRO", "Assets"])
def test_beancount_account_prefix_must_be_an_asset_account(history, prefix):
    with pytest.raises(ValueError, match="account_prefix"):
        export.beancount_ledger(history, account_prefix=prefix)


# -- realised gains ------------------------------------------------------------

SPLIT_ISIN_OLD, SPLIT_ISIN_NEW = "US0378331005", "US0378331013"


def gains_history(*, new_isin=SPLIT_ISIN_OLD, without=()):
    """Two buys at different rates, a partial sale, a 1:4 split, then a sale
    (without: the ids of trades left out)."""
    def apple(id, *args, **kwargs):
        return trade(id, *args, **kwargs) if id not in without else None
    trades = (
        # Lot A: 10 at 100 USD = 1000 USD, 833.33 EUR (1.20 USD/EUR); fees 2.00 + AutoFX 2.08 = 4.08 EUR.
        apple(1, at(2021, 1, 10), APPLE, "BUY", 10, 100.0, -1000.0, -833.33, -2.0, -2.08),
        # Lot B: 10 at 120 USD = 1200 USD, 1090.91 EUR (1.10 USD/EUR); fees 2.00 + 2.73 = 4.73 EUR.
        apple(2, at(2021, 3, 15), APPLE, "BUY", 10, 120.0, -1200.0, -1090.91, -2.0, -2.73),
        # Sale 1: 15 at 130 USD = 1950 USD, 1695.65 EUR (1.15 USD/EUR); fees 2.50 + 4.24 = 6.74 EUR.
        apple(3, at(2021, 6, 1), APPLE, "SELL", 15, 130.0, 1950.0, 1695.65, -2.5, -4.24),
        # Split 1:4: the 5 shares left (of lot B) become 20.
        apple(4, at(2021, 9, 1, 7, 0), APPLE, "SELL", 5, 140.0, 700.0, 603.45, 0.0, ttype=101),
        apple(5, at(2021, 9, 1, 7, 0), APPLE, "BUY", 20, 35.0, -700.0, -603.45, 0.0, ttype=101,
              isin=new_isin),
        # Sale 2: 12 at 35 USD = 420 USD, 370.37 EUR; fees 2.00 + 0.93 = 2.93 EUR.
        apple(6, at(2022, 2, 1), APPLE, "SELL", 12, 35.0, 420.0, 370.37, -2.0, -0.93, isin=new_isin),
    )
    return History("EUR", dt.date(2021, 1, 1), dt.date(2022, 12, 31), tuple(t for t in trades if t), ())


@pytest.mark.parametrize("new_isin", [SPLIT_ISIN_OLD, SPLIT_ISIN_NEW], ids=["split", "split-with-new-isin"])
def test_realised_gains_hand_computed_to_the_cent(new_isin):
    gains = export.realised_gains(gains_history(new_isin=new_isin))
    first, second = gains.sales
    # A lot costs its base total with its buy's fees: A 833.33 + 4.08 = 837.41,
    # B 1090.91 + 4.73 = 1095.64 (of which 4.73 fees).
    # Sale 1 takes all of lot A and 5 of lot B, whose half is shared to the cent:
    #   B's half = 1095.64 x 5/10 = 547.82, of which fees 4.73 x 5/10 = 2.365 -> 2.37
    #   cost     = 837.41 - 4.08 + 547.82 - 2.37 = 1378.78
    #   fees     = 6.74 + 4.08 + 2.37 = 13.19
    #   gain     = 1695.65 - 1378.78 - 13.19 = 303.68 = net proceeds 1688.91 - 837.41 - 547.82
    assert (first.date, first.isin, first.name, first.quantity) == \
        (dt.date(2021, 6, 1), SPLIT_ISIN_OLD, "Apple Inc", 15.0)
    assert (first.proceeds_base, first.cost_base, first.fees_base, first.gain_base) == \
        (1695.65, 1378.78, 13.19, 303.68)
    # After the split the rest of lot B is 20 shares, 1095.64 - 547.82 = 547.82 EUR with
    # 4.73 - 2.37 = 2.36 of fees. Sale 2 takes 12 of them, 3 of B's 10 before the split,
    # so 8 of its 10 are sold; a part is what they cost, rounded, less the earlier part:
    #   part     = 1095.64 x 8/10 = 876.512 -> 876.51, less 547.82 = 328.69
    #   its fees = 4.73 x 8/10 = 3.784 -> 3.78, less 2.37 = 1.41
    #   (the rest's own share, 2.36 x 12/20 = 1.416 -> 1.42, lets the cents drift over many sales)
    #   cost     = 328.69 - 1.41 = 327.28
    #   fees     = 2.93 + 1.41 = 4.34
    #   gain     = 370.37 - 327.28 - 4.34 = 38.75
    assert (second.date, second.isin, second.quantity) == (dt.date(2022, 2, 1), new_isin, 12.0)
    assert (second.proceeds_base, second.cost_base, second.fees_base, second.gain_base) == \
        (370.37, 327.28, 4.34, 38.75)
    assert dict(gains.by_year) == {2021: 303.68, 2022: 38.75}
    assert gains.base_currency == "EUR"


def test_gains_to_dict_is_json_ready():
    data = export.realised_gains(gains_history()).to_dict()
    assert json.loads(json.dumps(data)) == data
    assert data["by_year"] == {"2021": 303.68, "2022": 38.75}
    assert data["sales"][0] == {"date": "2021-06-01", "isin": SPLIT_ISIN_OLD, "name": "Apple Inc",
                                "quantity": 15.0, "proceeds_base": 1695.65, "cost_base": 1378.78,
                                "fees_base": 13.19, "gain_base": 303.68}


def test_gains_are_frozen():
    gains = export.realised_gains(gains_history())
    with pytest.raises(AttributeError):
        gains.sales = ()
    with pytest.raises(TypeError):
        gains.by_year[2021] = 0.0
    with pytest.raises(AttributeError):
        gains.sales[0].gain_base = 0.0


def test_a_sale_beyond_the_known_buys_has_no_cost_and_warns():
    history = History("EUR", dt.date(2022, 1, 1), dt.date(2022, 12, 31), (
        trade(1, at(2022, 1, 10), ASML, "BUY", 5, 400.0, -2000.0, -2000.0, -3.9),
        trade(2, at(2022, 3, 1), ASML, "SELL", 8, 500.0, 4000.0, 4000.0, -3.9),
        trade(3, at(2023, 3, 1), ASML, "BUY", 1, 500.0, -500.0, -500.0, -3.9),
        trade(4, at(2023, 4, 1), ASML, "SELL", 1, 550.0, 550.0, 550.0, -3.9),
    ), ())
    with pytest.warns(UserWarning, match=r"transaction 2 sells 3 more than the history's buys hold"):
        gains = export.realised_gains(history)
    beyond, known = gains.sales
    assert (beyond.proceeds_base, beyond.cost_base, beyond.fees_base, beyond.gain_base) == \
        (4000.0, None, None, None)
    assert (known.cost_base, known.fees_base, known.gain_base) == (500.0, 7.8, 42.2)
    # The year with a sale of unknown cost has no total; the other one has.
    assert dict(gains.by_year) == {2022: None, 2023: 42.2}


@pytest.mark.parametrize("new_isin", [SPLIT_ISIN_OLD, SPLIT_ISIN_NEW], ids=["split", "split-with-new-isin"])
def test_every_sale_of_unknown_cost_warns_also_after_a_split(new_isin):
    # Without lot A, sale 1 sells 5 more than lot B holds; the split makes
    # those 5 unknown shares 20, of which sale 2 sells 12.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gains = export.realised_gains(gains_history(new_isin=new_isin, without=(1,)))
    texts = [str(w.message) for w in caught]
    assert [w.category for w in caught] == [UserWarning, UserWarning]
    assert texts[0].startswith("transaction 3 sells 5 more than the history's buys hold")
    assert texts[1].startswith("transaction 6 ") and texts[1].endswith("its cost is unknown")
    assert [w.filename for w in caught] == [__file__, __file__]
    assert [(s.date, s.quantity, s.proceeds_base, s.cost_base, s.fees_base, s.gain_base) for s in gains.sales] == [
        (dt.date(2021, 6, 1), 15.0, 1695.65, None, None, None),
        (dt.date(2022, 2, 1), 12.0, 370.37, None, None, None),
    ]
    assert dict(gains.by_year) == {2021: None, 2022: None}


def test_only_real_trades_are_sales():
    # Two legs of another corporate action (a product change) are no sale.
    history = History("EUR", dt.date(2022, 1, 1), dt.date(2022, 12, 31), (
        trade(1, at(2022, 1, 10), ASML, "BUY", 5, 400.0, -2000.0, -2000.0, -3.9),
        trade(2, at(2022, 3, 1, 7, 0), ASML, "SELL", 5, 450.0, 2250.0, 2250.0, 0.0, ttype=102),
        trade(3, at(2022, 3, 1, 7, 0), ASML, "BUY", 5, 450.0, -2250.0, -2250.0, 0.0, ttype=102,
              isin="NL0010273215", name="ASML Holding NV new"),
    ), ())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gains = export.realised_gains(history)
    assert gains.sales == () and dict(gains.by_year) == {}


def test_unknown_gains_method_is_refused():
    with pytest.raises(ValueError, match="fifo"):
        export.realised_gains(gains_history(), method="average")


def test_the_module_and_its_callers_type_check(tmp_path):
    def mypy(*args):
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                               *args], capture_output=True, text=True, timeout=300, cwd=tmp_path)

    source = pathlib.Path(__file__).resolve().parents[1] / "python" / "trevani" / "export"
    result = mypy("--follow-imports=silent", str(source))
    assert result.returncode == 0, result.stdout + result.stderr
    caller = tmp_path / "caller.py"
    caller.write_text(
        "from trevani.export import beancount_ledger, realised_gains\n"
        "from trevani.history import History\n"
        "def report(history: History) -> str:\n"
        "    gains = realised_gains(history)\n"
        "    total: float | None = gains.by_year[2022]\n"
        "    first: float = gains.sales[0].gain_base\n"
        "    return beancount_ledger(history, account_prefix=1)\n")
    result = mypy(str(caller))
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == [6, 7], result.stdout
