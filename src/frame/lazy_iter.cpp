/*
 * Wraps a C++ step function and a source object as a Python iterator. make_lazy_iter stores both
 * with a start index, and each next() hands them to the step, which moves the index on itself.
 * ready_lazy_iter_type must succeed first, since instances are allocated from the type it creates.
 */
#include "lazy_iter.h"

namespace frame {

namespace {

struct LazyIter {
    PyObject_HEAD
    LazyStep step;
    PyObject* source;  // null once exhausted
    Py_ssize_t index;
};

PyTypeObject* lazy_iter_type = nullptr;  // created once per library, kept for good

PyObject* lazy_iter_next(PyObject* self) {
    LazyIter* it = reinterpret_cast<LazyIter*>(self);
    if (it->source == nullptr) {
        return nullptr;
    }
    PyObject* value = it->step(it->source, it->index);
    // Null without an exception means the end: the source is released at once, and later calls
    // return early. After an error the source stays, so another next() runs the step again from
    // the index it left.
    if (value == nullptr && !PyErr_Occurred()) {
        Py_CLEAR(it->source);
    }
    return value;
}

int lazy_iter_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // instances of a heap type hold their type
    Py_VISIT(reinterpret_cast<LazyIter*>(self)->source);
    return 0;
}

int lazy_iter_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<LazyIter*>(self)->source);
    return 0;
}

void lazy_iter_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so the collector cannot visit an object being torn down.
    PyObject_GC_UnTrack(self);
    lazy_iter_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyType_Slot lazy_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(lazy_iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(lazy_iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(lazy_iter_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(lazy_iter_next)},
    {0, nullptr},
};

PyType_Spec lazy_iter_spec = {
    .name = "trevani.lazy_iterator",
    .basicsize = sizeof(LazyIter),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = lazy_iter_slots,
};

}  // namespace

int ready_lazy_iter_type() { return make_type(lazy_iter_spec, lazy_iter_type); }

Ref make_lazy_iter(LazyStep step, PyObject* source, Py_ssize_t start) {
    LazyIter* it = PyObject_GC_New(LazyIter, lazy_iter_type);
    if (it == nullptr) {
        return Ref();
    }
    it->step = step;
    it->source = Py_NewRef(source);
    it->index = start;
    // Tracked only once source is set, because traverse reads it.
    PyObject_GC_Track(it);
    return Ref::steal(reinterpret_cast<PyObject*>(it));
}

}  // namespace frame
