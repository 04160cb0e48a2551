"""A security's lots through long runs of buys and sales: each sale takes
the oldest lots first (or first those a rule names), and what stays open,
in its order, is what a plain list of (label, shares) says after the same
steps. The model here takes from the front of the list and then drops
every lot left without shares, wherever it is."""

import datetime as dt
import random
from decimal import Decimal

import pytest

from trevani.lots import CENT, Fifo, Lot

DAY = dt.date(2020, 1, 2)


def model_take(model, quantity, first=None):
    """The (label, shares) taken for quantity, and what no lot covers."""
    order = list(range(len(model)))
    if first is not None:
        order = [n for n in order if first(model[n][0])] + [n for n in order if not first(model[n][0])]
    taken, left = [], quantity
    for n in order:
        if not left:
            break
        label, held = model[n]
        share = min(left, held)
        taken.append((label, share))
        model[n] = (label, held - share)
        left -= share
    model[:] = [(label, held) for label, held in model if held]
    return taken, left


def steps(seed, count):
    """Buys and sales on one security, seeded: some sales reach many lots,
    some take a lot in part, a few go beyond what is held."""
    rng = random.Random(seed)
    held = 0
    for n in range(count):
        if held and rng.random() < 0.5:
            quantity = rng.choice([1, rng.randint(1, 30), held, held + 3])
            held = max(0, held - quantity)
            yield "sell", Decimal(quantity)
        else:
            quantity = rng.randint(1, 9)
            held += quantity
            yield "buy", Decimal(quantity)


def open_lots(fifo):
    return [(lot.label, lot.quantity) for lot in fifo.lots]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("unit", [None, CENT], ids=["exact", "to-the-cent"])
def test_a_long_run_of_sales_leaves_the_lots_a_plain_fifo_list_leaves(seed, unit):
    fifo, model = Fifo(unit), []
    odd = lambda label: int(label[1:]) % 2 == 1  # noqa: E731
    for n, (side, quantity) in enumerate(steps(seed, 600)):
        if side == "buy":
            label = f"T{n}"
            fifo.add(Lot(DAY, quantity, quantity * 10, Decimal("0.5"), label=label))
            model.append((label, quantity))
            continue
        first = odd if n % 7 == 0 else None
        parts, uncovered, rests = fifo.take(quantity, None if first is None else (lambda lot: odd(lot.label)))
        expected, left = model_take(model, quantity, first)
        assert [(part.label, part.quantity) for part in parts] == expected
        assert uncovered == left
        # Each part's lot as it was left: None where the part took it all.
        assert [None if rest is None else (rest.label, rest.quantity) for rest in rests] == [
            next(((label, held) for label, held in model if label == part.label), None) for part in parts]
        assert open_lots(fifo) == model
        assert fifo.quantity == sum((held for _, held in model), Decimal(0))


def test_a_lot_without_shares_held_among_others_is_gone_after_the_next_sale():
    # Fifo.add takes what it is given (Book.buy refuses a lot without shares):
    # the next sale leaves no empty lot behind, however far down it sits.
    fifo = Fifo(CENT)
    for label, quantity in [("A", 5), ("B", 5), ("Z", 0), ("C", 5)]:
        fifo.add(Lot(DAY, Decimal(quantity), Decimal(quantity * 10), label=label))
    fifo.take(Decimal(2))
    assert open_lots(fifo) == [("A", 3), ("B", 5), ("C", 5)]
    fifo.take(Decimal(4))
    assert open_lots(fifo) == [("B", 4), ("C", 5)]


def test_a_holding_scaled_to_nothing_holds_no_lot_after_the_next_sale():
    fifo = Fifo()
    for label in "ABC":
        fifo.add(Lot(DAY, Decimal(4), Decimal(40), label=label))
    fifo.scale(Decimal(0))
    parts, uncovered, _ = fifo.take(Decimal(1))
    assert uncovered == 1
    assert open_lots(fifo) == []


def test_the_lots_a_caller_holds_are_not_changed_by_a_later_sale():
    # A sale gives the holding a new list; a list read before it stays as it was.
    fifo = Fifo()
    for label in "ABC":
        fifo.add(Lot(DAY, Decimal(4), Decimal(40), label=label))
    before = fifo.lots
    fifo.take(Decimal(6))
    assert [lot.label for lot in before] == ["A", "B", "C"]
    assert open_lots(fifo) == [("B", 2), ("C", 4)]
