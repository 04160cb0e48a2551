"""The history as the files of Portfolio Performance's CSV import, each with
the import definition that reads it.

``portfolio_performance_files(history, portfolio=None)`` gives, by file name:

- ``securities.csv`` (import type Securities): ISIN, Yahoo ticker, name and
  the currency each product is quoted in (GBX for London), so that every
  security exists in its own currency before a transaction names it;
- ``account-transactions.csv`` (Account Transactions): trades, dividends
  with their taxes and fees, interest, fees, deposits and withdrawals in the
  currency whose cash they moved, and each currency conversion as a
  transfer out of one deposit account into the other's currency;
- ``portfolio-transactions.csv`` (Portfolio Transactions), where the history
  has corporate actions: their legs as deliveries, which move shares only;
- ``pp-import-<name>.json`` beside each CSV: its definition, one per file,
  as the wizard's "load configuration" reads it. A definition names the
  delimiter, the encoding, every column's field by position, the date and
  number formats and every type constant, so nothing is left to the user's
  language or locale.

Cash per currency in the account transactions is DEGIRO's, to the cent:
an order's rows carry what its movements moved, and the fee that an order
booked in another currency than its trade is a row of its own.
"""

from __future__ import annotations

import csv
import datetime as _dt
import io
import json
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from decimal import ROUND_HALF_UP, Decimal
from typing import TYPE_CHECKING, Any

from trevani.export import (
    _INCOME_KINDS,
    _ids,
    _income_groups,
    _movement_name,
    _plain,
    _product_key,
    _require_base,
    _trade_key,
    _trade_name,
)
from trevani.export._cash_side import (
    MINOR_UNITS,
    Order,
    cash_currency,
    checked_currency,
    conversions,
    dec,
    instant,
    orders,
)
from trevani.history import CashMovement, History, Kind, Trade

if TYPE_CHECKING:
    from trevani.portfolio import Portfolio

__all__ = [
    "ACCOUNT_TRANSACTION_TYPES",
    "PORTFOLIO_PERFORMANCE_COLUMNS",
    "PORTFOLIO_TRANSACTION_TYPES",
    "portfolio_performance_csv",
    "portfolio_performance_files",
]

_CENT = Decimal("0.01")
_RATE = Decimal("0.0000000001")

DATE_FORMAT = "yyyy-MM-dd"
AMOUNT_FORMAT = "0,000.00"  # PP's name for a decimal point

# (header, PP field code, format kind) in file order.
_ACCOUNT_COLUMNS: tuple[tuple[str, str, str], ...] = (
    ("Date", "date", "date"),
    ("Time", "time", ""),
    ("Type", "type", "type"),
    ("Value", "value", "amount"),
    ("Transaction Currency", "currency", ""),
    ("Gross Amount", "gross", "amount"),
    ("Currency Gross Amount", "currencyGross", ""),
    ("Exchange Rate", "exchangeRate", "amount"),
    ("Fees", "fees", "amount"),
    ("Taxes", "taxes", "amount"),
    ("Shares", "shares", "amount"),
    ("ISIN", "isin", ""),
    ("Ticker Symbol", "ticker", ""),
    ("Security Name", "name", ""),
    ("Note", "note", ""),
)
_PORTFOLIO_COLUMNS: tuple[tuple[str, str, str], ...] = _ACCOUNT_COLUMNS
_SECURITY_COLUMNS: tuple[tuple[str, str, str], ...] = (
    ("ISIN", "isin", ""),
    ("Ticker Symbol", "ticker", ""),
    ("Security Name", "name", ""),
    ("Currency", "currency", ""),
)

PORTFOLIO_PERFORMANCE_COLUMNS: tuple[str, ...] = tuple(c[0] for c in _ACCOUNT_COLUMNS)

