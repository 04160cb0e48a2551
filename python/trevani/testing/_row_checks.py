"""The checks of the history rows a test gives the service
(``simulated_degiro(transactions=..., cash_movements=...)``).

A row is served as JSON, as DEGIRO serves it, and read by its date, so a
row that cannot be is refused when it is given, with a ValueError that
names the row and the field, rather than failing later inside the server
thread. A row must be a mapping with text keys, hold an ``id`` (an int) and
a ``date`` (ISO 8601 text, as DEGIRO writes it: "2024-03-01T09:23:00+01:00");
each field of the row types in ``_ledger.py`` must have its type there, and
every value, whatever its field, must be JSON: text, an int, a finite
float, a bool, None, or a list or mapping of those. A ``datetime``, a
``Decimal`` or NaN is refused. Fields beyond DEGIRO's own are allowed.
"""

from __future__ import annotations

import datetime
import math
import typing
from collections.abc import Iterable, Mapping
from typing import Any

from trevani.testing._ledger import CashBalance, CashMovementRow, TransactionRow

__all__ = ["checked_rows"]

_ROW_TYPES: dict[str, Any] = {"transactions": TransactionRow, "cash_movements": CashMovementRow}
_REQUIRED = ("id", "date")
_DATE_FIELDS = ("date", "valueDate")


def _json_problem(value: object) -> str | None:
    """What keeps value from being JSON, or None."""
    if value is None or isinstance(value, (str, bool, int)):
        return None
    if isinstance(value, float):
        return None if math.isfinite(value) else f"must be a finite number, not {value!r}"
    if isinstance(value, (list, tuple)):
        for item in value:
            problem = _json_problem(item)
            if problem is not None:
                return problem
        return None
    if isinstance(value, Mapping):
        for key, item in value.items():
            if not isinstance(key, str):
                return f"has a key that is not text: {key!r}"
            problem = _json_problem(item)
            if problem is not None:
                return f"[{key!r}] {problem}"
        return None
    return f"must be JSON (text, a number, a bool, None, a list or a mapping), not {type(value).__name__}"


def _type_problem(value: object, expected: Any) -> str | None:
    """What keeps value from having the ledger's type, or None."""
    if expected is str:
        return None if isinstance(value, str) else f"must be text, not {type(value).__name__}"
    if expected is bool:
        return None if isinstance(value, bool) else f"must be a bool, not {type(value).__name__}"
    if expected is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
        return None if ok else f"must be an int, not {type(value).__name__}"
    if expected is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        return None if ok else f"must be a number, not {type(value).__name__}"
    if expected is CashBalance:
        if not isinstance(value, Mapping):
            return f"must be a mapping, not {type(value).__name__}"
        for key, kind in typing.get_type_hints(CashBalance).items():
            if key not in value:
                return f"has no {key!r}"
            problem = _type_problem(value[key], kind)
            if problem is not None:
                return f"[{key!r}] {problem}"
    return None


def _date_problem(value: object) -> str | None:
    if not isinstance(value, str):
        return f"must be ISO 8601 text, not {type(value).__name__}"
    try:
        datetime.datetime.fromisoformat(value)
    except ValueError:
        return f"must be ISO 8601 text such as '2024-03-01T09:23:00+01:00', not {value!r}"
    return None


def _row_problem(row: object, fields: dict[str, Any]) -> tuple[str | None, str] | None:
    """(the field, what is wrong) for a row that cannot be served, or None."""
    if not isinstance(row, Mapping):
        return None, f"must be a mapping, not {type(row).__name__}"
    for key in row:
        if not isinstance(key, str):
            return None, f"has a field name that is not text: {key!r}"
    for key in _REQUIRED:
        if key not in row:
            return key, "is missing"
    for key, value in row.items():
        if key in _DATE_FIELDS:
            problem = _date_problem(value)
        elif key in fields:
            problem = _type_problem(value, fields[key])
        else:
            problem = None
        problem = problem or _json_problem(value)
        if problem is not None:
            return key, problem
    return None


def checked_rows(kind: str, rows: Iterable[Mapping[str, Any]]) -> list[Any]:
    """Copies of the rows of kind ("transactions" or "cash_movements"), each
    checked; raises ValueError naming the first row and field that cannot be
    served."""
    fields = typing.get_type_hints(_ROW_TYPES[kind])
    checked = []
    for number, row in enumerate(rows):
        found = _row_problem(row, fields)
        if found is not None:
            field, problem = found
            where = f"{kind}[{number}]" + ("" if field is None else f" field {field!r}")
            raise ValueError(f"{where} {problem}")
        checked.append(dict(row))
    return checked
