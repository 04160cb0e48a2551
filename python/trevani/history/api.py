"""The history read from DEGIRO's API: the report windows, their pacing, the
rows joined with their products.

The clock, the sleep, today's date, the connector's ``urls`` module, its
``ProductsInfo`` message, the suffix table and the limits (``WINDOW_DAYS``
and the others) are globals of ``trevani.history``, looked up there at each
use, so that tests rebind them on the package.
"""

from __future__ import annotations

import datetime as _dt
import gc
import sys
import urllib.parse
import warnings
from collections.abc import Callable
from typing import Any

import requests

from trevani import errors as _errors
from trevani import portfolio as _portfolio
from trevani.history.classifier import _CASH_FUND_TYPES, _CASH_SWEEP_TYPES, _kind_by_text
from trevani.history.model import CashMovement, History, Kind, Trade, _new_movement, _new_trade

__all__ = ["ACCOUNT_OVERVIEW_PATH", "TRANSACTIONS_PATH", "get_history"]


def _package() -> Any:
    """trevani.history, where the rebindable globals live."""
    return sys.modules["trevani.history"]


# ---------------------------------------------------------------- fetching

# DEGIRO's reports moved in June 2024 from /reporting/secure/... to these
# paths; the connector's constants still name the old ones, whose scheme and
# host are kept.
TRANSACTIONS_PATH = "/portfolio-reports/secure/v4/transactions"
ACCOUNT_OVERVIEW_PATH = "/portfolio-reports/secure/v6/accountoverview"

_SESSION_UNKNOWN = (
    "DEGIRO no longer knows this session (it expired or was logged out): sign in again."
)
_INT32 = range(-(2**31), 2**31)


def _int(value: Any) -> int | None:
    """An int, an integral float or a text of digits as an int; else None."""
    cls = value.__class__
    if cls is int:
        return value  # type: ignore[no-any-return]
    if cls is float:
        return int(value) if value.is_integer() else None
    if cls is str and value.isdigit() and value.isascii():
        return int(value)
    return None


def _row_id(value: Any) -> int | None:
    """An id as an int; None for a missing, non-integral or zero id."""
    return _int(value) or None


def _check_date(name: str, value: object) -> _dt.date:
    if not isinstance(value, _dt.date) or isinstance(value, _dt.datetime):
        raise TypeError(f"{name} must be a datetime.date, not {type(value).__name__}")
    return value


def _years_before(day: _dt.date, years: int) -> _dt.date:
    try:
        return day.replace(year=day.year - years)
    except ValueError:  # 29 February
        return day.replace(year=day.year - years, day=28)


def _windows(since: _dt.date, until: _dt.date) -> list[tuple[_dt.date, _dt.date]]:
    """Consecutive ranges of at most WINDOW_DAYS days from since to until."""
    span = _dt.timedelta(days=_package().WINDOW_DAYS - 1)
    one_day = _dt.timedelta(days=1)
    windows = []
    start = since
    while start <= until:
        end = min(start + span, until)
        windows.append((start, end))
        start = end + one_day
    return windows


class _Pacer:
    """Spaces the starts of requests, so that no more than
    MAX_REQUESTS_PER_SECOND go out in any second."""

    def __init__(self, paced: bool = True) -> None:
        self.last: float | None = None
        self.paced = paced

    def wait(self) -> None:
        if not self.paced:
            return
        hooks = _package()
        if self.last is not None:
            delay = self.last + 1.0 / hooks.MAX_REQUESTS_PER_SECOND - hooks._clock()
            if delay > 0:
                hooks._sleep(delay)
        self.last = hooks._clock()


def _report_url(constant: str, path: str) -> str:
    # Read at each call: a stand-in that repoints the constants is followed.
    parts = urllib.parse.urlsplit(getattr(_package().urls, constant))
    return f"{parts.scheme}://{parts.netloc}{path}"


def _is_paced(url: str) -> bool:
    """Whether requests to url's host are paced: always, but to a simulated
    service on loopback that asked not to be (``_unpaced_hosts``)."""
    parts = urllib.parse.urlsplit(url)
    if parts.netloc not in _package()._unpaced_hosts:
        return True
    return parts.hostname not in ("127.0.0.1", "::1", "localhost")


