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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The sign-in helper module, imported when needed and bound nowhere.
Name n_signin_module{"trevani._signin"};
Name n_current_paths_module{"trevani._current_paths"};
Name n_use_current_products_config_path{"use_current_products_config_path"};
Name n_authenticate{"authenticate"};
Name n_prepare_client{"prepare_client"};
Name n_refusal_advice{"refusal_advice"};
Name n_hide_request_secrets{"hide_request_secrets"};
Name n_clear_secret_frames{"clear_secret_frames"};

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

// The sign-in keywords beyond user name, password and account number.
Name k_totp_secret{"totp_secret"};
Name k_one_time_password{"one_time_password"};
Name k_in_app_confirmation{"in_app_confirmation"};
Name k_in_app_timeout{"in_app_timeout"};
Name k_timeout{"timeout"};
Name k_session_id{"session_id"};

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
Text t_space{" "};

// ---------------------------------------------------------------------------
// Real connector clients get a default request timeout; the work is done by
// the plain-Python module trevani._signin, imported through the import
// system without binding a name here.

// The connector's own trading API class, as the module body imported it
// (before any rebinding of DegiroAPI).
Kept connector_api_class;

int keep_connector_api_class() {
    PyObject* imported = PyDict_GetItemWithError(state().dict, n_DegiroAPI);  // borrowed
    if (imported == nullptr && PyErr_Occurred()) return -1;
    connector_api_class.keep(imported != nullptr && PyType_Check(imported) ? imported : nullptr);
    return 0;
}

// 1 when `client` is an instance of the connector's own trading API class
// (recording doubles are not), 0 when not.
int is_connector_client(PyObject* client) {
    PyObject* api_class = connector_api_class.get();
    return api_class != nullptr &&
           PyType_IsSubtype(Py_TYPE(client), reinterpret_cast<PyTypeObject*>(api_class));
}

// helper.<name>(*args), the helper module imported afresh (a sys.modules hit
// after the first time).
template <typename... A>
Ref call_signin(PyObject* name, A... args) {
    Ref helper = Ref::steal(PyImport_Import(n_signin_module));
    if (!helper) {
        return Ref();
    }
    return call_method(helper.get(), name, args...);
}

// The pending exception's finished frames of the connector (and of what it
// called) drop their locals, which hold the password and the login body;
// the exception stays pending, its type, text and traceback entries as
// they were. False, with the helper's error pending, when that fails.
bool clear_pending_frames() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Ref cleared = value != nullptr ? call_signin(n_clear_secret_frames, value) : Ref::borrow(Py_None);
    if (!cleared) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return false;
    }
    PyErr_Restore(type, value, traceback);
    return true;
}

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

const FunctionDef BrokerDeGiro___init___def = {
    .name = "__init__",
    .qualname = "BrokerDeGiro.__init__",
    .params = {"self"},
    .body = BrokerDeGiro___init__,
    .line = __LINE__,
};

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
extern const FunctionDef BrokerDeGiro__create_and_connect_api_def;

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
    // A connector client never waits forever: each request gets a default
    // timeout, and the last sign-in reply is kept to explain a refusal.
    const int real_client = is_connector_client(trading_api.get());
    if (real_client && !call_signin(n_prepare_client, trading_api.get())) FRAME_FAIL;

    const int connect_line = __LINE__ + 1;
    Ref connected = call_method(trading_api.get(), n_connect);
    if (connected) {
        return trading_api.release();
    }
    // The exception leaves the connect() statement: it gets this method's
    // entry before the except clause is examined.
    add_traceback(BrokerDeGiro__create_and_connect_api_def, connect_line);
    // Whatever ended connect() (a refusal, Ctrl-C), its frames keep no secret.
    if (real_client && !clear_pending_frames()) FRAME_FAIL;

    // except ConnectionError as e:
    Ref connection_error;
    const int except_line = __LINE__ + 1;
    int matches = except_matches(n_ConnectionError, connection_error);
    if (matches < 0) return fail(except_line);
    if (matches == 0) return fail_without_entry();  // it has the connect() statement's entry
    Handling handling;
    if (real_client) {
        // The caught error keeps the login request, whose body holds the
        // password: it leaves with the password replaced.
        if (!call_signin(n_hide_request_secrets, handling.exception())) FRAME_FAIL;
        // One more sentence, naming what to do, where DEGIRO's reply says why.
        Ref advice = call_signin(n_refusal_advice, trading_api.get());
        if (!advice) FRAME_FAIL;
        if (advice.get() != Py_None) {
            Ref message = prefixed(t_failed_to_authenticate, handling.exception());
            if (!message) FRAME_FAIL;
            Ref with_space = Ref::steal(PyUnicode_Concat(message.get(), t_space));
            if (!with_space) FRAME_FAIL;
            raise_prefixed(connection_error.get(), with_space.get(), advice.get());
            FRAME_FAIL;
        }
    }
    raise_prefixed(connection_error.get(), t_failed_to_authenticate, handling.exception());
    FRAME_FAIL;
}

