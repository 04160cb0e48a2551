// A lazy iterator over a source object: each request of the consumer
// (sum, next) computes one value, so a function can hand a generator
// expression's worth of values to a host built-in without building a list.
#pragma once

#include "module.h"
#include "ref.h"

namespace frame {

// Produces the value at `index` of `source` and advances `index`; returns a new
// reference, or null: with an exception set on failure, without one at the end.
using LazyStep = PyObject* (*)(PyObject* source, Py_ssize_t& index);

Ref make_lazy_iter(LazyStep step, PyObject* source, Py_ssize_t start);

int ready_lazy_iter_type();

}  // namespace frame
