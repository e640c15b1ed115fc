// python/compile_help.h: a failed compile's diagnostics told in the Python API's terms.
#pragma once

#include "compile/diagnostics.h"
#include "ir/flow.h"

namespace qm::py {

// The diagnostics of a flow built in Python, rewritten where their help names what only a
// manifest or a catalogue offers: one diagnostic per reasoner without prices (or without a
// maximum output), naming every node that calls it, whose help shows the `add_reasoner` call
// that declares them; a route's router that no reasoner declares is named as the route's
// router. Every other diagnostic, and their order, stay as they are.
CompileError with_python_help(CompileError error, const Flow &flow);

} // namespace qm::py