const FunctionDef BrokerDeGiro__create_and_connect_api_def = {
    .name = "_create_and_connect_api",
    .qualname = "BrokerDeGiro._create_and_connect_api",
    .params = {"self", "username", "password"},
    .body = BrokerDeGiro__create_and_connect_api,
    .line = __LINE__,
};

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
//
// A caller who passes any of totp_secret, one_time_password,
// in_app_confirmation, in_app_timeout, timeout or session_id (other than
// None) signs in through trevani._signin.authenticate(self, kwargs) instead:
// one sign-in with a code, an app confirmation or a saved session.
PyObject* BrokerDeGiro_authenticate_with_username_password(PyObject* const* params,
                                                           PyObject* kwargs) {
    PyObject* self = params[0];
    Ref username = Ref::borrow(PyDict_GetItemWithError(kwargs, k_username));
    if (!username && PyErr_Occurred()) FRAME_FAIL;
    Py_ssize_t read_keys = username ? 1 : 0;
    if (!username) username = Ref::borrow(Py_None);
    Ref password = Ref::borrow(PyDict_GetItemWithError(kwargs, k_password));
    if (!password && PyErr_Occurred()) FRAME_FAIL;
    read_keys += password ? 1 : 0;
    if (!password) password = Ref::borrow(Py_None);
    Ref int_account = Ref::borrow(PyDict_GetItemWithError(kwargs, k_int_account));
    if (!int_account && PyErr_Occurred()) FRAME_FAIL;
    read_keys += int_account ? 1 : 0;

    // Only keyword arguments beyond those three can ask for the other sign-in.
    if (PyDict_GET_SIZE(kwargs) > read_keys) {
        for (const Name* key : {&k_totp_secret, &k_one_time_password, &k_in_app_confirmation,
                                &k_in_app_timeout, &k_timeout, &k_session_id}) {
            PyObject* value = PyDict_GetItemWithError(kwargs, *key);
            if (!value && PyErr_Occurred()) FRAME_FAIL;
            if (value && value != Py_None) {
                Ref done = call_signin(n_authenticate, self, kwargs);
                if (!done) FRAME_FAIL;
                return done.release();
            }
        }
    }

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

const FunctionDef BrokerDeGiro_authenticate_with_username_password_def = {
    .name = "authenticate_with_username_password",
    .qualname = "BrokerDeGiro.authenticate_with_username_password",
    .params = {"self"},
    .kwargs = Kwargs::collected,
    .annotations = {{{"return", "None"}}},
    .body = BrokerDeGiro_authenticate_with_username_password,
    .line = __LINE__,
};

// ---------------------------------------------------------------------------
// def authenticate_with_email_password(self, **kwargs):
//     raise NotImplementedError("DEGIRO does not support authentication with email and password.")
PyObject* BrokerDeGiro_authenticate_with_email_password(PyObject* const*, PyObject*) {
    raise_new(b_NotImplementedError, t_no_email_password);
    FRAME_FAIL;
}

const FunctionDef BrokerDeGiro_authenticate_with_email_password_def = {
    .name = "authenticate_with_email_password",
    .qualname = "BrokerDeGiro.authenticate_with_email_password",
    .params = {"self"},
    .kwargs = Kwargs::checked,
    .body = BrokerDeGiro_authenticate_with_email_password,
    .line = __LINE__,
};

// def authenticate_with_token(self, **kwargs):
//     raise NotImplementedError("DEGIRO does not support authentication with tokens.")
PyObject* BrokerDeGiro_authenticate_with_token(PyObject* const*, PyObject*) {
    raise_new(b_NotImplementedError, t_no_token);
    FRAME_FAIL;
}

const FunctionDef BrokerDeGiro_authenticate_with_token_def = {
    .name = "authenticate_with_token",
    .qualname = "BrokerDeGiro.authenticate_with_token",
    .params = {"self"},
    .kwargs = Kwargs::checked,
    .body = BrokerDeGiro_authenticate_with_token,
    .line = __LINE__,
};

// def logout_with_username_password(self, **kwargs):
//     self.trading_api.logout()
PyObject* BrokerDeGiro_logout_with_username_password(PyObject* const* params, PyObject*) {
    Ref trading_api = getattr(params[0], n_trading_api);
    if (!trading_api) FRAME_FAIL;
    if (!call_method(trading_api.get(), n_logout)) FRAME_FAIL;
    Py_RETURN_NONE;
}

const FunctionDef BrokerDeGiro_logout_with_username_password_def = {
    .name = "logout_with_username_password",
    .qualname = "BrokerDeGiro.logout_with_username_password",
    .params = {"self"},
    .kwargs = Kwargs::checked,
    .body = BrokerDeGiro_logout_with_username_password,
    .line = __LINE__,
};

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

const FunctionDef BrokerDeGiro_get_current_stock_holdings_def = {
    .name = "get_current_stock_holdings",
    .qualname = "BrokerDeGiro.get_current_stock_holdings",
    .params = {"self"},
    .body = BrokerDeGiro_get_current_stock_holdings,
    .line = __LINE__,
};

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
//     trevani._current_paths.use_current_products_config_path()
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

        Method can_cast_to_int;
        if (!can_cast_to_int.load(self, n_can_cast_to_int)) FRAME_FAIL;
        Ref id = getitem(holding.get(), k_id);
        if (!id) FRAME_FAIL;
        Ref castable = can_cast_to_int(id.get());
        if (!castable) FRAME_FAIL;
        int is_castable = truth(castable);
        if (is_castable < 0) FRAME_FAIL;
        if (!is_castable) {
            continue;
        }

        Method create_new_active_holding;
        if (!create_new_active_holding.load(self, n_create_new_active_holding)) FRAME_FAIL;
        id = getitem(holding.get(), k_id);
        if (!id) FRAME_FAIL;
        Ref size = getitem(holding.get(), k_size);
        if (!size) FRAME_FAIL;
        Ref record = create_new_active_holding(id.get(), size.get());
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
    // DEGIRO answers the products configuration at its current path only;
    // the same connector call then reads it there.
    Ref paths = Ref::steal(PyImport_Import(n_current_paths_module));
    if (!paths) FRAME_FAIL;
    Ref pointed = call_method(paths.get(), n_use_current_products_config_path);
    if (!pointed) FRAME_FAIL;
    Ref config = call_method_kw(trading_api.get(), n_get_products_config, 0, kw_raw, Py_True);
    if (!config) FRAME_FAIL;
    Ref exchange_info = getitem(config.get(), k_exchanges);
    if (!exchange_info) FRAME_FAIL;

    Ref result = call_method(self, n_map_holdings_with_info, active_holdings.get(),
                             active_holdings_info.get(), exchange_info.get());
    if (!result) FRAME_FAIL;
    return result.release();
}

