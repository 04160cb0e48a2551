"""trevani.tax against the tax authorities' worked examples (and the
examples built from the statute where no authority printed one), each fed
as a DEGIRO history in the case's currency; every figure compared at the
precision the source prints it."""

import datetime as dt
from decimal import Decimal

import pytest

from tax_cases import day, example_history, examples, history, movement, trade
from trevani.tax import capital_gains
from trevani.tax.be import tob
from trevani.tax.nl import box3

EXAMPLES = examples()
needs_examples = pytest.mark.skipif(not EXAMPLES, reason="../shared/TAX-EXAMPLES.json is absent")


def near(actual, expected, tolerance):
    """Whether ``actual`` rounds to the printed ``expected`` within the source's tolerance."""
    places = Decimal(1) if tolerance >= 1 else Decimal("0.01")
    return abs(actual.quantize(places, rounding="ROUND_HALF_UP") - Decimal(str(expected))) <= Decimal(str(tolerance))


def check(actual, expected, tolerance=0.005):
    assert near(actual, expected, tolerance), f"{actual} is not {expected} (within {tolerance})"


def cut(case_history, until):
    """The same history read only up to ``until``."""
    return history([t for t in case_history.trades if t.date.date() <= until], base=case_history.base_currency,
                   until=day(until) if isinstance(until, str) else until)


def holding(report):
    [only] = report.holdings
    return only


# ---------------------------------------------------------------- the United Kingdom


def uk_hs284_ex3(case):
    expected, tol = case["expected"], case["expected"]["tolerance"]
    h = example_history(case)
    after_buys = holding(capital_gains(cut(h, day("2019-09-01")), "GB", 2019))
    assert after_buys.quantity == expected["pool_after_buys"]["quantity"]
    check(after_buys.cost, expected["pool_after_buys"]["cost"], tol)
    report = capital_gains(h, "GB", 2024)
    for disposal, printed in zip(report.disposals, expected["disposals"], strict=True):
        assert [m.rule for m in disposal.matched] == ["s104"]
        assert disposal.quantity == printed["quantity"]
        check(disposal.proceeds, printed["proceeds"], tol)
        check(disposal.selling_costs, printed["disposal_costs"], tol)
        check(disposal.acquisition_cost, printed["allowable_cost"], tol)
        check(disposal.gain, printed["gain"], tol)
    for after, printed in zip(("2024-05-01", "2025-02-01"), expected["pool_after"], strict=True):
        pool = holding(capital_gains(cut(h, day(after)), "GB", 2024))
        assert pool.quantity == printed["quantity"]
        check(pool.cost, printed["cost"], tol)
    assert report.net_gain == report.total_gains  # no loss
    check(report.net_gain, 629, tol)


def uk_cg51560_ex1(case, buy_back="2011-07-31"):
    # HMRC gives no amounts: the holding is bought earlier at any price.
    h = history([
        trade(1, "2011-01-04", "GB0000000001", "BUY", 1000, 1000.0, base="GBP"),
        trade(2, "2011-07-01", "GB0000000001", "SELL", 1000, 1200.0, base="GBP"),
        trade(3, buy_back, "GB0000000001", "BUY", 1000, 1100.0, base="GBP"),
    ])
    [disposal] = capital_gains(h, "GB", 2011).disposals
    matched = {m.rule: m.quantity for m in disposal.matched}
    expected = case["expected"]["matched_quantity"]
    return matched, expected, holding(capital_gains(h, "GB", 2011)).quantity


