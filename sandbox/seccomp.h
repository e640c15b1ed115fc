// sandbox/seccomp.h: the seccomp filter our interposer installs before it execs a confined
// command. Landlock confines files and TCP ports but no other kind of socket, so the filter
// closes those: a UDP, raw, packet or netlink socket, a unix socket by path or abstract name
// (only connected pairs from socketpair(2), never datagram ones, which could send by path),
// listening (which would bind a TCP port without bind(2)), TCP Fast Open (a connection made
// by sendto(2)), io_uring (which opens sockets without these system calls) and the kernel's
// keyrings (secrets of other processes of the same user). It also closes, whatever the mode:
// - bind(2) of any socket (EACCES): a bound name, even an abstract one on one end of a pair,
//   is taken from the host's own processes, and a TCP client needs none;
// - new namespaces (EPERM): unshare(2), setns(2), and clone(2) with a namespace flag (a fork
//   or a thread goes on); clone3(2), whose flags it cannot read, fails with ENOSYS, so the C
//   library falls back to clone;
// - set-user-id and set-group-id files (EPERM): chmod(2), fchmod(2), fchmodat(2) and
//   fchmodat2(2) with either bit in the mode, and open(2), openat(2), creat(2), mknod(2) and
//   mknodat(2) making a file with either bit; openat2(2), whose mode it cannot read, fails
//   with ENOSYS, so callers fall back to openat.
// A foreign system call ABI ends the process.
#pragma once

#include <string>

#include "core/result.h"

namespace qm::sandbox {

// Whether this kernel installs seccomp filters that fail a system call with an errno.
bool seccomp_filters_available();

// Installs the filter on the calling thread (no_new_privs must be set). With `tcp`, TCP sockets
// over IPv4 and IPv6 may be made (Landlock then decides which ports they reach); without, no
// socket but a connected pair. The error is a one-line text.
[[nodiscard]] expected<void, std::string> install_network_filter(bool tcp);

} // namespace qm::sandbox