# PP's type constants and the text the files write for each: every constant
# is listed, so that no text is left to the labels of the user's language.
ACCOUNT_TRANSACTION_TYPES: Mapping[str, str] = {
    "DEPOSIT": "Deposit",
    "REMOVAL": "Removal",
    "INTEREST": "Interest",
    "INTEREST_CHARGE": "Interest Charge",
    "DIVIDENDS": "Dividend",
    "FEES": "Fees",
    "FEES_REFUND": "Fees Refund",
    "TAXES": "Taxes",
    "TAX_REFUND": "Tax Refund",
    "BUY": "Buy",
    "SELL": "Sell",
    "TRANSFER_IN": "Transfer In",
    "TRANSFER_OUT": "Transfer Out",
}
PORTFOLIO_TRANSACTION_TYPES: Mapping[str, str] = {
    "BUY": "Buy",
    "SELL": "Sell",
    "TRANSFER_IN": "Transfer In",
    "TRANSFER_OUT": "Transfer Out",
    "DELIVERY_INBOUND": "Delivery Inbound",
    "DELIVERY_OUTBOUND": "Delivery Outbound",
}

_A = ACCOUNT_TRANSACTION_TYPES
_P = PORTFOLIO_TRANSACTION_TYPES

_BY_SIGN: dict[Kind, tuple[str, str]] = {
    # kind: (type for an amount >= 0, type for an amount < 0)
    Kind.DEPOSIT: (_A["DEPOSIT"], _A["REMOVAL"]),
    Kind.WITHDRAWAL: (_A["DEPOSIT"], _A["REMOVAL"]),
    Kind.INTEREST: (_A["INTEREST"], _A["INTEREST_CHARGE"]),
    Kind.FEE: (_A["FEES_REFUND"], _A["FEES"]),
    Kind.DIVIDEND: (_A["DIVIDENDS"], _A["FEES"]),
    Kind.DIVIDEND_TAX: (_A["TAX_REFUND"], _A["TAXES"]),
    Kind.DIVIDEND_FEE: (_A["FEES_REFUND"], _A["FEES"]),
    # No tracker meaning: money in or out, so that the cash agrees.
    Kind.TRADE: (_A["DEPOSIT"], _A["REMOVAL"]),
    Kind.FX: (_A["DEPOSIT"], _A["REMOVAL"]),
    Kind.MONEY_MARKET: (_A["DEPOSIT"], _A["REMOVAL"]),
    Kind.CORPORATE_ACTION: (_A["DEPOSIT"], _A["REMOVAL"]),
    Kind.OTHER: (_A["DEPOSIT"], _A["REMOVAL"]),
}

_LABELS = {
    "securities": "trevani DEGIRO securities",
    "account-transactions": "trevani DEGIRO account transactions",
    "portfolio-transactions": "trevani DEGIRO portfolio transactions",
}
_TARGETS = {
    "securities": "investment-vehicle",
    "account-transactions": "account-transaction",
    "portfolio-transactions": "portfolio-transaction",
}


def _amount(value: Decimal) -> str:
    """An amount with two decimals, or with all of them where it has more."""
    rounded = value.quantize(_CENT)
    return format(rounded if rounded == value else value.normalize(), "f")


@dataclass(frozen=True, slots=True)
class _Security:
    isin: str | None
    ticker: str | None
    name: str | None
    currency: str


@dataclass(slots=True)
class _Row:
    when: _dt.datetime
    order: int
    type: str
    value: Decimal
    currency: str
    note: str
    gross: Decimal | None = None
    gross_currency: str | None = None
    rate: Decimal | None = None
    fees: Decimal | None = None
    taxes: Decimal | None = None
    shares: Decimal | None = None
    security: _Security | None = None

    def cells(self) -> list[str]:
        security = self.security
        return [
            self.when.date().isoformat(),
            self.when.strftime("%H:%M"),
            self.type,
            _amount(self.value),
            self.currency,
            "" if self.gross is None else _amount(self.gross),
            self.gross_currency or "",
            "" if self.rate is None else _plain(self.rate),
            "" if not self.fees else _amount(self.fees),
            "" if not self.taxes else _amount(self.taxes),
            "" if self.shares is None else _plain(self.shares),
            "" if security is None or not security.isin else security.isin,
            "" if security is None or not security.ticker else security.ticker,
            "" if security is None or not security.name else security.name,
            self.note,
        ]


def _rate(numerator: Decimal, denominator: Decimal) -> Decimal:
    return (numerator / denominator).quantize(_RATE, rounding=ROUND_HALF_UP)