def uk_cg51590_ex2(case):
    expected, tol = case["expected"], case["expected"]["tolerance"]
    h = example_history(case, isin="GB0000000002")
    before = holding(capital_gains(cut(h, day("2012-12-09")), "GB", 2012))
    assert before.quantity == expected["pool_before_sale"]["quantity"]
    check(before.cost, expected["pool_before_sale"]["cost"], tol)
    report = capital_gains(h, "GB", 2012)
    [disposal], [printed] = report.disposals, expected["disposals"]
    assert [(m.rule, m.quantity) for m in disposal.matched] == [("s104", 7500)]
    check(disposal.proceeds, printed["proceeds"], tol)
    check(disposal.acquisition_cost, printed["allowable_cost"], tol)
    check(disposal.gain, printed["gain"], tol)
    after = holding(report)
    assert after.quantity == expected["pool_after"]["quantity"]
    # HMRC prints £4,236: its own subtraction 6160 - 1925 gives £4,235, exactly.
    assert after.cost == Decimal(expected["pool_after"]["cost"]) == 4235


def uk_cg51590_ex3(case):
    # The 1979 shares enter at their 31 March 1982 value, which is the
    # example's figure (a DEGIRO history holds nothing that old).
    expected, tol = case["expected"], case["expected"]["tolerance"]
    h = example_history(case, isin="GB0000000003")
    before = holding(capital_gains(cut(h, day("2013-06-12")), "GB", 2013))
    assert before.quantity == expected["pool_before_sale"]["quantity"]
    check(before.cost, expected["pool_before_sale"]["cost"], tol)
    report = capital_gains(h, "GB", 2013)
    [disposal], [printed] = report.disposals, expected["disposals"]
    check(disposal.acquisition_cost, printed["allowable_cost"], tol)
    check(disposal.gain, printed["gain"], tol)
    assert holding(report).quantity == expected["pool_after"]["quantity"]
    check(holding(report).cost, expected["pool_after"]["cost"], tol)


# ---------------------------------------------------------------- the others


def fr_bofip_pmp(case):
    years = {"N": 2010, "N+2": 2012, "N+3": 2013, "N+7": 2017, "N+8": 2018, "N+9": 2019}
    h = example_history(case, years=years)
    expected, tol = case["expected"], case["expected"]["tolerance"]
    for year, printed, after in zip((2017, 2019), expected["disposals"], expected["holding_after"], strict=True):
        report = capital_gains(h if year == 2019 else cut(h, dt.date(2017, 12, 31)), "FR", year)
        [disposal] = report.disposals
        assert disposal.quantity == printed["quantity"]
        check(disposal.acquisition_cost / disposal.quantity, printed["pmp"], tol)
        check(disposal.acquisition_cost, printed["allowable_cost"], tol)
        check(disposal.gain, printed["gain"], tol)
        left = holding(report)
        assert left.quantity == after["quantity"]
        check(left.cost, after["cost"], tol)
        check(left.cost / left.quantity, after["pmp"], tol)


def es_two_months(case):
    report = capital_gains(example_history(case), "ES", 2024)
    first, second = report.disposals
    printed = case["expected"]["disposals"]
    check(first.gain, printed[0]["result"])
    check(first.disallowed_loss, printed[0]["deferred"])
    assert "2024-07-20" in first.disallowed_to
    check(second.gain, printed[1]["result"])
    check(second.released_loss, printed[1]["deferred_loss_released"])
    year = case["expected"]["year_2024"]
    check(report.total_gains, year["gains"])
    check(report.total_losses, year["losses_integrated"])
    check(report.net_gain, year["net"])


def ie_revenue(case):
    # DEGIRO books totals: the euro values of the IR£ totals (IR£200 for the
    # 100 shares, IR£150 for the 50 sold, at 0.787564), not 50 x €3.81.
    h = history([
        trade(1, "1997-01-01", "IE0000000001", "BUY", 100, 253.95),
        trade(2, "1999-01-01", "IE0000000001", "SELL", 50, 190.46),
    ])
    [disposal] = capital_gains(h, "IE", 1999).disposals
    [printed], tol = case["expected"]["disposals"], case["expected"]["tolerance"]
    assert [m.rule for m in disposal.matched] == ["fifo"]
    check(disposal.proceeds, printed["proceeds"], tol)
    check(disposal.acquisition_cost, printed["allowable_cost"], tol)
    check(disposal.gain, printed["gain"], tol)


