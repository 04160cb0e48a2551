"""The booking model: an account's history turned once into what every
export and the gains read.

``book(history, portfolio=None, *, check=True)`` gives a ``Booking``:

- ``trades``: every trade in order (``TradeBooking``), with its value in the
  product's currency and in the base currency, its costs in the base
  currency (the order's fee rows, transaction taxes and the AutoFX fee) and
  the conversion DEGIRO made for its order;
- ``conversions``: every pair of FX legs (``Conversion``), paired by order
  id for a trade and by day and amounts for income, whichever leg carries
  the rate;
- ``income``: dividends with their tax and fees per product, day and
  currency (``Income``), with the conversion that turned them into the base
  currency;
- ``cash``: every other movement (deposits, withdrawals, interest, fees,
  sweeps, ...) as ``CashEntry``;
- ``actions``: corporate actions (``CorporateAction``): the two legs of a
  split or product change paired, or a lone leg with a warning;
- ``entries``: all of them in the order they happened;
- ``balances``: the cash per currency at the end, summed from the model's
  own figures (a trade's cash from the trade, not from its cash row).

Every cash movement of the history lands in exactly one entry. With
``check`` the model's cash is compared with DEGIRO's own running balance
(and the portfolio's cash when given) before anything is returned: a
difference raises ``BalanceMismatch`` naming the currency, the amount and
the first movement where the two part.

Amounts are decimals as DEGIRO wrote them; amounts in the base currency are
positive where a field's name says what they are (a cost, a fee).
Currencies are checked (``_checks.currency``) where they enter the model.
"""

from __future__ import annotations

import datetime as _dt
from math import isfinite as _finite
from collections import defaultdict
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from decimal import Decimal
from itertools import compress, groupby, repeat
from operator import attrgetter
from operator import eq as _eq
from operator import is_ as _is
from operator import is_not as _is_not
from operator import or_ as _or
from operator import le as _le
from typing import TYPE_CHECKING, Any, TypeVar, Union

from trevani.export import _checks
from trevani.export._costs import is_transaction_tax
from trevani.export._collector import without_collector
from trevani.history import CashMovement, History, Kind, Trade
from trevani.history.balances import balance_change, reconcile_with_sums
from trevani.history.model import _filler
from trevani.lots import cents

if TYPE_CHECKING:
    from trevani.portfolio import Portfolio

__all__ = [
    "Booking",
    "CashEntry",
    "Conversion",
    "CorporateAction",
    "Entry",
    "Income",
    "TradeBooking",
    "book",
    "instant",
    "movement_name",
    "number",
    "product_key",
    "trade_name",
]

ZERO = Decimal(0)
_INCOME_KINDS = frozenset({Kind.DIVIDEND, Kind.DIVIDEND_TAX, Kind.DIVIDEND_FEE})
_INCOME_WINDOW = 64  # unconverted income groups a conversion may take, the latest first
_FAST = True  # one-fill orders through _Builder.book_fill (False: all through book_order)


# -- small helpers shared by the writers -----------------------------------------


def number(value: float | int | None) -> Decimal | None:
    """A DEGIRO number as the decimal it was written as (shortest float text);
    a number that is not finite is refused."""
    if value is None:
        return None
    if value.__class__ is float:
        known = _NUMBERS.get(value)
        if known is not None:
            return known
    result = Decimal(repr(value)) if isinstance(value, float) else Decimal(value)
    if not result.is_finite():
        raise ValueError(f"{value!r} is not a number")
    if value.__class__ is float and value:
        _remember(value, result)
    return result


def _remember(value: float, result: Decimal) -> None:
    if len(_NUMBERS) >= _KEPT:
        _NUMBERS.clear()  # the latest ones are those asked for again
    _NUMBERS[value] = result


# The decimals of the non-zero floats seen lately (an account's amounts repeat
# within an order, and fees and prices across it), at most _KEPT of them.
# Only floats: 1 and 1.0 are equal keys but not the same decimal, nor are
# 0.0 and -0.0.
_KEPT = 1 << 16
_NUMBERS: dict[float, Decimal] = {}


def instant(value: _dt.datetime) -> float:
    """A sort key that orders timestamps with different offsets by their instant."""
    if value.tzinfo is None:
        value = value.replace(tzinfo=_dt.timezone.utc)
    return value.timestamp()


def reference(row: Trade | CashMovement) -> str:
    """How a row is named in a file or a message: DEGIRO's id, or, for a row
    read from DEGIRO's CSV statements (which carry no ids), its minute with
    its order id or its amount, which every export of it writes alike."""
    if row.id is not None:
        return str(row.id)
    when = "undated" if row.date is None else row.date.strftime("%Y-%m-%d %H:%M")
    if row.order_id:
        return f"{when} order {row.order_id}"
    if isinstance(row, CashMovement):
        if row.amount is None:
            return f"{when} without amount"
        value = number(row.amount)
        assert value is not None
        cents_only = value.quantize(Decimal("0.01"))
        shown = format(cents_only if cents_only == value else value.normalize(), "f")
        return f"{when} {shown} {row.currency or ''}".rstrip()
    return when


def references(rows: Iterable[Trade | CashMovement]) -> str:
    return ", ".join(reference(row) for row in rows)


def ids(rows: Iterable[Trade | CashMovement]) -> str | None:
    """DEGIRO's ids of rows, for a ledger's metadata; None where no row has one."""
    found = " ".join(str(row.id) for row in rows if row.id is not None)
    return found or None


def trade_name(trade: Trade) -> str:
    return f"transaction {reference(trade)}"


def movement_name(movement: CashMovement) -> str:
    return f"movement {reference(movement)}"


def product_key(isin: str | None, product_id: int | None) -> str:
    """One security: its ISIN, or DEGIRO's product id where the ISIN is unknown."""
    return isin if isin else f"#{product_id}"


def _mdate(movement: CashMovement) -> _dt.datetime:
    date = movement.date
    if date is None:
        raise ValueError(f"DEGIRO gave no date for {movement_name(movement)}")
    return date


def _tdate(trade: Trade) -> _dt.datetime:
    date = trade.date
    if date is None:
        raise ValueError(f"DEGIRO gave no date for {trade_name(trade)}")
    return date


def _when(value: _dt.datetime | None, what: str) -> _dt.datetime:
    if value is None:
        raise ValueError(f"DEGIRO gave no date for {what}")
    return value


def _amount(movement: CashMovement) -> Decimal:
    value = movement.amount
    if value.__class__ is float:
        known = _NUMBERS.get(value)
        if known is not None:
            return known
    try:
        amount = number(movement.amount)
    except ValueError:
        raise ValueError(f"{movement_name(movement)} has the amount {movement.amount!r}") from None
    return ZERO if amount is None else amount


def _currency(movement: CashMovement) -> str:
    return _checks.lookup(movement.currency) or _checks.currency(movement.currency, movement_name(movement))


