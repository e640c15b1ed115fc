// tests/python/parked_gate_test.cpp: a gate nobody in the process answers parks its request in
// the run's store; the decision a person writes there answers the gate when it is asked again,
// its time runs by the store's clock, and a decision changed in the store is not believed.
#include "python/runner.h"

#include "core/approval.h"
#include "core/signing.h"
#include "runtime/gate.h"
#include "store/ledger_store.h"
#include "store/parked_gate.h"

#include "tests/support/async.h"
#include "tests/support/python.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <mutex>

namespace qm::py {
namespace {

// A dispatcher with no approver: the gate finds nobody here.
constexpr const char *DISPATCHER = R"(
class Dispatcher:
    def tool(self, name):
        return None
    def checker(self, name):
        return None
d = Dispatcher()
)";

// Every byte of the 32-byte seed is set to fill, so each fill gives a fixed key that differs from
// the others: alice uses 1 and mallory 2.
LocalKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return LocalKey::from_seed("approver", seed);
}

// Runs op to completion on io, one handler at a time, and returns its result. run_one returns 0
// once the context has run out of work or stopped, and io must then be restarted before it will
// run again. The loop keeps going until the future is ready.
template <class T> T drive(boost::asio::io_context &io, boost::asio::awaitable<T> op) {
    // The GIL is released for the whole wait, so the runner's coroutine can take it when it calls
    // into Python.
    NoGil released;
    auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (io.run_one() == 0)
            io.restart();
    return future.get();
}

class ParkedGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Ref globals = Ref::steal(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        Ref done =
            Ref::steal(PyRun_String(DISPATCHER, Py_file_input, globals.get(), globals.get()));
        // The streamed expression is evaluated only when the assertion fails. The comma operator
        // first makes PyErr_Print report the Python error, then supplies the message.
        ASSERT_TRUE(done) << (PyErr_Print(), "the dispatcher did not load");
        // The runner gets the dispatcher instance d, whose tool and checker lookups both return
        // None.
        runner_ = std::make_shared<PythonRunner>(PyDict_GetItemString(globals.get(), "d"));
        PythonRunner::GatePolicy policy{"release", "1.0.0", 1, {}};
        // alice's public key is the only approver the policy names. Later tests check that stored
        // decisions are judged against this registration.
        policy.approvers.emplace("alice", alice_.public_key());
        runner_->set_policies({{"release", policy}});
        auto store = open_ledger_store(path_, true);
        ASSERT_TRUE(store) << store.error();
        store_ = *store;
        // Gives the runner the store in which it parks a gate's request when nobody in the process
        // answers.
        runner_->park_in(store_);
        // Each output the runner keeps is appended as text under mutex_, the same lock last_record
        // takes to read the newest one.
        runner_->keep_outputs([this](const Condensate &, std::string_view text) {
            std::lock_guard lock(mutex_);
            kept_.emplace_back(text);
            return expected<void, std::string>();
        });
        // The one input the gate is asked to approve: its raw digest and its inline text.
        Condensate input;
        input.raw = Digest::of(std::string_view("ship it"));
        input.payload = Payload::inline_value(cbor::Value::text("ship it"));
        inputs_.push_back(input);
    }
    // The runner is released before the store it was handed through park_in.
    void TearDown() override {
        runner_.reset();
        store_.reset();
    }

    // Asks the release gate on node 2 to approve, with a 60-second timeout. Each call asks again
    // for the same run_, so a later call meets the request parked by an earlier one.
    expected<Evidence, RunError> approve() {
        return drive(io_, runner_->approve(Duration{60, 0}, inputs_, run_, PolicyRef{"release", {}},
                                           GrantSet(), 2));
    }
    // Expects exactly one parked request for this run. If the read fails or finds none, it returns
    // a default ParkedApproval so the test goes on after the non-fatal EXPECT.
    ParkedApproval request() {
        auto held = store_->parked_requests(to_string(run_));
        EXPECT_TRUE(held && held->size() == 1);
        return held && !held->empty() ? held->front() : ParkedApproval{};
    }
    // An approval carries no reason and a denial carries "not today". An approval is signed over
    // the request digest and a denial over denial_digest of it, so one signature cannot serve as
    // both.
    Decision decision(const LocalKey &key, bool approved, std::string identity = "alice") {
        const ParkedApproval r = request();
        Decision d{std::move(identity),
                   approved,
                   approved ? std::nullopt : std::optional<std::string>("not today"),
                   {}};
        const Digest request = *Digest::from_hex(r.request);
        d.signature = key.sign_bytes((approved ? request : denial_digest(request)).bytes());
        return d;
    }
    // Runs `sql` on the store's file from outside the engine, as anyone who can write it may.
    void tamper(const std::string &sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // Yields nullopt when nothing has been kept or when the newest kept text does not parse as an
    // approval record.
    std::optional<ApprovalRecord> last_record() {
        std::lock_guard lock(mutex_);
        if (kept_.empty())
            return std::nullopt;
        auto record = parse_approval_record(kept_.back());
        return record ? std::optional<ApprovalRecord>(*record) : std::nullopt;
    }

    test::ScratchDir dir_{"parked-gate"};
    // Each test has its own scratch directory, so its store starts with no runs or requests.
    std::string path_ = dir_.path() + "/runs.db";
    boost::asio::io_context io_;
    std::shared_ptr<PythonRunner> runner_;
    std::shared_ptr<LedgerStore> store_;
    // A fresh id for each test. request() finds the parked rows by this id.
    RunId run_ = RunId::generate();
    std::vector<Condensate> inputs_;
    LocalKey alice_ = key_of(1), mallory_ = key_of(2);
    std::mutex mutex_;
    std::vector<std::string> kept_;
};

