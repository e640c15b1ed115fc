// python/registry.cpp: the `Registry` class: add_tool, add_checker, add_reasoner with its price
// rules, the dispatcher property and the representation.
#include "python/registry.h"

#include "python/args.h"
#include "python/flow.h"
#include "python/manifests.h"
#include "store/ledger_store.h"

#include <fmt/format.h>

#include <atomic>

namespace qm::py {

namespace {

// A stamp no registry state had before in this process: what a cached compile is keyed by.
std::uint64_t next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The compile-side registry, the Python-only dispatcher slot and the borrow state; `stamp`
// changes with every change of `registry`.
struct RegistryState {
    Registry registry;
    Ref dispatcher; // null: none
    BorrowFlag borrow;
    std::uint64_t stamp = next_stamp();

    RegistryState() = default;
    explicit RegistryState(Registry copied) : registry(std::move(copied)) {}
};

using RegistryBox = Boxed<RegistryState>;

RegistryState &state(PyObject *self) {
    return RegistryBox::of(self);
}

PyObject *registry_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return shielded([&]() -> PyObject * {
        if (!no_args("Registry", args ? PyTuple_Size(args) : 0, kwargs))
            return nullptr;
        return RegistryBox::make(type);
    });
}

int registry_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(state(self).dispatcher.get());
    return 0;
}

int registry_clear(PyObject *self) {
    Ref dropped = std::move(state(self).dispatcher);
    return 0;
}

// add_tool and add_checker: take the registry for a change, then the manifest of `type`.
template <const Signature &Sig, class Manifest>
PyObject *add_manifest(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       PyTypeObject *type, const char *type_name,
                       const Manifest &(*manifest_of)(PyObject *),
                       void (Registry::*add)(Manifest)) {
    return call_mutating<RegistryState, Sig>(
        self, args, nargs, kwnames, [&](RegistryState &r, const Slots<Sig> &s) -> PyObject * {
            PyObject *manifest = nullptr;
            if (!to_instance(s[0], {Sig.function, "manifest"}, type, type_name, manifest))
                return nullptr;
            (r.registry.*add)(manifest_of(manifest));
            r.stamp = next_stamp();
            Py_RETURN_NONE;
        });
}

PyObject *registry_add_tool(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static constexpr Signature sig{"Registry.add_tool", {"manifest"}, 1, 1};
    return add_manifest<sig, ToolManifest>(self, args, nargs, kwnames, tool_manifest_type(),
                                           "ToolManifest", tool_manifest_of, &Registry::add_tool);
}

PyObject *registry_add_checker(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    static constexpr Signature sig{"Registry.add_checker", {"manifest"}, 1, 1};
    return add_manifest<sig, CheckerManifest>(self, args, nargs, kwnames, checker_manifest_type(),
                                              "CheckerManifest", checker_manifest_of,
                                              &Registry::add_checker);
}

// `as_of`: a tuple (year, month, day) of unsigned 16-, 8- and 8-bit integers.
struct Ymd {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
};

bool to_ymd(PyObject *o, Arg arg, Ymd &out) {
    std::vector<PyObject *> items;
    return to_tuple(o, arg, 3, items) && to_u16(items[0], arg.at(0), out.year) &&
           to_u8(items[1], arg.at(1), out.month) && to_u8(items[2], arg.at(2), out.day);
}

// The price record of a priced reasoner: the two further per-million rates are the input rate,
// no extra amount and no context window.
Pricing reasoner_price(const Decimal &in, const Decimal &out, std::uint32_t max_output,
                       PricingDate as_of) {
    Pricing pricing;
    pricing.prices = {in, out, in, in};
    pricing.amount = std::nullopt;
    pricing.window = 0;
    pricing.max_output = max_output;
    pricing.as_of = as_of;
    return pricing;
}

