"""The order history and the reports (cash account, positions) at the
paths DEGIRO serves them from, "/portfolio-reports/secure/...", and at the
paths it left in June 2024 ("/reporting/secure/...", which degiro_connector
2.x still calls), answered 502 as DEGIRO answers them now.

The transactions history and the account overview are the account's
history, served by history.py.
"""

from __future__ import annotations

import csv
import datetime
import html
import io
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from trevani.testing._messages import Reply, Request, error

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "CASH_ACCOUNT_REPORT_PATH",
    "OLD_CASH_ACCOUNT_REPORT_PATH",
    "OLD_ORDERS_HISTORY_PATH",
    "OLD_POSITION_REPORT_PATH",
    "ORDERS_HISTORY_PATH",
    "POSITION_REPORT_PATH",
    "cash_account_report",
    "moved",
    "orders_history",
    "position_report",
]

ORDERS_HISTORY_PATH = "/portfolio-reports/secure/v4/order-history"
CASH_ACCOUNT_REPORT_PATH = "/portfolio-reports/secure/v3/cashAccountReport/"
POSITION_REPORT_PATH = "/portfolio-reports/secure/v3/positionReport/"
OLD_ORDERS_HISTORY_PATH = "/reporting/secure/v4/order-history"
OLD_CASH_ACCOUNT_REPORT_PATH = "/reporting/secure/v3/cashAccountReport/"
OLD_POSITION_REPORT_PATH = "/reporting/secure/v3/positionReport/"

_BAD_GATEWAY = (
    "<html><head><title>502 Bad Gateway</title></head>"
    "<body><center><h1>502 Bad Gateway</h1></center></body></html>"
)

# The reports' column titles by language; other languages get English.
# Decimal comma where the language writes one.
CASH_COLUMNS: dict[str, tuple[str, ...]] = {
    "en": ("Date", "Time", "Value date", "Product", "ISIN", "Description", "FX", "Change", "",
           "Balance", "", "Order Id"),
    "nl": ("Datum", "Tijd", "Valutadatum", "Product", "ISIN", "Omschrijving", "FX", "Mutatie", "",
           "Saldo", "", "Order Id"),
}
POSITION_COLUMNS: dict[str, tuple[str, ...]] = {
    "en": ("Product", "Symbol/ISIN", "Amount", "Closing", "Local value", "", "Value in {base}"),
    "nl": ("Product", "Symbool/ISIN", "Aantal", "Slotkoers", "Lokale waarde", "",
           "Waarde in {base}"),
}
CASH_ROW_NAME: dict[str, str] = {
    "en": "CASH & CASH FUND & FTX CASH ({currency})",
    "nl": "CASH & CASH FUND & FTX CASH ({currency})",
}
_DECIMAL_COMMA = ("nl",)


def moved(service: SimulatedDegiro, request: Request) -> Reply:
    """A path DEGIRO no longer serves: its gateway answers 502."""
    return Reply(502, _BAD_GATEWAY, "text/html")


def _date(text: str | None) -> datetime.date | None:
    try:
        return datetime.datetime.strptime(text or "", "%d/%m/%Y").date()
    except ValueError:
        return None


def _period(request: Request, needs_from: bool = True) -> tuple[datetime.date, datetime.date] | None:
    end = _date(request.query.get("toDate"))
    start = _date(request.query.get("fromDate")) if needs_from else datetime.date.min
    if start is None or end is None or start > end:
        return None
    return start, end


def orders_history(service: SimulatedDegiro, request: Request) -> Reply:
    """The order events (creation, change, deletion) of the period, from
    "fromDate" to "toDate" (DD/MM/YYYY, both included)."""
    period = _period(request)
    if period is None:
        return error(400, "fromDate and toDate must be dates, DD/MM/YYYY, in order")
    start, end = period
    with service._lock:
        rows = [
            dict(row) for row in service.orders.history
            if start <= datetime.date.fromisoformat(str(row["created"])[:10]) <= end
        ]
    return Reply(200, {"data": rows})