// Gives the awaiting-approval error when the gate parked, and null when it answered or failed in
// any other way.
const RunError::AwaitingApproval *parked(const expected<Evidence, RunError> &answer) {
    return answer ? nullptr : std::get_if<RunError::AwaitingApproval>(&answer.error().variant());
}

TEST_F(ParkedGateTest, ParksTheRequestWithThePolicysKeysAndTheGatesTime) {
    auto answer = approve();
    const auto *waiting = parked(answer);
    ASSERT_NE(waiting, nullptr) << (answer ? "approved" : answer.error().message());
    EXPECT_EQ(waiting->node, 2u);
    EXPECT_FALSE(waiting->lapsed);
    EXPECT_EQ(answer.error().class_text(), "awaiting_approval");
    const ParkedApproval r = request();
    EXPECT_EQ(r.policy, "release");
    // The 60-second Duration is kept as 60'000 milliseconds.
    EXPECT_EQ(r.timeout_ms, 60'000);
    EXPECT_FALSE(r.decided_ms);
    // The approver keys are stored with the request itself, and they match the policy registered
    // in SetUp.
    auto approvers = approvers_of(r);
    ASSERT_TRUE(approvers);
    EXPECT_EQ(approvers->at("alice"), alice_.public_key());
    // Asked again before anyone decided: parked again, the first request's time kept.
    EXPECT_NE(parked(approve()), nullptr);
    EXPECT_EQ(request().requested_ms, r.requested_ms);
}

TEST_F(ParkedGateTest, TheRunSignsTheRequestItKeptForItsNote) {
    auto answer = approve();
    const auto *waiting = parked(answer);
    ASSERT_NE(waiting, nullptr);
    ASSERT_TRUE(waiting->kept);
    const Evidence &kept = *waiting->kept;
    // The kept evidence's only input is the digest of the parked request, which ties the note to
    // that exact request.
    EXPECT_EQ(kept.inputs, std::vector<Digest>{parked_request_digest(request())});
    EXPECT_EQ(kept.checker.name, "release");
    EXPECT_FALSE(kept.verdict.is_pass());
    auto payload = evidence_signing_bytes(kept);
    ASSERT_TRUE(payload);
    // The evidence must verify under the runner's own public key, over the bytes
    // evidence_signing_bytes derives from it.
    EXPECT_TRUE(verify_signature(runner_->public_key(), *payload, kept.signature));
    // Parked again: the same request, bound alike.
    auto second = approve();
    const auto *again = parked(second);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->kept);
    EXPECT_EQ(again->kept->inputs, kept.inputs);
}

