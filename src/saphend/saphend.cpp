// trevani.saphend: the broker factory.
//
//     from trevani.vintrel import BrokerBase
//     from trevani.orlamo import BrokerDeGiro
//     from trevani.brokers import Brokers
//
//     class BrokerFactory:
//         @staticmethod
//         def create_broker(broker_name: "Brokers") -> "BrokerBase":
//             if broker_name == Brokers.DEGIRO:
//                 return BrokerDeGiro()
//             raise ValueError(f"Unsupported broker: {broker_name}")
//
// Brokers and BrokerDeGiro are looked up at each call; staticmethod and
// ValueError are the built-ins as they were when the module loaded.
#include "frame/frame.h"

using namespace frame;

namespace {

Builtin b_staticmethod{"staticmethod"};
Builtin b_ValueError{"ValueError"};

// Module body names.
Name n_vintrel{"trevani.vintrel"};
Names vintrel_names{"BrokerBase"};
Name n_orlamo{"trevani.orlamo"};
Names orlamo_names{"BrokerDeGiro"};
Name n_brokers{"trevani.brokers"};
Names brokers_names{"Brokers"};
Name n_BrokerFactory{"BrokerFactory"};

// Globals looked up at each call, and their attributes.
Name n_Brokers{"Brokers"};
Name n_BrokerDeGiro{"BrokerDeGiro"};
Name n_DEGIRO{"DEGIRO"};

// Fixed texts.
Text t_unsupported_broker{"Unsupported broker: "};

// ---------------------------------------------------------------------------
// @staticmethod
// def create_broker(broker_name: "Brokers") -> "BrokerBase":
//     if broker_name == Brokers.DEGIRO:
//         return BrokerDeGiro()
//     raise ValueError(f"Unsupported broker: {broker_name}")
PyObject* BrokerFactory_create_broker(PyObject* const* params, PyObject*) {
    PyObject* broker_name = params[0];

    Ref brokers = global(n_Brokers);
    if (!brokers) FRAME_FAIL;
    Ref degiro = getattr(brokers.get(), n_DEGIRO);
    if (!degiro) FRAME_FAIL;
    int is_degiro = equal(broker_name, degiro.get());
    if (is_degiro < 0) FRAME_FAIL;
    if (is_degiro) {
        Ref broker_class = global(n_BrokerDeGiro);
        if (!broker_class) FRAME_FAIL;
        Ref broker = call(broker_class.get());
        if (!broker) FRAME_FAIL;
        return broker.release();
    }

    raise_prefixed(b_ValueError, t_unsupported_broker, broker_name);
    FRAME_FAIL;
}

const FunctionDef BrokerFactory_create_broker_def = {
    .name = "create_broker",
    .qualname = "BrokerFactory.create_broker",
    .params = {"broker_name"},
    .annotations = {{{"broker_name", "Brokers"}, {"return", "BrokerBase"}}},
    .body = BrokerFactory_create_broker,
    .line = __LINE__,
};

int saphend_body() {
    if (import_from(n_vintrel, vintrel_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_orlamo, orlamo_names) < 0) FRAME_FAIL_STATUS;
    if (import_from(n_brokers, brokers_names) < 0) FRAME_FAIL_STATUS;

    // class BrokerFactory: made by type, with create_broker wrapped by staticmethod.
    ClassBuilder cls;
    if (cls.begin(n_BrokerFactory, {}) < 0) FRAME_FAIL_STATUS;
    if (cls.add_method(BrokerFactory_create_broker_def, b_staticmethod) < 0) FRAME_FAIL_STATUS;
    if (cls.finish() < 0) FRAME_FAIL_STATUS;
    return 0;
}

}  // namespace

FRAME_MODULE(saphend)
