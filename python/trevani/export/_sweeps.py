"""The flatex cash sweeps that leave DEGIRO's cash where it was.

DEGIRO books a sweep between its cash account and the flatex bank account
as two rows of the same minute: "Degiro Cash Sweep Transfer" with the
amount, and a text-only row without one that states it in words. Its
running balance moves at the first and back at the second, so that the two
together move no cash (realdata/booking.md, section 6; en-1-account.csv:2-3
ends at 157.80 EUR where its amounts add up to 12000.00). A sweep row
without such a companion moves DEGIRO's cash like any other row.
"""

from __future__ import annotations

from collections.abc import Iterable

from trevani.export._booking import CashEntry
from trevani.history import Kind

__all__ = ["swept"]


def _minute(entry: CashEntry) -> tuple[int, ...]:
    day = entry.date
    return (day.year, day.month, day.day, day.hour, day.minute)


def swept(entries: Iterable[CashEntry]) -> set[int]:
    """The ids (id()) of the sweep entries with an amount that a text-only
    sweep row of the same minute takes back: they move no cash."""
    rows = [e for e in entries if e.kind is Kind.CASH_SWEEP]
    companions: dict[tuple[object, ...], int] = {}
    for entry in rows:
        if entry.movement.amount is None:
            key = (_minute(entry), entry.currency)
            companions[key] = companions.get(key, 0) + 1
    taken: set[int] = set()
    for entry in rows:
        key = (_minute(entry), entry.currency)
        if entry.movement.amount is not None and companions.get(key):
            companions[key] -= 1
            taken.add(id(entry))
    return taken
