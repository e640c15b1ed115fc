// ir/validate.cpp: the three validation stages (references, arity and bounds, cycles).
#include "ir/validate.h"

#include "ir/flow.h"

namespace qm {

namespace {

// The `need` texts of Needs errors; message() places each after "needs", so each one reads as the
// rest of that sentence.
constexpr std::string_view NEED_CHILD = "at least one child";
constexpr std::string_view NEED_TWO_BRANCHES = "at least two branches";
constexpr std::string_view NEED_ARM = "at least one arm";
constexpr std::string_view NEED_N_BRANCHES = "as many branches as the declared n";
constexpr std::string_view NEED_K_WITHIN_N = "k no greater than n, or no vote can reach it";

// Stage 2: the first rule of the node's kind that fails, if any.
[[nodiscard]] std::optional<ValidationError> check_node(NodeId id, const Node &node) {
    using E = ValidationError;
    const std::string_view name = node.kind.name();
    // Both helpers capture `id` and the kind's name, so each rule below names only what differs:
    // the missing requirement with the count found, or the field that is zero.
    auto needs = [&](std::string_view need, std::uint64_t found) {
        return E{E::Needs{id, name, need, found}};
    };
    auto zero = [&](std::string_view field) { return E{E::ZeroBound{id, name, field}}; };

    // Only one branch of the chain matches the node's kind, and kinds not listed have no stage-2
    // rule and fall through to nullopt. Within a branch the rules run in order and the first
    // failure is returned, so a node reports at most one problem.
    const NodeKindVariant &kind = node.kind.variant();
    if (const auto *seq = std::get_if<kind::Seq>(&kind)) {
        if (seq->children.empty())
            return needs(NEED_CHILD, 0);
    } else if (const auto *par = std::get_if<kind::Par>(&kind)) {
        if (par->branches.size() < 2)
            return needs(NEED_TWO_BRANCHES, par->branches.size());
    } else if (const auto *race = std::get_if<kind::Race>(&kind)) {
        if (race->branches.size() < 2)
            return needs(NEED_TWO_BRANCHES, race->branches.size());
    } else if (const auto *route = std::get_if<kind::Route>(&kind)) {
        if (route->arms.empty())
            return needs(NEED_ARM, 0);
    } else if (const auto *repair = std::get_if<kind::Repair>(&kind)) {
        if (repair->k == 0)
            return zero("k");
    } else if (const auto *gate = std::get_if<kind::Gate>(&kind)) {
        // A timeout counts as zero only when both its seconds and its nanoseconds are zero; 0 s
        // and 1 ns passes.
        if (gate->timeout.secs == 0 && gate->timeout.nanos == 0)
            return zero("timeout");
    } else if (const auto *map_dyn = std::get_if<kind::MapDyn>(&kind)) {
        if (map_dyn->max_fanout == 0)
            return zero("max_fanout");
    } else if (const auto *loop = std::get_if<kind::Loop>(&kind)) {
        if (loop->max_k == 0)
            return zero("max_k");
    } else if (const auto *agent = std::get_if<kind::Agent>(&kind)) {
        if (agent->max_steps == 0)
            return zero("max_steps");
        // The budget is checked after max_steps, so an agent with max_steps 0 and no budget
        // reports only the zero bound.
        if (node.budget.is_unbounded())
            return E{E::AgentUnbudgeted{id, name}};
    } else if (const auto *quorum = std::get_if<kind::Quorum>(&kind)) {
        // For 3 branches, n = 3 and k = 4, the first three rules pass and the last reports
        // NEED_K_WITHIN_N with found = 4, which is the k and not a branch count. With 2 branches
        // and n = 3, the second rule reports found = 2.
        if (quorum->branches.size() < 2)
            return needs(NEED_TWO_BRANCHES, quorum->branches.size());
        if (quorum->branches.size() != quorum->n)
            return needs(NEED_N_BRANCHES, quorum->branches.size());
        if (quorum->k == 0)
            return zero("k");
        if (quorum->k > quorum->n)
            return needs(NEED_K_WITHIN_N, quorum->k);
    }
    return std::nullopt;
}

// The child lists of every node in one compact array: the children of node i are
// targets[offsets[i] .. offsets[i + 1]).
struct Edges {
    // Has one more entry than there are nodes and starts at 0, so offsets[i + 1] is valid for
    // every node i.
    std::vector<std::size_t> offsets;
    std::vector<NodeId> targets;
};

// Stage 3: every back edge of an iterative depth-first search, starting points in index order,
// until the ids of the reported cycles add up to more than `max_ids` (see
// MAX_REPORTED_CYCLE_IDS); the search then ends, as nothing more would be reported.
void find_cycles(const Edges &edges, std::size_t max_ids, std::vector<ValidationError> &out) {
    // OnPath marks the nodes on the current search path, so an edge back to one of them closes a
    // cycle. Finished marks nodes whose whole subtree has been searched.
    enum class Colour : std::uint8_t { Unvisited, OnPath, Finished };
    // An explicit stack stands in for recursion, so a long chain of nodes cannot exhaust the call
    // stack; `next` resumes each node's child list where it stopped.
    struct Frame {
        NodeId node;
        std::size_t next; // position in edges.targets
    };
    const std::size_t count = edges.offsets.size() - 1;
    std::vector<Colour> colour(count, Colour::Unvisited);
    // Where each on-path node sits in `path`, so a back edge can cut its cycle out without
    // searching the path.
    std::vector<std::size_t> path_position(count, 0);
    std::vector<NodeId> path;
    std::vector<Frame> frames;
    std::size_t reported_ids = 0;

    auto enter = [&](NodeId id) {
        colour[id] = Colour::OnPath;
        path_position[id] = path.size();
        path.push_back(id);
        frames.push_back(Frame{id, edges.offsets[id]});
    };

    // Each node still unvisited starts a fresh search, in index order, so nodes unreachable from
    // earlier starts are covered too.
    for (std::size_t start = 0; start < count; ++start) {
        if (colour[start] != Colour::Unvisited)
            continue;
        enter(static_cast<NodeId>(start));
        while (!frames.empty()) {
            Frame &top = frames.back();
            if (top.next < edges.offsets[top.node + 1]) {
                NodeId child = edges.targets[top.next++];
                switch (colour[child]) {
                case Colour::Unvisited:
                    enter(child); // may invalidate `top`
                    break;
                case Colour::OnPath: {
                    // The cycle runs from the child's place on the path to the current node, then
                    // repeats the child. For path [0, 1, 2] and an edge from 2 to 1 it is [1, 2,
                    // 1]; an edge from 2 to itself gives [2, 2].
                    std::vector<NodeId> cycle(path.begin() +
                                                  static_cast<std::ptrdiff_t>(path_position[child]),
                                              path.end());
                    cycle.push_back(child);
                    reported_ids += cycle.size();
                    out.push_back(ValidationError{ValidationError::Cycle{std::move(cycle)}});
                    // Checked after the cycle is appended, so the total may pass `max_ids` by up
                    // to the last cycle's size. With max_ids 3, two cycles of 3 ids give 3, which
                    // is not above the bound, then 6, which ends the search.
                    if (reported_ids > max_ids)
                        return;
                    break;
                }
                // An edge into a subtree already searched leads to no new cycle, as any cycle
                // through it was found while it was on the path.
                case Colour::Finished:
                    break;
                }
                // Returns to the loop head, which takes frames.back() afresh, since `top` may be
                // stale after enter.
                continue;
            }
            // All children searched: the node leaves the path for good and is never entered again.
            colour[top.node] = Colour::Finished;
            path.pop_back();
            frames.pop_back();
        }
    }
}

} // namespace

std::vector<ValidationError> validate_flow(const Flow &flow) {
    // The public entry point uses the fixed bound.
    return detail::validate_flow(flow, MAX_REPORTED_CYCLE_IDS);
}

std::vector<ValidationError> detail::validate_flow(const Flow &flow,
                                                   std::size_t max_reported_cycle_ids) {
    using E = ValidationError;
    std::vector<ValidationError> dangling;
    const std::uint64_t count = flow.nodes.size();

    // Stage 1: references.
    if (flow.root >= count) {
        dangling.push_back(E{E::DanglingRef{flow.root, count, "the flow root", std::nullopt}});
        // With no nodes there is nothing more to check, so the root's error is returned alone.
        // Otherwise the pass below goes on and collects the children's dangling ids as well.
        if (count == 0)
            return dangling;
    }
    // One pass over the arena gathers the edges for stage 3 and the problems of stage 2, which
    // are reported only when every reference resolves.
    Edges edges;
    edges.offsets.reserve(flow.nodes.size() + 1);
    edges.offsets.push_back(0);
    std::vector<ValidationError> bounds;
    for (std::size_t i = 0; i < flow.nodes.size(); ++i) {
        const Node &node = flow.nodes[i];
        // Resolved children go into the edge list and out-of-range ones are only reported, so
        // every id given to find_cycles is a valid index into its arrays.
        node.kind.for_each_child([&](NodeId child) {
            if (child >= count)
                dangling.push_back(
                    E{E::DanglingRef{child, count, node.kind.name(), static_cast<NodeId>(i)}});
            else
                edges.targets.push_back(child);
        });
        // Pushed even when a child dangled, so offsets stays one entry longer than the number of
        // nodes seen.
        edges.offsets.push_back(edges.targets.size());
        // Once any dangling reference has been seen, stage 2 stops checking, including the node
        // that holds it, since those results would be discarded anyway.
        if (dangling.empty())
            if (auto error = check_node(static_cast<NodeId>(i), node))
                bounds.push_back(std::move(*error));
    }
    // Any dangling reference makes the result the stage-1 errors alone: neither bounds problems
    // nor cycles are reported then.
    if (!dangling.empty())
        return dangling;

    // Stage 2's problems in node order, then stage 3's cycles.
    find_cycles(edges, max_reported_cycle_ids, bounds);
    return bounds;
}

std::optional<NodeId> ValidationError::node() const {
    struct Visitor {
        // A null `referring` means the dangling id was the flow root.
        std::optional<NodeId> operator()(const DanglingRef &e) const { return e.referring; }
        // A cycle has no node of its own, so its first id stands for it; a path with no ids
        // attaches to none.
        std::optional<NodeId> operator()(const Cycle &e) const {
            if (e.path.empty())
                return std::nullopt;
            return e.path.front();
        }
        std::optional<NodeId> operator()(const Needs &e) const { return e.id; }
        std::optional<NodeId> operator()(const AgentUnbudgeted &e) const { return e.id; }
        std::optional<NodeId> operator()(const ZeroBound &e) const { return e.id; }
    };
    return std::visit(Visitor{}, value);
}

std::string ValidationError::message() const {
    struct Visitor {
        std::string operator()(const DanglingRef &e) const {
            // Reads as the referrer, then the missing id, then the arena's size.
            std::string out(e.who);
            out.append(" refers to ")
                .append(node_id_text(e.id))
                .append(", which is not one of the ");
            out.append(std::to_string(e.count)).append(" nodes");
            return out;
        }
        std::string operator()(const Cycle &e) const {
            std::string out = "cycle through ";
            // The ids are joined by a separator, and since the path repeats its first id at the
            // end, the text closes where it began.
            for (std::size_t i = 0; i < e.path.size(); ++i) {
                if (i != 0)
                    out += " \u2192 ";
                out += node_id_text(e.path[i]);
            }
            return out;
        }
        std::string operator()(const Needs &e) const {
            std::string out(e.kind);
            out.append(" ").append(node_id_text(e.id)).append(" needs ").append(e.need);
            out.append(", found ").append(std::to_string(e.found));
            return out;
        }
        std::string operator()(const AgentUnbudgeted &e) const {
            std::string out(e.kind);
            out.append(" ").append(node_id_text(e.id));
            out.append(" declares no budget, and all of an agent's bounds are required");
            return out;
        }
        std::string operator()(const ZeroBound &e) const {
            std::string out(e.kind);
            out.append(" ").append(node_id_text(e.id)).append(" declares ").append(e.field);
            out.append(" = 0, which can never make progress");
            return out;
        }
    };
    return std::visit(Visitor{}, value);
}

} // namespace qm
