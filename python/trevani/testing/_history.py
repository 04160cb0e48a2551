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
- A trade is booked in the cash account as DEGIRO books it (all rows with
  the product and the order id): the trade in the product's currency, the
  order's fee in the base currency and, for a product in another currency,
  AutoFX's two legs: the base one, with the AutoFX fee inside it and no
  rate, and the foreign one carrying the rate (after that fee).
- Dividends (DIVIDENDS) and the tax withheld, in the paying currency, with
  the product and no order, booked the morning after the pay date (the
  value date); every REVERSAL_EVERY-th one is cancelled and booked again a
  few minutes later, as DEGIRO does. The next morning one conversion per
  currency turns the day's foreign income into the base currency: no
  product, no order, the rate on the foreign leg.
- The SPLIT product is bought before its split and split in two legs of
  transaction type 101 (sold old, bought new, no order), booked in the cash
  account as two "STOCK SPLIT: ..." movements that cancel.
- Deposits (one a year by iDEAL: a reservation, then the reservation
  cancelled and the deposit at the same minute), one withdrawal, a yearly
  connection fee per foreign exchange (year and exchange in the text),
  interest (negative in the first year) and yearly flatex sweeps out and
  back, each two rows at the same minute: the sweep with its change and a
  row with no change that says it in words. A conversion into each other
  currency the account holds cash in; the deposits make up what the base
  currency's cash needs, so that every currency's movements sum to the
  portfolio's cash.
- Every movement carries DEGIRO's running balance of its currency
  (running_balances): the sweeps are left out of it as DEGIRO leaves them.

Every description is one of DEGIRO's real texts (real_texts.tsv, see
_real_texts.py), in the account's language or, where that language has no
real text of a role, in English, as DEGIRO writes it there too. Nothing depends on the clock: the rows are the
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
from trevani.testing._real_texts import RealTexts, real_texts
from trevani.testing._sample_data import (
    AUTO_FX_SURCHARGE,
    CONNECTION_EXCHANGES,
    CONNECTION_FEE,
    DIVIDENDS,
    PRICE_GROWTH,
    PRICE_SPREAD,
    RATE_SPREAD,
    REVERSAL_EVERY,
    SPLIT,
    SWEEP,
    TRANSACTION_FEE,
)

__all__ = ["Phrasebook", "SampleHistory", "phrasebook", "running_balances", "sample_history"]

SEED = "trevani sample history"
TRANSACTION_IDS = 1_000_000_000  # the sample's rows count up from here
MOVEMENT_IDS = 2_000_000_000
SPLIT_TYPE = 101  # DEGIRO's transactionTypeId of both legs of a split

# Products whose history is short: they expire.
_SHORT_LIVED = frozenset({"WARRANT", "OPTION", "FUTURE", "LEVERAGED"})


# ---------------------------------------------------------------- texts

Phrasebook = RealTexts


def phrasebook(language: str) -> Phrasebook:
    """DEGIRO's real texts of language (one of trevani.history.LANGUAGES),
    English where the language has none of a role."""
    if language not in _history.LANGUAGES:
        raise ValueError(
            f"unknown language {language!r}; the table has " + ", ".join(_history.LANGUAGES)
        )
    return real_texts(language)


