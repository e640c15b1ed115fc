// python/run.cpp: `run_blocking` and its report, and `concurrent_children`.
#include "python/run.h"

#include "python/resume.h"

#include "core/mask.h"

#include "python/args.h"
#include "python/compile_cache.h"
#include "python/condense.h"
#include "python/errors.h"
#include "python/flow.h"
#include "python/interpreter.h"
#include "python/propose.h"
#include "python/registry.h"
#include "python/render.h"
#include "python/runner.h"
#include "python/started_run.h"
#include "python/types.h"
#include "sandbox/pool.h"

#include "compile/lib.h"
#include "core/grant_atom.h"
#include "core/text.h"
#include "runtime/exec.h"
#include "runtime/mock.h"
#include "runtime/run_time.h"
#include "store/ledger_store.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace qm::py {
namespace {

// Hashes texts for the look-ups of `kept_text` by a view, without making a string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// An interned str of `text`, made once and kept for the life of the process: the report's keys
// and its few values from a closed set ("pass", "kernel", "process", ...), which every row would
// otherwise make and drop again. Borrowed; null with the error set. Needs the GIL.
PyObject *kept_text(std::string_view text) {
    static std::unordered_map<std::string, PyObject *, TextHash, std::equal_to<>> kept;
    if (auto found = kept.find(text); found != kept.end())
        return found->second;
    PyObject *made = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!made)
        return nullptr;
    PyUnicode_InternInPlace(&made);
    kept.emplace(std::string(text), made);
    return made;
}

// `kept_text` as a new reference.
Ref kept(std::string_view text) {
    return Ref::borrow(kept_text(text));
}

// Sets `key` on `dict` to `value` (taken); false with a Python error set when either failed.
bool set_item(PyObject *dict, const char *key, Ref value) {
    if (!value)
        return false;
    PyObject *name = kept_text(key);
    return name && PyDict_SetItem(dict, name, value.get()) == 0;
}

Ref none() {
    return Ref::borrow(Py_None);
}

Ref boolean(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}

