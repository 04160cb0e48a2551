"""A program run on a pseudo-terminal, for tests of prompts and progress lines."""

import os
import pty
import select
import signal
import time


class Terminal:
    """argv runs with a new pseudo-terminal as its controlling terminal and
    as stdin, stdout and stderr."""

    def __init__(self, argv, env=None, cwd=None):
        pid, fd = pty.fork()
        if pid == 0:  # the child
            try:
                # A shell gives a program on a terminal the default Ctrl-C,
                # also when the tests themselves run with SIGINT ignored (a
                # background job).
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                if cwd is not None:
                    os.chdir(cwd)
                os.execve(argv[0], argv, env if env is not None else os.environ)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.output = ""
        self.status = None

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: the child closed the terminal
            data = b""
        if not data:
            return None
        self.output += data.decode("utf-8", "replace")
        return True

    def expect(self, text, timeout=30):
        """Read until text has been shown; the output up to then."""
        deadline = time.monotonic() + timeout
        while text not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or self._read(left) is None:
                raise AssertionError(f"{text!r} never shown; output so far: {self.output!r}")
        return self.output

    def send(self, text):
        os.write(self.fd, text.encode())

    def interrupt(self):
        os.kill(self.pid, signal.SIGINT)

    def wait(self, timeout=60):
        """Read all output and return the exit status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._read(0.2) is None:
                break
        else:
            os.kill(self.pid, signal.SIGKILL)
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.status = os.waitstatus_to_exitcode(status)
        return self.status