// The reasoner declaration, by the checks of add_reasoner in their order.
[[nodiscard]] expected<ReasonerManifest, std::string>
parse_reasoner(std::string name, const std::string &version_text,
               const std::optional<std::string> &in, const std::optional<std::string> &out,
               const std::optional<Ymd> &as_of, std::optional<std::uint32_t> max_output) {
    QM_TRY(Version version, parse_version(version_text));
    if (in.has_value() != out.has_value() || in.has_value() != as_of.has_value())
        return unexpected(std::string(
            "pricing a reasoner needs all three of `usd_per_million_in`, `usd_per_million_out`, "
            "and `as_of`: a half-declared price would be believed and would be wrong"));
    ReasonerManifest manifest{std::move(name), std::move(version), std::nullopt};
    if (in) {
        QM_TRY(PricingDate date, parse_date(as_of->year, as_of->month, as_of->day));
        QM_TRY(Decimal price_in, parse_amount(*in));
        QM_TRY(Decimal price_out, parse_amount(*out));
        manifest.pricing = reasoner_price(price_in, price_out, max_output.value_or(0), date);
    }
    return manifest;
}

PyObject *registry_add_reasoner(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    static constexpr Signature sig{
        "Registry.add_reasoner",
        {"name", "version", "usd_per_million_in", "usd_per_million_out", "as_of", "max_output"},
        2,
        1};
    return call_mutating<RegistryState, sig>(
        self, args, nargs, kwnames, [](RegistryState &r, const Slots<sig> &s) -> PyObject * {
            const char *f = sig.function;
            std::string name, version = "1.0.0";
            std::optional<std::string> in, out;
            std::optional<Ymd> as_of;
            std::optional<std::uint32_t> max_output;
            if (!to_str(s[0], {f, "name"}, name) ||
                (s[1] && !to_str(s[1], {f, "version"}, version)) ||
                !to_optional(s[2], {f, "usd_per_million_in"}, in, to_str) ||
                !to_optional(s[3], {f, "usd_per_million_out"}, out, to_str) ||
                !to_optional(s[4], {f, "as_of"}, as_of, to_ymd) ||
                !to_optional(s[5], {f, "max_output"}, max_output, to_u32))
                return nullptr;
            auto manifest = parse_reasoner(std::move(name), version, in, out, as_of, max_output);
            if (!manifest)
                return raise(PyExc_ValueError, manifest.error());
            r.registry.add_reasoner(std::move(*manifest));
            r.stamp = next_stamp();
            Py_RETURN_NONE;
        });
}

// A public key given as 64 hex digits.
[[nodiscard]] expected<PublicKey, std::string> parse_public_key(std::string_view identity,
                                                                std::string_view hex) {
    auto digest = Digest::from_hex(hex);
    if (hex.size() != 64 || !digest)
        return unexpected(fmt::format(
            "the key of approver `{}` must be an Ed25519 public key as 64 hex digits (what "
            "`python -m quillmarsh keygen PATH` prints), not {:?}",
            identity, std::string(hex.substr(0, 80))));
    PublicKey key;
    std::copy(digest->bytes().begin(), digest->bytes().end(), key.bytes.begin());
    return key;
}

// `approvers`: a mapping from identity (str) to public key (64 hex digits).
bool to_approvers(PyObject *o, Arg arg, std::map<std::string, PublicKey, std::less<>> &out) {
    if (!PyDict_Check(o) && (PyMapping_Check(o) != 1 || PySequence_Check(o) == 1)) {
        raise(PyExc_TypeError,
              fmt::format("{}: `{}` must be a mapping from identity (str) to public key (64 hex "
                          "digits), not {}",
                          arg.function, arg.name, type_name(o)));
        return false;
    }
    Ref items = Ref::steal(PyMapping_Items(o));
    if (!items)
        return false;
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GetItem(items.get(), i);
        PyObject *identity = pair ? PyTuple_GetItem(pair, 0) : nullptr;
        PyObject *hex = pair ? PyTuple_GetItem(pair, 1) : nullptr;
        std::string who, key_text;
        if (!identity || !hex || !to_str(identity, arg.at(i), who) ||
            !to_str(hex, arg.at(i), key_text))
            return false;
        if (who.empty())
            return value_error(
                fmt::format("{}: an approver's identity is not empty", arg.function));
        auto key = parse_public_key(who, key_text);
        if (!key)
            return value_error(fmt::format("{}: {}", arg.function, key.error()));
        out.insert_or_assign(std::move(who), *key);
    }
    return true;
}

