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

CALLS = [
    pytest.param(lambda h: book(h), id="book"),
    pytest.param(lambda h: export.portfolio_performance_files(h), id="portfolio-performance"),
    pytest.param(lambda h: export.ghostfolio_json(h), id="ghostfolio"),
    pytest.param(lambda h: export.beancount_ledger(h), id="beancount"),
    pytest.param(lambda h: export.realised_gains(h), id="gains"),
]


@pytest.fixture(scope="module")
def account():
    """Big enough that building its files unchecked makes the collector run
    dozens of times (some forty passes for each call)."""
    return heavy_account(2000)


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
        # From a collector with nothing pending, so that what ran before
        # this test (another test on the same worker) adds no pass.
        gc.collect()
        during[0] = True
        try:
            return call(*args)
        finally:
            during[0] = False

    gc.callbacks.append(record)
    yield run, seen
    gc.callbacks.remove(record)
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_the_collector_barely_runs_during_an_export_and_is_given_back(call, enabled, account, watched):
    run, collections = watched
    spoilt = refused(account)
    (gc.enable if enabled else gc.disable)()
    run(call, account)
    assert gc.isenabled() is enabled
    with pytest.raises(ValueError, match=r"US\$"):
        run(call, spoilt)
    assert gc.isenabled() is enabled
    # The passes that start when a part held off ends (they count what it
    # made) and those of the short stretches between such parts: a handful.
    assert len(collections) <= (5 if enabled else 0)