# -- the model -------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class Conversion:
    """Two FX legs: ``sold`` of ``sold_currency`` became ``bought`` of
    ``bought_currency`` (both positive). ``rate`` is DEGIRO's (foreign units
    per base unit, after the AutoFX fee) from whichever leg carries it;
    ``autofx_fee`` the AutoFX fee inside the base leg, in the base currency
    (zero where there is none, as for income)."""

    date: _dt.datetime
    sold_currency: str
    sold: Decimal
    bought_currency: str
    bought: Decimal
    rate: Decimal | None
    order_id: str | None
    autofx_fee: Decimal
    legs: tuple[CashMovement, CashMovement]  # (sold leg, bought leg)


@dataclass(frozen=True, slots=True)
class TradeBooking:
    """A buy or sell. ``amount`` is its value in ``currency`` (the currency its
    cash row is in: GBP for a London product priced in GBX), ``amount_base``
    the same in the base currency before costs; ``order_fee`` (the order's
    fee and transaction-tax rows, shared between the fills of one order) and
    ``autofx_fee`` are in the base currency; all positive."""

    trade: Trade
    date: _dt.datetime
    side: str  # "BUY" or "SELL"
    key: str  # product_key of the security
    quantity: Decimal
    currency: str  # of the cash row
    product_currency: str  # the product's own (GBX for London)
    amount: Decimal
    amount_base: Decimal | None  # None where DEGIRO gave no way to it
    order_fee: Decimal
    autofx_fee: Decimal
    conversion: Conversion | None  # the order's, on the order's first fill only
    movements: tuple[CashMovement, ...]  # its cash row and cost rows
    cash_row: CashMovement | None = None  # the trade's own row, where the history holds it

    @property
    def fees_base(self) -> Decimal:
        return self.order_fee + self.autofx_fee

    @property
    def net_base(self) -> Decimal | None:
        """A buy's cost with its fees; a sale's proceeds after its fees."""
        if self.amount_base is None:
            return None
        if self.side == "BUY":
            return self.amount_base + self.fees_base
        return self.amount_base - self.fees_base

    @property
    def price(self) -> Decimal:
        """The price per share in the product's currency."""
        price = number(self.trade.price)
        if price is not None:
            return abs(price)
        return self.amount / self.quantity


@dataclass(frozen=True, slots=True)
class CorporateAction:
    """A split or product change: ``out`` shares of ``out_leg`` became ``into``
    shares of ``in_leg``; a lone leg has the other None and ``warning`` set."""

    date: _dt.datetime
    out_leg: Trade | None
    in_leg: Trade | None
    out_key: str | None
    in_key: str | None
    out_quantity: Decimal
    in_quantity: Decimal
    warning: str | None


@dataclass(frozen=True, slots=True)
class Income:
    """A product's dividend, the tax withheld on it and its fees on one day in
    one currency (signed sums: reversals net out), and the conversion that
    DEGIRO made of it into the base currency, if any."""

    date: _dt.datetime
    key: str
    isin: str | None
    product_id: int | None
    name: str | None
    currency: str
    dividend: Decimal
    tax: Decimal
    fee: Decimal
    movements: tuple[CashMovement, ...]
    conversion: Conversion | None = None

    @property
    def net(self) -> Decimal:
        return self.dividend + self.tax + self.fee


@dataclass(frozen=True, slots=True)
class CashEntry:
    """One other movement: a deposit, withdrawal, interest, fee, sweep,
    money-market row, a corporate action's cash row, or a row the model
    could not place (kind OTHER, or an order's row without its trade).
    A row without an amount that DEGIRO's balance moves at all the same (a
    flatex sweep's text-only companion) has that move as its amount
    (``trevani.history.balances.balance_change``); ``in_balance`` is False
    for a row that moves no cash at all (its amount is then 0)."""

    date: _dt.datetime
    kind: Kind
    amount: Decimal
    currency: str | None
    movement: CashMovement
    in_balance: bool = True


Entry = Union[TradeBooking, Conversion, Income, CashEntry, CorporateAction]


@dataclass(frozen=True, slots=True)
class Booking:
    base_currency: str
    since: _dt.date
    until: _dt.date
    trades: tuple[TradeBooking, ...]
    conversions: tuple[Conversion, ...]
    income: tuple[Income, ...]
    cash: tuple[CashEntry, ...]
    actions: tuple[CorporateAction, ...]
    entries: tuple[Entry, ...]
    balances: Mapping[str, Decimal]
    warnings: tuple[str, ...] = field(default=())
    # The cash before the history's first movement, as DEGIRO's balance gives
    # it (a history that starts after the account opened); in balances too.
    opening: Mapping[str, Decimal] = field(default_factory=dict)

    def cash_effects(self, entry: Entry) -> list[tuple[str, Decimal]]:
        """What an entry does to the cash, per currency."""
        return _effects(entry, self.base_currency)


def _effects(entry: Entry, base: str) -> list[tuple[str, Decimal]]:
    if isinstance(entry, TradeBooking):
        sign = -1 if entry.side == "BUY" else 1
        effects = [(entry.currency, sign * entry.amount)]
        if entry.order_fee:
            effects.append((base, -entry.order_fee))
        if entry.conversion is not None:
            effects.extend(_effects(entry.conversion, base))
        return effects
    if isinstance(entry, Conversion):
        return [(entry.sold_currency, -entry.sold), (entry.bought_currency, entry.bought)]
    if isinstance(entry, Income):
        return [(entry.currency, entry.net)]
    if isinstance(entry, CashEntry):
        if entry.in_balance and entry.currency is not None and entry.amount:
            return [(entry.currency, entry.amount)]
        return []
    return []


# -- building it -------------------------------------------------------------------


def _trade_quantity(trade: Trade) -> Decimal:
    quantity = number(trade.quantity)
    if quantity is None:
        raise ValueError(f"DEGIRO gave no quantity for {trade_name(trade)}")
    return abs(quantity)


def _side(trade: Trade) -> str:
    if trade.side not in ("BUY", "SELL"):
        raise ValueError(f"DEGIRO gave no side for {trade_name(trade)}")
    return trade.side


def _cash_currency(product_currency: str) -> str:
    return "GBP" if product_currency == "GBX" else product_currency


def _trade_total(trade: Trade, product_currency: str) -> Decimal:
    """The trade's value in the product's currency, positive."""
    total = number(trade.total)
    if total is not None:
        return abs(total)
    price = number(trade.price)
    if price is None:
        raise ValueError(f"DEGIRO gave no total or price for {trade_name(trade)}")
    return abs(price) * _trade_quantity(trade)


def _rate_of(movement: CashMovement) -> Decimal | None:
    if movement.fx_rate is None:
        return None
    try:
        rate = number(movement.fx_rate)
    except ValueError:
        raise ValueError(f"{movement_name(movement)} has the rate {movement.fx_rate!r}") from None
    return rate if rate else None


def _close(a: Decimal, b: Decimal, rate: Decimal | None) -> bool:
    """Whether foreign amount a at rate is the base amount b, to DEGIRO's
    rounding of the rate (four decimals)."""
    if rate is None or not rate:
        return False
    return abs(abs(a) / rate - abs(b)) <= abs(b) * Decimal("0.0002") + Decimal("0.02")