Ref integer(std::uint64_t value) {
    return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

// {"tokens", "usd", "wall", "calls"}: the dimensions the settlement measured, in that order.
Ref spent_dict(const Allowance &spent) {
    static constexpr const char *KEYS[] = {"tokens", "usd", "wall", "calls"};
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return {};
    for (std::size_t i = 0; i < spent.amounts.size(); ++i)
        if (spent.amounts[i] && !set_item(dict.get(), KEYS[i], integer(*spent.amounts[i])))
            return {};
    return dict;
}

// The row's "node" and "step", shared by every kind of row.
bool set_place(PyObject *row, NodeId node, const StepId &step) {
    return set_item(row, "node", integer(node)) && set_item(row, "step", str(to_string(step)));
}

bool set_place(PyObject *row, const Record &record) {
    return set_place(row, record.node, record.entry.step);
}

// The str of the checker the last row named, which the next row most often names again.
struct LastChecker {
    std::string name;
    Ref text;

    Ref of(const std::string &checker) {
        if (!text || checker != name) {
            text = str(checker);
            name = checker;
        }
        return text;
    }
};

// An evidence row's keys, in order, each with the value None: every row is a copy of it whose
// values are then replaced, so that a row is sized once rather than grown key by key. Made once
// and kept for the life of the process. Borrowed; null with the error set. Needs the GIL.
struct EvidenceShape {
    static constexpr std::array<const char *, 8> NAMES = {
        "node", "step", "checker", "version", "verdict", "reason", "permits_commit", "signed"};
    PyObject *row = nullptr;
    std::array<PyObject *, NAMES.size()> keys{};
};

const EvidenceShape *evidence_shape() {
    static EvidenceShape shape;
    if (shape.row)
        return &shape;
    Ref row = Ref::steal(PyDict_New());
    if (!row)
        return nullptr;
    for (std::size_t i = 0; i < EvidenceShape::NAMES.size(); ++i) {
        shape.keys[i] = kept_text(EvidenceShape::NAMES[i]);
        if (!shape.keys[i] || PyDict_SetItem(row.get(), shape.keys[i], Py_None) < 0)
            return nullptr;
    }
    shape.row = row.release();
    return &shape;
}

// The evidence row of the step (or decision) `step` at `node`.
Ref evidence_row(NodeId node, const StepId &step, const Evidence &evidence, LastChecker &checkers) {
    const EvidenceShape *shape = evidence_shape();
    if (!shape)
        return {};
    Ref row = Ref::steal(PyDict_Copy(shape->row));
    if (!row)
        return {};
    const bool pass = evidence.verdict.is_pass();
    Ref values[] = {integer(node),
                    str(to_string(step)),
                    checkers.of(evidence.checker.name),
                    integer(evidence.checker.version),
                    kept(kind_name(evidence.verdict.kind)),
                    pass ? none() : str(evidence.verdict.reason),
                    boolean(pass),
                    boolean(evidence.is_signed())};
    for (std::size_t i = 0; i < shape->keys.size(); ++i)
        if (!values[i] || PyDict_SetItem(row.get(), shape->keys[i], values[i].get()) < 0)
            return {};
    // A gate's answer names the person who gave it.
    if (const auto *human = std::get_if<EvidenceKind::Human>(&evidence.kind.variant())) {
        Ref identity = str(human->identity);
        if (!identity || PyDict_SetItemString(row.get(), "identity", identity.get()) < 0)
            return {};
    }
    return row;
}

Ref isolation_row(const Record &record, const Isolation &isolation) {
    const Confinement &c = isolation.confinement;
    const std::pair<const char *, ConfinementMode> modes[] = {
        {"fs", c.filesystem},   {"net", c.network},   {"proc", c.process},
        {"env", c.environment}, {"secret", c.secret},
    };
    Ref enforced = Ref::steal(PyDict_New());
    if (!enforced)
        return {};
    bool nothing = true;
    for (const auto &[key, mode] : modes) {
        nothing = nothing && mode == ConfinementMode::None;
        if (!set_item(enforced.get(), key, kept(cbor_text(mode))))
            return {};
    }
    Ref worker = none();
    if (isolation.worker) {
        worker = Ref::steal(PyDict_New());
        if (!worker ||
            !set_item(worker.get(), "generation", integer(isolation.worker->generation)) ||
            !set_item(worker.get(), "served", integer(isolation.worker->served)))
            return {};
    }
    Ref connections = Ref::steal(PyList_New(0));
    if (!connections)
        return {};
    for (const Connection &connection : isolation.connections) {
        Ref item = Ref::steal(PyDict_New());
        if (!item || !set_item(item.get(), "host", str(connection.host)) ||
            !set_item(item.get(), "port", integer(connection.port)) ||
            !set_item(item.get(), "address", str(connection.address)) ||
            !set_item(item.get(), "sent", integer(connection.sent)) ||
            !set_item(item.get(), "received", integer(connection.received)) ||
            !set_item(item.get(), "admitted", boolean(connection.admitted)) ||
            PyList_Append(connections.get(), item.get()) < 0)
            return {};
    }
    // Each child call's own authority: the tool and the atoms its child held.
    Ref calls = Ref::steal(PyList_New(0));
    if (!calls)
        return {};
    for (const CallAuthority &call : isolation.calls) {
        Ref held = Ref::steal(PyList_New(0));
        if (!held)
            return {};
        for (const std::string &atom : call.held)
            if (Ref text = str(atom); !text || PyList_Append(held.get(), text.get()) < 0)
                return {};
        Ref item = Ref::steal(PyDict_New());
        if (!item || !set_item(item.get(), "tool", str(call.tool)) ||
            !set_item(item.get(), "held", std::move(held)) ||
            PyList_Append(calls.get(), item.get()) < 0)
            return {};
    }
    Ref row = Ref::steal(PyDict_New());
    if (!row || !set_place(row.get(), record) ||
        !set_item(row.get(), "tier", kept(display_text(isolation.tier))) ||
        !set_item(row.get(), "enforced", std::move(enforced)) ||
        !set_item(row.get(), "virtualising", boolean(is_virtualising(isolation.tier))) ||
        !set_item(row.get(), "enforces_nothing", boolean(nothing)) ||
        !set_item(row.get(), "worker", std::move(worker)) ||
        !set_item(row.get(), "connections", std::move(connections)) ||
        !set_item(row.get(), "calls", std::move(calls)))
        return {};
    return row;
}

// A branch that failed, from its note: the concurrent node's "node" and "step", then "branch",
// "index", "outcome" ("cancelled" or "failed"), "class" and "reason" (the failure's text).
Ref branch_row(const Note &note, const NoteEvent::BranchFailed &failed) {
    const bool cancelled = failed.failure_class == "cancelled";
    Ref row = Ref::steal(PyDict_New());
    if (!row || !set_place(row.get(), note.node, note.owner) ||
        !set_item(row.get(), "branch", integer(failed.branch)) ||
        !set_item(row.get(), "index", integer(failed.index)) ||
        !set_item(row.get(), "outcome", kept(cancelled ? "cancelled" : "failed")) ||
        !set_item(row.get(), "class", str(failed.failure_class)) ||
        !set_item(row.get(), "reason", str(note.detail)))
        return {};
    return row;
}

PyObject *run_blocking(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{
        "run_blocking",
        {"flow", "registry", "input", "strict", "dispatcher", "ledger", "on_event"},
        3,
        2};
    RunArguments arguments;
    if (!parse_run_arguments(sig, args, nargs, kwnames, arguments))
        return nullptr;
    if (arguments.watch && !PyCallable_Check(arguments.watch))
        return raise(PyExc_TypeError,
                     fmt::format("run_blocking: `on_event` must be a callable (called with each "
                                 "event of the run) or None, not {}",
                                 type_name(arguments.watch)));
    BorrowFlag::Shared borrowed(registry_borrow(arguments.registry));
    if (!borrowed)
        return nullptr;
    std::optional<PreparedRun> prepared = prepare_run(arguments);
    if (!prepared)
        return nullptr;
    return run_entered(*std::move(prepared), arguments.dispatcher, arguments.strict,
                       arguments.watch);
}

PyObject *start_run(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{
        "run", {"flow", "registry", "input", "strict", "dispatcher", "ledger", "events"}, 3, 2};
    RunArguments arguments;
    if (!parse_run_arguments(sig, args, nargs, kwnames, arguments))
        return nullptr;
    std::optional<PreparedRun> prepared;
    {
        // Borrowed while the flow compiles: nothing reads the registry during the run.
        BorrowFlag::Shared borrowed(registry_borrow(arguments.registry));
        if (!borrowed)
            return nullptr;
        prepared = prepare_run(arguments);
    }
    if (!prepared)
        return nullptr;
    if (arguments.watch) {
        const int watched = PyObject_IsTrue(arguments.watch);
        if (watched < 0)
            return nullptr;
        prepared->events = watched == 1;
    }
    return start_entered(*std::move(prepared), arguments.dispatcher, arguments.strict);
}

// Whether what the dispatcher's child tools write is shown: its `forward_output` when that is
// a bool, else unless TOOL_OUTPUT_VARIABLE says "off". False with a Python error set when the
// attribute cannot be read or is neither a bool nor None; `shown` is set otherwise.
[[nodiscard]] bool shows_output(PyObject *dispatcher, bool &shown) {
    Ref said;
    if (PyObject_HasAttrString(dispatcher, "forward_output") == 1) {
        said = Ref::steal(PyObject_GetAttrString(dispatcher, "forward_output"));
        if (!said)
            return false;
    }
    if (said && PyBool_Check(said.get())) {
        shown = said.get() == Py_True;
        return true;
    }
    if (said && said.get() != Py_None) {
        set_error(PyExc_TypeError,
                  fmt::format("the dispatcher's `forward_output` must be a bool or None, not {}",
                              type_name(said.get())));
        return false;
    }
    // Python code changes the environment only while it holds the GIL.
    const char *variable = std::getenv(TOOL_OUTPUT_VARIABLE);
    shown = !variable || variable != TOOL_OUTPUT_OFF;
    return true;
}

// The seed of the key the dispatcher's runs sign with: `quillmarsh._keys.run_seed(dispatcher)`,
// which reads the dispatcher's `signing_key` or the seed file QUILLMARSH_SIGNING_KEY names (and
// refuses one others may read). Nothing when neither names a key. False with the Python error
// set. Needs the GIL.
[[nodiscard]] bool signing_seed(PyObject *dispatcher,
                                std::optional<std::array<std::uint8_t, 32>> &out) {
    Ref module = imported_module("quillmarsh._keys");
    Ref seed =
        module ? Ref::steal(PyObject_CallMethod(module.get(), "run_seed", "O", dispatcher)) : Ref();
    if (!seed)
        return false;
    if (seed.get() == Py_None)
        return true;
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(seed.get()) || PyBytes_AsStringAndSize(seed.get(), &bytes, &size) < 0 ||
        size != 32) {
        if (!PyErr_Occurred())
            set_error(PyExc_ValueError, "a signing key's seed must be 32 bytes");
        return false;
    }
    std::array<std::uint8_t, 32> held{};
    std::memcpy(held.data(), bytes, held.size());
    out = held;
    sodium_memzero(held.data(), held.size());
    return true;
}

