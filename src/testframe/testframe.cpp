// _testframe: a module for the tests only, never installed. Its functions
// hand the frame's building blocks to Python, so that a test can drive the
// paths that the package's own modules take only in odd circumstances:
// imports whose submodule cannot be reached, class creation with unusual
// bases and metaclasses, keyword forwarding, global look-ups and except
// clauses. Built twice: as _testframe, and on a frame built for another
// interpreter version as _testframe_other_version, whose load warns.
//
//     def import_module(name): import <name>; return <name>
//     def import_as(dotted, alias): import <dotted> as <alias>; return <alias>
//     def build_class(name, nbases): class <name>(base0, ...): attr = 1; def method(self): ...
//     def forward(obj, **kwargs): return obj.target(**kwargs)
//     def lookup(name): return the global <name>
//     def lookup_cached(): return cached  (the global, remembered between look-ups)
//     def get_attribute(obj, name): return getattr(obj, name)
//     def raise_new(cls, message): raise cls(message)
//     def raise_prefixed(cls, prefix, value): raise cls(f"{prefix}{value}")
//     def catch(action): try: return action() except caught as e: return e
//     def reciprocals(nums): return the lazy iterator of 1 / x for x in nums
#include "frame/frame.h"

using namespace frame;

// The body is <name>_body, whichever name this build gives the module.
#define TESTFRAME_BODY_(name) name##_body
#define TESTFRAME_BODY(name) TESTFRAME_BODY_(name)

