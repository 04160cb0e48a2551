"""trevani.export.gains: costs shared out of a lot to the cent, corporate
actions whose legs cannot be paired, sales of unknown proceeds, numbers that
are not numbers."""

import dataclasses
import datetime as dt
import re
import warnings

import pytest

from test_tracker_exports import APPLE, ASML, at, gains_history, trade
from trevani import export
from trevani.export._booking import book
from trevani.history import History


def history_of(*trades):
    return History("EUR", dt.date(2022, 1, 1), dt.date(2022, 12, 31), trades, ())


def test_a_lot_sold_off_in_parts_costs_its_whole_cost_to_the_cent():
    # 3 shares for 10.00 (no fees) sold one by one: 10.00 x 1/3 = 3.33, then 6.67 x 1/2 =
    # 3.335 -> 3.34, then the 3.33 left; not 3 x 3.33 = 9.99.
    history = history_of(
        trade(1, at(2022, 1, 3), ASML, "BUY", 3, 3.3333, -10.0, -10.0, 0.0),
        *(trade(n, at(2022, 2, n), ASML, "SELL", 1, 4.0, 4.0, 4.0, 0.0) for n in (2, 3, 4)),
    )
    gains = export.realised_gains(history)
    assert [s.cost_base for s in gains.sales] == [3.33, 3.34, 3.33]
    assert [s.gain_base for s in gains.sales] == [0.67, 0.66, 0.67]
    assert gains.by_year[2022] == 2.0


@pytest.mark.parametrize("lone, message", [
    ("SELL", r"transaction 7 is a corporate action \(removes 5 of US0378331005\)"),
    ("BUY", r"transaction 8 is a corporate action \(adds 20 of US0378331005\)"),
])
def test_a_corporate_action_whose_other_leg_is_missing_warns_and_adds_no_cost(lone, message):
    whole = gains_history()
    # gains_history's split legs are 4 (SELL) and 5 (BUY); renumber to name them.
    legs = {4: 7, 5: 8}
    trades = tuple(dataclasses.replace(t, id=legs.get(t.id, t.id)) for t in whole.trades
                   if not (t.id == 4 and lone == "BUY") and not (t.id == 5 and lone == "SELL"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gains = export.realised_gains(dataclasses.replace(whole, trades=trades))
    texts = [str(w.message) for w in caught]
    assert any(re.match(message, t) for t in texts), texts
    last = gains.sales[-1]
    if lone == "BUY":
        # The 20 new shares keep no cost: the sale of 12 of them is of unknown cost, not of cost 0.
        assert (last.cost_base, last.gain_base, gains.by_year[2022]) == (None, None, None)
    else:
        # The 5 old shares left; the sale of 12 finds none of the new ones.
        assert last.cost_base is None and any(t.startswith("transaction 6 sells 12 more") for t in texts)


def test_a_sale_of_unknown_proceeds_warns_and_names_itself():
    sale = trade(2, at(2022, 2, 1), APPLE, "SELL", 5, 130.0, 650.0, None, -2.0)
    sale = dataclasses.replace(sale, fx_rate=None)
    history = history_of(trade(1, at(2022, 1, 3), APPLE, "BUY", 5, 100.0, -500.0, -450.0, -2.0), sale)
    with pytest.warns(UserWarning, match="transaction 2: DEGIRO gave no value in the base currency"):
        gains = export.realised_gains(history)
    (only,) = gains.sales
    assert (only.proceeds_base, only.gain_base, gains.by_year[2022]) == (None, None, None)


@pytest.mark.parametrize("field", ["total", "total_base", "quantity", "fee_base"])
def test_a_number_that_is_not_a_number_is_refused_never_written(field):
    history = gains_history()
    trades = (dataclasses.replace(history.trades[0], **{field: float("nan")}), *history.trades[1:])
    with pytest.raises(ValueError, match="nan"):
        export.realised_gains(dataclasses.replace(history, trades=trades))


def test_a_reverse_split_into_no_shares_warns_and_the_ledger_is_written():
    # DEGIRO's shape of a reverse split that leaves fewer than one new share:
    # "FRAZIONAMENTO AZIONARIO: Acquisto 0 ...@103,6 USD", the fraction paid in cash.
    whole = gains_history(without=(6,))
    trades = tuple(dataclasses.replace(t, quantity=0.0) if t.id == 5 else t for t in whole.trades)
    history = dataclasses.replace(whole, trades=trades)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gains = export.realised_gains(history)
        # (a history of trades alone: booked without the check of DEGIRO's balance)
        ledger = export.beancount_ledger(book(history, check=False))
    texts = [str(w.message) for w in caught]
    assert any(re.match(r"transaction 4 gives up 5 of US0378331005 for no shares", t) for t in texts), texts
    assert len(gains.sales) == 1  # the sale before it, and no gain made up for the shares given up
    assert "US0378331005" in ledger
