from abc import ABC, abstractmethod
from typing import Any

# doctest's per-module test table, always empty.
__test__: dict[str, object]

class BrokerBase(ABC):
    @abstractmethod
    def authenticate_with_email_password(self, **kwargs: Any) -> None: ...
    @abstractmethod
    def authenticate_with_username_password(self, **kwargs: Any) -> None: ...
    @abstractmethod
    def authenticate_with_token(self, **kwargs: Any) -> None: ...
    @abstractmethod
    def logout_with_username_password(self, **kwargs: Any) -> None: ...
    # A broker's holdings as one JSON text (an array of holding records).
    @abstractmethod
    def get_current_stock_holdings(self) -> str: ...
