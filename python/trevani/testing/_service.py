"""The simulated DEGIRO service: the SimulatedDegiro object, which holds
one account and its sessions, and the public way to run it, a context
manager that takes the account's data as plain Python values.

While a service runs (between ``start()`` and ``stop()``, or inside the
``with`` block) every URL the connector holds points at it, loopback is
exempt from proxies, and no connection from the process may leave loopback
(_connector.py). Services may run side by side, each with its own account,
port and records: the connector talks to the newest running one, and when
that stops, to the newest one left; the last stop puts everything back.
"""

from __future__ import annotations

import contextlib
import datetime
import secrets
import threading
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any

from trevani.testing._connector import attach, detach
from trevani.testing._endpoints._dated import DatedRows
from trevani.testing._endpoints.login import LOGIN_REFUSALS, totp_code
from trevani.testing._endpoints.quotecast import FeedSession
from trevani.testing._favourites import FavouriteLists
from trevani.testing._history import SampleHistory, phrasebook, sample_history
from trevani.testing._ledger import CashMovementRow, TransactionRow
from trevani.testing._messages import ReceivedRequest
from trevani.testing._orders import OrderBook, execute
from trevani.testing._portfolio import (
    Portfolio,
    cash_position,
    product_position,
    sample_exchanges,
    sample_portfolio,
)
from trevani.testing._routes import ENDPOINTS
from trevani.testing._server import Server

__all__ = ["SimulatedDegiro", "make_portfolio", "simulated_degiro"]


