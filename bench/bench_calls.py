"""Calling the extension's function objects against the same methods written
in Python: BrokerBase's operations (which only bind their arguments and return
None) against a Python ABC with the same abstract methods, and, for reference,
against a plain Python class.

Run: python bench/bench_calls.py
"""

import abc
import timeit

from trevani.vintrel import BrokerBase

NUMBER = 1_000_000
REPEAT = 7
TARGET = 1.3
# A function fetched once and then called in a loop: what is left is the call
# itself, for which a minimal vectorcall type reaches about 1.25x.
FETCHED_TARGET = 1.15


class PythonBrokerBase(abc.ABC):
    @abc.abstractmethod
    def get_current_stock_holdings(self):
        return None

    @abc.abstractmethod
    def authenticate_with_token(self, **kwargs) -> "None":
        return None


class PlainBroker:
    def get_current_stock_holdings(self):
        return None

    def authenticate_with_token(self, **kwargs) -> "None":
        return None


def concrete(base):
    cls = type(base)("Broker", (base,), {})
    cls.__abstractmethods__ = frozenset()
    return cls


SUBJECTS = {
    "trevani": BrokerBase,
    "Python ABC": PythonBrokerBase,
    "plain Python": PlainBroker,
}

CASES = [
    ("f(obj)", FETCHED_TARGET),
    # The method read through the class each time: both sides pay the same
    # generic look-up on a class whose metaclass is ABCMeta.
    ("Cls.get_current_stock_holdings(obj)", None),
    ("Cls.authenticate_with_token(obj, a=1, b=2)", TARGET),
    ("obj.get_current_stock_holdings()", None),
    ("obj.authenticate_with_token(a=1, b=2)", None),
]


def best(statement, namespace):
    """Seconds per call: the best of REPEAT runs of NUMBER calls."""
    runs = timeit.repeat(statement, globals=namespace, number=NUMBER, repeat=REPEAT)
    return min(runs) / NUMBER


def main():
    namespaces = {name: {"Cls": cls, "obj": concrete(cls)(), "f": cls.get_current_stock_holdings}
                  for name, cls in SUBJECTS.items()}
    loop = best("pass", {})
    print(f"method calls; ns per call, best of {REPEAT} runs of {NUMBER:,} "
          f"(an empty loop step takes {loop * 1e9:.1f}ns, included in every figure)")
    header = f"{'statement':<46}" + "".join(f"{name:>14}" for name in SUBJECTS)
    print(header + f"{'vs ABC':>9}{'vs plain':>10}{'target':>9}  met")
    for statement, target in CASES:
        # Interleaved rounds, the best of each subject: drift on a shared
        # machine hits all of them alike.
        timers = {name: timeit.Timer(statement, globals=ns) for name, ns in namespaces.items()}
        times = dict.fromkeys(timers, float("inf"))
        for _ in range(REPEAT):
            for name, timer in timers.items():
                times[name] = min(times[name], timer.timeit(NUMBER) / NUMBER)
        ratio_abc = times["Python ABC"] / times["trevani"]
        ratio_plain = times["plain Python"] / times["trevani"]
        met = "-" if target is None else ("yes" if ratio_abc >= target else "NO")
        shown = "-" if target is None else f">={target:g}x"
        print(f"{statement:<46}" + "".join(f"{t * 1e9:>12.1f}ns" for t in times.values())
              + f"{ratio_abc:>8.2f}x{ratio_plain:>9.2f}x{shown:>9}  {met}")
    print("target: against the Python ABC, the equivalent of trevani.vintrel")


if __name__ == "__main__":
    main()
