"""The simulated service's HTTP side: a threading server on 127.0.0.1 that
parses each request, finds its route (_routes.py), runs the checks every
DEGIRO endpoint makes (method, body, session, account) and the test knobs
(stalled endpoints, forced replies), then the endpoint's handler, and
records what it saw. Standard library only.
"""

from __future__ import annotations

import json
import selectors
import socket
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import TYPE_CHECKING, Any, cast

from trevani.testing._endpoints.login import SECRET_FIELDS
from trevani.testing._endpoints.quotecast import QUOTECAST_PATH, SESSION_REFUSED
from trevani.testing._messages import JSON, STALLED, ReceivedRequest, Reply, Request, error
from trevani.testing._routes import Route, find_route

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = ["Server"]

_MAX_BODY = 1 << 20
_REDACTED = "<redacted>"
# Query names and path parameters that carry a session id.
_SESSION_FIELDS = ("sessionId", "jsessionid")
# Headers whose whole value is a credential.
_SECRET_HEADERS = frozenset({"cookie", "authorization", "proxy-authorization"})


class Server(ThreadingHTTPServer):
    """Serves one SimulatedDegiro on an ephemeral port of 127.0.0.1.

    serve() accepts until stop(), which returns once the accepting thread
    and every handler thread have ended: open connections are shut down,
    so no thread waits on a client that stays connected, and stalled
    requests end unanswered.
    """

    request_queue_size = 1000

    def __init__(self, service: SimulatedDegiro) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.service = service
        self._connections: set[socket.socket] = set()
        self._connections_lock = threading.Lock()
        self._closing = False
        self._handlers: list[threading.Thread] = []
        self._wake_reader, self._wake_writer = socket.socketpair()

    def serve(self) -> None:
        """Accept connections until stop(); each gets a thread."""
        with selectors.DefaultSelector() as selector:
            selector.register(self.socket, selectors.EVENT_READ)
            selector.register(self._wake_reader, selectors.EVENT_READ)
            while True:
                ready = selector.select()
                if any(key.fileobj is self._wake_reader for key, _ in ready):
                    return
                try:
                    connection, client_address = self.get_request()
                except OSError:
                    continue  # the client gave up before it was accepted
                self.process_request(connection, client_address)

    def stop(self, accepting: threading.Thread) -> None:
        """End the accepting thread, every connection and handler thread."""
        self._wake_writer.send(b"\0")
        accepting.join()
        with self._connections_lock:
            self._closing = True
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already gone
        self.server_close()
        with self._connections_lock:
            handlers, self._handlers = self._handlers, []
        for handler in handlers:
            handler.join()
        self._wake_reader.close()
        self._wake_writer.close()

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._connections_lock:
            if self._closing:
                self.shutdown_request(request)
                return
            self._connections.add(request)
            # Daemon threads, so that a service never stopped cannot hold up
            # the interpreter's exit; stop() joins them all.
            handler = threading.Thread(
                target=self.process_request_thread,
                args=(request, client_address),
                name="simulated-degiro-request",
                daemon=True,
            )
            self._handlers = [thread for thread in self._handlers if thread.is_alive()]
            self._handlers.append(handler)
        handler.start()

    def shutdown_request(self, request: Any) -> None:
        with self._connections_lock:
            self._connections.discard(request)
        super().shutdown_request(request)


def _answer(
    service: SimulatedDegiro,
    record: ReceivedRequest,
    query_lists: dict[str, list[str]],
    route: Route | None,
    method_ok: bool,
    body_ok: bool,
    cookies: dict[str, str] | None = None,
) -> Reply:
    """Reply to one parsed request (record holds it as sent, secrets and all)."""
    forced = service._path_override(record.path)
    if forced is not None:
        return Reply(*forced)
    if route is None:
        return error(404, "not found")
    if not method_ok:
        return error(405, "method not allowed")
    if not body_ok:
        return error(400, "malformed body")
    request = Request(
        method=record.method,
        path=record.path,
        path_params=record.path_params,
        query=record.query,
        body=record.body,
        endpoint=route.endpoint,
        tail=record.path[len(route.path):] if route.path.endswith("/") else "",
        query_lists=query_lists,
        cookies=cookies or {},
    )
    if route.endpoint in service.stalled:
        return STALLED
    if not route.signs_in:
        refusal = _check_session(service, request, route) or _check_account(
            service, request, route
        )
        if refusal is not None:
            return refusal
    with service._lock:
        forced = service.overrides.get(route.endpoint)
    if forced is not None:
        return Reply(*forced)
    return route.handler(service, request)


