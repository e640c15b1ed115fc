// store/ledger_store.h: durable ledger stores: what a store keeps of a run, the interface of
// the SQLite and PostgreSQL stores, and the sink that writes a run's ledger through one (the
// verifier of what a store holds is store/verify.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cbor.h"
#include "core/condensate.h"
#include "core/digest.h"
#include "core/proposal.h"
#include "core/result.h"
#include "core/signing.h"
#include "runtime/ledger.h"

namespace qm {

struct RunSelect; // store/run_list.h

// The version of the schema the stores write and read; a store holding another is refused.
inline constexpr std::int64_t LEDGER_SCHEMA_VERSION = 2;

// The process that runs a run: its host's name, its process id, and its start as `TICKS@BOOT/NS`
// (its start time in clock ticks after the boot, from /proc/self/stat; the boot's id; the
// inode of its pid namespace), which tells a pid the kernel gave again to another process apart
// from it. `start` is empty where it could not be read.
struct RunOwner {
    std::string host;
    std::int64_t pid = 0;
    std::string start;
    bool operator==(const RunOwner &) const = default;
};

// What a store keeps of a run for another process to go on with it: the flow's saved bytes
// and a JSON object of the manifests of the tools the flow is bound to (see `resume`).
struct StoredFlow {
    cbor::Bytes flow;
    std::string manifests;
};

// One run as a store keeps it. The fields after `started_ms` up to `output` stay empty until the
// run ends; a run whose `ended_ms` is empty is unfinished or abandoned (run_status).
struct StoredRun {
    std::string run;         // "run:{ulid}"
    std::string flow;        // the flow's name
    std::string flow_digest; // the compiled flow's digest, 64 hex digits
    std::optional<std::string> input;
    std::string nodes;  // JSON: [{"node", "kind", "tools"}] for every node of the flow
    std::string signer; // the public key evidence is signed with, 64 hex digits; "" for none
    std::string key_id; // the signer's key id
    std::int64_t started_ms = 0; // milliseconds since the Unix epoch
    std::optional<std::int64_t> ended_ms;
    std::optional<std::string> outcome; // "succeeded" or "failed"
    std::optional<std::string> failure_class;
    std::optional<std::string> failure;
    std::optional<std::string> spent;  // JSON object: {"tokens", "usd", "wall", "calls"}
    std::optional<std::string> output; // JSON list of the texts the root handed on
    RunOwner owner;                    // the process that began it
    // Until when the owner holds the run, in milliseconds since the Unix epoch by the store's
    // clock: renewed while the run goes on, set to the store's time of its end when it ends.
    std::int64_t lease_ms = 0;
    // The store's clock when the row was read, which the lease is judged against; not stored.
    std::int64_t clock_ms = 0;
    // Written with the run's start when given (begin_run), so that another process may go on
    // with the run once its owner is gone; never read back with the row (LedgerStore::flow_of).
    std::shared_ptr<const StoredFlow> flow_kept;
};

// The failure class a parked run's row carries while it waits for a person's decision.
inline constexpr std::string_view PARKED_CLASS = "awaiting_approval";

// What a reader makes of a run: its end is written; it goes on (its owner is alive, or, on
// another host, its lease runs); its owner is gone (a dead process on this host, or a lease
// that lapsed); it is parked at a gate until a person decides (its owner let it go).
enum class RunStatus : std::uint8_t { Finished, Unfinished, Abandoned, Waiting };
// "finished", "unfinished", "abandoned", "waiting".
std::string_view run_status_text(RunStatus status);
// The status of a run as read from its store (every reader asks this one function): finished
// when its end is written; waiting when its owner parked it (its row's class PARKED_CLASS, its
// lease given up as 0); abandoned when its lease lapsed by the store's clock, or when its
// owner ran on this host (same host name, boot and pid namespace) and its process is gone (no
// such pid, a zombie, or a pid started at another time); unfinished otherwise.
RunStatus run_status(const StoredRun &run);

// A gate's request kept in a run's store while the run waits for a person, and the decision
// written for it once. The approvers are the policy's own when the run parked: the keys a
// decision must be signed with.
struct ParkedApproval {
    std::string run;     // "run:{ulid}"
    std::string request; // the request's digest (what an approver signs), 64 hex digits
    std::uint32_t node = 0;
    std::string policy;  // the policy's name
    std::string version; // its registered version
    // JSON: {"escalation": [atoms], "inputs": [hex digests], "texts": [the input texts]}
    std::string detail;
    std::string approvers;                  // JSON: {identity: public key as 64 hex digits}
    std::optional<std::int64_t> timeout_ms; // the gate's time, none when it has no bound
    std::int64_t requested_ms = 0;          // the store's clock when the request was first kept
    std::optional<std::string> identity;    // who decided
    std::optional<bool> approved;           // the decision
    std::optional<std::string> reason;      // in the person's words
    std::optional<std::string> signature;   // their signature over `request`, 128 hex digits
    std::optional<std::int64_t> decided_ms; // the store's clock at the decision
    std::int64_t clock_ms = 0;              // the store's clock when the row was read; not stored
};

// What one stored entry is. A proposal is what a step's reasoner chose: its calls and their
// arguments, or its answer; the end record, a run's last entry, how the run ended; a resume,
// that another process took the run over, and the key it signs what follows with.
enum class EntryKind : std::uint8_t { Record, Settlement, Note, Proposal, End, Resume };
// "record", "settlement", "note", "proposal", "end", "resume".
std::string_view entry_kind_text(EntryKind kind);
std::optional<EntryKind> entry_kind_of(std::string_view text);

// One entry as stored: its place among all the run's entries (`pos`, from 0), for a record its
// chain number, its canonical CBOR bytes (a record's exactly as chained; every other entry's
// bytes hold its place and the run's log head before it, see store/verify.h), their digest, and
// a JSON object of what a record's bytes do not carry (its state move), which the log covers.
struct StoredEntry {
    std::uint64_t pos = 0;
    EntryKind kind = EntryKind::Record;
    std::optional<std::uint64_t> seq;
    std::uint32_t node = 0;
    std::string detail;
    cbor::Bytes bytes;
    cbor::Bytes digest; // 32 bytes
};

// A condensate the run made: its record's digest (the digest evidence binds), the record's
// canonical bytes, and the full output text it was made from (whose digest the record holds).
struct StoredCondensate {
    cbor::Bytes digest;
    cbor::Bytes record;
    std::string text;
};

// What ends a store's waits for one run early: the run's cancellation, and the end of the run's
// time budget. A store that honours them gives up a wait once the deadline has passed, and
// shortly after the run is cancelled (it gives what is in flight a moment to finish), failing
// the operation with its reason.
struct StoreBounds {
    std::function<bool()> cancelled; // safe from any thread; none: never cancelled
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// A durable store of runs. One object is one connection; its operations are serialised on it
// and safe from any thread. Several objects, in one process or several, may share a store.
class LedgerStore {
public:
    virtual ~LedgerStore() = default;
    // Where the store is, for messages (a path, or a URL without its password).
    virtual std::string where() const = 0;
    [[nodiscard]] virtual expected<void, std::string> begin_run(const StoredRun &run) = 0;
    // Each returns once what it was given is durable (or held back, see `hold_until_commit`).
    [[nodiscard]] virtual expected<void, std::string> append(const std::string &run,
                                                             StoredEntry entry) = 0;
    [[nodiscard]] virtual expected<void, std::string>
    keep_condensate(const std::string &run, const StoredCondensate &condensate) = 0;
    // Returns once every entry and output kept for the run is in the store's own tables, or
    // with the reason one could not be put there (each was durable when it was kept; a store
    // that keeps some apart before moving them in may have failed to move them since).
    [[nodiscard]] virtual expected<void, std::string> flush(const std::string &run) {
        (void)run;
        return {};
    }
    // Writes the ended run's `ended_ms` and the fields after it, with whatever of the run is not
    // yet in the store's own tables.
    [[nodiscard]] virtual expected<void, std::string> end_run(const StoredRun &run) = 0;
    // Keeps the run's end record `end` (its last entry) and writes its row's end as `end_run`
    // does, both or neither: a run whose end could not be written reads as unfinished, never
    // as ended with another outcome than its row's. This default appends, then ends.
    [[nodiscard]] virtual expected<void, std::string> end_run_with(const StoredRun &run,
                                                                   StoredEntry end) {
        if (auto kept = append(run.run, std::move(end)); !kept)
            return kept;
        return end_run(run);
    }
    // Renews the leases of `runs` for `lease` from the store's clock, each only while it is
    // unfinished and `owner` still holds it, in one write.
    [[nodiscard]] virtual expected<void, std::string> renew(std::span<const std::string> runs,
                                                            const RunOwner &owner,
                                                            std::chrono::milliseconds lease) = 0;

