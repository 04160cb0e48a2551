"""Prices: the price feed (a session per user token, subscriptions, polls)
and the charts, for the account's products.

DEGIRO's price feed is reached with the user token (the client details'
"id") instead of the trading session:

    POST /CORS/request_session?version=...&userToken=T   -> {"sessionId": "<uuid>"}
    POST /CORS/<feed session>  {"controlData": "a_req(<vwdId>.<Metric>);a_rel(...);"}
    GET  /CORS/<feed session>  -> [{"m": "a_req", "v": ["<vwdId>.<Metric>", ref]},
                                   {"m": "un", "v": [ref, 912.4]}, ...]
    GET  /hchart/v1/deGiro/data.js?requestid=..&series=price:issueid:<vwdId>&period=P1W
         &resolution=P1D&userToken=T&callback=C  -> C({"requestid": .., "series": [..]})

A product is known to the feed by its "vwdId" (product information). The
prices are fixed by the product's "closePrice", so every run gives the same
figures: the feed's LastPrice is the close price, and a chart's last point
is too; earlier points follow a fixed wave around it (price_back()). A
poll without news is answered at once with a heartbeat, where DEGIRO waits
up to five seconds; an unknown feed session gets DEGIRO's [{"m": "sr"}].
"""

from __future__ import annotations

import datetime
import json
import re
import threading
import uuid
import zoneinfo
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from trevani.testing._messages import Reply, Request, error

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "CHART_PATH",
    "QUOTECAST_PATH",
    "QUOTE_METRICS",
    "SESSION_REFUSED",
    "QUOTECAST_SESSION_PATH",
    "FeedSession",
    "chart",
    "poll",
    "price_back",
    "quote",
    "request_session",
    "subscribe",
]

QUOTECAST_PATH = "/CORS"
QUOTECAST_SESSION_PATH = QUOTECAST_PATH + "/request_session"
CHART_PATH = "/hchart/v1/deGiro/data.js"

_TEXT = "text/plain;charset=UTF-8"
_SCRIPT = "application/javascript;charset=UTF-8"
# DEGIRO's answer to a feed session it does not know (any more).
SESSION_REFUSED = Reply(200, b'[{"m":"sr"}]', _TEXT)

# The feed's metrics: each a factor of the product's close price, an integer
# drawn from its id, or a text (date, time) as DEGIRO sends them ("us").
QUOTE_METRICS: dict[str, float | str] = {
    "LastPrice": 1.0,
    "BidPrice": 0.9995,
    "AskPrice": 1.0005,
    "OpenPrice": 0.9925,
    "HighPrice": 1.0083,
    "LowPrice": 0.9871,
    "ClosePrice": 0.994,  # the previous day's close
    "LastVolume": "volume",
    "CumulativeVolume": "cumulative",
    "LastDate": "date",
    "LastTime": "time",
}
_LAST_TIME = "17:35:00"
# The chart's wave around the close price, in thousandths, repeating.
_WAVE = (0, -4, 3, -7, 2, 5, -3, 6, -5, 1, -2, 4)
_MAX_POINTS = 5000
_SECONDS = {"S": 1, "M": 60, "H": 3600}
_DAYS = {"D": 1, "W": 7, "M": 30, "Y": 365}
_CONTROL = re.compile(r"(a_req|a_rel)\(([^)]*)\)")
_REFERENCE_BASE = 624000


@dataclass
class FeedSession:
    """One price-feed session: its subscriptions and what the next poll sends."""

    references: dict[str, int] = field(default_factory=dict)  # "<vwdId>.<Metric>" -> ref
    pending: list[dict[str, Any]] = field(default_factory=list)
    next_reference: int = _REFERENCE_BASE
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)


def price_back(close_price: float, steps_back: int) -> float:
    """A chart's price steps_back points before its last one (the close price)."""
    return round(close_price * (1 + _WAVE[steps_back % len(_WAVE)] / 1000), 4)


def _products_by_vwd_id(service: SimulatedDegiro) -> dict[str, dict[str, Any]]:
    return {
        str(record["vwdId"]): record
        for record in service.portfolio.products.values()
        if record.get("vwdId") is not None
    }


