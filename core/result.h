// core/result.h: error plumbing shared by every subsystem (expected values, QM_TRY, FatalError).
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace qm {

using std::expected;
using std::unexpected;

// A broken internal invariant. Thrown where the invariant breaks; caught only at the edges
// (branch joins, the Python boundary), never used for bad input.
class FatalError : public std::logic_error {
public:
    explicit FatalError(const std::string &message) : std::logic_error(message) {}
};

} // namespace qm

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// QM_TRY(decl, expr): evaluate `expr` (an expected), return its error from the enclosing
// function if it failed, otherwise bind its value to `decl`.
//   QM_TRY(auto bytes, to_canonical_bytes(entry));
#define QM_TRY_IMPL(tmp, decl, expr)                                                               \
    auto tmp = (expr);                                                                             \
    if (!tmp.has_value())                                                                          \
        return ::std::unexpected(std::move(tmp).error());                                          \
    decl = std::move(tmp).value()
#define QM_TRY(decl, expr) QM_TRY_IMPL(QM_CONCAT(qm_try_, __COUNTER__), decl, expr)

// QM_CHECK(expr): for expected<void, E>; return the error if it failed.
#define QM_CHECK_IMPL(tmp, expr)                                                                   \
    if (auto tmp = (expr); !tmp.has_value())                                                       \
    return ::std::unexpected(std::move(tmp).error())
#define QM_CHECK(expr) QM_CHECK_IMPL(QM_CONCAT(qm_check_, __COUNTER__), expr)
