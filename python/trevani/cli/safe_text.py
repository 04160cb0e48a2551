"""Text from DEGIRO made harmless where the command shows it.

A product name or a description is DEGIRO's text, and whoever can name a
product can put anything in it. ``visible(text)`` replaces each character
that a terminal acts on instead of showing (C0 controls, DEL, C1 controls)
and each bidirectional embedding, override and isolate (U+202A-U+202E,
U+2066-U+2069), which reorder what follows, by an escape one can read:
``\\x1b``, ``\\x9b``, ``\\u202e``. Any other text is left as it is.

``json_visible(text)`` does the same to a JSON text, where the escapes are
JSON's own (``\\u202e``), so the data reads back unchanged.

``spreadsheet_cell(value)`` guards a CSV cell that a spreadsheet would run
as a formula: text that begins with ``=``, ``+``, ``-``, ``@``, a tab or a
carriage return gets a leading ``'``; a number, and text that is a number
("-12.50"), stays as it is.
"""

from __future__ import annotations

import re

__all__ = ["json_visible", "spreadsheet_cell", "visible"]

_HIDDEN = [
    *range(0x00, 0x20),  # C0
    0x7F,  # DEL
    *range(0x80, 0xA0),  # C1
    *range(0x202A, 0x202F),  # LRE, RLE, PDF, LRO, RLO
    *range(0x2066, 0x206A),  # LRI, RLI, FSI, PDI
]

_VISIBLE = {code: f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" for code in _HIDDEN}
# JSON escapes its C0 controls itself; the others are written as \\uXXXX.
_JSON_VISIBLE = {code: f"\\u{code:04x}" for code in _HIDDEN if code >= 0x7F}

_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")


def visible(text: str) -> str:
    """text with its control and bidirectional characters escaped."""
    # Printable text holds none of them (they are all of category Cc or Cf).
    return text if text.isprintable() else text.translate(_VISIBLE)


def json_visible(text: str) -> str:
    """A JSON text with the same characters escaped as JSON escapes them."""
    return text.translate(_JSON_VISIBLE)


def spreadsheet_cell(value: object) -> object:
    """A CSV cell that no spreadsheet runs as a formula, and that shows no
    control or bidirectional character; anything but text as it is."""
    if not isinstance(value, str):
        return value
    if value.startswith(_FORMULA_STARTS) and not _NUMBER.fullmatch(value):
        value = "'" + value
    return visible(value)
