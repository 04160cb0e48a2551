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
from trevani.export.gains import Step, lot_steps
from trevani.history import CashMovement, History, Kind, Trade
from trevani.lots import Lot, Taken

if TYPE_CHECKING:
    from trevani.portfolio import Portfolio

__all__ = ["DEFAULT_PREFIX", "beancount_ledger", "check_account"]

DEFAULT_PREFIX = "Assets:DEGIRO"
ZERO = Decimal(0)
_CENT = Decimal("0.01")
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


def _plain(value: Decimal) -> str:
    if value == 0:
        return "0"
    return format(value.normalize(), "f")


def _money(value: Decimal) -> str:
    rounded = value.quantize(_CENT)
    return format(rounded if rounded == value else value.normalize(), "f")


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
        security = _Security(commodity, account, name, isin if isin and isin.isalnum() else None)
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


def _lot_text(security: _Security, lot: Lot, base: str) -> str:
    # A lot of unknown cost has value and costs 0 (a corporate action's lone leg).
    acquired = "" if lot.acquired is None else f", {lot.acquired.isoformat()}"
    return (f"  {security.account}  {_plain(lot.quantity)} {security.commodity}"
            f" {{{{{_money(lot.cost)} {base}{acquired}, {_quote(lot.label)}}}}}")


def _reduction_lines(security: _Security, taken: Taken, base: str) -> list[str]:
    """Each lot taken, reduced by its label; a lot taken in part is reduced
    whole and its rest booked again at the rest of its cost."""
    lines = []
    for part, rest in zip(taken.parts, taken.rests):
        whole = part.quantity + (ZERO if rest is None else rest.quantity)
        lines.append(f"  {security.account}  {_plain(-whole)} {security.commodity} {{{_quote(part.label)}}}")
        if rest is not None:
            lines.append(_lot_text(security, rest, base))
    return lines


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