class _Writer:
    """The rows of one history, in the order DEGIRO booked them."""

    def __init__(self, history: History, portfolio: Portfolio | None) -> None:
        self.base = checked_currency(_require_base(history), "the history's base currency")
        self.history = history
        self.securities: dict[str, _Security] = {}
        self.account: list[_Row] = []
        self.portfolio: list[_Row] = []
        self.conversions: list[tuple[float, str, str, Decimal]] = []  # (instant, from, to, rate from per to)
        self._collect_securities(portfolio)

    # -- securities

    def _collect_securities(self, portfolio: Portfolio | None) -> None:
        if portfolio is not None:
            for position in portfolio.positions:
                if position.currency and (position.isin or position.internal_id is not None):
                    self._add_security(_product_key(position.isin, position.internal_id), position.isin,
                                       position.yahoo_symbol, position.company,
                                       checked_currency(position.currency, f"product {position.internal_id}"))
        for trade in self.history.trades:
            self._add_security(_trade_key(trade), trade.isin, trade.yahoo_symbol, trade.name,
                               checked_currency(trade.currency, _trade_name(trade)))
        for movement in self.history.cash_movements:
            if movement.kind in _INCOME_KINDS and (movement.isin or movement.product_id is not None):
                key = _product_key(movement.isin, movement.product_id)
                if key not in self.securities:
                    currency = checked_currency(movement.currency, _movement_name(movement))
                    self._add_security(key, movement.isin, None, movement.name, currency)

    def _add_security(self, key: str, isin: str | None, ticker: str | None, name: str | None,
                      currency: str) -> None:
        known = self.securities.get(key)
        if known is None:
            self.securities[key] = _Security(isin or None, ticker or None, name or None, currency)
        elif not known.ticker and ticker or not known.name and name:
            self.securities[key] = _Security(known.isin, known.ticker or ticker, known.name or name,
                                             known.currency)

    def security_of_trade(self, trade: Trade) -> _Security:
        return self.securities[_trade_key(trade)]

    # -- trades

    def add_order(self, order: Order, rank: int) -> None:
        trades = sorted(order.trades, key=lambda t: (instant(_when_trade(t)), t.id or 0))
        settled = checked_currency(order.settlement(self.base), f"order {order.id}")
        net = order.net()
        sell = _side(trades[0]) == "SELL"
        parts = [self._part(trade, settled) for trade in trades]
        cash = net.get(settled, Decimal(0))
        # What the order moved beyond the trades' own values: fees, AutoFX fee, taxes.
        charges = abs(cash) - sum(parts, Decimal(0)) if not sell else sum(parts, Decimal(0)) - cash
        for n, (trade, part) in enumerate(zip(trades, parts, strict=True)):
            fees = charges if n == 0 else Decimal(0)
            if fees < 0:
                part -= fees if sell else -fees
                fees = Decimal(0)
            self._trade_row(trade, settled, part, fees, rank)
        for currency, amount in sorted(net.items()):
            if currency != settled and amount:
                security = self.security_of_trade(trades[0])
                self.account.append(_Row(
                    when=_when_trade(trades[0]), order=rank,
                    type=_A["FEES"] if amount < 0 else _A["FEES_REFUND"],
                    value=abs(amount), currency=checked_currency(currency, f"order {order.id}"),
                    note=f"DEGIRO order {order.id}: its charges in {currency}",
                    security=security if security.currency == currency else None))

    def add_lone_trade(self, trade: Trade, rank: int) -> None:
        """A trade whose cash movements the history does not have: in the base
        currency at DEGIRO's base total, its fee and AutoFX fee as Fees."""
        part = self._part(trade, self.base)
        fees = Decimal(0)
        for amount in (dec(trade.fee_base), dec(trade.autofx_fee_base)):
            if amount is not None:
                fees += abs(amount)
        self._trade_row(trade, self.base, part, fees, rank)

    def _part(self, trade: Trade, settled: str) -> Decimal:
        """The trade's own value in the settlement currency, positive."""
        gross = _gross(trade)
        quote = trade.currency or settled
        if settled == quote:
            return gross
        if settled == cash_currency(quote) and quote in MINOR_UNITS:
            return (gross / MINOR_UNITS[quote]).quantize(_CENT, rounding=ROUND_HALF_UP)
        total_base = dec(trade.total_base)
        if settled == self.base and total_base is not None:
            return abs(total_base)
        raise ValueError(f"DEGIRO gave no value in {settled} for {_trade_name(trade)}")

    def _trade_row(self, trade: Trade, settled: str, part: Decimal, fees: Decimal, rank: int) -> None:
        sell = _side(trade) == "SELL"
        security = self.security_of_trade(trade)
        row = _Row(
            when=_when_trade(trade), order=rank, type=_A["SELL"] if sell else _A["BUY"],
            value=part - fees if sell else part + fees, currency=settled, fees=fees,
            shares=_shares(trade), security=security, note=f"DEGIRO {_trade_name(trade)}")
        if security.currency != settled:
            gross = _gross(trade)
            if not gross:
                raise ValueError(f"DEGIRO gave no value for {_trade_name(trade)}")
            # PP: the rate (transaction currency per unit of the security's)
            # times the gross amount is the value before fees.
            row.gross, row.gross_currency, row.rate = gross, security.currency, _rate(part, gross)
        self.account.append(row)

    def add_corporate_action(self, trade: Trade, rank: int) -> None:
        """A leg of a split or product change: a delivery of shares, no cash."""
        security = self.security_of_trade(trade)
        self.portfolio.append(_Row(
            when=_when_trade(trade), order=rank,
            type=_P["DELIVERY_OUTBOUND"] if _side(trade) == "SELL" else _P["DELIVERY_INBOUND"],
            value=_gross(trade), currency=security.currency, shares=_shares(trade), security=security,
            note=f"DEGIRO {_trade_name(trade)} (corporate action)"))

    # -- cash movements

    def add_conversion(self, bought: CashMovement, sold: CashMovement, rank: int) -> None:
        got = abs(dec(bought.amount) or Decimal(0))
        gave = abs(dec(sold.amount) or Decimal(0))
        to = checked_currency(bought.currency, _movement_name(bought))
        source = checked_currency(sold.currency, _movement_name(sold))
        rate = _rate(gave, got)
        when = _when_movement(sold)
        self.conversions.append((instant(when), source, to, rate))
        self.account.append(_Row(
            when=when, order=rank, type=_A["TRANSFER_OUT"], value=gave, currency=source, gross=got,
            gross_currency=to, rate=rate, note=f"DEGIRO movement {_ids((sold, bought))} (conversion)"))

    def add_movement(self, movement: CashMovement, rank: int) -> None:
        amount = dec(movement.amount)
        if not amount or movement.kind is Kind.CASH_SWEEP:
            # Nothing moved (a text-only row, a fund conversion), or money moved
            # between DEGIRO's cash and the flatex bank account, both the
            # user's cash: DEGIRO's own balance leaves the sweeps out.
            return
        currency = checked_currency(movement.currency, _movement_name(movement))
        row = _Row(when=_when_movement(movement), order=rank, type=_BY_SIGN[movement.kind][amount < 0],
                   value=abs(amount), currency=currency, note=f"DEGIRO movement {movement.id}")
        if movement.kind in (Kind.FEE, Kind.DIVIDEND_TAX, Kind.DIVIDEND_FEE) and (
                movement.isin or movement.product_id is not None):
            security = self.securities.get(_product_key(movement.isin, movement.product_id))
            if security is not None and security.currency == currency:
                row.security = security
        if movement.kind not in (Kind.DEPOSIT, Kind.WITHDRAWAL, Kind.INTEREST, Kind.FEE):
            row.note += f" ({movement.kind.value})"
        self.account.append(row)

    def add_income(self, movements: Sequence[CashMovement], dividend: Decimal, tax: Decimal, fee: Decimal,
                   currency: str, rank: int, pending: list[tuple[_Row, str, str]]) -> None:
        first = movements[0]
        when = _when_movement(first)
        currency = checked_currency(currency, _movement_name(first))
        security = self.securities[_product_key(first.isin, first.product_id)]
        net = dividend + tax + fee
        if dividend > 0 and tax <= 0 and fee <= 0 and net > 0:
            row = _Row(when=when, order=rank, type=_A["DIVIDENDS"], value=net, currency=currency,
                       taxes=-tax, fees=-fee, security=security, note=f"DEGIRO movement {_ids(movements)}")
            self.account.append(row)
            if security.currency != currency:
                pending.append((row, currency, security.currency))
            return
        for kind, amount in ((Kind.DIVIDEND, dividend), (Kind.DIVIDEND_TAX, tax), (Kind.DIVIDEND_FEE, fee)):
            parts = [m for m in movements if m.kind is kind]
            if not parts or not amount:
                continue
            type_ = _BY_SIGN[kind][amount < 0]
            row = _Row(when=when, order=rank, type=type_, value=abs(amount), currency=currency,
                       note=f"DEGIRO movement {_ids(parts)}")
            if type_ == _A["DIVIDENDS"]:
                row.security = security
                if security.currency != currency:
                    pending.append((row, currency, security.currency))
            elif security.currency == currency:
                row.security = security
            self.account.append(row)

    def price_dividends(self, pending: Iterable[tuple[_Row, str, str]]) -> None:
        """A dividend paid in another currency than its security's is quoted:
        PP wants its gross in the security's currency, at a rate of the
        history (pence to pounds, else DEGIRO's nearest conversion)."""
        for row, paid, quoted in pending:
            gross = row.value + (row.taxes or 0) + (row.fees or 0)
            if cash_currency(quoted) == paid and quoted in MINOR_UNITS:
                rate = 1 / MINOR_UNITS[quoted]
            else:
                rate = self._nearest_rate(instant(row.when), paid, quoted, row.note)
            amount = (gross / rate).quantize(_CENT, rounding=ROUND_HALF_UP)
            row.gross, row.gross_currency, row.rate = amount, quoted, _rate(gross, amount)

    def _nearest_rate(self, when: float, paid: str, quoted: str, what: str) -> Decimal:
        """paid per unit of quoted, from the conversion nearest in time between the two."""
        best: tuple[float, Decimal] | None = None
        for moment, source, to, rate in self.conversions:
            if {source, to} != {paid, quoted}:
                continue
            value = rate if (source, to) == (paid, quoted) else 1 / rate
            if best is None or abs(moment - when) < best[0]:
                best = (abs(moment - when), value)
        if best is None:
            raise ValueError(f"no conversion between {paid} and {quoted} in the history gives the rate"
                             f" of {what}")
        return best[1]


