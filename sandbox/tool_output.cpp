// sandbox/tool_output.cpp: the queue of children's lines and its per-call bound.
#include "sandbox/tool_output.h"

#include <fmt/format.h>

#include <utility>

#include "core/text.h"

namespace qm::sandbox {

ToolOutput::ToolOutput(std::function<void()> ready) : ready_(std::move(ready)) {}

void ToolOutput::queue(std::string_view tool, std::string_view text) {
    // The text is made terminal-safe before it is measured, so the bound below counts the bytes
    // that are actually held.
    const std::string shown = terminal_safe(text);
    bool first = false;
    {
        std::lock_guard guard(lock_);
        // The 4 counts the bracket pair, the space and the newline added below. A line that would
        // push waiting_ past HELD_BYTES is dropped whole and only counted; it is never cut short.
        if (waiting_.size() + tool.size() + shown.size() + 4 > HELD_BYTES) {
            ++overflowed_;
            return;
        }
        // ready_ fires only when nothing waited and no drop count is pending. While either exists,
        // a take is already due, so there is no second wake.
        first = waiting_.empty() && overflowed_ == 0;
        waiting_ += '[';
        waiting_ += tool;
        waiting_ += "] ";
        waiting_ += shown;
        waiting_ += '\n';
    }
    // Called after the lock is released, so a callback that calls take() at once cannot deadlock
    // on the non-recursive lock_.
    if (first && ready_)
        ready_();
}

std::string ToolOutput::take() {
    std::lock_guard guard(lock_);
    std::string taken;
    // The drop notice comes first. For example, overflowed_ 3 gives "[quillmarsh] 3 lines of tool
    // output were not shown: ...".
    if (overflowed_ > 0)
        taken = fmt::format("[quillmarsh] {} line{} of tool output {} not shown: they came "
                            "faster than they were written here\n",
                            overflowed_, overflowed_ == 1 ? "" : "s",
                            overflowed_ == 1 ? "was" : "were");
    overflowed_ = 0;
    taken += waiting_;
    waiting_.clear();
    return taken;
}

std::shared_ptr<ToolOutput::Stream> ToolOutput::open(std::string tool) {
    return std::make_shared<Stream>(shared_from_this(), std::move(tool));
}

ToolOutput::Stream::Stream(std::shared_ptr<ToolOutput> output, std::string tool)
    : output_(std::move(output)), tool_(std::move(tool)) {}

ToolOutput::Stream::~Stream() {
    end();
}

// Runs with the stream's lock_ held, and queue takes the ToolOutput's lock_, so the lock order is
// always stream first, then output.
void ToolOutput::Stream::say_dropped() {
    if (dropped_ > 0)
        output_->queue(tool_, fmt::format("({} more line{} of this call {} not shown: a call "
                                          "shows at most {})",
                                          dropped_, dropped_ == 1 ? "" : "s",
                                          dropped_ == 1 ? "was" : "were", CALL_LINES));
    // Reset here, so each call, including one handed over by begin_call or end_call, starts with a
    // fresh allowance of CALL_LINES.
    shown_ = 0;
    dropped_ = 0;
}

void ToolOutput::Stream::begin_call(std::string tool) {
    std::lock_guard guard(lock_);
    // While a call is running, its lines keep its name, and the new tool waits in queued_ until
    // end_call hands over to it.
    if (calling_) {
        queued_.push_back(std::move(tool));
        return;
    }
    say_dropped();
    tool_ = std::move(tool);
    calling_ = true;
}

void ToolOutput::Stream::end_call() {
    std::lock_guard guard(lock_);
    say_dropped();
    // With no call queued, tool_ keeps the last name and calling_ turns false, so later lines
    // still show under that name.
    calling_ = !queued_.empty();
    if (calling_) {
        tool_ = std::move(queued_.front());
        queued_.pop_front();
    }
}

void ToolOutput::Stream::line(std::string_view text) {
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    std::lock_guard guard(lock_);
    if (ended_)
        return;
    // For example, the 1001st line of a call only raises dropped_. say_dropped reports the total
    // once, later.
    if (shown_ >= CALL_LINES) {
        ++dropped_;
        return;
    }
    ++shown_;
    // queue may still drop the line for want of room, yet the line counts toward shown_ all the
    // same.
    output_->queue(tool_, text);
}

void ToolOutput::Stream::end() {
    std::lock_guard guard(lock_);
    if (ended_)
        return;
    say_dropped();
    ended_ = true;
}

} // namespace qm::sandbox
