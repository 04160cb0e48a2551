"""Plain-Python twin of trevani.orlamo: the DEGIRO broker on degiro_connector."""

import importlib
import json
import sys

import degiro_connector.core.helpers.pb_handler as pb_handler
from degiro_connector.trading.api import API as DegiroAPI
from degiro_connector.trading.models.trading_pb2 import Credentials, ProductsInfo, Update
from twin.vintrel import BrokerBase
from trevani.utils import get_exchange_mic_to_suffix_dict


def _is_connector_client(client):
    """Whether client is an instance of the connector's own trading API class
    (recording doubles are not): those get a default request timeout."""
    module = sys.modules.get("degiro_connector.trading.api")
    api = getattr(module, "API", None) if module is not None else None
    return isinstance(api, type) and issubclass(type(client), api)


def _signin():
    return importlib.import_module("trevani._signin")


def _item(mapping, key):
    """(True, mapping[key]), or (False, None) when the key is missing."""
    try:
        return True, mapping[key]
    except KeyError:
        return False, None


def _find_exchange_index(holding, holdings_info, exchanges_info):
    """The position of the first exchange whose "id" equals the product's
    "exchangeId" (read and converted anew for each exchange), or None; a
    product without "exchangeId" stops the walk at the first exchange."""
    for index, exchange in enumerate(exchanges_info):
        exchange_id = exchange["id"]
        found, product_exchange = _item(holdings_info[holding["internal_id"]], "exchangeId")
        if not found:
            return None
        if exchange_id == int(product_exchange):
            return index
    return None


class BrokerDeGiro(BrokerBase):
    def __init__(self):
        self.int_account = None
        self.trading_api = None

    def _create_and_connect_api(self, username, password):
        credentials = Credentials(username=username, password=password,
                                  int_account=self.int_account)
        trading_api = DegiroAPI(credentials)
        real_client = _is_connector_client(trading_api)
        if real_client:
            _signin().prepare_client(trading_api)
        try:
            trading_api.connect()
        except ConnectionError as e:
            if real_client:
                advice = _signin().refusal_advice(trading_api)
                if advice is not None:
                    raise ConnectionError(f"Failed to authenticate with Degiro API: {e} {advice}")
            raise ConnectionError(f"Failed to authenticate with Degiro API: {e}")
        return trading_api

    def authenticate_with_username_password(self, **kwargs) -> "None":
        username = kwargs.get("username")
        password = kwargs.get("password")
        self.int_account = kwargs.get("int_account")
        if not username or not password:
            raise ValueError("Both 'username' and 'password' must be provided.")
        trading_api = self._create_and_connect_api(username, password)
        if not self.int_account:
            client_details_table = trading_api.get_client_details()
            self.int_account = client_details_table["data"]["intAccount"]
            trading_api.logout()
            trading_api = self._create_and_connect_api(username, password)
        self.trading_api = trading_api

    def authenticate_with_email_password(self, **kwargs):
        raise NotImplementedError("DEGIRO does not support authentication with email and password.")

    def authenticate_with_token(self, **kwargs):
        raise NotImplementedError("DEGIRO does not support authentication with tokens.")

    def logout_with_username_password(self, **kwargs):
        self.trading_api.logout()

    def get_current_stock_holdings(self):
        request_list = Update.RequestList()
        request_list.values.extend(
            [Update.Request(option=Update.Option.PORTFOLIO, last_updated=0)])
        update = self.trading_api.get_update(request_list=request_list)
        update_dict = pb_handler.message_to_dict(message=update)
        all_holdings = update_dict["portfolio"]["values"]
        return json.dumps(self._aggregated_active_holdings(all_holdings))

    def _aggregated_active_holdings(self, all_holdings):
        active_holdings = []
        active_holding_ids = []
        for holding in all_holdings:
            if holding["value"] == 0.0:
                continue
            if not self._can_cast_to_int(holding["id"]):
                continue
            active_holdings.append(self._create_new_active_holding(holding["id"], holding["size"]))
            active_holding_ids.append(int(holding["id"]))
        active_holdings_info = self._get_stock_info(active_holding_ids)["data"]
        importlib.import_module("trevani._current_paths").use_current_products_config_path()
        exchange_info = self.trading_api.get_products_config(raw=True)["exchanges"]
        return self._map_holdings_with_info(active_holdings, active_holdings_info, exchange_info)

    def _create_new_active_holding(self, id, size):
        return {"internal_id": id, "isin": None, "ticker": None, "ticker_suffix": None,
                "company": None, "exchange_id": None, "exchange_name": None,
                "exchange_city": None, "exchange_country": None, "currency": None,
                "quantity": size}

    def _get_stock_info(self, ids):
        request = ProductsInfo.Request()
        request.products.extend(ids)
        return self.trading_api.get_products_info(request=request, raw=True)

    def _map_holdings_with_info(self, holdings, holdings_info, exchanges_info):
        # Warrants and leveraged products may come without "symbol", some
        # exchanges without "micCode": a missing field reads as None.
        exchange_mic_to_suffix_dict = get_exchange_mic_to_suffix_dict()
        for holding in holdings:
            holding_info = holdings_info[holding["internal_id"]]
            exchange_index = _find_exchange_index(holding, holdings_info, exchanges_info)
            update = holding.update
            isin = _item(holding_info, "isin")[1]
            ticker = _item(holding_info, "symbol")[1]
            company = _item(holding_info, "name")[1]
            exchange_id = _item(holding_info, "exchangeId")[1]
            exchange_name = exchange_city = exchange_country = None
            if exchange_index is not None:
                exchange_name = _item(exchanges_info[exchange_index], "name")[1]
                exchange_city = _item(exchanges_info[exchange_index], "city")[1]
                exchange_country = _item(exchanges_info[exchange_index], "country")[1]
            currency = _item(holding_info, "currency")[1]
            has_symbol, symbol = _item(holding_info, "symbol")
            if not has_symbol:
                ticker_suffix = None
            elif exchange_index is None:
                ticker_suffix = symbol
            else:
                has_mic, mic = _item(exchanges_info[exchange_index], "micCode")
                if not has_mic:
                    ticker_suffix = symbol
                else:
                    get_ticker_with_suffix = self._get_ticker_with_suffix
                    country = _item(exchanges_info[exchange_index], "country")[1]
                    ticker_suffix = get_ticker_with_suffix(symbol, mic, country,
                                                           exchange_mic_to_suffix_dict)
            update({
                "isin": isin,
                "ticker": ticker,
                "company": company,
                "exchange_id": exchange_id,
                "exchange_name": exchange_name,
                "exchange_city": exchange_city,
                "exchange_country": exchange_country,
                "currency": currency,
                "ticker_suffix": ticker_suffix,
                "internal_id": int(holding["internal_id"]),
            })
        return holdings

    def _get_ticker_with_suffix(self, ticker_name, exchange_mic, exchange_country,
                                exchange_mic_to_suffix_dict):
        suffix = exchange_mic_to_suffix_dict.get(exchange_mic)
        if not suffix or exchange_country == "US":
            return ticker_name
        return f"{ticker_name}.{suffix}"

    def _can_cast_to_int(self, value):
        try:
            int(value)
            return True
        except ValueError:
            return False
