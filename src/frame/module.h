// The module contract shared by every extension module of the package:
// two-phase initialisation with a one-interpreter guard and the process-wide
// module state. Failure reporting, global look-up, imports and calls have
// headers of their own (errors.h, globals.h, imports.h, calls.h).
#pragma once

#include "names.h"
#include "ref.h"

namespace frame {

struct ModuleInfo {
    const char* full_name;   // "trevani.vintrel"
    const char* short_name;  // "vintrel"
    const char* source;      // the module's C++ source, for traceback entries
    int (*body)();           // the module body: imports, classes, functions; -1 on failure
};

// Process-wide state of the module this library implements.
struct ModuleState {
    const ModuleInfo* info = nullptr;
    PyObject* module = nullptr;         // also the marker that the module exists
    PyObject* dict = nullptr;           // the module's dictionary
    PyObject* builtins = nullptr;       // the builtins module
    PyObject* builtins_dict = nullptr;  // and its dictionary
    PyObject* full_name = nullptr;      // the full module name as a host string
    int64_t interpreter = -1;           // the interpreter that owns the module
};

inline ModuleState& state() noexcept {
    static constinit ModuleState s;
    return s;
}

// The body of PyInit_<name>.
PyObject* init(const ModuleInfo& info);

// The frame's own types (function objects, lazy iterators) are heap types
// made from a PyType_Spec, once per library: `type` is set the first time and
// kept for good. 0, or -1 with an exception set.
int make_type(PyType_Spec& spec, PyTypeObject*& type);

// The tail of a module's source, from its short name alone: the ModuleInfo
// ("trevani.<name>", "<name>", this source file, the body <name>_body) and
// PyInit_<name>, the library's only exported symbol. FRAME_TOP_LEVEL_MODULE
// is the same for a module outside the package (the tests' own modules).
#define FRAME_MODULE(name) FRAME_MODULE_TAIL_(name, "trevani.")
#define FRAME_TOP_LEVEL_MODULE(name) FRAME_MODULE_TAIL_(name, "")
#define FRAME_MODULE_TAIL_(name, package) FRAME_MODULE_TAIL_EXPANDED_(name, package)
#define FRAME_MODULE_TAIL_EXPANDED_(name, package)                                     \
    namespace {                                                                         \
    const ::frame::ModuleInfo name##_info = {                                           \
        .full_name = package #name,                                                     \
        .short_name = #name,                                                            \
        .source = __FILE__,                                                             \
        .body = name##_body,                                                            \
    };                                                                                  \
    }                                                                                   \
    PyMODINIT_FUNC PyInit_##name(void) { return ::frame::init(name##_info); }

}  // namespace frame
