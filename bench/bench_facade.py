"""Sign-in plus sign-out through trevani.broker, against the same flow in plain
Python (tests/twin: broker.py, saphend.py, orlamo.py), measured in this run.

Both sides run authenticate(Brokers.DEGIRO, USERNAME_PASSWORD, username=...,
password=...[, int_account=...]) followed by logout(broker, USERNAME_PASSWORD):
the factory builds a DEGIRO broker, the broker builds credentials and a
client, connects, and (without an account number) reads the client
details, logs the first client out and connects a second one. The DEGIRO
client and credentials are in-memory doubles made of built-in types, shared
by both sides, so what is measured is the package's own code: the extension
modules on one side, their plain-Python twins on the other.

Target: at least 1.4x. Ceiling: the ratio if the package's own code cost
nothing. Two _ceilings.Replay objects stand in for authenticate and logout:
called the same way, they make from C the flow's calls on the same doubles,
with the same values, and nothing else. Before any timing, recording doubles
check that the package, its twin and the replay make the same calls in the
same order. The ceiling is the plain-Python time over the replay's, in this
run.

    python bench/bench_facade.py [--smoke]
"""

from __future__ import annotations

import functools
import time
from collections.abc import Callable
from typing import Any, NamedTuple

import report
import trevani.orlamo
import twin.broker
import twin.orlamo
from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers

ACCOUNT = 31041987
TARGET = 1.4


# -- in-memory doubles of the connector's classes ------------------------------------
# Made of built-in types and callables, so no Python frame runs inside a
# double and their (equal) share of each side's time stays small.


class Credentials(dict[str, Any]):
    """Credentials(username=..., password=..., int_account=...): the three values."""

    __slots__ = ()


class DegiroAPI(list[Any]):
    """DegiroAPI(credentials): a connected client that answers at once."""

    __slots__ = ()
    connect = staticmethod(bool)
    get_client_details = staticmethod(functools.partial(dict, data={"intAccount": ACCOUNT}))
    logout = staticmethod(bool)


def recording_doubles(log: list[tuple[Any, ...]]) -> tuple[Callable[..., Any], type]:
    """Credentials and DegiroAPI that answer as the doubles above and append
    each call they get, each attribute read from a client and each item read
    from the client details to `log`."""

    class Details(dict[str, Any]):
        def __getitem__(self, key: str) -> Any:
            log.append(("item", key))
            return super().__getitem__(key)

    def credentials(*args: Any, **kwargs: Any) -> tuple[str, int]:
        log.append(("Credentials", args, kwargs))
        return ("credentials", len(log))

    class Client:
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            log.append(("DegiroAPI", args, kwargs))

        def __getattr__(self, name: str) -> Callable[..., Any]:
            log.append(("attribute", name))

            def method(*args: Any, **kwargs: Any) -> Any:
                log.append((name, args, kwargs))
                if name == "get_client_details":
                    return Details(data=Details(intAccount=ACCOUNT))
                return None

            return method

    return credentials, Client


# -- the replay: the flow's calls on the doubles, and nothing else ---------------------


class Register(NamedTuple):
    kind: str  # "constant", "argument" or "step"
    position: int  # among the registers of its kind


class Script:
    """The calls of a _ceilings.Replay, written down in the flow's order."""

    def __init__(self, nargs: int) -> None:
        self.nargs = nargs
        self.constants: list[Any] = []
        self.steps: list[tuple[int, Register, str | None, tuple[Register, ...], tuple[str, ...]]] = []

    def constant(self, value: Any) -> Register:
        self.constants.append(value)
        return Register("constant", len(self.constants) - 1)

    def argument(self, index: int) -> Register:
        return Register("argument", index)

    def _step(self, kind: int, target: Register, name: str | None, args: tuple[Register, ...],
              kwargs: dict[str, Register]) -> Register:
        self.steps.append((kind, target, name, args + tuple(kwargs.values()), tuple(kwargs)))
        return Register("step", len(self.steps) - 1)

    def call(self, callee: Register, *args: Register, **kwargs: Register) -> Register:
        return self._step(0, callee, None, args, kwargs)

    def method(self, obj: Register, name: str, *args: Register, **kwargs: Register) -> Register:
        return self._step(1, obj, name, args, kwargs)

    def item(self, obj: Register, key: Register) -> Register:
        return self._step(2, obj, None, (key,), {})

    def build(self, result: Register) -> Callable[..., Any]:
        first = {"constant": 0, "argument": len(self.constants),
                 "step": len(self.constants) + self.nargs}

        def number(r: Register) -> int:
            return first[r.kind] + r.position

        steps = tuple((kind, number(target), name, tuple(number(a) for a in args), kwnames or None)
                      for kind, target, name, args, kwnames in self.steps)
        replay: Callable[..., Any] = report.ceilings().Replay(
            tuple(self.constants), self.nargs, steps, number(result))
        return replay


