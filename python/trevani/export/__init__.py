"""An account's history in the forms that trackers import, and its realised gains.

- ``portfolio_performance_csv(history)``: Portfolio Performance's CSV import
  ("Account Transactions", English column names and type names).
- ``ghostfolio_json(history)``: Ghostfolio's JSON import, ``{"activities": [...]}``.
- ``beancount_ledger(history, portfolio=None, *, account_prefix="Assets:DEGIRO",
  ...)``: a beancount ledger whose own booking gives the realised gains
  (``trevani.export.beancount``).
- ``realised_gains(history)``: every sale with its proceeds, FIFO cost basis and
  fees in the base currency, each lot at the exchange rate of its own buy
  (``trevani.export.gains``).

The ledger and the gains read the booking model (``trevani.export._booking``):
the history turned once into trades with their costs, paired conversions,
income and cash, checked against DEGIRO's balance before anything is written.

What a row becomes depends only on DEGIRO's structure (the kind of a
movement, its order and product ids, a transaction's type); description
texts are never read, so a history in any language gives the same output.
Amounts are taken as DEGIRO gives them, the base-currency totals of each
trade included; sums are exact (decimal), and no exchange rate is looked up.
"""

from __future__ import annotations

import csv
import datetime as _dt
import io
import json
from collections import defaultdict
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from decimal import ROUND_HALF_UP, Decimal
from typing import Any

from trevani.history import CashMovement, History, Kind, Trade

__all__ = [
    "GHOSTFOLIO_TYPES",
    "Gains",
    "PORTFOLIO_PERFORMANCE_COLUMNS",
    "Sale",
    "beancount_ledger",
    "ghostfolio_json",
    "portfolio_performance_csv",
    "realised_gains",
]

# Portfolio Performance's CSV import, "Account Transactions", English labels.
PORTFOLIO_PERFORMANCE_COLUMNS: tuple[str, ...] = (
    "Date",
    "Time",
    "Type",
    "Value",
    "Transaction Currency",
    "Gross Amount",
    "Currency Gross Amount",
    "Exchange Rate",
    "Fees",
    "Taxes",
    "Shares",
    "ISIN",
    "Ticker Symbol",
    "Security Name",
    "Note",
)

# The activity types that the Ghostfolio export writes.
GHOSTFOLIO_TYPES: tuple[str, ...] = ("BUY", "SELL", "DIVIDEND", "FEE", "INTEREST")

# DEGIRO's currency codes that Ghostfolio writes differently (London quotes in pence).
_GHOSTFOLIO_CURRENCY = {"GBX": "GBp"}

