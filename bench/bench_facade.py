"""Sign-in plus sign-out through trevani.broker, against the same flow in plain
Python (tests/twin: broker.py, saphend.py, orlamo.py), measured in this run.

Both sides run authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, username=...,
password=...[, int_account=...]) followed by logout(broker, USERNAME_PASSWORD):
the factory builds a DEGIRO broker, the broker builds credentials and a
client, connects, and (without an account number) reads the client
details, logs the first client out and connects a second one. The DEGIRO
client and credentials are in-memory doubles shared by both sides, so what
is measured is the package's own code: the extension modules on one side,
their plain-Python twins on the other.

Target: at least 1.4x. Ceiling: about 1.5x, the ratio if the package's own
code cost nothing (what is left is the doubles and the host's calls).

    python bench/bench_facade.py [--repeat N] [--number N]

prints the time per flow of each side and their ratio, measured in this run.
"""

from __future__ import annotations

import argparse
import functools
import time

import trevani.orlamo
import report  # noqa: F401  (puts tests/ on sys.path)
import twin.broker
import twin.orlamo
from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers

ACCOUNT = 31041987
TARGET = 1.4
CEILING = 1.5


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

    for module in (trevani.orlamo, twin.orlamo):
        module.Credentials = Credentials
        module.DegiroAPI = DegiroAPI
    plain_authenticate, plain_logout = twin.broker.authenticate, twin.broker.logout
    PlainAuthenticationMethods = twin.broker.AuthenticationMethods

    cases = {
        "with int_account": {"username": "jdoe", "password": "pw", "int_account": ACCOUNT},
        "account fetched": {"username": "jdoe", "password": "pw"},
    }
    print(f"sign-in + sign-out, best of {args.repeat} rounds of {args.number} flows")
    results = []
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
        print(f"  {name:<18} trevani {extension_time * 1e6:.2f} us, "
              f"plain Python {baseline_time * 1e6:.2f} us")
        results.append((f"authenticate + logout, {name}", baseline_time / extension_time,
                        TARGET, CEILING))
    report.header()
    for line in results:
        report.result(*line)


if __name__ == "__main__":
    main()
