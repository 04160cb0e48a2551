"""Every trading call of degiro_connector 2.x against the simulated service,
made as the connector's docstrings make them, raw and converted; then the
rules behind them: orders and DEGIRO's refusals, fills into the portfolio,
transactions and cash, searches, totals and favourites."""

import datetime
import json

import pytest
import requests
from degiro_connector.core.constants import urls
from degiro_connector.core.helpers import pb_handler
from degiro_connector.trading.api import API
from degiro_connector.trading.models.trading_pb2 import (
    Agenda,
    CashAccountReport,
    CompanyProfile,
    CompanyRatios,
    Credentials,
    EstimatesSummaries,
    Favourites,
    FinancialStatements,
    LatestNews,
    NewsByCompany,
    Order,
    OrdersHistory,
    PositionReport,
    ProductSearch,
    ProductsInfo,
    TopNewsPreview,
    Update,
)
from trevani.testing import simulated_degiro

ASML, APPLE = 332111, 331868
TODAY = datetime.date.today()


def date_of(kind, day):
    return kind(year=day.year, month=day.month, day=day.day)


def update_request(*options):
    request_list = Update.RequestList()
    request_list.values.extend([Update.Request(option=o, last_updated=0) for o in options])
    return request_list


def limit_order(product_id=ASML, size=2, price=900.0, action=Order.Action.BUY, **changes):
    fields = dict(action=action, order_type=Order.OrderType.LIMIT, price=price,
                  product_id=product_id, size=size, time_type=Order.TimeType.GOOD_TILL_DAY)
    fields.update(changes)
    return Order(**fields)


def to_current_paths(monkeypatch):
    """What a user does to reach the reports where DEGIRO serves them now."""
    for name in ("ORDERS_HISTORY", "CASH_ACCOUNT_REPORT", "POSITION_REPORT"):
        monkeypatch.setattr(urls, name, getattr(urls, name).replace("/reporting/", "/portfolio-reports/"))


def sign_in(service):
    api = API(Credentials(**service.credentials()))
    api.connect()
    return api


@pytest.fixture
def api(degiro_service):
    return sign_in(degiro_service)


def place(api, order=None):
    order = order or limit_order()
    checked = api.check_order(order=order, raw=True)
    placed = api.confirm_order(confirmation_id=checked["data"]["confirmationId"], order=order, raw=True)
    return placed["data"]["orderId"]


def as_dict(message):
    return pb_handler.message_to_dict(message=message)


def fetch_orders_history(api, raw=True):
    week_ago = TODAY - datetime.timedelta(days=7)
    request = OrdersHistory.Request(from_date=date_of(OrdersHistory.Request.Date, week_ago),
                                    to_date=date_of(OrdersHistory.Request.Date, TODAY))
    return api.get_orders_history(request=request, raw=raw)


def fetch_cash_report(api, raw=True):
    week_ago = TODAY - datetime.timedelta(days=7)
    request = CashAccountReport.Request(
        format=CashAccountReport.Format.CSV, country="NL", lang="en",
        from_date=date_of(CashAccountReport.Request.Date, week_ago),
        to_date=date_of(CashAccountReport.Request.Date, TODAY))
    return api.get_cash_account_report(request=request, raw=raw)


def fetch_position_report(api, raw=True):
    request = PositionReport.Request(format=PositionReport.Format.CSV, country="NL", lang="en",
                                     to_date=date_of(PositionReport.Request.Date, TODAY))
    return api.get_position_report(request=request, raw=raw)


# -- the sweep -----------------------------------------------------------------

ORDER_CALLS = ("check_order", "confirm_order", "update_order", "delete_order")