def _window_text(window: tuple[_dt.date, _dt.date]) -> str:
    return f"{window[0].isoformat()} to {window[1].isoformat()}"


def _get(session: Any, url: str, params: dict[str, Any], what: str, window: str) -> Any:
    """GET through the client's session; the reply's JSON, or ConnectionError.

    The errors of requests name the URL, session id included, so none of
    their text is kept, and the error is raised outside the except clause,
    so that it carries no context either.
    """
    failure = None
    kind: type[ConnectionError] = ConnectionError
    try:
        response = session.get(url, params=params)
    except requests.Timeout:
        failure, kind = "did not answer in time", _errors.NoAnswer
    except requests.RequestException:
        failure = "could not be reached"
    if failure is not None:
        error = kind(
            f"DEGIRO {failure} for the {what} of {window}: no history is returned; try again later."
        )
        # The command tells a stalled request by its type; this names the window.
        error.request = f"the {what} of {window}"  # type: ignore[attr-defined]
        raise error
    status = response.status_code
    if status in (401, 403):
        raise _errors.SessionExpired(_SESSION_UNKNOWN)
    if status == 429:
        raise ConnectionError(
            f"DEGIRO refused too many requests (HTTP 429) at the {what} request of {window}: no "
            "history is returned; wait a few minutes before trying again."
        )
    if not 200 <= status < 300:
        raise ConnectionError(
            f"DEGIRO answered the {what} request of {window} with HTTP {status}: no history is "
            "returned; try again later."
        )
    body: Any = None
    try:
        body = response.json()
    except ValueError:
        failure = "not JSON"
    if failure is not None or body.__class__ is not dict:
        raise ConnectionError(
            f"DEGIRO's reply to the {what} request of {window} was not understood: no history is "
            "returned; try again later."
        )
    return body


def _refused(reply: dict[str, Any], what: str, window: str, session_id: Any) -> None:
    """A reply of errors instead of data (DEGIRO answers so with HTTP 200) is
    a refusal, never an empty window. DEGIRO's own words are kept, unless
    they hold the session id."""
    errors = reply.get("errors")
    if "data" in reply or not errors:
        return
    first = errors[0] if errors.__class__ is list else errors
    said = first.get("text") or first.get("message") if first.__class__ is dict else first
    detail = ""
    if isinstance(said, str) and said and not (
            isinstance(session_id, str) and session_id and session_id in said):
        detail = f" ({said[:200]})"
    raise ConnectionError(
        f"DEGIRO answered the {what} request of {window} with an error{detail}: no history is "
        "returned; try again later."
    )


def _inside(rows: list[Any], window: tuple[_dt.date, _dt.date], what: str) -> list[Any]:
    """The rows dated within the window asked for; a row of another period
    is left out, with a warning: a window never adds rows of another."""
    first, last = window[0].isoformat(), window[1].isoformat()
    outside = 0
    kept = rows
    for index, row in enumerate(rows):
        when = row.get("date") if row.__class__ is dict else None
        if when.__class__ is str and len(when) >= 10 and not first <= when[:10] <= last:
            if outside == 0:
                kept = rows[:index]
            outside += 1
        elif outside:
            kept.append(row)
    if outside:
        warnings.warn(
            f"DEGIRO's {what} reply for {_window_text(window)} held {outside} row"
            f"{'s' if outside > 1 else ''} dated outside it: left out", stacklevel=3)
    return kept


def _session_id(api: Any) -> Any:
    """The client's session id; the connector's own errors become ours."""
    failure = None
    try:
        return api.connection_storage.session_id
    except TimeoutError:
        failure = (
            "The DEGIRO session has expired (no request for 30 minutes): sign in again."
        )
    except ConnectionError:
        failure = (
            "Not signed in: sign in with trevani.broker.authenticate() before reading the history."
        )
    raise ConnectionError(failure)


