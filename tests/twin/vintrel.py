"""Plain-Python twin of trevani.vintrel: the abstract broker interface."""

from abc import ABC, abstractmethod


class BrokerBase(ABC):
    @abstractmethod
    def authenticate_with_email_password(self, **kwargs) -> "None": ...

    @abstractmethod
    def authenticate_with_username_password(self, **kwargs) -> "None": ...

    @abstractmethod
    def authenticate_with_token(self, **kwargs) -> "None": ...

    @abstractmethod
    def logout_with_username_password(self, **kwargs) -> "None": ...

    @abstractmethod
    def get_current_stock_holdings(self): ...