def sweep_calls():
    """name -> (call(api, service, raw), check(result, raw)); every call the
    connector offers but sign-in, sign-out and the account history."""
    def orders_history(api, service, raw):
        place(api)
        return fetch_orders_history(api, raw)

    def cash_report(api, service, raw):
        service.fill(place(api))
        return fetch_cash_report(api, raw)

    def checked(api, service, raw):
        return api.check_order(order=limit_order(), raw=raw)

    def confirmed(api, service, raw):
        order = limit_order()
        confirmation = api.check_order(order=order, raw=True)["data"]["confirmationId"]
        return api.confirm_order(confirmation_id=confirmation, order=order, raw=raw)

    def updated(api, service, raw):
        order = limit_order()
        order.id = place(api, order)
        order.price = 880.0
        return api.update_order(order=order, raw=raw)

    def data_with(name, proto_name):
        return lambda result, raw: name in result["data"] if raw else proto_name in as_dict(result)

    return {
        "get_client_details": (lambda a, s, raw: a.get_client_details(),
                               lambda r, raw: r["data"]["intAccount"] == 31041987),
        "get_account_info": (lambda a, s, raw: a.get_account_info(),
                             lambda r, raw: r["data"]["baseCurrency"] == "EUR"),
        "get_config": (lambda a, s, raw: a.get_config(),
                       lambda r, raw: r["clientId"] == 31041987 and "tradingUrl" in r),
        "get_update": (lambda a, s, raw: a.get_update(request_list=update_request(
                           Update.Option.ORDERS, Update.Option.PORTFOLIO, Update.Option.TOTALPORTFOLIO),
                           raw=raw),
                       lambda r, raw: {"orders", "portfolio", "totalPortfolio"} <= set(r) if raw
                       else {"orders", "portfolio", "total_portfolio"} <= set(as_dict(r))),
        "get_products_info": (lambda a, s, raw: a.get_products_info(
                                  request=ProductsInfo.Request(products=[ASML]), raw=raw),
                              lambda r, raw: (r["data"] if raw else as_dict(r)["values"])[str(ASML)][
                                  "isin"] == "NL0010273215"),
        "get_products_config": (lambda a, s, raw: a.get_products_config(raw=raw),
                                lambda r, raw: "exchanges" in (r if raw else as_dict(r)["values"])),
        "product_search": (lambda a, s, raw: a.product_search(
                               request=ProductSearch.RequestLookup(search_text="APPLE", limit=10, offset=0),
                               raw=raw),
                           lambda r, raw: [p["symbol"] for p in (r if raw else as_dict(r))["products"]]
                           == ["AAPL"]),
        "check_order": (checked, data_with("confirmationId", "confirmation_id")),
        "confirm_order": (confirmed, data_with("orderId", "order_id")),
        "update_order": (updated, lambda r, raw: r is True),
        "delete_order": (lambda a, s, raw: a.delete_order(order_id=place(a)), lambda r, raw: r is True),
        "get_orders_history": (orders_history,
                               lambda r, raw: [(h["type"], h["productId"]) for h in (
                                   r["data"] if raw else as_dict(r)["values"])] == [("CREATE", ASML)]),
        "get_cash_account_report": (cash_report,
                                    lambda r, raw: (r if raw else r.content).startswith("Date,Time,")
                                    and len((r if raw else r.content).splitlines()) == 3),
        "get_position_report": (lambda a, s, raw: fetch_position_report(a, raw),
                                lambda r, raw: (r if raw else r.content).startswith("Product,Symbol/ISIN,")
                                and len((r if raw else r.content).splitlines()) > 30),
        "get_company_profile": (lambda a, s, raw: a.get_company_profile(product_isin="NL0010273215", raw=raw),
                                lambda r, raw: (r["data"] if raw else as_dict(r)["values"])["isin"]
                                == "NL0010273215"),
        "get_company_ratios": (lambda a, s, raw: a.get_company_ratios(product_isin="NL0010273215", raw=raw),
                               lambda r, raw: "currentRatios" in (r["data"] if raw else as_dict(r)["values"])),
        "get_estimates_summaries": (lambda a, s, raw: a.get_estimates_summaries(
                                        product_isin="NL0010273215", raw=raw), data_with("annual", "annual")),
        "get_financial_statements": (lambda a, s, raw: a.get_financial_statements(
                                         product_isin="US0378331005", raw=raw),
                                     lambda r, raw: (r["data"] if raw else as_dict(r)["values"])[
                                         "currency"] == "USD"),
        "get_agenda": (lambda a, s, raw: a.get_agenda(request=Agenda.Request(
                           calendar_type=Agenda.CalendarType.DIVIDEND_CALENDAR, offset=0, limit=25),
                           raw=raw),
                       lambda r, raw: len((r if raw else as_dict(r))["items"]) == 2),
        "get_latest_news": (lambda a, s, raw: a.get_latest_news(
                                request=LatestNews.Request(offset=0, languages="en,fr", limit=20), raw=raw),
                            lambda r, raw: len((r["data"] if raw else as_dict(r))["items"]) == 2),
        "get_news_by_company": (lambda a, s, raw: a.get_news_by_company(
                                    request=NewsByCompany.Request(isin="NL0010273215", limit=10, offset=0,
                                                                  languages="en,fr"), raw=raw),
                                lambda r, raw: len((r["data"] if raw else as_dict(r))["items"]) == 1),
        "get_top_news_preview": (lambda a, s, raw: a.get_top_news_preview(raw=raw), data_with("items", "items")),
        "get_favourites_list": (lambda a, s, raw: a.get_favourites_list(raw=raw),
                                lambda r, raw: r["data"][0]["isDefault"] if raw
                                else as_dict(r)["values"][0]["is_default"]),
        "create_favourite_list": (lambda a, s, raw: a.create_favourite_list(name="Watch"),
                                  lambda r, raw: isinstance(r, int) and r > 0),
    }


