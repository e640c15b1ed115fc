// python/flow_builder.cpp: the `FlowBuilder` class: construction, the thirteen node methods,
// set_budget, set_cap and finish.
#include "python/flow_builder.h"

#include "python/args.h"
#include "python/flow.h"
#include "python/types.h"

#include "ir/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qm::py {

namespace {

// Every mutating path (push_node, node_at and finish) raises RuntimeError with this text once
// `finished` is set. So a finished builder accepts no further nodes, budgets, caps or a second
// finish.
constexpr const char *FINISHED_MESSAGE =
    "this builder has already been finished; a flow's arena is fixed once it is built, so start "
    "a new builder rather than adding to this one";

// What a builder holds: the flow's name, budget and claimed profiles (fixed at construction),
// the arena of nodes added so far, and whether it has been finished.
struct BuilderState {
    std::string name;
    Budget budget;
    std::vector<Profile> profiles; // in the order given, repeats kept
    std::vector<Node> arena;       // a node's id is its index
    // Set only at the very end of a successful finish, after the native builder has produced a
    // flow. Until then every entry point treats the builder as open.
    bool finished = false;
    // builder_len takes a shared borrow through this flag and returns -1, the sequence-length
    // error value, when the borrow cannot be had.
    BorrowFlag borrow;
};

using BuilderBox = Boxed<BuilderState>;

// No type check: the caller must pass an object of the FlowBuilder type, whose box holds a
// BuilderState.
BuilderState &state(PyObject *self) {
    return BuilderBox::of(self);
}

// Only the kind is filled; the node's budget and declared grants keep their defaults until
// set_budget or set_cap change them by id.
Node node_of(NodeKind kind) {
    Node node;
    node.kind = std::move(kind);
    return node;
}

// Appends `node` when the builder is open and every child is already in the arena; returns the
// new id as an int.
PyObject *push_node(BuilderState &b, Node node) {
    // The finished check comes first, so a finished builder reports that rather than a complaint
    // about its children.
    if (b.finished)
        return raise(PyExc_RuntimeError, FINISHED_MESSAGE);
    // `count` is both the number of nodes so far and the id the new node will receive.
    const std::uint64_t count = b.arena.size();
    // A child must name an id below `count`, so every edge points to an earlier node and no node
    // can name itself or a later one. For example, with three nodes, a seq naming [0, 2] is
    // accepted as id 3, while one naming [3] is refused.
    for (NodeId child : node.children())
        if (child >= count)
            return raise(PyExc_ValueError,
                         fmt::format("node {} has not been added yet; only {} node(s) exist, and a "
                                     "child must be built before the node that names it",
                                     child, count));
    // The new id is `count` itself, so it must fit in NodeId. The largest NodeId is still handed
    // out; the node after it is refused.
    if (count > std::numeric_limits<NodeId>::max())
        return raise(PyExc_ValueError, "this flow has more nodes than the IR can address");
    b.arena.push_back(std::move(node));
    // The id goes back to Python as an unsigned int, the same number the node methods later accept
    // as a child, body or branch.
    return PyLong_FromUnsignedLongLong(count);
}

// The node `id` for change in place; null with a Python error set when there is none.
Node *node_at(BuilderState &b, NodeId id) {
    // Same rule as push_node: set_budget and set_cap reach nodes only through here, so they too
    // stop working after finish.
    if (b.finished) {
        PyErr_SetString(PyExc_RuntimeError, FINISHED_MESSAGE);
        return nullptr;
    }
    // Ids are arena indices, so any id from 0 to size-1 names a node; an empty builder has none.
    if (id >= b.arena.size()) {
        set_error(PyExc_ValueError,
                  fmt::format("there is no node {}; this flow has {}", id, b.arena.size()));
        return nullptr;
    }
    return &b.arena[id];
}

// The four budget arguments in the order tokens, usd, calls, seconds.
bool read_budget_args(const char *function, PyObject *tokens, PyObject *usd, PyObject *calls,
                      PyObject *seconds, expected<Budget, std::string> &out) {
    // Each budget field is converted into an optional of its own width: tokens and seconds as u64,
    // usd as text, calls as u32.
    std::optional<std::uint64_t> t, s;
    std::optional<std::string> u;
    std::optional<std::uint32_t> c;
    // Type errors return false with a Python error set. Value errors from parse_budget do not fail
    // here; they land in `out` for the caller to raise as ValueError, so callers can finish
    // converting other arguments first.
    if (!to_optional(tokens, {function, "tokens"}, t, to_u64) ||
        !to_optional(usd, {function, "usd"}, u, to_str) ||
        !to_optional(calls, {function, "calls"}, c, to_u32) ||
        !to_optional(seconds, {function, "seconds"}, s, to_u64))
        return false;
    out = parse_budget(t, u, c, s);
    return true;
}

// Each name becomes a Reference whose second field is left empty; the order and any repeats are
// kept.
std::vector<Reference> refs(std::vector<std::string> names) {
    std::vector<Reference> out;
    out.reserve(names.size());
    for (auto &name : names)
        out.push_back(Reference{std::move(name), std::nullopt});
    return out;
}

Reference ref(std::string name) {
    return Reference{std::move(name), std::nullopt};
}

// ---- construction and length --------------------------------------------------------------

PyObject *builder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return shielded([&]() -> PyObject * {
        // The class docstring shows `name` as the one positional parameter and the budget and
        // profile arguments as keyword-only.
        static constexpr Signature sig{
            "FlowBuilder", {"name", "tokens", "usd", "calls", "seconds", "profiles"}, 1, 1};
        // Slots stay null for omitted arguments, which is why `profiles` is tested before it is
        // converted.
        std::array<PyObject *, 6> s{};
        if (!parse_call(sig, args, kwargs, s))
            return nullptr;
        std::string name;
        if (!to_str(s[0], {sig.function, "name"}, name))
            return nullptr;
        expected<Budget, std::string> budget;
        if (!read_budget_args(sig.function, s[1], s[2], s[3], s[4], budget))
            return nullptr;
        // With `profiles` omitted, the list stays empty and the builder claims no profiles.
        std::vector<std::string> profile_texts;
        if (s[5] && !to_str_list(s[5], {sig.function, "profiles"}, profile_texts))
            return nullptr;
        std::vector<Profile> profiles;
        std::optional<std::string> profile_error;
        // Profiles are parsed in order and parsing stops at the first bad one, so only its message
        // is kept.
        for (const std::string &text : profile_texts) {
            auto profile = parse_profile(text);
            if (!profile) {
                profile_error = std::move(profile).error();
                break;
            }
            profiles.push_back(*profile);
        }
        // All type conversions finish before any value error is raised, and a bad budget is
        // reported ahead of a bad profile even though profiles were parsed later. With both wrong,
        // the budget's message wins.
        if (!budget)
            return raise(PyExc_ValueError, budget.error());
        if (profile_error)
            return raise(PyExc_ValueError, *profile_error);
        // Name, budget and profiles are fixed here; no later method changes them.
        BuilderState b;
        b.name = std::move(name);
        b.budget = std::move(*budget);
        b.profiles = std::move(profiles);
        return BuilderBox::make(type, std::move(b));
    });
}

