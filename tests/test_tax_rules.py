"""The country rules where no authority printed an example: corporate
actions, transaction taxes, the identification windows, the loss pots and
the inputs a rule needs. Each expected figure is worked out by hand from
the rule as the statute words it."""

import datetime as dt
from decimal import Decimal

import pytest

from tax_cases import history, movement, trade
from trevani.tax import RateError, capital_gains

ISIN, NEW_ISIN = "XX0000000001", "XX0000000002"


def split_history(base, new_isin=ISIN):
    """10 bought for 1000, split 1:4 (DEGIRO's two legs of type 101 that
    cancel), 20 of the 40 sold for 700."""
    return history([
        trade(1, "2024-02-01", ISIN, "BUY", 10, 1000.0, base=base),
        trade(2, "2024-05-02", ISIN, "SELL", 10, 1200.0, base=base, ttype=101),
        trade(3, "2024-05-02", new_isin, "BUY", 40, 1200.0, base=base, ttype=101),
        trade(4, "2024-09-02", new_isin, "SELL", 20, 700.0, base=base),
    ], base=base)


def bonus_history(base):
    """100 bought for 1000, 10 bonus shares at price 0, all 110 sold for 1210."""
    return history([
        trade(1, "2024-02-01", ISIN, "BUY", 100, 1000.0, base=base),
        trade(2, "2024-05-02", ISIN, "BUY", 10, 0.0, base=base, ttype=101),
        trade(3, "2024-09-02", ISIN, "SELL", 110, 1210.0, base=base),
    ], base=base)


COUNTRY_CURRENCY = [("GB", "GBP"), ("FR", "EUR"), ("ES", "EUR"), ("IE", "EUR"), ("DE", "EUR"),
                    ("BE", "EUR"), ("IT", "EUR"), ("PT", "EUR"), ("AT", "EUR"), ("PL", "PLN")]


@pytest.mark.parametrize("country, base", COUNTRY_CURRENCY)
@pytest.mark.parametrize("new_isin", [ISIN, NEW_ISIN], ids=["split", "split-with-new-isin"])
def test_a_split_changes_quantities_not_cost(country, base, new_isin):
    year = 2024
    report = capital_gains(split_history(base, new_isin), country, year)
    [disposal] = report.disposals
    assert (disposal.isin, disposal.quantity, disposal.cost, disposal.gain) == (new_isin, 20, 500, 200)
    [left] = report.holdings
    assert (left.isin, left.quantity, left.cost) == (new_isin, 20, 500)


@pytest.mark.parametrize("country, base", COUNTRY_CURRENCY)
def test_bonus_shares_join_at_no_cost(country, base):
    report = capital_gains(bonus_history(base), country, 2024)
    [disposal] = report.disposals
    assert (disposal.quantity, disposal.cost, disposal.gain) == (110, 1000, 210)
    assert report.holdings == ()


@pytest.mark.parametrize("country, base, text", [
    ("GB", "GBP", "London/Dublin Stamp Duty"),
    ("BE", "EUR", "Taxe sur les Opérations Boursières belge (TOB)"),
    ("ES", "EUR", "Spanish Transaction Tax"),
])
def test_a_transaction_tax_booked_with_the_order_is_a_cost_of_the_trade(country, base, text):
    h = history([
        trade(1, "2026-02-02", ISIN, "BUY", 100, 10000.0, base=base, fee=3.0, order_id="o-1"),
        trade(2, "2026-06-01", ISIN, "SELL", 100, 11000.0, base=base, fee=3.0, order_id="o-2"),
    ], base=base, movements=[
        movement(10, "2026-02-02", -10000.0, base, "Buy 100 X@100", order_id="o-1"),
        movement(11, "2026-02-02", -3.0, base, "DEGIRO Transaction and/or third party fees", order_id="o-1"),
        movement(12, "2026-02-02", -50.0, base, text, order_id="o-1"),
        movement(13, "2026-06-01", -38.5, base, text, order_id="o-2"),
    ])
    report = capital_gains(h, country, 2026, prices={(ISIN, dt.date(2025, 12, 31)): 100})
    [disposal] = report.disposals
    assert disposal.buying_costs == Decimal("53.0")
    assert disposal.selling_costs == Decimal("41.5")
    assert disposal.gain == Decimal(11000 - 10000 - 53 - 41.5)
    if country == "BE":
        assert report.figures["tob_booked"] == Decimal("88.5")


