// python/resume.h: going on with a run whose process is gone: what a store keeps of a run for
// that (its flow and manifests), and the private module functions under `quillmarsh.resume`.
#pragma once

#include "python/py.h"

#include <memory>
#include <string>

namespace qm {
struct CompiledFlow;
struct Registry;
struct StoredFlow;
} // namespace qm

namespace qm::py {

// What a store keeps of a run of `flow` (a `Flow` object), compiled as `compiled` against
// `registry`: the flow's saved bytes and the manifests of the tools it is bound to
// (`manifest_table`). Null with a Python error set. Needs the GIL.
std::shared_ptr<const StoredFlow> kept_flow(PyObject *flow, const CompiledFlow &compiled,
                                            const Registry &registry);
// The JSON object of the manifests of the tools the flow and its sub-flows are bound to, by
// name: each bound version's {"version", "grants", "pure", "journalled", "isolation",
// "gil_bound", "description", "input_schema"}, in a list.
std::string manifest_table(const CompiledFlow &compiled, const Registry &registry);

// `_ledger_flow(store, run)`: (flow bytes, manifests) kept for the run, or None.
// `_flow_manifests(flow, registry)`: the manifests the flow is bound to in `registry` (JSON).
// `_resume_run(run, flow, registry, input=None, *, strict, dispatcher, ledger)`: the run taken
// over and gone on with, as `run_blocking` runs a flow; `_start_resume(...)` the same, answering
// the started run as `_start_run` does.
extern PyMethodDef LEDGER_FLOW_DEF;
extern PyMethodDef FLOW_MANIFESTS_DEF;
extern PyMethodDef RESUME_RUN_DEF;
extern PyMethodDef START_RESUME_DEF;

} // namespace qm::py