def _pair_legs(legs: Sequence[CashMovement], base: str) -> tuple[CashMovement, CashMovement] | None:
    """The foreign and base leg among legs that form one conversion."""
    foreign = [(m, a) for m in legs if m.currency != base and (a := _amount(m))]
    home = [(m, a) for m in legs if m.currency == base and (a := _amount(m))]
    for leg, amount in foreign:
        positive = amount > 0
        opposite = [(m, a) for m, a in home if (a > 0) != positive]
        if not opposite:
            continue
        rate = _rate_of(leg) or next((r for r in (_rate_of(m) for m, _ in opposite) if r), None)
        chosen = [m for m, _ in opposite if m.kind is Kind.FX]
        if not chosen:  # then the legs whose amounts agree at the rate
            chosen = [m for m, a in opposite if _close(amount, a, rate)]
        if not chosen and len(opposite) == 1:
            chosen = [opposite[0][0]]
        if chosen:
            return leg, chosen[0]
    return None


def _conversion(foreign: CashMovement, home: CashMovement, base: str, autofx: Decimal) -> Conversion:
    sold, bought = (foreign, home) if _amount(foreign) < 0 else (home, foreign)
    rate = _rate_of(foreign) or _rate_of(home)
    return Conversion(
        date=_mdate(home),
        sold_currency=_currency(sold),
        sold=-_amount(sold),
        bought_currency=_currency(bought),
        bought=_amount(bought),
        rate=rate,
        order_id=foreign.order_id or home.order_id or None,
        autofx_fee=autofx,
        legs=(sold, bought),
    )


def _split(amount: Decimal, weights: Sequence[Decimal]) -> list[Decimal]:
    """amount shared by weights to the cent, the last taking the rest."""
    if len(weights) == 1:
        return [amount]
    whole = sum(weights, ZERO)
    parts: list[Decimal] = []
    left = amount
    for n, weight in enumerate(weights):
        if n == len(weights) - 1:
            parts.append(left)
        else:
            part = cents(amount * weight / whole) if whole else ZERO
            parts.append(part)
            left -= part
    return parts


_Row = TypeVar("_Row", Trade, CashMovement)


def _chronological(rows: Sequence[_Row], date_of: Callable[[_Row], _dt.datetime]) -> list[_Row]:
    """rows by instant, then id (a stable sort). The history reader gives
    them in that order already, which one pass recognises where every date
    has a fixed offset or none: such dates compare as their instants do."""
    return _in_time(rows, date_of)[0]


def _in_time(rows: Sequence[_Row], date_of: Callable[[_Row], _dt.datetime]
             ) -> tuple[list[_Row], list[_dt.datetime], set[type]]:
    """_chronological's rows, with their dates in that order and the classes
    of the dates' zones."""
    ordered = list(rows)
    dates = list(map(_date_of, ordered))
    try:
        zones = set(map(type, set(map(_tzinfo, dates))))  # the few zones, then their classes
    except AttributeError:  # a row without a date
        for row in ordered:
            date_of(row)  # raises for the first row without a date
        raise
    except TypeError:  # a zone that is no key
        zones = set(map(type, map(_tzinfo, dates)))
    if zones <= _FIXED_OR_NONE:
        try:
            if all(map(_le, dates, dates[1:])):
                # In order of date: rows of the same date must be in order of id.
                ids = list(map(_id_of, ordered))
                if None in ids:
                    ids = [row.id or 0 for row in ordered]
                if all(compress(map(_le, ids, ids[1:]), map(_eq, dates, dates[1:]))):
                    return ordered, dates, zones
        except TypeError:  # naive and aware dates mixed: their instants decide
            pass
    ordered.sort(key=lambda row: (instant(date_of(row)), row.id or 0))
    return ordered, list(map(_date_of, ordered)), zones


_FIXED_OR_NONE = frozenset({_dt.timezone, type(None)})
_FLOAT_OR_NONE = frozenset({float, type(None)})
_FLOAT_ONLY = frozenset({float})
_tzinfo = attrgetter("tzinfo")
_amount_of = attrgetter("amount")
_order_id_of = attrgetter("order_id")
_kind_of = attrgetter("kind")
_rate_attr = attrgetter("fx_rate")
_type_of = attrgetter("type")
_date_of = attrgetter("date")
_transaction_type_of = attrgetter("transaction_type")
_id_of = attrgetter("id")


def _same_clock(zones: set[type]) -> bool:
    """Whether dates whose zones are of these classes compare as their
    instants: all naive, or all aware with fixed offsets (as DEGIRO's API
    and statements give them)."""
    return zones == {type(None)} or (bool(zones) and zones <= {_dt.timezone})


# The constructors of the model's classes from their fields in order (see
# trevani.history.model): the model has a few hundred thousand of them.
_new_trade_booking: Callable[..., TradeBooking] = _filler(TradeBooking)
_new_conversion: Callable[..., Conversion] = _filler(Conversion)
_new_income: Callable[..., Income] = _filler(Income)
_new_cash_entry: Callable[..., CashEntry] = _filler(CashEntry)


