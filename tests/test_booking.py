"""trevani.export._booking: the history turned once into trades with their
costs, paired conversions, income groups and cash, on DEGIRO's real booking
shapes (../shared/realdata) and on hand-built rows."""

import dataclasses
import datetime as dt
import zoneinfo
from decimal import Decimal

import pytest

import realrows
from test_tracker_exports import APPLE, at, movement, sample_history, trade
from trevani.export import _booking
from trevani.export._booking import CashEntry, Conversion, Income, TradeBooking, book
from trevani.history import History, Kind
from trevani.history.balances import BalanceMismatch


def placed(booking):
    """The movements each entry holds, by id()."""
    seen = []
    for entry in booking.entries:
        if isinstance(entry, TradeBooking):
            seen += [id(m) for m in entry.movements]
            if entry.conversion is not None:
                seen += [id(m) for m in entry.conversion.legs]
        elif isinstance(entry, Income):
            seen += [id(m) for m in entry.movements]
        elif isinstance(entry, Conversion):
            seen += [id(m) for m in entry.legs]
        elif isinstance(entry, CashEntry):
            seen.append(id(entry.movement))
    return seen


def test_the_real_en1_account_books_every_row_once_and_ends_on_degiros_balance():
    history = realrows.en1_history()
    booking = book(history, check=False)
    assert sorted(placed(booking)) == sorted(id(m) for m in history.cash_movements)
    # DEGIRO's balance after the last row of the statement (en-1-account.csv:2-4).
    assert booking.balances["EUR"] == Decimal("157.80")
    assert booking.balances["USD"] == 0
    # The AutoFX fee has no row in the statement; the transactions export
    # gives it (en-1-transactions.csv:2-3, column AutoFX Fee).
    fees = {t.key: (t.autofx_fee, t.order_fee, t.net_base) for t in booking.trades if t.currency == "USD"}
    assert fees == {"US21037T1097": (Decimal("2.11"), Decimal("2.00"), Decimal("848.11")),
                    "US92840M1027": (Decimal("2.47"), Decimal("2.00"), Decimal("992.14"))}
    # Each foreign buy's conversion: the rate from the USD leg, the EUR leg paired by order.
    conversion = next(t.conversion for t in booking.trades if t.key == "US21037T1097")
    assert (conversion.sold_currency, conversion.sold, conversion.bought_currency, conversion.bought,
            conversion.rate) == ("EUR", Decimal("846.11"), "USD", Decimal("976.00"), Decimal("1.1535"))


def test_the_real_income_conversion_pairs_without_order_and_takes_the_reversed_dividends():
    booking = book(realrows.en1_history(), check=False)
    (income,) = [g for g in booking.income if g.currency == "USD"]
    # Seven dividends and seven taxes, reversed and rebooked (en-1-account.csv:29-42): one net dividend.
    assert (income.dividend, income.tax, income.net) == (Decimal("4.62"), Decimal("-0.69"), Decimal("3.93"))
    assert income.conversion is not None
    assert (income.conversion.sold, income.conversion.bought, income.conversion.order_id) == (
        Decimal("3.93"), Decimal("3.40"), None)


def test_the_sample_history_books_to_the_sums_of_its_rows():
    history = sample_history()
    booking = book(history, check=False)
    sums = {}
    for m in history.cash_movements:
        sums[m.currency] = sums.get(m.currency, Decimal(0)) + Decimal(repr(m.amount))
    assert {c: v for c, v in booking.balances.items()} == sums
    assert sorted(placed(booking)) == sorted(id(m) for m in history.cash_movements)


def test_partial_fills_share_the_order_fee_to_the_cent():
    fills = (trade(1, at(2024, 1, 2), APPLE, "BUY", 1, 10.0, -10.0, -10.0, 0.0, currency="EUR", order_id="o"),
             trade(2, at(2024, 1, 2), APPLE, "BUY", 2, 10.0, -20.0, -20.0, 0.0, currency="EUR", order_id="o"))
    rows = (movement(1, at(2024, 1, 2), Kind.TRADE, -10.0, "EUR", APPLE, order="o"),
            movement(2, at(2024, 1, 2), Kind.TRADE, -20.0, "EUR", APPLE, order="o"),
            movement(3, at(2024, 1, 2), Kind.TRADE, -0.01, "EUR", APPLE, order="o"),
            movement(4, at(2024, 1, 2), Kind.TRADE, -2.00, "EUR", APPLE, order="o"))
    booking = book(History("EUR", dt.date(2024, 1, 1), dt.date(2024, 1, 3), fills, rows), check=False)
    assert [t.order_fee for t in booking.trades] == [Decimal("0.67"), Decimal("1.34")]
    assert booking.balances["EUR"] == Decimal("-32.01")


