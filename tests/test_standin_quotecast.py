"""The price feed and the charts of the simulated service, driven by the
connector's own quotecast client, parser and chart helper."""

import datetime
import json

import pytest
from degiro_connector.quotecast.actions.action_get_chart import ChartHelper
from degiro_connector.quotecast.api import API as QuotecastAPI
from degiro_connector.quotecast.models.quotecast_pb2 import Chart, Quotecast
from degiro_connector.quotecast.models.quotecast_parser import QuotecastParser

from trevani.testing import simulated_degiro
from trevani.testing._endpoints.quotecast import price_back

ASML = "332111"  # closePrice 912.4
ENEL = "332302"  # closePrice 6.58


def vwd_id(service, product_id):
    return service.portfolio.products[product_id]["vwdId"]


def close_price(service, product_id):
    return service.portfolio.products[product_id]["closePrice"]


def feed(service):
    api = QuotecastAPI(user_token=service.user_token)
    assert api.connect() is not None
    return api


def ticker_request(*subscriptions, release=()):
    request = Quotecast.Request()
    for vwd, metrics in subscriptions:
        request.subscriptions[vwd].extend(metrics)
    for vwd, metrics in release:
        request.unsubscriptions[vwd].extend(metrics)
    return request


def test_a_ticker_subscription_gives_the_products_prices(degiro_service):
    api = feed(degiro_service)
    asml, enel = vwd_id(degiro_service, ASML), vwd_id(degiro_service, ENEL)
    metrics = ["LastPrice", "BidPrice", "AskPrice", "LastVolume", "LastDate", "LastTime"]
    assert api.subscribe(request=ticker_request((asml, metrics), (enel, ["LastPrice"]))) is True

    parser = QuotecastParser()
    parser.put_quotecast(quotecast=api.fetch_data())
    ticker = parser.ticker_dict
    assert set(ticker) == {asml, enel}
    asml_price = close_price(degiro_service, ASML)
    assert ticker[asml]["LastPrice"] == asml_price
    assert ticker[asml]["BidPrice"] < asml_price < ticker[asml]["AskPrice"]
    assert ticker[asml]["LastVolume"] > 0
    # Dates and times arrive as text and the parser turns them into seconds.
    assert ticker[asml]["LastDate"] == datetime.datetime(2024, 5, 17).timestamp()
    assert ticker[asml]["LastTime"] == 17 * 3600 + 35 * 60
    assert ticker[enel]["LastPrice"] == close_price(degiro_service, ENEL)

    # Nothing new: a heartbeat, and the parser keeps no product.
    quiet = api.fetch_data()
    assert json.loads(quiet.json_data) == [{"m": "h"}]

    # Released metrics are acknowledged with their reference.
    assert api.subscribe(request=ticker_request(release=[(enel, ["LastPrice"])])) is True
    (released,) = json.loads(api.fetch_data().json_data)
    assert released["m"] == "a_rel" and released["v"][0] == f"{enel}.LastPrice"


def test_fetch_metrics_answers_each_time_and_unknown_ids_are_not_available(degiro_service):
    api = feed(degiro_service)
    asml = vwd_id(degiro_service, ASML)
    request = ticker_request((asml, ["LastPrice", "NoSuchMetric"]), ("999999999", ["LastPrice"]))
    for _ in range(2):  # asked again, the same metrics are sent again
        metrics = api.fetch_metrics(request=request)
        assert list(metrics) == [asml]
        assert metrics[asml]["LastPrice"] == close_price(degiro_service, ASML)
        assert "NoSuchMetric" not in metrics[asml]


def test_an_expired_feed_session_asks_for_a_new_one(degiro_service):
    api = feed(degiro_service)
    first = api.connection_storage.session_id
    degiro_service.expire_sessions()
    request = ticker_request((vwd_id(degiro_service, ASML), ["LastPrice"]))
    # DEGIRO's "sr": the connector's subscribe gives None, fetch_data raises.
    assert api.subscribe(request=request) is None
    with pytest.raises(BrokenPipeError):
        api.fetch_data()
    # fetch_metrics opens a new session by itself and gets the prices.
    metrics = api.fetch_metrics(request=request)
    assert metrics[vwd_id(degiro_service, ASML)]["LastPrice"] == close_price(degiro_service, ASML)
    assert api.connection_storage.session_id != first


def test_the_feed_refuses_another_user_token_and_hides_its_sessions(degiro_service):
    # The connector finds no session id in the refusal and says so.
    with pytest.raises(ConnectionError):
        QuotecastAPI(user_token=degiro_service.user_token + 1).connect()
    api = feed(degiro_service)
    api.subscribe(request=ticker_request((vwd_id(degiro_service, ASML), ["LastPrice"])))
    session_id = api.connection_storage.session_id
    refused, opened, subscribed = degiro_service.received
    assert (refused.endpoint, refused.status) == ("quotecast_session", 400)
    assert (opened.endpoint, opened.status) == ("quotecast_session", 200)
    assert opened.query["userToken"] == str(degiro_service.user_token)
    label = degiro_service.session_label(session_id)
    assert label == "<session 1>" and subscribed.path == "/CORS/" + label
    assert session_id not in repr(degiro_service.received)


