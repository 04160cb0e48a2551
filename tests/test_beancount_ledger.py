"""The beancount ledger judged by beancount itself: bean-check, beancount's
loader and bean-query, as the outside check reads a ledger (an Income
account with Gain in its name, isin metadata on the commodities, cash as
Assets postings in currency commodities), on DEGIRO's real booking shapes.

The real account is en-1 (../shared/realdata/statements), its buys as
DEGIRO booked them, followed by sales booked in the same shapes."""

import dataclasses
import datetime as dt
import pathlib
import subprocess
import sys
from collections import defaultdict
from decimal import Decimal

import pytest
from beancount import loader
from beancount.core import data as bean_data

import realrows
from test_tracker_exports import gains_history, sample_history
from trevani import export
from trevani.history import CashMovement, History, Trade, classify

BIN = pathlib.Path(sys.executable).parent
CET = dt.timezone(dt.timedelta(hours=2))
CEG, GOOGL = "US21037T1097", "US02079K3059"


def _row(id, when, text, currency, amount, *, isin=None, pid=None, order=None, rate=None):
    kind = classify({"type": "CASH_TRANSACTION", "exchangeRate": rate, "orderId": order, "productId": pid,
                     "description": text})
    return CashMovement(id=id, date=when, value_date=when, amount=amount, currency=currency, balance=None,
                        product_id=pid, isin=isin, name=None, order_id=order, description=text, kind=kind,
                        fx_rate=rate, type="CASH_TRANSACTION")


def _sale(id, when, like, quantity, price, total_base, fee, autofx):
    return dataclasses.replace(like, id=id, date=when, side="SELL", quantity=quantity, price=price,
                               total=round(quantity * price, 2), total_base=total_base, fee_base=-fee,
                               autofx_fee_base=-autofx, total_with_fees_base=round(total_base - fee - autofx, 2))


def real_account_with_sales():
    """en-1 as DEGIRO booked it, then four sales in DEGIRO's shapes
    (booking.md section 1): Alphabet in EUR (trade row and fee row under one
    order id), Constellation in USD with AutoFX (the USD leg carries the rate,
    the EUR leg has none and holds the AutoFX fee)."""
    base = realrows.en1_history()
    by_isin = {t.isin: t for t in base.trades}
    pid = {t.isin: t.product_id for t in base.trades}
    trades, rows = [], []

    def euro_sale(n, day, quantity, price):
        when = dt.datetime(2026, 7, day, 10, 0, tzinfo=CET)
        sale = _sale(900 + n, when, by_isin[GOOGL], quantity, price, quantity * price, 3.90, 0.0)
        order = f"sale-{n}"
        trades.append(sale)
        rows.append(_row(9000 + 2 * n, when, f"Sell {quantity} Alphabet Inc Class A@{price} EUR ({GOOGL})", "EUR",
                         sale.total, isin=GOOGL, pid=pid[GOOGL], order=order))
        rows.append(_row(9001 + 2 * n, when, "DEGIRO Transaction and/or third party fees", "EUR", -3.90,
                         isin=GOOGL, pid=pid[GOOGL], order=order))

    euro_sale(1, 1, 16, 300.0)
    euro_sale(2, 2, 3, 310.0)
    euro_sale(3, 3, 3, 320.0)
    # 4 Constellation at 260 USD: 1040 USD, 896.55 EUR at 1.16; AutoFX fee 2.24
    # inside the EUR leg (894.31); the statement's rate is after the fee.
    when = dt.datetime(2026, 7, 6, 16, 0, tzinfo=CET)
    trades.append(_sale(904, when, by_isin[CEG], 4, 260.0, 896.55, 2.00, 2.24))
    order = "sale-4"
    rows += [
        _row(9010, when, f"Sell 4 Constellation Energy Corp@260 USD ({CEG})", "USD", 1040.0, isin=CEG,
             pid=pid[CEG], order=order),
        _row(9011, when, "DEGIRO Transaction and/or third party fees", "EUR", -2.00, isin=CEG, pid=pid[CEG],
             order=order),
        _row(9012, when, "FX Debit", "USD", -1040.0, isin=CEG, pid=pid[CEG], order=order, rate=1.1629),
        _row(9013, when, "FX Credit", "EUR", 894.31, isin=CEG, pid=pid[CEG], order=order),
    ]
    return dataclasses.replace(base, until=dt.date(2026, 7, 31), trades=(*base.trades, *trades),
                               cash_movements=(*base.cash_movements, *rows))