// len() is the number of nodes added so far, which is also the id the next node will get. After
// finish it is 0, since finish empties the arena.
Py_ssize_t builder_len(PyObject *self) {
    BuilderState &b = state(self);
    BorrowFlag::Shared guard(b.borrow);
    if (!guard)
        return -1;
    return static_cast<Py_ssize_t>(b.arena.size());
}

// ---- node methods -------------------------------------------------------------------------

// The arguments that `step` and `agent` share, converted in signature order.
struct StepArgs {
    // The fields step and agent share, filled from slots 0 to 4 in the same order in both
    // signatures.
    std::string reasoner;
    std::vector<std::string> tools;
    std::string check;
    // Zero until read_step_head fills it from the required `tokens` argument.
    std::uint32_t tokens = 0;
    std::vector<std::string> sources;
    // Left empty when `fallbacks` is omitted, giving a step with no fallbacks.
    std::vector<std::string> fallbacks;
};

// Conversion stops at the first failing argument, leaving that argument's Python error set.
// `fallbacks` is not read here because it sits at slot 5 for step and slot 7 for agent.
bool read_step_head(const char *function, PyObject *const *s, StepArgs &a) {
    return to_str(s[0], {function, "reasoner"}, a.reasoner) &&
           to_str_list(s[1], {function, "tools"}, a.tools) &&
           to_str(s[2], {function, "check"}, a.check) &&
           to_u32(s[3], {function, "tokens"}, a.tokens) &&
           to_str_list(s[4], {function, "sources"}, a.sources);
}

