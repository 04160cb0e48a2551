"""The history as a beancount ledger whose own booking gives the realised
gains that ``trevani gains`` gives, sale by sale.

- Each security is a commodity (its Yahoo symbol or symbol where that is a
  valid commodity name, else its ISIN) with ``isin`` and ``name`` metadata,
  held in ``<prefix>:Securities:<commodity>`` with FIFO booking; each
  currency's cash in ``<prefix>:Cash:<currency>``.
- A buy is a lot at its cost in the base currency with its fees (order fee,
  transaction taxes, AutoFX fee) included, dated and labelled by DEGIRO's
  transaction id; every cash row of the order is its own posting (the
  trade's row and the conversion's legs at the conversion's base amount).
- A sale reduces the lots that the FIFO lot engine takes; a lot sold in part
  is reduced whole and its rest booked again at the rest of its cost, so
  that beancount's lots hold the engine's costs to the cent. The gain,
  net proceeds less those costs, goes to ``<income>:Gains``.
- Prices are in the product's quote currency (GBX for London), with the
  exchange rates of the conversions and trades as prices of the currencies
  in the base currency, so that a position can be valued.
- Dividends, their tax and fees, interest, fees, deposits and withdrawals
  go to ``<income>``, ``<expenses>`` and ``<deposits>`` accounts; a row that
  DEGIRO leaves out of its balance (a flatex sweep) is a ``note``.
- A ledger from ``since`` opens with the positions, their lots and the cash
  on that day, computed from the whole history; ``until`` ends it; both
  closed by balance assertions.

Nothing is written before the booking model's cash equals DEGIRO's.
"""

from __future__ import annotations

import bisect
import operator
import datetime as _dt
import re
import warnings
from collections import defaultdict
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from decimal import ROUND_HALF_UP, Decimal
from typing import TYPE_CHECKING

from trevani.export import _checks
from trevani.export._booking import (
    Booking,
    CashEntry,
    Conversion,
    CorporateAction,
    Income,
    TradeBooking,
    book,
    ids,
    instant,
    movement_name,
    number,
    product_key,
    trade_name,
)
from trevani.export._collector import without_collector
from trevani.export._formats import money as _money
from trevani.export._formats import plain as _plain
from trevani.export.gains import walk_lots
from trevani.history import CashMovement, History, Kind, Trade
from trevani.lots import Lot, Taken

if TYPE_CHECKING:
    from trevani.portfolio import Portfolio

__all__ = ["DEFAULT_PREFIX", "beancount_ledger", "check_account"]

DEFAULT_PREFIX = "Assets:DEGIRO"
ZERO = Decimal(0)
_UNIT = Decimal("0.000001")

_ACCOUNT = re.compile(r"(Assets|Liabilities|Equity|Income|Expenses)(:[A-Z0-9][A-Za-z0-9-]*)+")
_COMMODITY = re.compile(r"[A-Z][A-Z0-9'._-]{0,22}[A-Z0-9]|[A-Z]")


def check_account(name: str, roots: Sequence[str], what: str) -> str:
    """name when it is a beancount account under one of roots, else ValueError naming what."""
    if not (isinstance(name, str) and _ACCOUNT.fullmatch(name) and name.split(":")[0] in roots
            and name.count(":") >= 1):
        under = " or ".join(roots)
        raise ValueError(f"{what} must be a beancount account under {under}, such as {roots[0]}:DEGIRO")
    return name


_key = operator.itemgetter(0)

_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def _quote(text: str) -> str:
    """text as a beancount string: control characters (a newline would end
    the directive) become spaces, quotes and backslashes are escaped."""
    if not (text.isprintable() and '"' not in text and "\\" not in text):
        text = _CONTROL.sub(" ", text).replace("\\", "\\\\").replace('"', '\\"')
    return f'"{text}"'


def _commodity_candidate(text: str | None) -> str | None:
    if not text:
        return None
    name = re.sub(r"[^A-Z0-9'._-]", "-", text.upper())[:24].rstrip("'._-")
    return name if _COMMODITY.fullmatch(name) and name.isascii() else None


def _component(commodity: str) -> str:
    return re.sub(r"[^A-Za-z0-9-]", "-", commodity)


