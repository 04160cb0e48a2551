"""get_history() on ten years of an account held in memory: 5,000 trades and
20,000 cash movements in DEGIRO's reply texts (41 windows of 90 days, both
reports each), 400 products. The floor is json.loads of the same reply texts,
the parsed replies kept (as get_history keeps them until the last is in),
measured in the same run; the figure is get_history's time over that floor
(target: at most 3x). json.loads dropping each parsed reply at once is shown
too. The replies list their rows newest first, as DEGIRO's do. The pacing's
clock and sleep are rebound, so nothing waits. Every run is timed with the
garbage collector on, as users run it.

Second: trevani.statements.read_file on the largest real account statement
of ../shared/realdata/statements (skipped where that folder is absent)
against csv.reader of the same file, both reading it from disk."""

import csv
import datetime as dt
import gc
import json
import pathlib
import random
import statistics
import sys
import time
import types

import report
import trevani.history as history
from trevani.utils import get_exchange_mic_to_suffix_dict

TARGET = 3.0
ROUNDS = 15
TRADES = 5_000
MOVEMENTS = 20_000
PRODUCTS = 400
UNTIL = dt.date(2026, 12, 15)
SINCE = dt.date(2016, 12, 15)


# ---------------------------------------------------------------- the account

def stamp(rng, day):
    return dt.datetime(day.year, day.month, day.day, rng.randrange(8, 22), rng.randrange(60),
                       rng.randrange(60), tzinfo=dt.timezone(dt.timedelta(hours=1))).isoformat()


def make_account(seed=20261215):
    rng = random.Random(seed)
    span = (UNTIL - SINCE).days
    mics = list(get_exchange_mic_to_suffix_dict())
    exchanges = [{"id": 100 + i, "name": f"Exchange {i}", "country": rng.choice(["NL", "US", "DE"]),
                  "micCode": mics[i % len(mics)]} for i in range(60)]
    products = {}
    for n in range(PRODUCTS):
        pid = 1_000_000 + n
        products[str(pid)] = {"id": str(pid), "name": f"Company {n}", "isin": f"NL{n:010d}",
                              "symbol": f"T{n}", "productType": "STOCK", "tradable": True,
                              "currency": rng.choice(["EUR", "USD"]),
                              "exchangeId": str(100 + rng.randrange(60))}
    pids = [int(p) for p in products]

    def day():
        return SINCE + dt.timedelta(days=rng.randrange(span + 1))

    trades, movements = [], []
    next_id = iter(range(10_000_000, 99_000_000)).__next__

    def movement(when, description, change, **fields):
        row = {"id": next_id(), "date": when, "valueDate": when, "description": description,
               "currency": "EUR", "type": "CASH_TRANSACTION", "change": change,
               "balance": {"unsettledCash": 0.0, "flatexCash": 0.0, "cashFund": [],
                           "total": round(rng.uniform(0, 5000), 2)}}
        row.update(fields)
        movements.append(row)

    for n in range(TRADES):
        when_day = day()
        when = stamp(rng, when_day)
        pid = rng.choice(pids)
        quantity = float(rng.randint(1, 200)) * rng.choice([1, -1])
        price = round(rng.uniform(1, 500), 2)
        order = f"{rng.getrandbits(32):08x}-0000-4000-8000-{n:012d}"
        total = round(-quantity * price, 2)
        trades.append({
            "id": 400_000_000 + n, "productId": pid, "date": when,
            "buysell": "B" if quantity > 0 else "S", "price": price, "quantity": quantity,
            "total": total, "orderTypeId": 0, "counterParty": "MK", "transfered": False,
            "fxRate": 1.0, "nettFxRate": 1.0, "grossFxRate": 1.0, "autoFxFeeInBaseCurrency": 0.0,
            "totalInBaseCurrency": total, "feeInBaseCurrency": -2.0,
            "totalFeesInBaseCurrency": -2.0, "totalPlusFeeInBaseCurrency": total - 2.0,
            "totalPlusAllFeesInBaseCurrency": total - 2.0, "transactionTypeId": 0,
            "tradingVenue": "XAMS", "executingEntityId": "724500OYW3R4E1VAC404",
        })
        verb = "Koop" if quantity > 0 else "Verkoop"
        movement(when, f"{verb} {abs(quantity):g} @ {price:g} EUR", total, productId=pid,
                 orderId=order, type="TRANSACTION")
        movement(when, "DEGIRO Transactiekosten en/of kosten van derden", -2.0, productId=pid,
                 orderId=order, type="TRANSACTION")
        if n % 3 == 0:  # a trade in dollars: both legs of the conversion
            movement(when, "Valuta Debitering", -total, orderId=order, exchangeRate=1.08,
                     currency="USD")
            movement(when, "Valuta Creditering", total / 1.08, orderId=order, exchangeRate=1.08)

    other = [
        (1500, lambda w, p: movement(w, "Dividend", 3.2, productId=p)),
        (1500, lambda w, p: movement(w, "Dividendbelasting", -0.48, productId=p)),
        (30, lambda w, p: movement(w, "ADR/GDR Externe Kosten", -0.04, productId=p)),
        (1000, lambda w, p: movement(w, "Valuta Creditering", 2.5, exchangeRate=1.09)),
        (1000, lambda w, p: movement(
            w, "Overboeking van uw geldrekening bij flatexDEGIRO Bank 12,00 EUR", 12.0,
            type="FLATEX_CASH_SWEEP")),
        (120, lambda w, p: movement(w, "Flatex Interest", -0.15)),
        (200, lambda w, p: movement(w, "iDEAL storting", 500.0)),
        (50, lambda w, p: movement(w, "flatex terugstorting", -250.0)),
        (40, lambda w, p: movement(w, "DEGIRO Aansluitingskosten 2024 (Xetra - XET)", -2.5)),
        (20, lambda w, p: movement(w, "PRODUCTWIJZIGING: Koop 50 @ 0 EUR", 0.0, productId=p)),
        (10, lambda w, p: movement(w, "Iets dat de tabel niet kent", 1.0)),
    ]
    for count, make in other:
        for _ in range(count):
            make(stamp(rng, day()), rng.choice(pids))
    while len(movements) < MOVEMENTS:  # the money-market fund's daily price changes
        movement(stamp(rng, day()), "Koersverandering geldmarktfonds (EUR)", -0.01,
                 productId=14660, type="CASH_FUND_NAV_CHANGE")
    return trades, movements[:MOVEMENTS], products, exchanges


