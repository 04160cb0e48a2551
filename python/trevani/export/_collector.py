"""The cycle collector held off while an export builds its rows.

The booking model and the rows of a file hold no reference cycles, but a
heavy account makes hundreds of thousands of objects of them: the
collector's passes over them find nothing and took a third of an export's
time. ``without_collector`` runs a function with the collector paused and
puts it back as it was (a nested call leaves it to the outer one).
"""

from __future__ import annotations

import functools
import gc
from collections.abc import Callable
from typing import ParamSpec, TypeVar

__all__ = ["without_collector"]

_P = ParamSpec("_P")
_R = TypeVar("_R")


def without_collector(function: Callable[_P, _R]) -> Callable[_P, _R]:
    @functools.wraps(function)
    def paused(*args: _P.args, **kwargs: _P.kwargs) -> _R:
        collecting = gc.isenabled()
        gc.disable()
        try:
            return function(*args, **kwargs)
        finally:
            if collecting:
                gc.enable()

    return paused