def get_history(
    broker: Any,
    since: _dt.date | None = None,
    until: _dt.date | None = None,
    *,
    progress: Callable[[int, int], object] | None = None,
) -> History:
    """Read the trades and cash movements of a signed-in DEGIRO account.

    ``until`` defaults to today and ``since`` to ``DEFAULT_YEARS`` years
    before ``until`` (DEGIRO's client details do not say when the account
    was opened); both days are included. The range is read in consecutive
    windows of at most ``WINDOW_DAYS`` days: for each, DEGIRO's transactions
    and its account overview, sent one at a time through the broker's own
    client session, at most ``MAX_REQUESTS_PER_SECOND`` a second. Then the
    account information (for the base currency), the product data (one
    request per ``PRODUCTS_PER_REQUEST`` products) and the exchange list.
    ``progress(done, total)`` is called after each request; ``total`` counts
    the requests known so far (the product requests join it once the rows
    are in).

    Rows are de-duplicated by id (a row without an id, or with id 0, is
    kept as it is) and sorted by date, then id.

    Raises TypeError or ValueError, before any request, for a ``since`` or
    ``until`` that is not a date, is in the future, or a ``since`` after
    ``until``; ConnectionError when not signed in, when DEGIRO no longer
    knows the session, and when a request fails (naming the window): a
    partial history is never returned.
    """
    hooks = _package()
    today = hooks._today()
    if until is None:
        until = today
    else:
        until = _check_date("until", until)
    if since is not None:
        since = _check_date("since", since)
    for name, day in (("since", since), ("until", until)):
        if day is not None and day > today:
            raise ValueError(f"{name} ({day.isoformat()}) is in the future")
    if since is not None and since > until:
        raise ValueError(f"since ({since.isoformat()}) is after until ({until.isoformat()})")
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable as progress(done, total)")

    api = getattr(broker, "trading_api", None)
    if api is None:
        raise ConnectionError(
            "Not signed in: sign in with trevani.broker.authenticate() before reading the history."
        )
    session_id = _session_id(api)
    int_account = api.credentials.int_account
    if since is None:
        since = _years_before(until, hooks.DEFAULT_YEARS)
    windows = _windows(since, until)
    session = api.session_storage.session
    transactions_url = _report_url("TRANSACTIONS_HISTORY", TRANSACTIONS_PATH)
    overview_url = _report_url("ACCOUNT_OVERVIEW", ACCOUNT_OVERVIEW_PATH)
    pacer = _Pacer(_is_paced(transactions_url))

    done = 0
    total = 2 * len(windows) + 1

    def step() -> None:
        nonlocal done
        done += 1
        if progress is not None:
            progress(done, total)

    transactions: list[Any] = []
    movements: list[Any] = []
    for window in windows:
        shown = _window_text(window)
        params = {
            "fromDate": window[0].strftime("%d/%m/%Y"),
            "toDate": window[1].strftime("%d/%m/%Y"),
            "intAccount": int_account,
            "sessionId": session_id,
        }
        pacer.wait()
        reply = _get(
            session, transactions_url, {**params, "groupTransactionsByOrder": "false"},
            "transactions", shown,
        )
        _refused(reply, "transactions", shown, session_id)
        rows = reply.get("data", [])
        if rows.__class__ is not list:
            raise ConnectionError(
                f"DEGIRO's reply to the transactions request of {shown} carried no rows: no "
                "history is returned; try again later."
            )
        transactions.extend(_inside(rows, window, "transactions"))
        step()

        pacer.wait()
        reply = _get(session, overview_url, params, "account overview", shown)
        _refused(reply, "account overview", shown, session_id)
        data = reply.get("data", {})
        rows = data.get("cashMovements", []) if data.__class__ is dict else None
        if rows.__class__ is not list:
            raise ConnectionError(
                f"DEGIRO's reply to the account overview request of {shown} carried no rows: no "
                "history is returned; try again later."
            )
        movements.extend(_inside(rows, window, "account overview"))
        step()

    pacer.wait()
    account = api.get_account_info()
    if account is None:
        raise _portfolio._request_failed(api, "account information")
    data = account.get("data") if account.__class__ is dict else None
    base = data.get("baseCurrency") if data.__class__ is dict else None
    step()

    # The products of both, each once, in the order first seen.
    wanted: dict[int, None] = {}
    for rows in (transactions, movements):
        for row in rows:
            if row.__class__ is dict:
                product_id = row.get("productId")
                if product_id.__class__ is not int:
                    product_id = _row_id(product_id)
                if product_id:
                    wanted[product_id] = None
    ids = [product_id for product_id in wanted if product_id in _INT32]
    products: dict[Any, Any] = {}
    exchanges: Any = ()
    if ids:
        per = hooks.PRODUCTS_PER_REQUEST
        batches = [ids[i:i + per] for i in range(0, len(ids), per)]
        total += len(batches) + 1
        for batch in batches:
            request = hooks.ProductsInfo.Request()
            request.products.extend(batch)
            pacer.wait()
            info = api.get_products_info(request=request, raw=True)
            if info is None:
                raise _portfolio._request_failed(api, "product data")
            found = info.get("data") if info.__class__ is dict else None
            if found.__class__ is dict:
                products.update(found)
            step()
        pacer.wait()
        from trevani._current_paths import use_current_products_config_path
        use_current_products_config_path()
        config = api.get_products_config(raw=True)
        if config is None:
            raise _portfolio._request_failed(api, "products configuration")
        exchanges = (config.get("exchanges") if config.__class__ is dict else None) or ()
        step()

    catalogue = _Catalogue(products, exchanges)
    dates: dict[str, tuple[_dt.datetime | None, float]] = {}
    # The rows hold no reference cycles: the collector's passes over the
    # hundreds of thousands of objects they make would find nothing, and
    # took a tenth of a long history's time.
    collecting = gc.isenabled()
    gc.disable()
    try:
        trades = _trades(transactions, catalogue, dates)
        cash = _movements(movements, catalogue, dates)
    finally:
        if collecting:
            gc.enable()
    return History(base, since, until, trades, cash)


