// core/cbor_write.cpp: the direct writer's slow roads (growing, flushing) and open-keyed trees.
#include "core/cbor_write.h"

#include <algorithm>

#include "core/decimal.h"
#include "core/digest.h"

namespace qm::cbor {

void Writer::long_head(std::uint8_t major, std::uint64_t arg) {
    std::uint8_t *p = room(9);
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
        p[0] = static_cast<std::uint8_t>(m | arg);
        len_ += 1;
    } else if (arg <= 0xFF) {
        p[0] = m | 24;
        p[1] = static_cast<std::uint8_t>(arg);
        len_ += 2;
    } else if (arg <= 0xFFFF) {
        p[0] = m | 25;
        store_be<2>(p + 1, arg);
        len_ += 3;
    } else if (arg <= 0xFFFF'FFFF) {
        p[0] = m | 26;
        store_be<4>(p + 1, arg);
        len_ += 5;
    } else {
        p[0] = m | 27;
        store_be<8>(p + 1, arg);
        len_ += 9;
    }
}

void Writer::feed_hasher(void *hasher, const std::uint8_t *bytes, std::size_t n) {
    static_cast<blake3::Hasher *>(hasher)->update(bytes, n);
}

// Hands the sink the whole KiB buffered (a hasher then hashes whole chunks side by side, none
// split between calls) and keeps the rest at the buffer's start.
void Writer::flush_chunks() {
    const std::size_t whole = len_ - len_ % blake3::CHUNK_LEN;
    sink_(context_, buf_, whole);
    std::memmove(buf_, buf_ + whole, len_ - whole);
    len_ -= whole;
}

void Writer::make_room(std::size_t n) {
    if (sink_ != nullptr) {
        flush_chunks();
        return;
    }
    out_->resize(std::max(2 * cap_, len_ + n));
    buf_ = out_->data();
    cap_ = out_->size();
}

void Writer::raw_slow(const std::uint8_t *data, std::size_t n) {
    if (sink_ == nullptr) {
        make_room(n);
    } else {
        // Top the buffer up, pass it on, and hand a long remainder to the hasher directly.
        const std::size_t fill = cap_ - len_;
        std::memcpy(buf_ + len_, data, fill);
        len_ = cap_;
        data += fill;
        n -= fill;
        flush_chunks();
        if (n >= cap_ - len_) {
            sink_(context_, buf_, len_);
            len_ = 0;
            sink_(context_, data, n);
            return;
        }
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
    if (sink_ != nullptr) {
        sink_(context_, buf_, len_);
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
    char text[Decimal::TEXT_MAX];
    w.text(std::string_view(text, amount.write_text(text)));
}

} // namespace qm
