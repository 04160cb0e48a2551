"""One deadline per request of a connector client, and what became of the
last request and of the last sign-in.

A deadline bounds the whole request: connecting, the reply's head and its
body. When it passes, the request's connection is shut, so a server that
answers one byte at a time cannot stretch a request beyond it."""

from __future__ import annotations

import socket
import threading
from typing import Any

import requests
from requests.adapters import HTTPAdapter
from urllib3.connection import HTTPConnection, HTTPSConnection
from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool

from trevani._signin.refusals import _classify, _duration, _reply_json, _urls


# The deadline of the request in flight on this thread, which the pools'
# connections report to.
_in_flight = threading.local()


def _shut(connection: Any) -> None:
    sock = getattr(connection, "sock", None)
    if sock is None:
        return
    try:
        # The plain socket's shutdown (not a TLS close): a read blocked in
        # another thread returns at once.
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


class _Deadline:
    """The end of one request. A timer shuts the request's connections when
    it passes: a socket timeout bounds each read only, and a server that
    sends a byte now and then would otherwise keep the request going."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.expired = False
        self._over = False
        self._connections: list[Any] = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def watch(self, connection: Any) -> None:
        with self._lock:
            if self._over:
                return
            if self.expired:
                _shut(connection)
            else:
                self._connections.append(connection)

    def _expire(self) -> None:
        with self._lock:
            if self._over:
                return
            self.expired = True
            for connection in self._connections:
                _shut(connection)

    def finish(self) -> None:
        with self._lock:
            self._over = True
            self._connections.clear()
        self._timer.cancel()


def _watch(connection: Any) -> None:
    deadline = getattr(_in_flight, "deadline", None)
    if deadline is not None:
        deadline.watch(connection)


class _WatchedHTTPConnection(HTTPConnection):
    def connect(self) -> None:
        super().connect()
        _watch(self)  # connected after the deadline: shut at once


class _WatchedHTTPSConnection(HTTPSConnection):
    def connect(self) -> None:
        super().connect()
        _watch(self)


class _WatchedHTTPPool(HTTPConnectionPool):
    ConnectionCls = _WatchedHTTPConnection

    def _get_conn(self, timeout: float | None = None) -> Any:
        connection = super()._get_conn(timeout)
        _watch(connection)
        return connection


class _WatchedHTTPSPool(HTTPSConnectionPool):
    ConnectionCls = _WatchedHTTPSConnection

    def _get_conn(self, timeout: float | None = None) -> Any:
        connection = super()._get_conn(timeout)
        _watch(connection)
        return connection


def _use_watched_pools(manager: Any) -> None:
    """Give a urllib3 pool manager the watched pools (a new dict on the
    instance; SOCKS and other special pools stay)."""
    classes = dict(manager.pool_classes_by_scheme)
    if classes.get("http") is HTTPConnectionPool:
        classes["http"] = _WatchedHTTPPool
    if classes.get("https") is HTTPSConnectionPool:
        classes["https"] = _WatchedHTTPSPool
    manager.pool_classes_by_scheme = classes


class _DegiroAdapter(HTTPAdapter):
    """Gives each request one deadline for connecting, the head and the
    body, and keeps what became of the last request and of the last sign-in
    (a kind of refusal, never a body)."""

    def __init__(self, timeout: float) -> None:
        self.timeout = timeout
        # HTTP status of the last reply, or "timeout" / "unreachable".
        self.last_status: int | str | None = None
        # Kind of refusal of the last sign-in reply, None for a session.
        self.login_refusal: str | None = None
        super().__init__()

    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        super().init_poolmanager(*args, **kwargs)
        _use_watched_pools(self.poolmanager)

    def proxy_manager_for(self, proxy: str, **proxy_kwargs: Any) -> Any:
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        _use_watched_pools(manager)
        return manager

    def _seconds(self, timeout: Any) -> float:
        """The whole request's time: the caller's, else this adapter's."""
        if timeout is None:
            return self.timeout
        if isinstance(timeout, tuple):
            parts = [float(part) for part in timeout if part is not None]
            return sum(parts) if parts else self.timeout
        return float(timeout)

    def send(
        self,
        request: requests.PreparedRequest,
        stream: bool = False,
        timeout: Any = None,
        verify: bool | str = True,
        cert: Any = None,
        proxies: Any = None,
    ) -> requests.Response:
        seconds = self._seconds(timeout)
        is_login = str(request.url).startswith(_urls().LOGIN)
        deadline = _Deadline(seconds)
        outer = getattr(_in_flight, "deadline", None)
        _in_flight.deadline = deadline
        failure: requests.RequestException | None = None
        try:
            response = super().send(
                request, stream=stream, timeout=seconds, verify=verify, cert=cert, proxies=proxies
            )
            if not stream:
                response.content  # noqa: B018 - the body, within the same deadline
        except requests.RequestException as error:
            failure = error
        finally:
            _in_flight.deadline = outer
            deadline.finish()
        if failure is not None:
            if deadline.expired or isinstance(failure, requests.Timeout):
                self._failed("timeout", is_login)
                if not isinstance(failure, requests.Timeout):
                    failure = requests.ReadTimeout(
                        f"DEGIRO sent no complete answer within {_duration(seconds)}"
                    )
            else:
                self._failed("unreachable", is_login)
            raise failure
        self.last_status = response.status_code
        if is_login:
            self.login_refusal = _classify(response.status_code, _reply_json(response))
        return response

    def _failed(self, kind: str, is_login: bool) -> None:
        self.last_status = kind
        if is_login:
            self.login_refusal = kind


def _mount_on(session: requests.Session, timeout: float) -> _DegiroAdapter:
    adapter = _DegiroAdapter(timeout)
    session.mount("http://", adapter)
    session.mount("https://", adapter)
    return adapter


def _mount(api: Any, timeout: float) -> _DegiroAdapter:
    """Mount an adapter with this timeout on the client's session of this
    thread, and on the session that the client makes for any other thread
    (the connector keeps one per thread and builds it on first use)."""
    storage = api.session_storage
    build = type(storage).build_session

    def build_session(
        headers: Any = None, hooks: Any = None, adapter: Any = None
    ) -> requests.Session:
        session: requests.Session = build(headers=headers, hooks=hooks, adapter=adapter)
        _mount_on(session, timeout)
        return session

    storage.build_session = build_session
    return _mount_on(storage.session, timeout)


def _adapter(api: Any) -> _DegiroAdapter | None:
    adapter = api.session_storage.session.get_adapter("https://")
    return adapter if isinstance(adapter, _DegiroAdapter) else None

