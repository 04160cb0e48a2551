"""A simulated DEGIRO service on 127.0.0.1, for tests of code built on trevani.

    from trevani.testing import simulated_degiro

    with simulated_degiro() as degiro:
        broker = authenticate(Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD,
                              **degiro.credentials())

With pytest, the ``degiro_service`` fixture gives the same running service.
"""

from trevani.testing._connector import (
    LoopbackOnlyError,
    point_connector_at,
    restore_connector_urls,
)
from trevani.testing._expected import expected_holdings, expected_holdings_json
from trevani.testing._messages import ReceivedRequest
from trevani.testing._portfolio import Portfolio, sample_exchanges, sample_portfolio
from trevani.testing._routes import ENDPOINTS
from trevani.testing._service import SimulatedDegiro, make_portfolio, simulated_degiro

__all__ = [
    "ENDPOINTS",
    "LoopbackOnlyError",
    "Portfolio",
    "ReceivedRequest",
    "SimulatedDegiro",
    "expected_holdings",
    "expected_holdings_json",
    "make_portfolio",
    "point_connector_at",
    "restore_connector_urls",
    "sample_exchanges",
    "sample_portfolio",
    "simulated_degiro",
]
