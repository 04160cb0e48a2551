"""The sample account's history: the rules that turn its portfolio into the
rows DEGIRO's transactions and account overview list.

``sample_history(portfolio, language=..., years=..., today=...)`` gives a
``SampleHistory``: the transactions and cash movements (oldest first, with
DEGIRO's field names) and, for each cash movement, the kind it was written
as (``meant``), so that tests can compare what a reader makes of it.

What the rows hold, and how they agree with the portfolio:

- Each product row of the portfolio is bought in one to three trades and
  sometimes partly sold, so that its trades sum to its size; a closed row
  (size 0) is bought and sold whole. Prices follow the product's last
  price back in time (PRICE_GROWTH a year), exchange rates the sample's,
  both with a seeded spread.
- A trade is booked in the cash account as DEGIRO books it: the trade in
  the product's currency, the order's fee in the base currency and, for a
  product in another currency, an AutoFX conversion of the same order (two
  legs with the exchange rate, the base leg carrying the AutoFX fee). All
  carry the order id.
- Dividends (DIVIDENDS) with the tax withheld in the paying currency; one
  in another currency is converted the same day (two legs with the
  product's id and no order). The SPLIT product is bought before its split
  and split in two legs of transaction type 101 (sold old, bought new, no
  order), booked in the cash account as two movements that cancel.
- Deposits, one withdrawal, a yearly connection fee, interest (negative in
  the first year) and yearly cash sweeps between DEGIRO and the partner
  bank. A conversion into each other currency the account holds cash in;
  the deposits make up what the base currency's cash needs, so that every
  currency's movements sum to the portfolio's cash.

Every description is taken from trevani.history's table, in the account's
language (``Phrasebook``). Nothing depends on the clock: the rows are the
same for the same arguments, their dates counted back from ``today``.
"""

from __future__ import annotations

import datetime as _dt
import math
import random
import uuid
from collections import defaultdict
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

from trevani import history as _history
from trevani.history import Kind
from trevani.testing._ledger import CashBalance, CashMovementRow, TransactionRow
from trevani.testing._portfolio import Portfolio, cash_currency, rate
from trevani.testing._sample_data import (
    AUTO_FX_SURCHARGE,
    CONNECTION_FEE,
    DIVIDENDS,
    PRICE_GROWTH,
    PRICE_SPREAD,
    RATE_SPREAD,
    SPLIT,
    SWEEP,
    TRANSACTION_FEE,
)

__all__ = ["Phrasebook", "SampleHistory", "phrasebook", "sample_history"]

SEED = "trevani sample history"
TRANSACTION_IDS = 1_000_000_000  # the sample's rows count up from here
MOVEMENT_IDS = 2_000_000_000
SPLIT_TYPE = 101  # DEGIRO's transactionTypeId of both legs of a split

# Products whose history is short: they expire.
_SHORT_LIVED = frozenset({"WARRANT", "OPTION", "FUTURE", "LEVERAGED"})


# ---------------------------------------------------------------- texts


@dataclass(frozen=True)
class Phrasebook:
    """The descriptions of one language, each a text of trevani.history's table.

    buy and sell: the first two one-word trade texts of the language (the
    table lists each language's buy before its sale); order_fee: its trade
    text that names DEGIRO, else its first other trade text, else the
    English one (DEGIRO writes English where it has no translation);
    connection_fee: its fee text that English shares (DEGIRO writes that fee
    in English in those languages), the last such, else its first; the
    other kinds: the language's first text of the kind.
    """

    language: str
    buy: str
    sell: str
    order_fee: str
    fx: str
    dividend: str
    dividend_tax: str
    interest: str
    deposit: str
    withdrawal: str
    connection_fee: str
    sweep_out: str
    sweep_in: str


def _order_fee(language: str, buy: str, sell: str) -> str:
    others = [t for t in _history.descriptions(Kind.TRADE, language) if t not in (buy, sell)]
    named = [t for t in others if "DEGIRO" in t]
    if named:
        return named[0]
    if others:
        return others[0]
    return [t for t in _history.descriptions(Kind.TRADE, "en") if "DEGIRO" in t][0]