@dataclass(slots=True)
class _Security:
    commodity: str
    account: str
    name: str | None
    isin: str | None
    # Whether the commodity goes into a beancount string as it is (no
    # character that _quote changes): so do the narrations naming it.
    plain: bool = False


class _Accounts:
    """The accounts and commodities of the ledger being written."""

    def __init__(self, prefix: str, deposits: str, income: str, expenses: str) -> None:
        self.prefix = prefix
        self.deposits = deposits
        self.income = income
        self.expenses = expenses
        self.equity = "Equity:" + ":".join(prefix.split(":")[1:])
        self.opened: dict[str, str | None] = {}
        self.securities: dict[str, _Security] = {}
        self.commodities: set[str] = set()
        self.currencies: set[str] = set()
        self._cash: dict[str, str] = {}

    def use(self, account: str, currency: str | None = None) -> str:
        self.opened.setdefault(account, currency)
        return account

    def cash(self, currency: str) -> str:
        account = self._cash.get(currency)
        if account is None:
            currency = _checks.currency(currency, "a cash account")
            self.currencies.add(currency)
            account = self._cash[currency] = self.use(f"{self.prefix}:Cash:{_component(currency)}", currency)
        return account

    def security(self, key: str, *, symbols: Sequence[str | None], isin: str | None, product_id: int | None,
                 name: str | None) -> _Security:
        known = self.securities.get(key)
        if known is not None:
            return known
        taken = self.commodities | self.currencies | _checks.known_currencies()
        commodity = None
        for candidate in (*symbols, isin):
            valid = _commodity_candidate(candidate)
            if valid is not None and valid not in taken:
                commodity = valid
                break
        if commodity is None:
            stem = (_commodity_candidate(isin) or f"P{product_id or 0}")[:20]
            commodity, number_ = stem, 2
            while commodity in taken:
                commodity = f"{stem}-{number_}"
                number_ += 1
        self.commodities.add(commodity)
        account = f"{self.prefix}:Securities:{_component(commodity)}"
        self.opened[account] = commodity
        security = _Security(commodity, account, name, isin if isin and isin.isalnum() else None,
                             _quote(commodity) == f'"{commodity}"')
        self.securities[key] = security
        return security



def _ids_meta(key: str, rows: Sequence[Trade | CashMovement]) -> dict[str, str]:
    """The metadata naming DEGIRO's ids of rows; none for rows read from
    DEGIRO's CSV statements, which carry no ids."""
    found = ids(rows)
    return {} if found is None else {key: found}

def _header(day: _dt.date, narration: str, meta: Mapping[str, str]) -> list[str]:
    lines = [f"{day.isoformat()} * \"DEGIRO\" {_quote(narration)}"]
    lines.extend(f"  {key}: {_quote(value)}" for key, value in meta.items())
    return lines


def _posting(account: str, amount: Decimal, currency: str, tail: str = "") -> str:
    return f"  {account}  {_money(amount)} {currency}{tail}"




_COUNTER: dict[Kind, tuple[str, str, str]] = {
    # kind: (root, leaf for an amount >= 0, leaf for an amount < 0); root is
    # "income", "expenses", "deposits" or "equity"
    Kind.INTEREST: ("income", "Interest", "Interest"),
    Kind.FEE: ("expenses", "Fees", "Fees"),
    Kind.DIVIDEND: ("income", "Dividends", "Dividends"),
    Kind.DIVIDEND_TAX: ("expenses", "Taxes", "Taxes"),
    Kind.DIVIDEND_FEE: ("expenses", "Fees", "Fees"),
    Kind.DEPOSIT: ("deposits", "", ""),
    Kind.WITHDRAWAL: ("deposits", "", ""),
    Kind.FX: ("equity", "Conversions", "Conversions"),
    Kind.CASH_SWEEP: ("equity", "CashSweep", "CashSweep"),
    Kind.MONEY_MARKET: ("equity", "MoneyMarket", "MoneyMarket"),
    Kind.CORPORATE_ACTION: ("equity", "CorporateActions", "CorporateActions"),
    Kind.TRADE: ("equity", "Unclassified", "Unclassified"),
    Kind.OTHER: ("equity", "Unclassified", "Unclassified"),
}

