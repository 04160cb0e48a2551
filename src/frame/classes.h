// Class creation while a module executes: bases by global look-up with
// __mro_entries__, the most derived metaclass, its __prepare__, members
// assigned in source order, then metaclass(name, bases, namespace).
#pragma once

#include "function.h"
#include "globals.h"

#include <initializer_list>

namespace frame {

class ClassBuilder {
public:
    // Evaluates the bases (global names, in order) and prepares the namespace,
    // which then holds __module__ and __qualname__.
    int begin(PyObject* name, std::initializer_list<PyObject*> base_names);
    // namespace[key] = value
    int set(PyObject* key, PyObject* value);
    // namespace[def.name] = a new function object
    int add_method(const FunctionDef& def);
    // namespace[def.name] = decorator(a new function object)
    int add_method(const FunctionDef& def, PyObject* decorator);
    // metaclass(name, bases, namespace), bound in the module under its name.
    int finish();

private:
    Ref name_;
    Ref orig_bases_;
    Ref bases_;
    Ref meta_;
    Ref namespace_;
};

}  // namespace frame
