// The import statements of module bodies.
#pragma once

#include "names.h"
#include "ref.h"

namespace frame {

// ---- imports (absolute, through the host's import function) -------------
// import M  (binds the top-level module M under its own name)
int import_module(PyObject* name);
// import M.N.O as X  (binds the submodule M.N.O itself under X)
int import_as(PyObject* dotted, PyObject* alias);
// from M import A, B  /  from M import A as X  (aliases: same length as names, or null)
int import_from(PyObject* module, const Names& names, const Names* aliases = nullptr);

}  // namespace frame