def gb(trades, year=2024):
    return capital_gains(history(trades, base="GBP"), "GB", year)


def test_gb_a_days_trades_count_as_one_and_same_day_comes_before_thirty_days_and_the_pool():
    report = gb([
        trade(1, "2024-05-01", ISIN, "BUY", 100, 1000.0, base="GBP"),  # the pool: 10 a share
        trade(2, "2024-06-03", ISIN, "SELL", 60, 900.0, base="GBP"),
        trade(3, "2024-06-03", ISIN, "SELL", 40, 600.0, base="GBP"),  # one sale of 100 for 1500
        trade(4, "2024-06-03", ISIN, "BUY", 20, 280.0, base="GBP"),  # same day: 14 a share
        trade(5, "2024-06-03", ISIN, "BUY", 10, 150.0, base="GBP"),  # same day: 15 a share
        trade(6, "2024-06-20", ISIN, "BUY", 30, 360.0, base="GBP"),  # 30 days: 12 a share
        trade(7, "2024-07-10", ISIN, "BUY", 50, 650.0, base="GBP"),  # day 37: joins the pool
    ])
    [disposal] = report.disposals
    assert [(m.rule, m.quantity, m.cost) for m in disposal.matched] == [
        ("same-day", 30, 430), ("30-day", 30, 360), ("s104", 40, 400)]
    assert (disposal.proceeds, disposal.gain) == (1500, 310)
    # The pool keeps 60 of the first buy and the buy of day 37; never the matched ones.
    [pool] = report.holdings
    assert (pool.quantity, pool.cost) == (110, 600 + 650)


def test_gb_thirty_days_reach_into_the_next_tax_year_and_the_exempt_amount():
    report = gb([
        trade(1, "2023-05-01", ISIN, "BUY", 100, 1000.0, base="GBP"),
        trade(2, "2025-04-01", ISIN, "SELL", 100, 5000.0, base="GBP"),  # 2024-25
        trade(3, "2025-04-20", ISIN, "BUY", 100, 1500.0, base="GBP"),  # 2025-26, day 19
    ])
    [disposal] = report.disposals
    assert [(m.rule, m.quantity) for m in disposal.matched] == [("30-day", 100)]
    assert disposal.gain == 3500
    assert (report.allowance, report.taxable, report.tax) == (3000, 500, None)
    # The sale took the later buy: the pool keeps its 100, the later buy never joins it.
    [pool] = report.holdings
    assert (pool.quantity, pool.cost) == (100, 1000)
    assert {line.name: line.amount for line in report.form}["Gains in the year, before losses"] == 3500


def test_gb_a_sale_beyond_the_pool_takes_purchases_after_the_thirty_days_earliest_first():
    report = gb([
        trade(1, "2024-05-01", ISIN, "BUY", 10, 100.0, base="GBP"),
        trade(2, "2024-06-03", ISIN, "SELL", 30, 600.0, base="GBP"),  # 20 more than held
        trade(3, "2024-08-01", ISIN, "BUY", 15, 225.0, base="GBP"),
        trade(4, "2024-09-01", ISIN, "BUY", 15, 240.0, base="GBP"),
    ])
    [disposal] = report.disposals
    assert [(m.rule, m.quantity, m.cost) for m in disposal.matched] == [
        ("s104", 10, 100), ("later", 15, 225), ("later", 5, 80)]
    [pool] = report.holdings
    assert (pool.quantity, pool.cost) == (10, 160)  # what is left of the last buy


