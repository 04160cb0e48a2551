"""Calling BrokerBase's operations (which only bind their arguments and return
None) against the same class in plain Python (tests/twin/vintrel.py), both
measured in this run.

The target is for a function fetched once and then called in a loop:
`f = BrokerBase.get_current_stock_holdings; f(obj)`, at least 1.15x. The
other rows have no target: a method read through a class or an instance
includes the attribute look-up (and for instances a bound method), which
costs both sides the same and keeps the ratio near 1.

Ceiling of each row: the same statement on a class of the same metaclass
whose methods are _ceilings.Minimal objects, a minimal vectorcall type that
only checks its argument count (and that no keyword names "self") and returns
None; the interpreter calls them as it calls the package's functions. The
ceiling is the plain-Python time over that time, in this run.

Run: python bench/bench_calls.py [--smoke]
"""

from __future__ import annotations

import timeit
from abc import ABCMeta

import report
import twin.vintrel
from common import concrete
from trevani.vintrel import BrokerBase

TARGET = 1.15

CASES = [
    ("f(obj), f = Cls.get_current_stock_holdings", "f(obj)", TARGET),
    ("f(obj, a=1, b=2), f = Cls.authenticate_with_token", "g(obj, a=1, b=2)", None),
    ("Cls.get_current_stock_holdings(obj)", "Cls.get_current_stock_holdings(obj)", None),
    ("obj.get_current_stock_holdings()", "obj.get_current_stock_holdings()", None),
    ("obj.authenticate_with_token(a=1, b=2)", "obj.authenticate_with_token(a=1, b=2)", None),
]


def minimal_class() -> type:
    """BrokerBase with the two methods that the statements use made minimal."""
    minimal = report.ceilings().Minimal
    return ABCMeta("BrokerBase", (twin.vintrel.BrokerBase,), {
        "get_current_stock_holdings": minimal(),
        "authenticate_with_token": minimal(keywords=True),
    })


def main() -> None:
    args = report.parser(__doc__).parse_args()
    number, rounds = (2_000, 3) if args.smoke else (50_000, 40)
    subjects = {"trevani": BrokerBase, "plain Python": twin.vintrel.BrokerBase,
                "ceiling": minimal_class()}
    namespaces = {
        name: {"Cls": cls, "obj": concrete(cls)(), "f": cls.get_current_stock_holdings,
               "g": cls.authenticate_with_token}
        for name, cls in subjects.items()
    }
    # Each side must answer the same before its time means anything.
    for name, ns in namespaces.items():
        for _, statement, _ in CASES:
            if eval(statement, ns) is not None:
                raise SystemExit(f"{name}: {statement} did not return None")
    loop = min(timeit.repeat("pass", number=number, repeat=rounds)) / number
    print(f"method calls, ns per call, the best of {rounds} rounds of {number:,} calls "
          f"(an empty loop step, {loop * 1e9:.1f}ns, is included in every time)")
    times = {}
    for workload, statement, _ in CASES:
        timers = {name: timeit.Timer(statement, globals=ns).timeit for name, ns in namespaces.items()}
        times[workload] = report.best_times(timers, number, rounds, ["ceiling"])
        print(f"  {workload:<52}" + "".join(f"{name} {t * 1e9:6.1f}ns  "
                                            for name, t in times[workload].items()), flush=True)
    report.header()
    for workload, _, target in CASES:
        t = times[workload]
        report.result(workload, t["plain Python"] / t["trevani"], target,
                      t["plain Python"] / t["ceiling"])


if __name__ == "__main__":
    main()