def replays(credentials_class: Callable[..., Any], client_class: Callable[..., Any],
            credentials: dict[str, Any]) -> tuple[Callable[..., Any], Callable[..., Any]]:
    """sign_in(broker_name, method, **credentials), which returns the client,
    and sign_out(client, method)."""
    s = Script(nargs=2)
    username, password = s.constant(credentials["username"]), s.constant(credentials["password"])
    make_credentials, make_client = s.constant(credentials_class), s.constant(client_class)

    def connected(account: Register) -> Register:
        made = s.call(make_credentials, username=username, password=password, int_account=account)
        client = s.call(make_client, made)
        s.method(client, "connect")
        return client

    client = connected(s.constant(credentials.get("int_account")))
    if not credentials.get("int_account"):
        details = s.method(client, "get_client_details")
        account = s.item(s.item(details, s.constant("data")), s.constant("intAccount"))
        s.method(client, "logout")
        client = connected(account)
    sign_in = s.build(client)

    s = Script(nargs=2)
    s.method(s.argument(0), "logout")
    sign_out = s.build(s.constant(None))
    return sign_in, sign_out


# -- measuring ---------------------------------------------------------------------


def flow(sign_in: Callable[..., Any], sign_out: Callable[..., Any], method: Any,
         credentials: dict[str, Any]) -> Callable[[int], float]:
    def run(loops: int) -> float:
        degiro = Brokers.DEGIRO
        start = time.perf_counter()
        for _ in range(loops):
            broker = sign_in(degiro, method, **credentials)
            sign_out(broker, method)
        return time.perf_counter() - start

    return run


def use_doubles(credentials_class: Callable[..., Any], client_class: Callable[..., Any]) -> None:
    for module in (trevani.orlamo, twin.orlamo):
        module.Credentials = credentials_class
        module.DegiroAPI = client_class


def check_same_calls(name: str, credentials: dict[str, Any]) -> None:
    """The package, its twin and the replay make the same calls on the doubles."""
    logs: dict[str, list[tuple[Any, ...]]] = {}
    sides = {
        "trevani": (authenticate, logout, AuthenticationMethods.USERNAME_PASSWORD),
        "plain Python": (twin.broker.authenticate, twin.broker.logout,
                         twin.broker.AuthenticationMethods.USERNAME_PASSWORD),
        "replay": None,
    }
    for side, functions in sides.items():
        log = logs[side] = []
        credentials_class, client_class = recording_doubles(log)
        if functions is None:
            functions = (*replays(credentials_class, client_class, credentials),
                         AuthenticationMethods.USERNAME_PASSWORD)
        use_doubles(credentials_class, client_class)
        flow(*functions, credentials)(1)
    for side, log in logs.items():
        if log != logs["trevani"]:
            raise SystemExit(f"{name}: {side} calls the doubles differently from trevani:\n"
                             f"  {side}: {shown(log, credentials['password'])}\n"
                             f"  trevani: {shown(logs['trevani'], credentials['password'])}")


def shown(log: list[tuple[Any, ...]], secret: Any) -> str:
    """The log for a message, with the password masked wherever it was passed."""
    def masked(value: Any) -> Any:
        if isinstance(value, dict):
            return {key: masked(item) for key, item in value.items()}
        if isinstance(value, tuple):
            return tuple(masked(item) for item in value)
        return "***" if value == secret else value

    return repr([masked(entry) for entry in log])


def main() -> None:
    args = report.parser(__doc__).parse_args()
    number, rounds = (50, 2) if args.smoke else (2_000, 40)
    cases = {
        "with int_account": {"username": "jdoe", "password": "pw", "int_account": ACCOUNT},
        "account fetched": {"username": "jdoe", "password": "pw"},
    }
    method = AuthenticationMethods.USERNAME_PASSWORD
    plain_method = twin.broker.AuthenticationMethods.USERNAME_PASSWORD
    print(f"sign-in + sign-out, the best of {rounds} rounds of {number:,} flows, taking turns")
    results = []
    for name, credentials in cases.items():
        check_same_calls(name, credentials)
        use_doubles(Credentials, DegiroAPI)
        broker = authenticate(Brokers.DEGIRO, method, **credentials)
        if (type(broker).__name__, broker.int_account, type(broker.trading_api)) != (
                "BrokerDeGiro", ACCOUNT, DegiroAPI):
            raise SystemExit(f"{name}: trevani signed in as {broker!r}")
        runs = {
            "trevani": flow(authenticate, logout, method, credentials),
            "plain Python": flow(twin.broker.authenticate, twin.broker.logout, plain_method,
                                 credentials),
            "ceiling": flow(*replays(Credentials, DegiroAPI, credentials), method, credentials),
        }
        for run in runs.values():
            run(min(number, 100))
        t = report.best_times(runs, number, rounds, ["ceiling"])
        print(f"  {name:<18}" + "".join(f"{side} {seconds * 1e6:.3f} us  "
                                        for side, seconds in t.items()), flush=True)
        results.append((f"authenticate + logout, {name}", t["plain Python"] / t["trevani"],
                        TARGET, t["plain Python"] / t["ceiling"]))
    report.header()
    for line in results:
        report.result(*line)


if __name__ == "__main__":
    main()