def trade_text(texts: Phrasebook, buying: bool, quantity: float, product: dict[str, Any],
               price: float, currency: str) -> str:
    """How DEGIRO describes the cash side of a trade in the account's language:
    "Buy 4 Vistra Corp@164.08 USD (US92840M1027)", "Koop 15 @ 78,68 USD"."""
    return texts.text(
        "buy" if buying else "sell", quantity=texts.number(quantity), name=product.get("name", ""),
        price=texts.number(price), currency=currency, isin=product.get("isin", ""))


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
    movements: list[tuple[dict[str, Any], Kind, str]] = field(default_factory=list, compare=False)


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
        self.dividend_count = 0
        self.income: dict[tuple[_dt.date, str], list[float]] = {}  # the day's foreign income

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

    def movement(self, event: _Event, role: str, currency: str, change: float | None,
                 movement_type: str, *, text: str | None = None, product_id: str | None = None,
                 order_id: str | None = None, exchange_rate: float | None = None,
                 value_day: _dt.date | None = None, **parts: object) -> None:
        """One cash movement of event: role's real text (or text), its kind
        from the real-text table; change None for a row that only carries a text."""
        row: dict[str, Any] = {
            "date": event.when.isoformat(),
            "valueDate": (event.when if value_day is None else _moment(value_day, 23, 59)).isoformat(),
            "id": 0,
            "description": text if text is not None else self.texts.text(role, currency=currency, **parts),
            "currency": currency,
            "type": movement_type,
        }
        if change is not None:
            row["change"] = round(change, 2)
        if order_id is not None:
            row["orderId"] = order_id
        if product_id is not None:
            row["productId"] = int(product_id)
        if exchange_rate is not None:
            row["exchangeRate"] = exchange_rate
        event.movements.append((row, self.texts.kind(role), role))

    def sweep(self, event: _Event, change: float) -> None:
        """A flatex sweep as DEGIRO books it: the sweep with its change and,
        at the same minute, the row that says it in words, with no change."""
        change = round(change, 2)
        amount = self.texts.number(abs(change))
        self.movement(event, "sweep", self.base, change, "FLATEX_CASH_SWEEP")
        self.movement(event, "sweep_to" if change < 0 else "sweep_from", self.base, None,
                      "FLATEX_CASH_SWEEP", amount=amount)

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
        # In DEGIRO's order: the trade, the order's fee, then for another
        # currency AutoFX's two legs, the base one (its AutoFX fee inside,
        # no rate) and the foreign one with the rate after that fee.
        text = trade_text(self.texts, buying, abs(quantity), product, price, currency)
        self.movement(event, "buy" if buying else "sell", currency, total, "TRANSACTION", text=text,
                      product_id=product_id, order_id=order_id)
        self.movement(event, "order_fee", self.base, fee, "CASH_TRANSACTION",
                      product_id=product_id, order_id=order_id)
        if currency != self.base:
            base_leg = round(total_base + auto_fx, 2)
            self.movement(event, "fx_debit" if buying else "fx_credit", self.base, base_leg,
                          "CASH_TRANSACTION", product_id=product_id, order_id=order_id)
            self.movement(event, "fx_credit" if buying else "fx_debit", currency, -total,
                          "CASH_TRANSACTION", product_id=product_id, order_id=order_id,
                          exchange_rate=round(abs(total) / abs(base_leg), 4))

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
            trade = trade_text(self.texts, quantity > 0, abs(quantity), product, round(unit, 4), currency)
            self.movement(event, "split", currency, total, "TRANSACTION", product_id=product_id,
                          trade=trade)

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
        """Each dividend and its tax in the paying currency, booked the morning
        after the pay date; every REVERSAL_EVERY-th one cancelled and booked
        again; foreign income left for the next morning's conversion."""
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
                pay_day = _weekday(_dt.date(year, month, 15))
                day = _weekday(pay_day + _dt.timedelta(days=1))
                if not self.since < day <= self.last_day:
                    continue
                held = sum(q for d, q in changes if d < pay_day)
                if held <= 0:
                    continue
                gross = round(held * per_year / payments * (1 + rng.uniform(-0.05, 0.05)), 2)
                tax = -round(gross * withheld, 2)
                minute = rng.randint(0, 29)
                self.dividend_count += 1
                bookings = [(minute, 1)]
                if self.dividend_count % REVERSAL_EVERY == 0:
                    bookings += [(minute + 12, -1), (minute + 13, 1)]
                for at, sign in bookings:
                    event = self.event(_moment(day, 7, at))
                    rows = [("dividend", sign * gross), ("dividend_tax", sign * tax)]
                    if sign < 0:
                        rows.reverse()
                    for role, amount in rows:
                        if amount:
                            self.movement(event, role, currency, amount, "CASH_TRANSACTION",
                                          product_id=product_id, value_day=pay_day)
                if currency != self.base:
                    income = self.income.setdefault((day, currency), [0.0])
                    income[0] = round(income[0] + gross + tax, 2)

    def conversions(self) -> None:
        """The next morning's conversion of each day's foreign income: one
        pair per currency, no product and no order, the rate on the foreign leg."""
        rng = self.rng("conversions")
        for (day, currency), (net,) in sorted(self.income.items()):
            next_day = _weekday(day + _dt.timedelta(days=1))
            if not net or next_day > self.last_day:
                continue
            fx = self.fx_rate(rng, currency)
            base_amount = round(net / fx, 2)
            event = self.event(_moment(next_day, 6, 49))
            self.movement(event, "fx_debit", currency, -net, "CASH_TRANSACTION",
                          exchange_rate=round(net / base_amount, 4), value_day=day)
            self.movement(event, "fx_credit", self.base, base_amount, "CASH_TRANSACTION",
                          value_day=day)

    def account(self) -> None:
        """Connection fees, interest and sweeps, year by year."""
        rng = self.rng("account")
        exchanges = sorted({str(p.get("exchangeId")) for p in self.portfolio.products.values()}
                           & set(CONNECTION_EXCHANGES))
        for year in range(self.since.year, self.today.year + 1):
            fee_day = _weekday(_dt.date(year, 1, 3))
            if self.since < fee_day <= self.last_day:
                event = self.event(_moment(fee_day, 8, 0))
                for exchange in exchanges:
                    self.movement(event, "connection_fee", self.base, -CONNECTION_FEE,
                                  "CASH_TRANSACTION", year=year,
                                  exchange=CONNECTION_EXCHANGES[exchange],
                                  value_day=_dt.date(year - 1, 12, 31))
            interest_day = _weekday(_dt.date(year, 2, 1))
            if self.since < interest_day <= self.last_day:
                amount = rng.uniform(0.4, 9.0)
                if year == self.since.year + 1:
                    amount = -rng.uniform(0.1, 0.9)  # the years of negative interest
                event = self.event(_moment(interest_day, 8, 30))
                self.movement(event, "interest", self.base, amount, "CASH_TRANSACTION",
                              value_day=_dt.date(year - 1, 12, 31))
            sweep_day = _weekday(_dt.date(year, 6, 28))
            back_day = _weekday(sweep_day + _dt.timedelta(days=3))
            if self.since < sweep_day and back_day <= self.last_day:
                self.sweep(self.event(_moment(sweep_day, 6, 0)), -SWEEP)
                self.sweep(self.event(_moment(back_day, 18, 12)), SWEEP)

    def cash(self, targets: dict[str, float]) -> None:
        """A conversion into each other currency the account holds cash in,
        then the deposits (and one withdrawal) that bring the base currency's
        cash to its target."""
        rng = self.rng("cash")
        sums: dict[str, float] = defaultdict(float)
        for event in self.events:
            for row, _, _ in event.movements:
                sums[row["currency"]] += row.get("change", 0.0)
        for currency in sorted(set(sums) | set(targets)):
            if currency == self.base:
                continue
            missing = round(targets.get(currency, 0.0) - sums[currency], 2)
            if not missing:
                continue
            fx = self.fx_rate(rng, currency)
            base_amount = round(-missing / fx, 2)
            day = self.day_between(rng, self.last_day - _dt.timedelta(days=120), self.last_day)
            event = self.event(_moment(day, 10, 15))
            self.movement(event, "fx_debit" if base_amount < 0 else "fx_credit", self.base,
                          base_amount, "CASH_TRANSACTION")
            self.movement(event, "fx_credit" if missing > 0 else "fx_debit", currency, missing,
                          "CASH_TRANSACTION", exchange_rate=round(abs(missing / base_amount), 4))
            sums[self.base] += base_amount

        withdrawal = 1000.0
        day = self.day_between(rng, self.since + (self.last_day - self.since) // 2, self.last_day)
        event = self.event(_moment(day, 11, 0))
        self.movement(event, "withdrawal", self.base, -withdrawal, "PAYMENT")
        needed = round(targets.get(self.base, 0.0) - sums[self.base] + withdrawal, 2)

        # Quarterly deposits of round sums, the first one making up the rest;
        # the year's first regular one by iDEAL, with its reservation pair.
        quarters = max(1, (self.last_day - self.since).days // 91)
        regular = max(0.0, math.floor(needed / 2 / quarters / 100) * 100)
        first = round(needed - regular * (quarters - 1), 2)
        for quarter in range(quarters):
            day = _weekday(self.since + _dt.timedelta(days=1 + 91 * quarter))
            amount = first if quarter == 0 else regular
            if not amount:
                continue
            if amount < 0:
                self.movement(self.event(_moment(day, 12, 0)), "withdrawal", self.base, amount,
                              "PAYMENT")
            elif quarter % 4 == 1:
                request = self.event(_moment(day, 8, 41))
                self.movement(request, "reservation", self.base, amount, "CASH_TRANSACTION")
                # Settled the next night, valued on the day of the request.
                settled = self.event(_moment(_weekday(day + _dt.timedelta(days=1)), 1, 33))
                self.movement(settled, "reservation", self.base, -amount, "CASH_TRANSACTION",
                              value_day=day)
                self.movement(settled, "ideal_deposit", self.base, amount, "CASH_TRANSACTION",
                              value_day=day)
            else:
                self.movement(self.event(_moment(day, 9 if quarter == 0 else 12, 0)), "deposit",
                              self.base, amount, "PAYMENT")

    # -- the rows

    def rows(self) -> SampleHistory:
        """The events' rows, oldest first, each movement with DEGIRO's running
        balance of its currency (``running_balances``)."""
        transactions: list[TransactionRow] = []
        movements: list[CashMovementRow] = []
        meant: dict[int, Kind] = {}
        for event in sorted(self.events):
            if event.transaction is not None:
                row: Any = dict(event.transaction, id=TRANSACTION_IDS + len(transactions) + 1)
                transactions.append(row)
            for movement, kind, _ in event.movements:
                number = MOVEMENT_IDS + len(movements) + 1
                done: Any = dict(movement, id=number)
                movements.append(done)
                meant[number] = kind
        running_balances(movements, self.base)
        return SampleHistory(transactions, movements, meant, self.texts.language, self.since,
                             self.today)


def running_balances(movements: list[Any], base: str) -> None:
    """Sets each movement's balance as DEGIRO keeps it, per currency, oldest
    first: a movement adds its change to the cash at DEGIRO
    (unsettledCash); a sweep moves cash between DEGIRO and the flatex bank
    (flatexCash), so the total leaves it out: the sweep's own row shows the
    total with its change, the text-only row of the same sweep the total
    without it (DEGIRO's running balance in the real statements)."""
    unsettled: dict[str, float] = defaultdict(float)
    flatex: dict[str, float] = defaultdict(float)
    swept: dict[str, float] = {}
    for row in movements:
        currency = row["currency"]
        change = row.get("change")
        if row.get("type") == "FLATEX_CASH_SWEEP":
            if change is not None:
                unsettled[currency] += change
                swept[currency] = change
            else:
                flatex[currency] -= swept.pop(currency, 0.0)
        elif change is not None:
            unsettled[currency] += change
        balance: CashBalance = {
            "unsettledCash": round(unsettled[currency], 2),
            "flatexCash": round(flatex[currency], 2),
            "cashFund": 0.0,
            "total": round(unsettled[currency] + flatex[currency], 2),
        }
        row["balance"] = balance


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
    model.conversions()
    model.account()
    model.cash(cash)
    return model.rows()
