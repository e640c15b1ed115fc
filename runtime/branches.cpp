// runtime/branches.cpp: branch tasks, their ends in completion order, and the shut-down.
#include "runtime/branches.h"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/shield.h"

namespace qm {

namespace detail {

struct BranchSetState {
    std::mutex mutex;
    std::deque<BranchEnd> ended;     // ended and not yet taken, oldest first; guarded by mutex
    std::size_t running = 0;         // spawned bodies not yet ended; guarded by mutex
    std::size_t spawned = 0;         // guarded by mutex
    std::vector<CancelToken> tokens; // one per branch still to be told to stop; guarded by mutex
    // Fired by each ending task. A waiter that finds it fired and nothing to take replaces it
    // (under the mutex) before waiting, so an end is never missed: the task pushes its end and
    // reads the token under the mutex, the waiter looks at both under it.
    CancelToken wake;
    // Fired when the last running task ends, so that a shut-down wakes once, not once per end;
    // replaced when a task is spawned after it fired. Guarded by mutex.
    CancelToken idle;

    void end(BranchEnd branch_end) {
        CancelToken fired, drained;
        {
            std::lock_guard hold(mutex);
            ended.push_back(std::move(branch_end));
            --running;
            fired = wake;
            if (running == 0)
                drained = idle;
        }
        fired.cancel();
        drained.cancel();
    }

    // The token to wait on before looking again; the caller holds the mutex.
    CancelToken waker() {
        if (wake.is_cancelled())
            wake = CancelToken();
        return wake;
    }

    void cancel_all() {
        std::vector<CancelToken> stopping;
        {
            std::lock_guard hold(mutex);
            stopping.swap(tokens);
        }
        for (const CancelToken &token : stopping)
            token.cancel();
    }
};

namespace {

boost::asio::awaitable<void> run_branch(std::shared_ptr<BranchSetState> st, NodeId branch,
                                        std::uint32_t index,
                                        boost::asio::awaitable<BranchResult> body) {
    std::optional<BranchEnd> end;
    try {
        // The body's frame is gone once this await has resumed.
        BranchResult result = co_await std::move(body);
        if (result)
            end.emplace(BranchEnd::outputs(branch, std::move(*result)));
        else
            end.emplace(BranchEnd::failed(branch, std::move(result).error()));
    } catch (...) {
        end.emplace(BranchEnd::panicked(branch, join_error_text(std::current_exception())));
    }
    end->index = index;
    st->end(std::move(*end));
}

} // namespace
} // namespace detail

BranchSet::BranchSet(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<detail::BranchSetState>()) {}

BranchSet::~BranchSet() {
    state_->cancel_all();
}

void BranchSet::spawn(NodeId branch, CancelToken token, boost::asio::awaitable<BranchResult> body) {
    std::uint32_t index = 0;
    {
        std::lock_guard hold(state_->mutex);
        if (state_->running++ == 0 && state_->idle.is_cancelled())
            state_->idle = CancelToken();
        index = static_cast<std::uint32_t>(state_->spawned++);
        state_->tokens.push_back(std::move(token));
    }
    // Nothing escapes the task body but a failure to record its end, which is never swallowed.
    auto rethrow = [](std::exception_ptr failure) {
        if (failure)
            std::rethrow_exception(failure);
    };
    boost::asio::co_spawn(executor_, detail::run_branch(state_, branch, index, std::move(body)),
                          std::move(rethrow));
}

boost::asio::awaitable<std::optional<BranchEnd>> BranchSet::next_finished() {
    for (;;) {
        std::optional<BranchEnd> taken;
        CancelToken wake;
        {
            std::lock_guard hold(state_->mutex);
            if (!state_->ended.empty()) {
                taken.emplace(std::move(state_->ended.front()));
                state_->ended.pop_front();
            } else if (state_->running == 0) {
                co_return std::nullopt;
            } else {
                wake = state_->waker();
            }
        }
        if (taken)
            co_return taken;
        co_await wake.wait();
    }
}

boost::asio::awaitable<void> BranchSet::shutdown() {
    state_->cancel_all();
    CancelToken idle;
    bool drained = false;
    {
        std::lock_guard hold(state_->mutex);
        idle = state_->idle;
        drained = state_->running == 0;
    }
    // Like the races of the runtime: an operation told to stop is waited for even when the
    // waiting coroutine is being cancelled itself.
    if (!drained) {
        const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await shielded(throwing, wait_ignoring_cancellation(idle));
    }
    std::lock_guard hold(state_->mutex);
    state_->ended.clear();
}

std::size_t BranchSet::running() const {
    std::lock_guard hold(state_->mutex);
    return state_->running;
}

std::size_t BranchSet::spawned() const {
    std::lock_guard hold(state_->mutex);
    return state_->spawned;
}

boost::asio::any_io_executor branch_executor(boost::asio::any_io_executor executor) {
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    while (const Strand *strand = executor.target<Strand>())
        executor = strand->get_inner_executor();
    return executor;
}

} // namespace qm