class _Builder:
    """The history's movements by their index in time order: their amounts
    made decimals once, ``placed`` marks those in an entry."""

    def __init__(self, history: History) -> None:
        if not history.base_currency:
            raise ValueError("the history has no base currency")
        self.base = _checks.currency(history.base_currency, "the history's base currency")
        self.history = history
        self.warnings: list[str] = []
        self.movements, _, zones = _in_time(history.cash_movements, _mdate)
        self.trades, _, trade_zones = _in_time(history.trades, _tdate)
        ms = self.movements
        self.same_clock = _same_clock(zones | trade_zones)
        self.placed = bytearray(len(ms))
        self.items: list[Entry] = []  # the entries in the order they were made
        self.dates: list[_dt.datetime] = []  # beside them, their dates
        self.codes = _checks._table()
        n = len(ms)
        raw = list(map(_amount_of, ms))
        classes = set(map(type, raw))
        amounts: list[Decimal]
        if classes == _FLOAT_ONLY and _finite(sum(raw)):
            # Floats only, their sum finite (so none is NaN or infinite):
            # each one's decimal from its shortest text, in one go.
            amounts = list(map(Decimal, map(repr, raw)))
            self.floats = True
        elif classes <= _FLOAT_OR_NONE:
            # Floats (and None): the decimals of those seen lately at once,
            # the others made as number() makes them, all in one go.
            known: dict[float | None, Decimal] = dict(_NUMBERS)  # type: ignore[arg-type]
            known[None] = ZERO
            amounts = list(map(known.get, raw))  # type: ignore[arg-type]  # None for those to make
            missing = [i for i, a in enumerate(amounts) if a is None]
            made = list(map(Decimal, map(repr, map(raw.__getitem__, missing))))
            if not all(map(Decimal.is_finite, made)):
                for index in missing:
                    _amount(ms[index])  # raises, naming the first movement whose amount is no number
            for index, value in zip(missing, made):
                amounts[index] = value
            self.floats = True  # every amount a float or None
        else:
            amounts = list(map(_amount, ms))
            self.floats = False
        self.amounts = amounts
        groups: dict[str, list[int]] = {}
        order_ids = list(map(_order_id_of, ms))
        # An order's rows come together, mostly: by runs of one order id.
        for order_id, run in groupby(compress(range(n), order_ids), order_ids.__getitem__):
            group = groups.get(order_id)
            if group is None:
                groups[order_id] = list(run)
            else:
                group.extend(run)
        self.groups = groups
        kinds = list(map(_kind_of, ms))
        with_rate = list(map(_rate_attr, ms))
        self.income_rows = list(compress(range(n), map(_INCOME_KINDS.__contains__, kinds)))
        self.fx_rows = list(compress(range(n), map(_or, map(_is, kinds, repeat(Kind.FX)),
                                                  map(_is_not, with_rate, repeat(None)))))
        # Sweeps and rows without an amount (most histories have none).
        types = list(map(_type_of, ms))
        if Kind.CASH_SWEEP in kinds or "FLATEX_CASH_SWEEP" in types or None in raw:
            self.odd_rows = list(compress(range(n), map(
                _or, map(_or, map(_is, kinds, repeat(Kind.CASH_SWEEP)), map(_eq, types, repeat("FLATEX_CASH_SWEEP"))),
                map(_is, raw, repeat(None)))))
        else:
            self.odd_rows = []
        # The rates of the rows that carry one; a rate that is no number is
        # refused only where rate() reads it, and the quick routes are off.
        self.rates: dict[int, Decimal | None] = {}
        self.bad_rates = False
        known_rates = _NUMBERS
        at = list(compress(range(n), map(_is_not, with_rate, repeat(None))))
        given_rates = list(map(with_rate.__getitem__, at))
        if set(map(type, given_rates)) == _FLOAT_ONLY:
            # The decimals of the floats seen lately at once (none is zero);
            # the others as below.
            self.rates = dict(zip(at, map(known_rates.get, given_rates)))
            at = [index for index, rate in self.rates.items() if rate is None]
        for index in at:
            rate = with_rate[index]
            given = known_rates.get(rate) if rate.__class__ is float else None
            if given is None:
                try:
                    given = _rate_of(ms[index])
                except ValueError:
                    self.bad_rates = True
                    self.rates.pop(index, None)  # rate() reads it, and raises
                    continue
            self.rates[index] = given if given else None

    def add(self, when: _dt.datetime, entry: Entry) -> None:
        self.items.append(entry)
        self.dates.append(when)

    def sort_key(self) -> Callable[[_dt.datetime], Any]:
        """What orders dates by their instant: the dates themselves where
        they compare so (_same_clock), else their timestamps."""
        return _itself if self.same_clock else instant

    @staticmethod
    def decimal(value: float | int | None) -> Decimal | None:
        """number(value), without keeping what it makes (a history's figures
        are mostly its own)."""
        if value.__class__ is float and value:
            known = _NUMBERS.get(value)
            if known is None:
                known = Decimal(repr(value))
                if not known.is_finite():
                    raise ValueError(f"{value!r} is not a number")
            return known
        return number(value)

    def currency(self, index: int) -> str:
        movement = self.movements[index]
        return self.codes.get(movement.currency) or _currency(movement)  # type: ignore[arg-type]

    def rate(self, index: int) -> Decimal | None:
        rates = self.rates
        if index in rates:
            return rates[index]
        movement = self.movements[index]
        return None if movement.fx_rate is None else _rate_of(movement)  # raises for a rate that is no number

    # -- trades and their orders

    def book_trades(self) -> list[TradeBooking]:
        groups = self.groups
        ms, amounts = self.movements, self.amounts
        # Trades without an order id find their order by product, day and
        # amount (the orders by product and day, made when one needs them).
        by_product_day: dict[tuple[int | None, _dt.date], list[str]] = {}

        def orders_of(product_id: int | None, day: _dt.date) -> list[str]:
            if not by_product_day:
                for group_id, rows in groups.items():
                    first = ms[rows[0]]
                    by_product_day.setdefault((first.product_id, _mdate(first).date()), []).append(group_id)
            return by_product_day.get((product_id, day), [])

        one, many = self.book_fill, self.book_order
        fast = _FAST and not self.bad_rates
        every = self.trades
        if fast and every:
            order_ids = list(map(_order_id_of, every))
            distinct = set(order_ids)
            if (len(distinct) == len(order_ids) and distinct <= groups.keys()
                    and list(map(_transaction_type_of, every)).count(0) == len(every)):
                # Every trade a buy or sale, each the one fill of its own
                # order, every order's rows in the history: what the general
                # route below comes to, in one go.
                result = list(map(one, every, map(groups.__getitem__, order_ids)))
                self.items.extend(result)
                self.dates.extend(map(_date_of, result))
                return result
        fills: dict[str, list[Trade]] = {}
        loose: list[Trade] = []
        count = 0
        for trade in self.trades:
            if trade.transaction_type != 0:  # not Trade.is_trade
                continue
            order_id: str | None = trade.order_id
            count += 1
            if order_id is not None and order_id in groups:
                same = fills.get(order_id)
                if same is None:
                    fills[order_id] = [trade]
                else:
                    same.append(trade)
                continue
            order_id = None
            total = number(trade.total)
            day = _tdate(trade).date()
            candidates = orders_of(trade.product_id, day)
            free = [c for c in candidates if c not in fills]
            for candidate in (*free, *(c for c in candidates if c in fills)):
                taken = sum(1 for t in fills.get(candidate, ()) if number(t.total) == total)
                matching = sum(1 for i in groups[candidate] if amounts[i] == total and self.rate(i) is None)
                if total is not None and matching > taken:
                    order_id = candidate
                    break
            if order_id is None and len(free) == 1:
                order_id = free[0]
            if order_id is None:
                count -= 1
                loose.append(trade)
            else:
                fills.setdefault(order_id, []).append(trade)
        if fast and not loose and len(fills) == count:
            # One fill per order, every fill in an order: the orders are in
            # the trades' order already.
            result = [one(trades[0], groups[order_id]) for order_id, trades in fills.items()]
        else:
            booked: dict[int, TradeBooking] = {}
            for order_id, trades in fills.items():
                if len(trades) == 1 and fast:
                    booking = one(trades[0], groups[order_id])
                    booked[id(booking.trade)] = booking
                else:
                    for booking in many(trades, groups[order_id]):
                        booked[id(booking.trade)] = booking
            for trade in loose:
                booked[id(trade)] = self.book_alone(trade)
            result = [booked[id(t)] for t in self.trades if id(t) in booked]
        self.items.extend(result)
        self.dates.extend(map(_date_of, result))
        return result

    def _product_currency(self, trade: Trade) -> str:
        return _checks.lookup(trade.currency) or _checks.currency(trade.currency, f"the product of {trade_name(trade)}")

    def book_alone(self, trade: Trade) -> TradeBooking:
        """A trade whose cash rows the history does not hold: DEGIRO's own figures."""
        product_currency = self._product_currency(trade)
        amount = _trade_total(trade, product_currency)
        currency = product_currency
        amount_base = self._base_value(trade, amount, product_currency)
        fee = abs(number(trade.fee_base) or ZERO)
        autofx = abs(number(trade.autofx_fee_base) or ZERO)
        return TradeBooking(trade, _tdate(trade), _side(trade),
                            product_key(trade.isin, trade.product_id), self._quantity(trade), currency,
                            product_currency, amount, amount_base, fee, autofx, None, ())

    def _quantity(self, trade: Trade) -> Decimal:
        quantity = _trade_quantity(trade)
        if not quantity:
            raise ValueError(f"{trade_name(trade)} has no shares: it is no buy or sale")
        return quantity

    def _base_value(self, trade: Trade, amount: Decimal, product_currency: str) -> Decimal | None:
        total_base = number(trade.total_base)
        if total_base is not None:
            return abs(total_base)
        if product_currency == self.base:
            return amount
        rate = number(trade.fx_rate)
        if rate:
            return cents(amount / abs(rate))
        return None

    def pair(self, legs: list[int]) -> tuple[int, int] | None:
        """The foreign and base leg among legs (indexes) that form one conversion."""
        ms, amounts, base = self.movements, self.amounts, self.base
        if len(legs) == 2 and not self.bad_rates:
            # A foreign and a base leg of opposite signs, the base one an
            # FX leg: what the search below finds for them.
            first, second = legs
            if ms[first].currency != base and ms[second].currency == base:
                one, other = first, second
            elif ms[second].currency != base and ms[first].currency == base:
                one, other = second, first
            else:
                one = other = -1
            if one >= 0:
                sold, bought = amounts[one], amounts[other]
                if sold and bought and (sold > 0) != (bought > 0) and ms[other].kind is Kind.FX:
                    return one, other
        foreign = [(i, amounts[i]) for i in legs if ms[i].currency != base and amounts[i]]
        home = [(i, amounts[i]) for i in legs if ms[i].currency == base and amounts[i]]
        for leg, amount in foreign:
            positive = amount > 0
            opposite = [(i, a) for i, a in home if (a > 0) != positive]
            if not opposite:
                continue
            rate = self.rate(leg) or next((r for r in (self.rate(i) for i, _ in opposite) if r), None)
            chosen = [i for i, _ in opposite if ms[i].kind is Kind.FX]
            if not chosen:  # then the legs whose amounts agree at the rate
                chosen = [i for i, a in opposite if _close(amount, a, rate)]
            if not chosen and len(opposite) == 1:
                chosen = [opposite[0][0]]
            if chosen:
                return leg, chosen[0]
        return None

    def conversion(self, foreign: int, home: int, autofx: Decimal) -> Conversion:
        ms, amounts = self.movements, self.amounts
        sold, bought = (foreign, home) if amounts[foreign] < 0 else (home, foreign)
        if self.bad_rates:
            rate = self.rate(foreign) or self.rate(home)
        else:
            rate = self.rates.get(foreign) or self.rates.get(home)
        foreign_leg, home_leg = ms[foreign], ms[home]
        return _new_conversion(
            _mdate(home_leg), self.currency(sold), -amounts[sold], self.currency(bought), amounts[bought],
            rate, foreign_leg.order_id or home_leg.order_id or None, autofx, (ms[sold], ms[bought]))

    def book_fill(self, trade: Trade, rows: list[int]) -> TradeBooking:
        """The one fill of an order and the order's cash rows (indexes): what
        book_order does for one fill, in fewer steps (every rate of the
        history a number)."""
        ms, amounts, base, placed, rates = self.movements, self.amounts, self.base, self.placed, self.rates
        decimal = self.decimal
        product_currency = self.codes.get(trade.currency) or self._product_currency(trade)  # type: ignore[arg-type]
        side = trade.side
        if side != "BUY" and side != "SELL":
            _side(trade)  # raises
        buy = side == "BUY"
        found = None
        total = trade.total
        fx_kind = Kind.FX
        home_rows: list[int] = []  # the order's other rows in the base currency
        foreign: list[int] = []  # and its other FX legs in another
        if total.__class__ is float and total and self.floats and product_currency != "GBX":
            # The trade's cash row is the first row without a rate of its
            # value in its currency: equal floats, equal decimals. Its
            # decimal is then the trade's value.
            wanted_float = -abs(total) if buy else abs(total)
            for i in rows:
                movement = ms[i]
                row_currency = movement.currency
                rate = None if movement.fx_rate is None else rates.get(i)
                if (found is None and rate is None and row_currency == product_currency
                        and movement.amount == wanted_float):
                    found = i
                elif row_currency == base:
                    home_rows.append(i)
                elif rate or movement.kind is fx_kind:
                    foreign.append(i)
            known: Decimal | None = abs(amounts[found]) if found is not None else decimal(total)
            amount = abs(known)  # type: ignore[arg-type]
        else:
            known = decimal(total)
            amount = abs(known) if known is not None else _trade_total(trade, product_currency)
            wanted = -amount if buy else amount
            for i in rows:
                if rates.get(i) is not None:
                    continue
                movement = ms[i]
                value = amounts[i]
                if movement.currency == product_currency and value == wanted:
                    found = i
                    break
                if (product_currency == "GBX" and movement.currency == "GBP"
                        and value == cents((-1 if buy else 1) * amount / 100)):
                    found = i
                    amount = abs(value)
                    break
            for i in rows:
                if i != found:
                    if ms[i].currency == base:
                        home_rows.append(i)
                    elif rates.get(i) or ms[i].kind is fx_kind:
                        foreign.append(i)
        if found is None:
            currency = _cash_currency(product_currency) if known is None else product_currency
        else:
            currency = self.codes.get(ms[found].currency) or _currency(ms[found])  # type: ignore[arg-type]
        legs = None
        if len(foreign) == 1 and ms[foreign[0]].kind is fx_kind:
            # One FX leg: pair() takes the first base row of the other
            # sign that is an FX leg too (none: pair() decides).
            leg = foreign[0]
            value = amounts[leg]
            if value:
                positive = value > 0
                chosen = None
                for i in home_rows:
                    other = amounts[i]
                    if other and (other > 0) != positive and ms[i].kind is fx_kind:
                        chosen = i
                        break
                legs = (leg, chosen) if chosen is not None else self.pair([leg, *home_rows])
        elif foreign:
            legs = self.pair([*foreign, *home_rows])
        if legs is not None:
            home_rows.remove(legs[1])
        costs = home_rows
        order_fee = -(ZERO + amounts[costs[0]]) if len(costs) == 1 else -sum([amounts[i] for i in costs], ZERO)
        if found is None:
            taxes = -sum((amounts[i] for i in costs if is_transaction_tax(ms[i].description)), ZERO)
            order_fee = abs(number(trade.fee_base) or ZERO) + taxes
        home_amount = None if legs is None else abs(amounts[legs[1]])
        autofx = ZERO
        base_value: Decimal | None
        if product_currency == base or currency == base:
            base_value = amount
        else:
            total_base = decimal(trade.total_base)
            if total_base is not None:
                base_value = abs(total_base)
            elif home_amount is not None:
                fee = abs(number(trade.autofx_fee_base) or ZERO)
                base_value = home_amount + fee if buy else home_amount - fee
            else:
                base_value = self._base_value(trade, amount, product_currency)
        if home_amount is not None:
            # The AutoFX fee is what the base leg holds beyond (or short of)
            # the base value of the fill it converted.
            if currency != base and base_value is not None:
                value = ZERO + base_value
                autofx = home_amount - value if buy else value - home_amount
        elif found is None and currency != base:
            autofx = abs(number(trade.autofx_fee_base) or ZERO)
        conversion = None
        if legs is not None:
            # What conversion() makes of the two legs.
            foreign_leg, home_leg = legs
            sold, bought = (foreign_leg, home_leg) if amounts[foreign_leg] < 0 else (home_leg, foreign_leg)
            sold_row, bought_row, home_row = ms[sold], ms[bought], ms[home_leg]
            date = home_row.date
            if date is None:
                _mdate(home_row)  # raises
            codes = self.codes
            conversion = _new_conversion(
                date, codes.get(sold_row.currency) or _currency(sold_row), -amounts[sold],  # type: ignore[arg-type]
                codes.get(bought_row.currency) or _currency(bought_row), amounts[bought],  # type: ignore[arg-type]
                rates.get(foreign_leg) or rates.get(home_leg),
                ms[foreign_leg].order_id or home_row.order_id or None, ZERO + autofx, (sold_row, bought_row))
            placed[foreign_leg] = placed[home_leg] = 1
        own = costs if found is None else [found, *costs]
        for i in own:
            placed[i] = 1
        date = trade.date
        if date is None:
            _tdate(trade)  # raises
        quantity = trade.quantity
        shares = _NUMBERS.get(quantity) if quantity.__class__ is float else None
        if shares is None:
            shares = number(quantity)  # kept: an account's quantities repeat
        if not shares:  # None or no shares: the errors of _quantity
            shares = self._quantity(trade)
        shares = abs(shares)
        return _new_trade_booking(
            trade, date, side, trade.isin if trade.isin else f"#{trade.product_id}", shares,
            currency, product_currency, amount, base_value, order_fee, autofx, conversion,
            (ms[found], ms[costs[0]]) if len(own) == 2 and found is not None else tuple([ms[i] for i in own]),
            None if found is None else ms[found])

    def book_order(self, trades: list[Trade], rows: list[int]) -> list[TradeBooking]:
        """The fills of one order and its cash rows (indexes): each fill's
        cash row, the order's conversion and its cost rows."""
        ms, amounts, base = self.movements, self.amounts, self.base
        left = list(rows)
        cash_rows: list[int | None] = []
        values: list[Decimal] = []
        currencies: list[str] = []
        product_currencies = [self._product_currency(trade) for trade in trades]
        sides = [_side(trade) for trade in trades]
        for trade, product_currency, side in zip(trades, product_currencies, sides):
            amount = _trade_total(trade, product_currency)
            sign = -1 if side == "BUY" else 1
            wanted = sign * amount
            found = None
            for i in left:
                if self.rate(i) is not None:
                    continue
                value = amounts[i]
                if ms[i].currency == product_currency and value == wanted:
                    found = i
                elif (product_currency == "GBX" and ms[i].currency == "GBP"
                      and value == cents(sign * amount / 100)):
                    found = i
                    amount = abs(value)
                if found is not None:
                    break
            if found is None:
                currency = _cash_currency(product_currency) if number(trade.total) is None else product_currency
            else:
                left.remove(found)
                currency = self.currency(found)
            cash_rows.append(found)
            values.append(amount)
            currencies.append(currency)
        any_cash_row = any(row is not None for row in cash_rows)
        # The conversion: the order's rows in a foreign currency against the base.
        conversion_legs = None
        foreign = [i for i in left if ms[i].currency != base and (ms[i].kind is Kind.FX or self.rate(i))]
        if foreign:
            conversion_legs = self.pair([*foreign, *(i for i in left if ms[i].currency == base)])
        if conversion_legs is not None:
            for leg in conversion_legs:
                left.remove(leg)
        # The order's fee rows and transaction taxes: its rows in the base
        # currency. A row in another currency stays a row of its own.
        costs = [i for i in left if ms[i].currency == base]
        cost_base = -sum((amounts[i] for i in costs), ZERO)
        weights = values
        order_fees = _split(cost_base, weights)
        if not any_cash_row:
            # The history holds none of the fills' own rows (a transactions
            # list beside a shorter statement): DEGIRO's fee of each fill,
            # and the transaction taxes that are there.
            taxes = -sum((amounts[i] for i in costs if is_transaction_tax(ms[i].description)), ZERO)
            order_fees = [abs(number(trade.fee_base) or ZERO) + tax
                          for trade, tax in zip(trades, _split(taxes, weights))]
        base_values: list[Decimal | None] = []
        autofx_fees: list[Decimal] = []
        home_amount = None if conversion_legs is None else abs(amounts[conversion_legs[1]])
        for n, trade in enumerate(trades):
            product_currency = product_currencies[n]
            if product_currency == base or currencies[n] == base:
                base_values.append(values[n])
                autofx_fees.append(ZERO)
                continue
            total_base = number(trade.total_base)
            if total_base is not None:
                base_values.append(abs(total_base))
            elif home_amount is not None:
                autofx = abs(number(trade.autofx_fee_base) or ZERO)
                share = _split(home_amount, weights)[n]
                base_values.append(share + autofx if sides[n] == "BUY" else share - autofx)
            else:
                base_values.append(self._base_value(trade, values[n], product_currency))
            autofx_fees.append(ZERO)
        if home_amount is not None:
            # The AutoFX fee is what the base leg holds beyond (or short of)
            # the base value of the fills it converted.
            converted = [n for n in range(len(trades)) if currencies[n] != base]
            known = [base_values[n] for n in converted]
            if all(v is not None for v in known):
                value = sum((v for v in known if v is not None), ZERO)
                total_fee = home_amount - value if sides[0] == "BUY" else value - home_amount
                for n, part in zip(converted, _split(total_fee, [values[n] for n in converted])):
                    autofx_fees[n] = part
        elif not any_cash_row:
            autofx_fees = [ZERO if currencies[n] == base else abs(number(trade.autofx_fee_base) or ZERO)
                           for n, trade in enumerate(trades)]
        conversion = None
        if conversion_legs is not None:
            conversion = self.conversion(*conversion_legs, sum(autofx_fees, ZERO))
            for leg in conversion_legs:
                self.placed[leg] = 1
        bookings = []
        for n, trade in enumerate(trades):
            row = cash_rows[n]
            own = [] if row is None else [row]
            if n == 0:
                own.extend(costs)
            for i in own:
                self.placed[i] = 1
            bookings.append(TradeBooking(
                trade, _tdate(trade), sides[n],
                product_key(trade.isin, trade.product_id), self._quantity(trade), currencies[n],
                product_currencies[n], values[n], base_values[n], order_fees[n], autofx_fees[n],
                conversion if n == 0 else None, tuple([ms[i] for i in own]), None if row is None else ms[row]))
        return bookings

    # -- corporate actions

    def book_actions(self) -> list[CorporateAction]:
        legs_by_day: dict[_dt.date, list[Trade]] = defaultdict(list)
        for trade in self.trades:
            if not trade.is_trade:
                legs_by_day[_tdate(trade).date()].append(trade)
        actions: list[CorporateAction] = []
        for legs in legs_by_day.values():
            sells = [t for t in legs if _side(t) == "SELL"]
            buys = [t for t in legs if _side(t) == "BUY"]
            pairs: list[tuple[Trade, Trade]] = []

            def key(t: Trade) -> str:
                return product_key(t.isin, t.product_id)

            def total(t: Trade) -> Decimal | None:
                value = number(t.total)
                return None if value is None else abs(value)

            def same_product(s: Trade, b: Trade) -> bool:
                return key(s) == key(b)

            def same_value(s: Trade, b: Trade) -> bool:
                return total(s) is not None and total(s) == total(b)

            for match in (same_product, same_value):
                for sell in list(sells):
                    buy = next((b for b in buys if match(sell, b)), None)
                    if buy is not None:
                        pairs.append((sell, buy))
                        sells.remove(sell)
                        buys.remove(buy)
            if len(sells) == 1 and len(buys) == 1:
                pairs.append((sells.pop(), buys.pop()))
            for sell, buy in pairs:
                actions.append(CorporateAction(
                    _tdate(sell), sell, buy, key(sell), key(buy),
                    _trade_quantity(sell), _trade_quantity(buy), None))
            for lone in (*sells, *buys):
                what = "removes" if _side(lone) == "SELL" else "adds"
                warning = (f"{trade_name(lone)} is a corporate action ({what} {_trade_quantity(lone).normalize():f}"
                           f" of {lone.isin or lone.product_id}) whose other leg the history does not hold:"
                           " its shares keep no cost")
                self.warnings.append(warning)
                out = lone if _side(lone) == "SELL" else None
                into = lone if _side(lone) == "BUY" else None
                actions.append(CorporateAction(
                    _tdate(lone), out, into,
                    None if out is None else key(out), None if into is None else key(into),
                    ZERO if out is None else _trade_quantity(out), ZERO if into is None else _trade_quantity(into),
                    warning))
        actions.sort(key=lambda a: instant(a.date))
        for action in actions:
            self.add(action.date, action)
        return actions

    # -- income and the free conversions

    def book_income(self) -> tuple[list[Income], list[Conversion]]:
        ms, amounts, placed, codes = self.movements, self.amounts, self.placed, self.codes
        groups: dict[tuple[str, _dt.date, str], list[int]] = {}
        # The group of the row before: a dividend's tax row follows it, of
        # the same product, currency and (the same object) date.
        last: tuple[object, object, object, object] = (None, None, None, None)
        group: list[int] = []
        for i in self.income_rows:
            if placed[i]:
                continue
            movement = ms[i]
            when = movement.value_date or movement.date
            if (when is last[0] and movement.isin is last[1] and movement.product_id == last[2]
                    and movement.currency is last[3] and when is not None and movement.isin):
                group.append(i)
                continue
            currency = codes.get(movement.currency) or _currency(movement)  # type: ignore[arg-type]
            if when is None:
                raise ValueError(f"DEGIRO gave no date for {movement_name(movement)}")
            group_key = (movement.isin if movement.isin else f"#{movement.product_id}", when.date(), currency)
            known_group = groups.get(group_key)
            if known_group is None:
                group = groups[group_key] = [i]
            else:
                group = known_group
                group.append(i)
            last = (when, movement.isin, movement.product_id, movement.currency)
        pending: dict[str, _Waiting] = {}  # currency -> the income not converted
        income: list[Income] = []
        dividend_kind, tax_kind = Kind.DIVIDEND, Kind.DIVIDEND_TAX
        for (key, _day, currency), rows in groups.items():
            sums = dict.fromkeys(_INCOME_KINDS, ZERO)
            for i in rows:
                sums[ms[i].kind] += amounts[i]
                placed[i] = 1
            first = ms[rows[0]]
            income.append(_new_income(
                _mdate(ms[rows[-1]]), key, first.isin, first.product_id, first.name,
                currency, sums[dividend_kind], sums[tax_kind], sums[Kind.DIVIDEND_FEE], tuple([ms[i] for i in rows]), None))
        order_of = self.sort_key()
        by_date: Callable[[Income | Conversion], Any] = (
            _date_of if self.same_clock else lambda entry: instant(entry.date))
        income.sort(key=by_date)

        # FX legs of no order: pair by time (same minute first, then the same day) and amounts.
        fx_kind = Kind.FX
        free = [i for i in self.fx_rows
                if not placed[i] and (ms[i].kind is fx_kind or (self.rate(i) and not ms[i].order_id))]
        conversions: list[Conversion] = []

        def same_minute(m: CashMovement) -> object:
            return _mdate(m).replace(second=0, microsecond=0)

        def same_day(m: CashMovement) -> object:
            return _mdate(m).date()

        for same in (same_minute, same_day):
            buckets: dict[object, list[int]] = {}
            for i in free:
                if not placed[i]:
                    bucket = same(ms[i])
                    if bucket in buckets:
                        buckets[bucket].append(i)
                    else:
                        buckets[bucket] = [i]
            for legs in buckets.values():
                while len(legs) > 1:  # a conversion takes two legs
                    pair = self.pair(legs)
                    if pair is None:
                        break
                    conversions.append(self.conversion(pair[0], pair[1], ZERO))
                    placed[pair[0]] = placed[pair[1]] = 1
                    legs = [i for i in legs if not placed[i]]
        conversions.sort(key=by_date)

        # A conversion of income: it sells the net of the latest unconverted
        # income in its currency.
        linked: dict[int, Conversion] = {}
        nets = [g.net for g in income]
        events = sorted([(order_of(g.date), 0, n) for n, g in enumerate(income)]
                        + [(order_of(c.date), 1, n) for n, c in enumerate(conversions)])
        for _, what, n in events:
            if what == 0:
                if income[n].currency != self.base:
                    waiting = pending.get(income[n].currency)
                    if waiting is None:
                        waiting = pending[income[n].currency] = _Waiting()
                    waiting.add(n, nets[n])
                continue
            conversion = conversions[n]
            found = pending.get(conversion.sold_currency)
            if found is None or conversion.bought_currency != self.base:
                continue
            # DEGIRO converts the income of a day or two at once: the latest
            # few groups, not all of them since the account opened.
            for index in found.take(conversion.sold, _INCOME_WINDOW):
                linked[index] = conversion
        for n, conversion in linked.items():
            # Set in place rather than made anew: no one holds these yet.
            object.__setattr__(income[n], "conversion", conversion)
        self.items.extend(income)
        self.dates.extend(each.date for each in income)
        self.items.extend(conversions)
        self.dates.extend(conversion.date for conversion in conversions)
        return income, conversions

    # -- the rest

    def book_cash(self) -> list[CashEntry]:
        ms, amounts, placed = self.movements, self.amounts, self.placed
        entries = []
        # The sweeps by minute: a sweep's text-only companion finds its sweep there.
        minutes: dict[tuple[str | None, _dt.datetime], list[CashMovement]] = defaultdict(list)
        for i in self.odd_rows:
            movement = ms[i]
            when = _mdate(movement).replace(second=0, microsecond=0)
            minutes[(movement.currency, when)].append(movement)
        for i in compress(range(len(ms)), placed.translate(_UNPLACED)):
            movement = ms[i]
            in_balance = movement.amount is not None
            if movement.amount is None:
                # A row without an amount that moves DEGIRO's balance all
                # the same (a sweep's text-only companion).
                when = _mdate(movement).replace(second=0, microsecond=0)
                change = balance_change(movement, minutes[(movement.currency, when)])
                in_balance = change is not None and change != 0
                amount = ZERO if change is None else change
            else:
                amount = amounts[i]
            currency = None if movement.currency is None and not amount else _currency(movement)
            if movement.kind is Kind.FX:
                self.warnings.append(f"{movement_name(movement)} is one leg of a currency conversion whose"
                                     " other leg the history does not hold")
            entry = _new_cash_entry(_mdate(movement), movement.kind, amount, currency, movement, in_balance)
            entries.append(entry)
            placed[i] = 1
            self.add(entry.date, entry)
        return entries


