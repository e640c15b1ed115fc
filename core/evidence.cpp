// core/evidence.cpp: CBOR value forms, the signing payload and debug forms of evidence.
#include "core/evidence.h"

#include "core/cbor_write.h"
#include "core/debug.h"

namespace qm {
namespace {

cbor::Value one_entry(std::string_view key, cbor::Value value) {
    cbor::Map map;
    map.emplace_back(cbor::Value::text(key), std::move(value));
    return cbor::Value::map(std::move(map));
}

} // namespace

std::string_view kind_name(Verdict::Kind kind) {
    switch (kind) {
    case Verdict::Kind::Pass:
        return "pass";
    case Verdict::Kind::Fail:
        return "fail";
    case Verdict::Kind::Inconclusive:
        return "inconclusive";
    }
    throw FatalError("verdict kind out of range");
}

cbor::Value Verdict::to_cbor() const {
    switch (kind) {
    case Kind::Pass:
        return cbor::Value::text("pass");
    case Kind::Fail:
        return one_entry("fail", cbor::Value::text(reason));
    case Kind::Inconclusive:
        return one_entry("inconclusive", cbor::Value::text(reason));
    }
    throw FatalError("verdict kind out of range");
}

std::string debug(const Verdict &verdict) {
    switch (verdict.kind) {
    case Verdict::Kind::Pass:
        return "Pass";
    case Verdict::Kind::Fail:
        return debug_variant("Fail", quoted(verdict.reason));
    case Verdict::Kind::Inconclusive:
        return debug_variant("Inconclusive", quoted(verdict.reason));
    }
    throw FatalError("verdict kind out of range");
}

cbor::Value CheckerId::to_cbor() const {
    return record_form(*this);
}

std::string to_string(const CheckerId &checker) {
    return checker.name + "@" + std::to_string(checker.version);
}

std::string debug(const CheckerId &checker) {
    return DebugStruct("CheckerId")
        .field("name", quoted(checker.name))
        .field("version", debug(checker.version))
        .finish();
}

cbor::Value EvidenceKind::to_cbor() const {
    if (std::holds_alternative<Deterministic>(v_))
        return cbor::Value::text("deterministic");
    if (auto *q = std::get_if<Quorum>(&v_))
        return one_entry("quorum", record_form(*q));
    return one_entry("human", record_form(std::get<Human>(v_)));
}

std::string debug(const EvidenceKind &kind) {
    if (std::holds_alternative<EvidenceKind::Deterministic>(kind.variant()))
        return "Deterministic";
    if (auto *q = std::get_if<EvidenceKind::Quorum>(&kind.variant()))
        return DebugStruct("Quorum").field("n", debug(q->n)).field("k", debug(q->k)).finish();
    const auto &h = std::get<EvidenceKind::Human>(kind.variant());
    return DebugStruct("Human").field("identity", quoted(h.identity)).finish();
}

cbor::Value Evidence::to_cbor() const {
    return record_form(*this);
}

cbor::Value cbor_form(const Signature &signature) {
    return cbor::Value::bytes(cbor::Bytes(signature.bytes.begin(), signature.bytes.end()));
}

cbor::Value cbor_form(const SigningKeyId &key) {
    return cbor::Value::text(key.text);
}

void cbor_write(cbor::Writer &w, const Verdict &verdict) {
    switch (verdict.kind) {
    case Verdict::Kind::Pass:
        w.text("pass");
        return;
    case Verdict::Kind::Fail:
        w.map(1);
        w.text("fail");
        w.text(verdict.reason);
        return;
    case Verdict::Kind::Inconclusive:
        w.map(1);
        w.text("inconclusive");
        w.text(verdict.reason);
        return;
    }
    throw FatalError("verdict kind out of range");
}

void cbor_write(cbor::Writer &w, const CheckerId &checker) {
    write_record(w, checker);
}

void cbor_write(cbor::Writer &w, const EvidenceKind &kind) {
    if (std::holds_alternative<EvidenceKind::Deterministic>(kind.variant())) {
        w.text("deterministic");
    } else if (auto *q = std::get_if<EvidenceKind::Quorum>(&kind.variant())) {
        w.map(1);
        w.text("quorum");
        write_record(w, *q);
    } else {
        w.map(1);
        w.text("human");
        write_record(w, std::get<EvidenceKind::Human>(kind.variant()));
    }
}

void cbor_write(cbor::Writer &w, const Evidence &evidence) {
    write_record(w, evidence);
}

void cbor_write(cbor::Writer &w, const Signature &signature) {
    w.bytes(signature.bytes);
}

void cbor_write(cbor::Writer &w, const SigningKeyId &key) {
    w.text(key.text);
}

std::string debug(const Evidence &evidence) {
    return DebugStruct("Evidence")
        .field("verdict", debug(evidence.verdict))
        .field("checker", debug(evidence.checker))
        .field("inputs", debug_list(evidence.inputs))
        .field("signature", debug(evidence.signature))
        .field("key", debug(evidence.key))
        .field("kind", debug(evidence.kind))
        .finish();
}

expected<cbor::Bytes, CanonicalError> evidence_signing_bytes(const Evidence &evidence) {
    // The array [verdict, checker, inputs, key, kind], written directly: every map inside has
    // fixed keys, written in canonical order.
    cbor::Bytes out;
    out.reserve(128);
    cbor::Writer w(out);
    w.array(5);
    cbor_write(w, evidence.verdict);
    cbor_write(w, evidence.checker);
    cbor_write(w, evidence.inputs);
    cbor_write(w, evidence.key);
    cbor_write(w, evidence.kind);
    w.finish();
    return out;
}

} // namespace qm