SWEEP = sweep_calls()
# These six change favourite lists or come without a raw form: checked below.
NO_RAW = {"get_client_details", "get_account_info", "get_config", "create_favourite_list",
          "delete_order", "update_order"}


@pytest.mark.parametrize(
    "name, raw",
    [(name, raw) for name in SWEEP for raw in ((True,) if name in NO_RAW else (True, False))],
)
def test_every_call_gets_a_degiro_shaped_reply(api, degiro_service, monkeypatch, name, raw):
    to_current_paths(monkeypatch)
    call, check = SWEEP[name]
    result = call(api, degiro_service, raw)
    assert result is not None, [(r.endpoint, r.status) for r in degiro_service.received]
    shaped = check(result, raw)  # the reply itself stays out of the report: it holds the session id
    assert shaped, name
    assert all(r.status == 200 for r in degiro_service.received), [
        (r.endpoint, r.status) for r in degiro_service.received]


def test_the_sweep_covers_every_call_of_the_connector():
    from degiro_connector.trading.api import API as TradingAPI

    others = {"connect", "logout", "get_transactions_history", "get_account_overview",
              "delete_favourite_list", "delete_favourite_list_product", "put_favourite_list_product",
              "update_favourite_list"}
    assert set(TradingAPI.build_action_list()) == set(SWEEP) | others
    assert len(TradingAPI.build_action_list()) == 32


def test_favourite_lists_change_as_asked(api):
    new = api.create_favourite_list(name="Chips")
    # The connector answers None to these four whatever happens: the state tells.
    api.put_favourite_list_product(id=new, product_id=ASML)
    api.put_favourite_list_product(id=new, product_id=1131582)
    api.delete_favourite_list_product(id=new, product_id=ASML)
    api.update_favourite_list(id=new, name="Semiconductors")
    lists = as_dict(api.get_favourites_list())["values"]
    assert [(f["name"], f.get("product_ids")) for f in lists[1:]] == [("Semiconductors", [1131582])]
    api.delete_favourite_list(id=new)
    assert len(api.get_favourites_list(raw=True)["data"]) == 1


def test_favourite_list_refusals(api, degiro_service):
    default = api.get_favourites_list(raw=True)["data"][0]["id"]
    assert api.create_favourite_list(name="") is None
    api.delete_favourite_list(id=default)
    api.update_favourite_list(id=987, name="x")
    statuses = [r.status for r in degiro_service.received[-3:]]
    assert statuses == [400, 400, 404]
    assert len(api.get_favourites_list(raw=True)["data"]) == 1


def test_old_report_paths_answer_502_and_the_current_ones_answer(api, degiro_service, monkeypatch):
    assert fetch_orders_history(api) is None
    old = degiro_service.received[-1]
    assert (old.path, old.status) == ("/reporting/secure/v4/order-history", 502)
    for fetch in (fetch_cash_report, fetch_position_report):
        assert fetch(api) is None
        assert degiro_service.received[-1].status == 502
    to_current_paths(monkeypatch)
    assert fetch_orders_history(api) == {"data": []}
    assert degiro_service.received[-1].path == "/portfolio-reports/secure/v4/order-history"


# -- orders ---------------------------------------------------------------------


def open_orders(api):
    update = api.get_update(request_list=update_request(Update.Option.ORDERS))
    return {o.id: o for o in update.orders.values}


