"""The secrets of the login requests that a refused sign-in's errors keep:
replaced in their bodies before an error leaves trevani."""

from __future__ import annotations

import json

import requests

from trevani.secret import REDACTED


# Fields of DEGIRO's login requests that carry a secret.
_SECRET_REQUEST_FIELDS = ("password", "oneTimePassword", "inAppToken", "sessionId")


def _hidden_body(body: str | bytes) -> str | bytes:
    """A JSON request body with each secret field's value replaced by
    ``<redacted>``; any other body replaced whole."""
    try:
        fields = json.loads(body)
    except ValueError:
        fields = None
    if not isinstance(fields, dict):
        text = REDACTED
    else:
        for key in _SECRET_REQUEST_FIELDS:
            if key in fields:
                fields[key] = REDACTED
        text = json.dumps(fields, allow_nan=False)
    return text.encode("utf-8") if isinstance(body, bytes) else text


def _hide_in_request(request: object) -> None:
    if not isinstance(request, requests.PreparedRequest):
        return
    body = request.body
    if not isinstance(body, (str, bytes)) or not body:
        return
    request.body = _hidden_body(body)
    if "Content-Length" in request.headers:
        request.headers["Content-Length"] = str(len(request.body))


def hide_request_bodies(error: BaseException) -> None:
    """Replace the secrets of the request bodies that requests' errors in
    error's chain keep: their own request, their response's request and
    those of its redirects. The types, texts and chain of the errors stay
    as they are. The connector wraps a failed login's error in its
    ConnectionError, which keeps it as its argument and its context."""
    pending: list[object] = [error]
    visited: set[int] = set()
    while pending:
        item = pending.pop()
        if not isinstance(item, BaseException) or id(item) in visited:
            continue
        visited.add(id(item))
        if isinstance(item, requests.RequestException):
            response = item.response
            requests_kept = [item.request]
            if isinstance(response, requests.Response):
                requests_kept += [response.request, *(earlier.request for earlier in response.history)]
            for request in requests_kept:
                _hide_in_request(request)
        pending += [item.__context__, item.__cause__, *item.args]

