// trevani.broker: the session façade.
//
//     from trevani.vintrel import BrokerBase
//     from trevani.saphend import BrokerFactory
//     from trevani.brokers import Brokers
//     from trevani.utils import BaseEnum
//
//     class AuthenticationMethods(BaseEnum):
//         USERNAME_PASSWORD = "username and password"
//         EMAIL_PASSWORD = "email and password"
//
//     def authenticate(broker_name: "Brokers", auth_method: "AuthenticationMethods",
//                      **kwargs) -> "BrokerBase":
//         broker = BrokerFactory.create_broker(broker_name)
//         if auth_method == AuthenticationMethods.USERNAME_PASSWORD:
//             broker.authenticate_with_username_password(**kwargs)
//         elif auth_method == AuthenticationMethods.EMAIL_PASSWORD:
//             broker.authenticate_with_email_password(**kwargs)
//         else:
//             raise ValueError(f"Unsupported authentication method: {auth_method}")
//         return broker
//
//     def logout(broker_connection: "BrokerBase", auth_method: "AuthenticationMethods",
//                **kwargs) -> "None":
//         if auth_method == AuthenticationMethods.USERNAME_PASSWORD:
//             broker_connection.logout_with_username_password(**kwargs)
//         else:
//             raise ValueError(f"Unsupported logout method: {auth_method}")
//
// BrokerFactory and AuthenticationMethods are looked up at each use;
// ValueError is the built-in as it was when the module loaded.
#include "frame/frame.h"

using namespace frame;

