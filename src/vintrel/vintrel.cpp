// trevani.vintrel: the abstract broker interface.
//
//     from abc import ABC, abstractmethod
//
//     class BrokerBase(ABC):
//         @abstractmethod
//         def authenticate_with_email_password(self, **kwargs) -> "None": ...
//         @abstractmethod
//         def authenticate_with_username_password(self, **kwargs) -> "None": ...
//         @abstractmethod
//         def authenticate_with_token(self, **kwargs) -> "None": ...
//         @abstractmethod
//         def logout_with_username_password(self, **kwargs) -> "None": ...
//         @abstractmethod
//         def get_current_stock_holdings(self): ...
#include "frame/frame.h"

using namespace frame;

namespace {

// Loading the module runs vintrel_body once the names below exist: it imports ABC and
// abstractmethod, opens a class on the ABC base, adds five decorated methods and finishes the
// class. The methods share one body that reads none of its arguments, so their FunctionDef tables
// carry all that sets them apart. Each step relies on the one before, and the first failure ends
// the load with an error status.
Name n_abc{"abc"};
Name n_ABC{"ABC"};
Name n_abstractmethod{"abstractmethod"};
Name n_BrokerBase{"BrokerBase"};
Names abc_names{"ABC", "abstractmethod"};

// Every operation only binds its arguments and returns None.
PyObject* BrokerBase_operation(PyObject* const*, PyObject*) { Py_RETURN_NONE; }

// The five operations differ only in name, annotations and **kwargs.
const FunctionDef BrokerBase_authenticate_with_email_password = {
    .name = "authenticate_with_email_password",
    .qualname = "BrokerBase.authenticate_with_email_password",
    .params = {"self"},
    .kwargs = Kwargs::checked,
    .annotations = {{{"return", "None"}}},
    .body = BrokerBase_operation,
    .line = __LINE__,
};

// Kwargs::checked suits a body that never reads its second parameter; a body that passes the
// keywords on needs Kwargs::collected. __LINE__ expands inside each table, so every operation
// records its own position although the body is shared.
const FunctionDef BrokerBase_authenticate_with_username_password = {
    .name = "authenticate_with_username_password",
    .qualname = "BrokerBase.authenticate_with_username_password",
    .params = {"self"},
    .kwargs = Kwargs::checked,
    .annotations = {{{"return", "None"}}},
    .body = BrokerBase_operation,
    .line = __LINE__,
};

const FunctionDef BrokerBase_authenticate_with_token = {
    .name = "authenticate_with_token",
    .qualname = "BrokerBase.authenticate_with_token",
    .params = {"self"},
    .kwargs = Kwargs::checked,
    .annotations = {{{"return", "None"}}},
    .body = BrokerBase_operation,
    .line = __LINE__,
};

const FunctionDef BrokerBase_logout_with_username_password = {
    .name = "logout_with_username_password",
    .qualname = "BrokerBase.logout_with_username_password",
    .params = {"self"},
    .kwargs = Kwargs::checked,
    .annotations = {{{"return", "None"}}},
    .body = BrokerBase_operation,
    .line = __LINE__,
};

// Sets neither .kwargs nor .annotations, so both keep the defaults of FunctionDef.
const FunctionDef BrokerBase_get_current_stock_holdings = {
    .name = "get_current_stock_holdings",
    .qualname = "BrokerBase.get_current_stock_holdings",
    .params = {"self"},
    .body = BrokerBase_operation,
    .line = __LINE__,
};
int vintrel_body() {
    // Must come first: the base ABC and the decorator are both found by name afterwards.
    if (import_from(n_abc, abc_names) < 0) FRAME_FAIL_STATUS;

    ClassBuilder cls;
    if (cls.begin(n_BrokerBase, {n_ABC}) < 0) FRAME_FAIL_STATUS;
    // The order of this list is the order in which the methods enter the class. It holds pointers,
    // so no table is copied.
    for (const FunctionDef* def :
         {&BrokerBase_authenticate_with_email_password,
          &BrokerBase_authenticate_with_username_password, &BrokerBase_authenticate_with_token,
          &BrokerBase_logout_with_username_password, &BrokerBase_get_current_stock_holdings}) {
        // Looked up afresh for each method, as a decorator line in Python is evaluated for each
        // def. The Ref keeps the decorator alive until add_method returns.
        Ref decorator = global(n_abstractmethod);
        if (!decorator) FRAME_FAIL_STATUS;
        if (cls.add_method(*def, decorator.get()) < 0) FRAME_FAIL_STATUS;
    }
    // Comes after the loop, so a failed look-up or method returns before the class is completed.
    if (cls.finish() < 0) FRAME_FAIL_STATUS;
    return 0;
}

}  // namespace

FRAME_MODULE(vintrel)
