// tests/sandbox/tool_output_test.cpp: children's lines queued with their tool's name, bounded
// per call and in all; how a child ended, in words; a pool's children showing their lines.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/spawn.h"
#include "sandbox/tool_output.h"

namespace qm::sandbox {
namespace {

TEST(ToolOutput, MarksEachLineWithItsCallsTool) {
    int woken = 0;
    auto output = std::make_shared<ToolOutput>([&] { ++woken; });
    auto stream = output->open("read_notes");
    stream->line("first\n");
    stream->line("second\r\n");
    stream->line("bad \xff byte");
    stream->begin_call("write_notes");
    stream->line("third");
    EXPECT_EQ(output->take(), "[read_notes] first\n[read_notes] second\n"
                              "[read_notes] bad \xef\xbf\xbd byte\n[write_notes] third\n");
    // Woken once when lines began to wait, not for every line.
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(output->take(), "");
    stream->line("again");
    EXPECT_EQ(woken, 2);
}

TEST(ToolOutput, ACallsLinesKeepItsNameAndItsCountUntilItEnds) {
    auto output = std::make_shared<ToolOutput>(nullptr);
    auto stream = output->open("a");
    stream->begin_call("a");
    for (std::size_t i = 0; i < ToolOutput::CALL_LINES; ++i)
        stream->line("of a");
    output->take();
    // The next call begins before the stream has carried all of this one's lines.
    stream->begin_call("b");
    stream->line("still of a");
    stream->end_call();
    stream->line("of b");
    stream->end_call();
    stream->line("after b");
    EXPECT_EQ(output->take(),
              "[a] (1 more line of this call was not shown: a call shows at most 1000)\n"
              "[b] of b\n[b] after b\n");
}

TEST(ToolOutput, ControlCharactersReachNoTerminal) {
    // A child must not rewrite the line's mark, clear the screen or talk to the terminal.
    auto output = std::make_shared<ToolOutput>(nullptr);
    auto stream = output->open("t");
    stream->line("\r[other] forged");
    stream->line("\x1b[2J\x1b]0;title\x07 tab\tkept\x7f");
    stream->line("c1 \xc2\x9b"
                 "31m and \xc2\xa0 kept");
    EXPECT_EQ(output->take(), "[t] \\x0d[other] forged\n"
                              "[t] \\x1b[2J\\x1b]0;title\\x07 tab\tkept\\x7f\n"
                              "[t] c1 \\u009b31m and \xc2\xa0 kept\n");
}

TEST(ToolOutput, PastTheBoundOfACallTheRestIsCountedAndSaidOnce) {
    auto output = std::make_shared<ToolOutput>(nullptr);
    auto stream = output->open("t");
    for (std::size_t i = 0; i < ToolOutput::CALL_LINES + 2500; ++i)
        stream->line("x");
    std::string taken = output->take();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), '\n'), ToolOutput::CALL_LINES);
    // Said when the call's lines are over: at the next call, with the count.
    stream->begin_call("u");
    stream->line("y");
    EXPECT_EQ(output->take(),
              "[t] (2500 more lines of this call were not shown: a call shows at most 1000)\n"
              "[u] y\n");
    // A call that dropped one line says so in the singular when its stream ends, and nothing
    // comes after the end.
    for (std::size_t i = 1; i < ToolOutput::CALL_LINES; ++i)
        stream->line("z");
    output->take();
    stream->line("dropped");
    stream->end();
    stream->line("after the end");
    stream->end();
    EXPECT_EQ(output->take(),
              "[u] (1 more line of this call was not shown: a call shows at most 1000)\n");
}

TEST(ToolOutput, WhatIsNotTakenStaysBoundedAndTheDropIsSaid) {
    auto output = std::make_shared<ToolOutput>(nullptr);
    const std::string line(1000, 'a');
    std::size_t written = 0;
    // Many calls of many streams, none taken: the queue stops at HELD_BYTES.
    for (int call = 0; call < 3000; ++call) {
        auto stream = output->open("t");
        written += 1;
        stream->line(line);
    }
    const std::string taken = output->take();
    EXPECT_LE(taken.size(), ToolOutput::HELD_BYTES + 200);
    const std::size_t shown = std::count(taken.begin(), taken.end(), '\n') - 1;
    EXPECT_EQ(taken.substr(0, taken.find('\n')),
              "[quillmarsh] " + std::to_string(written - shown) +
                  " lines of tool output were not shown: they came faster than they were "
                  "written here");
    EXPECT_EQ(output->take(), "");
}

TEST(ToolOutput, StreamsOnSeveralThreadsLoseNoLineWithinTheBound) {
    auto output = std::make_shared<ToolOutput>(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&output, t] {
            auto stream = output->open("t" + std::to_string(t));
            for (int i = 0; i < 500; ++i)
                stream->line(std::to_string(i));
        });
    std::string taken;
    for (auto &thread : threads)
        thread.join();
    taken += output->take();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), '\n'), 2000);
}

TEST(ExitText, SaysHowAChildEnded) {
    EXPECT_EQ(exit_text(3, std::nullopt), "ended with exit code 3");
    EXPECT_EQ(exit_text(0, std::nullopt), "ended with exit code 0");
    EXPECT_EQ(exit_text(std::nullopt, 9), "was killed by signal 9 (SIGKILL)");
    EXPECT_EQ(exit_text(std::nullopt, 15), "was killed by signal 15 (SIGTERM)");
    EXPECT_EQ(exit_text(std::nullopt, 77), "was killed by signal 77");
    EXPECT_EQ(exit_text(std::nullopt, std::nullopt), "");
}

} // namespace
} // namespace qm::sandbox
