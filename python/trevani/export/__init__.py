"""An account's history in the forms that trackers import, and its realised gains.

- ``portfolio_performance_files(history, portfolio=None)``: Portfolio
  Performance's CSV files with their import definitions, by name;
  ``portfolio_performance_csv(history)`` the account transactions alone
  (module ``portfolio_performance``).
- ``ghostfolio_documents(history, ...)`` / ``ghostfolio_json(history, ...)``:
  Ghostfolio's JSON import with accounts, activities and asset profiles
  (module ``ghostfolio``).
- ``beancount_ledger(history, portfolio=None, account_prefix="Assets:DEGIRO")``:
  a beancount ledger that ``bean-check`` accepts, closed by balance assertions.
- ``realised_gains(history)``: every sale with its proceeds, FIFO cost basis and
  fees in the base currency, each lot at the exchange rate of its own buy.

What a row becomes depends only on DEGIRO's structure (the kind of a
movement, its order and product ids, a transaction's type); description
texts are never read, so a history in any language gives the same output.
Amounts are taken as DEGIRO gives them, the base-currency totals of each
trade included; sums are exact (decimal), and no exchange rate is looked up.

How DEGIRO books a trade in the cash account, which the exports follow: the
trade in the product's currency (kind TRADE), the order's fee in the base
currency (an order-linked movement) and, with AutoFX, a conversion of the
same order (two FX legs) whose base leg carries the AutoFX fee. A trade row
of an export stands for all of them.
"""

from __future__ import annotations

import datetime as _dt
import re
import types
import warnings
from collections import defaultdict, deque
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from decimal import ROUND_HALF_UP, Decimal
from typing import TYPE_CHECKING, Any

from trevani.history import CashMovement, History, Kind, Trade

if TYPE_CHECKING:
    from trevani.portfolio import Portfolio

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

_CENT = Decimal("0.01")
_UNIT_PRICE = Decimal("0.000001")


# -- numbers ----------------------------------------------------------------


def _dec(value: float | int | None) -> Decimal | None:
    """A DEGIRO number as the decimal it was written as (shortest float text)."""
    if value is None:
        return None
    return Decimal(repr(value)) if isinstance(value, float) else Decimal(value)


def _cents(value: Decimal) -> Decimal:
    return value.quantize(_CENT, rounding=ROUND_HALF_UP)


def _plain(value: Decimal) -> str:
    """A decimal as plain text without exponent or trailing zeros: 10, 0.5, 1234.5678."""
    if value == 0:
        return "0"
    return format(value.normalize(), "f")


def _money(value: Decimal) -> str:
    """An amount with two decimals, or with all of them where it has more."""
    rounded = value.quantize(_CENT)
    return format(rounded if rounded == value else value.normalize(), "f")


# -- dates ------------------------------------------------------------------


def _when(value: _dt.datetime | None, what: str) -> _dt.datetime:
    if value is None:
        raise ValueError(f"DEGIRO gave no date for {what}")
    return value


def _instant(value: _dt.datetime) -> float:
    """A sort key that orders timestamps with different offsets by their instant."""
    if value.tzinfo is None:
        value = value.replace(tzinfo=_dt.timezone.utc)
    return value.timestamp()


# -- trades -----------------------------------------------------------------


def _trade_name(trade: Trade) -> str:
    return f"transaction {trade.id}"


def _product_key(isin: str | None, product_id: int | None) -> str:
    """One security: its ISIN, or DEGIRO's product id where the ISIN is unknown."""
    if isin:
        return isin
    return f"#{product_id}"


def _trade_key(trade: Trade) -> str:
    return _product_key(trade.isin, trade.product_id)


def _quantity(trade: Trade) -> Decimal:
    quantity = _dec(trade.quantity)
    if quantity is None:
        raise ValueError(f"DEGIRO gave no quantity for {_trade_name(trade)}")
    return abs(quantity)


def _side(trade: Trade) -> str:
    if trade.side not in ("BUY", "SELL"):
        raise ValueError(f"DEGIRO gave no side for {_trade_name(trade)}")
    return trade.side


def _fees_base(trade: Trade) -> Decimal:
    """DEGIRO's fee and AutoFX fee of a trade, in the base currency, positive."""
    total = Decimal(0)
    for fee in (trade.fee_base, trade.autofx_fee_base):
        amount = _dec(fee)
        if amount is not None:
            total += abs(amount)
    return total


def _order_fee_base(trade: Trade) -> Decimal:
    """DEGIRO's fee of the order alone: the AutoFX fee is inside the conversion."""
    amount = _dec(trade.fee_base)
    return Decimal(0) if amount is None else abs(amount)


def _total(trade: Trade) -> Decimal | None:
    """The trade's value in the product's currency, positive."""
    total = _dec(trade.total)
    if total is not None:
        return abs(total)
    price = _dec(trade.price)
    if price is None:
        return None
    return abs(price) * _quantity(trade)