def chart_request(series, period, resolution, override=None):
    request = Chart.Request()
    request.culture = "nl-NL"
    request.requestid = "1"
    request.period = period
    request.resolution = resolution
    request.series.extend(series)
    request.tz = "Europe/Amsterdam"
    for key, value in (override or {}).items():
        request.override[key] = value
    return request


@pytest.mark.parametrize(
    "period, resolution, points, time_format",
    [
        (Chart.Interval.P1W, Chart.Interval.P1D, 7, "%Y-%m-%d"),
        (Chart.Interval.P1D, Chart.Interval.PT1H, 24, "%Y-%m-%dT%H:%M:%S"),
        (Chart.Interval.P1M, Chart.Interval.P1D, 30, "%Y-%m-%d"),
        (Chart.Interval.PT1H, Chart.Interval.PT15M, 4, "%Y-%m-%dT%H:%M:%S"),
    ],
)
def test_chart_series_have_degiro_shapes(degiro_service, period, resolution, points, time_format):
    api = QuotecastAPI(user_token=degiro_service.user_token)
    vwd = vwd_id(degiro_service, ASML)
    close = close_price(degiro_service, ASML)
    series = [f"price:issueid:{vwd}", f"ohlc:issueid:{vwd}", f"volume:issueid:{vwd}", f"issueid:{vwd}"]
    raw = api.get_chart(request=chart_request(series, period, resolution), raw=True)
    assert raw["requestid"] == "1" and raw["resolution"] == Chart.Interval.Name(resolution)
    price, ohlc, volume, summary = raw["series"]
    assert [s["id"] for s in raw["series"]] == series
    assert (price["type"], ohlc["type"], volume["type"], summary["type"]) == ("time", "ohlc", "time", "object")
    start, _, step = price["times"].partition("/")
    datetime.datetime.strptime(start, time_format)
    assert step == Chart.Interval.Name(resolution)
    assert [p[0] for p in price["data"]] == list(range(points))
    assert price["data"][-1][1] == close
    assert [p[1] for p in price["data"]] == [price_back(close, points - 1 - i) for i in range(points)]
    for index, opened, high, low, closed in ohlc["data"]:
        assert low <= min(opened, closed) <= max(opened, closed) <= high
    assert ohlc["data"][-1][4] == close and len(volume["data"]) == points
    assert summary["data"]["lastPrice"] == close
    assert summary["data"]["isin"] == degiro_service.portfolio.products[ASML]["isin"]

    # Not raw: the connector's parsing, its timestamps and its DataFrames.
    chart = api.get_chart(request=chart_request(series, period, resolution), raw=False)
    formatted = ChartHelper.format_chart(chart=chart)
    frame = ChartHelper.serie_to_df(serie=formatted.series[0])
    assert list(frame.columns) == ["timestamp", "price"] and len(frame) == points
    assert frame["price"].iloc[-1] == close
    gaps = set(frame["timestamp"].diff().dropna())
    assert len(gaps) == 1 and gaps.pop() > 0
    assert list(ChartHelper.serie_to_df(serie=formatted.series[1]).columns) == [
        "timestamp", "open", "high", "low", "close",
    ]


def test_charts_are_the_same_in_every_run_and_leave_out_unknown_series(degiro_service):
    api = QuotecastAPI(user_token=degiro_service.user_token)
    vwd = vwd_id(degiro_service, ENEL)
    request = chart_request([f"price:issueid:{vwd}", "price:issueid:1", "price:vwdkey:X.Y,E"],
                            Chart.Interval.P1W, Chart.Interval.P1D, {"period": "P1M"})
    first = api.get_chart(request=request, raw=True)
    again = api.get_chart(request=request, raw=True)
    assert [s["id"] for s in first["series"]] == [f"price:issueid:{vwd}"]
    assert first["series"][0]["data"] == again["series"][0]["data"]
    assert len(first["series"][0]["data"]) == 30  # the override's period wins


def test_charts_need_the_user_token():
    with simulated_degiro() as service:
        api = QuotecastAPI(user_token=service.user_token + 1)
        vwd = vwd_id(service, ASML)
        request = chart_request([f"price:issueid:{vwd}"], Chart.Interval.P1W, Chart.Interval.P1D)
        assert api.get_chart(request=request, raw=True) is None
        assert (service.received[-1].endpoint, service.received[-1].status) == ("chart", 401)
