"""Capital-gains figures of a DEGIRO history for a country's tax return.

    from trevani.tax import capital_gains
    report = capital_gains(history, "FR", 2025)
    report.net_gain, report.tax, report.to_dict()

``capital_gains(history, country, year, *, rates=None, prices=None,
fund_types=None)`` matches every disposal of the tax year to acquisitions
by the country's own rule (same-day, 30-day and the Section 104 pool in the
UK, the weighted average in France and Italy, the moving average in
Austria, first in first out with the two-month rule in Spain, the four-week
rule in Ireland, plain first in first out in Portugal and Poland), all on
one lot engine (``trevani.lots``, the one the realised gains and the
beancount ledger use), and gives a ``TaxReport``.

- ``country``: "GB", "FR", "ES", "IE", "DE", "NL", "BE", "IT", "PT", "AT", "PL".
- ``year``: the tax year by the calendar year it starts in ("GB", 2025 is
  6 April 2025 - 5 April 2026); elsewhere the calendar year.
- ``rates``: ``{(date, currency): rate}``, units of the report's currency
  per unit of ``currency``: Poland's NBP rates (the working day before each
  trade is looked up), or the rates for an account whose currency is not
  the country's. Without them DEGIRO's own rates are used.
- ``prices``: ``{(isin, date): price}`` in the product's currency: a fund's
  first and last price of each year for Germany's Vorabpauschale, the values
  on 31-12-2025 for Belgium, on 1 January for the Netherlands.
- ``fund_types``: ``{isin: "equity" | "mixed" | "real-estate" | "other"}``
  for Germany's Teilfreistellung.

Where a figure needs an input that is missing, the report leaves it None
and its ``notes`` say why; every assumption is in ``notes``. A rule trevani
does not implement raises NotImplementedError naming it. Amounts are
Decimals, rounded only where the authority rounds.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Mapping
from typing import Any

from trevani.tax._legs import RateError
from trevani.tax._report import FORM_NOTE, Disposal, FormLine, Holding, Match, TaxReport
from trevani.tax.registry import COUNTRIES, rule_for

__all__ = [
    "COUNTRIES",
    "FORM_NOTE",
    "Disposal",
    "FormLine",
    "Holding",
    "Match",
    "RateError",
    "TaxReport",
    "capital_gains",
]


def capital_gains(
    history: Any,
    country: str,
    year: int,
    *,
    rates: Mapping[tuple[_dt.date, str], Any] | None = None,
    prices: Mapping[tuple[str, _dt.date], Any] | None = None,
    fund_types: Mapping[str, str] | None = None,
) -> TaxReport:
    """The capital-gains figures of ``history`` for ``country``'s tax year ``year``."""
    return rule_for(country).compute(history, year, rates=rates, prices=prices, fund_types=fund_types)
