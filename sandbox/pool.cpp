// sandbox/pool.cpp: the pool's two roads, its workers' lifecycle, line I/O with deadlines and
// the draining of children's standard error.
#include "sandbox/pool.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/mask.h"
#include "core/spin.h"
#include "core/text.h"
#include "sandbox/egress.h"
#include "sandbox/environment.h"
#include "sandbox/landlock.h"
#include "sandbox/proc.h"
#include "sandbox/protocol.h"
#include "sandbox/tool_output.h"

namespace qm::sandbox {

namespace asio = boost::asio;
using asio::awaitable;
using asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

StepId pool_worker_identity() {
    return StepId(Digest::of(std::string_view("quillmarsh.pool.worker")));
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long a read waits for a line on the calling thread before it waits on the reactor.
constexpr std::chrono::microseconds QUICK_READ{200};
// The most a drain takes from its pipe once the child is reaped: the largest pipe buffer a child
// may ask for (/proc/sys/fs/pipe-max-size by default), so everything the child wrote.
constexpr std::size_t REST_LIMIT = 1 << 20;
// How many children the process may keep alive for each place under the bound on children that
// serve a call at once: the rest are idle workers, held stopped.
constexpr std::uint32_t KEPT_PER_PLACE = 2;
// How many tools the pool remembers the calls of.
constexpr std::size_t HISTORY = 32;
// How long a worker may take to stop after its call before it is retired instead. It normally
// stops within microseconds: it is waiting for its next line.
constexpr std::chrono::milliseconds STOP_GRACE{1000};

// `text` with every served secret and each of `values` masked (core/mask.h).
std::string mask_secrets(std::string_view text, const std::vector<std::string> &values) {
    return qm::mask_secrets(text, values);
}

// A child's answer line with every served secret and each of `values` masked in the texts it
// holds: decoded, masked and encoded again, so that no mask cuts into an escape. A line that
// holds no secret is returned unchanged, byte for byte; one that is not JSON is masked as text
// (its reader then refuses it).
std::string masked_answer(const std::string &line, const std::vector<std::string> &values) {
    nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_discarded())
        return mask_secrets(line, values);
    bool masked = false;
    const auto walk = [&](auto &self, nlohmann::json &value) -> void {
        if (value.is_string()) {
            std::string text = mask_secrets(value.get_ref<const std::string &>(), values);
            if (text != value.get_ref<const std::string &>()) {
                value = std::move(text);
                masked = true;
            }
        } else if (value.is_array()) {
            for (auto &item : value)
                self(self, item);
        } else if (value.is_object()) {
            nlohmann::json keyed = nlohmann::json::object();
            for (auto &[key, item] : value.items()) {
                self(self, item);
                std::string name = mask_secrets(key, values);
                masked = masked || name != key;
                keyed[name] = std::move(item);
            }
            value = std::move(keyed);
        }
    };
    walk(walk, answer);
    return masked ? answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : line;
}

// The error with every served secret in its texts shown as "***".
TierError masked_error(TierError error, const std::vector<std::string> &values) {
    if (const auto *failed = error.get<TierError::Failed>())
        return TierError::Failed{failed->tier, mask_secrets(failed->what, values),
                                 mask_secrets(failed->detail, values)};
    if (const auto *refused = error.get<TierError::Refused>())
        return TierError::Refused{refused->tier, mask_secrets(refused->what, values),
                                  mask_secrets(refused->detail, values)};
    if (const auto *start = error.get<TierError::StartFailed>())
        return TierError::StartFailed{mask_secrets(start->what, values),
                                      mask_secrets(start->detail, values)};
    return error;
}

// A child's captured standard error, appended to by its drain task.
struct Captured {
    std::mutex lock;
    std::string text;
    std::atomic<bool> done = false;
    // One-shot children: the drain runs on the call's strand and wakes the call when it ends.
    std::optional<asio::steady_timer> finished;
    // The drain's strand and pipe, set before the drain starts; `end_drain` reaches it there.
    asio::any_io_executor strand;
    std::weak_ptr<stream_descriptor> pipe;
    bool ending = false; // only touched on the drain's strand
    // Where each line is shown as well, when the pool shows children's lines (under `lock`:
    // a worker kept between runs shows each run's lines where that run shows them).
    std::shared_ptr<ToolOutput::Stream> shown;
    const ToolOutput *shown_on = nullptr;
    // The secrets served to the child's calls, shown as "***" wherever its lines go: the
    // process's served secrets and these (under lock).
    std::vector<std::string> masks;
    // The lines go through one stream masker, so that a value spanning lines (a PEM key) is
    // masked whole: what may begin a value is held until the next line settles it, and a line
    // is shown once all of it is settled (`settled` holds what is, short of its line feed).
    std::shared_ptr<const SecretMask> served;  // the served set `mask_of` was made from
    std::shared_ptr<const SecretMask> mask_of; // `served` and `masks`
    std::optional<SecretStream> masking;       // under lock
    std::string settled;                       // under lock

    void mask(const std::vector<std::string> &values) {
        std::lock_guard guard(lock);
        for (const auto &value : values)
            if (std::find(masks.begin(), masks.end(), value) == masks.end()) {
                masks.push_back(value);
                mask_of.reset();
            }
    }

    std::string output() {
        std::lock_guard guard(lock);
        return std::string(trim_white_space(text));
    }
    std::shared_ptr<ToolOutput::Stream> stream() {
        std::lock_guard guard(lock);
        return shown;
    }
    // The lines from now on are shown in `output` (nowhere when it is null), as `tool`'s.
    void show_in(const std::shared_ptr<ToolOutput> &output, const std::string &tool) {
        std::shared_ptr<ToolOutput::Stream> ended;
        {
            std::lock_guard guard(lock);
            if (shown_on == output.get())
                return;
            ended = std::move(shown);
            shown = output ? output->open(tool) : nullptr;
            shown_on = output.get();
        }
        if (ended)
            ended->end();
    }
    // A line as the child wrote it (its line feed included, unless it was cut at `cut` or is
    // the last one); shown and kept masked, once settled.
    void append(std::string_view line, bool cut = false) {
        std::vector<std::string> lines;
        {
            std::lock_guard guard(lock);
            auto now = served_secrets();
            if (!mask_of || now != served) {
                auto grown = std::make_shared<SecretMask>(*now);
                for (const auto &value : masks)
                    grown->add(value);
                served = std::move(now);
                mask_of = std::move(grown);
            }
            if (!masking)
                masking.emplace(mask_of);
            else
                masking->reset(mask_of);
            settled += masking->feed(line);
            if (cut || line.empty() || line.back() != '\n')
                settled += masking->finish(cut); // a line's end that no line feed follows
            lines =
                settled_lines(!masking->holding() && (cut || line.empty() || line.back() != '\n'));
        }
        for (const std::string &each : lines)
            show(each);
    }
    // What is still held is shown (the call or the stream is over).
    void flush() {
        std::vector<std::string> lines;
        {
            std::lock_guard guard(lock);
            if (masking)
                settled += masking->finish();
            lines = settled_lines(true);
        }
        for (const std::string &each : lines)
            show(each);
    }
    // The worker said its call is over (CALL_END_MARK).
    void call_ended() {
        flush();
        if (auto to = stream())
            to->end_call();
    }

private:
    // The whole lines of `settled`, taken out (each with its line feed); with `all`, the rest
    // too. Under lock.
    std::vector<std::string> settled_lines(bool all) {
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t end; (end = settled.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(settled.substr(from, end + 1 - from));
        settled.erase(0, from);
        if (all && !settled.empty()) {
            lines.push_back(std::move(settled));
            settled.clear();
        }
        return lines;
    }
    void show(std::string_view line) {
        if (auto to = stream())
            to->line(line);
        std::lock_guard guard(lock);
        if (text.size() <= CAPTURE_LIMIT)
            text += lossy_utf8(line);
    }

public:
};

// The lines of a child's standard error as they go into its captured text: each decoded lossily
// and cut at STDERR_LINE_CAP bytes (the rest of a cut line is dropped up to its line feed).
class ErrorLines {
public:
    explicit ErrorLines(Captured &captured) : captured_(captured) {}
    void feed(const char *bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!cut_) {
                line_ += bytes[i];
            } else {
                // A cut line's last bytes, where a call's end mark is looked for.
                tail_ += bytes[i];
                if (tail_.size() > CALL_END_MARK.size() + 1)
                    tail_.erase(0, tail_.size() - CALL_END_MARK.size() - 1);
            }
            if (bytes[i] == '\n') {
                const std::string_view end = cut_ ? tail_ : line_;
                const bool call_ended = end.size() > CALL_END_MARK.size() &&
                                        end.substr(end.size() - CALL_END_MARK.size() - 1,
                                                   CALL_END_MARK.size()) == CALL_END_MARK;
                if (call_ended && !cut_)
                    line_.resize(line_.size() - CALL_END_MARK.size() - 1); // what stood before
                // A cut line was shown as it was cut; a call's last line without its own line
                // feed is shown now, under the call's tool.
                if (!cut_ && (!call_ended || !line_.empty()))
                    captured_.append(line_);
                if (call_ended)
                    captured_.call_ended();
                line_.clear();
                tail_.clear();
                cut_ = false;
            } else if (!cut_ && line_.size() >= STDERR_LINE_CAP) {
                captured_.append(line_, true);
                line_.clear();
                cut_ = true;
            }
        }
    }
    // The last line, without its line feed.
    void finish() {
        if (!line_.empty())
            captured_.append(line_);
        captured_.flush();
    }

private:
    Captured &captured_;
    std::string line_;
    std::string tail_; // a cut line's last bytes: at most the mark and a line feed
    bool cut_ = false; // the current line passed its cap: drop until its line feed
};

