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
  has corporate actions: their legs as deliveries, which move shares only.
  Both legs of a split or product change carry the cost of the lots they
  move (in the base currency, from the lot engine that the gains use, with
  the security's own currency as the gross at DEGIRO's value of the legs),
  so that PP's purchase value of the holding stays what it was and no gain
  appears; a lone leg, whose lots are unknown, carries DEGIRO's value;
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

import datetime as _dt
import json
from collections import defaultdict
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from decimal import ROUND_HALF_UP, Decimal
from typing import TYPE_CHECKING, Any

from trevani.export._booking import (
    Booking,
    CashEntry,
    Conversion,
    CorporateAction,
    Income,
    TradeBooking,
    book,
    instant,
    movement_name,
    number,
    product_key,
    reference,
    references,
    trade_name,
)
from trevani.export._checks import currency as checked_currency
from trevani.export._checks import lookup
from trevani.export._collector import without_collector
from trevani.export._formats import csv_cell, money, plain
from trevani.export.gains import lot_steps
from trevani.history import History, Kind, Trade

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
    Kind.CASH_SWEEP: (_A["DEPOSIT"], _A["REMOVAL"]),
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


# London quotes in pence; DEGIRO books their cash in pounds.
MINOR_UNITS = {"GBX": Decimal(100)}


def cash_currency(quote: str) -> str:
    return "GBP" if quote == "GBX" else quote


# The texts of the cells: a decimal without exponent or trailing zeros (10,
# 0.5, 1234.5678), an amount with two decimals or all of them where it has more.
_plain = plain
_amount = money


@dataclass(frozen=True, slots=True)
class _Security:
    isin: str | None
    ticker: str | None
    name: str | None
    currency: str

    @property
    def cells(self) -> tuple[str, str, str]:
        return self.isin or "", self.ticker or "", self.name or ""

    @property
    def text(self) -> str:
        """Its three cells as the CSV's row holds them."""
        return ",".join(csv_cell(cell) for cell in self.cells)


# "HH:MM" of each minute of a day, by hour * 60 + minute.
_MINUTES = tuple(f"{minute // 60:02d}:{minute % 60:02d}" for minute in range(24 * 60))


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
        when = self.when
        security = self.security
        isin, ticker, name = ("", "", "") if security is None else security.cells
        return [
            f"{when.year:04d}-{when.month:02d}-{when.day:02d}",
            f"{when.hour:02d}:{when.minute:02d}",
            self.type,
            _amount(self.value),
            self.currency,
            "" if self.gross is None else _amount(self.gross),
            self.gross_currency or "",
            "" if self.rate is None else _plain(self.rate),
            "" if not self.fees else _amount(self.fees),
            "" if not self.taxes else _amount(self.taxes),
            "" if self.shares is None else _plain(self.shares),
            isin,
            ticker,
            name,
            self.note,
        ]


class _Sink:
    """One CSV file, its rows kept as their lines of text in the order they
    are made (the booking's order is the order of time already), written
    as csv.writer writes them: each cell that may hold a delimiter, a quote
    or a line break (a name, a note) through ``csv_cell``, the others (dates,
    numbers, codes and type names) as they are."""

    def __init__(self, columns: Sequence[tuple[str, str, str]]) -> None:
        self.lines = [_csv(columns, ())]
        self.days: dict[_dt.date, str] = {}
        self.securities: dict[int, str] = {}  # by id() of a _Security: its cells' text

    def append(self, row: _Row) -> None:
        cells = row.cells()
        cells[-4:] = [",".join(csv_cell(cell) for cell in cells[-4:])]
        self.lines.append(",".join(cells) + "\n")

    def write(self, when: _dt.datetime, type_: str, value: Decimal, currency: str, gross: Decimal | None,
              gross_currency: str | None, rate: Decimal | None, fees: Decimal | None, taxes: Decimal | None,
              shares: Decimal | None, security: _Security | None, note: str) -> None:
        """A row as _Row(...).cells() gives it, from its fields."""
        day = when.date()
        date = self.days.get(day)
        if date is None:
            date = self.days[day] = f"{when.year:04d}-{when.month:02d}-{when.day:02d}"
        if security is None:
            named = ",,"
        else:
            named_ = self.securities.get(id(security))
            if named_ is None:
                named_ = self.securities[id(security)] = security.text
            named = named_
        if "," in note or '"' in note or "\n" in note or "\r" in note:
            note = csv_cell(note)
        self.lines.append(
            f"{date},{_MINUTES[when.hour * 60 + when.minute]},{type_},{_amount(value)},{currency},"
            f"{'' if gross is None else _amount(gross)},{gross_currency or ''},"
            f"{'' if rate is None else _plain(rate)},{'' if not fees else _amount(fees)},"
            f"{'' if not taxes else _amount(taxes)},{'' if shares is None else _plain(shares)},{named},{note}\n")

    @property
    def count(self) -> int:
        return len(self.lines) - 1

    def text(self) -> str:
        return "".join(self.lines)


