/*
 * Implements the callable objects behind the package's functions: argument binding, failure
 * reporting and the attributes used for introspection. make_function fills an object from a
 * FunctionDef and needs the type that ready_function_type creates. Calls reach
 * function_vectorcall, with function_call first checking the keys when keywords come as a
 * dictionary; arguments that already match the parameters go straight to the body, and others are
 * arranged by bind. The body runs inside a FailScope, so a null result gets its traceback entry
 * here, at the line the body recorded. Bound arguments stay borrowed from the caller for the whole
 * call.
 */
#include "function.h"

#include "globals.h"

#include <structmember.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace frame {

namespace {

Text t_keywords_must_be_strings{"keywords must be strings"};
Text t_annotations_must_be_dict{"__annotations__ must be set to a dict object"};

// The definition is kept by address and must outlive the function. The object pointers from
// `params` to `dict` are owned references. The interpreter finds `vectorcall`, `dict` and
// `weakrefs` through the offsets in function_members, so those entries must keep naming these
// fields.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    // Number of filled slots in `params`. make_function raises it one name at a time and
    // function_dealloc releases just that many, so a half-built object can be freed.
    Py_ssize_t nparams;
    // True for Kwargs::collected and Kwargs::forwarded, false for none and checked; bind creates a
    // dictionary only when it is set.
    bool collects;  // has **kwargs and its body reads them
    PyObject* params[max_params];  // interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* code;
    PyObject* dict;
    PyObject* weakrefs;
};

PyTypeObject* function_type = nullptr;  // created once per library, kept for good

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

void add_entry(const FunctionObject* f, int line) { add_traceback(*f->def, line); }

// Sets the TypeError and returns null. With one parameter and three arguments the text ends "takes
// exactly 1 positional argument (3 given)"; any other n gets the plural s.
PyObject* count_error(const FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t n = f->nparams;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->def->name, "exactly", n, n == 1 ? "" : "s", given);
    return nullptr;
}

// Whether keyword `key` names the parameter `param` (an interned exact str),
// decided as CPython decides it: the same object; an exact str by its
// characters (an interned one can only be the same object, as every parameter
// name is interned); a str subclass by its own equality, whose errors
// propagate. Anything else names no parameter. 1, 0, or -1 with an exception set.
int names_param(PyObject* key, PyObject* param) {
    if (key == param) {
        return 1;
    }
    if (PyUnicode_CheckExact(key)) {
        if (PyUnicode_CHECK_INTERNED(key)) {
            return 0;
        }
        return PyUnicode_Compare(key, param) == 0 ? 1 : 0;
    }
    if (!PyUnicode_Check(key)) {
        return 0;
    }
    return PyObject_RichCompareBool(key, param, Py_EQ);
}

// Both values are negative, so `>= 0` tests for a real index, but they must be told apart: an
// exception is pending after lookup_failed and none after not_found.
constexpr Py_ssize_t not_found = -1;
constexpr Py_ssize_t lookup_failed = -2;

// Index of the keyword whose name is `param`, not_found, or lookup_failed
// with an exception set.
Py_ssize_t find_keyword(PyObject* param, PyObject* kwnames, Py_ssize_t nkw) {
    // A pass by identity comes first. CPython interns the keyword names written in source code, so
    // it normally settles the search before names_param has to compare text or run a subclass's
    // __eq__.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyTuple_GET_ITEM(kwnames, k) == param) {
            return k;
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        // Held: a str subclass's __eq__ may drop the last other reference.
        Ref key = Ref::borrow(PyTuple_GET_ITEM(kwnames, k));
        int eq = names_param(key.get(), param);
        if (eq != 0) {
            return eq > 0 ? k : lookup_failed;
        }
    }
    return not_found;
}

// Index of the parameter named `key`, not_found, or lookup_failed with an
// exception set.
Py_ssize_t find_param(const FunctionObject* f, PyObject* key) {
    // The same two passes as in find_keyword, with one key tried against the parameters.
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (f->params[i] == key) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        int eq = names_param(key, f->params[i]);
        if (eq != 0) {
            return eq > 0 ? i : lookup_failed;
        }
    }
    return not_found;
}

