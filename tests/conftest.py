"""Shared test set-up.

The ``degiro_service`` fixture (a running simulated DEGIRO service with the
sample portfolio) comes from the package's own pytest plugin,
trevani.testing.pytest_plugin, registered through the pytest11 entry point.
"""

import signal

import pytest


@pytest.fixture(autouse=True)
def private_state_home(tmp_path_factory, monkeypatch):
    """Every test, and every program it starts, keeps the command's default
    session file in a directory of its own, never in the real home; and no
    DEGIRO_* variable of the environment that runs the tests leaks in."""
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path_factory.mktemp("state")))
    for name in ("DEGIRO_USERNAME", "DEGIRO_PASSWORD", "DEGIRO_TOTP_SECRET"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def default_ctrl_c():
    """Ctrl-C raises KeyboardInterrupt during the test, also where the run
    itself ignores SIGINT (as a background job does); put back afterwards."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
