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

Name n_abc{"abc"};
Name n_ABC{"ABC"};
Name n_abstractmethod{"abstractmethod"};
Name n_BrokerBase{"BrokerBase"};
Names abc_names{"ABC", "abstractmethod"};

// Every operation only binds its arguments and returns None.
PyObject* BrokerBase_operation(PyObject* const*, PyObject*) { Py_RETURN_NONE; }

// The five operations differ only in name, annotations and **kwargs.
constexpr FunctionDef operation(const char* name, const char* qualname, bool keywords, int line) {
    FunctionDef def = {
        .name = name,
        .qualname = qualname,
        .params = {"self"},
        .varkw = keywords,
        .annotations = {},
        .body = BrokerBase_operation,
        .line = line,
        .ignores_kwargs = keywords,
    };
    if (keywords) {
        def.annotations[0] = {"return", "None"};
    }
    return def;
}

#define OPERATION(method, keywords) \
    constexpr FunctionDef BrokerBase_##method = operation(#method, "BrokerBase." #method, keywords, __LINE__)

OPERATION(authenticate_with_email_password, true);
OPERATION(authenticate_with_username_password, true);
OPERATION(authenticate_with_token, true);
OPERATION(logout_with_username_password, true);
OPERATION(get_current_stock_holdings, false);

int vintrel_body() {
    if (import_from(n_abc, abc_names) < 0) FRAME_FAIL_STATUS;

    ClassBuilder cls;
    if (cls.begin(n_BrokerBase, {n_ABC}) < 0) FRAME_FAIL_STATUS;
    for (const FunctionDef* def :
         {&BrokerBase_authenticate_with_email_password,
          &BrokerBase_authenticate_with_username_password, &BrokerBase_authenticate_with_token,
          &BrokerBase_logout_with_username_password, &BrokerBase_get_current_stock_holdings}) {
        Ref decorator = global(n_abstractmethod);
        if (!decorator) FRAME_FAIL_STATUS;
        if (cls.add_method(*def, decorator.get()) < 0) FRAME_FAIL_STATUS;
    }
    if (cls.finish() < 0) FRAME_FAIL_STATUS;
    return 0;
}

}  // namespace

FRAME_MODULE(vintrel)
