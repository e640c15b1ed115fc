// store/run_owner.cpp: this process as a run's owner, the liveness of an owner on this host, the
// status a reader gives a run, and the thread that renews the leases this process holds.
#include "store/run_owner.h"

#include "core/wait.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace qm {
namespace {

std::string read_first_line(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// What /proc/PID/stat says of a process: its state letter and its start in clock ticks after the
// boot. None when it cannot be read (no such process, or one hidden from this one).
struct ProcStat {
    char state = '?';
    std::uint64_t start = 0;
};
std::optional<ProcStat> proc_stat(const std::string &pid) {
    const std::string line = read_first_line(fmt::format("/proc/{}/stat", pid).c_str());
    // "PID (COMM) STATE PPID ...": the command may hold spaces and parentheses, so the fields are
    // counted after its last ')'; the state is field 3, the start time field 22.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcStat stat;
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 3)
            stat.state = field.empty() ? '?' : field[0];
        if (n == 22) {
            const auto [end, ec] =
                std::from_chars(field.data(), field.data() + field.size(), stat.start);
            if (ec != std::errc() || end != field.data() + field.size())
                return std::nullopt;
            return stat;
        }
    }
    return std::nullopt;
}

// "BOOT/NS": this boot's id and the inode of this process's pid namespace; empty when either
// cannot be read. Two processes whose pids can be compared share it.
std::string pid_space() {
    const std::string boot = read_first_line("/proc/sys/kernel/random/boot_id");
    char link[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    const std::string_view ns(link, n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto open = ns.find('['), close = ns.find(']');
    if (boot.empty() || open == std::string_view::npos || close == std::string_view::npos ||
        close <= open + 1)
        return {};
    return fmt::format("{}/{}", boot, ns.substr(open + 1, close - open - 1));
}

RunOwner read_this_process() {
    RunOwner owner;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        owner.host = host;
    owner.pid = ::getpid();
    const auto stat = proc_stat("self");
    const std::string space = pid_space();
    if (stat && !space.empty())
        owner.start = fmt::format("{}@{}", stat->start, space);
    return owner;
}

struct CachedOwner {
    pid_t pid;
    RunOwner owner;
};
// Replaced, never freed, when the pid changes (a child made by fork()): a reference handed out
// stays valid.
std::atomic<CachedOwner *> cached_owner{nullptr};

// The lease's seconds as QUILLMARSH_LEDGER_LEASE gives them.
expected<std::chrono::milliseconds, std::string> lease_of(const char *said) {
    if (!said || !*said)
        return LEDGER_LEASE;
    char *end = nullptr;
    errno = 0;
    const double seconds = std::strtod(said, &end);
    if (errno != 0 || *end != '\0' || !(seconds >= 0.3) || seconds > 86'400)
        return unexpected(fmt::format("QUILLMARSH_LEDGER_LEASE is `{}`; give the seconds a run's "
                                      "lease lasts (renewed every third of it), from 0.3 to 86400",
                                      said));
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// The leases this process holds, renewed by one thread of its own, which starts with the first
// lease held and ends when none is left.
class LeaseKeeper {
public:
    void hold(std::uint64_t id, std::weak_ptr<LedgerStore> store, std::string run, RunOwner owner,
              std::function<void()> lost = {}) {
        std::lock_guard lock(mutex_);
        held_.emplace(id,
                      Held{std::move(store), std::move(run), std::move(owner), std::move(lost)});
        if (running_)
            return;
        try {
            std::thread([this] { renew_while_held(); }).detach();
            running_ = true;
        } catch (const std::system_error &) {
            // No thread: the lease lapses and the run reads as abandoned, as a run whose
            // owner stopped renewing does.
        }
    }
    void let_go(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        held_.erase(id);
        if (held_.empty())
            wake_.notify_all();
    }
    std::mutex &mutex() { return mutex_; }

private:
    struct Held {
        std::weak_ptr<LedgerStore> store;
        std::string run;
        RunOwner owner;
        std::function<void()> lost; // none: not asked, or told already
    };

    void renew_while_held() {
        std::unique_lock lock(mutex_);
        // Rounds a third of the lease apart from start to start, so that a slow round (a store
        // busy past its busy timeout) does not put the next one off.
        auto next = std::chrono::steady_clock::now();
        while (true) {
            const auto lease = ledger_lease().value_or(LEDGER_LEASE);
            next = std::max(next + lease / 3, std::chrono::steady_clock::now());
            while (!held_.empty() && std::chrono::steady_clock::now() < next)
                wake_.wait_until(lock, next);
            if (held_.empty()) {
                running_ = false;
                return;
            }
            // One write a store and owner, for all the runs it holds.
            std::map<std::pair<LedgerStore *, std::int64_t>,
                     std::tuple<std::shared_ptr<LedgerStore>, RunOwner, std::vector<std::string>>>
                due;
            // The runs whose owner asked to be told when another process takes them over.
            std::vector<std::tuple<std::uint64_t, std::shared_ptr<LedgerStore>, Held>> watched;
            for (const auto &[id, held] : held_)
                if (auto store = held.store.lock()) {
                    if (held.lost)
                        watched.emplace_back(id, store, held);
                    auto &[kept, owner, runs] = due[{store.get(), held.owner.pid}];
                    kept = std::move(store);
                    owner = held.owner;
                    runs.push_back(held.run);
                }
            lock.unlock();
            for (auto &[key, group] : due) {
                auto &[store, owner, runs] = group;
                // A renewal that fails is tried again at the next round; one that keeps failing
                // lets the lease lapse, and the run reads as abandoned.
                (void)store->renew(runs, owner, lease);
            }
            due.clear(); // stores let go of off the lock
            std::vector<std::uint64_t> told;
            for (auto &[id, store, held] : watched) {
                auto rows = store->runs(held.run);
                if (rows && !rows->empty() && !rows->front().ended_ms &&
                    !(rows->front().owner == held.owner)) {
                    held.lost();
                    told.push_back(id);
                }
            }
            watched.clear();
            lock.lock();
            for (std::uint64_t id : told)
                if (auto found = held_.find(id); found != held_.end())
                    found->second.lost = nullptr;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, Held> held_;
    bool running_ = false;
};

// Never destroyed: its thread may renew while the process exits. A child made by fork() gets a
// keeper of its own, holding none of its parent's leases (it owns none of its parent's runs, and
// must not use the connections they were renewed through).
std::atomic<LeaseKeeper *> keeper{nullptr};

LeaseKeeper &lease_keeper() {
    static const bool ready = [] {
        keeper.store(new LeaseKeeper());
        ::pthread_atfork([] { keeper.load()->mutex().lock(); },
                         [] { keeper.load()->mutex().unlock(); },
                         [] { keeper.store(new LeaseKeeper()); });
        return true;
    }();
    (void)ready;
    return *keeper.load();
}

std::atomic<std::uint64_t> next_lease{1};

} // namespace

expected<std::chrono::milliseconds, std::string> ledger_lease() {
    return lease_of(std::getenv("QUILLMARSH_LEDGER_LEASE"));
}

const RunOwner &this_process_owner() {
    const pid_t pid = ::getpid();
    CachedOwner *cached = cached_owner.load(std::memory_order_acquire);
    if (cached && cached->pid == pid)
        return cached->owner;
    auto *fresh = new CachedOwner{pid, read_this_process()};
    cached_owner.store(fresh, std::memory_order_release);
    return fresh->owner;
}

OwnerState owner_state(const RunOwner &owner) {
    const RunOwner &here = this_process_owner();
    const auto at = owner.start.find('@');
    const auto here_at = here.start.find('@');
    if (owner.host != here.host || at == std::string::npos || here_at == std::string::npos ||
        std::string_view(owner.start).substr(at) != std::string_view(here.start).substr(here_at) ||
        owner.pid <= 0 || owner.pid > std::numeric_limits<pid_t>::max())
        return OwnerState::Unknown;
    std::uint64_t ticks = 0;
    if (const auto [end, ec] = std::from_chars(owner.start.data(), owner.start.data() + at, ticks);
        ec != std::errc() || end != owner.start.data() + at)
        return OwnerState::Unknown;
    const auto stat = proc_stat(std::to_string(owner.pid));
    if (!stat) {
        // Gone, or hidden from this process (/proc mounted with hidepid): only the kernel's
        // answer that no such process exists says it is gone.
        if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH)
            return OwnerState::Gone;
        return OwnerState::Unknown;
    }
    if (stat->state == 'Z' || stat->state == 'X')
        return OwnerState::Gone;
    return stat->start == ticks ? OwnerState::Alive : OwnerState::Gone;
}

std::string_view run_status_text(RunStatus status) {
    switch (status) {
    case RunStatus::Finished:
        return "finished";
    case RunStatus::Unfinished:
        return "unfinished";
    case RunStatus::Abandoned:
        return "abandoned";
    case RunStatus::Waiting:
        return "waiting";
    }
    return "unfinished";
}

RunStatus run_status(const StoredRun &run) {
    if (run.ended_ms)
        return RunStatus::Finished;
    if (run.lease_ms == 0 && run.failure_class == PARKED_CLASS)
        return RunStatus::Waiting;
    if (run.lease_ms <= run.clock_ms)
        return RunStatus::Abandoned;
    if (owner_state(run.owner) == OwnerState::Gone)
        return RunStatus::Abandoned;
    return RunStatus::Unfinished;
}

LeaseHold::LeaseHold(std::shared_ptr<LedgerStore> store, std::string run, RunOwner owner)
    : id_(next_lease.fetch_add(1)) {
    lease_keeper().hold(id_, store, std::move(run), std::move(owner));
}

LeaseHold::LeaseHold(std::shared_ptr<LedgerStore> store, std::string run, RunOwner owner,
                     std::function<void()> lost)
    : id_(next_lease.fetch_add(1)) {
    lease_keeper().hold(id_, store, std::move(run), std::move(owner), std::move(lost));
}

LeaseHold::~LeaseHold() {
    lease_keeper().let_go(id_);
}

} // namespace qm
