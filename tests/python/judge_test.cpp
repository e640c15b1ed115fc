// tests/python/judge_test.cpp: the judge dict, and a judge called and dropped on a thread that
// does not hold the GIL, as the run time's threads call it.
#include "python/judge.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace qm::py {
namespace {

// Builds an inline condensate with fixed schema, slicer, raw digest and a cap of 40. The dict
// tests expect these as 'summary.v2', 'head.v3', 'tokens': 40, and the hex of the raw digest under
// 'digest'.
Condensate inline_condensate(cbor::Value payload) {
    Condensate condensate;
    condensate.schema = SchemaId{"summary", 2};
    condensate.slicer = SlicerId{"head", 3};
    condensate.payload = Payload::inline_value(std::move(payload));
    condensate.raw = Digest::of(std::string_view("raw"));
    condensate.cap = 40;
    return condensate;
}

Proposal proposal() {
    Proposal p;
    p.intent.kind = "python.step";
    return p;
}

// Returns the Python repr of the judge dict, so a test compares it as text. Python dicts keep
// insertion order, so the expected key order is the order in which judge_dict adds them.
std::string dict_of(const Condensate &condensate) {
    Ref dict = judge_dict(proposal(), condensate);
    return test::repr(dict.get());
}

// With a stored payload, 'summary' is None and a 'stored' entry carries the stored digest's hex.
// 'digest' still names the raw digest, and lossy shows as True.
TEST(JudgeDict, StoredPayload) {
    Condensate condensate = inline_condensate(cbor::Value::null());
    condensate.payload = Payload::stored(Digest::of(std::string_view("stored")));
    condensate.lossy = true;
    EXPECT_EQ(dict_of(condensate),
              fmt::format("{{'intent': 'python.step', 'schema': 'summary.v2', 'tokens': 40, "
                          "'lossy': True, 'slicer': 'head.v3', 'summary': None, 'stored': '{}', "
                          "'digest': '{}'}}",
                          Digest::of(std::string_view("stored")).to_hex(),
                          Digest::of(std::string_view("raw")).to_hex()));
}

TEST(JudgeDict, InlinePayloads) {
    const std::string digest = Digest::of(std::string_view("raw")).to_hex();
    // Cuts the summary's value out of the repr, from just past "'summary': " up to ", 'digest'".
    // This relies on no other key sitting between the two for an inline payload.
    const auto summary = [&](cbor::Value payload) {
        std::string got = dict_of(inline_condensate(std::move(payload)));
        const std::string head = "'summary': ";
        const auto at = got.find(head) + head.size();
        return got.substr(at, got.find(", 'digest'") - at);
    };
    EXPECT_EQ(summary(cbor::Value::text("all good")), "'all good'");
    // A map holding an array renders as JSON-like text, with the byte string 0, 255 written as
    // h'00ff'. The backslashes are repr escaping the inner quotes.
    EXPECT_EQ(summary(cbor::Value::map(
                  {{cbor::Value::text("a"), cbor::Value::array({cbor::Value::integer(-1),
                                                                cbor::Value::bytes({0, 255})})}})),
              "'{\"a\": [-1, h\\'00ff\\']}'");
    // A tag renders as its number followed by the tagged value in parentheses.
    EXPECT_EQ(summary(cbor::Value::tag(1, cbor::Value::boolean(true))), "'1(true)'");
    // Text that is not UTF-8 cannot be handed over: the judge is not called.
    Ref callable =
        Ref::steal(test::run_python("def judge(d):\n    raise AssertionError\n", "judge"));
    // This judge raises if it is ever called, so an Inconclusive verdict shows that the failure
    // came while building its argument.
    Verdict verdict =
        call_judge(callable.get(), proposal(), inline_condensate(cbor::Value::text("\xff")));
    EXPECT_EQ(verdict.kind, Verdict::Kind::Inconclusive);
    EXPECT_TRUE(verdict.reason.starts_with(
        "the checker could not be given what it was to judge: UnicodeDecodeError: "))
        << verdict.reason;
    // The decode error ends up only in the verdict's reason; no Python exception is left set.
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(PythonJudge, JudgesAndIsDroppedOnAnotherThread) {
    Ref callable = Ref::steal(
        test::run_python("def judge(d):\n    return d['summary'] == 'ok' or 'not ok'\n", "judge"));
    ASSERT_TRUE(callable);
    // The count before and after shows that PythonJudge takes one reference and gives it back when
    // destroyed.
    const Py_ssize_t before = Py_REFCNT(callable.get());
    auto judge = std::make_unique<PythonJudge>(callable.get());
    EXPECT_EQ(Py_REFCNT(callable.get()), before + 1);
    const Checker checker{"lint", 1, {}, nullptr};
    Judgement passed, failed;
    {
        // With the GIL released here, the worker thread must take the GIL itself for each call.
        NoGil released;
        std::thread([&] {
            passed = judge->judge(checker, proposal(), inline_condensate(cbor::Value::text("ok")));
            failed = judge->judge(checker, proposal(), inline_condensate(cbor::Value::text("no")));
            // Destroying the judge on the worker checks that its reference is also dropped without
            // the caller holding the GIL.
            judge.reset();
        }).join();
    }
    // 'ok' makes the callable return True, which is a pass. 'no' makes it return the string 'not
    // ok', which becomes a fail with that string as its reason.
    EXPECT_EQ(passed, (Judgement{Verdict::pass(), {}}));
    EXPECT_EQ(failed, (Judgement{Verdict::fail("not ok"), {}}));
    EXPECT_EQ(Py_REFCNT(callable.get()), before);
}

} // namespace
} // namespace qm::py
