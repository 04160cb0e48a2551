// Calls and attribute reads of the module's code.
#include "calls.h"

#include <cstddef>
#include <memory>

namespace frame {

namespace {
Name n_getattribute{"__getattribute__"};
Name n_getattr{"__getattr__"};
PyObject* type_getattribute = nullptr;  // type.__dict__["__getattribute__"]
}  // namespace

void ready_calls() {
    if (type_getattribute == nullptr) {
        type_getattribute = Py_XNewRef(_PyType_Lookup(&PyType_Type, n_getattribute));
    }
}

// A class whose metaclass defines __getattr__ (an enumeration, for one) has its
// attributes read through the host's generic hook, which calls
// type.__getattribute__ as a Python-level method and, on AttributeError,
// __getattr__. When the metaclass does not replace __getattribute__, the same
// two steps are taken here without the method-call overhead.
namespace {
// The metaclass last found to keep type.__getattribute__, with its version
// tag: the tag changes whenever the metaclass or one of its bases changes, so
// while it is the same the finding still holds.
PyTypeObject* plain_meta = nullptr;
unsigned int plain_meta_version = 0;

bool keeps_type_getattribute(PyTypeObject* meta) {
    if (meta == plain_meta && meta->tp_version_tag != 0 &&
        meta->tp_version_tag == plain_meta_version &&
        (meta->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
        return true;
    }
    if (type_getattribute == nullptr || _PyType_Lookup(meta, n_getattribute) != type_getattribute) {
        return false;
    }
    if (meta->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) {
        plain_meta = meta;
        plain_meta_version = meta->tp_version_tag;
    }
    return true;
}
}  // namespace

Ref getattr(PyObject* obj, PyObject* name) {
    PyTypeObject* meta = Py_TYPE(obj);
    if (!PyType_Check(obj) || meta->tp_getattro == PyType_Type.tp_getattro) {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    // As the host's hook does: __getattr__ is found before anything is called.
    Ref hook = Ref::borrow(_PyType_Lookup(meta, n_getattr));
    if (!hook || !keeps_type_getattribute(meta)) {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    PyObject* found = PyType_Type.tp_getattro(obj, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return Ref::steal(found);
    }
    PyErr_Clear();
    if (descrgetfunc get = Py_TYPE(hook.get())->tp_descr_get) {
        hook = Ref::steal(get(hook.get(), obj, reinterpret_cast<PyObject*>(meta)));
        if (!hook) {
            return Ref();
        }
    }
    return call(hook.get(), name);
}

namespace {

// Room for an instance and n keyword values, on the stack for a few, with one
// spare slot before the instance so that the callee may prepend to the
// arguments. get() is null, with MemoryError set, when the room could not be had.
class MethodArgs {
public:
    explicit MethodArgs(Py_ssize_t n) noexcept {
        if (n > small) {
            // The host's allocator, which answers an oversized request with null:
            // an array new-expression would reference a C++ runtime entry point
            // that older systems' runtimes lack.
            large_.reset(PyMem_New(PyObject*, static_cast<std::size_t>(n) + 2));
            argv_ = large_.get();
            if (argv_ == nullptr) {
                PyErr_NoMemory();
            }
        }
    }
    MethodArgs(const MethodArgs&) = delete;
    MethodArgs& operator=(const MethodArgs&) = delete;
    PyObject** get() const noexcept { return argv_; }

private:
    struct Free {
        void operator()(PyObject** p) const noexcept { PyMem_Free(p); }
    };
    static constexpr Py_ssize_t small = 8;
    PyObject* buffer_[small + 2];
    std::unique_ptr<PyObject*[], Free> large_;
    PyObject** argv_ = buffer_;
};

}  // namespace

Ref call_method_dict(PyObject* obj, PyObject* name, PyObject* kwargs) {
    const Py_ssize_t n = PyDict_GET_SIZE(kwargs);
    if (n == 0) {
        return call_method(obj, name);
    }
    Ref kwnames = Ref::steal(PyTuple_New(n));
    if (!kwnames) {
        return Ref();
    }
    MethodArgs args(n);
    PyObject** argv = args.get();
    if (argv == nullptr) {
        return Ref();
    }
    argv[1] = obj;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value) && i < n) {
        PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(key));
        argv[2 + i] = value;  // kept alive by kwargs, which the callee cannot reach
        ++i;
    }
    return Ref::steal(PyObject_VectorcallMethod(name, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames.get()));
}

Ref call_method_forward(PyObject* obj, PyObject* name, const Keywords& kwargs) {
    if (kwargs.dict != nullptr) {
        return call_method_dict(obj, name, kwargs.dict);
    }
    if (kwargs.names == nullptr) {
        return call_method(obj, name);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(kwargs.names);
    MethodArgs args(n);
    PyObject** argv = args.get();
    if (argv == nullptr) {
        return Ref();
    }
    argv[1] = obj;
    for (Py_ssize_t i = 0; i < n; ++i) {
        argv[2 + i] = kwargs.values[i];  // the caller's arguments, alive for this call
    }
    return Ref::steal(PyObject_VectorcallMethod(name, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwargs.names));
}

}  // namespace frame