const FunctionDef BrokerDeGiro__aggregated_active_holdings_def = {
    .name = "_aggregated_active_holdings",
    .qualname = "BrokerDeGiro._aggregated_active_holdings",
    .params = {"self", "all_holdings"},
    .body = BrokerDeGiro__aggregated_active_holdings,
    .line = __LINE__,
};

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

const FunctionDef BrokerDeGiro__create_new_active_holding_def = {
    .name = "_create_new_active_holding",
    .qualname = "BrokerDeGiro._create_new_active_holding",
    .params = {"self", "id", "size"},
    .body = BrokerDeGiro__create_new_active_holding,
    .line = __LINE__,
};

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

const FunctionDef BrokerDeGiro__get_stock_info_def = {
    .name = "_get_stock_info",
    .qualname = "BrokerDeGiro._get_stock_info",
    .params = {"self", "ids"},
    .body = BrokerDeGiro__get_stock_info,
    .line = __LINE__,
};

// ---------------------------------------------------------------------------
// def _map_holdings_with_info(self, holdings, holdings_info, exchanges_info):
//     exchange_mic_to_suffix_dict = get_exchange_mic_to_suffix_dict()
//     for holding in holdings:
//         holding_info = holdings_info[holding["internal_id"]]
//         exchange_index = None
//         for i, exchange in enumerate(exchanges_info):
//             exchange_id = exchange["id"]
//             product = holdings_info[holding["internal_id"]]
//             if "exchangeId" not in product:   # no exchange to look for
//                 break
//             if exchange_id == int(product["exchangeId"]):
//                 exchange_index = i
//                 break
//         exchange = exchanges_info[exchange_index] if exchange_index is not None else {}
//         # Warrants and leveraged products may come without "symbol", some
//         # exchanges without "micCode": a missing field reads as None.
//         symbol = holding_info.get("symbol")
//         if "symbol" not in holding_info:
//             ticker_suffix = None
//         elif exchange_index is None or "micCode" not in exchange:
//             ticker_suffix = symbol
//         else:
//             ticker_suffix = self._get_ticker_with_suffix(
//                 symbol, exchange["micCode"], exchange.get("country"),
//                 exchange_mic_to_suffix_dict)
//         holding.update({
//             "isin": holding_info.get("isin"),
//             "ticker": symbol,
//             "company": holding_info.get("name"),
//             "exchange_id": holding_info.get("exchangeId"),
//             "exchange_name": exchange.get("name"),
//             "exchange_city": exchange.get("city"),
//             "exchange_country": exchange.get("country"),
//             "currency": holding_info.get("currency"),
//             "ticker_suffix": ticker_suffix,
//             "internal_id": int(holding["internal_id"]),
//         })
//     return holdings
//
// (".get" here stands for a subscript whose KeyError reads as None; every
// value is read in the order of the dictionary above, each exchange value
// through exchanges_info[exchange_index] afresh. As in Python, holding.update
// is looked up before its argument is built, and self._get_ticker_with_suffix
// before the exchange's country is read.)

