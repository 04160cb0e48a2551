"""harmonic_mean against the same function in plain Python
(tests/twin/compiled.py: `len(nums) / sum(1 / x for x in nums)`), on 100,000
floats and on lists that take the generic path, both measured in this run.

Target: at least 22x on 100,000 floats. Ceiling: a C loop over the same list
takes about 1.27 ns per element on the machine where it was measured; the
ceiling shown is the plain-Python time of this run divided by that.

Run: python bench/bench_compiled.py
"""

import random
import statistics
import timeit
from fractions import Fraction

import report  # noqa: F401  (puts tests/ on sys.path)
from trevani.compiled import harmonic_mean
from twin.compiled import harmonic_mean as python_harmonic_mean

SIZE = 100_000
TARGET = 22.0
C_LOOP_NS_PER_ELEMENT = 1.27


def best(function, nums, number, repeat):
    """Seconds per call: the best of `repeat` runs of `number` calls."""
    return min(timeit.repeat(lambda: function(nums), number=number, repeat=repeat)) / number


def main():
    rng = random.Random(2024)
    floats = [rng.uniform(0.01, 1000.0) for _ in range(SIZE)]
    ints = [rng.randint(1, 10**6) for _ in range(SIZE)]
    # Plain floats up to the middle, then a fraction: the rest goes the generic way.
    mixed = floats[: SIZE // 2] + [Fraction(1, 3)] + floats[SIZE // 2:]
    # A bool first: the whole list goes the generic way.
    generic = [True] + floats

    for nums in (floats, ints, mixed, generic):
        if harmonic_mean(nums) != python_harmonic_mean(nums):
            raise SystemExit("the two implementations disagree")

    ours = best(harmonic_mean, floats, 20, 7)
    plain = best(python_harmonic_mean, floats, 20, 7)
    print(f"harmonic_mean, {SIZE:,} elements; time per call, best of several runs")
    print(f"  floats: trevani {ours * 1e3:.3f} ms ({ours / SIZE * 1e9:.2f} ns per element), "
          f"plain Python {plain * 1e3:.3f} ms")
    report.header()
    report.result("100k floats vs plain Python", plain / ours, TARGET,
                  plain / (C_LOOP_NS_PER_ELEMENT * 1e-9 * SIZE))
    report.result("100k floats vs statistics.harmonic_mean",
                  best(statistics.harmonic_mean, floats, 2, 5) / ours)
    for name, nums, number, repeat in [("100k ints", ints, 20, 7),
                                       ("mixed (fraction midway)", mixed, 10, 5),
                                       ("generic (bool first)", generic, 10, 5)]:
        report.result(f"{name} vs plain Python",
                      best(python_harmonic_mean, nums, number, repeat)
                      / best(harmonic_mean, nums, number, repeat))


if __name__ == "__main__":
    main()
