// python/compile_cache.h: compiled flows kept by the flow's digest and the registry's state, so
// that running the same flow against an unchanged registry again does not compile it again.
//
//     auto compiled = compile_cached(flow_object, registry_object); // with the GIL and the
//     if (!compiled) return compile_error_to_exception(compiled.error()); // registry borrowed
//
// A registry changed between two runs has another state (`registry_stamp`), so the next run
// compiles afresh; a failed compile is not kept.
#pragma once

#include "python/py.h"

#include <cstddef>
#include <memory>

#include "compile/lib.h"
#include "compile/plan.h"
#include "core/result.h"

namespace qm::py {

// How many compiled flows are kept; the least recently used goes first.
inline constexpr std::size_t COMPILE_CACHE_SIZE = 128;

// The compile of the `Flow` object `flow` against the `Registry` object `registry`, kept or
// made: `compile_flow`'s result. A kept one is used only for a flow equal to the one it was
// compiled from (the digest finds it, the whole flow is compared). Needs the GIL and the
// registry's borrow.
[[nodiscard]] expected<std::shared_ptr<const CompiledFlow>, CompileError>
compile_cached(PyObject *flow, PyObject *registry);

} // namespace qm::py