// Binds the arguments of one call into `bound`; false with an exception set.
bool bind(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** bound, Ref& kwargs) {
    const Py_ssize_t n = f->nparams;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Made even when the call has no keywords, because the body of a collecting function then
    // expects an empty dictionary, not null.
    if (f->collects) {
        kwargs = Ref::steal(PyDict_New());
        if (!kwargs) {
            return false;
        }
    }
    // Too many positional arguments fail whatever the keywords are; too few fail at once only when
    // no keyword could supply the rest.
    if (nargs > n || (nargs < n && nkw == 0)) {
        count_error(f, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    if (nkw == 0) {
        return true;
    }
    // Parameters not given by position, in order, from the keywords.
    bool taken[64] = {false};
    Py_ssize_t limit = nkw < 64 ? nkw : 64;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        Py_ssize_t k = find_keyword(f->params[i], kwnames, nkw);
        if (k == lookup_failed) {
            return false;
        }
        // The count reported is the number of parameters filled before the gap. With parameters
        // (a, b, c), the call f(1, c=3) finds nothing for b at i = 1 and reports 1 given.
        if (k == not_found) {
            count_error(f, i);
            return false;
        }
        // Keyword values follow the positional ones in `args`, in the order of kwnames. In f(1,
        // c=3, b=2), b is keyword 1 and nargs is 1, so its value is args[2].
        bound[i] = args[nargs + k];
        // Only the first 64 keywords have a flag. A later one that filled a parameter is
        // recognised below, when find_param gives an index not below nargs.
        if (k < limit) {
            taken[k] = true;
        }
    }
    // Every keyword, in the order given.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (k < limit && taken[k]) {
            continue;
        }
        // A key that is no str cannot have been taken above, since names_param answers 0 for it,
        // so it is certain to arrive here.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->def->name);
            return false;
        }
        Py_ssize_t i = find_param(f, key);
        if (i == lookup_failed) {
            return false;
        }
        if (i >= 0 && i >= nargs) {
            continue;  // a parameter taken by keyword (beyond the first 64 keywords)
        }
        // The parameter was already filled by position, as in f(1, a=2) where a is the first
        // parameter.
        if (i >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         f->def->name, key);
            return false;
        }
        if (f->def->kwargs == Kwargs::none) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         f->def->name, key);
            return false;
        }
        // Kwargs::checked: the keyword has passed the tests above, and its value is dropped
        // because the body gets no dictionary.
        if (!f->collects) {
            continue;
        }
        if (PyDict_SetItem(kwargs.get(), key, args[nargs + k]) < 0) {
            return false;
        }
    }
    return true;
}

// Runs the body on bound parameters and adds the function's traceback entry
// when it fails, at the line that this call's body recorded.
inline PyObject* run_body(const FunctionObject* f, PyObject* const* params, PyObject* kwargs) {
    // The scope must open before the body runs and still be open when the line is read, as its
    // destructor puts the caller's line back. A line of 0 means the body recorded none, and the
    // entry then points at the definition.
    FailScope scope;
    PyObject* result = f->def->body(params, kwargs);
    if (result == nullptr && scope.line() != no_entry) {
        add_entry(f, scope.line() > 0 ? scope.line() : f->def->line);
    }
    return result;
}

