"""The simulated account that the sign-in, deadline and secret tests sign in
to, and their shared fixtures. A test module takes the fixtures by importing
them: ``quick_polls`` (autouse there) polls an in-app confirmation every
0.02 s, and ``service`` is ``start(**knobs)``, which runs a simulated DEGIRO
account with these credentials and stops it when the test ends."""

import pytest

import trevani._signin as signin
from trevani.testing import SimulatedDegiro

USERNAME = "jdoe"
PASSWORD = "sim-Passw0rd-4711"
INT_ACCOUNT = 31041987


@pytest.fixture(autouse=True)
def quick_polls(monkeypatch):
    monkeypatch.setattr(signin, "IN_APP_POLL_SECONDS", 0.02)


@pytest.fixture
def service():
    """start(**knobs): a running simulated DEGIRO account; stopped at the end."""
    started = []

    def start(**knobs):
        running = SimulatedDegiro(USERNAME, PASSWORD, INT_ACCOUNT, **knobs).start()
        started.append(running)
        return running

    yield start
    for running in started:
        running.stop()