def _rate(numerator: Decimal, denominator: Decimal) -> Decimal:
    return (numerator / denominator).quantize(_RATE, rounding=ROUND_HALF_UP)


class _Writer:
    """The rows of one booked history, in the order DEGIRO booked them."""

    def __init__(self, history: History, booking: Booking, portfolio: Portfolio | None) -> None:
        self.base = booking.base_currency
        self.history = history
        self.booking = booking
        self.securities: dict[str, _Security] = {}
        self.account = _Sink(_ACCOUNT_COLUMNS)
        self.portfolio = _Sink(_PORTFOLIO_COLUMNS)
        self._collect_securities(portfolio)
        self.action_costs = _action_costs(booking)
        # The orders whose fills an AutoFX conversion settled in the base currency.
        self.converted: dict[str, Conversion] = {}
        self.fills: dict[str, Decimal] = defaultdict(Decimal)  # an order's fills' value, in their currency
        orders = [(_order_id(trade), trade) for trade in booking.trades]
        for order, trade in orders:
            if order is not None and trade.conversion is not None:
                self.converted[order] = trade.conversion
        for order, trade in orders:
            if order in self.converted:  # the fills of the orders that an AutoFX conversion settled
                self.fills[order] += trade.amount

    # -- securities

    def _collect_securities(self, portfolio: Portfolio | None) -> None:
        if portfolio is not None:
            for position in portfolio.positions:
                if position.currency and (position.isin or position.internal_id is not None):
                    self._add_security(product_key(position.isin, position.internal_id), position.isin,
                                       position.yahoo_symbol, position.company,
                                       checked_currency(position.currency, f"product {position.internal_id}"))
        securities = self.securities
        for trade in self.history.trades:
            currency = lookup(trade.currency) or checked_currency(trade.currency, trade_name(trade))
            key = product_key(trade.isin, trade.product_id)
            known = securities.get(key)
            if known is None or not known.ticker and trade.yahoo_symbol or not known.name and trade.name:
                self._add_security(key, trade.isin, trade.yahoo_symbol, trade.name, currency)
        for income in self.booking.income:
            if income.key not in self.securities:
                self._add_security(income.key, income.isin, None, income.name,
                                   checked_currency(income.currency, movement_name(income.movements[0])))

    def _add_security(self, key: str, isin: str | None, ticker: str | None, name: str | None,
                      currency: str) -> None:
        known = self.securities.get(key)
        if known is None:
            self.securities[key] = _Security(isin or None, ticker or None, name or None, currency)
        elif not known.ticker and ticker or not known.name and name:
            self.securities[key] = _Security(known.isin, known.ticker or ticker, known.name or name,
                                             known.currency)

    # -- entries

    def add(self, entry: object, rank: int) -> None:
        if isinstance(entry, TradeBooking):
            self.add_trade(entry, rank)
        elif isinstance(entry, Conversion):
            self.add_conversion(entry, rank)
        elif isinstance(entry, Income):
            self.add_income(entry, rank)
        elif isinstance(entry, CashEntry):
            self.add_cash(entry, rank)
        elif isinstance(entry, CorporateAction):
            costs = self.action_costs.get(id(entry))
            if entry.out_leg is not None:
                self.add_delivery(entry.out_leg, rank, None if costs is None else [(None, costs[0])])
            if entry.in_leg is not None:
                self.add_delivery(entry.in_leg, rank, None if costs is None else costs[1])

    def add_trade(self, trade: TradeBooking, rank: int) -> None:
        security = self.securities[trade.key]
        order = trade.trade.order_id or _order_id(trade)
        conversion = self.converted.get(order) if order is not None else None
        sell = trade.side == "SELL"
        if conversion is not None and trade.currency != self.base:
            # AutoFX: the fill is settled in the base currency, its AutoFX fee with the order's fee.
            if trade.amount_base is None:
                raise ValueError(f"DEGIRO gave no value in {self.base} for {trade_name(trade.trade)}")
            settled, part, fees = self.base, trade.amount_base, trade.order_fee + trade.autofx_fee
            if trade.conversion is not None:
                # What the conversion bought beyond (or short of) the fills' own value stays in that currency.
                fills = self.fills[order or ""]
                foreign = conversion.bought if conversion.bought_currency == trade.currency else -conversion.sold
                rest = foreign - fills if not sell else foreign + fills
                if rest:
                    self.account.append(_Row(
                        when=trade.date, order=rank, type=_A["DEPOSIT"] if rest > 0 else _A["REMOVAL"],
                        value=abs(rest), currency=trade.currency,
                        note=f"DEGIRO {trade_name(trade.trade)}: conversion beyond the trade"))
        else:
            settled, part = trade.currency, trade.amount
            fees = trade.order_fee if settled == self.base else Decimal(0)
            if trade.order_fee and settled != self.base:
                self.account.append(_Row(
                    when=trade.date, order=rank, type=_A["FEES"], value=trade.order_fee, currency=self.base,
                    note=f"DEGIRO {trade_name(trade.trade)}: its fees in {self.base}",
                    security=security if security.currency == self.base else None))
        gross = rate = None
        if security.currency != settled:
            gross = _in_quote(trade.amount, trade.currency, security.currency, trade.trade)
            # PP: the rate (transaction currency per unit of the security's)
            # times the gross amount is the value before fees.
            rate = _rate(part, gross)
        row = trade.trade
        note = f"DEGIRO transaction {row.id}" if row.id.__class__ is int else f"DEGIRO {trade_name(row)}"
        self.account.write(trade.date, _A["SELL"] if sell else _A["BUY"], part - fees if sell else part + fees,
                           settled, gross, None if gross is None else security.currency, rate, fees, None,
                           trade.quantity, security, note)

    def add_delivery(self, trade: Trade, rank: int,
                     lots: Sequence[tuple[Decimal | None, Decimal]] | None = None) -> None:
        """A leg of a split or product change: a delivery of shares, no cash.
        With lots (shares or None for all of them, cost in the base
        currency): one delivery per lot at its cost, so that PP's purchase
        value and its first in first out match the lots'; else one at
        DEGIRO's value of the leg."""
        security = self.securities[product_key(trade.isin, trade.product_id)]
        total = number(trade.total)
        price = number(trade.price)
        quantity = abs(number(trade.quantity) or Decimal(0))
        value = abs(total) if total is not None else abs(price or Decimal(0)) * quantity
        type_ = _P["DELIVERY_OUTBOUND"] if trade.side == "SELL" else _P["DELIVERY_INBOUND"]
        note = f"DEGIRO {trade_name(trade)} (corporate action)"
        foreign = security.currency != self.base
        if lots is None or foreign and not (
                value and checked_currency(trade.currency, trade_name(trade)) == security.currency):
            self.portfolio.append(_Row(when=_when(trade), order=rank, type=type_, value=value,
                                       currency=security.currency, shares=quantity, security=security, note=note))
            return
        left_shares, left_gross = quantity, value
        for n, (shares, cost) in enumerate(lots):
            last = n == len(lots) - 1
            part = left_shares if last or shares is None else shares
            row = _Row(when=_when(trade), order=rank, type=type_, value=cost, currency=self.base, shares=part,
                       security=security, note=note)
            if foreign:
                # DEGIRO's value of the leg, shared by shares, as the gross in the security's currency.
                gross = left_gross if last else (value * part / quantity).quantize(_CENT, rounding=ROUND_HALF_UP)
                left_gross -= gross
                row.gross, row.gross_currency, row.rate = gross, security.currency, _rate(cost, gross)
            left_shares -= part
            self.portfolio.append(row)

    def add_conversion(self, conversion: Conversion, rank: int) -> None:
        rate = _rate(conversion.sold, conversion.bought)
        sold, bought = conversion.legs
        self.account.write(conversion.date, _A["TRANSFER_OUT"], conversion.sold, conversion.sold_currency,
                           conversion.bought, conversion.bought_currency, rate, None, None, None, None,
                           f"DEGIRO movement {reference(sold)}, {reference(bought)} (conversion)")

    def add_cash(self, entry: CashEntry, rank: int) -> None:
        if not entry.in_balance or not entry.amount or entry.currency is None:
            return  # nothing moved, or DEGIRO leaves it out of its cash
        movement = entry.movement
        security = None
        if entry.kind in (Kind.FEE, Kind.DIVIDEND_TAX, Kind.DIVIDEND_FEE) and (
                movement.isin or movement.product_id is not None):
            known = self.securities.get(product_key(movement.isin, movement.product_id))
            if known is not None and known.currency == entry.currency:
                security = known
        note = f"DEGIRO movement {reference(movement)}"
        if entry.kind not in (Kind.DEPOSIT, Kind.WITHDRAWAL, Kind.INTEREST, Kind.FEE):
            note += f" ({entry.kind.value})"
        self.account.write(entry.date, _BY_SIGN[entry.kind][entry.amount < 0], abs(entry.amount), entry.currency,
                           None, None, None, None, None, None, security, note)

    def add_income(self, income: Income, rank: int) -> None:
        security = self.securities[income.key]
        note = "DEGIRO movement " + references(income.movements)
        dividend, tax, fee, net = income.dividend, income.tax, income.fee, income.net
        if dividend > 0 and tax <= 0 and fee <= 0 and net > 0:
            if income.currency == security.currency:  # no gross in the security's currency to give
                self.account.write(income.date, _A["DIVIDENDS"], net, income.currency, None, None, None, -fee, -tax,
                                   None, security, note)
                return
            row = _Row(when=income.date, order=rank, type=_A["DIVIDENDS"], value=net, currency=income.currency,
                       taxes=-tax, fees=-fee, security=security, note=note)
            self._quote_dividend(row, security)
            self.account.append(row)
            return
        for kind, amount in ((Kind.DIVIDEND, dividend), (Kind.DIVIDEND_TAX, tax), (Kind.DIVIDEND_FEE, fee)):
            parts = [m for m in income.movements if m.kind is kind]
            if not parts or not amount:
                continue
            type_ = _BY_SIGN[kind][amount < 0]
            row = _Row(when=income.date, order=rank, type=type_, value=abs(amount), currency=income.currency,
                       note="DEGIRO movement " + references(parts))
            if type_ == _A["DIVIDENDS"]:
                row.security = security
                self._quote_dividend(row, security)
            elif security.currency == income.currency:
                row.security = security
            self.account.append(row)

    def _quote_dividend(self, row: _Row, security: _Security) -> None:
        """A dividend paid in another currency than its security's: PP wants
        its gross in the security's currency, at a rate of the history (pence
        to pounds, else DEGIRO's nearest conversion between the two)."""
        paid, quoted = row.currency, security.currency
        if paid == quoted:
            return
        gross = row.value + (row.taxes or 0) + (row.fees or 0)
        if quoted in MINOR_UNITS and cash_currency(quoted) == paid:
            amount = gross * MINOR_UNITS[quoted]
        else:
            amount = (gross / self._nearest_rate(row, paid, quoted)).quantize(_CENT, rounding=ROUND_HALF_UP)
        row.gross, row.gross_currency, row.rate = amount, quoted, _rate(gross, amount)

    def _nearest_rate(self, row: _Row, paid: str, quoted: str) -> Decimal:
        """paid per unit of quoted, from the conversion nearest in time between the two."""
        when = instant(row.when)
        best: tuple[float, Decimal] | None = None
        for conversion in self.booking.conversions:
            pair = (conversion.sold_currency, conversion.bought_currency)
            if set(pair) != {paid, quoted}:
                continue
            rate = conversion.sold / conversion.bought if pair == (paid, quoted) else \
                conversion.bought / conversion.sold
            distance = abs(instant(conversion.date) - when)
            if best is None or distance < best[0]:
                best = (distance, rate)
        if best is None:
            raise ValueError(f"no conversion between {paid} and {quoted} in the history gives the rate"
                             f" of the dividend of {row.note.removeprefix('DEGIRO ')}")
        return best[1]


