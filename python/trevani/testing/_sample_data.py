"""The sample account of the simulated service, as plain data.

The tables hold facts only; _portfolio.py turns them into the records
DEGIRO sends. A new sample product is one row of PRODUCTS (and a row of
HOLDINGS if the account holds it).
"""

from __future__ import annotations

# Exchange id, name, code, city, country, MIC code, regions.
EXCHANGES: tuple[tuple[int, str, str, str, str, str, str], ...] = (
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
PRODUCTS: tuple[tuple[str, str, str | None, str, str, str, float], ...] = (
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
    # Products the account does not hold, one per remaining kind of search.
    ("18153422", "DE0001102580", None, "Bundesrepublik Deutschland 0% 15feb2032", "EUR", "194", 84.21),
    ("4629416", "LU1959429272", None, "Morgan Stanley EUR Liquidity Fund", "EUR", "200", 10012.4),
    ("19931541", "NL0000000107", "FTI", "AEX Index Future Jun 2026", "EUR", "200", 898.35),
    ("19931630", "NL0010273215", "ASML", "ASML Holding Call 1000.00 Jun 2026", "EUR", "200", 21.4),
    ("27815662", "DE000SU5NV27", None, "Turbo Long ASML Holding 700.00 Open End", "EUR", "5001", 21.12),
)

# DEGIRO's product type of the products that are not plain stocks.
PRODUCT_TYPES: dict[str, tuple[str, int]] = {
    "4586985": ("ETF", 131),
    "28400128": ("WARRANT", 536),
    "18153422": ("BOND", 2),
    "4629416": ("FUND", 13),
    "19931541": ("FUTURE", 7),
    "19931630": ("OPTION", 8),
    "27815662": ("LEVERAGED", 14),
}

# What derivatives carry beyond the common record: the underlying's ISIN,
# the contract size, and the expiry and strike where there is one.
DERIVATIVES: dict[str, dict[str, object]] = {
    "19931541": {"underlyingIsin": "NL0000000107", "contractSize": 200.0,
                 "expirationDate": "19-6-2026"},
    "19931630": {"underlyingIsin": "NL0010273215", "contractSize": 100.0,
                 "expirationDate": "19-6-2026", "strikePrice": 1000.0},
    "27815662": {"underlyingIsin": "NL0010273215", "strikePrice": 700.0},
    "28400128": {"underlyingIsin": "NL0010273215", "strikePrice": 900.0,
                 "expirationDate": "18-12-2026"},
}

# Euros per unit of each trading currency.
EUR_RATES: dict[str, float] = {
    "EUR": 1.0,
    "USD": 0.8625,
    "GBX": 0.0117,
    "GBP": 1.17,
    "CHF": 1.02,
    "SEK": 0.087,
    "DKK": 0.134,
    "CAD": 0.68,
    "HKD": 0.118,
    "NOK": 0.086,
    "PLN": 0.232,
    "CZK": 0.0405,
    "HUF": 0.00257,
    "JPY": 0.0059,
    "AUD": 0.61,
    "SGD": 0.685,
}

# DEGIRO's ids of the currency pairs of the account information ("EURUSD",
# ...: the base currency and every other one; GBX prices trade against
# the pound).
CURRENCY_PAIR_IDS: dict[str, int] = {
    "EUR": 705365,
    "USD": 705366,
    "GBP": 705367,
    "CHF": 705368,
    "SEK": 705369,
    "DKK": 705370,
    "CAD": 705371,
    "HKD": 705372,
    "NOK": 705373,
    "PLN": 705374,
    "CZK": 705375,
    "HUF": 705376,
    "JPY": 705377,
    "AUD": 705378,
    "SGD": 705379,
}

# The account's deposits less withdrawals, and its fees other than those of
# transactions (connection fees), in euros, as the totals report them.
TOTAL_DEPOSIT_WITHDRAWAL = 52000.0
TOTAL_NON_PRODUCT_FEES = -7.5

# What an order costs: DEGIRO's transaction fee, in the base currency, and
# its automatic currency exchange surcharge, a share of the order's value,
# for products in another currency.
TRANSACTION_FEE = 2.0
AUTO_FX_SURCHARGE = 0.0025

# Portfolio rows in reply order: product id and size; a size of 0 is a
# closed position (value 0). ASML appears twice.
HOLDINGS: tuple[tuple[str, int], ...] = (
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
CASH: tuple[tuple[str, float], ...] = (
    ("FLATEX_EUR", 1523.18),
    ("FLATEX_USD", 0),
    ("EUR", 12.5),
    ("USD", 250.0),
)

# What DEGIRO reports for positions bought at other prices and exchange
# rates than the generic rule of _portfolio.py gives: break-even price,
# average exchange rate (euros per unit of the product's currency), realised
# product and currency profit (fees are a realised loss), and the value at
# the start of the day.
POSITION_HISTORY: dict[str, tuple[float, float, float, float, float]] = {
    # Microsoft: 2 bought at 308.6425 USD when a dollar was 0.86137 EUR,
    # 0.99 EUR of fees; worth 579.51375 EUR this morning.
    "332112": (308.6425, 0.8613746789756758, -0.992028129, 0.0, 579.51375),
    # The ETF: 40 at 92.50 EUR, 2 EUR of fees.
    "4586985": (92.5, 1.0, -2.0, 0.0, 4030.0),
    # The warrant: 500 at 0.42 EUR, 4.50 EUR of fees; 160 EUR this morning.
    "28400128": (0.42, 1.0, -4.5, 0.0, 160.0),
}

# The cash rows come right after these product rows (indexes into HOLDINGS):
# DEGIRO interleaves cash rows with the products.
CASH_AFTER_ROWS: tuple[int, ...] = (5, 10, 20, 33)

# -- Company data, agenda and news ---------------------------------------
# Small fixed samples in the shapes of DEGIRO's company-data service
# ("/dgtbxdsservice/..."), for two ISINs; other ISINs get no data (404).

COMPANY_PROFILES: dict[str, dict[str, object]] = {
    "NL0010273215": {
        "isin": "NL0010273215",
        "businessSummary": "Develops and makes lithography systems for the semiconductor industry.",
        "sector": "Technology",
        "industry": "Semiconductor Equipment & Testing",
        "employees": 42416,
        "shrOutstanding": 393.3,
        "floatShares": 392.9,
        "contacts": {"NAME": "ASML Holding NV", "ADDRESS": "De Run 6501", "CITY": "Veldhoven",
                     "COUNTRY": "Netherlands", "POSTCODE": "5504 DR", "PHONE": "+31 40 268 3000",
                     "WEBSITE": "https://www.asml.com"},
        "management": [{"name": "Christophe Fouquet", "function": "Chief Executive Officer",
                        "title": "President"}],
        "lastUpdated": "2024-05-17",
    },
    "US0378331005": {
        "isin": "US0378331005",
        "businessSummary": "Designs and sells smartphones, computers, wearables and services.",
        "sector": "Technology",
        "industry": "Computer Hardware",
        "employees": 161000,
        "shrOutstanding": 15334.1,
        "floatShares": 15311.4,
        "contacts": {"NAME": "Apple Inc", "ADDRESS": "One Apple Park Way", "CITY": "Cupertino",
                     "COUNTRY": "United States", "POSTCODE": "95014", "PHONE": "+1 408 996 1010",
                     "WEBSITE": "https://www.apple.com"},
        "management": [{"name": "Tim Cook", "function": "Chief Executive Officer",
                        "title": "Director"}],
        "lastUpdated": "2024-05-17",
    },
}

COMPANY_RATIOS: dict[str, dict[str, object]] = {
    isin: {
        "currentRatios": {
            "currency": currency,
            "ratiosGroups": [
                {"name": "Price and Volume", "items": [
                    {"id": "MKTCAP", "type": "N", "value": market_cap,
                     "description": "Market capitalization"},
                    {"id": "NHIG", "type": "N", "value": high, "description": "52 Week High"},
                    {"id": "NLOW", "type": "N", "value": low, "description": "52 Week Low"},
                ]},
                {"name": "Valuation", "items": [
                    {"id": "PEEXCLXOR", "type": "N", "value": pe,
                     "description": "P/E excluding extraordinary items"},
                ]},
            ],
        },
        "consRecommendationTrend": {"ratings": [{"periodType": "Current", "buy": buy,
                                                 "hold": hold, "sell": sell}]},
        "isin": isin,
    }
    for isin, currency, market_cap, high, low, pe, buy, hold, sell in (
        ("NL0010273215", "EUR", "358845.1", "1021.8", "541.3", "47.12", 22, 6, 1),
        ("US0378331005", "USD", "2913282.9", "199.62", "164.08", "29.54", 25, 12, 2),
    )
}

ESTIMATES_SUMMARIES: dict[str, dict[str, object]] = {
    "NL0010273215": {
        "annual": [{"year": 2024, "epsMean": 19.6, "revenueMean": 28012.0},
                   {"year": 2025, "epsMean": 27.4, "revenueMean": 35650.0}],
        "currency": "EUR",
        "interim": [{"year": 2024, "quarter": 2, "epsMean": 4.54}],
        "lastRetrieved": "2024-05-17T06:00:00Z",
        "lastUpdated": "2024-05-16T21:00:00Z",
        "preferredMeasure": "EPS",
        "ric": "ASML.AS",
    },
    "US0378331005": {
        "annual": [{"year": 2024, "epsMean": 6.58, "revenueMean": 384010.0},
                   {"year": 2025, "epsMean": 7.21, "revenueMean": 408500.0}],
        "currency": "USD",
        "interim": [{"year": 2024, "quarter": 3, "epsMean": 1.34}],
        "lastRetrieved": "2024-05-17T06:00:00Z",
        "lastUpdated": "2024-05-16T21:00:00Z",
        "preferredMeasure": "EPS",
        "ric": "AAPL.O",
    },
}

FINANCIAL_STATEMENTS: dict[str, dict[str, object]] = {
    isin: {
        "currency": currency,
        "annual": [{
            "fiscalYear": 2023,
            "endDate": "2023-12-31" if currency == "EUR" else "2023-09-30",
            "statements": [
                {"type": "INC", "periodLength": 12, "periodType": "M", "items": [
                    {"code": "SREV", "meaning": "Revenue", "value": revenue},
                    {"code": "NINC", "meaning": "Net Income", "value": income},
                ]},
                {"type": "BAL", "periodLength": 12, "periodType": "M", "items": [
                    {"code": "ATOT", "meaning": "Total Assets", "value": assets},
                ]},
            ],
        }],
        "interim": [],
    }
    for isin, currency, revenue, income, assets in (
        ("NL0010273215", "EUR", 27558.5, 7839.0, 38999.9),
        ("US0378331005", "USD", 383285.0, 96995.0, 352583.0),
    )
}

# Agenda items by DEGIRO's calendar name ("DividendCalendar", ...).
AGENDA: dict[str, list[dict[str, object]]] = {
    "DividendCalendar": [
        {"isin": "NL0010273215", "name": "ASML Holding NV", "countryCode": "NL",
         "dateTime": "2024-07-29T00:00:00Z", "exDividendDate": "2024-07-29",
         "paymentDate": "2024-08-07", "dividend": 1.52, "currency": "EUR"},
        {"isin": "US0378331005", "name": "Apple Inc", "countryCode": "US",
         "dateTime": "2024-08-12T00:00:00Z", "exDividendDate": "2024-08-12",
         "paymentDate": "2024-08-15", "dividend": 0.25, "currency": "USD"},
    ],
    "EarningsCalendar": [
        {"isin": "NL0010273215", "name": "ASML Holding NV", "countryCode": "NL",
         "dateTime": "2024-07-17T05:00:00Z", "eventType": "Q2 2024 Earnings Release"},
    ],
    "EconomicCalendar": [
        {"countryCode": "US", "dateTime": "2024-06-12T12:30:00Z", "name": "CPI YoY",
         "unit": "%", "previous": "3.4", "forecast": "3.4"},
    ],
    "HolidayCalendar": [
        {"countryCode": "NL", "dateTime": "2024-12-25T00:00:00Z", "name": "Christmas Day"},
    ],
    "IpoCalendar": [],
    "SplitCalendar": [],
}

# News items, newest first.
NEWS: tuple[dict[str, object], ...] = (
    {"id": "urn:newsml:simulated:20240517:1", "date": "2024-05-17T15:40:00Z",
     "title": "ASML shares close higher on chip demand", "brief": "Shares of ASML rose 2%.",
     "category": "Markets", "source": "Simulated Wire", "language": "en",
     "isins": ["NL0010273215"]},
    {"id": "urn:newsml:simulated:20240517:2", "date": "2024-05-17T13:05:00Z",
     "title": "Apple to hold its developer conference in June",
     "brief": "Apple announced the dates of its yearly conference.",
     "category": "Companies", "source": "Simulated Wire", "language": "en",
     "isins": ["US0378331005"]},
    {"id": "urn:newsml:simulated:20240516:3", "date": "2024-05-16T09:00:00Z",
     "title": "AEX opent licht hoger", "brief": "De AEX opende 0,3% hoger.",
     "category": "Markten", "source": "Simulated Wire", "language": "nl",
     "isins": []},
)

# -- The account's history ------------------------------------------------
# Facts the sample history (_history.py) is built from; the rules that turn
# them into DEGIRO's rows live there.

# Dividends: product id -> (dividend per share and year, in the currency it
# is paid in; payments a year; the share withheld as tax at source). A
# product in pence (GBX) pays in pounds.
DIVIDENDS: dict[str, tuple[float, int, float]] = {
    "332111": (6.1, 4, 0.15),  # ASML
    "331940": (1.73, 2, 0.15),  # Heineken
    "11754307": (0.68, 2, 0.15),  # ING
    "332094": (3.01, 4, 0.25),  # TotalEnergies
    "332127": (4.7, 1, 0.26375),  # Siemens
    "332115": (11.4, 1, 0.26375),  # Allianz
    "331868": (0.96, 4, 0.15),  # Apple
    "332112": (2.72, 4, 0.15),  # Microsoft
    "331855": (1.84, 4, 0.15),  # Coca-Cola
    "331909": (4.76, 4, 0.15),  # Johnson & Johnson
    "16398478": (1.1, 4, 0.0),  # Shell, in pounds
    "332302": (0.43, 2, 0.26),  # Enel
    "332241": (3.0, 1, 0.35),  # Nestle
    "20153914": (10.4, 2, 0.27),  # Novo Nordisk
    "4586985": (2.2, 4, 0.0),  # the ETF
}

# The one split: product id and new shares per old share.
SPLIT: tuple[str, int] = ("20153914", 2)

# The yearly fee for the connection to foreign exchanges, in the base
# currency; the cash that DEGIRO sweeps to the partner bank a year.
CONNECTION_FEE = 2.5
SWEEP = 750.0

# The exchanges DEGIRO charges that fee for, by exchange id, as DEGIRO names
# them inside the fee's text ("... 2026 (London Stock Exchange (LSE) - LSE)",
# "(Nasdaq - NDQ)", "(New York Stock Exchange - NSY)", "(Xetra - XET)" in the
# real statements).
CONNECTION_EXCHANGES: dict[str, str] = {
    "663": "Nasdaq - NDQ",
    "676": "New York Stock Exchange - NSY",
    "570": "London Stock Exchange (LSE) - LSE",
    "194": "Xetra - XET",
    "947": "SIX Swiss Exchange (SWX) - SWX",
}

# How often a dividend is cancelled and booked again (DEGIRO's reversals):
# every REVERSAL_EVERY-th dividend of the sample.
REVERSAL_EVERY = 7

# Per year, how much prices grew on average (older trades are cheaper), and
# how far a trade's price and exchange rate stray from that.
PRICE_GROWTH = 0.08
PRICE_SPREAD = 0.08
RATE_SPREAD = 0.04
