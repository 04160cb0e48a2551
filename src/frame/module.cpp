// Module state and initialisation: PyInit_, create (with the
// one-interpreter guard) and exec, which readies the frame and runs the body.
#include "module.h"

#include "calls.h"
#include "errors.h"
#include "function.h"
#include "lazy_iter.h"

#include <cstdio>
#include <cstring>

namespace frame {

namespace {

// The interpreter version the module is built for (test builds set another).
#ifndef FRAME_EXPECTED_VERSION
#define FRAME_EXPECTED_VERSION "3.11"
#endif
constexpr const char compiled_version[] = FRAME_EXPECTED_VERSION;

PyObject* module_create(PyObject* spec, PyModuleDef*);
int module_exec(PyObject* module);

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, the short name, set by init()
    nullptr,  // no documentation
    0,        // no per-module state: the state is process-wide
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

// Copies spec.<attr> to module.<key>; a missing attribute leaves the key unset.
int copy_spec_attr(PyObject* spec, const char* attr, PyObject* module, const char* key,
                   bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyObject_SetAttrString(module, key, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    ModuleState& st = state();
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) {
        return nullptr;
    }
    if (st.interpreter == -1) {
        st.interpreter = current;
    } else if (st.interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (st.module != nullptr) {
        return Py_NewRef(st.module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    if (copy_spec_attr(spec, "loader", module.get(), "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", module.get(), "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", module.get(), "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", module.get(), "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

int check_version() {
    const char* running = Py_GetVersion();
    if (std::strncmp(running, compiled_version, 4) == 0) {
        return 0;
    }
    // The running version's leading digits and first dot, at most four characters.
    char shown[5] = {0};
    bool dot_seen = false;
    for (int i = 0; i < 4 && running[i] != '\0'; ++i) {
        char c = running[i];
        if (c == '.') {
            if (dot_seen) {
                break;
            }
            dot_seen = true;
        } else if (c < '0' || c > '9') {
            break;
        }
        shown[i] = c;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time version %s of module '%.100s' does not match runtime "
                            "version %s",
                            compiled_version, state().info->full_name, shown);
}

void drop_module() {
    ModuleState& st = state();
    Py_CLEAR(st.module);
    st.dict = nullptr;
}

int module_exec(PyObject* module) {
    ModuleState& st = state();
    // 1. Executed once: the same module again is a no-op, another one is refused.
    if (st.module != nullptr) {
        if (st.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     st.info->short_name);
        return -1;
    }
    // 2. Keep the module, its dictionary and the builtins module.
    st.module = Py_NewRef(module);
    st.dict = PyModule_GetDict(module);
    if (st.builtins == nullptr) {
        st.builtins = PyImport_ImportModule("builtins");
        if (st.builtins == nullptr) {
            drop_module();
            return -1;
        }
        st.builtins_dict = PyModule_GetDict(st.builtins);
    }
    if (PyDict_SetItemString(st.dict, "__builtins__", st.builtins) < 0) {
        drop_module();
        return -1;
    }
    // 3. Warn when running on another version than the one built for.
    if (check_version() < 0) {
        drop_module();
        return -1;
    }
    // 4. Names, texts and numbers of the module's code; the function type.
    if (st.full_name == nullptr) {
        st.full_name = PyUnicode_InternFromString(st.info->full_name);
        if (st.full_name == nullptr) {
            drop_module();
            return -1;
        }
    }
    if (Constant::create_all() < 0 || ready_function_type() < 0 || ready_lazy_iter_type() < 0) {
        drop_module();
        return -1;
    }
    ready_calls();
    FailScope scope;
    int status = 0;
    // 5. Register under the full name unless something is there already.
    PyObject* modules = PyImport_GetModuleDict();
    int present = PyDict_Contains(modules, st.full_name);
    if (present < 0 || (present == 0 && PyDict_SetItem(modules, st.full_name, module) < 0)) {
        status = -1;
    }
    const bool registered_here = present == 0 && status == 0;
    // 6. Built-ins kept for the module's lifetime.
    if (status == 0 && Builtin::fetch_all(st.builtins) < 0) {
        status = -1;
    }
    // 7. The module body.
    if (status == 0 && st.info->body() < 0) {
        status = -1;
    }
    // 8. __test__
    if (status == 0) {
        Ref test = Ref::steal(PyDict_New());
        if (!test || PyDict_SetItemString(st.dict, "__test__", test.get()) < 0) {
            status = -1;
        }
    }
    if (status < 0) {
        // "init trevani.vintrel", formatted on the stack.
        char entry[128];
        std::snprintf(entry, sizeof entry, "init %s", st.info->full_name);
        add_traceback(entry, scope.line() > 0 ? scope.line() : 1);
        // Unregister what step 5 registered, so that a later import starts from create
        // instead of finding this half-built module.
        if (registered_here) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            if (PyDict_GetItemWithError(modules, st.full_name) == module) {
                PyDict_DelItem(modules, st.full_name);
            }
            PyErr_Clear();
            PyErr_Restore(type, value, tb);
        }
        drop_module();
        return -1;
    }
    return 0;
}

}  // namespace

PyObject* init(const ModuleInfo& info) {
    ModuleState& st = state();
    st.info = &info;
    module_def.m_name = info.short_name;
    return PyModuleDef_Init(&module_def);
}

int make_type(PyType_Spec& spec, PyTypeObject*& type) {
    if (type == nullptr) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (type == nullptr && !PyErr_Occurred()) {
            // CPython 3.11 can fail here without an exception set when one of
            // its allocations fails.
            PyErr_NoMemory();
        }
    }
    return type != nullptr ? 0 : -1;
}

}  // namespace frame
