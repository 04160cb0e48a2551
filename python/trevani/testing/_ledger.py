"""The account's history as DEGIRO keeps it: one row per transaction (an
executed order) and one row per movement of cash, with DEGIRO's field names.

The service holds them in ``SimulatedDegiro.transactions`` and
``SimulatedDegiro.cash_movements``, oldest first; ``fill()`` appends to both.
"""

from __future__ import annotations

from typing import NotRequired, TypedDict

__all__ = ["CashBalance", "CashMovementRow", "TransactionRow"]


class TransactionRow(TypedDict):
    """A transaction as the transactions history lists it.

    quantity is negative for a sale; price, total and quantity are in the
    product's currency, the "...InBaseCurrency" amounts in the account's;
    fees are negative. fxRate is units of the product's currency per unit
    of the base currency (1 for a product in the base currency).
    """

    id: int
    productId: int
    date: str
    buysell: str
    price: float
    quantity: float
    total: float
    orderTypeId: int
    counterParty: str
    transfered: bool
    fxRate: float
    nettFxRate: float
    grossFxRate: float
    autoFxFeeInBaseCurrency: float
    totalInBaseCurrency: float
    feeInBaseCurrency: float
    totalFeesInBaseCurrency: float
    totalPlusFeeInBaseCurrency: float
    totalPlusAllFeesInBaseCurrency: float
    transactionTypeId: int
    tradingVenue: str
    executingEntityId: str


class CashBalance(TypedDict):
    """The account's cash after a movement, in the base currency."""

    unsettledCash: float
    flatexCash: float
    cashFund: float
    total: float


class CashMovementRow(TypedDict):
    """A movement of cash as the account overview lists it.

    change is in the row's currency; type is DEGIRO's kind of movement
    ("TRANSACTION" for a trade and its fees, "CASH_TRANSACTION" for a
    currency exchange, "PAYMENT" for a deposit, ...). A currency exchange
    also carries its exchangeRate.
    """

    date: str
    valueDate: str
    id: int
    orderId: NotRequired[str]
    productId: NotRequired[int]
    description: str
    currency: str
    change: NotRequired[float]  # absent on a row that only carries a text
    balance: CashBalance
    type: str
    exchangeRate: NotRequired[float]
