"""The countries trevani computes, by ISO code, each one module."""

from __future__ import annotations

from trevani.tax._base import Rule
from trevani.tax.at import Austria
from trevani.tax.be import Belgium
from trevani.tax.de import Germany
from trevani.tax.es import Spain
from trevani.tax.fr import France
from trevani.tax.gb import UnitedKingdom
from trevani.tax.ie import Ireland
from trevani.tax.it import Italy
from trevani.tax.nl import Netherlands
from trevani.tax.pl import Poland
from trevani.tax.pt import Portugal

__all__ = ["COUNTRIES", "rule_for"]

COUNTRIES: dict[str, type[Rule]] = {
    rule.code: rule
    for rule in (UnitedKingdom, France, Spain, Ireland, Germany, Netherlands, Belgium, Italy, Portugal,
                 Austria, Poland)
}


def rule_for(country: str) -> Rule:
    """A fresh rule for the country's ISO code."""
    try:
        return COUNTRIES[country.upper()]()
    except KeyError:
        raise NotImplementedError(
            f"capital gains for country {country!r}: trevani computes {', '.join(COUNTRIES)}"
        ) from None