# ---------------------------------------------------------------- rows

# Rows are built in one pass each: de-duplicated by id (the first copy kept;
# rows without an id all kept), each date parsed once per text (a trade and
# its cash movements share theirs), each product's fields looked up once,
# then sorted by date and id.

_UTC = _dt.timezone.utc
_LAST = float("inf")
_NUMBERS = frozenset({int, float})
_NO_PRODUCT = (None, None, None, None, None, None)  # isin, symbol, yahoo, name, type, currency
_NO_LISTING = (None, None)  # suffix, country
_NO_DATE: tuple[_dt.datetime | None, float] = (None, _LAST)


def _parse_date(text: str) -> tuple[_dt.datetime | None, float]:
    """DEGIRO's timestamp and its sort key (seconds; a time without an offset
    counted as UTC); (None, inf) for a text that is not one."""
    try:
        day = _dt.datetime.fromisoformat(text)
    except ValueError:
        return _NO_DATE
    if day.tzinfo is None:
        return day, day.replace(tzinfo=_UTC).timestamp()
    return day, day.timestamp()


def _sorted(items: list[Any], keys: list[tuple[float, float]]) -> tuple[Any, ...]:
    """items by their keys (date, then id; rows without either last), stable."""
    order = sorted(range(len(items)), key=keys.__getitem__)
    return tuple([items[i] for i in order])


