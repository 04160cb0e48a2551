"""get_current_stock_holdings() of the compiled broker against the same
method in plain Python (tests/twin/orlamo.py), both on a fast in-memory
client, measured in this run: 2,000 and 20,000 positions over 300 exchanges.

The baseline is the same at every size: the twin, one call per timing, the
least of the same number of rounds, with the garbage collector off as in
timeit (with it on, its collections add the same time to both sides, a
larger share of the faster one's).

Target: at least 5x for both sizes. Ceiling: both sides end with json.dumps
of the records; that call alone, on the same records, is timed in the same
rounds, and the ceiling is the plain-Python time over its time. Beside each
figure the bench prints the figure as a percentage of that ceiling (which is
json.dumps's share of the extension's time).

Run: python bench/bench_holdings.py [--smoke]
"""

from __future__ import annotations

import functools
import json
import random
import sys
import timeit
from typing import Any

import report
import trevani.orlamo as orlamo
import twin.orlamo
from common import connector_messages
from trevani.utils import get_exchange_mic_to_suffix_dict

TARGET = 5.0
EXCHANGES = 300
SIZES = (2_000, 20_000)
SMOKE_SIZES = (200, 400)


# ---------------------------------------------------------------- the data

def make_account(positions_count: int, seed: int = 20261215) -> tuple[list[Any], dict[str, Any], list[Any]]:
    rng = random.Random(seed)
    mics = list(get_exchange_mic_to_suffix_dict()) + ["XNYS", "XXXX"]
    countries = ["NL", "DE", "FR", "US", "GB", "IT", "ES", "CH", "SE", "CA"]
    exchanges = [
        {"id": 100 + i, "name": f"Exchange {i}", "code": f"E{i}", "city": f"City {i}",
         "country": rng.choice(countries), "micCode": rng.choice(mics), "hiqAbbr": f"H{i}"}
        for i in range(EXCHANGES)
    ]
    positions: list[Any] = []
    products: dict[str, Any] = {}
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
    def __init__(self, account: tuple[list[Any], dict[str, Any], list[Any]]) -> None:
        self.positions, self.products, self.exchanges = account

    def get_update(self, request_list: Any) -> dict[str, Any]:
        return {"portfolio": {"values": self.positions}}

    def get_products_info(self, request: Any, raw: bool) -> dict[str, Any]:
        return {"data": self.products}

    def get_products_config(self, raw: bool) -> dict[str, Any]:
        return {"exchanges": self.exchanges}


def main() -> None:
    args = report.parser(__doc__).parse_args()
    sizes, rounds = (SMOKE_SIZES, 2) if args.smoke else (SIZES, 7)
    messages = connector_messages()
    for module in (orlamo, twin.orlamo):
        module.Update = messages.Update
        module.ProductsInfo = messages.ProductsInfo
        module.pb_handler = messages.pb_handler
    results = []
    print(f"holdings: the least of {rounds} rounds of one call each, taking turns")
    for size in sizes:
        account = make_account(size)
        compiled = orlamo.BrokerDeGiro()
        compiled.trading_api = FastClient(account)
        plain = twin.orlamo.BrokerDeGiro()
        plain.trading_api = FastClient(account)
        result = compiled.get_current_stock_holdings()
        if result != plain.get_current_stock_holdings():
            sys.exit("the two implementations disagree")
        records = json.loads(result)
        if json.dumps(records) != result:
            sys.exit("json.dumps of the records is not the extension's result")
        calls = {"trevani": compiled.get_current_stock_holdings,
                 "plain Python": plain.get_current_stock_holdings,
                 "json.dumps": functools.partial(json.dumps, records)}
        runs = {name: timeit.Timer(call).timeit for name, call in calls.items()}
        t = report.best_times(runs, 1, rounds, ["json.dumps"])
        figure, ceiling = t["plain Python"] / t["trevani"], t["plain Python"] / t["json.dumps"]
        workload = f"{size:,} positions over {EXCHANGES} exchanges"
        print(f"  {workload}: plain Python {t['plain Python'] * 1e3:.1f} ms, "
              f"trevani.orlamo {t['trevani'] * 1e3:.1f} ms, json.dumps alone "
              f"{t['json.dumps'] * 1e3:.1f} ms: {figure:.2f}x, {figure / ceiling:.0%} of the "
              f"json.dumps ceiling {ceiling:.2f}x", flush=True)
        results.append((workload, figure, TARGET, ceiling))
    report.header()
    for line in results:
        report.result(*line)


if __name__ == "__main__":
    main()
