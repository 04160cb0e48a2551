/*
 * Builds a Python class while the module body runs, following the steps of a class statement.
 * begin turns base names into objects, settles the final bases and the metaclass, and obtains the
 * namespace; set and add_method then fill that namespace, and finish calls the metaclass and binds
 * the result as a module global. The calls must come in that order, because set writes into the
 * namespace that begin creates. A failed step returns -1 and leaves the exception to the caller.
 */
#include "classes.h"

namespace frame {

namespace {

Name n_mro_entries{"__mro_entries__"};
Name n_prepare{"__prepare__"};
Name n_module{"__module__"};
Name n_qualname{"__qualname__"};
Name n_orig_bases{"__orig_bases__"};

// The bases with every non-class that has __mro_entries__ replaced by the tuple it returns.
Ref resolve_bases(PyObject* bases, bool& changed) {
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved) {
        return Ref();
    }
    changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        if (!PyType_Check(base)) {
            Ref method = getattr(base, n_mro_entries);
            if (method) {
                // The hook receives the original tuple of bases, not the partly resolved list.
                Ref entries = call(method.get(), bases);
                if (!entries) {
                    return Ref();
                }
                if (!PyTuple_Check(entries.get())) {
                    PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
                    return Ref();
                }
                Py_ssize_t end = PyList_GET_SIZE(resolved.get());
                // An empty slice at the end extends the list, so a hook may contribute no base,
                // one or several: with bases (A, x, B) and x returning (), the result is (A, B).
                if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) {
                    return Ref();
                }
                changed = true;
                continue;
            }
            // Only a missing hook lets the object stand as a base itself; another error ends the
            // resolution.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return Ref();
            }
            PyErr_Clear();
        }
        if (PyList_Append(resolved.get(), base) < 0) {
            return Ref();
        }
    }
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// type when there are no bases, else the most derived type of the bases.
Ref calculate_metaclass(PyObject* bases) {
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    if (n == 0) {
        return Ref::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    }
    PyTypeObject* winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The winner only ever moves to a more derived type: for bases whose metaclasses are type,
        // M, type, it goes from type to M and stays there.
        if (PyType_IsSubtype(winner, t)) {
            continue;
        }
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return Ref();
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

}  // namespace

int ClassBuilder::begin(PyObject* name, std::initializer_list<PyObject*> base_names) {
    name_ = Ref::borrow(name);
    orig_bases_ = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(base_names.size())));
    if (!orig_bases_) {
        return -1;
    }
    Py_ssize_t i = 0;
    for (PyObject* base_name : base_names) {
        Ref base = global(base_name);
        if (!base) {
            return -1;
        }
        // The tuple takes over the reference, hence release().
        PyTuple_SET_ITEM(orig_bases_.get(), i++, base.release());
    }
    bool changed = false;
    bases_ = resolve_bases(orig_bases_.get(), changed);
    if (!bases_) {
        return -1;
    }
    // From here on a non-null orig_bases_ means that the bases were rewritten, which finish()
    // relies on.
    if (!changed) {
        orig_bases_.reset();
    }
    meta_ = calculate_metaclass(bases_.get());
    if (!meta_) {
        return -1;
    }
    Ref prepare = getattr(meta_.get(), n_prepare);
    if (prepare) {
        namespace_ = call(prepare.get(), name, bases_.get());
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        namespace_ = Ref::steal(PyDict_New());
    }
    // Also catches a __prepare__ look-up that failed with something other than AttributeError,
    // since namespace_ is then still null.
    if (!namespace_) {
        return -1;
    }
    if (set(n_module, state().full_name) < 0) {
        return -1;
    }
    return set(n_qualname, name);
}

int ClassBuilder::set(PyObject* key, PyObject* value) {
    // The generic item assignment is needed because __prepare__ may return a mapping with its own
    // __setitem__, as enumerations do to record their members.
    return PyObject_SetItem(namespace_.get(), key, value);
}

int ClassBuilder::add_method(const FunctionDef& def) {
    Ref function = make_function(def);
    if (!function) {
        return -1;
    }
    return set(function_name(function.get()), function.get());
}

int ClassBuilder::add_method(const FunctionDef& def, PyObject* decorator) {
    Ref function = make_function(def);
    if (!function) {
        return -1;
    }
    Ref decorated = call(decorator, function.get());
    if (!decorated) {
        return -1;
    }
    // The key comes from the undecorated function, since a decorator may return an object of
    // another kind.
    return set(function_name(function.get()), decorated.get());
}

int ClassBuilder::finish() {
    if (orig_bases_ && set(n_orig_bases, orig_bases_.get()) < 0) {
        return -1;
    }
    Ref cls = call(meta_.get(), name_.get(), bases_.get(), namespace_.get());
    if (!cls) {
        return -1;
    }
    // Reached only once the metaclass has succeeded, so a failed class leaves the global as it
    // was.
    return set_global(name_.get(), cls.get());
}

}  // namespace frame
