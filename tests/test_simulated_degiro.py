"""The simulated DEGIRO service, driven by the real degiro_connector."""

import http.client
import json
import os

import pytest
from degiro_connector.core.constants import urls
from degiro_connector.core.helpers import pb_handler
from degiro_connector.trading.api import API
from degiro_connector.trading.models.trading_pb2 import (
    Credentials,
    ProductsInfo,
    Update,
)

from trevani._current_paths import use_current_products_config_path
from trevani.testing import SimulatedDegiro, expected_holdings, sample_portfolio

HOLDING_KEYS = [
    "internal_id",
    "isin",
    "ticker",
    "ticker_suffix",
    "company",
    "exchange_id",
    "exchange_name",
    "exchange_city",
    "exchange_country",
    "currency",
    "quantity",
]


def connect(service, with_int_account=True, **changes):
    credentials = service.credentials(with_int_account)
    credentials.update(changes)
    api = API(Credentials(**credentials))
    api.connect()
    # The products configuration where DEGIRO serves it now, as trevani reads it.
    use_current_products_config_path()
    return api


def portfolio_request():
    request_list = Update.RequestList()
    request_list.values.extend(
        [Update.Request(option=Update.Option.PORTFOLIO, last_updated=0)]
    )
    return request_list


def products_request(ids):
    request = ProductsInfo.Request()
    request.products.extend(ids)
    return request


@pytest.mark.parametrize("with_int_account", [True, False])
def test_sign_in_client_details_and_sign_out(degiro_service, with_int_account):
    api = connect(degiro_service, with_int_account)
    session_id = api.connection_storage.session_id
    assert degiro_service.open_sessions == {session_id}

    details = api.get_client_details()
    assert details["data"]["intAccount"] == degiro_service.int_account
    assert api.logout() is True
    assert degiro_service.open_sessions == set()

    login, client, logout = degiro_service.received
    assert (login.status, client.status, logout.status) == (200, 200, 200)
    assert login.body["username"] == degiro_service.username
    assert login.body["password"] == "<redacted>"
    # Session ids show as the service's label of the session, never as sent.
    label = degiro_service.session_label(session_id)
    assert label == "<session 1>"
    assert client.query == {"sessionId": label}
    assert logout.path_params == {"jsessionid": label}
    # Without an account number the connector sends 0.
    account = degiro_service.int_account if with_int_account else 0
    assert logout.query == {"intAccount": str(account), "sessionId": label}
    assert session_id not in repr(degiro_service.received)


@pytest.mark.parametrize(
    "changes",
    [
        {"password": "sim-pass-4712"},
        {"password": ""},
        {"username": "jdoe2"},
    ],
    ids=["wrong password", "empty password", "unknown user"],
)
def test_bad_credentials_raise_connection_error(degiro_service, changes):
    with pytest.raises(ConnectionError, match="400"):
        connect(degiro_service, **changes)
    assert degiro_service.open_sessions == set()
    [login] = degiro_service.received
    assert (login.endpoint, login.status) == ("login", 400)
    recorded = repr(degiro_service.received)
    for password in (changes.get("password"), degiro_service.credentials()["password"]):
        if password:
            assert password not in recorded


def test_forced_two_factor_reply_is_refused_by_the_connector(degiro_service):
    degiro_service.override("login", 200, {"status": 6})
    with pytest.raises(ConnectionError, match="2FA"):
        connect(degiro_service)


def test_portfolio_update_converts_to_plain_positions(degiro_service):
    api = connect(degiro_service)
    update = api.get_update(request_list=portfolio_request())
    values = pb_handler.message_to_dict(message=update)["portfolio"]["values"]

    positions = degiro_service.portfolio.positions
    assert [v["id"] for v in values] == [p["id"] for p in positions]
    for value, position in zip(values, positions):
        assert type(value["size"]) is float and value["size"] == position["size"]
        assert type(value["value"]) is float and value["value"] == position["value"]

    session_id = api.connection_storage.session_id
    request = degiro_service.received[-1]
    assert request.path.endswith(f"/update/{degiro_service.int_account}")
    label = degiro_service.session_label(session_id)
    assert request.path_params == {"jsessionid": label}
    assert request.query == {
        "portfolio": "0",
        "intAccount": str(degiro_service.int_account),
        "sessionId": label,
    }


