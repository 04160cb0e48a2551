"""Calling BrokerBase's operations (which only bind their arguments and return
None) against the same class in plain Python (tests/twin/vintrel.py), both
measured in this run.

The target is for a function fetched once and then called in a loop:
`f = BrokerBase.get_current_stock_holdings; f(obj)`. Its ceiling, about
1.25x, is what a minimal vectorcall type reaches on CPython 3.11. The other
rows have no target: a method read through a class or an instance includes the
attribute look-up (and for instances a bound method), which costs both sides
the same and keeps the ratio near 1.

Run: python bench/bench_calls.py
"""

import timeit

import report  # noqa: F401  (puts tests/ on sys.path)
import twin.vintrel
from common import concrete
from trevani.vintrel import BrokerBase

NUMBER = 1_000_000
REPEAT = 7
TARGET = 1.15
CEILING = 1.25

SUBJECTS = {"trevani": BrokerBase, "plain Python": twin.vintrel.BrokerBase}

CASES = [
    ("f(obj), f = Cls.get_current_stock_holdings", "f(obj)", TARGET, CEILING),
    ("f(obj, a=1, b=2), f = Cls.authenticate_with_token", "g(obj, a=1, b=2)", None, None),
    ("Cls.get_current_stock_holdings(obj)", "Cls.get_current_stock_holdings(obj)", None, None),
    ("obj.get_current_stock_holdings()", "obj.get_current_stock_holdings()", None, None),
    ("obj.authenticate_with_token(a=1, b=2)", "obj.authenticate_with_token(a=1, b=2)", None, None),
]


def best(statement, namespace):
    """Seconds per call: the best of REPEAT runs of NUMBER calls."""
    runs = timeit.repeat(statement, globals=namespace, number=NUMBER, repeat=REPEAT)
    return min(runs) / NUMBER


def main():
    namespaces = {
        name: {"Cls": cls, "obj": concrete(cls)(), "f": cls.get_current_stock_holdings,
               "g": cls.authenticate_with_token}
        for name, cls in SUBJECTS.items()
    }
    loop = best("pass", {})
    print(f"method calls, ns per call, best of {REPEAT} runs of {NUMBER:,} "
          f"(an empty loop step, {loop * 1e9:.1f}ns, is included in every time)")
    times = {}
    for workload, statement, _, _ in CASES:
        # Interleaved rounds, the best of each side: drift on a shared machine
        # hits both alike.
        timers = {name: timeit.Timer(statement, globals=ns) for name, ns in namespaces.items()}
        best_times = dict.fromkeys(timers, float("inf"))
        for _ in range(REPEAT):
            for name, timer in timers.items():
                best_times[name] = min(best_times[name], timer.timeit(NUMBER) / NUMBER)
        times[workload] = best_times
        print(f"  {workload:<56}" + "".join(f"{name} {t * 1e9:6.1f}ns  "
                                            for name, t in times[workload].items()))
    report.header()
    for workload, _, target, ceiling in CASES:
        t = times[workload]
        report.result(workload, t["plain Python"] / t["trevani"], target, ceiling)


if __name__ == "__main__":
    main()
