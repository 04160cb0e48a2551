"""What every benchmark shares: the plain-Python twin of the modules as the
baseline (tests/twin, with tests/common.py) and one way to print a result.

A result line gives the figure (the ratio of the baseline's time to the
extension's, both measured in the same run), the target, the ceiling where
one is known (the best ratio that CPython 3.11 allows for the workload, as
measured, or as computed in the same run), and whether the target is met.
"""

import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1] / "tests"
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))


def header():
    print(f"{'workload':<58}{'figure':>8}{'target':>9}{'ceiling':>10}  verdict")


def result(workload, figure, target=None, ceiling=None, note=""):
    """One line: figure, target (>= target), ceiling and met / missed."""
    shown_target = f">={target:g}x" if target is not None else "-"
    shown_ceiling = f"~{ceiling:.2f}x" if ceiling is not None else "-"
    if target is None:
        verdict = "(no target)"
    else:
        verdict = "met" if figure >= target else "missed"
    print(f"{workload:<58}{figure:>7.2f}x{shown_target:>9}{shown_ceiling:>10}  {verdict}"
          + (f"  {note}" if note else ""), flush=True)