def test_an_order_lives_from_check_to_deletion(api, degiro_service, monkeypatch):
    order = limit_order(size=3, price=901.5)
    checked = api.check_order(order=order)
    assert checked.confirmation_id and checked.free_space_new < 1751
    assert [f["amount"] for f in as_dict(checked)["transaction_fees"]] == [2.0]

    placed = api.confirm_order(confirmation_id=checked.confirmation_id, order=order)
    assert order.id == placed.order_id  # the connector copies it into the order
    shown = open_orders(api)[placed.order_id]
    assert (shown.product_id, shown.size, shown.price, shown.action) == (ASML, 3.0, 901.5, Order.Action.BUY)
    assert (shown.order_type, shown.time_type, shown.currency) == (
        Order.OrderType.LIMIT, Order.TimeType.GOOD_TILL_DAY, "EUR")

    order.price, order.size = 899.0, 4
    assert api.update_order(order=order) is True
    shown = open_orders(api)[placed.order_id]
    assert (shown.size, shown.price) == (4.0, 899.0)

    assert api.delete_order(order_id=placed.order_id) is True
    assert open_orders(api) == {}
    past = api.get_update(request_list=update_request(Update.Option.HISTORICALORDERS), raw=True)
    assert [o["id"] for o in past["historicalOrders"]["value"]] == [placed.order_id]

    to_current_paths(monkeypatch)
    history = fetch_orders_history(api)["data"]
    assert [(h["type"], h["price"], h["isActive"]) for h in history] == [
        ("CREATE", 901.5, True), ("MODIFY", 899.0, True), ("DELETE", 899.0, False)]


def test_a_confirmation_serves_once_and_only_its_order(api, degiro_service):
    order = limit_order()
    confirmation = api.check_order(order=order).confirmation_id
    other = limit_order(size=5)
    refused = api.confirm_order(confirmation_id=confirmation, order=other, raw=True)
    assert refused == {"errors": [{"text": "The confirmation has expired. Check the order again."}]}
    assert api.confirm_order(confirmation_id=confirmation, order=order) is not None
    assert api.confirm_order(confirmation_id=confirmation, order=order) is None
    assert len(open_orders(api)) == 1


REFUSALS = {
    "zero size": (limit_order(size=0), "The size of the order is not valid."),
    "part of a share": (limit_order(size=1.5), "The size of the order is not valid."),
    "unknown product": (limit_order(product_id=999999), "The product is not available."),
    "limit without price": (limit_order(price=0), "The limit price is not valid."),
    "stop loss without stop": (Order(action=Order.Action.SELL, order_type=Order.OrderType.STOP_LOSS,
                                     product_id=ASML, size=1, time_type=Order.TimeType.GOOD_TILL_CANCELED),
                               "The stop price is not valid."),
}


@pytest.mark.parametrize("order, text", REFUSALS.values(), ids=REFUSALS.keys())
def test_degiro_refuses_bad_orders(api, degiro_service, order, text):
    assert api.check_order(order=order) is None
    assert degiro_service.received[-1].status == 400
    # The connector hands DEGIRO's error over only from a confirmation.
    assert api.confirm_order(confirmation_id="x", order=order, raw=True) == {"errors": [{"text": text}]}
    assert open_orders(api) == {}


def test_changes_to_unknown_orders_are_refused(api, degiro_service):
    order = limit_order()
    order.id = "3a4b0e8c-0000-0000-0000-000000000000"
    assert api.update_order(order=order, raw=True) == {
        "errors": [{"text": "The order does not exist or has already been executed."}]}
    assert api.delete_order(order_id=order.id) is None
    assert degiro_service.received[-1].status == 400


@pytest.mark.parametrize("closed", [True, [200], [663]])
def test_a_closed_market_refuses_market_orders_only(monkeypatch, closed):
    with simulated_degiro(market_closed=closed) as service:
        api = sign_in(service)
        market = Order(action=Order.Action.BUY, order_type=Order.OrderType.MARKET, product_id=ASML,
                       size=1, time_type=Order.TimeType.GOOD_TILL_DAY)
        result = api.check_order(order=market, raw=True)
        limit = api.check_order(order=limit_order(), raw=True)
    asml_closed = closed is True or 200 in closed
    assert (result is None) == asml_closed
    assert limit is not None
    if asml_closed:
        assert service.received[-2].status == 400


# -- fills ----------------------------------------------------------------------


def rows_by_id(service):
    """The rows by id; of a product held twice, the first row (the one fills change)."""
    rows = {}
    for position in service.portfolio.positions:
        rows.setdefault(position["id"], position)
    return rows


