from trevani.brokers import Brokers as Brokers
from trevani.orlamo import BrokerDeGiro as BrokerDeGiro
from trevani.vintrel import BrokerBase as BrokerBase

# doctest's per-module test table, always empty.
__test__: dict[str, object]

class BrokerFactory:
    @staticmethod
    def create_broker(broker_name: Brokers) -> BrokerBase: ...
