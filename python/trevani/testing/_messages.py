"""What goes in and out of the simulated service: the request a handler
reads, the record of it that callers see, and the reply."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

__all__ = ["JSON", "ReceivedRequest", "Reply", "Request", "STALLED", "error"]


@dataclass
class ReceivedRequest:
    """One request as the service saw it.

    path is the request path without its ";name=value" parameters, which
    are in path_params (for instance "jsessionid"). query holds one value
    per query name. body is the decoded JSON body, or None. endpoint is one
    of ENDPOINTS, or None for a path the service does not offer. status is
    the HTTP status of the reply. headers holds the request's headers as
    sent (names as the client spelled them).

    Secrets never show, whatever the path or method: a password or code
    (the body members "password" and "oneTimePassword", and the service's
    password wherever it appears) reads "<redacted>"; a session id (the
    "sessionId" query value, the "jsessionid" path parameter, the price
    feed's session in its path, and every session id the service handed
    out, wherever it appears) reads "<session N>", N counting the
    service's sessions from 1 (SimulatedDegiro.session_label gives it),
    or "<redacted>" for one the service never handed out; the Cookie and
    Authorization headers read "<redacted>".
    """

    method: str
    path: str
    path_params: dict[str, str]
    query: dict[str, str]
    body: Any
    endpoint: str | None
    status: int = 0
    headers: dict[str, str] = field(default_factory=dict)


@dataclass(frozen=True)
class Request:
    """A request as its handler reads it: the body as sent, secrets and
    all, so it is never recorded or shown (see ReceivedRequest for that).

    tail is what follows the route's path when the route ends in "/" (the
    account number of an update, an order id, ...), else "".
    cookies holds the request's cookies by name (DEGIRO's web endpoints
    read the session from the "JSESSIONID" cookie).
    """

    method: str
    path: str
    path_params: dict[str, str]
    query: dict[str, str]
    body: Any = field(repr=False)
    endpoint: str
    tail: str = ""
    # Every value of each query name, in order (query holds the first).
    query_lists: dict[str, list[str]] = field(default_factory=dict, repr=False)
    cookies: dict[str, str] = field(default_factory=dict, repr=False)


JSON = "application/json;charset=UTF-8"


class Reply:
    """An HTTP status and a JSON body (None: an empty body).

    A body of bytes is sent as it is, with content_type (JSON by default);
    DEGIRO's price feed and charts answer so. With another content_type,
    any other body is text sent as it is (a CSV report).
    """

    __slots__ = ("status", "body", "content_type")

    def __init__(self, status: int, body: Any = None, content_type: str = JSON) -> None:
        self.status = status
        self.body = body
        self.content_type = content_type


def error(status: int, text: str) -> Reply:
    """An error reply as DEGIRO words them: {"errors": [{"text": ...}]}."""
    return Reply(status, {"errors": [{"text": text}]})


# A request the service accepts and never answers.
STALLED = Reply(0)
