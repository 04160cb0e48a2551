#include "module.h"

#include "function.h"
#include "lazy_iter.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace frame {

__thread int fail_line __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// The interpreter version the module is built for (test builds set another).
#ifndef FRAME_EXPECTED_VERSION
#define FRAME_EXPECTED_VERSION "3.11"
#endif
constexpr const char compiled_version[] = FRAME_EXPECTED_VERSION;

Name n_getattribute{"__getattribute__"};
Name n_getattr{"__getattr__"};
Text t_empty{""};
Text t_must_derive{"exceptions must derive from BaseException"};
Text t_cannot_catch{"catching classes that do not inherit from BaseException is not allowed"};
PyObject* type_getattribute = nullptr;  // type.__dict__["__getattribute__"]


PyObject* module_create(PyObject* spec, PyModuleDef*);
int module_exec(PyObject* module);

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, the short name, set by init()
    nullptr,  // no documentation
    0,        // no per-module state: the state is process-wide
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

// Copies spec.<attr> to module.<key>; a missing attribute leaves the key unset.
int copy_spec_attr(PyObject* spec, const char* attr, PyObject* module, const char* key,
                   bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyObject_SetAttrString(module, key, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    ModuleState& st = state();
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) {
        return nullptr;
    }
    if (st.interpreter == -1) {
        st.interpreter = current;
    } else if (st.interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (st.module != nullptr) {
        return Py_NewRef(st.module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    if (copy_spec_attr(spec, "loader", module.get(), "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", module.get(), "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", module.get(), "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", module.get(), "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

int check_version() {
    const char* running = Py_GetVersion();
    if (std::strncmp(running, compiled_version, 4) == 0) {
        return 0;
    }
    // The running version's leading digits and first dot, at most four characters.
    char shown[5] = {0};
    bool dot_seen = false;
    for (int i = 0; i < 4 && running[i] != '\0'; ++i) {
        char c = running[i];
        if (c == '.') {
            if (dot_seen) {
                break;
            }
            dot_seen = true;
        } else if (c < '0' || c > '9') {
            break;
        }
        shown[i] = c;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time version %s of module '%.100s' does not match runtime "
                            "version %s",
                            compiled_version, state().info->full_name, shown);
}

void drop_module() {
    ModuleState& st = state();
    Py_CLEAR(st.module);
    st.dict = nullptr;
}

int module_exec(PyObject* module) {
    ModuleState& st = state();
    // 1. Executed once: the same module again is a no-op, another one is refused.
    if (st.module != nullptr) {
        if (st.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     st.info->short_name);
        return -1;
    }
    // 2. Keep the module, its dictionary and the builtins module.
    st.module = Py_NewRef(module);
    st.dict = PyModule_GetDict(module);
    if (st.builtins == nullptr) {
        st.builtins = PyImport_ImportModule("builtins");
        if (st.builtins == nullptr) {
            drop_module();
            return -1;
        }
        st.builtins_dict = PyModule_GetDict(st.builtins);
    }
    if (PyDict_SetItemString(st.dict, "__builtins__", st.builtins) < 0) {
        drop_module();
        return -1;
    }
    // 3. Warn when running on another version than the one built for.
    if (check_version() < 0) {
        drop_module();
        return -1;
    }
    // 4. Names, texts and numbers of the module's code; the function type.
    if (st.full_name == nullptr) {
        st.full_name = PyUnicode_InternFromString(st.info->full_name);
        if (st.full_name == nullptr) {
            drop_module();
            return -1;
        }
    }
    if (Constant::create_all() < 0 || ready_function_type() < 0 || ready_lazy_iter_type() < 0) {
        drop_module();
        return -1;
    }
    if (type_getattribute == nullptr) {
        type_getattribute = Py_XNewRef(_PyType_Lookup(&PyType_Type, n_getattribute));
    }
    FailScope scope;
    int status = 0;
    // 5. Register under the full name unless something is there already.
    PyObject* modules = PyImport_GetModuleDict();
    int present = PyDict_Contains(modules, st.full_name);
    if (present < 0 || (present == 0 && PyDict_SetItem(modules, st.full_name, module) < 0)) {
        status = -1;
    }
    const bool registered_here = present == 0 && status == 0;
    // 6. Built-ins kept for the module's lifetime.
    if (status == 0 && Builtin::fetch_all(st.builtins) < 0) {
        status = -1;
    }
    // 7. The module body.
    if (status == 0 && st.info->body() < 0) {
        status = -1;
    }
    // 8. __test__
    if (status == 0) {
        Ref test = Ref::steal(PyDict_New());
        if (!test || PyDict_SetItemString(st.dict, "__test__", test.get()) < 0) {
            status = -1;
        }
    }
    if (status < 0) {
        // "init trevani.vintrel", formatted on the stack.
        char entry[128];
        std::snprintf(entry, sizeof entry, "init %s", st.info->full_name);
        add_traceback(entry, scope.line() > 0 ? scope.line() : 1);
        // Unregister what step 5 registered, so that a later import starts from create
        // instead of finding this half-built module.
        if (registered_here) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            if (PyDict_GetItemWithError(modules, st.full_name) == module) {
                PyDict_DelItem(modules, st.full_name);
            }
            PyErr_Clear();
            PyErr_Restore(type, value, tb);
        }
        drop_module();
        return -1;
    }
    return 0;
}

// Is this module still executing its body (its spec says so)?
bool initializing(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

Ref host_import(PyObject* name, PyObject* fromlist) {
    ModuleState& st = state();
    return Ref::steal(PyImport_ImportModuleLevelObject(name, st.dict, st.dict, fromlist, 0));
}

}  // namespace

PyObject* init(const ModuleInfo& info) {
    ModuleState& st = state();
    st.info = &info;
    module_def.m_name = info.short_name;
    return PyModuleDef_Init(&module_def);
}

int make_type(PyType_Spec& spec, PyTypeObject*& type) {
    if (type == nullptr) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (type == nullptr && !PyErr_Occurred()) {
            // CPython 3.11 can fail here without an exception set when one of
            // its allocations fails.
            PyErr_NoMemory();
        }
    }
    return type != nullptr ? 0 : -1;
}

void add_traceback(const char* name, int line) {
    _PyTraceback_Add(name, state().info->source, line);
}

Handling::Handling() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    caught_ = value;
    saved_ = PyErr_GetHandledException();
    PyErr_SetHandledException(caught_);
}

Handling::~Handling() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
    Py_XDECREF(caught_);
}

void raise_new(PyObject* cls, PyObject* message) {
    Ref exc = call(cls, message);
    if (exc && !PyExceptionInstance_Check(exc.get())) {
        PyErr_SetObject(PyExc_TypeError, t_must_derive);
    } else if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    }
}

namespace {
// What an except clause accepts: an exception class or a tuple of them.
bool catchable(PyObject* classes) {
    if (!PyTuple_Check(classes)) {
        return PyExceptionClass_Check(classes);
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
        if (!PyExceptionClass_Check(PyTuple_GET_ITEM(classes, i))) {
            return false;
        }
    }
    return true;
}
}  // namespace

int except_matches(const Name& name, Ref& classes) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    classes = global(name);
    if (classes && !catchable(classes.get())) {
        PyErr_SetObject(PyExc_TypeError, t_cannot_catch);
    }
    if (PyErr_Occurred()) {
        _PyErr_ChainExceptions(type, value, traceback);
        return -1;
    }
    int matches = PyErr_GivenExceptionMatches(type, classes.get());
    PyErr_Restore(type, value, traceback);
    return matches;
}