// Whether the call's keywords can be passed on as they are: every parameter
// given by position, and the keyword names distinct exact strs that name no
// parameter, so that a dictionary built from them would give them back.
bool keywords_pass_as_given(const FunctionObject* f, Py_ssize_t nargs, PyObject* kwnames) {
    // With fewer positional arguments a keyword has to fill a parameter, and with more the call is
    // an error; both are left to bind.
    if (nargs != f->nparams) {
        return false;
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // The duplicate test below compares pairs of names, up to 120 pairs for 16 keywords. Longer
    // lists are collected by bind instead.
    if (nkw > 16) {
        return false;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // A str subclass may define its own equality, which bind consults. Between exact strs
        // PyUnicode_Compare runs no Python code.
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
        const bool key_interned = PyUnicode_CHECK_INTERNED(key);
        for (Py_ssize_t i = 0; i < f->nparams; ++i) {
            // Parameter names are interned, so an interned key that is a different object has
            // different text; only an uninterned key needs the comparison.
            if (f->params[i] == key || (!key_interned && PyUnicode_Compare(key, f->params[i]) == 0)) {
                return false;
            }
        }
        // Equal names would become one entry in a dictionary but would be passed on twice from
        // here, so they send the call to bind. Text is compared unless both names are interned.
        for (Py_ssize_t j = 0; j < k; ++j) {
            PyObject* other = PyTuple_GET_ITEM(kwnames, j);
            if (other == key || ((!key_interned || !PyUnicode_CHECK_INTERNED(other)) &&
                                 PyUnicode_Compare(key, other) == 0)) {
                return false;
            }
        }
    }
    return true;
}

// The counterpart of run_body for forwarding bodies; the rules for the failure line are the same
// and must stay in step.
PyObject* run_forwarding_body(const FunctionObject* f, PyObject* const* params,
                              const Keywords& kwargs) {
    FailScope scope;
    PyObject* result = f->def->forwarding_body(params, kwargs);
    if (result == nullptr && scope.line() != no_entry) {
        add_entry(f, scope.line() > 0 ? scope.line() : f->def->line);
    }
    return result;
}

PyObject* forwarding_vectorcall(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    if (keywords_pass_as_given(f, nargs, kwnames)) {
        // These point into the caller's own arguments, so they hold only during this call. For
        // f(1, x=2) with one parameter, nargs is 1 and given.values points at the 2.
        Keywords given;
        if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
            given.names = kwnames;
            given.values = args + nargs;
        }
        return run_forwarding_body(f, args, given);
    }
    PyObject* bound[max_params];
    Ref kwargs;
    if (!bind(f, args, nargs, kwnames, bound, kwargs)) {
        add_entry(f, f->def->line);
        return nullptr;
    }
    Keywords collected;
    // bind has made this dictionary, as `collects` is set for forwarded functions too, and
    // `kwargs` owns it until the body has returned.
    collected.dict = kwargs.get();
    return run_forwarding_body(f, bound, collected);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    const FunctionObject* f = as_function(self);
    // nargsf can carry a flag in its top bit beside the count; PyVectorcall_NARGS removes it.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (f->def->kwargs == Kwargs::forwarded) {
        return forwarding_vectorcall(f, args, nargs, kwnames);
    }
    // Exactly the parameters by position, no dictionary to collect: the
    // caller's arguments are the bound parameters.
    if (nargs == f->nparams && !f->collects &&
        (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
        return run_body(f, args, nullptr);
    }
    // Only the first nparams slots are used, and bind has set each of them when it returns true.
    PyObject* bound[max_params];
    Ref kwargs;
    if (!bind(f, args, nargs, kwnames, bound, kwargs)) {
        // No body has run, so there is no recorded line and the error is reported at the
        // definition.
        add_entry(f, f->def->line);
        return nullptr;
    }
    return run_body(f, bound, kwargs.get());
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    // PyVectorcall_Call would reject such a key as well, but testing here lets the failure carry
    // this function's traceback entry.
    if (kwargs != nullptr) {
        PyObject* key;
        PyObject* value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetObject(PyExc_TypeError, t_keywords_must_be_strings);
                add_entry(as_function(self), as_function(self)->def->line);
                return nullptr;
            }
        }
    }
    return PyVectorcall_Call(self, args, kwargs);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // A lookup on the class passes a null obj and gets the function itself, and None is treated
    // alike. Any other obj gives a bound method that puts it before the call's arguments.
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Reports the type and the four references that function_clear drops. Py_VISIT skips null fields,
// so the object may be visited while make_function is still filling it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));  // instances of a heap type hold their type
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

// Breaks cycles, such as a function stored in its own __dict__. The name, qualified name and code
// object stay, because their getters and function_repr use them without a null test.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    // Untracked first, so the collector cannot visit the object while its fields are being
    // dropped. Weak references are cleared before the attributes go, as their callbacks may run
    // Python code.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        Py_CLEAR(f->params[i]);
    }
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    // The instance owns a reference to its heap type. The pointer must be read before the memory
    // is freed, and the reference is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// ---- attributes ---------------------------------------------------------------

int set_text(PyObject** slot, PyObject* value, const char* what) {
    // Deleting the attribute arrives as a null value and is refused like a non-string, so this
    // setter cannot leave the slot empty.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The new value is stored before the old one is released, so code run by that release finds a
    // valid slot.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // Null after the attribute was deleted or set to None. The new dictionary is stored, so
    // changes made through the returned object are kept.
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetObject(PyExc_TypeError, t_annotations_must_be_dict);
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// Entries without a setter are read-only. Both defaults attributes read as None because every
// parameter is required.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled and copied by reference, as Python functions and built-ins are:
// the qualified name, which pickle looks up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A T_OBJECT field that is null reads as None, so __module__ and __doc__ can still be read after
// function_clear.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    // Where the instance keeps its vectorcall pointer, weak references and __dict__.
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A code object with the function's parameters, for introspection only.
PyObject* make_code(const FunctionDef& def, PyObject* name, PyObject* qualname,
                    Py_ssize_t nparams) {
    static const char body[] = {char(151), 0, char(100), 0, char(83), 0};  // RESUME; return None
    const bool varkw = def.kwargs != Kwargs::none;
    // **kwargs takes one local after the parameters, where inspect looks for its name. A function
    // (nums, **kwargs) gets varnames ("nums", "kwargs"), two locals and an argument count of 1.
    Py_ssize_t nlocals = nparams + (varkw ? 1 : 0);
    Ref varnames = Ref::steal(PyTuple_New(nlocals));
    if (!varnames) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nlocals; ++i) {
        const char* text = i < nparams ? def.params[static_cast<std::size_t>(i)] : "kwargs";
        PyObject* s = PyUnicode_InternFromString(text);
        if (s == nullptr) {
            return nullptr;
        }
        // The tuple takes over the reference to `s`, so it is not released here.
        PyTuple_SET_ITEM(varnames.get(), i, s);
    }
    Ref bytecode = Ref::steal(PyBytes_FromStringAndSize(body, sizeof body));
    Ref consts = Ref::steal(PyTuple_Pack(1, Py_None));
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref filename = Ref::steal(PyUnicode_FromString(state().info->source));
    Ref table = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!bytecode || !consts || !empty || !filename || !table) {
        return nullptr;
    }
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (varkw ? CO_VARKEYWORDS : 0);
    return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        static_cast<int>(nparams), 0, 0, static_cast<int>(nlocals), 1, flags, bytecode.get(),
        consts.get(), empty.get(), varnames.get(), empty.get(), empty.get(), filename.get(),
        name, qualname, def.line, table.get(), table.get()));
}

}  // namespace

