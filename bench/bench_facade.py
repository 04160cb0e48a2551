"""Sign-in plus sign-out through trevani.broker, against the same flow in plain Python.

Both sides run authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, username=...,
password=...[, int_account=...]) followed by logout(broker, USERNAME_PASSWORD):
the factory builds a DEGIRO broker, the broker builds credentials and a
client, connects, and (without an account number) reads the client
details, logs the first client out and connects a second one. The DEGIRO
client and credentials are in-memory doubles shared by both sides, so what
is measured is the package's own code: the extension modules on one side,
the baseline below (written as ordinary Python classes and functions) on
the other.

    python bench/bench_facade.py [--repeat N] [--number N]

prints the time per flow of each side and their ratio, measured in this run.
"""

from __future__ import annotations

import argparse
import functools
import time
from abc import ABC, abstractmethod

import trevani.orlamo
from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.utils import BaseEnum

ACCOUNT = 31041987


# -- in-memory doubles of the connector's classes ------------------------------------
# Made of built-in types and callables, so no Python frame runs inside a
# double and their (equal) share of each side's time stays small.


class Credentials(dict):
    """Credentials(username=..., password=..., int_account=...): the three values."""

    __slots__ = ()


class DegiroAPI(list):
    """DegiroAPI(credentials): a connected client that answers at once."""

    __slots__ = ()
    connect = staticmethod(bool)
    get_client_details = staticmethod(functools.partial(dict, data={"intAccount": ACCOUNT}))
    logout = staticmethod(bool)


# -- the baseline: the same classes and functions in plain Python --------------------


class BrokerBase(ABC):
    @abstractmethod
    def authenticate_with_email_password(self, **kwargs) -> None: ...

    @abstractmethod
    def authenticate_with_username_password(self, **kwargs) -> None: ...

    @abstractmethod
    def authenticate_with_token(self, **kwargs) -> None: ...

    @abstractmethod
    def logout_with_username_password(self, **kwargs) -> None: ...

    @abstractmethod
    def get_current_stock_holdings(self): ...


class BrokerDeGiro(BrokerBase):
    def __init__(self):
        self.int_account = None
        self.trading_api = None

    def _create_and_connect_api(self, username, password):
        credentials = Credentials(
            username=username, password=password, int_account=self.int_account
        )
        trading_api = DegiroAPI(credentials)
        try:
            trading_api.connect()
        except ConnectionError as e:
            # Chained implicitly, as trevani.orlamo does.
            raise ConnectionError(f"Failed to authenticate with Degiro API: {e}")  # noqa: B904
        return trading_api

    def authenticate_with_username_password(self, **kwargs) -> None:
        username = kwargs.get("username")
        password = kwargs.get("password")
        self.int_account = kwargs.get("int_account")
        if not username or not password:
            raise ValueError("Both 'username' and 'password' must be provided.")
        trading_api = self._create_and_connect_api(username, password)
        if not self.int_account:
            client_details_table = trading_api.get_client_details()
            self.int_account = client_details_table["data"]["intAccount"]
            trading_api.logout()
            trading_api = self._create_and_connect_api(username, password)
        self.trading_api = trading_api

    def authenticate_with_email_password(self, **kwargs):
        raise NotImplementedError("DEGIRO does not support authentication with email and password.")

    def authenticate_with_token(self, **kwargs):
        raise NotImplementedError("DEGIRO does not support authentication with tokens.")

    def logout_with_username_password(self, **kwargs):
        self.trading_api.logout()

    def get_current_stock_holdings(self):
        raise NotImplementedError("not measured")


class BrokerFactory:
    @staticmethod
    def create_broker(broker_name: Brokers) -> BrokerBase:
        if broker_name == Brokers.DEGIRO:
            return BrokerDeGiro()
        raise ValueError(f"Unsupported broker: {broker_name}")


class PlainAuthenticationMethods(BaseEnum):
    USERNAME_PASSWORD = "username and password"
    EMAIL_PASSWORD = "email and password"


def plain_authenticate(
    broker_name: Brokers, auth_method: PlainAuthenticationMethods, **kwargs
) -> BrokerBase:
    broker = BrokerFactory.create_broker(broker_name)
    if auth_method == PlainAuthenticationMethods.USERNAME_PASSWORD:
        broker.authenticate_with_username_password(**kwargs)
    elif auth_method == PlainAuthenticationMethods.EMAIL_PASSWORD:
        broker.authenticate_with_email_password(**kwargs)
    else:
        raise ValueError(f"Unsupported authentication method: {auth_method}")
    return broker


def plain_logout(
    broker_connection: BrokerBase, auth_method: PlainAuthenticationMethods, **kwargs
) -> None:
    if auth_method == PlainAuthenticationMethods.USERNAME_PASSWORD:
        broker_connection.logout_with_username_password(**kwargs)
    else:
        raise ValueError(f"Unsupported logout method: {auth_method}")


# -- measuring ---------------------------------------------------------------------


def flow(sign_in, sign_out, method, credentials):
    def run(loops):
        degiro = Brokers.DEGIRO
        start = time.perf_counter()
        for _ in range(loops):
            broker = sign_in(degiro, method, **credentials)
            sign_out(broker, method)
        return time.perf_counter() - start

    return run


def signed_in_state(sign_in, method, credentials):
    """What one sign-in leaves on the broker: its class name, account and client."""
    broker = sign_in(Brokers.DEGIRO, method, **credentials)
    return type(broker).__name__, broker.int_account, type(broker.trading_api)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="timed rounds per side")
    parser.add_argument("--number", type=int, default=20000, help="flows per round")
    args = parser.parse_args()

    trevani.orlamo.Credentials = Credentials
    trevani.orlamo.DegiroAPI = DegiroAPI

    cases = {
        "with int_account": {"username": "jdoe", "password": "pw", "int_account": ACCOUNT},
        "account fetched": {"username": "jdoe", "password": "pw"},
    }
    print(f"sign-in + sign-out, best of {args.repeat} rounds of {args.number} flows")
    print(f"{'case':<18} {'trevani':>12} {'plain Python':>14} {'ratio':>7}")
    for name, credentials in cases.items():
        extension = flow(authenticate, logout, AuthenticationMethods.USERNAME_PASSWORD, credentials)
        baseline = flow(
            plain_authenticate,
            plain_logout,
            PlainAuthenticationMethods.USERNAME_PASSWORD,
            credentials,
        )
        # Both sides must do the same thing before their times mean anything.
        expected = ("BrokerDeGiro", ACCOUNT, DegiroAPI)
        for sign_in, method in (
            (authenticate, AuthenticationMethods.USERNAME_PASSWORD),
            (plain_authenticate, PlainAuthenticationMethods.USERNAME_PASSWORD),
        ):
            state = signed_in_state(sign_in, method, credentials)
            if state != expected:
                raise SystemExit(f"{sign_in.__module__}: signed in as {state}, not {expected}")
        extension(100)
        baseline(100)
        extension_time = baseline_time = float("inf")
        for _ in range(args.repeat):  # interleaved, so drift hits both alike
            extension_time = min(extension_time, extension(args.number) / args.number)
            baseline_time = min(baseline_time, baseline(args.number) / args.number)
        print(
            f"{name:<18} {extension_time * 1e6:>9.2f} us {baseline_time * 1e6:>11.2f} us"
            f" {baseline_time / extension_time:>6.2f}x"
        )
    print("ratio = plain Python time / trevani time (target: at least 1.4x; about 1.5x if the "
          "package's own code cost nothing)")


if __name__ == "__main__":
    main()
