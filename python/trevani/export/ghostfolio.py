"""The history as Ghostfolio's JSON import (Import Activities).

``ghostfolio_documents(history, ...)`` gives the documents, ``ghostfolio_json``
the text of one. A document holds only what the import's validation
declares: ``accounts`` (one per currency, ``platformId`` null, DEGIRO's cash
as ``balances``, since Ghostfolio keeps cash only as account balances),
``activities`` (every one with its ``accountId``) and, for the symbols of
data source MANUAL, their ``assetProfiles``.

- Trades are BUY and SELL in the product's quote currency (pence as
  ``GBp``) at DEGIRO's price, the order's fees converted at the trade's own
  rate. A split (both legs of one product) writes no activity of its own:
  every trade of the product before it is written as Ghostfolio's
  split-adjusted prices see it, quantity times the ratio and price divided
  by it (value and fee unchanged, the comment saying so), so the holding
  keeps its cost, books no gain and is valued right before and after. The
  legs of a product change, and a lone leg, are a SELL and a BUY at their
  own prices.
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
import functools
import uuid
from collections import defaultdict
from collections.abc import Iterable
from decimal import ROUND_HALF_UP, Decimal
from typing import TYPE_CHECKING, Any

from trevani.export._booking import (
    Booking,
    CashEntry,
    CorporateAction,
    Entry,
    Income,
    TradeBooking,
    _NUMBERS,
    book,
    instant,
    number,
    reference,
    references,
    trade_name,
)
from trevani.export._checks import currency as checked_currency
from trevani.export._checks import _table, lookup
from trevani.export._collector import without_collector
from trevani.export._json import indented
from trevani.history import CashMovement, History, Kind, Trade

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


@functools.lru_cache(maxsize=4096)
def symbol_uuid(key: str) -> str:
    """The UUID that stands for key ("product/<ISIN or id>", "fee/EUR", "account/EUR")."""
    return str(uuid.uuid5(NAMESPACE, key))


def _currency(code: str) -> str:
    """A checked currency code as Ghostfolio writes it."""
    return _CURRENCY.get(code, code)


def _balance_date(day: _dt.date) -> str:
    return f"{day.isoformat()}T00:00:00.000Z"


class _Document:
    def __init__(self, history: History, account_id: str | None) -> None:
        self.history = history
        self.base = history.base_currency
        self.account_id = account_id
        self.profiles: dict[str, dict[str, Any]] = {}
        # (date, rank of its entry, activity), in the booking's order, which is
        # that of time where every activity has its entry's date ("unordered"
        # is set where one may not).
        self.activities: list[tuple[_dt.datetime, int, dict[str, Any]]] = []
        self.unordered = False
        self.cash_currencies: set[str] = set()
        self.accounts: dict[str, str] = {}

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
        account = self.accounts.get(cash)
        if account is None:
            self.cash_currencies.add(cash)
            account = self.accounts[cash] = self.account_id or symbol_uuid(f"account/{cash}")
        activity: dict[str, Any] = {
            "accountId": account,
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
        self.activities.append((when, order, activity))

    def in_order(self) -> list[dict[str, Any]]:
        """The activities by instant, then by the order of their entries."""
        if self.unordered:
            self.activities.sort(key=lambda a: (instant(a[0]), a[1]))
        return [a for _, _, a in self.activities]


def _number(value: Decimal) -> float | int:
    """A decimal as a JSON number: an int where it is whole."""
    if value == value.to_integral_value():
        return int(value)
    return float(value)


def _cents(value: Decimal) -> Decimal:
    return value.quantize(Decimal("0.01"), rounding=ROUND_HALF_UP)


def _ids(movements: Iterable[CashMovement]) -> str:
    return references(movements)


def _order_id(trade: TradeBooking) -> str | None:
    if trade.trade.order_id:
        return trade.trade.order_id
    return next((m.order_id for m in trade.movements if m.order_id), None)


def _in_quote(trade: TradeBooking) -> Decimal:
    """The trade's value in its quote currency (pence for a London share booked in pounds)."""
    if trade.currency == trade.product_currency:
        return trade.amount
    if trade.product_currency == "GBX" and trade.currency == "GBP":
        return trade.amount * 100
    total = number(trade.trade.total)
    if not total:
        raise ValueError(f"DEGIRO gave no value in {trade.product_currency} for {trade_name(trade.trade)}")
    return abs(total)