void add_traceback(const FunctionDef& def, int line) {
    // Formatted on the stack: nothing here can fail or throw.
    char name[256];
    // A result longer than 255 bytes is cut short. Module "pkg.mod" and qualname "Cls.run" give
    // "pkg.mod.Cls.run".
    std::snprintf(name, sizeof name, "%s.%s", state().info->full_name, def.qualname);
    add_traceback(name, line);
}

// Must succeed before the first make_function, which allocates with function_type and is the way
// to get an instance, as Python code cannot call the type. Py_TPFLAGS_METHOD_DESCRIPTOR lets the
// interpreter run obj.method(x) by passing obj as first argument without making a bound method, so
// function_descr_get has to keep binding in that way.
int ready_function_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_call, reinterpret_cast<void*>(function_call)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_methods, function_methods},
        {Py_tp_members, function_members},
        {Py_tp_getset, function_getset},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        .name = "trevani.function",
        .basicsize = sizeof(FunctionObject),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = slots,
    };
    return make_type(spec, function_type);
}

// The module dictionary takes its own reference, and the local one ends on return. The key is the
// plain name, not the qualified one.
int define_function(const FunctionDef& def) {
    Ref function = make_function(def);
    if (!function) {
        return -1;
    }
    return set_global(function_name(function.get()), function.get());
}

PyObject* function_name(PyObject* function) { return as_function(function)->name; }

Ref make_function(const FunctionDef& def) {
    ModuleState& st = state();
    FunctionObject* f = PyObject_GC_New(FunctionObject, function_type);
    if (f == nullptr) {
        return Ref();
    }
    // PyObject_GC_New leaves these fields uninitialised. Those that function_dealloc and
    // function_traverse read must be set before `owner` exists and tracking starts, because an
    // early return then destroys the object through function_dealloc.
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->nparams = 0;
    // Forwarded functions collect too, for calls whose keywords cannot be passed on as given.
    f->collects = def.kwargs == Kwargs::collected || def.kwargs == Kwargs::forwarded;
    f->name = f->qualname = f->module = f->doc = f->annotations = f->code = f->dict = nullptr;
    f->weakrefs = nullptr;
    Ref owner = Ref::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);

    // Ends at the first null name or after max_params, so a definition with all six names needs no
    // terminator. Interning the names is what lets the keyword tests decide by identity.
    while (f->nparams < static_cast<Py_ssize_t>(max_params) &&
           def.params[static_cast<std::size_t>(f->nparams)] != nullptr) {
        PyObject* p = PyUnicode_InternFromString(def.params[static_cast<std::size_t>(f->nparams)]);
        if (p == nullptr) {
            return Ref();
        }
        f->params[f->nparams++] = p;
    }
    f->name = PyUnicode_InternFromString(def.name);
    f->qualname = PyUnicode_InternFromString(def.qualname);
    f->module = Py_NewRef(st.full_name);
    f->doc = Py_NewRef(Py_None);
    f->annotations = PyDict_New();
    if (f->name == nullptr || f->qualname == nullptr || f->annotations == nullptr) {
        return Ref();
    }
    // Annotations stay unevaluated text: "list[float]" is stored as a str. The first pair without
    // a name ends the list.
    for (const auto& pair : def.annotations) {
        if (pair[0] == nullptr) {
            break;
        }
        Ref text = Ref::steal(PyUnicode_FromString(pair[1]));
        if (!text || PyDict_SetItemString(f->annotations, pair[0], text.get()) < 0) {
            return Ref();
        }
    }
    // Comes after the loops because it needs both names and the final parameter count.
    f->code = make_code(def, f->name, f->qualname, f->nparams);
    if (f->code == nullptr) {
        return Ref();
    }
    return owner;
}

}  // namespace frame
