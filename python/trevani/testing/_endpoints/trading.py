"""Trading: the account's state (update), the client details, the account
information, the web configuration and the sign-out."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from trevani.testing._messages import Reply, Request, error
from trevani.testing._portfolio import rate
from trevani.testing._sample_data import CURRENCY_PAIR_IDS

if TYPE_CHECKING:
    from trevani.testing._service import SimulatedDegiro

__all__ = [
    "ACCOUNT_INFO_PATH",
    "CLIENT_DETAILS_PATH",
    "CONFIG_PATH",
    "LOGOUT_PATH",
    "UPDATE_OPTIONS",
    "UPDATE_PATH",
    "account_info",
    "client_details",
    "config",
    "logout",
    "update",
]

CONFIG_PATH = "/login/secure/config"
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
                "loggedInPersonId": service.int_account + 1000,
                "firstContact": {
                    "firstName": "Simulated",
                    "lastName": "Client",
                    "displayName": "Simulated Client",
                    "nationality": "NL",
                    "gender": "UNKNOWN",
                    "dateOfBirth": "1987-04-10",
                    "placeOfBirth": "Amsterdam",
                    "countryOfBirth": "NL",
                },
                "address": {
                    "streetAddress": "Voorbeeldstraat",
                    "streetAddressNumber": "1",
                    "zip": "1011 AB",
                    "city": "Amsterdam",
                    "country": "NL",
                },
                "cellphoneNumber": "+31 6 00000000",
                "bankAccount": {
                    "bankAccountId": 2_000_001,
                    "bic": "TESTNL2A",
                    "iban": "NL00TEST0000000000",
                    "status": "VERIFIED",
                },
                "flatexBankAccount": {"bic": "BIWBDE33XXX", "iban": "DE00000000000000000000"},
                "memberCode": "FLATEX",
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
                # Every currency the service knows, priced in the base currency.
                "currencyPairs": {
                    base + currency: {"id": pair_id, "price": f"{rate(base, currency):.4f}"}
                    for currency, pair_id in CURRENCY_PAIR_IDS.items()
                    if currency != base
                },
                "cashFunds": {},
                "compensationCapping": 20000.0,
            }
        },
    )


def config(service: SimulatedDegiro, request: Request) -> Reply:
    """The web configuration: where each group of endpoints lives (here),
    the session it was asked with and the client id."""
    base = service.base_url
    return Reply(
        200,
        {
            "data": {
                "tradingUrl": base + "/trading/secure/",
                "paUrl": base + "/pa/secure/",
                "reportingUrl": base + "/portfolio-reports/secure/",
                "paymentServiceUrl": base + "/payments/",
                "productSearchUrl": base + "/product_search/secure/",
                "dictionaryUrl": base + "/productsearch/secure/v1/config/dictionary",
                "productTypesUrl": base + "/product_search/config/productTypes/",
                "companiesServiceUrl": base + "/dgtbxdsservice/",
                "i18nUrl": base + "/i18n/",
                "vwdQuotecastServiceUrl": base + "/vwd-quotecast-service/",
                "vwdNewsUrl": base + "/news-feed/api/",
                "vwdGossipsUrl": base + "/news-feed/api/",
                "taskManagerUrl": base + "/taskmanager/",
                "refinitivNewsUrl": base + "/dgtbxdsservice/newsfeed/v2",
                "refinitivAgendaUrl": base + "/dgtbxdsservice/agenda/v2",
                "refinitivCompanyProfileUrl": base + "/dgtbxdsservice/company-profile/v2",
                "refinitivCompanyRatiosUrl": base + "/dgtbxdsservice/company-ratios",
                "refinitivFinancialStatementsUrl": base + "/dgtbxdsservice/financial-statements",
                "refinitivEstimatesUrl": base + "/dgtbxdsservice/estimates-summaries",
                "refinitivClipsUrl": base + "/refinitiv-insider-proxy/secure/",
                "landingPath": "/trader/",
                "betaLandingPath": "/beta-trader/",
                "mobileLandingPath": "/trader/",
                "loginUrl": base + "/login/nl",
                "sessionId": request.cookies["JSESSIONID"],
                "clientId": service.int_account,
            }
        },
    )


# The members of the update, by query name, in DEGIRO's reply order.
UPDATE_OPTIONS = (
    "alerts",
    "cashFunds",
    "historicalOrders",
    "orders",
    "portfolio",
    "totalPortfolio",
    "transactions",
)


def update(service: SimulatedDegiro, request: Request) -> Reply:
    """The account's state, one member per query option asked for; other
    query names are ignored, as DEGIRO ignores them."""
    reply: dict[str, Any] = {}
    with service._lock:
        for option in UPDATE_OPTIONS:
            if option not in request.query:
                continue
            value: Any
            if option == "portfolio":
                value = [_position_row(p) for p in service.portfolio.positions]
            elif option == "totalPortfolio":
                value = _total_portfolio(service)
            elif option == "orders":
                value = [_order_row(o.id, o.attributes()) for o in service.orders.open.values()]
            elif option == "historicalOrders":
                value = [_order_row(o.id, o.attributes()) for o in service.orders.done]
            else:
                value = []
            reply[option] = {"lastUpdated": 1, "name": option, "value": value, "isAdded": True}
    return Reply(200, reply)


def _order_row(order_id: str, attributes: list[dict[str, Any]]) -> dict[str, Any]:
    return {"name": "order", "id": order_id, "value": attributes, "isAdded": True}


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
    """DEGIRO's 22 totals. Cash rows with a "FLATEX_" id are held at the
    partner bank (flatexCash), the others at DEGIRO (degiroCash); amounts
    are in the base currency."""
    portfolio = service.portfolio
    base = portfolio.base_currency
    degiro_cash = flatex_cash = products = long_value = 0.0
    for position in portfolio.positions:
        value = float(position.get("value", 0))
        if position.get("positionType") == "CASH":
            if str(position.get("id", "")).startswith("FLATEX_"):
                flatex_cash += value
            else:
                degiro_cash += value
        else:
            products += value
            long_value += max(value, 0.0)
    cash = round(degiro_cash + flatex_cash, 2)
    net = round(products + cash, 2)
    free_space = round(max(cash, 0.0), 2)
    totals: list[tuple[str, Any]] = [
        ("degiroCash", round(degiro_cash, 2)),
        ("flatexCash", round(flatex_cash, 2)),
        ("totalCash", cash),
        ("totalDepositWithdrawal", portfolio.total_deposit_withdrawal),
        ("todayDepositWithdrawal", 0),
        ("cashFundCompensationCurrency", base),
        ("cashFundCompensation", 0),
        ("cashFundCompensationWithdrawn", 0),
        ("cashFundCompensationPending", 0),
        ("todayNonProductFees", 0),
        ("totalNonProductFees", portfolio.total_non_product_fees),
        ("freeSpaceNew", {base: free_space}),
        ("reportMargin", free_space),
        ("reportCreationTime", service.clock().strftime("%H:%M:%S")),
        ("reportPortfValue", round(products, 2)),
        ("reportCashBal", cash),
        ("reportNetliq", net),
        ("reportOverallMargin", round(net - free_space, 2)),
        ("reportTotalLongVal", round(long_value, 2)),
        ("reportDeficit", round(max(-cash, 0.0), 2)),
        ("marginCallStatus", "NO_MARGIN_CALL"),
    ]
    rows: list[dict[str, Any]] = [
        {"name": name, "value": value, "isAdded": True} for name, value in totals
    ]
    # DEGIRO lists the deadline without a value while there is no margin call.
    rows.append({"name": "marginCallDeadline", "isAdded": True})
    return rows


def logout(service: SimulatedDegiro, request: Request) -> Reply:
    service._close_session(request.query["sessionId"])
    return Reply(200)
