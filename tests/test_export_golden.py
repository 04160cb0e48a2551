"""The exports and the gains pinned byte for byte, as a regression guard.

The digests in golden/exports.json were taken from the exports as they were
written before their speed-up (booking pass, reconciliation, writers), so
that no optimisation changes one byte of any file or figure. They are the
code's own output, not an outside check: what the files must be is checked
against the trackers' rules, beancount's booking and DEGIRO's statements
by the other export tests. Regenerate only for an intended change of
output, by running this module with ``--regenerate`` (see the bottom).
"""

import datetime as dt
import hashlib
import json
import pathlib
import sys

import pytest

import real_shapes
import realrows
from realdata import needs_realdata
from test_tracker_exports import sample_history

from trevani import export, history
from trevani.broker import AuthenticationMethods, authenticate, logout
from trevani.brokers import Brokers
from trevani.portfolio import get_portfolio

GOLDEN = pathlib.Path(__file__).with_name("golden") / "exports.json"
TODAY = dt.date(2026, 6, 30)  # the stand-in's sample ends here
SINCE = TODAY - dt.timedelta(days=5 * 365)


def outputs(read, held=None, day=None):
    """Every export and the gains of one history, by name; day splits the
    ranged forms (a ledger of the part from day on, the gains since day)."""
    files = {
        "pp": json.dumps(export.portfolio_performance_files(read, held), sort_keys=True, ensure_ascii=False),
        "pp-csv": export.portfolio_performance_csv(read),
        "ghostfolio": export.ghostfolio_json(read),
        "ghostfolio-chunks": json.dumps(export.ghostfolio_documents(read, chunk=3), sort_keys=True),
        "beancount": export.beancount_ledger(read, held),
        "gains": json.dumps(export.realised_gains(read).to_dict(), sort_keys=True),
    }
    if day is not None:
        files["beancount-since"] = export.beancount_ledger(read, since=day)
        files["pp-since"] = json.dumps(export.portfolio_performance_files(read, since=day), sort_keys=True)
        files["ghostfolio-since"] = json.dumps(export.ghostfolio_documents(read, portfolio=held, since=day))
        files["gains-since"] = json.dumps(export.realised_gains(read, since=day).to_dict(), sort_keys=True)
    return files


def standin_account(language):
    """The stand-in's sample account read through the real connector, its
    sample ending on a fixed day so that the files do not move with the clock."""
    import trevani.testing._service as service
    from trevani.testing import simulated_degiro

    real = service.sample_history
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(service, "sample_history", lambda *a, **k: real(*a, **{**k, "today": TODAY}))
        patch.setattr(history, "_clock", lambda: 0.0)
        patch.setattr(history, "_sleep", lambda seconds: None)
        with simulated_degiro(language=language, history_years=5) as degiro:
            broker = authenticate(Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD, **degiro.credentials())
            try:
                return history.get_history(broker, SINCE, TODAY), get_portfolio(broker)
            finally:
                logout(broker, AuthenticationMethods.USERNAME_PASSWORD)


def heavy_account(trades=400):
    """The benchmark's account, small: every booking shape it makes."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
    try:
        import bench_exports
    finally:
        sys.path.pop(0)
    return bench_exports.make_account(trades)


CASES = {
    "standin-en": lambda: outputs(*standin_account("en"), day=dt.date(2024, 1, 1)),
    "standin-de": lambda: outputs(*standin_account("de")),
    "sample": lambda: outputs(sample_history(), day=dt.date(2021, 9, 1)),
    "real-shapes": lambda: outputs(real_shapes.history(), day=dt.date(2026, 2, 10)),
    "en-1-statement": lambda: outputs(realrows.en1_history(), day=dt.date(2026, 3, 1)),
    "heavy": lambda: outputs(heavy_account(), day=dt.date(2016, 2, 1)),
}
NEEDS_REALDATA = {"en-1-statement"}


def digests(files):
    return {name: hashlib.sha256(text.encode("utf-8")).hexdigest() for name, text in sorted(files.items())}


@pytest.mark.parametrize("case", [pytest.param(c, marks=needs_realdata) if c in NEEDS_REALDATA else c
                                  for c in CASES])
def test_every_export_is_byte_for_byte_what_it_was(case):
    golden = json.loads(GOLDEN.read_text())[case]
    assert digests(CASES[case]()) == golden


if __name__ == "__main__" and sys.argv[1:] == ["--regenerate"]:
    GOLDEN.parent.mkdir(exist_ok=True)
    GOLDEN.write_text(json.dumps({case: digests(make()) for case, make in CASES.items()}, indent=1) + "\n")