// Ends the runner's idle child interpreters, on the run time that started them.
boost::asio::awaitable<void> close_children(std::shared_ptr<PythonRunner> runner) {
    runner->close_interpreters();
    co_return;
}

// The report's `interpreters`: the pool's statistics read after it was closed, or None when the
// run started no child interpreter.
Ref interpreters_value(const PythonRunner &runner) {
    const auto stats = runner.interpreter_stats();
    if (!stats)
        return none();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return {};
    const std::pair<const char *, std::uint64_t> items[] = {{"size", stats->size},
                                                            {"warm", stats->warm},
                                                            {"cold", stats->cold},
                                                            {"started", stats->started},
                                                            {"retired", stats->retired},
                                                            {"reused", stats->reused},
                                                            {"idle_waits", stats->idle_waits}};
    for (const auto &[key, value] : items)
        if (!set_item(dict.get(), key, Ref::steal(PyLong_FromUnsignedLongLong(value))))
            return {};
    Ref unlimited = Ref::steal(PyList_New(0));
    if (!unlimited)
        return {};
    for (const auto &kind : stats->unlimited)
        if (PyList_Append(unlimited.get(), str(kind).get()) < 0)
            return {};
    if (!set_item(dict.get(), "unlimited", std::move(unlimited)))
        return {};
    return dict;
}

PyObject *concurrent_children(PyObject *, PyObject *) {
    // The process's bound on children alive at once, which every run's children share.
    return PyLong_FromUnsignedLong(sandbox::children_bound());
}

// The condensate that carries the run's input `text` to the root: all of it, under the prompt
// schema, so that a step admits it as its `prompt` source.
Condensate prompt_condensate(std::string_view text) {
    Condensate condensate =
        condense_output(text, std::numeric_limits<std::uint32_t>::max(), Digest::of(text));
    condensate.schema = SchemaId{std::string(PROMPT_SCHEMA), 1};
    condensate.slicer = SlicerId{"prompt", 1};
    return condensate;
}

// Calls `visit(flow, plan)` for the flow and every sub-flow it calls, each compiled sub-flow
// once.
template <class Visit> void each_flow(const CompiledFlow &compiled, Visit &&visit) {
    std::vector<const CompiledFlow *> todo{&compiled};
    std::set<const CompiledFlow *> seen{&compiled};
    while (!todo.empty()) {
        const CompiledFlow *at = todo.back();
        todo.pop_back();
        visit(at->flow, at->plan);
        for (const auto &[node, sub] : at->plan.subs)
            if (sub.callee && seen.insert(sub.callee.get()).second)
                todo.push_back(sub.callee.get());
    }
}

// The price of every reasoner a step or agent of the run names, by its reference's text, as the
// registry declares it for the version the compile bound.
std::map<std::string, Pricing> step_prices(const CompiledFlow &compiled, const Registry &registry) {
    std::map<std::string, Pricing> prices;
    each_flow(compiled, [&](const Flow &flow, const Plan &plan) {
        for (NodeId id = 0; id < flow.nodes.size(); ++id) {
            const NodeKind &kind = flow.nodes[id].kind;
            const Step *step = std::get_if<Step>(&kind);
            if (const auto *agent = std::get_if<kind::Agent>(&kind))
                step = &agent->step;
            // A route's router is priced too: what it reports spending is charged to the route.
            const auto *route = std::get_if<kind::Route>(&kind);
            const ReasonerRef *reasoner = step ? &step->reasoner : route ? &route->router : nullptr;
            const NodeResolution *resolved =
                reasoner ? resolution_of(plan.resolution, id) : nullptr;
            if (!resolved || !resolved->reasoner)
                continue;
            const auto *entry = Registry::manifest_of(registry.reasoners, resolved->reasoner->name,
                                                      resolved->reasoner->version);
            if (entry && entry->pricing)
                prices.insert_or_assign(ref_fmt(*reasoner), *entry->pricing);
        }
    });
    return prices;
}

