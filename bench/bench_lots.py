"""Sales on a long-held security against the same sales on short holdings.

The lot engine (trevani.lots) takes a sale's shares from the oldest lots
first. A security bought 20,000 times, three shares each, and then sold
off two and one shares in turn (each sale reaching one lot) is timed against
the same 20,000 buys and sales spread over 20,000 securities of one lot
each: the same parts, the same rounding to the cent, only the length of the
security's list of lots differs. The figure is the long holding's time over
the short holdings' (lower is better): a sale that looked at every lot held
makes it grow with the number of lots; the target is at most 2x.

Run: python bench/bench_lots.py [--smoke]
"""

from __future__ import annotations

import datetime as dt
import sys
import timeit
from collections.abc import Callable
from decimal import Decimal

import report

from trevani.lots import CENT, Book, Lot

LOTS = 20_000
ROUNDS = 3
TARGET = 2.0
DAY = dt.date(2020, 1, 2)


def sales(count: int, keys: Callable[[int], str]) -> Callable[[], None]:
    """count buys of 3 shares, then sales of 2 until all is sold, by keys(n):
    the buys and sales timed together, as a history walks them."""
    costs = [Decimal(f"{30 + n % 97}.{n % 100:02d}") for n in range(count)]
    fee, three = Decimal("1.00"), Decimal(3)
    # Sales of 2 and 1 in turn: a lot's first sale takes a part (a cost
    # rounded to the cent), its second what is left.
    quantities = (Decimal(2), Decimal(1))

    def run() -> None:
        book = Book("fifo", unit=CENT)
        for n in range(count):
            book.buy(keys(n), Lot(DAY, three, costs[n], fee, label=f"T{n}"))
        for n in range(2 * count):
            book.sell(DAY, keys(n // 2), quantities[n % 2])

    return run


def main() -> None:
    global ROUNDS
    options = report.parser(__doc__).parse_args()
    count = LOTS
    if options.smoke:
        count, ROUNDS = 600, 1
    long = sales(count, lambda n: "LONG")
    short = sales(count, lambda n: f"K{n}")
    t_long, t_short = [], []
    for _ in range(ROUNDS):
        t_short.append(timeit.timeit(short, number=1))
        t_long.append(timeit.timeit(long, number=1))
    print(f"  {count} lots of one security: {min(t_long) * 1e3:.1f} ms;"
          f" the same on {count} securities of one lot: {min(t_short) * 1e3:.1f} ms", flush=True)
    report.header()
    report.result(f"sales on a security of {count} lots / on one-lot securities", min(t_long) / min(t_short),
                  target=TARGET, at_most=True)


if __name__ == "__main__":
    sys.exit(main())
