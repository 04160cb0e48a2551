"""trevani.testing's public face: the simulated_degiro context manager and the
degiro_service fixture of its pytest plugin."""

import json
import os

import pytest
from degiro_connector.core.constants import urls
from trevani.testing import expected_holdings, simulated_degiro

from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.utils import get_exchange_mic_to_suffix_dict

USERNAME_PASSWORD = AuthenticationMethods.USERNAME_PASSWORD


def connector_urls():
    return {name: value for name, value in vars(urls).items() if isinstance(value, str)}


def read_holdings(service):
    broker = authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **service.credentials())
    try:
        return json.loads(broker.get_current_stock_holdings())
    finally:
        logout(broker, USERNAME_PASSWORD)


def test_urls_and_proxy_settings_are_restored_also_after_a_failure(monkeypatch):
    monkeypatch.setenv("NO_PROXY", "example.org")
    monkeypatch.delenv("no_proxy", raising=False)
    before = connector_urls()
    with pytest.raises(RuntimeError, match="inside"):
        with simulated_degiro() as service:
            assert service.base_url.startswith("http://127.0.0.1:")
            assert urls.LOGIN == service.base_url + "/login/secure/login"
            assert all(
                value.startswith(service.base_url)
                for name, value in connector_urls().items()
                if before[name].startswith("https://")
            )
            assert "127.0.0.1" in os.environ["NO_PROXY"].split(",")
            raise RuntimeError("inside")
    assert connector_urls() == before
    assert os.environ["NO_PROXY"] == "example.org"
    assert "no_proxy" not in os.environ


def test_holdings_from_plain_data():
    exchanges = [
        {"id": 194, "name": "Xetra", "city": "Frankfurt", "country": "DE", "micCode": "XETR"},
        {"id": 663, "name": "NASDAQ", "city": "New York", "country": "US", "micCode": "XNAS"},
    ]
    products = [
        {"id": "1", "isin": "DE0007164600", "symbol": "SAP", "name": "SAP SE",
         "currency": "EUR", "exchangeId": "194", "closePrice": 170.0},
        {"id": "2", "isin": "US0378331005", "symbol": "AAPL", "name": "Apple Inc",
         "currency": "USD", "exchangeId": "663"},
    ]
    positions = [
        {"id": "2", "size": 3},
        {"id": "FLATEX_EUR", "size": 100.5},  # cash: left out
        {"id": "1", "size": 0},  # closed: left out
        {"id": "1", "size": 12},
    ]
    with simulated_degiro(positions=positions, products=products, exchanges=exchanges) as service:
        holdings = read_holdings(service)
        assert holdings == expected_holdings(service.portfolio, get_exchange_mic_to_suffix_dict())
    assert [(h["ticker_suffix"], h["quantity"]) for h in holdings] == [("AAPL", 3.0), ("SAP.DE", 12.0)]
    # Filled in as DEGIRO lists them: values in euros (3 x 1 USD at 0.8625),
    # the value of the closed row 0, every one of DEGIRO's attributes.
    assert [p["value"] for p in service.portfolio.positions] == [2.59, 100.5, 0, 2040.0]
    assert [p["positionType"] for p in service.portfolio.positions] == [
        "PRODUCT", "CASH", "PRODUCT", "PRODUCT"]
    assert all(len(p) == 14 for p in service.portfolio.positions)  # and accruedInterest


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"positions": [{"id": "1"}]}, ValueError),
        ({"products": [{"name": "no id"}]}, ValueError),
        ({"portfolio": object(), "positions": []}, TypeError),
    ],
)
def test_bad_data_is_rejected_before_anything_starts(arguments, error):
    before = connector_urls()
    with pytest.raises(error):
        with simulated_degiro(**arguments):
            pass
    assert connector_urls() == before


def test_each_service_has_its_own_password():
    with simulated_degiro() as first:
        password = first.credentials()["password"]
    with simulated_degiro() as second:
        assert second.credentials()["password"] != password
        assert len(password) >= 16
        assert password not in repr(second) and password not in repr(first)


def test_the_plugin_fixture_serves_the_sample_account(degiro_service, request):
    assert request.config.pluginmanager.has_plugin("trevani")
    assert urls.LOGIN.startswith(degiro_service.base_url)
    assert len(read_holdings(degiro_service)) == 39
    assert degiro_service.open_sessions == frozenset()


@pytest.mark.parametrize(
    "cash_row, cash",
    [
        ({"id": "EUR", "size": 100}, ("degiro", "EUR", 100.0)),
        ({"id": "USD", "size": -12.5}, ("degiro", "USD", -12.5)),
        ({"id": "FLATEX_EUR", "size": 1523.18}, ("flatex", "EUR", 1523.18)),
    ],
    ids=["EUR at DEGIRO", "USD owed", "EUR at the partner bank"],
)
def test_a_position_with_a_currency_id_is_cash(cash_row, cash):
    """Given as plain data, a currency row is listed as DEGIRO lists cash,
    so the portfolio shows it as cash and not as a product."""
    from trevani.portfolio import get_portfolio

    positions = [{"id": "332111", "size": 10}, cash_row]
    with simulated_degiro(positions=positions) as service:
        broker = authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **service.credentials())
        try:
            view = get_portfolio(broker)
        finally:
            logout(broker, USERNAME_PASSWORD)
    assert [(c.account, c.currency, c.amount) for c in view.cash] == [cash]
    assert [p.internal_id for p in view.positions] == [332111]