def _total_base(trade: Trade, base: str | None) -> Decimal | None:
    """The trade's value in the base currency, positive: DEGIRO's own figure
    where it gives one; the product's total when the product is in the base
    currency; else the total over DEGIRO's rate (product currency per base unit)."""
    total_base = _dec(trade.total_base)
    if total_base is not None:
        return abs(total_base)
    total = _total(trade)
    if total is None:
        return None
    if trade.currency is not None and trade.currency == base:
        return total
    rate = _dec(trade.fx_rate)
    if rate:
        return _cents(total / abs(rate))
    return None


def _price(trade: Trade) -> Decimal | None:
    price = _dec(trade.price)
    if price is not None:
        return abs(price)
    total = _total(trade)
    quantity = _quantity(trade)
    if total is None or not quantity:
        return None
    return total / quantity


def _ordered_trades(history: History) -> list[Trade]:
    return sorted(
        history.trades,
        key=lambda t: (_instant(_when(t.date, _trade_name(t))), t.id or 0),
    )


@dataclass(frozen=True, slots=True)
class _Event:
    """A trade (transaction type 0), a pair of legs of one corporate action
    (a split, a product change: one leg out, one in) or a lone leg."""

    kind: str  # "trade", "pair", "leg"
    trades: tuple[Trade, ...]


def _events(trades: Sequence[Trade]) -> list[_Event]:
    """The trades in order, with the legs of a corporate action paired.

    Legs (any transaction type but 0) are paired per day, a SELL leg with a
    BUY leg: first of the same security, then of the same value, then the
    one remaining pair of the day. A pair takes the place of its first leg.
    """
    legs_by_day: dict[_dt.date, list[Trade]] = defaultdict(list)
    for trade in trades:
        if not trade.is_trade:
            legs_by_day[_when(trade.date, _trade_name(trade)).date()].append(trade)

    position = {id(trade): n for n, trade in enumerate(trades)}
    partner: dict[int, Trade] = {}  # id(first leg) -> other leg
    paired: set[int] = set()
    for legs in legs_by_day.values():
        sells = [t for t in legs if _side(t) == "SELL"]
        buys = [t for t in legs if _side(t) == "BUY"]

        def pair(match: Callable[[Trade, Trade], bool]) -> None:
            for sell in list(sells):
                for buy in buys:
                    if match(sell, buy):
                        first, second = (sell, buy) if position[id(sell)] < position[id(buy)] else (buy, sell)
                        partner[id(first)] = second
                        paired.update((id(sell), id(buy)))
                        sells.remove(sell)
                        buys.remove(buy)
                        break

        pair(lambda s, b: _trade_key(s) == _trade_key(b))
        pair(lambda s, b: _total(s) is not None and _total(s) == _total(b))
        if len(sells) == 1 and len(buys) == 1:
            pair(lambda s, b: True)

    events: list[_Event] = []
    for trade in trades:
        if trade.is_trade:
            events.append(_Event("trade", (trade,)))
        elif id(trade) in partner:
            events.append(_Event("pair", (trade, partner[id(trade)])))
        elif id(trade) not in paired:
            events.append(_Event("leg", (trade,)))
    return events


def _pair_legs(event: _Event) -> tuple[Trade, Trade]:
    first, second = event.trades
    return (first, second) if _side(first) == "SELL" else (second, first)


# -- lots -------------------------------------------------------------------


@dataclass(slots=True)
class _Lot:
    quantity: Decimal
    cost_base: Decimal | None  # in the base currency, at the buy's own rate
    cost: Decimal | None  # in the product's currency
    fees_base: Decimal | None
    acquired: _dt.date


@dataclass(slots=True)
class _Taken:
    """What a reduction took from the lots, in proportion to the quantity."""

    quantity: Decimal = Decimal(0)
    cost_base: Decimal | None = Decimal(0)
    cost: Decimal | None = Decimal(0)
    fees_base: Decimal | None = Decimal(0)
    missing: Decimal = Decimal(0)  # quantity beyond the known lots
    lots: list[_Lot] = field(default_factory=list)  # the parts taken, as lots


def _share(amount: Decimal | None, part: Decimal, whole: Decimal) -> Decimal | None:
    if amount is None:
        return None
    return amount if part == whole else amount * part / whole


def _add(a: Decimal | None, b: Decimal | None) -> Decimal | None:
    return None if a is None or b is None else a + b


