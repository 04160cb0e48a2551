"""The booking model's quick routes give exactly what its general steps give.

The booking takes one-fill orders, DEGIRO's running balance and the
conversions of income by quicker routes than the general steps (an order of
many fills, the walk minute by minute in decimals, the search through the
latest income groups). Each must give the same decimals, value and exponent
alike (the files write them as they are), and the same errors, on DEGIRO's
real booking shapes and on rows made to leave the quick route: amounts with
three decimals, -0.0, whole numbers, rows of one minute in another order
than their balances, sweeps and their text-only companions, money-market
rows.
"""

import dataclasses
import datetime as dt
import random
from decimal import Decimal

import pytest

import real_shapes
from realdata import needs_realdata, statement_files
from test_export_golden import heavy_account
from trevani.export import _booking
from trevani.history import CashMovement, Kind
from trevani.history import balances
from trevani.history.balances import BalanceMismatch, reconcile, reconcile_with_sums


def _real_en1():
    from realrows import en1_history

    return en1_history()


HISTORIES = [
    pytest.param(real_shapes.history, id="degiro-shapes"),
    pytest.param(lambda: heavy_account(300), id="heavy-account"),
    pytest.param(_real_en1, id="real-en1", marks=needs_realdata),
]


@pytest.mark.parametrize("make", HISTORIES)
def test_one_fill_orders_book_as_the_general_order_step_books_them(make, monkeypatch):
    history = make()
    quick: list[str] = []
    fill = _booking._Builder.book_fill

    def recorded(self, trade, rows):
        quick.append(trade.order_id)
        return fill(self, trade, rows)

    monkeypatch.setattr(_booking._Builder, "book_fill", recorded)
    fast = repr(_booking.book(history, check=False))
    assert quick, "no order took the quick route: the comparison shows nothing"
    monkeypatch.setattr(_booking, "_FAST", False)
    quick.clear()
    general = repr(_booking.book(history, check=False))
    assert not quick
    assert fast == general


def row(when, amount, balance, kind=Kind.DIVIDEND, description="Dividend", currency="EUR", type=None):
    return CashMovement(None, dt.datetime.fromisoformat(when), None, amount, currency, balance, None, None,
                        None, None, description, kind, None, type)


SWEEP = "Degiro Cash Sweep Transfer"
COMPANION = "Transfer from your Cash Account at flatexDEGIRO Bank SE: 848.11 EUR"

# Rows of one currency, and whether the walk in whole cents can take them.
WALKS = {
    "cents-without-balances": ([row("2024-01-02 10:00", 10.0, None), row("2024-01-03 10:00", -2.5, None),
                                row("2024-01-04 10:00", 3.05, None)], True),
    "tenths-only": ([row("2024-01-02 10:00", 100.0, None), row("2024-01-03 10:00", -20.0, None)], True),
    "whole-numbers": ([row("2024-01-02 10:00", 100, None), row("2024-01-03 10:00", -20, 80)], True),
    "every-balance": ([row("2024-01-02 10:00", 1000.0, 1000.0), row("2024-01-02 11:00", -2.0, 998.0),
                       row("2024-01-03 09:00", 0.35, 998.35)], True),
    "some-balances": ([row("2024-01-02 10:00", 5.0, None), row("2024-01-02 11:00", 1000.0, 1200.1),
                       row("2024-01-03 09:00", -0.1, None), row("2024-01-03 10:00", -2.0, 1198.0)], True),
    "a-cent-off-takes-degiros": ([row("2024-01-02 10:00", 10.0, 10.0), row("2024-01-02 11:00", 3.33, 13.34)],
                                 True),
    "first-balance-mid-minute": ([row("2024-01-02 10:00", 7.0, None), row("2024-01-02 10:00", 3.0, 50.0),
                                  row("2024-01-02 10:00", -1.0, 49.0)], True),
    # Leave the quick route:
    "minute-out-of-order": ([row("2024-01-02 10:00", 100.0, 100.0), row("2024-01-02 11:00", -2.0, 148.0),
                             row("2024-01-02 11:00", 50.0, 150.0)], False),
    "three-decimals": ([row("2024-01-02 10:00", 0.005, None), row("2024-01-03 10:00", 1.0, None)], False),
    "three-decimal-balance": ([row("2024-01-02 10:00", 1.0, 1.0), row("2024-01-03 10:00", 1.0, 2.004)], False),
    "negative-zero": ([row("2024-01-02 10:00", -0.0, -0.0), row("2024-01-03 10:00", -0.0, None)], False),
    "sum-of-floats": ([row("2024-01-02 10:00", 0.1 + 0.2, None)], False),
    "money-market-takes-degiros": ([row("2024-01-02 10:00", 500.0, 500.0),
                      row("2024-01-03 10:00", None, 480.0, Kind.MONEY_MARKET, "Conversie geldmarktfonds")], True),
    "missed-balance": ([row("2024-01-02 10:00", 10.0, 10.0), row("2024-01-02 11:00", 3.0, 13.05)], False),
    "not-a-number": ([row("2024-01-02 10:00", float("nan"), None)], False),
    "not-a-number-balance": ([row("2024-01-02 10:00", 1.0, 1.0), row("2024-01-03 10:00", 1.0, float("nan"))],
                             False),
    "infinite": ([row("2024-01-02 10:00", float("inf"), None)], False),
    "beyond-whole-cents": ([row("2024-01-02 10:00", 1e300, None)], False),
}
SWEEPS = [
    row("2026-06-08 10:40", 1000.00, 159.80, Kind.DEPOSIT, "flatex Deposit"),
    row("2026-06-10 16:08", -2.00, 157.80, Kind.TRADE, "DEGIRO Transaction and/or third party fees"),
    row("2026-06-10 17:30", None, -690.31, Kind.CASH_SWEEP, COMPANION),
    row("2026-06-10 17:30", 848.11, 157.80, Kind.CASH_SWEEP, SWEEP),
]
WALKS["sweep-and-companion"] = (SWEEPS, True)
WALKS["sweep-companion-first-missed"] = ([*SWEEPS[:2], SWEEPS[3], dataclasses.replace(SWEEPS[2], balance=-690.33)],
                                         False)


