// sandbox/tool_output.h: what children write to their standard error, queued line by line for
// the host to show, each line marked with the tool of the call that wrote it, a bounded number
// of lines per call.
//
//     auto output = std::make_shared<ToolOutput>([] { /* wake whoever shows the lines */ });
//     auto stream = output->open("read_notes");   // one per child's error stream
//     stream->line("loading 3 notes");            // from the stream's reader
//     std::string shown = output->take();         // "[read_notes] loading 3 notes\n"
//
// Past CALL_LINES lines of one call, a stream drops the rest of that call's lines, counts them
// and says how many once, when the call ends or the stream does. Lines that are not taken
// wait up to HELD_BYTES; beyond that they are dropped too, and the next `take` says how many.
// So whatever a child writes, and however slowly the host takes it, the queue stays bounded and
// the reader of the child's stream never waits for the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qm::sandbox {

class ToolOutput : public std::enable_shared_from_this<ToolOutput> {
public:
    // The most lines of one call that are shown.
    static constexpr std::size_t CALL_LINES = 1000;
    // The most bytes that wait to be taken.
    static constexpr std::size_t HELD_BYTES = 1 << 20;

    // `ready` is called when lines begin to wait (none waited before), on the thread that queued
    // them, with no lock held; it must be quick and safe from any thread.
    explicit ToolOutput(std::function<void()> ready);
    ToolOutput(const ToolOutput &) = delete;
    ToolOutput &operator=(const ToolOutput &) = delete;

    // One child's error stream, read by one reader at a time; `begin_call` may come from the
    // thread of the call.
    class Stream {
    public:
        Stream(std::shared_ptr<ToolOutput> output, std::string tool);
        ~Stream();
        Stream(const Stream &) = delete;
        Stream &operator=(const Stream &) = delete;

        // A call of `tool` begins. Its lines are shown under its name once the calls begun
        // before it have ended (`end_call`): until then the stream may still carry their lines.
        void begin_call(std::string tool);
        // The current call's lines are over: what it dropped is said, and the lines from now on
        // are the next call's (the call begun next, or the same name when none has begun).
        void end_call();
        // One line, without its line end (a trailing "\r" is dropped too); bytes that are not
        // UTF-8 show as U+FFFD, and what a terminal would obey as escapes (core/text.h
        // `terminal_safe`: "\x1b", "\u202e").
        void line(std::string_view text);
        // The stream is over: what its last call dropped is said. Later lines are ignored.
        void end();

    private:
        void say_dropped(); // with lock_ held

        std::shared_ptr<ToolOutput> output_;
        std::mutex lock_;
        std::string tool_;
        bool calling_ = false;           // a call begun has not ended
        std::deque<std::string> queued_; // calls begun while one had not ended, in order
        std::uint64_t shown_ = 0;        // lines of the current call queued
        std::uint64_t dropped_ = 0;      // lines of the current call dropped past CALL_LINES
        bool ended_ = false;
    };

    // A stream whose first call is `tool`'s.
    std::shared_ptr<Stream> open(std::string tool);

    // Takes every line waiting, each "[tool] text\n", in the order they came, after a line
    // saying how many were dropped for want of room since the last take, if any were.
    std::string take();

private:
    void queue(std::string_view tool, std::string_view text);

    std::function<void()> ready_;
    std::mutex lock_;
    std::string waiting_;
    std::uint64_t overflowed_ = 0; // lines dropped since the last take, the queue being full
};

} // namespace qm::sandbox