// Values whose hashing and comparing run no Python code.
bool plain_value(PyObject* value) {
    return PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyBool_Check(value) || value == Py_None;
}

// obj[key] into `value`: 1 when found; 0 when obj has no such key (its
// KeyError is cleared and `value` is None); -1 on any other error.
int optional_item(PyObject* obj, PyObject* key, Ref& value) {
    value = getitem(obj, key);
    if (value) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        return -1;
    }
    PyErr_Clear();
    value = Ref::borrow(Py_None);
    return 0;
}

// A dictionary whose look-ups compare only exact str and int keys: with a
// plain key, a look-up runs no Python code.
bool plain_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) && !PyLong_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// The standard allocator's behaviour for the index's containers: memory from
// operator new, std::bad_alloc when it cannot be had. std::allocator itself
// reports a request whose size overflows through a C++ runtime entry point
// that only recent runtimes have (GCC 11), which would keep the module from
// loading on older systems.
template <class T>
struct IndexAllocator {
    using value_type = T;
    IndexAllocator() = default;
    template <class U>
    IndexAllocator(const IndexAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    template <class U>
    bool operator==(const IndexAllocator<U>&) const noexcept {
        return true;
    }
};

// The exchange list indexed by "id", for the walks of one completion call in
// which no Python code can run. An exchange record qualifies when it is an
// exact dict with plain keys whose "id" is an exact int, an exact str or None
// (the last two never equal the product's integer); the index covers the
// records before the first one that does not (the barrier). Each record is
// kept with its dictionary version, so an index that the list or a record has
// outgrown is noticed and rebuilt.
class ExchangeIds {
public:
    explicit ExchangeIds(PyObject* exchanges) : list_(exchanges) {}

