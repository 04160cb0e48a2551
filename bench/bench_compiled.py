"""harmonic_mean against the same function in plain Python
(tests/twin/compiled.py: `len(nums) / sum(1 / x for x in nums)`), on 100,000
floats, 100,000 ints and on lists that take the generic path, all measured in
this run.

Target: at least 22x on 100,000 floats. Ceiling, for the float and int lists:
_ceilings.harmonic_mean_loop, one C loop over the same list that adds the
same reciprocals in the same order (its result is checked to be the same),
dividing two floats at a time and reading small ints from their digits; the
ceiling is the baseline's time over that loop's, in this run. The lists with
a fraction or a bool go through the host's sum and have no ceiling.

Run: python bench/bench_compiled.py [--smoke]
"""

from __future__ import annotations

import random
import statistics
import timeit
from collections.abc import Callable
from fractions import Fraction

import report
from trevani.compiled import harmonic_mean
from twin.compiled import harmonic_mean as python_harmonic_mean

TARGET = 22.0


def timer(function: Callable[[list[object]], object], nums: list[object]) -> Callable[[int], float]:
    return timeit.Timer(lambda: function(nums)).timeit


def main() -> None:
    args = report.parser(__doc__).parse_args()
    size, rounds, baseline_rounds = (2_000, 6, 2) if args.smoke else (100_000, 1_000, 30)
    loop = report.ceilings().harmonic_mean_loop
    rng = random.Random(2024)
    floats: list[object] = [rng.uniform(0.01, 1000.0) for _ in range(size)]
    ints: list[object] = [rng.randint(1, 10**6) for _ in range(size)]
    # Plain floats up to the middle, then a fraction: the rest goes the generic way.
    mixed = floats[: size // 2] + [Fraction(1, 3)] + floats[size // 2:]
    # A bool first: the whole list goes the generic way.
    generic = [True] + floats

    for nums in (floats, ints, mixed, generic):
        if harmonic_mean(nums) != python_harmonic_mean(nums):
            raise SystemExit("the two implementations disagree")
    for nums in (floats, ints):
        if loop(nums) != harmonic_mean(nums):
            raise SystemExit("the ceiling's loop disagrees with harmonic_mean")

    # One call per timing, many rounds: the least of many single calls is the
    # steadiest estimate of a call that takes a fraction of a millisecond. The
    # extension and its ceiling, close to each other, take turns in every
    # round; the baseline, which divides both alike and takes some 25 times
    # longer, in every few, spread over the whole time.
    shown = f"{size:,}"
    print(f"harmonic_mean, {shown} elements; the least of {rounds} single calls taking turns "
          f"({baseline_rounds} for plain Python)")
    results = []
    for name, nums, ceiling in [(f"{shown} floats", floats, True), (f"{shown} ints", ints, True),
                                ("mixed (fraction midway)", mixed, False),
                                ("generic (bool first)", generic, False)]:
        runs = {"trevani": timer(harmonic_mean, nums),
                "plain Python": timer(python_harmonic_mean, nums)}
        if ceiling:
            runs["C loop"] = timer(loop, nums)
            t = report.best_times(runs, 1, rounds, ["C loop"],
                                  every={"plain Python": rounds // baseline_rounds})
        else:
            t = report.best_times(runs, 1, baseline_rounds)
        print(f"  {name:<24}" + "".join(f"{side} {seconds * 1e6:9.1f} us  "
                                        for side, seconds in t.items())
              + f"({t['trevani'] / size * 1e9:.2f} ns per element)", flush=True)
        results.append((f"{name} vs plain Python", t["plain Python"] / t["trevani"],
                        TARGET if name.endswith("floats") else None,
                        t["plain Python"] / t["C loop"] if ceiling else None))
        if name.endswith("floats"):
            stat = report.best_times({"statistics": timer(statistics.harmonic_mean, floats)}, 1,
                                     2 if args.smoke else 5)["statistics"]
            results.append((f"{name} vs statistics.harmonic_mean", stat / t["trevani"], None,
                            stat / t["C loop"]))
    report.header()
    for line in results:
        report.result(*line)


if __name__ == "__main__":
    main()