TRANSACTION_FIELDS = [
    "id", "productId", "date", "buysell", "price", "quantity", "total", "orderTypeId",
    "counterParty", "transfered", "fxRate", "nettFxRate", "grossFxRate", "autoFxFeeInBaseCurrency",
    "totalInBaseCurrency", "feeInBaseCurrency", "totalFeesInBaseCurrency", "totalPlusFeeInBaseCurrency",
    "totalPlusAllFeesInBaseCurrency", "transactionTypeId", "tradingVenue", "executingEntityId",
]


def test_a_fill_moves_the_position_the_cash_and_the_history(api, degiro_service, monkeypatch):
    before = {k: dict(v) for k, v in rows_by_id(degiro_service).items()}
    order_id = place(api, limit_order(size=2, price=900.0))
    transaction = degiro_service.fill(order_id)

    assert list(transaction) == TRANSACTION_FIELDS
    assert (transaction["quantity"], transaction["price"], transaction["total"]) == (2, 900.0, -1800.0)
    assert transaction["totalPlusAllFeesInBaseCurrency"] == -1802.0
    after = rows_by_id(degiro_service)
    assert after[str(ASML)]["size"] == before[str(ASML)]["size"] + 2
    assert after["FLATEX_EUR"]["size"] == round(before["FLATEX_EUR"]["size"] - 1802.0, 2)
    assert after["EUR"] == before["EUR"]  # DEGIRO's own cash stays
    assert open_orders(api) == {}

    kinds = [(m["description"], m["change"]) for m in degiro_service.cash_movements]
    assert kinds == [("Buy 2 ASML Holding NV@900 EUR (NL0010273215)", -1800.0),
                     ("DEGIRO Transaction and/or third party fees", -2.0)]
    assert degiro_service.cash_movements[-1]["balance"]["flatexCash"] == after["FLATEX_EUR"]["value"]

    # The connector sees the same: portfolio, totals and the CSV report.
    update = as_dict(api.get_update(request_list=update_request(
        Update.Option.PORTFOLIO, Update.Option.TOTALPORTFOLIO)))
    totals = update["total_portfolio"]["values"]
    assert totals["flatexCash"] == after["FLATEX_EUR"]["value"]
    to_current_paths(monkeypatch)
    report = fetch_cash_report(api)
    lines = report.splitlines()
    assert len(lines) == 3 and lines[1].endswith(order_id) and "-2.00" in lines[1]


def test_a_foreign_fill_of_a_new_product_converts_and_charges_the_exchange(api, degiro_service):
    # A USD stock the account does not hold.
    degiro_service.portfolio.products["900100"] = dict(
        degiro_service.portfolio.products[str(APPLE)], id="900100", name="Simulated Corp",
        isin="US0000000100")
    order_id = place(api, limit_order(product_id=900100, size=10, price=100.0))
    transaction = degiro_service.fill(order_id, price=98.0)
    row = rows_by_id(degiro_service)["900100"]
    assert (row["size"], row["breakEvenPrice"]) == (10, 98.0)
    assert transaction["totalInBaseCurrency"] == round(-980 * 0.8625, 2)
    assert transaction["autoFxFeeInBaseCurrency"] == -round(980 * 0.8625 * 0.0025, 2)
    # As DEGIRO books it (en-1-account.csv): the trade, its fee, AutoFX's base
    # leg with the AutoFX fee inside and no rate, the foreign leg with the rate.
    base_leg = round(transaction["totalInBaseCurrency"] + transaction["autoFxFeeInBaseCurrency"], 2)
    kinds = [(m["description"], m["currency"], m["change"], m.get("exchangeRate"))
             for m in degiro_service.cash_movements]
    assert kinds == [("Buy 10 Simulated Corp@98 USD (US0000000100)", "USD", -980.0, None),
                     ("DEGIRO Transaction and/or third party fees", "EUR", -2.0, None),
                     ("FX Debit", "EUR", base_leg, None),
                     ("FX Credit", "USD", 980.0, round(980.0 / -base_leg, 4))]
    assert {m["orderId"] for m in degiro_service.cash_movements} == {order_id}
    # The account's dollars (the portfolio's, untouched by AutoFX) dip and come back.
    dollars = sum(p["size"] for p in degiro_service.portfolio.positions
                  if p.get("positionType") == "CASH" and str(p["id"]).endswith("USD"))
    assert [m["balance"]["total"] for m in degiro_service.cash_movements if m["currency"] == "USD"] == [
        round(dollars - 980.0, 2), dollars]
    # plBase stays DEGIRO's identity.
    assert row["plBase"]["EUR"] == pytest.approx(
        row["realizedProductPl"] + row["realizedFxPl"] - row["size"] * row["breakEvenPrice"] * row["averageFxRate"])