class _Lots:
    """Open lots per security, first in first out."""

    def __init__(self) -> None:
        self._open: dict[str, deque[_Lot]] = defaultdict(deque)

    def add(self, key: str, lot: _Lot) -> None:
        self._open[key].append(lot)

    def take(self, key: str, quantity: Decimal) -> _Taken:
        taken = _Taken()
        lots = self._open[key]
        while quantity > 0 and lots:
            lot = lots[0]
            part = min(quantity, lot.quantity)
            piece = _Lot(
                part,
                _share(lot.cost_base, part, lot.quantity),
                _share(lot.cost, part, lot.quantity),
                _share(lot.fees_base, part, lot.quantity),
                lot.acquired,
            )
            if part == lot.quantity:
                lots.popleft()
            else:
                lot.cost_base = _add(lot.cost_base, None if piece.cost_base is None else -piece.cost_base)
                lot.cost = _add(lot.cost, None if piece.cost is None else -piece.cost)
                lot.fees_base = _add(lot.fees_base, None if piece.fees_base is None else -piece.fees_base)
                lot.quantity -= part
            taken.lots.append(piece)
            taken.quantity += part
            taken.cost_base = _add(taken.cost_base, piece.cost_base)
            taken.cost = _add(taken.cost, piece.cost)
            taken.fees_base = _add(taken.fees_base, piece.fees_base)
            quantity -= part
        taken.missing = quantity
        return taken

    def convert(self, old_key: str, old_quantity: Decimal, new_key: str, new_quantity: Decimal,
                day: _dt.date) -> list[_Lot]:
        """A split or product change: the old quantity becomes the new one.
        Each lot keeps its total cost, fees and date; its quantity changes by
        the ratio. A part that no known lot covers becomes a lot of unknown cost."""
        taken = self.take(old_key, old_quantity)
        ratio = new_quantity / old_quantity if old_quantity else Decimal(0)
        moved = [
            _Lot(lot.quantity * ratio, lot.cost_base, lot.cost, lot.fees_base, lot.acquired)
            for lot in taken.lots
        ]
        if taken.missing:
            moved.append(_Lot(taken.missing * ratio, None, None, None, day))
        for lot in moved:
            self.add(new_key, lot)
        return moved


def _buy_lot(trade: Trade, base: str | None) -> _Lot:
    return _Lot(
        _quantity(trade),
        _total_base(trade, base),
        _total(trade),
        _fees_base(trade),
        _when(trade.date, _trade_name(trade)).date(),
    )


# -- cash movements ---------------------------------------------------------


def _movement_name(movement: CashMovement) -> str:
    return f"movement {movement.id}"


def _amount(movement: CashMovement) -> Decimal:
    amount = _dec(movement.amount)
    if amount is None:
        raise ValueError(f"DEGIRO gave no amount for {_movement_name(movement)}")
    return amount


def _currency(movement: CashMovement) -> str:
    if not movement.currency:
        raise ValueError(f"DEGIRO gave no currency for {_movement_name(movement)}")
    return movement.currency


def _is_trade_side(movement: CashMovement, *, with_conversion: bool) -> bool:
    """A movement that a trade row stands for: the trade's own cash rows and
    the order's fee; with with_conversion, also the order's FX legs."""
    if movement.kind is Kind.TRADE:
        return True
    if not movement.order_id:
        return False
    return movement.kind is Kind.FEE or (with_conversion and movement.kind is Kind.FX)


def _ordered_movements(history: History) -> list[CashMovement]:
    return sorted(
        history.cash_movements,
        key=lambda m: (_instant(_when(m.date, _movement_name(m))), m.id or 0),
    )


_INCOME_KINDS = (Kind.DIVIDEND, Kind.DIVIDEND_TAX, Kind.DIVIDEND_FEE)


@dataclass(slots=True)
class _Income:
    """A product's dividend, the tax withheld on it and its fees, on one day in
    one currency, with the conversion that DEGIRO made of it, if any."""

    movements: list[CashMovement]
    currency: str
    dividend: Decimal = Decimal(0)
    tax: Decimal = Decimal(0)
    fee: Decimal = Decimal(0)
    converted: tuple[CashMovement, CashMovement] | None = None  # (foreign leg, base leg)

    @property
    def net(self) -> Decimal:
        return self.dividend + self.tax + self.fee

    @property
    def plain(self) -> bool:
        """A dividend with withholding and fees only: one row for trackers."""
        return self.dividend > 0 and self.tax <= 0 and self.fee <= 0 and self.net > 0


