// ir/file.h: reading and writing `.qm` files: a bounded read that checks the header first, and
// a save that replaces the target whole or not at all.
#pragma once

#include <string>

#include "core/result.h"
#include "ir/document.h"

namespace qm {

struct Flow;

// Reads the flow of the `.qm` file at `path`. Only a regular file is read; its header is read
// and checked before anything else, then exactly the rest of the size the file had when it was
// opened. Errors: `ContainerError::Io` (verb "read") for a file that cannot be opened or read or
// is not a regular file, and every error of `decode_container`.
[[nodiscard]] expected<Flow, ContainerError> read_flow_file(const std::string &path);

// Writes `flow` as a `.qm` file at `path`. The bytes go to a new file beside the target, are
// flushed to the disk, and then renamed over the target, so the target is either the old file
// or the whole new one; on any failure the new file is removed and the target is left as it
// was. A symbolic link is followed (the file it names is replaced); a target that exists and is
// not a regular file is refused. Errors: encoding errors unchanged; `ContainerError::Io` (verb
// "write") for a failed write.
[[nodiscard]] expected<void, ContainerError> write_flow_file(const Flow &flow,
                                                             const std::string &path);

} // namespace qm