_NARRATION: dict[Kind, str] = {
    Kind.INTEREST: "Interest",
    Kind.FEE: "Fee",
    Kind.DEPOSIT: "Deposit",
    Kind.WITHDRAWAL: "Withdrawal",
    Kind.FX: "Currency conversion leg",
    Kind.CASH_SWEEP: "Cash sweep",
    Kind.MONEY_MARKET: "Money market fund",
    Kind.CORPORATE_ACTION: "Corporate action",
    Kind.TRADE: "Order row without its trade",
    Kind.OTHER: "Unclassified movement",
    Kind.DIVIDEND: "Dividend",
    Kind.DIVIDEND_TAX: "Dividend tax",
    Kind.DIVIDEND_FEE: "Dividend fee",
}


def _price_text(figure: Decimal, divisor: Decimal | None) -> str:
    """figure (/ divisor) to six decimals, half up, without trailing zeros."""
    if divisor is None:
        text = str(figure)
        # A short text of at most six decimals needs no rounding (nor has
        # more digits than quantize allows): it is written as it is.
        if len(text) <= 20 and "E" not in text:
            dot = text.find(".")
            if dot < 0:
                return text if figure else "0"
            if len(text) - dot <= 7:
                # _plain(figure), on the text in hand.
                if not figure:
                    return "0"
                return text if text[-1] != "0" else text.rstrip("0").rstrip(".")
        value = figure
    else:
        value = figure / divisor
    return _plain(value.quantize(_UNIT, rounding=ROUND_HALF_UP))


