"""DEGIRO histories for the tax tests: trades as DEGIRO fills them, from
the events of a worked example or written out by hand."""

import datetime as dt
import json
import pathlib
from decimal import Decimal

from trevani.history import CashMovement, History, Kind, Trade

CET = dt.timezone(dt.timedelta(hours=1))
EXAMPLES_PATH = pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "TAX-EXAMPLES.json"


def examples():
    """The worked examples by id; {} where the file is absent."""
    if not EXAMPLES_PATH.exists():
        return {}
    return {case["id"]: case for case in json.loads(EXAMPLES_PATH.read_text("utf-8"))}


def day(text):
    return dt.date.fromisoformat(text)


def trade(seq, when, isin, side, quantity, total, *, base="EUR", currency=None, fee=0.0, total_base=None,
          fx_rate=None, ttype=0, product_type="STOCK", name=None, order_id=None):
    """One of DEGIRO's transaction rows: total in the product's currency,
    negative for a buy; total_base in the account's; fee negative."""
    currency = currency or base
    signed = -abs(total) if side == "BUY" else abs(total)
    if total_base is None:
        total_base = signed if currency == base else None
    else:
        total_base = -abs(total_base) if side == "BUY" else abs(total_base)
    when = dt.datetime.combine(day(when) if isinstance(when, str) else when, dt.time(10, 0), tzinfo=CET)
    return Trade(
        id=seq, date=when, product_id=seq, side=side, quantity=float(quantity),
        price=abs(total) / float(quantity), venue="XAMS", fx_rate=fx_rate, transaction_type=ttype,
        isin=isin, symbol=None, yahoo_symbol=None, name=name or isin, product_type=product_type,
        currency=currency, total=signed, total_base=total_base, fee_base=-abs(fee) if fee else 0.0,
        autofx_fee_base=0.0,
        total_with_fees_base=None if total_base is None else total_base - abs(fee),
        order_id=order_id or (None if ttype == 101 else f"order-{seq}"),
    )


def movement(seq, when, amount, currency, description, *, order_id=None, kind=Kind.TRADE, isin=None):
    when = dt.datetime.combine(day(when), dt.time(10, 0), tzinfo=CET)
    return CashMovement(id=seq, date=when, value_date=when, amount=amount, currency=currency, balance=None,
                        product_id=None, isin=isin, name=None, order_id=order_id, description=description,
                        kind=kind)


def history(trades, *, base="EUR", movements=(), until=None, since=None):
    trades = tuple(trades)
    last = max(t.date.date() for t in trades) if trades else dt.date(2000, 1, 1)
    first = min(t.date.date() for t in trades) if trades else dt.date(2000, 1, 1)
    return History(base, since or first, until or last, trades, tuple(movements))


def example_trades(case, *, isin="XX0000000001", years=None, product_type="STOCK"):
    """The example's buys, sells and rights taken up as DEGIRO trades in the
    case's base currency; years maps a symbolic year ("N", "N+2") to one."""
    trades = []
    for seq, event in enumerate(case["inputs"], start=1):
        if event["type"] not in ("buy", "sell", "rights", "holding"):
            continue
        when = event["date"]
        if years is not None:
            symbol, _, rest = when.partition("-")
            when = f"{years[symbol]}-{rest}"
        total = event.get("total")
        if total is None:
            total = float(Decimal(str(event["quantity"])) * Decimal(str(event.get("price", 1))))
        side = "SELL" if event["type"] == "sell" else "BUY"
        trades.append(trade(
            seq, when, event.get("instrument", isin), side, event["quantity"], total,
            base=case["base_currency"], fee=event.get("fees", 0.0), product_type=product_type,
            # Rights taken up reach the pool as a corporate action's purchase.
            ttype=101 if event["type"] == "rights" else 0,
        ))
    return trades


def example_history(case, **options):
    """The example's trades as the history of an account in the case's currency."""
    return history(example_trades(case, **options), base=case["base_currency"])
