// _ceilings: the least work that each benchmark's workload allows on CPython
// 3.11, for the benchmarks (bench/) only: built by `make testframe` beside
// _testframe, never installed. A benchmark times the package and its
// plain-Python twin, and times one of these on the same workload in the same
// run; the package does the same work and more, so the twin's time over this
// one bounds the package's figure from above.
//
//     Minimal(keywords=False)
//         A callable of a minimal vectorcall type: it checks that it got one
//         positional argument (and, with keywords=True, that no keyword is
//         named "self") and returns None. It binds to instances as a method,
//         and the interpreter calls it without a bound method, as it does the
//         package's functions.
//     harmonic_mean_loop(nums)
//         len(nums) / sum(1 / x for x in nums) for a list of exact floats and
//         exact ints of at most 53 bits: one C loop over the list, adding the
//         reciprocals left to right in double arithmetic as the host's sum
//         does (floats divided two at a time, small ints read from their
//         digits). Any other element is a TypeError; a zero is a
//         ZeroDivisionError, as in the host.
//     Replay(constants, nargs, steps, result)
//         A callable that makes a fixed list of calls and nothing else.
//         Registers are numbered: the constants, then the call's `nargs`
//         positional arguments (its keywords are accepted and ignored), then
//         the result of each step in turn. A step is a tuple
//         (kind, target, name, args, kwnames), its args register numbers:
//             0: target(*args[:-k], **dict(zip(kwnames, args[-k:])))
//             1: target.name(...), the same way (a method call, no bound method)
//             2: target[args[0]]
//         The call returns the register `result`.
#include "frame/ref.h"

#include <structmember.h>

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using frame::Ref;

namespace {

// The parameter name of Minimal's one positional argument, created at exec.
PyObject* n_self = nullptr;

// ---------------------------------------------------------------- Minimal

struct MinimalObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    bool keywords;
};

PyObject* minimal_vectorcall(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "Minimal() takes exactly 1 positional argument (%zd given)",
                     nargs);
        return nullptr;
    }
    if (kwnames != nullptr) {
        if (!reinterpret_cast<MinimalObject*>(self)->keywords) {
            PyErr_SetString(PyExc_TypeError, "Minimal() takes no keyword arguments");
            return nullptr;
        }
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            // Equal interned strings are one object: compare text only otherwise.
            if (key == n_self ||
                (!PyUnicode_CHECK_INTERNED(key) && PyUnicode_Compare(key, n_self) == 0)) {
                PyErr_SetString(PyExc_TypeError,
                                "Minimal() got multiple values for argument 'self'");
                return nullptr;
            }
        }
    }
    Py_RETURN_NONE;
}

PyObject* minimal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"keywords", nullptr};
    int with_keywords = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:Minimal", const_cast<char**>(keywords),
                                     &with_keywords)) {
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    auto* m = reinterpret_cast<MinimalObject*>(self.get());
    m->vectorcall = minimal_vectorcall;
    m->keywords = with_keywords != 0;
    return self.release();
}

void minimal_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Read through an instance: a method bound to it, as for a Python function.
PyObject* minimal_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyMemberDef minimal_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MinimalObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot minimal_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(minimal_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(minimal_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(minimal_descr_get)},
    {Py_tp_members, minimal_members},
    {0, nullptr},
};

PyType_Spec minimal_spec = {
    .name = "_ceilings.Minimal",
    .basicsize = sizeof(MinimalObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = minimal_slots,
};

// ------------------------------------------------------- harmonic_mean_loop

// The host's 1 / v for an exact int of at most 53 bits; false for any other,
// with an exception set for a zero. An int of one or two digits is read from
// its digits (the 3.11 layout: the size is the digit count with the sign),
// any other through the C API. Out of line, so that the float loop below
// keeps its sum in a register.
[[gnu::noinline]] bool small_int_reciprocal(PyObject* item, double& out) {
    const Py_ssize_t size = Py_SIZE(item);
    const digit* digits = reinterpret_cast<PyLongObject*>(item)->ob_digit;
    long long v;
    if (size == 1 || size == -1) {
        v = static_cast<long long>(digits[0]);
    } else if (size == 2 || size == -2) {
        v = static_cast<long long>(digits[0]) | (static_cast<long long>(digits[1]) << PyLong_SHIFT);
    } else if (size == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        return false;
    } else {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0) {
            return false;
        }
    }
    if (size < 0 && size > -3) {
        v = -v;
    }
    constexpr long long limit = 1LL << 53;
    if (v >= limit || v <= -limit) {
        return false;
    }
    out = 1.0 / static_cast<double>(v);
    return true;
}

