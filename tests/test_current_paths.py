"""The products configuration at DEGIRO's current path: trevani points the
connector's constant there at each call, the simulated service serves it
there with every member DEGIRO's reply has, and its company ratios carry
all of theirs."""

import json

import pytest
from degiro_connector.core.constants import urls
from degiro_connector.core.helpers import pb_handler
from degiro_connector.trading.api import API
from degiro_connector.trading.models.trading_pb2 import Credentials

from trevani._current_paths import use_current_products_config_path
from trevani.history import get_history
from trevani.orlamo import BrokerDeGiro
from trevani.portfolio import get_portfolio
from trevani.testing import simulated_degiro

DEGIRO_OLD = "https://trader.degiro.nl/product_search/config/dictionary"
CURRENT_PATH = "/productsearch/secure/v1/config/dictionary"

# The members of DEGIRO's dictionary: a reply recorded in July 2023 (published
# with a public client's documentation) and the maintained connector's table
# of its parameters; the warrant lists from a public client's reply type.
DICTIONARY_MEMBERS = {
    "stockCountries", "bondExchanges", "bondIssuerTypes", "eurexCountries", "futureExchanges",
    "optionExchanges", "combinationExchanges", "cfdExchanges", "exchanges", "indices", "regions",
    "countries", "productTypes", "etfFeeTypes", "investmentFundFeeTypes", "optionAggregateTypes",
    "leveragedAggregateTypes", "etfAggregateTypes", "investmentFundAggregateTypes",
    "warrantAggregateTypes", "lookupSortColumns", "stockSortColumns", "bondSortColumns",
    "cfdSortColumns", "etfSortColumns", "futureSortColumns", "investmentFundSortColumns",
    "leveragedSortColumns", "optionSortColumns", "warrantSortColumns",
}


@pytest.mark.parametrize("before, after", [
    (DEGIRO_OLD, "https://trader.degiro.nl" + CURRENT_PATH),
    ("https://trader.degiro.nl" + CURRENT_PATH, "https://trader.degiro.nl" + CURRENT_PATH),
    ("http://127.0.0.1:8123/product_search/config/dictionary?x=1", "http://127.0.0.1:8123" + CURRENT_PATH),
    ("http://[::1]:9/elsewhere/", "http://[::1]:9" + CURRENT_PATH),
])
def test_the_constant_keeps_its_scheme_and_host(monkeypatch, before, after):
    monkeypatch.setattr(urls, "PRODUCTS_CONFIG", before)
    use_current_products_config_path()
    assert urls.PRODUCTS_CONFIG == after
    use_current_products_config_path()  # again: the same
    assert urls.PRODUCTS_CONFIG == after


@pytest.fixture
def old_constant(monkeypatch):
    """The connector's own constant, as 2.x ships it, before a service starts."""
    monkeypatch.setattr(urls, "PRODUCTS_CONFIG", DEGIRO_OLD)


def config_requests(service):
    return [(r.path, r.status) for r in service.received if r.path.endswith("/dictionary")]


def signed_in_broker(service):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**service.credentials())
    return broker


@pytest.mark.parametrize("read", [
    lambda broker: broker.get_current_stock_holdings(),
    get_portfolio,
    get_history,
], ids=["holdings", "portfolio", "history"])
def test_the_reads_request_the_current_path(old_constant, read):
    with simulated_degiro(history_years=1, paced=False) as service:
        assert urls.PRODUCTS_CONFIG.endswith("/product_search/config/dictionary")
        read(signed_in_broker(service))
        assert config_requests(service) == [(CURRENT_PATH, 200)]
    # The service put back what it found when it started.
    assert urls.PRODUCTS_CONFIG == DEGIRO_OLD


def test_the_old_path_is_not_found_and_the_current_one_has_every_member(old_constant):
    with simulated_degiro() as service:
        api = API(Credentials(**service.credentials()))
        api.connect()
        assert api.get_products_config(raw=True) is None  # the connector's own path
        assert config_requests(service) == [("/product_search/config/dictionary", 404)]
        use_current_products_config_path()
        raw = api.get_products_config(raw=True)
        parsed = pb_handler.message_to_dict(message=api.get_products_config(raw=False))
    assert set(raw) == DICTIONARY_MEMBERS
    assert all(isinstance(value, list) and value for value in raw.values())
    assert set(parsed["values"]) == DICTIONARY_MEMBERS


def test_the_dictionary_lists_name_each_other(degiro_service):
    """Countries, exchanges and the lists that refer to them agree, with
    DEGIRO's types: ids are ints, a country's name is its ISO code."""
    api = API(Credentials(**degiro_service.credentials()))
    api.connect()
    use_current_products_config_path()
    reply = api.get_products_config(raw=True)
    countries = {c["id"]: c for c in reply["countries"]}
    exchanges = {e["id"]: e for e in reply["exchanges"]}
    regions = {r["id"] for r in reply["regions"]}
    assert all(type(i) is int for i in [*countries, *exchanges, *regions])
    assert {c["region"] for c in countries.values()} <= regions
    assert {c["name"] for c in countries.values()} == {e["country"] for e in exchanges.values()}
    for row in reply["stockCountries"]:
        assert row["country"] in countries
        assert {exchanges[e]["country"] for e in row["exchanges"]} == {countries[row["country"]]["name"]}
    for row in reply["bondExchanges"] + reply["cfdExchanges"]:
        assert exchanges[row["exchange"]]["country"] == countries[row["country"]]["name"]
    types = {t["id"]: t for t in reply["productTypes"]}
    assert {1, 2, 7, 8, 13, 14, 131, 536} <= set(types)
    assert (types[13]["contractType"], types[8]["contractType"]) == ("FND", "OPT")
    assert all(set(row) == {"id"} and type(row["id"]) is str for row in reply["stockSortColumns"])


def test_company_ratios_carry_every_member(degiro_service):
    api = API(Credentials(**degiro_service.credentials()))
    api.connect()
    data = api.get_company_ratios(product_isin="US0378331005", raw=True)["data"]
    assert set(data) >= {"currentRatios", "consRecommendationTrend", "forecastData",
                         "totalFloat", "sharesOut", "isin"}
    # A float never exceeds the shares outstanding.
    assert 0 < float(data["totalFloat"]) <= float(data["sharesOut"])
    assert json.dumps(data["forecastData"]["ratios"])
