"""The wait for a confirmation in the DEGIRO app, as shown on stderr."""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import time
from typing import TextIO

from trevani.cli.errors import PROGRAM
from trevani.cli.render import shortened, terminal_width


class InAppWait:
    """Tells the user to confirm in the DEGIRO app, then shows the seconds
    waited, updated in place, while stderr is a terminal that can move its
    cursor (TERM is not "dumb")."""

    def __init__(self, timeout: float, stream: TextIO | None = None) -> None:
        self.timeout = timeout
        self.stream = stream or sys.stderr
        self.started: float | None = None
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def __call__(self) -> None:
        if self.started is not None:
            return
        self.started = time.monotonic()
        self.stream.write(
            f"{PROGRAM}: confirm the sign-in in the DEGIRO app "
            f"(waiting up to {self.timeout:g} s)\n"
        )
        self.stream.flush()
        if _is_terminal(self.stream):
            self._thread = threading.Thread(target=self._tick, name="in-app-wait", daemon=True)
            self._thread.start()

    def _tick(self) -> None:
        while True:
            waited = int(time.monotonic() - (self.started or 0))
            with contextlib.suppress(OSError, ValueError):
                # Cut to the terminal, so that a wrapped line never breaks the redraw.
                line = shortened(f"waited {waited} s", terminal_width() - 1)
                self.stream.write("\r\x1b[K" + line)
                self.stream.flush()
            if self._stop.wait(1.0):
                return

    def finish(self) -> None:
        if self._thread is None:
            return
        self._stop.set()
        self._thread.join()
        self._thread = None
        with contextlib.suppress(OSError, ValueError):
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _is_terminal(stream: TextIO) -> bool:
    if os.environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
