"""The locals of the frames that a refused sign-in's tracebacks keep.

A traceback keeps every frame it passes through, and each frame its local
variables: the connector's connect() and the requests, urllib3 and
http.client frames below it hold the password, the code and the login
body, and error trackers record frame locals with a report. Before a
sign-in's error leaves trevani, each traceback of its chain is walked from
its top; from the first frame of the connector, of trevani or of the
HTTP stack below them (requests, urllib3, http.client, ssl, socket) on,
every finished frame is cleared (``frame.clear()``), which drops its locals and
keeps its code and line, so the traceback prints as before. Frames above
that one (the caller's), frames still running and the frames of generators
are left as they are.
"""

from __future__ import annotations

import inspect
from types import FrameType, TracebackType

__all__ = ["clear_secret_frames"]

# The packages whose frames, and the frames they called, hold the sign-in's
# secrets; and those the login body passes through below them, whose own
# errors in the chain have tracebacks that start in their frames (urllib3's
# error that requests turns into its own, where a slow machine times out).
_SIGNING_IN_PACKAGES = ("degiro_connector", "trevani", "requests", "urllib3", "http", "ssl", "socket")


_GENERATOR_FLAGS = inspect.CO_GENERATOR | inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR


def _signs_in(frame: FrameType) -> bool:
    name = frame.f_globals.get("__name__")
    return isinstance(name, str) and any(
        name == package or name.startswith(package + ".") for package in _SIGNING_IN_PACKAGES
    )


def _chain(error: BaseException) -> list[BaseException]:
    """error and every exception it leads to: context, cause, the exceptions
    among its arguments (the connector wraps requests' error in its own) and
    those of an exception group."""
    found: list[BaseException] = []
    seen: set[int] = set()
    pending: list[object] = [error]
    while pending:
        item = pending.pop()
        if not isinstance(item, BaseException) or id(item) in seen:
            continue
        seen.add(id(item))
        found.append(item)
        pending += [item.__context__, item.__cause__, *item.args]
        if isinstance(item, BaseExceptionGroup):
            pending += list(item.exceptions)
    return found


def _clear_from_signing_in(traceback: TracebackType | None) -> None:
    clearing = False
    while traceback is not None:
        frame = traceback.tb_frame
        clearing = clearing or _signs_in(frame)
        # Clearing a generator's frame would close a generator that may
        # still be in use; none of the sign-in's own frames is one.
        if clearing and not frame.f_code.co_flags & _GENERATOR_FLAGS:
            try:
                frame.clear()
            except RuntimeError:
                pass  # still running: a caller's frame, left as it is
        traceback = traceback.tb_next


def clear_secret_frames(error: BaseException) -> None:
    """Clear the finished frames of the connector and trevani, and those they
    called, in the tracebacks of error's chain."""
    for item in _chain(error):
        _clear_from_signing_in(item.__traceback__)
