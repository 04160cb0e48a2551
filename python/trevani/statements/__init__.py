"""DEGIRO's own CSV exports read into a History, without signing in.

``read(*paths, base_currency=None)`` reads account statements
("Account.csv": every cash movement with DEGIRO's running balance) and
transactions lists ("Transactions.csv": every trade), in any account
language and in the layouts DEGIRO has used over the years, and returns one
``trevani.history.History``:

- each file's kind, layout, language and number format are told from the
  file itself (its header; amounts with a decimal comma or point, cell by
  cell, as composite files mix them);
- a long description or order id that DEGIRO wrapped onto the next row is
  joined back;
- every row of an account statement becomes a ``CashMovement``, rows without
  an amount included, classified as the API's rows are; empty cells are None;
- each account statement is reconciled with its own Balance column per
  currency (``trevani.history.balances``): one that does not add up raises
  ``StatementError`` naming the file, the line and the currency;
- several files merge into one History: a row found in two overlapping files
  is kept once, while DEGIRO's reversals (rows that differ only in their
  balance) all stay;
- trades come from the transactions lists; given account statements only,
  from their buy and sale rows, in every language of the table. A
  corporate action's legs (a split, a product change, a stock dividend:
  rows without an order id) are of transaction type
  ``CORPORATE_ACTION_TYPE``, as DEGIRO's API gives them, not buys and sales.

Dates are DEGIRO's local times (Europe/Amsterdam), given that zone.
"""

from __future__ import annotations

from trevani.statements.reader import (
    CORPORATE_ACTION_TYPE,
    StatementError,
    StatementFile,
    read,
    read_file,
)

__all__ = ["CORPORATE_ACTION_TYPE", "StatementError", "StatementFile", "read", "read_file"]
