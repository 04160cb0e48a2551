"""trevani.history.balances: movements against DEGIRO's own running balance.

The small cases are rows as DEGIRO books them (booking facts: the sweep and
its text-only companion, same-minute rows in any order, cents rounded from
unrounded figures); the real statements are judged by their own Balance
column.
"""

import csv
import datetime as dt
from decimal import Decimal

import pytest

from realdata import needs_realdata, statement_files
from trevani.history import CashMovement, Kind
from trevani.history.balances import (
    BalanceMismatch,
    balance_change,
    counts_in_balance,
    parse_text_amount,
    reconcile,
)


def row(when, amount, currency, balance, description="Dividend", kind=Kind.DIVIDEND, type=None):
    return CashMovement(
        None, dt.datetime.fromisoformat(when), None, amount, currency, balance, None, None, None,
        None, description, kind, None, type,
    )


SWEEP = "Degiro Cash Sweep Transfer"
COMPANION = "Transfer from your Cash Account at flatexDEGIRO Bank SE: 848.11 EUR"


def sweep_minute(companion_first):
    """A fee, then a sweep of 848.11 into the DEGIRO account with its companion."""
    fee = row("2026-06-10 16:08", -2.00, "EUR", 157.80, "DEGIRO Transaction and/or third party fees",
              Kind.TRADE)
    sweep = row("2026-06-10 17:30", 848.11, "EUR", 157.80, SWEEP, Kind.CASH_SWEEP)
    companion = row("2026-06-10 17:30", None, "EUR", -690.31, COMPANION, Kind.CASH_SWEEP)
    pair = [companion, sweep] if companion_first else [sweep, companion]
    return [row("2026-06-08 10:40", 1000.00, "EUR", 159.80, "flatex Deposit", Kind.DEPOSIT), fee, *pair]


@pytest.mark.parametrize("companion_first", [True, False])
@pytest.mark.parametrize("newest_first", [False, True])
def test_a_sweep_and_its_companion_leave_the_balance_as_it_was(companion_first, newest_first):
    rows = sweep_minute(companion_first)
    assert reconcile(rows[::-1] if newest_first else rows) == {"EUR": Decimal("157.80")}


def test_the_companion_moves_the_balance_against_the_direction_it_names():
    # A companion without a sweep of its amount in its minute (DEGIRO pairs
    # them loosely): its words decide. Money from the flatex account lowers
    # DEGIRO's balance at the companion, money to it raises it.
    rows = [
        row("2023-11-24 15:24", -2.20, "CHF", 23581.47, "fee", Kind.TRADE),
        row("2023-11-24 20:12", 6668.34, "CHF", 30249.81, SWEEP, Kind.CASH_SWEEP),
        row("2023-11-24 20:12", None, "CHF", 28932.31,
            "Virement depuis votre Compte Espèces à la flatexDEGIRO Bank: 1\u202f317,5 CHF",
            Kind.CASH_SWEEP),
        row("2023-11-25 01:45", None, "CHF", 32478.11,
            "Virement vers votre Compte Espèces à la flatexDEGIRO Bank: 3\u202f545,8 CHF",
            Kind.CASH_SWEEP),
    ]
    assert reconcile(rows) == {"CHF": Decimal("32478.11")}


def test_rows_of_one_minute_in_any_order_and_a_cent_of_rounding():
    # DEGIRO's balance comes from unrounded amounts: 29 x 34.375 is -996.875,
    # written -996.88, and the balance after it is a cent off the sum.
    rows = [
        row("2023-07-11 08:51", 1000.00, "EUR", 1021.70, "Reservation iDEAL / Sofort Deposit",
            Kind.DEPOSIT),
        row("2023-07-11 09:33", -1.00, "EUR", 23.83, "DEGIRO Transactiekosten", Kind.TRADE),
        row("2023-07-11 09:33", -996.88, "EUR", 24.83, "Koop 29 @ 34,375 EUR", Kind.TRADE),
        row("2023-07-11 09:40", 0.05, "EUR", 23.88),
    ]
    assert reconcile(rows) == {"EUR": Decimal("23.88")}


def test_a_money_market_conversion_takes_degiros_balance_as_it_stands():
    rows = [
        row("2021-01-07 00:00", 0.00, "EUR", 1000.01, "Koersverandering geldmarktfonds (EUR)",
            Kind.MONEY_MARKET),
        row("2021-01-07 16:06", None, "EUR", 990.36,
            "Conversie geldmarktfonds: Koop 0,000974 @ 9.903,5704 EUR", Kind.MONEY_MARKET),
        row("2021-01-08 00:00", -0.02, "EUR", 990.34, "Koersverandering geldmarktfonds (EUR)",
            Kind.MONEY_MARKET),
    ]
    assert reconcile(rows) == {"EUR": Decimal("990.34")}


