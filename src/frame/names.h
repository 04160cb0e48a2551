// Host objects that a module's code uses by name: identifiers (interned),
// fixed texts, keyword-name tuples (of interned identifiers) and numbers.
// Each is declared once at namespace scope and created when the module first
// executes; the object itself never changes afterwards and lives until the
// process ends. A Name also remembers what its last global look-up found
// (found() below), which each look-up may rewrite.
#pragma once

#include "ref.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace frame {

class Constant {
public:
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

    PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }

    // Creates every declared constant not created yet; -1 with an exception set on failure.
    static int create_all();

protected:
    Constant() noexcept;
    virtual ~Constant() = default;
    virtual PyObject* make() const = 0;

private:
    PyObject* obj_ = nullptr;
    Constant* next_ = nullptr;
};

// An interned identifier.
class Name final : public Constant {
public:
    explicit Name(const char* text) noexcept : text_(text) {}
    const char* c_str() const noexcept { return text_; }

    // What the last global look-up of this name found, and the versions of
    // the dictionaries it read. A dictionary's version changes with every
    // change to it, so while both versions are unchanged a fresh look-up
    // would find the same object (which the dictionary keeps alive).
    struct Found {
        PyObject* globals = nullptr;   // the module dictionary read
        std::uint64_t globals_version = 0;
        PyObject* builtins = nullptr;  // null when found in the module dictionary
        std::uint64_t builtins_version = 0;
        PyObject* value = nullptr;     // borrowed
    };
    Found& found() const noexcept { return found_; }

private:
    PyObject* make() const override;
    const char* text_;
    mutable Found found_;
};

// A fixed text (a message, a prefix).
class Text final : public Constant {
public:
    explicit Text(const char* text) noexcept : text_(text) {}

private:
    PyObject* make() const override;
    const char* text_;
};

// A tuple of interned identifiers: keyword names of a call, or a from-list.
class Names final : public Constant {
public:
    static constexpr std::size_t max = 8;
    template <typename... T>
    explicit Names(T... texts) noexcept : texts_{texts...}, count_(sizeof...(T)) {
        static_assert(sizeof...(T) <= max);
    }

private:
    PyObject* make() const override;
    std::array<const char*, max> texts_;
    std::size_t count_;
};

class Int final : public Constant {
public:
    explicit Int(long value) noexcept : value_(value) {}

private:
    PyObject* make() const override;
    long value_;
};

class Float final : public Constant {
public:
    explicit Float(double value) noexcept : value_(value) {}

private:
    PyObject* make() const override;
    double value_;
};

// A built-in fetched once from the builtins module while the module executes;
// rebinding the built-in later does not change what the module uses.
class Builtin {
public:
    explicit Builtin(const char* name) noexcept;
    Builtin(const Builtin&) = delete;
    Builtin& operator=(const Builtin&) = delete;

    PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }

    // Fetches every declared built-in, in declaration order; NameError for a missing one.
    static int fetch_all(PyObject* builtins_module);

private:
    const char* name_;
    PyObject* obj_ = nullptr;
    Builtin* next_ = nullptr;
};

// An object that the module body finds while the module executes and keeps,
// like the module state, until the process ends; null until then.
class Kept {
public:
    Kept() noexcept = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    PyObject* get() const noexcept { return obj_; }
    // Keeps `value` (a new reference of its own), releasing what was kept before.
    void keep(PyObject* value) noexcept { Py_XSETREF(obj_, Py_XNewRef(value)); }

private:
    PyObject* obj_ = nullptr;
};

}  // namespace frame
