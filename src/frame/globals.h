// Global names of a module's code.
#pragma once

#include "names.h"
#include "ref.h"

namespace frame {

// ---- names ---------------------------------------------------------------
// Module dictionary, then builtins; NameError "name '%U' is not defined".
Ref global(PyObject* name);
// The same, remembering what it found until either dictionary changes.
Ref global(const Name& name);
int set_global(PyObject* name, PyObject* value);

}  // namespace frame