class _Catalogue:
    """The joined product records, and each product's fields, found once."""

    def __init__(self, products: dict[Any, Any], exchanges: Any) -> None:
        self.records: dict[int, dict[str, Any]] = {}
        for key, record in products.items():
            product_id = _row_id(key)
            if product_id is not None and record.__class__ is dict:
                self.records.setdefault(product_id, record)
        self.by_exchange = _portfolio._exchange_table(exchanges)
        self.suffix_of = _package().get_exchange_mic_to_suffix_dict().get
        self.listings: dict[Any, tuple[Any, Any]] = {}
        self.fields: dict[int | None, tuple[Any, ...]] = {None: _NO_PRODUCT}

    def of(self, product_id: int | None) -> tuple[Any, ...]:
        """isin, symbol, Yahoo symbol, name, product type, currency."""
        found = self.fields.get(product_id)
        if found is None:
            record = self.records.get(product_id)  # type: ignore[arg-type]
            if record is None:
                found = _NO_PRODUCT
            else:
                found = (
                    record.get("isin"), record.get("symbol"), self.yahoo(record),
                    record.get("name"), record.get("productType"), record.get("currency"),
                )
            self.fields[product_id] = found
        return found

    def yahoo(self, product: dict[str, Any]) -> str | None:
        symbol = product.get("symbol")
        if symbol is None:
            return None
        exchange_id = product.get("exchangeId")
        try:
            listing = self.listings.get(exchange_id)
        except TypeError:  # an unhashable exchangeId
            listing = None
            exchange_id = None
        if listing is None:
            try:
                exchange = self.by_exchange.get(int(exchange_id))  # type: ignore[arg-type]
            except (TypeError, ValueError, OverflowError):
                exchange = None
            if exchange is None:
                listing = _NO_LISTING
            else:
                mic = exchange.get("micCode")
                listing = (self.suffix_of(mic) if mic is not None else None, exchange.get("country"))
            if exchange_id is not None:
                self.listings[exchange_id] = listing
        return _portfolio._yahoo(symbol, product.get("isin"), listing[0], listing[1])


_SIDES = {"B": "BUY", "S": "SELL"}


def _differing(what: str, key: int) -> None:
    warnings.warn(
        f"DEGIRO gave the {what} {key} twice with different content: the first is kept",
        stacklevel=4)


def _not_a_number(what: str, key: int | None, when: _dt.datetime | None, value: Any) -> None:
    """A number field that is no finite number: the history would be wrong."""
    row = f"{what} {key}" if key is not None else f"a {what} without an id"
    day = f" of {when.isoformat()}" if when is not None else ""
    shown = repr(value) if isinstance(value, (int, float, str, bool)) else type(value).__name__
    raise ValueError(
        f"DEGIRO's {row}{day} gives {shown[:40]} where it gives a number: no history is returned."
    )


def _trades(
    rows: list[Any], catalogue: _Catalogue, dates: dict[str, tuple[_dt.datetime | None, float]]
) -> tuple[Trade, ...]:
    items: list[Trade] = []
    keys: list[tuple[float, float]] = []
    seen: dict[int, Any] = {}
    row_id = _row_id
    as_int = _int
    dates_get = dates.get
    parse = _parse_date
    no_date = _NO_DATE
    product_of = catalogue.of
    fields_get = catalogue.fields.get
    sides = _SIDES
    new = _new_trade
    last = _LAST
    for row in rows:
        if row.__class__ is not dict:
            continue
        get: Callable[[str], Any] = row.get
        key = get("id")
        if key.__class__ is not int or not key:
            key = row_id(key)
        if key is not None:
            if key in seen:
                if seen[key] != row:
                    _differing("transaction", key)
                continue
            seen[key] = row
        text = get("date")
        if text.__class__ is str:
            when = dates_get(text)
            if when is None:
                when = dates[text] = parse(text)
        else:
            when = no_date
        product_id = get("productId")
        if product_id.__class__ is not int or not product_id:
            product_id = row_id(product_id)
        product = fields_get(product_id)
        if product is None:
            product = product_of(product_id)
        isin, symbol, yahoo, name, product_type, currency = product
        quantity = get("quantity")
        price = get("price")
        fx_rate = get("fxRate")
        total = get("total")
        total_base = get("totalInBaseCurrency")
        fee = get("feeInBaseCurrency")
        autofx = get("autoFxFeeInBaseCurrency")
        with_fees = get("totalPlusAllFeesInBaseCurrency")
        plus_fee = get("totalPlusFeeInBaseCurrency")
        for value in (quantity, price, fx_rate, total, total_base, fee, autofx, with_fees, plus_fee):
            if value.__class__ is float:
                if value - value:
                    _not_a_number("transaction", key, when[0], value)
            elif value is not None and value.__class__ is not int:
                _not_a_number("transaction", key, when[0], value)
        venue = get("tradingVenue")
        side = get("buysell")
        items.append(new(
            key,
            when[0],
            product_id,
            sides.get(side) if side.__class__ is str else None,
            None if quantity is None else abs(quantity),
            price,
            venue if venue.__class__ is str else None,
            fx_rate,
            as_int(get("transactionTypeId")),
            isin,
            symbol,
            yahoo,
            name,
            product_type,
            currency,
            total,
            total_base,
            fee,
            autofx,
            with_fees,
            order_id if (order_id := get("orderId")).__class__ is str and order_id else None,
            plus_fee,
        ))
        keys.append((when[1], last if key is None else key))
    return _sorted(items, keys)


