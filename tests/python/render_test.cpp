// tests/python/render_test.cpp: a tool's exception and result as the engine's texts.
#include "python/render.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>

namespace qm::py {
namespace {

// Covers a nested exception class, an exception and a plain object whose `__str__` raises, and a
// string with lone surrogates.
const char *const SOURCE = R"(
class Outer:
    class Refused(Exception):
        pass
class Mute(Exception):
    def __str__(self):
        raise RuntimeError("no words")
class Shy:
    def __str__(self):
        raise RuntimeError("no")
values = [
    Outer.Refused("not here"), ValueError(""), Mute(),
    None, 42, "caf\u00e9", "a\ud800b\udfff", Shy(),
]
)";

TEST(ToolTexts, RenderExceptionsAndResults) {
    Ref values = Ref::steal(test::run_python(SOURCE, "values"));
    ASSERT_TRUE(values);
    const auto at = [&](Py_ssize_t i) { return PyList_GetItem(values.get(), i); };
    // The class is named by its short name, Refused, not Outer.Refused.
    EXPECT_EQ(tool_raised_text("scan", at(0)), "tool `scan` raised Refused: not here");
    EXPECT_EQ(tool_raised_text("scan", at(1)), "tool `scan` raised ValueError: ");
    // When `__str__` raises, a placeholder naming the class is used and the error it raised is
    // cleared, as the following check shows.
    EXPECT_EQ(tool_raised_text("scan", at(2)),
              "tool `scan` raised Mute: <unprintable Mute object>");
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(result_text(at(3)), "None");
    EXPECT_EQ(result_text(at(4)), "42");
    EXPECT_EQ(result_text(at(5)), "caf\xc3\xa9");
    // Each lone surrogate becomes one U+FFFD replacement character in the UTF-8 output.
    EXPECT_EQ(result_text(at(6)), "a\xef\xbf\xbd"
                                  "b\xef\xbf\xbd");
    // An object that cannot be turned into text gives a fixed message and leaves no Python error
    // set.
    EXPECT_EQ(result_text(at(7)), "<a value that could not be rendered>");
    EXPECT_FALSE(PyErr_Occurred());
}

} // namespace
} // namespace qm::py
