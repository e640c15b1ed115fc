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
#include <cstdint>
#include <memory>

#include "compile/lib.h"
#include "compile/plan.h"
#include "core/result.h"

namespace qm::py {

// How many compiled flows are kept, and how many nodes they may hold in all (the flows' own and
// those of the sub-flows they call): a compiled flow takes about 2 KB of memory a node, so the
// kept ones take at most about 1 GB. The least recently used goes first; a flow larger than the
// whole bound is compiled for its caller and not kept.
inline constexpr std::size_t COMPILE_CACHE_SIZE = 128;
inline constexpr std::uint64_t COMPILE_CACHE_NODES = 500'000;

// What the cache holds now, and its bounds (for tests).
struct CompileCacheState {
    std::size_t entries = 0;
    std::uint64_t nodes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t max_entries = COMPILE_CACHE_SIZE;
    std::uint64_t max_nodes = COMPILE_CACHE_NODES;
};

// The compile of the `Flow` object `flow` against the `Registry` object `registry`, kept or
// made: `compile_flow`'s result. A kept one is used only for a flow equal to the one it was
// compiled from (the digest finds it, the whole flow is compared). Needs the GIL and the
// registry's borrow.
[[nodiscard]] expected<std::shared_ptr<const CompiledFlow>, CompileError>
compile_cached(PyObject *flow, PyObject *registry);

// `_compile_cache(max_nodes=None)`, for tests: the cache's state as a dict ("entries", "nodes",
// "hits", "misses", "max_entries", "max_nodes"). Given `max_nodes` (at least 1), it first bounds
// the nodes kept at that from now on, dropping the least recently used compiles until they fit,
// and restarts the hit and miss counts.
extern PyMethodDef COMPILE_CACHE_DEF;

} // namespace qm::py