// Reads a child's standard error to its end, or until `end_drain` says the child is gone. Every
// line is kept until more than CAPTURE_LIMIT bytes are held; the rest is read and dropped, so
// the child never blocks on a full pipe.
awaitable<void> drain_output(std::shared_ptr<stream_descriptor> pipe,
                             std::shared_ptr<Captured> captured) {
    ErrorLines lines(*captured);
    char chunk[READ_CHUNK];
    while (true) {
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), use_tuple);
        lines.feed(chunk, n);
        if (captured->ending) {
            // The child is reaped, so all it wrote is in the pipe: take that without waiting
            // (a descendant still writing cannot keep this going) and stop.
            boost::system::error_code error;
            pipe->non_blocking(true, error);
            for (std::size_t taken = 0; !error && taken < REST_LIMIT;) {
                const std::size_t got = pipe->read_some(asio::buffer(chunk), error);
                lines.feed(chunk, got);
                taken += got;
            }
            break;
        }
        if (ec)
            break;
    }
    lines.finish();
    if (auto shown = captured->stream())
        shown->end();
    boost::system::error_code ignored;
    pipe->close(ignored);
    captured->done = true;
    if (captured->finished)
        captured->finished->cancel();
}

void spawn_drain(const asio::any_io_executor &strand, stream_descriptor pipe,
                 std::shared_ptr<Captured> captured) {
    auto shared = std::make_shared<stream_descriptor>(std::move(pipe));
    captured->strand = strand;
    captured->pipe = shared;
    asio::co_spawn(strand, drain_output(std::move(shared), std::move(captured)), asio::detached);
}

// Ends a drain once its child has been reaped, instead of leaving it to wait for the end of a
// stream that an escaped descendant may hold open for as long as it likes.
void end_drain(const std::shared_ptr<Captured> &captured) {
    if (!captured || captured->done || !captured->strand)
        return;
    asio::post(captured->strand, [captured] {
        captured->ending = true;
        if (auto pipe = captured->pipe.lock()) {
            boost::system::error_code ignored;
            pipe->cancel(ignored);
        }
    });
}

// Ends the drain of `captured` when it goes: declared before the child it drains, it outlives it.
struct DrainEnd {
    std::shared_ptr<Captured> captured;
    ~DrainEnd() { end_drain(captured); }
};

// The moment `d` from now; nullopt when it cannot be represented (no deadline).
std::optional<Clock::time_point> deadline_after(const Duration &d) {
    using namespace std::chrono;
    constexpr std::uint64_t MAX_SECS = 100ULL * 365 * 24 * 3600;
    if (d.secs > MAX_SECS)
        return std::nullopt;
    return Clock::now() + duration_cast<Clock::duration>(seconds(d.secs) + nanoseconds(d.nanos));
}

// Cancels the I/O of `target` when the deadline passes. The caller may be on a strand or on a
// run time of several threads, so the timer's handler can run beside the caller: the shared
// state's lock orders it against the guard's end, after which it touches nothing but its flag.
class DeadlineGuard {
public:
    DeadlineGuard(const asio::any_io_executor &executor, std::optional<Clock::time_point> at,
                  stream_descriptor &target)
        : state_(std::make_shared<State>()), timer_(executor) {
        state_->target = &target;
        if (!at)
            return;
        timer_.expires_at(*at);
        timer_.async_wait([state = state_](const boost::system::error_code &ec) {
            std::lock_guard guard(state->lock);
            if (ec || !state->target)
                return;
            state->fired = true;
            state->target->cancel();
        });
    }
    ~DeadlineGuard() {
        {
            std::lock_guard guard(state_->lock);
            state_->target = nullptr;
        }
        timer_.cancel();
    }
    bool fired() const {
        std::lock_guard guard(state_->lock);
        return state_->fired;
    }

private:
    struct State {
        std::mutex lock;
        stream_descriptor *target = nullptr;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

// Abandonment (the caller's cancellation) unwinds the call; a deadline does not.
[[noreturn]] void abandon(const boost::system::error_code &ec) {
    throw boost::system::system_error(ec);
}

// Waits on this thread, at most until `until`, for a line from `fd`: the line, the end of the
// output, or nothing (no line by then, or a read error, which the reactor's read then meets and
// reports itself). The descriptor has no operation of the reactor pending meanwhile.
std::optional<LineOutcome> read_line_now(int fd, LineBuffer &buffer, Clock::time_point until) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        timespec wait{0, static_cast<long>(left.count())};
        int ready = ::ppoll(&p, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char *into = buffer.prepare(READ_CHUNK);
        ssize_t n = ::read(fd, into, READ_CHUNK);
        buffer.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n == 0)
            return *buffer.take(true);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (auto line = buffer.take(false))
            return line;
    }
}

// Reads a line, giving up at `at` (never without it).
awaitable<LineOutcome> read_line(stream_descriptor &pipe, LineBuffer &buffer,
                                 std::optional<Clock::time_point> at) {
    if (auto ready = buffer.take(false))
        co_return std::move(*ready);
    // A worker mostly answers within a few dozen microseconds. For that long this thread waits
    // in poll(2), which the worker's write wakes directly; the reactor's wait would wake one
    // run time thread for the event and often another to go on, each wake-up on a loaded host
    // costing more than the answer itself. A later answer is awaited on the reactor.
    const Clock::time_point quick = Clock::now() + QUICK_READ;
    if (auto line = read_line_now(pipe.native_handle(), buffer, at ? std::min(*at, quick) : quick))
        co_return std::move(*line);
    auto executor = co_await asio::this_coro::executor;
    DeadlineGuard guard(executor, at, pipe);
    while (true) {
        char *into = buffer.prepare(READ_CHUNK);
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(into, READ_CHUNK), use_tuple);
        buffer.commit(n);
        if (guard.fired())
            co_return LineOutcome{LineOutcome::Kind::Deadline, {}};
        if (ec == asio::error::eof)
            co_return *buffer.take(true);
        if (ec == asio::error::operation_aborted)
            abandon(ec);
        if (ec)
            co_return LineOutcome{LineOutcome::Kind::Error, ec.message()};
        if (auto line = buffer.take(false))
            co_return std::move(*line);
    }
}