// The policy each gate of the run asks, by its reference's text, as the registry declares it
// for the version the compile bound.
std::map<std::string, PythonRunner::GatePolicy> gate_policies(const CompiledFlow &compiled,
                                                              const Registry &registry) {
    std::map<std::string, PythonRunner::GatePolicy> policies;
    each_flow(compiled, [&](const Flow &flow, const Plan &plan) {
        for (NodeId id = 0; id < flow.nodes.size(); ++id) {
            const auto *gate = std::get_if<kind::Gate>(&flow.nodes[id].kind);
            const NodeResolution *resolved = gate ? resolution_of(plan.resolution, id) : nullptr;
            if (!resolved || !resolved->policy)
                continue;
            const auto *entry = Registry::manifest_of(registry.policies, resolved->policy->name,
                                                      resolved->policy->version);
            if (!entry)
                continue;
            policies.insert_or_assign(
                ref_fmt(gate->policy),
                PythonRunner::GatePolicy{entry->name, entry->version.to_string(),
                                         static_cast<std::uint32_t>(entry->version.major),
                                         entry->approvers});
        }
    });
    return policies;
}

// The checkers and routers the run's nodes name, each once: (is a router, name).
std::set<std::pair<bool, std::string>> named_deciders(const CompiledFlow &compiled) {
    std::set<std::pair<bool, std::string>> names;
    each_flow(compiled, [&](const Flow &flow, const Plan &) {
        for (const Node &node : flow.nodes) {
            const NodeKind &kind = node.kind;
            if (const auto *step = std::get_if<Step>(&kind)) {
                names.emplace(false, step->check.name);
            } else if (const auto *agent = std::get_if<kind::Agent>(&kind)) {
                names.emplace(false, agent->step.check.name);
                names.emplace(false, agent->stop.name);
            } else if (const auto *repair = std::get_if<kind::Repair>(&kind)) {
                names.emplace(false, repair->verifier.name);
            } else if (const auto *loop = std::get_if<kind::Loop>(&kind)) {
                names.emplace(false, loop->cond.name);
            } else if (const auto *race = std::get_if<kind::Race>(&kind)) {
                names.emplace(false, race->accept.name);
            } else if (const auto *route = std::get_if<kind::Route>(&kind)) {
                names.emplace(true, route->router.name);
            }
        }
    });
    return names;
}

// The checker name that asks for the mock's verdict on purpose.
constexpr std::string_view MOCK_CHECKER = "mock";

// Says once, with a RuntimeWarning, which checkers and routers the run names that `dispatcher`
// does not serve: the mock decides for them, passing every one. False with the Python error
// set (the warning among them, where a filter makes it an error). Needs the GIL.
[[nodiscard]] bool warn_of_unserved(PyObject *dispatcher, const CompiledFlow &compiled) {
    const bool routes = PyObject_HasAttrString(dispatcher, "router") == 1;
    std::vector<std::string> unserved;
    for (const auto &[router, name] : named_deciders(compiled)) {
        // A checker named `mock` asks for the mock by name.
        if (!router && name == MOCK_CHECKER)
            continue;
        if (router && !routes) {
            unserved.push_back(fmt::format("router `{}`", name));
            continue;
        }
        Ref text = str(name);
        Ref found = text ? Ref::steal(PyObject_CallMethod(dispatcher, router ? "router" : "checker",
                                                          "O", text.get()))
                         : Ref();
        if (!found) {
            // A dispatcher that cannot answer fails the step that asks it, with its own error.
            PyErr_Clear();
            continue;
        }
        if (found.get() == Py_None)
            unserved.push_back(fmt::format("{} `{}`", router ? "router" : "checker", name));
    }
    if (unserved.empty())
        return true;
    std::string listed;
    for (const std::string &each : unserved)
        listed += (listed.empty() ? "" : ", ") + each;
    const bool one = unserved.size() == 1;
    const std::string message =
        one ? fmt::format("{} is not served: the mock passes it (flow `{}` names it, and its "
                          "dispatcher does not serve it: add it with `add_checker` or "
                          "`add_router`, or correct the name)",
                          listed, compiled.flow.name)
            : fmt::format("{} are not served: the mock passes them (flow `{}` names them, and its "
                          "dispatcher serves none of them: add them with `add_checker` or "
                          "`add_router`, or correct the names)",
                          listed, compiled.flow.name);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0;
}

// A Python attribute, or null with the error set.
Ref attribute(PyObject *o, const char *name) {
    return Ref::steal(PyObject_GetAttrString(o, name));
}

// What a served tool is to a child call: whether it runs in a child interpreter, and the net:
// and secret: atoms its calls would hold (the manifest's own; and for net:, those its templates
// ask for too, whatever the input fills in). False with the Python error set when the
// dispatcher cannot answer.
[[nodiscard]] bool served_atoms(PyObject *dispatcher, const std::string &tool, bool &child,
                                std::vector<GrantAtom> &atoms) {
    Ref name = str(tool);
    Ref object =
        name ? Ref::steal(PyObject_CallMethod(dispatcher, "tool", "O", name.get())) : Ref();
    Ref manifest = object ? attribute(object.get(), "manifest") : Ref();
    Ref isolation = manifest ? attribute(manifest.get(), "isolation") : Ref();
    std::string text;
    if (!isolation || !text_of(isolation.get(), "isolation", text))
        return false;
    child = text == "process";
    const auto take = [&](PyObject *texts, bool templates) {
        Ref items = Ref::steal(PyObject_GetIter(texts));
        if (!items)
            return false;
        while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
            std::string grant;
            if (!text_of(item.get(), "grant", grant))
                return false;
            auto atom = GrantAtom::parse(grant);
            if (!atom || (atom->domain != "net" && atom->domain != "secret"))
                continue;
            // A secret a template names from the input is known only once it is filled.
            if (atom->is_template() && (atom->domain == "secret" || !templates))
                continue;
            atoms.push_back(*std::move(atom));
        }
        return !PyErr_Occurred();
    };
    if (PyObject_HasAttrString(manifest.get(), "grants") == 1) {
        Ref grants = attribute(manifest.get(), "grants");
        if (!grants || !take(grants.get(), false))
            return false;
    }
    if (PyObject_HasAttrString(object.get(), "templates") == 1) {
        Ref templates = attribute(object.get(), "templates");
        Ref values = templates && PyMapping_Check(templates.get())
                         ? Ref::steal(PyMapping_Values(templates.get()))
                         : Ref();
        if (templates && PyMapping_Check(templates.get()) && (!values || !take(values.get(), true)))
            return false;
    }
    return !PyErr_Occurred();
}

