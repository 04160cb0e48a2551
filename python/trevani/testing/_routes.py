"""The route table of the simulated service: which method and path reach
which handler, and what is checked first.

A new endpoint is one line here and one handler in its group's module
under _endpoints/. A path ending in "/" matches every path under it; the
rest of the path reaches the handler as ``request.tail``. A path the table
does not hold is answered 404, a known path with another method 405.
A path that a route names exactly reaches only the routes of that path.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from trevani.testing._endpoints import (
    company,
    favourites,
    history,
    login,
    orders,
    products,
    quotecast,
    reports,
    statements,
    trading,
)
from trevani.testing._messages import Reply, Request

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = ["ENDPOINTS", "ROUTES", "Route", "find_route"]

Handler = Callable[["SimulatedDegiro", Request], Reply]


@dataclass(frozen=True)
class Route:
    """One endpoint.

    signs_in: no session needed; the secret members of the body
        (login.SECRET_FIELDS) are redacted in the received requests.
    session_in_path: the session id comes as the ";jsessionid=" path
        parameter only; otherwise the "sessionId" query value carries it
        (and a "jsessionid" path parameter, when sent, must match).
    session_in_cookie: the session id comes as the "JSESSIONID" cookie only.
    account_in_query: the "intAccount" query value must be the account's.
    account_in_path: so must the path's tail.
    session_in_tail: the path's tail is a price-feed session (its own, not
        the trading session); an unknown one is answered as DEGIRO's feed
        answers, 200 [{"m": "sr"}].
    user_token_in_query: the "userToken" query value must be the account's
        user token (the charts).
    Requests that fail a check are answered 401 (session) or 403 (account)
    before the handler runs.
    """

    method: str
    path: str
    endpoint: str
    handler: Handler
    signs_in: bool = False
    session_in_path: bool = False
    session_in_cookie: bool = False
    account_in_query: bool = False
    account_in_path: bool = False
    session_in_tail: bool = False
    user_token_in_query: bool = False

    def matches(self, path: str) -> bool:
        if self.path.endswith("/"):
            return path.startswith(self.path)
        return path == self.path


ROUTES: tuple[Route, ...] = (
    Route("POST", login.LOGIN_PATH, "login", login.sign_in, signs_in=True),
    Route("GET", trading.CLIENT_DETAILS_PATH, "client_details", trading.client_details),
    Route("GET", trading.ACCOUNT_INFO_PATH + "/", "account_info", trading.account_info,
          session_in_path=True),
    Route("GET", trading.UPDATE_PATH + "/", "update", trading.update,
          account_in_query=True, account_in_path=True),
    Route("POST", products.PRODUCTS_INFO_PATH, "products_info", products.products_info,
          account_in_query=True),
    Route("GET", products.PRODUCTS_CONFIG_PATH, "products_config", products.products_config,
          account_in_query=True),
    Route("PUT", trading.LOGOUT_PATH, "logout", trading.logout),
    Route("POST", login.LOGIN_TOTP_PATH, "login_totp", login.sign_in, signs_in=True),
    Route("POST", login.LOGIN_IN_APP_PATH, "login_in_app", login.sign_in, signs_in=True),
    # The price feed and the charts.
    Route("POST", quotecast.QUOTECAST_SESSION_PATH, "quotecast_session",
          quotecast.request_session, signs_in=True),
    Route("POST", quotecast.QUOTECAST_PATH + "/", "quotecast_subscribe", quotecast.subscribe,
          session_in_tail=True),
    Route("GET", quotecast.QUOTECAST_PATH + "/", "quotecast_poll", quotecast.poll,
          session_in_tail=True),
    Route("GET", quotecast.CHART_PATH, "chart", quotecast.chart, user_token_in_query=True),
    Route("GET", trading.CONFIG_PATH, "config", trading.config, session_in_cookie=True),
    *(
        Route("GET", products.PRODUCT_SEARCH_PATH + path, "search_" + path.rpartition("/")[2],
              products.product_search)
        for path in products.SEARCHES
    ),
    Route("POST", orders.ORDER_CHECK_PATH, "check_order", orders.check_order,
          account_in_query=True),
    Route("POST", orders.ORDER_PATH + "/", "confirm_order", orders.confirm_order,
          account_in_query=True),
    Route("PUT", orders.ORDER_PATH + "/", "update_order", orders.update_order,
          account_in_query=True),
    Route("DELETE", orders.ORDER_PATH + "/", "delete_order", orders.delete_order,
          account_in_query=True),
    Route("GET", reports.ORDERS_HISTORY_PATH, "orders_history", reports.orders_history,
          account_in_query=True),
    Route("GET", reports.CASH_ACCOUNT_REPORT_PATH, "cash_account_report",
          reports.cash_account_report, account_in_query=True),
    Route("GET", statements.TRANSACTION_REPORT_PATH, "transaction_report",
          statements.transactions_list, account_in_query=True),
    Route("GET", reports.POSITION_REPORT_PATH, "position_report", reports.position_report,
          account_in_query=True),
    Route("GET", reports.OLD_ORDERS_HISTORY_PATH, "old_orders_history", reports.moved),
    Route("GET", reports.OLD_CASH_ACCOUNT_REPORT_PATH, "old_cash_account_report", reports.moved),
    Route("GET", reports.OLD_POSITION_REPORT_PATH, "old_position_report", reports.moved),
    Route("GET", history.TRANSACTIONS_PATH, "transactions", history.transactions,
          account_in_query=True),
    Route("GET", history.ACCOUNT_OVERVIEW_PATH, "account_overview", history.account_overview,
          account_in_query=True),
    Route("GET", history.OLD_TRANSACTIONS_PATH, "old_transactions", reports.moved),
    Route("GET", history.OLD_ACCOUNT_OVERVIEW_PATH, "old_account_overview", reports.moved),
    Route("GET", favourites.FAVOURITES_PATH, "favourite_lists", favourites.favourite_lists,
          account_in_query=True),
    Route("POST", favourites.FAVOURITES_PATH, "create_favourite_list",
          favourites.create_favourite_list, account_in_query=True),
    Route("PUT", favourites.FAVOURITES_PATH + "/", "change_favourite_list",
          favourites.change_favourite_list, account_in_query=True),
    Route("DELETE", favourites.FAVOURITES_PATH + "/", "delete_favourite_list",
          favourites.delete_favourite_list, account_in_query=True),
    Route("GET", company.COMPANY_PROFILE_PATH, "company_profile", company.company_data,
          account_in_query=True),
    Route("GET", company.COMPANY_RATIOS_PATH, "company_ratios", company.company_data,
          account_in_query=True),
    Route("GET", company.ESTIMATES_SUMMARIES_PATH, "estimates_summaries", company.company_data,
          account_in_query=True),
    Route("GET", company.FINANCIAL_STATEMENTS_PATH, "financial_statements",
          company.company_data, account_in_query=True),
    Route("GET", company.AGENDA_PATH, "agenda", company.agenda, account_in_query=True),
    Route("GET", company.LATEST_NEWS_PATH, "latest_news", company.latest_news,
          account_in_query=True),
    Route("GET", company.NEWS_BY_COMPANY_PATH, "news_by_company", company.news_by_company,
          account_in_query=True),
    Route("GET", company.TOP_NEWS_PREVIEW_PATH, "top_news_preview", company.top_news_preview,
          account_in_query=True),
)

# The endpoint names, for SimulatedDegiro(stalled=...) and override().
ENDPOINTS: tuple[str, ...] = tuple(dict.fromkeys(route.endpoint for route in ROUTES))


def find_route(method: str, path: str) -> tuple[Route | None, bool]:
    """The route of a request path, and whether the method is the route's.

    Among routes of the same path, the one with the request's method wins;
    routes that name the path exactly come before those of a path above it.
    """
    found = [route for route in ROUTES if route.path == path]
    found = found or [route for route in ROUTES if route.matches(path)]
    for route in found:
        if route.method == method:
            return route, True
    return (found[0] if found else None), False
