// compile/registry.h: the catalogue a flow is compiled against: tools, reasoners, checkers,
// policies and flows by name and version, with their manifests, inserts and exact look-up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "compile/semver.h"
#include "core/isolation.h"
#include "core/pricing.h"
#include "core/signing.h"
#include "grant/set.h"
#include "ir/flow.h"

namespace qm {

// {"type":"object","properties":{}}: the input schema of a tool that declares none.
nlohmann::json default_input_schema();

// A tool's declaration.
struct ToolManifest {
    std::string name;
    Version version;
    GrantSet grants;         // everything the tool may touch
    bool pure = true;        // its output is a function of its input
    bool journalled = false; // its nondeterministic output is captured for replay
    IsolationTier isolation = IsolationTier::Subprocess;
    bool gil_bound = false;  // calls contend for an interpreter lock
    std::string description; // what the model is told the tool does
    nlohmann::json input_schema = default_input_schema();

    ToolManifest() = default;
    // The defaults: no grants, pure, not journalled, tier process, not bound to an interpreter
    // lock, empty description, the default input schema.
    ToolManifest(std::string name, Version version)
        : name(std::move(name)), version(std::move(version)) {}

    ToolManifest with_grants(GrantSet grants) &&;
    ToolManifest with_input_schema(nlohmann::json schema) &&;

    bool operator==(const ToolManifest &) const = default;
};

// A checker's declaration.
struct CheckerManifest {
    std::string name;
    Version version;

    bool operator==(const CheckerManifest &) const = default;
};

// A reasoner's declaration. Without `pricing` it declares no cost model (and no maximum
// output, which only exists inside a price record).
struct ReasonerManifest {
    std::string name;
    Version version;
    std::optional<Pricing> pricing;
    bool journalled = true; // its calls are journalled

    bool operator==(const ReasonerManifest &) const = default;
};

// A policy a gate may escalate on.
struct PolicyManifest {
    std::string name;
    Version version;
    bool signed_by_person = false; // its approvals are signed by a person
    // Who may approve, each with the public key their approvals are signed with.
    std::map<std::string, PublicKey, std::less<>> approvers;

    bool operator==(const PolicyManifest &) const = default;
};

// A flow a sub node may call; registered under the flow's own name.
struct FlowManifest {
    Flow flow;
    Version version;

    const std::string &name() const { return flow.name; }
    bool operator==(const FlowManifest &) const = default;
};

// Name to the name's entries in ascending version order. Names compare as byte strings, so
// the map iterates in ascending byte order; every name present holds at least one entry and no
// two entries of a name have the exact same version. Its size counts names, not versions.
template <class M> using ManifestMap = std::map<std::string, std::vector<M>, std::less<>>;

struct Registry {
    ManifestMap<ToolManifest> tools;
    ManifestMap<ReasonerManifest> reasoners;
    ManifestMap<CheckerManifest> checkers;
    ManifestMap<PolicyManifest> policies;
    ManifestMap<FlowManifest> flows;
    // The date reasoner prices must not be older than (read by the price check only).
    std::optional<PricingDate> required_as_of;

    // Insert one entry: an entry of the same name and exactly the same version (pre-release and
    // build included) is dropped, the new one appended, and the name's entries stably sorted
    // into ascending version order. Never fails; any text is a name.
    void add_tool(ToolManifest manifest);
    void add_checker(CheckerManifest manifest);
    void add_reasoner(ReasonerManifest manifest);
    // The same insert for policies and for flows (keyed by the flow's name).
    void add_policy(PolicyManifest manifest);
    void add_flow(FlowManifest manifest);

    // The entry of `name` whose version equals `version` exactly (all five parts), wherever it
    // stands among the name's entries; nullptr when there is none.
    template <class M>
    static const M *manifest_of(const ManifestMap<M> &map, std::string_view name,
                                const Version &version) {
        const auto it = map.find(name);
        if (it == map.end())
            return nullptr;
        for (const auto &entry : it->second) {
            if (entry.version == version)
                return &entry;
        }
        return nullptr;
    }

    bool operator==(const Registry &) const = default;
};

} // namespace qm