TEST_F(ParkedGateTest, ARequestThatIsNotWhatItsDigestNamesIsNotDecidedOn) {
    ASSERT_NE(parked(approve()), nullptr);
    // The grants its body would receive widened in the store, the digest alice signs kept.
    tamper("UPDATE approvals SET detail = replace(detail, '\"escalation\":[]', "
           "'\"escalation\":[\"net:connect:*:443\"]')");
    ASSERT_NE(request().detail.find("net:connect:*:443"), std::string::npos);
    // After the row's body was changed, decide refuses alice's signed approval because the body no
    // longer matches the request digest.
    auto refused = decide(*store_, request(), decision(alice_, true));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not the request its digest names"), std::string::npos)
        << refused.error();
    // The refusal leaves the request undecided.
    EXPECT_FALSE(request().decided_ms);
}

TEST_F(ParkedGateTest, TheStoredDecisionAnswersTheGateAsAnApproverWould) {
    ASSERT_NE(parked(approve()), nullptr);
    ASSERT_TRUE(decide(*store_, request(), decision(alice_, true)));
    auto answer = approve();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->verdict.is_pass());
    // The gate's evidence names a human approver with alice's identity.
    EXPECT_EQ(debug(answer->kind), "Human { identity: \"alice\" }");
    auto record = last_record();
    ASSERT_TRUE(record);
    // The kept approval record counts, and approval_fault finds nothing wrong with it.
    EXPECT_TRUE(record->counted);
    EXPECT_EQ(record->identity, "alice");
    EXPECT_EQ(approval_fault(*record), std::nullopt);
}

TEST_F(ParkedGateTest, ADenialRunsOnDenyWithThePersonsWords) {
    ASSERT_NE(parked(approve()), nullptr);
    ASSERT_TRUE(decide(*store_, request(), decision(alice_, false)));
    auto answer = approve();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(answer->verdict.is_pass());
    EXPECT_EQ(answer->verdict.reason, "not today");
    // decide_gate turns the finished wait into node 2's outcome: not approved.
    auto decided = decide_gate(2, PolicyRef{"release", {}}, Duration{60, 0},
                               ApprovalWait::finished(std::move(answer)));
    ASSERT_TRUE(decided);
    EXPECT_FALSE(decided->approved);
}

TEST_F(ParkedGateTest, ADecisionIsWrittenOnceAndOnlyWithAnApproversKey) {
    ASSERT_NE(parked(approve()), nullptr);
    // alice's identity with mallory's signature does not verify against alice's key.
    auto wrong_key = decide(*store_, request(), decision(mallory_, true));
    ASSERT_FALSE(wrong_key);
    EXPECT_NE(wrong_key.error().find("does not verify"), std::string::npos) << wrong_key.error();
    // mallory signing as herself is refused because the policy lists no such approver.
    auto stranger = decide(*store_, request(), decision(mallory_, true, "mallory"));
    ASSERT_FALSE(stranger);
    EXPECT_NE(stranger.error().find("not among the approvers"), std::string::npos);
    EXPECT_FALSE(request().decided_ms);
    // undecided is read once and reused, so the second decide below works from a row read before
    // the first decision was written.
    const ParkedApproval undecided = request();
    ASSERT_TRUE(decide(*store_, undecided, decision(alice_, true)));
    // A second decision, even one read before the first was written, is refused by the store.
    auto again = decide(*store_, undecided, decision(alice_, false));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("decided already"), std::string::npos) << again.error();
    // The first decision, an approval, stands.
    EXPECT_EQ(request().approved, true);
}

TEST_F(ParkedGateTest, TheGatesTimeRunsByTheStoresClockWhileItWaits) {
    ASSERT_NE(parked(approve()), nullptr);
    // As if the run had waited a minute and a second, parked or with its process gone.
    tamper("UPDATE approvals SET requested_ms = requested_ms - 61000");
    auto answer = approve();
    const auto *waiting = parked(answer);
    ASSERT_NE(waiting, nullptr);
    EXPECT_TRUE(waiting->lapsed);
    auto decided = decide_gate(2, PolicyRef{"release", {}}, Duration{60, 0},
                               ApprovalWait::finished(std::move(answer)));
    ASSERT_TRUE(decided) << decided.error().message();
    EXPECT_FALSE(decided->approved);
    // A lapsed wait is decided as not approved, with a note giving the timeout in milliseconds.
    EXPECT_EQ(decided->note.detail, "nobody answered within 60000ms");
    // Too late for a decision: the store refuses it.
    EXPECT_TRUE(lapsed(request()));
    auto late = decide(*store_, request(), decision(alice_, true));
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().find("ran out before a decision"), std::string::npos) << late.error();
    EXPECT_FALSE(request().decided_ms);
}