// Why this machine cannot carry a child's connections through the egress proxy (the way out
// after its last semicolon), or nothing when it can: `quillmarsh.dispatch.egress_refusal()`,
// which `add_tool`'s warning and the doctor ask too. False with the Python error set.
[[nodiscard]] bool egress_refusal_here(std::optional<std::string> &why) {
    Ref module = imported_module("quillmarsh.dispatch");
    Ref function = module ? attribute(module.get(), "egress_refusal") : Ref();
    Ref answer = function ? Ref::steal(PyObject_CallNoArgs(function.get())) : Ref();
    if (!answer)
        return false;
    if (answer.get() == Py_None)
        return true;
    return text_of(answer.get(), "egress_refusal()", why.emplace());
}

// Why the dispatcher would not hand the secret `name` to a call, or nothing when it serves one
// under that name (its value is not asked for yet: a function is called when a call needs it).
// False with the Python error set.
[[nodiscard]] bool unserved_secret(PyObject *dispatcher, const std::string &name,
                                   std::optional<std::string> &why) {
    if (PyObject_HasAttrString(dispatcher, "_secret_value") != 1) {
        why = fmt::format("this dispatcher serves no secrets; use a quillmarsh.Dispatcher with "
                          "`secrets={{'{}': ...}}`",
                          name);
        return true;
    }
    if (PyObject_HasAttrString(dispatcher, "_unserved_secret") != 1)
        return true; // its calls ask for the value, and fail naming a secret it lacks
    Ref text = str(name);
    Ref answer =
        text ? Ref::steal(PyObject_CallMethod(dispatcher, "_unserved_secret", "O", text.get()))
             : Ref();
    if (!answer)
        return false;
    if (answer.get() == Py_None)
        return true;
    return text_of(answer.get(), "_unserved_secret()", why.emplace());
}

// Refuses, before any node runs, a run in which a node's process tool would hold a net: or
// secret: atom this run cannot serve it: a connection where no proxy can keep the child to its
// grants (a RuntimeError), or a secret the dispatcher does not serve (a LookupError). Each names
// the node, the tool, the atom and the way out. A call that gets that far anyway is refused
// again by the pool and the runner. False with the Python error set. Needs the GIL.
[[nodiscard]] bool refuse_unservable_grants(PyObject *dispatcher, const CompiledFlow &compiled) {
    std::optional<std::optional<std::string>> egress; // asked once, when a node needs it
    bool failed = false;
    each_flow(compiled, [&](const Flow &flow, const Plan &) {
        for (NodeId id = 0; id < flow.nodes.size() && !failed; ++id) {
            const NodeKind &kind = flow.nodes[id].kind;
            const Step *step = std::get_if<Step>(&kind);
            if (const auto *agent = std::get_if<kind::Agent>(&kind))
                step = &agent->step;
            if (!step)
                continue;
            // A child call holds the net: and secret: atoms of every tool of its step.
            std::optional<std::string> child_tool;
            std::vector<GrantAtom> held;
            for (const ToolRef &tool : step->tools) {
                bool child = false;
                if (!served_atoms(dispatcher, tool.name, child, held)) {
                    PyErr_Clear(); // the step fails when it calls it, as it would have
                    continue;
                }
                if (child && !child_tool)
                    child_tool = tool.name;
            }
            if (!child_tool)
                continue;
            const std::string where =
                compiled.flow.name == flow.name
                    ? fmt::format("{} #{}", kind.name(), id)
                    : fmt::format("{} #{} of flow `{}`", kind.name(), id, flow.name);
            for (const GrantAtom &atom : held) {
                std::optional<std::string> why;
                PyObject *type = PyExc_RuntimeError;
                if (atom.domain == "net") {
                    if (!egress) {
                        egress.emplace();
                        if (!egress_refusal_here(*egress)) {
                            failed = true;
                            return;
                        }
                    }
                    why = *egress;
                } else if (atom.action == "read") {
                    type = PyExc_LookupError;
                    if (!unserved_secret(dispatcher, atom.resource, why)) {
                        failed = true;
                        return;
                    }
                }
                if (!why)
                    continue;
                raise(type, fmt::format("{} holds `{}` for the process tool `{}`, which cannot be "
                                        "served here: {}; the run did not start",
                                        where, atom.text(), *child_tool, *why));
                failed = true;
                return;
            }
        }
    });
    return !failed;
}

} // namespace

bool parse_run_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames, RunArguments &out) {
    std::array<PyObject *, 7> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return false;
    out.watch = s[6] && s[6] != Py_None ? s[6] : nullptr;
    const char *f = sig.function;
    if (!to_instance(s[0], {f, "flow"}, flow_type(), "Flow", out.flow) ||
        !to_instance(s[1], {f, "registry"}, registry_type(), "Registry", out.registry) ||
        (s[3] && !to_bool(s[3], {f, "strict"}, out.strict)))
        return false;
    out.input = s[2] && s[2] != Py_None ? s[2] : nullptr;
    out.dispatcher = s[4] && s[4] != Py_None ? s[4] : nullptr;
    if (s[5] && s[5] != Py_None) {
        if (!PyUnicode_Check(s[5]) && !PyObject_HasAttrString(s[5], "__fspath__")) {
            raise(PyExc_TypeError,
                  fmt::format("{}: `ledger` must be the path of a SQLite database (str or "
                              "os.PathLike), a postgresql:// URL, or None, not {}",
                              f, type_name(s[5])));
            return false;
        }
        std::string where;
        if (!to_fs_path(s[5], {f, "ledger"}, where))
            return false;
        out.ledger = std::move(where);
    } else if (const char *named = std::getenv(LEDGER_VARIABLE); named && *named) {
        // Read with the GIL held: Python code changes the environment only while it holds it.
        out.ledger = std::string(named);
    }
    if (out.ledger && out.ledger->empty()) {
        raise(PyExc_ValueError, fmt::format("{}: `ledger` is empty; name a SQLite database or a "
                                            "postgresql:// URL, or pass None",
                                            f));
        return false;
    }
    if (out.input && !PyUnicode_Check(out.input)) {
        raise(PyExc_TypeError,
              fmt::format("{}: `input` must be a str (the run's question or prompt) or None, "
                          "not {}",
                          f, type_name(out.input)));
        return false;
    }
    return true;
}

