// The module contract shared by every extension module of the package:
// two-phase initialisation with a one-interpreter guard, the process-wide
// module state, global look-up, imports and failure reporting.
#pragma once

#include "names.h"
#include "ref.h"

namespace frame {

struct ModuleInfo {
    const char* full_name;   // "trevani.vintrel"
    const char* short_name;  // "vintrel"
    const char* source;      // the module's C++ source, for traceback entries
    int (*body)();           // the module body: imports, classes, functions; -1 on failure
};

// Process-wide state of the module this library implements.
struct ModuleState {
    const ModuleInfo* info = nullptr;
    PyObject* module = nullptr;         // also the marker that the module exists
    PyObject* dict = nullptr;           // the module's dictionary
    PyObject* builtins = nullptr;       // the builtins module
    PyObject* builtins_dict = nullptr;  // and its dictionary
    PyObject* full_name = nullptr;      // the full module name as a host string
    int64_t interpreter = -1;           // the interpreter that owns the module
};

inline ModuleState& state() noexcept {
    static constinit ModuleState s;
    return s;
}

// The body of PyInit_<name>.
PyObject* init(const ModuleInfo& info);

// The frame's own types (function objects, lazy iterators) are heap types
// made from a PyType_Spec, once per library: `type` is set the first time and
// kept for good. 0, or -1 with an exception set.
int make_type(PyType_Spec& spec, PyTypeObject*& type);

// The tail of a module's source, from its short name alone: the ModuleInfo
// ("trevani.<name>", "<name>", this source file, the body <name>_body) and
// PyInit_<name>, the library's only exported symbol. FRAME_TOP_LEVEL_MODULE
// is the same for a module outside the package (the tests' own modules).
#define FRAME_MODULE(name) FRAME_MODULE_TAIL_(name, "trevani.")
#define FRAME_TOP_LEVEL_MODULE(name) FRAME_MODULE_TAIL_(name, "")
#define FRAME_MODULE_TAIL_(name, package) FRAME_MODULE_TAIL_EXPANDED_(name, package)
#define FRAME_MODULE_TAIL_EXPANDED_(name, package)                                     \
    namespace {                                                                         \
    const ::frame::ModuleInfo name##_info = {                                           \
        .full_name = package #name,                                                     \
        .short_name = #name,                                                            \
        .source = __FILE__,                                                             \
        .body = name##_body,                                                            \
    };                                                                                  \
    }                                                                                   \
    PyMODINIT_FUNC PyInit_##name(void) { return ::frame::init(name##_info); }

// ---- failure reporting -------------------------------------------------
// A failing statement records its line and returns the function's failure
// value; the function object that ran the body adds the traceback entry.
//
// The line belongs to the call that is running on this thread: each call
// keeps the value it found on entry and puts it back when it returns, so a
// call made while a failing body releases its locals (a finaliser, a weakref
// callback) leaves the outer call's line as it was.
inline constexpr int no_entry = -1;
extern __thread int fail_line __attribute__((tls_model("initial-exec")));

// Runs one body with its own failure line: the line the body recorded (0
// when it recorded none) is returned through `line`, and the caller's line
// is left as it was.
class FailScope {
public:
    FailScope() noexcept : saved_(fail_line) { fail_line = 0; }
    ~FailScope() { fail_line = saved_; }
    FailScope(const FailScope&) = delete;
    FailScope& operator=(const FailScope&) = delete;
    int line() const noexcept { return fail_line; }

private:
    int saved_;
};

inline PyObject* fail(int line) noexcept {
    fail_line = line;
    return nullptr;
}
inline int fail_status(int line) noexcept {
    fail_line = line;
    return -1;
}
// A failure that adds no traceback entry of this function.
inline PyObject* fail_without_entry() noexcept {
    fail_line = no_entry;
    return nullptr;
}

#define FRAME_FAIL return ::frame::fail(__LINE__)
// A helper of the function failed and recorded the line already.
#define FRAME_PROPAGATE return nullptr
#define FRAME_FAIL_STATUS return ::frame::fail_status(__LINE__)

// Adds a traceback entry "name" at the given line of the module's source.
void add_traceback(const char* name, int line);

// The body of an except clause: the pending exception becomes the one being
// handled, so an exception raised meanwhile gets it as its context (as in
// Python). The previously handled exception is restored at the end.
class Handling {
public:
    Handling();
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    PyObject* exception() const noexcept { return caught_; }

private:
    PyObject* caught_ = nullptr;
    PyObject* saved_ = nullptr;
};

// except <name>: with an exception pending, looks the clause's classes up as
// a global (so `classes` receives them) and tests the pending exception
// against them. 1: it matches; 0: it does not; either way it is still
// pending. -1: evaluating the clause failed (NameError, or TypeError for
// classes that are not exceptions), and that error is pending with the first
// one as its context.
int except_matches(const Name& name, Ref& classes);

// raise cls(message): the new exception's context is the one being handled.
void raise_new(PyObject* cls, PyObject* message);

// f"{prefix}{value}": a fixed text followed by value formatted with an empty
// format specification (a str is placed verbatim).
Ref prefixed(PyObject* prefix, PyObject* value);

// raise cls(f"{prefix}{value}")
void raise_prefixed(PyObject* cls, PyObject* prefix, PyObject* value);

// ---- names ---------------------------------------------------------------
// Module dictionary, then builtins; NameError "name '%U' is not defined".
Ref global(PyObject* name);
// The same, remembering what it found until either dictionary changes.
Ref global(const Name& name);
int set_global(PyObject* name, PyObject* value);

// ---- imports (absolute, through the host's import function) -------------
// import M  (binds the top-level module M under its own name)
int import_module(PyObject* name);
// import M.N.O as X  (binds the submodule M.N.O itself under X)
int import_as(PyObject* dotted, PyObject* alias);
// from M import A, B  /  from M import A as X  (aliases: same length as names, or null)
int import_from(PyObject* module, const Names& names, const Names* aliases = nullptr);

// ---- calls ----------------------------------------------------------------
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

}  // namespace frame