def test_ie_four_weeks_before_first_then_fifo_and_the_loss_restricted_to_the_shares_bought_back():
    h = history([
        trade(1, "2024-01-02", ISIN, "BUY", 100, 1000.0),  # 10 a share
        trade(2, "2024-03-01", ISIN, "BUY", 50, 750.0),  # 15 a share, 3 weeks before the sale
        trade(3, "2024-03-22", ISIN, "SELL", 100, 1200.0),  # 12 a share
        trade(4, "2024-04-10", ISIN, "BUY", 40, 440.0),  # 11 a share, 19 days after a loss
        trade(5, "2024-05-02", ISIN, "SELL", 50, 600.0),  # 22 days after the buy back
        trade(6, "2024-10-01", ISIN, "SELL", 40, 720.0),
    ])
    report = capital_gains(h, "IE", 2024)
    first, second, third = report.disposals
    assert [(m.rule, m.quantity, m.cost) for m in first.matched] == [("4-week", 50, 750), ("fifo", 50, 500)]
    assert first.gain == -50  # 1200 - 1250
    # 40 shares bought within four weeks after: 40/100 of the loss waits for a gain on them.
    assert first.disallowed_loss == -20 and "2024-04-10" in first.disallowed_to
    # The shares bought back within four weeks before it go first, with the
    # restricted loss, which their gain (40 x 12 - 440 = 40) absorbs.
    assert [(m.rule, m.quantity, m.cost) for m in second.matched] == [("4-week", 40, 440), ("fifo", 10, 100)]
    assert (second.gain, second.released_loss) == (60, -20)
    assert third.gain == 720 - 400
    assert report.net_gain == (-50 + 20) + (60 - 20) + 320


def test_es_only_the_part_of_a_loss_for_the_shares_bought_back_waits():
    h = history([
        trade(1, "2024-01-15", ISIN, "BUY", 100, 1000.0),
        trade(2, "2024-06-03", ISIN, "SELL", 100, 800.0),  # -200
        trade(3, "2024-06-20", ISIN, "BUY", 30, 240.0),
        trade(4, "2024-09-20", ISIN, "BUY", 30, 270.0),  # beyond two months: holds nothing
    ])
    [disposal] = capital_gains(h, "ES", 2024).disposals
    assert (disposal.gain, disposal.disallowed_loss) == (-200, -60)
    report = capital_gains(h, "ES", 2024)
    assert (report.total_losses, report.disallowed_losses) == (-140, -60)


def test_es_shares_holding_back_one_loss_hold_back_no_second():
    h = history([
        trade(1, "2024-01-15", ISIN, "BUY", 20, 200.0),
        trade(2, "2024-03-01", ISIN, "SELL", 10, 80.0),  # -20, held on the 10 still held
        trade(3, "2024-03-05", ISIN, "SELL", 5, 40.0),  # -10: the 5 left already hold one
    ])
    first, second = capital_gains(h, "ES", 2024).disposals
    assert first.disallowed_loss == -20
    # The 5 left were bought 2024-01-15, outside two months before 2024-03-05: nothing waits.
    assert second.disallowed_loss == 0


def test_de_share_losses_offset_only_share_gains():
    h = history([
        trade(1, "2024-01-10", "DE0000000001", "BUY", 10, 1100.0),
        trade(2, "2024-02-10", "IE0000000001", "BUY", 10, 1000.0, product_type="ETF"),
        trade(3, "2024-06-10", "DE0000000001", "SELL", 10, 1000.0),  # share loss -100
        trade(4, "2024-07-10", "IE0000000001", "SELL", 10, 3000.0, product_type="ETF"),  # fund +2000
    ], until=dt.date(2024, 12, 31))
    report = capital_gains(h, "DE", 2024, fund_types={"IE0000000001": "equity"})
    # 2000 less 30 % Teilfreistellung = 1400; the share loss stays in its pot; less the €1,000.
    assert (report.allowance, report.taxable) == (1000, 400)
    assert report.tax == Decimal("105.50000")
    assert any("share loss of 100.00" in note for note in report.notes)
    # Without the fund's type, no taxable amount.
    assert capital_gains(h, "DE", 2024).taxable is None


def test_de_a_vorabpauschale_already_taxed_comes_off_the_gain_on_sale():
    fund = "IE0000000009"
    h = history([
        trade(1, "2023-12-15", fund, "BUY", 100, 9500.0, product_type="ETF"),
        trade(2, "2025-03-03", fund, "SELL", 100, 11000.0, product_type="ETF"),
    ])
    prices = {(fund, dt.date(2024, 1, 2)): 100, (fund, dt.date(2024, 12, 30)): 110}
    [disposal] = capital_gains(h, "DE", 2025, prices=prices, fund_types={fund: "equity"}).disposals
    # 2024: 100 x 70 % x 2.29 % x 100 units = 160.30, taxed in 2025 and deducted on the sale.
    assert disposal.details["vorabpauschalen_deducted"] == Decimal("160.30")
    assert disposal.gain == Decimal("1339.70")


