"""Shared test set-up.

The ``degiro_service`` fixture (a running simulated DEGIRO service with the
sample portfolio) comes from the package's own pytest plugin,
trevani.testing.pytest_plugin, registered through the pytest11 entry point.
"""

import pytest


@pytest.fixture(autouse=True)
def private_state_home(tmp_path_factory, monkeypatch):
    """Every test, and every program it starts, keeps the command's default
    session file in a directory of its own, never in the real home; and no
    DEGIRO_* variable of the environment that runs the tests leaks in."""
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path_factory.mktemp("state")))
    for name in ("DEGIRO_USERNAME", "DEGIRO_PASSWORD", "DEGIRO_TOTP_SECRET"):
        monkeypatch.delenv(name, raising=False)