PyObject *registry_add_policy(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    static constexpr Signature sig{"Registry.add_policy", {"name", "version", "approvers"}, 2, 1};
    return call_mutating<RegistryState, sig>(
        self, args, nargs, kwnames, [](RegistryState &r, const Slots<sig> &s) -> PyObject * {
            const char *f = sig.function;
            std::string name, version_text = "1.0.0";
            PolicyManifest manifest;
            if (!to_str(s[0], {f, "name"}, name) ||
                (s[1] && !to_str(s[1], {f, "version"}, version_text)))
                return nullptr;
            if (!s[2])
                return raise(PyExc_TypeError,
                             fmt::format("{}() missing required keyword-only argument: "
                                         "'approvers' (who may approve, each with their public "
                                         "key)",
                                         f));
            if (!to_approvers(s[2], {f, "approvers"}, manifest.approvers))
                return nullptr;
            auto version = parse_version(version_text);
            if (!version)
                return raise(PyExc_ValueError, fmt::format("{}: `version` {:?} is not a semantic "
                                                           "version: {}",
                                                           f, version_text, version.error()));
            manifest.name = std::move(name);
            manifest.version = std::move(*version);
            // A policy nobody may approve is one no person signs: a gate on it is refused.
            manifest.signed_by_person = !manifest.approvers.empty();
            r.registry.add_policy(std::move(manifest));
            r.stamp = next_stamp();
            Py_RETURN_NONE;
        });
}

PyObject *registry_add_flow(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    static constexpr Signature sig{"Registry.add_flow", {"flow", "version"}, 2, 1};
    return call_mutating<RegistryState, sig>(
        self, args, nargs, kwnames, [](RegistryState &r, const Slots<sig> &s) -> PyObject * {
            const char *f = sig.function;
            PyObject *flow = nullptr;
            std::string version_text = "1.0.0";
            if (!to_instance(s[0], {f, "flow"}, flow_type(), "Flow", flow) ||
                (s[1] && !to_str(s[1], {f, "version"}, version_text)))
                return nullptr;
            auto version = parse_version(version_text);
            if (!version)
                return raise(PyExc_ValueError, fmt::format("{}: `version` {:?} is not a semantic "
                                                           "version: {}",
                                                           f, version_text, version.error()));
            r.registry.add_flow(FlowManifest{flow_of(flow), std::move(*version)});
            r.stamp = next_stamp();
            Py_RETURN_NONE;
        });
}

PyObject *registry_get_dispatcher(PyObject *self, void *) {
    RegistryState &r = state(self);
    BorrowFlag::Shared guard(r.borrow);
    if (!guard)
        return nullptr;
    PyObject *d = r.dispatcher ? r.dispatcher.get() : Py_None;
    Py_INCREF(d);
    return d;
}

int registry_set_dispatcher(PyObject *self, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "the dispatcher cannot be deleted; set it to None");
        return -1;
    }
    RegistryState &r = state(self);
    Ref previous;
    {
        BorrowFlag::Exclusive guard(r.borrow);
        if (!guard)
            return -1;
        previous = std::move(r.dispatcher);
        r.dispatcher = value == Py_None ? Ref() : Ref::borrow(value);
    }
    // The previous dispatcher is released once the registry is free again: its finaliser may
    // read the registry.
    return 0;
}

Ref version_text(const Version &version) {
    return str(version.to_string());
}