class _Waiting:
    """A currency's income groups not yet converted, oldest first, with the
    sums of their nets from the first one (``sums[k]``: the first k), and
    where each sum is, to find a run of the latest groups by its total."""

    def __init__(self) -> None:
        self.groups: list[int] = []
        self.sums: list[Decimal] = [ZERO]
        self.at: dict[Decimal, list[int]] = {ZERO: [0]}

    def add(self, group: int, net: Decimal) -> None:
        self.groups.append(group)
        total = self.sums[-1] + net
        self.sums.append(total)
        self.at.setdefault(total, []).append(len(self.sums) - 1)

    def take(self, amount: Decimal, window: int) -> list[int]:
        """The shortest run of the latest groups (at most window of them)
        whose nets add up to amount, taken out; none where no run does."""
        end = len(self.groups)
        for start in reversed(self.at.get(self.sums[end] - amount, ())):
            if start < end:  # a run of at least one group
                if start < end - window:
                    return []
                break
        else:
            return []
        taken = self.groups[start:]
        del self.groups[start:]
        for k in range(end, start, -1):
            self.at[self.sums[k]].pop()
        del self.sums[start + 1:]
        return taken


_UNPLACED = bytes.maketrans(b"\x00\x01", b"\x01\x00")


def _itself(value: _dt.datetime) -> _dt.datetime:
    return value


