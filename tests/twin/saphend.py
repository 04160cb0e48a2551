"""Plain-Python twin of trevani.saphend: the broker factory."""

from twin.vintrel import BrokerBase
from twin.orlamo import BrokerDeGiro
from trevani.brokers import Brokers


class BrokerFactory:
    @staticmethod
    def create_broker(broker_name: "Brokers") -> "BrokerBase":
        if broker_name == Brokers.DEGIRO:
            return BrokerDeGiro()
        raise ValueError(f"Unsupported broker: {broker_name}")