// write(2) with SIGPIPE held back from this thread: a child that closed its input gives EPIPE,
// never a signal that would end the host process.
ssize_t write_quietly(int fd, const char *data, std::size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::write(fd, data, size);
    int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

// Why a line was not written: its deadline passed, or the system's error (its text).
struct Unwritten {
    bool deadline = false;
    std::string error;
};

// Writes `text` and a line feed, giving up at `at` (never without it). The pipe is non-blocking
// (set once when the worker starts), so a full pipe waits on the run time, not on the thread,
// and a worker that stops reading is given up at the deadline as one that stops answering is.
// A worker held stopped (`stopped`) is resumed once the pipe holds the line, or before waiting
// for room in it: it wakes once, to read.
awaitable<std::optional<Unwritten>> send_line(stream_descriptor &pipe, std::string text,
                                              std::optional<Clock::time_point> at,
                                              const HeldWorker *stopped = nullptr) {
    text += '\n';
    std::size_t done = 0;
    std::optional<DeadlineGuard> guard; // set when the pipe is first found full
    const auto resume = [&stopped] {
        if (stopped)
            stopped->resume(); // if it is gone, the answer's read meets the end of its output
        stopped = nullptr;
    };
    while (done < text.size()) {
        ssize_t n = write_quietly(pipe.native_handle(), text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            co_return Unwritten{false, "write zero"};
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return Unwritten{false, std::error_code(errno, std::system_category()).message()};
        resume();
        if (!guard)
            guard.emplace(co_await asio::this_coro::executor, at, pipe);
        auto [ec] = co_await pipe.async_wait(stream_descriptor::wait_write, use_tuple);
        if (guard->fired())
            co_return Unwritten{true, {}};
        if (ec == asio::error::operation_aborted)
            abandon(ec);
        if (ec)
            co_return Unwritten{false, ec.message()};
    }
    resume();
    co_return std::nullopt;
}

// Waits until the process has exited or `at` passes; true when it exited.
awaitable<bool> wait_exit(const Process &process, Clock::time_point at) {
    if (process.exited())
        co_return true;
    int fd = ::dup(process.pidfd());
    if (fd < 0)
        co_return process.exited();
    auto executor = co_await asio::this_coro::executor;
    stream_descriptor pidfd(executor, fd);
    DeadlineGuard guard(executor, at, pidfd);
    auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted && !guard.fired())
        abandon(ec);
    co_return process.exited();
}

// Waits for a one-shot child's drain to reach the end of its stream, or until `at`.
awaitable<void> wait_drained(Captured &captured, Clock::time_point at) {
    if (captured.done || !captured.finished)
        co_return;
    captured.finished->expires_at(at);
    auto [ec] = co_await captured.finished->async_wait(use_tuple);
    (void)ec;
}

// Waits for a drain on another strand to reach the end of its stream, or until `at`.
awaitable<void> poll_drained(Captured &captured, Clock::time_point at) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    while (!captured.done && Clock::now() < at) {
        tick.expires_after(std::chrono::milliseconds(1));
        auto [ec] = co_await tick.async_wait(use_tuple);
        if (ec == asio::error::operation_aborted)
            abandon(ec);
    }
}

// The last line of `text` that holds more than white space, trimmed.
std::string_view last_line(std::string_view text) {
    text = trim_white_space(text);
    const auto end = text.rfind('\n');
    return end == std::string_view::npos ? text : trim_white_space(text.substr(end + 1));
}

// Revokes the authority when the call ends, however it ends.
struct RevokeOnExit {
    std::shared_ptr<HeldCapabilities> authority;
    ~RevokeOnExit() { authority->revoke_all(); }
};

} // namespace

struct WorkerPool::Worker {
    Permit place; // under the process's bound on children; given back last, once it is reaped
    std::unique_ptr<ConfinedChild> child;
    std::uint64_t run = 0; // the run whose call started it (RunTally::run), 0 for none
    ToolKey key;           // the only tool this worker serves
    LineBuffer output;
    std::shared_ptr<Captured> captured;
    std::uint64_t generation = 0;
    std::uint32_t served = 0;
    // Its process (the last of its chain), found after its first call and stopped while the
    // worker is idle.
    std::optional<HeldWorker> held;
    // Where its connections arrive, for a worker of a tool that may connect.
    std::shared_ptr<EgressEndpoint> egress;

    // The child is killed and reaped (if it was not yet), then its drain ended.
    ~Worker() {
        child.reset();
        end_drain(captured);
    }
};

namespace {

// How a worker stands between calls, looked at without waiting.
enum class Standing : std::uint8_t {
    Ready,  // running, nothing on its output
    Exited, // its process has exited, or cannot be looked at
    Spoke,  // running, but its output holds something no call asked for
};

Standing standing_of(WorkerPool::Worker &worker) {
    ConfinedChild &child = *worker.child;
    if (child.process.reaped())
        return Standing::Exited;
    pollfd looks[2] = {{child.process.pidfd(), POLLIN, 0},
                       {child.stdout_pipe->native_handle(), POLLIN, 0}};
    if (::poll(looks, 2, 0) < 0 || looks[0].revents != 0)
        return Standing::Exited;
    if ((looks[1].revents & POLLIN) != 0 || worker.output.size() != 0)
        return Standing::Spoke;
    return Standing::Ready;
}

// Which look a held worker gets: the whole of it once it is stopped after its call (the chain,
// nothing below it, no signal, nothing left in its scratch places), and before a call takes it
// again only whether it has run since, as a stopped process changes nothing but which signals
// wait for it.
enum class Look : std::uint8_t { AfterCall, BeforeReuse };

// Whether a worker held stopped is as a clean worker is left, with nothing on its output.
bool held_clean(WorkerPool::Worker &worker, Look look) {
    if (!worker.held || standing_of(worker) != Standing::Ready)
        return false;
    HeldWorker &held = *worker.held;
    return look == Look::AfterCall ? held.holds_only_itself() && held.left_nothing()
                                   : held.unchanged();
}

// How long a worker has after its answer to take the attestation line, answer it and stop:
// ATTESTATION_BOUND, or the call's deadline when that is shorter.
Duration attestation_bound(const PoolConfig &config) {
    const Duration own{static_cast<std::uint64_t>(ATTESTATION_BOUND.count()), 0};
    const Duration &call = config.call_deadline;
    return call.secs < own.secs || (call.secs == own.secs && call.nanos < own.nanos) ? call : own;
}

TierError unattested_error(const std::string &tool, const Duration &bound) {
    return TierError::Failed{
        IsolationTier::Subprocess, tool,
        fmt::format("its answer was not attested, so it is dropped: the worker serving it did "
                    "not answer the attestation and stop within {} of its answer, and was "
                    "retired (a tool that writes to the protocol stream itself, or blocks its "
                    "worker after answering, does this)",
                    duration_text(bound))};
}

TierError deadline_error(const PoolConfig &config) {
    return TierError::Failed{
        IsolationTier::Subprocess, "a pooled worker",
        fmt::format("stopped at its deadline of {}", duration_text(config.call_deadline))};
}

// The process's pools, for a call that must make room under the bound on children.
struct Pools {
    std::mutex lock;
    std::vector<std::weak_ptr<WorkerPool>> pools;
};

Pools &all_pools() {
    static Pools *pools = new Pools; // never destroyed: pools may end after static destruction
    return *pools;
}

std::uint32_t bound_from_environment() {
    if (const char *said = std::getenv("QUILLMARSH_MAX_CHILDREN")) {
        std::uint32_t n = 0;
        auto [end, error] = std::from_chars(said, said + std::strlen(said), n);
        if (error == std::errc() && *end == '\0' && n > 0)
            return n;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int online = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(online), 4);
}

// A semaphore of `count` permits for this process: one forked from it starts with all of them
// free (what the parent started stays the parent's).
struct ProcessPlaces {
    std::mutex lock;
    const Semaphore *places = nullptr; // never destroyed: permits may outlive it
    int owner = 0;
    const Semaphore &get(std::uint32_t count) {
        std::lock_guard guard(lock);
        if (!places || owner != ::getpid()) {
            places = new Semaphore(count);
            owner = ::getpid();
        }
        return *places;
    }
};

// The places under the bound on children alive, idle workers included.
const Semaphore &children_places() {
    static ProcessPlaces *places = new ProcessPlaces;
    return places->get(kept_children_bound());
}

// The places under the bound on children serving a call at once: held by each call for as long
// as it runs, pooled or one-shot.
const Semaphore &running_places() {
    static ProcessPlaces *places = new ProcessPlaces;
    return places->get(children_bound());
}

std::atomic<std::uint64_t> runs_counted{0};

} // namespace

std::uint32_t children_bound() {
    static const std::uint32_t bound = bound_from_environment();
    return bound;
}

std::uint32_t kept_children_bound() {
    return KEPT_PER_PLACE * children_bound();
}

RunTally::RunTally() : run_(runs_counted.fetch_add(1) + 1) {}

PoolStats RunTally::stats() const {
    std::lock_guard guard(lock_);
    return stats_;
}

std::uint64_t RunTally::reused() const {
    std::lock_guard guard(lock_);
    return reused_;
}

WorkerPool::WorkerPool(CommandSpec command, std::shared_ptr<const PoolConfig> config,
                       std::uint32_t size)
    : command_(std::move(command)), config_(std::move(config)), slots_(std::max(size, 1u)),
      size_(size), idle_cap_(std::max(size, 1u)), room_(std::max(size, 1u)) {}

WorkerPool::~WorkerPool() = default;