def _when_trade(trade: Trade) -> _dt.datetime:
    if trade.date is None:
        raise ValueError(f"DEGIRO gave no date for {_trade_name(trade)}")
    return trade.date


def _when_movement(movement: CashMovement) -> _dt.datetime:
    if movement.date is None:
        raise ValueError(f"DEGIRO gave no date for {_movement_name(movement)}")
    return movement.date


def _side(trade: Trade) -> str:
    if trade.side not in ("BUY", "SELL"):
        raise ValueError(f"DEGIRO gave no side for {_trade_name(trade)}")
    return trade.side


def _shares(trade: Trade) -> Decimal:
    quantity = dec(trade.quantity)
    if not quantity:
        raise ValueError(f"DEGIRO gave no quantity for {_trade_name(trade)}")
    return abs(quantity)


def _gross(trade: Trade) -> Decimal:
    """The trade's value in its quote currency, positive."""
    total = dec(trade.total)
    if total is not None:
        return abs(total)
    price = dec(trade.price)
    if price is None:
        raise ValueError(f"DEGIRO gave no price or total for {_trade_name(trade)}")
    return abs(price) * _shares(trade)


def _rows(history: History, portfolio: Portfolio | None) -> _Writer:
    writer = _Writer(history, portfolio)
    of_trade, taken = orders(history)
    rank = 0
    done: set[int] = set()
    for trade in sorted(history.trades, key=lambda t: (instant(_when_trade(t)), t.id or 0)):
        rank += 1
        if not trade.is_trade:
            writer.add_corporate_action(trade, rank)
            continue
        order = of_trade.get(id(trade))
        if order is None:
            writer.add_lone_trade(trade, rank)
        elif id(order) not in done:
            done.add(id(order))
            writer.add_order(order, rank)

    movements = sorted(history.cash_movements, key=lambda m: (instant(_when_movement(m)), m.id or 0))
    pairs, paired = conversions(movements, taken)
    position = {id(m): n for n, m in enumerate(movements)}
    first_of_pair = {id(min(pair, key=lambda m: position[id(m)])): pair for pair in pairs}
    groups, _ = _income_groups(movements, None)
    first_of_group = {id(g.movements[0]): g for g in groups}
    pending: list[tuple[_Row, str, str]] = []
    cancelled = _cancelling(movements)
    for movement in movements:
        rank += 1
        if id(movement) in taken or id(movement) in cancelled:
            continue
        if movement.kind in _INCOME_KINDS:
            group = first_of_group.get(id(movement))
            if group is not None:
                writer.add_income(group.movements, group.dividend, group.tax, group.fee, group.currency, rank,
                                  pending)
            continue
        if id(movement) in paired:
            pair = first_of_pair.get(id(movement))
            if pair is not None:
                writer.add_conversion(*pair, rank)
            continue
        writer.add_movement(movement, rank)
    writer.price_dividends(pending)
    return writer