class _Writer:
    """The directives of one ledger. The booking's entries come in the
    order of time, and so are the transactions and notes written from them:
    only an opening is placed among them by its instant (``text``). Prices
    are kept as the figures they are taken from, the latest of a day, and
    written as text once, at the end."""

    def __init__(self, booking: Booking, accounts: _Accounts) -> None:
        self.booking = booking
        self.base = booking.base_currency
        self.accounts = accounts
        self.entries: list[tuple[_dt.datetime, int, str]] = []
        self.opening: tuple[_dt.datetime, int, str] | None = None
        self.first_day: _dt.date | None = None  # of the transactions written
        # (day, commodity, key) -> (figure, divisor or None, currency): the price is figure / divisor.
        self.prices: dict[tuple[_dt.date, str, str], tuple[Decimal, Decimal | None, str]] = {}
        self.notes: list[str] = []
        self.seq = 0
        self.days: dict[_dt.date, str] = {}
        self.labels: dict[str, str] = {}
        self.counters: dict[tuple[Kind, bool], str] = {}
        self.gains: str | None = None
        accounts.currencies.add(self.base)

    def day(self, day: _dt.date) -> str:
        text = self.days.get(day)
        if text is None:
            text = self.days[day] = day.isoformat()
        return text

    def header(self, day: _dt.date, narration: str, meta: Mapping[str, str]) -> list[str]:
        """_header's lines, the day's text written once."""
        lines = [f"{self.days.get(day) or self.day(day)} * \"DEGIRO\" {_quote(narration)}"]
        lines.extend(f"  {key}: {_quote(value)}" for key, value in meta.items())
        return lines

    def label(self, label: str) -> str:
        """A lot's label as a beancount string (each is written at its buy and at its sales)."""
        text = self.labels.get(label)
        if text is None:
            text = self.labels[label] = _quote(label)
        return text

    def lot_text(self, security: _Security, lot: Lot) -> str:
        # A lot of unknown cost has value and costs 0 (a corporate action's lone leg).
        day = lot.acquired
        acquired = "" if day is None else f", {self.days.get(day) or self.day(day)}"
        label = self.labels.get(lot.label) or self.label(lot.label)
        return (f"  {security.account}  {_plain(lot.quantity)} {security.commodity}"
                f" {{{{{_money(lot.cost)} {self.base}{acquired}, {label}}}}}")

    def add_reductions(self, lines: list[str], security: _Security, taken: Taken) -> None:
        """Each lot taken, reduced by its label; a lot taken in part is reduced
        whole and its rest booked again at the rest of its cost."""
        head = f"  {security.account}  "
        for part, rest in zip(taken.parts, taken.rests):
            if rest is None:
                lines.append(f"{head}{_plain(-part.quantity)} {security.commodity} {{{self.label(part.label)}}}")
            else:
                whole = part.quantity + rest.quantity
                lines.append(f"{head}{_plain(-whole)} {security.commodity} {{{self.label(part.label)}}}")
                lines.append(self.lot_text(security, rest))

    def add(self, when: _dt.datetime, day: _dt.date, text: str, *, opening: bool = False) -> None:
        """A transaction's text, its first line dated day."""
        self.seq += 1
        if self.first_day is None or day < self.first_day:
            self.first_day = day
        if opening:
            self.opening = (when, self.seq, text)
        else:
            self.entries.append((when, self.seq, text))

    def counter(self, kind: Kind, amount: Decimal) -> str:
        known = self.counters.get((kind, amount >= 0))
        if known is not None:
            return known  # used already
        root, positive, negative = _COUNTER[kind]
        leaf = positive if amount >= 0 else negative
        if root == "deposits":
            account = self.accounts.use(self.accounts.deposits)
        else:
            prefix = {"income": self.accounts.income, "expenses": self.accounts.expenses,
                      "equity": self.accounts.equity}[root]
            account = self.accounts.use(f"{prefix}:{leaf}")
        self.counters[(kind, amount >= 0)] = account
        return account

    def gains_account(self) -> str:
        if self.gains is None:
            self.gains = self.accounts.use(self.accounts.income + ":Gains")
        return self.gains

    def security(self, key: str, trade_symbols: Sequence[str | None], isin: str | None, product_id: int | None,
                 name: str | None) -> _Security:
        return self.accounts.security(key, symbols=trade_symbols, isin=isin, product_id=product_id, name=name)

    def of_trade(self, entry: TradeBooking) -> _Security:
        known = self.accounts.securities.get(entry.key)
        if known is not None:
            return known
        t = entry.trade
        return self.security(entry.key, (t.yahoo_symbol, t.symbol), t.isin, t.product_id, t.name)

    def price(self, day: _dt.date, commodity: str, value: Decimal, currency: str, key: str = "",
              divisor: Decimal | None = None) -> None:
        """The price of commodity on day in currency: value, or value / divisor
        (a divisor that is not 0), divided only if it is the day's last."""
        if divisor is None:
            if not value > 0:
                return
        elif not (value and (value > 0) == (divisor > 0)):  # value / divisor > 0
            return
        if commodity != currency:
            self.prices[(day, commodity, key)] = (value, divisor, currency)

    def rate(self, day: _dt.date, currency: str, base_amount: Decimal, amount: Decimal) -> None:
        """The base currency per unit of currency, from an exchange of amounts."""
        if currency != self.base and amount:
            self.price(day, currency, base_amount, self.base, divisor=amount)

    def price_lines(self) -> list[str]:
        """The latest price of each day, commodity and currency, by day, commodity and currency."""
        # The keys are unique: sorting the items compares only the keys.
        lines = []
        days = self.days
        for (day, commodity, _), (figure, divisor, currency) in sorted(self.prices.items(), key=_key):
            stamp = days.get(day) or self.day(day)
            lines.append(f"{stamp} price {commodity}  {_price_text(figure, divisor)} {currency}")
        return lines

    # -- entries

    def trade(self, taken: Taken | None, added: tuple[Lot, ...], gain: Decimal | None,
              entry: TradeBooking) -> None:
        accounts = self.accounts
        security = accounts.securities.get(entry.key) or self.of_trade(entry)
        base = self.base
        amount_base = entry.amount_base
        if amount_base is None:
            raise ValueError(f"DEGIRO gave no value in the base currency for {trade_name(entry.trade)}")
        trade = entry.trade
        when = entry.date
        day = when.date()
        buy = entry.side == "BUY"
        commodity = security.commodity
        narration = f"{'Buy' if buy else 'Sell'} {_plain(entry.quantity)} {commodity}"
        stamp = self.days.get(day) or self.day(day)
        lines = [f'{stamp} * "DEGIRO" ' + (f'"{narration}"' if security.plain else _quote(narration))]
        transaction = trade.id
        if transaction.__class__ is int:
            lines.append(f'  degiro_transaction: "{transaction}"')  # digits: nothing to quote
        elif transaction is not None and (text := str(transaction)):
            lines.append(f"  degiro_transaction: {_quote(text)}")
        order = trade.order_id
        if order:
            lines.append(f'  degiro_order: "{order}"' if order.isprintable() and '"' not in order
                         and "\\" not in order else f"  degiro_order: {_quote(order)}")
        autofx_fee = entry.autofx_fee
        if autofx_fee:
            # An amount and a checked currency code: nothing to quote.
            lines.append(f'  autofx_fee: "{_money(autofx_fee)} {base}"')
        if buy:
            (lot,) = added
            lines.append(self.lot_text(security, lot))
        else:
            assert taken is not None
            if taken.uncovered:
                raise ValueError(f"{trade_name(entry.trade)} sells {_plain(taken.uncovered)} more than the history's"
                                 " buys hold: a ledger needs the history from the account's first buy")
            self.add_reductions(lines, security, taken)
        conversion = entry.conversion
        currency = entry.currency
        amount = entry.amount
        cash = accounts.cash(currency)
        moved = _money((-1 if buy else 1) * amount)  # -0 stays -0, as the product gives it
        if currency == base:
            lines.append(f"  {cash}  {moved} {base}")
        elif conversion is not None:
            # The trade's row in its currency at the value that left or
            # reached the base currency for it.
            if conversion.sold_currency == base:
                home, foreign = conversion.sold, conversion.bought
            else:
                home, foreign = conversion.bought, conversion.sold
            lines.append(f"  {cash}  {moved} {currency} @@ {_money(home)} {base}")
            self.rate(day, currency, home, foreign)
        else:
            lines.append(f"  {cash}  {moved} {currency} @@ {_money(amount_base)} {base}")
            self.rate(day, currency, amount_base, amount)
        if conversion is not None:
            lines.extend(self.conversion_lines(conversion))
        order_fee = entry.order_fee
        if order_fee:
            lines.append(f"  {accounts.cash(base)}  {_money(-order_fee)} {base}")
        if not buy:
            if gain is None:
                lines.append(f"  {self.gains or self.gains_account()}")
            else:
                lines.append(f"  {self.gains or self.gains_account()}  {_money(-gain)} {base}")
        self.add(when, day, "\n".join(lines))
        price = entry.price
        product_currency = entry.product_currency
        prices = self.prices
        if price > 0 and commodity != product_currency:  # self.price(), inline
            prices[(day, commodity, "")] = (price, None, product_currency)
        if product_currency == "GBX":
            self.price(day, "GBX", Decimal("0.01"), "GBP")
        if product_currency != base and amount:
            # beancount's value() prices a lot in its cost currency: the
            # price in the base currency too, at the trade's own rate.
            quantity = entry.quantity
            if amount_base and (amount_base > 0) == (quantity > 0) and commodity != base:  # self.price(), inline
                prices[(day, commodity, base)] = (amount_base, quantity, base)

    def conversion_lines(self, conversion: Conversion) -> list[str]:
        sold_cash = self.accounts.cash(conversion.sold_currency)
        bought_cash = self.accounts.cash(conversion.bought_currency)
        sold, bought = conversion.sold_currency, conversion.bought_currency
        if bought == self.base or sold != self.base:
            return [
                f"  {sold_cash}  {_money(-conversion.sold)} {sold} @@ {_money(conversion.bought)} {bought}",
                f"  {bought_cash}  {_money(conversion.bought)} {bought}",
            ]
        return [
            f"  {sold_cash}  {_money(-conversion.sold)} {sold}",
            f"  {bought_cash}  {_money(conversion.bought)} {bought} @@ {_money(conversion.sold)} {sold}",
        ]

    def conversion(self, conversion: Conversion) -> None:
        day = conversion.date.date()
        lines = self.header(day, f"Currency conversion {conversion.sold_currency} -> {conversion.bought_currency}",
                            _ids_meta("degiro_movement", conversion.legs))
        lines.extend(self.conversion_lines(conversion))
        self.add(conversion.date, day, "\n".join(lines))
        if conversion.sold_currency == self.base:
            self.rate(day, conversion.bought_currency, conversion.sold, conversion.bought)
        elif conversion.bought_currency == self.base:
            self.rate(day, conversion.sold_currency, conversion.bought, conversion.sold)

    def action(self, taken: Taken | None, added: tuple[Lot, ...], action: CorporateAction) -> None:
        legs = [leg for leg in (action.out_leg, action.in_leg) if leg is not None]
        meta = _ids_meta("degiro_transaction", legs)
        lines = _header(action.date.date(), "Corporate action", meta)
        if action.out_leg is not None and action.out_key is not None:
            leg = action.out_leg
            old = self.security(action.out_key, (leg.yahoo_symbol, leg.symbol), leg.isin, leg.product_id, leg.name)
            if taken is not None:
                if taken.uncovered:
                    raise ValueError(f"{trade_name(leg)} removes {_plain(taken.uncovered)} more than the"
                                     " history's buys hold: a ledger needs the history from the account's first buy")
                self.add_reductions(lines, old, taken)
        if action.in_leg is not None and action.in_key is not None:
            leg = action.in_leg
            new = self.security(action.in_key, (leg.yahoo_symbol, leg.symbol), leg.isin, leg.product_id, leg.name)
            for lot in added:
                lines.append(self.lot_text(new, lot))
        if action.warning is not None:
            lines.insert(1, f"  warning: {_quote(action.warning)}")
            lines.append(f"  {self.accounts.use(self.accounts.equity + ':CorporateActions')}")
        self.add(action.date, action.date.date(), "\n".join(lines))

    def income(self, group: Income) -> None:
        security = self.accounts.securities.get(group.key) or self.security(
            group.key, (), group.isin, group.product_id, group.name)
        meta = _ids_meta("degiro_movement", group.movements)
        if group.isin:
            meta["isin"] = group.isin
        day = group.date.date()
        lines = self.header(day, f"Dividend {security.commodity}", meta)
        currency = group.currency
        if group.net:
            lines.append(f"  {self.accounts.cash(currency)}  {_money(group.net)} {currency}")
        for kind, amount in ((Kind.DIVIDEND, group.dividend), (Kind.DIVIDEND_TAX, group.tax),
                             (Kind.DIVIDEND_FEE, group.fee)):
            if amount:
                lines.append(f"  {self.counter(kind, amount)}  {_money(-amount)} {currency}")
        if len(lines) == len(meta) + 1:
            self.note(group.date, self.accounts.cash(currency), f"Dividend {security.commodity} nets to 0 {currency}")
            return
        self.add(group.date, day, "\n".join(lines))

    def note(self, when: _dt.datetime, account: str, text: str) -> None:
        self.notes.append(f"{when.date().isoformat()} note {account} {_quote(text)}")

    def cash(self, entry: CashEntry) -> None:
        movement = entry.movement
        currency = entry.currency or self.base
        account = self.accounts.cash(currency)
        if not entry.in_balance or not entry.amount:
            text = f"{movement_name(movement)}: {movement.description or entry.kind.value}"
            if entry.amount:
                text += f" {_money(entry.amount)} {currency} (not in DEGIRO's balance)"
            self.note(entry.date, account, text)
            return
        subject = ""
        if movement.isin or movement.product_id is not None:
            key = product_key(movement.isin, movement.product_id)
            known = self.accounts.securities.get(key)
            subject = " " + (known.commodity if known is not None else str(movement.isin or movement.product_id))
        meta = _ids_meta("degiro_movement", [movement])
        lines = _header(entry.date.date(), _NARRATION[entry.kind] + subject, meta) + [
            _posting(account, entry.amount, currency),
            _posting(self.counter(entry.kind, entry.amount), -entry.amount, currency),
        ]
        self.add(entry.date, entry.date.date(), "\n".join(lines))