def quote(product: dict[str, Any], metric: str) -> float | str | None:
    """The feed's value of metric for a product record; None: not available."""
    rule = QUOTE_METRICS.get(metric)
    price = product.get("closePrice")
    if rule is None or not isinstance(price, (int, float)):
        return None
    if isinstance(rule, float):
        return round(price * rule, 4)
    number = int(str(product.get("id", "0"))) if str(product.get("id", "")).isdigit() else 0
    if rule == "volume":
        return float(100 + number % 400)
    if rule == "cumulative":
        return float(250_000 + number % 750_000)
    if rule == "date":
        return str(product.get("closePriceDate", "2024-05-17"))
    return _LAST_TIME


def request_session(service: SimulatedDegiro, request: Request) -> Reply:
    """A feed session for the account's user token."""
    if request.query.get("userToken") != str(service.user_token):
        return error(400, "unknown user token")
    session_id = str(uuid.uuid4())
    service._open_quote_session(session_id, FeedSession())
    return Reply(200, {"sessionId": session_id})


def subscribe(service: SimulatedDegiro, request: Request) -> Reply:
    """Add and remove metrics ("a_req(<vwdId>.<Metric>);", "a_rel(...);")."""
    feed = service._quote_session(request.tail)
    control = request.body.get("controlData") if isinstance(request.body, dict) else None
    if feed is None:
        return SESSION_REFUSED
    if not isinstance(control, str):
        return error(400, "expected controlData")
    products = _products_by_vwd_id(service)
    with feed.lock:
        for action, key in _CONTROL.findall(control):
            if action == "a_rel":
                reference = feed.references.pop(key, None)
                if reference is not None:
                    feed.pending.append({"m": "a_rel", "v": [key, reference]})
                continue
            # A metric asked for again is sent again, under its reference.
            reference = feed.references.get(key, feed.next_reference)
            if reference == feed.next_reference:
                feed.next_reference += 1
            feed.references[key] = reference
            feed.pending.append({"m": "a_req", "v": [key, reference]})
            vwd_id, _, metric = key.rpartition(".")
            product = products.get(vwd_id)
            value = None if product is None else quote(product, metric)
            if value is None:
                feed.pending.append({"m": "ue", "v": [reference]})
            elif isinstance(value, str):
                feed.pending.append({"m": "us", "v": [reference, value]})
            else:
                feed.pending.append({"m": "un", "v": [reference, value]})
    return Reply(200, b"", _TEXT)


def poll(service: SimulatedDegiro, request: Request) -> Reply:
    """What changed since the last poll; a heartbeat when nothing did."""
    feed = service._quote_session(request.tail)
    if feed is None:
        return SESSION_REFUSED
    with feed.lock:
        messages, feed.pending = feed.pending, []
    if not messages:
        messages = [{"m": "h"}]
    return Reply(200, json.dumps(messages, separators=(",", ":")).encode(), _TEXT)


def _duration(text: str) -> tuple[int, bool] | None:
    """Seconds of an ISO 8601 period ("PT1H", "P1D", "P1W"), and whether
    it counts in seconds (PT...) or days; None for one it cannot read."""
    match = re.fullmatch(r"P(T?)(\d+)([SMHDWY])", text)
    if match is None:
        return None
    in_time, number, unit = match.group(1) == "T", int(match.group(2)), match.group(3)
    if in_time and unit in _SECONDS:
        return number * _SECONDS[unit], True
    if not in_time and unit in _DAYS:
        return number * _DAYS[unit] * 86400, False
    return None


def _series_id(series: str) -> tuple[str, str] | None:
    """(kind, vwdId) of "price:issueid:N", "ohlc:issueid:N",
    "volume:issueid:N" or "issueid:N" (kind "object")."""
    kind, _, rest = series.partition(":")
    if kind == "issueid":
        return "object", rest
    scheme, _, vwd_id = rest.partition(":")
    if kind in ("price", "ohlc", "volume") and scheme == "issueid" and vwd_id:
        return kind, vwd_id
    return None


