// check/run.h: running one checker on one step: ceiling, input digests, judge, signed evidence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check/checker.h"
#include "core/condensate.h"
#include "core/digest.h"
#include "core/evidence.h"
#include "core/proposal.h"
#include "core/result.h"
#include "core/signing.h"
#include "grant/set.h"

namespace qm {

struct Checker;

// A judge's answer: the verdict and further digests to bind it to.
struct Judgement {
    Verdict verdict;
    std::vector<Digest> further;
    bool operator==(const Judgement &) const = default;
};

// What decides a checker's verdict. The Python layer implements it around the checker's
// callable; tests use scripted judges. A judge never fails: whatever goes wrong while judging
// becomes an Inconclusive verdict with a reason.
//
// The call is synchronous: the judges that exist complete at once without suspending, so the
// checker layer stays free of the asynchronous run time. A caller on the run time calls
// `run_checker` from its task.
class Judge {
public:
    virtual ~Judge() = default;
    virtual Judgement judge(const Checker &checker, const Proposal &proposal,
                            const Condensate &condensate) const = 0;
};

// A checker as a run sees it: its name, version, declared grants and its judge.
struct Checker {
    std::string name;
    std::uint32_t version = 0;
    GrantSet grants;
    std::shared_ptr<const Judge> judge;

    CheckerId id() const { return CheckerId{name, version}; }
};

// The digest of the proposal record's canonical bytes.
[[nodiscard]] expected<Digest, CanonicalError> proposal_digest(const Proposal &proposal);
// The digest of the condensate record's canonical bytes.
[[nodiscard]] expected<Digest, CanonicalError> condensate_digest(const Condensate &condensate);
// A digest passes through; a CanonicalError becomes CheckerError::Inputs with its message.
[[nodiscard]] expected<Digest, CheckerError> judge_failure(const CheckerId &checker,
                                                           expected<Digest, CanonicalError> digest);

// Runs `checker` on a step: holds its grants to the checker ceiling (the judge is not called
// when they fail), digests the proposal and the condensate, has the judge decide, and returns
// Deterministic evidence bound to both digests (and the judge's further ones), signed by
// `signer`. A checker without a judge yields signed Inconclusive evidence.
[[nodiscard]] expected<Evidence, CheckerError> run_checker(const EvidenceSigner &signer,
                                                           const Checker &checker,
                                                           const Proposal &proposal,
                                                           const Condensate &condensate);

} // namespace qm
