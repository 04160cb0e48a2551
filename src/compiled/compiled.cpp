// trevani.compiled: numeric helpers.
//
//     def harmonic_mean(nums: "list[float]") -> "float":
//         return len(nums) / sum(1 / x for x in nums)
//
// nums must be exactly a list; its length is taken before the summing, and
// the reciprocals are produced one per request of sum, reading the list by
// index while the index is below its current length.
#include "frame/frame.h"

#include <cmath>
#include <cstring>

using namespace frame;

namespace {

Builtin b_sum{"sum"};
Int one{1};

// Whether the sum fetched at load is the host's own: only then may a prefix
// of plain reciprocals be added here, the way it would add them.
bool host_sum = false;

bool is_host_sum(PyObject* f) {
    if (!PyCFunction_CheckExact(f)) {
        return false;
    }
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    return std::strcmp(def->ml_name, "sum") == 0 && PyCFunction_GET_SELF(f) == state().builtins;
}

// 1 / nums[index], while index < len(nums).
PyObject* reciprocal_step(PyObject* nums, Py_ssize_t& index) {
    if (index >= PyList_GET_SIZE(nums)) {
        return nullptr;
    }
    Ref item = Ref::borrow(PyList_GET_ITEM(nums, index));
    ++index;
    return PyNumber_TrueDivide(one, item.get());
}

// The reciprocal of an exact int of at most 53 bits, which the host computes
// as a plain double division. Kept out of line so that the float loop below
// holds its running sum in a register.
[[gnu::noinline]] bool int_reciprocal(PyObject* item, double& out) {
    if (!PyLong_CheckExact(item)) {
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    constexpr long long limit = 1LL << 53;
    if (overflow != 0 || v == 0 || v >= limit || v <= -limit) {
        return false;
    }
    out = 1.0 / static_cast<double>(v);
    return true;
}

// The running sum and where it stopped.
struct Run {
    double sum;
    Py_ssize_t index;
};

// Adds the reciprocals of the exact non-zero floats from `index` on, up to
// the first other element. A function of its own, so that the sum stays in a
// register for the whole run. The careful run also stops before adding two
// NaNs: which one the result keeps (its sign) depends on how the host's sum
// was compiled, so the host adds those itself.
template <bool careful>
[[gnu::noinline]] Run add_float_run(PyObject* const* items, Py_ssize_t index, Py_ssize_t size,
                                    double sum) {
    for (; index < size; ++index) {
        PyObject* item = items[index];
        if (Py_TYPE(item) != &PyFloat_Type) {
            break;
        }
        const double x = PyFloat_AS_DOUBLE(item);
        if (x == 0.0) {
            break;
        }
        const double r = 1.0 / x;
        if (careful && sum != sum && r != r) {
            break;
        }
        sum += r;
    }
    return {sum, index};
}

// The run above, done again carefully only when its sum came out NaN (no
// Python code runs here, so the list is the same both times).
Run add_floats(PyObject* const* items, Py_ssize_t index, Py_ssize_t size, double sum) {
    Run run = add_float_run<false>(items, index, size, sum);
    if (run.sum != run.sum) {
        run = add_float_run<true>(items, index, size, sum);
    }
    return run;
}

// Adds, left to right in plain double arithmetic as the host's sum does, the
// reciprocals of the leading elements that are exact non-zero floats or small
// exact ints; returns the index of the first element it left alone. No Python
// code runs here, so the list cannot change meanwhile.
Py_ssize_t add_plain_reciprocals(PyObject* nums, double& partial) {
    PyObject* const* items = reinterpret_cast<PyListObject*>(nums)->ob_item;
    const Py_ssize_t size = PyList_GET_SIZE(nums);
    Run run{partial, 0};
    while (run.index < size) {
        if (Py_TYPE(items[run.index]) == &PyFloat_Type) {
            run = add_floats(items, run.index, size, run.sum);
            if (run.index >= size) {
                break;
            }
        }
        double r;
        if (!int_reciprocal(items[run.index], r)) {
            break;  // neither a plain float nor a small int (or a zero)
        }
        run.sum += r;
        ++run.index;
    }
    partial = run.sum;
    return run.index;
}

PyObject* harmonic_mean(PyObject* const* params, PyObject*) {
    PyObject* nums = params[0];
    if (!PyList_CheckExact(nums)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "nums", PyList_Type.tp_name, Py_TYPE(nums)->tp_name);
        return fail_without_entry();
    }
    Ref n = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(nums)));
    if (!n) FRAME_FAIL;

    // sum() adds float items to a double accumulator in order; for a prefix of
    // plain reciprocals do the same here, then let sum() go on from that
    // partial result with the generic reciprocals of the rest.
    double partial = 0.0;
    const Py_ssize_t index = host_sum ? add_plain_reciprocals(nums, partial) : 0;
    Ref total;
    if (index == PyList_GET_SIZE(nums) && index > 0) {
        total = Ref::steal(PyFloat_FromDouble(partial));
    } else {
        Ref reciprocals = make_lazy_iter(reciprocal_step, nums, index);
        if (!reciprocals) FRAME_FAIL;
        if (index == 0) {
            total = call(b_sum, reciprocals.get());
        } else {
            Ref start = Ref::steal(PyFloat_FromDouble(partial));
            if (!start) FRAME_FAIL;
            total = call(b_sum, reciprocals.get(), start.get());
        }
    }
    if (!total) FRAME_FAIL;
    Ref mean = Ref::steal(PyNumber_TrueDivide(n.get(), total.get()));
    if (!mean) FRAME_FAIL;
    return mean.release();
}

const FunctionDef harmonic_mean_def = {
    .name = "harmonic_mean",
    .qualname = "harmonic_mean",
    .params = {"nums"},
    .annotations = {{{"nums", "list[float]"}, {"return", "float"}}},
    .body = harmonic_mean,
    .line = __LINE__,
};

int compiled_body() {
    host_sum = is_host_sum(b_sum);
    if (define_function(harmonic_mean_def) < 0) FRAME_FAIL_STATUS;
    return 0;
}

}  // namespace

FRAME_MODULE(compiled)
