// compile/subflow.h: the sub-flow pass: every `sub` node's callee is compiled by the same
// driver, cycles back into a flow being compiled are refused, and the callee's authority is
// proved within what the node lends it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "compile/resolve.h"
#include "core/result.h"

namespace qm {

struct Flow;
struct Registry;

// The names of the flows being compiled, from the outermost one down to the current one.
using SubFlowStack = std::vector<std::string>;

// A compiled callee, or the errors of its compile.
using SubFlowCompile = expected<std::shared_ptr<const CompiledFlow>, std::vector<Diagnostic>>;

// How the sub-flow pass reaches the driver to compile a callee.
class SubFlowHook {
public:
    virtual ~SubFlowHook() = default;

    // Compiles `callee`, registered under its name at `version`, against `registry` with
    // `stack`, which ends with the callee's name, into a compiled flow holding its own copy of
    // `callee`. The stack is handed back as it was received.
    [[nodiscard]] virtual SubFlowCompile compile_sub_flow(const Flow &callee,
                                                          const Version &version,
                                                          const Registry &registry,
                                                          SubFlowStack &stack) = 0;

    // Told of every callee name the pass compares with the stack (before compiling it or
    // refusing it as a cycle), so that a driver can tell when a compile does not depend on the
    // stack.
    virtual void reached(std::string_view name) { (void)name; }
};

// Visits the `sub` nodes in arena order. For each bound callee: E0104 when its name is on the
// stack; otherwise the callee is compiled through the hook with its name pushed (and popped
// again), a failing callee's errors are taken over with the prefix "in sub-flow `{}`: ", and a
// compiled callee's authority (its plan's inferred set at its root) is proved within the node's
// `attenuate` set (E0301/E0302). Returns the compiled calls, or every error found.
[[nodiscard]] expected<std::map<NodeId, CompiledSub>, std::vector<Diagnostic>>
check_sub_flows(const Flow &flow, const Resolution &resolution, const Registry &registry,
                SubFlowStack &stack, SubFlowHook &hook);

} // namespace qm