    // For an object opened for one run: bounds the waits of its operations (a store that never
    // waits on another host ignores it).
    virtual void bound(StoreBounds bounds) { (void)bounds; }
    // Lets the store hold back what `run` writes from here on (its start included) until
    // `commit(run)` or the run's end, so that what the run writes between two of its effects
    // shares one transaction; whoever asks this calls `commit` before each effect of the run.
    // A store whose writes cost no transaction each ignores it, and each write stays durable
    // when it returns.
    virtual void hold_until_commit(const std::string &run) { (void)run; }
    // Makes what the store holds back of `run` durable, or fails saying why (what it held is
    // kept, and tried again with the next commit or the run's end).
    [[nodiscard]] virtual expected<void, std::string> commit(const std::string &run) {
        (void)run;
        return {};
    }

    // The runs, by start time; only `only` when given (none when the store does not hold it).
    [[nodiscard]] virtual expected<std::vector<StoredRun>, std::string>
    runs(const std::optional<std::string> &only) = 0;
    // The runs `select` selects, newest first, by the store's own query (store/run_list.h); none
    // for a store without one, whose whole list the reader then filters.
    [[nodiscard]] virtual std::optional<expected<std::vector<StoredRun>, std::string>>
    query_runs(const RunSelect &select) {
        (void)select;
        return std::nullopt;
    }
    // How many runs `select` selects, its limit, offset and cursor aside; none as above.
    [[nodiscard]] virtual std::optional<expected<std::uint64_t, std::string>>
    query_run_count(const RunSelect &select) {
        (void)select;
        return std::nullopt;
    }
    // The names of the flows of the store's runs, in order; none as above.
    [[nodiscard]] virtual std::optional<expected<std::vector<std::string>, std::string>>
    query_flows() {
        return std::nullopt;
    }
    // The run's entries by `pos`, as stored (gaps and all).
    [[nodiscard]] virtual expected<std::vector<StoredEntry>, std::string>
    entries(const std::string &run) = 0;
    [[nodiscard]] virtual expected<std::vector<StoredCondensate>, std::string>
    condensates(const std::string &run) = 0;

