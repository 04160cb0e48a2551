"""The stand-in refuses a history row it could not serve when the row is
given, naming the row and the field; and a reply it cannot serialise is
answered with a whole HTTP 500, never half a reply or a server thread's
traceback."""

import datetime as dt
import threading
from decimal import Decimal

import pytest
import requests

from trevani import history
from trevani.orlamo import BrokerDeGiro
from trevani.testing import simulated_degiro

WHEN = "2024-03-01T10:00:00+01:00"
BALANCE = {"unsettledCash": 0.0, "flatexCash": 0.0, "cashFund": 0.0, "total": 0.0}
# Rows as a test would write them, sparse as DEGIRO's own often are.
TRADE = {"id": 77, "productId": 332111, "date": WHEN, "buysell": "S", "price": 950.0, "quantity": -1,
         "total": 950.0, "fxRate": 1.0, "totalInBaseCurrency": 950.0, "transactionTypeId": 0}
MOVEMENT = {"id": 88, "date": WHEN, "valueDate": WHEN, "description": "Dividendbelasting", "currency": "EUR",
            "change": -1.5, "productId": 332111, "type": "CASH_TRANSACTION", "balance": BALANCE}


def changed(row, **fields):
    row = {**row, **fields}
    return {key: value for key, value in row.items() if value is not ...}


@pytest.mark.parametrize("kind, rows, message", [
    ("transactions", [TRADE, changed(TRADE, date=...)], "transactions[1] field 'date' is missing"),
    ("transactions", [changed(TRADE, id=...)], "transactions[0] field 'id' is missing"),
    ("transactions", [changed(TRADE, date=dt.datetime(2024, 3, 1, 10))],
     "transactions[0] field 'date' must be ISO 8601 text, not datetime"),
    ("transactions", [changed(TRADE, date="01/03/2024")], "transactions[0] field 'date' must be ISO 8601 text"),
    ("transactions", [changed(TRADE, price=Decimal("950.0"))],
     "transactions[0] field 'price' must be a number, not Decimal"),
    ("transactions", [changed(TRADE, quantity=True)], "transactions[0] field 'quantity' must be a number, not bool"),
    ("transactions", [changed(TRADE, total=float("nan"))], "transactions[0] field 'total' must be a finite number"),
    ("transactions", [changed(TRADE, note={"paid": Decimal(1)})], "transactions[0] field 'note' ['paid'] must be JSON"),
    ("transactions", ["not a row"], "transactions[0] must be a mapping, not str"),
    ("cash_movements", [MOVEMENT, MOVEMENT, changed(MOVEMENT, valueDate=dt.date(2024, 3, 1))],
     "cash_movements[2] field 'valueDate' must be ISO 8601 text, not date"),
    ("cash_movements", [changed(MOVEMENT, change=Decimal("-1.5"))],
     "cash_movements[0] field 'change' must be a number, not Decimal"),
    ("cash_movements", [changed(MOVEMENT, balance={**BALANCE, "total": None})],
     "cash_movements[0] field 'balance' ['total'] must be a number, not NoneType"),
    ("cash_movements", [changed(MOVEMENT, description=None)],
     "cash_movements[0] field 'description' must be text, not NoneType"),
])
def test_a_row_that_cannot_be_served_is_refused_when_given(kind, rows, message):
    with pytest.raises(ValueError) as info:
        with simulated_degiro(**{kind: rows}):
            pytest.fail("the service started")
    assert str(info.value).startswith(message)


def test_rows_that_can_be_served_are_served_as_given():
    extra = changed(TRADE, id=78, note={"tags": ["mine", 1, None]})
    with simulated_degiro(transactions=[TRADE, extra], cash_movements=[MOVEMENT]) as service:
        assert service.transactions == [TRADE, extra] and service.cash_movements == [MOVEMENT]


def test_a_reply_that_cannot_be_serialised_is_a_whole_http_500(monkeypatch):
    crashes = []
    monkeypatch.setattr(threading, "excepthook", crashes.append)
    with simulated_degiro() as service:
        broker = BrokerDeGiro()
        broker.authenticate_with_username_password(**service.credentials())
        api = broker.trading_api
        # Past the checks: a row put straight into the ledger.
        service.transactions = [changed(TRADE, price=Decimal("950.0"))]
        reply = requests.get(service.base_url + history.TRANSACTIONS_PATH, timeout=10, params={
            "intAccount": str(api.credentials.int_account), "sessionId": api.connection_storage.session_id,
            "fromDate": "01/01/2024", "toDate": "31/12/2024"})
        assert reply.status_code == 500 and reply.json() == {"errors": [{"text": "internal error"}]}
        # The service still answers.
        service.transactions = [TRADE]
        reply = requests.get(reply.url, timeout=10)
        assert reply.status_code == 200 and reply.json()["data"][0]["id"] == 77
    assert crashes == []
