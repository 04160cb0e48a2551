"""pytest plugin of trevani.testing, registered through the pytest11 entry
point: the ``degiro_service`` fixture."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from trevani.testing import SimulatedDegiro


@pytest.fixture
def degiro_service() -> Iterator[SimulatedDegiro]:
    """A running simulated DEGIRO service holding the sample portfolio.

    degiro_connector talks to it for the length of the test; the service
    stops and the connector's URLs are restored when the test ends.
    ``degiro_service.credentials()`` gives the sign-in keyword arguments.
    """
    from trevani.testing import simulated_degiro

    with simulated_degiro() as service:
        yield service
