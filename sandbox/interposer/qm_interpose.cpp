// sandbox/interposer/qm_interpose.cpp: qm-interpose, the program a pool wraps its children in.
//
//     qm-interpose [--read PATH]... [--write PATH]... [--] COMMAND [ARG]...
//
// Confines itself with Landlock to what QUILLMARSH_CONFINE_READ and QUILLMARSH_CONFINE_WRITE
// (paths joined with ";") and QUILLMARSH_CONFINE_CONNECT (TCP ports joined with ",") allow, plus
// the --read/--write paths of its own command line and, read-only, what a program needs to
// start (the system's library and program directories), then execs COMMAND with those three
// variables removed. It refuses to run (exit 126, a line on standard error) rather than run the
// command unconfined: without Landlock, without the variables, or when a rule cannot be made.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "sandbox/landlock.h"

namespace {

// Read-only roots every dynamically linked program needs to start; those missing here are
// skipped.
constexpr const char *SYSTEM_READ[] = {
    "/usr",           "/lib",        "/lib64",           "/lib32",
    "/bin",           "/sbin",       "/etc/ld.so.cache", "/etc/ld.so.conf",
    "/etc/localtime", "/dev/urandom"};
// Devices any program may write to.
constexpr const char *SYSTEM_WRITE[] = {"/dev/null"};

[[noreturn]] void refuse(const std::string &why) {
    std::fprintf(stderr, "qm-interpose: refusing to run the command: %s\n", why.c_str());
    std::exit(126);
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    if (text.empty())
        return out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(sep, start);
        std::string item(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!item.empty())
            out.push_back(std::move(item));
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

const char *required_variable(const char *name) {
    const char *value = std::getenv(name);
    if (!value)
        refuse(std::string(name) + " is not set");
    return value;
}

bool exists(const char *path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && !S_ISLNK(st.st_mode);
}

} // namespace

int main(int argc, char **argv) {
    qm::sandbox::LandlockPolicy policy;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if ((arg == "--read" || arg == "--write") && i + 1 < argc) {
            (arg == "--read" ? policy.read : policy.write).push_back(argv[++i]);
            continue;
        }
        if (arg.starts_with("--"))
            refuse("unknown option " + std::string(arg));
        break;
    }
    if (i >= argc)
        refuse("no command was given");

    for (auto &path : split(required_variable("QUILLMARSH_CONFINE_READ"), ';'))
        policy.read.push_back(std::move(path));
    for (auto &path : split(required_variable("QUILLMARSH_CONFINE_WRITE"), ';'))
        policy.write.push_back(std::move(path));
    for (auto &port : split(required_variable("QUILLMARSH_CONFINE_CONNECT"), ',')) {
        char *end = nullptr;
        errno = 0;
        unsigned long value = std::strtoul(port.c_str(), &end, 10);
        if (errno || *end || value == 0 || value > 65535)
            refuse("QUILLMARSH_CONFINE_CONNECT holds " + port + ", which is not a port");
        policy.connect.push_back(static_cast<std::uint16_t>(value));
    }
    for (const char *path : SYSTEM_READ)
        if (exists(path))
            policy.read.emplace_back(path);
    for (const char *path : SYSTEM_WRITE)
        if (exists(path))
            policy.write.emplace_back(path);

    auto confined = qm::sandbox::restrict_self(policy);
    if (!confined)
        refuse(confined.error());
    ::unsetenv("QUILLMARSH_CONFINE_READ");
    ::unsetenv("QUILLMARSH_CONFINE_WRITE");
    ::unsetenv("QUILLMARSH_CONFINE_CONNECT");
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "qm-interpose: cannot run %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
