"""Shared test fixtures."""

import pathlib
import sys

import pytest

# The simulated DEGIRO service lives with the examples, outside the package.
_EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
if str(_EXAMPLES) not in sys.path:
    sys.path.insert(0, str(_EXAMPLES))

import simulated_degiro  # noqa: E402


@pytest.fixture
def degiro_service():
    """A running simulated DEGIRO service holding the sample portfolio.

    degiro_connector talks to it for the length of the test; the service
    stops and the connector's URLs are restored when the test ends.
    ``degiro_service.credentials()`` gives the sign-in keyword arguments.
    """
    service = simulated_degiro.SimulatedDegiro(
        username="jdoe",
        password="sim-pass-4711",
        int_account=31041987,
        portfolio=simulated_degiro.sample_portfolio(),
    )
    with service:
        yield service
