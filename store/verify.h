// store/verify.h: the rules a stored run's entries are chained by, and the verifier that checks
// them; the whole proof of what a reader of a store is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cbor.h"
#include "core/digest.h"
#include "core/signing.h"
#include "store/ledger_store.h"

namespace qm {

// The head of a run's log before its first entry: BLAKE3 of the run's id ("run:{ulid}").
Digest log_seed(std::string_view run);
// The head after `entry`, whose log head before it is `before`: BLAKE3 of the canonical CBOR
// array [before, pos, kind, seq or null, node, detail, digest]. It covers every column of the
// entry's row, so a head binds each entry before it, its place and what its row says of it.
Digest log_link(const Digest &before, const StoredEntry &entry);

// The fields of a run's row its end record binds, by the names readers give them: "flow",
// "flow_digest", "input", "nodes", "signer", "key_id", "started_ms", "ended_ms", "outcome",
// "class", "failure", "spent" and "output".
std::span<const std::string_view> end_record_fields();
// The end record of `run` (its row as it ended) when the run wrote `records` records, the last
// of digest `head` (all zero for none): the map {"run", "records", "head", and each of
// end_record_fields: short texts and numbers as they are, "input", "nodes", "failure" and
// "output" as the BLAKE3 of their text (null when the row holds none)}; its place ("pos"), the
// log head before it ("prev") and its "signature" are added as it is kept.
cbor::Value end_record_body(const StoredRun &run, std::uint64_t records, const Digest &head);
// The canonical bytes of a map, as every entry is kept; the error of a tree that cannot encode.
[[nodiscard]] expected<cbor::Bytes, std::string> canonical_cbor(cbor::Value value);

// What the verifier found for one run.
struct RunVerdict {
    std::string run;
    std::string flow;
    std::uint64_t records = 0;
    std::uint64_t settlements = 0;
    std::uint64_t notes = 0;
    std::uint64_t proposals = 0;
    std::uint64_t signed_evidence = 0; // evidence signatures checked
    bool finished = false;             // it holds an end record
    std::optional<std::string> outcome;
    std::optional<std::string> fault; // the first of `faults`; none: verified
    std::vector<std::string> faults;  // every fault found, each naming its place
    // The fields of the run's row no end record proves (all of them for a run without one),
    // by end_record_fields' names, and the places of the entries a fault names or may be
    // about (every entry a broken log head covers since the last one that held), in order.
    std::vector<std::string> unproved;
    std::vector<std::uint64_t> faulty_entries;
};

// Checks a stored run against the rules at the head of verify.cpp, `key` (when given) being
// the key its signer must be. Every fault found is kept, each naming the entry or the field.
RunVerdict verify_stored_run(const StoredRun &run, const std::vector<StoredEntry> &entries,
                             const std::vector<StoredCondensate> &condensates,
                             const std::optional<PublicKey> &key);

} // namespace qm
