// Failure reporting: how a body says which statement failed, traceback
// entries, except clauses and raises.
#pragma once

#include "names.h"
#include "ref.h"

namespace frame {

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

}  // namespace frame