namespace {

Builtin b_ValueError{"ValueError"};

// Module body names.
Name n_vintrel{"trevani.vintrel"};
Names vintrel_names{"BrokerBase"};
Name n_saphend{"trevani.saphend"};
Names saphend_names{"BrokerFactory"};
Name n_brokers{"trevani.brokers"};
Names brokers_names{"Brokers"};
Name n_utils{"trevani.utils"};
Names utils_names{"BaseEnum"};
Name n_BaseEnum{"BaseEnum"};

// Globals looked up at each call, and their attributes.
Name n_BrokerFactory{"BrokerFactory"};
Name n_create_broker{"create_broker"};
Name n_AuthenticationMethods{"AuthenticationMethods"};
Name n_USERNAME_PASSWORD{"USERNAME_PASSWORD"};
Name n_EMAIL_PASSWORD{"EMAIL_PASSWORD"};

// Operations of a broker object.
Name n_authenticate_with_username_password{"authenticate_with_username_password"};
Name n_authenticate_with_email_password{"authenticate_with_email_password"};
Name n_logout_with_username_password{"logout_with_username_password"};

// Fixed texts.
Text t_username_and_password{"username and password"};
Text t_email_and_password{"email and password"};
Text t_unsupported_authentication{"Unsupported authentication method: "};
Text t_unsupported_logout{"Unsupported logout method: "};

// bool(auth_method == AuthenticationMethods.<member>), the member read afresh:
// 1, 0, or -1 with an exception set.
int is_method(PyObject* auth_method, PyObject* member_name) {
    Ref methods = global(n_AuthenticationMethods);
    if (!methods) return -1;
    Ref member = getattr(methods.get(), member_name);
    if (!member) return -1;
    return equal(auth_method, member.get());
}

// ---------------------------------------------------------------------------
// def authenticate(broker_name: "Brokers", auth_method: "AuthenticationMethods",
//                  **kwargs) -> "BrokerBase":
//     broker = BrokerFactory.create_broker(broker_name)
//     if auth_method == AuthenticationMethods.USERNAME_PASSWORD:
//         broker.authenticate_with_username_password(**kwargs)
//     elif auth_method == AuthenticationMethods.EMAIL_PASSWORD:
//         broker.authenticate_with_email_password(**kwargs)
//     else:
//         raise ValueError(f"Unsupported authentication method: {auth_method}")
//     return broker
PyObject* authenticate(PyObject* const* params, const Keywords& kwargs) {
    PyObject* broker_name = params[0];
    PyObject* auth_method = params[1];

    Ref factory = global(n_BrokerFactory);
    if (!factory) FRAME_FAIL;
    Ref create_broker = getattr(factory.get(), n_create_broker);
    if (!create_broker) FRAME_FAIL;
    Ref broker = call(create_broker.get(), broker_name);
    if (!broker) FRAME_FAIL;

    int chosen = is_method(auth_method, n_USERNAME_PASSWORD);
    if (chosen < 0) FRAME_FAIL;
    if (chosen) {
        if (!call_method_forward(broker.get(), n_authenticate_with_username_password, kwargs))
            FRAME_FAIL;
        return broker.release();
    }
    chosen = is_method(auth_method, n_EMAIL_PASSWORD);
    if (chosen < 0) FRAME_FAIL;
    if (chosen) {
        if (!call_method_forward(broker.get(), n_authenticate_with_email_password, kwargs))
            FRAME_FAIL;
        return broker.release();
    }
    // The broker built above is released on the way out.
    raise_prefixed(b_ValueError, t_unsupported_authentication, auth_method);
    FRAME_FAIL;
}

const FunctionDef authenticate_def = {
    .name = "authenticate",
    .qualname = "authenticate",
    .params = {"broker_name", "auth_method"},
    .kwargs = Kwargs::forwarded,
    .annotations = {{{"broker_name", "Brokers"},
                     {"auth_method", "AuthenticationMethods"},
                     {"return", "BrokerBase"}}},
    .forwarding_body = authenticate,
    .line = __LINE__,
};

// ---------------------------------------------------------------------------
// def logout(broker_connection: "BrokerBase", auth_method: "AuthenticationMethods",
//            **kwargs) -> "None":
//     if auth_method == AuthenticationMethods.USERNAME_PASSWORD:
//         broker_connection.logout_with_username_password(**kwargs)
//     else:
//         raise ValueError(f"Unsupported logout method: {auth_method}")
PyObject* logout(PyObject* const* params, const Keywords& kwargs) {
    PyObject* broker_connection = params[0];
    PyObject* auth_method = params[1];

    int chosen = is_method(auth_method, n_USERNAME_PASSWORD);
    if (chosen < 0) FRAME_FAIL;
    if (chosen) {
        if (!call_method_forward(broker_connection, n_logout_with_username_password, kwargs))
            FRAME_FAIL;
        Py_RETURN_NONE;
    }
    raise_prefixed(b_ValueError, t_unsupported_logout, auth_method);
    FRAME_FAIL;
}

const FunctionDef logout_def = {
    .name = "logout",
    .qualname = "logout",
    .params = {"broker_connection", "auth_method"},
    .kwargs = Kwargs::forwarded,
    .annotations = {{{"broker_connection", "BrokerBase"},
                     {"auth_method", "AuthenticationMethods"},
                     {"return", "None"}}},
    .forwarding_body = logout,
    .line = __LINE__,
};

int broker_body() {
    if (import_from(n_vintrel, vintrel_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_saphend, saphend_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_brokers, brokers_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_utils, utils_names) < 0) FRAME_FAIL_STATUS;

    // class AuthenticationMethods(BaseEnum): the members reach the namespace
    // that BaseEnum's metaclass prepared as class-body assignments, in order.
    ClassBuilder cls;
    if (cls.begin(n_AuthenticationMethods, {n_BaseEnum}) < 0) FRAME_FAIL_STATUS;
    if (cls.set(n_USERNAME_PASSWORD, t_username_and_password) < 0) FRAME_FAIL_STATUS;
    if (cls.set(n_EMAIL_PASSWORD, t_email_and_password) < 0) FRAME_FAIL_STATUS;
    if (cls.finish() < 0) FRAME_FAIL_STATUS;

    if (define_function(authenticate_def) < 0) FRAME_FAIL_STATUS;
    if (define_function(logout_def) < 0) FRAME_FAIL_STATUS;
    return 0;
}

}  // namespace

FRAME_MODULE(broker)