struct Run {
    double sum;
    Py_ssize_t index;
};

// Adds the reciprocals of the exact floats from `index` on, up to the first
// other element or zero. Two at a time where the processor has packed
// doubles: one division instruction gives both reciprocals, each rounded as a
// lone division would round it, and the adds stay one after the other, so the
// sum is the host's to the last bit with half the division instructions.
[[gnu::noinline]] Run add_floats(PyObject* const* items, Py_ssize_t index, Py_ssize_t size,
                                 double sum) {
#if defined(__SSE2__)
    const __m128d ones = _mm_set1_pd(1.0);
    for (; index + 1 < size; index += 2) {
        PyObject* a = items[index];
        PyObject* b = items[index + 1];
        if (Py_TYPE(a) != &PyFloat_Type || Py_TYPE(b) != &PyFloat_Type) {
            break;
        }
        const double xa = PyFloat_AS_DOUBLE(a);
        const double xb = PyFloat_AS_DOUBLE(b);
        if (xa == 0.0 || xb == 0.0) {
            break;
        }
        const __m128d r = _mm_div_pd(ones, _mm_set_pd(xb, xa));
        sum += _mm_cvtsd_f64(r);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(r, r));
    }
#endif
    // The last element, or the pair that stopped the loop, one at a time.
    for (; index < size; ++index) {
        PyObject* item = items[index];
        if (Py_TYPE(item) != &PyFloat_Type) {
            break;
        }
        const double x = PyFloat_AS_DOUBLE(item);
        if (x == 0.0) {
            break;
        }
        sum += 1.0 / x;
    }
    return {sum, index};
}

PyObject* harmonic_mean_loop(PyObject*, PyObject* nums) {
    if (!PyList_CheckExact(nums)) {
        PyErr_SetString(PyExc_TypeError, "harmonic_mean_loop() takes a list");
        return nullptr;
    }
    PyObject* const* items = reinterpret_cast<PyListObject*>(nums)->ob_item;
    const Py_ssize_t size = PyList_GET_SIZE(nums);
    Run run{0.0, 0};
    while (run.index < size) {
        PyObject* item = items[run.index];
        if (Py_TYPE(item) == &PyFloat_Type) {
            run = add_floats(items, run.index, size, run.sum);
            if (run.index == size) {
                break;
            }
            item = items[run.index];
            if (Py_TYPE(item) == &PyFloat_Type) {
                PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                return nullptr;
            }
        }
        double r;
        if (!PyLong_CheckExact(item)) {
            PyErr_SetString(PyExc_TypeError, "harmonic_mean_loop() takes floats and ints");
            return nullptr;
        }
        if (!small_int_reciprocal(item, r)) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "harmonic_mean_loop() takes ints of 53 bits");
            }
            return nullptr;
        }
        run.sum += r;
        ++run.index;
    }
    if (run.sum == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return nullptr;
    }
    return PyFloat_FromDouble(static_cast<double>(size) / run.sum);
}

// ------------------------------------------------------------------ Replay

constexpr Py_ssize_t max_registers = 48;
constexpr Py_ssize_t max_steps = 32;
constexpr Py_ssize_t max_step_args = 8;

enum StepKind : int { call_step = 0, method_step = 1, item_step = 2 };

struct Step {
    StepKind kind;
    Py_ssize_t target;
    PyObject* name;     // borrowed from the steps tuple, which the object keeps
    PyObject* kwnames;  // the same, or null
    Py_ssize_t npositional;
    Py_ssize_t nargs;
    std::array<Py_ssize_t, max_step_args> args;
};