def _with(history, **changes):
    first = dataclasses.replace(history.cash_movements[0], **changes)
    return dataclasses.replace(history, cash_movements=(first, *history.cash_movements[1:]))


@pytest.mark.parametrize("code", ["EU\nR", "usd", "US$", "1USD", "", "EUR 2024-01-01 open Assets:X"])
def test_a_currency_that_is_no_code_is_refused_naming_its_row(code):
    history = _with(sample_history(), currency=code)
    with pytest.raises(ValueError, match=r"movement 100 has the currency"):
        book(history, check=False)


def test_degiros_two_letter_kroner_are_nok():
    assert _booking._checks.currency("NO", "a row") == "NOK"


@pytest.mark.parametrize("field, value, message", [
    ("quantity", 0.0, "transaction 1 has no shares"),
    ("total", float("nan"), "nan"),
])
def test_a_trade_that_cannot_be_a_lot_is_refused(field, value, message):
    history = sample_history()
    first = dataclasses.replace(history.trades[0], **{field: value})
    history = dataclasses.replace(history, trades=(first, *history.trades[1:]))
    with pytest.raises(ValueError, match=message):
        book(history, check=False)


def test_a_nan_amount_is_refused_naming_its_row():
    with pytest.raises(ValueError, match="movement 100 has the amount nan"):
        book(_with(sample_history(), amount=float("nan")), check=False)


@pytest.mark.parametrize("amount", [float("inf"), float("-inf")])
def test_an_infinite_amount_is_refused_naming_its_row(amount):
    with pytest.raises(ValueError, match=f"movement 100 has the amount {amount!r}"):
        book(_with(sample_history(), amount=amount), check=False)


@pytest.mark.parametrize("rate, found", [(float("nan"), None), (float("inf"), None), (1.1, Decimal("1.1"))])
def test_a_conversions_rate_is_read_or_refused_naming_its_row(rate, found):
    legs = (movement(1, at(2024, 1, 2), Kind.DEPOSIT, 100.0, "USD"),
            dataclasses.replace(movement(2, at(2024, 1, 3), Kind.FX, -100.0, "USD"), fx_rate=rate),
            movement(3, at(2024, 1, 3), Kind.FX, 90.91, "EUR"))
    history = History("EUR", dt.date(2024, 1, 1), dt.date(2024, 1, 3), (), legs)
    if found is None:
        with pytest.raises(ValueError, match=f"movement 2 has the rate {rate!r}"):
            book(history, check=False)
    else:
        [conversion] = book(history, check=False).conversions
        assert (conversion.rate, conversion.sold, conversion.bought) == (found, Decimal("100.0"), Decimal("90.91"))


def test_amounts_whose_float_sum_overflows_are_kept_as_written():
    # Each one finite, their sum as floats infinite: numbers all the same.
    history = History("EUR", dt.date(2024, 1, 1), dt.date(2024, 1, 3), (), (
        movement(1, at(2024, 1, 2), Kind.DEPOSIT, 1.5e308, "EUR"),
        movement(2, at(2024, 1, 3), Kind.DEPOSIT, 1.5e308, "EUR"),
        movement(3, at(2024, 1, 3, 10), Kind.FEE, -0.0, "EUR"),
    ))
    booking = book(history, check=False)
    assert [str(entry.amount) for entry in booking.cash] == ["1.5E+308", "1.5E+308", "-0.0"]


def test_the_real_en1_account_passes_the_check_against_degiros_balance():
    history = realrows.en1_history()
    booking = book(history)
    assert booking.balances["EUR"] == Decimal(repr(realrows.last_balances(history.cash_movements)["EUR"]))


@pytest.mark.parametrize("change, currency, moved", [
    # The transactions export says one USD more than the statement booked.
    (lambda h: _trade(h, "US21037T1097", total=-977.0), "USD", "transaction 8, which no movement carries"),
    # A conversion leg of the statement lost: DEGIRO's own balance then parts.
    (lambda h: _without(h, "FX Debit", "EUR", -846.11), "EUR", None),
])
def test_a_history_whose_sums_are_not_degiros_is_refused_naming_currency_and_movement(change, currency, moved):
    history = change(realrows.en1_history())
    with pytest.raises(BalanceMismatch) as caught:
        book(history)
    assert caught.value.currency == currency and caught.value.difference
    assert currency in str(caught.value)
    if moved is not None:
        assert moved in str(caught.value)
    else:
        assert caught.value.movement is not None


def _trade(history, isin, **changes):
    trades = tuple(dataclasses.replace(t, **changes) if t.isin == isin else t for t in history.trades)
    return dataclasses.replace(history, trades=trades)


