#include "names.h"

namespace frame {

namespace {
// Each shared library has its own copy of these lists (the frame is linked
// statically and its symbols are hidden). Zero-initialised before any
// constructor runs, so declaration order across files does not matter.
constinit Constant* constants_head = nullptr;
constinit Constant** constants_tail = &constants_head;
constinit Builtin* builtins_head = nullptr;
constinit Builtin** builtins_tail = &builtins_head;
}  // namespace

Constant::Constant() noexcept {
    *constants_tail = this;
    constants_tail = &next_;
}

int Constant::create_all() {
    for (Constant* c = constants_head; c != nullptr; c = c->next_) {
        if (c->obj_ != nullptr) {
            continue;
        }
        c->obj_ = c->make();
        if (c->obj_ == nullptr) {
            return -1;
        }
    }
    return 0;
}

PyObject* Name::make() const { return PyUnicode_InternFromString(text_); }

PyObject* Text::make() const { return PyUnicode_FromString(text_); }

PyObject* Names::make() const {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count_)));
    if (!tuple) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count_; ++i) {
        PyObject* name = PyUnicode_InternFromString(texts_[i]);
        if (name == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
    }
    return tuple.release();
}

PyObject* Int::make() const { return PyLong_FromLong(value_); }

PyObject* Float::make() const { return PyFloat_FromDouble(value_); }

Builtin::Builtin(const char* name) noexcept : name_(name) {
    *builtins_tail = this;
    builtins_tail = &next_;
}

int Builtin::fetch_all(PyObject* builtins_module) {
    PyObject* dict = PyModule_GetDict(builtins_module);
    for (Builtin* b = builtins_head; b != nullptr; b = b->next_) {
        // Not PyDict_GetItemString: it would hide a failure (no memory for the
        // key) behind a NameError.
        Ref key = Ref::steal(PyUnicode_InternFromString(b->name_));
        if (!key) {
            return -1;
        }
        PyObject* found = PyDict_GetItemWithError(dict, key.get());
        if (found == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%s' is not defined", b->name_);
            }
            return -1;
        }
        Py_INCREF(found);
        Py_XSETREF(b->obj_, found);
    }
    return 0;
}

}  // namespace frame
