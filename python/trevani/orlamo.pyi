from collections.abc import Callable, Iterable, Mapping
from typing import Any, TypedDict, Unpack

from trevani.vintrel import BrokerBase

# doctest's per-module test table, always empty.
__test__: dict[str, object]

# A holding record: "internal_id", "isin", "ticker", "ticker_suffix",
# "company", "exchange_id", "exchange_name", "exchange_city",
# "exchange_country", "currency", "quantity", in this order.
_Holding = dict[str, Any]

# The sign-in keywords of BrokerDeGiro.authenticate_with_username_password,
# all optional. Any of the last six, when not None, makes the sign-in happen
# once: with an authenticator code, a confirmation in the DEGIRO app or a
# saved session, each request bounded by timeout.
class _DegiroSignIn(TypedDict, total=False):
    username: str | None
    password: str | None
    int_account: int | None
    # The base32 secret of the account's authenticator app.
    totp_secret: str | None
    # A six-digit code the user typed: text as given, an int zero-padded.
    one_time_password: str | int | None
    # Called once, without arguments, when DEGIRO waits for a confirmation in its app.
    in_app_confirmation: Callable[[], object] | None
    # Seconds to wait for that confirmation (120 when not given).
    in_app_timeout: float | None
    # Seconds for each HTTP request (connect and read; 30 when not given).
    timeout: float | None
    # A session id saved from an earlier sign-in: no login request is sent.
    session_id: str | None

class BrokerDeGiro(BrokerBase):
    # DEGIRO's account number, None until known.
    int_account: Any
    # The connected degiro_connector trading API object, None until signed in.
    trading_api: Any
    def __init__(self) -> None: ...
    def _create_and_connect_api(self, username: Any, password: Any) -> Any: ...
    # Narrower than the base class's **kwargs: Any on purpose: a checked
    # caller learns the DEGIRO keywords and their types.
    def authenticate_with_username_password(  # type: ignore[override]
        self, **kwargs: Unpack[_DegiroSignIn]
    ) -> None: ...
    def authenticate_with_email_password(self, **kwargs: Any) -> None: ...
    def authenticate_with_token(self, **kwargs: Any) -> None: ...
    def logout_with_username_password(self, **kwargs: Any) -> None: ...
    def get_current_stock_holdings(self) -> str: ...
    def _aggregated_active_holdings(self, all_holdings: Iterable[Any]) -> list[_Holding]: ...
    def _create_new_active_holding(self, id: Any, size: Any) -> _Holding: ...
    def _get_stock_info(self, ids: list[int]) -> Any: ...
    def _map_holdings_with_info(
        self, holdings: list[_Holding], holdings_info: Any, exchanges_info: Any
    ) -> list[_Holding]: ...
    def _get_ticker_with_suffix(
        self,
        ticker_name: str,
        exchange_mic: Any,
        exchange_country: Any,
        exchange_mic_to_suffix_dict: Mapping[str, str],
    ) -> str: ...
    def _can_cast_to_int(self, value: object) -> bool: ...