TRADE_ROWS, MOVEMENT_ROWS, PRODUCT_ROWS, EXCHANGE_ROWS = make_account()


def reply_texts():
    """DEGIRO's reply texts, per window, as the service sends them: the rows
    of the window, newest first."""
    texts = {}
    for start, end in history._windows(SINCE, UNTIL):
        def rows_in(rows, start=start, end=end):
            inside = [r for r in rows if start <= dt.date.fromisoformat(r["date"][:10]) <= end]
            return sorted(inside, key=lambda r: dt.datetime.fromisoformat(r["date"]), reverse=True)
        key = (start.strftime("%d/%m/%Y"), end.strftime("%d/%m/%Y"))
        texts[("transactions",) + key] = json.dumps({"data": rows_in(TRADE_ROWS)})
        texts[("accountoverview",) + key] = json.dumps(
            {"data": {"cashMovements": rows_in(MOVEMENT_ROWS)}})
    return texts


TEXTS = reply_texts()
PRODUCTS_TEXT = json.dumps({"data": PRODUCT_ROWS | {"14660": {
    "id": "14660", "name": "Morgan Stanley EUR Liquidity Fund", "isin": "LU1959429272",
    "symbol": "MSEUR", "currency": "EUR", "productType": "FUND", "exchangeId": "100"}}})
CONFIG_TEXT = json.dumps({"exchanges": EXCHANGE_ROWS})
ACCOUNT_TEXT = json.dumps({"data": {"baseCurrency": "EUR", "clientId": 1}})
ALL_TEXTS = list(TEXTS.values()) + [PRODUCTS_TEXT, CONFIG_TEXT, ACCOUNT_TEXT]


# ---------------------------------------------------------------- the doubles

class Reply:
    status_code = 200

    def __init__(self, text):
        self.text = text

    def json(self):
        return json.loads(self.text)


class Session:
    def get(self, url, params):
        return Reply(TEXTS[(url.rsplit("/", 1)[-1], params["fromDate"], params["toDate"])])


class Api:
    connection_storage = types.SimpleNamespace(session_id="bench-session")
    credentials = types.SimpleNamespace(int_account=31041987)
    session_storage = types.SimpleNamespace(session=Session())

    def get_account_info(self):
        return json.loads(ACCOUNT_TEXT)

    def get_products_info(self, request, raw):
        return json.loads(PRODUCTS_TEXT)

    def get_products_config(self, raw):
        return json.loads(CONFIG_TEXT)