def _sums(trades: list[TradeBooking], conversions: list[Conversion], income: list[Income],
          cash: list[CashEntry], base: str) -> dict[str, Decimal]:
    """The cash per currency that the entries book (Booking.cash_effects of
    each, added up: decimal sums are exact, so in any order)."""
    sums: dict[str, Decimal] = defaultdict(Decimal)
    for trade in trades:
        if trade.side == "BUY":
            sums[trade.currency] += -1 * trade.amount
        else:
            sums[trade.currency] += trade.amount
        if trade.order_fee:
            sums[base] += -trade.order_fee
        conversion = trade.conversion
        if conversion is not None:
            sums[conversion.sold_currency] += -conversion.sold
            sums[conversion.bought_currency] += conversion.bought
    for conversion in conversions:
        sums[conversion.sold_currency] += -conversion.sold
        sums[conversion.bought_currency] += conversion.bought
    for each in income:
        sums[each.currency] += each.net
    for entry in cash:
        if entry.in_balance and entry.currency is not None and entry.amount:
            sums[entry.currency] += entry.amount
    return sums


def _in_order(sums: Mapping[str, Decimal], entries: Sequence[Entry], base: str) -> dict[str, Decimal]:
    """sums with their currencies in the order the entries first move them."""
    ordered: dict[str, Decimal] = {}
    for entry in entries:
        for currency, _ in _effects(entry, base):
            if currency not in ordered:
                ordered[currency] = sums[currency]
        if len(ordered) == len(sums):
            break
    return ordered