def _income_groups(movements: Sequence[CashMovement], base: str | None) -> tuple[list[_Income], set[int]]:
    """The product income groups, and the ids (id()) of the FX legs they took.

    A conversion belongs to a group when two FX legs without an order, of the
    group's product and day, turn exactly the group's net amount into the
    base currency."""
    groups: dict[tuple[Any, _dt.date, str], _Income] = {}
    for movement in movements:
        if movement.kind not in _INCOME_KINDS:
            continue
        currency = _currency(movement)
        key = (
            _product_key(movement.isin, movement.product_id),
            _when(movement.date, _movement_name(movement)).date(),
            currency,
        )
        group = groups.get(key)
        if group is None:
            group = groups[key] = _Income([], currency)
        group.movements.append(movement)
        amount = _amount(movement)
        if movement.kind is Kind.DIVIDEND:
            group.dividend += amount
        elif movement.kind is Kind.DIVIDEND_TAX:
            group.tax += amount
        else:
            group.fee += amount

    free_fx: dict[tuple[Any, _dt.date], list[CashMovement]] = defaultdict(list)
    for movement in movements:
        if movement.kind is Kind.FX and not movement.order_id and movement.product_id is not None:
            day = _when(movement.date, _movement_name(movement)).date()
            free_fx[(movement.product_id, day)].append(movement)

    taken: set[int] = set()
    for (_, day, currency), group in groups.items():
        product_id = group.movements[0].product_id
        if base is None or currency == base or product_id is None or not group.plain:
            continue
        legs = [m for m in free_fx.get((product_id, day), []) if id(m) not in taken]
        foreign = next((m for m in legs if m.currency == currency and _amount(m) == -group.net), None)
        home = next((m for m in legs if m.currency == base and _amount(m) > 0), None)
        if foreign is not None and home is not None:
            group.converted = (foreign, home)
            taken.update((id(foreign), id(home)))
    return list(groups.values()), taken


# -- shared by the writers ------------------------------------------------


def _require_base(history: History) -> str:
    if not history.base_currency:
        raise ValueError("the history has no base currency")
    return history.base_currency


# -- beancount --------------------------------------------------------------

_ACCOUNT = re.compile(r"Assets(:[A-Z0-9][A-Za-z0-9-]*)+")
_COMMODITY = re.compile(r"[A-Z][A-Z0-9'._-]{0,22}[A-Z0-9]|[A-Z]")


def _commodity_candidate(text: str | None) -> str | None:
    """A valid beancount commodity from a symbol, or None: upper case, at most
    24 characters, a letter first, a letter or digit last."""
    if not text:
        return None
    name = re.sub(r"[^A-Z0-9'._-]", "-", text.upper())[:24].rstrip("'._-")
    return name if _COMMODITY.fullmatch(name) else None


def _quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _component(commodity: str) -> str:
    return re.sub(r"[^A-Za-z0-9-]", "-", commodity)


@dataclass(slots=True)
class _Security:
    commodity: str
    account: str
    name: str | None
    isin: str | None
    currency: str | None


class _Ledger:
    """The accounts, commodities and entries of a beancount ledger being written."""

    def __init__(self, prefix: str, base: str) -> None:
        if not _ACCOUNT.fullmatch(prefix):
            raise ValueError(
                "account_prefix must be a beancount account under Assets, such as Assets:DEGIRO")
        self.prefix = prefix
        self.base = base
        tail = prefix.split(":")[1:]
        self.tail = ":".join(tail)
        self.opened: dict[str, str | None] = {}  # account -> its one currency or None
        self.securities: dict[str, _Security] = {}
        self.commodities: set[str] = set()
        self.currencies: set[str] = set()
        self.entries: list[tuple[float, int, _dt.date, str]] = []
        self.prices: list[tuple[_dt.date, str]] = []

    def other(self, root: str, leaf: str) -> str:
        account = f"{root}:{self.tail}:{leaf}" if self.tail else f"{root}:{leaf}"
        self.opened.setdefault(account, None)
        return account

    def cash(self, currency: str) -> str:
        self.currencies.add(currency)
        account = f"{self.prefix}:Cash:{_component(currency)}"
        self.opened.setdefault(account, currency)
        return account

    def security(self, key: str, *, symbols: Sequence[str | None], isin: str | None,
                 product_id: int | None, name: str | None, currency: str | None) -> _Security:
        """The commodity and account of a security, named once: the first of
        its symbols that is a valid commodity name and not yet taken, else
        its ISIN (numbered where taken)."""
        known = self.securities.get(key)
        if known is not None:
            return known
        taken = self.commodities | self.currencies
        commodity = None
        for candidate in (*symbols, isin):
            valid = _commodity_candidate(candidate)
            if valid is not None and valid not in taken:
                commodity = valid
                break
        if commodity is None:
            stem = (_commodity_candidate(isin) or f"P{product_id or 0}")[:20]
            number = 2
            commodity = stem
            while commodity in taken:
                commodity = f"{stem}-{number}"
                number += 1
        self.commodities.add(commodity)
        account = f"{self.prefix}:Securities:{_component(commodity)}"
        self.opened[account] = commodity
        security = _Security(commodity, account, name, isin, currency)
        self.securities[key] = security
        return security

    def add(self, when: _dt.datetime, order: int, lines: list[str]) -> None:
        self.entries.append((_instant(when), order, when.date(), "\n".join(lines)))

    def text(self, history: History, closing: _dt.date, balances: list[tuple[str, str, str]]) -> str:
        first = min([history.since, *(day for _, _, day, _ in self.entries)])
        out = [
            f"; DEGIRO account history {history.since.isoformat()} to {history.until.isoformat()},"
            " written by trevani",
            f"option \"operating_currency\" {_quote(self.base)}",
            "",
        ]
        for security in sorted(self.securities.values(), key=lambda s: s.commodity):
            out.append(f"{first.isoformat()} commodity {security.commodity}")
            if security.name:
                out.append(f"  name: {_quote(security.name)}")
            if security.isin:
                out.append(f"  isin: {_quote(security.isin)}")
        out.append("")
        for account in sorted(self.opened):
            currency = self.opened[account]
            booking = ' "FIFO"' if currency in self.commodities else ""
            out.append(f"{first.isoformat()} open {account}" + (f" {currency}{booking}" if currency else ""))
        out.append("")
        for _, _, _, text in sorted(self.entries, key=lambda e: (e[0], e[1])):
            out.append(text)
            out.append("")
        for day, text in sorted(self.prices):
            out.append(text)
        if self.prices:
            out.append("")
        for account, amount, currency in balances:
            out.append(f"{closing.isoformat()} balance {account}  {amount} {currency}")
        return "\n".join(out) + "\n"


