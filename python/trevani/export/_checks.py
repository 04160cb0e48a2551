"""The currency codes an export writes into a file's syntax, checked before
they enter the booking model.

``currency(code, where)`` gives the code an export writes (ISO 4217, or
DEGIRO's GBX for London pence; DEGIRO's own spellings of an ISO code mapped
to it) or raises ``ValueError`` naming the code and ``where`` it was found.
The codes come from ``currencies.tsv`` beside this module, read once.
"""

from __future__ import annotations

import functools
from importlib import resources

__all__ = ["CURRENCY_FILE", "currency", "known_currencies", "lookup"]

CURRENCY_FILE = "currencies.tsv"


@functools.cache
def _table() -> dict[str, str]:
    text = resources.files(__package__).joinpath(CURRENCY_FILE).read_text(encoding="utf-8")
    codes: dict[str, str] = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        code, _, target = line.partition("\t")
        codes[code] = target or code
    return codes


def known_currencies() -> frozenset[str]:
    """The codes an export writes."""
    return frozenset(_table().values())


def lookup(code: str | None) -> str | None:
    """The checked code of code, or None where it is none."""
    return None if code is None else _table().get(code)


def currency(code: object, where: str) -> str:
    """The checked currency code of ``code``, found in ``where`` (a row's name)."""
    if isinstance(code, str):
        known = _table().get(code)
        if known is not None:
            return known
    raise ValueError(f"{where} has the currency {code!r}, which is no ISO 4217 code")
