// Calls, attribute and item reads, truth and equality, as the module's
// code makes them: vectorcall without argument tuples.
#pragma once

#include "names.h"
#include "ref.h"

namespace frame {

template <typename... A>
inline Ref call(PyObject* callable, A... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_Vectorcall(callable, argv + 1,
                                          sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*positional, **dict(zip(kwnames, keyword values))); the values follow the positionals.
template <typename... A>
inline Ref call_kw(PyObject* callable, std::size_t npositional, PyObject* kwnames, A... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_Vectorcall(callable, argv + 1,
                                          npositional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name(*args)
template <typename... A>
inline Ref call_method(PyObject* obj, PyObject* name, A... args) {
    PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*positional, **keywords), keyword values after the positionals.
template <typename... A>
inline Ref call_method_kw(PyObject* obj, PyObject* name, std::size_t npositional,
                          PyObject* kwnames, A... args) {
    PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, argv, (1 + npositional) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// The host's truth test: 1, 0, or -1 with an exception set.
inline int truth(const Ref& value) { return PyObject_IsTrue(value.get()); }

// bool(a == b): the comparison, then the truth test of its result (never an
// identity shortcut); 1, 0, or -1 with an exception set.
inline int equal(PyObject* a, PyObject* b) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return result ? truth(result) : -1;
}

// obj.name(...) in the interpreter's two steps: the method is looked up
// first (as LOAD_METHOD does, without building a bound method for a plain
// function), and only then are the arguments evaluated and the call made.
class Method {
public:
    // Looks obj.name up; false with an exception set.
    bool load(PyObject* obj, PyObject* name) {
        obj_ = Ref::borrow(obj);
        PyObject* found = nullptr;
        unbound_ = _PyObject_GetMethod(obj, name, &found) == 1;
        callable_ = Ref::steal(found);
        return static_cast<bool>(callable_);
    }

    template <typename... A>
    Ref operator()(A... args) const {
        PyObject* argv[] = {nullptr, obj_.get(), static_cast<PyObject*>(args)...};
        if (unbound_) {
            return Ref::steal(PyObject_Vectorcall(
                callable_.get(), argv + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                nullptr));
        }
        return Ref::steal(PyObject_Vectorcall(callable_.get(), argv + 2,
                                              sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
    }

    // The function found on the type (null for a bound or instance attribute).
    PyObject* function() const noexcept { return unbound_ ? callable_.get() : nullptr; }

private:
    Ref obj_;
    Ref callable_;
    bool unbound_ = false;
};

// obj.name(**kwargs): the keywords are passed one by one, so the callee
// collects them into a dictionary of its own. kwargs is a dict with string keys.
Ref call_method_dict(PyObject* obj, PyObject* name, PyObject* kwargs);

// The **kwargs of a call, for a body that only passes them on. Where a
// dictionary built from the call's keywords would give back exactly those
// keywords (distinct exact str names, none of them a parameter's), they are
// kept as the call gave them; otherwise `dict` is that dictionary.
struct Keywords {
    PyObject* names = nullptr;          // tuple of names, or null for none
    PyObject* const* values = nullptr;  // their values, in the same order
    PyObject* dict = nullptr;           // set when the names are not kept
};

// obj.name(**kwargs) with the keywords of a call.
Ref call_method_forward(PyObject* obj, PyObject* name, const Keywords& kwargs);

// getattr(obj, name)
Ref getattr(PyObject* obj, PyObject* name);
inline Ref getitem(PyObject* obj, PyObject* key) {
    return Ref::steal(PyObject_GetItem(obj, key));
}


// Readies what getattr needs; called by module execution.
void ready_calls();

}  // namespace frame