    // 1: `position` is the first match (-1: none); 0: only the walk can tell;
    // never fails.
    int find(long long product_exchange, bool fits, Py_ssize_t& position) {
        if (!PyList_CheckExact(list_)) {
            return 0;
        }
        if (!built_) {
            build();
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto it = fits ? first_.find(product_exchange) : first_.end();
            if (it != first_.end()) {
                // Only the records up to the match decide it.
                if (attempt == 0 && !unchanged(it->second + 1)) {
                    build();
                    continue;
                }
                position = it->second;
                return 1;
            }
            if (attempt == 0 && !unchanged(static_cast<Py_ssize_t>(records_.size()))) {
                build();
                continue;
            }
            if (barrier_ < PyList_GET_SIZE(list_)) {
                return 0;  // a record the index does not cover may match
            }
            position = -1;
            return 1;
        }
        return 0;
    }

    // Whether the record at position 0 qualifies (and so is read without running code).
    bool first_qualifies() {
        if (!PyList_CheckExact(list_)) {
            return false;
        }
        if (!built_ || !unchanged(1)) {
            build();
        }
        return barrier_ > 0;
    }

private:
    // Whether the list still holds, at each of its first `count` positions, the
    // record indexed there, unchanged; `count` covering every record also
    // asks that the list has not grown or shrunk.
    bool unchanged(Py_ssize_t count) const {
        const Py_ssize_t size = PyList_GET_SIZE(list_);
        const auto indexed = static_cast<Py_ssize_t>(records_.size());
        if (count > size || count > indexed || (count == indexed && size != indexed)) {
            return false;
        }
        PyObject* const* items = reinterpret_cast<PyListObject*>(list_)->ob_item;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (items[i] != records_[static_cast<std::size_t>(i)].first.get() ||
                (i < barrier_ &&
                 dict_version(items[i]) != records_[static_cast<std::size_t>(i)].second)) {
                return false;
            }
        }
        return true;
    }

    void build() {
        built_ = true;
        first_.clear();
        records_.clear();
        const Py_ssize_t size = PyList_GET_SIZE(list_);
        records_.reserve(static_cast<std::size_t>(size));
        barrier_ = size;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* exchange = PyList_GET_ITEM(list_, i);
            records_.emplace_back(Ref::borrow(exchange),
                                  PyDict_CheckExact(exchange) ? dict_version(exchange) : 0);
            if (barrier_ < size) {
                continue;
            }
            if (!PyDict_CheckExact(exchange) || !plain_keys(exchange)) {
                barrier_ = i;
                continue;
            }
            PyObject* id = PyDict_GetItemWithError(exchange, k_id);  // plain keys: cannot fail
            if (id == nullptr || !(PyLong_CheckExact(id) || PyUnicode_CheckExact(id) ||
                                   id == Py_None)) {
                barrier_ = i;
                continue;
            }
            if (PyLong_CheckExact(id)) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
                if (overflow != 0) {
                    barrier_ = i;
                    continue;
                }
                first_.emplace(v, i);  // an earlier record with the same id stays
            }
        }
    }

    PyObject* list_;
    bool built_ = false;
    Py_ssize_t barrier_ = 0;
    using Record = std::pair<Ref, std::uint64_t>;
    using First = std::pair<const long long, Py_ssize_t>;
    std::vector<Record, IndexAllocator<Record>> records_;
    std::unordered_map<long long, Py_ssize_t, std::hash<long long>, std::equal_to<long long>,
                       IndexAllocator<First>>
        first_;
};

