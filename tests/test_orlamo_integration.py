"""BrokerDeGiro on the real degiro_connector, against the simulated service."""

import json
import logging

import pytest

from trevani.testing import expected_holdings
from trevani.orlamo import BrokerDeGiro
from trevani.utils import get_exchange_mic_to_suffix_dict


def test_sign_in_with_account_number(degiro_service):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**degiro_service.credentials())
    assert degiro_service.endpoints() == ["login"]
    assert broker.int_account == degiro_service.int_account
    session = next(iter(degiro_service.open_sessions))
    assert broker.trading_api.connection_storage.session_id == session


def test_sign_in_without_account_number_fetches_it(degiro_service):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**degiro_service.credentials(with_int_account=False))
    assert degiro_service.endpoints() == ["login", "client_details", "logout", "login"]
    assert broker.int_account == degiro_service.int_account
    # The first session was closed; the kept client holds the second one.
    assert degiro_service.open_sessions == {broker.trading_api.connection_storage.session_id}
    broker.logout_with_username_password()
    assert degiro_service.open_sessions == set()
    assert degiro_service.endpoints()[-1] == "logout"


def test_refused_password(degiro_service, caplog):
    caplog.set_level(logging.DEBUG)
    password = "not-the-" + degiro_service.credentials()["password"]
    broker = BrokerDeGiro()
    with pytest.raises(ConnectionError) as info:
        broker.authenticate_with_username_password(username=degiro_service.username, password=password)
    error = info.value
    assert type(error) is ConnectionError
    assert str(error).startswith("Failed to authenticate with Degiro API: ")
    assert "400" in str(error)
    assert isinstance(error.__context__, ConnectionError)
    texts = [str(error), repr(error), str(error.__context__), repr(error.__context__), caplog.text]
    assert not any(password in text for text in texts)
    assert broker.trading_api is None
    assert degiro_service.endpoints() == ["login"]


def test_holdings_of_the_sample_account(degiro_service):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**degiro_service.credentials())
    text = broker.get_current_stock_holdings()
    expected = expected_holdings(degiro_service.portfolio, get_exchange_mic_to_suffix_dict())
    assert text == json.dumps(expected)
    assert degiro_service.endpoints() == ["login", "update", "products_info", "products_config"]

    records = json.loads(text)
    assert len(records) == 39 and len({r["exchange_name"] for r in records}) >= 10
    by_ticker = {r["ticker_suffix"]: r for r in records}
    # A few records spelled out, so the check does not rest on one computation.
    asml = by_ticker["ASML.AS"]
    assert (asml["exchange_name"], asml["exchange_country"], asml["currency"]) == ("Euronext Amsterdam", "NL", "EUR")
    assert type(asml["internal_id"]) is int and type(asml["quantity"]) is float
    us = [r for r in records if r["exchange_country"] == "US"]
    assert us and all(r["ticker_suffix"] == r["ticker"] for r in us)
    assert any(r["ticker_suffix"].endswith(".DE") for r in records)
    assert sum(1 for r in records if r["ticker"] == "ASML") == 2  # two positions, not merged
    # The product request carried the active positions only, in order.
    info_request = degiro_service.received[2]
    assert [int(i) for i in info_request.body] == [r["internal_id"] for r in records]


def test_holdings_after_logout_fail_clearly(degiro_service):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**degiro_service.credentials())
    broker.logout_with_username_password()
    # The connector answers None for a refused request; taking a member of it fails.
    with pytest.raises((TypeError, AttributeError)):
        broker.get_current_stock_holdings()


def test_holdings_with_a_warrant_and_an_exchange_without_mic(degiro_service):
    """Warrants may lack "symbol" and Tradegate lacks "micCode": every
    holding still comes back."""
    portfolio = degiro_service.portfolio
    tradegate = next(ex for ex in portfolio.exchanges if ex["name"] == "Tradegate")
    del tradegate["micCode"]
    warrant_id = next(pid for pid, record in portfolio.products.items() if record["symbol"] == "INGA")
    del portfolio.products[warrant_id]["symbol"]
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**degiro_service.credentials())
    records = json.loads(broker.get_current_stock_holdings())
    assert records == expected_holdings(portfolio, get_exchange_mic_to_suffix_dict())
    assert len(records) == 39
    tesla = next(r for r in records if r["exchange_name"] == "Tradegate")
    assert (tesla["ticker"], tesla["ticker_suffix"]) == ("TL0", "TL0")
    held_warrant = [r for r in records if r["internal_id"] == int(warrant_id)]
    assert len(held_warrant) == 1
    assert held_warrant[0]["ticker"] is None and held_warrant[0]["ticker_suffix"] is None
    assert held_warrant[0]["exchange_name"] == "Euronext Amsterdam"