class _Writer:
    def __init__(self, booking: Booking, accounts: _Accounts) -> None:
        self.booking = booking
        self.base = booking.base_currency
        self.accounts = accounts
        self.entries: list[tuple[float, int, str]] = []
        self.prices: dict[tuple[_dt.date, str, str], str] = {}
        self.notes: list[tuple[float, int, str]] = []
        self.seq = 0
        accounts.currencies.add(self.base)

    def add(self, when: _dt.datetime, lines: list[str]) -> None:
        self.seq += 1
        self.entries.append((instant(when), self.seq, "\n".join(lines)))

    def counter(self, kind: Kind, amount: Decimal) -> str:
        root, positive, negative = _COUNTER[kind]
        leaf = positive if amount >= 0 else negative
        if root == "deposits":
            return self.accounts.use(self.accounts.deposits)
        prefix = {"income": self.accounts.income, "expenses": self.accounts.expenses,
                  "equity": self.accounts.equity}[root]
        return self.accounts.use(f"{prefix}:{leaf}")

    def security(self, key: str, trade_symbols: Sequence[str | None], isin: str | None, product_id: int | None,
                 name: str | None) -> _Security:
        return self.accounts.security(key, symbols=trade_symbols, isin=isin, product_id=product_id, name=name)

    def of_trade(self, entry: TradeBooking) -> _Security:
        t = entry.trade
        return self.security(entry.key, (t.yahoo_symbol, t.symbol), t.isin, t.product_id, t.name)

    def price(self, day: _dt.date, commodity: str, value: Decimal, currency: str, key: str = "") -> None:
        if value > 0 and commodity != currency:
            text = f"{day.isoformat()} price {commodity}  {_plain(value.quantize(_UNIT, rounding=ROUND_HALF_UP))}"
            self.prices[(day, commodity, key)] = f"{text} {currency}"

    def rate(self, day: _dt.date, currency: str, base_amount: Decimal, amount: Decimal) -> None:
        """The base currency per unit of currency, from an exchange of amounts."""
        if currency != self.base and amount:
            self.price(day, currency, base_amount / amount, self.base)

    # -- entries

    def trade(self, step: Step, entry: TradeBooking) -> None:
        security = self.of_trade(entry)
        base = self.base
        if entry.amount_base is None:
            raise ValueError(f"DEGIRO gave no value in the base currency for {trade_name(entry.trade)}")
        meta = _ids_meta("degiro_transaction", [entry.trade])
        if entry.trade.order_id:
            meta["degiro_order"] = entry.trade.order_id
        if entry.autofx_fee:
            meta["autofx_fee"] = f"{_money(entry.autofx_fee)} {base}"
        verb = "Buy" if entry.side == "BUY" else "Sell"
        lines = _header(entry.date.date(), f"{verb} {_plain(entry.quantity)} {security.commodity}", meta)
        if entry.side == "BUY":
            (lot,) = step.added
            lines.append(_lot_text(security, lot, base))
        else:
            taken = step.taken
            assert taken is not None
            if taken.uncovered:
                raise ValueError(f"{trade_name(entry.trade)} sells {_plain(taken.uncovered)} more than the history's"
                                 " buys hold: a ledger needs the history from the account's first buy")
            lines.extend(_reduction_lines(security, taken, base))
        sign = -1 if entry.side == "BUY" else 1
        conversion = entry.conversion
        cash = self.accounts.cash(entry.currency)
        if entry.currency == base:
            lines.append(_posting(cash, sign * entry.amount, base))
        else:
            # The trade's row in its currency at the value that left or
            # reached the base currency for it.
            if conversion is not None:
                home = conversion.sold if conversion.sold_currency == base else conversion.bought
                at = f" @@ {_money(home)} {base}"
                foreign = conversion.bought if conversion.sold_currency == base else conversion.sold
                lines.append(_posting(cash, sign * entry.amount, entry.currency, at))
                self.rate(entry.date.date(), entry.currency, home, foreign)
            else:
                at = f" @@ {_money(entry.amount_base)} {base}"
                lines.append(_posting(cash, sign * entry.amount, entry.currency, at))
                self.rate(entry.date.date(), entry.currency, entry.amount_base, entry.amount)
        if conversion is not None:
            lines.extend(self.conversion_lines(conversion))
        if entry.order_fee:
            lines.append(_posting(self.accounts.cash(base), -entry.order_fee, base))
        if entry.side == "SELL":
            if step.gain is None:
                lines.append(f"  {self.accounts.use(self.accounts.income + ':Gains')}")
            else:
                lines.append(_posting(self.accounts.use(self.accounts.income + ":Gains"), -step.gain, base))
        self.add(entry.date, lines)
        day = entry.date.date()
        self.price(day, security.commodity, entry.price, entry.product_currency)
        if entry.product_currency == "GBX":
            self.price(day, "GBX", Decimal("0.01"), "GBP")
        if entry.product_currency != base and entry.amount:
            # beancount's value() prices a lot in its cost currency: the
            # price in the base currency too, at the trade's own rate.
            self.price(day, security.commodity, entry.amount_base / entry.quantity, base, key=base)

    def conversion_lines(self, conversion: Conversion) -> list[str]:
        sold_cash = self.accounts.cash(conversion.sold_currency)
        bought_cash = self.accounts.cash(conversion.bought_currency)
        if conversion.bought_currency == self.base or conversion.sold_currency != self.base:
            return [
                _posting(sold_cash, -conversion.sold, conversion.sold_currency,
                         f" @@ {_money(conversion.bought)} {conversion.bought_currency}"),
                _posting(bought_cash, conversion.bought, conversion.bought_currency),
            ]
        return [
            _posting(sold_cash, -conversion.sold, conversion.sold_currency),
            _posting(bought_cash, conversion.bought, conversion.bought_currency,
                     f" @@ {_money(conversion.sold)} {conversion.sold_currency}"),
        ]

    def conversion(self, conversion: Conversion) -> None:
        lines = _header(conversion.date.date(),
                        f"Currency conversion {conversion.sold_currency} -> {conversion.bought_currency}",
                        _ids_meta("degiro_movement", conversion.legs))
        lines.extend(self.conversion_lines(conversion))
        self.add(conversion.date, lines)
        if conversion.sold_currency == self.base:
            self.rate(conversion.date.date(), conversion.bought_currency, conversion.sold, conversion.bought)
        elif conversion.bought_currency == self.base:
            self.rate(conversion.date.date(), conversion.sold_currency, conversion.bought, conversion.sold)

    def action(self, step: Step, action: CorporateAction) -> None:
        legs = [leg for leg in (action.out_leg, action.in_leg) if leg is not None]
        meta = _ids_meta("degiro_transaction", legs)
        lines = _header(action.date.date(), "Corporate action", meta)
        if action.out_leg is not None and action.out_key is not None:
            leg = action.out_leg
            old = self.security(action.out_key, (leg.yahoo_symbol, leg.symbol), leg.isin, leg.product_id, leg.name)
            if step.taken is not None:
                if step.taken.uncovered:
                    raise ValueError(f"{trade_name(leg)} removes {_plain(step.taken.uncovered)} more than the"
                                     " history's buys hold: a ledger needs the history from the account's first buy")
                lines.extend(_reduction_lines(old, step.taken, self.base))
        if action.in_leg is not None and action.in_key is not None:
            leg = action.in_leg
            new = self.security(action.in_key, (leg.yahoo_symbol, leg.symbol), leg.isin, leg.product_id, leg.name)
            for lot in step.added:
                lines.append(_lot_text(new, lot, self.base))
        if action.warning is not None:
            lines.insert(1, f"  warning: {_quote(action.warning)}")
            lines.append(f"  {self.accounts.use(self.accounts.equity + ':CorporateActions')}")
        self.add(action.date, lines)

    def income(self, group: Income) -> None:
        security = self.security(group.key, (), group.isin, group.product_id, group.name)
        meta = _ids_meta("degiro_movement", group.movements)
        if group.isin:
            meta["isin"] = group.isin
        lines = _header(group.date.date(), f"Dividend {security.commodity}", meta)
        currency = group.currency
        if group.net:
            lines.append(_posting(self.accounts.cash(currency), group.net, currency))
        for kind, amount in ((Kind.DIVIDEND, group.dividend), (Kind.DIVIDEND_TAX, group.tax),
                             (Kind.DIVIDEND_FEE, group.fee)):
            if amount:
                lines.append(_posting(self.counter(kind, amount), -amount, currency))
        if len(lines) == len(meta) + 1:
            self.note(group.date, self.accounts.cash(currency), f"Dividend {security.commodity} nets to 0 {currency}")
            return
        self.add(group.date, lines)

    def note(self, when: _dt.datetime, account: str, text: str) -> None:
        self.seq += 1
        self.notes.append((instant(when), self.seq, f"{when.date().isoformat()} note {account} {_quote(text)}"))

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
        self.add(entry.date, lines)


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
            lines.append(_lot_text(security, lot, writer.base))
    for currency in sorted(cash):
        if cash[currency]:
            lines.append(_posting(writer.accounts.cash(currency), cash[currency], currency))
    if len(lines) > 1:
        lines.append(f"  {writer.accounts.use(writer.accounts.equity + ':Opening-Balances')}")
        writer.add(_dt.datetime.combine(day, _dt.time(), _dt.timezone.utc) - _dt.timedelta(days=2), lines)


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
    steps = _steps(booking)
    for each in steps.values():
        if each.warning is not None and each.warning not in booking.warnings:
            warnings.warn(each.warning, stacklevel=2)
    return _ledger(booking, portfolio, steps, _Writer(booking, accounts), start, end)


