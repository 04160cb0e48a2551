"""The history of a signed-in DEGIRO account: trades and cash movements.

``get_history(broker, since=None, until=None, progress=None)`` reads DEGIRO's
transactions and account overview, window by window, and returns a
``History``: every ``Trade`` joined with its product, and every
``CashMovement`` with its ``kind``. ``History.to_dict()`` gives the
JSON-ready form, dates as ISO 8601 text.

A field that DEGIRO leaves out is None.

How a cash movement is classified (``classify``): DEGIRO's structure first
(the movement's ``type``, an exchange rate, an order id, a product id), its
description only where the structure cannot decide. The description texts
live in one table, ``DESCRIPTIONS``; a text the table does not know gives
``Kind.OTHER``.

The clock, the sleep, today's date, the connector's ``urls`` module, its
``ProductsInfo`` message and the suffix table are module globals looked up at
each use, so that tests rebind them.
"""

from __future__ import annotations

import datetime as _dt
import dataclasses
import enum
import re
import time
import unicodedata
import urllib.parse
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any

import requests
from degiro_connector.core.constants import urls  # type: ignore[import-untyped]
from degiro_connector.trading.models.trading_pb2 import (  # type: ignore[import-untyped]
    ProductsInfo,
)

from trevani import errors as _errors
from trevani import portfolio as _portfolio
from trevani.utils import get_exchange_mic_to_suffix_dict

__all__ = [
    "ACCOUNT_OVERVIEW_PATH",
    "DEFAULT_YEARS",
    "DESCRIPTIONS",
    "LANGUAGES",
    "MAX_REQUESTS_PER_SECOND",
    "PRODUCTS_PER_REQUEST",
    "TEXT_KINDS",
    "TRANSACTIONS_PATH",
    "WINDOW_DAYS",
    "CashMovement",
    "History",
    "Kind",
    "Trade",
    "classify",
    "description_for",
    "description_kind",
    "descriptions",
    "get_history",
]


class Kind(enum.StrEnum):
    """What a cash movement is, decided from DEGIRO's structure first, its text second."""

    TRADE = "TRADE"  # the cash side of a buy or sell
    DIVIDEND = "DIVIDEND"
    DIVIDEND_TAX = "DIVIDEND_TAX"  # tax withheld on a dividend
    DIVIDEND_FEE = "DIVIDEND_FEE"  # pass-through fees on ADRs and the like
    INTEREST = "INTEREST"  # negative interest too
    DEPOSIT = "DEPOSIT"
    WITHDRAWAL = "WITHDRAWAL"
    FEE = "FEE"  # exchange connection and other account fees
    FX = "FX"  # either leg of a currency conversion
    CASH_SWEEP = "CASH_SWEEP"  # between the DEGIRO and flatex cash accounts
    MONEY_MARKET = "MONEY_MARKET"  # cash-fund purchases, sales and price changes
    CORPORATE_ACTION = "CORPORATE_ACTION"  # splits, product changes: a product, no order
    OTHER = "OTHER"


def _iso(value: _dt.date | None) -> str | None:
    return None if value is None else value.isoformat()


@dataclass(frozen=True, slots=True)
class Trade:
    """One row of DEGIRO's transactions, joined with its product."""

    id: int | None
    date: _dt.datetime | None  # DEGIRO's timestamp, with its offset
    product_id: int | None
    side: str | None  # "BUY" or "SELL"
    quantity: float | None  # positive
    price: float | None  # in the product's currency
    venue: str | None  # the MIC
    fx_rate: float | None
    transaction_type: int | None  # DEGIRO's transactionTypeId: 0 is a trade, 101 a split leg
    isin: str | None
    symbol: str | None
    yahoo_symbol: str | None
    name: str | None
    product_type: str | None
    currency: str | None  # the product's
    total: float | None  # product currency, negative for a buy
    total_base: float | None
    fee_base: float | None
    autofx_fee_base: float | None
    total_with_fees_base: float | None
    order_id: str | None = None  # DEGIRO's order id, where the row carries one

    @property
    def is_trade(self) -> bool:
        """True for a real buy or sell (transactionTypeId 0), False for a split leg or other event."""
        return self.transaction_type == 0

    def to_dict(self) -> dict[str, Any]:
        return {
            "id": self.id,
            "date": _iso(self.date),
            "product_id": self.product_id,
            "side": self.side,
            "quantity": self.quantity,
            "price": self.price,
            "venue": self.venue,
            "fx_rate": self.fx_rate,
            "transaction_type": self.transaction_type,
            "isin": self.isin,
            "symbol": self.symbol,
            "yahoo_symbol": self.yahoo_symbol,
            "name": self.name,
            "product_type": self.product_type,
            "currency": self.currency,
            "total": self.total,
            "total_base": self.total_base,
            "fee_base": self.fee_base,
            "autofx_fee_base": self.autofx_fee_base,
            "total_with_fees_base": self.total_with_fees_base,
            "order_id": self.order_id,
        }


@dataclass(frozen=True, slots=True)
class CashMovement:
    """One row of DEGIRO's account overview."""

    id: int | None
    date: _dt.datetime | None
    value_date: _dt.datetime | None
    amount: float | None  # signed
    currency: str | None
    balance: float | None  # the total after it, where DEGIRO gives it
    product_id: int | None
    isin: str | None
    name: str | None
    order_id: str | None
    description: str | None  # exactly as DEGIRO gave it
    kind: Kind
    fx_rate: float | None = None  # the conversion's rate, on the leg that carries it
    type: str | None = None  # DEGIRO's movement type (CASH_TRANSACTION, FLATEX_CASH_SWEEP, ...)

    def to_dict(self) -> dict[str, Any]:
        return {
            "id": self.id,
            "date": _iso(self.date),
            "value_date": _iso(self.value_date),
            "amount": self.amount,
            "currency": self.currency,
            "balance": self.balance,
            "product_id": self.product_id,
            "isin": self.isin,
            "name": self.name,
            "order_id": self.order_id,
            "description": self.description,
            "kind": str(self.kind),
            "fx_rate": self.fx_rate,
            "type": self.type,
        }


@dataclass(frozen=True, slots=True)
class History:
    """An account's trades and cash movements between two dates, both included."""

    base_currency: str | None
    since: _dt.date
    until: _dt.date
    trades: tuple[Trade, ...]
    cash_movements: tuple[CashMovement, ...]

    def to_dict(self) -> dict[str, Any]:
        return {
            "base_currency": self.base_currency,
            "since": self.since.isoformat(),
            "until": self.until.isoformat(),
            "trades": [t.to_dict() for t in self.trades],
            "cash_movements": [m.to_dict() for m in self.cash_movements],
        }


# ---------------------------------------------------------------- the description texts