def de_vorabpauschale(case):
    etf1, etf2, etf3 = "DE000ETF0001", "DE000ETF0002", "DE000ETF0003"
    h = history([
        trade(1, "2023-12-15", etf1, "BUY", 100, 9500.0, product_type="ETF"),
        trade(2, "2023-12-15", etf3, "BUY", 100, 9900.0, product_type="ETF"),
        trade(3, "2024-04-10", etf2, "BUY", 100, 10200.0, product_type="ETF"),
    ], until=dt.date(2025, 12, 31))
    prices = {}
    for isin, first, last in ((etf1, 100.0, 110.0), (etf2, 100.0, 110.0), (etf3, 100.0, 101.0)):
        prices[isin, dt.date(2024, 1, 2)] = first
        prices[isin, dt.date(2024, 12, 30)] = last
    equity = dict.fromkeys((etf1, etf2, etf3), "equity")
    # Received on 2 January 2025: in the figures of 2025.
    report = capital_gains(h, "DE", 2025, prices=prices, fund_types=equity)
    expected, tol = case["expected"], case["expected"]["tolerance"]
    figures = report.figures
    check(figures[f"{etf1} basisertrag"], expected["ETF1"]["basisertrag"], tol)
    check(figures[f"{etf1} vorabpauschale"], expected["ETF1"]["vorabpauschale"], tol)
    check(figures[f"{etf1} teilfreistellung"], expected["ETF1"]["teilfreistellung"], tol)
    check(figures[f"{etf1} steuerpflichtig"], expected["ETF1"]["taxable"], tol)
    check(figures[f"{etf2} vorabpauschale"], expected["ETF2"]["vorabpauschale"], tol)
    check(figures[f"{etf2} steuerpflichtig"], expected["ETF2"]["taxable"], tol)
    check(figures[f"{etf3} basisertrag"], expected["ETF3"]["basisertrag"], tol)
    check(figures[f"{etf3} vorabpauschale"], expected["ETF3"]["vorabpauschale"], tol)
    check(figures[f"{etf3} steuerpflichtig"], expected["ETF3"]["taxable"], tol)
    # The three together (112.21 + 84.16 + 70.00) stay inside the €1,000 allowance.
    check(report.allowance, 266.37, tol)
    assert report.taxable == 0 and report.tax == 0
    # Without the prices the Vorabpauschale, hence the taxable amount, is not computed.
    bare = capital_gains(h, "DE", 2025, fund_types=equity)
    assert bare.taxable is None and any("Vorabpauschale" in note and etf1 in note for note in bare.notes)


def be_reference_value(case):
    h = example_history(case)
    prices = {("A", dt.date(2025, 12, 31)): 300, ("B", dt.date(2025, 12, 31)): 280}
    report = capital_gains(h, "BE", 2027, prices=prices)
    by_isin = {d.isin: d for d in report.disposals}
    expected = {row["instrument"]: row for row in case["expected"]["disposals"]}
    check(by_isin["A"].gain, expected["A"]["taxable_gain"])
    check(by_isin["B"].details["gain_with_reference_value"], expected["B"]["taxable_gain_with_reference_value"])
    # The purchase price in the history proves a higher cost: it is used.
    check(by_isin["B"].gain, expected["B"]["taxable_gain_with_proven_cost"])
    check(report.net_gain, 70)
    assert (report.allowance, report.taxable, report.tax) == (70, 0, 0)  # inside the €10,000
    # Without the values of 31-12-2025, no taxable amount.
    assert capital_gains(h, "BE", 2027).taxable is None


def be_tob(case):
    classes = ["reduced", "share", "accumulating-fund"]
    values = [Decimal(str(event["total"])) for event in case["inputs"]]
    expected = case["expected"]["tob"]
    assert [tob(value, cls, 2026) for value, cls in zip(values, classes, strict=True)] == [
        Decimal(str(x)) for x in expected]
    # Below its cap each is the plain rate: the example's uncapped figures.
    for value, cls, uncapped in zip(values, classes, case["expected"]["uncapped"], strict=True):
        assert tob(value / 1000, cls, 2026) * 1000 == Decimal(str(uncapped))


