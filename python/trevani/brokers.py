"""The brokers the package can sign in to."""

from trevani.utils import BaseEnum

__all__ = ["Brokers"]


class Brokers(BaseEnum):
    """Supported brokers; each member equals its own name as text."""

    DEGIRO = "DEGIRO"
