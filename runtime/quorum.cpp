// runtime/quorum.cpp: quorum votes, their tally and what it decides.
#include "runtime/quorum.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace qm {

QuorumVote QuorumVote::answered(NodeId branch, std::vector<Condensate> outputs) {
    auto digest = outcomes_digest(outputs);
    return QuorumVote(branch, Answer{std::move(outputs), std::move(digest)});
}

QuorumVote QuorumVote::failed(NodeId branch, std::string text) {
    return QuorumVote(branch, std::move(text));
}

std::optional<Digest> QuorumVote::group() const {
    const Answer *a = answer();
    if (a == nullptr || !a->digest)
        return std::nullopt;
    return *a->digest;
}

bool QuorumTally::in_winning_group(std::size_t index) const {
    return std::binary_search(winning.begin(), winning.end(), index);
}

QuorumTally tally_quorum(std::vector<QuorumVote> votes) {
    std::stable_sort(votes.begin(), votes.end(), [](const QuorumVote &a, const QuorumVote &b) {
        return a.branch() < b.branch();
    });
    QuorumTally tally;
    std::map<Digest, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < votes.size(); ++i)
        if (auto digest = votes[i].group())
            groups[*digest].push_back(i);
    // Ascending digests, so `>=` leaves the greatest digest among the largest groups.
    const std::vector<std::size_t> *best = nullptr;
    for (const auto &[digest, members] : groups) {
        if (best == nullptr || members.size() >= best->size()) {
            best = &members;
            tally.winner = digest;
        }
    }
    if (best != nullptr) {
        tally.winning = *best;
        tally.agreed = static_cast<std::uint8_t>(std::min<std::size_t>(best->size(), 255));
    }
    tally.votes = std::move(votes);
    return tally;
}

std::vector<NoteDraft> voted_notes(const QuorumTally &tally) {
    std::vector<NoteDraft> notes;
    notes.reserve(tally.votes.size());
    for (std::size_t i = 0; i < tally.votes.size(); ++i) {
        const QuorumVote &vote = tally.votes[i];
        // An answer whose outputs could not be encoded still "produced an answer"; that it
        // agrees with no other shows in its `agreed` flag.
        const std::string *failure = vote.failure();
        std::string detail = failure != nullptr ? *failure : std::string("produced an answer");
        notes.push_back(
            NoteDraft{NoteEvent{NoteEvent::Voted{vote.branch(), tally.in_winning_group(i)}},
                      std::nullopt, std::move(detail)});
    }
    return notes;
}

std::vector<Digest> quorum_vote_inputs(std::span<const QuorumVote> outcomes,
                                       std::span<const std::size_t> indices) {
    std::vector<Digest> digests;
    for (const std::size_t i : indices) {
        if (i >= outcomes.size())
            throw FatalError("a quorum vote index is out of range");
        if (const auto *answer = outcomes[i].answer())
            for (const Condensate &c : answer->outputs)
                digests.push_back(c.raw);
    }
    return digests;
}

std::vector<Digest> winning_digests(const QuorumTally &tally) {
    return quorum_vote_inputs(tally.votes, tally.winning);
}

expected<void, RunError> check_tally_evidence(NodeId node, std::uint8_t n, std::uint8_t k,
                                              const Evidence &evidence) {
    if (evidence.kind == EvidenceKind::quorum(n, k))
        return {};
    return unexpected(RunError::RunnerError{
        node, fmt::format("the tally came back as {}, and a quorum is evidence of kind Quorum "
                          "with n {} and k {}",
                          debug(evidence.kind), n, k)});
}

NoteDraft tallied_note(std::uint8_t n, std::uint8_t k, std::uint8_t agreed, Evidence evidence) {
    return NoteDraft{NoteEvent{NoteEvent::Tallied{n, k, agreed}}, std::move(evidence),
                     fmt::format("{} of {} agreed, needing {}", agreed, n, k)};
}

expected<std::vector<Condensate>, RunError> quorum_result(NodeId node, const QuorumTally &tally,
                                                          std::uint8_t n, std::uint8_t k) {
    if (tally.agreed < k || tally.winning.empty())
        return unexpected(RunError::QuorumNotReached{node, tally.agreed, n, k});
    return tally.votes[tally.winning.front()].answer()->outputs;
}

} // namespace qm
