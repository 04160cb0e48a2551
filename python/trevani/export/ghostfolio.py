"""The history as Ghostfolio's JSON import (Import Activities).

``ghostfolio_documents(history, ...)`` gives the documents, ``ghostfolio_json``
the text of one. A document holds only what the import's validation
declares: ``accounts`` (one per currency, ``platformId`` null, DEGIRO's cash
as ``balances``, since Ghostfolio keeps cash only as account balances),
``activities`` (every one with its ``accountId``) and, for the symbols of
data source MANUAL, their ``assetProfiles``.

- Trades are BUY and SELL in the product's quote currency (pence as
  ``GBp``) at DEGIRO's price, the order's fees converted at the trade's own
  rate. The legs of a split or product change are a SELL and a BUY at their
  own prices, so the holding is valued right before and after.
- A dividend is one DIVIDEND of the gross amount (quantity 1) with the tax
  and fees withheld as ``fee``; interest is INTEREST, fees and negative
  interest FEE.
- A product is data source YAHOO with its ISIN as symbol (Ghostfolio
  resolves the ISIN to its Yahoo symbol before it looks for duplicates);
  a product without ISIN, and every FEE and INTEREST (whose symbol
  Ghostfolio keeps only if it is a UUID), are MANUAL, with a UUID derived
  from the product or from "fee/EUR" and the like; the comment names the
  DEGIRO rows, the product's among them. Symbol, data source, date and comment of an activity depend only
  on its own DEGIRO rows, so an export of another range gives the same
  activity and a re-import finds it a duplicate.
"""

from __future__ import annotations

import datetime as _dt
import json
import uuid
from collections import defaultdict
from collections.abc import Iterable
from decimal import Decimal
from typing import TYPE_CHECKING, Any

from trevani.export import (
    _INCOME_KINDS,
    _cents,
    _fees_base,
    _ids,
    _income_groups,
    _movement_name,
    _number,
    _price,
    _quantity,
    _side,
    _total,
    _total_base,
    _trade_name,
    _when,
)
from trevani.export._cash_side import cash_currency, checked_currency, dec, instant, orders
from trevani.history import History, Kind, Trade

if TYPE_CHECKING:
    from trevani.portfolio import Portfolio

__all__ = ["GHOSTFOLIO_TYPES", "NAMESPACE", "ghostfolio_documents", "ghostfolio_json", "symbol_uuid"]

# The activity types that the export writes.
GHOSTFOLIO_TYPES: tuple[str, ...] = ("BUY", "SELL", "DIVIDEND", "FEE", "INTEREST")

# The namespace of the UUIDs that name MANUAL symbols and the accounts: fixed,
# so that every export names the same thing the same way.
NAMESPACE = uuid.UUID("5d0c7a4e-2f1b-5c8e-9a43-7b6e1f0d2c95")

# DEGIRO's currency codes that Ghostfolio writes differently (London quotes in pence).
_CURRENCY = {"GBX": "GBp"}


def symbol_uuid(key: str) -> str:
    """The UUID that stands for key ("product/<ISIN or id>", "fee/EUR", "account/EUR")."""
    return str(uuid.uuid5(NAMESPACE, key))


def _currency(code: str | None, what: str) -> str:
    code = checked_currency(code, what)
    return _CURRENCY.get(code, code)


def _balance_date(day: _dt.date) -> str:
    return f"{day.isoformat()}T00:00:00.000Z"


class _Document:
    def __init__(self, history: History, account_id: str | None) -> None:
        self.history = history
        self.base = history.base_currency
        self.account_id = account_id
        self.profiles: dict[str, dict[str, Any]] = {}
        self.activities: list[tuple[float, int, dict[str, Any]]] = []
        self.cash_currencies: set[str] = set()

    def security(self, isin: str | None, product_id: int | None, quote: str, name: str | None) -> tuple[str, str]:
        if isin:
            return "YAHOO", isin
        symbol = symbol_uuid(f"product/{product_id}")
        self._profile(symbol, quote, name or f"DEGIRO product {product_id}")
        return "MANUAL", symbol

    def account_symbol(self, kind: Kind, currency: str) -> tuple[str, str]:
        what = "fee" if kind is Kind.FEE else "interest"
        symbol = symbol_uuid(f"{what}/{currency}")
        self._profile(symbol, currency, f"DEGIRO {'fees' if what == 'fee' else 'interest'} ({currency})")
        return "MANUAL", symbol

    def _profile(self, symbol: str, currency: str, name: str) -> None:
        if symbol not in self.profiles:
            self.profiles[symbol] = {"currency": currency, "dataSource": "MANUAL", "name": name,
                                     "symbol": symbol}

    def add(self, when: _dt.datetime, order: int, type_: str, currency: str, source: str, symbol: str,
            quantity: Decimal, unit_price: Decimal, fee: Decimal, comment: str, cash: str) -> None:
        self.cash_currencies.add(cash)
        activity: dict[str, Any] = {
            "accountId": self.account_id or symbol_uuid(f"account/{cash}"),
            "comment": comment,
            "currency": currency,
            "dataSource": source,
            "date": when.isoformat(),
            "fee": _number(fee),
            "quantity": _number(quantity),
            "symbol": symbol,
            "type": type_,
            "unitPrice": _number(unit_price),
        }
        self.activities.append((instant(when), order, activity))