std::shared_ptr<WorkerPool> WorkerPool::create(CommandSpec command,
                                               std::shared_ptr<const PoolConfig> config,
                                               std::uint32_t size) {
    auto pool =
        std::shared_ptr<WorkerPool>(new WorkerPool(std::move(command), std::move(config), size));
    Pools &pools = all_pools();
    std::lock_guard guard(pools.lock);
    std::erase_if(pools.pools, [](const auto &known) { return known.expired(); });
    pools.pools.push_back(pool);
    return pool;
}

void WorkerPool::keep_workers_on(asio::any_io_executor home) {
    home_ = std::move(home);
    // Kept between runs, the pool may keep as many idle workers as the process keeps children:
    // each tool called at once keeps its workers beside the others'.
    std::lock_guard guard(idle_lock_);
    idle_cap_ = std::max(idle_cap_, kept_children_bound());
    room_ = RoomRule(idle_cap_);
}

void WorkerPool::count(std::uint64_t PoolStats::*counter, std::uint64_t PoolStats::*also,
                       RunTally *tally) {
    {
        std::lock_guard guard(stats_lock_);
        stats_.*counter += 1;
        if (also)
            stats_.*also += 1;
    }
    if (tally) {
        std::lock_guard guard(tally->lock_);
        tally->stats_.*counter += 1;
        if (also)
            tally->stats_.*also += 1;
    }
}

bool WorkerPool::retire_oldest_idle(const ToolKey *spared, bool beyond_share) {
    std::unique_ptr<Worker> oldest;
    {
        std::lock_guard guard(idle_lock_);
        // With `beyond_share`, only a worker of a tool that holds more than its fair share.
        std::size_t tools = 0, places = 0, own = 0;
        if (beyond_share) {
            tools = tools_held(spared);
            own = spared ? held_by(*spared) : 0;
            places = std::min<std::size_t>(idle_cap_, kept_children_bound());
        }
        auto found = std::find_if(idle_.begin(), idle_.end(), [&](const auto &idle) {
            if (spared && idle->key == *spared)
                return false;
            // Never down to fewer than the spared tool's own plus one: two tools with one
            // worker between them would pass it back and forth.
            return !beyond_share ||
                   (held_by(idle->key) * tools > places && held_by(idle->key) >= own + 2);
        });
        if (found == idle_.end())
            return false;
        oldest = std::move(*found);
        idle_.erase(found);
    }
    retire(std::move(oldest));
    return true;
}

WorkerPool::Beside WorkerPool::before_sleep(const ToolKey *wanted) {
    std::unique_ptr<Worker> other;
    {
        std::lock_guard guard(idle_lock_);
        if (wanted && std::any_of(idle_.begin(), idle_.end(),
                                  [&](const auto &idle) { return idle->key == *wanted; }))
            return Beside::Taken;
        if (idle_.empty())
            return Beside::None;
        other = std::move(idle_.front());
        idle_.erase(idle_.begin());
    }
    retire(std::move(other));
    return Beside::Retired;
}

void WorkerPool::after_sleep(const ToolKey *wanted, RunTally *tally, bool &counted) {
    std::lock_guard guard(idle_lock_);
    const bool beside = std::any_of(idle_.begin(), idle_.end(), [&](const auto &idle) {
        return !wanted || idle->key != *wanted;
    });
    if (!beside || counted)
        return;
    counted = true;
    {
        std::lock_guard stats(stats_lock_);
        stats_.idle_waits += 1;
    }
    if (tally) {
        std::lock_guard run(tally->lock_);
        tally->stats_.idle_waits += 1;
    }
}

std::size_t WorkerPool::held_by(const ToolKey &key) const {
    std::size_t held = 0;
    for (const auto &idle : idle_)
        held += idle->key == key;
    for (const auto &[busy, calls] : serving_)
        if (busy == key)
            held += calls;
    return held;
}

std::size_t WorkerPool::tools_held(const ToolKey *also) const {
    std::vector<const ToolKey *> tools;
    const auto add = [&](const ToolKey &key) {
        if (std::none_of(tools.begin(), tools.end(), [&](const ToolKey *k) { return *k == key; }))
            tools.push_back(&key);
    };
    if (also)
        add(*also);
    for (const auto &idle : idle_)
        add(idle->key);
    for (const auto &entry : serving_)
        add(entry.first);
    return tools.size();
}

bool WorkerPool::idle_for(const ToolKey &key) const {
    std::lock_guard guard(idle_lock_);
    return std::any_of(idle_.begin(), idle_.end(),
                       [&](const auto &idle) { return idle->key == key; });
}

struct WorkerPool::Serving {
    WorkerPool *pool;
    ToolKey key;
    Serving(WorkerPool *pool, ToolKey key) : pool(pool), key(std::move(key)) {}
    Serving(const Serving &) = delete;
    ~Serving() {
        std::lock_guard guard(pool->idle_lock_);
        auto found = std::find_if(pool->serving_.begin(), pool->serving_.end(),
                                  [&](const auto &entry) { return entry.first == key; });
        if (found != pool->serving_.end() && --found->second == 0)
            pool->serving_.erase(found);
    }
};

WorkerPool::Serving WorkerPool::serve(const ToolKey &key) {
    std::lock_guard guard(idle_lock_);
    auto found = std::find_if(serving_.begin(), serving_.end(),
                              [&](const auto &entry) { return entry.first == key; });
    if (found == serving_.end())
        serving_.emplace_back(key, 1);
    else
        ++found->second;
    return Serving(this, key);
}

awaitable<std::optional<Permit>> WorkerPool::child_place(const ToolKey *wanted, RunTally *tally) {
    const Semaphore &places = children_places();
    std::optional<asio::steady_timer> tick;
    std::chrono::microseconds pause{50};
    bool counted_wait = false; // this call's sleep beside an idle worker was counted
    while (true) {
        if (auto place = places.try_acquire())
            co_return std::move(*place);
        // None free. A worker of the tool wanted that came back meanwhile serves the call
        // instead: same-tool reuse comes first whenever one is free.
        if (wanted && idle_for(*wanted))
            co_return std::nullopt;
        // Else an idle worker of another tool gives up its place at once: a call never waits
        // while a place holds a worker that serves no call. Of a tool holding more than its
        // share of the places first (so that tools called together come to share them), else
        // the one idle longest, of this pool first, else of any other (the retired worker's
        // place is free once it is reaped, before `retire` returns).
        bool made_room = wanted && retire_oldest_idle(wanted, true);
        if (!made_room)
            made_room = retire_oldest_idle(wanted);
        if (!made_room) {
            std::vector<std::shared_ptr<WorkerPool>> others;
            {
                Pools &pools = all_pools();
                std::lock_guard guard(pools.lock);
                // Never a pool of the process this one was forked from: its workers are not
                // this process's to end.
                for (const auto &known : pools.pools)
                    if (auto other = known.lock();
                        other && other.get() != this && other->owner_ == ::getpid())
                        others.push_back(std::move(other));
            }
            for (const auto &other : others)
                if ((made_room = other->retire_oldest_idle()))
                    break;
        }
        if (made_room)
            continue;
        // Every child serves a call, as one look says: one that came back idle since the looks
        // above is taken or gives up its place now; the pool's statistics count a call that
        // would sleep beside an idle worker (of any tool but one it could take).
        switch (before_sleep(wanted)) {
        case Beside::Taken:
            co_return std::nullopt;
        case Beside::Retired:
            continue;
        case Beside::None:
            break;
        }
        struct Woken {
            WorkerPool *pool;
            const ToolKey *wanted;
            RunTally *tally;
            bool &counted;
            ~Woken() { pool->after_sleep(wanted, tally, counted); }
        };
        {
            const Woken woken{this, wanted, tally, counted_wait};
            if (!tick)
                tick.emplace(co_await asio::this_coro::executor);
            tick->expires_after(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(1000));
            auto [ec] = co_await tick->async_wait(use_tuple);
            if (ec == asio::error::operation_aborted)
                abandon(ec);
        }
    }
}

PoolStats WorkerPool::stats() const {
    std::lock_guard guard(stats_lock_);
    return stats_;
}

std::size_t WorkerPool::idle_count() const {
    std::lock_guard guard(idle_lock_);
    return idle_.size();
}