def test_it_an_etf_loss_offsets_share_gains_but_an_etf_gain_absorbs_no_loss():
    h = history([
        trade(1, "2024-01-10", "IE0000000001", "BUY", 10, 1000.0, product_type="ETF"),
        trade(2, "2024-01-10", "IT0000000001", "BUY", 10, 1000.0),
        trade(3, "2024-01-10", "IE0000000002", "BUY", 10, 1000.0, product_type="ETF"),
        trade(4, "2024-06-10", "IE0000000001", "SELL", 10, 900.0, product_type="ETF"),  # -100
        trade(5, "2024-06-10", "IT0000000001", "SELL", 10, 1150.0),  # +150
        trade(6, "2024-06-10", "IE0000000002", "SELL", 10, 1200.0, product_type="ETF"),  # +200
    ])
    report = capital_gains(h, "IT", 2024)
    assert report.figures["redditi diversi"] == 50
    assert report.figures["redditi di capitale"] == 200
    assert report.taxable == 250 and report.tax == Decimal("65.00")


def test_nl_box3_on_the_shares_held_on_1_january():
    h = history([trade(1, "2022-05-02", ISIN, "BUY", 1000, 120000.0)], until=dt.date(2023, 12, 31))
    report = capital_gains(h, "NL", 2023, prices={(ISIN, dt.date(2023, 1, 1)): 150})
    # 150000 x 6.17 % = 9255, x (150000 - 57000) / 150000 = 5738.10, rounded down; 32 %.
    assert report.figures["voordeel uit sparen en beleggen"] == 5738
    assert report.tax == Decimal("1836.16")
    assert capital_gains(h, "NL", 2023).taxable is None


def test_an_account_in_another_currency_without_rates_keeps_its_own_and_says_so():
    report = capital_gains(split_history("EUR"), "GB", 2024)
    assert report.currency == "EUR"
    assert (report.allowance, report.taxable, report.tax, report.form) == (None, None, None, ())
    assert any("not GBP" in note for note in report.notes)


def test_with_rates_an_account_in_another_currency_is_converted_trade_by_trade():
    rates = {(dt.date(2024, 2, 1), "EUR"): 0.85, (dt.date(2024, 5, 2), "EUR"): 0.9, (dt.date(2024, 9, 2), "EUR"): 0.80}
    [disposal] = capital_gains(split_history("EUR"), "GB", 2024, rates=rates).disposals
    assert (disposal.proceeds, disposal.cost) == (Decimal("560.00"), Decimal("425.00"))


def test_a_missing_rate_is_named():
    h = history([trade(1, "2025-03-03", ISIN, "BUY", 1, 10.0, base="PLN", currency="USD", total_base=40.0)],
                base="PLN")
    with pytest.raises(RateError, match="no USD rate for the last working day before 2025-03-03"):
        capital_gains(h, "PL", 2025, rates={})


@pytest.mark.parametrize("call, message", [
    (lambda h: capital_gains(h, "US", 2024), "capital gains for country 'US'"),
    (lambda h: capital_gains(h, "DE", 2024, fund_types={ISIN: "bonds"}), "unknown fund type 'bonds'"),
])
def test_what_is_not_computed_is_named(call, message):
    with pytest.raises((NotImplementedError, ValueError), match=message):
        call(split_history("EUR"))


def test_a_product_of_unknown_type_is_named_where_shares_and_funds_differ():
    # DEGIRO's CSV statements carry no product type: such a sale is neither a
    # share nor a fund, and the report says so instead of filing it silently.
    h = history([trade(1, "2024-01-10", "DE0000000001", "BUY", 10, 1000.0, product_type=None),
                 trade(2, "2024-06-10", "DE0000000001", "SELL", 10, 1200.0, product_type=None)],
                until=dt.date(2024, 12, 31))
    report = capital_gains(h, "DE", 2024)
    assert [d.category for d in report.disposals] == ["other"]
    assert any(note.startswith("DE0000000001: the history does not say whether it is a share or a fund")
               for note in report.notes)
    typed = capital_gains(history([trade(1, "2024-01-10", "DE0000000001", "BUY", 10, 1000.0),
                                   trade(2, "2024-06-10", "DE0000000001", "SELL", 10, 1200.0)],
                                  until=dt.date(2024, 12, 31)), "DE", 2024)
    assert not any("share or a fund" in note for note in typed.notes)