class SimulatedDegiro:
    """DEGIRO's trading endpoints for one account, on 127.0.0.1.

    username, password: the only credentials that sign in.
    int_account: the account number, reported by the client details and
        required on account requests.
    portfolio: a Portfolio (default: sample_portfolio()).

    Every sign-in opens a new session; every request but the sign-in must
    carry an open session id ("sessionId" query value, and the
    "jsessionid" path parameter where the connector sends one) or is
    answered 401. Account requests (update, product info, products
    configuration) must carry this account's number ("intAccount", and
    the path of the update) or are answered 403. Sign-out closes the
    session. Unknown paths get 404, wrong methods 405, unreadable bodies
    400; an internal failure gets 500, never silence.

    Two-factor accounts and DEGIRO's refusals, keyword-only:

    totp_secret: the account needs an authenticator code. A plain sign-in
        is answered with status 6; "login_totp" (LOGIN + "/totp") signs in
        with the code of the current 30-second window or of a neighbour,
        compared as six characters.
    in_app: the account needs a confirmation in the DEGIRO app. A plain
        sign-in is answered with status 12 and an "inAppToken"; each
        "login_in_app" poll (LOGIN + "/in-app") with that token is answered
        with status 3 while in_app_pending_polls polls remain, then with a
        session. in_app_pending_polls None: the app never confirms.
    login_refusal: one of LOGIN_REFUSALS: "blocked" (status 4), "sms"
        (status 7, after a right password), "captcha", "maintenance" (HTTP
        405), "too_many_requests" (HTTP 429).
    stalled: endpoint names whose requests are accepted and never
        answered, until the service stops.
    market_closed: True, or the exchange ids (ints, as the products
        configuration lists them) whose market is closed: market and
        stop-loss orders for their products are refused as DEGIRO refuses
        them outside trading hours.

    The account trades as DEGIRO's does: ``orders`` holds the checked,
    open and past orders (an OrderBook); ``fill(order_id, price=None)``
    executes an open order into the portfolio, ``transactions`` and
    ``cash_movements`` (DEGIRO's rows, oldest first); ``favourites`` holds
    the lists of favourite products. ``clock`` gives the time the service
    stamps on orders and transactions (default: now, local time).
    language: the account's language (one of trevani.history.LANGUAGES):
        the cash movements of fills are described in it, with DEGIRO's real
        texts (trevani/testing/real_texts.tsv; None: DEGIRO's English texts).
    sample_history: the SampleHistory the ledger was filled from, with the
        kind each sample movement was written as, or None.
    paced: False exempts this service from trevani.history's pacing of
        requests while it runs (the service is on loopback, never DEGIRO).

    expire_sessions() forgets every open session, as DEGIRO does after a
    while: requests carrying one are then answered 401. Passwords, codes
    and session ids are redacted in ``received``.

    The price feed and the charts take the account's user_token (the
    client details' "id"); the feed opens sessions of its own.
    """

    def __init__(
        self,
        username: str,
        password: str,
        int_account: int,
        portfolio: Portfolio | None = None,
        *,
        totp_secret: str | None = None,
        in_app: bool = False,
        in_app_pending_polls: int | None = 2,
        login_refusal: str | None = None,
        stalled: Iterable[str] = (),
        market_closed: bool | Iterable[int] = False,
        language: str | None = None,
        paced: bool = True,
    ) -> None:
        self.username = username
        self._password = password
        self.int_account = int_account
        self.portfolio = portfolio if portfolio is not None else sample_portfolio()
        self.received: list[ReceivedRequest] = []
        self.overrides: dict[str, tuple[int, Any]] = {}
        self._sessions: set[str] = set()
        self._quote_sessions: dict[str, FeedSession] = {}
        self._session_labels: dict[str, str] = {}
        self._lock = threading.Lock()
        self._server: Server | None = None
        self._thread: threading.Thread | None = None
        if login_refusal is not None and login_refusal not in LOGIN_REFUSALS:
            raise ValueError(f"unknown login refusal: {login_refusal}")
        unknown = [name for name in stalled if name not in ENDPOINTS]
        if unknown:
            raise ValueError(f"unknown endpoint: {unknown[0]}")
        if totp_secret is not None:
            totp_code(totp_secret, 0)  # a secret that is not base32 fails here
        self._totp_secret = totp_secret
        self.in_app = in_app
        self.in_app_pending_polls = in_app_pending_polls
        self.login_refusal = login_refusal
        self.stalled = frozenset(stalled)
        self._in_app_tokens: dict[str, int | None] = {}
        self._stopping = threading.Event()
        self.market_closed: bool | frozenset[int] = (
            market_closed if isinstance(market_closed, bool) else frozenset(market_closed)
        )
        self.orders = OrderBook()
        self.transactions: list[TransactionRow] = []
        self.cash_movements: list[CashMovementRow] = []
        self.favourites = FavouriteLists()
        self.clock: Callable[[], datetime.datetime] = _local_now
        if language is not None:
            phrasebook(language)  # an unknown language fails here
        self.language = language
        self.sample_history: SampleHistory | None = None
        # The ledger's rows by date, so that a window reads its own rows only.
        self.dated_rows = {"transactions": DatedRows(), "cash_movements": DatedRows()}
        self.paced = paced

    def __repr__(self) -> str:
        state = "running at " + self.base_url if self._server else "stopped"
        return f"<SimulatedDegiro {self.username!r} {self.int_account} {state}>"

    # -- life cycle --------------------------------------------------------

    @property
    def port(self) -> int:
        if self._server is None:
            raise AttributeError("port: the service is not running")
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def user_token(self) -> int:
        """The account's user token for the price feed and the charts: the
        client details' "id" (the account number here)."""
        return self.int_account

    def start(self) -> SimulatedDegiro:
        """Serve on an ephemeral loopback port, point the connector here and
        seal the process (no connection leaves loopback until the last
        running service stops)."""
        if self._server is not None:
            raise RuntimeError("service already started")
        server = Server(self)
        self._stopping.clear()
        self._server = server
        self._thread = threading.Thread(target=server.serve, name="simulated-degiro", daemon=True)
        self._thread.start()
        attach(self.base_url)
        if not self.paced:
            _history_module()._unpaced_hosts.add(self.base_url.partition("//")[2])
        return self

    def stop(self) -> None:
        """Stop serving: every connection and thread of the service ends
        before this returns; the connector goes to the newest service still
        running, or back to DEGIRO's URLs and proxy setup."""
        if self._server is None or self._thread is None:
            return
        detach(self.base_url)
        _history_module()._unpaced_hosts.discard(self.base_url.partition("//")[2])
        self._stopping.set()  # stalled requests end, unanswered
        self._server.stop(self._thread)
        self._server = self._thread = None

    def __enter__(self) -> SimulatedDegiro:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    # -- helpers for callers -----------------------------------------------

    def credentials(self, with_int_account: bool = True) -> dict[str, Any]:
        """The keyword arguments that sign in to this account."""
        result: dict[str, Any] = {"username": self.username, "password": self._password}
        if with_int_account:
            result["int_account"] = self.int_account
        return result

    @property
    def open_sessions(self) -> frozenset[str]:
        """Session ids handed out and not yet signed out."""
        with self._lock:
            return frozenset(self._sessions)

    def expire_sessions(self) -> None:
        """Forget every open session (price-feed sessions too), as DEGIRO
        does once a session expires."""
        with self._lock:
            self._sessions.clear()
            self._quote_sessions.clear()

    def session_label(self, session_id: str) -> str:
        """How session_id shows in ``received``: "<session N>" for the Nth
        session this service handed out (trading or price feed), else
        "<redacted>"."""
        with self._lock:
            return self._session_labels.get(session_id, "<redacted>")

    def endpoints(self) -> list[str | None]:
        """Endpoint names of the requests received so far, in order."""
        with self._lock:
            return [request.endpoint for request in self.received]

    def override(self, path_or_endpoint: str, status: int, body: Any = None) -> None:
        """Answer every later request to an endpoint or a path with status and body.

        An endpoint name (see ENDPOINTS): the session and account checks
        still come first. A path (starting with "/", without query): every
        request to it, with any method, gets this reply before any check,
        whether or not the service offers the path; a path ending in "/"
        covers every path under it. body is sent as JSON (None: an empty
        body), bytes as they are. A later override of the same name
        replaces the earlier one; clear_overrides() ends them all.
        """
        if not path_or_endpoint.startswith("/") and path_or_endpoint not in ENDPOINTS:
            raise ValueError(
                f"unknown endpoint: {path_or_endpoint} (give an endpoint name or a path"
                " starting with '/')"
            )
        with self._lock:
            self.overrides[path_or_endpoint] = (status, body)

    def clear_overrides(self) -> None:
        """Answer every endpoint and path as the service does again."""
        with self._lock:
            self.overrides.clear()

    def _path_override(self, path: str) -> tuple[int, Any] | None:
        with self._lock:
            if not self.overrides:
                return None
            forced = self.overrides.get(path)
            if forced is None:
                under = [key for key in self.overrides
                         if key.endswith("/") and key.startswith("/") and path.startswith(key)]
                if under:
                    forced = self.overrides[max(under, key=len)]
            return forced

    def fill(self, order_id: str, price: float | None = None) -> TransactionRow:
        """Execute the open order order_id, whole, as the exchange would.

        price: the price per unit in the product's currency (default: the
        order's limit price, or the product's last price for market and
        stop-loss orders). The product's portfolio row (added if the
        account did not hold it), the cash row in the base currency (at
        the partner bank where the account has one) and its totals change;
        the order leaves ``get_update`` ORDERS; a transaction row and the
        cash movements of the trade, the order's fee and, for a product in
        another currency, the AutoFX conversion (its base leg carrying the
        AutoFX fee) are appended. Returns the transaction row. An order id that is not
        open is a KeyError.
        """
        with self._lock:
            order = self.orders.open.get(order_id)
            if order is None:
                raise KeyError(f"no open order {order_id!r}")
            now = self.clock()
            texts = None if self.language is None else phrasebook(self.language)
            transaction = execute(
                self.portfolio, order, price, now, self.transactions, self.cash_movements, texts
            )
            del self.orders.open[order_id]
            order.status = "EXECUTED"
            order.traded = order.request.size
            order.last = now
            self.orders.done.append(order)
            for row in self.orders.history:
                if row["orderId"] == order_id:
                    row["isActive"] = False
                    row["totalTradedSize"] = order.traded
        return transaction

    def _market_is_closed(self, exchange_id: str) -> bool:
        if isinstance(self.market_closed, bool):
            return self.market_closed
        return exchange_id.isdigit() and int(exchange_id) in self.market_closed

    # -- the account's state, for the handlers --------------------------------

    def _record(self, request: ReceivedRequest) -> None:
        with self._lock:
            self.received.append(request)

    def _password_matches(self, password: str) -> bool:
        return secrets.compare_digest(password, str(self._password))

    def _open_session(self) -> str:
        session_id = secrets.token_hex(16).upper() + ".prod_b_112_1"
        with self._lock:
            self._sessions.add(session_id)
            self._label(session_id)
        return session_id

    def _label(self, session_id: str) -> None:
        self._session_labels[session_id] = f"<session {len(self._session_labels) + 1}>"

    def _secret_texts(self) -> list[tuple[str, str]]:
        """(text, what shows instead) for every secret the service knows."""
        with self._lock:
            known = list(self._session_labels.items())
        password = str(self._password)
        if len(password) >= 4:
            known.append((password, "<redacted>"))
        return known

    def _open_quote_session(self, session_id: str, feed: FeedSession) -> None:
        with self._lock:
            self._quote_sessions[session_id] = feed
            self._label(session_id)

    def _quote_session(self, session_id: str) -> FeedSession | None:
        with self._lock:
            return self._quote_sessions.get(session_id)

    def _quote_session_is_open(self, session_id: str) -> bool:
        return self._quote_session(session_id) is not None

    def _session_is_open(self, session_id: str) -> bool:
        with self._lock:
            return session_id in self._sessions

    def _close_session(self, session_id: str) -> None:
        with self._lock:
            self._sessions.discard(session_id)


