"""The account statement and the transactions list as DEGIRO's web trader
exports them (CSV), read from the service's ledger.

"/portfolio-reports/secure/v3/cashAccountReport/csv" gives the account
statement ("Account.csv"), "/portfolio-reports/secure/v3/transactionReport/csv"
the transactions list ("Transactions.csv"); both take "fromDate" and
"toDate" (DD/MM/YYYY, both included) and "lang" (the account's language
when absent), and list the period's rows newest first.

The layouts are the ones of DEGIRO's real exports:

- Account statement: twelve columns (date, time, value date, product,
  ISIN, description, FX, the change's currency and amount, the balance's
  currency and amount, order id), dates dd-mm-yyyy, times HH:MM in
  Amsterdam time. Headers as seen in real exports in en, nl, fr, es, pt and
  cs; any other language gets the English header (DEGIRO also writes
  English headers over other languages' texts). Amounts and rates with a
  decimal comma in nl and fr exports, with a point in the others (the
  real pt and cs exports write points); the csv module quotes a cell with
  a comma, as DEGIRO's files show. A row that only carries a text (a
  sweep's companion) has empty change cells and only a balance.
- Transactions list: the layout of today's English export (an AutoFX Fee
  column, and the order id in the last, unnamed, column after an empty
  "Order ID"), for every language: older layouts (pt, de, without the
  AutoFX column) were seen but are not written.

Not written: the extra row DEGIRO used to add when a long order id or
description overflowed a cell (seen only in exports of 2022 and before).
"""

from __future__ import annotations

import csv
import datetime
import io
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from trevani.testing._endpoints.reports import _period
from trevani.testing._messages import Reply, Request, error

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "ACCOUNT_COLUMNS",
    "TRANSACTIONS_COLUMNS",
    "TRANSACTION_REPORT_PATH",
    "account_statement",
    "transactions_list",
]

TRANSACTION_REPORT_PATH = "/portfolio-reports/secure/v3/transactionReport/"

ACCOUNT_COLUMNS: dict[str, tuple[str, ...]] = {
    "en": ("Date", "Time", "Value date", "Product", "ISIN", "Description", "FX", "Change", "",
           "Balance", "", "Order Id"),
    "nl": ("Datum", "Tijd", "Valutadatum", "Product", "ISIN", "Omschrijving", "FX", "Mutatie", "",
           "Saldo", "", "Order Id"),
    "fr": ("Date", "Heure", "Date de", "Produit", "Code ISIN", "Description", "FX", "Mouvements", "",
           "Solde", "", "ID Ordre"),
    "es": ("Fecha", "Hora", "Fecha valor", "Producto", "ISIN", "Descripción", "Tipo", "Variación", "",
           "Saldo", "", "ID Orden"),
    "pt": ("Data", "Hora", "Data Valor", "Produto", "ISIN", "Descrição", "T.", "Mudança", "",
           "Saldo", "", "ID da Ordem"),
    "cs": ("Datum", "Čas", "Datum", "Produkt", "ISIN", "Popis", "Kurz", "Pohyb", "",
           "Zůstatek", "", "ID objednávky"),
}
TRANSACTIONS_COLUMNS = (
    "Date", "Time", "Product", "ISIN", "Reference exchange", "Venue", "Quantity", "Price", "",
    "Local value", "", "Value {base}", "Exchange rate", "AutoFX Fee",
    "Transaction and/or third party fees {base}", "Total {base}", "Order ID", "",
)
DECIMAL_COMMA = frozenset({"nl", "fr"})


def _local(text: str) -> datetime.datetime:
    """An API timestamp as the exports write it: DEGIRO's timestamps carry
    Amsterdam's offset, and the exports its wall-clock time."""
    return datetime.datetime.fromisoformat(text).replace(tzinfo=None)


def _number(value: float, places: int, comma: bool) -> str:
    text = f"{value:.{places}f}"
    return text.replace(".", ",") if comma else text


def _language(service: SimulatedDegiro, request: Request) -> str:
    return request.query.get("lang") or service.language or "en"


