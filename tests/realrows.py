"""Histories built from DEGIRO's own statements in ../shared/realdata: a tiny
reader of the English account statement and transactions export, for the
export tests (the rows stay where they are; tests skip when they are absent).

Only what the tests need: English headers, decimal points, newest-first rows,
wrapped rows glued back."""

import csv
import datetime as dt
import pathlib
import zoneinfo

import pytest

from trevani.history import CashMovement, History, Trade, classify

REALDATA = pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "realdata"
STATEMENTS = REALDATA / "statements"
AMSTERDAM = zoneinfo.ZoneInfo("Europe/Amsterdam")


def need(name):
    path = STATEMENTS / name
    if not path.exists():
        pytest.skip(f"{path} is not here")
    return path


def _when(day, time):
    return dt.datetime.strptime(f"{day} {time}", "%d-%m-%Y %H:%M").replace(tzinfo=AMSTERDAM)


def _number(text):
    # nl, fr and pt statements write a decimal comma; none has thousands separators.
    return None if text == "" else float(text.replace(",", "."))


def _product_ids(rows, column):
    ids = {}
    for row in rows:
        if row[column] and row[column] not in ids:
            ids[row[column]] = 1000 + len(ids)
    return ids


def account_rows(name):
    """The rows of an account statement, oldest first, wrapped rows glued."""
    with need(name).open(encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))[1:]
    glued = []
    for row in rows:
        if not row[0] and glued:
            glued[-1][5] += row[5]
            glued[-1][11] += row[11]
            continue
        glued.append(row)
    return glued[::-1]


def movements(name, *, start_id=1):
    """CashMovements of an account statement (Date, Time, Value date, Product,
    ISIN, Description, FX, currency, Change, currency, Balance, Order Id)."""
    rows = account_rows(name)
    ids = _product_ids(rows, 4)
    result = []
    for n, row in enumerate(rows):
        day, time, value_day, product, isin, text, fx, currency, change, balance_currency, balance, order = row[:12]
        pid = ids.get(isin)
        rate = _number(fx)
        # DEGIRO's API types both rows of a flatex sweep FLATEX_CASH_SWEEP
        # (booking.md section 6); the statement has no type column.
        sweep = text == "Degiro Cash Sweep Transfer" or (not change and "flatex" in text and "Bank" in text)
        kind_of = "FLATEX_CASH_SWEEP" if sweep else "CASH_TRANSACTION"
        kind = classify({"type": kind_of, "exchangeRate": rate, "orderId": order or None, "productId": pid,
                         "description": text})
        result.append(CashMovement(
            id=start_id + n, date=_when(day, time), value_date=_when(value_day, "00:00"),
            amount=_number(change), currency=currency or balance_currency, balance=_number(balance),
            product_id=pid, isin=isin or None, name=product or None, order_id=order or None,
            description=text, kind=kind, fx_rate=rate, type=kind_of))
    return tuple(result), ids


def trades(name, ids, *, start_id=1):
    """Trades of a transactions export (new layout with the AutoFX Fee column)."""
    with need(name).open(encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))[1:][::-1]
    result = []
    for n, row in enumerate(rows):
        (day, time, product, isin, _exchange, venue, quantity, price, currency, total, _tc, total_base,
         rate, autofx, fee, total_fees, *rest) = row
        q = float(quantity)
        result.append(Trade(
            id=start_id + n, date=_when(day, time), product_id=ids.get(isin), side="BUY" if q > 0 else "SELL",
            quantity=abs(q), price=float(price), venue=venue, fx_rate=_number(rate), transaction_type=0,
            isin=isin, symbol=None, yahoo_symbol=None, name=product, product_type="STOCK", currency=currency,
            total=float(total), total_base=float(total_base), fee_base=_number(fee), autofx_fee_base=_number(autofx),
            total_with_fees_base=float(total_fees), order_id=None))
    return tuple(result)


def statement_history(name, base):
    """The history of an account statement alone (no transactions list)."""
    moves, _ = movements(name)
    days = [m.date.date() for m in moves]
    return History(base, min(days), max(days), (), moves)


def en1_history():
    """The en-1 account (an EUR account, 2025-2026): its statement and its trades."""
    moves, ids = movements("en-1-account.csv")
    return History("EUR", dt.date(2025, 12, 4), dt.date(2026, 6, 10), trades("en-1-transactions.csv", ids), moves)


def last_balances(moves):
    """DEGIRO's balance after the last movement in each currency."""
    final = {}
    for m in moves:
        if m.balance is not None:
            final[m.currency] = m.balance
    return final