struct ReplayObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* constants;  // tuple
    PyObject* source;     // the steps tuple as given
    Py_ssize_t nargs;
    Py_ssize_t nsteps;
    Py_ssize_t result;
    std::array<Step, max_steps> steps;
};

PyObject* replay_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject*) {
    auto* r = reinterpret_cast<ReplayObject*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != r->nargs) {
        PyErr_Format(PyExc_TypeError, "Replay() takes %zd positional arguments (%zd given)",
                     r->nargs, nargs);
        return nullptr;
    }
    if (r->constants == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Replay() was cleared");
        return nullptr;
    }
    std::array<PyObject*, max_registers> registers;  // borrowed; the results own theirs
    std::array<Ref, max_steps> results;
    const Py_ssize_t nconstants = PyTuple_GET_SIZE(r->constants);
    for (Py_ssize_t i = 0; i < nconstants; ++i) {
        registers[i] = PyTuple_GET_ITEM(r->constants, i);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        registers[nconstants + i] = args[i];
    }
    const Py_ssize_t first_result = nconstants + nargs;
    for (Py_ssize_t s = 0; s < r->nsteps; ++s) {
        const Step& step = r->steps[s];
        // One free slot in front of the arguments, for PY_VECTORCALL_ARGUMENTS_OFFSET.
        std::array<PyObject*, max_step_args + 2> argv;
        argv[1] = registers[step.target];
        for (Py_ssize_t a = 0; a < step.nargs; ++a) {
            argv[a + 2] = registers[step.args[a]];
        }
        switch (step.kind) {
            case call_step:
                results[s] = Ref::steal(PyObject_Vectorcall(
                    argv[1], &argv[2], step.npositional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                    step.kwnames));
                break;
            case method_step:
                results[s] = Ref::steal(PyObject_VectorcallMethod(
                    step.name, &argv[1], (step.npositional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                    step.kwnames));
                break;
            case item_step:
                results[s] = Ref::steal(PyObject_GetItem(argv[1], argv[2]));
                break;
        }
        if (!results[s]) {
            return nullptr;
        }
        registers[first_result + s] = results[s].get();
    }
    return Py_NewRef(registers[r->result]);
}

// Reads one step tuple into `step`; `available` registers exist before it.
int read_step(PyObject* source, Py_ssize_t available, Step& step) {
    PyObject *kind_obj, *target_obj, *name, *args, *kwnames;
    if (!PyArg_ParseTuple(source, "OOOO!O:step", &kind_obj, &target_obj, &name, &PyTuple_Type,
                          &args, &kwnames)) {
        return -1;
    }
    const long kind = PyLong_AsLong(kind_obj);
    step.target = PyLong_AsSsize_t(target_obj);
    if (PyErr_Occurred()) {
        return -1;
    }
    if (kind < call_step || kind > item_step) {
        PyErr_Format(PyExc_ValueError, "unknown step kind %ld", kind);
        return -1;
    }
    step.kind = static_cast<StepKind>(kind);
    step.nargs = PyTuple_GET_SIZE(args);
    if (step.nargs > max_step_args) {
        PyErr_SetString(PyExc_ValueError, "too many arguments in a step");
        return -1;
    }
    if (step.target < 0 || step.target >= available) {
        PyErr_Format(PyExc_ValueError, "register %zd is not set before the step", step.target);
        return -1;
    }
    for (Py_ssize_t a = 0; a < step.nargs; ++a) {
        step.args[static_cast<std::size_t>(a)] = PyLong_AsSsize_t(PyTuple_GET_ITEM(args, a));
        if (PyErr_Occurred()) {
            return -1;
        }
        if (step.args[static_cast<std::size_t>(a)] < 0 ||
            step.args[static_cast<std::size_t>(a)] >= available) {
            PyErr_Format(PyExc_ValueError, "register %zd is not set before the step",
                         step.args[static_cast<std::size_t>(a)]);
            return -1;
        }
    }
    step.name = nullptr;
    step.kwnames = nullptr;
    if (step.kind == method_step) {
        if (!PyUnicode_Check(name)) {
            PyErr_SetString(PyExc_TypeError, "a method step names its method");
            return -1;
        }
        step.name = name;
    }
    if (step.kind == item_step && step.nargs != 1) {
        PyErr_SetString(PyExc_ValueError, "an item step takes one key");
        return -1;
    }
    Py_ssize_t nkeywords = 0;
    if (kwnames != Py_None) {
        if (!PyTuple_Check(kwnames) || step.kind == item_step) {
            PyErr_SetString(PyExc_TypeError, "kwnames is a tuple of names, or None");
            return -1;
        }
        nkeywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkeywords; ++k) {
            if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(kwnames, k))) {
                PyErr_SetString(PyExc_TypeError, "keyword names are strings");
                return -1;
            }
        }
        if (nkeywords > step.nargs) {
            PyErr_SetString(PyExc_ValueError, "more keyword names than arguments");
            return -1;
        }
        if (nkeywords > 0) {
            step.kwnames = kwnames;
        }
    }
    step.npositional = step.nargs - nkeywords;
    return 0;
}