TEST_F(ParkedGateTest, ADecisionChangedInTheStoreIsNotBelieved) {
    ASSERT_NE(parked(approve()), nullptr);
    ASSERT_TRUE(decide(*store_, request(), decision(alice_, false)));
    // Someone who can write the store turns alice's denial into an approval, keeping her
    // signature: a denial's signature is over another message, and never counts as approval.
    tamper("UPDATE approvals SET approved = 1");
    // alice's stored signature is over denial_digest, so checking it as an approval fails even
    // though the row now says approved.
    auto answer = approve();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(answer->verdict.is_pass());
    EXPECT_NE(answer->verdict.reason.find("does not verify"), std::string::npos)
        << answer->verdict.reason;
    // Or writes a signature of their own, or swaps the approvers' keys: the gate judges the
    // decision against the policy as this run registered it, not as the store names it.
    const std::string mallory = public_key_hex(mallory_.public_key());
    const Digest request_digest = *Digest::from_hex(request().request);
    const qm::Signature forged = mallory_.sign_bytes(request_digest.bytes());
    std::string hex;
    // Writes the signature as lowercase hex, two digits per byte, as the signature column holds
    // it.
    for (std::uint8_t b : forged.bytes)
        hex += fmt::format("{:02x}", b);
    // Puts mallory's key under alice's name and her own signature over the request digest. The
    // gate still checks against the keys this run registered, so the decision does not verify.
    tamper("UPDATE approvals SET approvers = '{\"alice\":\"" + mallory + "\"}', signature = '" +
           hex + "'");
    answer = approve();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->verdict.is_pass());
    EXPECT_NE(answer->verdict.reason.find("does not verify"), std::string::npos)
        << answer->verdict.reason;
}

} // namespace
} // namespace qm::py

namespace qm::py {
namespace {

// The row of a run begun by this process and parked: its lease is given up and stays so.
TEST(ParkedRun, AParkedRunReadsWaitingAndNoRenewalTakesItBack) {
    test::ScratchDir dir("parked-run");
    auto store = open_ledger_store(dir.path() + "/runs.db", true);
    ASSERT_TRUE(store) << store.error();
    StoredRun run;
    run.run = to_string(RunId::generate());
    run.flow = "ship";
    run.flow_digest = std::string(64, '0');
    run.nodes = "[]";
    // An owner is given by three fields; the stranger below differs in the first two and shares
    // the third.
    run.owner = RunOwner{"here", 4242, "1@boot/ns"};
    ASSERT_TRUE((*store)->begin_run(run));
    // Only its owner parks it.
    auto stranger = (*store)->park_run(run.run, RunOwner{"there", 1, "1@boot/ns"}, "waits");
    EXPECT_FALSE(stranger);
    ASSERT_TRUE((*store)->park_run(run.run, run.owner, "waits"));
    auto read = (*store)->runs(run.run);
    ASSERT_TRUE(read && read->size() == 1);
    // Parking sets the lease to zero. The run then reads as Waiting with PARKED_CLASS as its
    // failure class.
    EXPECT_EQ(read->front().lease_ms, 0);
    EXPECT_EQ(run_status(read->front()), RunStatus::Waiting);
    EXPECT_EQ(read->front().failure_class, std::string(PARKED_CLASS));
    const std::string id = run.run;
    // A renewal by the owner itself succeeds, yet the lease stays at zero and the run stays
    // Waiting.
    ASSERT_TRUE((*store)->renew(std::span(&id, 1), run.owner, std::chrono::seconds(15)));
    read = (*store)->runs(run.run);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->front().lease_ms, 0);
    EXPECT_EQ(run_status(read->front()), RunStatus::Waiting);
}

} // namespace
} // namespace qm::py
