"""The ledger's rows of a range of days, found by bisection.

A window is answered in time proportional to its own rows: the rows' days
are read once per list (again when rows are added or the list replaced),
and a range is two bisections. A list not in date order (rows a test gave
in another order) is scanned whole, as before, so that its order is kept.
"""

from __future__ import annotations

import bisect
import datetime
from collections.abc import Sequence
from typing import Any

__all__ = ["DatedRows"]


def _day(row: Any) -> datetime.date:
    return datetime.date.fromisoformat(str(row["date"])[:10])


class DatedRows:
    """Windows of one ledger list; call under the service's lock."""

    def __init__(self) -> None:
        self._rows: Sequence[Any] | None = None
        self._length = -1
        self._days: list[datetime.date] | None = None  # None: not in date order

    def _index(self, rows: Sequence[Any]) -> list[datetime.date] | None:
        if rows is not self._rows or len(rows) != self._length:
            days = [_day(row) for row in rows]
            ordered = all(a <= b for a, b in zip(days, days[1:]))
            self._rows, self._length, self._days = rows, len(rows), days if ordered else None
        return self._days

    def between(self, rows: Sequence[Any], start: datetime.date,
                end: datetime.date) -> list[Any]:
        """The rows dated from start to end (both included), newest first, not copied."""
        days = self._index(rows)
        if days is None:
            return [row for row in reversed(rows) if start <= _day(row) <= end]
        low = bisect.bisect_left(days, start)
        high = bisect.bisect_right(days, end)
        return [rows[i] for i in range(high - 1, low - 1, -1)]