def _cancelling(movements: Sequence[CashMovement]) -> set[int]:
    """The cash rows of corporate actions that cancel out (a split's legs,
    booked at the same value both ways): nothing moved, no row to write."""
    groups: dict[tuple[object, ...], list[CashMovement]] = {}
    for movement in movements:
        if movement.kind is Kind.CORPORATE_ACTION and movement.date is not None:
            key = (movement.product_id, instant(movement.date), movement.currency)
            groups.setdefault(key, []).append(movement)
    return {id(m) for group in groups.values() if len(group) > 1
            and sum((dec(m.amount) or Decimal(0) for m in group), Decimal(0)) == 0 for m in group}


def _csv(columns: Sequence[tuple[str, str, str]], rows: Iterable[Sequence[str]]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([c[0] for c in columns])
    writer.writerows(rows)
    return out.getvalue()


def _definition(name: str, columns: Sequence[tuple[str, str, str]], types: Mapping[str, str]) -> str:
    entries: list[dict[str, str]] = []
    for label, code, kind in columns:
        entry = {"label": label, "field": code}
        if kind == "date":
            entry["format"] = DATE_FORMAT
        elif kind == "amount":
            entry["format"] = AMOUNT_FORMAT
        elif kind == "type":
            entry["format"] = ";".join(f"{constant}={text}" for constant, text in types.items())
        entries.append(entry)
    definition: dict[str, Any] = {
        "label": _LABELS[name],
        "target": _TARGETS[name],
        "delimiter": ",",
        "encoding": "UTF-8",
        "skipLines": 0,
        "isFirstLineHeader": True,
        "columns": entries,
    }
    return json.dumps(definition, indent=2, ensure_ascii=False) + "\n"


def _ordered(rows: list[_Row]) -> list[list[str]]:
    rows.sort(key=lambda r: (instant(r.when), r.order))
    return [row.cells() for row in rows]


def portfolio_performance_csv(history: History) -> str:
    """The account transactions file alone (``account-transactions.csv``)."""
    return _csv(_ACCOUNT_COLUMNS, _ordered(_rows(history, None).account))


def portfolio_performance_files(history: History, portfolio: Portfolio | None = None) -> dict[str, str]:
    """The files to import, by name, in the order to import them; each CSV
    followed by its import definition. ``portfolio-transactions.csv`` is
    there only when the history has corporate actions. A ``portfolio``
    (from ``trevani.portfolio.get_portfolio``) adds the securities it holds
    and gives their Yahoo symbols and currencies."""
    writer = _rows(history, portfolio)
    securities = sorted(writer.securities.values(), key=lambda s: (s.isin or "", s.name or ""))
    files = {
        "securities.csv": _csv(_SECURITY_COLUMNS, ([s.isin or "", s.ticker or "", s.name or "", s.currency]
                                                   for s in securities)),
        "pp-import-securities.json": _definition("securities", _SECURITY_COLUMNS, {}),
        "account-transactions.csv": _csv(_ACCOUNT_COLUMNS, _ordered(writer.account)),
        "pp-import-account-transactions.json": _definition("account-transactions", _ACCOUNT_COLUMNS,
                                                           ACCOUNT_TRANSACTION_TYPES),
    }
    if writer.portfolio:
        files["portfolio-transactions.csv"] = _csv(_PORTFOLIO_COLUMNS, _ordered(writer.portfolio))
        files["pp-import-portfolio-transactions.json"] = _definition(
            "portfolio-transactions", _PORTFOLIO_COLUMNS, PORTFOLIO_TRANSACTION_TYPES)
    return files
