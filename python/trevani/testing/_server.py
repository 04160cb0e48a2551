"""A simulated DEGIRO trading service on loopback, for tests and demos.

It answers the handful of DEGIRO endpoints that ``degiro_connector`` 2.x
calls to sign in, read the client details, read the portfolio, look up
products and exchanges, and sign out, in the reply formats the connector
parses. Standard library only.

Typical use::

    from trevani.testing import SimulatedDegiro, sample_portfolio

    with SimulatedDegiro("jdoe", "a-password", 31041987, sample_portfolio()) as service:
        ...  # degiro_connector now talks to http://127.0.0.1:<port>
        service.received  # every request seen, in order

While a service runs (between ``start()`` and ``stop()``, or inside the
``with`` block) the connector's URL constants point at it and loopback is
exempt from proxies; ``stop()`` puts both back. Run one service at a time,
or nest them: each one restores what it found.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import secrets
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

__all__ = [
    "ENDPOINTS",
    "LOGIN_REFUSALS",
    "Portfolio",
    "ReceivedRequest",
    "SimulatedDegiro",
    "expected_holdings",
    "expected_holdings_json",
    "point_connector_at",
    "restore_connector_urls",
    "sample_exchanges",
    "sample_portfolio",
]

# Paths of the DEGIRO endpoints, as the connector's URL constants spell them.
_LOGIN_PATH = "/login/secure/login"
_CLIENT_DETAILS_PATH = "/pa/secure/client"
_ACCOUNT_INFO_PATH = "/trading/secure/v5/account/info"
_UPDATE_PATH = "/trading/secure/v5/update"
_PRODUCTS_INFO_PATH = "/product_search/secure/v5/products/info"
_PRODUCTS_CONFIG_PATH = "/product_search/config/dictionary"
_LOGOUT_PATH = "/trading/secure/logout"
_LOGIN_TOTP_PATH = _LOGIN_PATH + "/totp"
_LOGIN_IN_APP_PATH = _LOGIN_PATH + "/in-app"

ENDPOINTS = (
    "login",
    "client_details",
    "account_info",
    "update",
    "products_info",
    "products_config",
    "logout",
    "login_totp",
    "login_in_app",
)
_LOGIN_ENDPOINTS = ("login", "login_totp", "login_in_app")

# What SimulatedDegiro(login_refusal=...) makes the sign-in answer, as DEGIRO
# does: (HTTP status, JSON body or None).
LOGIN_REFUSALS = {
    "blocked": (400, {"captchaRequired": False, "isPassCodeEnabled": False, "locked": True,
                      "loginFailures": 5, "status": 4, "statusText": "accountBlocked"}),
    "sms": (202, {"isPassCodeEnabled": False, "locked": False, "status": 7,
                  "statusText": "smsNeeded"}),
    "captcha": (400, {"captchaRequired": True, "isPassCodeEnabled": False, "locked": False,
                      "loginFailures": 3, "status": 3, "statusText": "badCredentials"}),
    "maintenance": (405, None),
    "too_many_requests": (429, None),
}
# The refusals DEGIRO gives before it looks at the credentials.
_EARLY_REFUSALS = ("maintenance", "too_many_requests", "captcha", "blocked")
_TOTP_STEP = 30

_MAX_BODY = 1 << 20
_REDACTED = "<redacted>"
_LOOPBACK_HOSTS = ("127.0.0.1", "localhost")


# --------------------------------------------------------------------------
# Data the service serves
# --------------------------------------------------------------------------


@dataclass
class Portfolio:
    """What the simulated account holds and what the service knows.

    positions: one dict per portfolio row, in reply order, holding DEGIRO's
        position attributes ("id", "positionType", "size", "price",
        "value", ...). Each becomes a "positionrow" of the update reply with
        these attributes, in this order.
    products: product id (text) -> product record, sent as is in the
        "data" member of the product-info reply.
    exchanges: exchange records, sent as is as the "exchanges" member of
        the products-configuration reply.
    base_currency: the account's currency, reported by the account
        information ("baseCurrency"); the positions' "plBase" and
        "todayPlBase" are keyed by it.
    """

    positions: list[dict[str, Any]]
    products: dict[str, dict[str, Any]]
    exchanges: list[dict[str, Any]]
    base_currency: str = "EUR"


@dataclass
class ReceivedRequest:
    """One request as the service saw it.

    path is the request path without its ";name=value" parameters, which
    are in path_params (for instance "jsessionid"). query holds one value
    per query name. body is the decoded JSON body, or None; a password in
    a sign-in body is replaced by "<redacted>". endpoint is one of
    ENDPOINTS, or None for a path the service does not offer. status is
    the HTTP status of the reply.
    """

    method: str
    path: str
    path_params: dict[str, str]
    query: dict[str, str]
    body: Any
    endpoint: str | None
    status: int = 0


# Exchange id, name, code, city, country, MIC code, regions.
_EXCHANGES = (
    (200, "Euronext Amsterdam", "EAM", "Amsterdam", "NL", "XAMS", "EUROPE"),
    (710, "Euronext Paris", "EPA", "Paris", "FR", "XPAR", "EUROPE"),
    (610, "Euronext Brussels", "EBR", "Brussels", "BE", "XBRU", "EUROPE"),
    (640, "Euronext Lisbon", "ELI", "Lisbon", "PT", "XLIS", "EUROPE"),
    (5002, "Euronext Dublin", "ISE", "Dublin", "IE", "XMSM", "EUROPE"),
    (520, "Oslo B\u00f8rs", "OSL", "Oslo", "NO", "XOSL", "EUROPE"),
    (194, "Xetra", "XET", "Frankfurt", "DE", "XETR", "EUROPE"),
    (196, "Frankfurt", "FRA", "Frankfurt", "DE", "XFRA", "EUROPE"),
    (192, "Stuttgart", "STU", "Stuttgart", "DE", "XSTU", "EUROPE"),
    (5001, "Tradegate", "TDG", "Berlin", "DE", "XGAT", "EUROPE"),
    (570, "London Stock Exchange", "LSE", "London", "GB", "XLON", "EUROPE"),
    (5, "Borsa Italiana", "MIL", "Milan", "IT", "XMIL", "EUROPE"),
    (508, "Bolsa de Madrid", "MAD", "Madrid", "ES", "XMAD", "EUROPE"),
    (947, "SIX Swiss Exchange", "SWX", "Zurich", "CH", "XSWX", "EUROPE"),
    (223, "Wiener B\u00f6rse", "VIE", "Vienna", "AT", "XWBO", "EUROPE"),
    (560, "Nasdaq Stockholm", "OMX", "Stockholm", "SE", "XSTO", "EUROPE"),
    (518, "Nasdaq Copenhagen", "OMK", "Copenhagen", "DK", "XCSE", "EUROPE"),
    (512, "Nasdaq Helsinki", "HSE", "Helsinki", "FI", "XHEL", "EUROPE"),
    (546, "Warsaw Stock Exchange", "WSE", "Warsaw", "PL", "XWAR", "EUROPE"),
    (548, "Prague Stock Exchange", "PRA", "Prague", "CZ", "XPRA", "EUROPE"),
    (549, "Budapest Stock Exchange", "BSE", "Budapest", "HU", "XBUD", "EUROPE"),
    (550, "Athens Exchange", "ATH", "Athens", "GR", "XATH", "EUROPE"),
    (663, "NASDAQ", "NDQ", "New York", "US", "XNAS", "AMERICA"),
    (676, "NYSE", "NSY", "New York", "US", "XNYS", "AMERICA"),
    (677, "NYSE American", "ASE", "New York", "US", "XASE", "AMERICA"),
    (751, "NYSE Arca", "ARC", "New York", "US", "ARCX", "AMERICA"),
    (1006, "Cboe BZX", "BAT", "Lenexa", "US", "BATS", "AMERICA"),
    (892, "Toronto Stock Exchange", "TOR", "Toronto", "CA", "XTSE", "AMERICA"),
    (893, "TSX Venture Exchange", "TSV", "Toronto", "CA", "XTSX", "AMERICA"),
    (1030, "Australian Securities Exchange", "ASX", "Sydney", "AU", "XASX", "ASIA"),
    (454, "Hong Kong Exchange", "HKS", "Hong Kong", "HK", "XHKG", "ASIA"),
    (455, "Tokyo Stock Exchange", "TSE", "Tokyo", "JP", "XTKS", "ASIA"),
    (456, "Singapore Exchange", "SES", "Singapore", "SG", "XSES", "ASIA"),
)

# Product id, ISIN, symbol, name, currency, exchange id, last price.
_PRODUCTS = (
    ("332111", "NL0010273215", "ASML", "ASML Holding NV", "EUR", "200", 912.4),
    ("331824", "NL0000009538", "PHIA", "Koninklijke Philips NV", "EUR", "200", 24.81),
    ("331940", "NL0000009165", "HEIA", "Heineken NV", "EUR", "200", 90.12),
    ("11754307", "NL0011821202", "INGA", "ING Groep NV", "EUR", "200", 15.47),
    ("15074853", "NL0012969182", "ADYEN", "Adyen NV", "EUR", "200", 1389.6),
    ("332101", "FR0000121014", "MC", "LVMH Mo\u00ebt Hennessy Louis Vuitton SE", "EUR", "710", 764.3),
    ("332094", "FR0000120271", "TTE", "TotalEnergies SE", "EUR", "710", 63.05),
    ("332130", "FR0000120578", "SAN", "Sanofi SA", "EUR", "710", 90.88),
    ("1153726", "NL0000235190", "AIR", "Airbus SE", "EUR", "710", 158.64),
    ("1153597", "BE0974293251", "ABI", "Anheuser-Busch InBev SA/NV", "EUR", "610", 59.32),
    ("332275", "BE0003565737", "KBC", "KBC Groep NV", "EUR", "610", 68.94),
    ("332116", "DE0007164600", "SAP", "SAP SE", "EUR", "194", 176.42),
    ("332127", "DE0007236101", "SIE", "Siemens AG", "EUR", "194", 178.5),
    ("332115", "DE0008404005", "ALV", "Allianz SE", "EUR", "194", 263.1),
    ("332107", "DE000BASF111", "BAS", "BASF SE", "EUR", "194", 48.93),
    ("332118", "DE0005557508", "DTE", "Deutsche Telekom AG", "EUR", "194", 22.41),
    ("331868", "US0378331005", "AAPL", "Apple Inc", "USD", "663", 189.98),
    ("332112", "US5949181045", "MSFT", "Microsoft Corp", "USD", "663", 340.0),
    ("1131582", "US67066G1040", "NVDA", "NVIDIA Corp", "USD", "663", 924.79),
    ("332214", "US0231351067", "AMZN", "Amazon.com Inc", "USD", "663", 184.7),
    ("14660208", "US02079K3059", "GOOGL", "Alphabet Inc Class A", "USD", "663", 176.06),
    ("331855", "US1912161007", "KO", "Coca-Cola Co", "USD", "676", 62.87),
    ("331909", "US4781601046", "JNJ", "Johnson & Johnson", "USD", "676", 151.23),
    ("1196523", "US92826C8394", "V", "Visa Inc Class A", "USD", "676", 276.55),
    ("331991", "US0846707026", "BRK.B", "Berkshire Hathaway Inc Class B", "USD", "676", 412.35),
    ("16398478", "GB00BP6MXD84", "SHEL", "Shell PLC", "GBX", "570", 2891.5),
    ("332065", "GB0009895292", "AZN", "AstraZeneca PLC", "GBX", "570", 12264.0),
    ("332302", "IT0003128367", "ENEL", "Enel SpA", "EUR", "5", 6.58),
    ("14687547", "NL0011585146", "RACE", "Ferrari NV", "EUR", "5", 389.7),
    ("332189", "ES0144580Y14", "IBE", "Iberdrola SA", "EUR", "508", 12.06),
    ("332203", "ES0148396007", "ITX", "Industria de Dise\u00f1o Textil SA", "EUR", "508", 44.52),
    ("332241", "CH0038863350", "NESN", "Nestl\u00e9 SA", "CHF", "947", 93.84),
    ("332248", "CH0012005267", "NOVN", "Novartis AG", "CHF", "947", 90.12),
    ("332350", "SE0000115446", "VOLV B", "Volvo AB ser. B", "SEK", "560", 281.6),
    ("20153914", "DK0062498333", "NOVO B", "Novo Nordisk A/S B", "DKK", "518", 911.3),
    ("332422", "FI0009000681", "NOKIA", "Nokia Oyj", "EUR", "512", 3.52),
    ("11984541", "CA82509L1076", "SHOP", "Shopify Inc", "CAD", "892", 98.45),
    ("332563", "CA7800871021", "RY", "Royal Bank of Canada", "CAD", "892", 139.72),
    ("17289921", "US88160R1014", "TL0", "Tesla Inc", "EUR", "5001", 163.28),
    ("13453792", "KYG875721634", "700", "Tencent Holdings Ltd", "HKD", "454", 378.2),
    ("4586985", "IE00B3RBWM25", "VWRL", "Vanguard FTSE All-World UCITS ETF", "EUR", "200", 101.25),
    # A warrant: DEGIRO sends no symbol for it.
    ("28400128", "DE000VX4C7M3", None, "Call ASML Holding 900.00 Dec 2026", "EUR", "192", 0.31),
)

# DEGIRO's product type of the products that are not plain stocks.
_PRODUCT_TYPES = {"4586985": ("ETF", 131), "28400128": ("WARRANT", 536)}

# Euros per unit of each trading currency.
_EUR_RATES = {
    "EUR": 1.0,
    "USD": 0.8625,
    "GBX": 0.0117,
    "CHF": 1.02,
    "SEK": 0.087,
    "DKK": 0.134,
    "CAD": 0.68,
    "HKD": 0.118,
}

# Portfolio rows in reply order: product id and size; a size of 0 is a
# closed position (value 0). ASML appears twice.
_HOLDINGS = (
    ("332111", 10),
    ("331824", 45),
    ("331940", 12),
    ("11754307", 150),
    ("15074853", 1),
    ("332101", 2),
    ("332094", 30),
    ("4586985", 40),
    ("1153726", 6),
    ("1153597", 20),
    ("332275", 9),
    ("332116", 15),
    ("332127", 7),
    ("332115", 4),
    ("332107", 0),
    ("332118", 80),
    ("331868", 25),
    ("332112", 2),
    ("1131582", 3),
    ("332214", 14),
    ("14660208", 16),
    ("331855", 40),
    ("331909", 13),
    ("1196523", 5),
    ("331991", 2),
    ("16398478", 60),
    ("332065", 10),
    ("332302", 300),
    ("14687547", 3),
    ("28400128", 500),
    ("332203", 35),
    ("332241", 18),
    ("332248", 12),
    ("332350", 40),
    ("20153914", 6),
    ("332422", 0),
    ("11984541", 10),
    ("332563", 9),
    ("17289921", 5),
    ("13453792", 20),
    ("332111", 4),
)

# Cash rows: letter ids, as DEGIRO lists cash balances: "EUR", "USD", ...
# for cash held at DEGIRO, "FLATEX_EUR", ... for cash at the partner bank.
# The amount is in the row's currency.
_CASH = (
    ("FLATEX_EUR", 1523.18),
    ("FLATEX_USD", 0),
    ("EUR", 12.5),
    ("USD", 250.0),
)

# What DEGIRO reports for positions bought at other prices and exchange
# rates than the generic rule below gives: break-even price, average
# exchange rate (euros per unit of the product's currency), realised
# product and currency profit (fees are a realised loss), and the value at
# the start of the day.
_POSITION_HISTORY = {
    # Microsoft: 2 bought at 308.6425 USD when a dollar was 0.86137 EUR,
    # 0.99 EUR of fees; worth 579.51375 EUR this morning.
    "332112": (308.6425, 0.8613746789756758, -0.992028129, 0.0, 579.51375),
    # The ETF: 40 at 92.50 EUR, 2 EUR of fees.
    "4586985": (92.5, 1.0, -2.0, 0.0, 4030.0),
    # The warrant: 500 at 0.42 EUR, 4.50 EUR of fees; 160 EUR this morning.
    "28400128": (0.42, 1.0, -4.5, 0.0, 160.0),
}


def _exchange_record(row):
    ex_id, name, code, city, country, mic, region = row
    return {
        "id": ex_id,
        "name": name,
        "code": code,
        "hiqAbbr": code,
        "country": country,
        "city": city,
        "micCode": mic,
        "regions": [region],
    }


def _product_record(row):
    pid, isin, symbol, name, currency, exchange_id, price = row
    product_type, product_type_id = _PRODUCT_TYPES.get(pid, ("STOCK", 1))
    record = {
        "id": pid,
        "name": name,
        "isin": isin,
        "symbol": symbol,
        "contractSize": 1.0,
        "productType": product_type,
        "productTypeId": product_type_id,
        "tradable": True,
        "category": "B",
        "currency": currency,
        "active": True,
        "exchangeId": exchange_id,
        "onlyEodPrices": False,
        "orderTimeTypes": ["DAY", "GTC"],
        "buyOrderTypes": ["LIMIT", "MARKET", "STOPLOSS", "STOPLIMIT"],
        "sellOrderTypes": ["LIMIT", "MARKET", "STOPLOSS", "STOPLIMIT"],
        "productBitTypes": [],
        "closePrice": price,
        "closePriceDate": "2024-05-17",
        "feedQuality": "R",
        "orderBookDepth": 0,
        "vwdIdentifierType": "issueid",
        "vwdId": str(350000000 + int(pid) % 1000000),
        "qualitySwitchable": False,
        "qualitySwitchFree": False,
        "vwdModuleId": 1,
    }
    # Warrants and leveraged products may come without a symbol.
    if symbol is None:
        del record["symbol"]
    return record


def _product_position(pid, size, price, currency):
    """A portfolio row as DEGIRO sends it, in euros as the base currency.

    DEGIRO's plBase is realizedProductPl + realizedFxPl - size x
    breakEvenPrice x averageFxRate, so for a closed row (size 0) it is the
    realised profit alone; todayPlBase is minus the value at the start of
    the day.
    """
    rate = _EUR_RATES[currency]
    value = round(size * price * rate, 2)
    if pid in _POSITION_HISTORY:
        break_even, average_rate, realized, realized_fx, morning = _POSITION_HISTORY[pid]
    elif size:
        # Bought 10% cheaper, at a 2% dearer exchange rate, 2 EUR of fees.
        break_even = round(price * 0.9, 4)
        average_rate = rate if currency == "EUR" else round(rate * 1.02, 6)
        realized, realized_fx, morning = -2.0, 0.0, round(value * 0.99, 2)
    else:
        # Sold: a realised profit of 3.5 times today's price.
        break_even, average_rate = 0.0, rate
        realized, realized_fx, morning = round(price * 3.5, 2), 0.0, 0.0
    return {
        "id": pid,
        "positionType": "PRODUCT",
        "size": size,
        "price": price,
        "value": value,
        "plBase": {"EUR": realized + realized_fx - size * break_even * average_rate},
        "todayPlBase": {"EUR": -morning if morning else 0.0},
        "portfolioValueCorrection": 0,
        "breakEvenPrice": break_even,
        "averageFxRate": average_rate,
        "realizedProductPl": realized,
        "realizedFxPl": realized_fx,
        "todayRealizedProductPl": 0,
        "todayRealizedFxPl": 0,
    }


def _cash_position(cash_id, amount):
    currency = cash_id.rpartition("_")[2]
    value = round(amount * _EUR_RATES[currency], 2)
    return {
        "id": cash_id,
        "positionType": "CASH",
        "size": amount,
        "price": 1,
        "value": value,
        "plBase": {"EUR": -value},
        "todayPlBase": {"EUR": -value},
        "portfolioValueCorrection": 0,
        "breakEvenPrice": 0,
        "averageFxRate": 1,
        "realizedProductPl": 0,
        "realizedFxPl": 0,
        "todayRealizedProductPl": 0,
        "todayRealizedFxPl": 0,
    }


def sample_exchanges():
    """Return a new list of DEGIRO-like exchange records (ids are ints)."""
    return [_exchange_record(row) for row in _EXCHANGES]


def sample_portfolio():
    """Return a new, realistic sample Portfolio.

    Forty-one product rows across Euronext, Xetra, Stuttgart, Tradegate,
    London, Milan, Madrid, Zurich, Stockholm, Copenhagen, Helsinki, NASDAQ,
    NYSE, Toronto and Hong Kong, among them an ETF (VWRL), a warrant
    without a symbol and a US stock bought at another exchange rate
    (MSFT), one product held twice (ASML, first and last row), two closed
    positions (size and value 0) and four cash rows with letter ids, at
    DEGIRO and at the partner bank, one of them with value 0. The base
    currency is EUR. Each call builds fresh objects, so callers may change
    what they get.
    """
    products = {row[0]: _product_record(row) for row in _PRODUCTS}
    positions = []
    cash = iter(_CASH)
    for index, (pid, size) in enumerate(_HOLDINGS):
        record = products[pid]
        positions.append(
            _product_position(pid, size, record["closePrice"], record["currency"])
        )
        # DEGIRO interleaves cash rows with the products.
        if index in (5, 10, 20, 33):
            positions.append(_cash_position(*next(cash)))
    return Portfolio(positions, products, sample_exchanges())


# --------------------------------------------------------------------------
# Expected holdings, straight from the tables
# --------------------------------------------------------------------------


def _as_converted(value):
    """A position attribute as the connector hands it over: every number
    becomes a float (the portfolio travels as protobuf Structs)."""
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return float(value)
    return value


def _converts_to_int(value):
    try:
        int(value)
    except ValueError:
        return False
    return True


def expected_holdings(portfolio, mic_to_suffix):
    """Return the holding records the account's holdings should yield.

    One dict per active position (a value other than 0 and an id that
    converts to int), in position order, never merged, with the keys
    "internal_id", "isin", "ticker", "ticker_suffix", "company",
    "exchange_id", "exchange_name", "exchange_city", "exchange_country",
    "currency", "quantity" in this order. "internal_id" is an int,
    "quantity" the size as the connector gives it (a float), "exchange_id"
    the product's "exchangeId" as is. The exchange is the first record
    whose "id" equals the int of "exchangeId". "ticker_suffix" is
    "<symbol>.<suffix>", or the bare symbol when mic_to_suffix.get(mic)
    gives no suffix or the exchange's country is "US". A field missing
    from a product or exchange record gives None; a product without
    "symbol" has None for both tickers, one without "exchangeId" no
    exchange values, and an exchange without "micCode" the bare ticker.

    mic_to_suffix is any object with get(mic), normally the package's
    suffix table.
    """
    records = []
    for position in portfolio.positions:
        value = _as_converted(position["value"])
        if value == 0.0:
            continue
        position_id = _as_converted(position["id"])
        if not _converts_to_int(position_id):
            continue
        product = portfolio.products[position_id]
        exchange = None
        if "exchangeId" in product:
            exchange_id = int(product["exchangeId"])
            exchange = next(
                (ex for ex in portfolio.exchanges if ex["id"] == exchange_id), None
            )
            if exchange is None:
                raise LookupError(f"no exchange with id {exchange_id}")
        symbol = product.get("symbol")
        if "symbol" not in product:
            ticker_suffix = None
        elif exchange is None or "micCode" not in exchange:
            ticker_suffix = symbol
        else:
            suffix = mic_to_suffix.get(exchange["micCode"])
            if suffix and exchange.get("country") != "US":
                ticker_suffix = f"{symbol}.{suffix}"
            else:
                ticker_suffix = symbol
        exchange = exchange or {}
        records.append(
            {
                "internal_id": int(position_id),
                "isin": product.get("isin"),
                "ticker": symbol,
                "ticker_suffix": ticker_suffix,
                "company": product.get("name"),
                "exchange_id": product.get("exchangeId"),
                "exchange_name": exchange.get("name"),
                "exchange_city": exchange.get("city"),
                "exchange_country": exchange.get("country"),
                "currency": product.get("currency"),
                "quantity": _as_converted(position["size"]),
            }
        )
    return records


def expected_holdings_json(portfolio, mic_to_suffix):
    """The JSON text of expected_holdings(), as json.dumps writes it."""
    return json.dumps(expected_holdings(portfolio, mic_to_suffix))


# --------------------------------------------------------------------------
# Pointing the connector at the service
# --------------------------------------------------------------------------


def point_connector_at(base_url):
    """Rewrite every URL constant of degiro_connector to base_url.

    Each URL keeps its path and query ("https://trader.degiro.nl/login/
    secure/login" becomes base_url + "/login/secure/login"), so nothing the
    connector sends leaves the machine. Returns the previous values, for
    restore_connector_urls().
    """
    from degiro_connector.core.constants import urls

    base_url = base_url.rstrip("/")
    saved = {
        name: value
        for name, value in vars(urls).items()
        if not name.startswith("_")
        and isinstance(value, str)
        and value.startswith(("https://", "http://"))
    }
    for name, value in saved.items():
        parts = urllib.parse.urlsplit(value)
        origin = f"{parts.scheme}://{parts.netloc}"
        setattr(urls, name, base_url + value[len(origin):])
    return saved


def restore_connector_urls(saved):
    """Put back the URL constants that point_connector_at() returned."""
    from degiro_connector.core.constants import urls

    for name, value in saved.items():
        setattr(urls, name, value)


def _exempt_loopback_from_proxies():
    saved = {}
    for name in ("NO_PROXY", "no_proxy"):
        saved[name] = os.environ.get(name)
        entries = [e for e in (saved[name] or "").split(",") if e.strip()]
        for host in _LOOPBACK_HOSTS:
            if host not in entries:
                entries.append(host)
        os.environ[name] = ",".join(entries)
    return saved


def _restore_environment(saved):
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


# --------------------------------------------------------------------------
# The service
# --------------------------------------------------------------------------


class _Reply:
    __slots__ = ("status", "body")

    def __init__(self, status, body=None):
        self.status = status
        self.body = body


def _error(status, text):
    return _Reply(status, {"errors": [{"text": text}]})


# A request the service accepts and never answers.
_STALLED = _Reply(0)


def _bad_credentials():
    # DEGIRO refuses bad credentials (and an unconfirmed app sign-in) with
    # 400 and a status record.
    return _Reply(
        400,
        {
            "captchaRequired": False,
            "isPassCodeEnabled": False,
            "locked": False,
            "loginFailures": 1,
            "status": 3,
            "statusText": "badCredentials",
        },
    )


def _totp_code(secret, counter):
    """The RFC 6238 code (SHA-1, six digits) of one 30-second window."""
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    digest = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    number = int.from_bytes(digest[offset:offset + 4], "big") & 0x7FFFFFFF
    return f"{number % 1_000_000:06d}"


class SimulatedDegiro:
    """DEGIRO's trading endpoints for one account, on 127.0.0.1.

    username, password: the only credentials that sign in.
    int_account: the account number, reported by the client details and
        required on account requests.
    portfolio: a Portfolio (default: sample_portfolio()).

    Every sign-in opens a new session; every request but the sign-in must
    carry an open session id ("sessionId" query value, and the
    "jsessionid" path parameter where the connector sends one) or is
    answered 401. Account requests (update, product info, products
    configuration) must carry this account's number ("intAccount", and
    the path of the update) or are answered 403. Sign-out closes the
    session. Unknown paths get 404, wrong methods 405, unreadable bodies
    400; an internal failure gets 500, never silence.

    Two-factor accounts and DEGIRO's refusals, keyword-only:

    totp_secret: the account needs an authenticator code. A plain sign-in
        is answered with status 6; "login_totp" (LOGIN + "/totp") signs in
        with the code of the current 30-second window or of a neighbour,
        compared as six characters.
    in_app: the account needs a confirmation in the DEGIRO app. A plain
        sign-in is answered with status 12 and an "inAppToken"; each
        "login_in_app" poll (LOGIN + "/in-app") with that token is answered
        with status 3 while in_app_pending_polls polls remain, then with a
        session. in_app_pending_polls None: the app never confirms.
    login_refusal: one of LOGIN_REFUSALS: "blocked" (status 4), "sms"
        (status 7, after a right password), "captcha", "maintenance" (HTTP
        405), "too_many_requests" (HTTP 429).
    stalled: endpoint names whose requests are accepted and never
        answered, until the service stops.

    expire_sessions() forgets every open session, as DEGIRO does after a
    while: requests carrying one are then answered 401. Codes and passwords
    are redacted in ``received``.
    """

    def __init__(
        self,
        username,
        password,
        int_account,
        portfolio=None,
        *,
        totp_secret=None,
        in_app=False,
        in_app_pending_polls=2,
        login_refusal=None,
        stalled=(),
    ):
        self.username = username
        self._password = password
        self.int_account = int_account
        self.portfolio = portfolio if portfolio is not None else sample_portfolio()
        self.received: list[ReceivedRequest] = []
        self.overrides: dict[str, tuple[int, Any]] = {}
        self._sessions: set[str] = set()
        self._lock = threading.Lock()
        self._server = None
        self._thread = None
        self._saved_urls = None
        self._saved_environment = None
        if login_refusal is not None and login_refusal not in LOGIN_REFUSALS:
            raise ValueError(f"unknown login refusal: {login_refusal}")
        unknown = [name for name in stalled if name not in ENDPOINTS]
        if unknown:
            raise ValueError(f"unknown endpoint: {unknown[0]}")
        if totp_secret is not None:
            _totp_code(totp_secret, 0)  # a secret that is not base32 fails here
        self._totp_secret = totp_secret
        self.in_app = in_app
        self.in_app_pending_polls = in_app_pending_polls
        self.login_refusal = login_refusal
        self.stalled = frozenset(stalled)
        self._in_app_tokens: dict[str, int | None] = {}
        self._stopping = threading.Event()

    def __repr__(self):
        state = "running at " + self.base_url if self._server else "stopped"
        return f"<SimulatedDegiro {self.username!r} {self.int_account} {state}>"

    # -- life cycle --------------------------------------------------------

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        """Serve on an ephemeral loopback port and point the connector here."""
        if self._server is not None:
            raise RuntimeError("service already started")
        server = _Server(("127.0.0.1", 0), _Handler)
        server.service = self
        self._stopping.clear()
        self._server = server
        self._thread = threading.Thread(
            target=server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name="simulated-degiro",
            daemon=True,
        )
        self._thread.start()
        self._saved_environment = _exempt_loopback_from_proxies()
        self._saved_urls = point_connector_at(self.base_url)
        return self

    def stop(self):
        """Stop serving and restore the connector's URLs and the proxy setup."""
        if self._server is None:
            return
        restore_connector_urls(self._saved_urls)
        _restore_environment(self._saved_environment)
        self._stopping.set()  # stalled requests end, unanswered
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)
        self._server = self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    # -- helpers for callers -----------------------------------------------

    def credentials(self, with_int_account=True):
        """The keyword arguments that sign in to this account."""
        result = {"username": self.username, "password": self._password}
        if with_int_account:
            result["int_account"] = self.int_account
        return result

    @property
    def open_sessions(self):
        """Session ids handed out and not yet signed out."""
        with self._lock:
            return frozenset(self._sessions)

    def expire_sessions(self):
        """Forget every open session, as DEGIRO does once a session expires."""
        with self._lock:
            self._sessions.clear()

    def endpoints(self):
        """Endpoint names of the requests received so far, in order."""
        with self._lock:
            return [request.endpoint for request in self.received]

    def override(self, endpoint, status, body=None):
        """Answer every later request to endpoint with status and JSON body.

        Session and account checks still come first; body None sends an
        empty reply.
        """
        if endpoint not in ENDPOINTS:
            raise ValueError(f"unknown endpoint: {endpoint}")
        with self._lock:
            self.overrides[endpoint] = (status, body)

    # -- request handling ----------------------------------------------------

    def _record(self, request):
        with self._lock:
            self.received.append(request)

    def _route(self, method, path):
        routes = (
            ("POST", _LOGIN_PATH, "login"),
            ("GET", _CLIENT_DETAILS_PATH, "client_details"),
            ("POST", _PRODUCTS_INFO_PATH, "products_info"),
            ("GET", _PRODUCTS_CONFIG_PATH, "products_config"),
            ("PUT", _LOGOUT_PATH, "logout"),
            ("POST", _LOGIN_TOTP_PATH, "login_totp"),
            ("POST", _LOGIN_IN_APP_PATH, "login_in_app"),
        )
        for route_method, route_path, endpoint in routes:
            if path == route_path:
                return endpoint, method == route_method
        if path.startswith(_UPDATE_PATH + "/"):
            return "update", method == "GET"
        if path.startswith(_ACCOUNT_INFO_PATH + "/"):
            return "account_info", method == "GET"
        return None, False

    def _handle(self, request, method_ok, body_ok):
        """Reply to one parsed request."""
        if request.endpoint is None:
            return _error(404, "not found")
        if not method_ok:
            return _error(405, "method not allowed")
        if not body_ok:
            return _error(400, "malformed body")
        if request.endpoint in _LOGIN_ENDPOINTS:
            secrets_sent = self._redact(request)
            if request.endpoint in self.stalled:
                return _STALLED
            return self._login(request, *secrets_sent)
        if request.endpoint in self.stalled:
            return _STALLED
        reply = self._check_session(request)
        if reply is None and request.endpoint in ("update", "products_info", "products_config"):
            reply = self._check_account(request)
        if reply is not None:
            return reply
        with self._lock:
            forced = self.overrides.get(request.endpoint)
        if forced is not None:
            return _Reply(*forced)
        return getattr(self, "_" + request.endpoint)(request)

    @staticmethod
    def _redact(request):
        """Takes the password and the code out of a sign-in body; returns them."""
        body = request.body
        if not isinstance(body, dict):
            return None, None
        request.body = {
            key: _REDACTED if key in ("password", "oneTimePassword") else value
            for key, value in body.items()
        }
        return body.get("password"), body.get("oneTimePassword")

    def _login(self, request, password, code):
        body = request.body
        with self._lock:
            forced = self.overrides.get(request.endpoint)
        if forced is not None:
            return _Reply(*forced)
        if self.login_refusal in _EARLY_REFUSALS:
            return _Reply(*LOGIN_REFUSALS[self.login_refusal])
        if (
            not isinstance(body, dict)
            or body.get("username") != self.username
            or password is None
            or not secrets.compare_digest(str(password), str(self._password))
        ):
            return _bad_credentials()
        if self.login_refusal is not None:
            return _Reply(*LOGIN_REFUSALS[self.login_refusal])
        if request.endpoint == "login_totp":
            if self._totp_secret is None or not self._code_is_current(code):
                return _bad_credentials()
            return self._new_session()
        if request.endpoint == "login_in_app":
            return self._in_app_poll(body.get("inAppToken"))
        if self._totp_secret is not None:
            return _Reply(
                202,
                {"isPassCodeEnabled": True, "locked": False, "status": 6,
                 "statusText": "totpNeeded"},
            )
        if self.in_app:
            token = secrets.token_hex(20)
            with self._lock:
                self._in_app_tokens[token] = self.in_app_pending_polls
            return _Reply(
                202,
                {"inAppToken": token, "isPassCodeEnabled": False, "locked": False,
                 "status": 12, "statusText": "inAppTOTPNeeded"},
            )
        return self._new_session()

    def _code_is_current(self, code):
        if not isinstance(code, str):
            return False
        window = int(time.time()) // _TOTP_STEP
        return any(
            secrets.compare_digest(code, _totp_code(self._totp_secret, counter))
            for counter in (window - 1, window, window + 1)
        )

    def _in_app_poll(self, token):
        with self._lock:
            if not isinstance(token, str) or token not in self._in_app_tokens:
                pending = -1
            else:
                pending = self._in_app_tokens[token]
                if pending is None or pending > 0:
                    self._in_app_tokens[token] = None if pending is None else pending - 1
                else:
                    del self._in_app_tokens[token]
        if pending == 0:
            return self._new_session()
        return _bad_credentials()  # not confirmed (yet), or no such token

    def _new_session(self):
        session_id = secrets.token_hex(16).upper() + ".prod_b_112_1"
        with self._lock:
            self._sessions.add(session_id)
        return _Reply(
            200,
            {
                "isPassCodeEnabled": False,
                "locked": False,
                "redirectUrl": "https://trader.degiro.nl/trader/",
                "sessionId": session_id,
                "status": 0,
                "statusText": "success",
            },
        )

    def _check_session(self, request):
        session_id = request.query.get("sessionId")
        if request.endpoint == "account_info":
            # The account information names its session in the path only.
            session_id = request.path_params.get("jsessionid")
        path_session = request.path_params.get("jsessionid", session_id)
        with self._lock:
            known = session_id in self._sessions
        if not session_id or path_session != session_id or not known:
            return _error(401, "unauthorized")
        return None

    def _check_account(self, request):
        account = str(self.int_account)
        if request.query.get("intAccount") != account:
            return _error(403, "wrong account")
        if request.endpoint == "update":
            if request.path[len(_UPDATE_PATH) + 1:] != account:
                return _error(403, "wrong account")
        return None

    def _client_details(self, request):
        return _Reply(
            200,
            {
                "data": {
                    "id": self.int_account,
                    "intAccount": self.int_account,
                    "clientRole": "basic",
                    "effectiveClientRole": "basic",
                    "contractType": "PRIVATE",
                    "username": self.username,
                    "displayName": "Simulated Client",
                    "email": "client@example.org",
                    "locale": "nl_NL",
                    "language": "nl",
                    "culture": "NL",
                    "isWithdrawalAvailable": True,
                    "isAllocationAvailable": True,
                    "isIskClient": False,
                    "isCollectivePortfolio": False,
                    "isAmClientActive": False,
                    "canUpgrade": False,
                }
            },
        )

    def _account_info(self, request):
        if request.path[len(_ACCOUNT_INFO_PATH) + 1:] != str(self.int_account):
            return _error(403, "wrong account")
        base = self.portfolio.base_currency
        return _Reply(
            200,
            {
                "data": {
                    "clientId": self.int_account,
                    "baseCurrency": base,
                    "marginType": "NONE",
                    "currencyPairs": {
                        pair: {"id": number, "price": price}
                        for number, (pair, price) in enumerate(
                            (("EURUSD", "1.1594"), ("EURGBP", "0.8547"), ("EURCHF", "0.9804")),
                            705366,
                        )
                        if base in pair
                    },
                    "cashFunds": {},
                    "compensationCapping": 20000.0,
                }
            },
        )

    def _update(self, request):
        reply = {}
        for option in request.query:
            if option in ("intAccount", "sessionId"):
                continue
            if option == "portfolio":
                rows = [self._position_row(p) for p in self.portfolio.positions]
                reply[option] = {"lastUpdated": 1, "value": rows}
            elif option == "totalPortfolio":
                reply[option] = {"lastUpdated": 1, "value": self._total_portfolio()}
            else:
                reply[option] = {"lastUpdated": 1, "value": []}
        return _Reply(200, reply)

    @staticmethod
    def _position_row(position):
        attributes = [
            {"name": name, "value": value, "isAdded": True}
            for name, value in position.items()
        ]
        # DEGIRO also lists attributes that have no value.
        if "accruedInterest" not in position:
            attributes.append({"name": "accruedInterest", "isAdded": True})
        return {
            "name": "positionrow",
            "id": str(position.get("id")),
            "value": attributes,
            "isAdded": True,
        }

    def _total_portfolio(self):
        cash = sum(
            p.get("value", 0)
            for p in self.portfolio.positions
            if p.get("positionType") == "CASH"
        )
        return [
            {"name": "degiroCash", "value": 0, "isAdded": True},
            {"name": "flatexCash", "value": round(cash, 2), "isAdded": True},
            {"name": "totalCash", "value": round(cash, 2), "isAdded": True},
        ]

    def _products_info(self, request):
        ids = request.body
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            return _error(400, "expected a list of product ids")
        products = self.portfolio.products
        data = {pid: products[pid] for pid in ids if pid in products}
        return _Reply(200, {"data": data})

    def _products_config(self, request):
        countries = sorted({ex["country"] for ex in self.portfolio.exchanges})
        return _Reply(
            200,
            {
                "exchanges": self.portfolio.exchanges,
                "countries": [
                    {"id": n, "name": name} for n, name in enumerate(countries, 1)
                ],
                "productTypes": [{"id": 1, "name": "STOCK"}],
                "regions": [
                    {"id": 1, "name": "EUROPE"},
                    {"id": 2, "name": "AMERICA"},
                    {"id": 3, "name": "ASIA"},
                ],
            },
        )

    def _logout(self, request):
        with self._lock:
            self._sessions.discard(request.query["sessionId"])
        return _Reply(200)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    service: SimulatedDegiro