// Whether the product table is an exact dict with plain keys, checked again
// only when the dictionary has changed since.
class PlainTable {
public:
    explicit PlainTable(PyObject* dict) : dict_(dict) {}
    bool plain() {
        if (!PyDict_CheckExact(dict_)) {
            return false;
        }
        if (!checked_ || version_ != dict_version(dict_)) {
            plain_ = plain_keys(dict_);
            version_ = dict_version(dict_);
            checked_ = true;
        }
        return plain_;
    }

private:
    PyObject* dict_;
    bool checked_ = false;
    bool plain_ = false;
    std::uint64_t version_ = 0;
};

// What one holding's walk needs from its product without running Python
// code: the holding and product exact dicts with plain keys, the product
// table too, and the ids exact built-ins. 1: `exchange_id` holds the
// product's "exchangeId" (null when it has none); 0: only the walk can tell.
int plain_product_exchange(PyObject* holding, PyObject* holdings_info, bool holdings_info_plain,
                           Ref& exchange_id) {
    if (!holdings_info_plain || !PyDict_CheckExact(holding) || !plain_keys(holding)) {
        return 0;
    }
    PyObject* internal_id = PyDict_GetItemWithError(holding, r_internal_id);
    if (internal_id == nullptr || !plain_value(internal_id)) {
        PyErr_Clear();
        return 0;
    }
    PyObject* product = PyDict_GetItemWithError(holdings_info, internal_id);
    if (product == nullptr || !PyDict_CheckExact(product) || !plain_keys(product)) {
        PyErr_Clear();
        return 0;
    }
    PyObject* value = PyDict_GetItemWithError(product, k_exchangeId);
    if (value != nullptr && !PyUnicode_CheckExact(value) && !PyLong_CheckExact(value)) {
        return 0;
    }
    exchange_id = Ref::borrow(value);
    return 1;
}

// The position of the first exchange whose "id" equals the product's exchange,
// or None when there is none or the product has no "exchangeId" (a new
// reference; null after FRAME_FAIL).
//
// Each exchange examined looks the product's "exchangeId" up and converts it
// anew. Where no Python code can run during the whole walk (see
// plain_product_exchange and ExchangeIds), that is the same as converting it
// once and asking the index; everywhere else the walk is taken step by step.
PyObject* find_exchange_index(PyObject* holding, PyObject* holdings_info, bool holdings_info_plain,
                              PyObject* exchanges_info, ExchangeIds& ids) {
    Ref product_exchange;
    if (plain_product_exchange(holding, holdings_info, holdings_info_plain, product_exchange) &&
        PyList_CheckExact(exchanges_info)) {
        if (PyList_GET_SIZE(exchanges_info) == 0) {
            Py_RETURN_NONE;  // nothing examined, nothing converted
        }
        if (!product_exchange) {
            // The walk reads the first exchange's "id", then finds no "exchangeId".
            if (ids.first_qualifies()) {
                Py_RETURN_NONE;
            }
        } else {
            Ref converted = Ref::steal(PyNumber_Long(product_exchange.get()));
            if (converted) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(converted.get(), &overflow);
                Py_ssize_t position;
                if (ids.find(v, overflow == 0, position)) {
                    if (position < 0) {
                        Py_RETURN_NONE;
                    }
                    return PyLong_FromSsize_t(position);
                }
            } else {
                PyErr_Clear();  // the walk below raises it where the walk would
            }
        }
    }

    // A plain list is walked by index, exactly as its iterator would walk it.
    const bool by_index = PyList_CheckExact(exchanges_info);
    Ref exchanges;
    if (!by_index) {
        exchanges = Ref::steal(PyObject_GetIter(exchanges_info));
        if (!exchanges) FRAME_FAIL;
    }
    for (Py_ssize_t position = 0;; ++position) {
        Ref exchange;
        if (by_index) {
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
        Ref exchange_id = getitem(exchange.get(), k_id);
        if (!exchange_id) FRAME_FAIL;
        Ref internal_id = getitem(holding, r_internal_id);
        if (!internal_id) FRAME_FAIL;
        Ref product = getitem(holdings_info, internal_id.get());
        if (!product) FRAME_FAIL;
        Ref product_exchange_value;
        int has_exchange = optional_item(product.get(), k_exchangeId, product_exchange_value);
        if (has_exchange < 0) FRAME_FAIL;
        if (!has_exchange) {
            Py_RETURN_NONE;  // listed nowhere the configuration knows
        }
        Ref product_exchange_id = Ref::steal(PyNumber_Long(product_exchange_value.get()));
        if (!product_exchange_id) FRAME_FAIL;
        int found = equal(exchange_id.get(), product_exchange_id.get());
        if (found < 0) FRAME_FAIL;
        if (found) {
            return PyLong_FromSsize_t(position);
        }
    }
}