def _history_module() -> Any:
    from trevani import history

    return history


def _local_now() -> datetime.datetime:
    return datetime.datetime.now().astimezone().replace(microsecond=0)


DEFAULT_USERNAME = "jdoe"
DEFAULT_INT_ACCOUNT = 31041987


def _products_by_id(products: Mapping[Any, Any] | Iterable[Any]) -> dict[str, dict[str, Any]]:
    if isinstance(products, Mapping):
        return {str(pid): dict(record) for pid, record in products.items()}
    result = {}
    for record in products:
        if "id" not in record:
            raise ValueError("a product record given as a list item needs an 'id'")
        result[str(record["id"])] = dict(record)
    return result


def _position(row: Mapping[str, Any], products: Mapping[str, Mapping[str, Any]]) -> dict[str, Any]:
    """A portfolio row with every attribute DEGIRO sends filled in where missing.

    A product row's value is size x price in the product's currency,
    converted to the base currency (euros); a cash row (a letter id such as
    "EUR" or "FLATEX_USD") is worth its size in its currency, converted.
    """
    if "id" not in row or "size" not in row:
        raise ValueError("a position needs at least an 'id' and a 'size'")
    pid = str(row["id"])
    size = row["size"]
    if pid.isdigit():
        product = products.get(pid, {})
        price = row.get("price")
        if price is None:
            price = product.get("closePrice", 1)
        currency = str(product.get("currency", "EUR"))
        position = product_position(pid, size, price, currency, sample_history=False)
    else:
        position = cash_position(pid, size)
    position.update(row)
    position["id"] = pid
    # None: an attribute DEGIRO leaves out of this row.
    return {name: value for name, value in position.items() if value is not None}