def test_selling_all_closes_the_row_and_realises_the_profit(degiro_service, api):
    held = dict(rows_by_id(degiro_service)[str(ASML)])
    size, break_even = held["size"], held["breakEvenPrice"]
    order_id = place(api, limit_order(size=size, price=1000.0, action=Order.Action.SELL))
    transaction = degiro_service.fill(order_id)
    row = rows_by_id(degiro_service)[str(ASML)]
    assert (row["size"], row["value"], transaction["quantity"]) == (0, 0.0, -size)
    gained = size * (1000.0 - break_even) - 2.0
    assert row["realizedProductPl"] == pytest.approx(held["realizedProductPl"] + gained)
    with pytest.raises(KeyError):
        degiro_service.fill(order_id)


def test_an_account_with_cash_at_degiro_only_pays_from_it(monkeypatch):
    positions = [{"id": str(ASML), "size": 1}, {"id": "EUR", "size": 5000}]
    with simulated_degiro(positions=positions) as service:
        api = sign_in(service)
        service.fill(place(api, limit_order(size=1, price=900.0)))
        cash = {p["id"]: p["size"] for p in service.portfolio.positions if p["positionType"] == "CASH"}
        totals = api.get_update(request_list=update_request(Update.Option.TOTALPORTFOLIO), raw=True)
    assert cash == {"EUR": 4098.0}
    values = {t["name"]: t.get("value") for t in totals["totalPortfolio"]["value"]}
    assert (values["degiroCash"], values["flatexCash"], values["totalCash"]) == (4098.0, 0.0, 4098.0)


# -- searches ---------------------------------------------------------------------

SEARCHES = {
    "lookup by name": (ProductSearch.RequestLookup(search_text="asml", limit=10), None),
    "lookup by ISIN, one type": (ProductSearch.RequestLookup(search_text="NL0010273215", product_type_id=8),
                                 ["19931630"]),
    "stocks of NYSE": (ProductSearch.RequestStocks(exchange_id=676, limit=20), None),
    "etfs": (ProductSearch.RequestETFs(limit=10), ["4586985"]),
    "bonds": (ProductSearch.RequestBonds(limit=10), ["18153422"]),
    "funds": (ProductSearch.RequestFunds(limit=10), ["4629416"]),
    "futures on the AEX": (ProductSearch.RequestFutures(underlying_isin="NL0000000107", limit=10),
                           ["19931541"]),
    "options on ASML": (ProductSearch.RequestOptions(underlying_isin="NL0010273215", limit=10),
                        ["19931630"]),
    "leverageds": (ProductSearch.RequestLeverageds(search_text="turbo", limit=10), ["27815662"]),
    "warrants": (ProductSearch.RequestWarrants(limit=10), ["28400128"]),
}


@pytest.mark.parametrize("request_, ids", SEARCHES.values(), ids=SEARCHES.keys())
def test_searches_filter_by_kind_and_query(api, degiro_service, request_, ids):
    found = api.product_search(request=request_, raw=True)
    got = [p["id"] for p in found["products"]]
    if ids is None:  # computed from the sample
        products = degiro_service.portfolio.products.values()
        if isinstance(request_, ProductSearch.RequestLookup):
            ids = [p["id"] for p in products if "asml" in (p["name"] + p.get("symbol", "")).lower()]
        else:
            ids = [p["id"] for p in products if p["exchangeId"] == "676" and p["productTypeId"] == 1]
        assert len(ids) >= 3
    assert got == ids
    assert all(set(p) >= {"id", "isin", "name", "productTypeId", "closePrice", "vwdId"} for p in found["products"])


