// trevani.orlamo: the DEGIRO broker, on the degiro_connector client package.
//
//     import json
//     import degiro_connector.core.helpers.pb_handler as pb_handler
//     from degiro_connector.trading.api import API as DegiroAPI
//     from degiro_connector.trading.models.trading_pb2 import Credentials, ProductsInfo, Update
//     from trevani.vintrel import BrokerBase
//     from trevani.utils import get_exchange_mic_to_suffix_dict
//
//     class BrokerDeGiro(BrokerBase):
//         def __init__(self): ...
//         def _create_and_connect_api(self, username, password): ...
//         def authenticate_with_username_password(self, **kwargs) -> "None": ...
//         def authenticate_with_email_password(self, **kwargs): ...
//         def authenticate_with_token(self, **kwargs): ...
//         def logout_with_username_password(self, **kwargs): ...
//         def get_current_stock_holdings(self): ...
//         def _aggregated_active_holdings(self, all_holdings): ...
//         def _create_new_active_holding(self, id, size): ...
//         def _get_stock_info(self, ids): ...
//         def _map_holdings_with_info(self, holdings, holdings_info, exchanges_info): ...
//         def _get_ticker_with_suffix(self, ticker_name, exchange_mic, exchange_country,
//                                     exchange_mic_to_suffix_dict): ...
//         def _can_cast_to_int(self, value): ...
//
// Each method below carries the Python it stands for.
#include "frame/frame.h"

using namespace frame;