def _without(history, text, currency, amount):
    rows = tuple(m for m in history.cash_movements
                 if not (m.description == text and m.currency == currency and m.amount == amount))
    assert len(rows) == len(history.cash_movements) - 1
    return dataclasses.replace(history, cash_movements=rows)


# Whole real statements in four languages (EUR and CHF accounts): every row
# lands once and the model's cash is DEGIRO's final balance to the cent.
# The opening cash, where a statement starts after the account opened: DEGIRO's
# balance on its first row less that row's change (fr-1-account.csv:237 and its
# first EUR row, cs-1-account.csv's first EUR row, es-2-account.csv:252), and
# how far DEGIRO's own rounding of its rows over the statement may move it
# (nl-1 runs from the account's opening, five cents over five years).
STATEMENTS = [("en-1-account.csv", "EUR", {}, 0),
              ("nl-1-account.csv", "EUR", {}, Decimal("0.05")),
              ("nl-3-account.csv", "EUR", {}, Decimal("0.01")),
              ("fr-1-account.csv", "CHF", {"CHF": Decimal("27240.54"), "EUR": Decimal("13957.41")}, 0),
              ("es-2-account.csv", "EUR", {"EUR": Decimal("346.26")}, Decimal("0.02")),
              ("cs-1-account.csv", "CZK", {"EUR": Decimal("57.21")}, 0)]


@pytest.mark.parametrize("name, base, opening, drift", STATEMENTS, ids=[n for n, *_ in STATEMENTS])
def test_a_real_statement_books_every_row_once_to_degiros_final_balance(name, base, opening, drift):
    history = realrows.statement_history(name, base)
    booking = book(history)
    assert sorted(placed(booking)) == sorted(id(m) for m in history.cash_movements)
    final = {c: Decimal(repr(v)) for c, v in realrows.last_balances(history.cash_movements).items()}
    assert {c: v for c, v in booking.balances.items() if v or c in final} == final
    for currency in set(opening) | set(booking.opening):
        assert abs(booking.opening.get(currency, 0) - opening.get(currency, 0)) <= drift, currency


_AMSTERDAM = zoneinfo.ZoneInfo("Europe/Amsterdam")
_UTC = dt.timezone.utc


@pytest.mark.parametrize("dates, expected", [
    # (id, date) in the order given; expected: the ids by instant, then id.
    pytest.param([(1, at(2024, 1, 2)), (2, at(2024, 1, 2)), (3, at(2024, 1, 3))], [1, 2, 3], id="in-order"),
    pytest.param([(3, at(2024, 1, 3)), (2, at(2024, 1, 2)), (1, at(2024, 1, 2))], [1, 2, 3], id="newest-first"),
    pytest.param([(2, at(2024, 1, 2)), (1, at(2024, 1, 2))], [1, 2], id="same-instant-by-id"),
    # 10:00+01:00 is 09:00Z, before 09:30Z although its wall clock is later.
    pytest.param([(1, dt.datetime(2024, 1, 2, 9, 30, tzinfo=_UTC)), (2, at(2024, 1, 2, 10, 0))], [2, 1],
                 id="offsets-by-instant"),
    # The night summer time ends: 02:10 of the second pass (01:10Z) follows 02:30 of the first (00:30Z).
    pytest.param([(1, dt.datetime(2023, 10, 29, 2, 10, fold=1, tzinfo=_AMSTERDAM)),
                  (2, dt.datetime(2023, 10, 29, 2, 30, tzinfo=_AMSTERDAM))], [2, 1], id="summer-time-fold"),
    # A naive date is taken as UTC: 09:00 naive is after 09:30+01:00 (08:30Z).
    pytest.param([(1, dt.datetime(2024, 1, 2, 9, 0)), (2, at(2024, 1, 2, 9, 30))], [2, 1], id="naive-and-aware"),
])
def test_rows_are_taken_by_instant_then_id_whatever_order_and_zones_they_come_in(dates, expected):
    rows = [movement(id, when, Kind.DEPOSIT, 10.0, "EUR") for id, when in dates]
    assert [m.id for m in _booking._chronological(rows, _booking._mdate)] == expected
    trades = [trade(id, when, APPLE, "BUY", 1, 10.0, -10.0, -10.0, 0.0) for id, when in dates]
    assert [t.id for t in _booking._chronological(trades, _booking._tdate)] == expected


def test_a_history_newest_first_books_as_the_same_history_oldest_first():
    history = sample_history()
    turned = dataclasses.replace(history, trades=history.trades[::-1], cash_movements=history.cash_movements[::-1])
    assert book(turned) == book(history)