class ProductsInfo:
    class Request:
        def __init__(self):
            self.products = []


def timed(function):
    """Seconds of one call, the garbage collector on (timeit turns it off)."""
    gc.enable()
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


STATEMENTS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "realdata" / "statements"


def bench_statement(rounds):
    """The statement reader against csv.reader on the largest real statement."""
    from trevani import statements

    files = sorted(STATEMENTS.glob("*-account.csv"), key=lambda p: p.stat().st_size) if (
        STATEMENTS.is_dir()) else []
    if not files:
        print("statements: ../shared/realdata/statements is absent: skipped")
        return
    path = files[-1]

    def floor():
        with open(path, encoding="utf-8-sig", newline="") as handle:
            return list(csv.reader(handle))

    def call():
        statements.read_file(path)

    t_floor, t_call = [], []
    for _ in range(rounds):
        t_floor.append(timed(floor))
        t_call.append(timed(call))
    best_f, best_c = min(t_floor), min(t_call)
    rows = len(floor()) - 1
    print(f"statement: {path.name}, {rows} rows, {path.stat().st_size / 1e3:.0f} kB")
    print(f"  csv.reader of the file (floor)    {best_f * 1e3:8.3f} ms")
    print(f"  statements.read_file()            {best_c * 1e3:8.3f} ms")
    report.result("statements.read_file / csv.reader of the file", best_c / best_f)


def main():
    global ROUNDS
    if report.parser(__doc__).parse_args().smoke:
        ROUNDS = 2
    clock = [0.0]
    history._clock = lambda: clock[0]
    history._sleep = lambda seconds: clock.__setitem__(0, clock[0] + seconds)
    history._today = lambda: UNTIL
    history.ProductsInfo = ProductsInfo
    history.urls = types.SimpleNamespace(
        TRANSACTIONS_HISTORY="https://trader.degiro.nl/reporting/secure/v4/transactions",
        ACCOUNT_OVERVIEW="https://trader.degiro.nl/reporting/secure/v6/accountoverview")
    broker = types.SimpleNamespace(trading_api=Api())

    result = history.get_history(broker, SINCE, UNTIL)
    if (len(result.trades), len(result.cash_movements)) != (TRADES, MOVEMENTS):
        sys.exit(f"expected {TRADES} trades and {MOVEMENTS} movements, got "
                 f"{len(result.trades)} and {len(result.cash_movements)}")
    kinds = {}
    for m in result.cash_movements:
        kinds[m.kind] = kinds.get(m.kind, 0) + 1
    if kinds.get(history.Kind.OTHER) != 10:
        sys.exit(f"the classification is off: {kinds}")

    # The floor keeps the parsed replies, as get_history must until the last
    # one is in; parsing each and dropping it at once is shown for information.
    def floor():
        return [json.loads(text) for text in ALL_TEXTS]

    def parse_and_drop():
        for text in ALL_TEXTS:
            json.loads(text)

    def call():
        history.get_history(broker, SINCE, UNTIL)

    # Interleave the runs, so that load from elsewhere hits both alike; the
    # best of many rounds, as a shared machine slows some of them.
    t_floor, t_call, t_drop = [], [], []
    for _ in range(ROUNDS):
        t_floor.append(timed(floor))
        t_call.append(timed(call))
        t_drop.append(timed(parse_and_drop))
    best_f, best_c, best_d = min(t_floor), min(t_call), min(t_drop)
    ratio = best_c / best_f
    size = sum(len(text) for text in ALL_TEXTS)
    print(f"history: {SINCE} to {UNTIL}, {len(TEXTS)} report replies ({size / 1e6:.1f} MB), "
          f"{TRADES} trades, {MOVEMENTS} cash movements, {PRODUCTS} products")
    print(f"  json.loads of the replies (floor) {best_f * 1e3:8.2f} ms  (median {statistics.median(t_floor) * 1e3:.2f})")
    print(f"  get_history()                     {best_c * 1e3:8.2f} ms  (median {statistics.median(t_call) * 1e3:.2f})")
    print(f"  json.loads, each reply dropped    {best_d * 1e3:8.2f} ms  (get_history {best_c / best_d:.2f}x that, "
          "for information)")
    report.header()
    report.result("get_history / json.loads of its replies", ratio, target=TARGET,
                  at_most=True)
    bench_statement(ROUNDS)


if __name__ == "__main__":
    main()
