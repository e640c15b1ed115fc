// tests/python/propose_test.cpp: the step input, template filling and the proposal record.
#include <gtest/gtest.h>

#include "python/propose.h"
#include "tests/support/grants.h"

namespace qm::py {
namespace {

// Wraps a payload in an otherwise default condensate.
Condensate with_payload(Payload payload) {
    Condensate c;
    c.payload = std::move(payload);
    return c;
}

// Only the first condensate counts: a stored payload or a non-text inline value in that position
// yields "" even when a text follows, and an empty list also yields "".
TEST(StepInputText, IsTheFirstInlineTextOnly) {
    const auto text = with_payload(Payload::inline_value(cbor::Value::text("/src/a.py")));
    const auto stored = with_payload(Payload::stored(Digest::of(std::string_view("x"))));
    const auto number = with_payload(Payload::inline_value(cbor::Value::integer(7)));
    EXPECT_EQ(step_input_text({}), "");
    EXPECT_EQ(step_input_text(std::vector{text}), "/src/a.py");
    EXPECT_EQ(step_input_text(std::vector{stored, text}), "");
    EXPECT_EQ(step_input_text(std::vector{number, text}), "");
}

// Every `{path}` is replaced, other names in braces stay, and a substituted value is not scanned
// again, so the value "{path}" stays literal; an unclosed "{path" is left as it is.
TEST(FillTemplate, ReplacesEveryPlaceholderOfTheName) {
    EXPECT_EQ(fill_template("fs:read:{path}", "path", "/src/a.py"), "fs:read:/src/a.py");
    EXPECT_EQ(fill_template("fs:read:{path}/{path}", "path", "x"), "fs:read:x/x");
    EXPECT_EQ(fill_template("fs:read:{other}/{path}", "path", "x"), "fs:read:{other}/x");
    EXPECT_EQ(fill_template("net:connect:example.org", "path", "x"), "net:connect:example.org");
    EXPECT_EQ(fill_template("fs:read:{path}", "path", "{path}"), "fs:read:{path}");
    EXPECT_EQ(fill_template("{path", "path", "x"), "{path");
}

// The duplicate "fs:read:/b" collapses and the result is ordered, whatever the input order; no
// texts gives an empty set.
TEST(RequestedAtoms, AreSortedWithoutDuplicates) {
    const std::vector<std::string> texts{"fs:read:/b", "fs:read:/a", "fs:read:/b"};
    const auto set = requested_atoms(texts);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, GrantSet::collect(testing::atom_list({"fs:read:/a", "fs:read:/b"})));
    EXPECT_EQ(requested_atoms({}), GrantSet());
}

// The empty text at index 1 fails first, so its error is the one returned and the later bad text
// is not the one reported.
TEST(RequestedAtoms, TheFirstUnparsableTextFails) {
    const std::vector<std::string> texts{"fs:read:/a", "", "fs:read:/b c"};
    EXPECT_EQ(requested_atoms(texts),
              unexpected(std::string(
                  "a template grant did not bind to a grant atom: a grant atom cannot be empty")));
}

// What a filled template quotes of its argument reaches a terminal with its controls escaped.
TEST(RequestedAtoms, TheFailureEscapesTheFilledText) {
    const std::vector<std::string> texts{"net:connect:evil\x1b[2J\xe2\x80\xae\xc2\x9b:443"};
    const auto set = requested_atoms(texts);
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("evil\\x1b[2J\\u202e\\u009b"), std::string::npos) << set.error();
    // None of the raw control sequences may be left anywhere in the error.
    for (std::string_view control : {"\x1b", "\xe2\x80\xae", "\xc2\x9b"})
        EXPECT_EQ(set.error().find(control), std::string::npos) << set.error();
}

// The node number becomes the intent's payload as an unsigned integer, while the calls and
// requests pass through unchanged.
TEST(PythonProposal, HasTheFixedOriginAndTheNodeAsIntent) {
    std::vector<ToolCall> calls{
        {"scan", cbor::Value::map({{cbor::Value::text("path"), cbor::Value::text("/a")}})}};
    const auto requests = GrantSet::collect(testing::atom_list({"fs:read:/a"}));
    const auto proposal = python_proposal(7, calls, requests);
    EXPECT_EQ(proposal.origin.model, "quillmarsh-py");
    EXPECT_TRUE(proposal.origin.sampling.empty());
    EXPECT_EQ(proposal.origin.prompt, Digest::of(std::string_view("python.step")));
    EXPECT_EQ(proposal.intent.kind, "python.step");
    EXPECT_EQ(proposal.intent.payload, cbor::Value::integer(7u));
    EXPECT_EQ(proposal.calls, calls);
    EXPECT_EQ(proposal.requests, requests);
    // The origin does not depend on the node, the calls or the requests.
    EXPECT_EQ(python_proposal(9, {}, {}).origin, proposal.origin);
}

} // namespace
} // namespace qm::py