def _amount(value: float, language: str) -> str:
    text = f"{value:.2f}"
    return text.replace(".", ",") if language in _DECIMAL_COMMA else text


def _render(fmt: str, columns: Sequence[str], rows: Sequence[Sequence[str]]) -> Reply:
    if fmt == "csv":
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows(rows)
        return Reply(200, out.getvalue(), "text/csv;charset=UTF-8")
    if fmt == "html":
        cells = "".join(f"<th>{html.escape(c)}</th>" for c in columns)
        body = "".join(
            "<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in row) + "</tr>" for row in rows
        )
        return Reply(200, f"<table><tr>{cells}</tr>{body}</table>", "text/html;charset=UTF-8")
    return error(400, "format not available; the simulated service writes CSV and HTML")


def cash_account_report(service: SimulatedDegiro, request: Request) -> Reply:
    """The cash movements of the period as CSV (or HTML), newest first, in
    the language of "lang"; the CSV is DEGIRO's account statement
    (statements.account_statement)."""
    if request.tail.lower() == "csv":
        from trevani.testing._endpoints.statements import account_statement

        return account_statement(service, request)
    period = _period(request)
    if period is None:
        return error(400, "fromDate and toDate must be dates, DD/MM/YYYY, in order")
    start, end = period
    language = request.query.get("lang", "en")
    language = language if language in CASH_COLUMNS else "en"
    rows: list[list[str]] = []
    with service._lock:
        products = service.portfolio.products
        base = service.portfolio.base_currency
        for movement in reversed(service.cash_movements):
            moment = datetime.datetime.fromisoformat(movement["date"])
            if not start <= moment.date() <= end:
                continue
            product: dict[str, Any] = products.get(str(movement.get("productId", "")), {})
            rate = movement.get("exchangeRate")
            rows.append([
                moment.strftime("%d-%m-%Y"),
                moment.strftime("%H:%M"),
                datetime.datetime.fromisoformat(movement["valueDate"]).strftime("%d-%m-%Y"),
                str(product.get("name", "")),
                str(product.get("isin", "")),
                movement["description"],
                "" if rate is None else f"{rate:.4f}",
                movement["currency"],
                _amount(movement["change"], language),
                base,
                _amount(movement["balance"]["total"], language),
                movement.get("orderId", ""),
            ])
    return _render(request.tail.lower(), CASH_COLUMNS[language], rows)


def position_report(service: SimulatedDegiro, request: Request) -> Reply:
    """The open positions as CSV (or HTML): products, then cash by currency."""
    if _period(request, needs_from=False) is None:
        return error(400, "toDate must be a date, DD/MM/YYYY")
    language = request.query.get("lang", "en")
    language = language if language in POSITION_COLUMNS else "en"
    rows: list[list[str]] = []
    with service._lock:
        portfolio = service.portfolio
        base = portfolio.base_currency
        cash: dict[str, float] = {}
        for position in portfolio.positions:
            size, value = float(position.get("size", 0)), float(position.get("value", 0))
            pid = str(position.get("id", ""))
            if position.get("positionType") == "CASH":
                currency = pid.rpartition("_")[2]
                cash[currency] = cash.get(currency, 0.0) + size
                continue
            if size == 0:
                continue
            product = portfolio.products.get(pid, {})
            price = float(position.get("price", 0))
            rows.append([
                str(product.get("name", pid)),
                str(product.get("isin", "")),
                f"{size:g}",
                _amount(price, language),
                str(product.get("currency", base)),
                _amount(size * price * float(product.get("contractSize", 1.0)), language),
                _amount(value, language),
            ])
    for currency, amount in cash.items():
        if amount:
            rows.append([CASH_ROW_NAME[language].format(currency=currency), "", "", "",
                         currency, _amount(amount, language), ""])
    columns = [c.format(base=base) for c in POSITION_COLUMNS[language]]
    return _render(request.tail.lower(), columns, rows)