def _fee_in_quote(trade: TradeBooking, base: str) -> Decimal:
    """The order's fees and AutoFX fee (base currency) at the trade's own rate."""
    fee = trade.fees_base
    if not fee or trade.product_currency == base:
        return fee
    if not trade.amount_base:
        raise ValueError(f"DEGIRO gave no rate for {trade_name(trade.trade)}")
    return _cents(fee * _in_quote(trade) / trade.amount_base)


def _balances(history: History, booking: Booking, entries: Iterable[Entry], portfolio: Portfolio | None
              ) -> dict[str, list[tuple[_dt.date, Decimal]]]:
    """Each currency's cash at the end of every day on which it changed: the
    booked cash, which book() has checked against the running balance DEGIRO
    writes on the movements, moved as a whole to end at the portfolio's cash
    where one is given."""
    by_day: dict[str, dict[_dt.date, Decimal]] = defaultdict(lambda: defaultdict(Decimal))
    effects = booking.cash_effects
    base = booking.base_currency
    for entry in entries:
        # Booking.cash_effects of the entry, added in its order; the usual
        # classes spelt out.
        if isinstance(entry, TradeBooking):
            day = entry.date.date()
            if entry.side == "BUY":
                by_day[entry.currency][day] += -1 * entry.amount
            else:
                by_day[entry.currency][day] += 1 * entry.amount
            if entry.order_fee:
                by_day[base][day] += -entry.order_fee
            conversion = entry.conversion
            if conversion is not None:
                by_day[conversion.sold_currency][day] += -conversion.sold
                by_day[conversion.bought_currency][day] += conversion.bought
        elif isinstance(entry, Income):
            by_day[entry.currency][entry.date.date()] += entry.net
        elif isinstance(entry, CashEntry):
            if entry.in_balance and entry.currency is not None and entry.amount:
                by_day[entry.currency][entry.date.date()] += entry.amount
        else:
            moved = effects(entry)
            if moved:
                day = entry.date.date()
                for currency, amount in moved:
                    by_day[currency][day] += amount
    held: dict[str, Decimal] = {}
    if portfolio is not None:
        for row in portfolio.cash:
            if row.currency:
                code = checked_currency(row.currency, "the portfolio's cash")
                held[code] = held.get(code, Decimal(0)) + (number(row.amount) or Decimal(0))
                by_day[code].setdefault(booking.until, Decimal(0))
    result: dict[str, list[tuple[_dt.date, Decimal]]] = {}
    for currency, days in by_day.items():
        running = Decimal(0)
        series = []
        for day in sorted(days):
            running += days[day]
            series.append((day, running))
        if currency in held:
            shift = held[currency] - running
            series = [(day, value + shift) for day, value in series]
        result[currency] = series
    return result


def _inside(day: _dt.date, since: _dt.date | None, until: _dt.date | None) -> bool:
    return (since is None or day >= since) and (until is None or day <= until)


