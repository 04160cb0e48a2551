"""An account's history in the forms that trackers import, and its realised gains.

- ``portfolio_performance_files(history, portfolio=None)``: Portfolio
  Performance's CSV files with their import definitions, by name;
  ``portfolio_performance_csv(history)`` the account transactions alone
  (module ``portfolio_performance``).
- ``ghostfolio_documents(history, ...)`` / ``ghostfolio_json(history, ...)``:
  Ghostfolio's JSON import with accounts, activities and asset profiles
  (module ``ghostfolio``).
- ``beancount_ledger(history, portfolio=None, *, account_prefix="Assets:DEGIRO",
  ...)``: a beancount ledger whose own booking gives the realised gains
  (``trevani.export.beancount``).
- ``realised_gains(history)``: every sale with its proceeds, FIFO cost basis and
  fees in the base currency, each lot at the exchange rate of its own buy
  (``trevani.export.gains``).

Every writer reads the history through one booking model
(``trevani.export._booking``), checked against DEGIRO's balance before
anything is written:
what a row becomes depends only on DEGIRO's structure (the kind of a
movement, its order and product ids, a transaction's type); description
texts are never read, so a history in any language gives the same output.
Amounts are taken as DEGIRO gives them; sums are exact (decimal).
"""

from __future__ import annotations

__all__ = [
    "GHOSTFOLIO_TYPES",
    "Gains",
    "PORTFOLIO_PERFORMANCE_COLUMNS",
    "Sale",
    "beancount_ledger",
    "ghostfolio_documents",
    "ghostfolio_json",
    "portfolio_performance_csv",
    "portfolio_performance_files",
    "realised_gains",
]

# Each writer is its own module, on the booking model.
from trevani.export.beancount import beancount_ledger
from trevani.export.gains import Gains, Sale, realised_gains
from trevani.export.ghostfolio import GHOSTFOLIO_TYPES, ghostfolio_documents, ghostfolio_json
from trevani.export.portfolio_performance import (
    PORTFOLIO_PERFORMANCE_COLUMNS,
    portfolio_performance_csv,
    portfolio_performance_files,
)
