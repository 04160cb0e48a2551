"""The exports and the gains of a heavy account against their serialisers' floors.

The account: 50,000 trades and 200,000 cash movements over ten years, booked
in DEGIRO's shapes (an order's trade row and fee row; with AutoFX two legs,
the rate on the foreign one, the fee inside the base leg; dividends with
their tax, foreign ones converted by a later pair without order; deposits
and connection fees). Each export is timed against the least work its file
needs, measured in the same run on the same content:

- Portfolio Performance: csv.writer writing the CSV's rows;
- Ghostfolio: json.dumps of the document;
- beancount: writing the ledger's text from its directives' parts;
- the gains: json.dumps of their JSON form.

The figure is the export's time over its floor's (lower is better); the
target is at most 3x. Every export first books the whole history
(book(); the gains book it without the balance check): the lines after
the figures give book()'s time and each writer's own, the export timed
again with the booking made once beforehand and handed to it, against the
same floor. All are timed as timeit does, with the cycle collector held
off; --collector times them with it on, as the command runs them (the
exports hold it off themselves while they build).

Run: python bench/bench_exports.py [--smoke] [--collector]
"""

from __future__ import annotations

import csv
import datetime as dt
import io
import json
import random
import sys
import timeit
from collections.abc import Callable
from unittest import mock

import report

from trevani import export
from trevani.export import beancount as beancount_writer
from trevani.export import gains as gains_writer
from trevani.export import ghostfolio as ghostfolio_writer
from trevani.export import portfolio_performance as pp_writer
from trevani.export._booking import book
from trevani.history import CashMovement, History, Kind, Trade

TARGET = 3.0
TRADES, MOVEMENTS = 50_000, 200_000
ROUNDS = 3
CET = dt.timezone(dt.timedelta(hours=1))


def make_account(trades_wanted: int, seed: int = 23) -> History:
    rng = random.Random(seed)
    start = dt.datetime(2016, 1, 4, 9, 0, tzinfo=CET)
    products = []
    for n in range(200):
        usd = n % 2 == 1
        products.append(dict(pid=1000 + n, isin=f"{'US' if usd else 'NL'}{n:09d}0", currency="USD" if usd else "EUR",
                             symbol=f"S{n}", name=f"Product {n}"))
    held = {p["pid"]: 0 for p in products}
    trades: list[Trade] = []
    rows: list[CashMovement] = []
    ids = iter(range(1, 10_000_000))
    minutes = 0

    def row(when, amount, currency, kind, *, p=None, order=None, rate=None):
        rows.append(CashMovement(
            id=next(ids), date=when, value_date=when, amount=amount, currency=currency, balance=None,
            product_id=None if p is None else p["pid"], isin=None if p is None else p["isin"],
            name=None if p is None else p["name"], order_id=order, description=None, kind=kind, fx_rate=rate,
            type="CASH_TRANSACTION"))

    def tick():
        nonlocal minutes
        minutes += rng.randint(30, 70)
        return start + dt.timedelta(minutes=minutes)

    row(tick(), 10_000_000.0, "EUR", Kind.DEPOSIT)
    for n in range(trades_wanted):
        p = products[rng.randrange(len(products))]
        sell = held[p["pid"]] >= 10 and rng.random() < 0.45
        quantity = rng.randint(1, min(held[p["pid"]], 20)) if sell else rng.randint(1, 20)
        held[p["pid"]] += -quantity if sell else quantity
        price = round(rng.uniform(10, 300), 2)
        total = round(quantity * price, 2)
        rate = round(rng.uniform(1.05, 1.25), 4) if p["currency"] == "USD" else 1.0
        total_base = round(total / rate, 2)
        autofx = round(total_base * 0.0025, 2) if p["currency"] == "USD" else 0.0
        when = tick()
        order = f"order-{n}"
        sign = 1 if sell else -1
        trades.append(Trade(
            id=n + 1, date=when, product_id=p["pid"], side="SELL" if sell else "BUY", quantity=float(quantity),
            price=price, venue="XNAS", fx_rate=rate, transaction_type=0, isin=p["isin"], symbol=p["symbol"],
            yahoo_symbol=None, name=p["name"], product_type="STOCK", currency=p["currency"],
            total=sign * total, total_base=sign * total_base, fee_base=-2.0, autofx_fee_base=-autofx,
            total_with_fees_base=round(sign * total_base - 2.0 - autofx, 2), order_id=order))
        row(when, sign * total, p["currency"], Kind.TRADE, p=p, order=order)
        row(when, -2.0, "EUR", Kind.TRADE, p=p, order=order)
        if p["currency"] == "USD":
            home = round(total_base - autofx, 2) if sell else round(total_base + autofx, 2)
            row(when, -sign * total, "USD", Kind.FX, p=p, order=order, rate=round(total / home, 4))
            row(when, sign * home, "EUR", Kind.FX, p=p, order=order)
    while len(rows) < MOVEMENTS * trades_wanted // TRADES - 3:
        p = products[rng.randrange(len(products))]
        when = tick()
        gross = round(rng.uniform(1, 50), 2)
        tax = round(gross * 0.15, 2)
        row(when, gross, p["currency"], Kind.DIVIDEND, p=p)
        row(when, -tax, p["currency"], Kind.DIVIDEND_TAX, p=p)
        if p["currency"] == "USD":
            later = when + dt.timedelta(hours=12)
            net = round(gross - tax, 2)
            row(later, -net, "USD", Kind.FX, rate=1.15)
            row(later, round(net / 1.15, 2), "EUR", Kind.FX)
    while len(rows) < MOVEMENTS * trades_wanted // TRADES:
        row(tick(), -2.5, "EUR", Kind.FEE)
    rows.sort(key=lambda m: (m.date, m.id))
    return History("EUR", start.date(), (start + dt.timedelta(minutes=minutes)).date(), tuple(trades), tuple(rows))


