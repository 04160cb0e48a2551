"""SIGTERM and SIGHUP handled as Ctrl-C is: while the command runs, each
raises ``Terminated`` (a KeyboardInterrupt) in the main thread, so whatever
the run is doing ends as an interruption does: the session is signed out
within its request's deadline, a file being written is left as it was, and
the command exits with 128 plus the signal's number (143, 129).

Only the first of these signals interrupts: one that comes while the run
is already ending (signing out) waits for it to end, as a service manager
that sends SIGTERM and later SIGKILL expects.
"""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator
from types import FrameType
from typing import Any

__all__ = ["SIGNALS", "Terminated", "signals_interrupt"]

SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class Terminated(KeyboardInterrupt):
    """The run was asked to stop by a signal other than Ctrl-C's."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum

    @property
    def status(self) -> int:
        """The exit status of a process that this signal ended."""
        return 128 + self.signum

    @property
    def description(self) -> str:
        return f"interrupted by {signal.Signals(self.signum).name}"


@contextlib.contextmanager
def signals_interrupt() -> Iterator[None]:
    """While the body runs, SIGTERM and SIGHUP raise Terminated in the main
    thread; the handlers before are put back after. Off the main thread,
    where no handler can be set, nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    received: list[int] = []

    def interrupt(signum: int, frame: FrameType | None) -> None:
        if received:
            return  # already ending
        received.append(signum)
        raise Terminated(signum)

    saved: dict[int, Any] = {}
    try:
        for signum in SIGNALS:
            saved[signum] = signal.signal(signum, interrupt)
        yield
    finally:
        for number, handler in saved.items():
            signal.signal(number, signal.SIG_DFL if handler is None else handler)
