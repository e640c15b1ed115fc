// core/duration.cpp: the CBOR map form of a duration.
#include "core/duration.h"

#include <utility>

#include "core/cbor_write.h"

namespace qm {

cbor::Value cbor_form(const Duration &duration) {
    return record_form(duration);
}

void cbor_write(cbor::Writer &w, const Duration &duration) {
    write_record(w, duration);
}

} // namespace qm
