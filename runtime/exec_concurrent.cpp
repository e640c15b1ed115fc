// runtime/exec_concurrent.cpp: the concurrent kinds: par, map_dyn, quorum and race.
#include "runtime/exec.h"

#include <fmt/format.h>

namespace qm {

namespace {

NodeResult not_yet(NodeId node, std::string_view kind) {
    return unexpected(RunError(RunError::RunnerError{
        node, fmt::format("the {} kind cannot be run by this executor yet", kind)}));
}

} // namespace

boost::asio::awaitable<NodeResult> Executor::run_par(Ptr, NodeId node, const kind::Par &,
                                                     const Scope &, Outputs) {
    co_return not_yet(node, "par");
}

boost::asio::awaitable<NodeResult> Executor::run_map_dyn(Ptr, NodeId node, const kind::MapDyn &,
                                                         const Scope &, Outputs) {
    co_return not_yet(node, "map_dyn");
}

boost::asio::awaitable<NodeResult> Executor::run_quorum(Ptr, NodeId node, const kind::Quorum &,
                                                        const Scope &, Outputs) {
    co_return not_yet(node, "quorum");
}

boost::asio::awaitable<NodeResult> Executor::run_race(Ptr, NodeId node, const kind::Race &,
                                                      const Scope &, Outputs) {
    co_return not_yet(node, "race");
}

} // namespace qm