def _bc_header(when: _dt.datetime, narration: str, meta: Mapping[str, str]) -> list[str]:
    lines = [f"{when.date().isoformat()} * \"DEGIRO\" {_quote(narration)}"]
    lines.extend(f"  {key}: {_quote(value)}" for key, value in meta.items())
    return lines


def _posting(account: str, amount: Decimal, currency: str, tail: str = "") -> str:
    return f"  {account}  {_money(amount)} {currency}{tail}"


_BC_COUNTER: dict[Kind, tuple[tuple[str, str], tuple[str, str]]] = {
    # kind: ((root, leaf) for an amount >= 0, (root, leaf) for an amount < 0)
    Kind.DIVIDEND: (("Income", "Dividends"), ("Income", "Dividends")),
    Kind.DIVIDEND_TAX: (("Expenses", "Taxes"), ("Expenses", "Taxes")),
    Kind.DIVIDEND_FEE: (("Expenses", "Fees"), ("Expenses", "Fees")),
    Kind.INTEREST: (("Income", "Interest"), ("Expenses", "Interest")),
    Kind.FEE: (("Expenses", "Fees"), ("Expenses", "Fees")),
    Kind.DEPOSIT: (("Equity", "Transfers"), ("Equity", "Transfers")),
    Kind.WITHDRAWAL: (("Equity", "Transfers"), ("Equity", "Transfers")),
    Kind.FX: (("Equity", "Conversions"), ("Equity", "Conversions")),
    Kind.CASH_SWEEP: (("Equity", "CashSweep"), ("Equity", "CashSweep")),
    Kind.MONEY_MARKET: (("Equity", "MoneyMarket"), ("Equity", "MoneyMarket")),
    Kind.CORPORATE_ACTION: (("Equity", "CorporateActions"), ("Equity", "CorporateActions")),
    Kind.OTHER: (("Equity", "Unclassified"), ("Equity", "Unclassified")),
}

_BC_NARRATION: dict[Kind, str] = {
    Kind.DIVIDEND: "Dividend",
    Kind.DIVIDEND_TAX: "Dividend tax",
    Kind.DIVIDEND_FEE: "Dividend fee",
    Kind.INTEREST: "Interest",
    Kind.FEE: "Fee",
    Kind.DEPOSIT: "Deposit",
    Kind.WITHDRAWAL: "Withdrawal",
    Kind.FX: "Currency conversion",
    Kind.CASH_SWEEP: "Cash sweep",
    Kind.MONEY_MARKET: "Money market fund",
    Kind.CORPORATE_ACTION: "Corporate action",
    Kind.OTHER: "Unclassified movement",
}


def _conversions(movements: Sequence[CashMovement]) -> tuple[list[tuple[CashMovement, CashMovement]], set[int]]:
    """FX legs that form one conversion: two legs of the same order (or of the
    same product, without an order) and day, in two currencies, one in, one out."""
    groups: dict[tuple[Any, Any, _dt.date], list[CashMovement]] = defaultdict(list)
    for movement in movements:
        if movement.kind is Kind.FX:
            day = _when(movement.date, _movement_name(movement)).date()
            key = (movement.order_id or None, None if movement.order_id else movement.product_id, day)
            groups[key].append(movement)
    pairs = []
    paired: set[int] = set()
    for legs in groups.values():
        if len(legs) != 2:
            continue
        a, b = legs
        if a.currency != b.currency and (_amount(a) > 0) != (_amount(b) > 0) and _amount(a) and _amount(b):
            bought, sold = (a, b) if _amount(a) > 0 else (b, a)
            pairs.append((bought, sold))
            paired.update((id(a), id(b)))
    return pairs, paired