Digest authority_identity(const HeldCapabilities &authority) {
    // Each text with its length before it, so that no two sets give the same bytes.
    std::string bytes;
    const auto add = [&](std::string_view text) {
        bytes += std::to_string(text.size());
        bytes += ':';
        bytes += text;
    };
    for (const GrantAtom &atom : authority.grants())
        add(atom.text());
    bytes += '|';
    std::vector<std::string> values = authority.secret_values();
    std::sort(values.begin(), values.end());
    for (const std::string &value : values)
        add(value);
    Digest digest = Digest::of(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    for (std::string &value : values)
        sodium_memzero(value.data(), value.size());
    return digest;
}

bool WorkerPool::fresh_process(const GrantSet &grants) const {
    if (config_->cpu_time_limit && config_->host.applies(LimitKind::CpuTime))
        return true;
    // A secret travels with the call line and a connection goes through the worker's own
    // endpoint, so neither needs a fresh process; directories are served by a worker kept for
    // exactly those, behind our interposer.
    for (const GrantAtom &atom : grants)
        if (atom.domain != "secret" && !(atom.domain == "net" && atom.action == "connect") &&
            !(atom.domain == "fs" && keeps_directories()))
            return true;
    return false;
}

bool WorkerPool::keeps_directories() const {
    return config_->interposer && config_->interposer->ours;
}

std::optional<Digest> directories_identity(const HeldCapabilities &authority) {
    auto handles = authority.dir_handles();
    if (!handles || handles->empty())
        return std::nullopt;
    std::string bytes;
    for (const auto &handle : *handles) {
        struct stat opened {};
        if (::fstat(handle.fd, &opened) != 0)
            opened = {};
        bytes += fmt::format("{}:{}{} {}:{};", handle.root.size(), handle.root,
                             handle.write ? 'w' : 'r', static_cast<std::uint64_t>(opened.st_dev),
                             static_cast<std::uint64_t>(opened.st_ino));
    }
    return Digest::of(std::string_view(bytes));
}

std::optional<std::string> WorkerPool::egress_refusal() const {
    if (!config_->interposer || !config_->interposer->ours)
        return std::string(
            "process tools here run without the interposer (qm-interpose), so nothing would keep "
            "a child's connections to the egress proxy; run where the interposer confines "
            "children (Landlock, see `python -m quillmarsh doctor`), or serve the tool in this "
            "interpreter");
    if (landlock_abi_version() < 4)
        return fmt::format(
            "this kernel's Landlock (ABI {}) cannot confine TCP connections to one port, so a "
            "child's connections could not be kept to the egress proxy; a kernel of 6.7 or later "
            "can, or serve the tool in this interpreter",
            landlock_abi_version());
    return std::nullopt;
}

expected<std::shared_ptr<EgressEndpoint>, TierError>
WorkerPool::new_endpoint(const asio::any_io_executor &executor, const std::string &label) const {
    auto endpoint = config_->interposer && config_->interposer->view
                        ? EgressEndpoint::bridged(executor)
                        : EgressEndpoint::on_host(executor);
    if (!endpoint)
        return unexpected(TierError::StartFailed{label, std::move(endpoint).error()});
    return *std::move(endpoint);
}

Isolation WorkerPool::attestation(std::optional<qm::Worker> worker) const {
    Isolation isolation;
    isolation.tier = IsolationTier::Subprocess;
    isolation.confinement = config_->host.modes; // what holds for every child of this pool
    isolation.worker = worker;
    return isolation;
}

std::uint32_t WorkerPool::chain_levels() const {
    return config_->interposer ? config_->interposer->levels : 0;
}

namespace {

// The worker that came back first among those of other tools than `returning`.
std::optional<std::size_t> least_recent(const ToolKey &returning,
                                        const std::vector<const ToolKey *> &idle) {
    for (std::size_t i = 0; i < idle.size(); ++i)
        if (*idle[i] != returning)
            return i;
    return std::nullopt;
}

// How far one rule's list may lead the other's, in workers started: enough to follow a change of
// pattern soon, little enough that a long lead is no reason to keep following a rule that has
// stopped doing well.
constexpr std::int64_t LEAD_BOUND = 8;
// How far a rule must lead before the pool follows it.
constexpr std::int64_t LEAD_MARGIN = 2;

} // namespace

RoomRule::RoomRule(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

void RoomRule::called(const ToolKey &key) {
    ++calls_;
    bool known = false;
    for (Called &called : history_)
        if (called.key == key) {
            const std::uint64_t gap = calls_ - called.last;
            // Never below the latest gap: a tool called at two gaps in turn is due at the longer.
            called.interval =
                called.interval == 0 ? gap : std::max(gap, (called.interval + gap + 1) / 2);
            called.last = calls_;
            known = true;
            break;
        }
    if (!known) {
        if (history_.size() >= HISTORY)
            history_.erase(
                std::min_element(history_.begin(), history_.end(),
                                 [](const Called &a, const Called &b) { return a.last < b.last; }));
        history_.push_back(Called{key, calls_, 0});
    }
    const std::uint64_t rule_before = by_rule_.started;
    const std::uint64_t recency_before = by_recency_list_.started;
    replay(by_rule_, key, Follow::Rule);
    replay(by_recency_list_, key, Follow::Recency);
    lead_ += static_cast<std::int64_t>(by_rule_.started - rule_before) -
             static_cast<std::int64_t>(by_recency_list_.started - recency_before);
    lead_ = std::clamp(lead_, -LEAD_BOUND, LEAD_BOUND);
    if (lead_ >= LEAD_MARGIN)
        prefers_recency_ = true;
    else if (lead_ <= -LEAD_MARGIN)
        prefers_recency_ = false;
    // Whichever list leads, the pool's own starts are kept within a quarter of least-recently-
    // used's: an order of calls made to switch the pool to the other list each time just after
    // the damage (two tools called in turn at changing gaps, say) finds it following
    // least-recently-used as soon as it has started (places + 2) fewer than that quarter allows,
    // and it follows it until it is back under. Following it costs the pool at most `places`
    // starts more than least-recently-used's own while the lists come to match, so the pool never
    // starts more than 1.25 times what least-recently-used does.
    const std::uint64_t pool = by_pool_.started, recency = by_recency_list_.started;
    const bool behind = pool > recency && 4 * (pool + places_ + 2) > 5 * recency;
    by_recency_ = behind || prefers_recency_;
    replay(by_pool_, key, Follow::Pool);
}

void RoomRule::replay(Replay &list, const ToolKey &key, Follow follow) {
    auto found = std::find(list.idle.rbegin(), list.idle.rend(), key);
    if (found != list.idle.rend())
        list.idle.erase(std::next(found).base());
    else
        ++list.started;
    if (list.idle.size() >= places_) {
        std::vector<const ToolKey *> keys;
        for (const ToolKey &idle : list.idle)
            keys.push_back(&idle);
        const std::optional<std::size_t> at = follow == Follow::Recency ? least_recent(key, keys)
                                              : follow == Follow::Rule  ? by_history(key, keys)
                                                                        : make_room_for(key, keys);
        if (at)
            list.idle.erase(list.idle.begin() + static_cast<std::ptrdiff_t>(*at));
    }
    if (list.idle.size() < places_)
        list.idle.push_back(key);
}

std::optional<std::size_t> RoomRule::make_room_for(const ToolKey &returning,
                                                   const std::vector<const ToolKey *> &idle) const {
    // First an idle worker that the leading list does not hold (its tools counted with their
    // repeats, the returning worker's place set aside), the first found.
    const Replay &leader = by_recency_ ? by_recency_list_ : by_rule_;
    std::vector<const ToolKey *> unmatched;
    for (const ToolKey &held : leader.idle)
        unmatched.push_back(&held);
    const auto match = [&](const ToolKey &key) {
        auto at = std::find_if(unmatched.begin(), unmatched.end(),
                               [&](const ToolKey *held) { return held && *held == key; });
        if (at == unmatched.end())
            return false;
        *at = nullptr;
        return true;
    };
    match(returning);
    for (std::size_t i = 0; i < idle.size(); ++i)
        if (*idle[i] != returning && !match(*idle[i]))
            return i;
    return by_recency_ ? least_recent(returning, idle) : by_history(returning, idle);
}

std::optional<std::size_t> RoomRule::by_history(const ToolKey &returning,
                                                const std::vector<const ToolKey *> &idle) const {
    std::optional<std::size_t> overdue, once, due;
    std::uint64_t overdue_last = 0, due_next = 0;
    for (std::size_t i = 0; i < idle.size(); ++i) {
        const ToolKey &key = *idle[i];
        if (key == returning)
            continue;
        auto called = std::find_if(history_.begin(), history_.end(),
                                   [&](const Called &c) { return c.key == key; });
        if (called == history_.end() || called->interval == 0) {
            once = i; // the last such in the order they came back
        } else if (calls_ - called->last > called->interval + 1) {
            if (!overdue || called->last < overdue_last) {
                overdue = i;
                overdue_last = called->last;
            }
        } else if (const std::uint64_t next = called->last + called->interval;
                   !due || next > due_next) {
            due = i;
            due_next = next;
        }
    }
    return overdue ? overdue : once ? once : due;
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::take_idle(const ToolKey &key, RunTally *tally,
                                                          bool counted) {
    if (!counted) {
        std::lock_guard guard(idle_lock_);
        room_.called(key);
    }
    // Each candidate is looked at after the lock: the look at a held worker reads /proc.
    while (true) {
        std::unique_ptr<Worker> worker;
        {
            std::lock_guard guard(idle_lock_);
            for (std::size_t i = idle_.size(); i-- > 0;)
                if (idle_[i]->key == key) {
                    worker = std::move(idle_[i]);
                    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
        }
        if (!worker)
            return nullptr;
        // Still stopped as it was left, not run since, and no signal waiting (a timer that
        // fired meanwhile would run its handler once resumed). The call's line resumes it.
        if (held_clean(*worker, Look::BeforeReuse))
            return worker;
        if (standing_of(*worker) == Standing::Exited) {
            // Found dead: closed and counted, without the kill and the wait of a retirement.
            worker->child->close_job();
            count(&PoolStats::retired, nullptr, tally);
        } else {
            // Changed, or what it wrote while idle would be read as the next call's answer.
            retire(std::move(worker), tally);
        }
    }
}

void WorkerPool::give_back(std::unique_ptr<Worker> worker, RunTally *tally) {
    std::unique_ptr<Worker> displaced; // retired after the lock
    {
        std::lock_guard guard(idle_lock_);
        if (idle_.size() >= idle_cap_) {
            std::vector<const ToolKey *> keys;
            for (const auto &idle : idle_)
                keys.push_back(&idle->key);
            if (auto at = room_.make_room_for(worker->key, keys)) {
                displaced = std::move(idle_[*at]);
                idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(*at));
            }
        }
        if (idle_.size() < idle_cap_) {
            idle_.push_back(std::move(worker)); // leaves `worker` empty
        }
    }
    if (displaced)
        retire(std::move(displaced), tally);
    if (worker) // every idle worker serves this tool already
        retire(std::move(worker), tally);
}

awaitable<WorkerPool::Held> WorkerPool::hold(Worker &worker, Clock::time_point until) {
    if (!worker.held) { // found once: the chain is the worker's for its life
        struct stat control {};
        if (::fstat(worker.child->stdin_pipe->native_handle(), &control) == 0)
            worker.held = HeldWorker::find(worker.child->process.pid(), chain_levels(),
                                           static_cast<std::uint64_t>(control.st_ino),
                                           config_->interposer && config_->interposer->view
                                               ? VIEW_SCRATCH
                                               : std::vector<std::string>{},
                                           config_->working_dir);
    }
    std::optional<HeldWorker> &held = worker.held;
    if (!held)
        co_return standing_of(worker) == Standing::Exited ? Held::Gone : Held::Found;
    // It stops itself (or can be stopped) as soon as it runs. Look on this thread for a moment,
    // then on the run time, and give it up at the grace's end.
    const Clock::time_point quick = Clock::now() + QUICK_READ;
    until = std::min(until, Clock::now() + STOP_GRACE);
    std::optional<asio::steady_timer> tick;
    std::chrono::microseconds pause{50};
    const auto wait_a_little = [&]() -> awaitable<void> {
        if (Clock::now() < quick) {
            // A moment's spin, the processor relaxed rather than yielded: a yield behind busy
            // processes would cost a whole scheduler slice.
            for (int i = 0; i < 64; ++i)
                cpu_relax();
            co_return;
        }
        // Then at intervals that double from 50 µs up to a millisecond: a worker that a loaded
        // host runs late is seen stopped soon after, and one that never stops costs little.
        if (!tick)
            tick.emplace(co_await asio::this_coro::executor);
        tick->expires_after(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
        auto [ec] = co_await tick->async_wait(use_tuple);
        if (ec == asio::error::operation_aborted)
            abandon(ec);
    };
    // Until /proc shows it stopped at its rest: stopped by itself in kill(itself, SIGSTOP) once
    // it answered the attestation line that came with the call's (the worker program), or
    // asleep in the read of its next line and then stopped there by our stop (a worker that
    // does not stop itself). Either way the worker program waits for its next line, and the
    // call is over. The pool stops a worker only while it waits in that read: one on its way to
    // its own stop is never stopped twice, which would leave it to stop itself again once
    // resumed for its next call. Stopped anywhere else (by a handler of the tool's that stops its
    // process, or woken by a signal before our stop landed) it is let go on and looked at again,
    // unless resuming it would run a handler of the tool's. Still running its own code, or
    // asleep elsewhere (a vfork's parent waits where no stop reaches it), by `until`: what it
    // does after its answer cannot be looked at.
    bool stopping = false; // our stop was sent while it waited in that read
    while (true) {
        const HeldWorker::State state = held->state();
        if (state == HeldWorker::State::Gone)
            co_return Held::Gone;
        if (state == HeldWorker::State::Stopped) {
            // Read once it is off its processor (the kernel waits for that), so that the look
            // below counts its context switches as they stay while it is stopped.
            const HeldWorker::Rest rest = held->rest();
            if (rest == HeldWorker::Rest::StoppedItself ||
                (stopping && rest == HeldWorker::Rest::Reading))
                break;
            if (held->handles_resume())
                co_return Held::Unstopped;
            held->resume();
            stopping = false;
        } else if (!stopping && held->waits_for_a_line()) {
            if (!held->stop())
                co_return Held::Gone;
            stopping = true;
        }
        if (Clock::now() >= until)
            co_return Held::Unstopped;
        co_await wait_a_little();
    }
    co_return held_clean(worker, Look::AfterCall) ? Held::Clean : Held::Found;
}

void WorkerPool::retire(std::unique_ptr<Worker> worker, RunTally *tally) {
    count(&PoolStats::retired, nullptr, tally);
    worker->child->close_job();
    worker->child->process.kill_and_reap();
}

ExitStatus WorkerPool::tool_status(ExitStatus status) const {
    if (config_->interposer && status.code && *status.code > 128 && *status.code < 128 + NSIG)
        return ExitStatus{std::nullopt, *status.code - 128};
    return status;
}

void WorkerPool::close_idle() {
    std::vector<std::unique_ptr<Worker>> taken;
    {
        std::lock_guard guard(idle_lock_);
        taken.swap(idle_);
    }
    for (auto &worker : taken)
        retire(std::move(worker));
}

awaitable<expected<std::unique_ptr<WorkerPool::Worker>, TierError>>
WorkerPool::start_worker_for(const asio::any_io_executor &executor, const ToolKey &key,
                             const RunShare &share, const HeldCapabilities &authority,
                             bool or_idle) {
    std::optional<Permit> placed =
        co_await child_place(or_idle ? &key : nullptr, share.tally.get());
    if (!placed)
        co_return std::unique_ptr<Worker>(); // one of the key's came back: take it instead
    Permit place = std::move(*placed);
    CapabilityList directories;
    if (key.directories) {
        auto copies = authority.directory_copies();
        if (!copies)
            co_return unexpected(TierError(std::move(copies).error()));
        directories = std::move(*copies);
    }
    if (!home_)
        co_return start_worker(executor, key, share, std::move(place), std::move(directories));
    // Started on the home's thread: a child's parent-death signal follows the thread that
    // started it, and a run's threads end with it.
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        *home_,
        [](std::shared_ptr<WorkerPool> pool, ToolKey key, RunShare share, Permit place,
           CapabilityList directories) -> awaitable<expected<std::unique_ptr<Worker>, TierError>> {
            co_return pool->start_worker(*pool->home_, key, share, std::move(place),
                                         std::move(directories));
        }(self, key, share, std::move(place), std::move(directories)),
        asio::use_awaitable);
}

expected<std::unique_ptr<WorkerPool::Worker>, TierError>
WorkerPool::start_worker(const asio::any_io_executor &executor, const ToolKey &key,
                         const RunShare &share, Permit place, CapabilityList directories) {
    std::shared_ptr<EgressEndpoint> egress;
    // A worker kept for directories starts with them: its view (or our Landlock layer) is
    // built for them once, and nothing else of its calls' authority (secrets come with each
    // call line).
    CapabilityList held = std::move(directories);
    std::vector<GrantAtom> atoms;
    for (const auto &capability : held)
        atoms.push_back(capability->atom());
    if (key.egress) {
        QM_TRY(egress, new_endpoint(executor, "a pooled worker"));
        held.push_back(std::make_unique<ConnectCapability>(GrantAtom("net", "connect"),
                                                           egress->child_address()));
    }
    auto authority = HeldCapabilities::from_parts(
        pool_worker_identity(), GrantSet::collect(std::move(atoms)), std::move(held));
    QM_TRY(auto child,
           spawn_confined(executor, "a pooled worker", *config_, command_.arg("--serve"),
                          *authority, true, false, key.code, egress ? egress->child_fd() : -1));
    if (egress)
        egress->child_started();
    if (!child->stdin_pipe)
        return unexpected(TierError::StartFailed{
            "a pooled worker", "the worker was started without a control channel"});
    if (!child->stdout_pipe)
        return unexpected(TierError::StartFailed{"a pooled worker",
                                                 "the worker was started without an output pipe"});
    boost::system::error_code ignored;
    child->stdin_pipe->non_blocking(true, ignored); // FIONBIO on a pipe we own does not fail
    count(&PoolStats::started, nullptr, share.tally.get());
    auto worker = std::make_unique<Worker>();
    worker->place = std::move(place);
    worker->key = key;
    worker->egress = std::move(egress);
    worker->run = share.tally ? share.tally->run() : 0;
    worker->generation = generation_.fetch_add(1) + 1;
    worker->captured = std::make_shared<Captured>();
    worker->captured->show_in(share.output ? share.output : config_->output, key.qualname);
    if (child->stderr_pipe) {
        spawn_drain(asio::make_strand(executor), std::move(*child->stderr_pipe), worker->captured);
        child->stderr_pipe.reset();
    }
    worker->child = std::move(child);
    return worker;
}

awaitable<expected<WorkerReply, TierError>>
WorkerPool::call(std::string tool, std::string request, std::shared_ptr<HeldCapabilities> authority,
                 ToolKey key) {
    return call(std::move(tool), std::move(request), std::move(authority), std::move(key),
                RunShare{});
}

awaitable<expected<WorkerReply, TierError>>
WorkerPool::call(std::string tool, std::string request, std::shared_ptr<HeldCapabilities> authority,
                 ToolKey key, RunShare share) {
    auto self = shared_from_this(); // the pool outlives every call
    auto executor = co_await asio::this_coro::executor;
    if (key.tool.empty())
        key.tool = tool;
    key.authority = authority_identity(*authority);
    key.directories = directories_identity(*authority);
    // A call that may connect gets a session of the egress proxy: it admits what the call's
    // grants cover, records every connection and cuts those still open when the call ends.
    std::shared_ptr<EgressSession> session;
    if (grants_connect(authority->grants())) {
        if (auto refusal = egress_refusal()) {
            std::string atom;
            for (const GrantAtom &held : authority->grants())
                if (held.domain == "net" && held.action == "connect" && atom.empty())
                    atom = held.text();
            RevokeOnExit revoke{authority};
            co_return unexpected(TierError::Refused{
                IsolationTier::Subprocess, tool,
                fmt::format("its step holds `{}`, which cannot be served here: {}", atom,
                            *refusal)});
        }
        session = std::make_shared<EgressSession>(tool, authority->grants());
        key.egress = true;
    }
    struct EndSession {
        std::shared_ptr<EgressSession> session;
        ~EndSession() {
            if (session)
                session->end();
        }
    } end_session{session};
    const std::vector<std::string> masks = authority->secret_values();
    expected<WorkerReply, TierError> reply = unexpected(TierError::Failed{});
    if (fresh_process(authority->grants())) {
        auto strand = asio::make_strand(executor);
        auto work =
            self->one_shot_on_strand(std::move(tool), std::move(request), std::move(authority),
                                     std::move(key.code), std::move(share), session);
        reply = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    } else {
        // The pooled road runs on the caller's executor: its only handler beside it is a read's
        // deadline, which takes a lock. Spawning it onto a strand of its own would cost a
        // hand-off to another run time thread at its end whenever its reads were answered at
        // once.
        RevokeOnExit revoke{authority};
        if (key.module.empty() && key.qualname.empty())
            key.qualname = tool;
        Permit permit = co_await slots_.acquire();
        reply = co_await pooled(executor, tool, request, *authority, key, share, session);
    }
    if (session) {
        session->end();
        if (reply) {
            reply->isolation.connections = session->records();
            reply->egress_refusals = session->refusals();
        }
    }
    if (reply) {
        reply->answer = masked_answer(reply->answer, masks);
        reply->stderr_text = mask_secrets(reply->stderr_text, masks);
    } else
        reply = unexpected(masked_error(std::move(reply).error(), masks));
    co_return reply;
}

awaitable<expected<WorkerReply, TierError>> WorkerPool::one_shot_on_strand(
    std::string tool, std::string request, std::shared_ptr<HeldCapabilities> authority,
    std::vector<std::string> code, RunShare share, std::shared_ptr<EgressSession> session) {
    auto self = shared_from_this();
    RevokeOnExit revoke{authority};
    Permit permit = co_await slots_.acquire();
    co_return co_await one_shot(tool, request, *authority, code, share, session);
}

awaitable<expected<WorkerReply, TierError>>
WorkerPool::pooled(const asio::any_io_executor &executor, const std::string &tool,
                   const std::string &request, HeldCapabilities &authority, const ToolKey &key,
                   const RunShare &share, const std::shared_ptr<EgressSession> &session) {
    const std::vector<std::string> masks = authority.secret_values();
    RunTally *const tally = share.tally.get();
    // A place among the children serving a call at once; idle workers hold none, so a call
    // waits here only while that many calls run.
    const Permit running = co_await running_places().acquire();
    std::unique_ptr<Worker> worker = take_idle(key, tally);
    // With every child busy, a worker of this tool coming back serves the call, rather than one
    // started in the place an idle one gives up.
    while (!worker) {
        auto started = co_await start_worker_for(executor, key, share, authority, true);
        if (!started)
            co_return unexpected(std::move(started).error());
        worker = *started ? std::move(*started) : take_idle(key, tally, true);
    }
    const Serving serving_call = serve(key);
    // Taken from the idle list (held stopped; a new worker is held after its first call), after
    // an earlier run started it.
    const bool idle = worker->held.has_value();
    const bool reused = idle && tally && worker->run != tally->run();
    const HeldWorker *stopped = idle ? &*worker->held : nullptr; // until the call line is in
    // A worker taken from the idle list must take the call's line within the attestation's
    // bound of being resumed; one that does not (stopped again, gone deaf, blocked where it was
    // left) is retired and the call goes to a new worker, so a worker spoiled after its last
    // look costs the call no more than that bound.
    bool resumed = stopped != nullptr;
    bool replaced = false;
    const Duration bound = attestation_bound(*config_);
    while (true) {
        worker->captured->show_in(share.output ? share.output : config_->output, key.qualname);
        if (auto shown = worker->captured->stream())
            shown->begin_call(tool);
        worker->captured->mask(masks);
        if (session && worker->egress) {
            worker->egress->serve(session);
            authority.attach_proxy(worker->egress->child_address(), session->credential());
        }
        qm::Worker noted{worker->generation, worker->served};
        auto env = grant_environment(authority);
        if (!env) {
            retire(std::move(worker), tally);
            co_return unexpected(std::move(env).error());
        }
        std::string detail;
        // The attestation line goes with the call's, in one write: a worker answers both and
        // stops itself, woken once for the call. It is the same line for every call and holds
        // nothing of it, and a call's line reaches a worker only once its last call was attested
        // and it was looked at (after that call, and again now).
        std::string line = call_line(*env, request, tool);
        line += '\n';
        line += HOLDING_LINE;
        const std::optional<Clock::time_point> deadline = deadline_after(config_->call_deadline);
        const std::optional<Clock::time_point> take_by = resumed ? deadline_after(bound) : deadline;
        auto unwritten = co_await send_line(*worker->child->stdin_pipe, std::move(line), take_by,
                                            std::exchange(stopped, nullptr));
        // Whether a resumed worker left the call's line (or part of it) in its pipe by the
        // bound: more than the attestation line behind it, which it takes once the call is over.
        const auto deaf = [&] {
            int waiting = 0;
            return ::ioctl(worker->child->stdin_pipe->native_handle(), FIONREAD, &waiting) != 0 ||
                   static_cast<std::size_t>(waiting) > HOLDING_LINE.size() + 1;
        };
        if (unwritten && unwritten->deadline && resumed && !replaced) {
            detail = "it did not take the call";
        } else if (unwritten && unwritten->deadline) {
            retire(std::move(worker), tally);
            co_return unexpected(deadline_error(*config_));
        }
        if (unwritten) {
            if (detail.empty())
                detail = fmt::format("it would not take the call: {}", unwritten->error);
            if (!replaced) {
                retire(std::move(worker), tally);
                auto started = co_await start_worker_for(executor, key, share, authority);
                if (!started)
                    co_return unexpected(std::move(started).error());
                worker = std::move(*started);
                replaced = true;
                resumed = false;
                continue;
            }
        } else {
            LineOutcome answer = co_await read_line(*worker->child->stdout_pipe, worker->output,
                                                    resumed ? take_by : deadline);
            if (resumed && answer.kind == LineOutcome::Kind::Deadline) {
                if (deaf() && !replaced) {
                    retire(std::move(worker), tally);
                    auto started = co_await start_worker_for(executor, key, share, authority);
                    if (!started)
                        co_return unexpected(std::move(started).error());
                    worker = std::move(*started);
                    replaced = true;
                    resumed = false;
                    continue;
                }
                // It took the line: the call is the tool's now, under its own deadline.
                answer = co_await read_line(*worker->child->stdout_pipe, worker->output, deadline);
            }
            switch (answer.kind) {
            case LineOutcome::Kind::Line: {
                WorkerReply reply;
                reply.isolation = attestation(noted);
                reply.answer = std::move(answer.text);
                reply.stderr_text = worker->captured->output();
                worker->served += 1;
                // The attestation has a bound of its own, a few seconds at most, never the
                // call's deadline again: a worker that answered and then neither takes nor
                // answers the attestation line (blocked in a vfork, say), or cannot be stopped
                // waiting for its next line to be looked at, keeps the host no longer than that.
                // Its answer counts only once the attestation came and the worker was stopped
                // where the worker program waits for its next line: a worker that exits after
                // answering, answers the attestation with anything else or not at all, or is
                // still busy (tool code that wrote the answer itself) is retired and its call
                // fails, whatever it wrote.
                const std::optional<Clock::time_point> attest_by = deadline_after(bound);
                bool clean = false;
                bool attested = false;
                // The attestation line went with the call's: its answer follows the call's,
                // mostly in the same write.
                LineOutcome holds =
                    co_await read_line(*worker->child->stdout_pipe, worker->output, attest_by);
                // Clean only when the attestation answer was the last thing it wrote: a line
                // beyond it (a second answer, a forged one) was not the protocol's. Its own
                // account is not enough: it is stopped and what runs below it is counted on the
                // host, and anything beyond the chain down to the worker (a process, or a thread
                // still running in the worker) retires it.
                if (holds.kind == LineOutcome::Kind::Line && attestation_answer(holds.text)) {
                    const Held held = co_await hold(*worker, *attest_by);
                    attested = held == Held::Clean || held == Held::Found;
                    clean = held == Held::Clean && attestation_clean(holds.text);
                }
                authority.revoke_all();
                if (!attested) {
                    retire(std::move(worker), tally);
                    co_return unexpected(unattested_error(tool, bound));
                }
                count(&PoolStats::warm, nullptr, tally);
                if (reused && !replaced) {
                    std::lock_guard guard(tally->lock_);
                    tally->reused_ += 1;
                }
                if (clean)
                    give_back(std::move(worker), tally);
                else
                    retire(std::move(worker), tally);
                co_return reply;
            }
            case LineOutcome::Kind::End:
                detail = "it closed its output";
                // It is likely exiting: how it ended is worth saying, when it does so by itself.
                if (co_await wait_exit(worker->child->process, Clock::now() + EXIT_GRACE)) {
                    const ExitStatus status = tool_status(worker->child->process.kill_and_reap());
                    if (const std::string ended = exit_text(status.code, status.signal);
                        !ended.empty())
                        detail += " and " + ended;
                }
                break;
            case LineOutcome::Kind::Error:
                detail = fmt::format("it stopped answering: {}", answer.text);
                break;
            case LineOutcome::Kind::Deadline:
                retire(std::move(worker), tally);
                co_return unexpected(deadline_error(*config_));
            }
        }
        // The worker broke. Once it is killed its error stream ends; give the drain a moment
        // to take in what the worker wrote before it died, then name that in the failure.
        auto captured = worker->captured;
        retire(std::move(worker), tally);
        auto grace = Clock::now() + EXIT_GRACE;
        co_await poll_drained(*captured, grace);
        const std::string text = captured->output();
        const std::string_view last = last_line(text);
        co_return unexpected(TierError::Failed{
            IsolationTier::Subprocess, tool,
            last.empty()
                ? fmt::format("the worker serving it broke: {}", detail)
                : fmt::format("the worker serving it broke: {}: {}", detail, terminal_safe(last))});
    }
}

awaitable<expected<WorkerReply, TierError>>
WorkerPool::one_shot(const std::string &tool, const std::string &request,
                     HeldCapabilities &authority, const std::vector<std::string> &code,
                     const RunShare &share, const std::shared_ptr<EgressSession> &session) {
    auto executor = co_await asio::this_coro::executor;
    // The drain runs on this call's strand, so it can wake this call when its stream ends.
    auto captured = std::make_shared<Captured>();
    captured->finished.emplace(executor, Clock::time_point::max());
    captured->mask(authority.secret_values());
    captured->show_in(share.output ? share.output : config_->output, tool);
    const DrainEnd drain_end{captured}; // also when the call is abandoned
    const Permit running = co_await running_places().acquire();
    Permit place = *co_await child_place(nullptr, share.tally.get()); // given back once reaped
    std::shared_ptr<EgressEndpoint> egress;
    if (session) {
        auto made = new_endpoint(executor, tool);
        if (!made)
            co_return unexpected(std::move(made).error());
        egress = *std::move(made);
        egress->serve(session);
        authority.attach_proxy(egress->child_address(), session->credential());
    }
    struct CloseEndpoint {
        std::shared_ptr<EgressEndpoint> &endpoint;
        ~CloseEndpoint() {
            if (endpoint)
                endpoint->close();
        }
    } close_endpoint{egress};
    auto spawned = spawn_confined(executor, tool, *config_, command_.arg(request), authority, false,
                                  true, code, egress ? egress->child_fd() : -1);
    if (egress)
        egress->child_started();
    if (!spawned)
        co_return unexpected(std::move(spawned).error());
    std::unique_ptr<ConfinedChild> child = std::move(*spawned);
    count(&PoolStats::cold, &PoolStats::started, share.tally.get());

    if (child->stderr_pipe) {
        spawn_drain(executor, std::move(*child->stderr_pipe), captured);
        child->stderr_pipe.reset();
    } else {
        captured->done = true;
    }

    LineOutcome answer{LineOutcome::Kind::End, {}};
    LineBuffer output;
    if (child->stdout_pipe)
        answer =
            co_await read_line(*child->stdout_pipe, output, deadline_after(config_->call_deadline));
    bool timed_out = answer.kind == LineOutcome::Kind::Deadline;
    if (!timed_out && answer.kind != LineOutcome::Kind::Error) {
        auto grace = Clock::now() + EXIT_GRACE;
        co_await wait_exit(child->process, grace);
    }
    child->close_job();
    const ExitStatus status = tool_status(child->process.kill_and_reap());
    place.release();
    end_drain(captured);
    auto drain_grace = Clock::now() + EXIT_GRACE;
    co_await wait_drained(*captured, drain_grace);
    authority.revoke_all();

    WorkerReply reply;
    reply.isolation = attestation(std::nullopt);
    switch (answer.kind) {
    case LineOutcome::Kind::Line:
        reply.answer = std::move(answer.text);
        [[fallthrough]];
    case LineOutcome::Kind::End:
        reply.stderr_text = captured->output();
        reply.exit = status.code;
        reply.signal = status.signal;
        co_return reply;
    case LineOutcome::Kind::Error:
        co_return unexpected(
            TierError::Failed{IsolationTier::Subprocess, tool, std::move(answer.text)});
    case LineOutcome::Kind::Deadline:
        reply.stderr_text = fmt::format("killed after {}", duration_text(config_->call_deadline));
        reply.timed_out = true;
        co_return reply;
    }
    co_return reply;
}

std::shared_ptr<WorkerPool> new_python_worker_pool(std::string interpreter, std::string working_dir,
                                                   std::uint32_t size) {
    return WorkerPool::create(
        CommandSpec::make(std::move(interpreter), {"-m", "quillmarsh._worker"}),
        std::make_shared<const PoolConfig>(PoolConfig::make(std::move(working_dir))), size);
}

} // namespace qm::sandbox
