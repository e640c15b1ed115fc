// store/sqlite_locks.h: file locks for the SQLite linked into the engine that exclude every
// other SQLite in the same process, as they exclude other processes.
#pragma once

#include <string>

#include "core/result.h"

namespace qm {

// Makes the linked SQLite's default VFS take open-file-description locks (F_OFD_SETLK) through
// one descriptor per file, in place of the per-process record locks it takes by default; call
// before the first connection opens (later calls do nothing).
//
// Why: a process may hold two SQLite libraries, ours and the one Python's `sqlite3` module loads.
// Record locks belong to the process, so the two would not exclude each other on a shared store,
// and either one closing the file would drop the locks of the other: two writers at once, or a
// checkpoint under a reader, and a corrupt store. Open-file-description locks belong to the
// descriptor they were taken through: the other library's locks then conflict with ours, as
// another process's would, and its closes leave ours alone. Within our library every lock of a
// file goes through the same description (a duplicate of the first descriptor opened on it),
// which is what SQLite's own bookkeeping of per-process locks assumes. The other library's record
// locks would still go whenever ours closed a descriptor of the file, so ours closes none while it
// has the file open: a descriptor it closes is kept and handed back to its next open of the same
// file with the same flags. Once it has none of the file open, they are all closed, unless the
// process holds record locks on the file. A child made by fork() closes its copies of the
// parent's descriptors and starts with none (it would share the parent's locks through them).
[[nodiscard]] expected<void, std::string> use_private_sqlite_locks();

} // namespace qm
