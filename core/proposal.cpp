// core/proposal.cpp: the CBOR record of a proposal.
#include "core/proposal.h"

#include "core/cbor_write.h"

namespace qm {

cbor::Value cbor_form(const Proposal &proposal) {
    return record_form(proposal);
}
cbor::Value cbor_form(const Intent &intent) {
    return record_form(intent);
}
cbor::Value cbor_form(const ToolCall &call) {
    return record_form(call);
}
cbor::Value cbor_form(const Origin &origin) {
    return record_form(origin);
}
void cbor_write(cbor::Writer &w, const Intent &intent) {
    write_record(w, intent);
}
void cbor_write(cbor::Writer &w, const ToolCall &call) {
    write_record(w, call);
}
void cbor_write(cbor::Writer &w, const Origin &origin) {
    write_record(w, origin);
}
void cbor_write(cbor::Writer &w, const Proposal &proposal) {
    write_record(w, proposal);
}

} // namespace qm