def _opening(writer: _Writer, day: _dt.date, lots: Mapping[str, list[Lot]], cash: Mapping[str, Decimal],
             symbols: Mapping[str, TradeBooking]) -> None:
    if lots:
        narration = f"Positions and cash on {day.isoformat()}, from the whole history"
    else:
        narration = "Cash before the history's first movement: DEGIRO's balance less its rows"
    lines = _header(day, narration, {})
    for key in sorted(lots):
        if not lots[key]:
            continue
        known = symbols.get(key)
        if known is not None:
            security = writer.of_trade(known)
        else:
            security = writer.security(key, (), None, None, None)
        for lot in lots[key]:
            lines.append(writer.lot_text(security, lot))
    for currency in sorted(cash):
        if cash[currency]:
            lines.append(_posting(writer.accounts.cash(currency), cash[currency], currency))
    if len(lines) > 1:
        lines.append(f"  {writer.accounts.use(writer.accounts.equity + ':Opening-Balances')}")
        writer.add(_dt.datetime.combine(day, _dt.time(), _dt.timezone.utc) - _dt.timedelta(days=2), day,
                   "\n".join(lines), opening=True)


def beancount_ledger(history: History | Booking, portfolio: Portfolio | None = None, *,
                     account_prefix: str = DEFAULT_PREFIX, deposits_account: str | None = None,
                     income_account: str | None = None, expenses_account: str | None = None,
                     since: _dt.date | None = None, until: _dt.date | None = None) -> str:
    """The history as a beancount ledger (beancount 2 and 3 syntax); see the
    module's text. history is the whole history (or its booking model);
    since and until (both included) select the part written. The ledger
    closes with a balance assertion per security and per cash currency on
    the day after until: of the portfolio's quantities where one is given,
    else of the history's sums (cash equal to DEGIRO's balance)."""
    prefix = check_account(account_prefix, ("Assets",), "account_prefix")
    tail = ":".join(prefix.split(":")[1:])
    deposits = check_account(deposits_account or f"Equity:{tail}:Transfers",
                             ("Assets", "Liabilities", "Equity", "Income", "Expenses"), "deposits_account")
    income = check_account(income_account or f"Income:{tail}", ("Income",), "income_account")
    expenses = check_account(expenses_account or f"Expenses:{tail}", ("Expenses",), "expenses_account")
    booking = history if isinstance(history, Booking) else book(history, portfolio)
    for text in booking.warnings:
        warnings.warn(text, stacklevel=2)
    start = since if since is not None and since > booking.since else None
    end = until if until is not None and until < booking.until else booking.until
    accounts = _Accounts(prefix, deposits, income, expenses)
    steps, texts = _steps(booking)
    for text in texts:
        if text not in booking.warnings:
            warnings.warn(text, stacklevel=2)
    return _ledger(booking, portfolio, steps, _Writer(booking, accounts), start, end)


