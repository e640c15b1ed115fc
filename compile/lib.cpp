// compile/lib.cpp: the compile driver, with the memo that compiles a callee reached through many
// `sub` nodes once.
#include "compile/lib.h"

#include <algorithm>
#include <set>
#include <utility>

#include "compile/attenuate.h"
#include "compile/budget_check.h"
#include "compile/conformance.h"
#include "compile/contention.h"
#include "compile/cost.h"
#include "compile/determinism.h"
#include "compile/envelope.h"
#include "compile/infer.h"
#include "compile/isolation.h"
#include "compile/par.h"
#include "compile/pricing.h"
#include "compile/resolve.h"
#include "core/text.h"
#include "ir/digest.h"
#include "ir/flow.h"
#include "ir/validate.h"

namespace qm {
namespace {

bool has_cycle_error(const std::vector<Diagnostic> &diagnostics) {
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const Diagnostic &d) { return d.code == DiagnosticCode::E0104; });
}

// One compile call with its callees. A callee's compile depends on the sub-flow stack only
// through the names its sub-flow passes (its own and its callees', all the way down) compare
// with the stack. So a finished callee compile is kept with the set of names it compared; it is
// reused for the same callee (name and version) whenever none of those names is on the current
// stack, which gives exactly what compiling it again would give. A compile that met a cycle
// (E0104, whose note spells out the whole stack) is never reused. This makes call graphs where
// many paths lead to one flow (diamonds) cost one compile per distinct callee instead of one per
// path.
class Driver final : public SubFlowHook {
public:
    // `known` is the flow's digest when the caller has it, or nullptr.
    [[nodiscard]] expected<Plan, std::vector<Diagnostic>> run(const Flow &flow,
                                                              const Registry &registry,
                                                              SubFlowStack &stack,
                                                              const Digest *known = nullptr);

    [[nodiscard]] SubFlowCompile compile_sub_flow(const Flow &callee, const Version &version,
                                                  const Registry &registry,
                                                  SubFlowStack &stack) override;

    void reached(std::string_view name) override { frames_.back().emplace(name); }

private:
    struct Memo {
        SubFlowCompile result;
        std::set<std::string, std::less<>> reached;
    };

    static bool off_stack(const std::set<std::string, std::less<>> &names,
                          const SubFlowStack &stack) {
        return std::none_of(stack.begin(), stack.end(),
                            [&](const std::string &name) { return names.contains(name); });
    }

    // The names compared with the stack by the compile in progress at each depth.
    std::vector<std::set<std::string, std::less<>>> frames_ =
        std::vector<std::set<std::string, std::less<>>>(1);
    std::map<std::pair<std::string, Version>, Memo> memo_;
};

SubFlowCompile Driver::compile_sub_flow(const Flow &callee, const Version &version,
                                        const Registry &registry, SubFlowStack &stack) {
    // The stack ends with the name the callee was bound under.
    auto key = std::make_pair(stack.empty() ? callee.name : stack.back(), version);
    if (const auto it = memo_.find(key);
        it != memo_.end() && off_stack(it->second.reached, stack)) {
        frames_.back().insert(it->second.reached.begin(), it->second.reached.end());
        return it->second.result;
    }
    frames_.emplace_back();
    auto compiled = run(callee, registry, stack);
    auto reached = std::move(frames_.back());
    frames_.pop_back();
    frames_.back().insert(reached.begin(), reached.end());

    SubFlowCompile result = compiled ? SubFlowCompile(std::make_shared<const CompiledFlow>(
                                           CompiledFlow{callee, std::move(*compiled)}))
                                     : SubFlowCompile(unexpected(std::move(compiled.error())));
    if (result || !has_cycle_error(result.error()))
        memo_.insert_or_assign(std::move(key), Memo{result, std::move(reached)});
    return result;
}