# Each sale's gain by hand from DEGIRO's "Total EUR" of the buys (en-1-transactions.csv):
# Alphabet lots 15 for 3903.15, 3 for 847.20, 4 for 1091.90, 4 for 1059.90, 4 for 1094.50.
REAL_GAINS = [
    # 16 @ 300 - 3.90 = 4796.10 against 3903.15 + 847.20 x 1/3
    (dt.date(2026, 7, 1), GOOGL, Decimal("4796.10") - Decimal("3903.15") - Decimal("282.40")),
    # 3 @ 310 - 3.90 = 926.10 against 847.20 - 282.40 and 1091.90 x 1/4 = 272.975 -> 272.98
    (dt.date(2026, 7, 2), GOOGL, Decimal("926.10") - Decimal("564.80") - Decimal("272.98")),
    # 3 @ 320 - 3.90 = 956.10 against the rest of the lot: 1091.90 - 272.98 = 818.92 (not 3 x 272.975)
    (dt.date(2026, 7, 3), GOOGL, Decimal("956.10") - Decimal("818.92")),
    # 896.55 - 2.00 - 2.24 = 892.31 against the buy's 848.11 (fees and AutoFX fee included)
    (dt.date(2026, 7, 6), CEG, Decimal("892.31") - Decimal("848.11")),
]


def load(text):
    entries, errors, options = loader.load_string(text)
    assert not errors, errors
    return entries, options