_Step = tuple[Taken | None, tuple[Lot, ...], Decimal | None]


@without_collector
def _steps(booking: Booking) -> tuple[dict[int, _Step], list[str]]:
    """The lot steps of the booking (the lots taken, those added, the gain)
    by id() of their entry, and their warnings in order."""
    steps: dict[int, _Step] = {}
    texts: list[str] = []
    for entry, taken, added, gain, warning in walk_lots(booking, True):
        steps[id(entry)] = (taken, added, gain)
        if warning is not None:
            texts.append(warning)
    return steps, texts


@without_collector
def _ledger(booking: Booking, portfolio: Portfolio | None, steps: Mapping[int, _Step], writer: _Writer,
            start: _dt.date | None, end: _dt.date) -> str:
    """The ledger's text from the booking and its lot steps (by id() of their entry)."""
    accounts = writer.accounts
    last_trade: dict[str, TradeBooking] = {}
    # The lots by security and the cash by currency, as the entries so far
    # leave them: before start (the opening), then at the end.
    lots: dict[str, list[Lot]] = defaultdict(list)
    cash: dict[str, Decimal] = defaultdict(Decimal, booking.opening)
    held: dict[str, Decimal] = defaultdict(Decimal)  # at the end
    for entry in booking.entries:
        if isinstance(entry, TradeBooking):
            last_trade[entry.key] = entry
    opened = False
    effects = booking.cash_effects
    for entry in booking.entries:
        day = entry.date.date()
        if day > end:
            break
        step = steps.get(id(entry))
        if start is not None:
            if day < start:
                for currency, amount in effects(entry):
                    cash[currency] += amount
                if step is not None:
                    _apply(lots, entry, step)
                continue
            if not opened:
                _opening(writer, start, lots, cash, last_trade)
                opened = True
        for currency, amount in effects(entry):
            cash[currency] += amount
        if step is not None:
            _apply(lots, entry, step)
        if isinstance(entry, TradeBooking):
            assert step is not None
            writer.trade(step[0], step[1], step[2], entry)
        elif isinstance(entry, CorporateAction):
            assert step is not None
            writer.action(step[0], step[1], entry)
        elif isinstance(entry, Income):
            writer.income(entry)
        elif isinstance(entry, Conversion):
            writer.conversion(entry)
        elif isinstance(entry, CashEntry):
            writer.cash(entry)
    if start is not None and not opened:
        _opening(writer, start, lots, cash, last_trade)
    if start is None and booking.opening:
        _opening(writer, booking.since, {}, booking.opening, last_trade)

    # The holdings and cash at the end of the part written.
    for key, open_lots in lots.items():
        held[key] = sum((lot.quantity for lot in open_lots), ZERO)
    balances: list[tuple[str, str, str]] = []
    if portfolio is None:
        for key, security in sorted(accounts.securities.items(), key=lambda s: s[1].commodity):
            balances.append((security.account, _plain(held.get(key, ZERO)), security.commodity))
    else:
        quantities: dict[str, Decimal] = defaultdict(Decimal)
        for position in portfolio.positions:
            key = product_key(position.isin, position.internal_id)
            accounts.security(key, symbols=(position.yahoo_symbol, position.ticker), isin=position.isin,
                              product_id=position.internal_id, name=position.company)
            quantities[key] += number(position.quantity) or ZERO
        for key, security in sorted(accounts.securities.items(), key=lambda s: s[1].commodity):
            balances.append((security.account, _plain(quantities[key]), security.commodity))
    for currency in sorted(accounts.currencies | {c for c, v in cash.items() if v}):
        balances.append((accounts.cash(currency), _money(cash.get(currency, ZERO)), currency))
    return _text(writer, booking, start or booking.since, end, balances)