Ref prefixed(PyObject* prefix, PyObject* value) {
    Ref shown = Ref::steal(PyObject_Format(value, t_empty));
    if (!shown) {
        return Ref();
    }
    return Ref::steal(PyUnicode_Concat(prefix, shown.get()));
}

void raise_prefixed(PyObject* cls, PyObject* prefix, PyObject* value) {
    Ref message = prefixed(prefix, value);
    if (message) {
        raise_new(cls, message.get());
    }
}

// A class whose metaclass defines __getattr__ (an enumeration, for one) has its
// attributes read through the host's generic hook, which calls
// type.__getattribute__ as a Python-level method and, on AttributeError,
// __getattr__. When the metaclass does not replace __getattribute__, the same
// two steps are taken here without the method-call overhead.
namespace {
// The metaclass last found to keep type.__getattribute__, with its version
// tag: the tag changes whenever the metaclass or one of its bases changes, so
// while it is the same the finding still holds.
PyTypeObject* plain_meta = nullptr;
unsigned int plain_meta_version = 0;

bool keeps_type_getattribute(PyTypeObject* meta) {
    if (meta == plain_meta && meta->tp_version_tag != 0 &&
        meta->tp_version_tag == plain_meta_version &&
        (meta->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
        return true;
    }
    if (type_getattribute == nullptr || _PyType_Lookup(meta, n_getattribute) != type_getattribute) {
        return false;
    }
    if (meta->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) {
        plain_meta = meta;
        plain_meta_version = meta->tp_version_tag;
    }
    return true;
}
}  // namespace

Ref getattr(PyObject* obj, PyObject* name) {
    PyTypeObject* meta = Py_TYPE(obj);
    if (!PyType_Check(obj) || meta->tp_getattro == PyType_Type.tp_getattro) {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    // As the host's hook does: __getattr__ is found before anything is called.
    Ref hook = Ref::borrow(_PyType_Lookup(meta, n_getattr));
    if (!hook || !keeps_type_getattribute(meta)) {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    PyObject* found = PyType_Type.tp_getattro(obj, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return Ref::steal(found);
    }
    PyErr_Clear();
    if (descrgetfunc get = Py_TYPE(hook.get())->tp_descr_get) {
        hook = Ref::steal(get(hook.get(), obj, reinterpret_cast<PyObject*>(meta)));
        if (!hook) {
            return Ref();
        }
    }
    return call(hook.get(), name);
}

Ref call_method_dict(PyObject* obj, PyObject* name, PyObject* kwargs) {
    const Py_ssize_t n = PyDict_GET_SIZE(kwargs);
    if (n == 0) {
        return call_method(obj, name);
    }
    Ref kwnames = Ref::steal(PyTuple_New(n));
    if (!kwnames) {
        return Ref();
    }
    // One spare slot before the instance lets the callee prepend to the arguments.
    constexpr Py_ssize_t small = 8;
    PyObject* buffer[small + 2];
    std::unique_ptr<PyObject*[]> large;
    PyObject** argv = buffer;
    if (n > small) {
        large.reset(new (std::nothrow) PyObject*[static_cast<std::size_t>(n) + 2]);
        if (!large) {
            PyErr_NoMemory();
            return Ref();
        }
        argv = large.get();
    }
    argv[1] = obj;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value) && i < n) {
        PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(key));
        argv[2 + i] = value;  // kept alive by kwargs, which the callee cannot reach
        ++i;
    }
    return Ref::steal(PyObject_VectorcallMethod(name, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames.get()));
}