def _action_costs(booking: Booking) -> dict[int, tuple[Decimal, list[tuple[Decimal | None, Decimal]]]]:
    """By id of each paired corporate action whose lots all have a known
    cost: the cost of the lots given, and the shares and cost of each lot
    received (the same in all), in the base currency, from the whole
    history, the oldest lot first."""
    paired = [a for a in booking.actions if a.out_key is not None and a.in_key is not None]
    if not paired:
        return {}
    costs: dict[int, tuple[Decimal, list[tuple[Decimal | None, Decimal]]]] = {}
    for step in lot_steps(booking):
        entry = step.entry
        if not isinstance(entry, CorporateAction) or entry.out_key is None or entry.in_key is None:
            continue
        taken = step.taken
        if taken is None or not taken.known or not step.added or not all(lot.known for lot in step.added):
            continue
        costs[id(entry)] = (taken.cost, [(lot.quantity, lot.cost) for lot in step.added])
    return costs


def _order_id(trade: TradeBooking) -> str | None:
    if trade.trade.order_id:
        return trade.trade.order_id
    return next((m.order_id for m in trade.movements if m.order_id), None)


def _when(trade: Trade) -> _dt.datetime:
    if trade.date is None:
        raise ValueError(f"DEGIRO gave no date for {trade_name(trade)}")
    return trade.date


