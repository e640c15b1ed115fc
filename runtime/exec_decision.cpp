// runtime/exec_decision.cpp: the decision and retry kinds: route, repair, gate, agent and loop.
#include "runtime/exec.h"

#include <fmt/format.h>

namespace qm {

namespace {

NodeResult not_yet(NodeId node, std::string_view kind) {
    return unexpected(RunError(RunError::RunnerError{
        node, fmt::format("the {} kind cannot be run by this executor yet", kind)}));
}

} // namespace

boost::asio::awaitable<NodeResult> Executor::run_route(Ptr, NodeId node, const kind::Route &,
                                                       const Scope &, Outputs) {
    co_return not_yet(node, "route");
}

boost::asio::awaitable<NodeResult> Executor::run_repair(Ptr, NodeId node, const kind::Repair &,
                                                        const Scope &, Outputs) {
    co_return not_yet(node, "repair");
}

boost::asio::awaitable<NodeResult> Executor::run_gate(Ptr, NodeId node, const kind::Gate &,
                                                      const Scope &, Outputs) {
    co_return not_yet(node, "gate");
}

boost::asio::awaitable<NodeResult> Executor::run_agent(Ptr, NodeId node, const kind::Agent &,
                                                       const Scope &, Outputs) {
    co_return not_yet(node, "agent");
}

boost::asio::awaitable<NodeResult> Executor::run_loop(Ptr, NodeId node, const kind::Loop &,
                                                      const Scope &, Outputs) {
    co_return not_yet(node, "loop");
}

} // namespace qm