// Names become References through ref and refs, and the token count becomes the context budget.
Step make_step(StepArgs a) {
    Step step;
    step.reasoner = ref(std::move(a.reasoner));
    step.tools = refs(std::move(a.tools));
    step.check = ref(std::move(a.check));
    step.ctx.budget = a.tokens;
    // Each source text is parsed on its own and inserted into the context's source collection;
    // parse_context_source returns a value directly, so no error can come from this loop.
    for (const std::string &text : a.sources)
        step.ctx.sources.insert(parse_context_source(text));
    step.fallbacks = refs(std::move(a.fallbacks));
    return step;
}

PyObject *builder_step(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Per its docstring, every argument is keyword-only and all but `fallbacks` are required.
    static constexpr Signature sig{
        "FlowBuilder.step", {"reasoner", "tools", "check", "tokens", "sources", "fallbacks"}, 0, 5};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            StepArgs a;
            if (!read_step_head(sig.function, s.data(), a) ||
                (s[5] && !to_str_list(s[5], {sig.function, "fallbacks"}, a.fallbacks)))
                return nullptr;
            // The step has no children, so push_node can refuse it only when the builder is
            // finished or full.
            return push_node(b, node_of(make_step(std::move(a))));
        });
}

PyObject *builder_seq(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.seq", {"children"}, 1, 1};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Seq seq;
            // The ids are only converted here; push_node then checks that each names an earlier
            // node.
            if (!to_u32_list(s[0], {sig.function, "children"}, seq.children))
                return nullptr;
            return push_node(b, node_of(std::move(seq)));
        });
}

PyObject *builder_par(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.par", {"branches", "join"}, 2, 1};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Par par;
            // When `join` is omitted the policy text stays "all", and that text goes through
            // parse_join like any other.
            std::string join = "all";
            if (!to_u32_list(s[0], {sig.function, "branches"}, par.branches) ||
                (s[1] && !to_str(s[1], {sig.function, "join"}, join)))
                return nullptr;
            // An unknown join text becomes a ValueError carrying parse_join's message, and nothing
            // is added to the arena.
            auto policy = parse_join(join);
            if (!policy)
                return raise(PyExc_ValueError, policy.error());
            par.join = *policy;
            return push_node(b, node_of(std::move(par)));
        });
}

PyObject *builder_route(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.route", {"router", "arms", "default"}, 0, 2};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Route route;
            std::string router;
            if (!to_str(s[0], {sig.function, "router"}, router))
                return nullptr;
            route.router = ref(std::move(router));
            // Conversion first (each arm a 2-tuple whose second item is an id), then the labels.
            std::vector<Ref> labels;
            // Items are converted one by one, and `at(i)` attaches the item's index to the
            // argument name used in any error.
            const Arg arms_arg{sig.function, "arms"};
            const bool converted =
                for_each_item(s[1], arms_arg, [&](PyObject *item, std::size_t i) {
                    const Arg arg = arms_arg.at(static_cast<std::ptrdiff_t>(i));
                    std::vector<PyObject *> parts;
                    RouteArm arm;
                    // Each arm must be a 2-tuple. Its second item must convert to a node id, and
                    // its first item is kept for the label pass below.
                    if (!to_tuple(item, arg, 2, parts) || !to_u32(parts[1], arg, arm.then))
                        return false;
                    // `labels` and `route.arms` grow together, so index i of one always matches
                    // index i of the other.
                    labels.push_back(Ref::borrow(parts[0]));
                    route.arms.push_back(std::move(arm));
                    return true;
                });
            // `default` may be omitted, leaving route.default_ empty; it is converted only after
            // every arm has passed.
            if (!converted || !to_optional(s[2], {sig.function, "default"}, route.default_, to_u32))
                return nullptr;
            // Labels are parsed only after all conversions succeed. Per the method's docstring, a
            // single label or a list of labels fills one arm's `when`.
            for (std::size_t i = 0; i < labels.size(); ++i)
                if (!parse_labels(labels[i].get(), route.arms[i].when))
                    return nullptr;
            // push_node checks every arm target and the default, taken from the node's children,
            // against the arena.
            return push_node(b, node_of(std::move(route)));
        });
}