def nl_box3(case):
    # Savings cannot be in a DEGIRO history: the rule's core, fed the example's figures.
    result = box3(2023, savings=Decimal(150000))
    expected = case["expected"]
    assert result.voordeel == expected["forfaitair_voordeel"]  # 855.60, rounded down
    assert result.prefers_actual(Decimal(expected["variant_1_actual"])) is expected["variant_1_file_actual"]
    assert result.prefers_actual(Decimal(expected["variant_2_actual"])) is expected["variant_2_file_actual"]


def at_moving_average(case):
    h = example_history(case)
    expected = case["expected"]
    after_buys = holding(capital_gains(cut(h, day("2025-02-10")), "AT", 2025))
    check(after_buys.cost / after_buys.quantity, expected["average_after_buys"])
    report = capital_gains(h, "AT", 2025)
    [disposal], [printed] = report.disposals, expected["disposals"]
    check(disposal.proceeds, printed["proceeds"])
    check(disposal.cost, printed["allowable_cost"])  # no fee on either side
    check(disposal.gain, printed["gain"])
    check(report.tax, printed["kest_27_5"])
    for after, printed_after in zip(("2025-03-10", "2025-04-10"), expected["average_after"], strict=True):
        left = holding(capital_gains(cut(h, day(after)), "AT", 2025))
        assert left.quantity == printed_after["quantity"]
        check(left.cost / left.quantity, printed_after["average"])


def pt_fifo(case):
    report = capital_gains(example_history(case), "PT", 2025)
    [disposal], [printed] = report.disposals, case["expected"]["disposals"]
    assert [(m.rule, m.quantity) for m in disposal.matched] == [("fifo", 10), ("fifo", 5)]
    check(disposal.proceeds, printed["proceeds"])
    check(disposal.acquisition_cost - disposal.buying_costs, printed["acquisition_value"])
    check(disposal.buying_costs + disposal.selling_costs, printed["expenses"])
    check(disposal.gain, printed["gain"])
    check(report.tax, printed["tax_28pct"])


def it_categories(case):
    names = {"share S1": ("IT0000000001", "STOCK"), "UCITS ETF E1": ("IE0000000001", "ETF"),
             "share S2": ("IT0000000002", "STOCK")}
    trades = []
    for seq, event in enumerate(case["inputs"], start=1):
        isin, product_type = names[event["instrument"]]
        trades.append(trade(seq, event["date"], isin, event["type"].upper(), event["quantity"],
                            event["quantity"] * event["price"], product_type=product_type))
    h = history(trades)
    expected = case["expected"]
    first = capital_gains(cut(h, dt.date(2024, 12, 31)), "IT", 2024)
    check(first.figures["redditi diversi"], expected["2024"]["redditi_diversi"])
    assert first.figures["loss usable until"] == expected["2024"]["carry_forward_until"]
    assert first.tax == 0
    second = capital_gains(h, "IT", 2025)
    check(second.figures["redditi di capitale"], expected["2025"]["etf_gain_redditi_di_capitale"])
    check(second.figures["redditi diversi"], expected["2025"]["share_gain"])
    check(-second.figures["losses used"], expected["2025"]["offset_by_2024_loss"])
    # The ETF's gain absorbs no loss: its 26 % is all the tax; the shares' is 0.
    check(second.tax, expected["2025"]["tax_on_etf_26pct"] + expected["2025"]["tax_on_shares"])