def beancount_ledger(history: History, portfolio: Portfolio | None = None, *,
                     account_prefix: str = "Assets:DEGIRO") -> str:
    """The history as a beancount ledger (beancount 2 and 3 syntax).

    Each security is a commodity (its Yahoo symbol or symbol where that is a
    valid commodity name, else its ISIN) held in
    ``<prefix>:Securities:<commodity>`` with FIFO booking; each currency's
    cash in ``<prefix>:Cash:<currency>``. A buy is a lot at its cost in the
    product's currency (DEGIRO's total), with a ``price`` entry in the base
    currency (DEGIRO's base total per share); a sale reduces the oldest lots,
    the gain going to ``Income:<name>:Gains``; DEGIRO's fee is booked in the
    base currency to ``Expenses:<name>:Fees``. A split or product change moves
    the lots with their cost. Dividends, taxes, fees and interest go to income
    and expense accounts, deposits and withdrawals to ``Equity:<name>:Transfers``
    and each conversion is one transaction between two cash accounts. The
    ledger closes with a ``balance`` assertion per security and per cash
    currency on the day after ``until``: the sums of the history, or, with a
    ``portfolio`` (from ``trevani.portfolio.get_portfolio``), DEGIRO's
    current quantities and cash. ``<name>`` is the prefix after ``Assets:``.
    """
    base = _require_base(history)
    ledger = _Ledger(account_prefix, base)
    # Currencies are commodities too: no security takes their names.
    ledger.currencies.update(c for c in (base, *(t.currency for t in history.trades),
                                         *(m.currency for m in history.cash_movements)) if c)
    lots = _Lots()
    held: dict[str, Decimal] = defaultdict(Decimal)
    cash: dict[str, Decimal] = defaultdict(Decimal)
    order = 0

    def security_of(trade: Trade) -> _Security:
        return ledger.security(_trade_key(trade), symbols=(trade.yahoo_symbol, trade.symbol), isin=trade.isin,
                               product_id=trade.product_id, name=trade.name, currency=trade.currency)

    def fee_lines(trade: Trade) -> list[str]:
        fee = _order_fee_base(trade)
        if not fee:
            return []
        cash[base] -= fee
        return [_posting(ledger.other("Expenses", "Fees"), fee, base), _posting(ledger.cash(base), -fee, base)]

    for event in _events(_ordered_trades(history)):
        order += 1
        if event.kind == "trade":
            trade = event.trades[0]
            key = _trade_key(trade)
            security = security_of(trade)
            when = _when(trade.date, _trade_name(trade))
            quantity = _quantity(trade)
            total = _total(trade)
            if total is None or not trade.currency:
                raise ValueError(f"DEGIRO gave no total or currency for {_trade_name(trade)}")
            meta = {"degiro_transaction": str(trade.id)}
            c = security.commodity
            if _side(trade) == "BUY":
                lots.add(key, _buy_lot(trade, base))
                held[key] += quantity
                cash[trade.currency] -= total
                lines = _bc_header(when, f"Buy {_plain(quantity)} {c}", meta) + [
                    f"  {security.account}  {_plain(quantity)} {c} {{{{{_money(total)} {trade.currency}}}}}",
                    _posting(ledger.cash(trade.currency), -total, trade.currency),
                    *fee_lines(trade),
                ]
            else:
                lots.take(key, quantity)
                held[key] -= quantity
                cash[trade.currency] += total
                price = _price(trade) or Decimal(0)
                lines = _bc_header(when, f"Sell {_plain(quantity)} {c}", meta) + [
                    f"  {security.account}  {_plain(-quantity)} {c} {{}} @ {_plain(price)} {trade.currency}",
                    _posting(ledger.cash(trade.currency), total, trade.currency),
                    *fee_lines(trade),
                    f"  {ledger.other('Income', 'Gains')}",
                ]
            ledger.add(when, order, lines)
            total_base = _total_base(trade, base)
            if total_base is not None and quantity:
                # The trade's price in the base currency, at its own rate.
                unit = (total_base / quantity).quantize(_UNIT_PRICE, rounding=ROUND_HALF_UP)
                ledger.prices.append((when.date(), f"{when.date().isoformat()} price {c}  {_plain(unit)} {base}"))
        elif event.kind == "pair":
            out_leg, in_leg = _pair_legs(event)
            old_key, new_key = _trade_key(out_leg), _trade_key(in_leg)
            old, new = security_of(out_leg), security_of(in_leg)
            when = _when(out_leg.date, _trade_name(out_leg))
            out_quantity, in_quantity = _quantity(out_leg), _quantity(in_leg)
            moved = lots.convert(old_key, out_quantity, new_key, in_quantity, when.date())
            held[old_key] -= out_quantity
            held[new_key] += in_quantity
            meta = {"degiro_transaction": f"{out_leg.id} {in_leg.id}"}
            lines = _bc_header(when, f"Corporate action {_plain(out_quantity)} {old.commodity}"
                                     f" -> {_plain(in_quantity)} {new.commodity}", meta)
            lines.append(f"  {old.account}  {_plain(-out_quantity)} {old.commodity} {{}}")
            for lot in moved:
                if lot.cost is None:
                    continue  # beyond the known lots: the reduction above fails in bean-check
                lines.append(f"  {new.account}  {_plain(lot.quantity)} {new.commodity}"
                             f" {{{{{_money(lot.cost)} {out_leg.currency or base}, {lot.acquired.isoformat()}}}}}")
            ledger.add(when, order, lines)
        else:
            leg = event.trades[0]
            key = _trade_key(leg)
            security = security_of(leg)
            when = _when(leg.date, _trade_name(leg))
            quantity = _quantity(leg)
            meta = {"degiro_transaction": str(leg.id)}
            lines = _bc_header(when, f"Corporate action {security.commodity}", meta)
            if _side(leg) == "BUY":
                lot = _buy_lot(leg, base)
                lots.add(key, lot)
                held[key] += quantity
                lines.append(f"  {security.account}  {_plain(quantity)} {security.commodity}"
                             f" {{{{{_money(lot.cost or Decimal(0))} {leg.currency or base}}}}}")
            else:
                lots.take(key, quantity)
                held[key] -= quantity
                lines.append(f"  {security.account}  {_plain(-quantity)} {security.commodity} {{}}")
            lines.append(f"  {ledger.other('Equity', 'CorporateActions')}")
            ledger.add(when, order, lines)

    movements = _ordered_movements(history)
    pairs, paired = _conversions(movements)
    rank = {id(m): n for n, m in enumerate(movements)}
    first_of_pair = {id(min(p, key=lambda m: rank[id(m)])): p for p in pairs}
    for movement in movements:
        order += 1
        if _is_trade_side(movement, with_conversion=False):
            continue
        when = _when(movement.date, _movement_name(movement))
        amount, currency = _amount(movement), _currency(movement)
        if id(movement) in paired:
            pair = first_of_pair.get(id(movement))
            if pair is None:
                continue
            bought, sold = pair
            got, gave = _amount(bought), -_amount(sold)
            bought_currency, sold_currency = _currency(bought), _currency(sold)
            cash[bought_currency] += got
            cash[sold_currency] -= gave
            meta = {"degiro_movement": f"{bought.id} {sold.id}"}
            lines = _bc_header(when, f"Currency conversion {sold_currency} -> {bought_currency}", meta) + [
                _posting(ledger.cash(bought_currency), got, bought_currency, f" @@ {_money(gave)} {sold_currency}"),
                _posting(ledger.cash(sold_currency), -gave, sold_currency),
            ]
            ledger.add(when, order, lines)
            continue
        if not amount:
            continue
        cash[currency] += amount
        root, leaf = _BC_COUNTER[movement.kind][0 if amount >= 0 else 1]
        subject = ""
        if movement.isin or movement.product_id is not None:
            key = _product_key(movement.isin, movement.product_id)
            known = ledger.securities.get(key)
            subject = " " + (known.commodity if known is not None else movement.isin or str(movement.product_id))
        meta = {"degiro_movement": str(movement.id)}
        if movement.isin:
            meta["isin"] = movement.isin
        lines = _bc_header(when, _BC_NARRATION[movement.kind] + subject, meta) + [
            _posting(ledger.cash(currency), amount, currency),
            _posting(ledger.other(root, leaf), -amount, currency),
        ]
        ledger.add(when, order, lines)

    balances: list[tuple[str, str, str]] = []
    if portfolio is None:
        for key, security in sorted(ledger.securities.items(), key=lambda s: s[1].commodity):
            balances.append((security.account, _plain(held[key]), security.commodity))
        for currency in sorted(ledger.currencies):
            balances.append((ledger.cash(currency), _money(cash[currency]), currency))
    else:
        quantities: dict[str, Decimal] = defaultdict(Decimal)
        for position in portfolio.positions:
            key = _product_key(position.isin, position.internal_id)
            ledger.security(key, symbols=(position.yahoo_symbol, position.ticker), isin=position.isin,
                            product_id=position.internal_id, name=position.company, currency=position.currency)
            quantities[key] += _dec(position.quantity) or Decimal(0)
        for key, security in sorted(ledger.securities.items(), key=lambda s: s[1].commodity):
            balances.append((security.account, _plain(quantities[key]), security.commodity))
        amounts: dict[str, Decimal] = defaultdict(Decimal)
        for row in portfolio.cash:
            if row.currency:
                amounts[row.currency] += _dec(row.amount) or Decimal(0)
        for currency in sorted(set(amounts) | ledger.currencies):
            balances.append((ledger.cash(currency), _money(amounts[currency]), currency))
    closing = history.until + _dt.timedelta(days=1)
    return ledger.text(history, closing, balances)


