// store/run_owner.h: who runs a run: this process as a run's owner, whether an owner on this host
// is alive, and the lease a running run's owner keeps renewing in its store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "store/ledger_store.h"

namespace qm {

// How long a lease runs when QUILLMARSH_LEDGER_LEASE does not say; it is renewed every third of
// it.
inline constexpr std::chrono::milliseconds LEDGER_LEASE{15'000};
// The lease: QUILLMARSH_LEDGER_LEASE seconds when set (from 0.3 to 86400), else LEDGER_LEASE.
[[nodiscard]] expected<std::chrono::milliseconds, std::string> ledger_lease();

// This process as the owner of the runs it begins; read again in a child made by fork().
const RunOwner &this_process_owner();

// What this host can tell of an owner: its process runs; it is gone (no such pid, a zombie, or a
// pid the kernel gave to a process started at another time); or nothing, for an owner on another
// host, boot or pid namespace, or a process this one may not look at.
enum class OwnerState : std::uint8_t { Alive, Gone, Unknown };
OwnerState owner_state(const RunOwner &owner);

// A run's lease held by this process: renewed in its store every third of the lease until the
// object is destroyed. One thread of the process renews every lease it holds; a child made by
// fork() holds none of its parent's.
class LeaseHold {
public:
    LeaseHold(std::shared_ptr<LedgerStore> store, std::string run, RunOwner owner);
    // The same, `lost` called once (on the renewing thread) when a round of renewals finds the
    // unfinished run's row naming another owner: another process took the run over.
    LeaseHold(std::shared_ptr<LedgerStore> store, std::string run, RunOwner owner,
              std::function<void()> lost);
    ~LeaseHold();
    LeaseHold(const LeaseHold &) = delete;
    LeaseHold &operator=(const LeaseHold &) = delete;

private:
    std::uint64_t id_;
};

} // namespace qm
