"""Textual faults, one at a time, each followed by a run of the test suite:
the share of faults that the tests catch.

    .venv/bin/python tools/mutate.py [--list] [--only N,M,...] [--keep-going]

Each fault replaces one text of one source file. The modules are built with
CMake into build/mutate (not through pip), and the package is staged in
build/mutate/stage/trevani (sources, plus the built modules) which PYTHONPATH
puts before the installed one, for the test run and the interpreters it
starts; the frame's test modules are built from the same sources into
build/mutate-testframe. The source tree is restored after every fault, also on Ctrl-C.

A fault is caught when the suite fails; a fault that does not build is
reported as such and left out of the figure. The suite stops at its first
failure (-x), so a caught fault costs little.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "mutate"
TESTFRAME_BUILD = ROOT / "build" / "mutate-testframe"  # the frame's test modules, from the same sources
STAGE = BUILD / "stage"
PYTHON = ROOT / ".venv" / "bin" / "python"
CMAKE = ROOT / ".venv" / "bin" / "cmake"

# (file, text, replacement, what the fault is). The text must occur in the file;
# its first occurrence is replaced.
FAULTS = [
    # the companion modules
    ("python/trevani/utils.py", '"XPAR": "PA"', '"XPAR": "FR"', "wrong market suffix"),
    ("python/trevani/utils.py", '    "XLON": "L",  # London Stock Exchange\n', "", "a dropped market"),
    ("python/trevani/utils.py", "return _EXCHANGE_MIC_TO_SUFFIX_VIEW",
     "return _EXCHANGE_MIC_TO_SUFFIX", "a writable table"),
    ("python/trevani/utils.py", "        return self.value\n", "        return self.name\n",
     "str() of a member gives its name"),
    ("python/trevani/utils.py", "return format(self.value, format_spec)",
     "return format(str(self), '')", "format() ignores its specification"),
    ("python/trevani/utils.py", '"XGAT": ""', '"XGAT": "DE"', "a suffix for a bare market"),
    # harmonic_mean
    ("src/compiled/compiled.cpp", "PyNumber_TrueDivide(one, item.get())",
     "PyNumber_TrueDivide(item.get(), one)", "reciprocal operands swapped"),
    ("src/compiled/compiled.cpp", "if (!PyList_CheckExact(nums)) {", "if (!PyList_Check(nums)) {",
     "list subclasses accepted"),
    ("src/compiled/compiled.cpp", "return fail_without_entry();", "FRAME_FAIL;",
     "the type error gets an entry"),
    ("src/compiled/compiled.cpp", "PyLong_CheckExact(item)", "PyLong_Check(item)",
     "int subclasses take the plain path"),
    ("src/compiled/compiled.cpp", "if (careful && sum != sum && r != r) {", "if (false) {",
     "two NaNs added here, not by the host"),
    # the factory and the façade
    ("src/saphend/saphend.cpp", "int is_degiro = equal(broker_name, degiro.get());",
     "int is_degiro = equal(degiro.get(), broker_name);", "comparison operands swapped"),
    ("src/saphend/saphend.cpp", 'Text t_unsupported_broker{"Unsupported broker: "};',
     'Text t_unsupported_broker{"Unsupported broker "};', "message text"),
    ("src/broker/broker.cpp", "return equal(auth_method, member.get());",
     "return equal(member.get(), auth_method);", "method comparison operands swapped"),
    ("src/broker/broker.cpp", "chosen = is_method(auth_method, n_EMAIL_PASSWORD);",
     "chosen = is_method(auth_method, n_USERNAME_PASSWORD);", "second method never chosen"),
    ("src/broker/broker.cpp", "raise_prefixed(b_ValueError, t_unsupported_logout, auth_method);",
     "raise_prefixed(b_ValueError, t_unsupported_authentication, auth_method);",
     "logout error says authentication"),
    # the DEGIRO broker
    # (Swapping the operands of exchange_country == "US" is no fault: a str
    # compared with anything gives the same answer in either order.)
    ("src/orlamo/orlamo.cpp", "    if (us) {\n        return Py_NewRef(ticker_name);",
     "    if (!us) {\n        return Py_NewRef(ticker_name);", "US test inverted"),
    ("src/orlamo/orlamo.cpp", "Ref ticker_text = prefixed(t_empty, ticker_name);",
     "Ref ticker_text = Ref::steal(PyObject_Str(ticker_name));", "ticker through str()"),
    ("src/orlamo/orlamo.cpp", "if (!has_suffix) {\n        return Py_NewRef(ticker_name);\n    }\n",
     "", "empty suffix compares the country"),
    ("src/orlamo/orlamo.cpp", 'Text t_US{"US"};', 'Text t_US{"USA"};', "US market text"),
    ("src/orlamo/orlamo.cpp", "int zero_value = equal(value.get(), zero_float);",
     "int zero_value = equal(value.get(), zero);", "zero value compared with the int"),
    ("src/orlamo/orlamo.cpp", "if (!PyErr_ExceptionMatches(b_ValueError)) FRAME_FAIL;",
     "if (!PyErr_ExceptionMatches(PyExc_Exception)) FRAME_FAIL;", "cast catches every error"),
    ("src/orlamo/orlamo.cpp", "const int connect_line = __LINE__ + 1;",
     "const int connect_line = __LINE__;", "connect() entry on the wrong line"),
    ("src/orlamo/orlamo.cpp", "if (matches == 0) return fail_without_entry();",
     "if (matches == 0) FRAME_FAIL;", "other connect() errors get a second entry"),
    ("src/orlamo/orlamo.cpp", "Ref known = getattr(self, n_int_account);",
     "Ref known = Ref::borrow(int_account ? int_account.get() : Py_None);",
     "account re-read from the arguments"),
    ("src/orlamo/orlamo.cpp", "Names kw_raw{\"raw\"};", "Names kw_raw{\"rawx\"};", "keyword name"),
    ("src/orlamo/orlamo.cpp", "{r_exchange_city, exchange_city.get()},",
     "{r_exchange_city, exchange_name.get()},", "city from the name"),
    ("src/orlamo/orlamo.cpp", "{r_currency, Py_None},      {r_quantity, params[2]},",
     "{r_quantity, params[2]},      {r_currency, Py_None},", "record key order"),
    # the frame
    ("src/frame/module.cpp", 'constexpr const char compiled_version[] = FRAME_EXPECTED_VERSION;',
     'constexpr const char compiled_version[] = "3.1";', "version compared too loosely"),
    ("src/frame/module.cpp", "if (present < 0 || (present == 0 && PyDict_SetItem(",
     "if (present < 0 || (PyDict_SetItem(", "an existing sys.modules entry replaced"),
    ("src/frame/imports.cpp", "if (cached && !initializing(cached.get())) {",
     "if (cached) {", "an initialising entry taken"),
    ("src/frame/imports.cpp", "PyErr_Format(PyExc_ModuleNotFoundError, \"No module named '%U'\", prefix.get());",
     "PyErr_Format(PyExc_ModuleNotFoundError, \"No module named '%U'\", dotted);",
     "missing submodule names the whole path"),
    ("src/frame/calls.cpp", "if (n > small) {", "if (n > small + 4) {",
     "more than eight keywords overrun the buffer"),
    ("src/frame/classes.cpp", "        if (PyType_IsSubtype(t, winner)) {\n            winner = t;\n",
     "        if (PyType_IsSubtype(t, winner)) {\n", "the more derived metaclass ignored"),
    ("src/frame/classes.cpp", "    if (!changed) {\n        orig_bases_.reset();\n    }\n", "",
     "__orig_bases__ always stored"),
    ("src/frame/function.cpp", 'return set_text(&as_function(self)->qualname, value, "__qualname__");',
     'return set_text(&as_function(self)->name, value, "__qualname__");', "qualname setter sets name"),
    ("src/frame/function.cpp", "if (value == Py_None) {\n        value = nullptr;\n    }\n", "",
     "annotations cannot be reset"),
    ("src/frame/lazy_iter.cpp", "if (value == nullptr && !PyErr_Occurred()) {\n        Py_CLEAR(it->source);",
     "if (value == nullptr && false) {\n        Py_CLEAR(it->source);", "the iterator restarts after its end"),
    ("src/frame/names.cpp", "PyErr_Format(PyExc_NameError, \"name '%s' is not defined\", b->name_);",
     "PyErr_Format(PyExc_NameError, \"name %s is not defined\", b->name_);", "NameError text"),
    ("src/frame/function.cpp", 'std::snprintf(name, sizeof name, "%s.%s", state().info->full_name, def.qualname);',
     'std::snprintf(name, sizeof name, "%s", def.qualname);', "entry names without the module"),
    ("src/frame/module.cpp", "        if (type == nullptr && !PyErr_Occurred()) {\n            // CPython",
     "        if (false) {\n            // CPython", "a type that failed without an error"),
    ("src/frame/names.cpp", "PyObject* found = PyDict_GetItemWithError(dict, key.get());",
     "PyObject* found = PyDict_GetItemString(dict, b->name_);",
     "a failed look-up of a built-in as NameError"),
    ("src/orlamo/orlamo.cpp", "if (!PyErr_ExceptionMatches(PyExc_KeyError)) {",
     "if (!PyErr_ExceptionMatches(PyExc_LookupError)) {", "a missing field read from any lookup error"),
    ("src/frame/function.cpp", "f->collects = def.kwargs == Kwargs::collected || def.kwargs == Kwargs::forwarded;",
     "f->collects = def.kwargs == Kwargs::collected;", "forwarded keywords not collected when bound"),
]


def run(cmd, **kwargs):
    return subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, **kwargs)


def configure():
    for build, options in ((BUILD, []), (TESTFRAME_BUILD, ["-DTREVANI_TESTFRAME=ON"])):
        build.mkdir(parents=True, exist_ok=True)
        proc = run([str(CMAKE), "-S", ".", "-B", str(build), "-G", "Ninja",
                    f"-DPython_EXECUTABLE={PYTHON}", "-DCMAKE_BUILD_TYPE=Release", *options])
        if proc.returncode != 0:
            sys.exit(proc.stdout + proc.stderr)


def build_and_stage():
    """Builds the modules and stages the package; False when the build fails."""
    for build in (BUILD, TESTFRAME_BUILD):
        if run([str(CMAKE), "--build", str(build)]).returncode != 0:
            return False
    package = STAGE / "trevani"
    if package.exists():
        shutil.rmtree(package)
    shutil.copytree(ROOT / "python" / "trevani", package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    for library in BUILD.glob("*.so"):
        shutil.copy2(library, package / library.name)
    return True


def suite():
    env = dict(os.environ, PYTHONPATH=str(STAGE), PYTHONDONTWRITEBYTECODE="1",
               TREVANI_TESTFRAME_DIR=str(TESTFRAME_BUILD / "testframe"))
    # The packaging tests check the installed package and the release
    # artifacts, which the staged package stands in front of on purpose.
    proc = run([str(PYTHON), "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                "--ignore=tests/test_packaging.py"], env=env)
    return proc.returncode, proc.stdout.strip().splitlines()[-1:] or [""]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    parser.add_argument("--only", help="comma-separated fault numbers to apply")
    args = parser.parse_args()
    chosen = range(len(FAULTS))
    if args.only:
        chosen = [int(n) for n in args.only.split(",")]
    if args.list:
        for n in chosen:
            print(f"{n:3d} {FAULTS[n][0]}: {FAULTS[n][3]}")
        return 0

    configure()
    if not build_and_stage():
        sys.exit("the unchanged sources do not build")
    status, last = suite()
    if status != 0:
        sys.exit(f"the suite fails without any fault: {last[0]}")

    caught = missed = broken = absent = 0
    for n in chosen:
        path, text, replacement, what = FAULTS[n]
        source = ROOT / path
        original = source.read_text()
        if text not in original:
            print(f"{n:3d} n/a      {path}: {what} (text not found)", flush=True)
            absent += 1
            continue
        started = time.monotonic()
        try:
            source.write_text(original.replace(text, replacement, 1))
            if not build_and_stage():
                verdict = "no build"
                broken += 1
            else:
                status, last = suite()
                if status != 0:
                    verdict = "caught"
                    caught += 1
                else:
                    verdict = "MISSED"
                    missed += 1
        finally:
            source.write_text(original)
        print(f"{n:3d} {verdict:<8} {path}: {what} ({time.monotonic() - started:.0f}s)", flush=True)
    build_and_stage()
    judged = caught + missed
    print(f"faults caught: {caught} of {judged}"
          + (f" ({100.0 * caught / judged:.0f}%)" if judged else "")
          + f"; {broken} did not build, {absent} did not apply")
    return 0 if missed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