Ref call_method_forward(PyObject* obj, PyObject* name, const Keywords& kwargs) {
    if (kwargs.dict != nullptr) {
        return call_method_dict(obj, name, kwargs.dict);
    }
    if (kwargs.names == nullptr) {
        return call_method(obj, name);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(kwargs.names);
    // One spare slot before the instance lets the callee prepend to the arguments.
    constexpr Py_ssize_t small = 8;
    PyObject* buffer[small + 2];
    std::unique_ptr<PyObject*[]> large;
    PyObject** argv = buffer;
    if (n > small) {
        large.reset(new (std::nothrow) PyObject*[static_cast<std::size_t>(n) + 2]);
        if (!large) {
            PyErr_NoMemory();
            return Ref();
        }
        argv = large.get();
    }
    argv[1] = obj;
    for (Py_ssize_t i = 0; i < n; ++i) {
        argv[2 + i] = kwargs.values[i];  // the caller's arguments, alive for this call
    }
    return Ref::steal(PyObject_VectorcallMethod(name, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwargs.names));
}

Ref global(PyObject* name) {
    ModuleState& st = state();
    PyObject* found = PyDict_GetItemWithError(st.dict, name);
    if (found == nullptr && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(st.builtins_dict, name);
        if (found == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    return Ref::borrow(found);
}

namespace {
std::uint64_t version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// Whether every key is an exact str: then looking a name up compares strings
// only, runs no code of anyone's, and depends on nothing but the dictionary.
bool str_keys_only(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}
}  // namespace

Ref global(const Name& name) {
    ModuleState& st = state();
    Name::Found& f = name.found();
    if (f.value != nullptr && f.globals == st.dict && f.globals_version == version(st.dict) &&
        (f.builtins == nullptr ||
         (f.builtins == st.builtins_dict && f.builtins_version == version(st.builtins_dict)))) {
        return Ref::borrow(f.value);
    }
    f.value = nullptr;
    PyObject* found = PyDict_GetItemWithError(st.dict, name);
    PyObject* from_builtins = nullptr;
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            return Ref();
        }
        found = PyDict_GetItemWithError(st.builtins_dict, name);
        if (found == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            }
            return Ref();
        }
        from_builtins = st.builtins_dict;
    }
    if (!str_keys_only(st.dict) || (from_builtins != nullptr && !str_keys_only(from_builtins))) {
        return Ref::borrow(found);  // a key's __eq__ could answer differently next time
    }
    f.globals = st.dict;
    f.globals_version = version(st.dict);
    f.builtins = from_builtins;
    f.builtins_version = from_builtins != nullptr ? version(from_builtins) : 0;
    f.value = found;
    return Ref::borrow(found);
}

