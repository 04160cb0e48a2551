"""Trading: the account's state (update), the client details, the account
information and the sign-out."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from trevani.testing._messages import Reply, Request, error

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "ACCOUNT_INFO_PATH",
    "CLIENT_DETAILS_PATH",
    "LOGOUT_PATH",
    "UPDATE_PATH",
    "account_info",
    "client_details",
    "logout",
    "update",
]

CLIENT_DETAILS_PATH = "/pa/secure/client"
ACCOUNT_INFO_PATH = "/trading/secure/v5/account/info"
UPDATE_PATH = "/trading/secure/v5/update"
LOGOUT_PATH = "/trading/secure/logout"


def client_details(service: SimulatedDegiro, request: Request) -> Reply:
    return Reply(
        200,
        {
            "data": {
                "id": service.int_account,
                "intAccount": service.int_account,
                "clientRole": "basic",
                "effectiveClientRole": "basic",
                "contractType": "PRIVATE",
                "username": service.username,
                "displayName": "Simulated Client",
                "email": "client@example.org",
                "locale": "nl_NL",
                "language": "nl",
                "culture": "NL",
                "isWithdrawalAvailable": True,
                "isAllocationAvailable": True,
                "isIskClient": False,
                "isCollectivePortfolio": False,
                "isAmClientActive": False,
                "canUpgrade": False,
            }
        },
    )


def account_info(service: SimulatedDegiro, request: Request) -> Reply:
    # The account number is in the path only (".../account/info/<number>").
    if request.tail != str(service.int_account):
        return error(403, "wrong account")
    base = service.portfolio.base_currency
    return Reply(
        200,
        {
            "data": {
                "clientId": service.int_account,
                "baseCurrency": base,
                "marginType": "NONE",
                "currencyPairs": {
                    pair: {"id": number, "price": price}
                    for number, (pair, price) in enumerate(
                        (("EURUSD", "1.1594"), ("EURGBP", "0.8547"), ("EURCHF", "0.9804")),
                        705366,
                    )
                    if base in pair
                },
                "cashFunds": {},
                "compensationCapping": 20000.0,
            }
        },
    )


def update(service: SimulatedDegiro, request: Request) -> Reply:
    """The account's state, one member per query option asked for."""
    reply: dict[str, Any] = {}
    for option in request.query:
        if option in ("intAccount", "sessionId"):
            continue
        if option == "portfolio":
            rows = [_position_row(p) for p in service.portfolio.positions]
            reply[option] = {"lastUpdated": 1, "value": rows}
        elif option == "totalPortfolio":
            reply[option] = {"lastUpdated": 1, "value": _total_portfolio(service)}
        else:
            reply[option] = {"lastUpdated": 1, "value": []}
    return Reply(200, reply)


def _position_row(position: dict[str, Any]) -> dict[str, Any]:
    attributes: list[dict[str, Any]] = [
        {"name": name, "value": value, "isAdded": True}
        for name, value in position.items()
    ]
    # DEGIRO also lists attributes that have no value.
    if "accruedInterest" not in position:
        attributes.append({"name": "accruedInterest", "isAdded": True})
    return {
        "name": "positionrow",
        "id": str(position.get("id")),
        "value": attributes,
        "isAdded": True,
    }


def _total_portfolio(service: SimulatedDegiro) -> list[dict[str, Any]]:
    cash = sum(
        p.get("value", 0)
        for p in service.portfolio.positions
        if p.get("positionType") == "CASH"
    )
    return [
        {"name": "degiroCash", "value": 0, "isAdded": True},
        {"name": "flatexCash", "value": round(cash, 2), "isAdded": True},
        {"name": "totalCash", "value": round(cash, 2), "isAdded": True},
    ]


def logout(service: SimulatedDegiro, request: Request) -> Reply:
    service._close_session(request.query["sessionId"])
    return Reply(200)
