"""The password, the authenticator secret and codes: read from the
environment or a hidden prompt, and hidden from every text the command
prints, with the codes and session ids that the sign-in revealed to DEGIRO."""

from __future__ import annotations

import contextlib
import getpass
import logging
import os
import sys
import threading
import warnings
from collections.abc import Iterator
from typing import TextIO

from trevani.cli.errors import CommandError
from trevani.secret import SessionIdFilter, redact_session_ids, watch_reveals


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

    def hide(self, text: str) -> str:
        """text with these secrets and any session id replaced: for what
        other libraries log or warn, which may name a session id we never
        saw (a saved one, in a URL)."""
        return self.redact(redact_session_ids(text))

    @contextlib.contextmanager
    def hidden_in_log_records(self) -> Iterator[None]:
        """While the block runs, each log handler that exists when it starts
        (every logger's, the root logger's and logging's last resort, which
        prints when no logger has one) rewrites a record's message and
        exception text with hide() before it emits it."""
        log_filter = _HidingFilter(self)
        handlers = _log_handlers()
        for handler in handlers:
            handler.addFilter(log_filter)
        try:
            yield
        finally:
            for handler in handlers:
                handler.removeFilter(log_filter)

    @contextlib.contextmanager
    def hidden_in_warnings(self) -> Iterator[None]:
        """While the block runs, a Python warning is shown (printed, or
        recorded by warnings.catch_warnings) with hide() applied to its text,
        as a warning of its own category where that category takes one text."""
        shown = warnings.showwarning

        def show(
            message: Warning | str,
            category: type[Warning],
            filename: str,
            lineno: int,
            file: TextIO | None = None,
            line: str | None = None,
        ) -> None:
            text = str(message)
            hidden = self.hide(text)
            if hidden != text:
                try:
                    message = category(hidden)
                except Exception:
                    message = Warning(hidden)
                if str(message) != hidden:  # a category that shows more than its text
                    message = Warning(hidden)
            shown(message, category, filename, lineno, file, line)

        warnings.showwarning = show
        try:
            yield
        finally:
            if warnings.showwarning is show:
                warnings.showwarning = shown

    @contextlib.contextmanager
    def revealed_added(self) -> Iterator[None]:
        """While the block runs, every text that the package reveals from a
        trevani.secret.Secret (the code it computes from the authenticator
        secret, the session id DEGIRO gave) is added."""
        with watch_reveals(self.add):
            yield


class _HidingFilter(SessionIdFilter):
    """A record's message and exception text with the secrets hidden."""

    def __init__(self, secrets: Secrets) -> None:
        super().__init__()
        self._secrets = secrets

    def redact(self, text: str) -> str:
        return self._secrets.hide(text)


def _log_handlers() -> list[logging.Handler]:
    """Every handler of every logger, and logging's last resort, once each."""
    loggers: list[logging.Logger] = [logging.getLogger()]
    loggers += [
        logger for logger in list(logging.Logger.manager.loggerDict.values())
        if isinstance(logger, logging.Logger)
    ]
    handlers: list[logging.Handler] = []
    for handler in [*(h for logger in loggers for h in list(logger.handlers)), logging.lastResort]:
        if handler is not None and all(handler is not other for other in handlers):
            handlers.append(handler)
    return handlers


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
