"""Company data, agenda and news ("/dgtbxdsservice/..."): small fixed
samples from _sample_data.py, in the shapes of DEGIRO's replies."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from trevani.testing._messages import Reply, Request, error
from trevani.testing._sample_data import (
    AGENDA,
    COMPANY_PROFILES,
    COMPANY_RATIOS,
    ESTIMATES_SUMMARIES,
    FINANCIAL_STATEMENTS,
    NEWS,
)

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "AGENDA_PATH",
    "COMPANY_PROFILE_PATH",
    "COMPANY_RATIOS_PATH",
    "ESTIMATES_SUMMARIES_PATH",
    "FINANCIAL_STATEMENTS_PATH",
    "LATEST_NEWS_PATH",
    "NEWS_BY_COMPANY_PATH",
    "TOP_NEWS_PREVIEW_PATH",
    "agenda",
    "company_data",
    "latest_news",
    "news_by_company",
    "top_news_preview",
]

COMPANY_PROFILE_PATH = "/dgtbxdsservice/company-profile/v2/"
COMPANY_RATIOS_PATH = "/dgtbxdsservice/company-ratios/"
ESTIMATES_SUMMARIES_PATH = "/dgtbxdsservice/estimates-summaries/"
FINANCIAL_STATEMENTS_PATH = "/dgtbxdsservice/financial-statements/"
AGENDA_PATH = "/dgtbxdsservice/agenda/v2"
LATEST_NEWS_PATH = "/dgtbxdsservice/newsfeed/v2/latest-news"
NEWS_BY_COMPANY_PATH = "/dgtbxdsservice/newsfeed/v2/news-by-company"
TOP_NEWS_PREVIEW_PATH = "/dgtbxdsservice/newsfeed/v2/top-news-preview"

_COMPANY_DATA: dict[str, Mapping[str, Mapping[str, object]]] = {
    "company_profile": COMPANY_PROFILES,
    "company_ratios": COMPANY_RATIOS,
    "estimates_summaries": ESTIMATES_SUMMARIES,
    "financial_statements": FINANCIAL_STATEMENTS,
}


def company_data(service: SimulatedDegiro, request: Request) -> Reply:
    """Profile, ratios, estimates or statements of the ISIN of the path."""
    data = _COMPANY_DATA[request.endpoint].get(request.tail)
    if data is None:
        return error(404, "no data for this instrument")
    return Reply(200, {"data": data})


def _window(query: Mapping[str, str], items: Sequence[Mapping[str, object]],
            default_limit: int) -> dict[str, Any] | None:
    try:
        offset = int(query.get("offset", 0))
        limit = int(query.get("limit", default_limit))
    except ValueError:
        return None
    return {"items": list(items[offset:offset + limit]), "offset": offset, "total": len(items)}


def agenda(service: SimulatedDegiro, request: Request) -> Reply:
    """One calendar ("calendarType"), filtered by "companyName", "countries"
    (country codes, comma separated) and the "startDate"/"endDate" window,
    ordered by date ("orderByDesc")."""
    query = request.query
    calendar = AGENDA.get(query.get("calendarType", ""))
    if calendar is None:
        return error(400, "unknown calendar type")
    items = list(calendar)
    name = query.get("companyName", "").lower()
    if name:
        items = [i for i in items if name in str(i.get("name", "")).lower()]
    countries = {c for c in query.get("countries", "").split(",") if c}
    if countries:
        items = [i for i in items if i.get("countryCode") in countries]
    start, end = query.get("startDate", "")[:10], query.get("endDate", "")[:10]
    items = [
        i for i in items
        if (not start or str(i["dateTime"])[:10] >= start)
        and (not end or str(i["dateTime"])[:10] <= end)
    ]
    items.sort(key=lambda i: str(i["dateTime"]), reverse=query.get("orderByDesc") == "true")
    window = _window(query, items, 25)
    if window is None:
        return error(400, "offset and limit must be whole numbers")
    return Reply(200, window)


def _news(query: Mapping[str, str], isin: str | None) -> Reply:
    languages = {code for code in query.get("languages", "").split(",") if code}
    items = [
        item for item in NEWS
        if (not languages or item["language"] in languages)
        and (isin is None or isin in item["isins"])  # type: ignore[operator]
    ]
    window = _window(query, items, 10)
    if window is None:
        return error(400, "offset and limit must be whole numbers")
    return Reply(200, {"data": window})


def latest_news(service: SimulatedDegiro, request: Request) -> Reply:
    return _news(request.query, None)


def news_by_company(service: SimulatedDegiro, request: Request) -> Reply:
    isin = request.query.get("isin", "")
    if not isin:
        return error(400, "isin is required")
    return _news(request.query, isin)


def top_news_preview(service: SimulatedDegiro, request: Request) -> Reply:
    return _news({"limit": "2"}, None)
