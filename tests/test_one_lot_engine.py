"""The realised gains, the beancount ledger and the first-in-first-out
countries' tax figures stand on one lot engine and one reading of a trade's
costs: sale by sale they give the same proceeds, cost and gain, on the
stand-in's sample account read through the real connector and on DEGIRO's
real booking shapes (../shared/realdata). The engine's cent sharing is
checked against exact fractions."""

import dataclasses
import datetime as dt
import itertools
from decimal import Decimal
from fractions import Fraction

import pytest

import real_shapes
from tax_cases import history as tax_history
from tax_cases import movement as tax_movement
from tax_cases import trade as tax_trade
from test_beancount_ledger import REAL_GAINS, ledger_gains, real_account_with_sales
from test_export_integration import no_waiting, read_account  # noqa: F401 (the fixture is used)
from trevani import export
from trevani.lots import CENT, Book, Lot
from trevani.tax import capital_gains

# The first-in-first-out countries whose rule, on an account in euros with
# no prices given, is plain FIFO: their disposals are the gains' sales.
FIFO_COUNTRIES = ("PT", "ES", "DE", "BE")


@pytest.fixture(scope="module")
def standin_sample():
    history, _ = read_account("en")
    return history


def _money(value):
    return None if value is None else Decimal(repr(value))


def gains_rows(history):
    """(date, isin, quantity, proceeds, cost with every fee, gain) per sale of trevani gains."""
    gains = export.realised_gains(history)
    rows = []
    for sale in gains.sales:
        assert sale.gain_base is not None, sale  # every sale of these accounts has a known cost
        rows.append((sale.date, sale.isin, Decimal(repr(sale.quantity)), _money(sale.proceeds_base),
                     _money(sale.cost_base) + _money(sale.fees_base), _money(sale.gain_base)))
    return rows, gains


def tax_rows(history, country, years):
    rows, totals = [], {}
    for year in years:
        report = capital_gains(history, country, year)
        totals[year] = report.net_gain
        rows += [(d.date, d.isin, d.quantity, d.proceeds, d.cost, d.gain) for d in report.disposals]
    return rows, totals


# The stand-in's sample account; en-1 as DEGIRO booked it with sales in its
# shapes; the hand-built history in DEGIRO's shapes (partial fills, London in
# pence booked in pounds, a split of two legs).
HISTORIES = {"standin-sample": None, "real-en1-with-sales": real_account_with_sales,
             "real-shapes": real_shapes.history}


@pytest.fixture(params=HISTORIES, ids=HISTORIES.keys())
def history(request):
    make = HISTORIES[request.param]
    return request.getfixturevalue("standin_sample") if make is None else make()


@pytest.mark.parametrize("country", FIFO_COUNTRIES)
def test_the_fifo_countries_disposals_are_trevani_gains_and_the_ledgers_sale_by_sale(history, country):
    expected, gains = gains_rows(history)
    assert expected, "the account sells"
    years = sorted({row[0].year for row in expected})
    disposals, totals = tax_rows(history, country, years)
    assert disposals == expected
    assert {year: float(total) for year, total in totals.items()} == dict(gains.by_year)
    # beancount's own booking of the ledger: the same gains to the cent.
    ledger = [(day, isin, stated) for day, isin, stated, _ in ledger_gains(export.beancount_ledger(history))]
    assert ledger == [(day, isin, gain) for day, isin, *_, gain in disposals]


def test_on_the_real_shapes_the_tax_figures_are_the_gains_computed_by_hand():
    # REAL_GAINS: from DEGIRO's own totals of en-1-transactions.csv, AutoFX fee included.
    history = real_account_with_sales()
    disposals, _ = tax_rows(history, "PT", [2026])
    assert [(day, isin, gain) for day, isin, *_, gain in disposals] == REAL_GAINS
    # The Constellation sale's cost: the buy's 844.00 + 2.00 fee + 2.11 AutoFX fee
    # (en-1-transactions.csv:2), and the sale's own 2.00 + 2.24.
    [constellation] = [d for d in capital_gains(history, "PT", 2026).disposals if d.isin == "US21037T1097"]
    assert (constellation.buying_costs, constellation.selling_costs) == (Decimal("4.11"), Decimal("4.24"))
    assert constellation.cost == Decimal("848.11") + Decimal("4.24")


