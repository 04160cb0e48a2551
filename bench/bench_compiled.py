"""harmonic_mean against the same computation in Python and against
statistics.harmonic_mean, on 100,000 floats and on a mixed list.

Run: python bench/bench_compiled.py
"""

import random
import statistics
import timeit
from fractions import Fraction

from trevani.compiled import harmonic_mean

SIZE = 100_000


def python_harmonic_mean(nums):
    return len(nums) / sum(1 / x for x in nums)


def best(function, nums, number, repeat):
    """Seconds per call: the best of `repeat` runs of `number` calls."""
    return min(timeit.repeat(lambda: function(nums), number=number, repeat=repeat)) / number


def table(rows):
    print(f"{'case':<44}{'trevani':>12}{'other':>12}{'ratio':>9}{'target':>9}  met")
    for case, ours, theirs, target in rows:
        ratio = theirs / ours
        met = "-" if target is None else ("yes" if ratio >= target else "NO")
        shown = "-" if target is None else f">={target:g}x"
        print(f"{case:<44}{ours * 1e3:>10.3f}ms{theirs * 1e3:>10.3f}ms{ratio:>8.2f}x{shown:>9}  {met}")


def main():
    rng = random.Random(2024)
    floats = [rng.uniform(0.01, 1000.0) for _ in range(SIZE)]
    ints = [rng.randint(1, 10**6) for _ in range(SIZE)]
    # Plain floats up to the middle, then a fraction: the rest goes the generic way.
    mixed = floats[: SIZE // 2] + [Fraction(1, 3)] + floats[SIZE // 2:]
    # A bool first: the whole list goes the generic way.
    generic = [True] + floats

    assert harmonic_mean(floats) == python_harmonic_mean(floats)
    assert harmonic_mean(mixed) == python_harmonic_mean(mixed)

    ours = best(harmonic_mean, floats, 20, 7)
    rows = [
        # About 1.5ns per element; a C loop over the same list takes 1.27ns.
        ("100k floats vs Python expression", ours,
         best(python_harmonic_mean, floats, 20, 7), 22),
        ("100k floats vs statistics.harmonic_mean", ours,
         best(statistics.harmonic_mean, floats, 2, 5), 20),
        ("100k ints vs Python expression", best(harmonic_mean, ints, 20, 7),
         best(python_harmonic_mean, ints, 20, 7), None),
        ("mixed (fraction midway) vs Python expression", best(harmonic_mean, mixed, 10, 5),
         best(python_harmonic_mean, mixed, 10, 5), None),
        ("generic (bool first) vs Python expression", best(harmonic_mean, generic, 10, 5),
         best(python_harmonic_mean, generic, 10, 5), None),
    ]
    print(f"harmonic_mean, {SIZE:,} elements; time per call, best of several runs")
    table(rows)


if __name__ == "__main__":
    main()