def bean_check(tmp_path, text, name="ledger.beancount"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    result = subprocess.run([str(BIN / "bean-check"), str(path)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return path


def ledger_gains(text):
    """The realised gain of every sale as the outside check reads the ledger:
    minus the postings to an Income account named with Gain, in the base
    currency, in each transaction that reduces lots and takes in cash; keyed
    by date and ISIN (the commodity's isin metadata). Beside it, the gain that
    beancount's booking gives: the weight of every other posting, at the
    costs beancount's lots hold."""
    entries, options = load(text)
    base = options["operating_currency"][0]
    isin = {e.currency: e.meta.get("isin") for e in entries if isinstance(e, bean_data.Commodity)}
    currencies = {c for e in entries if isinstance(e, bean_data.Open) and ":Cash:" in e.account
                  for c in e.currencies or ()}
    gains = []
    for entry in entries:
        if not isinstance(entry, bean_data.Transaction):
            continue
        reduced = [p for p in entry.postings if p.cost is not None and p.units.number < 0]
        cash_in = sum((p.units.number for p in entry.postings if p.account.startswith("Assets")
                       and p.units.currency in currencies and p.units.number > 0), Decimal(0))
        if not reduced or not cash_in:
            continue
        income = [p for p in entry.postings if p.account.startswith("Income") and "Gain" in p.account]
        assert all(p.units.currency == base for p in income)
        stated = -sum((p.units.number for p in income), Decimal(0))
        others = sum((_weight(p) for p in entry.postings if p not in income), Decimal(0))
        gains.append((entry.date, isin[reduced[0].units.currency], stated, others.quantize(Decimal("0.01"))))
    return gains


def _weight(posting):
    if posting.cost is not None:
        return posting.units.number * posting.cost.number
    if posting.price is not None:
        return posting.units.number * posting.price.number
    return posting.units.number


def trevani_gains(history, **range):
    gains = export.realised_gains(history, **range)
    return [(s.date, s.isin, None if s.gain_base is None else Decimal(repr(s.gain_base))) for s in gains.sales], \
        gains


HISTORIES = {
    "real-en1-with-sales": real_account_with_sales,
    "sample": sample_history,
}


@pytest.mark.parametrize("make", HISTORIES.values(), ids=HISTORIES.keys())
def test_beancounts_booking_gives_trevani_gains_sale_by_sale_and_year_by_year(tmp_path, make):
    history = make()
    text = export.beancount_ledger(history)
    bean_check(tmp_path, text)
    booked = ledger_gains(text)
    # beancount's own lots give the gain the ledger states, to the cent.
    assert [stated for *_, stated, _ in booked] == [others for *_, others in booked]
    expected, gains = trevani_gains(history)
    assert [(day, isin, stated) for day, isin, stated, _ in booked] == expected
    years = defaultdict(Decimal)
    for day, _, stated, _ in booked:
        years[day.year] += stated
    assert {y: float(v) for y, v in years.items()} == dict(gains.by_year)


def test_the_real_shapes_give_the_gains_computed_by_hand_from_degiros_totals(tmp_path):
    history = real_account_with_sales()
    expected, _ = trevani_gains(history)
    assert expected == REAL_GAINS
    assert [(d, i, g) for d, i, g, _ in ledger_gains(export.beancount_ledger(history))] == REAL_GAINS


def test_the_real_ledger_holds_degiros_cash_and_positions(tmp_path):
    history = realrows.en1_history()
    text = export.beancount_ledger(history)
    bean_check(tmp_path, text)
    entries, _ = load(text)
    units = defaultdict(Decimal)
    for entry in entries:
        if isinstance(entry, bean_data.Transaction):
            for p in entry.postings:
                units[(p.account, p.units.currency)] += p.units.number
    cash = {c: v for (a, c), v in units.items() if a.startswith("Assets:DEGIRO:Cash:")}
    # DEGIRO's balance after the statement's last row (en-1-account.csv:2-4).
    assert cash == {"EUR": Decimal("157.80"), "USD": Decimal("0.00")}
    shares = defaultdict(Decimal)
    isin = {e.currency: e.meta["isin"] for e in entries if isinstance(e, bean_data.Commodity)}
    for (account, currency), amount in units.items():
        if ":Securities:" in account:
            shares[isin[currency]] += amount
    # The quantities of en-1-transactions.csv.
    assert shares == {CEG: 4, "US92840M1027": 7, GOOGL: 30, "IE00BWBXM948": 15}


def test_bean_query_values_a_holding_and_converts_it_to_its_quote_currency(tmp_path):
    path = bean_check(tmp_path, export.beancount_ledger(realrows.en1_history()))
    query = ("SELECT currency, sum(number(value(position))), sum(number(convert(position, 'USD')))"
             " WHERE account ~ 'Securities' AND currency = 'US21037T1097' GROUP BY currency")
    result = subprocess.run([str(BIN / "bean-query"), "-f", "csv", str(path), query], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    row = result.stdout.strip().splitlines()[-1].split(",")
    # 4 shares at 244 USD: DEGIRO's Local value 976.00 USD and Value EUR 844.00 (en-1-transactions.csv:2).
    assert (Decimal(row[1]), Decimal(row[2])) == (Decimal("844.00"), Decimal("976.00"))


@pytest.mark.parametrize("since, until", [
    (dt.date(2026, 1, 1), None),               # opens with the lots of 2025
    (dt.date(2026, 7, 2), dt.date(2026, 7, 3)),  # opens between two sales of one lot
    (None, dt.date(2026, 7, 1)),
])
def test_a_ledger_of_part_of_the_history_opens_with_its_lots_and_passes_bean_check(tmp_path, since, until):
    history = real_account_with_sales()
    text = export.beancount_ledger(history, since=since, until=until)
    bean_check(tmp_path, text)
    expected, _ = trevani_gains(history, since=since, until=until)
    assert expected  # the part has sales
    booked = ledger_gains(text)
    assert [(d, i, g) for d, i, g, _ in booked] == expected
    assert [g for *_, g, _ in booked] == [o for *_, o in booked]
    if since is not None:
        assert f'{since.isoformat()} * "DEGIRO" "Positions and cash on {since.isoformat()}' in text
        assert not any(line[:10] < since.isoformat() for line in text.splitlines() if " * " in line)
    # The same sales as in the whole ledger, to the cent.
    whole = [(d, i, g) for d, i, g, _ in ledger_gains(export.beancount_ledger(history))]
    assert [(d, i, g) for d, i, g, _ in booked] == [s for s in whole if s in expected]


def test_the_gains_of_a_part_take_their_costs_from_the_whole_history():
    history = gains_history()
    whole, _ = trevani_gains(history)
    part, gains = trevani_gains(history, since=dt.date(2022, 1, 1))
    assert part == whole[1:] and dict(gains.by_year) == {2022: 38.75}


def test_counter_accounts_are_configurable_and_checked(tmp_path):
    history = sample_history()
    text = export.beancount_ledger(history, account_prefix="Assets:Broker", deposits_account="Assets:Bank:Giro",
                                   income_account="Income:Investing", expenses_account="Expenses:Investing")
    bean_check(tmp_path, text)
    for account in ("Assets:Bank:Giro", "Income:Investing:Gains", "Income:Investing:Dividends",
                    "Expenses:Investing:Taxes", "Assets:Broker:Cash:EUR"):
        assert f" open {account}" in text
    for bad in ({"income_account": "Expenses:X"}, {"expenses_account": "Expenses:X\n2020-01-01 open Y"},
                {"deposits_account": "Bank"}, {"account_prefix": "Assets:D\n"}):
        with pytest.raises(ValueError, match="must be a beancount account"):
            export.beancount_ledger(history, **bad)


def test_texts_from_degiro_cannot_add_a_directive(tmp_path):
    history = sample_history()
    hostile = 'x" \n2020-01-01 open Assets:Injected\n"'
    rows = tuple(dataclasses.replace(m, description=hostile) if m.id == 142 else m for m in history.cash_movements)
    trades = tuple(dataclasses.replace(t, name=hostile) for t in history.trades)
    text = export.beancount_ledger(dataclasses.replace(history, cash_movements=rows, trades=trades))
    bean_check(tmp_path, text)
    entries, _ = load(text)
    assert not any(getattr(e, "account", "") == "Assets:Injected" for e in entries)


def test_a_zero_quantity_trade_is_no_lot_and_the_export_says_which():
    history = sample_history()
    trades = (dataclasses.replace(history.trades[0], quantity=0.0), *history.trades[1:])
    with pytest.raises(ValueError, match="transaction 1 has no shares"):
        export.beancount_ledger(dataclasses.replace(history, trades=trades))


@pytest.mark.parametrize("name, base", [("fr-1-account.csv", "CHF"), ("nl-1-account.csv", "EUR"),
                                        ("es-2-account.csv", "EUR")])
def test_a_ledger_of_a_real_statement_ends_on_degiros_balance_in_every_currency(tmp_path, name, base):
    history = realrows.statement_history(name, base)
    text = export.beancount_ledger(history)
    bean_check(tmp_path, text)
    entries, _ = load(text)
    cash = defaultdict(Decimal)
    for entry in entries:
        if isinstance(entry, bean_data.Transaction):
            for p in entry.postings:
                if p.account.startswith("Assets:DEGIRO:Cash:"):
                    cash[p.units.currency] += p.units.number
    final = {c: Decimal(repr(v)) for c, v in realrows.last_balances(history.cash_movements).items()}
    assert {c: v for c, v in cash.items() if v or c in final} == final


def london_round_trip():
    """An EUR account buys and sells a London share priced in pence: DEGIRO
    books its cash in GBP (booking.md section 2: "Sell 4 AVIVA@496 GBX" +19.84
    GBP), AutoFX converts the GBP, its rate on the GBP leg."""
    aviva = dict(product_id=77, isin="GB00BPQY8M80", symbol="AV.", yahoo_symbol="AV.L", name="AVIVA",
                 product_type="STOCK", currency="GBX", venue="XLON", transaction_type=0, order_id=None)
    buy_day, sell_day = dt.datetime(2025, 3, 3, 10, tzinfo=CET), dt.datetime(2025, 9, 1, 10, tzinfo=CET)
    trades = (
        # 4 x 496 GBX = 19.84 GBP = 23.10 EUR; fee 2.00 + AutoFX 0.06.
        Trade(id=1, date=buy_day, side="BUY", quantity=4.0, price=496.0, fx_rate=0.8589, total=-1984.0,
              total_base=-23.10, fee_base=-2.0, autofx_fee_base=-0.06, total_with_fees_base=-25.16, **aviva),
        # 4 x 520 GBX = 20.80 GBP = 24.00 EUR; fee 2.00 + AutoFX 0.06.
        Trade(id=2, date=sell_day, side="SELL", quantity=4.0, price=520.0, fx_rate=0.8667, total=2080.0,
              total_base=24.00, fee_base=-2.0, autofx_fee_base=-0.06, total_with_fees_base=21.94, **aviva),
    )
    i = iter(range(1, 100))

    def row(when, text, currency, amount, order, rate=None):
        return _row(next(i), when, text, currency, amount, isin=aviva["isin"], pid=77, order=order, rate=rate)

    rows = (
        _row(next(i), buy_day - dt.timedelta(days=1), "flatex Deposit", "EUR", 100.0),
        row(buy_day, "Buy 4 AVIVA@496 GBX (GB00BPQY8M80)", "GBP", -19.84, "b"),
        row(buy_day, "DEGIRO Transaction and/or third party fees", "EUR", -2.00, "b"),
        row(buy_day, "FX Credit", "GBP", 19.84, "b", rate=0.8567),
        row(buy_day, "FX Debit", "EUR", -23.16, "b"),
        row(sell_day, "Sell 4 AVIVA@520 GBX (GB00BPQY8M80)", "GBP", 20.80, "s"),
        row(sell_day, "DEGIRO Transaction and/or third party fees", "EUR", -2.00, "s"),
        row(sell_day, "FX Debit", "GBP", -20.80, "s", rate=0.8688),
        row(sell_day, "FX Credit", "EUR", 23.94, "s"),
    )
    return History("EUR", dt.date(2025, 3, 1), dt.date(2025, 9, 30), trades, rows)


def test_a_london_share_in_pence_books_its_cash_in_pounds(tmp_path):
    history = london_round_trip()
    text = export.beancount_ledger(history)
    bean_check(tmp_path, text)
    # Cost 23.10 + 2.00 + 0.06 = 25.16; net proceeds 24.00 - 2.00 - 0.06 = 21.94.
    assert [(d, i, g) for d, i, g, _ in ledger_gains(text)] == [
        (dt.date(2025, 9, 1), "GB00BPQY8M80", Decimal("21.94") - Decimal("25.16"))]
    assert trevani_gains(history)[0] == [(dt.date(2025, 9, 1), "GB00BPQY8M80", Decimal("-3.22"))]
    assert "2025-03-03 price AV.L  496 GBX" in text and "2025-03-03 price GBX  0.01 GBP" in text
    assert "  Assets:DEGIRO:Cash:GBP  -19.84 GBP @@ 23.16 EUR" in text
    # 100 - 25.16 + 21.94; no pounds left.
    assert "2025-10-01 balance Assets:DEGIRO:Cash:EUR  96.78 EUR" in text
    assert "2025-10-01 balance Assets:DEGIRO:Cash:GBP  0.00 GBP" in text


def test_bean_query_gives_the_years_gains_computed_by_hand(tmp_path):
    path = bean_check(tmp_path, export.beancount_ledger(real_account_with_sales()))
    query = "SELECT year, sum(number) WHERE account ~ 'Gains' GROUP BY year"
    result = subprocess.run([str(BIN / "bean-query"), "-f", "csv", str(path), query], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    year, total = result.stdout.strip().splitlines()[-1].split(",")
    assert (int(year), -Decimal(total)) == (2026, sum(gain for *_, gain in REAL_GAINS))
