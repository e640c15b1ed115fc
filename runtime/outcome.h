// runtime/outcome.h: what a node's outputs are compared by (their outcome digest), and the
// combinator notes a kind decides before the executor writes them.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/cbor.h"
#include "core/condensate.h"
#include "core/digest.h"
#include "core/evidence.h"
#include "core/result.h"
#include "ir/node.h"
#include "runtime/ledger.h"

namespace qm {

// The digest by which two lists of outputs are told apart: BLAKE3 of the canonical CBOR array
// holding, per condensate in list order, [schema {"name", "version"}, payload {"stored": bytes}
// or {"inline": value}]. `raw`, `cap`, `lossy` and `slicer` take no part, so two lists that
// differ only there agree; order matters.
//
// A list that cannot be encoded has no digest: the error says why. Callers must not stand a
// fixed digest in for it, since every unencodable list would then agree with every other.
[[nodiscard]] expected<Digest, CanonicalError> outcomes_digest(std::span<const Condensate> outputs);

// A combinator note as a kind decides it: the event, its evidence and its sentence. The
// executor adds the run, the node and the owning scope when it writes it.
struct NoteDraft {
    NoteEvent event;
    std::optional<Evidence> evidence;
    std::string detail;
    bool operator==(const NoteDraft &) const = default;

    [[nodiscard]] Note to_note(RunId run, NodeId node, StepId owner) &&;
};
// The draft's debug form: NoteDraft { event: ..., evidence: ..., detail: "..." }.
std::string debug(const NoteDraft &draft);

} // namespace qm