# -- realised gains ---------------------------------------------------------


def _float(value: Decimal | None) -> float | None:
    return None if value is None else float(value)


@dataclass(frozen=True, slots=True)
class Sale:
    """One sale: what it brought and what the lots it sold had cost, in the
    base currency. cost_base, fees_base and gain_base are None when the sale
    sold more than the history's buys hold (it started too late)."""

    date: _dt.date
    isin: str | None
    name: str | None
    quantity: float
    proceeds_base: float | None
    cost_base: float | None
    fees_base: float | None  # the sale's fees and the sold lots' share of their buys' fees
    gain_base: float | None  # proceeds_base - cost_base - fees_base

    def to_dict(self) -> dict[str, Any]:
        return {
            "date": self.date.isoformat(),
            "isin": self.isin,
            "name": self.name,
            "quantity": self.quantity,
            "proceeds_base": self.proceeds_base,
            "cost_base": self.cost_base,
            "fees_base": self.fees_base,
            "gain_base": self.gain_base,
        }


@dataclass(frozen=True, slots=True)
class Gains:
    """The realised gains of a history: every sale, and the total per year
    (None for a year with a sale of unknown cost)."""

    base_currency: str | None
    method: str
    sales: tuple[Sale, ...]
    by_year: Mapping[int, float | None]

    def to_dict(self) -> dict[str, Any]:
        return {
            "base_currency": self.base_currency,
            "method": self.method,
            "sales": [sale.to_dict() for sale in self.sales],
            "by_year": {str(year): total for year, total in self.by_year.items()},
        }