    // The flow kept for `run`; none when the run began without one kept (an older engine's).
    [[nodiscard]] virtual expected<std::optional<StoredFlow>, std::string>
    flow_of(const std::string &run) {
        (void)run;
        return std::optional<StoredFlow>();
    }
    // Makes `to` the owner of the unfinished run `seen`, its lease renewed for `lease` from the
    // store's clock, only while its row still names the owner and lease `seen` holds (a compare
    // and set, so that of two processes taking one run over one wins). True when it did, false
    // when the row had changed; every entry the run kept before is then in the store's tables,
    // and what the run writes next is kept as a running run's is.
    [[nodiscard]] virtual expected<bool, std::string>
    take_over(const StoredRun &seen, const RunOwner &to, std::chrono::milliseconds lease) {
        (void)seen;
        (void)to;
        (void)lease;
        return unexpected(std::string("this store cannot hand a run to another process"));
    }
    // Gates' requests waiting for a person. A store without them refuses, saying so.
    // Keeps `request` unless the store holds one for its run and digest already (its first
    // `requested_ms` stands), and returns the one the store holds, read back.
    [[nodiscard]] virtual expected<ParkedApproval, std::string>
    park_request(const ParkedApproval &request) {
        (void)request;
        return unexpected(std::string("this store keeps no approval requests"));
    }
    // The run's requests, by when they were made (none for a store that keeps none).
    [[nodiscard]] virtual expected<std::vector<ParkedApproval>, std::string>
    parked_requests(const std::string &run) {
        (void)run;
        return std::vector<ParkedApproval>{};
    }
    // Writes the decision (identity, approved, reason, signature) on the request `request` of
    // `run`, unless one is written already: false then, and nothing changes.
    [[nodiscard]] virtual expected<bool, std::string>
    decide_request(const ParkedApproval &decided) {
        (void)decided;
        return unexpected(std::string("this store keeps no approval requests"));
    }
    // Everything `run` kept made durable in the store's own tables, then its row parked: its
    // class PARKED_CLASS, its failure `why`, its lease given up (0), while it is unfinished and
    // `owner` holds it. Another process may take it from there.
    [[nodiscard]] virtual expected<void, std::string>
    park_run(const std::string &run, const RunOwner &owner, const std::string &why) {
        (void)run, (void)owner, (void)why;
        return unexpected(std::string("this store cannot park a run"));
    }
};

// Opens the store `where`: a `postgresql://` (or `postgres://`) URL, else the path of a SQLite
// database, made with its schema when `create` and it is missing. A store whose schema version
// is not LEDGER_SCHEMA_VERSION is refused, never rewritten.
[[nodiscard]] expected<std::shared_ptr<LedgerStore>, std::string>
open_ledger_store(const std::string &where, bool create);
// The same, its waits on another host (a PostgreSQL store's connection and schema check) bounded
// by `bounds`, which the store keeps for its operations until `bound` replaces them.
[[nodiscard]] expected<std::shared_ptr<LedgerStore>, std::string>
open_ledger_store(const std::string &where, bool create, const StoreBounds &bounds);
// Whether `where` names a PostgreSQL store.
bool is_postgres_url(std::string_view where);

// The sink that keeps a run's ledger in `store`, each entry durable before it is appended.
class StoreSink final : public LedgerSink {
public:
    StoreSink(std::shared_ptr<LedgerStore> store, std::string run);
    [[nodiscard]] expected<void, std::string> keep(const Record &record, cbor::Bytes bytes,
                                                   const Digest &digest) override;
    [[nodiscard]] expected<void, std::string> keep(const Settlement &settlement) override;
    [[nodiscard]] expected<void, std::string> keep(const Note &note) override;
    // Keeps a condensate the run made and the text it was made from.
    [[nodiscard]] expected<void, std::string> keep(const Condensate &condensate,
                                                   std::string_view text);
    // Keeps the proposal a reasoner made for `step` as a "proposal" entry whose bytes are the
    // canonical form of {"step": its id, "digest": the proposal's digest (what a checker's
    // evidence on the step is bound to), "masked": whether a secret was masked, "proposal": the
    // proposal record with every occurrence of each of `secrets` in its texts shown as "***"}.
    // A proposal the engine refused before any of its calls ran (`refused`, not empty: why)
    // holds that reason, masked alike, under "refused"; the proposal's own fields are as kept.
    [[nodiscard]] expected<void, std::string> keep(const StepId &step, std::uint32_t node,
                                                   const Proposal &proposal,
                                                   std::span<const std::string> secrets,
                                                   std::string_view refused = {});
    // Keeps the run's end record, its last entry, and writes the end of its row, both at once
    // (LedgerStore::end_run_with): `run` is the row as it ended; the record holds it, the
    // number of records kept and the digest of the last (see store/verify.h:
    // end_record_body), signed by `sign` when given (64 zero bytes when not). Call it once
    // every other entry is kept, in place of the store's `end_run`.
    using EndSigner = std::function<Signature(std::span<const std::uint8_t> payload)>;
    [[nodiscard]] expected<void, std::string> end(const StoredRun &run, const EndSigner &sign);
    // Keeps the "resume" entry of a run this process took over (after go_on_after): {"signer":
    // the public key, 64 hex digits, this process signs the run's evidence and end with from
    // here on ("" for none), "key_id", "owner": {"host", "pid", "start"}, "pos", "prev",
    // "signature": by that key over the rest}.
    [[nodiscard]] expected<void, std::string> resumed(const std::string &signer,
                                                      const std::string &key_id,
                                                      const RunOwner &owner, const EndSigner &sign);
    // Goes on with a run whose entries `kept` the store holds already (a run taken over from a
    // process that is gone): what is kept next is numbered after them, and the log head and the
    // record chain go on from theirs. The run is run again from its start, so the settlements
    // and notes of what it had done are made again: each that `kept` holds is left out (as
    // many times as it holds it). Before anything is kept.
    void go_on_after(const std::vector<StoredEntry> &kept);
    LedgerStore &store() const { return *store_; }
    const std::string &run() const { return run_; }

private:
    // Appends a record: its bytes and digest as chained.
    [[nodiscard]] expected<void, std::string> put(EntryKind kind, std::optional<std::uint64_t> seq,
                                                  std::uint32_t node, std::string detail,
                                                  cbor::Bytes bytes,
                                                  std::optional<Digest> digest = std::nullopt);
    // Appends any other entry: `body` is its map, to which its place ("pos") and the log head
    // before it ("prev") are added as it is numbered.
    [[nodiscard]] expected<void, std::string> put_chained(EntryKind kind, std::uint32_t node,
                                                          std::string detail, cbor::Value body);
    // Under `order_`: that entry, numbered next; `finish`, when given, completes its map once
    // its place and log head are in (the end record's signature).
    [[nodiscard]] expected<StoredEntry, std::string>
    chained(EntryKind kind, std::uint32_t node, std::string detail, cbor::Value body,
            const std::function<void(cbor::Value &)> &finish = {});
    // Under `order_`: keeps a numbered entry, and goes on from it.
    [[nodiscard]] expected<void, std::string> store_entry(StoredEntry entry);
    std::shared_ptr<LedgerStore> store_;
    std::string run_;
    std::mutex order_; // numbers the entries in the order they are kept, and guards the below
    std::uint64_t next_pos_ = 0;
    Digest head_;               // the log head after the last entry kept
    std::uint64_t records_ = 0; // the records kept
    Digest last_record_;        // the digest of the last, all zero before the first
    // What a run taken over kept before and makes again (go_on_after): the owners of its
    // settlements, and its notes' details, each with the number of times it was kept.
    std::map<std::string, std::uint32_t> settled_before_;
    std::map<std::string, std::uint32_t> noted_before_;
};

// The JSON form of an allowance: {"tokens", "usd", "wall", "calls"}, each only when held.
std::string allowance_json(const Allowance &allowance);
// A settlement as a store keeps it: its detail, the JSON object {"owner", "reserved", "actual",
// "returned"} (keys in name order, as the JSON library writes them), and its canonical CBOR
// bytes, the same object with text keys.
std::string settlement_detail(const Settlement &settlement);
cbor::Bytes settlement_bytes(const Settlement &settlement);
// The settlement's entry as kept: the same map with its place ("pos") and the run's log head
// before it ("prev"), in canonical form, written directly.
cbor::Bytes settlement_entry_bytes(const Settlement &settlement, std::uint64_t pos,
                                   const Digest &prev);

// A public key as 64 lower-case hex digits, and back (none for anything else).
std::string public_key_hex(const PublicKey &key);
std::optional<PublicKey> public_key_of_hex(std::string_view hex);

} // namespace qm