namespace {

Builtin b_ValueError{"ValueError"};
Builtin b_NotImplementedError{"NotImplementedError"};

Float zero_float{0.0};
Int zero{0};

// Module body names.
Name n_json{"json"};
Name n_pb_handler_module{"degiro_connector.core.helpers.pb_handler"};
Name n_pb_handler{"pb_handler"};
Name n_trading_api_module{"degiro_connector.trading.api"};
Names api_names{"API"};
Names api_aliases{"DegiroAPI"};
Name n_trading_pb2{"degiro_connector.trading.models.trading_pb2"};
Names message_names{"Credentials", "ProductsInfo", "Update"};
Name n_vintrel{"trevani.vintrel"};
Names vintrel_names{"BrokerBase"};
Name n_utils{"trevani.utils"};
Names utils_names{"get_exchange_mic_to_suffix_dict"};
Name n_BrokerDeGiro{"BrokerDeGiro"};
Name n_BrokerBase{"BrokerBase"};

// Globals looked up at each use.
Name n_DegiroAPI{"DegiroAPI"};
Name n_Credentials{"Credentials"};
Name n_ConnectionError{"ConnectionError"};
Name n_ProductsInfo{"ProductsInfo"};
Name n_Update{"Update"};
Name n_get_exchange_mic_to_suffix_dict{"get_exchange_mic_to_suffix_dict"};

// Attributes and methods.
Name n_int_account{"int_account"};
Name n_trading_api{"trading_api"};
Name n_create_and_connect_api{"_create_and_connect_api"};
Name n_connect{"connect"};
Name n_get_client_details{"get_client_details"};
Name n_logout{"logout"};
Name n_get{"get"};
Name n_RequestList{"RequestList"};
Name n_Request{"Request"};
Name n_Option{"Option"};
Name n_PORTFOLIO{"PORTFOLIO"};
Name n_values{"values"};
Name n_extend{"extend"};
Name n_products{"products"};
Name n_get_update{"get_update"};
Name n_message_to_dict{"message_to_dict"};
Name n_dumps{"dumps"};
Name n_aggregated_active_holdings{"_aggregated_active_holdings"};
Name n_can_cast_to_int{"_can_cast_to_int"};
Name n_create_new_active_holding{"_create_new_active_holding"};
Name n_get_stock_info{"_get_stock_info"};
Name n_get_products_config{"get_products_config"};
Name n_get_products_info{"get_products_info"};
Name n_map_holdings_with_info{"_map_holdings_with_info"};
Name n_get_ticker_with_suffix{"_get_ticker_with_suffix"};
Name n_update{"update"};

// Keyword names of calls.
Names kw_credentials{"username", "password", "int_account"};
Names kw_update_request{"option", "last_updated"};
Names kw_request_list{"request_list"};
Names kw_message{"message"};
Names kw_raw{"raw"};
Names kw_request_raw{"request", "raw"};

// Keys of the keyword arguments and of DEGIRO's replies.
Name k_username{"username"};
Name k_password{"password"};
Name k_int_account{"int_account"};
Name k_data{"data"};
Name k_intAccount{"intAccount"};
Name k_portfolio{"portfolio"};
Name k_values{"values"};
Name k_value{"value"};
Name k_id{"id"};
Name k_size{"size"};
Name k_exchanges{"exchanges"};
Name k_isin{"isin"};
Name k_symbol{"symbol"};
Name k_name{"name"};
Name k_exchangeId{"exchangeId"};
Name k_currency{"currency"};
Name k_city{"city"};
Name k_country{"country"};
Name k_micCode{"micCode"};

// Keys of a holding record, in its order.
Name r_internal_id{"internal_id"};
Name r_isin{"isin"};
Name r_ticker{"ticker"};
Name r_ticker_suffix{"ticker_suffix"};
Name r_company{"company"};
Name r_exchange_id{"exchange_id"};
Name r_exchange_name{"exchange_name"};
Name r_exchange_city{"exchange_city"};
Name r_exchange_country{"exchange_country"};
Name r_currency{"currency"};
Name r_quantity{"quantity"};

// Fixed texts.
Text t_empty{""};
Text t_dot{"."};
Text t_US{"US"};
Text t_failed_to_authenticate{"Failed to authenticate with Degiro API: "};
Text t_credentials_required{"Both 'username' and 'password' must be provided."};
Text t_no_email_password{"DEGIRO does not support authentication with email and password."};
Text t_no_token{"DEGIRO does not support authentication with tokens."};

// ---------------------------------------------------------------------------
// def __init__(self):
//     self.int_account = None
//     self.trading_api = None
PyObject* BrokerDeGiro___init__(PyObject* const* params, PyObject*) {
    PyObject* self = params[0];
    if (PyObject_SetAttr(self, n_int_account, Py_None) < 0) FRAME_FAIL;
    if (PyObject_SetAttr(self, n_trading_api, Py_None) < 0) FRAME_FAIL;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// def _create_and_connect_api(self, username, password):
//     credentials = Credentials(username=username, password=password,
//                               int_account=self.int_account)
//     trading_api = DegiroAPI(credentials)
//     try:
//         trading_api.connect()
//     except ConnectionError as e:
//         raise ConnectionError(f"Failed to authenticate with Degiro API: {e}")
//     return trading_api
PyObject* BrokerDeGiro__create_and_connect_api(PyObject* const* params, PyObject*) {
    PyObject* self = params[0];
    PyObject* username = params[1];
    PyObject* password = params[2];

    Ref credentials_class = global(n_Credentials);
    if (!credentials_class) FRAME_FAIL;
    Ref int_account = getattr(self, n_int_account);
    if (!int_account) FRAME_FAIL;
    Ref credentials = call_kw(credentials_class.get(), 0, kw_credentials, username, password,
                              int_account.get());
    if (!credentials) FRAME_FAIL;

    Ref api_class = global(n_DegiroAPI);
    if (!api_class) FRAME_FAIL;
    Ref trading_api = call(api_class.get(), credentials.get());
    if (!trading_api) FRAME_FAIL;

    const int connect_line = __LINE__ + 1;
    Ref connected = call_method(trading_api.get(), n_connect);
    if (connected) {
        return trading_api.release();
    }
    // The exception leaves the connect() statement: it gets this method's
    // entry before the except clause is examined.
    add_traceback("trevani.orlamo.BrokerDeGiro._create_and_connect_api", connect_line);

    // except ConnectionError as e:
    Ref connection_error;
    const int except_line = __LINE__ + 1;
    int matches = except_matches(n_ConnectionError, connection_error);
    if (matches < 0) return fail(except_line);
    if (matches == 0) return fail_without_entry();  // it has the connect() statement's entry
    Handling handling;
    raise_prefixed(connection_error.get(), t_failed_to_authenticate, handling.exception());
    FRAME_FAIL;
}

// ---------------------------------------------------------------------------
// def authenticate_with_username_password(self, **kwargs) -> "None":
//     username = kwargs.get("username")
//     password = kwargs.get("password")
//     self.int_account = kwargs.get("int_account")
//     if not username or not password:
//         raise ValueError("Both 'username' and 'password' must be provided.")
//     trading_api = self._create_and_connect_api(username, password)
//     if not self.int_account:
//         client_details_table = trading_api.get_client_details()
//         self.int_account = client_details_table["data"]["intAccount"]
//         trading_api.logout()
//         trading_api = self._create_and_connect_api(username, password)
//     self.trading_api = trading_api
PyObject* BrokerDeGiro_authenticate_with_username_password(PyObject* const* params,
                                                           PyObject* kwargs) {
    PyObject* self = params[0];
    Ref username = Ref::borrow(PyDict_GetItemWithError(kwargs, k_username));
    if (!username && PyErr_Occurred()) FRAME_FAIL;
    if (!username) username = Ref::borrow(Py_None);
    Ref password = Ref::borrow(PyDict_GetItemWithError(kwargs, k_password));
    if (!password && PyErr_Occurred()) FRAME_FAIL;
    if (!password) password = Ref::borrow(Py_None);
    Ref int_account = Ref::borrow(PyDict_GetItemWithError(kwargs, k_int_account));
    if (!int_account && PyErr_Occurred()) FRAME_FAIL;
    if (PyObject_SetAttr(self, n_int_account, int_account ? int_account.get() : Py_None) < 0)
        FRAME_FAIL;

    int provided = truth(username);
    if (provided < 0) FRAME_FAIL;
    if (provided) {
        provided = truth(password);
        if (provided < 0) FRAME_FAIL;
    }
    if (!provided) {
        raise_new(b_ValueError, t_credentials_required);
        FRAME_FAIL;
    }

    Ref trading_api = call_method(self, n_create_and_connect_api, username.get(), password.get());
    if (!trading_api) FRAME_FAIL;

    Ref known = getattr(self, n_int_account);
    if (!known) FRAME_FAIL;
    int has_account = truth(known);
    if (has_account < 0) FRAME_FAIL;
    if (!has_account) {
        Ref client_details_table = call_method(trading_api.get(), n_get_client_details);
        if (!client_details_table) FRAME_FAIL;
        Ref data = getitem(client_details_table.get(), k_data);
        if (!data) FRAME_FAIL;
        Ref account = getitem(data.get(), k_intAccount);
        if (!account) FRAME_FAIL;
        if (PyObject_SetAttr(self, n_int_account, account.get()) < 0) FRAME_FAIL;
        if (!call_method(trading_api.get(), n_logout)) FRAME_FAIL;
        trading_api = call_method(self, n_create_and_connect_api, username.get(), password.get());
        if (!trading_api) FRAME_FAIL;
    }
    if (PyObject_SetAttr(self, n_trading_api, trading_api.get()) < 0) FRAME_FAIL;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// def authenticate_with_email_password(self, **kwargs):
//     raise NotImplementedError("DEGIRO does not support authentication with email and password.")
PyObject* BrokerDeGiro_authenticate_with_email_password(PyObject* const*, PyObject*) {
    raise_new(b_NotImplementedError, t_no_email_password);
    FRAME_FAIL;
}

// def authenticate_with_token(self, **kwargs):
//     raise NotImplementedError("DEGIRO does not support authentication with tokens.")
PyObject* BrokerDeGiro_authenticate_with_token(PyObject* const*, PyObject*) {
    raise_new(b_NotImplementedError, t_no_token);
    FRAME_FAIL;
}

// def logout_with_username_password(self, **kwargs):
//     self.trading_api.logout()
PyObject* BrokerDeGiro_logout_with_username_password(PyObject* const* params, PyObject*) {
    Ref trading_api = getattr(params[0], n_trading_api);
    if (!trading_api) FRAME_FAIL;
    if (!call_method(trading_api.get(), n_logout)) FRAME_FAIL;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// def get_current_stock_holdings(self):
//     request_list = Update.RequestList()
//     request_list.values.extend(
//         [Update.Request(option=Update.Option.PORTFOLIO, last_updated=0)])
//     update = self.trading_api.get_update(request_list=request_list)
//     update_dict = pb_handler.message_to_dict(message=update)
//     all_holdings = update_dict["portfolio"]["values"]
//     return json.dumps(self._aggregated_active_holdings(all_holdings))
PyObject* BrokerDeGiro_get_current_stock_holdings(PyObject* const* params, PyObject*) {
    PyObject* self = params[0];

    Ref update_class = global(n_Update);
    if (!update_class) FRAME_FAIL;
    Ref request_list = call_method(update_class.get(), n_RequestList);
    if (!request_list) FRAME_FAIL;
    {
        Ref values = getattr(request_list.get(), n_values);
        if (!values) FRAME_FAIL;
        Ref extend = getattr(values.get(), n_extend);
        if (!extend) FRAME_FAIL;
        update_class = global(n_Update);
        if (!update_class) FRAME_FAIL;
        Ref request_class = getattr(update_class.get(), n_Request);
        if (!request_class) FRAME_FAIL;
        update_class = global(n_Update);
        if (!update_class) FRAME_FAIL;
        Ref option = getattr(update_class.get(), n_Option);
        if (!option) FRAME_FAIL;
        Ref portfolio_option = getattr(option.get(), n_PORTFOLIO);
        if (!portfolio_option) FRAME_FAIL;
        Ref request = call_kw(request_class.get(), 0, kw_update_request, portfolio_option.get(),
                              zero.get());
        if (!request) FRAME_FAIL;
        Ref requests = Ref::steal(PyList_New(1));
        if (!requests) FRAME_FAIL;
        PyList_SET_ITEM(requests.get(), 0, request.release());
        if (!call(extend.get(), requests.get())) FRAME_FAIL;
    }

    Ref trading_api = getattr(self, n_trading_api);
    if (!trading_api) FRAME_FAIL;
    Ref update = call_method_kw(trading_api.get(), n_get_update, 0, kw_request_list,
                                request_list.get());
    if (!update) FRAME_FAIL;

    Ref pb_handler = global(n_pb_handler);
    if (!pb_handler) FRAME_FAIL;
    Ref update_dict = call_method_kw(pb_handler.get(), n_message_to_dict, 0, kw_message,
                                     update.get());
    if (!update_dict) FRAME_FAIL;
    Ref portfolio = getitem(update_dict.get(), k_portfolio);
    if (!portfolio) FRAME_FAIL;
    Ref all_holdings = getitem(portfolio.get(), k_values);
    if (!all_holdings) FRAME_FAIL;

    Ref holdings = call_method(self, n_aggregated_active_holdings, all_holdings.get());
    if (!holdings) FRAME_FAIL;
    Ref json = global(n_json);
    if (!json) FRAME_FAIL;
    Ref text = call_method(json.get(), n_dumps, holdings.get());
    if (!text) FRAME_FAIL;
    return text.release();
}

// ---------------------------------------------------------------------------
// def _aggregated_active_holdings(self, all_holdings):
//     active_holdings = []
//     active_holding_ids = []
//     for holding in all_holdings:
//         if holding["value"] == 0.0:
//             continue
//         if not self._can_cast_to_int(holding["id"]):
//             continue
//         active_holdings.append(self._create_new_active_holding(holding["id"], holding["size"]))
//         active_holding_ids.append(int(holding["id"]))
//     active_holdings_info = self._get_stock_info(active_holding_ids)["data"]
//     exchange_info = self.trading_api.get_products_config(raw=True)["exchanges"]
//     return self._map_holdings_with_info(active_holdings, active_holdings_info, exchange_info)
PyObject* BrokerDeGiro__aggregated_active_holdings(PyObject* const* params, PyObject*) {
    PyObject* self = params[0];
    PyObject* all_holdings = params[1];

    Ref active_holdings = Ref::steal(PyList_New(0));
    if (!active_holdings) FRAME_FAIL;
    Ref active_holding_ids = Ref::steal(PyList_New(0));
    if (!active_holding_ids) FRAME_FAIL;

    Ref positions = Ref::steal(PyObject_GetIter(all_holdings));
    if (!positions) FRAME_FAIL;
    for (;;) {
        Ref holding = Ref::steal(PyIter_Next(positions.get()));
        if (!holding) {
            if (PyErr_Occurred()) FRAME_FAIL;
            break;
        }
        Ref value = getitem(holding.get(), k_value);
        if (!value) FRAME_FAIL;
        int zero_value = equal(value.get(), zero_float);
        if (zero_value < 0) FRAME_FAIL;
        if (zero_value) {
            continue;
        }

        Ref id = getitem(holding.get(), k_id);
        if (!id) FRAME_FAIL;
        Ref castable = call_method(self, n_can_cast_to_int, id.get());
        if (!castable) FRAME_FAIL;
        int is_castable = truth(castable);
        if (is_castable < 0) FRAME_FAIL;
        if (!is_castable) {
            continue;
        }

        id = getitem(holding.get(), k_id);
        if (!id) FRAME_FAIL;
        Ref size = getitem(holding.get(), k_size);
        if (!size) FRAME_FAIL;
        Ref record = call_method(self, n_create_new_active_holding, id.get(), size.get());
        if (!record) FRAME_FAIL;
        if (PyList_Append(active_holdings.get(), record.get()) < 0) FRAME_FAIL;

        id = getitem(holding.get(), k_id);
        if (!id) FRAME_FAIL;
        Ref product_id = Ref::steal(PyNumber_Long(id.get()));
        if (!product_id) FRAME_FAIL;
        if (PyList_Append(active_holding_ids.get(), product_id.get()) < 0) FRAME_FAIL;
    }

    Ref stock_info = call_method(self, n_get_stock_info, active_holding_ids.get());
    if (!stock_info) FRAME_FAIL;
    Ref active_holdings_info = getitem(stock_info.get(), k_data);
    if (!active_holdings_info) FRAME_FAIL;

    Ref trading_api = getattr(self, n_trading_api);
    if (!trading_api) FRAME_FAIL;
    Ref config = call_method_kw(trading_api.get(), n_get_products_config, 0, kw_raw, Py_True);
    if (!config) FRAME_FAIL;
    Ref exchange_info = getitem(config.get(), k_exchanges);
    if (!exchange_info) FRAME_FAIL;

    Ref result = call_method(self, n_map_holdings_with_info, active_holdings.get(),
                             active_holdings_info.get(), exchange_info.get());
    if (!result) FRAME_FAIL;
    return result.release();
}

// ---------------------------------------------------------------------------
// def _create_new_active_holding(self, id, size):
//     return {"internal_id": id, "isin": None, "ticker": None, "ticker_suffix": None,
//             "company": None, "exchange_id": None, "exchange_name": None,
//             "exchange_city": None, "exchange_country": None, "currency": None,
//             "quantity": size}
PyObject* BrokerDeGiro__create_new_active_holding(PyObject* const* params, PyObject*) {
    Ref record = Ref::steal(PyDict_New());
    if (!record) FRAME_FAIL;
    const std::pair<PyObject*, PyObject*> items[] = {
        {r_internal_id, params[1]}, {r_isin, Py_None},           {r_ticker, Py_None},
        {r_ticker_suffix, Py_None}, {r_company, Py_None},        {r_exchange_id, Py_None},
        {r_exchange_name, Py_None}, {r_exchange_city, Py_None},  {r_exchange_country, Py_None},
        {r_currency, Py_None},      {r_quantity, params[2]},
    };
    for (const auto& [key, value] : items) {
        if (PyDict_SetItem(record.get(), key, value) < 0) FRAME_FAIL;
    }
    return record.release();
}

// ---------------------------------------------------------------------------
// def _get_stock_info(self, ids):
//     request = ProductsInfo.Request()
//     request.products.extend(ids)
//     return self.trading_api.get_products_info(request=request, raw=True)
PyObject* BrokerDeGiro__get_stock_info(PyObject* const* params, PyObject*) {
    PyObject* self = params[0];
    PyObject* ids = params[1];
    Ref products_info = global(n_ProductsInfo);
    if (!products_info) FRAME_FAIL;
    Ref request = call_method(products_info.get(), n_Request);
    if (!request) FRAME_FAIL;
    Ref products = getattr(request.get(), n_products);
    if (!products) FRAME_FAIL;
    if (!call_method(products.get(), n_extend, ids)) FRAME_FAIL;
    Ref trading_api = getattr(self, n_trading_api);
    if (!trading_api) FRAME_FAIL;
    Ref reply = call_method_kw(trading_api.get(), n_get_products_info, 0, kw_request_raw,
                               request.get(), Py_True);
    if (!reply) FRAME_FAIL;
    return reply.release();
}

// ---------------------------------------------------------------------------
// def _map_holdings_with_info(self, holdings, holdings_info, exchanges_info):
//     exchange_mic_to_suffix_dict = get_exchange_mic_to_suffix_dict()
//     for holding in holdings:
//         holding_info = holdings_info[holding["internal_id"]]
//         exchange_index = next(
//             (i for i, exchange in enumerate(exchanges_info)
//              if exchange["id"] == int(holdings_info[holding["internal_id"]]["exchangeId"])),
//             None)
//         if exchange_index is None:       # an exchange missing from the configuration
//             holding.update({"isin": holding_info["isin"], "ticker": holding_info["symbol"],
//                             "company": holding_info["name"],
//                             "exchange_id": holding_info["exchangeId"],
//                             "exchange_name": None, "exchange_city": None,
//                             "exchange_country": None, "currency": holding_info["currency"],
//                             "ticker_suffix": holding_info["symbol"],
//                             "internal_id": int(holding["internal_id"])})
//             continue
//         holding.update({
//             "isin": holding_info["isin"],
//             "ticker": holding_info["symbol"],
//             "company": holding_info["name"],
//             "exchange_id": holding_info["exchangeId"],
//             "exchange_name": exchanges_info[exchange_index]["name"],
//             "exchange_city": exchanges_info[exchange_index]["city"],
//             "exchange_country": exchanges_info[exchange_index]["country"],
//             "currency": holding_info["currency"],
//             "ticker_suffix": self._get_ticker_with_suffix(
//                 holding_info["symbol"], exchanges_info[exchange_index]["micCode"],
//                 exchanges_info[exchange_index]["country"], exchange_mic_to_suffix_dict),
//             "internal_id": int(holding["internal_id"]),
//         })
//     return holdings

// Values whose hashing and comparing run no Python code.
bool plain_value(PyObject* value) {
    return PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyBool_Check(value) || value == Py_None;
}

// The position of the first exchange whose "id" equals the product's exchange,
// or None when there is none (a new reference; null after FRAME_FAIL).
//
// Each exchange examined looks the product's "exchangeId" up and converts it
// anew. With plain dictionaries, a plain list and plain keys and values no
// Python code runs between two examinations, so the converted value is kept
// from one exchange to the next: it is exactly what a fresh look-up gives.
PyObject* find_exchange_index(PyObject* holding, PyObject* holdings_info,
                              PyObject* exchanges_info) {
    const bool plain_walk = PyList_CheckExact(exchanges_info) && PyDict_CheckExact(holding) &&
                            PyDict_CheckExact(holdings_info);
    Ref kept;
    // A plain list is walked by index, exactly as its iterator would walk it.
    Ref exchanges;
    if (!plain_walk) {
        exchanges = Ref::steal(PyObject_GetIter(exchanges_info));
        if (!exchanges) FRAME_FAIL;
    }
    for (Py_ssize_t position = 0;; ++position) {
        Ref exchange;
        if (plain_walk) {
            if (position >= PyList_GET_SIZE(exchanges_info)) {
                Py_RETURN_NONE;
            }
            exchange = Ref::borrow(PyList_GET_ITEM(exchanges_info, position));
        } else {
            exchange = Ref::steal(PyIter_Next(exchanges.get()));
            if (!exchange) {
                if (PyErr_Occurred()) FRAME_FAIL;
                Py_RETURN_NONE;
            }
        }
        Ref exchange_id;
        if (PyDict_CheckExact(exchange.get())) {
            exchange_id = Ref::borrow(PyDict_GetItemWithError(exchange.get(), k_id));
        } else {
            kept.reset();  // the look-up may run Python code
        }
        if (!exchange_id) {
            if (PyErr_Occurred()) FRAME_FAIL;
            exchange_id = getitem(exchange.get(), k_id);
            if (!exchange_id) FRAME_FAIL;
        }
        Ref product_exchange_id = kept;
        if (!product_exchange_id) {
            Ref internal_id = getitem(holding, r_internal_id);
            if (!internal_id) FRAME_FAIL;
            Ref product = getitem(holdings_info, internal_id.get());
            if (!product) FRAME_FAIL;
            Ref product_exchange = getitem(product.get(), k_exchangeId);
            if (!product_exchange) FRAME_FAIL;
            product_exchange_id = Ref::steal(PyNumber_Long(product_exchange.get()));
            if (!product_exchange_id) FRAME_FAIL;
            if (plain_walk && plain_value(internal_id.get()) && PyDict_CheckExact(product.get()) &&
                (PyUnicode_CheckExact(product_exchange.get()) ||
                 PyLong_CheckExact(product_exchange.get()))) {
                kept = product_exchange_id;
            }
        }
        if (!plain_value(exchange_id.get())) {
            kept.reset();  // its comparison may run Python code
        }
        int found = equal(exchange_id.get(), product_exchange_id.get());
        if (found < 0) FRAME_FAIL;
        if (found) {
            return PyLong_FromSsize_t(position);
        }
    }
}

// exchanges_info[index][key]
Ref exchange_value(PyObject* exchanges_info, PyObject* index, PyObject* key) {
    Ref exchange = getitem(exchanges_info, index);
    if (!exchange) {
        return Ref();
    }
    return getitem(exchange.get(), key);
}

PyObject* BrokerDeGiro__map_holdings_with_info(PyObject* const* params, PyObject*) {
    PyObject* self = params[0];
    PyObject* holdings = params[1];
    PyObject* holdings_info = params[2];
    PyObject* exchanges_info = params[3];

    Ref suffix_table_function = global(n_get_exchange_mic_to_suffix_dict);
    if (!suffix_table_function) FRAME_FAIL;
    Ref suffix_table = call(suffix_table_function.get());
    if (!suffix_table) FRAME_FAIL;

    Ref records = Ref::steal(PyObject_GetIter(holdings));
    if (!records) FRAME_FAIL;
    for (;;) {
        Ref holding = Ref::steal(PyIter_Next(records.get()));
        if (!holding) {
            if (PyErr_Occurred()) FRAME_FAIL;
            break;
        }
        Ref internal_id = getitem(holding.get(), r_internal_id);
        if (!internal_id) FRAME_FAIL;
        Ref holding_info = getitem(holdings_info, internal_id.get());
        if (!holding_info) FRAME_FAIL;

        Ref exchange_index = Ref::steal(
            find_exchange_index(holding.get(), holdings_info, exchanges_info));
        if (!exchange_index) FRAME_PROPAGATE;
        if (exchange_index.get() == Py_None) {
            exchange_index.reset();  // no such exchange: no exchange values, no suffix
        }

        Ref isin = getitem(holding_info.get(), k_isin);
        if (!isin) FRAME_FAIL;
        Ref ticker = getitem(holding_info.get(), k_symbol);
        if (!ticker) FRAME_FAIL;
        Ref company = getitem(holding_info.get(), k_name);
        if (!company) FRAME_FAIL;
        Ref exchange_id = getitem(holding_info.get(), k_exchangeId);
        if (!exchange_id) FRAME_FAIL;
        Ref exchange_name = Ref::borrow(Py_None);
        Ref exchange_city = Ref::borrow(Py_None);
        Ref exchange_country = Ref::borrow(Py_None);
        if (exchange_index) {
            exchange_name = exchange_value(exchanges_info, exchange_index.get(), k_name);
            if (!exchange_name) FRAME_FAIL;
            exchange_city = exchange_value(exchanges_info, exchange_index.get(), k_city);
            if (!exchange_city) FRAME_FAIL;
            exchange_country = exchange_value(exchanges_info, exchange_index.get(), k_country);
            if (!exchange_country) FRAME_FAIL;
        }
        Ref currency = getitem(holding_info.get(), k_currency);
        if (!currency) FRAME_FAIL;
        Ref ticker_suffix;
        if (exchange_index) {
            Ref symbol = getitem(holding_info.get(), k_symbol);
            if (!symbol) FRAME_FAIL;
            Ref mic = exchange_value(exchanges_info, exchange_index.get(), k_micCode);
            if (!mic) FRAME_FAIL;
            Ref country = exchange_value(exchanges_info, exchange_index.get(), k_country);
            if (!country) FRAME_FAIL;
            ticker_suffix = call_method(self, n_get_ticker_with_suffix, symbol.get(), mic.get(),
                                        country.get(), suffix_table.get());
        } else {
            ticker_suffix = getitem(holding_info.get(), k_symbol);
        }
        if (!ticker_suffix) FRAME_FAIL;
        internal_id = getitem(holding.get(), r_internal_id);
        if (!internal_id) FRAME_FAIL;
        Ref internal_id_int = Ref::steal(PyNumber_Long(internal_id.get()));
        if (!internal_id_int) FRAME_FAIL;

        Ref completion = Ref::steal(PyDict_New());
        if (!completion) FRAME_FAIL;
        const std::pair<PyObject*, PyObject*> items[] = {
            {r_isin, isin.get()},
            {r_ticker, ticker.get()},
            {r_company, company.get()},
            {r_exchange_id, exchange_id.get()},
            {r_exchange_name, exchange_name.get()},
            {r_exchange_city, exchange_city.get()},
            {r_exchange_country, exchange_country.get()},
            {r_currency, currency.get()},
            {r_ticker_suffix, ticker_suffix.get()},
            {r_internal_id, internal_id_int.get()},
        };
        for (const auto& [key, value] : items) {
            if (PyDict_SetItem(completion.get(), key, value) < 0) FRAME_FAIL;
        }
        if (!call_method(holding.get(), n_update, completion.get())) FRAME_FAIL;
    }
    return Py_NewRef(holdings);
}

// ---------------------------------------------------------------------------
// def _get_ticker_with_suffix(self, ticker_name, exchange_mic, exchange_country,
//                             exchange_mic_to_suffix_dict):
//     suffix = exchange_mic_to_suffix_dict.get(exchange_mic)
//     if not suffix or exchange_country == "US":
//         return ticker_name
//     return f"{ticker_name}.{suffix}"
PyObject* BrokerDeGiro__get_ticker_with_suffix(PyObject* const* params, PyObject*) {
    PyObject* ticker_name = params[1];
    PyObject* exchange_mic = params[2];
    PyObject* exchange_country = params[3];
    PyObject* suffix_table = params[4];

    Ref suffix = call_method(suffix_table, n_get, exchange_mic);
    if (!suffix) FRAME_FAIL;
    int has_suffix = truth(suffix);
    if (has_suffix < 0) FRAME_FAIL;
    if (!has_suffix) {
        return Py_NewRef(ticker_name);
    }
    int us = equal(exchange_country, t_US);
    if (us < 0) FRAME_FAIL;
    if (us) {
        return Py_NewRef(ticker_name);
    }
    Ref ticker_text = prefixed(t_empty, ticker_name);
    if (!ticker_text) FRAME_FAIL;
    Ref with_dot = Ref::steal(PyUnicode_Concat(ticker_text.get(), t_dot));
    if (!with_dot) FRAME_FAIL;
    Ref ticker = prefixed(with_dot.get(), suffix.get());
    if (!ticker) FRAME_FAIL;
    return ticker.release();
}

// ---------------------------------------------------------------------------
// def _can_cast_to_int(self, value):
//     try:
//         int(value)
//         return True
//     except ValueError:
//         return False
PyObject* BrokerDeGiro__can_cast_to_int(PyObject* const* params, PyObject*) {
    Ref converted = Ref::steal(PyNumber_Long(params[1]));
    if (converted) {
        Py_RETURN_TRUE;
    }
    if (!PyErr_ExceptionMatches(b_ValueError)) FRAME_FAIL;
    PyErr_Clear();
    Py_RETURN_FALSE;
}

// ---------------------------------------------------------------------------
#define METHOD(method, parameters, keywords, annotation_list, unread_kwargs)       \
    const FunctionDef method##_def = {                                            \
        .name = #method,                                                          \
        .qualname = "BrokerDeGiro." #method,                                      \
        .params = parameters,                                                     \
        .varkw = keywords,                                                        \
        .annotations = annotation_list,                                           \
        .body = BrokerDeGiro_##method,                                            \
        .line = __LINE__,                                                         \
        .ignores_kwargs = unread_kwargs,                                          \
    }
#define PARAMS(...) {__VA_ARGS__}

METHOD(__init__, PARAMS("self"), false, {}, false);
METHOD(_create_and_connect_api, PARAMS("self", "username", "password"), false, {}, false);
METHOD(authenticate_with_username_password, PARAMS("self"), true, PARAMS({{"return", "None"}}), false);
METHOD(authenticate_with_email_password, PARAMS("self"), true, {}, true);
METHOD(authenticate_with_token, PARAMS("self"), true, {}, true);
METHOD(logout_with_username_password, PARAMS("self"), true, {}, true);
METHOD(get_current_stock_holdings, PARAMS("self"), false, {}, false);
METHOD(_aggregated_active_holdings, PARAMS("self", "all_holdings"), false, {}, false);
METHOD(_create_new_active_holding, PARAMS("self", "id", "size"), false, {}, false);
METHOD(_get_stock_info, PARAMS("self", "ids"), false, {}, false);
METHOD(_map_holdings_with_info, PARAMS("self", "holdings", "holdings_info", "exchanges_info"),
       false, {}, false);
METHOD(_get_ticker_with_suffix,
       PARAMS("self", "ticker_name", "exchange_mic", "exchange_country",
              "exchange_mic_to_suffix_dict"),
       false, {}, false);
METHOD(_can_cast_to_int, PARAMS("self", "value"), false, {}, false);

int orlamo_body() {
    if (import_module(n_json) < 0) FRAME_FAIL_STATUS;
    if (import_as(n_pb_handler_module, n_pb_handler) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_trading_api_module, api_names, &api_aliases) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_trading_pb2, message_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_vintrel, vintrel_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_utils, utils_names) < 0) FRAME_FAIL_STATUS;

    ClassBuilder cls;
    if (cls.begin(n_BrokerDeGiro, {n_BrokerBase}) < 0) FRAME_FAIL_STATUS;
    for (const FunctionDef* def : {
             &__init___def,
             &_create_and_connect_api_def,
             &authenticate_with_username_password_def,
             &authenticate_with_email_password_def,
             &authenticate_with_token_def,
             &logout_with_username_password_def,
             &get_current_stock_holdings_def,
             &_aggregated_active_holdings_def,
             &_create_new_active_holding_def,
             &_get_stock_info_def,
             &_map_holdings_with_info_def,
             &_get_ticker_with_suffix_def,
             &_can_cast_to_int_def,
         }) {
        if (cls.add_method(*def) < 0) FRAME_FAIL_STATUS;
    }
    if (cls.finish() < 0) FRAME_FAIL_STATUS;
    return 0;
}

}  // namespace

FRAME_MODULE(orlamo)