def realised_gains(history: History, method: str = "fifo") -> Gains:
    """Every sale of the history with its realised gain in the base currency.

    Proceeds are the sale's base total as DEGIRO gives it; the cost basis is
    that of the lots sold, first in first out across all buys of the same
    security (ISIN), each at its own buy's base total, so at that buy's own
    exchange rate. fees_base adds the sale's fees (DEGIRO's fee and AutoFX
    fee) to the sold lots' share of their buys' fees; gain_base = proceeds -
    cost - fees, each rounded to the cent. A split or product change (legs of
    transaction types other than 0) changes the quantities of the lots and
    keeps their cost. A sale whose cost is unknown (beyond the known buys, or
    of shares a split made of shares beyond them) gives a row with cost, fees
    and gain None and a warning that names it; its year's total is None.
    """
    if method != "fifo":
        raise ValueError(f"unknown method {method!r}: only 'fifo' is supported")
    base = _require_base(history)
    lots = _Lots()
    sales: list[Sale] = []
    gains: list[Decimal | None] = []
    for event in _events(_ordered_trades(history)):
        if event.kind == "pair":
            out_leg, in_leg = _pair_legs(event)
            lots.convert(_trade_key(out_leg), _quantity(out_leg), _trade_key(in_leg), _quantity(in_leg),
                         _when(out_leg.date, _trade_name(out_leg)).date())
            continue
        trade = event.trades[0]
        key = _trade_key(trade)
        if _side(trade) == "BUY":
            lots.add(key, _buy_lot(trade, base))
            continue
        taken = lots.take(key, _quantity(trade))
        if event.kind == "leg":
            if taken.missing:
                warnings.warn(f"{_trade_name(trade)} (a corporate action) removes more than the history's buys"
                              " hold", stacklevel=2)
            continue
        proceeds = _total_base(trade, base)
        cost = fees = gain = None
        if taken.missing:
            warnings.warn(
                f"{_trade_name(trade)} sells {_plain(taken.missing)} more than the history's buys hold"
                " (the history starts too late?): its cost is unknown", stacklevel=2)
        elif taken.cost_base is not None and taken.fees_base is not None:
            cost = _cents(taken.cost_base)
            fees = _cents(taken.fees_base + _fees_base(trade))
            if proceeds is not None:
                gain = _cents(proceeds) - cost - fees
        else:
            # Lots of unknown cost: shares that a split or product change
            # brought in beyond the known buys, or a buy without a total.
            warnings.warn(
                f"{_trade_name(trade)} sells shares whose cost the history does not give"
                " (the history starts too late?): its cost is unknown", stacklevel=2)
        sales.append(Sale(
            date=_when(trade.date, _trade_name(trade)).date(),
            isin=trade.isin,
            name=trade.name,
            quantity=float(_quantity(trade)),
            proceeds_base=_float(None if proceeds is None else _cents(proceeds)),
            cost_base=_float(cost),
            fees_base=_float(fees),
            gain_base=_float(gain),
        ))
        gains.append(gain)
    totals: dict[int, Decimal | None] = {}
    for sale, gain in zip(sales, gains):
        year = sale.date.year
        known = totals.get(year, Decimal(0))
        totals[year] = None if known is None or gain is None else known + gain
    by_year = types.MappingProxyType({year: _float(total) for year, total in sorted(totals.items())})
    return Gains(base_currency=base, method=method, sales=tuple(sales), by_year=by_year)


# The tracker writers live in their own modules; they use the helpers above.
from trevani.export.ghostfolio import GHOSTFOLIO_TYPES, ghostfolio_documents, ghostfolio_json  # noqa: E402
from trevani.export.portfolio_performance import (  # noqa: E402
    PORTFOLIO_PERFORMANCE_COLUMNS,
    portfolio_performance_csv,
    portfolio_performance_files,
)
