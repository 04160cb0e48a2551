// Global names: the module dictionary, then builtins, with a memory of the
// last finding that holds while neither dictionary changes.
#include "globals.h"

#include "module.h"

namespace frame {

Ref global(PyObject* name) {
    ModuleState& st = state();
    PyObject* found = PyDict_GetItemWithError(st.dict, name);
    if (found == nullptr && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(st.builtins_dict, name);
        if (found == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    return Ref::borrow(found);
}

namespace {
std::uint64_t version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// Whether every key is an exact str: then looking a name up compares strings
// only, runs no code of anyone's, and depends on nothing but the dictionary.
bool str_keys_only(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}
}  // namespace

Ref global(const Name& name) {
    ModuleState& st = state();
    Name::Found& f = name.found();
    if (f.value != nullptr && f.globals == st.dict && f.globals_version == version(st.dict) &&
        (f.builtins == nullptr ||
         (f.builtins == st.builtins_dict && f.builtins_version == version(st.builtins_dict)))) {
        return Ref::borrow(f.value);
    }
    f.value = nullptr;
    PyObject* found = PyDict_GetItemWithError(st.dict, name);
    PyObject* from_builtins = nullptr;
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            return Ref();
        }
        found = PyDict_GetItemWithError(st.builtins_dict, name);
        if (found == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            }
            return Ref();
        }
        from_builtins = st.builtins_dict;
    }
    if (!str_keys_only(st.dict) || (from_builtins != nullptr && !str_keys_only(from_builtins))) {
        return Ref::borrow(found);  // a key's __eq__ could answer differently next time
    }
    f.globals = st.dict;
    f.globals_version = version(st.dict);
    f.builtins = from_builtins;
    f.builtins_version = from_builtins != nullptr ? version(from_builtins) : 0;
    f.value = found;
    return Ref::borrow(found);
}

int set_global(PyObject* name, PyObject* value) {
    return PyDict_SetItem(state().dict, name, value);
}


}  // namespace frame