class _Handler(BaseHTTPRequestHandler):
    server_version = "SimulatedDegiro/1"
    # A client that stops sending mid-request must not pin a thread forever.
    timeout = 10

    def log_message(self, format, *args):
        # Silent: request lines carry session ids, and nothing is printed.
        pass

    def _serve(self):
        service = self.server.service
        request = None
        try:
            raw_path, _, raw_query = self.path.partition("?")
            path, *params = raw_path.split(";")
            query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
            body, body_ok = self._read_body()
            endpoint, method_ok = service._route(self.command, path)
            request = ReceivedRequest(
                method=self.command,
                path=path,
                path_params=dict(p.partition("=")[::2] for p in params),
                query={name: values[0] for name, values in query.items()},
                body=body,
                endpoint=endpoint,
            )
            reply = service._handle(request, method_ok, body_ok)
        except Exception:  # never leave the client waiting
            reply = _error(500, "internal error")
        if request is not None:
            request.status = reply.status
            service._record(request)
        if reply is _STALLED:
            service._stopping.wait()
            self.close_connection = True
            return
        self._send(reply)

    def _read_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return None, False
        if length <= 0:
            return None, True
        if length > _MAX_BODY:
            return None, False
        raw = self.rfile.read(length)
        try:
            return json.loads(raw), True
        except ValueError:
            return None, False

    def _send(self, reply):
        payload = b"" if reply.body is None else json.dumps(reply.body).encode()
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", "application/json;charset=UTF-8")
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
        except OSError:
            pass  # the client went away

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve
