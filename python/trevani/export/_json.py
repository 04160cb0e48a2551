"""JSON text indented by two spaces, as ``json.dumps(value, indent=2,
ensure_ascii=False)`` writes it, byte for byte, in a fraction of its time.

With an indent, ``json`` encodes in Python, value by value; without one it
uses its C encoder. ``indented`` walks the containers itself and hands each
flat one (a dict or list of strings, numbers, booleans and None: a
Ghostfolio activity, an account balance) to the C encoder whole, with the
line break and indent of its level as the separator between items; a list
of flat dicts (the activities) goes to it in one call, whose text then
takes the line breaks around each dict's braces. That is safe to do on the
text: a line break in JSON text is one of the separators (a string writes
its own as ``\n``), so the separator between two dicts of the list is the
only place where a ``}`` stands before one.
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
    if opening == "[" and _flat_dicts(value):
        out.append(_dicts(value, level))
        return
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


def _flat_dicts(items: list[Any] | tuple[Any, ...]) -> bool:
    """Whether items are dicts, none empty, of flat values only."""
    for item in items:
        if item.__class__ is not dict or not item:
            return False
        for each in item.values():
            if each.__class__ not in _SCALARS:
                return False
    return True


def _dicts(items: list[Any] | tuple[Any, ...], level: int) -> str:
    """A list at level of flat dicts, in one call of the C encoder: its
    separator is that of the dicts' items; the separators between the dicts
    and the list's brackets then take their own line breaks."""
    margin, inner, items_margin = (" " * (_INDENT * n) for n in (level, level + 1, level + 2))
    text = _encoder(level + 2).encode(items)
    text = text.replace("},\n" + items_margin + "{", "\n" + inner + "},\n" + inner + "{\n" + items_margin)
    return "[\n" + inner + "{\n" + items_margin + text[2:-2] + "\n" + inner + "}\n" + margin + "]"
