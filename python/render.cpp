// python/render.cpp: repr, str and exception texts for messages.
#include "python/render.h"

namespace qm::py {

std::string str_text(PyObject *str) {
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(str, &size))
        return std::string(utf8, static_cast<std::size_t>(size));
    PyErr_Clear();
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
    char *data = nullptr;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
        PyErr_Clear();
        return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> repr_text(PyObject *o) {
    Ref repr = Ref::steal(PyObject_Repr(o));
    if (!repr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return str_text(repr.get());
}

std::string exception_text(PyObject *exception) {
    std::string name = "BaseException";
    if (Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(exception))))
        name = str_text(qualname.get());
    else
        PyErr_Clear();
    Ref text = Ref::steal(PyObject_Str(exception));
    if (!text) {
        PyErr_Clear();
        return name + ": <exception str() failed>";
    }
    return name + ": " + str_text(text.get());
}

Ref take_exception() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type)
        return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
}

} // namespace qm::py
