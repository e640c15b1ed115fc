// sandbox/landlock.cpp: Landlock system calls, spelled out for kernels newer than our headers.
#include "sandbox/landlock.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qm::sandbox {

namespace {

// The kernel's UAPI values (linux/landlock.h); the installed header may predate some of them.
constexpr std::uint32_t CREATE_RULESET_VERSION = 1U << 0;
// Rule types for landlock_add_rule: a path-beneath rule names a file or directory by descriptor,
// and a net-port rule names a TCP port.
constexpr int RULE_PATH_BENEATH = 1;
constexpr int RULE_NET_PORT = 2;

constexpr std::uint64_t FS_EXECUTE = 1ULL << 0;
constexpr std::uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr std::uint64_t FS_READ_FILE = 1ULL << 2;
constexpr std::uint64_t FS_READ_DIR = 1ULL << 3;
constexpr std::uint64_t FS_MAKE_CHAR = 1ULL << 6;
constexpr std::uint64_t FS_MAKE_BLOCK = 1ULL << 11;
constexpr std::uint64_t FS_REFER = 1ULL << 13;      // ABI 2
constexpr std::uint64_t FS_TRUNCATE = 1ULL << 14;   // ABI 3
constexpr std::uint64_t FS_IOCTL_DEV = 1ULL << 15;  // ABI 5
// Bits 0 to 12: the thirteen rights ABI 1 knows, from execute through make_sym.
constexpr std::uint64_t FS_ABI1 = (1ULL << 13) - 1; // execute .. make_sym

constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;
constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;

// Scopes (ABI 6) keep the confined process from reaching abstract Unix sockets and from signalling
// processes outside its domain.
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;

// Grows by one field per later ABI. make_ruleset passes only the size the running kernel knows, so
// an older kernel is never handed fields it does not know.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0; // ABI 4
    std::uint64_t scoped = 0;             // ABI 6
};

// Packed so the struct is 12 bytes with no tail padding, as passed to the path-beneath rule call.
struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

struct NetPortAttr {
    std::uint64_t allowed_access;
    std::uint64_t port;
};

// For example, ABI 3 gives bits 0 to 12 plus refer and truncate, i.e. bits 0 to 14. ABI 4 adds no
// file right, so it gives the same set as ABI 3.
std::uint64_t fs_rights(int abi) {
    std::uint64_t rights = FS_ABI1;
    if (abi >= 2)
        rights |= FS_REFER;
    if (abi >= 3)
        rights |= FS_TRUNCATE;
    if (abi >= 5)
        rights |= FS_IOCTL_DEV;
    return rights;
}

// Rights that apply to a file rather than a directory; a rule on a file may hold only these.
constexpr std::uint64_t FILE_RIGHTS =
    FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

// strerror's text is copied into the returned string at once.
std::string errno_text(int error) {
    return std::strerror(error);
}

// Owns the O_PATH descriptor that add_path opens, closing it once the rule has been added or has
// failed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A rule for what the open descriptor `fd` names (`what` in failure texts).
expected<void, std::string> add_opened(int ruleset, int fd, const std::string &what,
                                       std::uint64_t rights) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return unexpected(fmt::format("cannot inspect {}: {}", what, errno_text(errno)));
    // Reached for a descriptor opened with O_PATH | O_NOFOLLOW on a link, which opens the link
    // itself; a rule on it would govern the link, not its target.
    if (S_ISLNK(st.st_mode))
        return unexpected(fmt::format("{} is a symbolic link", what));
    // Directory-only rights, such as listing or making entries, are dropped for a file, because
    // the kernel refuses a path-beneath rule on a file that holds them.
    if (!S_ISDIR(st.st_mode))
        rights &= FILE_RIGHTS;
    PathBeneathAttr attr{rights, fd};
    if (::syscall(SYS_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &attr, 0) != 0)
        return unexpected(fmt::format("cannot allow {}: {}", what, errno_text(errno)));
    return {};
}

expected<void, std::string> add_path(int ruleset, const std::string &path, std::uint64_t rights) {
    // O_PATH needs no read permission on the target, and O_NOFOLLOW stops only a final link from
    // being followed; links in earlier components are still followed here.
    Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return unexpected(fmt::format("cannot open {}: {}", path, errno_text(errno)));
    return add_opened(ruleset, fd.get(), path, rights);
}

} // namespace