def _csv(columns: Sequence[str], rows: Sequence[Sequence[str]]) -> Reply:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows(rows)
    return Reply(200, out.getvalue(), "text/csv;charset=UTF-8")


def account_rows(service: SimulatedDegiro, start: datetime.date, end: datetime.date,
                 comma: bool) -> list[list[str]]:
    """The account statement's rows of the period, newest first (call under the lock)."""
    products = service.portfolio.products
    rows = []
    for movement in service.dated_rows["cash_movements"].between(service.cash_movements, start, end):
        moment = _local(movement["date"])
        product: dict[str, Any] = products.get(str(movement.get("productId", "")), {})
        rate = movement.get("exchangeRate")
        change = movement.get("change")
        balance = movement.get("balance") or {}
        total = balance.get("total") if isinstance(balance, dict) else None
        rows.append([
            moment.strftime("%d-%m-%Y"),
            moment.strftime("%H:%M"),
            _local(movement.get("valueDate") or movement["date"]).strftime("%d-%m-%Y"),
            str(product.get("name", "")).upper(),
            str(product.get("isin", "")),
            str(movement.get("description", "")),
            "" if rate is None else _number(rate, 4, comma),
            "" if change is None else movement["currency"],
            "" if change is None else _number(change, 2, comma),
            movement["currency"] if total is not None else "",
            "" if total is None else _number(total, 2, comma),
            str(movement.get("orderId", "")),
        ])
    return rows


def account_statement(service: SimulatedDegiro, request: Request) -> Reply:
    """The account statement of the period, in the language of "lang"."""
    period = _period(request)
    if period is None:
        return error(400, "fromDate and toDate must be dates, DD/MM/YYYY, in order")
    language = _language(service, request)
    columns = ACCOUNT_COLUMNS.get(language, ACCOUNT_COLUMNS["en"])
    with service._lock:
        rows = account_rows(service, *period, language in DECIMAL_COMMA)
    return _csv(columns, rows)


def transactions_list(service: SimulatedDegiro, request: Request) -> Reply:
    """The transactions list of the period (only CSV)."""
    period = _period(request)
    if period is None:
        return error(400, "fromDate and toDate must be dates, DD/MM/YYYY, in order")
    if request.tail.lower() != "csv":
        return error(400, "format not available; the simulated service writes CSV")
    comma = _language(service, request) in DECIMAL_COMMA
    rows: list[list[str]] = []
    with service._lock:
        portfolio = service.portfolio
        base = portfolio.base_currency
        venues = {str(e.get("id")): str(e.get("hiqAbbr", e.get("code", ""))) for e in portfolio.exchanges}
        # DEGIRO's transactions carry no order id; the export takes it from the order's cash rows.
        orders = {(m.get("productId"), m["date"]): m["orderId"] for m in service.cash_movements
                  if m.get("orderId") and m.get("type") == "TRANSACTION"}
        for row in service.dated_rows["transactions"].between(service.transactions, *period):
            product: dict[str, Any] = portfolio.products.get(str(row["productId"]), {})
            currency = str(product.get("currency", base))
            foreign = currency != base
            moment = _local(row["date"])
            fees = float(row.get("feeInBaseCurrency", 0.0))
            auto_fx = float(row.get("autoFxFeeInBaseCurrency", 0.0))
            value = float(row["totalInBaseCurrency"])
            rows.append([
                moment.strftime("%d-%m-%Y"),
                moment.strftime("%H:%M"),
                str(product.get("name", "")).upper(),
                str(product.get("isin", "")),
                venues.get(str(product.get("exchangeId", "")), ""),
                str(row.get("tradingVenue", "")),
                f"{row['quantity']:g}",
                _number(float(row["price"]), 4, comma),
                currency,
                _number(float(row["total"]), 2, comma),
                currency,
                _number(value, 2, comma),
                _number(float(row["fxRate"]), 4, comma) if foreign else "",
                _number(auto_fx, 2, comma),
                _number(fees, 2, comma),
                _number(round(value + fees + auto_fx, 2), 2, comma),
                "",
                orders.get((row["productId"], row["date"]), ""),
            ])
    return _csv([c.format(base=base) for c in TRANSACTIONS_COLUMNS], rows)