// exchanges_info[index][key] into `value`, as optional_item: a record
// without the key gives None (0); a failing index propagates (-1).
int exchange_value(PyObject* exchanges_info, PyObject* index, PyObject* key, Ref& value) {
    Ref exchange = getitem(exchanges_info, index);
    if (!exchange) {
        return -1;
    }
    return optional_item(exchange.get(), key, value);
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

    ExchangeIds exchange_ids(exchanges_info);
    PlainTable products(holdings_info);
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

        Ref exchange_index = Ref::steal(find_exchange_index(
            holding.get(), holdings_info, products.plain(), exchanges_info, exchange_ids));
        if (!exchange_index) FRAME_PROPAGATE;
        if (exchange_index.get() == Py_None) {
            exchange_index.reset();  // no such exchange: no exchange values, no suffix
        }

        // holding.update is looked up before its argument is built.
        Method update;
        if (!update.load(holding.get(), n_update)) FRAME_FAIL;
        Ref isin;
        if (optional_item(holding_info.get(), k_isin, isin) < 0) FRAME_FAIL;
        Ref ticker;
        if (optional_item(holding_info.get(), k_symbol, ticker) < 0) FRAME_FAIL;
        Ref company;
        if (optional_item(holding_info.get(), k_name, company) < 0) FRAME_FAIL;
        Ref exchange_id;
        if (optional_item(holding_info.get(), k_exchangeId, exchange_id) < 0) FRAME_FAIL;
        Ref exchange_name = Ref::borrow(Py_None);
        Ref exchange_city = Ref::borrow(Py_None);
        Ref exchange_country = Ref::borrow(Py_None);
        if (exchange_index) {
            if (exchange_value(exchanges_info, exchange_index.get(), k_name, exchange_name) < 0)
                FRAME_FAIL;
            if (exchange_value(exchanges_info, exchange_index.get(), k_city, exchange_city) < 0)
                FRAME_FAIL;
            if (exchange_value(exchanges_info, exchange_index.get(), k_country,
                               exchange_country) < 0)
                FRAME_FAIL;
        }
        Ref currency;
        if (optional_item(holding_info.get(), k_currency, currency) < 0) FRAME_FAIL;
        Ref ticker_suffix;
        Ref symbol;
        int has_symbol = optional_item(holding_info.get(), k_symbol, symbol);
        if (has_symbol < 0) FRAME_FAIL;
        if (!has_symbol) {
            ticker_suffix = Ref::borrow(Py_None);  // no ticker to put a suffix on
        } else if (!exchange_index) {
            ticker_suffix = symbol;  // no such exchange: no suffix
        } else {
            Ref mic;
            int has_mic = exchange_value(exchanges_info, exchange_index.get(), k_micCode, mic);
            if (has_mic < 0) FRAME_FAIL;
            if (!has_mic) {
                ticker_suffix = symbol;  // a market without a MIC code: the bare ticker
            } else {
                Method get_ticker_with_suffix;
                if (!get_ticker_with_suffix.load(self, n_get_ticker_with_suffix)) FRAME_FAIL;
                Ref country;
                if (exchange_value(exchanges_info, exchange_index.get(), k_country, country) < 0)
                    FRAME_FAIL;
                ticker_suffix = get_ticker_with_suffix(symbol.get(), mic.get(), country.get(),
                                                       suffix_table.get());
                if (!ticker_suffix) FRAME_FAIL;
            }
        }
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
        if (!update(completion.get())) FRAME_FAIL;
    }
    return Py_NewRef(holdings);
}

