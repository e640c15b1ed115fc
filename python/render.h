// python/render.h: Python objects and exceptions as text for the engine's messages. Each needs
// the GIL and leaves no Python error set.
#pragma once

#include "python/py.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm::py {

// The text of a str as UTF-8; characters that UTF-8 cannot carry (lone surrogates) are written
// as backslash escapes.
std::string str_text(PyObject *str);

// repr(o), or nothing when taking it raises.
[[nodiscard]] std::optional<std::string> repr_text(PyObject *o);

// The qualified name of the exception's type, ": " and str() of the exception, or the name
// followed by ": <exception str() failed>" when str() raises.
std::string exception_text(PyObject *exception);

// "tool `{tool}` raised {type's __name__}: {str of the exception}"; "an exception" stands for a
// name that cannot be read. When str() raises, that new exception is reported as unraisable and
// the text is "<unprintable {name} object>" ("<unprintable object>" without a name).
std::string tool_raised_text(std::string_view tool, PyObject *exception);

// str(value) as UTF-8, every lone surrogate replaced by U+FFFD; "<a value that could not be
// rendered>" when str() raises (its exception is discarded).
std::string result_text(PyObject *value);

// Takes the raised exception out of the interpreter's error state (normalised; null when none
// is set).
[[nodiscard]] Ref take_exception();

} // namespace qm::py