std::optional<PreparedRun> prepare_run(const RunArguments &arguments) {
    auto compiled = compile_cached(arguments.flow, arguments.registry);
    if (!compiled) {
        raise_compile_error(arguments.flow, compiled.error());
        return std::nullopt;
    }
    std::optional<RunRunner> runner = make_run_runner(arguments.dispatcher);
    if (!runner)
        return std::nullopt;
    PreparedRun prepared{std::move(*compiled), std::move(*runner), {}, {}, arguments.ledger};
    if (arguments.ledger) {
        prepared.flow_kept =
            kept_flow(arguments.flow, *prepared.compiled, registry_of(arguments.registry));
        if (!prepared.flow_kept)
            return std::nullopt;
    }
    if (!arguments.dispatcher)
        return prepared; // the mock decides everything and reads no input
    auto *python = static_cast<PythonRunner *>(prepared.runner.runner.get());
    python->set_prices(step_prices(*prepared.compiled, registry_of(arguments.registry)));
    python->set_policies(gate_policies(*prepared.compiled, registry_of(arguments.registry)));
    if (!warn_of_unserved(arguments.dispatcher, *prepared.compiled))
        return std::nullopt;
    {
        std::set<std::string> tools;
        std::set<std::string> checkers;
        std::set<std::string> reasoners;
        each_flow(*prepared.compiled, [&](const Flow &flow, const Plan &) {
            for (const Node &node : flow.nodes)
                if (const auto *step = std::get_if<Step>(&node.kind)) {
                    checkers.insert(step->check.name);
                    reasoners.insert(step->reasoner.name);
                    for (const ToolRef &tool : step->tools)
                        tools.insert(tool.name);
                }
        });
        python->look_up_early(tools, checkers, reasoners);
    }
    std::optional<InterpreterSite> site;
    if (!refuse_writes_where_children_read(arguments.dispatcher, *prepared.compiled,
                                           prepared.runner.hold, site))
        return std::nullopt;
    if (site)
        python->start_children_from(std::move(*site));
    if (!refuse_unservable_grants(arguments.dispatcher, *prepared.compiled))
        return std::nullopt;
    if (arguments.input) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(arguments.input, &size);
        if (!utf8)
            return std::nullopt;
        prepared.input.push_back(prompt_condensate(std::string_view(utf8, size)));
        prepared.input_text = std::string(utf8, static_cast<std::size_t>(size));
    }
    return prepared;
}

std::optional<RunRunner> make_run_runner(PyObject *dispatcher) {
    RunRunner made;
    if (dispatcher && dispatcher != Py_None) {
        bool shown = true;
        if (!shows_output(dispatcher, shown))
            return std::nullopt;
        std::optional<std::array<std::uint8_t, 32>> seed;
        if (!signing_seed(dispatcher, seed))
            return std::nullopt;
        auto runner = std::make_shared<PythonRunner>(dispatcher, std::move(seed));
        made.runner = runner;
        made.signer = runner->public_key();
        made.key_id = runner->key_id().text;
        made.sign = [runner](std::span<const std::uint8_t> payload) {
            return runner->sign(payload);
        };
        made.keep_outputs = [runner](PythonRunner::OutputKeeper keeper) {
            runner->keep_outputs(std::move(keeper));
        };
        made.keep_proposals = [runner](PythonRunner::ProposalKeeper keeper) {
            runner->keep_proposals(std::move(keeper));
        };
        made.close_interpreters = [runner] { return close_children(runner); };
        made.interpreters = [runner] { return interpreters_value(*runner); };
        made.proposals = [runner](const Evidence &evidence) { return runner->shown(evidence); };
        made.calls_python = true;
        if (shown)
            made.show_output = [runner](std::shared_ptr<sandbox::ToolOutput> output) {
                runner->show_output(std::move(output));
            };
        return made;
    }
    made.runner = std::make_shared<MockRunner>();
    return made;
}

PyObject *run_and_report(std::shared_ptr<const CompiledFlow> compiled, bool strict,
                         RunRunner runner, std::vector<Condensate> input, PyObject *stopped) {
    return run_and_report(
        PreparedRun{std::move(compiled), std::move(runner), std::move(input), {}, {}}, strict,
        stopped);
}

PyObject *run_and_report(PreparedRun prepared, bool strict, PyObject *stopped, PyObject *on_event) {
    prepared.events = prepared.events || on_event;
    auto started = StartedRun::start(std::move(prepared), true);
    if (!started)
        return nullptr;
    return wait_for_run(*started, strict, stopped, on_event);
}

bool enter_run(PyObject *dispatcher, Ref &nested) {
    if (!dispatcher || PyObject_HasAttrString(dispatcher, "_entering_run") != 1)
        return true;
    nested = Ref::steal(PyObject_CallMethod(dispatcher, "_entering_run", nullptr));
    if (nested && nested.get() == Py_None)
        nested = Ref();
    return nested || !PyErr_Occurred();
}

void leave_run(Ref &nested) {
    if (!nested)
        return;
    Ref raised = take_exception();
    Ref done = Ref::steal(PyObject_CallMethod(nested.get(), "release", nullptr));
    if (!done)
        PyErr_Clear();
    nested = Ref();
    if (raised) {
        Ref type = Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(raised.get())));
        Ref traceback = Ref::steal(PyException_GetTraceback(raised.get()));
        PyErr_Restore(type.release(), raised.release(), traceback.release());
    }
}

