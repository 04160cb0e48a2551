// Failure reporting: the failing line of the running call, traceback
// entries, except clauses and raises.
#include "errors.h"

#include "calls.h"
#include "globals.h"
#include "module.h"

namespace frame {

// One slot per thread; the initial-exec model reads it at an offset fixed at load time, without a
// call to the thread-local look-up routine.
__thread int fail_line __attribute__((tls_model("initial-exec"))) = 0;

namespace {
Text t_empty{""};
Text t_must_derive{"exceptions must derive from BaseException"};
Text t_cannot_catch{"catching classes that do not inherit from BaseException is not allowed"};
}  // namespace

void add_traceback(const char* name, int line) {
    _PyTraceback_Add(name, state().info->source, line);
}

Handling::Handling() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing makes value an instance, which can then carry the traceback on its own once type
    // and traceback are dropped.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    caught_ = value;
    // The previously handled exception must be read before it is replaced, so that the destructor
    // can put it back and nested handlers unwind properly.
    saved_ = PyErr_GetHandledException();
    PyErr_SetHandledException(caught_);
}

Handling::~Handling() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
    Py_XDECREF(caught_);
}

void raise_new(PyObject* cls, PyObject* message) {
    Ref exc = call(cls, message);
    if (exc && !PyExceptionInstance_Check(exc.get())) {
        // If the call itself failed, neither branch runs and its own exception stands.
        PyErr_SetObject(PyExc_TypeError, t_must_derive);
    } else if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    }
}

namespace {
// What an except clause accepts: an exception class or a tuple of them.
bool catchable(PyObject* classes) {
    if (!PyTuple_Check(classes)) {
        return PyExceptionClass_Check(classes);
    }
    // Elements must be classes themselves, so a nested tuple is refused, while an empty tuple
    // passes and matches nothing.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
        if (!PyExceptionClass_Check(PyTuple_GET_ITEM(classes, i))) {
            return false;
        }
    }
    return true;
}
}  // namespace

int except_matches(const Name& name, Ref& classes) {
    PyObject *type, *value, *traceback;
    // The pending exception is set aside so that the look-up starts with none set, and
    // PyErr_Occurred below then reports only new errors.
    PyErr_Fetch(&type, &value, &traceback);
    classes = global(name);
    if (classes && !catchable(classes.get())) {
        PyErr_SetObject(PyExc_TypeError, t_cannot_catch);
    }
    if (PyErr_Occurred()) {
        // The new error replaces the original, which becomes its context.
        _PyErr_ChainExceptions(type, value, traceback);
        return -1;
    }
    // Matched before the restore, which gives away the reference to type.
    int matches = PyErr_GivenExceptionMatches(type, classes.get());
    PyErr_Restore(type, value, traceback);
    return matches;
}

Ref prefixed(PyObject* prefix, PyObject* value) {
    // Formatting may run the value's own __format__; if that raises, its exception is what
    // raise_prefixed leaves set.
    Ref shown = Ref::steal(PyObject_Format(value, t_empty));
    if (!shown) {
        return Ref();
    }
    return Ref::steal(PyUnicode_Concat(prefix, shown.get()));
}

void raise_prefixed(PyObject* cls, PyObject* prefix, PyObject* value) {
    Ref message = prefixed(prefix, value);
    if (message) {
        raise_new(cls, message.get());
    }
}

}  // namespace frame
