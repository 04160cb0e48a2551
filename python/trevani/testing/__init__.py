"""A simulated DEGIRO service on 127.0.0.1, for tests of code built on trevani.

    from trevani.testing import simulated_degiro

    with simulated_degiro() as degiro:
        broker = authenticate(Brokers.DEGIRO, AuthenticationMethods.USERNAME_PASSWORD,
                              **degiro.credentials())

With pytest, the ``degiro_service`` fixture gives the same running service.
"""

from trevani.testing._server import (
    ENDPOINTS,
    Portfolio,
    ReceivedRequest,
    SimulatedDegiro,
    expected_holdings,
    expected_holdings_json,
    point_connector_at,
    restore_connector_urls,
    sample_exchanges,
    sample_portfolio,
)
from trevani.testing._service import make_portfolio, simulated_degiro

__all__ = [
    "ENDPOINTS",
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