def _movements(
    rows: list[Any], catalogue: _Catalogue, dates: dict[str, tuple[_dt.datetime | None, float]]
) -> tuple[CashMovement, ...]:
    items: list[CashMovement] = []
    keys: list[tuple[float, float]] = []
    seen: dict[int, Any] = {}
    row_id = _row_id
    dates_get = dates.get
    parse = _parse_date
    no_date = _NO_DATE
    product_of = catalogue.of
    fields_get = catalogue.fields.get
    by_text = _kind_by_text
    kinds: dict[tuple[Any, bool, bool], Kind] = {}
    kinds_get = kinds.get
    cash_fund_types = _CASH_FUND_TYPES
    cash_sweep_types = _CASH_SWEEP_TYPES
    money_market, cash_sweep, fx = Kind.MONEY_MARKET, Kind.CASH_SWEEP, Kind.FX
    new = _new_movement
    last = _LAST
    for row in rows:
        if row.__class__ is not dict:
            continue
        get: Callable[[str], Any] = row.get
        key = get("id")
        if key.__class__ is not int or not key:
            key = row_id(key)
        if key is not None:
            if key in seen:
                if seen[key] != row:
                    _differing("cash movement", key)
                continue
            seen[key] = row
        text = get("date")
        if text.__class__ is str:
            when = dates_get(text)
            if when is None:
                when = dates[text] = parse(text)
        else:
            when = no_date
        text = get("valueDate")
        if text.__class__ is str:
            value_date = dates_get(text)
            if value_date is None:
                value_date = dates[text] = parse(text)
        else:
            value_date = no_date
        product_id = get("productId")
        if product_id.__class__ is not int or not product_id:
            product_id = row_id(product_id)
        product = fields_get(product_id)
        if product is None:
            product = product_of(product_id)
        order_id = get("orderId")
        if order_id.__class__ is not str or not order_id:
            order_id = None
        description = get("description")
        if description.__class__ is not str:
            description = None
        amount = get("change")
        balance = get("balance")
        if balance.__class__ is dict:
            balance = balance.get("total")
        currency = get("currency")
        movement_type = get("type")  # as _kind decides
        rate = get("exchangeRate")
        # Numbers or nothing: NaN, infinities and texts are refused (x - x is
        # 0.0 for a finite float, NaN otherwise).
        if amount is not None and (amount.__class__ is not float or amount - amount) and (
                amount.__class__ is not int):
            _not_a_number("cash movement", key, when[0], amount)
        if balance is not None and (balance.__class__ is not float or balance - balance) and (
                balance.__class__ is not int):
            _not_a_number("cash movement", key, when[0], balance)
        if rate is not None and (rate.__class__ is not float or rate - rate) and (
                rate.__class__ is not int):
            _not_a_number("cash movement", key, when[0], rate)
        if movement_type in cash_fund_types:
            kind = money_market
        elif movement_type in cash_sweep_types:
            kind = cash_sweep
        elif rate is not None:
            kind = fx
        else:
            # the same text, with or without a product and an order, is of one kind
            known = (description, product_id is None, order_id is None)
            found = kinds_get(known)
            if found is None:
                found = kinds[known] = by_text(description, product_id, order_id)
            kind = found
        items.append(new(
            key,
            when[0],
            value_date[0],
            amount,
            currency if currency.__class__ is str else None,
            balance,
            product_id,
            product[0],
            product[3],
            order_id,
            description,
            kind,
            rate,
            movement_type if movement_type.__class__ is str else None,
        ))
        keys.append((when[1], last if key is None else key))
    return _sorted(items, keys)