def test_products_info_and_configuration(degiro_service):
    api = connect(degiro_service)
    info = api.get_products_info(
        request=products_request([332111, 331868, 332111, 999999]), raw=True
    )
    assert degiro_service.received[-1].body == ["332111", "331868", "332111", "999999"]
    # Unknown ids are left out; ids and exchange ids are text.
    assert set(info["data"]) == {"332111", "331868"}
    assert info["data"]["331868"]["symbol"] == "AAPL"
    assert info["data"]["331868"]["exchangeId"] == "663"

    config = api.get_products_config(raw=True)
    assert config["exchanges"] == degiro_service.portfolio.exchanges
    nasdaq = [ex for ex in config["exchanges"] if ex["id"] == 663]
    assert [(ex["micCode"], ex["country"]) for ex in nasdaq] == [("XNAS", "US")]


def forge_session(api):
    api.connection_storage.session_id = "0" + api.connection_storage.session_id


CALLS = {
    "client_details": lambda api: api.get_client_details(),
    "update": lambda api: api.get_update(request_list=portfolio_request()),
    "products_info": lambda api: api.get_products_info(
        request=products_request([332111]), raw=True
    ),
    "products_config": lambda api: api.get_products_config(raw=True),
    "logout": lambda api: api.logout(),
}


@pytest.mark.parametrize(
    "endpoint, fault, status",
    [(endpoint, "forged session", 401) for endpoint in CALLS]
    + [
        (endpoint, "other account", 403)
        for endpoint in ("update", "products_info", "products_config")
    ],
)
def test_refuses_unknown_sessions_and_other_accounts(
    degiro_service, endpoint, fault, status
):
    if fault == "forged session":
        api = connect(degiro_service)
        forge_session(api)
    else:
        api = connect(degiro_service, int_account=degiro_service.int_account + 1)

    # The connector turns every refused request into None.
    assert CALLS[endpoint](api) is None
    request = degiro_service.received[-1]
    assert (request.endpoint, request.status) == (endpoint, status)
    assert len(degiro_service.open_sessions) == 1


@pytest.mark.parametrize(
    "method, target, body, status",
    [
        ("GET", "/trading/secure/v5/nowhere", None, 404),
        ("GET", "/login/secure/login", None, 405),
        ("POST", "/login/secure/login", b"{not json", 400),
    ],
)
def test_malformed_requests_get_an_error_reply(degiro_service, method, target, body, status):
    connection = http.client.HTTPConnection("127.0.0.1", degiro_service.port, timeout=10)
    try:
        connection.request(method, target, body=body)
        response = connection.getresponse()
        assert response.status == status
        assert "errors" in json.loads(response.read())
    finally:
        connection.close()


def test_connector_points_at_the_service_only_while_it_runs():
    original = urls.LOGIN
    service = SimulatedDegiro("jdoe", "sim-pass-4711", 31041987)
    with service:
        assert urls.LOGIN == service.base_url + "/login/secure/login"
        url_constants = [v for v in vars(urls).values() if isinstance(v, str) and "://" in v]
        assert all(v.startswith(service.base_url + "/") for v in url_constants)
        assert {"127.0.0.1", "localhost"} <= set(os.environ["NO_PROXY"].split(","))
    assert urls.LOGIN == original


def test_expected_holdings_rules_on_the_sample():
    portfolio = sample_portfolio()
    # XNAS has a suffix here, yet US markets never get one; XETR has none.
    suffixes = {"XAMS": "AS", "XNAS": "OQ", "XGAT": "", "XLON": "L"}
    holdings = expected_holdings(portfolio, suffixes)

    assert all(list(h) == HOLDING_KEYS for h in holdings)
    by_ticker = {}
    for holding in holdings:
        by_ticker.setdefault(holding["ticker"], []).append(holding)
    assert [h["quantity"] for h in by_ticker["ASML"]] == [10.0, 4.0]
    expected_suffixes = {
        "ASML": "ASML.AS",
        "AAPL": "AAPL",
        "SAP": "SAP",
        "TL0": "TL0",
        "SHEL": "SHEL.L",
    }
    for ticker, ticker_suffix in expected_suffixes.items():
        assert by_ticker[ticker][0]["ticker_suffix"] == ticker_suffix
    asml = by_ticker["ASML"][0]
    assert (asml["internal_id"], asml["exchange_id"]) == (332111, "200")
    assert asml["exchange_city"] == "Amsterdam"
    # Cash rows (letter ids) and closed positions (value 0) are left out.
    listed = {h["internal_id"] for h in holdings}
    cash = [p for p in portfolio.positions if not p["id"].isdigit()]
    closed = [p for p in portfolio.positions if p["id"].isdigit() and p["value"] == 0]
    assert any(p["value"] != 0 for p in cash) and len(closed) >= 2
    assert listed.isdisjoint(int(p["id"]) for p in closed)
    assert len(holdings) == len(portfolio.positions) - len(cash) - len(closed)