def phrasebook(language: str) -> Phrasebook:
    """The descriptions the sample writes in language (one of trevani.history.LANGUAGES)."""
    if language not in _history.LANGUAGES:
        raise ValueError(
            f"unknown language {language!r}; the table has " + ", ".join(_history.LANGUAGES)
        )
    words = [t for t in _history.descriptions(Kind.TRADE, language) if " " not in t.strip()]
    if len(words) < 2:
        raise LookupError(f"the table has no buy and sell texts in language {language!r}")
    buy, sell = words[0], words[1]
    english_fees = set(_history.descriptions(Kind.FEE, "en"))
    fees = _history.descriptions(Kind.FEE, language)
    shared = [t for t in fees if t in english_fees]
    sweeps = _history.descriptions(Kind.CASH_SWEEP, language)
    return Phrasebook(
        language=language,
        buy=buy,
        sell=sell,
        order_fee=_order_fee(language, buy, sell),
        fx=_history.description_for(Kind.FX, language),
        dividend=_history.description_for(Kind.DIVIDEND, language),
        dividend_tax=_history.description_for(Kind.DIVIDEND_TAX, language),
        interest=_history.description_for(Kind.INTEREST, language),
        deposit=_history.description_for(Kind.DEPOSIT, language),
        withdrawal=_history.description_for(Kind.WITHDRAWAL, language),
        connection_fee=shared[-1] if shared else fees[0],
        sweep_out=sweeps[0],
        sweep_in=sweeps[-1],
    )


def trade_text(texts: Phrasebook, buying: bool, quantity: float, product: dict[str, Any],
               price: float, currency: str) -> str:
    """How DEGIRO describes the cash side of a trade: "Kauf 10 ASML Holding NV@912,4 EUR (NL...)"."""
    verb = texts.buy if buying else texts.sell
    return (f"{verb} {quantity:g} {product.get('name', '')}@{price:g} {currency} "
            f"({product.get('isin', '')})")


# ---------------------------------------------------------------- the model


@dataclass
class SampleHistory:
    """The rows of a sample history, oldest first, and what each movement was meant as."""

    transactions: list[TransactionRow]
    cash_movements: list[CashMovementRow]
    meant: dict[int, Kind]  # cash movement id -> the kind it was written as
    language: str
    since: _dt.date
    until: _dt.date


@dataclass(order=True)
class _Event:
    when: _dt.datetime
    order: int
    transaction: dict[str, Any] | None = field(default=None, compare=False)
    movements: list[tuple[dict[str, Any], Kind]] = field(default_factory=list, compare=False)


def _offset(day: _dt.date) -> _dt.timezone:
    """Amsterdam's offset, summer time from April to October."""
    return _dt.timezone(_dt.timedelta(hours=2 if 4 <= day.month <= 10 else 1))


def _moment(day: _dt.date, hour: int, minute: int) -> _dt.datetime:
    return _dt.datetime(day.year, day.month, day.day, hour, minute, tzinfo=_offset(day))


def _weekday(day: _dt.date) -> _dt.date:
    """The day, or the Monday after it when it falls on a weekend."""
    return day + _dt.timedelta(days=max(0, 7 - day.weekday()) if day.weekday() >= 5 else 0)


def _price_round(value: float) -> float:
    if value >= 1:
        return round(value, 2)
    return round(value, 4)