const FunctionDef BrokerDeGiro__map_holdings_with_info_def = {
    .name = "_map_holdings_with_info",
    .qualname = "BrokerDeGiro._map_holdings_with_info",
    .params = {"self", "holdings", "holdings_info", "exchanges_info"},
    .body = BrokerDeGiro__map_holdings_with_info,
    .line = __LINE__,
};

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

const FunctionDef BrokerDeGiro__get_ticker_with_suffix_def = {
    .name = "_get_ticker_with_suffix",
    .qualname = "BrokerDeGiro._get_ticker_with_suffix",
    .params = {"self", "ticker_name", "exchange_mic", "exchange_country",
               "exchange_mic_to_suffix_dict"},
    .body = BrokerDeGiro__get_ticker_with_suffix,
    .line = __LINE__,
};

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

const FunctionDef BrokerDeGiro__can_cast_to_int_def = {
    .name = "_can_cast_to_int",
    .qualname = "BrokerDeGiro._can_cast_to_int",
    .params = {"self", "value"},
    .body = BrokerDeGiro__can_cast_to_int,
    .line = __LINE__,
};

int orlamo_body() {
    if (import_module(n_json) < 0) FRAME_FAIL_STATUS;
    if (import_as(n_pb_handler_module, n_pb_handler) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_trading_api_module, api_names, &api_aliases) < 0) FRAME_FAIL_STATUS;
    if (keep_connector_api_class() < 0) FRAME_FAIL_STATUS;
    if (import_from(n_trading_pb2, message_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_vintrel, vintrel_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_utils, utils_names) < 0) FRAME_FAIL_STATUS;

    ClassBuilder cls;
    if (cls.begin(n_BrokerDeGiro, {n_BrokerBase}) < 0) FRAME_FAIL_STATUS;
    for (const FunctionDef* def : {
             &BrokerDeGiro___init___def,
             &BrokerDeGiro__create_and_connect_api_def,
             &BrokerDeGiro_authenticate_with_username_password_def,
             &BrokerDeGiro_authenticate_with_email_password_def,
             &BrokerDeGiro_authenticate_with_token_def,
             &BrokerDeGiro_logout_with_username_password_def,
             &BrokerDeGiro_get_current_stock_holdings_def,
             &BrokerDeGiro__aggregated_active_holdings_def,
             &BrokerDeGiro__create_new_active_holding_def,
             &BrokerDeGiro__get_stock_info_def,
             &BrokerDeGiro__map_holdings_with_info_def,
             &BrokerDeGiro__get_ticker_with_suffix_def,
             &BrokerDeGiro__can_cast_to_int_def,
         }) {
        if (cls.add_method(*def) < 0) FRAME_FAIL_STATUS;
    }
    if (cls.finish() < 0) FRAME_FAIL_STATUS;
    return 0;
}

}  // namespace

FRAME_MODULE(orlamo)
