"""Keeping passwords, authenticator secrets, codes and session ids out of sight.

``Secret(value)`` holds one such value. Its ``repr``, ``str`` and format all
give ``<redacted>``, so a traceback that shows local variables, a log line or
an f-string never prints it; ``reveal()`` gives the value back, and is called
only where a request body (or the connector's session storage) needs it::

    from trevani.secret import Secret

    password = Secret(getpass.getpass())
    print(password)                  # <redacted>
    password.reveal()                # the text itself

The sign-in keywords ``password``, ``totp_secret``, ``one_time_password`` and
``session_id`` accept a ``Secret`` wherever they accept the plain value, on
the sign-in that any of the keywords beyond user name, password and account
number selects (``timeout=30`` is enough to select it).

``watch_reveals(watcher)`` is a context manager: while it is open,
``watcher(text)`` is called with each non-empty text that ``reveal()`` gives,
in any thread, so that a program can hide what the package sent (a code
computed from an authenticator secret, a session id) wherever it prints. No
value is kept here; the watcher keeps what it needs.

``redact_session_ids(text)`` replaces the session ids in a text (after
``jsessionid=``, ``sessionId=``, ``"sessionId": ``, ``session_id=``, and any
id remembered with ``remember_session_id``) by ``<redacted>``.
``install_log_filter()`` puts a filter that does this to every record on the
loggers of degiro_connector and urllib3, which write the session id into the
URLs and replies they log; trevani installs it whenever a broker signs in.
"""

from __future__ import annotations

import contextlib
import hmac
import logging
import re
import threading
from collections import deque
from collections.abc import Callable, Iterator
from typing import Generic, TypeVar

__all__ = [
    "REDACTED",
    "Secret",
    "SessionIdFilter",
    "install_log_filter",
    "redact_session_ids",
    "remember_session_id",
    "watch_reveals",
]

REDACTED = "<redacted>"

T = TypeVar("T", covariant=True)

# Told of each text that Secret.reveal() gives; a tuple, replaced whole under
# the lock, so that reveal() reads it without one.
_WATCHERS: tuple[Callable[[str], None], ...] = ()
_WATCHERS_LOCK = threading.Lock()


class Secret(Generic[T]):
    """A value that is never shown: repr, str and format give ``<redacted>``."""

    __slots__ = ("_value",)

    def __init__(self, value: T) -> None:
        self._value = value

    @classmethod
    def wrap(cls, value: T | Secret[T]) -> Secret[T]:
        """value itself when it is a Secret already, else a new Secret of it."""
        return value if isinstance(value, Secret) else cls(value)

    def reveal(self) -> T:
        """The value itself: only for building what is sent to DEGIRO."""
        value = self._value
        watchers = _WATCHERS
        if watchers and isinstance(value, str) and value:
            for watcher in watchers:
                watcher(value)
        return value

    def __repr__(self) -> str:
        return f"Secret('{REDACTED}')"

    def __str__(self) -> str:
        return REDACTED

    def __format__(self, template: str) -> str:
        return REDACTED

    def __bool__(self) -> bool:
        return bool(self._value)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Secret):
            return NotImplemented
        mine, theirs = self._value, other._value
        if isinstance(mine, str) and isinstance(theirs, str):
            return hmac.compare_digest(mine.encode("utf-8", "surrogatepass"), theirs.encode("utf-8", "surrogatepass"))
        return bool(mine == theirs)

    __hash__ = None  # type: ignore[assignment]


@contextlib.contextmanager
def watch_reveals(watcher: Callable[[str], None]) -> Iterator[None]:
    """While the block runs, watcher(text) is called with each non-empty text
    that a Secret's reveal() gives, before its caller gets it."""
    global _WATCHERS
    with _WATCHERS_LOCK:
        _WATCHERS = (*_WATCHERS, watcher)
    try:
        yield
    finally:
        with _WATCHERS_LOCK:
            remaining = list(_WATCHERS)
            remaining.remove(watcher)
            _WATCHERS = tuple(remaining)


# --------------------------------------------------------------------------
# Session ids in texts and log records
# --------------------------------------------------------------------------

# A key that names a session id, then "=" or a JSON / dict-repr colon, then
# the id up to the next delimiter of a URL, a query or a quoted value.
_SESSION_ID = re.compile(
    r"""(?i)\b(j?session_?id)(["']?\s*[:=]\s*["']?)([^\s"'&;?#,)}\]<>]+)"""
)

# The ids of the sessions signed in lately, for the texts that carry an id
# without its key.
_KNOWN: deque[Secret[str]] = deque(maxlen=32)
_KNOWN_LOCK = threading.Lock()


def remember_session_id(session_id: Secret[str]) -> None:
    """Redact this id wherever it appears, not only after a key."""
    if not isinstance(session_id.reveal(), str) or len(session_id.reveal()) < 8:
        return
    with _KNOWN_LOCK:
        if session_id not in _KNOWN:
            _KNOWN.append(session_id)


def redact_session_ids(text: str) -> str:
    """text with every session id replaced by ``<redacted>``."""
    text = _SESSION_ID.sub(lambda m: m.group(1) + m.group(2) + REDACTED, text)
    with _KNOWN_LOCK:
        known = list(_KNOWN)
    for session_id in known:
        if session_id.reveal() in text:
            text = text.replace(session_id.reveal(), REDACTED)
    return text


class SessionIdFilter(logging.Filter):
    """Rewrites a record so that its message and exception text carry no
    session id; never drops a record. A subclass hides more by overriding
    redact()."""

    def redact(self, text: str) -> str:
        """text as the record may show it."""
        return redact_session_ids(text)

    def filter(self, record: logging.LogRecord) -> bool:
        try:
            message = record.getMessage()
        except Exception:  # a record that does not format: the handler reports it
            return True
        redacted = self.redact(message)
        if redacted != message:
            record.msg, record.args = redacted, None
        exc_info = record.exc_info
        if isinstance(exc_info, tuple) and exc_info[0] is not None:
            record.exc_text = self.redact(logging.Formatter().formatException(exc_info))
            record.exc_info = None
        elif record.exc_text:
            record.exc_text = self.redact(record.exc_text)
        return True


_FILTER = SessionIdFilter()
_LOGGED_PACKAGES = ("degiro_connector", "urllib3")


def install_log_filter() -> None:
    """Put the session id filter on the loggers of degiro_connector and
    urllib3 that exist now (a filter acts on its own logger's records only,
    so each module's logger gets it); a second call adds it where it lacks."""
    manager = logging.Logger.manager
    names = set(_LOGGED_PACKAGES)
    names.update(
        name
        for name in list(manager.loggerDict)
        if any(name.startswith(package + ".") for package in _LOGGED_PACKAGES)
    )
    for name in sorted(names):
        logger = logging.getLogger(name)
        if _FILTER not in logger.filters:
            logger.addFilter(_FILTER)