def test_a_missing_row_is_named_with_the_currency_and_the_difference():
    rows = [
        row("2024-03-08 07:24", -1.16, "USD", -1.16, "Dividend Tax", Kind.DIVIDEND_TAX),
        row("2024-03-08 07:24", 5.81, "USD", 4.65),
        # the tax row of this dividend is missing: DEGIRO's 7.51 is 0.50 below the sum
        row("2024-03-08 07:27", 3.36, "USD", 8.01),
        row("2024-03-08 07:30", 0.10, "USD", 7.61),
    ]
    with pytest.raises(BalanceMismatch) as caught:
        reconcile(rows)
    error = caught.value
    assert (error.currency, error.difference) == ("USD", Decimal("-0.50"))
    assert error.movement is rows[3]
    assert "USD" in str(error) and "-0.50" in str(error) and "2024-03-08 07:30" in str(error)


def test_currencies_are_reconciled_apart_and_one_without_balances_is_summed():
    rows = [
        row("2024-01-02 10:00", -106.55, "USD", -106.55, "Buy 5 HP Inc@21.31 USD", Kind.TRADE),
        row("2024-01-02 10:00", -82.80, "GBP", 138.89, "FX Debit", Kind.FX),
        row("2024-01-02 10:00", 106.55, "USD", 0.00, "FX Credit", Kind.FX),
        row("2024-01-03 10:00", 5.00, "CHF", None),
        row("2024-01-04 10:00", 2.50, "CHF", None),
    ]
    assert reconcile(rows) == {"USD": Decimal("0.00"), "GBP": Decimal("138.89"), "CHF": Decimal("7.50")}


def test_which_rows_move_the_balance():
    sweep, companion = sweep_minute(False)[2:]
    assert counts_in_balance(sweep) and not counts_in_balance(companion)
    assert balance_change(companion, [sweep, companion]) == Decimal("-848.11")
    conversion = row("2021-01-07 16:06", None, "EUR", 990.36, "Conversie geldmarktfonds: Koop 1 @ 1 EUR",
                     Kind.MONEY_MARKET)
    assert not counts_in_balance(conversion) and balance_change(conversion) is None


@pytest.mark.parametrize("text, amount", [
    ("Transfer from your Cash Account at flatexDEGIRO Bank SE: 1,094.5 EUR", "1094.5"),
    ("Overboeking van uw geldrekening bij flatexDEGIRO Bank 1.479,05 EUR", "1479.05"),
    ("Virement vers votre Compte Espèces à la flatexDEGIRO Bank: 6\u202f770,1 CHF", "6770.1"),
    ("Transferir a su Cuenta de Efectivo en flatexDEGIRO Bank: 2,77 EUR", "2.77"),
    ("Transfer from your Cash Account at flatexDEGIRO Bank SE: 2.5 EUR", "2.5"),
    ("Overboeking van uw geldrekening bij flatexDEGIRO Bank 1.479 EUR", "1479"),
    ("Degiro Cash Sweep Transfer", None),
])
def test_the_amount_in_a_text_in_any_of_degiros_formats(text, amount):
    assert parse_text_amount(text) == (None if amount is None else Decimal(amount))


# ---------------------------------------------------------------- real statements

# Files whose authors changed amounts or added rows (statements/SOURCES.md):
# they must not reconcile.
EDITED = {"mul-1-account.csv", "fr-3-account.csv"}


def _statement_rows(path):
    """A plain reading of an account statement, newest first as DEGIRO writes it."""
    with open(path, encoding="utf-8-sig", newline="") as handle:
        lines = list(csv.reader(handle))
    rows = []
    for line in lines[1:]:
        if not line[0]:
            continue
        text = line[5]
        if text == SWEEP or ("flatex" in text and "Bank" in text and not line[8]):
            kind = Kind.CASH_SWEEP
        elif "geldmarkt" in text or "Money Market" in text:
            kind = Kind.MONEY_MARKET
        else:
            kind = Kind.OTHER
        amount = float(line[8].replace(",", ".")) if line[8] else None
        balance = float(line[10].replace(",", ".")) if line[10] else None
        when = dt.datetime.strptime(line[0] + " " + line[1], "%d-%m-%Y %H:%M")
        rows.append(CashMovement(None, when, None, amount, line[7] or line[9] or None, balance, None,
                                 line[4] or None, line[3] or None, line[11] or None, text, kind))
    return rows


@needs_realdata
@pytest.mark.parametrize("path", statement_files("*-account.csv"), ids=lambda p: p.name)
def test_every_real_statement_reconciles_to_its_own_final_balance(path):
    rows = _statement_rows(path)[::-1]  # oldest first, as a History holds them
    if path.name in EDITED:
        with pytest.raises(BalanceMismatch):
            reconcile(rows)
        return
    final = {}
    for movement in reversed(rows):  # the newest balance of each currency
        if movement.balance is not None:
            final.setdefault(movement.currency, Decimal(repr(movement.balance)))
    assert reconcile(rows) == final