def ledger_parts(text: str) -> list[tuple[str, ...]]:
    """The ledger's lines as the parts a writer fills in."""
    return [tuple(line.split(" ")) for line in text.splitlines()]


def main() -> None:
    global ROUNDS
    trades = TRADES
    parser = report.parser(__doc__)
    parser.add_argument("--collector", action="store_true", help="time with the cycle collector on")
    options = parser.parse_args()
    if options.smoke:
        trades, ROUNDS = 500, 1
    setup = "gc.enable()" if options.collector else "pass"  # timeit's own namespace has gc
    history = make_account(trades)
    print(f"account: {len(history.trades)} trades, {len(history.cash_movements)} cash movements,"
          f" cycle collector {'on' if options.collector else 'off'} while timed")

    pp = export.portfolio_performance_csv(history)
    pp_rows = list(csv.reader(io.StringIO(pp, newline="")))
    gf = export.ghostfolio_json(history)
    gf_document = json.loads(gf)
    ledger = export.beancount_ledger(history)
    parts = ledger_parts(ledger)
    gains = export.realised_gains(history)
    gains_document = gains.to_dict()

    def pp_floor() -> None:
        out = io.StringIO()
        csv.writer(out).writerows(pp_rows)

    def gf_floor() -> None:
        json.dumps(gf_document, indent=2, ensure_ascii=False)

    def ledger_floor() -> None:
        "\n".join([" ".join(p) for p in parts])

    def gains_floor() -> None:
        json.dumps(gains_document, allow_nan=False)

    subjects = {
        "Portfolio Performance CSV / csv.writer of its rows": (lambda: export.portfolio_performance_csv(history),
                                                              pp_floor),
        "Ghostfolio JSON / json.dumps of its document": (lambda: export.ghostfolio_json(history), gf_floor),
        "beancount ledger / writing its text": (lambda: export.beancount_ledger(history), ledger_floor),
        "gains / json.dumps of their JSON form": (lambda: export.realised_gains(history), gains_floor),
    }
    figures = {}
    for name, (call, floor) in subjects.items():
        t_call, t_floor = [], []
        for _ in range(ROUNDS):
            t_floor.append(timeit.timeit(floor, setup, number=1))
            t_call.append(timeit.timeit(call, setup, number=1))
        figures[name] = (min(t_call), min(t_floor))
        print(f"  {name}: {min(t_call) * 1e3:9.1f} ms against {min(t_floor) * 1e3:8.1f} ms", flush=True)
    report.header()
    for name, (t_call, t_floor) in figures.items():
        report.result(name, t_call / t_floor, target=TARGET, at_most=True)
    writers(history, setup, subjects, figures)


def writers(history: History, setup: str, subjects: dict[str, tuple[Callable[[], object], Callable[[], None]]],
            figures: dict[str, tuple[float, float]]) -> None:
    """book()'s time, and each writer's own: its export with the booking made beforehand."""
    booked = {checked: book(history, check=checked) for checked in (True, False)}
    times = {checked: min(timeit.timeit(lambda: book(history, check=checked), setup, number=1)
                          for _ in range(ROUNDS)) for checked in (True, False)}
    print(f"book(): {times[True] * 1e3:.1f} ms, without the balance check {times[False] * 1e3:.1f} ms;"
          " each writer on the booking made beforehand, against its floor:")

    def handed(h: History, portfolio: object = None, *, check: bool = True) -> object:
        return booked[check]

    # The modules whose book() each export calls, in the order of the subjects.
    modules = (pp_writer, ghostfolio_writer, beancount_writer, gains_writer)
    for (name, (call, _)), module in zip(subjects.items(), modules, strict=True):
        with mock.patch.object(module, "book", handed):
            own = min(timeit.timeit(call, setup, number=1) for _ in range(ROUNDS))
        floor = figures[name][1]
        print(f"  {name.split(' / ')[0]}: {own * 1e3:8.1f} ms, {own / floor:5.1f}x its floor", flush=True)

if __name__ == "__main__":
    sys.exit(main())
