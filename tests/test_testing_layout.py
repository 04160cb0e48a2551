"""The simulated service's parts: the route table that every endpoint goes
through, the sample data kept as plain data, and strict types."""

import http.client
import inspect
import json
import subprocess
import sys

import pytest
from trevani.testing import ENDPOINTS
from trevani.testing import _sample_data
from trevani.testing._messages import Request
from trevani.testing._routes import ROUTES, find_route

METHODS = ("GET", "POST", "PUT", "DELETE")


def send(service, method, target, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        payload = None if body is None else json.dumps(body)
        connection.request(method, target, body=payload)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def target_of(route, service):
    # A route ending in "/" takes the account number after it, as DEGIRO's do.
    return route.path + str(service.int_account) if route.path.endswith("/") else route.path


def test_every_endpoint_has_one_route_and_the_names_are_the_public_ones():
    assert ENDPOINTS == tuple(route.endpoint for route in ROUTES)
    assert len(set(ENDPOINTS)) == len(ENDPOINTS)
    assert len({(route.method, route.path) for route in ROUTES}) == len(ROUTES)


@pytest.mark.parametrize("route", ROUTES, ids=lambda route: route.endpoint)
def test_every_route_checks_the_session_before_its_handler(degiro_service, route):
    # Without a session, a sign-in is refused as bad credentials, the price
    # feed answers as DEGIRO's does ("sr": ask for a new session) and every
    # other endpoint as unauthorized, whatever its handler would answer.
    status, body = send(degiro_service, route.method, target_of(route, degiro_service))
    expected = 400 if route.signs_in else 200 if route.session_in_tail else 401
    assert status == expected, body
    if route.session_in_tail:
        assert json.loads(body) == [{"m": "sr"}]
    seen = degiro_service.received[-1]
    assert (seen.endpoint, seen.status) == (route.endpoint, expected)
    assert degiro_service.open_sessions == frozenset()


@pytest.mark.parametrize("route", ROUTES, ids=lambda route: route.endpoint)
def test_every_route_refuses_another_method(degiro_service, route):
    taken = {other.method for other in ROUTES if other.path == route.path}
    method = next(m for m in METHODS if m not in taken)
    status, body = send(degiro_service, method, target_of(route, degiro_service))
    assert status == 405 and "errors" in json.loads(body)
    seen = degiro_service.received[-1]
    # A path that several methods share is recorded under one of its endpoints.
    sharing = {other.endpoint for other in ROUTES if other.path == route.path}
    assert (seen.method, seen.status) == (method, 405) and seen.endpoint in sharing


@pytest.mark.parametrize(
    "method, path, endpoint, method_ok",
    [
        ("GET", "/trading/secure/v5/update/31041987", "update", True),
        ("GET", "/trading/secure/v5/update/1/2", "update", True),
        ("POST", "/trading/secure/v5/update/31041987", "update", False),
        ("GET", "/trading/secure/v5/update", None, False),  # no account: not a route
        ("GET", "/trading/secure/v5/update31041987", None, False),
        ("POST", "/login/secure/login/", None, False),
        ("GET", "/nowhere", None, False),
        # The price feed: one path takes the session, a named one opens it.
        ("POST", "/CORS/request_session", "quotecast_session", True),
        ("GET", "/CORS/request_session", "quotecast_session", False),
        ("POST", "/CORS/9d0a8a8e", "quotecast_subscribe", True),
        ("GET", "/CORS/9d0a8a8e", "quotecast_poll", True),
    ],
)
def test_route_lookup(method, path, endpoint, method_ok):
    route, ok = find_route(method, path)
    assert (None if route is None else route.endpoint, ok) == (endpoint, method_ok)


def test_a_request_as_handlers_read_it_never_shows_its_body():
    request = Request("POST", "/login/secure/login", {}, {}, {"password": "hunter2-secret"}, "login")
    assert "hunter2-secret" not in repr(request) and "hunter2-secret" not in str(request)


def test_the_sample_data_is_plain_data():
    def plain(value):
        if isinstance(value, (tuple, list)):
            return all(plain(item) for item in value)
        if isinstance(value, dict):
            return all(plain(k) and plain(v) for k, v in value.items())
        return value is None or isinstance(value, (str, int, float))

    # Module names only: pytest adds "@py_builtins" and the like to the
    # plugin's package when it rewrites its asserts.
    tables = {
        name: value for name, value in vars(_sample_data).items()
        if name.isidentifier() and not name.startswith("__") and name != "annotations"
    }
    assert not [name for name, value in tables.items() if inspect.isroutine(value) or inspect.isclass(value)]
    assert {"EXCHANGES", "PRODUCTS", "HOLDINGS", "CASH"} <= tables.keys()
    assert [name for name, value in tables.items() if not plain(value)] == []


def test_the_package_passes_strict_type_checking(tmp_path):
    # The installed package, checked from an empty directory.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "-p", "trevani.testing"],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout
