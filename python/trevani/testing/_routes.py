"""The route table of the simulated service: which method and path reach
which handler, and what is checked first.

A new endpoint is one line here and one handler in its group's module
under _endpoints/. A path ending in "/" matches every path under it; the
rest of the path reaches the handler as ``request.tail``. A path the table
does not hold is answered 404, a known path with another method 405.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from trevani.testing._endpoints import login, products, trading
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
)

# The endpoint names, for SimulatedDegiro(stalled=...) and override().
ENDPOINTS: tuple[str, ...] = tuple(dict.fromkeys(route.endpoint for route in ROUTES))


def find_route(method: str, path: str) -> tuple[Route | None, bool]:
    """The route of a request path, and whether the method is the route's.

    Among routes of the same path, the one with the request's method wins.
    """
    found = [route for route in ROUTES if route.matches(path)]
    for route in found:
        if route.method == method:
            return route, True
    return (found[0] if found else None), False