def test_replies_join_into_the_expected_holdings(degiro_service):
    """Joining what the connector receives gives expected_holdings()."""
    suffixes = {"XAMS": "AS", "XPAR": "PA", "XETR": "DE", "XNYS": "N", "XHKG": "HK"}
    api = connect(degiro_service)
    update = pb_handler.message_to_dict(message=api.get_update(request_list=portfolio_request()))
    active = [
        p for p in update["portfolio"]["values"] if p["value"] != 0 and p["id"].isdigit()
    ]
    products = api.get_products_info(
        request=products_request([int(p["id"]) for p in active]), raw=True
    )["data"]
    exchanges = {ex["id"]: ex for ex in api.get_products_config(raw=True)["exchanges"]}

    joined = []
    for position in active:
        product = products[position["id"]]
        exchange = exchanges[int(product["exchangeId"])]
        suffix = suffixes.get(exchange["micCode"])
        plain = not suffix or exchange["country"] == "US"
        symbol = product.get("symbol")  # warrants may come without one
        joined.append(
            {
                "internal_id": int(position["id"]),
                "isin": product["isin"],
                "ticker": symbol,
                "ticker_suffix": symbol if plain or symbol is None else f"{symbol}.{suffix}",
                "company": product["name"],
                "exchange_id": product["exchangeId"],
                "exchange_name": exchange["name"],
                "exchange_city": exchange["city"],
                "exchange_country": exchange["country"],
                "currency": product["currency"],
                "quantity": position["size"],
            }
        )
    expected = expected_holdings(degiro_service.portfolio, suffixes)
    assert json.dumps(joined) == json.dumps(expected)
    assert len(expected) >= 30


def raw_session(service):
    """A session id from a sign-in sent as raw HTTP, as the connector sends it."""
    import requests

    payload = {"username": service.username, "password": service.credentials()["password"],
               "isPassCodeReset": False, "isRedirectToMobile": False, "queryParams": {}}
    reply = requests.post(service.base_url + "/login/secure/login", json=payload, timeout=10)
    assert reply.status_code == 200
    return reply.json()["sessionId"]


@pytest.mark.parametrize(
    "path_account, query_account, status",
    [
        ("mine", "mine", 200),
        ("other", "mine", 403),
        ("mine", "other", 403),
        ("other", "other", 403),
    ],
    ids=["own account", "other account in the path", "other account in the query", "other account"],
)
def test_update_serves_only_the_account_of_the_url(degiro_service, path_account, query_account, status):
    """A caller that builds another account's update URL is refused, whatever
    account number the query names."""
    import requests

    session_id = raw_session(degiro_service)
    accounts = {"mine": str(degiro_service.int_account), "other": str(degiro_service.int_account + 1), "": ""}
    url = f"{degiro_service.base_url}/trading/secure/v5/update/{accounts[path_account]};jsessionid={session_id}"
    params = {"portfolio": 0, "intAccount": accounts[query_account], "sessionId": session_id}
    reply = requests.get(url, params=params, timeout=10)
    assert reply.status_code == status
    if status == 200:
        assert reply.json()["portfolio"]["value"]
    else:
        assert "portfolio" not in reply.json()
    assert degiro_service.received[-1].endpoint == "update"


@pytest.mark.parametrize("path_session, query_session, status", [
    ("first", "first", 200),
    ("first", "second", 401),  # two open sessions, but not the same one
    ("second", "first", 401),
    ("gone", "first", 401),
], ids=["same session", "other open session in the query", "other open session in the path",
        "unknown session in the path"])
def test_the_session_of_the_path_must_be_that_of_the_query(degiro_service, path_session, query_session, status):
    import requests

    sessions = {"first": raw_session(degiro_service), "second": raw_session(degiro_service), "gone": "0" * 32}
    account = str(degiro_service.int_account)
    url = f"{degiro_service.base_url}/trading/secure/v5/update/{account};jsessionid={sessions[path_session]}"
    reply = requests.get(url, timeout=10, params={
        "portfolio": 0, "intAccount": account, "sessionId": sessions[query_session]})
    assert reply.status_code == status
    assert ("portfolio" in reply.json()) == (status == 200)
