// Function objects: what every module-level function and method of the
// package is. They bind their arguments like a Python function with only
// required parameters (and maybe **kwargs), bind to instances like one, and
// carry the attributes that inspect.signature reads.
#pragma once

#include "module.h"

#include <array>

namespace frame {

// The body receives the bound parameters in order (borrowed) and, for a
// function with **kwargs, the new keyword dictionary (borrowed; null otherwise).
// It returns a new reference, or null after FRAME_FAIL.
using Body = PyObject* (*)(PyObject* const* params, PyObject* kwargs);

// The body of a function whose **kwargs are only passed on.
using ForwardingBody = PyObject* (*)(PyObject* const* params, const Keywords& kwargs);

inline constexpr std::size_t max_params = 6;

struct FunctionDef {
    const char* name;      // __name__
    const char* qualname;  // __qualname__: "Class.method" for methods
    std::array<const char*, max_params> params;  // parameter names, unused ones null
    bool varkw;                                  // ends with **kwargs
    std::array<std::array<const char*, 2>, 4> annotations;  // (name, text) pairs in order
    Body body;
    int line;  // where the function is defined in the module's source
    // The body never reads **kwargs: the keywords are checked as usual but not
    // collected, and the body receives null.
    bool ignores_kwargs = false;
    // Set instead of `body` for a function that only passes **kwargs on.
    ForwardingBody forwarding_body = nullptr;
};

// Creates the function object of a definition (at module execution).
Ref make_function(const FunctionDef& def);

// Creates the function object and binds it in the module under its name.
int define_function(const FunctionDef& def);

// The function's __name__ (borrowed), the key it is bound under.
PyObject* function_name(PyObject* function);

// Readies the function type of this module; called by module execution.
int ready_function_type();

}  // namespace frame
