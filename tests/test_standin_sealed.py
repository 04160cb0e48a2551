"""The simulated service seals the process, restores what it changed, leaves
no thread or socket behind, answers overrides on any path and records
requests with every secret hidden."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest
import requests
from degiro_connector.core.constants import urls
from degiro_connector.trading.actions.action_product_search import ActionProductSearch
from degiro_connector.trading.api import API
from degiro_connector.trading.models.trading_pb2 import Credentials, ProductSearch

from trevani.testing import LoopbackOnlyError, SimulatedDegiro, simulated_degiro
from trevani.testing._connector import _is_loopback_host, running_services


def connector_urls():
    module = {name: value for name, value in vars(urls).items() if isinstance(value, str)}
    return module, dict(ActionProductSearch.PRODUCT_SEARCH_REQUEST_URL_MATCHING)


def send(service, method, target, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    try:
        payload = body if isinstance(body, (bytes, type(None))) else json.dumps(body)
        connection.request(method, target, body=payload, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def open_fds():
    return set(os.listdir("/proc/self/fd"))


# ------------------------------------------------------------------ the seal


@pytest.mark.parametrize(
    "address",
    [("192.0.2.10", 443), ("2001:db8::1", 443), ("::ffff:192.0.2.10", 80), ("10.0.0.1", 53)],
)
def test_connections_outside_loopback_fail_at_once_naming_the_address(degiro_service, address):
    family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        with pytest.raises(LoopbackOnlyError, match=f"{address[0]} port {address[1]}"):
            sock.connect(address)
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        with pytest.raises(LoopbackOnlyError, match=address[0]):
            sock.sendto(b"x", address)


def test_names_are_not_looked_up_and_http_clients_get_a_clear_error(degiro_service):
    with pytest.raises(LoopbackOnlyError, match="trader.degiro.nl port 443"):
        socket.getaddrinfo("trader.degiro.nl", 443)
    # requests wraps the refusal in its ConnectionError, still naming the host.
    with pytest.raises(requests.ConnectionError, match="trader.degiro.nl port 443"):
        requests.get("https://trader.degiro.nl/login/secure/config", timeout=5)


@pytest.mark.parametrize("look_up, name", [
    (lambda: socket.getaddrinfo("trader.degiro.nl", 443), "trader.degiro.nl port 443"),
    (lambda: socket.gethostbyname("trader.degiro.nl"), "trader.degiro.nl"),
    (lambda: socket.gethostbyname_ex("trader.degiro.nl"), "trader.degiro.nl"),
    (lambda: socket.gethostbyaddr("192.0.2.10"), "192.0.2.10"),
], ids=["getaddrinfo", "gethostbyname", "gethostbyname_ex", "gethostbyaddr"])
def test_every_way_to_ask_a_resolver_is_sealed(degiro_service, look_up, name):
    with pytest.raises(LoopbackOnlyError, match=f"connection to {name} refused"):
        look_up()


def test_loopback_stays_reachable_while_sealed(degiro_service):
    with socket.create_server(("127.0.0.2", 0)) as listener:
        with socket.create_connection(listener.getsockname(), timeout=5):
            pass
    assert socket.getaddrinfo("localhost", 80)
    assert send(degiro_service, "GET", "/nowhere")[0] == 404


@pytest.mark.parametrize(
    "host, loopback",
    [("127.0.0.1", True), ("127.1.2.3", True), ("::1", True), ("[::1]", True),
     ("::ffff:127.0.0.1", True), ("localhost", True), (b"localhost", True), (None, True),
     ("128.0.0.1", False), ("0.0.0.0", False), ("::", False), ("example.org", False),
     ("localhost.example.org", False), ("", False)],
)
def test_what_counts_as_loopback(host, loopback):
    assert _is_loopback_host(host) is loopback


def test_the_seal_is_lifted_when_the_last_service_stops():
    with simulated_degiro():
        pass
    with socket.socket() as sock:
        sock.settimeout(0.001)
        try:
            sock.connect(("192.0.2.10", 9))
        except LoopbackOnlyError:
            pytest.fail("still sealed after the service stopped")
        except OSError:
            pass  # unreachable or timed out: the attempt was made


def test_a_client_built_before_the_service_reaches_only_the_service():
    # Built (and its product search imported) while the real URLs are in place.
    api = API(Credentials(username="jdoe", password="not-yet"))
    before = connector_urls()
    assert all(url.startswith("https://") for url in before[1].values())
    with simulated_degiro(password="sim-pass-4711") as service:
        api.credentials.password = "sim-pass-4711"
        api.connect()
        api.credentials.int_account = service.int_account
        lookup = ProductSearch.RequestLookup(search_text="ASML", limit=1, offset=0)
        api.product_search(request=lookup, raw=True)
        assert service.received[-1].path == "/product_search/secure/v5/products/lookup"
        assert all(url.startswith(service.base_url + "/") for url in connector_urls()[1].values())
    assert connector_urls() == before


# ------------------------------------------------------- several services


@pytest.mark.parametrize("first_to_stop", ["older", "newer"])
def test_services_side_by_side_and_stops_in_any_order(first_to_stop):
    before = connector_urls()
    older = SimulatedDegiro("ann", "older-pass-1", 1111).start()
    newer = SimulatedDegiro("bob", "newer-pass-2", 2222).start()
    try:
        assert running_services() == (older.base_url, newer.base_url)
        # The connector talks to the newer one; the older one still answers
        # its own clients with its own account.
        assert urls.LOGIN == newer.base_url + "/login/secure/login"
        API(Credentials(**newer.credentials())).connect()
        assert [r.endpoint for r in newer.received] == ["login"] and older.received == []
        status, body = send(older, "POST", "/login/secure/login",
                            {"username": "ann", "password": "older-pass-1"})
        assert status == 200 and "sessionId" in json.loads(body)

        stopping, left = (older, newer) if first_to_stop == "older" else (newer, older)
        stopping.stop()
        assert running_services() == (left.base_url,)
        assert urls.LOGIN == left.base_url + "/login/secure/login"
        assert all(url.startswith(left.base_url) for url in connector_urls()[1].values())
        with pytest.raises(LoopbackOnlyError):  # still sealed
            socket.getaddrinfo("example.org", 80)
        left.stop()
    finally:
        older.stop()
        newer.stop()
    assert running_services() == ()
    assert connector_urls() == before


# ------------------------------------------------------------------ hygiene


def test_no_thread_or_socket_outlives_the_block():
    threads, fds = set(threading.enumerate()), open_fds()
    clients = []
    with simulated_degiro(stalled=["client_details"]) as service:
        # A client that connects and says nothing, one that stops mid-body,
        # and a request the service never answers.
        idle = socket.create_connection(("127.0.0.1", service.port))
        partial = socket.create_connection(("127.0.0.1", service.port))
        partial.sendall(b"POST /login/secure/login HTTP/1.1\r\nContent-Length: 100\r\n\r\n{")
        stalled = socket.create_connection(("127.0.0.1", service.port))
        stalled.sendall(b"GET /pa/secure/client HTTP/1.1\r\n\r\n")
        clients += [idle, partial, stalled]
        deadline = time.monotonic() + 10
        while len(service._server._connections) < 3 or not service.received:
            assert time.monotonic() < deadline, "the service did not take the clients"
            time.sleep(0.001)
    # Right after the block: the service has closed its side of each.
    assert set(threading.enumerate()) == threads
    for client in clients:
        client.settimeout(5)
        assert client.recv(100) == b""  # closed by the service, unanswered
        client.close()
    assert open_fds() == fds


def test_the_listen_backlog_takes_a_thousand_clients(degiro_service):
    assert degiro_service._server.request_queue_size == 1000
    if shutil.which("ss"):
        # ss shows a listening socket's backlog as its Send-Q.
        out = subprocess.run(["ss", "-ltnH", f"sport = :{degiro_service.port}"],
                             capture_output=True, text=True, timeout=10).stdout.split()
        assert out and out[2] == "1000", out
    clients = [socket.create_connection(("127.0.0.1", degiro_service.port), timeout=10)
               for _ in range(1000)]
    try:
        for client in clients:
            client.sendall(b"GET /nowhere HTTP/1.1\r\n\r\n")
        answers = [client.recv(12) for client in clients]
    finally:
        for client in clients:
            client.close()
    assert answers == [b"HTTP/1.0 404"] * 1000


# ---------------------------------------------------------------- overrides


@pytest.mark.parametrize(
    "name, method, target, with_session",
    [
        ("client_details", "GET", "/pa/secure/client", True),  # an endpoint, after its checks
        ("/dgtbxdsservice/agenda/v2", "POST", "/dgtbxdsservice/agenda/v2", False),  # unknown path
        ("/reporting/", "GET", "/reporting/secure/v4/transactions", False),  # everything under it
        ("/pa/secure/client", "DELETE", "/pa/secure/client", False),  # a path: before any check
    ],
)
@pytest.mark.parametrize("body, sent", [({"data": [1]}, b'{"data": [1]}'), (b"a;b\r\n", b"a;b\r\n"),
                                        (None, b"")])
def test_override_any_endpoint_or_path(degiro_service, name, method, target, with_session, body, sent):
    if with_session:
        api = API(Credentials(**degiro_service.credentials()))
        api.connect()
        target += "?sessionId=" + api.connection_storage.session_id
    before = send(degiro_service, method, target)
    degiro_service.override(name, 502, body)
    assert send(degiro_service, method, target) == (502, sent)
    assert degiro_service.received[-1].status == 502
    degiro_service.clear_overrides()
    assert send(degiro_service, method, target) == before


def test_an_endpoint_override_keeps_the_session_check_and_bad_names_are_refused(degiro_service):
    degiro_service.override("client_details", 200, {"data": {}})
    assert send(degiro_service, "GET", "/pa/secure/client?sessionId=forged")[0] == 401
    with pytest.raises(ValueError, match="unknown endpoint: client-details"):
        degiro_service.override("client-details", 500)


# ---------------------------------------------------------------- redaction

PASSWORD = "sim-pass-4711"


@pytest.mark.parametrize(
    "method, target",
    [
        ("POST", "/login/secure/login"),  # the sign-in itself
        ("GET", "/login/secure/login"),  # 405: another method
        ("PUT", "/login/secure/login/totp"),  # 405
        ("POST", "/login/secure/login/elsewhere"),  # 404: no such path
        ("POST", "/pa/secure/client"),  # 405 on another endpoint
        ("POST", "/trading/secure/v5/update/31041987?sessionId=x"),  # 405, with a forged session
    ],
)
def test_secrets_never_show_in_the_records(method, target):
    with simulated_degiro(password=PASSWORD, totp_secret="JBSWY3DPEHPK3PXP") as service:
        api = API(Credentials(**service.credentials()))
        session_id = service._open_session()  # as a sign-in opens one
        body = {"username": "jdoe", "password": PASSWORD, "oneTimePassword": "012345",
                "nested": [{"password": "other-secret-9"}, f"carries {PASSWORD} inside"]}
        headers = {"Cookie": f"JSESSIONID={session_id}", "Authorization": "Bearer tok-123456",
                   "X-Trace": f"s={session_id}"}
        status, _ = send(service, method, f"{target}&p={PASSWORD}" if "?" in target
                         else f"{target};jsessionid={session_id}?sessionId={session_id}",
                         body, headers)
        del api
        (record,) = service.received
        shown = repr(service.received)
    for secret in (PASSWORD, session_id, "012345", "other-secret-9", "tok-123456"):
        assert secret not in shown
    assert record.status == status and record.body["username"] == "jdoe"
    assert record.body["password"] == record.body["oneTimePassword"] == "<redacted>"
    assert record.body["nested"] == [{"password": "<redacted>"}, "carries <redacted> inside"]
    assert record.headers["Cookie"] == record.headers["Authorization"] == "<redacted>"
    assert record.headers["X-Trace"] == "s=<session 1>"
    if "sessionId=x" in target:
        assert record.query == {"sessionId": "<redacted>", "p": "<redacted>"}
    else:
        assert record.query == {"sessionId": "<session 1>"}
        assert record.path_params == {"jsessionid": "<session 1>"}