// One reasoner as the arguments of `add_reasoner` that declare it again: (name, version,
// usd_per_million_in, usd_per_million_out, as_of, max_output), the last four None unpriced.
Ref reasoner_entry(const ReasonerManifest &reasoner) {
    if (!reasoner.pricing)
        return Ref::steal(Py_BuildValue("(NNOOOO)", str(reasoner.name).release(),
                                        version_text(reasoner.version).release(), Py_None, Py_None,
                                        Py_None, Py_None));
    const Pricing &p = *reasoner.pricing;
    return Ref::steal(Py_BuildValue(
        "(NNNN(iii)k)", str(reasoner.name).release(), version_text(reasoner.version).release(),
        str(p.prices[0].to_string()).release(), str(p.prices[1].to_string()).release(),
        int(p.as_of.year()), int(p.as_of.month()), int(p.as_of.day()),
        static_cast<unsigned long>(p.max_output)));
}

// (tools, reasoners, checkers): every entry, in the registry's order, as what adds it again.
PyObject *registry_entries(PyObject *self, PyObject *) {
    RegistryState &r = state(self);
    BorrowFlag::Shared guard(r.borrow);
    if (!guard)
        return nullptr;
    Ref tools = Ref::steal(PyList_New(0));
    Ref reasoners = Ref::steal(PyList_New(0));
    Ref checkers = Ref::steal(PyList_New(0));
    if (!tools || !reasoners || !checkers)
        return nullptr;
    const auto append = [](PyObject *list, Ref item) {
        return item && PyList_Append(list, item.get()) == 0;
    };
    for (const auto &[name, entries] : r.registry.tools)
        for (const ToolManifest &tool : entries)
            if (!append(tools.get(), Ref::steal(new_tool_manifest(tool))))
                return nullptr;
    for (const auto &[name, entries] : r.registry.reasoners)
        for (const ReasonerManifest &reasoner : entries)
            if (!append(reasoners.get(), reasoner_entry(reasoner)))
                return nullptr;
    for (const auto &[name, entries] : r.registry.checkers)
        for (const CheckerManifest &checker : entries)
            if (!append(checkers.get(), Ref::steal(new_checker_manifest(checker))))
                return nullptr;
    Ref policies = Ref::steal(PyList_New(0));
    Ref flows = Ref::steal(PyList_New(0));
    if (!policies || !flows)
        return nullptr;
    for (const auto &[name, entries] : r.registry.policies)
        for (const PolicyManifest &policy : entries) {
            Ref approvers = Ref::steal(PyDict_New());
            if (!approvers)
                return nullptr;
            for (const auto &[identity, key] : policy.approvers) {
                Ref hex = str(public_key_hex(key));
                if (!hex || PyDict_SetItemString(approvers.get(), identity.c_str(), hex.get()) < 0)
                    return nullptr;
            }
            if (!append(policies.get(),
                        Ref::steal(Py_BuildValue("(NNO)", str(policy.name).release(),
                                                 version_text(policy.version).release(),
                                                 approvers.get()))))
                return nullptr;
        }
    for (const auto &[name, entries] : r.registry.flows)
        for (const FlowManifest &flow : entries) {
            Ref object = Ref::steal(new_flow(flow.flow));
            if (!object || !append(flows.get(),
                                   Ref::steal(Py_BuildValue("(ON)", object.get(),
                                                            version_text(flow.version).release()))))
                return nullptr;
        }
    return PyTuple_Pack(5, tools.get(), reasoners.get(), checkers.get(), policies.get(),
                        flows.get());
}

PyObject *registry_repr(PyObject *self) {
    RegistryState &r = state(self);
    BorrowFlag::Shared guard(r.borrow);
    if (!guard)
        return nullptr;
    return str(fmt::format("Registry(tools={}, reasoners={}, checkers={})", r.registry.tools.size(),
                           r.registry.reasoners.size(), r.registry.checkers.size()))
        .release();
}

