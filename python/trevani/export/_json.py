"""JSON text indented by two spaces, as ``json.dumps(value, indent=2,
ensure_ascii=False)`` writes it, byte for byte, in a fraction of its time.

With an indent, ``json`` encodes in Python, value by value; without one it
uses its C encoder. ``indented`` walks the containers itself and hands each
flat one (a dict or list of strings, numbers, booleans and None: a
Ghostfolio activity, an account balance) to the C encoder whole, with the
line break and indent of its level as the separator between items.
"""

from __future__ import annotations

import json
from typing import Any

__all__ = ["indented"]

_INDENT = 2
_SCALARS = frozenset({str, int, float, bool, type(None)})
_ENCODERS: dict[int, json.JSONEncoder] = {}


def _encoder(level: int) -> json.JSONEncoder:
    """The C encoder whose items are separated as at level (its items' level)."""
    encoder = _ENCODERS.get(level)
    if encoder is None:
        separator = ",\n" + " " * (_INDENT * level)
        encoder = _ENCODERS[level] = json.JSONEncoder(ensure_ascii=False, separators=(separator, ": "))
    return encoder


def indented(value: Any) -> str:
    """value as json.dumps(value, indent=2, ensure_ascii=False) writes it."""
    out: list[str] = []
    _write(value, 0, out)
    return "".join(out)


def _write(value: Any, level: int, out: list[str]) -> None:
    if isinstance(value, dict):
        items: Any = value.values()
        opening, closing = "{", "}"
    elif isinstance(value, (list, tuple)):
        items = value
        opening, closing = "[", "]"
    else:
        out.append(_encoder(0).encode(value))  # a scalar, or refused as json refuses it
        return
    if not value:
        out.append(opening + closing)
        return
    inner = level + 1
    if all(item.__class__ in _SCALARS for item in items):
        flat = _encoder(inner).encode(value)
        out.append(f"{opening}\n{' ' * (_INDENT * inner)}{flat[1:-1]}\n{' ' * (_INDENT * level)}{closing}")
        return
    margin = "\n" + " " * (_INDENT * inner)
    out.append(opening)
    if isinstance(value, dict):
        key_encoder = _encoder(0)
        for n, (key, item) in enumerate(value.items()):
            out.append(("," if n else "") + margin)
            # The key as json writes one: its flat dict of one item gives it.
            out.append(key_encoder.encode({key: None})[1:-5])
            _write(item, inner, out)
    else:
        for n, item in enumerate(value):
            out.append(("," if n else "") + margin)
            _write(item, inner, out)
    out.append("\n" + " " * (_INDENT * level) + closing)
