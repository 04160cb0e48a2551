"""The password, the authenticator secret and codes: read from the
environment or a hidden prompt, and hidden from every text the command
prints."""

from __future__ import annotations

import getpass
import os
import sys

from trevani.cli.errors import CommandError


class Secrets:
    """Everything that must never be shown: removed from every text we print."""

    def __init__(self) -> None:
        self._values: list[str] = []

    def add(self, value: str | None) -> None:
        if value and value not in self._values:
            self._values.append(value)
            # Longest first, so a secret containing another is hidden whole.
            self._values.sort(key=len, reverse=True)

    def redact(self, text: str) -> str:
        for value in self._values:
            text = text.replace(value, "<hidden>")
        return text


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
