"""DEGIRO's own cash-movement texts, as the sample history writes them.

The texts live in real_texts.tsv (language, kind, role, template, source),
each written from a real statement or a text DEGIRO users published, and
kept apart from trevani.history's table on purpose: the sample history must
not agree with the classifier by construction.

A template holds the variable parts DEGIRO writes into a text as
placeholders: {quantity}, {name}, {price}, {currency}, {isin} (a trade),
{year} and {exchange} (the connection fee), {amount} (a sweep's companion
row) and {trade} (the trade text inside a corporate action's). Numbers are
written as the language writes them in texts (``text_number``).

A language has the roles its real texts show; a role it lacks is written
in English, as DEGIRO itself writes English texts into other languages'
statements ("Degiro Cash Sweep Transfer", "FX Withdrawal" in Polish, the
order fee in Czech). Greek, Swedish, Danish, Finnish, Norwegian and
Hungarian have no real texts at all: their sample history is English.
"""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass
from importlib import resources

from trevani.history import Kind

__all__ = ["ROLES", "RealText", "RealTexts", "real_texts", "table", "template_pattern", "text_number"]

ROLES = (
    "buy", "sell", "order_fee", "fx_credit", "fx_debit", "dividend", "dividend_tax", "interest",
    "deposit", "withdrawal", "connection_fee", "sweep", "sweep_to", "sweep_from", "reservation",
    "ideal_deposit", "split",
)
FALLBACK = "en"

# Decimal and thousands separators of the numbers inside texts, by language
# ("1.479,05" nl, "1,094.5" en, "4 800" with U+202F fr). Languages not
# listed write as English does; those marked so in the docs are unseen.
_SEPARATORS: dict[str, tuple[str, str]] = {
    "en": (".", ","),
    "nl": (",", "."),
    "de": (",", "."),
    "fr": (",", "\u202f"),
    "es": (",", "."),
    "it": (",", "."),
    "pt": (",", "."),
    "cs": (",", "\u00a0"),
    "pl": (",", "\u00a0"),
}


@dataclass(frozen=True)
class RealText:
    language: str  # the language the text was seen in
    kind: Kind
    role: str
    template: str
    source: str


@functools.cache
def table() -> tuple[RealText, ...]:
    """Every row of real_texts.tsv, in its order."""
    text = resources.files("trevani.testing").joinpath("real_texts.tsv").read_text("utf-8")
    lines = text.splitlines()
    if not lines or lines[0].split("\t") != ["language", "kind", "role", "template", "source"]:
        raise ValueError("real_texts.tsv: unexpected header")
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        cells = line.split("\t")
        if len(cells) != 5 or cells[2] not in ROLES:
            raise ValueError(f"real_texts.tsv line {number}: {line!r}")
        rows.append(RealText(cells[0], Kind(cells[1]), cells[2], cells[3], cells[4]))
    return tuple(rows)


def text_number(value: float, language: str, *, places: int | None = None) -> str:
    """value as DEGIRO writes it inside a text of language: trailing zeros
    dropped ("2.738,7"), the language's separators; places fixes the decimals."""
    decimal, thousands = _SEPARATORS.get(language, _SEPARATORS["en"])
    if places is None:
        digits = f"{value:.6f}".rstrip("0").rstrip(".")
    else:
        digits = f"{value:.{places}f}"
    sign = "-" if digits.startswith("-") else ""
    whole, _, fraction = digits.lstrip("-").partition(".")
    grouped = f"{int(whole):,}".replace(",", thousands)
    return sign + grouped + (decimal + fraction if fraction else "")


@dataclass(frozen=True)
class RealTexts:
    """The roles' texts of one account language (English where it has none)."""

    language: str
    rows: dict[str, RealText]

    def kind(self, role: str) -> Kind:
        return self.rows[role].kind

    def text(self, role: str, **parts: object) -> str:
        return self.rows[role].template.format(**{k: str(v) for k, v in parts.items()})

    def number(self, value: float, places: int | None = None) -> str:
        return text_number(value, self.language, places=places)

    def rows_language(self, role: str) -> str:
        return self.rows[role].language


@functools.cache
def real_texts(language: str) -> RealTexts:
    own = {row.role: row for row in table() if row.language == language}
    english = {row.role: row for row in table() if row.language == FALLBACK}
    return RealTexts(language, {role: own.get(role, english[role]) for role in ROLES})


_PLACEHOLDER = re.compile(r"\{(\w+)\}")


def template_pattern(template: str) -> re.Pattern[str]:
    """A pattern matching the texts a template writes, any value in each placeholder."""
    parts = []
    last = 0
    for found in _PLACEHOLDER.finditer(template):
        parts.append(re.escape(template[last:found.start()]))
        parts.append(r".+?")
        last = found.end()
    parts.append(re.escape(template[last:]))
    return re.compile("".join(parts) + r"\Z", re.DOTALL)
