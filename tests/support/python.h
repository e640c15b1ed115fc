// tests/support/python.h: the interpreter embedded in the tests of the bindings' native side.
#pragma once

#include <Python.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace qm::test {

// Starts the interpreter before the first test and ends it after the last. Tests run on the
// main thread, which holds the GIL throughout.
class EmbeddedPython : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override {
        // A run's thread lets go of what it held (taking the GIL to do so) a moment after its
        // caller has the report: let the last one do so before the interpreter ends.
        PyThreadState *main = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        PyEval_RestoreThread(main);
        Py_FinalizeEx();
    }
};

// Every test binary that includes this header starts the interpreter once.
inline ::testing::Environment *const EMBEDDED_PYTHON =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

// Runs `source` in a fresh namespace and returns a new reference to the value bound to `name`
// there; a Python error fails the test and gives null.
inline PyObject *run_python(const char *source, const char *name) {
    PyObject *globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject *done = PyRun_String(source, Py_file_input, globals, globals);
    PyObject *value = nullptr;
    if (done)
        value = PyDict_GetItemString(globals, name);
    Py_XINCREF(value);
    Py_XDECREF(done);
    Py_DECREF(globals);
    if (!value) {
        PyErr_Print();
        ADD_FAILURE() << "the Python source did not run: " << source;
    }
    return value;
}

// repr(o) as UTF-8 ("<error>" when it raises).
inline std::string repr(PyObject *o) {
    PyObject *text = o ? PyObject_Repr(o) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "<error>";
    }
    std::string out = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    return out;
}

} // namespace qm::test
