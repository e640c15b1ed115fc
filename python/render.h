// python/render.h: Python objects and exceptions as text for the engine's messages. Each needs
// the GIL and leaves no Python error set.
#pragma once

#include "python/py.h"

#include <optional>
#include <string>

namespace qm::py {

// The text of a str as UTF-8; characters that UTF-8 cannot carry (lone surrogates) are written
// as backslash escapes.
std::string str_text(PyObject *str);

// repr(o), or nothing when taking it raises.
[[nodiscard]] std::optional<std::string> repr_text(PyObject *o);

// The qualified name of the exception's type, ": " and str() of the exception, or the name
// followed by ": <exception str() failed>" when str() raises.
std::string exception_text(PyObject *exception);

// Takes the raised exception out of the interpreter's error state (normalised; null when none
// is set).
[[nodiscard]] Ref take_exception();

} // namespace qm::py