@without_collector
def _build(history: History, account_id: str | None, portfolio: Portfolio | None, since: _dt.date | None,
           until: _dt.date | None) -> tuple[list[dict[str, Any]], list[dict[str, Any]], dict[str, dict[str, Any]]]:
    # The whole history is booked, its cash DEGIRO's to the cent, or nothing
    # is written; since and until choose the activities and balances written.
    booking = book(history, portfolio)
    base = booking.base_currency
    document = _Document(history, account_id)
    moving = list(booking.entries) if since is None and until is None else [
        e for e in booking.entries if _inside(e.date.date(), since, until)]
    converted = {_order_id(t) for t in booking.trades if t.conversion is not None} - {None}
    # The splits of the whole history, whatever the range: an activity is
    # written as Ghostfolio's split-adjusted prices see it today.
    factors = _split_factors(booking.entries) if booking.actions else {}

    def trade_activity(trade: Trade, rank: int, quantity: Decimal, price: Decimal, fee: Decimal, cash: str,
                       comment: str) -> None:
        quote = lookup(trade.currency) or checked_currency(trade.currency, trade_name(trade))
        currency = _CURRENCY.get(quote, quote)
        source, symbol = ("YAHOO", trade.isin) if trade.isin else document.security(
            trade.isin, trade.product_id, currency, trade.name)
        document.add(_when(trade), rank, trade.side or "", currency, source, symbol, quantity, price,
                     fee, comment, cash)

    codes = _table()
    written = document.activities
    accounts_of = document.accounts
    known = _NUMBERS
    for rank, entry in enumerate(moving):
        if isinstance(entry, TradeBooking) and id(entry) not in factors:
            # A trade as the branch below writes it, in fewer steps.
            row = entry.trade
            currency = entry.currency
            cash = base if currency != base and (row.order_id or _order_id(entry)) in converted else currency
            row_price = row.price
            given = known.get(row_price) if row_price.__class__ is float else None
            unit_price = entry.price if given is None else abs(given)
            fee = entry.order_fee + entry.autofx_fee
            if fee and entry.product_currency != base:
                fee = _fee_in_quote(entry, base)
            quote = codes.get(row.currency) or checked_currency(row.currency, trade_name(row))  # type: ignore[arg-type]
            quote = _CURRENCY.get(quote, quote)
            if row.isin:
                source, symbol = "YAHOO", row.isin
            else:
                source, symbol = document.security(row.isin, row.product_id, quote, row.name)
            account = accounts_of.get(cash)
            if account is None:
                document.cash_currencies.add(cash)
                account = accounts_of[cash] = document.account_id or symbol_uuid(f"account/{cash}")
            when = _when(row) if row.date is None else row.date
            shares = entry.quantity
            written.append((when, rank, {
                "accountId": account,
                "comment": f"DEGIRO transaction {row.id}" if row.id.__class__ is int else f"DEGIRO {trade_name(row)}",
                "currency": quote,
                "dataSource": source,
                "date": when.isoformat(),
                "fee": int(fee) if fee == fee.to_integral_value() else float(fee),
                "quantity": int(shares) if shares == shares.to_integral_value() else float(shares),
                "symbol": symbol,
                "type": row.side or "",
                "unitPrice": int(unit_price) if unit_price == unit_price.to_integral_value() else float(unit_price),
            }))
        elif isinstance(entry, TradeBooking):
            cash = base if _order_id(entry) in converted and entry.currency != base else entry.currency
            shares, unit_price = entry.quantity, entry.price
            row = entry.trade
            comment = f"DEGIRO transaction {row.id}" if row.id.__class__ is int else f"DEGIRO {trade_name(row)}"
            factor = factors.get(id(entry))
            if factor is not None:
                shares, unit_price = shares * factor, unit_price / factor
                comment += f" (split-adjusted x{factor.normalize():f})"
            trade_activity(entry.trade, rank, shares, unit_price, _fee_in_quote(entry, base), cash, comment)
        elif isinstance(entry, CorporateAction):
            if _is_split(entry):
                continue  # the trades before it carry it
            # A product change or a lone leg: a SELL and a BUY at their own
            # prices, so the holding is valued right before and after.
            for leg in (entry.out_leg, entry.in_leg):
                if leg is None:
                    continue
                if leg.date != entry.date:
                    document.unordered = True  # its activity may go elsewhere in time
                quantity = abs(number(leg.quantity) or Decimal(0))
                price = number(leg.price)
                total = number(leg.total)
                if price is None:
                    price = abs(total) / quantity if total is not None and quantity else Decimal(0)
                quote = checked_currency(leg.currency, trade_name(leg))
                trade_activity(leg, rank, quantity, abs(price), Decimal(0), cash_currency(quote),
                               f"DEGIRO {trade_name(leg)} (corporate action)")
        elif isinstance(entry, Income):
            currency = _currency(entry.currency)
            source, symbol = document.security(entry.isin, entry.product_id, currency, entry.name)
            charges = entry.tax + entry.fee
            gross = entry.dividend + max(charges, Decimal(0))
            fee = max(-charges, Decimal(0))
            comment = f"DEGIRO movement {_ids(entry.movements)}"
            if gross > 0 and gross >= fee:
                document.add(entry.date, rank, "DIVIDEND", currency, source, symbol, Decimal(1), gross, fee,
                             comment, entry.currency)
            elif entry.net < 0:
                # Taxes or fees without a dividend, or a dividend taken back.
                source, symbol = document.account_symbol(Kind.FEE, currency)
                document.add(entry.date, rank, "FEE", currency, source, symbol, Decimal(0), Decimal(0),
                             -entry.net, comment, entry.currency)
            elif entry.net > 0:
                document.add(entry.date, rank, "DIVIDEND", currency, source, symbol, Decimal(1), entry.net,
                             Decimal(0), comment, entry.currency)
        elif isinstance(entry, CashEntry):
            if entry.kind not in (Kind.INTEREST, Kind.FEE) or not entry.amount or not entry.in_balance \
                    or entry.currency is None:
                continue
            currency = _currency(entry.currency)
            comment = f"DEGIRO movement {reference(entry.movement)}"
            if entry.amount < 0:
                source, symbol = document.account_symbol(Kind.FEE, currency)
                document.add(entry.date, rank, "FEE", currency, source, symbol, Decimal(0), Decimal(0),
                             -entry.amount, comment, entry.currency)
            else:
                # Interest, or a fee refunded: income that is no dividend.
                source, symbol = document.account_symbol(Kind.INTEREST, currency)
                document.add(entry.date, rank, "INTEREST", currency, source, symbol, Decimal(1), entry.amount,
                             Decimal(0), comment, entry.currency)

    activities = document.in_order()
    accounts: list[dict[str, Any]] = []
    if account_id is None:
        # Without any cash movement (a transactions list alone) DEGIRO's cash
        # is not known: the accounts get no balances rather than the trades' sums.
        balances = (_balances(history, booking, booking.entries, portfolio)
                    if history.cash_movements or portfolio is not None else {})
        for currency in sorted(document.cash_currencies | set(balances)):
            accounts.append({
                "balances": [{"date": _balance_date(day), "value": _number(value)}
                             for day, value in _within(balances.get(currency, []), since, until)],
                "currency": _currency(currency),
                "id": symbol_uuid(f"account/{currency}"),
                "name": f"DEGIRO {currency}",
                "platformId": None,
            })
    return accounts, activities, document.profiles


