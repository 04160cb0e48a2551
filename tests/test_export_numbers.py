"""DEGIRO's numbers become the decimals they were written as, whatever the
booking pass saw before: its memo of converted floats must never hand back
another spelling of an equal value (1 and 1.0, 0.0 and -0.0 are equal keys),
nor a stale one once it has been emptied. The expected decimals are Python's
own: Decimal of the float's shortest text, Decimal of an int."""

import math
from decimal import Decimal

import pytest

from trevani.export import _booking
from trevani.export._booking import number
from trevani.history import balances


def written(value):
    return Decimal(repr(value)) if isinstance(value, float) else Decimal(value)


# Each sequence is asked for in order; equal values of other spellings follow
# each other so that a memo keyed by value alone would answer with the first.
HOSTILE = [
    pytest.param([1.0, 1, 1.0, True, 1], id="one-as-float-int-bool"),
    pytest.param([0.0, -0.0, 0, -0.0, 0.0], id="signed-zeros"),
    pytest.param([2.5, 2.50, 25e-1, 2, 2.0], id="same-float-other-literal"),
    pytest.param([0.1 + 0.2, 0.3, 1e-07, 1e16, 1e22, 123456789012345678901234567890, 5e-324],
                 id="binary-fractions-exponents-big"),
    pytest.param([-2.0, -2, 346.1, 346.10, -0.01, 0.01], id="fees-and-prices"),
]


@pytest.mark.parametrize("values", HOSTILE)
@pytest.mark.parametrize("convert", [number, balances._decimal], ids=["booking", "balances"])
def test_every_number_is_the_decimal_it_was_written_as(convert, values):
    for value in values * 2:
        got = convert(value)
        assert (str(got), got.as_tuple()) == (str(written(value)), written(value).as_tuple()), value


def test_past_the_memo_size_the_decimals_stay_exact():
    values = [n / 100 + 0.005 for n in range(150_000)]  # more distinct floats than the memo keeps
    for value in values + values[::-7]:
        got = number(value)
        assert (str(got), got.as_tuple()) == (str(written(value)), written(value).as_tuple()), value
    assert len(_booking._NUMBERS) <= 1 << 16


class Price(float):
    """A float of another type (as numpy's are): its shortest text all the same."""


def test_a_float_of_another_type_is_its_shortest_text():
    assert str(number(Price(0.1))) == "0.1"


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_a_number_that_is_not_finite_is_refused_every_time(value):
    for _ in range(3):
        with pytest.raises(ValueError, match="not a number"):
            number(value)