# DEGIRO writes a cash movement's description in the account's language. One
# row per (language, kind, text), in a fixed order: the order of LANGUAGES,
# of descriptions() and of the texts a lookup tries. The texts are facts
# gathered from public material; each group names where its texts were seen:
#
#   [PP]  portfolio-performance/portfolio, the DEGIRO PDF importer: account
#         statement lines quoted in its comments (German, English, Dutch,
#         Italian, Spanish and Czech statements)
#   [TI]  tresorone/tresor-import, DEGIRO statements users submitted in its
#         issues (German account statements)
#   [SO]  ctasada/stonks-overwatch: its DEGIRO description lists and the
#         account overview rows of its tests (Dutch, English, German)
#   [EG]  dickwolff/Export-To-Ghostfolio, the DEGIRO converter: its word lists
#         and the statement rows quoted in its comments
#   [RS]  ribelo/degiro-rs: the descriptions of a Polish account
#   [PG]  PiotrTybura/DegiroPitGenerator: the texts of a Polish account
#   [MF]  amieva91/mi_followup_app: a review of a Spanish account's statement
#   [FX]  other public projects' DEGIRO data: account overview rows in the
#         tests of a degiro_connector user (Dutch); word lists and statement
#         rows of French and Portuguese statement converters
#   [EN]  texts DEGIRO writes in English whatever the account's language, as
#         the Spanish ([MF]), Polish ([RS], [PG]), German ([PP]) and French
#         ([FX]) statements above show; listed under each language that uses
#         them, so that descriptions() gives a text of each kind per language
#   [??]  not seen in any public statement: the word DEGIRO is expected to
#         use. A wrong guess here never misfiles a real text: it only matches
#         nothing. Replace with the real text when a statement shows it.
#
# How a description is matched: case, accents and runs of blanks are ignored;
# a text matches where it starts a word of the description and ends at the
# end of a word, so what DEGIRO adds after it (amounts, product names,
# currency codes: "Koop 10 @ 12,3 EUR", "DEGIRO Aansluitingskosten 2021
# (Xetra - XET)") does not matter, nor does a longer word that merely begins
# with it ("Dividendbelasting" is not "Dividend"). The first word of the
# description where a text matches decides, the longest text there first
# ("Dividend Tax" before "Dividend"). A TRADE text is a buy, a sale or the
# costs of an order.

