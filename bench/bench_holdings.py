"""get_current_stock_holdings() of the compiled broker vs the same algorithm in
plain Python, both on a fast in-memory client: 2,000 and 20,000 positions over
300 exchanges. Prints the ratio measured in this run for each (target: at
least 5x; json.dumps alone is about 1/12 of the plain-Python time)."""

import json
import random
import sys
import timeit
import types

import trevani.orlamo as orlamo
from trevani.utils import get_exchange_mic_to_suffix_dict

TARGET = 5.0
SIZES = (2_000, 20_000)
EXCHANGES = 300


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


POSITIONS_ROWS, PRODUCTS, EXCHANGE_ROWS = [], {}, []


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
    def get_update(self, request_list):
        return {"portfolio": {"values": POSITIONS_ROWS}}

    def get_products_info(self, request, raw):
        return {"data": PRODUCTS}

    def get_products_config(self, raw):
        return {"exchanges": EXCHANGE_ROWS}


# ---------------------------------------------------------------- the baseline

class PlainBroker:
    def __init__(self):
        self.int_account = None
        self.trading_api = None

    def get_current_stock_holdings(self):
        request_list = Update.RequestList()
        request_list.values.extend([Update.Request(option=Update.Option.PORTFOLIO, last_updated=0)])
        update = self.trading_api.get_update(request_list=request_list)
        update_dict = pb_handler.message_to_dict(message=update)
        return json.dumps(self._aggregated_active_holdings(update_dict["portfolio"]["values"]))

    def _aggregated_active_holdings(self, all_holdings):
        active_holdings = []
        active_holding_ids = []
        for holding in all_holdings:
            if holding["value"] == 0.0:
                continue
            if not self._can_cast_to_int(holding["id"]):
                continue
            active_holdings.append(self._create_new_active_holding(holding["id"], holding["size"]))
            active_holding_ids.append(int(holding["id"]))
        active_holdings_info = self._get_stock_info(active_holding_ids)["data"]
        exchange_info = self.trading_api.get_products_config(raw=True)["exchanges"]
        return self._map_holdings_with_info(active_holdings, active_holdings_info, exchange_info)

    def _create_new_active_holding(self, id, size):
        return {"internal_id": id, "isin": None, "ticker": None, "ticker_suffix": None, "company": None,
                "exchange_id": None, "exchange_name": None, "exchange_city": None,
                "exchange_country": None, "currency": None, "quantity": size}

    def _get_stock_info(self, ids):
        request = ProductsInfo.Request()
        request.products.extend(ids)
        return self.trading_api.get_products_info(request=request, raw=True)

    def _map_holdings_with_info(self, holdings, holdings_info, exchanges_info):
        exchange_mic_to_suffix_dict = get_exchange_mic_to_suffix_dict()
        for holding in holdings:
            holding_info = holdings_info[holding["internal_id"]]
            exchange_index = next(
                (i for i, exchange in enumerate(exchanges_info)
                 if exchange["id"] == int(holdings_info[holding["internal_id"]]["exchangeId"])),
                None)
            if exchange_index is None:
                holding.update({"isin": holding_info["isin"], "ticker": holding_info["symbol"],
                                "company": holding_info["name"], "exchange_id": holding_info["exchangeId"],
                                "exchange_name": None, "exchange_city": None, "exchange_country": None,
                                "currency": holding_info["currency"], "ticker_suffix": holding_info["symbol"],
                                "internal_id": int(holding["internal_id"])})
                continue
            holding.update({
                "isin": holding_info["isin"],
                "ticker": holding_info["symbol"],
                "company": holding_info["name"],
                "exchange_id": holding_info["exchangeId"],
                "exchange_name": exchanges_info[exchange_index]["name"],
                "exchange_city": exchanges_info[exchange_index]["city"],
                "exchange_country": exchanges_info[exchange_index]["country"],
                "currency": holding_info["currency"],
                "ticker_suffix": self._get_ticker_with_suffix(
                    holding_info["symbol"], exchanges_info[exchange_index]["micCode"],
                    exchanges_info[exchange_index]["country"], exchange_mic_to_suffix_dict),
                "internal_id": int(holding["internal_id"]),
            })
        return holdings

    def _get_ticker_with_suffix(self, ticker_name, exchange_mic, exchange_country, exchange_mic_to_suffix_dict):
        suffix = exchange_mic_to_suffix_dict.get(exchange_mic)
        if not suffix or exchange_country == "US":
            return ticker_name
        return f"{ticker_name}.{suffix}"

    def _can_cast_to_int(self, value):
        try:
            int(value)
            return True
        except ValueError:
            return False


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def measure(size):
    global POSITIONS_ROWS, PRODUCTS, EXCHANGE_ROWS
    POSITIONS_ROWS, PRODUCTS, EXCHANGE_ROWS = make_account(size)
    compiled = orlamo.BrokerDeGiro()
    compiled.trading_api = FastClient()
    plain = PlainBroker()
    plain.trading_api = FastClient()

    result = compiled.get_current_stock_holdings()
    if result != plain.get_current_stock_holdings():
        sys.exit("the two implementations disagree")

    # Interleaved rounds, the best of each side: drift on a shared machine
    # hits both alike.
    number = max(1, 6_000 // size)
    t_compiled = t_plain = float("inf")
    for _ in range(9):
        t_compiled = min(t_compiled, best(compiled.get_current_stock_holdings, number, 1))
        t_plain = min(t_plain, best(plain.get_current_stock_holdings, number, 1))
    ratio = t_plain / t_compiled
    print(f"holdings: {size} positions over {EXCHANGES} exchanges "
          f"({len(json.loads(result))} active records)")
    print(f"  plain Python     {t_plain * 1e3:9.2f} ms")
    print(f"  trevani.orlamo   {t_compiled * 1e3:9.2f} ms")
    print(f"  ratio            {ratio:9.2f}x   target >= {TARGET}x   {'met' if ratio >= TARGET else 'NOT met'}")


def main():
    for name, value in {"Update": Update, "ProductsInfo": ProductsInfo, "pb_handler": pb_handler}.items():
        setattr(orlamo, name, value)
    for size in SIZES:
        measure(size)


if __name__ == "__main__":
    main()