PyObject *nested_stopped(const Ref &nested) {
    if (!nested)
        return nullptr;
    Ref stopped = Ref::steal(PyObject_GetAttrString(nested.get(), "stopped"));
    PyErr_Clear();
    return stopped.get(); // the nested run's own attribute holds it
}

PyObject *run_entered(PreparedRun prepared, PyObject *dispatcher, bool strict, PyObject *on_event) {
    Ref nested;
    if (!enter_run(dispatcher, nested))
        return nullptr;
    PyObject *result =
        run_and_report(std::move(prepared), strict, nested_stopped(nested), on_event);
    leave_run(nested);
    return result;
}

PyObject *start_entered(PreparedRun prepared, PyObject *dispatcher, bool strict) {
    Ref nested;
    if (!enter_run(dispatcher, nested))
        return nullptr;
    auto started = StartedRun::start(std::move(prepared));
    if (!started) {
        leave_run(nested);
        return nullptr;
    }
    return run_object(std::move(started), strict, std::move(nested)).release();
}

Ref run_report(const std::string &flow, const RunId &run,
               const expected<RunOutcome, RunError> &outcome, MemoryLedger::RecordsView records,
               const std::vector<Note> &notes, Ref interpreters, bool texts, const Allowance &spent,
               const std::optional<PublicKey> &signer,
               const std::vector<std::size_t> &note_positions, const ProposalLookup *proposals) {
    Ref evidence = Ref::steal(PyList_New(0));
    Ref isolation = Ref::steal(PyList_New(0));
    Ref output = Ref::steal(PyList_New(0));
    if (!evidence || !isolation || !output)
        return {};
    // The verdicts a checker of the user's gave on a combinator's decision (a repair's verifier,
    // a loop's condition, an agent's stop check, a race's accept check): the signed evidence of
    // the notes, each where the journal has it among the records. The mock's unsigned evidence
    // there decided nothing the user wrote.
    LastChecker checkers;
    std::vector<std::pair<std::size_t, const Note *>> signed_notes;
    for (std::size_t i = 0; i < notes.size(); ++i)
        if (notes[i].evidence && notes[i].evidence->is_signed())
            signed_notes.emplace_back(
                i < note_positions.size() ? note_positions[i] : records.size(), &notes[i]);
    std::stable_sort(signed_notes.begin(), signed_notes.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    auto next_note = signed_notes.begin();
    const auto notes_before = [&](std::size_t position) {
        for (; next_note != signed_notes.end() && next_note->first <= position; ++next_note) {
            const Note &note = *next_note->second;
            Ref row = evidence_row(note.node, note.owner, *note.evidence, checkers);
            if (!row || PyList_Append(evidence.get(), row.get()) < 0)
                return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &record = records[i];
        if (!notes_before(i))
            return {};
        if (record.entry.evidence) {
            Ref row =
                evidence_row(record.node, record.entry.step, *record.entry.evidence, checkers);
            if (row && proposals && *proposals) {
                // The proposal a served reasoner made, which the evidence is bound to.
                Ref shown = (*proposals)(*record.entry.evidence);
                if (!shown || (shown.get() != Py_None &&
                               PyDict_SetItemString(row.get(), "proposal", shown.get()) < 0))
                    return {};
            }
            if (!row || PyList_Append(evidence.get(), row.get()) < 0)
                return {};
        }
        if (record.entry.isolation) {
            Ref row = isolation_row(record, *record.entry.isolation);
            if (!row || PyList_Append(isolation.get(), row.get()) < 0)
                return {};
        }
    }
    if (!notes_before(std::numeric_limits<std::size_t>::max()))
        return {};
    // Every branch of a par, map_dyn, quorum or race that failed, in the order kept, whatever its
    // node made of it (all_settled drops it from the outputs, and the run may still succeed).
    Ref branches = Ref::steal(PyList_New(0));
    if (!branches)
        return {};
    for (const Note &note : notes)
        if (const auto *failed = std::get_if<NoteEvent::BranchFailed>(&note.event.value)) {
            Ref row = branch_row(note, *failed);
            if (!row || PyList_Append(branches.get(), row.get()) < 0)
                return {};
        }
    const bool succeeded = outcome.has_value();
    if (succeeded && texts)
        for (const Condensate &condensate : outcome->outputs) {
            Ref text = str(condensate_text(condensate));
            if (!text || PyList_Append(output.get(), text.get()) < 0)
                return {};
        }
    // Every text of the report is masked where it is made (core/mask.h: outputs and failures
    // in the runner, reasons as records are appended, verdicts in the judge, connections in the
    // proxy, a branch's reason as its note is appended); a text made here that may hold one (a
    // failure's display) goes through mask_secrets before it becomes a Python str.
    Ref report = Ref::steal(PyDict_New());
    if (!report || !set_item(report.get(), "flow", str(flow)) ||
        !set_item(report.get(), "run", str(to_string(run))) ||
        !set_item(report.get(), "succeeded", boolean(succeeded)) ||
        !set_item(report.get(), "steps", integer(succeeded ? outcome->steps : records.size())) ||
        !set_item(report.get(), "failure",
                  succeeded ? none() : str(mask_secrets(outcome.error().message()))) ||
        !set_item(report.get(), "class", succeeded ? none() : str(outcome.error().class_text())) ||
        !set_item(report.get(), "spent", spent_dict(succeeded ? outcome->spent : spent)) ||
        !set_item(report.get(), "evidence", std::move(evidence)) ||
        !set_item(report.get(), "isolation", std::move(isolation)) ||
        !set_item(report.get(), "branches", std::move(branches)) ||
        !set_item(report.get(), "interpreters", interpreters ? std::move(interpreters) : none()) ||
        !set_item(report.get(), "output", std::move(output)) ||
        !set_item(report.get(), "signer", signer ? str(public_key_hex(*signer)) : none()))
        return {};
    return report;
}

PyMethodDef RUN_BLOCKING_DEF{
    "run_blocking", method_cast(fastcall<run_blocking>), METH_FASTCALL | METH_KEYWORDS,
    "run_blocking(flow, registry, input=None, *, strict=False, dispatcher=None, ledger=None, "
    "on_event=None)\n--\n\n"
    "Compile and run, blocking until it finishes.\n\n"
    "`input`, a str, reaches the root as the `prompt` source of the steps that\n"
    "admit it (with a dispatcher); the report's `output` holds the texts the\n"
    "root hands on. `ledger`, a SQLite path or a postgresql:// URL, keeps the\n"
    "run's ledger in that store as well, each record durable before its move.\n\n"
    "`on_event`, a callable, is called on the calling thread with each event of\n"
    "the run as `quillmarsh.stream` yields them, the report's last.\n\n"
    "The calling thread holds the GIL only to compile, to build the report and,\n"
    "between its waits of 50 ms, to show what the run's tools wrote and run the\n"
    "signal handlers due; the run's own threads take it only for the Python calls\n"
    "they make (tools, checkers, routers). A run inside a web handler does not\n"
    "stop the rest of the process.\n\n"
    "# Errors\n\n"
    "`CompileError` if the flow does not compile. A run that *fails* is not an\n"
    "error here: it comes back as a report saying so, because an operator\n"
    "debugging one needs what happened as much as the fact that it did."};

namespace {

// The call of `importable` for `module` and `qualname` in a child confined as the tool's own
// calls are, then the end of the pool's worker: nothing when the child found the tool, the
// child's own exception ("{type}: {message}") when it did not, or the error why no child could
// look (the sandbox refused, or the child broke), in the pool's words.
boost::asio::awaitable<expected<std::optional<std::string>, std::string>>
ask_child(std::shared_ptr<sandbox::WorkerPool> pool, std::string request, sandbox::ToolKey key) {
    auto authority = sandbox::HeldCapabilities::from_parts(StepId(), GrantSet(), {});
    auto reply = co_await pool->call(key.qualname, std::move(request), std::move(authority), key);
    pool->close_idle();
    if (!reply)
        co_return unexpected(reply.error().message());
    if (auto answer = read_answer(reply->answer); answer && !answer->ok && answer->error)
        co_return terminal_safe(fmt::format("{}: {}", answer->error->type, answer->error->message));
    auto result = result_of_reply(key.qualname, *reply);
    if (!result)
        co_return unexpected(std::move(result).error());
    co_return std::nullopt;
}

PyObject *check_child_import(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    static constexpr Signature sig{"_check_child_import", {"module", "qualname"}, 2, 2};
    std::array<PyObject *, 2> slots{};
    if (!parse_args(sig, args, nargs, kwnames, slots))
        return nullptr;
    CallRequest call{"quillmarsh._worker", "importable", {}};
    std::string module, qualname;
    if (!to_str(slots[0], {sig.function, "module"}, module) ||
        !to_str(slots[1], {sig.function, "qualname"}, qualname))
        return nullptr;
    call.args = {{"module", module}, {"qualname", qualname}};
    InterpreterSite site;
    sandbox::ToolKey key{call.module, call.qualname, {}};
    if (!read_interpreter_site(site) || !tool_code_location(module, key.code))
        return nullptr;
    auto request = write_call_request(call);
    if (!request)
        return raise(PyExc_ValueError, request.error().message());
    std::optional<expected<std::optional<std::string>, std::string>> answer;
    std::string unstarted;
    {
        NoGil released;
        try {
            auto pool = sandbox::WorkerPool::create(
                sandbox::CommandSpec::make(site.interpreter, child_arguments(site)),
                std::make_shared<const sandbox::PoolConfig>(interpreter_pool_config(site)), 1);
            RunTime rt(1, RunTime::Caller::Works);
            answer.emplace(rt.block_on(ask_child(pool, *std::move(request), std::move(key))));
        } catch (const std::exception &error) {
            unstarted = error.what();
        }
    }
    if (!answer)
        return raise(PyExc_RuntimeError,
                     "could not start a child to import the tool: " + unstarted);
    if (!*answer)
        return raise(PyExc_RuntimeError, answer->error());
    if (!**answer)
        Py_RETURN_NONE;
    return str(***answer).release();
}

} // namespace

PyMethodDef CHECK_CHILD_IMPORT_DEF{
    "_check_child_import", method_cast(fastcall<check_child_import>), METH_FASTCALL | METH_KEYWORDS,
    "_check_child_import(module, qualname)\n--\n\nWhether a child interpreter finds a tool.\n\n"
    "Imports `qualname` of `module` in a child confined as the tool's own calls are, and\n"
    "returns None, or the child's exception as text; raises RuntimeError when no child\n"
    "could look (the sandbox refused to start one, or it broke)."};

PyMethodDef START_RUN_DEF{
    "_start_run", method_cast(fastcall<start_run>), METH_FASTCALL | METH_KEYWORDS,
    "_start_run(flow, registry, input=None, *, strict=False, dispatcher=None, ledger=None, "
    "events=False)\n--\n\n"
    "Compiles and starts a run, for an event loop to wait on (`quillmarsh.run`).\n\n"
    "With `events`, its steps and decisions become events, taken with `events()`\n"
    "(`quillmarsh.stream`).\n\n"
    "Takes what `run_blocking` takes and raises what it raises before the run starts;\n"
    "returns the started run, whose `report()` gives what `run_blocking` returns."};

PyMethodDef CONCURRENT_CHILDREN_DEF{
    "concurrent_children", noargs<concurrent_children>, METH_NOARGS,
    "concurrent_children()\n--\n\nHow many child interpreters this process may run at once.\n\n"
    "Shared by every run, and the size of a dispatcher's pool (twice as many may be\n"
    "alive, the idle workers held stopped between calls included): the processors, at\n"
    "least 4, or QUILLMARSH_MAX_CHILDREN; exposed so that the bound is a number one\n"
    "can read rather than infer from a process list."};

} // namespace qm::py
