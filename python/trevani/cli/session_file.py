"""The session file: the session id and account number kept between runs
(mode 0600, never the password), by default under $XDG_STATE_HOME/trevani/.

A session file is treated like a private key: one that is not a regular
file, belongs to another user or can be read or written by others is not
used, and a fresh sign-in replaces it with a private one. Runs that share a
file take turns through a lock file beside it, so that runs started
together sign in once and share the session that the file records.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import stat
import tempfile
from collections.abc import Iterator
from typing import Any

from trevani.cli.atomic import write_atomically
from trevani.cli.errors import CommandError, warn

# A saved session is a few dozen bytes; nothing larger is read.
MAX_SIZE = 64 * 1024
FILE_NAME = "session.json"


def default_path() -> str:
    """$XDG_STATE_HOME/trevani/session.json, or ~/.local/state/trevani/session.json
    when XDG_STATE_HOME is unset or not an absolute path."""
    state = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(state):
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, "trevani", FILE_NAME)


def prepare_default(path: str) -> bool:
    """Make the default file's directory (mode 0700); False, with a warning,
    when it cannot be made or written."""
    directory = os.path.dirname(path)
    try:
        os.makedirs(directory, mode=0o700, exist_ok=True)
        check_writable(path)
    except (OSError, CommandError) as error:
        detail = error.strerror if isinstance(error, OSError) else str(error)
        warn(f"keeping no session: {detail} (pass --session-file PATH, or --no-session-file)")
        return False
    return True


def _probe_directory(directory: str) -> None:
    """Raises OSError unless a new file can be made in directory."""
    descriptor, probe = tempfile.mkstemp(prefix=".trevani-probe-", dir=directory)
    os.close(descriptor)
    os.unlink(probe)


def check_writable(path: str) -> None:
    """Raises CommandError unless the session can be kept at path: an existing
    regular file is enough (it may be reused as it is), else its directory
    must take a new file."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        info = None
    except OSError as error:
        raise CommandError(f"cannot use the session file {path}: {error.strerror}") from None
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise CommandError(f"cannot use the session file {path}: it is a directory")
    if info is not None and stat.S_ISREG(info.st_mode):
        return
    try:
        _probe_directory(os.path.dirname(os.path.abspath(path)))
    except OSError as error:
        raise CommandError(f"cannot write the session file {path}: {error.strerror}") from None


@contextlib.contextmanager
def locked(path: str) -> Iterator[None]:
    """Hold the lock file beside path (path + ".lock") while the body runs;
    another run on the same file waits. Without a lock file (a read-only
    directory), nothing is held."""
    lock_path = path + ".lock"
    try:
        descriptor = os.open(
            lock_path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600
        )
    except OSError:
        yield
        return
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            warn(f"waiting for another run that uses the session file {path}")
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)  # releases the lock


class Unusable(Exception):
    """A session file that must not be used; the text says why and what to do."""


def _read_private(path: str) -> bytes | None:
    """The file's bytes, or None when there is no file. Raises Unusable for
    a file that is not a private regular file of this user, or too large."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise Unusable(error.strerror or "cannot be read") from None
    _check_private(info, path)
    try:
        # No link followed, no wait on a FIFO swapped in since.
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise Unusable(error.strerror or "cannot be read") from None
    try:
        opened = os.fstat(descriptor)
        if (opened.st_dev, opened.st_ino) != (info.st_dev, info.st_ino):
            raise Unusable("it changed while being opened; try again")
        _check_private(opened, path)
        chunks: list[bytes] = []
        size = 0
        while size <= MAX_SIZE:
            chunk = os.read(descriptor, MAX_SIZE + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as error:
        raise Unusable(error.strerror or "cannot be read") from None
    finally:
        os.close(descriptor)
    if size > MAX_SIZE:
        raise Unusable(f"larger than {MAX_SIZE // 1024} KiB, so not a saved session; remove it")
    return b"".join(chunks)


def _check_private(info: os.stat_result, path: str) -> None:
    if not stat.S_ISREG(info.st_mode):
        raise Unusable("not a regular file; remove it, or pass another --session-file")
    if info.st_uid != os.geteuid():
        raise Unusable("owned by another user; remove it, or pass another --session-file")
    mode = stat.S_IMODE(info.st_mode)
    if mode & 0o077:
        raise Unusable(
            f"readable or writable by others (mode {mode:04o}); keep it private with "
            f"chmod 600 {path}"
        )


def load_saved(path: str) -> dict[str, Any] | None:
    """The session saved in path, whatever its user name, or None when there
    is none to use (with a warning that says why, for a file that exists)."""
    try:
        data = _read_private(path)
    except Unusable as unusable:
        warn(f"ignoring the session file {path}: {unusable}")
        return None
    if data is None:
        return None
    try:
        saved = json.loads(data.decode("utf-8"))
    except ValueError:
        saved = None
    if (
        not isinstance(saved, dict)
        or not isinstance(saved.get("session_id"), str)
        or not saved["session_id"]
        or not isinstance(saved.get("int_account"), int)
        or isinstance(saved["int_account"], bool)
        or not isinstance(saved.get("username"), str)
    ):
        warn(f"ignoring the session file {path}: not a saved session")
        return None
    return saved


def load_session(path: str, username: str) -> dict[str, Any] | None:
    """The saved session for username, or None when there is none to reuse."""
    saved = load_saved(path)
    if saved is None or saved.get("username") != username:
        return None
    return saved


def save_session(path: str, username: str, session_id: str, int_account: int) -> None:
    """Write the session atomically to a new file of mode 0600; a link or
    any other file at path is replaced, never written through."""
    text = json.dumps(
        {"username": username, "session_id": session_id, "int_account": int_account}
    )
    try:
        write_atomically(path, text.encode("utf-8"), private=True, follow_links=False)
    except OSError as error:
        raise CommandError(f"cannot write the session file {path}: {error.strerror}") from None


def forget_session(path: str) -> None:
    """Remove the saved session, if this run can; a file that stays is
    checked with DEGIRO next time, which no longer knows it."""
    with contextlib.suppress(OSError):
        os.unlink(path)
