"""The session file of --session-file: the session id and account number
kept between runs (mode 0600, never the password)."""

from __future__ import annotations

import contextlib
import json
import os
import tempfile
from typing import Any

from trevani.cli.errors import CommandError, warn


def load_session(path: str, username: str) -> dict[str, Any] | None:
    """The saved session for username, or None when there is none to reuse."""
    try:
        with open(path, encoding="utf-8") as file:
            saved = json.load(file)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        detail = error.strerror if isinstance(error, OSError) else "not a saved session"
        warn(f"ignoring the session file {path}: {detail}")
        return None
    if (
        not isinstance(saved, dict)
        or not isinstance(saved.get("session_id"), str)
        or not saved["session_id"]
        or not isinstance(saved.get("int_account"), int)
    ):
        warn(f"ignoring the session file {path}: not a saved session")
        return None
    if saved.get("username") != username:
        return None
    return saved


def save_session(path: str, username: str, session_id: str, int_account: int) -> None:
    """Write the session atomically to a new file of mode 0600."""
    directory = os.path.dirname(os.path.abspath(path))
    text = json.dumps(
        {"username": username, "session_id": session_id, "int_account": int_account}
    )
    try:
        descriptor, temporary = tempfile.mkstemp(
            prefix=".trevani-session-", dir=directory
        )
    except OSError as error:
        raise CommandError(f"cannot write the session file {path}: {error.strerror}") from None
    try:
        # mkstemp creates the file with mode 0600, whatever the umask.
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except OSError as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise CommandError(f"cannot write the session file {path}: {error.strerror}") from None


def forget_session(path: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
