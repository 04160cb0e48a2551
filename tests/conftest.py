"""Shared test set-up.

The ``degiro_service`` fixture (a running simulated DEGIRO service with the
sample portfolio) comes from the package's own pytest plugin,
trevani.testing.pytest_plugin, registered through the pytest11 entry point.
"""