expected<Plan, std::vector<Diagnostic>> Driver::run(const Flow &flow, const Registry &registry,
                                                    SubFlowStack &stack, const Digest *known) {
    Diagnostics sink;

    // 2. Structure: every structural error becomes one E0101, and nothing else runs.
    if (const auto structural = validate_flow(flow); !structural.empty()) {
        std::vector<Diagnostic> errors;
        errors.reserve(structural.size());
        for (const auto &error : structural)
            errors.push_back(diagnostic_from_validation_error(error, flow));
        return unexpected(std::move(errors));
    }

    // 3. Resolution; its failure ends the compile.
    auto resolution = resolve_references(flow, registry);
    if (!resolution) {
        sink.extend(std::move(resolution.error()));
        return unexpected(std::move(sink.errors));
    }

    // 4. Sub-flows, compiled through this driver; a failure ends the compile.
    auto subs = check_sub_flows(flow, *resolution, registry, stack, *this);
    if (!subs) {
        sink.extend(std::move(subs.error()));
        return unexpected(std::move(sink.errors));
    }

    Plan plan;
    plan.resolution = std::move(*resolution);
    plan.subs = std::move(*subs);

    // From here on a pass that fails hands its diagnostics to the sink and an empty result to
    // the plan, and the next pass runs; the errors of all of them fail the compile together.
    //
    // 5. Grant inference: one set per node. Reports nothing.
    plan.inferred = infer_grants(flow, plan.resolution, registry, plan.subs);
    // 6. Attenuation -> `attenuation` (empty on failure: no escalations, no caps).
    if (auto attenuation = check_attenuation(flow, plan.inferred))
        plan.attenuation = std::move(*attenuation);
    else
        sink.extend(std::move(attenuation.error()));
    // 7. Parallel disjointness -> `disjointness` (empty on failure).
    if (auto disjointness = check_par_disjointness(flow, plan.inferred))
        plan.disjointness = std::move(*disjointness);
    else
        sink.extend(std::move(disjointness.error()));
    // 8. Authority envelopes -> `envelopes` (empty on failure).
    if (auto envelopes = compute_envelopes(flow, plan.inferred))
        plan.envelopes = std::move(*envelopes);
    else
        sink.extend(std::move(envelopes.error()));
    // 9. Reasoner pricing -> `pricing` and its warnings; on failure everything it found goes to
    //    the sink and `pricing` stays empty.
    if (auto pricing = check_pricing(flow, plan.resolution, registry)) {
        plan.pricing = std::move(pricing->result);
        sink.extend(std::move(pricing->warnings));
    } else {
        sink.extend(std::move(pricing.error()));
    }
    // 10. Isolation -> `isolation`. Cannot fail.
    plan.isolation = assign_isolation(flow, plan.resolution, registry);
    // 11. Interpreter-lock contention: warnings only.
    sink.extend(lint_gil_contention(flow, plan.resolution, registry));
    // 12. Worst-case cost -> `cost`, with an E0605 per unbounded reason in a budgeted flow.
    {
        auto cost = compute_cost(flow, plan.resolution, registry, plan.subs);
        plan.cost = std::move(cost.analysis);
        sink.extend(std::move(cost.diagnostics));
    }
    // 13. Budget check: E0606 errors only.
    sink.extend(check_budget(flow, plan.cost));
    // 14. Determinism -> `nondeterministic`, with an E0701 warning per unjournalled input.
    {
        auto [inputs, warnings] = find_nondeterminism(flow, plan.resolution, registry);
        plan.nondeterministic = std::move(inputs);
        sink.extend(std::move(warnings));
    }
    // 15. Conformance -> `conformance` (empty on failure).
    if (auto conformance =
            check_conformance(flow, plan.attenuation, plan.nondeterministic, plan.isolation))
        plan.conformance = std::move(*conformance);
    else
        sink.extend(std::move(conformance.error()));

    // 16. Any error fails the compile; the warnings are dropped with it.
    if (!sink.errors.empty())
        return unexpected(std::move(sink.errors));

    // 17. The plan.
    plan.flow = flow.name;
    plan.warnings = std::move(sink.warnings);
    if (known != nullptr) {
        plan.digest = *known;
        return plan;
    }
    auto digest = flow_digest(flow);
    if (!digest)
        throw FatalError("a validated flow encodes: " +
                         std::string(digest.error().kind == CanonicalError::Kind::Encode
                                         ? "Encode("
                                         : "Decode(") +
                         qm::quoted(digest.error().text) + ")");
    plan.digest = *digest;
    return plan;
}

} // namespace

expected<Plan, CompileError> compile(const Flow &flow, const Registry &registry) {
    SubFlowStack stack{flow.name};
    auto result = run_passes(flow, registry, stack);
    if (!result)
        return unexpected(CompileError{flow.name, std::move(result.error()), {}});
    return std::move(*result);
}

expected<std::shared_ptr<const CompiledFlow>, CompileError> compile_flow(Flow flow,
                                                                         const Registry &registry) {
    auto plan = compile(flow, registry);
    if (!plan)
        return unexpected(std::move(plan.error()));
    return std::make_shared<const CompiledFlow>(CompiledFlow{std::move(flow), std::move(*plan)});
}

expected<Plan, CompileError> compile(const Flow &flow, const Registry &registry,
                                     const Digest &digest) {
    SubFlowStack stack{flow.name};
    Driver driver;
    auto plan = driver.run(flow, registry, stack, &digest);
    if (!plan)
        return unexpected(CompileError{flow.name, std::move(plan.error()), {}});
    return std::move(*plan);
}

expected<std::shared_ptr<const CompiledFlow>, CompileError>
compile_flow(Flow flow, const Registry &registry, const Digest &digest) {
    auto plan = compile(flow, registry, digest);
    if (!plan)
        return unexpected(std::move(plan.error()));
    return std::make_shared<const CompiledFlow>(CompiledFlow{std::move(flow), std::move(*plan)});
}

expected<Plan, std::vector<Diagnostic>> run_passes(const Flow &flow, const Registry &registry,
                                                   SubFlowStack &stack) {
    Driver driver;
    return driver.run(flow, registry, stack);
}

expected<Plan, std::vector<Diagnostic>>
compile_sub_flow(const Flow &callee, const Registry &registry, SubFlowStack &stack) {
    return run_passes(callee, registry, stack);
}

Diagnostic diagnostic_from_validation_error(const ValidationError &error, const Flow &flow) {
    return Diagnostic::at(flow, error.node(), Severity::Error, DiagnosticCode::E0101,
                          error.message())
        .with_help("fix the flow's structure before compiling");
}

} // namespace qm