int set_global(PyObject* name, PyObject* value) {
    return PyDict_SetItem(state().dict, name, value);
}

int import_module(PyObject* name) {
    Ref module = host_import(name, Py_None);
    if (!module) {
        return -1;
    }
    return set_global(name, module.get());
}

int import_as(PyObject* dotted, PyObject* alias) {
    PyObject* modules = PyImport_GetModuleDict();
    // Held: reading __spec__._initializing may run code that drops the entry.
    Ref cached = Ref::borrow(PyDict_GetItemWithError(modules, dotted));
    if (!cached && PyErr_Occurred()) {
        return -1;
    }
    if (cached && !initializing(cached.get())) {
        return set_global(alias, cached.get());
    }
    Ref current = host_import(dotted, Py_None);
    if (!current) {
        return -1;
    }
    // Walk from the top-level package down to the submodule.
    Py_ssize_t length = PyUnicode_GET_LENGTH(dotted);
    Py_ssize_t start = PyUnicode_FindChar(dotted, '.', 0, length, 1);
    while (start >= 0) {
        Py_ssize_t end = PyUnicode_FindChar(dotted, '.', start + 1, length, 1);
        if (end == -2) {
            return -1;
        }
        Py_ssize_t stop = end < 0 ? length : end;
        Ref component = Ref::steal(PyUnicode_Substring(dotted, start + 1, stop));
        if (!component) {
            return -1;
        }
        Ref next = Ref::steal(PyObject_GetAttr(current.get(), component.get()));
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
            Ref prefix = Ref::steal(PyUnicode_Substring(dotted, 0, stop));
            if (prefix) {
                PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%U'", prefix.get());
            }
            return -1;
        }
        current = std::move(next);
        start = end;
    }
    if (start == -2) {
        return -1;
    }
    return set_global(alias, current.get());
}

int import_from(PyObject* module_name, const Names& names, const Names* aliases) {
    Ref module = host_import(module_name, names);
    if (!module) {
        return -1;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(names.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
            PyErr_Clear();
            // A submodule that is registered but not yet an attribute of its package.
            Ref package = Ref::steal(PyObject_GetAttrString(module.get(), "__name__"));
            if (package) {
                Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
                if (!full) {
                    return -1;
                }
                value = Ref::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get()));
                if (!value && PyErr_Occurred()) {
                    return -1;
                }
            } else {
                PyErr_Clear();
            }
            if (!value) {
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
                return -1;
            }
        }
        PyObject* bound_as = aliases != nullptr ? PyTuple_GET_ITEM(aliases->get(), i) : name;
        if (set_global(bound_as, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace frame
