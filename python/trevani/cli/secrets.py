"""The password, the authenticator secret and codes: read from the
environment or a hidden prompt, and hidden from every text the command
prints, with the codes and session ids that the sign-in revealed to DEGIRO."""

from __future__ import annotations

import contextlib
import getpass
import os
import sys
import threading
from collections.abc import Iterator

from trevani.cli.errors import CommandError
from trevani.secret import watch_reveals


class Secrets:
    """Everything that must never be shown: removed from every text we print."""

    def __init__(self) -> None:
        # Replaced whole under the lock (add may run on another thread).
        self._values: tuple[str, ...] = ()
        self._lock = threading.Lock()

    def add(self, value: str | None) -> None:
        if value and value not in self._values:
            with self._lock:
                # Longest first, so a secret containing another is hidden whole.
                self._values = tuple(sorted({*self._values, value}, key=len, reverse=True))

    def redact(self, text: str) -> str:
        for value in self._values:
            text = text.replace(value, "<hidden>")
        return text

    @contextlib.contextmanager
    def revealed_added(self) -> Iterator[None]:
        """While the block runs, every text that the package reveals from a
        trevani.secret.Secret (the code it computes from the authenticator
        secret, the session id DEGIRO gave) is added."""
        with watch_reveals(self.add):
            yield


def read_environment(name: str, what: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise CommandError(f"the environment variable {name} holds no {what}")
    return value


def has_terminal() -> bool:
    """Whether this process has a terminal to prompt on (getpass uses /dev/tty)."""
    try:
        descriptor = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return False
    os.close(descriptor)
    return True


def read_hidden(prompt: str, what: str) -> str:
    """A line read without echo from the terminal; without a terminal, a line
    of standard input (so a password can be piped in)."""
    if has_terminal():
        try:
            return getpass.getpass(prompt)
        except EOFError:
            raise CommandError(f"no {what} given") from None
    # No echo to turn off: the prompt on stderr, the line from stdin.
    sys.stderr.write(prompt)
    sys.stderr.flush()
    line = sys.stdin.readline()
    sys.stderr.write("\n")
    if not line:
        raise CommandError(f"no {what} given")
    return line.rstrip("\r\n")