def _is_split(action: CorporateAction) -> bool:
    """Both legs of one product: its shares multiplied, nothing else changed."""
    return (action.out_key is not None and action.out_key == action.in_key and action.out_quantity > 0
            and action.in_quantity > 0)


def _split_factors(entries: Iterable[Entry]) -> dict[int, Decimal]:
    """By id of each trade that a later split of its product changed: the
    new shares per old share of all those splits together."""
    factors: dict[int, Decimal] = {}
    running: dict[str, Decimal] = {}
    for entry in reversed(list(entries)):
        if isinstance(entry, CorporateAction) and _is_split(entry) and entry.out_key is not None:
            running[entry.out_key] = running.get(entry.out_key, Decimal(1)) * entry.in_quantity / entry.out_quantity
        elif isinstance(entry, TradeBooking) and entry.key in running and running[entry.key] != 1:
            factors[id(entry)] = running[entry.key]
    return factors


def _within(series: list[tuple[_dt.date, Decimal]], since: _dt.date | None, until: _dt.date | None
            ) -> list[tuple[_dt.date, Decimal]]:
    """The balances of the days since..until, the one before since carried to since."""
    before = [(day, value) for day, value in series if since is not None and day < since]
    inside = [(day, value) for day, value in series if _inside(day, since, until)]
    if before and since is not None and (not inside or inside[0][0] != since):
        inside.insert(0, (since, before[-1][1]))
    return inside


def cash_currency(quote: str) -> str:
    """The currency in which DEGIRO books the cash of a product quoted in quote."""
    return "GBP" if quote == "GBX" else quote


def _when(trade: Trade) -> _dt.datetime:
    if trade.date is None:
        raise ValueError(f"DEGIRO gave no date for {trade_name(trade)}")
    return trade.date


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
                         portfolio: Portfolio | None = None, since: _dt.date | None = None,
                         until: _dt.date | None = None) -> list[dict[str, Any]]:
    """The history as Ghostfolio import documents: one, or with chunk, as
    many as it takes to hold at most chunk activities each (every one with
    the accounts and the asset profiles its activities use).

    account_id: the id of an account that the user already has in Ghostfolio;
    every activity goes to it and the documents carry no accounts.
    portfolio (from ``trevani.portfolio.get_portfolio``): the cash that the
    accounts' balances end with.
    since, until (days included): the activities and balances written; the
    history itself is booked and checked whole, from the account's start.
    """
    if account_id is not None:
        try:
            account_id = str(uuid.UUID(account_id))
        except ValueError:
            raise ValueError(f"not a Ghostfolio account id (a UUID): {account_id!r}") from None
    if chunk is not None and chunk < 1:
        raise ValueError("a chunk holds at least one activity")
    accounts, activities, profiles = _build(history, account_id, portfolio, since, until)
    if chunk is None or len(activities) <= chunk:
        return [_document(accounts, activities, profiles)]
    return [_document(accounts, activities[n:n + chunk], profiles) for n in range(0, len(activities), chunk)]


def ghostfolio_json(history: History, *, account_id: str | None = None, portfolio: Portfolio | None = None,
                    since: _dt.date | None = None, until: _dt.date | None = None) -> str:
    """The history as one Ghostfolio import document, as JSON text."""
    [document] = ghostfolio_documents(history, account_id=account_id, portfolio=portfolio, since=since,
                                      until=until)
    return indented(document) + "\n"
