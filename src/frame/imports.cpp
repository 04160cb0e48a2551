// The import statements of module bodies, absolute, through the host's
// import function with the module dictionary as globals.
#include "imports.h"

#include "globals.h"
#include "module.h"

namespace frame {

namespace {

// Is this module still executing its body (its spec says so)?
bool initializing(PyObject* module) {
    // A missing __spec__ or flag, or an error while reading either, counts as not initializing;
    // the exception is cleared so that the caller can go on.
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

// Level 0 makes the import absolute. With None as fromlist, importing "a.b.c" returns the
// top-level package a; with a tuple of names it returns the module a.b.c itself.
Ref host_import(PyObject* name, PyObject* fromlist) {
    ModuleState& st = state();
    return Ref::steal(PyImport_ImportModuleLevelObject(name, st.dict, st.dict, fromlist, 0));
}


}  // namespace

// Binds what host_import returns under `name` as given, so `name` should be undotted.
int import_module(PyObject* name) {
    Ref module = host_import(name, Py_None);
    if (!module) {
        return -1;
    }
    return set_global(name, module.get());
}

int import_as(PyObject* dotted, PyObject* alias) {
    PyObject* modules = PyImport_GetModuleDict();
    // Held: reading __spec__._initializing may run code that drops the entry.
    Ref cached = Ref::borrow(PyDict_GetItemWithError(modules, dotted));
    if (!cached && PyErr_Occurred()) {
        return -1;
    }
    // A fully loaded module is bound without calling the import function. One that is still
    // executing goes through the import below.
    if (cached && !initializing(cached.get())) {
        return set_global(alias, cached.get());
    }
    Ref current = host_import(dotted, Py_None);
    if (!current) {
        return -1;
    }
    // Walk from the top-level package down to the submodule.
    Py_ssize_t length = PyUnicode_GET_LENGTH(dotted);
    // For "a.b.c" the dots are at 1 and 3: the first round takes "b" (start 1, stop 3), the second
    // "c" (start 3, stop 5), and then start is -1. An undotted name skips the loop.
    Py_ssize_t start = PyUnicode_FindChar(dotted, '.', 0, length, 1);
    while (start >= 0) {
        Py_ssize_t end = PyUnicode_FindChar(dotted, '.', start + 1, length, 1);
        if (end == -2) {
            return -1;
        }
        Py_ssize_t stop = end < 0 ? length : end;
        Ref component = Ref::steal(PyUnicode_Substring(dotted, start + 1, stop));
        if (!component) {
            return -1;
        }
        Ref next = Ref::steal(PyObject_GetAttr(current.get(), component.get()));
        // Only a missing attribute becomes ModuleNotFoundError, naming the path up to the failing
        // part, such as 'a.b'; other errors propagate.
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
            Ref prefix = Ref::steal(PyUnicode_Substring(dotted, 0, stop));
            if (prefix) {
                PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%U'", prefix.get());
            }
            return -1;
        }
        current = std::move(next);
        start = end;
    }
    // Only the first search can lead here, since a failed search inside the loop returns at once.
    if (start == -2) {
        return -1;
    }
    return set_global(alias, current.get());
}

// `aliases`, when given, must have an entry for each name, as it is indexed without a bounds
// check. Names are bound one by one, so those bound before a failure stay bound.
int import_from(PyObject* module_name, const Names& names, const Names* aliases) {
    Ref module = host_import(module_name, names);
    if (!module) {
        return -1;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(names.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
            // A submodule that is registered but not yet an attribute of its package.
            Ref package = Ref::steal(PyObject_GetAttrString(module.get(), "__name__"));
            if (package) {
                // For package "pkg" and name "util" this looks up "pkg.util" among the loaded
                // modules, which helps when packages import each other in a circle.
                Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
                if (!full) {
                    return -1;
                }
                value = Ref::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get()));
                if (!value && PyErr_Occurred()) {
                    return -1;
                }
            } else {
                // Without a package name there is nothing to look up; the error is cleared and the
                // ImportError below takes its place.
                PyErr_Clear();
            }
            if (!value) {
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
                return -1;
            }
        }
        PyObject* bound_as = aliases != nullptr ? PyTuple_GET_ITEM(aliases->get(), i) : name;
        if (set_global(bound_as, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace frame