PyObject *builder_repair(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    // `body` is positional; `verifier` and `k` are keyword-only and required.
    static constexpr Signature sig{"FlowBuilder.repair", {"body", "verifier", "k"}, 1, 3};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Repair repair;
            std::string verifier;
            if (!to_u32(s[0], {sig.function, "body"}, repair.body) ||
                !to_str(s[1], {sig.function, "verifier"}, verifier) ||
                !to_u8(s[2], {sig.function, "k"}, repair.k))
                return nullptr;
            repair.verifier = ref(std::move(verifier));
            return push_node(b, node_of(std::move(repair)));
        });
}

PyObject *builder_quorum(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.quorum", {"branches", "k"}, 1, 2};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Quorum quorum;
            // `k` is read as an 8-bit count, matching `n` below.
            if (!to_u32_list(s[0], {sig.function, "branches"}, quorum.branches) ||
                !to_u8(s[1], {sig.function, "k"}, quorum.k))
                return nullptr;
            // More branches than n can count saturate it; validation then refuses the mismatch.
            quorum.n =
                static_cast<std::uint8_t>(std::min<std::size_t>(quorum.branches.size(), 255));
            // For example, 300 branches give n = 255, which no longer equals the branch count.
            return push_node(b, node_of(std::move(quorum)));
        });
}

PyObject *builder_race(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.race", {"branches", "accept"}, 1, 2};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Race race;
            std::string accept;
            // `accept` names whatever the race checks each finished branch against.
            if (!to_u32_list(s[0], {sig.function, "branches"}, race.branches) ||
                !to_str(s[1], {sig.function, "accept"}, accept))
                return nullptr;
            race.accept = ref(std::move(accept));
            return push_node(b, node_of(std::move(race)));
        });
}

PyObject *builder_map_dyn(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    // Every argument is keyword-only, and all but `join` are required.
    static constexpr Signature sig{
        "FlowBuilder.map_dyn", {"producer", "worker", "max_fanout", "join"}, 0, 3};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::MapDyn map;
            std::string join = "all";
            if (!to_u32(s[0], {sig.function, "producer"}, map.producer) ||
                !to_u32(s[1], {sig.function, "worker"}, map.worker) ||
                !to_u16(s[2], {sig.function, "max_fanout"}, map.max_fanout) ||
                (s[3] && !to_str(s[3], {sig.function, "join"}, join)))
                return nullptr;
            // The default "all" goes through parse_join here, exactly as in par.
            auto policy = parse_join(join);
            if (!policy)
                return raise(PyExc_ValueError, policy.error());
            map.join = *policy;
            return push_node(b, node_of(std::move(map)));
        });
}

PyObject *builder_agent(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    // The first five names match step's, so read_step_head can read them straight from the same
    // slots.
    static constexpr Signature sig{
        "FlowBuilder.agent",
        {"reasoner", "tools", "check", "tokens", "sources", "max_steps", "stop", "fallbacks"},
        0,
        7};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            StepArgs a;
            kind::Agent agent;
            std::string stop;
            // Slots 5 to 7 are agent's own, read after the shared head: max_steps as u16, stop as
            // text, and fallbacks only when given.
            if (!read_step_head(sig.function, s.data(), a) ||
                !to_u16(s[5], {sig.function, "max_steps"}, agent.max_steps) ||
                !to_str(s[6], {sig.function, "stop"}, stop) ||
                (s[7] && !to_str_list(s[7], {sig.function, "fallbacks"}, a.fallbacks)))
                return nullptr;
            // The agent holds a complete Step, built by the same make_step that step uses.
            agent.step = make_step(std::move(a));
            agent.stop = ref(std::move(stop));
            return push_node(b, node_of(std::move(agent)));
        });
}