@pytest.mark.parametrize("quantity, cost, costs, sales", [
    (3, "10.00", "0.00", [1, 1, 1]),  # 3.33, 3.34, 3.33: not 3 x 3.33 = 9.99
    (7, "1000.01", "4.99", [1, 2, 3, 1]),
    (10, "1095.64", "4.73", [5, 5]),
    (13, "0.05", "0.01", [1] * 13),
    (1000, "10004.90", "4.90", [1] * 300 + [700]),  # 10.0049 a share: each part's own rounding would drift
    (Decimal("2.5"), "99.99", "1.01", [Decimal("0.3"), Decimal("1.1"), Decimal("1.1")]),
])
def test_shares_to_the_cent_add_up_to_the_lot_and_every_run_of_them_stays_within_half_a_cent_of_exact(quantity, cost, costs, sales):
    quantity, cost, costs = Decimal(quantity), Decimal(cost), Decimal(costs)
    book = Book("fifo", unit=CENT)
    book.buy("X", Lot(dt.date(2024, 1, 2), quantity, cost - costs, costs, label="T1"))
    parts = [book.sell(dt.date(2024, 2, 1), "X", Decimal(q)) for q in sales]
    assert sum(p.cost for p in parts) == cost and sum(p.costs for p in parts) == costs
    assert all(p.cost == p.cost.quantize(CENT) and p.costs == p.costs.quantize(CENT) for p in parts)
    sold = list(itertools.accumulate(Fraction(q) for q in sales))
    for n, part in enumerate(parts):
        # The exact cost of the shares sold so far, against the cents taken so far.
        exact = Fraction(cost) * sold[n] / Fraction(quantity)
        taken = sum((p.cost for p in parts[:n + 1]), Decimal(0))
        assert abs(Fraction(taken) - exact) <= Fraction(1, 200), (n, taken, exact)
    assert book.quantity("X") == 0


def test_a_split_of_more_shares_than_the_history_holds_is_named_by_the_gains_and_the_tax_figures():
    # 10 held, but the split's old leg takes 15: 5 of the 60 new shares have no known cost.
    isin = "XX0000000001"
    h = tax_history([
        tax_trade(1, "2024-02-01", isin, "BUY", 10, 1000.0),
        tax_trade(2, "2024-05-02", isin, "SELL", 15, 1500.0, ttype=101),
        tax_trade(3, "2024-05-02", isin, "BUY", 60, 1500.0, ttype=101),
        tax_trade(4, "2024-09-02", isin, "SELL", 60, 1800.0),
    ])
    with pytest.warns(UserWarning, match="transaction 4 sells shares whose cost the history does not give"):
        [sale] = export.realised_gains(h).sales
    assert sale.gain_base is None
    report = capital_gains(h, "PT", 2024)
    [disposal] = report.disposals
    # 40 shares from the 10 bought (1000), 20 of no known cost, taken as 0 and said so.
    assert [(m.rule, m.quantity, m.cost) for m in disposal.matched] == [("fifo", 40, 1000), ("unmatched", 20, 0)]
    assert any("no acquisition for 5 of the shares the corporate action of 2024-05-02" in n for n in report.notes)
    assert any("no acquisition for 20 of the shares sold on 2024-09-02" in n for n in report.notes)


SALE_ROWS = {
    # The order's rows are the cash that left: the fee row and the tax row,
    # whatever DEGIRO's fee field of the fill says (here it holds both).
    "trade, fee and tax rows": ([(1100.0, "Sell 10 X@110 EUR"), (-3.0, "DEGIRO Transaction and/or third party fees"),
                                 (-0.5, "Spanish Transaction Tax")], Decimal("3.50")),
    # None of the fill's own rows: DEGIRO's fee field, and the tax row that is there.
    "tax row alone": ([(-0.5, "Spanish Transaction Tax")], Decimal("4.00")),
    "no rows": ([], Decimal("3.50")),
}