def test_search_pages_sorts_counts_and_finds_users_products(monkeypatch):
    own = [{"id": "1", "isin": "DE0007164600", "symbol": "SAP", "name": "SAP SE", "currency": "EUR",
            "exchangeId": "194", "closePrice": 170.0, "productTypeId": 1},
           {"id": "2", "isin": "IE00B4L5Y983", "symbol": "IWDA", "name": "iShares Core MSCI World",
            "currency": "EUR", "exchangeId": "200", "closePrice": 90.0, "productTypeId": 131}]
    with simulated_degiro(products=own, positions=[]) as service:
        api = sign_in(service)
        countries = api.get_products_config(raw=True)["countries"]
        de = next(c["id"] for c in countries if c["name"] == "DE")
        stocks = api.product_search(request=ProductSearch.RequestStocks(
            stock_country_id=de, require_total=True, limit=5), raw=True)
        page = api.product_search(request=ProductSearch.RequestLookup(
            search_text="s", offset=1, limit=1), raw=True)
        etfs = api.product_search(request=ProductSearch.RequestETFs(
            sort_columns="name", sort_types="desc", require_total=True), raw=False)
    assert stocks == {"offset": 0, "products": [own[0]], "total": 1}
    assert page == {"offset": 1, "products": [own[1]]}
    assert (etfs.total, [p["id"] for p in etfs.products]) == (1, ["2"])


# -- the account's figures ---------------------------------------------------------

TOTAL_NAMES = [
    "degiroCash", "flatexCash", "totalCash", "totalDepositWithdrawal", "todayDepositWithdrawal",
    "cashFundCompensationCurrency", "cashFundCompensation", "cashFundCompensationWithdrawn",
    "cashFundCompensationPending", "todayNonProductFees", "totalNonProductFees", "freeSpaceNew",
    "reportMargin", "reportCreationTime", "reportPortfValue", "reportCashBal", "reportNetliq",
    "reportOverallMargin", "reportTotalLongVal", "reportDeficit", "marginCallStatus", "marginCallDeadline",
]


def test_totals_keep_degiro_and_flatex_cash_apart(api, degiro_service):
    reply = api.get_update(request_list=update_request(Update.Option.TOTALPORTFOLIO), raw=True)
    rows = reply["totalPortfolio"]["value"]
    assert [r["name"] for r in rows] == TOTAL_NAMES
    totals = {r["name"]: r.get("value") for r in rows}
    cash = {p["id"]: p["value"] for p in degiro_service.portfolio.positions if p["positionType"] == "CASH"}
    assert totals["degiroCash"] == round(cash["EUR"] + cash["USD"], 2) > 0
    assert totals["flatexCash"] == round(cash["FLATEX_EUR"] + cash["FLATEX_USD"], 2)
    assert totals["totalCash"] == round(sum(cash.values()), 2)
    assert totals["freeSpaceNew"] == {"EUR": totals["totalCash"]}
    products = sum(p["value"] for p in degiro_service.portfolio.positions if p["positionType"] == "PRODUCT")
    assert totals["reportNetliq"] == round(products + totals["totalCash"], 2)
    assert "marginCallDeadline" not in totals or totals["marginCallDeadline"] is None
    converted = as_dict(api.get_update(request_list=update_request(Update.Option.TOTALPORTFOLIO)))
    assert len(converted["total_portfolio"]["values"]) == 21  # the deadline has no value


def test_client_details_and_account_info_are_complete(api):
    details = api.get_client_details()["data"]
    assert {"loggedInPersonId", "firstContact", "address", "cellphoneNumber", "bankAccount",
            "flatexBankAccount", "memberCode"} <= set(details)
    pairs = api.get_account_info()["data"]["currencyPairs"]
    for currency in ("USD", "GBP", "CHF", "CAD", "DKK", "HKD", "SEK"):
        assert float(pairs["EUR" + currency]["price"]) > 0, currency
    assert pairs["EURUSD"]["price"] == "1.1594"


def test_update_answers_the_options_it_knows_only(api, degiro_service):
    session = api.connection_storage.session_id
    reply = requests.get(
        f"{degiro_service.base_url}/trading/secure/v5/update/{degiro_service.int_account};jsessionid={session}",
        params={"portfolio": 0, "nonsense": 0, "intAccount": degiro_service.int_account, "sessionId": session},
        timeout=10,
    ).json()
    assert set(reply) == {"portfolio"}


def test_config_needs_the_session_cookie(api, degiro_service):
    same = api.get_config()["sessionId"] == api.connection_storage.session_id
    assert same
    reply = requests.get(degiro_service.base_url + "/login/secure/config", timeout=10)
    assert reply.status_code == 401
    assert json.loads(reply.text) == {"errors": [{"text": "unauthorized"}]}


def test_company_data_of_an_unknown_isin_is_not_found(api, degiro_service):
    assert api.get_company_profile(product_isin="XX0000000000") is None
    assert degiro_service.received[-1].status == 404
