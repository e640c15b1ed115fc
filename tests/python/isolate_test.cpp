// tests/python/isolate_test.cpp: the child-interpreter call records and pool.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "python/isolate.h"
#include "python/site.h"
#include "sandbox/code_dir.h"
#include "sandbox/fs_capability.h"
#include "sandbox/pool.h"
#include "sandbox/spawn.h"
#include "tests/support/grants.h"
#include "tests/support/interpreter.h"
#include "tests/support/scratch.h"

namespace qm::py {
namespace {

// ---- the request writer ----

struct WriteCase {
    const char *name;
    CallRequest request;
    std::string_view json;
};

class CallRequestWriting : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CallRequestWriting, WritesTheExactBytes) {
    const auto written = write_call_request(GetParam().request);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallRequestWriting,
    ::testing::Values(
        WriteCase{
            "NoArguments", {"tools", "f", {}}, R"({"module":"tools","qualname":"f","args":{}})"},
        WriteCase{"NamesInByteOrder",
                  {"m", "C.f", {{"b", "2"}, {"a", "1"}, {"B", "0"}}},
                  R"({"module":"m","qualname":"C.f","args":{"B":"0","a":"1","b":"2"}})"},
        WriteCase{"Escapes",
                  {"m",
                   "f",
                   {{"v", "a\nb\tc\"d\x01"
                          "e\\f\b\f\r\x1f/\x7f"}}},
                  R"({"module":"m","qualname":"f","args":{"v":"a\nb\tc\"d\u0001e\\f\b\f\r\u001f/)"
                  "\x7f\"}}"},
        WriteCase{"NonAsciiIsRawUtf8",
                  {"m\xc3\xa9", "f", {{"\xe5\x90\x8d", "\xf0\x9f\x98\x80 caf\xc3\xa9"}}},
                  "{\"module\":\"m\xc3\xa9\",\"qualname\":\"f\",\"args\":{\"\xe5\x90\x8d\":"
                  "\"\xf0\x9f\x98\x80 caf\xc3\xa9\"}}"},
        WriteCase{"NameEscapedLikeValue",
                  {"m", "f", {{"a\"b", ""}}},
                  R"({"module":"m","qualname":"f","args":{"a\"b":""}})"},
        WriteCase{"ListsAfterArgs",
                  {"m", "f", {{"a", "1"}}, {{"texts", {"x", "y\n"}}, {"empty", {}}}},
                  R"({"module":"m","qualname":"f","args":{"a":"1"},)"
                  R"("lists":{"empty":[],"texts":["x","y\n"]}})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CallRequestWriting, RefusesTextThatIsNotUtf8) {
    EXPECT_FALSE(write_call_request({"m", "f", {{"a", "\xff"}}}));
}

// ---- the answer reader ----

struct ReadCase {
    const char *name;
    std::string line;
    Answer answer;
};

class AnswerReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AnswerReading, ReadsTheAnswer) {
    const auto read = read_answer(GetParam().line);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerReading,
    ::testing::Values(
        ReadCase{"Result", R"({"ok":"42"})", {"42", std::nullopt}},
        ReadCase{"Failure",
                 R"({"error":{"type":"ValueError","message":"bad"}})",
                 {std::nullopt, Failure{"ValueError", "bad"}}},
        ReadCase{"BothKept",
                 R"({"ok":"r","error":{"type":"E","message":"m"}})",
                 {"r", Failure{"E", "m"}}},
        ReadCase{"Empty", "{}", {}}, ReadCase{"NullResult", R"({"ok":null})", {}},
        ReadCase{"NullFailure", R"({"ok":null,"error":null})", {}},
        ReadCase{"ArrayForm", R"(["x", null])", {"x", std::nullopt}},
        ReadCase{"ArrayFailure", R"([null, ["T", "m"]])", {std::nullopt, Failure{"T", "m"}}},
        ReadCase{"FailureWithTrace",
                 R"({"error":{"trace":"  at t.py:1 in f: x","type":"T","message":"m"}})",
                 {std::nullopt, Failure{"T", "m", "  at t.py:1 in f: x"}}},
        ReadCase{"FailureWithNullTrace",
                 R"({"error":{"type":"T","message":"m","trace":null}})",
                 {std::nullopt, Failure{"T", "m"}}},
        ReadCase{"FailureMembersInAnyOrder",
                 R"({"error":{"message":"m","extra":[1,{"a":null}],"type":"T"}})",
                 {std::nullopt, Failure{"T", "m"}}},
        ReadCase{"OtherMembersSkipped",
                 R"({"x":{"y":[true,false,null,-1.5e3,0,"s\u00e9"]},"ok":"v","z":1})",
                 {"v", std::nullopt}},
        ReadCase{"EscapedKeysAndValues",
                 R"({"\u006fk":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
                 {"a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", std::nullopt}},
        ReadCase{"RawUtf8", "{\"ok\":\"\xe6\x97\xa5\"}", {"\xe6\x97\xa5", std::nullopt}},
        ReadCase{"WhiteSpaceAround", " \t{ \"ok\" : \"v\" }\r\n\xe3\x80\x80", {"v", std::nullopt}},
        ReadCase{"NestingOf128Skipped",
                 "{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"ok\":\"v\"}",
                 {"v", std::nullopt}}),
    [](const auto &info) { return std::string(info.param.name); });

