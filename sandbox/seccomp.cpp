// sandbox/seccomp.cpp: the interposer's seccomp filter, a classic BPF program over
// struct seccomp_data.
#include "sandbox/seccomp.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qm::sandbox {

namespace {

constexpr std::uint32_t X32_SYSCALL_BIT = 0x40000000;
constexpr std::uint32_t FAST_OPEN = 0x20000000; // MSG_FASTOPEN
constexpr std::uint32_t SOCKET_TYPE_MASK = 0xf;
// Every flag of clone(2) that makes a new namespace. CLONE_NEWTIME shares its bit with the
// exit signal, where no valid signal sets it.
constexpr std::uint32_t NEW_NAMESPACES = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                         CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                         CLONE_NEWNET | CLONE_NEWTIME;
constexpr std::uint32_t SET_ID_BITS = S_ISUID | S_ISGID;
// The open flags under which the mode argument is read: O_TMPFILE without the O_DIRECTORY it
// includes, which alone reads no mode.
constexpr std::uint32_t MAKES_FILE = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);
// fchmodat2(2), newer than some system headers.
constexpr long FCHMODAT2 = 452;

constexpr std::uint32_t NR = offsetof(seccomp_data, nr);
constexpr std::uint32_t ARCH = offsetof(seccomp_data, arch);
// The low 32 bits of argument `i` (x86_64 is little-endian): every argument read here is an int,
// a mode, or clone(2)'s flags, whose namespace bits all lie in the low half.
constexpr std::uint32_t arg(int i) {
    return offsetof(seccomp_data, args) + 8 * i;
}

constexpr std::uint32_t fail_with(int error) {
    return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error);
}

using Code = std::vector<sock_filter>;

sock_filter load(std::uint32_t offset) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
sock_filter ret(std::uint32_t action) {
    return BPF_STMT(BPF_RET | BPF_K, action);
}
sock_filter jump_eq(std::uint32_t value, std::uint8_t if_true, std::uint8_t if_false) {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_true, if_false);
}
sock_filter jump_set(std::uint32_t bits, std::uint8_t if_true, std::uint8_t if_false) {
    return BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, if_true, if_false);
}
sock_filter mask(std::uint32_t bits) {
    return BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits);
}

// Runs `block` (which ends in a return on every path) for the system call `nr`; the
// accumulator still holds the number for the blocks after it.
void on_call(Code &code, long nr, const Code &block) {
    code.push_back(
        jump_eq(static_cast<std::uint32_t>(nr), 0, static_cast<std::uint8_t>(block.size())));
    code.insert(code.end(), block.begin(), block.end());
}

// socket(2): with `tcp`, a stream socket of IPv4 or IPv6 with protocol 0 or TCP; else nothing.
Code socket_block(bool tcp) {
    if (!tcp)
        return {ret(fail_with(EACCES))};
    return {
        load(arg(0)),           jump_eq(AF_INET, 1, 0), jump_eq(AF_INET6, 0, 6),
        load(arg(1)),           mask(SOCKET_TYPE_MASK), jump_eq(SOCK_STREAM, 0, 3),
        load(arg(2)),           jump_eq(0, 2, 0),       jump_eq(IPPROTO_TCP, 1, 0),
        ret(fail_with(EACCES)), ret(SECCOMP_RET_ALLOW),
    };
}

// socketpair(2): unix stream and sequenced-packet pairs, whose ends reach only each other.
Code socketpair_block() {
    return {
        load(arg(0)),           jump_eq(AF_UNIX, 0, 3),    load(arg(1)),
        mask(SOCKET_TYPE_MASK), jump_eq(SOCK_DGRAM, 0, 1), ret(fail_with(EACCES)),
        ret(SECCOMP_RET_ALLOW),
    };
}

// A send whose flags (argument `flags`) ask for TCP Fast Open fails.
Code no_fast_open(int flags) {
    return {
        load(arg(flags)),
        jump_set(FAST_OPEN, 0, 1),
        ret(fail_with(EACCES)),
        ret(SECCOMP_RET_ALLOW),
    };
}

// A call whose mode (argument `mode`) holds a set-user-id or set-group-id bit fails.
Code no_set_id(int mode) {
    return {
        load(arg(mode)),
        jump_set(SET_ID_BITS, 0, 1),
        ret(fail_with(EPERM)),
        ret(SECCOMP_RET_ALLOW),
    };
}

// An open that makes a file (flags in argument `flags`) with such a mode fails; without
// O_CREAT or O_TMPFILE the mode argument is whatever the register held, and is not read.
Code no_set_id_open(int flags, int mode) {
    return {
        load(arg(flags)),      jump_set(MAKES_FILE, 0, 3),
        load(arg(mode)),       jump_set(SET_ID_BITS, 0, 1),
        ret(fail_with(EPERM)), ret(SECCOMP_RET_ALLOW),
    };
}

// clone(2) with a flag that makes a namespace fails; a fork or a thread goes on.
Code no_new_namespace() {
    return {
        load(arg(0)),
        jump_set(NEW_NAMESPACES, 0, 1),
        ret(fail_with(EPERM)),
        ret(SECCOMP_RET_ALLOW),
    };
}

bool action_available(std::uint32_t action) {
    return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

} // namespace

bool seccomp_filters_available() {
    return action_available(SECCOMP_RET_ERRNO);
}

expected<void, std::string> install_network_filter(bool tcp) {
    const std::uint32_t foreign =
        action_available(SECCOMP_RET_KILL_PROCESS) ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_KILL;
    Code code{
        load(ARCH), jump_eq(AUDIT_ARCH_X86_64, 1, 0), ret(foreign),
        load(NR),   jump_set(X32_SYSCALL_BIT, 0, 1),  ret(fail_with(EPERM)),
    };
    on_call(code, SYS_socket, socket_block(tcp));
    on_call(code, SYS_socketpair, socketpair_block());
    on_call(code, SYS_listen, {ret(fail_with(EACCES))});
    on_call(code, SYS_sendto, no_fast_open(3));
    on_call(code, SYS_sendmsg, no_fast_open(2));
    on_call(code, SYS_sendmmsg, no_fast_open(3));
    // A bound socket, even one of a connected pair, takes a name (an abstract unix name, say)
    // from every other process on the host.
    on_call(code, SYS_bind, {ret(fail_with(EACCES))});
    for (long nr : {SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_add_key,
                    SYS_request_key, SYS_keyctl, SYS_unshare, SYS_setns})
        on_call(code, nr, {ret(fail_with(EPERM))});
    on_call(code, SYS_clone, no_new_namespace());
    // clone3(2) and openat2(2) take their flags and mode behind a pointer, which a filter cannot
    // read; as if the kernel lacked them, the C library and Python fall back to clone and
    // openat.
    for (long nr : {SYS_clone3, SYS_openat2})
        on_call(code, nr, {ret(fail_with(ENOSYS))});
    on_call(code, SYS_chmod, no_set_id(1));
    on_call(code, SYS_fchmod, no_set_id(1));
    on_call(code, SYS_fchmodat, no_set_id(2));
    on_call(code, FCHMODAT2, no_set_id(2));
    on_call(code, SYS_creat, no_set_id(1));
    on_call(code, SYS_mknod, no_set_id(1));
    on_call(code, SYS_mknodat, no_set_id(2));
    on_call(code, SYS_open, no_set_id_open(1, 2));
    on_call(code, SYS_openat, no_set_id_open(2, 3));
    code.push_back(ret(SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return unexpected(
            fmt::format("cannot install its seccomp filter: {}", std::strerror(errno)));
    return {};
}

} // namespace qm::sandbox