@without_collector
def _steps(booking: Booking) -> dict[int, Step]:
    """The lot steps of the booking by id() of their entry."""
    return {id(step.entry): step for step in lot_steps(booking)}


@without_collector
def _ledger(booking: Booking, portfolio: Portfolio | None, steps: Mapping[int, Step], writer: _Writer,
            start: _dt.date | None, end: _dt.date) -> str:
    """The ledger's text from the booking and its lot steps (by id() of their entry)."""
    accounts = writer.accounts
    last_trade: dict[str, TradeBooking] = {}
    open_lots: dict[str, list[Lot]] = defaultdict(list)  # before start
    cash_before: dict[str, Decimal] = defaultdict(Decimal, booking.opening)
    held: dict[str, Decimal] = defaultdict(Decimal)  # at the end
    for entry in booking.entries:
        if isinstance(entry, TradeBooking):
            last_trade[entry.key] = entry
    opened = False
    for entry in booking.entries:
        day = entry.date.date()
        if day > end:
            break
        step = steps.get(id(entry))
        if start is not None and day < start:
            for currency, amount in booking.cash_effects(entry):
                cash_before[currency] += amount
            if step is not None:
                _apply(open_lots, step)
            continue
        if start is not None and not opened:
            _opening(writer, start, open_lots, cash_before, last_trade)
            opened = True
        if isinstance(entry, TradeBooking):
            assert step is not None
            writer.trade(step, entry)
        elif isinstance(entry, CorporateAction):
            assert step is not None
            writer.action(step, entry)
        elif isinstance(entry, Income):
            writer.income(entry)
        elif isinstance(entry, Conversion):
            writer.conversion(entry)
        elif isinstance(entry, CashEntry):
            writer.cash(entry)
    if start is not None and not opened:
        _opening(writer, start, open_lots, cash_before, last_trade)
    if start is None and booking.opening:
        _opening(writer, booking.since, {}, booking.opening, last_trade)

    # The holdings and cash at the end of the part written.
    final_lots: dict[str, list[Lot]] = defaultdict(list)
    final_cash: dict[str, Decimal] = defaultdict(Decimal, booking.opening)
    for entry in booking.entries:
        if entry.date.date() > end:
            break
        for currency, amount in booking.cash_effects(entry):
            final_cash[currency] += amount
        step = steps.get(id(entry))
        if step is not None:
            _apply(final_lots, step)
    for key, lots in final_lots.items():
        held[key] = sum((lot.quantity for lot in lots), ZERO)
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
    for currency in sorted(accounts.currencies | {c for c, v in final_cash.items() if v}):
        balances.append((accounts.cash(currency), _money(final_cash.get(currency, ZERO)), currency))
    return _text(writer, booking, start or booking.since, end, balances)


