"""Shared test fixtures."""

import pytest

from trevani.testing import _simulated as simulated_degiro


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
