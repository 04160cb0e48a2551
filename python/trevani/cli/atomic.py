"""Writing a file whole or not at all.

``write_atomically(path, data)`` writes data to a new temporary file in the
target's own folder (a name ``mkstemp`` makes, so none can guess or take it
first), flushes and syncs it, gives it the mode it should have, and renames
it over the target. A reader sees the old file or the new one, never a part
of either: on a full disk, at a file-size limit, or when Ctrl-C, SIGTERM or
SIGHUP stops the write, the temporary file is removed and the old file is
left as it was.

The mode of the new file is the old one's (or 0666 less the umask for a new
file, as ``open`` gives), or 0600 when ``private`` is set (for secrets),
whatever the old one had; a private file is this user's, any other keeps
its owner where this user may give it. A symbolic link at path is followed, so the file
it points to is replaced, unless ``follow_links`` is False: then the link
itself is replaced. A target that is not a regular file (a terminal, a
pipe, /dev/null) cannot be renamed over and is written in place.
"""

from __future__ import annotations

import contextlib
import os
import signal
import stat
import tempfile
from collections.abc import Iterator

__all__ = ["target_of", "write_atomically"]

# The signals that the command turns into an interruption.
_INTERRUPTIONS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Hold the interrupting signals back for the few steps that make the
    temporary file and note its name; they are handled right after."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, _INTERRUPTIONS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def target_of(path: str, follow_links: bool = True) -> str:
    """The file that writing path replaces: the end of its links, or path
    itself when links are not followed."""
    return os.path.realpath(path) if follow_links else os.path.abspath(path)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(descriptor, view)
        view = view[written:]


def _write_in_place(target: str, data: bytes) -> None:
    descriptor = os.open(target, os.O_WRONLY | os.O_CLOEXEC)
    try:
        _write_all(descriptor, data)
    finally:
        os.close(descriptor)


def _sync_folder(folder: str) -> None:
    """Make the rename itself durable, where the folder can be opened."""
    with contextlib.suppress(OSError):
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def write_atomically(
    path: str, data: bytes, *, private: bool = False, follow_links: bool = True
) -> None:
    """Replace the file at path by data, whole or not at all. Raises OSError;
    then the file at path is what it was, and no temporary file is left."""
    target = target_of(path, follow_links)
    try:
        old = os.stat(target) if follow_links else os.lstat(target)
    except FileNotFoundError:
        old = None
    if old is not None and follow_links and not stat.S_ISREG(old.st_mode):
        if stat.S_ISDIR(old.st_mode):
            raise IsADirectoryError(21, "Is a directory", path)
        _write_in_place(target, data)
        return
    if private:
        mode = 0o600
    elif old is not None and stat.S_ISREG(old.st_mode):
        mode = stat.S_IMODE(old.st_mode)
    else:
        mode = 0o666 & ~_umask()
    folder = os.path.dirname(target)
    descriptor = -1
    temporary: str | None = None
    try:
        with _signals_held():
            descriptor, temporary = tempfile.mkstemp(
                prefix="." + os.path.basename(target) + ".", suffix=".tmp", dir=folder
            )
        # mkstemp made the file 0600: the final mode only once it is whole.
        _write_all(descriptor, data)
        os.fsync(descriptor)
        if mode != 0o600:
            os.fchmod(descriptor, mode)
        if not private and old is not None and (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
            # Root replacing a user's file leaves it the user's, where it can;
            # a secret is only ever this user's.
            with contextlib.suppress(OSError):
                os.fchown(descriptor, old.st_uid, old.st_gid)
        os.close(descriptor)
        descriptor = -1
        os.replace(temporary, target)
        temporary = None
    except BaseException:
        if descriptor >= 0:
            os.close(descriptor)
        if temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        raise
    _sync_folder(folder)
