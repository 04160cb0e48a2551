"""get_current_stock_holdings() of the compiled broker against the same
method in plain Python (tests/twin/orlamo.py), both on a fast in-memory
client, measured in this run: 2,000 and 20,000 positions over 300 exchanges.

Target: at least 5x for both. Ceiling: json.dumps of the records, which both
sides call, takes a fixed share of the plain-Python time (about 1/12 where it
was measured); the ceiling shown is the plain-Python time of this run divided
by the time of that json.dumps alone.

Run: python bench/bench_holdings.py
"""

import json
import random
import sys
import timeit

import report  # noqa: F401  (puts tests/ on sys.path)
import trevani.orlamo as orlamo
import twin.orlamo
from common import connector_messages
from trevani.utils import get_exchange_mic_to_suffix_dict

TARGET = 5.0
EXCHANGES = 300
SIZES = (2_000, 20_000)


# ---------------------------------------------------------------- the data

def make_account(positions_count, seed=20261215):
    rng = random.Random(seed)
    mics = list(get_exchange_mic_to_suffix_dict()) + ["XNYS", "XXXX"]
    countries = ["NL", "DE", "FR", "US", "GB", "IT", "ES", "CH", "SE", "CA"]
    exchanges = [
        {"id": 100 + i, "name": f"Exchange {i}", "code": f"E{i}", "city": f"City {i}",
         "country": rng.choice(countries), "micCode": rng.choice(mics), "hiqAbbr": f"H{i}"}
        for i in range(EXCHANGES)
    ]
    positions, products = [], {}
    for n in range(positions_count):
        pid = str(1_000_000 + n)
        positions.append({"id": pid, "positionType": "PRODUCT", "size": float(rng.randint(1, 500)),
                          "price": 12.5, "value": float(rng.randint(1, 90_000)), "plBase": {"EUR": -3.0}})
        products[pid] = {"id": pid, "name": f"Company {n}", "isin": f"NL{n:010d}", "symbol": f"T{n}",
                         "currency": "EUR", "exchangeId": str(100 + rng.randrange(EXCHANGES)),
                         "productType": "STOCK", "tradable": True}
    positions.append({"id": "FLATEX_EUR", "size": 10.0, "value": 10.0})
    positions.append({"id": "1000000", "size": 1.0, "value": 0.0})
    return positions, products, exchanges


# ---------------------------------------------------------------- the doubles

class FastClient:
    def __init__(self, account):
        self.positions, self.products, self.exchanges = account

    def get_update(self, request_list):
        return {"portfolio": {"values": self.positions}}

    def get_products_info(self, request, raw):
        return {"data": self.products}

    def get_products_config(self, raw):
        return {"exchanges": self.exchanges}


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    messages = connector_messages()
    for module in (orlamo, twin.orlamo):
        module.Update = messages.Update
        module.ProductsInfo = messages.ProductsInfo
        module.pb_handler = messages.pb_handler
    report_lines = []
    for size in SIZES:
        account = make_account(size)
        compiled = orlamo.BrokerDeGiro()
        compiled.trading_api = FastClient(account)
        plain = twin.orlamo.BrokerDeGiro()
        plain.trading_api = FastClient(account)
        result = compiled.get_current_stock_holdings()
        if result != plain.get_current_stock_holdings():
            sys.exit("the two implementations disagree")
        records = json.loads(result)
        # Interleaved rounds, the best of each: drift on a shared machine hits
        # all of them alike.
        number = max(1, 6_000 // size)
        t_compiled = t_plain = t_dumps = float("inf")
        for _ in range(9):
            t_compiled = min(t_compiled, best(compiled.get_current_stock_holdings, number, 1))
            t_plain = min(t_plain, best(plain.get_current_stock_holdings, number, 1))
            t_dumps = min(t_dumps, best(lambda: json.dumps(records), number, 1))
        print(f"holdings: {size:,} positions over {EXCHANGES} exchanges ({len(records):,} records): "
              f"plain Python {t_plain * 1e3:.1f} ms, trevani.orlamo {t_compiled * 1e3:.1f} ms, "
              f"json.dumps alone {t_dumps * 1e3:.1f} ms")
        report_lines.append((f"holdings, {size:,} positions over {EXCHANGES} exchanges",
                             t_plain / t_compiled, TARGET, t_plain / t_dumps))
    report.header()
    for line in report_lines:
        report.result(*line)


if __name__ == "__main__":
    main()