def _apply(lots: dict[str, list[Lot]], step: Step) -> None:
    """What a step did to the lots, on a copy of them by key and label."""
    entry = step.entry
    if step.taken is not None:
        key = entry.key if isinstance(entry, TradeBooking) else getattr(entry, "out_key", None)
        if key is not None:
            held = lots[key]
            for part, rest in zip(step.taken.parts, step.taken.rests):
                for n, lot in enumerate(held):
                    if lot.label == part.label:
                        if rest is None:
                            del held[n]
                        else:
                            held[n] = rest.copy()
                        break
    if step.added:
        key = entry.key if isinstance(entry, TradeBooking) else getattr(entry, "in_key", None)
        if key is not None:
            lots[key].extend(lot.copy() for lot in step.added)


def _text(writer: _Writer, booking: Booking, first: _dt.date, end: _dt.date,
          balances: list[tuple[str, str, str]]) -> str:
    accounts = writer.accounts
    earliest = min([first, *(_dt.date.fromisoformat(text[:10]) for _, _, text in writer.entries)])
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
    for _, _, text in sorted(writer.entries, key=lambda e: (e[0], e[1])):
        out.append(text)
        out.append("")
    for _, _, text in sorted(writer.notes, key=lambda e: (e[0], e[1])):
        out.append(text)
    if writer.notes:
        out.append("")
    for key in sorted(writer.prices):
        out.append(writer.prices[key])
    if writer.prices:
        out.append("")
    closing = end + _dt.timedelta(days=1)
    for account, amount, currency in balances:
        out.append(f"{closing.isoformat()} balance {account}  {amount} {currency}")
    return "\n".join(out) + "\n"
