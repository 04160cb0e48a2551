"""A simulated DEGIRO service on 127.0.0.1, for tests of code built on trevani."""

from trevani.testing._simulated import (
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

__all__ = [
    "ENDPOINTS",
    "Portfolio",
    "ReceivedRequest",
    "SimulatedDegiro",
    "expected_holdings",
    "expected_holdings_json",
    "point_connector_at",
    "restore_connector_urls",
    "sample_exchanges",
    "sample_portfolio",
]