def _fee_in_quote(trade: Trade, base: str | None) -> Decimal:
    fee = _fees_base(trade)
    if fee and trade.currency != base:
        total, total_base = _total(trade), _total_base(trade, base)
        if not total or not total_base:
            raise ValueError(f"DEGIRO gave no rate for {_trade_name(trade)}")
        fee = _cents(fee * total / total_base)
    return fee


def _balances(history: History, portfolio: Portfolio | None) -> dict[str, list[tuple[_dt.date, Decimal]]]:
    """Each currency's cash at the end of every day on which it changed: the
    history's sums (without the flatex sweeps), moved as a whole to end at the portfolio's cash where given."""
    by_day: dict[str, dict[_dt.date, Decimal]] = defaultdict(lambda: defaultdict(Decimal))
    for movement in history.cash_movements:
        amount = dec(movement.amount)
        if amount is None or movement.date is None or movement.kind is Kind.CASH_SWEEP:
            continue  # a sweep moves cash between DEGIRO and the flatex bank: DEGIRO's balance leaves it out
        currency = checked_currency(movement.currency, _movement_name(movement))
        by_day[currency][movement.date.date()] += amount
    if portfolio is not None:
        for row in portfolio.cash:
            if row.currency:
                by_day[checked_currency(row.currency, "the portfolio's cash")].setdefault(history.until, Decimal(0))
    result: dict[str, list[tuple[_dt.date, Decimal]]] = {}
    for currency, days in by_day.items():
        running = Decimal(0)
        series = []
        for day in sorted(days):
            running += days[day]
            series.append((day, running))
        if portfolio is not None:
            held = sum((dec(r.amount) or Decimal(0) for r in portfolio.cash if r.currency == currency), Decimal(0))
            shift = held - running
            series = [(day, value + shift) for day, value in series]
        result[currency] = series
    return result


