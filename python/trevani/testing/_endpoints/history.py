"""The account's history at the paths DEGIRO serves it from since June 2024,
"/portfolio-reports/secure/v4/transactions" and
"/portfolio-reports/secure/v6/accountoverview", read from the service's
ledger (``SimulatedDegiro.transactions`` and ``.cash_movements``); the paths
it left, "/reporting/secure/...", which degiro_connector 2.x still calls,
answer 502 (reports.moved).

Both take "fromDate" and "toDate" (DD/MM/YYYY, both days included, the day
of a row's own date) and list the rows of that range newest first, as
DEGIRO does: ``{"data": [...]}`` and ``{"data": {"cashMovements": [...]}}``.
"""

from __future__ import annotations

import datetime
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from trevani.testing._endpoints.reports import _period
from trevani.testing._messages import Reply, Request, error

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "ACCOUNT_OVERVIEW_PATH",
    "OLD_ACCOUNT_OVERVIEW_PATH",
    "OLD_TRANSACTIONS_PATH",
    "TRANSACTIONS_PATH",
    "account_overview",
    "transactions",
]

TRANSACTIONS_PATH = "/portfolio-reports/secure/v4/transactions"
ACCOUNT_OVERVIEW_PATH = "/portfolio-reports/secure/v6/accountoverview"
OLD_TRANSACTIONS_PATH = "/reporting/secure/v4/transactions"
OLD_ACCOUNT_OVERVIEW_PATH = "/reporting/secure/v6/accountoverview"

_RANGE = "fromDate and toDate must be dates, DD/MM/YYYY, in order"


def _in_range(service: SimulatedDegiro, name: str, start: datetime.date,
              end: datetime.date) -> list[dict[str, Any]]:
    """Copies of the ledger's rows (service.<name>) dated from start to end, newest first."""
    rows: Sequence[Any] = getattr(service, name)
    return [dict(row) for row in service.dated_rows[name].between(rows, start, end)]


def transactions(service: SimulatedDegiro, request: Request) -> Reply:
    """The transactions of the range ("groupTransactionsByOrder" is accepted;
    the ledger holds one row per execution either way)."""
    period = _period(request)
    if period is None:
        return error(400, _RANGE)
    with service._lock:
        rows = _in_range(service, "transactions", *period)
    return Reply(200, {"data": rows})


def account_overview(service: SimulatedDegiro, request: Request) -> Reply:
    """The cash movements of the range."""
    period = _period(request)
    if period is None:
        return error(400, _RANGE)
    with service._lock:
        rows = _in_range(service, "cash_movements", *period)
    return Reply(200, {"data": {"cashMovements": rows}})
