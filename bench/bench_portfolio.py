"""get_portfolio() vs get_current_stock_holdings() of the compiled broker, on
the same in-memory client: 20,000 portfolio rows (open and closed products,
cash) over 200 exchanges. Prints the ratio measured in this run (target:
get_portfolio takes at most 2x the time of the holdings call). The figure is
a time over another, not a speed-up over a baseline: it has no ceiling.

Run: python bench/bench_portfolio.py [--smoke]
"""

import json
import random
import statistics
import sys
import timeit
import types

import report
import trevani.orlamo as orlamo
import trevani.portfolio as portfolio
from trevani.utils import get_exchange_mic_to_suffix_dict

TARGET = 2.0
POSITIONS = 20_000
EXCHANGES = 200


# ---------------------------------------------------------------- the data

def make_account(positions=POSITIONS, seed=20261216):
    rng = random.Random(seed)
    mics = list(get_exchange_mic_to_suffix_dict()) + ["XXXX"]
    countries = ["NL", "DE", "FR", "US", "GB", "IT", "ES", "CH", "SE", "HK"]
    exchanges = [
        {"id": 100 + i, "name": f"Exchange {i}", "code": f"E{i}", "city": f"City {i}",
         "country": rng.choice(countries), "micCode": rng.choice(mics), "hiqAbbr": f"H{i}"}
        for i in range(EXCHANGES)
    ]
    rows, products = [], {}
    for n in range(positions):
        pid = str(1_000_000 + n)
        size = float(rng.randint(1, 500)) if n % 50 else 0.0  # every 50th row closed
        price = rng.uniform(1, 900)
        fx = rng.choice([1.0, 1.0, 0.92, 0.0117, 1.02])
        break_even = price * rng.uniform(0.6, 1.3)
        value = round(size * price * fx, 2)
        realized = rng.uniform(-40, 40)
        rows.append({
            "id": pid, "positionType": "PRODUCT", "size": size, "price": price, "value": value,
            "plBase": {"EUR": realized - size * break_even * fx},
            "todayPlBase": {"EUR": -value * rng.uniform(0.97, 1.03)},
            "portfolioValueCorrection": 0.0, "breakEvenPrice": break_even if size else 0.0,
            "averageFxRate": fx, "realizedProductPl": realized, "realizedFxPl": 0.0,
            "todayRealizedProductPl": 0.0, "todayRealizedFxPl": 0.0,
        })
        symbol = rng.choice([f"T{n}", f"T{n}.B", f"T {n}", str(n % 9999)])
        products[pid] = {"id": pid, "name": f"Company {n}", "isin": f"NL{n:010d}", "symbol": symbol,
                         "currency": "EUR", "exchangeId": str(100 + rng.randrange(EXCHANGES)),
                         "productType": rng.choice(["STOCK", "ETF", "FUND"]), "tradable": True,
                         "closePrice": price, "closePriceDate": "2026-12-15"}
        if n % 1000 == 7:
            rows.append({"id": "FLATEX_EUR", "positionType": "CASH", "size": 10.0, "price": 1.0,
                         "value": 10.0, "plBase": {"EUR": -10.0}, "todayPlBase": {"EUR": -10.0}})
    return rows, products, exchanges


# ---------------------------------------------------------------- the doubles

class Update:
    class Option:
        PORTFOLIO = 0

    class RequestList:
        def __init__(self):
            self.values = []

    class Request:
        def __init__(self, option, last_updated):
            self.option = option


class ProductsInfo:
    class Request:
        def __init__(self):
            self.products = []


pb_handler = types.SimpleNamespace(message_to_dict=lambda message: message)


class FastClient:
    def __init__(self, account):
        self.rows, self.products, self.exchanges = account

    def get_update(self, request_list):
        return {"portfolio": {"values": self.rows}}

    def get_products_info(self, request, raw):
        return {"data": self.products}

    def get_products_config(self, raw):
        return {"exchanges": self.exchanges}

    def get_account_info(self):
        raise AssertionError("the rows name the base currency")


def timings(fn, repeat=7):
    return [timeit.timeit(fn, number=1) for _ in range(repeat)]


def main():
    args = report.parser(__doc__).parse_args()
    positions, rounds = (300, 2) if args.smoke else (POSITIONS, 7)
    account = make_account(positions)
    for module in (orlamo, portfolio):
        for name, value in {"Update": Update, "ProductsInfo": ProductsInfo, "pb_handler": pb_handler}.items():
            setattr(module, name, value)
    broker = orlamo.BrokerDeGiro()
    broker.trading_api = FastClient(account)

    holdings = json.loads(broker.get_current_stock_holdings())
    result = portfolio.get_portfolio(broker)
    if [h["ticker_suffix"] for h in holdings] != [p.ticker_suffix for p in result.positions]:
        sys.exit("the portfolio and the holdings disagree")

    def holdings_call():
        broker.get_current_stock_holdings()

    def portfolio_call():
        portfolio.get_portfolio(broker)

    def portfolio_json():
        json.dumps(portfolio.get_portfolio(broker).to_dict())

    # Interleave the runs, so that load from elsewhere hits all three alike.
    t_holdings, t_portfolio, t_json = [], [], []
    for _ in range(rounds):
        t_holdings += timings(holdings_call, 1)
        t_portfolio += timings(portfolio_call, 1)
        t_json += timings(portfolio_json, 1)
    best_h, best_p, best_j = min(t_holdings), min(t_portfolio), min(t_json)
    ratio = best_p / best_h
    print(f"portfolio: {len(account[0])} rows over {EXCHANGES} exchanges "
          f"({len(result.positions)} open positions, {len(holdings)} holding records)")
    print(f"  get_current_stock_holdings()     {best_h * 1e3:8.2f} ms  (median {statistics.median(t_holdings) * 1e3:.2f})")
    print(f"  get_portfolio()                  {best_p * 1e3:8.2f} ms  (median {statistics.median(t_portfolio) * 1e3:.2f})")
    print(f"  json.dumps(get_portfolio().to_dict())  {best_j * 1e3:8.2f} ms  (for information)")
    report.header()
    report.result(f"get_portfolio() / holdings call, {len(account[0]):,} rows", ratio, TARGET,
                  at_most=True)


if __name__ == "__main__":
    main()