def _build(history: History, account_id: str | None, portfolio: Portfolio | None) -> tuple[
        list[dict[str, Any]], list[dict[str, Any]], dict[str, dict[str, Any]]]:
    base = history.base_currency
    document = _Document(history, account_id)
    of_trade, _ = orders(history)
    order = 0
    for trade in sorted(history.trades, key=lambda t: (instant(_when(t.date, _trade_name(t))), t.id or 0)):
        order += 1
        quote = checked_currency(trade.currency, _trade_name(trade))
        price = _price(trade)
        if price is None:
            raise ValueError(f"DEGIRO gave no price for {_trade_name(trade)}")
        source, symbol = document.security(trade.isin, trade.product_id, _currency(quote, _trade_name(trade)),
                                           trade.name)
        own = of_trade.get(id(trade))
        if own is not None and base:
            cash = own.settlement(base)
        elif trade.autofx_fee_base and base:
            cash = base
        else:
            cash = cash_currency(quote)
        comment = f"DEGIRO {_trade_name(trade)}" + ("" if trade.is_trade else " (corporate action)")
        document.add(_when(trade.date, _trade_name(trade)), order, _side(trade), _currency(quote, comment),
                     source, symbol, _quantity(trade), price, _fee_in_quote(trade, base), comment, cash)

    movements = sorted(history.cash_movements, key=lambda m: (instant(_when(m.date, _movement_name(m))), m.id or 0))
    groups, _ = _income_groups(movements, None)
    first_of_group = {id(g.movements[0]): g for g in groups}
    for movement in movements:
        order += 1
        when = _when(movement.date, _movement_name(movement))
        if movement.kind in _INCOME_KINDS:
            group = first_of_group.get(id(movement))
            if group is None:
                continue
            currency = _currency(group.currency, _movement_name(movement))
            source, symbol = document.security(movement.isin, movement.product_id, currency, movement.name)
            charges = group.tax + group.fee
            gross = group.dividend + max(charges, Decimal(0))
            fee = max(-charges, Decimal(0))
            comment = f"DEGIRO movement {_ids(group.movements)}"
            if gross > 0 and gross >= fee:
                document.add(when, order, "DIVIDEND", currency, source, symbol, Decimal(1), gross, fee, comment,
                             group.currency)
            elif group.net < 0:
                # Taxes or fees without a dividend, or a dividend taken back.
                source, symbol = document.account_symbol(Kind.FEE, currency)
                document.add(when, order, "FEE", currency, source, symbol, Decimal(0), Decimal(0), -group.net,
                             comment, group.currency)
            elif group.net > 0:
                document.add(when, order, "DIVIDEND", currency, source, symbol, Decimal(1), group.net,
                             Decimal(0), comment, group.currency)
            continue
        if movement.kind not in (Kind.INTEREST, Kind.FEE) or movement.order_id:
            continue
        amount = dec(movement.amount)
        if not amount:
            continue
        code = checked_currency(movement.currency, _movement_name(movement))
        currency = _currency(code, _movement_name(movement))
        comment = f"DEGIRO movement {movement.id}"
        if amount < 0:
            source, symbol = document.account_symbol(Kind.FEE, currency)
            document.add(when, order, "FEE", currency, source, symbol, Decimal(0), Decimal(0), -amount, comment,
                         code)
        else:
            # Interest, or a fee refunded: income that is no dividend.
            source, symbol = document.account_symbol(Kind.INTEREST, currency)
            document.add(when, order, "INTEREST", currency, source, symbol, Decimal(1), amount, Decimal(0),
                         comment, code)

    document.activities.sort(key=lambda a: (a[0], a[1]))
    activities = [a for _, _, a in document.activities]
    accounts: list[dict[str, Any]] = []
    if account_id is None:
        balances = _balances(history, portfolio)
        for currency in sorted(document.cash_currencies | set(balances)):
            accounts.append({
                "balances": [{"date": _balance_date(day), "value": _number(value)}
                             for day, value in balances.get(currency, [])],
                "currency": _currency(currency, "an account"),
                "id": symbol_uuid(f"account/{currency}"),
                "name": f"DEGIRO {currency}",
                "platformId": None,
            })
    return accounts, activities, document.profiles


def _document(accounts: list[dict[str, Any]], activities: Iterable[dict[str, Any]],
              profiles: dict[str, dict[str, Any]]) -> dict[str, Any]:
    chosen = list(activities)
    document: dict[str, Any] = {}
    if accounts:
        document["accounts"] = accounts
    document["activities"] = chosen
    used = sorted({a["symbol"] for a in chosen if a["dataSource"] == "MANUAL"})
    if used:
        document["assetProfiles"] = [profiles[s] for s in used]
    return document


def ghostfolio_documents(history: History, *, account_id: str | None = None, chunk: int | None = None,
                         portfolio: Portfolio | None = None) -> list[dict[str, Any]]:
    """The history as Ghostfolio import documents: one, or with chunk, as
    many as it takes to hold at most chunk activities each (every one with
    the accounts and the asset profiles its activities use).

    account_id: the id of an account that the user already has in Ghostfolio;
    every activity goes to it and the documents carry no accounts.
    portfolio (from ``trevani.portfolio.get_portfolio``): the cash that the
    accounts' balances end with, where the history starts after the account did.
    """
    if account_id is not None:
        try:
            account_id = str(uuid.UUID(account_id))
        except ValueError:
            raise ValueError(f"not a Ghostfolio account id (a UUID): {account_id!r}") from None
    if chunk is not None and chunk < 1:
        raise ValueError("a chunk holds at least one activity")
    accounts, activities, profiles = _build(history, account_id, portfolio)
    if chunk is None or len(activities) <= chunk:
        return [_document(accounts, activities, profiles)]
    return [_document(accounts, activities[n:n + chunk], profiles) for n in range(0, len(activities), chunk)]


def ghostfolio_json(history: History, *, account_id: str | None = None, portfolio: Portfolio | None = None) -> str:
    """The history as one Ghostfolio import document, as JSON text."""
    [document] = ghostfolio_documents(history, account_id=account_id, portfolio=portfolio)
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"