def chart(service: SimulatedDegiro, request: Request) -> Reply:
    """Price, OHLC and volume series and the product's summary ("object")."""
    resolution = _duration(request.query.get("resolution", "P1D"))
    period_text = request.query.get("period", "P1M")
    period = _duration(period_text)
    if resolution is None or (period is None and period_text != "YTD"):
        return error(400, "unknown period or resolution")
    step, in_time = resolution
    try:
        zone: datetime.tzinfo = zoneinfo.ZoneInfo(request.query.get("tz") or "UTC")
    except (ValueError, zoneinfo.ZoneInfoNotFoundError):
        zone = datetime.timezone.utc
    now = datetime.datetime.now(zone).replace(tzinfo=None, microsecond=0)
    if period is None:  # YTD
        span = int((now - now.replace(month=1, day=1, hour=0, minute=0, second=0)).total_seconds())
    else:
        span = period[0]
    points = max(1, min(_MAX_POINTS, span // step))
    epoch = datetime.datetime(1970, 1, 1)
    last = epoch + datetime.timedelta(seconds=(now - epoch).total_seconds() // step * step)
    first = last - datetime.timedelta(seconds=step * (points - 1))
    time_format = "%Y-%m-%dT%H:%M:%S" if in_time else "%Y-%m-%d"
    resolution_text = request.query.get("resolution", "P1D")
    products = _products_by_vwd_id(service)
    series: list[dict[str, Any]] = []
    for wanted in request.query_lists.get("series", []):
        parsed = _series_id(wanted)
        product = None if parsed is None else products.get(parsed[1])
        if parsed is None or product is None:
            continue  # DEGIRO leaves out what it does not know
        kind = parsed[0]
        close = float(product.get("closePrice") or 0.0)
        entry: dict[str, Any] = {
            "expires": (now + datetime.timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%S"),
            "id": wanted,
            "type": "object" if kind == "object" else ("ohlc" if kind == "ohlc" else "time"),
        }
        if kind == "object":
            entry["data"] = _summary(product, close, first, last)
        else:
            entry["times"] = first.strftime(time_format) + "/" + resolution_text
            entry["data"] = [_point(kind, close, index, points - 1 - index) for index in range(points)]
        series.append(entry)
    payload = {
        "requestid": request.query.get("requestid", ""),
        "start": first.strftime("%Y-%m-%dT%H:%M:%S"),
        "end": last.strftime("%Y-%m-%dT%H:%M:%S"),
        "resolution": resolution_text,
        "series": series,
    }
    text = json.dumps(payload, separators=(",", ":"))
    callback = request.query.get("callback")
    if callback:
        return Reply(200, f"{callback}({text})".encode(), _SCRIPT)
    return Reply(200, text.encode(), "application/json;charset=UTF-8")


def _point(kind: str, close: float, index: int, back: int) -> list[float]:
    price = price_back(close, back)
    if kind == "price":
        return [float(index), price]
    if kind == "volume":
        return [float(index), float(1000 + 37 * (back % 17))]
    opened = price_back(close, back + 1)
    return [float(index), opened, round(max(opened, price) * 1.002, 4),
            round(min(opened, price) * 0.998, 4), price]


def _summary(
    product: dict[str, Any], close: float, first: datetime.datetime, last: datetime.datetime
) -> dict[str, Any]:
    previous = round(close * float(QUOTE_METRICS["ClosePrice"]), 4)
    return {
        "issueId": int(product["vwdId"]),
        "identifier": "issueid:" + str(product["vwdId"]),
        "name": product.get("name"),
        "isin": product.get("isin"),
        "alfa": product.get("symbol"),
        "currency": product.get("currency"),
        "quality": "REALTIME",
        "lastPrice": close,
        "lastTime": str(product.get("closePriceDate", "2024-05-17")) + "T" + _LAST_TIME,
        "previousClosePrice": previous,
        "absDiff": round(close - previous, 4),
        "relDiff": round((close - previous) / previous, 6) if previous else 0.0,
        "openPrice": quote(product, "OpenPrice"),
        "highPrice": quote(product, "HighPrice"),
        "lowPrice": quote(product, "LowPrice"),
        "windowStart": first.strftime("%Y-%m-%dT%H:%M:%S"),
        "windowEnd": last.strftime("%Y-%m-%dT%H:%M:%S"),
    }
