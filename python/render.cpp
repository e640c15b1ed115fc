// python/render.cpp: repr, str and exception texts for messages.
#include "python/render.h"

#include "core/text.h"
#include "core/unicode.h"

namespace qm::py {

std::string str_text(PyObject *str) {
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(str, &size))
        return std::string(utf8, static_cast<std::size_t>(size));
    // A str holding lone surrogates makes the fast path fail. Its error is cleared before the text
    // is encoded again with backslash escapes. If that also fails, the result is empty, so no
    // Python error is left set either way.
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
    // The qualified name keeps the nesting of the type, such as `Outer.Error`. If it cannot be
    // read, the default name stays and the lookup's error is cleared.
    if (Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(exception))))
        name = str_text(qualname.get());
    else
        PyErr_Clear();
    Ref text = Ref::steal(PyObject_Str(exception));
    if (!text) {
        PyErr_Clear();
        // Only the name goes through `terminal_safe` here; the fixed suffix is appended after it.
        return terminal_safe(name) + ": <exception str() failed>";
    }
    return terminal_safe(name + ": " + str_text(text.get()));
}

std::string tool_raised_text(std::string_view tool, PyObject *exception) {
    std::optional<std::string> name;
    // The type's plain `__name__` is used here rather than its qualified name, and only when it is
    // a str. The clear below drops the error of a failed lookup. When the lookup succeeds, it does
    // nothing.
    if (Ref text = Ref::steal(
            PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(exception)), "__name__"));
        text && PyUnicode_Check(text.get()))
        name = str_text(text.get());
    PyErr_Clear();
    std::string message;
    if (Ref text = Ref::steal(PyObject_Str(exception))) {
        message = str_text(text.get());
    } else {
        // Reporting the error from str() as unraisable also clears it, so this text, like the
        // others, leaves no error set.
        PyErr_WriteUnraisable(exception);
        message = name ? "<unprintable " + *name + " object>" : "<unprintable object>";
    }
    std::string out = "tool `";
    out.append(tool);
    out += "` raised ";
    out += name ? terminal_safe(*name) : "an exception";
    out += ": ";
    out += terminal_safe(message);
    return out;
}

std::string result_text(PyObject *value) {
    constexpr std::string_view UNRENDERABLE = "<a value that could not be rendered>";
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) {
        PyErr_Clear();
        return std::string(UNRENDERABLE);
    }
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
        return std::string(utf8, static_cast<std::size_t>(size));
    // Only lone surrogates keep a str from UTF-8: go character by character.
    PyErr_Clear();
    // The copy is allocated with the Python allocator, so it is released with `PyMem_Free` once
    // every character has been appended.
    Py_UCS4 *chars = PyUnicode_AsUCS4Copy(text.get());
    if (!chars) {
        PyErr_Clear();
        return std::string(UNRENDERABLE);
    }
    std::string out;
    const Py_ssize_t length = PyUnicode_GetLength(text.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const char32_t c = chars[i];
        // For example, a lone U+D800 becomes U+FFFD, which is the three UTF-8 bytes EF BF BD,
        // while every other code point is appended as it stands.
        append_utf8(out, c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c);
    }
    PyMem_Free(chars);
    return out;
}

Ref take_exception() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching hands this function one reference to each of the three and clears the error
    // indicator. Normalising turns the value into an exception instance. The traceback is attached
    // to that instance so the single returned reference carries it. The type and traceback
    // references are then dropped.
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
