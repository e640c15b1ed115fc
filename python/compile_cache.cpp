// python/compile_cache.cpp: the kept compiles, least recently used first out, bounded in number
// and in nodes.
#include "python/compile_cache.h"

#include "python/args.h"
#include "python/flow.h"
#include "python/registry.h"
#include "python/types.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qm::py {
namespace {

struct Kept {
    Digest flow;
    std::uint64_t registry = 0;
    std::shared_ptr<const CompiledFlow> compiled;
    std::uint64_t nodes = 0; // its weight: the flow's nodes and those of every callee it holds
};

// The nodes a compile holds: its flow's and, once each, those of the sub-flows it calls (a callee
// called from many places is one object). A callee shared with another kept compile counts in
// both, which only errs towards keeping less.
std::uint64_t nodes_held(const CompiledFlow &compiled) {
    std::uint64_t total = 0;
    std::unordered_set<const CompiledFlow *> seen;
    std::vector<const CompiledFlow *> pending{&compiled};
    while (!pending.empty()) {
        const CompiledFlow *next = pending.back();
        pending.pop_back();
        if (!seen.insert(next).second)
            continue;
        total += next->flow.nodes.size();
        for (const auto &[node, sub] : next->plan.subs)
            if (sub.callee)
                pending.push_back(sub.callee.get());
    }
    return total;
}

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
            if (&it->compiled->flow != &same && !(it->compiled->flow == same))
                break; // the same bytes, another flow (source places differ)
            kept_.splice(kept_.begin(), kept_, it);
            ++hits_;
            return it->compiled;
        }
        ++misses_;
        return nullptr;
    }

    void keep(const Digest &flow, std::uint64_t registry,
              std::shared_ptr<const CompiledFlow> compiled) {
        const std::uint64_t weight = nodes_held(*compiled);
        std::list<Kept> dropped; // freed after the lock is let go
        std::lock_guard guard(lock_);
        if (weight > max_nodes_)
            return; // would push out everything else and still not fit
        kept_.push_front(Kept{flow, registry, std::move(compiled), weight});
        nodes_ += weight;
        shrink(dropped);
    }

    CompileCacheState state() {
        std::lock_guard guard(lock_);
        return {kept_.size(), nodes_, hits_, misses_, COMPILE_CACHE_SIZE, max_nodes_};
    }

    void set_max_nodes(std::uint64_t max_nodes) {
        std::list<Kept> dropped;
        std::lock_guard guard(lock_);
        max_nodes_ = std::max<std::uint64_t>(max_nodes, 1);
        hits_ = misses_ = 0;
        shrink(dropped);
    }

private:
    // Moves the least recently used into `dropped` until both bounds hold. Needs the lock.
    void shrink(std::list<Kept> &dropped) {
        while (!kept_.empty() && (kept_.size() > COMPILE_CACHE_SIZE || nodes_ > max_nodes_)) {
            nodes_ -= kept_.back().nodes;
            dropped.splice(dropped.begin(), kept_, std::prev(kept_.end()));
        }
    }

    std::mutex lock_;
    std::list<Kept> kept_;
    std::uint64_t nodes_ = 0;
    std::uint64_t max_nodes_ = COMPILE_CACHE_NODES;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
};

CompileCache &cache() {
    // Never destroyed: a run's thread may hold a kept plan past the interpreter's exit.
    static CompileCache *made = new CompileCache();
    return *made;
}

PyObject *compile_cache_call(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    static constexpr Signature sig{"_compile_cache", {"max_nodes"}, 1, 0};
    std::array<PyObject *, 1> slots{};
    if (!parse_args(sig, args, nargs, kwnames, slots))
        return nullptr;
    std::optional<std::uint64_t> max_nodes;
    if (!to_optional(slots[0], {sig.function, "max_nodes"}, max_nodes, to_u64))
        return nullptr;
    if (max_nodes) {
        if (*max_nodes == 0)
            return raise(PyExc_ValueError, "max_nodes must be at least 1");
        cache().set_max_nodes(*max_nodes);
    }
    const CompileCacheState now = cache().state();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    const std::pair<const char *, Ref> items[] = {
        {"entries", Ref::steal(PyLong_FromSize_t(now.entries))},
        {"nodes", Ref::steal(PyLong_FromUnsignedLongLong(now.nodes))},
        {"hits", Ref::steal(PyLong_FromUnsignedLongLong(now.hits))},
        {"misses", Ref::steal(PyLong_FromUnsignedLongLong(now.misses))},
        {"max_entries", Ref::steal(PyLong_FromSize_t(now.max_entries))},
        {"max_nodes", Ref::steal(PyLong_FromUnsignedLongLong(now.max_nodes))},
    };
    for (const auto &[key, value] : items)
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0)
            return nullptr;
    return dict.release();
}

} // namespace

PyMethodDef COMPILE_CACHE_DEF{
    "_compile_cache", method_cast(fastcall<compile_cache_call>), METH_FASTCALL | METH_KEYWORDS,
    "The compiled-flow cache's state; sets its node bound when max_nodes is given."};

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
    auto plan = compile(source, registry_of(registry), *digest);
    if (!plan)
        return unexpected(std::move(plan.error()));
    auto compiled = with_plan(flow, std::move(*plan));
    cache().keep(*digest, stamp, compiled);
    return compiled;
}

} // namespace qm::py
