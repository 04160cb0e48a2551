// Function objects: what every module-level function and method of the
// package is. They bind their arguments like a Python function with only
// required parameters (and maybe **kwargs), bind to instances like one, and
// carry the attributes that inspect.signature reads.
#pragma once

#include "calls.h"
#include "errors.h"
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

// What a function does with keywords that name none of its parameters.
enum class Kwargs : unsigned char {
    none,       // it has no **kwargs: such a keyword is a TypeError
    collected,  // **kwargs, collected into a new dictionary for `body`
    checked,    // **kwargs that the body never reads: checked as usual, not
                // collected; `body` receives null
    forwarded,  // **kwargs that the body only passes on: `forwarding_body`
                // receives them as the call gave them where that is the same
};

// A function as its module's source defines it, written with designated
// initializers next to its body:
//
//     const FunctionDef harmonic_mean_def = {
//         .name = "harmonic_mean",
//         .qualname = "harmonic_mean",
//         .params = {"nums"},
//         .annotations = {{{"nums", "list[float]"}, {"return", "float"}}},
//         .body = harmonic_mean,
//         .line = __LINE__,
//     };
struct FunctionDef {
    const char* name;      // __name__
    const char* qualname;  // __qualname__: "Class.method" for methods
    std::array<const char*, max_params> params;  // parameter names, unused ones null
    Kwargs kwargs = Kwargs::none;
    std::array<std::array<const char*, 2>, 4> annotations = {};  // (name, text) pairs in order
    Body body = nullptr;                       // for every mode but Kwargs::forwarded
    ForwardingBody forwarding_body = nullptr;  // for Kwargs::forwarded
    int line;  // where the function is defined in the module's source
};

// Adds the traceback entry of the function that `def` defines: its name is
// the full module name, a dot and def.qualname. For a body that adds its own
// entry at a statement it names (its function object adds none then).
void add_traceback(const FunctionDef& def, int line);

// Creates the function object of a definition (at module execution).
Ref make_function(const FunctionDef& def);

// Creates the function object and binds it in the module under its name.
int define_function(const FunctionDef& def);

// The function's __name__ (borrowed), the key it is bound under.
PyObject* function_name(PyObject* function);

// Readies the function type of this module; called by module execution.
int ready_function_type();

}  // namespace frame