namespace {

Name n_base0{"base0"};
Name n_base1{"base1"};
Name n_base2{"base2"};
Name n_attr{"attr"};
Name n_target{"target"};
Name n_cached{"cached"};
Name n_caught{"caught"};
Int one{1};

PyObject* import_module_body(PyObject* const* params, PyObject*) {
    if (frame::import_module(params[0]) < 0) FRAME_FAIL;
    Ref bound = global(params[0]);
    if (!bound) FRAME_FAIL;
    return bound.release();
}

PyObject* import_as_body(PyObject* const* params, PyObject*) {
    if (frame::import_as(params[0], params[1]) < 0) FRAME_FAIL;
    Ref bound = global(params[1]);
    if (!bound) FRAME_FAIL;
    return bound.release();
}

PyObject* method_body(PyObject* const* params, PyObject*) { return Py_NewRef(params[0]); }

const FunctionDef method_def = {
    .name = "method",
    .qualname = "Built.method",
    .params = {"self"},
    .body = method_body,
    .line = __LINE__,
};

PyObject* build_class_body(PyObject* const* params, PyObject*) {
    PyObject* name = params[0];
    Py_ssize_t nbases = PyLong_AsSsize_t(params[1]);
    if (nbases == -1 && PyErr_Occurred()) FRAME_FAIL;
    ClassBuilder cls;
    int status;
    switch (nbases) {
        case 0: status = cls.begin(name, {}); break;
        case 1: status = cls.begin(name, {n_base0}); break;
        case 2: status = cls.begin(name, {n_base0, n_base1}); break;
        default: status = cls.begin(name, {n_base0, n_base1, n_base2}); break;
    }
    if (status < 0) FRAME_FAIL;
    if (cls.set(n_attr, one) < 0) FRAME_FAIL;
    if (cls.add_method(method_def) < 0) FRAME_FAIL;
    if (cls.finish() < 0) FRAME_FAIL;
    Ref built = global(name);
    if (!built) FRAME_FAIL;
    return built.release();
}

PyObject* forward_body(PyObject* const* params, PyObject* kwargs) {
    Ref result = call_method_dict(params[0], n_target, kwargs);
    if (!result) FRAME_FAIL;
    return result.release();
}

PyObject* lookup_body(PyObject* const* params, PyObject*) {
    Ref found = global(params[0]);
    if (!found) FRAME_FAIL;
    return found.release();
}

PyObject* lookup_cached_body(PyObject* const*, PyObject*) {
    Ref found = global(n_cached);
    if (!found) FRAME_FAIL;
    return found.release();
}

PyObject* get_attribute_body(PyObject* const* params, PyObject*) {
    Ref found = frame::getattr(params[0], params[1]);
    if (!found) FRAME_FAIL;
    return found.release();
}

PyObject* raise_new_body(PyObject* const* params, PyObject*) {
    frame::raise_new(params[0], params[1]);
    FRAME_FAIL;
}

PyObject* raise_prefixed_body(PyObject* const* params, PyObject*) {
    frame::raise_prefixed(params[0], params[1], params[2]);
    FRAME_FAIL;
}

PyObject* catch_body(PyObject* const* params, PyObject*) {
    Ref result = call(params[0]);
    if (result) {
        return result.release();
    }
    Ref classes;
    int matches = except_matches(n_caught, classes);
    if (matches < 0) FRAME_FAIL;
    if (matches == 0) FRAME_FAIL;
    Handling handling;
    return Py_NewRef(handling.exception());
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

PyObject* reciprocals_body(PyObject* const* params, PyObject*) {
    if (!PyList_CheckExact(params[0])) {
        PyErr_SetString(PyExc_TypeError, "a list is required");
        FRAME_FAIL;
    }
    Ref iterator = make_lazy_iter(reciprocal_step, params[0], 0);
    if (!iterator) FRAME_FAIL;
    return iterator.release();
}

const FunctionDef import_module_def = {
    .name = "import_module",
    .qualname = "import_module",
    .params = {"name"},
    .body = import_module_body,
    .line = __LINE__,
};
const FunctionDef import_as_def = {
    .name = "import_as",
    .qualname = "import_as",
    .params = {"dotted", "alias"},
    .body = import_as_body,
    .line = __LINE__,
};
const FunctionDef build_class_def = {
    .name = "build_class",
    .qualname = "build_class",
    .params = {"name", "nbases"},
    .body = build_class_body,
    .line = __LINE__,
};
const FunctionDef lookup_def = {
    .name = "lookup",
    .qualname = "lookup",
    .params = {"name"},
    .body = lookup_body,
    .line = __LINE__,
};
const FunctionDef lookup_cached_def = {
    .name = "lookup_cached",
    .qualname = "lookup_cached",
    .params = {},
    .body = lookup_cached_body,
    .line = __LINE__,
};
const FunctionDef get_attribute_def = {
    .name = "get_attribute",
    .qualname = "get_attribute",
    .params = {"obj", "name"},
    .body = get_attribute_body,
    .line = __LINE__,
};
const FunctionDef raise_new_def = {
    .name = "raise_new",
    .qualname = "raise_new",
    .params = {"cls", "message"},
    .body = raise_new_body,
    .line = __LINE__,
};
const FunctionDef raise_prefixed_def = {
    .name = "raise_prefixed",
    .qualname = "raise_prefixed",
    .params = {"cls", "prefix", "value"},
    .body = raise_prefixed_body,
    .line = __LINE__,
};
const FunctionDef catch_def = {
    .name = "catch",
    .qualname = "catch",
    .params = {"action"},
    .body = catch_body,
    .line = __LINE__,
};
const FunctionDef reciprocals_def = {
    .name = "reciprocals",
    .qualname = "reciprocals",
    .params = {"nums"},
    .body = reciprocals_body,
    .line = __LINE__,
};

const FunctionDef forward_def = {
    .name = "forward",
    .qualname = "forward",
    .params = {"obj"},
    .kwargs = Kwargs::collected,
    .annotations = {{{"obj", "object"}, {"return", "object"}}},
    .body = forward_body,
    .line = __LINE__,
};

int TESTFRAME_BODY(TESTFRAME_NAME)() {
    for (const FunctionDef* def : {&import_module_def, &import_as_def, &build_class_def,
                                   &forward_def, &lookup_def,
                                   &lookup_cached_def, &get_attribute_def, &raise_new_def,
                                   &raise_prefixed_def, &catch_def, &reciprocals_def}) {
        if (define_function(*def) < 0) FRAME_FAIL_STATUS;
    }
    return 0;
}

}  // namespace

FRAME_TOP_LEVEL_MODULE(TESTFRAME_NAME)