PyObject *builder_sub(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.sub", {"flow", "attenuate"}, 1, 1};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            std::string flow;
            std::vector<std::string> attenuate;
            if (!to_str(s[0], {sig.function, "flow"}, flow) ||
                (s[1] && !to_str_list(s[1], {sig.function, "attenuate"}, attenuate)))
                return nullptr;
            // With `attenuate` omitted, the empty list still goes through parse_grant_list, and
            // its result becomes the node's attenuation.
            auto atoms = parse_grant_list(attenuate);
            if (!atoms)
                return raise(PyExc_ValueError, atoms.error());
            kind::Sub sub;
            sub.flow = ref(std::move(flow));
            sub.attenuate = std::move(*atoms);
            return push_node(b, node_of(std::move(sub)));
        });
}

PyObject *builder_gate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{
        "FlowBuilder.gate", {"policy", "body", "on_deny", "seconds"}, 0, 4};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Gate gate;
            std::string policy;
            std::uint64_t seconds = 0;
            if (!to_str(s[0], {sig.function, "policy"}, policy) ||
                !to_u32(s[1], {sig.function, "body"}, gate.body) ||
                !to_u32(s[2], {sig.function, "on_deny"}, gate.on_deny) ||
                !to_u64(s[3], {sig.function, "seconds"}, seconds))
                return nullptr;
            gate.policy = ref(std::move(policy));
            // The timeout is whole seconds; the second Duration field is always 0 here.
            gate.timeout = Duration{seconds, 0};
            return push_node(b, node_of(std::move(gate)));
        });
}

PyObject *builder_loop(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // The Python name is loop_, and errors use "FlowBuilder.loop_" as the function name.
    static constexpr Signature sig{"FlowBuilder.loop_", {"body", "cond", "max_k"}, 1, 3};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Loop loop;
            std::string cond;
            if (!to_u32(s[0], {sig.function, "body"}, loop.body) ||
                !to_str(s[1], {sig.function, "cond"}, cond) ||
                !to_u16(s[2], {sig.function, "max_k"}, loop.max_k))
                return nullptr;
            loop.cond = ref(std::move(cond));
            return push_node(b, node_of(std::move(loop)));
        });
}

PyObject *builder_recover(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.recover", {"body", "on", "fallback"}, 1, 3};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            kind::Recover recover;
            std::string on;
            if (!to_u32(s[0], {sig.function, "body"}, recover.body) ||
                !to_str(s[1], {sig.function, "on"}, on) ||
                !to_u32(s[2], {sig.function, "fallback"}, recover.fallback))
                return nullptr;
            // The error-class name is checked here, so an unknown name never reaches the arena.
            auto cls = parse_error_class(on);
            if (!cls)
                return raise(PyExc_ValueError, cls.error());
            recover.on = *cls;
            return push_node(b, node_of(std::move(recover)));
        });
}

// ---- set_budget, set_cap, finish ----------------------------------------------------------

PyObject *builder_set_budget(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    static constexpr Signature sig{
        "FlowBuilder.set_budget", {"node", "tokens", "usd", "calls", "seconds"}, 1, 1};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            NodeId id = 0;
            expected<Budget, std::string> budget;
            if (!to_u32(s[0], {sig.function, "node"}, id) ||
                !read_budget_args(sig.function, s[1], s[2], s[3], s[4], budget))
                return nullptr;
            // The budget value error is raised before the node lookup. So on a finished builder, a
            // bad budget reports the budget, not the finished message.
            if (!budget)
                return raise(PyExc_ValueError, budget.error());
            Node *node = node_at(b, id);
            if (!node)
                return nullptr;
            // The whole budget is replaced, so a second call on the same node overwrites the first
            // rather than merging with it.
            node->budget = std::move(*budget);
            Py_RETURN_NONE;
        });
}

PyObject *builder_set_cap(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.set_cap", {"node", "grants"}, 2, 2};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            NodeId id = 0;
            std::vector<std::string> grants;
            if (!to_u32(s[0], {sig.function, "node"}, id) ||
                !to_str_list(s[1], {sig.function, "grants"}, grants))
                return nullptr;
            // An empty list is still parsed, and its result replaces any earlier grants.
            auto atoms = parse_grant_list(grants);
            if (!atoms)
                return raise(PyExc_ValueError, atoms.error());
            Node *node = node_at(b, id);
            if (!node)
                return nullptr;
            // Replaces any cap set earlier on this node; only the last set_cap call counts.
            node->declared_grants = std::move(*atoms);
            Py_RETURN_NONE;
        });
}

