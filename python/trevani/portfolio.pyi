from dataclasses import dataclass
from typing import Any, TypedDict

__all__ = [
    "Cash",
    "CashDict",
    "Portfolio",
    "PortfolioDict",
    "Position",
    "PositionDict",
    "Totals",
    "TotalsDict",
    "get_portfolio",
    "yahoo_symbol",
]

class PositionDict(TypedDict):
    internal_id: int
    isin: str | None
    ticker: str | None
    ticker_suffix: str | None
    yahoo_symbol: str | None
    company: str | None
    product_type: str | None
    # DEGIRO's "exchangeId" as the product data gives it (text).
    exchange_id: Any
    exchange_name: str | None
    currency: str | None
    quantity: float | None
    price: float | None
    break_even_price: float | None
    value: float | None
    cost: float | None
    unrealized_pl: float | None
    unrealized_pl_percent: float | None
    total_pl: float | None
    today_pl: float | None

class CashDict(TypedDict):
    account: str
    currency: str | None
    amount: float | None

class TotalsDict(TypedDict):
    value: float | None
    cost: float | None
    unrealized_pl: float | None
    total_pl: float | None
    today_pl: float | None

class PortfolioDict(TypedDict):
    base_currency: str | None
    positions: list[PositionDict]
    cash: list[CashDict]
    totals: TotalsDict

@dataclass(frozen=True, slots=True)
class Position:
    internal_id: int
    isin: str | None
    ticker: str | None
    ticker_suffix: str | None
    yahoo_symbol: str | None
    company: str | None
    product_type: str | None
    exchange_id: Any
    exchange_name: str | None
    currency: str | None
    quantity: float | None
    price: float | None
    break_even_price: float | None
    value: float | None
    cost: float | None
    unrealized_pl: float | None
    unrealized_pl_percent: float | None
    total_pl: float | None
    today_pl: float | None
    def to_dict(self) -> PositionDict: ...

@dataclass(frozen=True, slots=True)
class Cash:
    account: str
    currency: str | None
    amount: float | None
    def to_dict(self) -> CashDict: ...

@dataclass(frozen=True, slots=True)
class Totals:
    value: float | None
    cost: float | None
    unrealized_pl: float | None
    total_pl: float | None
    today_pl: float | None
    def to_dict(self) -> TotalsDict: ...

@dataclass(frozen=True, slots=True)
class Portfolio:
    base_currency: str | None
    positions: tuple[Position, ...]
    cash: tuple[Cash, ...]
    totals: Totals
    def to_dict(self) -> PortfolioDict: ...

def yahoo_symbol(
    symbol: str | None, mic: str | None, country: str | None, isin: str | None = None
) -> str | None: ...

# broker: a signed-in trevani.orlamo.BrokerDeGiro (anything whose trading_api
# is a connected degiro_connector trading API).
def get_portfolio(broker: Any) -> Portfolio: ...