PyMethodDef REGISTRY_METHODS[] = {
    {"add_tool", method_cast(fastcall<registry_add_tool>), METH_FASTCALL | METH_KEYWORDS,
     "add_tool($self, manifest)\n--\n\n"
     "Declare a tool by its `ToolManifest`."},
    {"add_checker", method_cast(fastcall<registry_add_checker>), METH_FASTCALL | METH_KEYWORDS,
     "add_checker($self, manifest)\n--\n\n"
     "Declare a checker by its `CheckerManifest`."},
    {"add_reasoner", method_cast(fastcall<registry_add_reasoner>), METH_FASTCALL | METH_KEYWORDS,
     "add_reasoner($self, name, version=\"1.0.0\", *, usd_per_million_in=None, "
     "usd_per_million_out=None, as_of=None, max_output=None)\n--\n\n"
     "Declare a reasoner, and optionally what it charges.\n\n"
     "Pricing is optional because a registry built for a test has no interest in\n"
     "money, but an unpriced reasoner is not free: it is the compiler's cue that a\n"
     "flow using it cannot be priced, which is refused wherever a budget was\n"
     "declared and silent everywhere else. `as_of` is required alongside a price\n"
     "because compiling must not read the clock, or a flow whose bytes have not\n"
     "changed would stop compiling overnight."},
    {"add_policy", method_cast(fastcall<registry_add_policy>), METH_FASTCALL | METH_KEYWORDS,
     "add_policy($self, name, version=\"1.0.0\", *, approvers)\n--\n\n"
     "Declare a policy a `gate` asks, and the people who may approve it.\n\n"
     "`approvers` maps each identity to the Ed25519 public key (64 hex digits)\n"
     "its approvals are signed with. A gate widens authority only on an approval\n"
     "signed by one of them; a policy with no approvers is signed by nobody, and a\n"
     "gate on it does not compile."},
    {"add_flow", method_cast(fastcall<registry_add_flow>), METH_FASTCALL | METH_KEYWORDS,
     "add_flow($self, flow, version=\"1.0.0\")\n--\n\n"
     "Declare a flow, under its own name, for `sub` nodes to call."},
    {"_entries", noargs<registry_entries>, METH_NOARGS,
     "_entries($self)\n--\n\nEvery tool, reasoner, checker, policy and flow, as what declares "
     "it again."},
    {"__reduce__", noargs<reduce_in_python>, METH_NOARGS,
     "__reduce__($self)\n--\n\nPickled as its declarations (and its dispatcher, if any)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef REGISTRY_GETSET[] = {
    {"dispatcher", getter<registry_get_dispatcher>, registry_set_dispatcher,
     "The dispatcher holding this registry's tool bodies, if it has one.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TypeSpec describe_registry() {
    return RegistryBox::type_spec("quillmarsh._quillmarsh.Registry",
                                  "Registry()\n--\n\nWhat each reference in a flow resolves to.",
                                  true,
                                  {
                                      {Py_tp_new, reinterpret_cast<void *>(registry_new)},
                                      {Py_tp_traverse, reinterpret_cast<void *>(registry_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void *>(registry_clear)},
                                      {Py_tp_repr, reinterpret_cast<void *>(unary<registry_repr>)},
                                      {Py_tp_methods, REGISTRY_METHODS},
                                      {Py_tp_getset, REGISTRY_GETSET},
                                  },
                                  Py_TPFLAGS_HAVE_GC);
}

LazyType REGISTRY_TYPE(describe_registry);

} // namespace

PyTypeObject *registry_type() {
    return REGISTRY_TYPE.get();
}

const Registry &registry_of(PyObject *self) {
    return state(self).registry;
}
BorrowFlag &registry_borrow(PyObject *self) {
    return state(self).borrow;
}
std::uint64_t registry_stamp(PyObject *self) {
    return state(self).stamp;
}

PyObject *new_registry(const Registry &registry) {
    PyTypeObject *type = registry_type();
    if (!type)
        return nullptr;
    return RegistryBox::make(type, registry);
}

} // namespace qm::py