@without_collector
def book(history: History, portfolio: Portfolio | None = None, *, check: bool = True) -> Booking:
    """The booking model of history (see the module's text). With check, the
    model's cash is DEGIRO's to the cent or BalanceMismatch is raised."""
    builder = _Builder(history)
    trades = builder.book_trades()
    actions = builder.book_actions()
    income, conversions = builder.book_income()
    trade_conversions = [t.conversion for t in trades if t.conversion is not None]
    cash = builder.book_cash()
    # By instant, then in the order they were made.
    dates, items = builder.dates, builder.items
    keys: Sequence[Any] = dates if builder.same_clock else [instant(date) for date in dates]
    entries = tuple([items[n] for n in sorted(range(len(keys)), key=keys.__getitem__)])
    balances = defaultdict(Decimal, _in_order(_sums(trades, conversions, income, cash, builder.base), entries,
                                              builder.base))
    opening: dict[str, Decimal] = {}
    degiro: dict[str, Decimal] = {}
    if check:
        # DEGIRO's own rows against its running balance first: what they
        # leave unexplained at the start is the cash the history opens with.
        degiro, written = reconcile_with_sums(builder.movements)
        rows: dict[str, Decimal] = defaultdict(Decimal, written)
        for entry in cash:
            if entry.movement.amount is None and entry.currency is not None:
                rows[entry.currency] += entry.amount
        for currency, final in degiro.items():
            if final != rows[currency]:
                opening[currency] = final - rows[currency]
                balances[currency] += opening[currency]
    booking = Booking(
        base_currency=builder.base,
        since=history.since,
        until=history.until,
        trades=tuple(trades),
        conversions=tuple(sorted([*trade_conversions, *conversions],
                                 key=_date_of if builder.same_clock else lambda c: instant(c.date))),
        income=tuple(income),
        cash=tuple(cash),
        actions=tuple(actions),
        entries=entries,
        balances=dict(balances),
        warnings=tuple(builder.warnings),
        opening=opening,
    )
    if check:
        from trevani.export._reconcile import check_cash

        check_cash(booking, builder.movements, portfolio, degiro)
    return booking