def make_portfolio(
    positions: Iterable[Mapping[str, Any]] | None = None,
    products: Mapping[Any, Any] | Iterable[Any] | None = None,
    exchanges: Iterable[Mapping[str, Any]] | None = None,
) -> Portfolio:
    """A Portfolio built from plain data; what is left out comes from the sample.

    positions: portfolio rows as DEGIRO lists them; each needs "id" (the
        product id, or a letter id for cash such as "EUR" or "FLATEX_EUR")
        and "size". DEGIRO's other attributes are filled in when absent:
        "positionType", "price" (the product's "closePrice", else 1),
        "value" (size times price, converted from the product's currency to
        euros), "plBase", "todayPlBase", "breakEvenPrice", "averageFxRate",
        the realised profits and "portfolioValueCorrection"; an attribute
        given as None is left out of the row. A position of value 0 is
        closed. A currency the service has no rate for is a
        ValueError.
    products: product records (DEGIRO's product-info fields: "id", "isin",
        "symbol", "name", "currency", "exchangeId", ...), as a list or as a
        mapping from product id to record. Sent as given.
    exchanges: exchange records ("id" an int, "name", "city", "country",
        "micCode", ...). Sent as given.
    """
    sample = sample_portfolio()
    product_map = sample.products if products is None else _products_by_id(products)
    if positions is None:
        rows = sample.positions
    else:
        rows = [_position(row, product_map) for row in positions]
    exchange_list = sample_exchanges() if exchanges is None else [dict(e) for e in exchanges]
    return Portfolio(rows, product_map, exchange_list)