def test_a_foreign_sale_without_its_own_rows_keeps_degiros_autofx_fee():
    # A USD sale whose order the history holds only a tax row of: DEGIRO's fee
    # and AutoFX fee fields (en-1-transactions.csv's columns), and the tax.
    isin = "US0000000001"
    sale = dataclasses.replace(
        tax_trade(2, "2024-06-03", isin, "SELL", 10, 1200.0, currency="USD", total_base=1100.0, fee=2.0,
                  order_id="sale"), autofx_fee_base=-2.75)
    h = tax_history([tax_trade(1, "2024-01-15", isin, "BUY", 10, 1000.0, currency="USD", total_base=900.0), sale],
                    movements=[tax_movement(10, "2024-06-03", -0.5, "EUR", "Spanish Transaction Tax",
                                            order_id="sale")])
    [gain] = export.realised_gains(h).sales
    [disposal] = capital_gains(h, "PT", 2024).disposals
    assert _money(gain.fees_base) == disposal.selling_costs == Decimal("5.25")
    assert disposal.gain == Decimal("1100") - Decimal("5.25") - 900


@pytest.mark.parametrize("rows, costs", SALE_ROWS.values(), ids=SALE_ROWS.keys())
def test_a_sales_costs_are_read_once_for_the_gains_and_the_tax_figures(rows, costs):
    isin = "ES0000000001"
    h = tax_history([
        tax_trade(1, "2024-01-15", isin, "BUY", 10, 1000.0),
        tax_trade(2, "2024-06-03", isin, "SELL", 10, 1100.0, fee=3.5, order_id="sale"),
    ], movements=[tax_movement(10 + n, "2024-06-03", amount, "EUR", text, order_id="sale")
                  for n, (amount, text) in enumerate(rows)])
    [sale] = export.realised_gains(h).sales
    assert _money(sale.fees_base) == costs and _money(sale.gain_base) == 100 - costs
    for country in FIFO_COUNTRIES:
        [disposal] = capital_gains(h, country, 2024).disposals
        assert (disposal.selling_costs, disposal.gain) == (costs, 100 - costs), country


@pytest.mark.parametrize("country", ["FR", "ES", "IE", "DE", "BE", "IT", "PT", "AT"])
def test_a_foreign_shares_split_as_degiro_books_it_changes_quantities_not_cost(country):
    # DEGIRO books a split's two legs in the share's currency only, no base value,
    # no rate (booking.md section 4: "STOCK SPLIT: Verkoop 1 @ 891,29 USD").
    isin = "US0000000001"
    h = tax_history([
        tax_trade(1, "2024-02-01", isin, "BUY", 10, 1000.0, currency="USD", total_base=900.0),
        tax_trade(2, "2024-05-02", isin, "SELL", 10, 1200.0, currency="USD", ttype=101),
        tax_trade(3, "2024-05-02", isin, "BUY", 40, 1200.0, currency="USD", ttype=101),
        tax_trade(4, "2024-09-02", isin, "SELL", 20, 700.0, currency="USD", total_base=630.0),
    ])
    [sale] = export.realised_gains(h).sales
    [disposal] = capital_gains(h, country, 2024).disposals
    # Half of the 40 shares: half of the 900.00 they cost.
    assert (disposal.quantity, disposal.cost, disposal.gain) == (20, 450, 180)
    assert (_money(sale.cost_base), _money(sale.gain_base)) == (450, 180)


@pytest.mark.parametrize("method", ["fifo", "average"])
def test_a_reorganisation_that_gives_no_shares_takes_the_lots_and_adds_none(method):
    # A reverse split of 4 shares into less than one new share: DEGIRO books the
    # new leg as a buy of 0 and pays the fraction in cash.
    from trevani.lots import Book, Lot
    day = dt.date(2021, 8, 2)
    book = Book(method, unit=Decimal("0.01"))
    book.buy("OLD", Lot(dt.date(2021, 1, 4), Decimal(4), Decimal("100.00"), Decimal("2.00")))
    takens, added = book.reorganise(day, [("OLD", Decimal(4))], [("NEW", Decimal(0), Decimal(0))])
    assert [t.quantity for t in takens] == [Decimal(4)] and takens[0].cost == Decimal("102.00")
    assert added == [] and book.quantity("OLD") == 0 and book.quantity("NEW") == 0