PyObject *builder_finish(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    static constexpr Signature sig{"FlowBuilder.finish", {"root"}, 1, 1};
    return call_mutating<BuilderState, sig>(
        self, args, nargs, kwnames, [](BuilderState &b, const Slots<sig> &s) -> PyObject * {
            NodeId root = 0;
            if (!to_u32(s[0], {sig.function, "root"}, root))
                return nullptr;
            // Checked after `root` converts, so a bad root argument on a finished builder reports
            // the conversion error first.
            if (b.finished)
                return raise(PyExc_RuntimeError, FINISHED_MESSAGE);
            // The root is checked before the nodes leave the arena, so a bad root loses no work.
            if (b.arena.empty())
                return raise(PyExc_ValueError, BuildError{BuildError::EmptyFlow{}}.message());
            if (root >= b.arena.size())
                return raise(PyExc_ValueError,
                             BuildError{BuildError::RootNotANode{root, b.arena.size()}}.message());
            // The native builder receives the name and budget fixed at construction.
            FlowBuilder native(b.name, b.budget);
            // Profiles are passed in the order given, repeats included.
            for (Profile profile : b.profiles)
                native.with_profile(profile);
            // The arena is moved out and then cleared, since a moved-from vector's contents are
            // not specified. Once this runs, the Python builder holds no nodes.
            std::vector<Node> nodes = std::move(b.arena);
            b.arena.clear();
            for (Node &node : nodes) {
                // Nodes go in by arena index, so the ids the native builder assigns follow the
                // order the Python calls filled the arena.
                auto added = native.add(std::move(node));
                if (!added)
                    return raise(PyExc_ValueError, added.error().message());
            }
            // The native finish performs its own checks on the whole flow, and any failure becomes
            // a ValueError with its message.
            auto flow = std::move(native).finish(root);
            if (!flow)
                return raise(PyExc_ValueError, flow.error().message());
            // Set only after the native finish succeeds.
            b.finished = true;
            // from_file keeps its default of false, so a failed compile of this flow gets the
            // Python API's help from raise_compile_error.
            return new_flow(std::move(*flow));
        });
}

// ---- the type -----------------------------------------------------------------------------

