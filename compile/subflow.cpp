// compile/subflow.cpp: the sub-flow pass.
#include "compile/subflow.h"

#include <algorithm>

#include "compile/proof_diagnostic.h"
#include "compile/registry.h"
#include "grant/proof.h"
#include "ir/flow.h"

namespace qm {
namespace {

constexpr std::string_view ARROW = " \xe2\x86\x92 "; // " → "

// The stack is joined with arrows and the repeated name appended. A stack [main, helper] reaching
// main reads "main → helper → main".
Diagnostic cycle_diagnostic(const Flow &flow, NodeId node, const SubFlowStack &stack,
                            const std::string &name) {
    std::string cycle;
    for (const auto &outer : stack) {
        cycle += outer;
        cycle += ARROW;
    }
    cycle += name;
    return Diagnostic::at(flow, node, Severity::Error, DiagnosticCode::E0104,
                          "flow `" + name + "` reaches itself through a sub")
        .with_note("the cycle is " + cycle)
        .with_help("give the recursive part a bound the compiler can see \xe2\x80\x94 a `loop` or "
                   "an `agent` with a step cap \xe2\x80\x94 rather than a call back into the same "
                   "flow");
}

// Pushes a name for the duration of one callee's compile, popping it however the compile ends.
class StackFrame {
public:
    // The constructor pushes and the destructor pops, whether the compile returns or throws.
    // Copies are deleted so that each push meets exactly one pop.
    StackFrame(SubFlowStack &stack, const std::string &name) : stack_(stack) {
        stack_.push_back(name);
    }
    ~StackFrame() { stack_.pop_back(); }
    StackFrame(const StackFrame &) = delete;
    StackFrame &operator=(const StackFrame &) = delete;

private:
    SubFlowStack &stack_;
};

} // namespace

expected<std::map<NodeId, CompiledSub>, std::vector<Diagnostic>>
check_sub_flows(const Flow &flow, const Resolution &resolution, const Registry &registry,
                SubFlowStack &stack, SubFlowHook &hook) {
    std::vector<Diagnostic> diagnostics;
    std::map<NodeId, CompiledSub> subs;
    for (std::size_t i = 0; i < flow.nodes.size(); ++i) {
        const auto id = static_cast<NodeId>(i);
        const auto *sub = std::get_if<kind::Sub>(&flow.nodes[i].kind);
        if (sub == nullptr)
            continue;
        const auto *bindings = resolution_of(resolution, id);
        // A sub with no bound flow is skipped without a diagnostic from this pass.
        if (bindings == nullptr || !bindings->flow)
            continue;
        const Binding &bound = *bindings->flow;
        hook.reached(bound.name);
        // The name alone decides a cycle, so a flow calling any version of itself is refused.
        if (std::find(stack.begin(), stack.end(), bound.name) != stack.end()) {
            diagnostics.push_back(cycle_diagnostic(flow, id, stack, bound.name));
            continue;
        }
        const auto *manifest = Registry::manifest_of(registry.flows, bound.name, bound.version);
        // A binding with no manifest in the registry is skipped without a diagnostic from this
        // pass.
        if (manifest == nullptr)
            continue;
        // The immediately invoked lambda scopes the frame, so the name is popped before the result
        // is examined. The next node therefore sees the stack as received.
        SubFlowCompile compiled = [&] {
            StackFrame frame(stack, bound.name);
            return hook.compile_sub_flow(manifest->flow, bound.version, registry, stack);
        }();
        if (!compiled) {
            // Each callee error is prefixed and kept. The loop continues, so the errors of every
            // sub are gathered in one result.
            for (auto &d : compiled.error()) {
                d.message = "in sub-flow `" + bound.name + "`: " + d.message;
                diagnostics.push_back(std::move(d));
            }
            continue;
        }
        std::shared_ptr<const CompiledFlow> callee = std::move(*compiled);
        if (callee == nullptr)
            throw FatalError("a compiled sub-flow has a plan");
        const auto root = static_cast<std::size_t>(callee->flow.root);
        const auto &inferred = callee->plan.inferred;
        // A root index outside the inferred sets gives an empty authority.
        const GrantSet authority = root < inferred.size() ? inferred[root] : GrantSet();
        GrantSet lent = GrantSet::collect({sub->attenuate.begin(), sub->attenuate.end()});
        if (auto proved = prove_within(authority, lent); !proved) {
            diagnostics.push_back(diagnostic_from_proof_error(
                flow, id, proved.error(),
                "sub " + node_id_text(id) + " calls `" + bound.name +
                    "`, which reaches beyond the authority it was lent"));
        }
        // The call is recorded even when the proof failed; the diagnostics collected then make the
        // pass return errors instead.
        subs.emplace(id,
                     CompiledSub{std::move(callee), bound.name, bound.version, std::move(lent)});
    }
    // Any diagnostic discards every compiled sub, so callers get either all calls or only errors.
    if (!diagnostics.empty())
        return unexpected(std::move(diagnostics));
    return subs;
}

} // namespace qm
