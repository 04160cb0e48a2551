"""A loopback server that accepts every connection and answers one byte at a
time, for tests of request deadlines.

    with DripServer(phase="body", interval=0.25) as server:
        urls.UPDATE = server.url + "/v5/update"

Each connection reads the request head, then sends a complete HTTP reply
(a JSON body) slowly: in phase "head" every byte of the reply comes after
`interval` seconds; in phase "body" the head comes at once and each byte of
the body after `interval` seconds. A client whose timeout bounds each read
only never times out. Every connection ends after `lifetime` seconds at the
latest, and stop() (or leaving the with block) closes them all, so a test
that fails never hangs.
"""

from __future__ import annotations

import socket
import threading
import time
from collections.abc import Callable
from typing import Any

REPLY_BODY = b'{"data": {"intAccount": 31041987, "padding": "' + b"x" * 400 + b'"}}'


class DripServer:
    def __init__(self, phase: str = "body", interval: float = 0.25, lifetime: float = 8.0) -> None:
        if phase not in ("head", "body"):
            raise ValueError(f"unknown phase: {phase}")
        self.phase = phase
        self.interval = interval
        self.lifetime = lifetime
        self.accepted = 0
        self.closed_by_client = 0  # connections the client shut before the reply ended
        self._listener: socket.socket | None = None
        self._threads: list[threading.Thread] = []
        self._stopping = threading.Event()
        self._lock = threading.Lock()

    @property
    def url(self) -> str:
        assert self._listener is not None
        host, port = self._listener.getsockname()
        return f"http://{host}:{port}"

    def start(self) -> DripServer:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listener.settimeout(0.05)
        self._listener = listener
        self._spawn(self._accept)
        return self

    def stop(self) -> None:
        self._stopping.set()
        for thread in list(self._threads):
            thread.join(timeout=5)
        if self._listener is not None:
            self._listener.close()
            self._listener = None

    def __enter__(self) -> DripServer:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _spawn(self, target: Callable[..., None], *args: Any) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True, name="drip-server")
        with self._lock:
            self._threads.append(thread)
        thread.start()

    def _accept(self) -> None:
        assert self._listener is not None
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except (TimeoutError, socket.timeout):
                continue
            except OSError:
                return
            with self._lock:
                self.accepted += 1
            self._spawn(self._drip, connection)

    def _read_head(self, connection: socket.socket, until: float) -> None:
        received = b""
        connection.settimeout(0.05)
        while b"\r\n\r\n" not in received and time.monotonic() < until and not self._stopping.is_set():
            try:
                chunk = connection.recv(65536)
            except (TimeoutError, socket.timeout):
                continue
            if not chunk:
                return
            received += chunk

    def _drip(self, connection: socket.socket) -> None:
        until = time.monotonic() + self.lifetime
        head = (
            b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(REPLY_BODY)).encode() + b"\r\n\r\n"
        )
        with connection:
            self._read_head(connection, until)
            slow = head + REPLY_BODY
            try:
                if self.phase == "body":
                    connection.sendall(head)
                    slow = REPLY_BODY
                for index in range(len(slow)):
                    if self._stopping.wait(self.interval) or time.monotonic() >= until:
                        return
                    connection.sendall(slow[index:index + 1])
            except OSError:
                with self._lock:
                    self.closed_by_client += 1