PyMethodDef BUILDER_METHODS[] = {
    {"step", method_cast(fastcall<builder_step>), METH_FASTCALL | METH_KEYWORDS,
     "step($self, *, reasoner, tools, check, tokens, sources, fallbacks=...)\n--\n\n"
     "One governed action."},
    {"seq", method_cast(fastcall<builder_seq>), METH_FASTCALL | METH_KEYWORDS,
     "seq($self, children)\n--\n\n"
     "Run children in order, each seeing only the previous one's condensate."},
    {"par", method_cast(fastcall<builder_par>), METH_FASTCALL | METH_KEYWORDS,
     "par($self, branches, join=\"all\")\n--\n\n"
     "Run branches together, having proved they cannot interfere."},
    {"route", method_cast(fastcall<builder_route>), METH_FASTCALL | METH_KEYWORDS,
     "route($self, *, router, arms, default=None)\n--\n\n"
     "Choose a branch by a label a reasoner produces.\n\n"
     "`arms` is `(label or labels, node)`. A list of labels becomes one arm\n"
     "matching any of them, which is the shape the IR has and not a\n"
     "convenience invented here."},
    {"repair", method_cast(fastcall<builder_repair>), METH_FASTCALL | METH_KEYWORDS,
     "repair($self, body, *, verifier, k)\n--\n\n"
     "Retry a subtree until a verifier passes, at most `k` times."},
    {"quorum", method_cast(fastcall<builder_quorum>), METH_FASTCALL | METH_KEYWORDS,
     "quorum($self, branches, *, k)\n--\n\n"
     "Run branches together and accept only what enough of them agree on."},
    {"race", method_cast(fastcall<builder_race>), METH_FASTCALL | METH_KEYWORDS,
     "race($self, branches, *, accept)\n--\n\n"
     "Run several approaches at once and take the first that passes."},
    {"map_dyn", method_cast(fastcall<builder_map_dyn>), METH_FASTCALL | METH_KEYWORDS,
     "map_dyn($self, *, producer, worker, max_fanout, join=\"all\")\n--\n\n"
     "Fan a worker out over what a producer yielded, up to a declared cap."},
    {"agent", method_cast(fastcall<builder_agent>), METH_FASTCALL | METH_KEYWORDS,
     "agent($self, *, reasoner, tools, check, tokens, sources, max_steps, stop, fallbacks=...)"
     "\n--\n\n"
     "A bounded open-ended loop: the same step, until a checker says stop."},
    {"sub", method_cast(fastcall<builder_sub>), METH_FASTCALL | METH_KEYWORDS,
     "sub($self, flow, *, attenuate=...)\n--\n\n"
     "Call another flow, attenuated on the way in."},
    {"gate", method_cast(fastcall<builder_gate>), METH_FASTCALL | METH_KEYWORDS,
     "gate($self, *, policy, body, on_deny, seconds)\n--\n\n"
     "Ask a policy for a decision before a subtree runs."},
    {"loop_", method_cast(fastcall<builder_loop>), METH_FASTCALL | METH_KEYWORDS,
     "loop_($self, body, *, cond, max_k)\n--\n\n"
     "Repeat a subtree until a condition holds, at most `max_k` times.\n\n"
     "Named `loop_` because `loop` is a Python keyword. The IR calls it\n"
     "`loop`, and that is the name a report prints."},
    {"recover", method_cast(fastcall<builder_recover>), METH_FASTCALL | METH_KEYWORDS,
     "recover($self, body, *, on, fallback)\n--\n\n"
     "Fall back to another subtree when one fails in a named way."},
    {"set_budget", method_cast(fastcall<builder_set_budget>), METH_FASTCALL | METH_KEYWORDS,
     "set_budget($self, node, *, tokens=None, usd=None, calls=None, seconds=None)\n--\n\n"
     "Declare what a node's subtree may spend."},
    {"set_cap", method_cast(fastcall<builder_set_cap>), METH_FASTCALL | METH_KEYWORDS,
     "set_cap($self, node, grants)\n--\n\n"
     "Declare a ceiling on what a node's subtree may touch.\n\n"
     "A cap never grants anything \u2014 authority comes only from tool manifests.\n"
     "It can only refuse, which is what makes Law I checkable rather than\n"
     "trivially true."},
    {"finish", method_cast(fastcall<builder_finish>), METH_FASTCALL | METH_KEYWORDS,
     "finish($self, root)\n--\n\n"
     "Finish the flow, naming its root.\n\n"
     "The arena goes into the IR's own builder in the order it was filled, so\n"
     "the flow produced is, down to the bytes and so to the digest, the flow\n"
     "that builder would have produced from the same calls."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_sq_length is what lets Python call len() on a builder; Py_tp_new routes construction through
// builder_new.
TypeSpec describe_builder() {
    return BuilderBox::type_spec(
        "quillmarsh._quillmarsh.FlowBuilder",
        "FlowBuilder(name, *, tokens=None, usd=None, calls=None, seconds=None, "
        "profiles=...)\n--\n\n"
        "Builds a flow, one node at a time.\n\n"
        "Mutable and stateful, because a builder is an arena being filled: anything\n"
        "else would mean copying the arena on every call, or inventing an order\n"
        "that the IR's own builder does not have.",
        true,
        {
            {Py_tp_new, reinterpret_cast<void *>(builder_new)},
            {Py_sq_length, reinterpret_cast<void *>(builder_len)},
            {Py_tp_methods, BUILDER_METHODS},
        });
}

// Per LazyType's use here, the type object is built from describe_builder on first use, not at
// import.
LazyType BUILDER_TYPE(describe_builder);

} // namespace

// The one entry point outside this file; it returns whatever BUILDER_TYPE.get() yields.
PyTypeObject *flow_builder_type() {
    return BUILDER_TYPE.get();
}

} // namespace qm::py
