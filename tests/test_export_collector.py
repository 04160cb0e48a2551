"""The exports hold the cycle collector off while they build, and always
give it back as they found it: an export that left it off would make every
later reference cycle of the caller's process a leak."""

import dataclasses
import gc

import pytest

from test_export_golden import heavy_account

from trevani import export
from trevani.export._booking import book
from trevani.history import History

# Each call, and whether it holds the collector off all through (the
# ledger and the gains hold it off while they book).
CALLS = [
    pytest.param(lambda h: book(h), True, id="book"),
    pytest.param(lambda h: export.portfolio_performance_files(h), True, id="portfolio-performance"),
    pytest.param(lambda h: export.ghostfolio_json(h), True, id="ghostfolio"),
    pytest.param(lambda h: export.beancount_ledger(h), False, id="beancount"),
    pytest.param(lambda h: export.realised_gains(h), False, id="gains"),
]


@pytest.fixture(scope="module")
def account():
    return heavy_account()


def refused(history):
    """history with a currency no export takes in its last trade: every call raises."""
    *rest, last = history.trades
    return dataclasses.replace(history, trades=(*rest, dataclasses.replace(last, currency="US$")))


@pytest.fixture
def watched():
    """Runs a call and gives the collections that ran during it; the
    collector's state is restored after the test."""
    was = gc.isenabled()
    seen = []
    during = [False]

    def record(phase, info):
        if phase == "start" and during[0]:
            seen.append(info["generation"])

    def run(call, *args):
        during[0] = True
        try:
            return call(*args)
        finally:
            during[0] = False

    gc.callbacks.append(record)
    yield run, seen
    gc.callbacks.remove(record)
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("call, whole", CALLS)
@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_no_collection_runs_inside_an_export_and_the_collector_is_given_back(call, whole, enabled, account,
                                                                             watched):
    run, collections = watched
    spoilt = refused(account)
    (gc.enable if enabled else gc.disable)()
    run(call, account)
    assert gc.isenabled() is enabled
    with pytest.raises(ValueError, match=r"US\$"):
        run(call, spoilt)
    assert gc.isenabled() is enabled
    # At most the one per call that the first allocation after it starts when
    # the collector was on: it counts the objects made while it was held off.
    if whole or not enabled:
        assert len(collections) <= (2 if enabled else 0)