def _in_quote(amount: Decimal, paid: str, quoted: str, trade: Trade) -> Decimal:
    """A trade's value in its quote currency: the cash amount, in pence for
    a GBX share booked in GBP, else DEGIRO's total in the product's currency."""
    if paid == quoted:
        return amount
    if quoted in MINOR_UNITS and cash_currency(quoted) == paid:
        return amount * MINOR_UNITS[quoted]
    total = number(trade.total)
    if not total:
        raise ValueError(f"DEGIRO gave no value in {quoted} for {trade_name(trade)}")
    return abs(total)


@without_collector
def _rows(history: History, portfolio: Portfolio | None, since: _dt.date | None = None,
          until: _dt.date | None = None) -> _Writer:
    # The whole history is booked, its cash DEGIRO's to the cent, or nothing
    # is written; since and until choose the rows written.
    booking = book(history, portfolio)
    writer = _Writer(history, booking, portfolio)
    cancelled = _cancelling(booking.cash)
    for rank, entry in enumerate(booking.entries):
        if isinstance(entry, CashEntry) and id(entry) in cancelled:
            continue
        if since is not None or until is not None:
            day = entry.date.date()
            if since is not None and day < since or until is not None and day > until:
                continue
        writer.add(entry, rank)
    return writer


def _cancelling(entries: Sequence[CashEntry]) -> set[int]:
    """The cash rows of corporate actions that cancel out (a split's legs,
    booked at the same value both ways): nothing moved, no row to write."""
    groups: dict[tuple[object, ...], list[CashEntry]] = {}
    for entry in entries:
        if entry.kind is Kind.CORPORATE_ACTION:
            key = (entry.movement.product_id, instant(entry.date), entry.currency)
            groups.setdefault(key, []).append(entry)
    return {id(e) for group in groups.values() if len(group) > 1
            and sum((e.amount for e in group), Decimal(0)) == 0 for e in group}