DESCRIPTIONS: tuple[tuple[str, Kind, str], ...] = (
    # English -- [PP]
    ("en", Kind.DIVIDEND, "Dividend"),
    ("en", Kind.DIVIDEND_TAX, "Dividend Tax"),
    ("en", Kind.INTEREST, "Interest"),
    ("en", Kind.INTEREST, "Flatex Interest"),
    ("en", Kind.INTEREST, "Flatex Interest Income"),
    ("en", Kind.DEPOSIT, "iDEAL Deposit"),
    ("en", Kind.DEPOSIT, "flatex Deposit"),
    ("en", Kind.FEE, "Giro Exchange Connection Fee"),
    ("en", Kind.FX, "FX Debit"),
    # English -- [SO]
    ("en", Kind.WITHDRAWAL, "Processed Flatex Withdrawal"),
    ("en", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # English -- [MF]
    ("en", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("en", Kind.WITHDRAWAL, "flatex Withdrawal"),
    ("en", Kind.TRADE, "Spanish Transaction Tax"),
    ("en", Kind.TRADE, "Hong Kong Stamp Duty"),
    ("en", Kind.TRADE, "London/Dublin Stamp Duty"),
    # English -- [RS], [PG]
    ("en", Kind.FX, "FX Credit"),
    ("en", Kind.FX, "FX Withdrawal"),
    ("en", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    # English -- [EG]
    ("en", Kind.CORPORATE_ACTION, "Capital Return"),
    ("en", Kind.TRADE, "DEGIRO Transaction and/or third party fees"),
    # English -- [??]
    ("en", Kind.TRADE, "Buy"),
    ("en", Kind.TRADE, "Sell"),
    ("en", Kind.MONEY_MARKET, "Money Market fund conversion"),
    # Dutch -- [PP]
    ("nl", Kind.DIVIDEND, "Dividend"),
    ("nl", Kind.DIVIDEND_TAX, "Dividendbelasting"),
    ("nl", Kind.DEPOSIT, "flatex Storting"),
    ("nl", Kind.WITHDRAWAL, "flatex terugstorting"),
    ("nl", Kind.FEE, "DEGIRO Aansluitingskosten"),
    ("nl", Kind.FX, "Valuta Creditering"),
    ("nl", Kind.FX, "Valuta Debitering"),
    # Dutch -- [SO]
    ("nl", Kind.DEPOSIT, "iDEAL storting"),
    ("nl", Kind.WITHDRAWAL, "Terugstorting"),
    ("nl", Kind.DIVIDEND, "Vermogenswinst"),
    ("nl", Kind.DIVIDEND_FEE, "ADR/GDR Externe Kosten"),
    ("nl", Kind.MONEY_MARKET, "Conversie geldmarktfonds"),
    ("nl", Kind.MONEY_MARKET, "Koersverandering geldmarktfonds"),
    ("nl", Kind.TRADE, "DEGIRO Transactiekosten en/of kosten van derden"),
    ("nl", Kind.OTHER, "Storting mislukt"),
    # Dutch -- [EG], [FX]
    ("nl", Kind.CORPORATE_ACTION, "PRODUCTWIJZIGING"),
    ("nl", Kind.CORPORATE_ACTION, "WIJZIGING ISIN"),
    ("nl", Kind.CORPORATE_ACTION, "SPIN-OFF"),
    ("nl", Kind.CORPORATE_ACTION, "CLAIMEMISSIE"),
    ("nl", Kind.TRADE, "Koop"),
    ("nl", Kind.TRADE, "Verkoop"),
    ("nl", Kind.CASH_SWEEP, "Overboeking van uw geldrekening bij flatexDEGIRO Bank"),
    ("nl", Kind.CASH_SWEEP, "Overboeking naar uw geldrekening bij flatexDEGIRO Bank"),
    # Dutch -- [EN]
    ("nl", Kind.INTEREST, "Flatex Interest"),
    # German -- [PP]
    ("de", Kind.DIVIDEND, "Dividende"),
    ("de", Kind.DIVIDEND, "Fondsausschüttung"),
    ("de", Kind.DIVIDEND_TAX, "Dividendensteuer"),
    ("de", Kind.DIVIDEND_FEE, "ADR/GDR Weitergabegebühr"),
    ("de", Kind.INTEREST, "Zinsen"),
    ("de", Kind.INTEREST, "Zinsen für Leerverkauf"),
    ("de", Kind.DEPOSIT, "Einzahlung"),
    ("de", Kind.DEPOSIT, "SOFORT Einzahlung"),
    ("de", Kind.DEPOSIT, "flatex Einzahlung"),
    ("de", Kind.WITHDRAWAL, "Auszahlung"),
    ("de", Kind.FEE, "Einrichtung von Handelsmodalitäten"),
    ("de", Kind.FEE, "SOFORT Zahlungsgebühr"),
    ("de", Kind.FEE, "Gebühr für Ausübung/Zuteilung"),
    ("de", Kind.FEE, "Gutschrift für die Neukundenaktion"),
    ("de", Kind.FEE, "Rabatt für 500 Euro Aktion"),
    ("de", Kind.FX, "Währungswechsel (Einbuchung)"),
    ("de", Kind.FX, "Währungswechsel (Ausbuchung)"),
    ("de", Kind.FX, "Währungswechsel"),
    # German -- [TI]
    ("de", Kind.TRADE, "Kauf"),
    ("de", Kind.TRADE, "Verkauf"),
    ("de", Kind.TRADE, "Transaktionsgebühr"),
    ("de", Kind.CORPORATE_ACTION, "ISIN-ÄNDERUNG"),
    ("de", Kind.MONEY_MARKET, "Geldmarktfonds Umwandlung"),
    ("de", Kind.MONEY_MARKET, "Geldmarktfonds Preisänderung"),
    # German -- [SO]
    ("de", Kind.DEPOSIT, "Soforteinzahlung"),
    ("de", Kind.WITHDRAWAL, "flatex Auszahlung"),
    ("de", Kind.CORPORATE_ACTION, "Kapitalrückzahlung"),
    ("de", Kind.CORPORATE_ACTION, "Barausgleich Kapitalmaßnahme (Aktie)"),
    # German -- [EN]
    ("de", Kind.INTEREST, "Flatex Interest"),
    ("de", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # French -- [EG], [FX]
    ("fr", Kind.DIVIDEND, "Dividende"),
    ("fr", Kind.DIVIDEND_TAX, "Impôts sur dividende"),
    ("fr", Kind.DEPOSIT, "Dépôt flatex"),
    ("fr", Kind.DEPOSIT, "Versement de fonds"),
    ("fr", Kind.FEE, "Frais de connexion aux places boursières"),
    ("fr", Kind.FX, "Opération de change"),
    ("fr", Kind.MONEY_MARKET, "Variation Fonds Monétaires"),
    ("fr", Kind.CORPORATE_ACTION, "Changement ISIN"),
    ("fr", Kind.CORPORATE_ACTION, "Ajustement fractionnement"),
    ("fr", Kind.TRADE, "Achat"),
    ("fr", Kind.TRADE, "Vente"),
    ("fr", Kind.TRADE, "Frais DEGIRO de courtage et/ou de parties tierces"),
    # French -- [EN]
    ("fr", Kind.INTEREST, "Flatex Interest"),
    ("fr", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("fr", Kind.WITHDRAWAL, "flatex Withdrawal"),
    ("fr", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # French -- [??]
    ("fr", Kind.WITHDRAWAL, "Retrait flatex"),
    # Spanish -- [PP]
    ("es", Kind.DIVIDEND, "Dividendo"),
    ("es", Kind.DIVIDEND_TAX, "Retención del dividendo"),
    ("es", Kind.DEPOSIT, "Ingreso"),
    ("es", Kind.FX, "Ingreso Cambio de Divisa"),
    ("es", Kind.FX, "Retirada Cambio de Divisa"),
    # Spanish -- [MF] (its English texts are in the English group)
    ("es", Kind.INTEREST, "Interés"),
    ("es", Kind.CORPORATE_ACTION, "Rendimiento de capital"),
    ("es", Kind.TRADE, "Compra"),
    ("es", Kind.TRADE, "Venta"),
    ("es", Kind.TRADE, "Costes de transacción"),
    ("es", Kind.TRADE, "Impuesto de transacción Frances"),
    ("es", Kind.TRADE, "Impuesto sobre Transacciones Financieras Italiano"),
    ("es", Kind.FEE, "Promoción DEGIRO"),
    # Spanish -- [EN]
    ("es", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("es", Kind.DEPOSIT, "flatex Deposit"),
    ("es", Kind.WITHDRAWAL, "flatex Withdrawal"),
    ("es", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    # Spanish -- DEGIRO's own statements
    ("es", Kind.FEE, "Comisión de conectividad con el mercado"),
    ("es", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Italian -- [PP]
    ("it", Kind.DIVIDEND, "Dividendo"),
    ("it", Kind.DIVIDEND_TAX, "Ritenuta sul dividendo"),
    ("it", Kind.INTEREST, "Interesse"),
    ("it", Kind.DEPOSIT, "Deposito"),
    ("it", Kind.DEPOSIT, "Deposito flatex"),
    ("it", Kind.WITHDRAWAL, "Prelievo flatex"),
    ("it", Kind.WITHDRAWAL, "Prelievo"),
    ("it", Kind.FEE, "DEGIRO Costi di connessione"),
    ("it", Kind.FX, "Credito FX"),
    ("it", Kind.FX, "Prelievo FX"),
    # Italian -- [EN]
    ("it", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("it", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Italian -- [??]
    ("it", Kind.TRADE, "Acquisto"),
    ("it", Kind.TRADE, "Vendita"),
    ("it", Kind.CORPORATE_ACTION, "Modifica ISIN"),
    # Portuguese -- [FX], [EG]
    ("pt", Kind.DIVIDEND, "Dividendo"),
    ("pt", Kind.DIVIDEND_TAX, "Imposto sobre dividendo"),
    ("pt", Kind.DEPOSIT, "Depósito"),
    ("pt", Kind.FX, "Levantamento de divisa"),
    ("pt", Kind.FX, "Crédito de divisa"),
    ("pt", Kind.TRADE, "Compra"),
    ("pt", Kind.TRADE, "Venda"),
    ("pt", Kind.TRADE, "Comissões de transação"),
    # Portuguese -- [EN]
    ("pt", Kind.INTEREST, "Flatex Interest"),
    ("pt", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("pt", Kind.WITHDRAWAL, "flatex Withdrawal"),
    ("pt", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    # Portuguese -- DEGIRO's own statements
    ("pt", Kind.FEE, "Custo de Conectividade DEGIRO"),
    ("pt", Kind.DEPOSIT, "iDEAL Depósitos"),
    ("pt", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Portuguese -- [??]
    ("pt", Kind.CORPORATE_ACTION, "Alteração de ISIN"),
    # Polish -- [RS], [PG] (their English texts are in the English group)
    ("pl", Kind.DIVIDEND, "Dywidenda"),
    ("pl", Kind.DIVIDEND_TAX, "Podatek Dywidendowy"),
    ("pl", Kind.INTEREST, "Odsetki"),
    ("pl", Kind.DEPOSIT, "Depozyt"),
    ("pl", Kind.WITHDRAWAL, "Wypłata"),
    ("pl", Kind.TRADE, "Kupno"),
    ("pl", Kind.TRADE, "Sprzedaż"),
    ("pl", Kind.TRADE, "Opłata transakcyjna"),
    # Polish -- [EN]
    ("pl", Kind.FX, "FX Credit"),
    ("pl", Kind.FX, "FX Withdrawal"),
    ("pl", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    ("pl", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("pl", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Polish -- [??]
    ("pl", Kind.CORPORATE_ACTION, "Zmiana ISIN"),
    # Czech -- [PP], [EG]
    ("cs", Kind.DIVIDEND, "Dividenda"),
    ("cs", Kind.DIVIDEND_TAX, "Daň z dividendy"),
    ("cs", Kind.DEPOSIT, "Vklad"),
    ("cs", Kind.FEE, "DEGIRO poplatek za Obchodování na zahraničních burzách"),
    ("cs", Kind.FX, "FX vyúčtování konverze měny"),
    # Czech -- [EN]
    ("cs", Kind.INTEREST, "Flatex Interest"),
    ("cs", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("cs", Kind.WITHDRAWAL, "flatex Withdrawal"),
    ("cs", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Czech -- [??]
    ("cs", Kind.TRADE, "Nákup"),
    ("cs", Kind.TRADE, "Prodej"),
    ("cs", Kind.CORPORATE_ACTION, "Změna ISIN"),
    # Greek -- [??]
    ("el", Kind.DIVIDEND, "Μέρισμα"),
    ("el", Kind.DIVIDEND_TAX, "Φόρος μερίσματος"),
    ("el", Kind.INTEREST, "Τόκοι"),
    ("el", Kind.DEPOSIT, "Κατάθεση"),
    ("el", Kind.WITHDRAWAL, "Ανάληψη"),
    ("el", Kind.TRADE, "Αγορά"),
    ("el", Kind.TRADE, "Πώληση"),
    ("el", Kind.CORPORATE_ACTION, "Αλλαγή ISIN"),
    # Greek -- [EN]
    ("el", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("el", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    ("el", Kind.FX, "FX Credit"),
    ("el", Kind.FX, "FX Withdrawal"),
    ("el", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Swedish -- [??]
    ("sv", Kind.DIVIDEND, "Utdelning"),
    ("sv", Kind.DIVIDEND_TAX, "Utdelningsskatt"),
    ("sv", Kind.INTEREST, "Ränta"),
    ("sv", Kind.DEPOSIT, "Insättning"),
    ("sv", Kind.WITHDRAWAL, "Uttag"),
    ("sv", Kind.TRADE, "Köp"),
    ("sv", Kind.TRADE, "Sälj"),
    ("sv", Kind.CORPORATE_ACTION, "ISIN-ändring"),
    # Swedish -- [EN]
    ("sv", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("sv", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    ("sv", Kind.FX, "FX Credit"),
    ("sv", Kind.FX, "FX Withdrawal"),
    ("sv", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Danish -- [??]
    ("da", Kind.DIVIDEND, "Udbytte"),
    ("da", Kind.DIVIDEND_TAX, "Udbytteskat"),
    ("da", Kind.INTEREST, "Renter"),
    ("da", Kind.DEPOSIT, "Indbetaling"),
    ("da", Kind.WITHDRAWAL, "Udbetaling"),
    ("da", Kind.TRADE, "Køb"),
    ("da", Kind.TRADE, "Salg"),
    ("da", Kind.CORPORATE_ACTION, "ISIN-ændring"),
    # Danish -- [EN]
    ("da", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("da", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    ("da", Kind.FX, "FX Credit"),
    ("da", Kind.FX, "FX Withdrawal"),
    ("da", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Finnish -- [??]
    ("fi", Kind.DIVIDEND, "Osinko"),
    ("fi", Kind.DIVIDEND_TAX, "Osinkovero"),
    ("fi", Kind.INTEREST, "Korko"),
    ("fi", Kind.DEPOSIT, "Talletus"),
    ("fi", Kind.WITHDRAWAL, "Nosto"),
    ("fi", Kind.TRADE, "Osto"),
    ("fi", Kind.TRADE, "Myynti"),
    ("fi", Kind.CORPORATE_ACTION, "ISIN-muutos"),
    # Finnish -- [EN]
    ("fi", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("fi", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    ("fi", Kind.FX, "FX Credit"),
    ("fi", Kind.FX, "FX Withdrawal"),
    ("fi", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Norwegian -- [??]
    ("no", Kind.DIVIDEND, "Utbytte"),
    ("no", Kind.DIVIDEND_TAX, "Utbytteskatt"),
    ("no", Kind.INTEREST, "Renter"),
    ("no", Kind.DEPOSIT, "Innskudd"),
    ("no", Kind.WITHDRAWAL, "Uttak"),
    ("no", Kind.TRADE, "Kjøp"),
    ("no", Kind.TRADE, "Salg"),
    ("no", Kind.CORPORATE_ACTION, "ISIN-endring"),
    # Norwegian -- [EN]
    ("no", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("no", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    ("no", Kind.FX, "FX Credit"),
    ("no", Kind.FX, "FX Withdrawal"),
    ("no", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
    # Hungarian -- [??]
    ("hu", Kind.DIVIDEND, "Osztalék"),
    ("hu", Kind.DIVIDEND_TAX, "Osztalékadó"),
    ("hu", Kind.INTEREST, "Kamat"),
    ("hu", Kind.DEPOSIT, "Befizetés"),
    ("hu", Kind.WITHDRAWAL, "Kifizetés"),
    ("hu", Kind.TRADE, "Vétel"),
    ("hu", Kind.TRADE, "Eladás"),
    ("hu", Kind.CORPORATE_ACTION, "ISIN-változás"),
    # Hungarian -- [EN]
    ("hu", Kind.DIVIDEND_FEE, "ADR/GDR Pass-Through Fee"),
    ("hu", Kind.FEE, "DEGIRO Exchange Connection Fee"),
    ("hu", Kind.FX, "FX Credit"),
    ("hu", Kind.FX, "FX Withdrawal"),
    ("hu", Kind.CASH_SWEEP, "Degiro Cash Sweep Transfer"),
)

# The languages of the table, in its order: English, Dutch, German, French,
# Spanish, Italian, Portuguese, Polish, Czech, Greek, Swedish, Danish,
# Finnish, Norwegian, Hungarian.
LANGUAGES: tuple[str, ...] = tuple(dict.fromkeys(language for language, _, _ in DESCRIPTIONS))

# The kinds that only a description can tell: the structure of a movement
# without an order gives no more than "a product" or "no product". TRADE,
# CASH_SWEEP and MONEY_MARKET come from the structure (an order id, the
# movement's type), FX from its exchange rate, and OTHER is what is left.
TEXT_KINDS: frozenset[Kind] = frozenset({
    Kind.DIVIDEND,
    Kind.DIVIDEND_TAX,
    Kind.DIVIDEND_FEE,
    Kind.INTEREST,
    Kind.DEPOSIT,
    Kind.WITHDRAWAL,
    Kind.FEE,
    Kind.FX,
    Kind.CORPORATE_ACTION,
})



def descriptions(kind: Kind | str, language: str) -> tuple[str, ...]:
    """The table's texts of ``kind`` in ``language``, in the table's order."""
    kind = Kind(kind)
    return tuple(text for lang, k, text in DESCRIPTIONS if lang == language and k is kind)


def description_for(kind: Kind | str, language: str) -> str:
    """The first text of ``kind`` in ``language``; LookupError where there is none."""
    texts = descriptions(kind, language)
    if not texts:
        raise LookupError(f"no {Kind(kind)} description in language {language!r}")
    return texts[0]


_WORD = re.compile(r"\w+")
_WORD_CHAR = re.compile(r"\w")
_BLANKS = re.compile(r"\s+")


def _normalise(text: str) -> str:
    """Case, accents and runs of blanks folded away."""
    text = text.casefold()
    if not text.isascii():
        text = "".join(
            c for c in unicodedata.normalize("NFKD", text) if not unicodedata.combining(c)
        )
    return _BLANKS.sub(" ", text).strip()


def _build_index(rows: Iterable[tuple[str, Kind, str]]) -> dict[str, tuple[tuple[str, Kind], ...]]:
    """First word of a text -> (text, kind), longest text first, then table order."""
    found: dict[str, dict[str, Kind]] = {}
    for _, kind, text in rows:
        folded = _normalise(text)
        first = _WORD.match(folded)
        if first is None:
            raise ValueError(f"a description text must start with a word: {text!r}")
        candidates = found.setdefault(first.group(), {})
        if candidates.setdefault(folded, kind) is not kind:
            raise ValueError(f"the description text {text!r} is given two kinds")
    return {
        word: tuple(sorted(candidates.items(), key=lambda item: -len(item[0])))
        for word, candidates in found.items()
    }


_INDEX = _build_index(DESCRIPTIONS)
_KIND_OF_TEXT: dict[str, Kind | None] = {}  # description as DEGIRO gave it -> kind


def _match(folded: str) -> Kind | None:
    index = _INDEX
    word_char = _WORD_CHAR
    for word in _WORD.finditer(folded):
        candidates = index.get(word.group())
        if candidates is None:
            continue
        start = word.start()
        for text, kind in candidates:
            if folded.startswith(text, start):
                end = start + len(text)
                if end == len(folded) or not (
                    word_char.match(text, len(text) - 1) and word_char.match(folded, end)
                ):
                    return kind
    return None


def description_kind(description: object) -> Kind | None:
    """The kind the table gives a description, None for a text it does not know."""
    if not isinstance(description, str):
        return None
    cache = _KIND_OF_TEXT
    try:
        return cache[description]
    except KeyError:
        pass
    kind = _match(_normalise(description))
    if len(cache) < 100_000:
        cache[description] = kind
    return kind


# ---------------------------------------------------------------- classification

_CASH_FUND_TYPES = frozenset({"CASH_FUND_TRANSACTION", "CASH_FUND_NAV_CHANGE"})
_CASH_SWEEP_TYPES = frozenset({"FLATEX_CASH_SWEEP"})


def classify(row: Mapping[str, Any]) -> Kind:
    """The kind of one row of DEGIRO's account overview.

    DEGIRO's structure decides first: a cash-fund ``type`` is MONEY_MARKET, a
    flatex sweep ``type`` CASH_SWEEP, a row with an ``exchangeRate`` one leg
    of a currency conversion (FX), a row with an ``orderId`` the cash side of
    a buy or sell (TRADE, its costs included) unless its text is a
    conversion's: AutoFX's leg in the base currency has the order but no
    rate (FX). What is left is decided by
    the description: dividends and the tax withheld on them, for example,
    differ only in their text. A buy, sale or order cost without an order
    is a corporate action's booking when it names a product (a split, an
    ISIN change, a spin-off), OTHER when it does not. A description the
    table does not know is OTHER.
    """
    return _kind(
        row.get("type"), row.get("exchangeRate"), row.get("orderId"), row.get("productId"),
        row.get("description"),
    )


def _kind(movement_type: Any, rate: Any, order_id: Any, product_id: Any, text: Any) -> Kind:
    # _movements makes the same decisions in the same order, inline.
    if movement_type in _CASH_FUND_TYPES:
        return Kind.MONEY_MARKET
    if movement_type in _CASH_SWEEP_TYPES:
        return Kind.CASH_SWEEP
    if rate is not None:
        return Kind.FX
    if order_id:
        # AutoFX's leg in the base currency carries the order but no rate.
        return Kind.FX if description_kind(text) is Kind.FX else Kind.TRADE
    return _kind_by_text(text, product_id)


def _kind_by_text(text: Any, product_id: Any) -> Kind:
    kind = description_kind(text)
    if kind is None:
        return Kind.OTHER
    if kind is Kind.TRADE:
        return Kind.CORPORATE_ACTION if _row_id(product_id) else Kind.OTHER
    return kind


# ---------------------------------------------------------------- fetching

# DEGIRO's reports moved in June 2024 from /reporting/secure/... to these
# paths; the connector's constants still name the old ones, whose scheme and
# host are kept.
TRANSACTIONS_PATH = "/portfolio-reports/secure/v4/transactions"
ACCOUNT_OVERVIEW_PATH = "/portfolio-reports/secure/v6/accountoverview"

WINDOW_DAYS = 90  # the longest range of one request, both ends included
MAX_REQUESTS_PER_SECOND = 5  # faster gets accounts blocked
PRODUCTS_PER_REQUEST = 1000  # product ids per products-info request
DEFAULT_YEARS = 10  # since, when DEGIRO does not say when the account opened

# Hosts ("127.0.0.1:PORT") of simulated services running in this process
# that asked not to be paced (trevani.testing adds its own and takes it away
# when it stops). Only a loopback host is ever exempt: never DEGIRO's.
_unpaced_hosts: set[str] = set()

_clock: Callable[[], float] = time.monotonic
_sleep: Callable[[float], object] = time.sleep
_today: Callable[[], _dt.date] = _dt.date.today

_SESSION_UNKNOWN = (
    "DEGIRO no longer knows this session (it expired or was logged out): sign in again."
)
_INT32 = range(-(2**31), 2**31)


def _int(value: Any) -> int | None:
    """An int, an integral float or a text of digits as an int; else None."""
    cls = value.__class__
    if cls is int:
        return value  # type: ignore[no-any-return]
    if cls is float:
        return int(value) if value.is_integer() else None
    if cls is str and value.isdigit() and value.isascii():
        return int(value)
    return None


def _row_id(value: Any) -> int | None:
    """An id as an int; None for a missing, non-integral or zero id."""
    return _int(value) or None


def _check_date(name: str, value: object) -> _dt.date:
    if not isinstance(value, _dt.date) or isinstance(value, _dt.datetime):
        raise TypeError(f"{name} must be a datetime.date, not {type(value).__name__}")
    return value


def _years_before(day: _dt.date, years: int) -> _dt.date:
    try:
        return day.replace(year=day.year - years)
    except ValueError:  # 29 February
        return day.replace(year=day.year - years, day=28)


def _windows(since: _dt.date, until: _dt.date) -> list[tuple[_dt.date, _dt.date]]:
    """Consecutive ranges of at most WINDOW_DAYS days from since to until."""
    span = _dt.timedelta(days=WINDOW_DAYS - 1)
    one_day = _dt.timedelta(days=1)
    windows = []
    start = since
    while start <= until:
        end = min(start + span, until)
        windows.append((start, end))
        start = end + one_day
    return windows


class _Pacer:
    """Spaces the starts of requests, so that no more than
    MAX_REQUESTS_PER_SECOND go out in any second."""

    def __init__(self, paced: bool = True) -> None:
        self.last: float | None = None
        self.paced = paced

    def wait(self) -> None:
        if not self.paced:
            return
        if self.last is not None:
            delay = self.last + 1.0 / MAX_REQUESTS_PER_SECOND - _clock()
            if delay > 0:
                _sleep(delay)
        self.last = _clock()


def _report_url(constant: str, path: str) -> str:
    # Read at each call: a stand-in that repoints the constants is followed.
    parts = urllib.parse.urlsplit(getattr(urls, constant))
    return f"{parts.scheme}://{parts.netloc}{path}"


def _is_paced(url: str) -> bool:
    """Whether requests to url's host are paced: always, but to a simulated
    service on loopback that asked not to be (``_unpaced_hosts``)."""
    parts = urllib.parse.urlsplit(url)
    if parts.netloc not in _unpaced_hosts:
        return True
    return parts.hostname not in ("127.0.0.1", "::1", "localhost")


def _window_text(window: tuple[_dt.date, _dt.date]) -> str:
    return f"{window[0].isoformat()} to {window[1].isoformat()}"


def _get(session: Any, url: str, params: dict[str, Any], what: str, window: str) -> Any:
    """GET through the client's session; the reply's JSON, or ConnectionError.

    The errors of requests name the URL, session id included, so none of
    their text is kept, and the error is raised outside the except clause,
    so that it carries no context either.
    """
    failure = None
    kind: type[ConnectionError] = ConnectionError
    try:
        response = session.get(url, params=params)
    except requests.Timeout:
        failure, kind = "did not answer in time", _errors.NoAnswer
    except requests.RequestException:
        failure = "could not be reached"
    if failure is not None:
        raise kind(
            f"DEGIRO {failure} for the {what} of {window}: no history is returned; try again later."
        )
    status = response.status_code
    if status in (401, 403):
        raise _errors.SessionExpired(_SESSION_UNKNOWN)
    if status == 429:
        raise ConnectionError(
            f"DEGIRO refused too many requests (HTTP 429) at the {what} request of {window}: no "
            "history is returned; wait a few minutes before trying again."
        )
    if not 200 <= status < 300:
        raise ConnectionError(
            f"DEGIRO answered the {what} request of {window} with HTTP {status}: no history is "
            "returned; try again later."
        )
    body: Any = None
    try:
        body = response.json()
    except ValueError:
        failure = "not JSON"
    if failure is not None or body.__class__ is not dict:
        raise ConnectionError(
            f"DEGIRO's reply to the {what} request of {window} was not understood: no history is "
            "returned; try again later."
        )
    return body


def _session_id(api: Any) -> Any:
    """The client's session id; the connector's own errors become ours."""
    failure = None
    try:
        return api.connection_storage.session_id
    except TimeoutError:
        failure = (
            "The DEGIRO session has expired (no request for 30 minutes): sign in again."
        )
    except ConnectionError:
        failure = (
            "Not signed in: sign in with trevani.broker.authenticate() before reading the history."
        )
    raise ConnectionError(failure)


def get_history(
    broker: Any,
    since: _dt.date | None = None,
    until: _dt.date | None = None,
    *,
    progress: Callable[[int, int], object] | None = None,
) -> History:
    """Read the trades and cash movements of a signed-in DEGIRO account.

    ``until`` defaults to today and ``since`` to ``DEFAULT_YEARS`` years
    before ``until`` (DEGIRO's client details do not say when the account
    was opened); both days are included. The range is read in consecutive
    windows of at most ``WINDOW_DAYS`` days: for each, DEGIRO's transactions
    and its account overview, sent one at a time through the broker's own
    client session, at most ``MAX_REQUESTS_PER_SECOND`` a second. Then the
    account information (for the base currency), the product data (one
    request per ``PRODUCTS_PER_REQUEST`` products) and the exchange list.
    ``progress(done, total)`` is called after each request; ``total`` counts
    the requests known so far (the product requests join it once the rows
    are in).

    Rows are de-duplicated by id (a row without an id, or with id 0, is
    kept as it is) and sorted by date, then id.

    Raises TypeError or ValueError, before any request, for a ``since`` or
    ``until`` that is not a date, is in the future, or a ``since`` after
    ``until``; ConnectionError when not signed in, when DEGIRO no longer
    knows the session, and when a request fails (naming the window): a
    partial history is never returned.
    """
    today = _today()
    if until is None:
        until = today
    else:
        until = _check_date("until", until)
    if since is not None:
        since = _check_date("since", since)
    for name, day in (("since", since), ("until", until)):
        if day is not None and day > today:
            raise ValueError(f"{name} ({day.isoformat()}) is in the future")
    if since is not None and since > until:
        raise ValueError(f"since ({since.isoformat()}) is after until ({until.isoformat()})")
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable as progress(done, total)")

    api = getattr(broker, "trading_api", None)
    if api is None:
        raise ConnectionError(
            "Not signed in: sign in with trevani.broker.authenticate() before reading the history."
        )
    session_id = _session_id(api)
    int_account = api.credentials.int_account
    if since is None:
        since = _years_before(until, DEFAULT_YEARS)
    windows = _windows(since, until)
    session = api.session_storage.session
    transactions_url = _report_url("TRANSACTIONS_HISTORY", TRANSACTIONS_PATH)
    overview_url = _report_url("ACCOUNT_OVERVIEW", ACCOUNT_OVERVIEW_PATH)
    pacer = _Pacer(_is_paced(transactions_url))

    done = 0
    total = 2 * len(windows) + 1

    def step() -> None:
        nonlocal done
        done += 1
        if progress is not None:
            progress(done, total)

    transactions: list[Any] = []
    movements: list[Any] = []
    for window in windows:
        shown = _window_text(window)
        params = {
            "fromDate": window[0].strftime("%d/%m/%Y"),
            "toDate": window[1].strftime("%d/%m/%Y"),
            "intAccount": int_account,
            "sessionId": session_id,
        }
        pacer.wait()
        reply = _get(
            session, transactions_url, {**params, "groupTransactionsByOrder": "false"},
            "transactions", shown,
        )
        rows = reply.get("data", [])
        if rows.__class__ is not list:
            raise ConnectionError(
                f"DEGIRO's reply to the transactions request of {shown} carried no rows: no "
                "history is returned; try again later."
            )
        transactions.extend(rows)
        step()

        pacer.wait()
        reply = _get(session, overview_url, params, "account overview", shown)
        data = reply.get("data", {})
        rows = data.get("cashMovements", []) if data.__class__ is dict else None
        if rows.__class__ is not list:
            raise ConnectionError(
                f"DEGIRO's reply to the account overview request of {shown} carried no rows: no "
                "history is returned; try again later."
            )
        movements.extend(rows)
        step()

    pacer.wait()
    account = api.get_account_info()
    if account is None:
        raise _portfolio._request_failed(api, "account information")
    data = account.get("data") if account.__class__ is dict else None
    base = data.get("baseCurrency") if data.__class__ is dict else None
    step()

    # The products of both, each once, in the order first seen.
    wanted: dict[int, None] = {}
    for rows in (transactions, movements):
        for row in rows:
            if row.__class__ is dict:
                product_id = row.get("productId")
                if product_id.__class__ is not int:
                    product_id = _row_id(product_id)
                if product_id:
                    wanted[product_id] = None
    ids = [product_id for product_id in wanted if product_id in _INT32]
    products: dict[Any, Any] = {}
    exchanges: Any = ()
    if ids:
        batches = [ids[i:i + PRODUCTS_PER_REQUEST] for i in range(0, len(ids), PRODUCTS_PER_REQUEST)]
        total += len(batches) + 1
        for batch in batches:
            request = ProductsInfo.Request()
            request.products.extend(batch)
            pacer.wait()
            info = api.get_products_info(request=request, raw=True)
            if info is None:
                raise _portfolio._request_failed(api, "product data")
            found = info.get("data") if info.__class__ is dict else None
            if found.__class__ is dict:
                products.update(found)
            step()
        pacer.wait()
        config = api.get_products_config(raw=True)
        if config is None:
            raise _portfolio._request_failed(api, "products configuration")
        exchanges = (config.get("exchanges") if config.__class__ is dict else None) or ()
        step()

    catalogue = _Catalogue(products, exchanges)
    dates: dict[str, tuple[_dt.datetime | None, float]] = {}
    trades = _trades(transactions, catalogue, dates)
    cash = _movements(movements, catalogue, dates)
    return History(base, since, until, trades, cash)


# ---------------------------------------------------------------- rows

# Rows are built in one pass each: de-duplicated by id (the first copy kept;
# rows without an id all kept), each date parsed once per text (a trade and
# its cash movements share theirs), each product's fields looked up once,
# then sorted by date and id.

_UTC = _dt.timezone.utc
_LAST = float("inf")
_NUMBERS = frozenset({int, float})
_NO_PRODUCT = (None, None, None, None, None, None)  # isin, symbol, yahoo, name, type, currency
_NO_LISTING = (None, None)  # suffix, country
_NO_DATE: tuple[_dt.datetime | None, float] = (None, _LAST)


def _parse_date(text: str) -> tuple[_dt.datetime | None, float]:
    """DEGIRO's timestamp and its sort key (seconds; a time without an offset
    counted as UTC); (None, inf) for a text that is not one."""
    try:
        day = _dt.datetime.fromisoformat(text)
    except ValueError:
        return _NO_DATE
    if day.tzinfo is None:
        return day, day.replace(tzinfo=_UTC).timestamp()
    return day, day.timestamp()


def _sorted(items: list[Any], keys: list[tuple[float, float]]) -> tuple[Any, ...]:
    """items by their keys (date, then id; rows without either last), stable."""
    order = sorted(range(len(items)), key=keys.__getitem__)
    return tuple([items[i] for i in order])


class _Catalogue:
    """The joined product records, and each product's fields, found once."""

    def __init__(self, products: dict[Any, Any], exchanges: Any) -> None:
        self.records: dict[int, dict[str, Any]] = {}
        for key, record in products.items():
            product_id = _row_id(key)
            if product_id is not None and record.__class__ is dict:
                self.records.setdefault(product_id, record)
        self.by_exchange = _portfolio._exchange_table(exchanges)
        self.suffix_of = get_exchange_mic_to_suffix_dict().get
        self.listings: dict[Any, tuple[Any, Any]] = {}
        self.fields: dict[int | None, tuple[Any, ...]] = {None: _NO_PRODUCT}

    def of(self, product_id: int | None) -> tuple[Any, ...]:
        """isin, symbol, Yahoo symbol, name, product type, currency."""
        found = self.fields.get(product_id)
        if found is None:
            record = self.records.get(product_id)  # type: ignore[arg-type]
            if record is None:
                found = _NO_PRODUCT
            else:
                found = (
                    record.get("isin"), record.get("symbol"), self.yahoo(record),
                    record.get("name"), record.get("productType"), record.get("currency"),
                )
            self.fields[product_id] = found
        return found

    def yahoo(self, product: dict[str, Any]) -> str | None:
        symbol = product.get("symbol")
        if symbol is None:
            return None
        exchange_id = product.get("exchangeId")
        try:
            listing = self.listings.get(exchange_id)
        except TypeError:  # an unhashable exchangeId
            listing = None
            exchange_id = None
        if listing is None:
            try:
                exchange = self.by_exchange.get(int(exchange_id))  # type: ignore[arg-type]
            except (TypeError, ValueError, OverflowError):
                exchange = None
            if exchange is None:
                listing = _NO_LISTING
            else:
                mic = exchange.get("micCode")
                listing = (self.suffix_of(mic) if mic is not None else None, exchange.get("country"))
            if exchange_id is not None:
                self.listings[exchange_id] = listing
        return _portfolio._yahoo(symbol, product.get("isin"), listing[0], listing[1])


def _filler(cls: type[Any]) -> Callable[..., Any]:
    """A constructor of the frozen slotted dataclass cls that takes its fields
    in order and fills its slots directly: what the generated __init__ does,
    without looking each slot up by name (a third of the time of a history)."""
    names = [field.name for field in dataclasses.fields(cls)]
    if tuple(names) != cls.__slots__:
        raise TypeError(f"{cls.__name__}: fields and slots differ")
    namespace: dict[str, Any] = {"_new": object.__new__, "_cls": cls}
    lines = ["def make(" + ", ".join(names) + "):", "    self = _new(_cls)"]
    for number, name in enumerate(names):
        namespace[f"_set{number}"] = getattr(cls, name).__set__
        lines.append(f"    _set{number}(self, {name})")
    lines.append("    return self")
    exec("\n".join(lines), namespace)  # a fixed text, built from the field names
    make: Callable[..., Any] = namespace["make"]
    return make


_new_trade = _filler(Trade)
_new_movement = _filler(CashMovement)
_SIDES = {"B": "BUY", "S": "SELL"}


def _trades(
    rows: list[Any], catalogue: _Catalogue, dates: dict[str, tuple[_dt.datetime | None, float]]
) -> tuple[Trade, ...]:
    items: list[Trade] = []
    keys: list[tuple[float, float]] = []
    seen: set[int] = set()
    seen_add = seen.add
    row_id = _row_id
    as_int = _int
    numbers: Any = _NUMBERS
    dates_get = dates.get
    parse = _parse_date
    no_date = _NO_DATE
    product_of = catalogue.of
    fields_get = catalogue.fields.get
    sides = _SIDES
    new = _new_trade
    last = _LAST
    for row in rows:
        if row.__class__ is not dict:
            continue
        get: Callable[[str], Any] = row.get
        key = get("id")
        if key.__class__ is not int or not key:
            key = row_id(key)
        if key is not None:
            if key in seen:
                continue
            seen_add(key)
        text = get("date")
        if text.__class__ is str:
            when = dates_get(text)
            if when is None:
                when = dates[text] = parse(text)
        else:
            when = no_date
        product_id = get("productId")
        if product_id.__class__ is not int or not product_id:
            product_id = row_id(product_id)
        product = fields_get(product_id)
        if product is None:
            product = product_of(product_id)
        isin, symbol, yahoo, name, product_type, currency = product
        quantity = get("quantity")
        price = get("price")
        fx_rate = get("fxRate")
        total = get("total")
        total_base = get("totalInBaseCurrency")
        fee = get("feeInBaseCurrency")
        autofx = get("autoFxFeeInBaseCurrency")
        with_fees = get("totalPlusAllFeesInBaseCurrency")
        if with_fees is None:  # rows from before AutoFX have only this one
            with_fees = get("totalPlusFeeInBaseCurrency")
        venue = get("tradingVenue")
        side = get("buysell")
        items.append(new(
            key,
            when[0],
            product_id,
            sides.get(side) if side.__class__ is str else None,
            abs(quantity) if quantity.__class__ in numbers else None,
            price if price.__class__ in numbers else None,
            venue if venue.__class__ is str else None,
            fx_rate if fx_rate.__class__ in numbers else None,
            as_int(get("transactionTypeId")),
            isin,
            symbol,
            yahoo,
            name,
            product_type,
            currency,
            total if total.__class__ in numbers else None,
            total_base if total_base.__class__ in numbers else None,
            fee if fee.__class__ in numbers else None,
            autofx if autofx.__class__ in numbers else None,
            with_fees if with_fees.__class__ in numbers else None,
            order_id if (order_id := get("orderId")).__class__ is str and order_id else None,
        ))
        keys.append((when[1], last if key is None else key))
    return _sorted(items, keys)


def _movements(
    rows: list[Any], catalogue: _Catalogue, dates: dict[str, tuple[_dt.datetime | None, float]]
) -> tuple[CashMovement, ...]:
    items: list[CashMovement] = []
    keys: list[tuple[float, float]] = []
    seen: set[int] = set()
    seen_add = seen.add
    row_id = _row_id
    numbers: Any = _NUMBERS
    dates_get = dates.get
    parse = _parse_date
    no_date = _NO_DATE
    product_of = catalogue.of
    fields_get = catalogue.fields.get
    by_text = _kind_by_text
    cash_fund_types = _CASH_FUND_TYPES
    cash_sweep_types = _CASH_SWEEP_TYPES
    money_market, cash_sweep, fx, trade = Kind.MONEY_MARKET, Kind.CASH_SWEEP, Kind.FX, Kind.TRADE
    new = _new_movement
    last = _LAST
    for row in rows:
        if row.__class__ is not dict:
            continue
        get: Callable[[str], Any] = row.get
        key = get("id")
        if key.__class__ is not int or not key:
            key = row_id(key)
        if key is not None:
            if key in seen:
                continue
            seen_add(key)
        text = get("date")
        if text.__class__ is str:
            when = dates_get(text)
            if when is None:
                when = dates[text] = parse(text)
        else:
            when = no_date
        text = get("valueDate")
        if text.__class__ is str:
            value_date = dates_get(text)
            if value_date is None:
                value_date = dates[text] = parse(text)
        else:
            value_date = no_date
        product_id = get("productId")
        if product_id.__class__ is not int or not product_id:
            product_id = row_id(product_id)
        product = fields_get(product_id)
        if product is None:
            product = product_of(product_id)
        order_id = get("orderId")
        if order_id.__class__ is not str or not order_id:
            order_id = None
        description = get("description")
        if description.__class__ is not str:
            description = None
        amount = get("change")
        balance = get("balance")
        if balance.__class__ is dict:
            balance = balance.get("total")
        currency = get("currency")
        movement_type = get("type")  # as _kind decides
        rate = get("exchangeRate")
        if movement_type in cash_fund_types:
            kind = money_market
        elif movement_type in cash_sweep_types:
            kind = cash_sweep
        elif rate is not None:
            kind = fx
        elif order_id:
            kind = fx if description_kind(description) is fx else trade
        else:
            kind = by_text(description, product_id)
        items.append(new(
            key,
            when[0],
            value_date[0],
            amount if amount.__class__ in numbers else None,
            currency if currency.__class__ is str else None,
            balance if balance.__class__ in numbers else None,
            product_id,
            product[0],
            product[3],
            order_id,
            description,
            kind,
            rate if rate.__class__ in numbers else None,
            movement_type if movement_type.__class__ is str else None,
        ))
        keys.append((when[1], last if key is None else key))
    return _sorted(items, keys)