_CENT = Decimal("0.01")
_RATE = Decimal("0.0000000001")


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
    # A row without an amount (a sweep's text-only companion, a money-market
    # conversion, a failed payment's notice) moves no cash: no booking.
    return sorted(
        (m for m in history.cash_movements if m.amount is not None),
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


# -- Portfolio Performance --------------------------------------------------


@dataclass(slots=True)
class _PPRow:
    when: _dt.datetime
    order: int
    type: str
    value: Decimal
    currency: str
    gross: Decimal | None = None
    gross_currency: str | None = None
    rate: Decimal | None = None
    fees: Decimal | None = None
    taxes: Decimal | None = None
    shares: Decimal | None = None
    isin: str | None = None
    ticker: str | None = None
    name: str | None = None
    note: str = ""

    def cells(self) -> list[str]:
        return [
            self.when.date().isoformat(),
            self.when.strftime("%H:%M"),
            self.type,
            _money(self.value),
            self.currency,
            "" if self.gross is None else _money(self.gross),
            self.gross_currency or "",
            "" if self.rate is None else _plain(self.rate),
            "" if not self.fees else _money(self.fees),
            "" if not self.taxes else _money(self.taxes),
            "" if self.shares is None else _plain(self.shares),
            self.isin or "",
            self.ticker or "",
            self.name or "",
            self.note,
        ]


def _require_base(history: History) -> str:
    if not history.base_currency:
        raise ValueError("the history has no base currency")
    return history.base_currency


def _ids(movements: Iterable[CashMovement]) -> str:
    return ", ".join(str(m.id) for m in movements)


def _pp_trade(trade: Trade, base: str, order: int) -> _PPRow:
    side = _side(trade)
    total_base = _total_base(trade, base)
    if total_base is None:
        raise ValueError(f"DEGIRO gave no base-currency total for {_trade_name(trade)}")
    fees = _fees_base(trade)
    row = _PPRow(
        when=_when(trade.date, _trade_name(trade)),
        order=order,
        type="Buy" if side == "BUY" else "Sell",
        value=total_base + fees if side == "BUY" else total_base - fees,
        currency=base,
        fees=fees,
        shares=_quantity(trade),
        isin=trade.isin,
        ticker=trade.yahoo_symbol or trade.symbol,
        name=trade.name,
        note=f"DEGIRO {_trade_name(trade)}" + ("" if trade.is_trade else " (corporate action)"),
    )
    total = _total(trade)
    if trade.currency and trade.currency != base and total:
        # PP: the gross amount in the security's currency times the rate is
        # the gross value in the transaction's currency.
        row.gross = total
        row.gross_currency = trade.currency
        row.rate = (total_base / total).quantize(_RATE, rounding=ROUND_HALF_UP)
    return row


_PP_BY_SIGN: dict[Kind, tuple[str, str]] = {
    # kind: (type for an amount >= 0, type for an amount < 0)
    Kind.DEPOSIT: ("Deposit", "Removal"),
    Kind.WITHDRAWAL: ("Deposit", "Removal"),
    Kind.INTEREST: ("Interest", "Interest Charge"),
    Kind.FEE: ("Fees Refund", "Fees"),
    Kind.DIVIDEND_TAX: ("Tax Refund", "Taxes"),
    Kind.DIVIDEND_FEE: ("Fees Refund", "Fees"),
    # No tracker meaning: money in or out, so that the cash agrees and
    # performance counts it as neither gain nor loss.
    Kind.FX: ("Deposit", "Removal"),
    Kind.CASH_SWEEP: ("Deposit", "Removal"),
    Kind.MONEY_MARKET: ("Deposit", "Removal"),
    Kind.CORPORATE_ACTION: ("Deposit", "Removal"),
    Kind.OTHER: ("Deposit", "Removal"),
}

# Kinds whose row names the product.
_PP_WITH_SECURITY = frozenset({Kind.DIVIDEND, Kind.DIVIDEND_TAX, Kind.DIVIDEND_FEE, Kind.FEE})


def _pp_income(group: _Income, base: str, order: int, names: Mapping[str, Trade]) -> list[_PPRow]:
    first = group.movements[0]
    when = _when(first.date, _movement_name(first))
    product = names.get(_product_key(first.isin, first.product_id))
    security: dict[str, Any] = {
        "isin": first.isin,
        "ticker": None if product is None else product.yahoo_symbol or product.symbol,
        "name": first.name or (None if product is None else product.name),
    }
    if group.plain:
        row = _PPRow(when=when, order=order, type="Dividend", value=group.net, currency=group.currency,
                     fees=-group.fee, taxes=-group.tax, note=f"DEGIRO movement {_ids(group.movements)}",
                     **security)
        if group.converted is not None:
            foreign, home = group.converted
            credited = _amount(home)
            rate = credited / group.net
            row.taxes = _cents(-group.tax * rate)
            row.fees = _cents(-group.fee * rate)
            row.value = credited
            row.currency = base
            row.gross = group.dividend
            row.gross_currency = group.currency
            # Chosen so that PP's gross value (rate x gross) is exactly
            # value + taxes + fees.
            row.rate = ((credited + row.taxes + row.fees) / group.dividend).quantize(_RATE, rounding=ROUND_HALF_UP)
            row.note = f"DEGIRO movement {_ids([*group.movements, foreign, home])}"
        return [row]
    rows = []
    for kind, amount in ((Kind.DIVIDEND, group.dividend), (Kind.DIVIDEND_TAX, group.tax),
                         (Kind.DIVIDEND_FEE, group.fee)):
        parts = [m for m in group.movements if m.kind is kind]
        if not parts or amount == 0:
            continue
        if kind is Kind.DIVIDEND:
            # A dividend that DEGIRO took back: a charge on the security.
            type_ = "Dividend" if amount > 0 else "Fees"
        else:
            type_ = _PP_BY_SIGN[kind][0 if amount >= 0 else 1]
        rows.append(_PPRow(when=when, order=order, type=type_, value=abs(amount), currency=group.currency,
                           note=f"DEGIRO movement {_ids(parts)}", **security))
    return rows


def _securities(history: History) -> dict[str, Trade]:
    """The last trade of each security, for its symbols and name."""
    return {_trade_key(t): t for t in history.trades}


def portfolio_performance_csv(history: History) -> str:
    """The history as Portfolio Performance's CSV import of account transactions.

    One row per trade (Buy/Sell in the base currency, DEGIRO's fees as Fees,
    the value in the product's currency with DEGIRO's own rate as Gross
    Amount, Currency Gross Amount and Exchange Rate), one per dividend (the
    tax withheld as Taxes on the same row; in the base currency, with the
    gross in the dividend's currency, where DEGIRO converted it the same
    day) and one per other cash movement. The trade's own cash rows, its fee
    and its conversion are not written again. Values are positive, the
    direction is in Type; dates ISO, decimal point, comma-separated, UTF-8.
    """
    base = _require_base(history)
    names = _securities(history)
    rows: list[_PPRow] = []
    order = 0
    for trade in _ordered_trades(history):
        rows.append(_pp_trade(trade, base, order))
        order += 1

    movements = _ordered_movements(history)
    groups, folded = _income_groups(movements, base)
    first_of_group = {id(g.movements[0]): g for g in groups}
    for movement in movements:
        order += 1
        if movement.kind in _INCOME_KINDS:
            group = first_of_group.get(id(movement))
            if group is not None:
                rows.extend(_pp_income(group, base, order, names))
            continue
        if id(movement) in folded or _is_trade_side(movement, with_conversion=True):
            continue
        amount = _amount(movement)
        type_ = _PP_BY_SIGN[movement.kind][0 if amount >= 0 else 1]
        row = _PPRow(
            when=_when(movement.date, _movement_name(movement)),
            order=order,
            type=type_,
            value=abs(amount),
            currency=_currency(movement),
            note=f"DEGIRO movement {movement.id}",
        )
        if movement.kind in _PP_WITH_SECURITY and (movement.isin or movement.product_id is not None):
            product = names.get(_product_key(movement.isin, movement.product_id))
            row.isin = movement.isin
            row.name = movement.name or (None if product is None else product.name)
            row.ticker = None if product is None else product.yahoo_symbol or product.symbol
        if movement.kind not in (Kind.DEPOSIT, Kind.WITHDRAWAL, Kind.INTEREST, Kind.FEE):
            row.note += f" ({movement.kind.value})"
        rows.append(row)

    rows.sort(key=lambda r: (_instant(r.when), r.order))
    out = io.StringIO()
    writer = csv.writer(out)
    writer.writerow(PORTFOLIO_PERFORMANCE_COLUMNS)
    for row in rows:
        writer.writerow(row.cells())
    return out.getvalue()


# -- Ghostfolio -------------------------------------------------------------


def _number(value: Decimal) -> float | int:
    """A decimal as a JSON number: an int where it is whole."""
    if value == value.to_integral_value():
        return int(value)
    return float(value)


def _gf_currency(code: str) -> str:
    return _GHOSTFOLIO_CURRENCY.get(code, code)


def _gf_when(value: _dt.datetime) -> str:
    return value.isoformat()


def ghostfolio_json(history: History) -> str:
    """The history as Ghostfolio's JSON import: ``{"activities": [...]}``.

    Trades are BUY or SELL in the product's currency at DEGIRO's price, the
    fees (DEGIRO's fee and AutoFX fee) converted at the trade's own rate.
    A dividend is one DIVIDEND activity of the gross amount (quantity 1,
    unitPrice the gross) with the tax withheld and its fees as ``fee``: the
    amount that reached the account is unitPrice - fee. Interest is INTEREST,
    negative interest and account fees are FEE. Deposits, withdrawals,
    conversions and cash sweeps are not activities in Ghostfolio (it keeps
    cash as account balances) and are left out, as are movements of kinds it
    has no type for. ``dataSource`` is YAHOO for a security with a Yahoo
    symbol (``symbol`` is then that symbol), else MANUAL with the ISIN as
    symbol; the file then also carries an ``assetProfiles`` entry for each
    MANUAL security, which Ghostfolio needs to import it. ``comment`` names
    DEGIRO's transaction or movement ids.
    """
    names = _securities(history)
    manual: dict[str, dict[str, Any]] = {}
    activities: list[tuple[float, int, dict[str, Any]]] = []

    def security(isin: str | None, product_id: int | None, currency: str, name: str | None) -> tuple[str, str]:
        product = names.get(_product_key(isin, product_id))
        if product is not None and product.yahoo_symbol:
            return "YAHOO", product.yahoo_symbol
        symbol = isin or f"DEGIRO-{product_id}"
        if symbol not in manual:
            profile: dict[str, Any] = {"currency": currency, "dataSource": "MANUAL", "symbol": symbol,
                                       "marketData": []}
            label = name or (None if product is None else product.name)
            if label:
                profile["name"] = label
            if isin:
                profile["isin"] = isin
            manual[symbol] = profile
        return "MANUAL", symbol

    def add(when: _dt.datetime, order: int, type_: str, currency: str, data_source: str, symbol: str,
            quantity: Decimal, unit_price: Decimal, fee: Decimal, comment: str) -> None:
        activities.append((_instant(when), order, {
            "comment": comment,
            "currency": _gf_currency(currency),
            "dataSource": data_source,
            "date": _gf_when(when),
            "fee": _number(fee),
            "quantity": _number(quantity),
            "symbol": symbol,
            "type": type_,
            "unitPrice": _number(unit_price),
        }))

    order = 0
    for trade in _ordered_trades(history):
        order += 1
        if not trade.currency:
            raise ValueError(f"DEGIRO gave no currency for the product of {_trade_name(trade)}")
        price = _price(trade)
        if price is None:
            raise ValueError(f"DEGIRO gave no price for {_trade_name(trade)}")
        fee = _fees_base(trade)
        if fee and trade.currency != history.base_currency:
            total, total_base = _total(trade), _total_base(trade, history.base_currency)
            if not total or not total_base:
                raise ValueError(f"DEGIRO gave no rate for {_trade_name(trade)}")
            fee = _cents(fee * total / total_base)
        data_source, symbol = security(trade.isin, trade.product_id, trade.currency, trade.name)
        comment = f"DEGIRO {_trade_name(trade)}" + ("" if trade.is_trade else " (corporate action)")
        add(_when(trade.date, _trade_name(trade)), order, _side(trade), trade.currency, data_source, symbol,
            _quantity(trade), price, fee, comment)

    movements = _ordered_movements(history)
    groups, _ = _income_groups(movements, None)
    first_of_group = {id(g.movements[0]): g for g in groups}
    for movement in movements:
        order += 1
        when = _when(movement.date, _movement_name(movement))
        if movement.kind in _INCOME_KINDS:
            group = first_of_group.get(id(movement))
            if group is None:
                continue
            source, symbol = security(movement.isin, movement.product_id, group.currency, movement.name)
            charges = group.tax + group.fee
            gross = group.dividend + max(charges, Decimal(0))
            fee = max(-charges, Decimal(0))
            comment = f"DEGIRO movement {_ids(group.movements)}"
            if gross > 0 and gross >= fee:
                add(when, order, "DIVIDEND", group.currency, source, symbol, Decimal(1), gross, fee, comment)
            elif group.net < 0:
                # Taxes or fees without a dividend, or a dividend taken back.
                add(when, order, "FEE", group.currency, source, symbol, Decimal(0), Decimal(0), -group.net,
                    comment)
            elif group.net > 0:
                add(when, order, "DIVIDEND", group.currency, source, symbol, Decimal(1), group.net,
                    Decimal(0), comment)
            continue
        if movement.kind not in (Kind.INTEREST, Kind.FEE) or _is_trade_side(movement, with_conversion=False):
            continue
        amount = _amount(movement)
        currency = _currency(movement)
        if movement.kind is Kind.FEE and (movement.isin or movement.product_id is not None):
            source, symbol = security(movement.isin, movement.product_id, currency, movement.name)
        else:
            source, symbol = "MANUAL", f"DEGIRO-{movement.kind.value}-{currency}"
        comment = f"DEGIRO movement {movement.id}"
        if amount < 0:
            add(when, order, "FEE", currency, source, symbol, Decimal(0), Decimal(0), -amount, comment)
        elif amount > 0:
            # Interest, or a fee refunded: income that is no dividend.
            add(when, order, "INTEREST", currency, source, symbol, Decimal(1), amount, Decimal(0), comment)

    activities.sort(key=lambda a: (a[0], a[1]))
    document: dict[str, Any] = {"activities": [a for _, _, a in activities]}
    if manual:
        document["assetProfiles"] = [manual[s] for s in sorted(manual)]
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


# -- beancount and the gains: their own modules, on the booking model ---------

from trevani.export.beancount import beancount_ledger  # noqa: E402
from trevani.export.gains import Gains, Sale, realised_gains  # noqa: E402