def _csv(columns: Sequence[tuple[str, str, str]], rows: Iterable[Sequence[str]]) -> str:
    lines = [",".join(csv_cell(c[0]) for c in columns)]
    lines.extend(",".join(csv_cell(cell) for cell in row) for row in rows)
    lines.append("")
    return "\n".join(lines)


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



def portfolio_performance_csv(history: History, *, since: _dt.date | None = None,
                              until: _dt.date | None = None) -> str:
    """The account transactions file alone (``account-transactions.csv``)."""
    return _rows(history, None, since, until).account.text()


def portfolio_performance_files(history: History, portfolio: Portfolio | None = None, *,
                                since: _dt.date | None = None, until: _dt.date | None = None) -> dict[str, str]:
    """The files to import, by name, in the order to import them; each CSV
    followed by its import definition. ``portfolio-transactions.csv`` is
    there only when the history has corporate actions. A ``portfolio``
    (from ``trevani.portfolio.get_portfolio``) adds the securities it holds
    and gives their Yahoo symbols and currencies. The history is booked and
    checked whole (from the account's start: DEGIRO's balances are checked
    from there); since and until, days included, choose the rows written."""
    writer = _rows(history, portfolio, since, until)
    securities = sorted(writer.securities.values(), key=lambda s: (s.isin or "", s.name or ""))
    files = {
        "securities.csv": _csv(_SECURITY_COLUMNS, ([s.isin or "", s.ticker or "", s.name or "", s.currency]
                                                   for s in securities)),
        "pp-import-securities.json": _definition("securities", _SECURITY_COLUMNS, {}),
        "account-transactions.csv": writer.account.text(),
        "pp-import-account-transactions.json": _definition("account-transactions", _ACCOUNT_COLUMNS,
                                                           ACCOUNT_TRANSACTION_TYPES),
    }
    if writer.portfolio.count:
        files["portfolio-transactions.csv"] = writer.portfolio.text()
        files["pp-import-portfolio-transactions.json"] = _definition(
            "portfolio-transactions", _PORTFOLIO_COLUMNS, PORTFOLIO_TRANSACTION_TYPES)
    return files
