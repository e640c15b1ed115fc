// check/run.cpp: running one checker and binding its verdict to the digests it judged.
#include "check/run.h"

#include "core/cbor_write.h"

namespace qm {

// Every field of these records encodes (payloads and arguments included), so their canonical
// bytes go straight into the hasher.
expected<Digest, CanonicalError> proposal_digest(const Proposal &proposal) {
    return Digest(canonical_hash(proposal));
}

expected<Digest, CanonicalError> condensate_digest(const Condensate &condensate) {
    return Digest(canonical_hash(condensate));
}

expected<Digest, CheckerError> judge_failure(const CheckerId &checker,
                                             expected<Digest, CanonicalError> digest) {
    if (!digest)
        return unexpected(CheckerError::Inputs{checker, digest.error().message()});
    return *digest;
}

expected<Evidence, CheckerError> run_checker(const EvidenceSigner &signer, const Checker &checker,
                                             const Proposal &proposal,
                                             const Condensate &condensate) {
    CheckerId id = checker.id();
    const GrantSet declared = checker.grants;
    QM_CHECK(check_checker_grants(id, declared));
    QM_TRY(Digest proposal_id, judge_failure(id, proposal_digest(proposal)));
    QM_TRY(Digest condensate_id, judge_failure(id, condensate_digest(condensate)));

    Judgement judgement = checker.judge
                              ? checker.judge->judge(checker, proposal, condensate)
                              : Judgement{Verdict::inconclusive("the checker has no judge"), {}};

    std::vector<Digest> inputs;
    inputs.reserve(2 + judgement.further.size());
    inputs.push_back(proposal_id);
    inputs.push_back(condensate_id);
    inputs.insert(inputs.end(), judgement.further.begin(), judgement.further.end());

    auto evidence = assemble_evidence(std::move(judgement.verdict), id, inputs,
                                      EvidenceKind::deterministic(), signer);
    if (!evidence)
        return unexpected(CheckerError::Signing{std::move(id), std::move(evidence).error()});
    return std::move(evidence).value();
}

} // namespace qm
