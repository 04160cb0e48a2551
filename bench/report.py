"""What every benchmark shares: the plain-Python twin of the modules as the
baseline (tests/twin, with tests/common.py), the ceilings module, one way to
time and one way to print a result.

A result gives the figure (the baseline's time over the extension's, both
measured in the same run), the ceiling (the baseline's time over the time of
the least work the workload allows, measured in the same run on the same data
and doubles: a function of _ceilings, or a call that the extension makes
too), the figure as a percentage of the ceiling, the target and the verdict:

- "ceiling wrong": the figure is above its ceiling. The ceiling's work is a
  part of the extension's, so this is a fault of the ceiling or of the
  measurement, whatever the target;
- "met" / "missed": the figure against its target;
- "(no target)".

Each bench takes --smoke (tiny sizes and a few rounds: it shows that the
bench runs, its figures mean nothing). With TREVANI_BENCH_RESULTS set to a
file name, each result is also appended to that file as one JSON line, which
bench/run_all.py reads for its closing table.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
import os
import sys
from collections.abc import Callable, Collection, Mapping
from pathlib import Path
from types import ModuleType
from typing import TypedDict

REPO = Path(__file__).resolve().parents[1]
TESTS = REPO / "tests"
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))

RESULTS_ENV = "TREVANI_BENCH_RESULTS"
WORKLOAD_WIDTH = 58


def parser(doc: str | None) -> argparse.ArgumentParser:
    """The bench's command line: its first docstring line and --smoke."""
    first = (doc or "").strip().splitlines()[0] if doc else None
    p = argparse.ArgumentParser(description=first)
    p.add_argument("--smoke", action="store_true",
                   help="tiny sizes and few rounds: checks that the bench runs, nothing more")
    return p


def ceilings() -> ModuleType:
    """The test-only module _ceilings (src/testframe/ceilings.cpp), built by
    `make testframe` into build/testframe/testframe (or TREVANI_TESTFRAME_DIR)."""
    directory = Path(os.environ.get("TREVANI_TESTFRAME_DIR", REPO / "build/testframe/testframe"))
    if not directory.is_absolute():
        directory = REPO / directory
    if str(directory) not in sys.path:
        sys.path.insert(0, str(directory))
    try:
        return importlib.import_module("_ceilings")
    except ImportError as e:
        raise SystemExit(f"the ceilings module is not built in {directory} ({e}): "
                         "run `make testframe`") from None


def best_times(runs: Mapping[str, Callable[[int], float]], number: int, rounds: int,
               ceilings: Collection[str] = (), every: Mapping[str, int] | None = None,
               ) -> dict[str, float]:
    """Seconds per call of each subject: the least, over `rounds` rounds, of
    one run of `number` calls divided by `number`. run(number) returns the
    seconds that `number` calls took (timeit.Timer.timeit is one). The
    subjects take turns within each round, so that drift on a shared machine
    hits all of them alike; the garbage collector is off meanwhile, as in
    timeit. The subjects named in `ceilings` run first and last in each round:
    their least time is sought twice as hard, so that noise errs towards a
    higher ceiling, never a lower one. A subject named in `every` runs only in
    every every[name]-th round (a slow baseline, spread over the whole time)."""
    best = dict.fromkeys(runs, float("inf"))
    every = every or {}
    order = ([name for name in runs if name in ceilings]
             + [name for name in runs if name not in ceilings]
             + [name for name in runs if name in ceilings])
    enabled = gc.isenabled()
    gc.disable()
    try:
        for index in range(rounds):
            for name in order:
                if index % every.get(name, 1) == 0:
                    best[name] = min(best[name], runs[name](number) / number)
    finally:
        if enabled:
            gc.enable()
    return best


def verdict(figure: float, target: float | None = None, ceiling: float | None = None,
            at_most: bool = False) -> str:
    """The verdict of one result (see the module's docstring). With at_most,
    the target is the most the figure may be."""
    if ceiling is not None and figure > ceiling:
        return "ceiling wrong"
    if target is None:
        return "(no target)"
    met = figure <= target if at_most else figure >= target
    return "met" if met else "missed"


class Record(TypedDict):
    """One result, as result() prints and records it."""

    bench: str
    workload: str
    figure: float
    ceiling: float | None
    target: float | None
    at_most: bool
    unit: str
    verdict: str


def columns(workload: str, figure: str, ceiling: str, percent: str, target: str,
            verdict_text: str) -> str:
    return (f"{workload:<{WORKLOAD_WIDTH}} {figure:>9}{ceiling:>10}{percent:>11}"
            f"{target:>10}  {verdict_text}")


def header() -> None:
    print(columns("workload", "figure", "ceiling", "% of ceil.", "target", "verdict"), flush=True)


def line(record: Record) -> str:
    """One table line for a result."""
    figure, ceiling, target = record["figure"], record["ceiling"], record["target"]
    unit = record.get("unit", "x")
    return columns(
        record["workload"],
        f"{figure:.2f}{unit}",
        "-" if ceiling is None else f"{ceiling:.2f}{unit}",
        "-" if ceiling is None else f"{figure / ceiling:.0%}",
        "-" if target is None else f"{'<=' if record['at_most'] else '>='}{target:g}{unit}",
        record["verdict"],
    )


def result(workload: str, figure: float, target: float | None = None,
           ceiling: float | None = None, *, at_most: bool = False, unit: str = "x") -> str:
    """Prints one line: figure, ceiling, percentage of the ceiling, target and
    verdict; records it for run_all. Returns the verdict."""
    record: Record = {
        "bench": Path(sys.argv[0]).stem,
        "workload": workload,
        "figure": figure,
        "ceiling": ceiling,
        "target": target,
        "at_most": at_most,
        "unit": unit,
        "verdict": verdict(figure, target, ceiling, at_most),
    }
    print(line(record), flush=True)
    results_file = os.environ.get(RESULTS_ENV)
    if results_file:
        with open(results_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
    return record["verdict"]
