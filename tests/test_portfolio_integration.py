"""get_portfolio() through the real degiro_connector against the simulated
DEGIRO service."""

import json

import pytest
from degiro_connector.core.helpers import pb_handler
from degiro_connector.trading.api import API
from degiro_connector.trading.models.trading_pb2 import Credentials, Update

from trevani.errors import SessionExpired
from trevani.orlamo import BrokerDeGiro
from trevani.portfolio import Cash, get_portfolio
from trevani.testing import Portfolio, SimulatedDegiro, sample_exchanges

# internal id -> ticker_suffix, yahoo_symbol, product_type, currency, quantity,
# value, cost, unrealised, unrealised %, total, today (base-currency figures
# rounded to cents).
EXPECTED = {
    # The US stock bought at another exchange rate, with fees.
    332112: ("MSFT", "MSFT", "STOCK", "USD", 2.0, 586.5, 531.71, 54.79, 10.3, 53.79, 6.99),
    # An ETF in the base currency.
    4586985: ("VWRL.AS", "VWRL.AS", "ETF", "EUR", 40.0, 4050.0, 3700.0, 350.0, 9.46, 348.0, 20.0),
    # A warrant without a symbol: no tickers, no Yahoo symbol.
    28400128: (None, None, "WARRANT", "EUR", 500.0, 155.0, 210.0, -55.0, -26.19, -59.5, -5.0),
    # The generic rows: bought 10% cheaper (at a 2% dearer exchange rate
    # abroad), 2 EUR of fees, 1% up today.
    332111: ("ASML.AS", "ASML.AS", "STOCK", "EUR", 10.0, 9124.0, 8211.6, 912.4, 11.11, 910.4, 91.24),
    20153914: ("NOVO B.CO", "NOVO-B.CO", "STOCK", "DKK", 6.0, 732.69, 672.61, 60.08, 8.93, 58.08, 7.33),
    13453792: ("700.HK", "0700.HK", "STOCK", "HKD", 20.0, 892.55, 819.36, 73.19, 8.93, 71.19, 8.93),
    17289921: ("TL0", None, "STOCK", "EUR", 5.0, 816.4, 734.76, 81.64, 11.11, 79.64, 8.16),
}
CLOSED = (332107, 332422)


def sign_in(service):
    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**service.credentials())
    return broker


def test_the_sample_account(degiro_service):
    broker = sign_in(degiro_service)
    view = get_portfolio(broker)
    # The holdings call's three requests and nothing more: the rows name the base currency.
    assert degiro_service.endpoints() == ["login", "update", "products_info", "products_config"]
    assert view.base_currency == "EUR"

    by_id = {}
    for position in view.positions:
        by_id.setdefault(position.internal_id, position)
    for internal_id, expected in EXPECTED.items():
        p = by_id[internal_id]
        got = (p.ticker_suffix, p.yahoo_symbol, p.product_type, p.currency, p.quantity)
        figures = (p.value, p.cost, p.unrealized_pl, p.unrealized_pl_percent, p.total_pl, p.today_pl)
        assert got + tuple(round(f, 2) for f in figures) == expected, internal_id
    msft = by_id[332112]
    assert (msft.price, msft.break_even_price, msft.exchange_name) == (340.0, 308.6425, "NASDAQ")
    warrant = by_id[28400128]
    assert (warrant.ticker, warrant.isin, warrant.exchange_name) == (None, "DE000VX4C7M3", "Stuttgart")
    assert not set(CLOSED) & set(by_id)
    # Cash in the reply's order; the zero balance is left out; amounts in their own currency.
    assert view.cash == (
        Cash("flatex", "EUR", 1523.18),
        Cash("degiro", "EUR", 12.5),
        Cash("degiro", "USD", 250.0),
    )
    totals = view.totals
    for name in ("value", "cost", "unrealized_pl", "total_pl", "today_pl"):
        assert getattr(totals, name) == pytest.approx(sum(getattr(p, name) for p in view.positions))
    data = view.to_dict()
    assert json.loads(json.dumps(data)) == data


def test_positions_keep_the_holding_records(degiro_service):
    """The view's positions carry the holdings' identity fields, in the same order."""
    broker = sign_in(degiro_service)
    holdings = json.loads(broker.get_current_stock_holdings())
    positions = get_portfolio(broker).positions
    keys = ["internal_id", "isin", "ticker", "ticker_suffix", "company", "exchange_id",
            "exchange_name", "currency", "quantity"]
    assert [{k: getattr(p, k) for k in keys} for p in positions] == [{k: h[k] for k in keys} for h in holdings]
    assert len(positions) == 39


def test_sample_rows_keep_degiros_identity(degiro_service):
    """plBase == realizedProductPl + realizedFxPl - size x breakEvenPrice x
    averageFxRate on every product row, closed rows included, as the
    connector hands the rows over."""
    api = API(Credentials(**degiro_service.credentials()))
    api.connect()
    request_list = Update.RequestList()
    request_list.values.extend([Update.Request(option=Update.Option.PORTFOLIO, last_updated=0)])
    rows = pb_handler.message_to_dict(message=api.get_update(request_list=request_list))["portfolio"]["values"]
    products = [r for r in rows if r["positionType"] == "PRODUCT"]
    assert sum(1 for r in products if r["size"] == 0) == len(CLOSED)
    for r in products:
        offset = r["realizedProductPl"] + r["realizedFxPl"] - r["size"] * r["breakEvenPrice"] * r["averageFxRate"]
        assert round(r["plBase"]["EUR"], 4) == round(offset, 4), r["id"]
    assert {r["id"] for r in rows if r["positionType"] == "CASH"} == {"EUR", "USD", "FLATEX_EUR", "FLATEX_USD"}


@pytest.mark.parametrize("base", ["CHF", "EUR"])
def test_an_empty_account_asks_for_the_base_currency(base):
    portfolio = Portfolio([], {}, sample_exchanges(), base_currency=base)
    with SimulatedDegiro("jdoe", "sim-pass-4711", 31041987, portfolio) as service:
        view = get_portfolio(sign_in(service))
        assert service.endpoints() == ["login", "update", "products_info", "products_config", "account_info"]
        assert service.received[-1].status == 200
    assert (view.base_currency, view.positions, view.cash) == (base, (), ())


def test_a_signed_out_broker_fails_clearly(degiro_service):
    broker = sign_in(degiro_service)
    broker.logout_with_username_password()
    with pytest.raises(ConnectionError, match="did not answer the portfolio request") as info:
        get_portfolio(broker)
    # DEGIRO answered 401: a class a program can tell from a request without an answer.
    assert type(info.value) is SessionExpired
