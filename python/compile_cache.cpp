// python/compile_cache.cpp: the kept compiles, least recently used first out.
#include "python/compile_cache.h"

#include "python/flow.h"
#include "python/registry.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

namespace qm::py {
namespace {

struct Kept {
    Digest flow;
    std::uint64_t registry = 0;
    std::shared_ptr<const CompiledFlow> compiled;
};

// Most recently used first. Guarded by its own lock as well as by the GIL the callers hold, so
// that it stays whole should a caller ever run without the GIL.
class CompileCache {
public:
    std::shared_ptr<const CompiledFlow> find(const Digest &flow, std::uint64_t registry,
                                             const Flow &same) {
        std::lock_guard guard(lock_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->registry != registry || !(it->flow == flow))
                continue;
            if (!(it->compiled->flow == same))
                return nullptr; // the same bytes, another flow (source places differ)
            kept_.splice(kept_.begin(), kept_, it);
            return it->compiled;
        }
        return nullptr;
    }

    void keep(const Digest &flow, std::uint64_t registry,
              std::shared_ptr<const CompiledFlow> compiled) {
        std::list<Kept> dropped;
        std::lock_guard guard(lock_);
        kept_.push_front(Kept{flow, registry, std::move(compiled)});
        if (kept_.size() > COMPILE_CACHE_SIZE)
            dropped.splice(dropped.begin(), kept_, std::prev(kept_.end()));
    }

private:
    std::mutex lock_;
    std::list<Kept> kept_;
};

CompileCache &cache() {
    // Never destroyed: a run's thread may hold a kept plan past the interpreter's exit.
    static CompileCache *made = new CompileCache();
    return *made;
}

} // namespace

expected<std::shared_ptr<const CompiledFlow>, CompileError> compile_cached(PyObject *flow,
                                                                           PyObject *registry) {
    const Flow &source = flow_of(flow);
    const Digest *digest = flow_digest_of(flow);
    if (!digest) {
        // A flow that cannot be encoded is compiled as it is, and not kept.
        PyErr_Clear();
        return compile_flow(source, registry_of(registry));
    }
    const std::uint64_t stamp = registry_stamp(registry);
    if (auto kept = cache().find(*digest, stamp, source))
        return kept;
    auto compiled = compile_flow(source, registry_of(registry), *digest);
    if (compiled)
        cache().keep(*digest, stamp, *compiled);
    return compiled;
}

} // namespace qm::py