class _Model:
    def __init__(self, portfolio: Portfolio, texts: Phrasebook, years: int,
                 today: _dt.date) -> None:
        self.portfolio = portfolio
        self.texts = texts
        self.base = portfolio.base_currency
        self.today = today
        self.since = _years_before(today, years)
        self.last_day = today - _dt.timedelta(days=3)
        self.events: list[_Event] = []
        self.counter = 0
        mics = {str(e.get("id")): str(e.get("micCode", "")) for e in portfolio.exchanges}
        self.mics = mics

    # -- helpers

    def rng(self, *key: object) -> random.Random:
        return random.Random(SEED + "|" + "|".join(str(k) for k in key))

    def event(self, when: _dt.datetime) -> _Event:
        self.counter += 1
        event = _Event(when, self.counter)
        self.events.append(event)
        return event

    def years_ago(self, day: _dt.date) -> float:
        return (self.today - day).days / 365.25

    def price(self, rng: random.Random, last: float, day: _dt.date) -> float:
        trend = last / (1 + PRICE_GROWTH) ** self.years_ago(day)
        return _price_round(trend * (1 + rng.uniform(-PRICE_SPREAD, PRICE_SPREAD)))

    def fx_rate(self, rng: random.Random, currency: str) -> float:
        """Units of currency per unit of the base currency, on some day."""
        if currency == self.base:
            return 1.0
        return round(1 / (rate(currency, self.base) * (1 + rng.uniform(-RATE_SPREAD, RATE_SPREAD))), 4)

    def day_between(self, rng: random.Random, first: _dt.date, last: _dt.date) -> _dt.date:
        span = max(0, (last - first).days)
        return _weekday(first + _dt.timedelta(days=rng.randint(0, span)))

    def movement(self, event: _Event, kind: Kind, description: str, currency: str, change: float,
                 movement_type: str, *, product_id: str | None = None, order_id: str | None = None,
                 exchange_rate: float | None = None) -> None:
        row: dict[str, Any] = {
            "date": event.when.isoformat(),
            "valueDate": event.when.isoformat(),
            "id": 0,
            "description": description,
            "currency": currency,
            "change": round(change, 2),
            "type": movement_type,
        }
        if order_id is not None:
            row["orderId"] = order_id
        if product_id is not None:
            row["productId"] = int(product_id)
        if exchange_rate is not None:
            row["exchangeRate"] = exchange_rate
        event.movements.append((row, kind))

    # -- trades

    def trade(self, product_id: str, product: dict[str, Any], day: _dt.date, quantity: int,
              price: float, fx: float, rng: random.Random) -> None:
        """A trade of quantity (negative: a sale) at price, booked as DEGIRO books it."""
        currency = str(product.get("currency", self.base))
        buying = quantity > 0
        total = round(-quantity * price * float(product.get("contractSize", 1.0)), 2)
        total_base = round(total / fx, 2)
        fee = -TRANSACTION_FEE
        auto_fx = -round(abs(total_base) * AUTO_FX_SURCHARGE, 2) if currency != self.base else 0.0
        order_id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        event = self.event(_moment(day, rng.randint(9, 16), rng.randint(0, 59)))
        event.transaction = {
            "id": 0,
            "productId": int(product_id),
            "date": event.when.isoformat(),
            "buysell": "B" if buying else "S",
            "price": price,
            "quantity": quantity,
            "total": total,
            "orderTypeId": rng.choice((0, 0, 2)),
            "counterParty": "MK",
            "transfered": False,
            "fxRate": fx,
            "nettFxRate": fx,
            "grossFxRate": fx,
            "autoFxFeeInBaseCurrency": auto_fx,
            "totalInBaseCurrency": total_base,
            "feeInBaseCurrency": fee,
            "totalFeesInBaseCurrency": round(fee + auto_fx, 2),
            "totalPlusFeeInBaseCurrency": round(total_base + fee, 2),
            "totalPlusAllFeesInBaseCurrency": round(total_base + fee + auto_fx, 2),
            "transactionTypeId": 0,
            "tradingVenue": self.mics.get(str(product.get("exchangeId")), ""),
            "executingEntityId": "549300EFXZ5Q6G2BFC13",
        }
        text = trade_text(self.texts, buying, abs(quantity), product, price, currency)
        self.movement(event, Kind.TRADE, text, currency, total, "TRANSACTION",
                      product_id=product_id, order_id=order_id)
        if currency != self.base:
            self.movement(event, Kind.FX, self.texts.fx, currency, -total, "CASH_TRANSACTION",
                          order_id=order_id, exchange_rate=fx)
            self.movement(event, Kind.FX, self.texts.fx, self.base, total_base + auto_fx,
                          "CASH_TRANSACTION", order_id=order_id, exchange_rate=fx)
        self.movement(event, Kind.TRADE, self.texts.order_fee, self.base, fee, "TRANSACTION",
                      product_id=product_id, order_id=order_id)

    def split(self, product_id: str, product: dict[str, Any], day: _dt.date, old: int,
              ratio: int, price: float) -> None:
        """Both legs of a split: old shares out, old x ratio in, at the same value."""
        currency = str(product.get("currency", self.base))
        event = self.event(_moment(day, 7, 30))
        value = round(old * price, 2)
        fx = 1.0 if currency == self.base else round(1 / rate(currency, self.base), 4)
        for quantity, unit in ((-old, price), (old * ratio, price / ratio)):
            total = value if quantity < 0 else -value
            leg = {
                "id": 0,
                "productId": int(product_id),
                "date": event.when.isoformat(),
                "buysell": "S" if quantity < 0 else "B",
                "price": round(unit, 4),
                "quantity": quantity,
                "total": total,
                "orderTypeId": 0,
                "counterParty": "GR",
                "transfered": False,
                "fxRate": fx,
                "nettFxRate": fx,
                "grossFxRate": fx,
                "autoFxFeeInBaseCurrency": 0.0,
                "totalInBaseCurrency": round(total / fx, 2),
                "feeInBaseCurrency": 0.0,
                "totalFeesInBaseCurrency": 0.0,
                "totalPlusFeeInBaseCurrency": round(total / fx, 2),
                "totalPlusAllFeesInBaseCurrency": round(total / fx, 2),
                "transactionTypeId": SPLIT_TYPE,
                "tradingVenue": self.mics.get(str(product.get("exchangeId")), ""),
                "executingEntityId": "",
            }
            if quantity < 0:
                event.transaction = leg
            else:
                # One event per transaction: the buy leg follows a moment later.
                follow = self.event(event.when)
                follow.transaction = leg
            # DEGIRO labels a split's legs, in English whatever the language.
            text = "STOCK SPLIT: " + trade_text(
                self.texts, quantity > 0, abs(quantity), product, round(unit, 4), currency)
            self.movement(event, Kind.CORPORATE_ACTION, text, currency, total, "TRANSACTION",
                          product_id=product_id)

    def product(self, product_id: str, size: int) -> list[tuple[_dt.date, int]]:
        """Trades a product whose rows hold size; gives the days and changes of its holding."""
        product = self.portfolio.products.get(product_id, {"id": product_id, "currency": self.base})
        currency = str(product.get("currency", self.base))
        rng = self.rng("product", product_id)
        last = float(product.get("closePrice", 1.0) or 1.0)
        first = self.since + _dt.timedelta(days=10)
        if product.get("productType") in _SHORT_LIVED:
            first = max(first, self.last_day - _dt.timedelta(days=300))
        split_ratio = SPLIT[1] if SPLIT[0] == product_id and size % SPLIT[1] == 0 and size else 1
        split_day = None
        if split_ratio > 1:
            split_day = _weekday(self.since + (self.last_day - self.since) * 3 // 5)
            held_before = size // split_ratio
            last_buy = split_day - _dt.timedelta(days=20)
        else:
            held_before = size
            last_buy = self.last_day

        sold = 0
        if held_before == 0:
            sold = rng.randint(5, 50)
        elif held_before >= 4 and rng.random() < 0.35:
            sold = rng.randint(1, max(1, held_before // 3))
        bought = held_before + sold
        buys = min(bought, rng.randint(1, 3))
        cuts = sorted(rng.sample(range(1, bought), buys - 1)) if buys > 1 else []
        parts = [b - a for a, b in zip([0, *cuts], [*cuts, bought], strict=True)]
        days = sorted(self.day_between(rng, first, last_buy) for _ in range(buys + (1 if sold else 0)))
        changes: list[tuple[_dt.date, int]] = []
        for number, day in enumerate(days):
            if sold and number == len(days) - 1:
                quantity = -sold
            else:
                quantity = parts[number]
            unit = self.price(rng, last * split_ratio, day)
            self.trade(product_id, product, day, quantity, unit, self.fx_rate(rng, currency), rng)
            changes.append((day, quantity))
        if split_day is not None:
            unit = self.price(rng, last * split_ratio, split_day)
            self.split(product_id, product, split_day, held_before, split_ratio, unit)
            changes.append((split_day, size - held_before))
        return changes

    # -- income and the account's own movements

    def dividends(self, product_id: str, changes: list[tuple[_dt.date, int]]) -> None:
        facts = DIVIDENDS.get(product_id)
        if facts is None:
            return
        per_year, payments, withheld = facts
        product = self.portfolio.products.get(product_id, {})
        currency = str(product.get("currency", self.base))
        if currency == "GBX":
            currency = "GBP"
        rng = self.rng("dividends", product_id)
        months = [1 + (2 + i * 12 // payments) % 12 for i in range(payments)]
        for year in range(self.since.year, self.today.year + 1):
            for month in months:
                day = _weekday(_dt.date(year, month, 15))
                if not self.since < day <= self.last_day:
                    continue
                held = sum(q for d, q in changes if d < day)
                if held <= 0:
                    continue
                gross = round(held * per_year / payments * (1 + rng.uniform(-0.05, 0.05)), 2)
                tax = -round(gross * withheld, 2)
                event = self.event(_moment(day, 7, rng.randint(0, 59)))
                self.movement(event, Kind.DIVIDEND, self.texts.dividend, currency, gross,
                              "CASH_TRANSACTION", product_id=product_id)
                if tax:
                    self.movement(event, Kind.DIVIDEND_TAX, self.texts.dividend_tax, currency, tax,
                                  "CASH_TRANSACTION", product_id=product_id)
                if currency != self.base:
                    net = round(gross + tax, 2)
                    fx = self.fx_rate(rng, currency)
                    self.movement(event, Kind.FX, self.texts.fx, currency, -net, "CASH_TRANSACTION",
                                  product_id=product_id, exchange_rate=fx)
                    self.movement(event, Kind.FX, self.texts.fx, self.base, net / fx,
                                  "CASH_TRANSACTION", product_id=product_id, exchange_rate=fx)

    def account(self) -> None:
        """Fees, interest and sweeps, year by year."""
        rng = self.rng("account")
        texts = self.texts
        for year in range(self.since.year, self.today.year + 1):
            fee_day = _weekday(_dt.date(year, 1, 3))
            if self.since < fee_day <= self.last_day:
                event = self.event(_moment(fee_day, 8, 0))
                self.movement(event, Kind.FEE, f"{texts.connection_fee} {year}", self.base,
                              -CONNECTION_FEE, "CASH_TRANSACTION")
            interest_day = _weekday(_dt.date(year, 2, 1))
            if self.since < interest_day <= self.last_day:
                amount = rng.uniform(0.4, 9.0)
                if year == self.since.year + 1:
                    amount = -rng.uniform(0.1, 0.9)  # the years of negative interest
                event = self.event(_moment(interest_day, 8, 30))
                self.movement(event, Kind.INTEREST, texts.interest, self.base, amount,
                              "CASH_TRANSACTION")
            sweep_day = _weekday(_dt.date(year, 6, 28))
            if self.since < sweep_day <= self.last_day:
                event = self.event(_moment(sweep_day, 6, 0))
                self.movement(event, Kind.CASH_SWEEP, texts.sweep_out, self.base, -SWEEP,
                              "FLATEX_CASH_SWEEP")
                self.movement(event, Kind.CASH_SWEEP, texts.sweep_in, self.base, SWEEP,
                              "FLATEX_CASH_SWEEP")

    def cash(self, targets: dict[str, float]) -> None:
        """A conversion into each other currency the account holds cash in,
        then the deposits (and one withdrawal) that bring the base currency's
        cash to its target."""
        rng = self.rng("cash")
        sums: dict[str, float] = defaultdict(float)
        for event in self.events:
            for row, _ in event.movements:
                sums[row["currency"]] += row["change"]
        for currency in sorted(set(sums) | set(targets)):
            if currency == self.base:
                continue
            missing = round(targets.get(currency, 0.0) - sums[currency], 2)
            if not missing:
                continue
            fx = self.fx_rate(rng, currency)
            day = self.day_between(rng, self.last_day - _dt.timedelta(days=120), self.last_day)
            event = self.event(_moment(day, 10, 15))
            self.movement(event, Kind.FX, self.texts.fx, currency, missing, "CASH_TRANSACTION",
                          exchange_rate=fx)
            self.movement(event, Kind.FX, self.texts.fx, self.base, -missing / fx,
                          "CASH_TRANSACTION", exchange_rate=fx)
            sums[self.base] += round(-missing / fx, 2)

        withdrawal = 1000.0
        day = self.day_between(rng, self.since + (self.last_day - self.since) // 2, self.last_day)
        event = self.event(_moment(day, 11, 0))
        self.movement(event, Kind.WITHDRAWAL, self.texts.withdrawal, self.base, -withdrawal, "PAYMENT")
        needed = round(targets.get(self.base, 0.0) - sums[self.base] + withdrawal, 2)

        # Quarterly deposits of round sums, the first one making up the rest.
        quarters = max(1, (self.last_day - self.since).days // 91)
        regular = max(0.0, math.floor(needed / 2 / quarters / 100) * 100)
        first = round(needed - regular * (quarters - 1), 2)
        for quarter in range(quarters):
            day = _weekday(self.since + _dt.timedelta(days=1 + 91 * quarter))
            amount = first if quarter == 0 else regular
            if not amount:
                continue
            event = self.event(_moment(day, 9 if quarter == 0 else 12, 0))
            kind, text = (Kind.DEPOSIT, self.texts.deposit) if amount > 0 else (
                Kind.WITHDRAWAL, self.texts.withdrawal)
            self.movement(event, kind, text, self.base, amount, "PAYMENT")

    # -- the rows

    def rows(self) -> SampleHistory:
        transactions: list[TransactionRow] = []
        movements: list[CashMovementRow] = []
        meant: dict[int, Kind] = {}
        held: dict[str, float] = defaultdict(float)
        for event in sorted(self.events):
            if event.transaction is not None:
                row: Any = dict(event.transaction, id=TRANSACTION_IDS + len(transactions) + 1)
                transactions.append(row)
            for movement, kind in event.movements:
                held[movement["currency"]] += movement["change"]
                total = sum(amount * rate(currency, self.base) for currency, amount in held.items())
                balance: CashBalance = {
                    "unsettledCash": 0.0,
                    "flatexCash": round(held[self.base], 2),
                    "cashFund": 0.0,
                    "total": round(total, 2),
                }
                number = MOVEMENT_IDS + len(movements) + 1
                done: Any = dict(movement, id=number, balance=balance)
                movements.append(done)
                meant[number] = kind
        return SampleHistory(transactions, movements, meant, self.texts.language, self.since,
                             self.today)


def _years_before(day: _dt.date, years: int) -> _dt.date:
    try:
        return day.replace(year=day.year - years)
    except ValueError:  # 29 February
        return day.replace(year=day.year - years, day=28)


def _sizes(positions: Iterable[dict[str, Any]]) -> tuple[dict[str, int], dict[str, float]]:
    """Product id -> size (rows of one product added up), currency -> cash."""
    sizes: dict[str, int] = {}
    cash: dict[str, float] = defaultdict(float)
    for position in positions:
        pid = str(position.get("id", ""))
        size = float(position.get("size", 0) or 0)
        if position.get("positionType") == "CASH" or not pid.isdigit():
            cash[cash_currency(pid)] += size
            continue
        if not size.is_integer() or size < 0:
            raise ValueError(f"the sample history trades whole units: product {pid} holds {size:g}")
        sizes[pid] = sizes.get(pid, 0) + int(size)
    return sizes, {c: round(v, 2) for c, v in cash.items()}


def sample_history(portfolio: Portfolio, *, language: str = "en", years: int = 3,
                   today: _dt.date) -> SampleHistory:
    """A history of years years up to today that explains portfolio: its
    product rows' sizes and its cash per currency."""
    if isinstance(years, bool) or not isinstance(years, int) or years < 1:
        raise ValueError(f"history_years must be a whole number of years, at least 1: {years!r}")
    model = _Model(portfolio, phrasebook(language), years, today)
    sizes, cash = _sizes(portfolio.positions)
    for product_id, size in sizes.items():
        changes = model.product(product_id, size)
        model.dividends(product_id, changes)
    model.account()
    model.cash(cash)
    return model.rows()
