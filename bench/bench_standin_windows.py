"""What one window of the account's history costs the simulated DEGIRO: a
20-year account of about 250,000 cash movements, read window by window as
trevani.history reads it (90 days a request), against the baseline of
scanning every row of the ledger for each window (how the service answered
before), both measured in this run on the same ledger.

The figure is the baseline's time over the service's (above 1: the service
is quicker); the ceiling is the baseline's time over copying each window's
rows, found beforehand (the least work a reply allows). Target: at least
10x on the whole account, whose windows each hold an 80th of the rows.

Run: python bench/bench_standin_windows.py [--smoke]
"""

from __future__ import annotations

import bisect
import datetime as dt
import time
from collections.abc import Sequence
from typing import Any

import report
from trevani.testing import simulated_degiro
from trevani.testing._endpoints import history as endpoints
from trevani.testing._endpoints._dated import DatedRows
from trevani.testing._messages import Request

YEARS = 20
ROWS = 250_000
TARGET = 10.0


def ledger(rows: int, since: dt.date, days: int) -> list[dict[str, Any]]:
    """rows cash movements spread evenly over days from since, oldest first."""
    ledger = []
    for number in range(rows):
        day = since + dt.timedelta(days=number * days // rows)
        when = f"{day.isoformat()}T10:{number % 60:02d}:00+01:00"
        ledger.append({"id": number + 1, "date": when, "valueDate": when, "description": "Dividend",
                       "currency": "EUR", "change": 1.0, "type": "CASH_TRANSACTION",
                       "balance": {"unsettledCash": 0.0, "flatexCash": 0.0, "cashFund": 0.0,
                                   "total": float(number)}})
    return ledger


def full_scan(rows: Sequence[Any], start: dt.date, end: dt.date) -> list[dict[str, Any]]:
    """The baseline: every row read for every window."""
    found = []
    for row in reversed(rows):
        day = dt.date.fromisoformat(str(row["date"])[:10])
        if start <= day <= end:
            found.append(dict(row))
    return found


def windows(since: dt.date, until: dt.date) -> list[tuple[dt.date, dt.date]]:
    spans = []
    while since <= until:
        end = min(until, since + dt.timedelta(days=89))
        spans.append((since, end))
        since = end + dt.timedelta(days=1)
    return spans


def main() -> None:
    options = report.parser(__doc__).parse_args()
    rows, years = (2_000, 2) if options.smoke else (ROWS, YEARS)
    until = dt.date(2026, 6, 1)
    since = until - dt.timedelta(days=365 * years)
    spans = windows(since, until)
    with simulated_degiro(cash_movements=ledger(rows, since, (until - since).days)) as service:
        def request(start: dt.date, end: dt.date) -> Request:
            return Request("GET", endpoints.ACCOUNT_OVERVIEW_PATH, {}, {
                "fromDate": start.strftime("%d/%m/%Y"), "toDate": end.strftime("%d/%m/%Y")}, b"",
                "account_overview")

        rows_ = service.cash_movements
        days = [dt.date.fromisoformat(row["date"][:10]) for row in rows_]
        slices = [(bisect.bisect_left(days, a), bisect.bisect_right(days, b)) for a, b in spans]
        counts: dict[str, list[int]] = {}

        def served(number: int) -> float:
            # The index is built afresh each time: a service builds it once per ledger.
            service.dated_rows["cash_movements"] = DatedRows()
            started = time.perf_counter()
            counts["served"] = [len(endpoints.account_overview(service, request(*span)).body[
                "data"]["cashMovements"]) for span in spans]
            return time.perf_counter() - started

        def scanned(number: int) -> float:
            started = time.perf_counter()
            counts["scanned"] = [len(full_scan(rows_, *span)) for span in spans]
            return time.perf_counter() - started

        def least(number: int) -> float:
            # The least work a window allows: copying its own rows, found beforehand.
            started = time.perf_counter()
            counts["least"] = [len([dict(rows_[i]) for i in range(high - 1, low - 1, -1)])
                               for low, high in slices]
            return time.perf_counter() - started

        best = report.best_times({"least": least, "served": served, "scanned": scanned}, 1,
                                 3 if options.smoke else 5, ceilings=("least",))
    ours, baseline, floor = best["served"], best["scanned"], best["least"]
    assert counts["served"] == counts["scanned"] == counts["least"]
    assert sum(counts["served"]) == rows
    print(f"{rows} movements over {years} years, {len(spans)} windows: "
          f"service {ours:.3f} s, baseline {baseline:.3f} s")
    report.header()
    report.result(f"standin_windows: {len(spans)} windows of {rows} rows", baseline / ours,
                  target=TARGET, ceiling=baseline / floor)


if __name__ == "__main__":
    main()