struct RejectCase {
    const char *name;
    std::string line;
    std::string_view message;
};

class AnswerRejection : public ::testing::TestWithParam<RejectCase> {};

TEST_P(AnswerRejection, SaysWhatIsWrongAndWhere) {
    const auto read = read_answer(GetParam().line);
    ASSERT_FALSE(read) << "read: " << GetParam().line;
    EXPECT_EQ(read.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerRejection,
    ::testing::Values(
        RejectCase{"MissingMessage", R"({"error":{"type":"T"}})",
                   "missing field `message` at line 1 column 21"},
        RejectCase{"MissingTypeFirst", R"({"error":{}})",
                   "missing field `type` at line 1 column 11"},
        RejectCase{"DuplicateOk", R"({"ok":"a","ok":"b"})",
                   "duplicate field `ok` at line 1 column 14"},
        RejectCase{"DuplicateError", R"({"error":null,"error":null})",
                   "duplicate field `error` at line 1 column 21"},
        RejectCase{"DuplicateType", R"({"error":{"type":"a","type":"b","message":"m"}})",
                   "duplicate field `type` at line 1 column 27"},
        RejectCase{"DuplicateTrace",
                   R"({"error":{"type":"a","message":"m","trace":null,"trace":"t"}})",
                   "duplicate field `trace` at line 1 column 55"},
        RejectCase{"TraceIsANumber", R"({"error":{"type":"a","message":"m","trace":1}})",
                   "invalid type: integer `1`, expected a string at line 1 column 44"},
        RejectCase{"DuplicateBeforeBlanks", R"({"ok":"a","ok" :"b"})",
                   "duplicate field `ok` at line 1 column 15"},
        RejectCase{"DuplicateAfterArrayFailure", R"({"error":["T","m"],"ok":null,"ok":null})",
                   "duplicate field `ok` at line 1 column 33"},
        RejectCase{"ShortAnswerArray", R"(["x"])",
                   "invalid length 1, expected struct Answer with 2 elements at line 1 column 5"},
        RejectCase{"EmptyAnswerArray", "[]",
                   "invalid length 0, expected struct Answer with 2 elements at line 1 column 2"},
        RejectCase{"ShortFailureArray", R"([null,["T"]])",
                   "invalid length 1, expected struct Failure with 2 elements at line 1 column 11"},
        RejectCase{"LongAnswerArray", R"(["x",null,null])",
                   "trailing characters at line 1 column 11"},
        RejectCase{"AnswerArrayClosedByAComma", R"(["x",null,])",
                   "trailing comma at line 1 column 11"},
        RejectCase{"TrailingText", R"({"ok":"x"} x)", "trailing characters at line 1 column 12"},
        RejectCase{"TwoValues", R"({} {})", "trailing characters at line 1 column 4"},
        RejectCase{"AnswerIsAString", R"("hi")",
                   R"(invalid type: string "hi", expected struct Answer at line 1 column 4)"},
        RejectCase{"AnswerIsNull", "null",
                   "invalid type: null, expected struct Answer at line 1 column 4"},
        RejectCase{"AnswerIsANumber", "12",
                   "invalid type: integer `12`, expected struct Answer at line 1 column 2"},
        RejectCase{"FailureIsABoolean", R"({"error":true})",
                   "invalid type: boolean `true`, expected struct Failure at line 1 column 13"},
        RejectCase{"OkIsANumber", R"({"ok":1.5})",
                   "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
        RejectCase{"OkIsAnObject", R"({"ok":{}})",
                   "invalid type: map, expected a string at line 1 column 6"},
        RejectCase{"TypeIsNull", R"({"error":{"type":null,"message":"m"}})",
                   "invalid type: null, expected a string at line 1 column 21"},
        RejectCase{"MessageIsAList", R"({"error":["T",[]]})",
                   "invalid type: sequence, expected a string at line 1 column 14"},
        RejectCase{"TooDeep", "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
                   "recursion limit exceeded at line 1 column 133"},
        RejectCase{"Truncated", R"({"ok":)", "EOF while parsing a value at line 1 column 6"},
        RejectCase{"TruncatedString", R"({"ok":"ab)",
                   "EOF while parsing a string at line 1 column 9"},
        RejectCase{"TruncatedObject", R"({"ok":"a")",
                   "EOF while parsing an object at line 1 column 9"},
        RejectCase{"TruncatedList", R"(["a")", "EOF while parsing a list at line 1 column 4"},
        RejectCase{"NotJson", "ok", "expected value at line 1 column 1"},
        RejectCase{"BadLiteral", R"({"ok":nul})", "expected ident at line 1 column 10"},
        RejectCase{"UnquotedKey", R"({ok:"a"})", "key must be a string at line 1 column 2"},
        RejectCase{"MissingColon", R"({"ok" "a"})", "expected `:` at line 1 column 7"},
        RejectCase{"MissingComma", R"({"ok":"a" "b":1})",
                   "expected `,` or `}` at line 1 column 11"},
        RejectCase{"TrailingComma", R"({"ok":"a",})", "trailing comma at line 1 column 11"},
        RejectCase{"BadEscape", R"({"ok":"\q"})", "invalid escape at line 1 column 9"},
        RejectCase{"RawControl", "{\"ok\":\"a\x01\"}",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 9"},
        RejectCase{"BadUtf8", "{\"ok\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
        RejectCase{"LoneSurrogate", R"({"ok":"\ud800x"})",
                   "unexpected end of hex escape at line 1 column 13"},
        RejectCase{"LeadingZero", R"({"z":01})", "invalid number at line 1 column 7"},
        RejectCase{"SecondLine", "{\"ok\":\n  5}",
                   "invalid type: integer `5`, expected a string at line 2 column 3"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a call's arguments and outcome ----

TEST(ArgumentMap, TakesTextEntriesInByteOrderLastValueWinning) {
    using cbor::Value;
    const auto args = Value::map({{Value::text("b"), Value::text("1")},
                                  {Value::text("a"), Value::text("2")},
                                  {Value::text("B"), Value::integer(3)},
                                  {Value::integer(4), Value::text("x")},
                                  {Value::text("b"), Value::text("5")}});
    EXPECT_EQ(argument_map(args), (std::map<std::string, std::string>{{"a", "2"}, {"b", "5"}}));
    EXPECT_TRUE(argument_map(Value::array({Value::text("a"), Value::text("b")})).empty());
    EXPECT_TRUE(argument_map(Value::text("a")).empty());
}

TEST(ArgumentLists, SortsTextsListsOfTextsAndOtherJsonValues) {
    using cbor::Value;
    const auto args =
        Value::map({{Value::text("one"), Value::text("1")},
                    {Value::text("texts"), Value::array({Value::text("a"), Value::text("b")})},
                    {Value::text("mixed"), Value::array({Value::text("a"), Value::integer(2)})},
                    {Value::text("n"), Value::integer(-3)},
                    {Value::text("f"), Value::floating(0.5)},
                    {Value::text("shape"), Value::map({{Value::text("k"), Value::boolean(true)}})},
                    {Value::text("none"), Value::null()},
                    {Value::integer(4), Value::array({Value::text("x")})}});
    EXPECT_EQ(argument_map(args), (std::map<std::string, std::string>{{"one", "1"}}));
    EXPECT_EQ(argument_lists(args),
              (std::map<std::string, std::vector<std::string>>{{"texts", {"a", "b"}}}));
    // Every other value goes as its JSON text; an entry without a text key goes nowhere.
    EXPECT_EQ(argument_values(args), (std::map<std::string, std::string>{
                                         {"f", "0.5"},
                                         {"mixed", R"(["a",2])"},
                                         {"n", "-3"},
                                         {"none", "null"},
                                         {"shape", R"({"k":true})"},
                                     }));
    EXPECT_TRUE(argument_lists(Value::text("a")).empty());
    EXPECT_TRUE(argument_values(Value::text("a")).empty());
}

TEST(CallRequests, WriteOtherJsonValuesUnderValues) {
    CallRequest request{"m", "f", {{"a", "x"}}, {}, {{"n", "3"}, {"o", R"({"k":[1,null]})"}}};
    auto written = write_call_request(request);
    ASSERT_TRUE(written);
    EXPECT_EQ(
        *written,
        R"({"module":"m","qualname":"f","args":{"a":"x"},"values":{"n":3,"o":{"k":[1,null]}}})");
}

TEST(AnswerUsage, ReadsOnlyAWellFormedUsageMember) {
    struct Case {
        const char *line;
        std::optional<Usage> usage;
    };
    const Case cases[] = {
        {R"({"ok":"x","usage":{"tokens_in":3,"tokens_out":4}})", Usage{3, 4}},
        {R"({"usage":{"tokens_out":0,"tokens_in":18446744073709551615},"ok":"x"})",
         Usage{18446744073709551615ull, 0}},
        {R"({"ok":"x"})", std::nullopt},
        {R"({"ok":"\"usage\""})", std::nullopt},
        {R"({"ok":"x","usage":{"tokens_in":-3,"tokens_out":4}})", std::nullopt},
        {R"({"ok":"x","usage":{"tokens_in":3.5,"tokens_out":4}})", std::nullopt},
        {R"({"ok":"x","usage":{"tokens_in":3}})", std::nullopt},
        {R"({"ok":"x","usage":[3,4]})", std::nullopt},
        {R"({"ok":"x","usage":{"tokens_in":3,"tokens_out":4})", std::nullopt}, // cut short
        {R"(["x",null,{"usage":{"tokens_in":3,"tokens_out":4}}])", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(read_answer_usage(c.line), c.usage);
    }
}

struct ReplyCase {
    const char *name;
    sandbox::WorkerReply reply;
    expected<std::string, std::string> result;
};

class ChildReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ChildReply, GivesTheResultOrTheMessage) {
    EXPECT_EQ(result_of_reply("scan", GetParam().reply), GetParam().result);
}

sandbox::WorkerReply reply(std::string answer, std::optional<std::int32_t> exit = std::nullopt,
                           std::string stderr_text = "", bool timed_out = false,
                           std::optional<std::int32_t> signal = std::nullopt) {
    return sandbox::WorkerReply{{},   std::move(answer), std::move(stderr_text),
                                exit, timed_out,         signal};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildReply,
    ::testing::Values(
        ReplyCase{"Result", reply(R"({"ok":"done"})"), "done"},
        ReplyCase{"ResultBeatsFailure", reply(R"({"ok":"r","error":{"type":"E","message":"m"}})"),
                  "r"},
        ReplyCase{"Raised", reply(R"({"error":{"type":"ValueError","message":"bad input"}})"),
                  unexpected("tool `scan` raised ValueError: bad input")},
        ReplyCase{"Neither", reply(R"({"ok":null})"),
                  unexpected("the interpreter running `scan` answered with neither a result nor "
                             "an error")},
        ReplyCase{"Deadline", reply("", std::nullopt, "killed after 300s", true),
                  unexpected("tool `scan` was stopped at its deadline in a child interpreter")},
        // How it ended, then the last line it wrote that holds more than white space.
        ReplyCase{"NothingWithExit", reply("", 1, "\n  first\n  Traceback: boom \n \n"),
                  unexpected("tool `scan` produced nothing in its interpreter, which ended with "
                             "exit code 1: Traceback: boom")},
        ReplyCase{"NothingWithExitAndNoLine", reply("", 0, " \n"),
                  unexpected("tool `scan` produced nothing in its interpreter, which ended with "
                             "exit code 0")},
        ReplyCase{"NothingWithSignal", reply("", std::nullopt, "last\n", false, 9),
                  unexpected("tool `scan` produced nothing in its interpreter, which was killed "
                             "by signal 9 (SIGKILL): last")},
        ReplyCase{"NothingWithAnUnnamedSignal", reply("", std::nullopt, "", false, 77),
                  unexpected("tool `scan` produced nothing in its interpreter, which was killed "
                             "by signal 77")},
        ReplyCase{"NothingWithoutExit", reply("", std::nullopt, "killed"),
                  unexpected("tool `scan` produced nothing in its interpreter: killed")},
        // A failure's trace follows its message on lines of its own, as the child wrote it.
        ReplyCase{"RaisedWithTrace",
                  reply(R"({"error":{"type":"KeyError","message":"'k'",)"
                        R"("trace":"  at t.py:3 in f: g()\n  at t.py:1 in g: {}['k']\n"}})"),
                  unexpected("tool `scan` raised KeyError: 'k'\n  at t.py:3 in f: g()\n"
                             "  at t.py:1 in g: {}['k']")},
        ReplyCase{"RaisedWithNullTrace",
                  reply(R"({"error":{"type":"E","message":"m","trace":null}})"),
                  unexpected("tool `scan` raised E: m")},
        ReplyCase{"NotTheAgreedForm", reply("  hello"),
                  unexpected("the interpreter running `scan` did not answer in the agreed form "
                             "(expected value at line 1 column 1): hello")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FoldAttestations, KeepsOneAndWeakensMany) {
    const Isolation host{};
    const Isolation pooled{IsolationTier::Subprocess,
                           {ConfinementMode::Kernel, ConfinementMode::Kernel,
                            ConfinementMode::Interposed, ConfinementMode::Kernel,
                            ConfinementMode::Kernel},
                           qm::Worker{1, 2}};
    const Isolation fresh{IsolationTier::Subprocess,
                          {ConfinementMode::Interposed, ConfinementMode::Kernel,
                           ConfinementMode::Kernel, ConfinementMode::None, ConfinementMode::Kernel},
                          std::nullopt};
    EXPECT_EQ(fold_attestations({}), std::nullopt);
    EXPECT_EQ(fold_attestations(std::vector{pooled}), pooled);
    EXPECT_EQ(
        fold_attestations(std::vector{pooled, fresh}),
        (Isolation{IsolationTier::Subprocess,
                   {ConfinementMode::Interposed, ConfinementMode::Kernel,
                    ConfinementMode::Interposed, ConfinementMode::None, ConfinementMode::Kernel},
                   std::nullopt}));
    EXPECT_EQ(fold_attestations(std::vector{pooled, host, fresh}), host);
    // Each call's own authority stays its own, in call order.
    Isolation reader = fresh;
    reader.calls = {{"read", {"fs:read:/a/**"}}};
    Isolation fetcher = pooled;
    fetcher.calls = {{"fetch", {"secret:read:KEY"}}};
    EXPECT_EQ(
        fold_attestations(std::vector{reader, host, fetcher})->calls,
        (std::vector<CallAuthority>{{"read", {"fs:read:/a/**"}}, {"fetch", {"secret:read:KEY"}}}));
}

// ---- the pool ----

TEST(InterpreterPoolConfig, InterposesWhereItCanUnlessTurnedOff) {
    namespace fs = std::filesystem;
    qm::test::ScratchDir scratch("qm-site");
    const std::string root = scratch.path();
    fs::create_directories(root + "/prefix/bin");
    fs::create_directories(root + "/real");
    fs::create_directories(root + "/lib");
    std::ofstream(root + "/real/python3") << "";
    fs::create_directory_symlink(root + "/prefix", root + "/prefix-link");
    fs::create_symlink("../real/python3", root + "/prefix/bin/python");
    const std::string work = root + "/work";
    fs::create_directories(work + "/pkg");
    fs::create_directories(work + "/__pycache__");
    fs::create_directories(work + "/data");
    std::ofstream(work + "/tools.py") << "";
    std::ofstream(work + "/pkg/__init__.py") << "";
    std::ofstream(work + "/secret.txt") << "";
    // The interpreter named through a linked directory and a link beside it; import roots
    // elsewhere, holding the working directory, and within it.
    InterpreterSite site{root + "/prefix-link/bin/python",
                         work,
                         {root + "/prefix-link", "/usr", "/", "/x/y"},
                         {root + "/lib", root, work, work + "/pkg", "/"}};
    site.interpose = false;
    auto off = interpreter_pool_config(site);
    EXPECT_FALSE(off.interposer);
    EXPECT_EQ(off.host.modes, Confinement{});

    site.interpose = true;
    auto on = interpreter_pool_config(site);
    if (on.host.landlock_abi < 1 || !installed_interposer()) {
        EXPECT_FALSE(on.interposer);
    } else {
        ASSERT_TRUE(on.interposer);
        EXPECT_EQ(on.interposer->program, *installed_interposer());
        // Real paths, each once, never the root of everything, none holding the working
        // directory or within it; then the links on the way to the interpreter and the roots.
        const std::string package = fs::path(*installed_interposer()).parent_path().string();
        std::vector<std::string> read{root + "/lib", root + "/prefix", "/usr", package};
        std::sort(read.begin(), read.end());
        std::vector<std::string> args;
        for (const auto &path : read)
            args.insert(args.end(), {"--read", path});
        args.insert(args.end(), {"--link", root + "/prefix-link", root + "/prefix"});
        args.insert(args.end(), {"--link", root + "/prefix/bin/python", "../real/python3"});
        EXPECT_EQ(on.interposer->args, args);
        // The working directory's code, read once into the pack every child gets: its module
        // and its package, nothing else of it (no byte-code).
        ASSERT_TRUE(on.interposer->code);
        auto pack = sandbox::CodePack::map(on.interposer->code->get());
        ASSERT_TRUE(pack) << pack.error();
        EXPECT_EQ(pack->dir(), work);
        std::vector<std::pair<std::string, sandbox::CodeKind>> entries;
        for (const auto &entry : pack->entries())
            entries.emplace_back(entry.name, entry.kind);
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::pair<std::string, sandbox::CodeKind>>{
                               {"pkg", sandbox::CodeKind::Package},
                               {"pkg/__init__.py", sandbox::CodeKind::Module},
                               {"tools.py", sandbox::CodeKind::Module}}));
        EXPECT_FALSE(on.refusal);
        EXPECT_TRUE(on.interposer->ours);
        // Without bubblewrap no view: the filter leaves metadata open.
        EXPECT_FALSE(on.interposer->view);
        EXPECT_EQ(on.interposer->levels, 1u);
        EXPECT_EQ(on.host.modes.filesystem, ConfinementMode::None);
    }
    // Every child starts with a safe import path, interposed or not.
    const std::pair<std::string, std::string> safe{"PYTHONSAFEPATH", "1"};
    EXPECT_EQ(on.environment, std::vector{safe});
    EXPECT_EQ(off.environment, std::vector{safe});
}

// The view probe asks our interposer for a child's view and judges bubblewrap by how that ended
// and what was written, not by how long it took up to its ceiling: a slow success still builds
// views, a failure's reason is its own last line, and one that never ends is stopped at the
// ceiling.
TEST(ViewAvailable, GoesByWhatBubblewrapReports) {
    namespace fs = std::filesystem;
    if (!installed_interposer())
        QM_MISSING("the interposer beside the tests (qm-interpose)");
    const qm::test::ScratchDir scratch("qm-view-probe");
    const std::string &root = scratch.path();
    // Each fake answers --version as bubblewrap does, unless the case says otherwise.
    const std::string is_bubblewrap =
        "[ \"$1\" = --version ] && { echo 'bubblewrap 0.11.0'; exit 0; }\n";
    struct Case {
        const char *name;
        std::string script; // empty: no program there
        std::optional<std::string> refusal;
        // As the pool starts children; without, a signal from within can end it (the first
        // process of a PID namespace ignores those it has no handler for).
        bool as_children_start = true;
    };
    const Case cases[] = {
        {"builds one", is_bubblewrap + "exit 0", std::nullopt},
        {"builds one slowly", is_bubblewrap + "sleep 1.5; exit 0", std::nullopt},
        {"says why not",
         is_bubblewrap + "echo 'bwrap: warming up' >&2; echo 'bwrap: No permissions to create new "
                         "namespace' >&2; echo >&2; exit 1",
         "bwrap: No permissions to create new namespace"},
        {"fails after a while", is_bubblewrap + "sleep 1.5; echo 'bwrap: late' >&2; exit 1",
         "bwrap: late"},
        {"fails saying nothing", is_bubblewrap + "exit 3", "bubblewrap exited with status 3"},
        {"is killed", is_bubblewrap + "kill -9 $$", "bubblewrap was ended by signal 9", false},
        {"refuses the capabilities a view's inner stage needs",
         is_bubblewrap + "case \"$*\" in *--cap-add*) echo 'bwrap: Unexpected capabilities but "
                         "not setuid, old file caps config?' >&2; exit 1;; esac; exit 0",
         "bwrap: Unexpected capabilities but not setuid, old file caps config?"},
        {"hangs", is_bubblewrap + "exec sleep 60",
         "bubblewrap did not build a view around /bin/true within 2 s, and was stopped"},
        {"hangs holding its error stream", is_bubblewrap + "sleep 60 & exit 0", std::nullopt},
        {"is not bubblewrap", "exit 0",
         "qm-interpose: refusing to run the command: --view names " + root +
             "/bwrap-10, which is not bubblewrap (it does not answer --version with "
             "\"bubblewrap\")"},
        {"is missing", "", "bubblewrap could not be started: No such file or directory"},
    };
    const auto namespaces = sandbox::available_namespaces();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = root + "/bwrap-" + std::to_string(++n);
        if (!c.script.empty()) {
            std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
            fs::permissions(program, fs::perms::owner_all | fs::perms::others_exec |
                                         fs::perms::others_read | fs::perms::group_exec |
                                         fs::perms::group_read);
        }
        // Asked twice: the second answer is the first's, bubblewrap is not asked again.
        for (int time = 0; time < 2; ++time) {
            const auto started = std::chrono::steady_clock::now();
            const auto view =
                view_available(program, c.as_children_start ? namespaces : sandbox::Namespaces{},
                               std::chrono::seconds(2));
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
            if (c.refusal)
                EXPECT_EQ(view ? std::string("a view") : view.error(), *c.refusal);
            else
                EXPECT_TRUE(view) << view.error();
            fs::remove(program);
        }
    }
}

TEST(InterpreterPool, IsBuiltOnceOnFirstNeedWithTheWorkerCommand) {
    InterpreterPool cell;
    EXPECT_EQ(cell.created(), nullptr);
    cell.close_interpreters(); // nothing to close, nothing started
    std::vector<std::shared_ptr<sandbox::WorkerPool>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            got[i] = cell.get({"/usr/bin/python3." + std::to_string(i), "/"});
        });
    for (auto &t : threads)
        t.join();
    const auto &pool = got[0];
    ASSERT_NE(pool, nullptr);
    for (const auto &other : got)
        EXPECT_EQ(other, pool);
    EXPECT_EQ(cell.get({"/elsewhere/python", "/tmp"}), pool);
    EXPECT_EQ(cell.created(), pool);
    EXPECT_EQ(pool->size(), INTERPRETER_POOL_SIZE);
    // No user site of the host's: the child reads none of its own either.
    EXPECT_EQ(pool->command().args, (std::vector<std::string>{"-s", "-m", "quillmarsh._worker"}));
    EXPECT_EQ(pool->command().program.substr(0, 17), "/usr/bin/python3.");
    EXPECT_EQ(pool->stats(), sandbox::PoolStats{});
}

template <class T> T run(boost::asio::io_context &io, boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (io.run_one() == 0)
            io.restart();
    return future.get();
}

// The package's interpreter running real tools: a pooled call (no authority) and a one-shot
// call holding a directory, both written and read through the records.
TEST(InterpreterPool, RunsPooledAndOneShotCallsThroughTheWorker) {
    namespace fs = std::filesystem;
    const std::string python = qm::test::package_python();
    QM_NEED_INTERPRETER(python);
    qm::test::ScratchDir scratch("qm-isolate");
    const std::string root = scratch.path();
    std::ofstream(root + "/qm_isolate_tools.py") << R"(
import os
def shout(text, *rest, **more):
    print("noise goes to stderr")
    return text.upper() + "!"
def listing(path):
    return ",".join(sorted(os.listdir(path)))
class Tools:
    @staticmethod
    def refuse(why):
        raise PermissionError(why)
)";
    fs::create_directory(root + "/data");
    std::ofstream(root + "/data/b.txt") << "b";
    std::ofstream(root + "/data/a.txt") << "a";

    boost::asio::io_context io;
    InterpreterPool cell;
    // Behind the interposer beside this binary where the kernel has Landlock: the children may
    // read the virtual environment, the installation it was made from and the tools.
    const std::string base = fs::canonical(python).parent_path().parent_path().string();
    auto pool = cell.get({python, root, {std::string(QM_SOURCE_DIR) + "/.venv", base, root}});
    const auto call = [&](std::string tool, const CallRequest &request,
                          std::shared_ptr<sandbox::HeldCapabilities> authority) {
        auto text = write_call_request(request);
        EXPECT_TRUE(text);
        auto reply = run(io, pool->call(std::move(tool), *text, std::move(authority),
                                        {request.module, request.qualname}));
        if (!reply) {
            ADD_FAILURE() << reply.error().message();
            return sandbox::WorkerReply{};
        }
        return *reply;
    };

    // A call's authority is revoked when the call ends: each call holds its own.
    const auto nothing = [] {
        return sandbox::HeldCapabilities::from_parts(StepId(), GrantSet(), {});
    };
    auto pooled =
        call("shout", {"qm_isolate_tools", "shout", {{"text", "h\u00e9 \"x\""}}}, nothing());
    EXPECT_EQ(read_answer(pooled.answer), (Answer{"H\u00c9 \"X\"!", std::nullopt}));
    EXPECT_EQ(pooled.isolation.worker, (qm::Worker{1, 0}));
    EXPECT_NE(pooled.stderr_text.find("noise goes to stderr"), std::string::npos);

    auto raised = call("refuse", {"qm_isolate_tools", "Tools.refuse", {{"why", "no"}}}, nothing());
    auto failure = read_answer(raised.answer);
    ASSERT_TRUE(failure && failure->error) << raised.answer;
    EXPECT_EQ(failure->error->type, "PermissionError");
    EXPECT_EQ(failure->error->message, "no");
    EXPECT_NE(failure->error->trace.find("in refuse: "), std::string::npos) << raised.answer;
    // Another tool function: a worker of its own.
    EXPECT_EQ(raised.isolation.worker, (qm::Worker{2, 0}));

    const sandbox::FilesystemMinter minter;
    const sandbox::Minter *minters[] = {&minter};
    const auto granted = testing::grants({"fs:read:" + root + "/data"});
    auto held = sandbox::HeldCapabilities::mint(StepId(), granted, granted, minters);
    ASSERT_TRUE(held) << held.error().message();
    // A directory grant: behind the interposer, a worker kept for that directory; else a
    // fresh process.
    const bool kept = pool->config().interposer && pool->config().interposer->ours;
    auto listed =
        call("listing", {"qm_isolate_tools", "listing", {{"path", root + "/data"}}}, *held);
    EXPECT_EQ(read_answer(listed.answer), (Answer{"a.txt,b.txt", std::nullopt}));
    EXPECT_EQ(listed.exit, kept ? std::nullopt : std::optional<std::int32_t>(0));
    EXPECT_EQ(listed.isolation.worker,
              kept ? std::optional<qm::Worker>(qm::Worker{3, 0}) : std::nullopt);

    EXPECT_EQ(pool->idle_count(), kept ? 3u : 2u);
    cell.close_interpreters();
    EXPECT_EQ(pool->idle_count(), 0u);
    EXPECT_EQ(pool->stats(),
              kept ? (sandbox::PoolStats{3, 0, 3, 3}) : (sandbox::PoolStats{2, 1, 3, 2}));
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) << "a child is left";
}

} // namespace
} // namespace qm::py