def _apply(lots: dict[str, list[Lot]], entry: object, step: _Step) -> None:
    """What a step did to the lots, by key and label. The lots are the
    step's own, which nothing changes once they are taken or added."""
    taken, added, _ = step
    if taken is not None:
        key = entry.key if isinstance(entry, TradeBooking) else getattr(entry, "out_key", None)
        if key is not None:
            held = lots[key]
            for part, rest in zip(taken.parts, taken.rests):
                label = part.label
                for n, lot in enumerate(held):
                    if lot.label == label:
                        if rest is None:
                            del held[n]
                        else:
                            held[n] = rest
                        break
    if added:
        key = entry.key if isinstance(entry, TradeBooking) else getattr(entry, "in_key", None)
        if key is not None:
            lots[key].extend(added)


def _text(writer: _Writer, booking: Booking, first: _dt.date, end: _dt.date,
          balances: list[tuple[str, str, str]]) -> str:
    accounts = writer.accounts
    earliest = first if writer.first_day is None else min(first, writer.first_day)
    out = [
        f"; DEGIRO account history {first.isoformat()} to {end.isoformat()}, written by trevani",
        f"option \"operating_currency\" {_quote(booking.base_currency)}",
        "",
    ]
    for security in sorted(accounts.securities.values(), key=lambda s: s.commodity):
        out.append(f"{earliest.isoformat()} commodity {security.commodity}")
        if security.name:
            out.append(f"  name: {_quote(security.name)}")
        if security.isin:
            out.append(f"  isin: {_quote(security.isin)}")
    out.append("")
    for account in sorted(accounts.opened):
        currency = accounts.opened[account]
        booking_method = ' "FIFO"' if currency in accounts.commodities else ""
        out.append(f"{earliest.isoformat()} open {account}" + (f" {currency}{booking_method}" if currency else ""))
    out.append("")
    entries = writer.entries
    if writer.opening is not None:
        # The transactions are in the order of time already (the booking's):
        # the opening goes where its instant and its place in the writing put it.
        when, seq, _ = writer.opening
        entries = list(entries)
        at = bisect.bisect_left(entries, (instant(when), seq), key=lambda e: (instant(e[0]), e[1]))
        entries.insert(at, writer.opening)
    for _, _, text in entries:
        out.append(text)
        out.append("")
    out.extend(writer.notes)
    if writer.notes:
        out.append("")
    prices = writer.price_lines()
    out.extend(prices)
    if prices:
        out.append("")
    closing = end + _dt.timedelta(days=1)
    for account, amount, currency in balances:
        out.append(f"{closing.isoformat()} balance {account}  {amount} {currency}")
    return "\n".join(out) + "\n"