def pl_nbp(case):
    rates = {(day(e["date"]), e["currency"]): e["fx_rate"] for e in case["inputs"] if e["type"] == "fx_reference"}
    # DEGIRO converts at its own rate (4.2 here, to be ignored) and charges
    # its fee in the account's złoty: the example's 1 USD at the NBP rate.
    h = history([
        trade(1, "2025-03-03", "US0000000001", "BUY", 10, 1000.0, base="PLN", currency="USD",
              total_base=4200.0, fx_rate=0.238, fee=4.00),
        trade(2, "2025-09-15", "US0000000001", "SELL", 10, 1200.0, base="PLN", currency="USD",
              total_base=5040.0, fx_rate=0.238, fee=3.60),
    ], base="PLN")
    report = capital_gains(h, "PL", 2025, rates=rates)
    expected, tol = case["expected"], case["expected"]["tolerance"]
    check(report.figures["revenue"], expected["revenue_pln"], tol)
    check(report.figures["costs"], expected["cost_pln"], tol)
    check(report.net_gain, expected["income_pln"], tol)
    assert report.taxable == expected["tax_base_rounded"]
    assert report.tax == expected["tax_pln"]  # 59.28 rounded to full złoty


CHECKS = {
    "UK-HS284-EX3-S104": uk_hs284_ex3,
    "UK-CG51560-EX1": None,  # test_uk_thirty_day_window below
    "UK-CG51590-EX2-RIGHTS": uk_cg51590_ex2,
    "UK-CG51590-EX3-REBASING": uk_cg51590_ex3,
    "FR-BOFIP-PMP-50": fr_bofip_pmp,
    "ES-2MONTH-DERIVED": es_two_months,
    "IE-REVENUE-SIMPLE-EUR": ie_revenue,
    "DE-VAP-DERIVED-2024": de_vorabpauschale,
    "BE-BNPPF-REFERENCE-VALUE": be_reference_value,
    "BE-TOB-DERIVED": be_tob,
    "NL-BD-BOX3-2023-SAVINGS": nl_box3,
    "AT-MOVING-AVERAGE-DERIVED": at_moving_average,
    "PT-FIFO-DERIVED": pt_fifo,
    "IT-ETF-CATEGORY-DERIVED": it_categories,
    "PL-NBP-DERIVED": pl_nbp,
}


@needs_examples
def test_every_example_has_a_check():
    assert set(EXAMPLES) == set(CHECKS)


@needs_examples
@pytest.mark.parametrize("case_id", [
    "UK-HS284-EX3-S104",
    pytest.param("UK-CG51590-EX2-RIGHTS", id="UK-CG51590-EX2-RIGHTS (pool after: 4235, HMRC prints 4236)"),
    pytest.param("UK-CG51590-EX3-REBASING", id="UK-CG51590-EX3-REBASING (1982 value fed as the cost)"),
    "FR-BOFIP-PMP-50",
    "ES-2MONTH-DERIVED",
    pytest.param("IE-REVENUE-SIMPLE-EUR", id="IE-REVENUE-SIMPLE-EUR (totals, not unit prices)"),
    "DE-VAP-DERIVED-2024",
    "BE-BNPPF-REFERENCE-VALUE",
    pytest.param("BE-TOB-DERIVED", id="BE-TOB-DERIVED (the rule's function)"),
    pytest.param("NL-BD-BOX3-2023-SAVINGS", id="NL-BD-BOX3-2023-SAVINGS (savings: the rule's function)"),
    "AT-MOVING-AVERAGE-DERIVED",
    "PT-FIFO-DERIVED",
    "IT-ETF-CATEGORY-DERIVED",
    "PL-NBP-DERIVED",
])
def test_worked_example(case_id):
    CHECKS[case_id](EXAMPLES[case_id])


@needs_examples
@pytest.mark.parametrize("buy_back, thirty_day, pool", [
    ("2011-07-31", 1000, 0),  # day 30: in the window (CG51560 example 1)
    ("2011-08-01", 0, 1000),  # day 31: out of it, the pool's (CG51560 example 3)
], ids=["day-30", "day-31"])
def test_uk_thirty_day_window(buy_back, thirty_day, pool):
    case = EXAMPLES["UK-CG51560-EX1"]
    matched, expected, left = uk_cg51560_ex1(case, buy_back)
    assert matched.get("30-day", 0) == thirty_day and matched.get("s104", 0) == pool
    if buy_back == "2011-07-31":
        assert (thirty_day, pool) == (expected["thirty_day"], expected["section_104"])
    assert left == case["expected"]["pool_quantity_after"]
