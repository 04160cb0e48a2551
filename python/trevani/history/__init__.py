"""The history of a signed-in DEGIRO account: trades and cash movements.

``get_history(broker, since=None, until=None, progress=None)`` reads DEGIRO's
transactions and account overview, window by window, and returns a
``History``: every ``Trade`` joined with its product, and every
``CashMovement`` with its ``kind``. ``History.to_dict()`` gives the
JSON-ready form, dates as ISO 8601 text.

A field that DEGIRO leaves out is None.

The package's modules: ``model`` (Trade, CashMovement, History, Kind),
``api`` (the reading of DEGIRO's report endpoints), ``classifier`` (what a
movement is: its structure first, then its description, read against the
table in ``descriptions.tsv``) and ``balances`` (the movements against
DEGIRO's running balance). DEGIRO's own CSV exports are read by
``trevani.statements`` into the same History.

The clock, the sleep, today's date, the connector's ``urls`` module, its
``ProductsInfo`` message, the suffix table and the limits are globals of this
module, which the API reader looks up here at each use, so that tests rebind
them.
"""

from __future__ import annotations

import datetime as _dt
import time
from collections.abc import Callable

from degiro_connector.core.constants import urls  # type: ignore[import-untyped]
from degiro_connector.trading.models.trading_pb2 import (  # type: ignore[import-untyped]
    ProductsInfo,
)

from trevani.history.classifier import (
    DESCRIPTIONS,
    LANGUAGES,
    TEXT_KINDS,
    _build_index,
    _CASH_FUND_TYPES,
    _CASH_SWEEP_TYPES,
    _kind,
    _kind_by_text,
    classify,
    description_for,
    description_kind,
    descriptions,
    sweep_direction,
)
from trevani.history.model import (
    CashMovement,
    History,
    Kind,
    Trade,
    _filler,
    _iso,
    _new_movement,
    _new_trade,
)
from trevani.utils import get_exchange_mic_to_suffix_dict

__all__ = [
    "ACCOUNT_OVERVIEW_PATH",
    "DEFAULT_YEARS",
    "DESCRIPTIONS",
    "LANGUAGES",
    "MAX_REQUESTS_PER_SECOND",
    "PRODUCTS_PER_REQUEST",
    "TEXT_KINDS",
    "TRANSACTIONS_PATH",
    "WINDOW_DAYS",
    "CashMovement",
    "History",
    "Kind",
    "Trade",
    "classify",
    "description_for",
    "description_kind",
    "descriptions",
    "get_history",
    "sweep_direction",
]


# ---------------------------------------------------------------- what tests rebind

WINDOW_DAYS = 90  # the longest range of one request, both ends included
MAX_REQUESTS_PER_SECOND = 5  # faster gets accounts blocked
PRODUCTS_PER_REQUEST = 1000  # product ids per products-info request
DEFAULT_YEARS = 10  # since, when DEGIRO does not say when the account opened

# Hosts ("127.0.0.1:PORT") of simulated services running in this process
# that asked not to be paced (trevani.testing adds its own and takes it away
# when it stops). Only a loopback host is ever exempt: never DEGIRO's.
_unpaced_hosts: set[str] = set()

_clock: Callable[[], float] = time.monotonic
_sleep: Callable[[float], object] = time.sleep
_today: Callable[[], _dt.date] = _dt.date.today


from trevani.history.api import (  # noqa: E402  (its functions read the globals above)
    ACCOUNT_OVERVIEW_PATH,
    TRANSACTIONS_PATH,
    _Catalogue,
    _get,
    _is_paced,
    _movements,
    _Pacer,
    _report_url,
    _trades,
    _windows,
    get_history,
)