// With a null attribute, zero size and the version flag, the create call returns the ABI version
// instead of a ruleset. Any failure, such as Landlock being absent or disabled, reads as 0.
int landlock_abi_version() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// The moved-from ruleset is left holding -1, so its destructor closes nothing.
LandlockRuleset::LandlockRuleset(LandlockRuleset &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), result_(other.result_) {}

LandlockRuleset::~LandlockRuleset() {
    if (fd_ >= 0)
        ::close(fd_);
}

expected<void, std::string> LandlockRuleset::enforce() const {
    // The kernel lets an unprivileged process restrict itself only once no_new_privs is set, and
    // the flag stays set across exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return unexpected(fmt::format("cannot set no_new_privs: {}", errno_text(errno)));
    // Applies to the calling thread and to what it later creates or execs; other threads already
    // running are left as they were.
    if (::syscall(SYS_landlock_restrict_self, fd_, 0) != 0)
        return unexpected(fmt::format("cannot restrict itself: {}", errno_text(errno)));
    return {};
}

namespace {
// Reading here includes executing, so a read root can hold the programs that the confined command
// runs.
constexpr std::uint64_t READ_RIGHTS = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;
} // namespace

expected<void, std::string> LandlockRuleset::allow_reading(int fd, const std::string &what) const {
    return add_opened(fd_, fd, what, READ_RIGHTS);
}

expected<void, std::string> LandlockRuleset::allow_listing(int fd, const std::string &what) const {
    return add_opened(fd_, fd, what, FS_READ_DIR);
}

expected<LandlockRuleset, std::string> make_ruleset(const LandlockPolicy &policy) {
    LandlockResult result;
    result.abi = landlock_abi_version();
    if (result.abi < 1)
        return unexpected(std::string("this kernel has no Landlock, so nothing would confine "
                                      "the command"));
    RulesetAttr attr;
    attr.handled_access_fs = fs_rights(result.abi);
    // The attribute size grows with the ABI: 8 bytes up to ABI 3, 16 for ABI 4 and 5, and all 24
    // from ABI 6.
    std::size_t size = sizeof(std::uint64_t);
    if (result.abi >= 4) {
        attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
        size = 2 * sizeof(std::uint64_t);
        result.network_confined = true;
    }
    if (result.abi >= 6) {
        attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
        size = sizeof attr;
        result.scoped = true;
    }
    int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (fd < 0)
        return unexpected(fmt::format("cannot create a Landlock ruleset: {}", errno_text(errno)));
    // Wrapped before any rule is added, so every early return below closes the ruleset descriptor.
    LandlockRuleset ruleset(fd, result);
    const std::uint64_t read = READ_RIGHTS;
    // Write roots get every handled right, which with ABI 5 includes device ioctl, but never the
    // two device-making rights.
    const std::uint64_t write = attr.handled_access_fs & ~(FS_MAKE_CHAR | FS_MAKE_BLOCK);
    for (const auto &path : policy.read)
        QM_CHECK(add_path(fd, path, read));
    for (const auto &path : policy.write)
        QM_CHECK(add_path(fd, path, write));
    for (const auto &path : policy.list)
        QM_CHECK(add_path(fd, path, FS_READ_DIR));
    for (const auto &[opened, what] : policy.read_opened)
        QM_CHECK(add_opened(fd, opened, what, read));
    for (const auto &[opened, what] : policy.write_opened)
        QM_CHECK(add_opened(fd, opened, what, write));
    // Without network handling, every port is open anyway, so `connect` is then ignored rather
    // than failing.
    if (result.network_confined)
        for (std::uint16_t port : policy.connect) {
            // The port is widened to the 64-bit field. Only connect is allowed, so binding stays
            // denied on every port once the network is handled.
            NetPortAttr net{NET_CONNECT_TCP, port};
            if (::syscall(SYS_landlock_add_rule, fd, RULE_NET_PORT, &net, 0) != 0)
                return unexpected(fmt::format("cannot allow connections to port {}: {}", port,
                                              errno_text(errno)));
        }
    return ruleset;
}

expected<LandlockResult, std::string> restrict_self(const LandlockPolicy &policy) {
    // The ruleset descriptor is closed when this returns, but the restriction that enforce applied
    // stays on the thread.
    QM_TRY(LandlockRuleset ruleset, make_ruleset(policy));
    QM_CHECK(ruleset.enforce());
    return ruleset.result();
}

} // namespace qm::sandbox