def _outcome(walk):
    """A walk's total to the exponent, or its error's kind and text."""
    try:
        return repr(walk())
    except (BalanceMismatch, ArithmeticError) as error:
        return f"{type(error).__name__}: {error}"


def _decimal_walk(rows):
    """The general walk, minute by minute in decimals."""
    return _outcome(lambda: balances._walk("EUR", balances._minutes(rows)))


@pytest.mark.parametrize("rows, quick", WALKS.values(), ids=WALKS.keys())
def test_the_walk_in_whole_cents_gives_the_decimal_walk_to_the_exponent(rows, quick):
    assert (balances._walk_in_cents(rows) is not None) is quick
    got = _outcome(lambda: reconcile(rows)["EUR"])
    assert got == _decimal_walk(rows)
    if got.startswith("Decimal"):
        written = sum((balances._decimal(m.amount) for m in rows if m.amount is not None), Decimal(0))
        assert repr(reconcile_with_sums(rows)[1]["EUR"]) == repr(written)


@needs_realdata
def test_degiros_real_statements_walk_alike_in_cents_and_in_decimals():
    from realrows import movements

    quick = slow = 0
    for path in statement_files("*-account.csv"):
        moves, _ = movements(path.name)
        for currency, rows in balances._by_currency(moves).items():
            decimal = _outcome(lambda: balances._walk(currency, balances._minutes(rows)))
            walked = balances._walk_in_cents(rows)
            if walked is None:
                slow += 1  # a minute whose balances need another order of its rows
            else:
                quick += 1
                assert repr(walked[0]) == decimal, (path.name, currency)
    assert quick > slow, (quick, slow)


def test_random_cent_rows_walk_alike_in_cents_and_in_decimals():
    rng = random.Random(23)
    start = dt.datetime(2024, 1, 1, 9, 0)
    for _ in range(200):
        rows, running, when = [], 0, start
        for _ in range(rng.randint(1, 30)):
            when += dt.timedelta(minutes=rng.choice([0, 0, 1, 30]))
            cents = rng.randint(-50_000, 50_000) * rng.choice([1, 10, 100])
            running += cents
            shown = running + rng.choice([0, 0, 0, 1, -1, 7])  # DEGIRO's rounding, or a missed balance
            balance = None if rng.random() < 0.3 else shown / 100
            rows.append(row(when.isoformat(" "), cents / 100, balance))
        assert _outcome(lambda: reconcile(rows)["EUR"]) == _decimal_walk(rows), rows


def _window_search(waiting, nets, amount, window):
    """The latest groups, one more at a time (at most window), until their nets make amount."""
    total = Decimal(0)
    for start in range(len(waiting) - 1, max(-1, len(waiting) - 1 - window), -1):
        total += nets[waiting[start]]
        if total == amount:
            taken = waiting[start:]
            del waiting[start:]
            return taken
    return []


def test_income_conversions_take_the_runs_the_window_search_takes():
    rng = random.Random(7)
    for _ in range(300):
        nets = [Decimal(rng.choice([1, 1, 1, -1, 0])) * Decimal(rng.randint(0, 900)) / 100 for _ in range(120)]
        waiting_list: list[int] = []
        waiting = _booking._Waiting()
        for n, net in enumerate(nets):
            waiting_list.append(n)
            waiting.add(n, net)
            if rng.random() < 0.4:
                back = rng.randint(1, min(len(waiting_list), 70))
                amount = sum((nets[k] for k in waiting_list[-back:]), Decimal(0))
                if rng.random() < 0.2:
                    amount += Decimal("0.01")
                window = rng.choice([1, 3, 64])
                assert waiting.take(amount, window) == _window_search(waiting_list, nets, amount, window)
                assert waiting.groups == waiting_list
