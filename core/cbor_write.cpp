// core/cbor_write.cpp: the direct writer's slow roads (growing, flushing) and open-keyed trees.
#include "core/cbor_write.h"

#include <algorithm>

#include "core/decimal.h"
#include "core/digest.h"

namespace qm::cbor {

void Writer::make_room(std::size_t n) {
    if (hasher_ != nullptr) {
        hasher_->update(buf_, len_);
        len_ = 0;
        return;
    }
    out_->resize(std::max(2 * cap_, len_ + n));
    buf_ = out_->data();
    cap_ = out_->size();
}

void Writer::raw_slow(const std::uint8_t *data, std::size_t n) {
    if (hasher_ != nullptr) {
        hasher_->update(buf_, len_);
        len_ = 0;
        if (n >= cap_) {
            hasher_->update(data, n);
            return;
        }
    } else {
        make_room(n);
    }
    std::memcpy(buf_ + len_, data, n);
    len_ += n;
}

void Writer::value(const Value &tree) {
    // Canonicalising a copy cannot fail; its error type serves the record builders' messages.
    Value canonical = canonicalize(tree).value();
    Bytes encoded;
    encode_into(canonical, encoded);
    raw(encoded.data(), encoded.size());
}

void Writer::finish() {
    if (hasher_ != nullptr) {
        hasher_->update(buf_, len_);
        len_ = 0;
    } else {
        out_->resize(len_);
    }
}

} // namespace qm::cbor

namespace qm {

cbor::Value cbor_form(const Digest &digest) {
    return cbor::Value::bytes(cbor::Bytes(digest.bytes().begin(), digest.bytes().end()));
}
void cbor_write(cbor::Writer &w, const Digest &digest) {
    w.bytes(digest.bytes());
}
cbor::Value cbor_form(const StepId &step) {
    return cbor_form(step.digest());
}
void cbor_write(cbor::Writer &w, const StepId &step) {
    w.bytes(step.digest().bytes());
}
cbor::Value cbor_form(const RunId &run) {
    return cbor::Value::text(run.to_text());
}
void cbor_write(cbor::Writer &w, const RunId &run) {
    char text[RunId::TEXT_LEN];
    run.write_text(text);
    w.text(std::string_view(text, sizeof text));
}

cbor::Value cbor_form(const Decimal &amount) {
    return cbor::Value::text(amount.to_string());
}

void cbor_write(cbor::Writer &w, const Decimal &amount) {
    w.text(amount.to_string());
}

} // namespace qm