@contextlib.contextmanager
def simulated_degiro(
    *,
    positions: Iterable[Mapping[str, Any]] | None = None,
    products: Mapping[Any, Any] | Iterable[Any] | None = None,
    exchanges: Iterable[Mapping[str, Any]] | None = None,
    portfolio: Portfolio | None = None,
    username: str = DEFAULT_USERNAME,
    password: str | None = None,
    int_account: int = DEFAULT_INT_ACCOUNT,
    totp_secret: str | None = None,
    in_app: bool = False,
    in_app_pending_polls: int | None = 2,
    login_refusal: str | None = None,
    stalled: Iterable[str] = (),
    market_closed: bool | Iterable[int] = False,
    language: str | None = None,
    history_years: int | None = None,
    transactions: Iterable[Mapping[str, Any]] | None = None,
    cash_movements: Iterable[Mapping[str, Any]] | None = None,
    paced: bool = True,
) -> Iterator[SimulatedDegiro]:
    """Run a simulated DEGIRO service on 127.0.0.1 for the length of a block.

    Inside the block, degiro_connector's URL constants point at the service
    (so trevani.broker.authenticate signs in to it) and loopback bypasses
    any proxy; both are restored when the block ends, also when it raises.

    The service holds one account: username, a password (random unless
    given) and int_account. Its holdings are the sample portfolio, or
    the positions, products and exchanges given as plain data (see
    make_portfolio), or a ready Portfolio.

    The account can ask for a second factor or be refused, as DEGIRO does:

    totp_secret: a base32 secret; the account needs the authenticator code
        of the current 30-second window (sign in with totp_secret= or
        one_time_password=).
    in_app: the account needs a confirmation in the DEGIRO app, which
        comes after in_app_pending_polls questions (None: never).
    login_refusal: "blocked", "sms", "captcha", "maintenance" or
        "too_many_requests": every sign-in is refused so.
    stalled: endpoint names (see ENDPOINTS) whose requests are accepted and
        never answered, to test timeouts.
    market_closed: True, or exchange ids whose market is closed: market and
        stop-loss orders there are refused.

    The account's history (the transactions and the account overview):

    history_years: a sample history of that many years up to today that
        explains the holdings: each product row's size is what its trades
        sum to, each currency's cash what its movements sum to (see
        trevani/testing/_history.py). None (the default): no sample history.
    language: the account's language, one of trevani.history.LANGUAGES
        (default English): every description, of the sample and of fills,
        is one of DEGIRO's real texts (trevani/testing/real_texts.tsv) in
        that language, or in English where it has none of the kind, as
        DEGIRO writes them. The account statement and the transactions list
        are served as DEGIRO's CSV exports (_endpoints/statements.py).
    transactions, cash_movements: rows as DEGIRO lists them (the
        TransactionRow and CashMovementRow fields of trevani/testing/
        _ledger.py), oldest first; given, they are the ledger's rows of
        that kind, and the sample's are not used.
    paced: False exempts the service from trevani.history's limit of
        requests a second (the command's --simulated runs so).

    Yields the running SimulatedDegiro: credentials() gives the sign-in
    keyword arguments, base_url the address, received every request seen,
    expire_sessions() forgets the open sessions, fill(order_id) executes
    an order placed through the connector.
    """
    if portfolio is not None and not (positions is None and products is None and exchanges is None):
        raise TypeError("pass either portfolio or positions/products/exchanges, not both")
    if portfolio is None:
        portfolio = make_portfolio(positions, products, exchanges)
    if password is None:
        password = secrets.token_urlsafe(16)
    sample = None
    if history_years is not None:
        sample = sample_history(portfolio, language=language or "en", years=history_years,
                                today=datetime.date.today())
    service = SimulatedDegiro(
        username,
        password,
        int_account,
        portfolio,
        totp_secret=totp_secret,
        in_app=in_app,
        in_app_pending_polls=in_app_pending_polls,
        login_refusal=login_refusal,
        stalled=tuple(stalled),
        market_closed=market_closed,
        language=language,
        paced=paced,
    )
    service.sample_history = sample
    if sample is not None:
        service.transactions = list(sample.transactions)
        service.cash_movements = list(sample.cash_movements)
    if transactions is not None:
        service.transactions = [dict(row) for row in transactions]  # type: ignore[misc]
    if cash_movements is not None:
        service.cash_movements = [dict(row) for row in cash_movements]  # type: ignore[misc]
    service.start()
    try:
        yield service
    finally:
        service.stop()
