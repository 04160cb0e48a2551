#include "lazy_iter.h"

namespace frame {

namespace {

struct LazyIter {
    PyObject_HEAD
    LazyStep step;
    PyObject* source;  // null once exhausted
    Py_ssize_t index;
};

PyTypeObject lazy_iter_type{};

PyObject* lazy_iter_next(PyObject* self) {
    LazyIter* it = reinterpret_cast<LazyIter*>(self);
    if (it->source == nullptr) {
        return nullptr;
    }
    PyObject* value = it->step(it->source, it->index);
    if (value == nullptr && !PyErr_Occurred()) {
        Py_CLEAR(it->source);
    }
    return value;
}

int lazy_iter_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<LazyIter*>(self)->source);
    return 0;
}

int lazy_iter_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<LazyIter*>(self)->source);
    return 0;
}

void lazy_iter_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    lazy_iter_clear(self);
    PyObject_GC_Del(self);
}

}  // namespace

int ready_lazy_iter_type() {
    if (lazy_iter_type.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&lazy_iter_type), 1);
    lazy_iter_type.tp_name = "trevani.lazy_iterator";
    lazy_iter_type.tp_basicsize = sizeof(LazyIter);
    lazy_iter_type.tp_dealloc = lazy_iter_dealloc;
    lazy_iter_type.tp_getattro = PyObject_GenericGetAttr;
    lazy_iter_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    lazy_iter_type.tp_traverse = lazy_iter_traverse;
    lazy_iter_type.tp_clear = lazy_iter_clear;
    lazy_iter_type.tp_iter = PyObject_SelfIter;
    lazy_iter_type.tp_iternext = lazy_iter_next;
    return PyType_Ready(&lazy_iter_type);
}

Ref make_lazy_iter(LazyStep step, PyObject* source, Py_ssize_t start) {
    LazyIter* it = PyObject_GC_New(LazyIter, &lazy_iter_type);
    if (it == nullptr) {
        return Ref();
    }
    it->step = step;
    it->source = Py_NewRef(source);
    it->index = start;
    PyObject_GC_Track(it);
    return Ref::steal(reinterpret_cast<PyObject*>(it));
}

}  // namespace frame
