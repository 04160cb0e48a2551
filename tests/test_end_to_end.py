"""Sign in, read the holdings and sign out through trevani.broker, with the
real degiro_connector talking to the simulated DEGIRO service."""

import gc
import json
import traceback

import pytest
from trevani.testing import expected_holdings, expected_holdings_json

from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.orlamo import BrokerDeGiro
from trevani.utils import get_exchange_mic_to_suffix_dict

USERNAME_PASSWORD = AuthenticationMethods.USERNAME_PASSWORD

# What the service sees for each way of signing in, then one holdings read
# and one sign-out.
READ_HOLDINGS = ["update", "products_info", "products_config", "logout"]
REQUESTS = {
    True: ["login"] + READ_HOLDINGS,
    # Without an account number: a first session only reads the client
    # details and is closed, then a second one signs in with the number.
    False: ["login", "client_details", "logout", "login"] + READ_HOLDINGS,
}


def live_brokers():
    return sum(1 for obj in gc.get_objects() if type(obj) is BrokerDeGiro)


@pytest.mark.parametrize("with_int_account", [True, False], ids=["int-account", "fetched"])
def test_sign_in_read_holdings_sign_out(degiro_service, with_int_account):
    credentials = degiro_service.credentials(with_int_account)
    keep = dict(credentials)

    broker = authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **credentials)
    assert type(broker) is BrokerDeGiro
    assert broker.int_account == degiro_service.int_account
    assert len(degiro_service.open_sessions) == 1

    holdings = broker.get_current_stock_holdings()
    assert logout(broker, USERNAME_PASSWORD) is None

    suffixes = get_exchange_mic_to_suffix_dict()
    expected = expected_holdings(degiro_service.portfolio, suffixes)
    assert isinstance(holdings, str)
    assert json.loads(holdings) == expected
    assert holdings == expected_holdings_json(degiro_service.portfolio, suffixes)
    assert credentials == keep

    received = degiro_service.received
    assert [request.endpoint for request in received] == REQUESTS[with_int_account]
    assert all(request.status == 200 for request in received)
    assert degiro_service.open_sessions == frozenset()

    logins = [request for request in received if request.endpoint == "login"]
    assert all(request.body["username"] == degiro_service.username for request in logins)
    update, products_info = received[-4], received[-3]
    assert update.path.endswith(f"/{degiro_service.int_account}")
    assert "portfolio" in update.query
    # One product look-up for every active position, in holding order.
    assert products_info.body == [str(record["internal_id"]) for record in expected]


def test_wrong_password_is_refused_and_no_broker_is_returned(degiro_service):
    credentials = degiro_service.credentials()
    password = "Wrong-" + credentials["password"]
    credentials["password"] = password
    gc.collect()
    before = live_brokers()

    with pytest.raises(ConnectionError) as caught:
        authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, **credentials)

    error = caught.value
    assert type(error) is ConnectionError
    assert str(error).startswith("Failed to authenticate with Degiro API: ")
    assert isinstance(error.__context__, ConnectionError)
    # The connector's text, then one sentence of what to do.
    plain = "Failed to authenticate with Degiro API: " + str(error.__context__)
    assert str(error).startswith(plain + " ")
    assert str(error)[len(plain):] == (
        " DEGIRO refused the user name or password: check them before trying again, "
        "as repeated refused sign-ins get an account blocked."
    )
    report = "".join(traceback.format_exception(error))
    assert password not in report
    assert password not in repr(error.args)
    assert "trevani.broker.authenticate" in report

    assert [request.endpoint for request in degiro_service.received] == ["login"]
    assert degiro_service.received[0].status == 400
    assert degiro_service.open_sessions == frozenset()

    # The broker built for the sign-in was released with the failure.
    del caught, error
    gc.collect()
    assert live_brokers() == before


def test_email_password_sends_nothing(degiro_service):
    with pytest.raises(NotImplementedError):
        authenticate(
            Brokers.DEGIRO, AuthenticationMethods.EMAIL_PASSWORD, **degiro_service.credentials()
        )
    assert degiro_service.received == []
