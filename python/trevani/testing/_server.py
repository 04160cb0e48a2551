"""The simulated service's HTTP side: a threading server on 127.0.0.1 that
parses each request, finds its route (_routes.py), runs the checks every
DEGIRO endpoint makes (method, body, session, account) and the test knobs
(stalled endpoints, forced replies), then the endpoint's handler, and
records what it saw. Standard library only.
"""

from __future__ import annotations

import json
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import TYPE_CHECKING, Any, cast

from trevani.testing._endpoints.login import SECRET_FIELDS
from trevani.testing._messages import JSON, STALLED, ReceivedRequest, Reply, Request, error
from trevani.testing._routes import Route, find_route

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = ["Server"]

_MAX_BODY = 1 << 20
_REDACTED = "<redacted>"


class Server(ThreadingHTTPServer):
    """Serves one SimulatedDegiro on an ephemeral port of 127.0.0.1."""

    daemon_threads = True

    def __init__(self, service: SimulatedDegiro) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.service = service


def _answer(
    service: SimulatedDegiro,
    record: ReceivedRequest,
    route: Route | None,
    method_ok: bool,
    body_ok: bool,
    cookies: dict[str, str] | None = None,
) -> Reply:
    """Reply to one parsed request."""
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
        cookies=cookies or {},
    )
    if route.signs_in:
        record.body = _redacted(record.body)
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


def _redacted(body: Any) -> Any:
    if not isinstance(body, dict):
        return body
    return {key: _REDACTED if key in SECRET_FIELDS else value for key, value in body.items()}


def _check_session(service: SimulatedDegiro, request: Request, route: Route) -> Reply | None:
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
    # A client that stops sending mid-request must not pin a thread forever.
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
            record = ReceivedRequest(
                method=self.command,
                path=path,
                path_params=dict(p.partition("=")[::2] for p in params),
                query={name: values[0] for name, values in query.items()},
                body=body,
                endpoint=None if route is None else route.endpoint,
            )
            reply = _answer(service, record, route, method_ok, body_ok, self._cookies())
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
        if reply.body is None:
            payload = b""
        elif reply.content_type == JSON:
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
