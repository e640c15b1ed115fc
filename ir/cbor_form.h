// ir/cbor_form.h: the readers of budgets, amounts, grant atoms and the IR's enumerations, the
// atom-set form, and the flow read node by node straight from bytes. The records' own forms are
// declared beside them (ir/node.h, ir/flow.h); budgets, durations and atoms are written by their
// own units' `cbor_form` and `cbor_write`.
#pragma once

#include <string>

#include "core/budget.h"
#include "core/cbor.h"
#include "core/decimal.h"
#include "core/grant_atom.h"
#include "core/result.h"
#include "ir/flow.h"
#include "ir/node.h"
#include "ir/read.h"

namespace qm {

// Reads a budget map (possibly empty); a missing key and a null read the same.
[[nodiscard]] expected<Budget, ReadError> budget_from_cbor(const cbor::Value &value);

// Reads a `usd` amount: an integer, a positional or scientific text, or a float.
[[nodiscard]] expected<Decimal, ReadError> usd_from_cbor(const cbor::Value &value);

// An array of grant-atom maps in ascending order.
cbor::Value atom_set_cbor_form(const AtomSet &atoms);
// A grant-atom map whose three texts are taken as they stand (no parse rules applied).
[[nodiscard]] expected<GrantAtom, ReadError> grant_atom_from_cbor(const cbor::Value &value);
// An array of grant-atom maps collected into a set (repeats merge, order does not matter).
[[nodiscard]] expected<AtomSet, ReadError> atom_set_from_cbor(const cbor::Value &value);

// Reads the flow map that is the next item of `in`: the same flow, or the same failure, as
// `Flow::from_cbor` on that item's tree, but the nodes are read one at a time (each node's tree
// is built, read and dropped), so no tree of the whole flow is ever built.
ir_read::Pull<Flow> pull_flow(cbor::PullReader &in);

[[nodiscard]] expected<Profile, ReadError> profile_from_cbor(const cbor::Value &value);
[[nodiscard]] expected<JoinPolicy, ReadError> join_policy_from_cbor(const cbor::Value &value);
[[nodiscard]] expected<ErrorClass, ReadError> error_class_from_cbor(const cbor::Value &value);

} // namespace qm
