// compile/lib.h: the compile driver: a flow and a registry in, a `Plan` or a `CompileError` out,
// through validation and the passes in their fixed order.
#pragma once

#include <memory>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "compile/registry.h"
#include "compile/subflow.h"
#include "core/result.h"

namespace qm {

struct ValidationError;

// Compiles `flow` against `registry`. Reads no clock, file or environment and changes neither
// argument: the same flow and registry always give an equal Plan, or equal diagnostics in the
// same order. A failed compile carries its errors only.
[[nodiscard]] expected<Plan, CompileError> compile(const Flow &flow, const Registry &registry);

// `compile` for a flow whose digest the caller already holds (`flow_digest` of this very flow,
// taken since it last changed): the plan takes that digest instead of encoding the flow again.
[[nodiscard]] expected<Plan, CompileError> compile(const Flow &flow, const Registry &registry,
                                                   const Digest &digest);

// `compile`, keeping the flow with its plan: the form a run holds.
[[nodiscard]] expected<std::shared_ptr<const CompiledFlow>, CompileError>
compile_flow(Flow flow, const Registry &registry);

// `compile_flow` for a flow whose digest the caller already holds (`flow_digest` of this very
// flow, taken since it last changed): the plan takes that digest instead of encoding the flow
// a second time. Everything else is `compile_flow`'s.
[[nodiscard]] expected<std::shared_ptr<const CompiledFlow>, CompileError>
compile_flow(Flow flow, const Registry &registry, const Digest &digest);

// The driver proper, with the sub-flow stack (which it hands back unchanged): validation, then
// resolution and the sub-flow pass, whose failures end the compile; then every later pass, whose
// findings only collect; then the Plan, or the errors collected.
[[nodiscard]] expected<Plan, std::vector<Diagnostic>>
run_passes(const Flow &flow, const Registry &registry, SubFlowStack &stack);

// The recursion hook's operation: compiles a callee with the caller's stack (the same as
// run_passes).
[[nodiscard]] expected<Plan, std::vector<Diagnostic>>
compile_sub_flow(const Flow &callee, const Registry &registry, SubFlowStack &stack);

// The E0101 diagnostic of one structural error, about the node the error concerns, with the
// help "fix the flow's structure before compiling".
Diagnostic diagnostic_from_validation_error(const ValidationError &error, const Flow &flow);

} // namespace qm
