from typing import Unpack

from trevani.brokers import Brokers as Brokers
from trevani.orlamo import _DegiroSignIn
from trevani.saphend import BrokerFactory as BrokerFactory
from trevani.utils import BaseEnum as BaseEnum
from trevani.vintrel import BrokerBase as BrokerBase

# doctest's per-module test table, always empty.
__test__: dict[str, object]

class AuthenticationMethods(BaseEnum):
    USERNAME_PASSWORD = "username and password"
    EMAIL_PASSWORD = "email and password"

# The credentials are keyword arguments ("username", "password" and, for
# DEGIRO, optionally "int_account" and the two-factor, timeout and saved
# session keywords), passed on to the broker unchanged.
def authenticate(
    broker_name: Brokers, auth_method: AuthenticationMethods, **kwargs: Unpack[_DegiroSignIn]
) -> BrokerBase: ...
def logout(
    broker_connection: BrokerBase, auth_method: AuthenticationMethods, **kwargs: object
) -> None: ...
