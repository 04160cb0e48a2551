"""The parameters of each country's rule per tax year, from params.json:
a value holds from the year it is listed under until the next one."""

from __future__ import annotations

import functools
import json
from decimal import Decimal
from importlib import resources
from typing import Any

__all__ = ["decimal_param", "param", "source"]


@functools.cache
def _table() -> dict[str, Any]:
    text = resources.files(__package__).joinpath("params.json").read_text("utf-8")
    table: dict[str, Any] = json.loads(text)
    return table


def param(country: str, name: str, year: int) -> Any:
    """The value in force in ``year``; NotImplementedError where the table
    has none that early."""
    values: dict[str, Any] = _table()[country][name]["values"]
    years = sorted((int(key) for key in values if int(key) <= year), reverse=True)
    if not years:
        raise NotImplementedError(f"{country} {name.replace('_', ' ')} for {year}: not in trevani's table")
    return values[str(years[0])]


def decimal_param(country: str, name: str, year: int) -> Decimal:
    return Decimal(param(country, name, year))


def source(country: str, name: str) -> str:
    text: str = _table()[country][name]["source"]
    return text