PyObject* replay_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"constants", "nargs", "steps", "result", nullptr};
    PyObject *constants, *steps;
    Py_ssize_t nargs, result;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!nO!n:Replay", const_cast<char**>(keywords),
                                     &PyTuple_Type, &constants, &nargs, &PyTuple_Type, &steps,
                                     &result)) {
        return nullptr;
    }
    const Py_ssize_t nconstants = PyTuple_GET_SIZE(constants);
    const Py_ssize_t nsteps = PyTuple_GET_SIZE(steps);
    if (nargs < 0 || nsteps > max_steps || nconstants + nargs + nsteps > max_registers) {
        PyErr_SetString(PyExc_ValueError, "too many registers");
        return nullptr;
    }
    if (result < 0 || result >= nconstants + nargs + nsteps) {
        PyErr_SetString(PyExc_ValueError, "the result register is never set");
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    auto* r = reinterpret_cast<ReplayObject*>(self.get());
    r->vectorcall = replay_vectorcall;
    r->constants = Py_NewRef(constants);
    r->source = Py_NewRef(steps);
    r->nargs = nargs;
    r->nsteps = nsteps;
    r->result = result;
    for (Py_ssize_t s = 0; s < nsteps; ++s) {
        if (read_step(PyTuple_GET_ITEM(steps, s), nconstants + nargs + s, r->steps[s]) < 0) {
            return nullptr;
        }
    }
    return self.release();
}

int replay_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<ReplayObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(r->constants);
    Py_VISIT(r->source);
    return 0;
}

int replay_clear(PyObject* self) {
    auto* r = reinterpret_cast<ReplayObject*>(self);
    r->nsteps = 0;  // the steps borrow from the source
    Py_CLEAR(r->constants);
    Py_CLEAR(r->source);
    return 0;
}

void replay_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    replay_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef replay_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ReplayObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot replay_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(replay_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(replay_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(replay_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(replay_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, replay_members},
    {0, nullptr},
};

PyType_Spec replay_spec = {
    .name = "_ceilings.Replay",
    .basicsize = sizeof(ReplayObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = replay_slots,
};

// ------------------------------------------------------------------ module

int ceilings_exec(PyObject* module) {
    if (n_self == nullptr) {
        n_self = PyUnicode_InternFromString("self");  // kept for the process
        if (n_self == nullptr) {
            return -1;
        }
    }
    for (PyType_Spec* spec : {&minimal_spec, &replay_spec}) {
        Ref type = Ref::steal(PyType_FromModuleAndSpec(module, spec, nullptr));
        if (!type) {
            return -1;
        }
        if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) < 0) {
            return -1;
        }
    }
    return 0;
}

PyMethodDef ceilings_methods[] = {
    {"harmonic_mean_loop", harmonic_mean_loop, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot ceilings_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ceilings_exec)},
    {0, nullptr},
};

PyModuleDef ceilings_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_ceilings",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = ceilings_methods,
    .m_slots = ceilings_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__ceilings(void) { return PyModuleDef_Init(&ceilings_def); }