def _redacted(service: SimulatedDegiro, record: ReceivedRequest) -> ReceivedRequest:
    """A copy of record with every password, code and session id hidden."""
    known = service._secret_texts()

    def text(value: str) -> str:
        for secret, label in known:
            if secret in value:
                value = value.replace(secret, label)
        return value

    def session(value: str) -> str:
        return service.session_label(value) if value else value

    def data(value: Any) -> Any:
        if isinstance(value, str):
            return text(value)
        if isinstance(value, list):
            return [data(item) for item in value]
        if isinstance(value, dict):
            return {
                key: _REDACTED if key in SECRET_FIELDS
                else session(str(item)) if key in _SESSION_FIELDS and isinstance(item, str)
                else data(item)
                for key, item in value.items()
            }
        return value

    path = record.path
    feed, _, feed_session = path.partition(QUOTECAST_PATH + "/")
    if not feed and feed_session and feed_session != "request_session":
        path = QUOTECAST_PATH + "/" + session(feed_session)
    return ReceivedRequest(
        method=record.method,
        path=text(path),
        path_params={name: session(value) if name in _SESSION_FIELDS else text(value)
                     for name, value in record.path_params.items()},
        query={name: _REDACTED if name in SECRET_FIELDS
               else session(value) if name in _SESSION_FIELDS else text(value)
               for name, value in record.query.items()},
        body=data(record.body),
        endpoint=record.endpoint,
        status=record.status,
        headers={name: _REDACTED if name.lower() in _SECRET_HEADERS else text(value)
                 for name, value in record.headers.items()},
    )


def _check_session(service: SimulatedDegiro, request: Request, route: Route) -> Reply | None:
    if route.user_token_in_query:
        if request.query.get("userToken") != str(service.user_token):
            return error(401, "unauthorized")
        return None
    if route.session_in_tail:
        if not service._quote_session_is_open(request.tail):
            return SESSION_REFUSED
        return None
    session_id = request.query.get("sessionId")
    if route.session_in_path:
        session_id = request.path_params.get("jsessionid")
    elif route.session_in_cookie:
        session_id = request.cookies.get("JSESSIONID")
    path_session = request.path_params.get("jsessionid", session_id)
    if not session_id or path_session != session_id or not service._session_is_open(session_id):
        return error(401, "unauthorized")
    return None


def _check_account(service: SimulatedDegiro, request: Request, route: Route) -> Reply | None:
    account = str(service.int_account)
    if route.account_in_query and request.query.get("intAccount") != account:
        return error(403, "wrong account")
    if route.account_in_path and request.tail != account:
        return error(403, "wrong account")
    return None


class _Handler(BaseHTTPRequestHandler):
    server_version = "SimulatedDegiro/1"
    # A client that stops sending mid-request must not pin a thread forever
    # (stop() also ends it at once).
    timeout = 10

    def log_message(self, format: str, *args: Any) -> None:
        # Silent: request lines carry session ids, and nothing is printed.
        pass

    def _serve(self) -> None:
        service = cast(Server, self.server).service
        record = None
        try:
            raw_path, _, raw_query = self.path.partition("?")
            path, *params = raw_path.split(";")
            query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
            body, body_ok = self._read_body()
            route, method_ok = find_route(self.command, path)
            sent = ReceivedRequest(
                method=self.command,
                path=path,
                path_params=dict(p.partition("=")[::2] for p in params),
                query={name: values[0] for name, values in query.items()},
                body=body,
                endpoint=None if route is None else route.endpoint,
                headers=dict(self.headers.items()),
            )
            # Only the redacted copy is ever kept or shown.
            record = _redacted(service, sent)
            reply = _answer(service, sent, query, route, method_ok, body_ok, self._cookies())
        except Exception:  # never leave the client waiting
            reply = error(500, "internal error")
        if record is not None:
            record.status = reply.status
            service._record(record)
        if reply is STALLED:
            service._stopping.wait()
            self.close_connection = True
            return
        self._send(reply)

    def _cookies(self) -> dict[str, str]:
        cookies: dict[str, str] = {}
        for header in self.headers.get_all("Cookie") or ():
            for part in header.split(";"):
                name, _, value = part.strip().partition("=")
                if name:
                    cookies[name] = value
        return cookies

    def _read_body(self) -> tuple[Any, bool]:
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return None, False
        if length <= 0:
            return None, True
        if length > _MAX_BODY:
            return None, False
        raw = self.rfile.read(length)
        try:
            return json.loads(raw), True
        except ValueError:
            return None, False

    def _send(self, reply: Reply) -> None:
        if isinstance(reply.body, bytes):
            payload = reply.body
        elif reply.body is None:
            payload = b""
        elif reply.content_type == JSON:
            try:
                payload = json.dumps(reply.body).encode()
            except (TypeError, ValueError):  # never half a reply on the socket
                reply = error(500, "internal error")
                payload = json.dumps(reply.body).encode()
        else:
            payload = str(reply.body).encode()
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.content_type)
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
        except OSError:
            pass  # the client went away

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve
