"""A History read from a real DEGIRO account statement and transactions list
in ../shared/realdata (English web-trader exports), for tests that judge the
exports on DEGIRO's own booking; and what DEGIRO itself says the account
holds, read from the same files. Tests skip where the folder is absent."""

import csv
import datetime as dt
import hashlib
import pathlib
from collections import defaultdict
from decimal import Decimal

import pytest

from trevani.history import CashMovement, History, Kind, Trade

REALDATA = pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "realdata" / "statements"
AMSTERDAM = dt.timezone(dt.timedelta(hours=1))

# The English texts of the statements, by kind (realdata/booking.md).
_KINDS = (
    ("Buy ", Kind.TRADE), ("Sell ", Kind.TRADE), ("DEGIRO Transaction and/or third party fees", Kind.TRADE),
    ("FX Credit", Kind.FX), ("FX Debit", Kind.FX), ("Dividend Tax", Kind.DIVIDEND_TAX),
    ("Dividend", Kind.DIVIDEND), ("Degiro Cash Sweep Transfer", Kind.CASH_SWEEP),
    ("Transfer from your Cash Account", Kind.CASH_SWEEP), ("Transfer to your Cash Account", Kind.CASH_SWEEP),
    ("flatex Deposit", Kind.DEPOSIT), ("Flatex Interest", Kind.INTEREST),
    ("DEGIRO Exchange Connection Fee", Kind.FEE),
)


def _kind(text):
    for start, kind in _KINDS:
        if text.startswith(start):
            return kind
    return Kind.OTHER


def _when(day, time):
    return dt.datetime.strptime(f"{day} {time}", "%d-%m-%Y %H:%M").replace(tzinfo=AMSTERDAM)


def _product_id(isin):
    return int(hashlib.sha256(isin.encode()).hexdigest()[:8], 16) if isin else None


def _number(text):
    return float(text) if text else None


def statement(name):
    """History of <name>-account.csv and <name>-transactions.csv, and DEGIRO's
    own figures: the shares per ISIN that the transactions list adds up to,
    and the cash per currency that the statement's Balance column ends with
    (the latest row of each currency)."""
    account = REALDATA / f"{name}-account.csv"
    if not account.exists():
        pytest.skip("../shared/realdata is not here")
    rows = list(csv.reader(account.open(encoding="utf-8-sig")))[1:]
    movements, balances = [], {}
    for n, row in enumerate(reversed(rows)):  # the statement lists the newest first
        day, time, value_day, product, isin, text, fx, currency, change, balance_currency, balance, order = row[:12]
        movements.append(CashMovement(
            id=n + 1, date=_when(day, time), value_date=_when(value_day, "00:00"), amount=_number(change),
            currency=currency or balance_currency, balance=_number(balance), product_id=_product_id(isin),
            isin=isin or None, name=product or None, order_id=order or None, description=text,
            kind=_kind(text), fx_rate=_number(fx)))
    for row in rows:
        balances.setdefault(row[9], Decimal(row[10]))
    trades, shares = [], defaultdict(Decimal)
    listing = REALDATA / f"{name}-transactions.csv"
    for n, row in enumerate(reversed(list(csv.reader(listing.open(encoding="utf-8-sig")))[1:])):
        (day, time, product, isin, _exchange, venue, quantity, price, currency, local, _local_currency,
         value_base, rate, autofx, fee, total_base) = row[:16]
        q = float(quantity)
        trades.append(Trade(
            id=n + 1, date=_when(day, time), product_id=_product_id(isin), side="BUY" if q > 0 else "SELL",
            quantity=abs(q), price=float(price), venue=venue, fx_rate=_number(rate), transaction_type=0,
            isin=isin, symbol=None, yahoo_symbol=None, name=product, product_type="STOCK", currency=currency,
            total=float(local), total_base=float(value_base), fee_base=_number(fee),
            autofx_fee_base=_number(autofx), total_with_fees_base=float(total_base)))
        shares[isin] += Decimal(quantity)
    first = min(m.date for m in movements).date()
    last = max(m.date for m in movements).date()
    return History("EUR", first, last, tuple(trades), tuple(movements)), dict(shares), balances
