// ir/file.cpp: reading and writing `.qm` files.
#include "ir/file.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cbor_write.h"
#include "ir/document.h"
#include "ir/flow.h"

namespace qm {
namespace {

constexpr const char *NOT_REGULAR = "not a regular file";

ContainerError io_error(const char *verb, const std::string &path, int error) {
    return ContainerError::io(verb, path, std::strerror(error));
}

// Why a file of this mode is not read or replaced, or null when it is a regular file.
const char *refusal(mode_t mode) {
    if (S_ISREG(mode))
        return nullptr;
    return S_ISDIR(mode) ? std::strerror(EISDIR) : NOT_REGULAR;
}

// An open file descriptor, closed when dropped.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, reporting the result: 0, or the error number.
    int close() {
        const int result = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Reads until `out` is full or the file ends; the count read, or the error number.
[[nodiscard]] expected<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return unexpected(errno);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Writes all of `bytes`; 0, or the error number.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

// The file a save replaces: the path itself, or the file a symbolic link at it names.
std::string save_target(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path; // a dangling link is itself replaced
}

// Creates a new, empty file beside `target` (same directory, a hidden name derived from its
// own), open for writing; its name is stored in `temp`.
[[nodiscard]] expected<Fd, int> create_beside(const std::string &target, std::string &temp) {
    static std::atomic<std::uint64_t> counter{0};
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200) // room for the suffix within a file name's limit
        base.resize(200);
    for (int attempt = 0;; ++attempt) {
        temp = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1));
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd)
            return fd;
        if (errno != EEXIST || attempt == 100)
            return unexpected(errno);
    }
}

// Flushes the directory holding `target`, so the rename itself survives a crash. Best effort:
// the new file is complete and in place whatever this gives.
void sync_directory_of(const std::string &target) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

} // namespace

expected<Flow, ContainerError> read_flow_file(const std::string &path) {
    // Non-blocking, so that opening a pipe with no writer does not wait; it changes nothing for
    // the regular files that are read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return unexpected(io_error("read", path, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return unexpected(io_error("read", path, errno));
    if (const char *why = refusal(st.st_mode))
        return unexpected(ContainerError::io("read", path, why));

    std::array<std::uint8_t, CONTAINER_HEADER_SIZE> header{};
    auto got = read_up_to(fd.get(), header);
    if (!got)
        return unexpected(io_error("read", path, got.error()));
    QM_CHECK(check_container_header(std::span(header).first(*got)));

    // The document: the rest of the size the file had when it was opened, and no more.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> body(size > CONTAINER_HEADER_SIZE ? size - CONTAINER_HEADER_SIZE : 0);
    got = read_up_to(fd.get(), body);
    if (!got)
        return unexpected(io_error("read", path, got.error()));
    body.resize(*got);
    auto flow = decode_document(body);
    if (!flow)
        return unexpected(ContainerError{std::move(flow).error()});
    return std::move(flow).value();
}

// A writer's sink that writes to a file descriptor, keeping the first failure and writing
// nothing after it.
struct FileSink {
    int fd;
    int error = 0;

    static void put(void *context, const std::uint8_t *bytes, std::size_t n) {
        auto *sink = static_cast<FileSink *>(context);
        if (sink->error == 0)
            sink->error = write_all(sink->fd, std::span(bytes, n));
    }
};

expected<void, ContainerError> write_flow_file(const Flow &flow, const std::string &path) {
    const std::string target = save_target(path);
    const auto failed = [&](int error) { return unexpected(io_error("write", path, error)); };

    struct stat st;
    bool replaces = false;
    if (::stat(target.c_str(), &st) == 0) {
        if (const char *why = refusal(st.st_mode))
            return unexpected(ContainerError::io("write", path, why));
        replaces = true;
    } else if (errno != ENOENT) {
        return failed(errno);
    }

    std::string temp;
    auto created = create_beside(target, temp);
    if (!created)
        return failed(created.error());
    Fd &fd = *created;
    // Encoded straight into the file a buffer-full at a time: the file is never held whole.
    FileSink sink{fd.get()};
    cbor::Writer writer(&FileSink::put, &sink);
    write_container(flow, writer);
    writer.finish();
    int error = sink.error;
    // A replaced file keeps its permission bits; a new one gets what the umask leaves.
    if (error == 0 && replaces && ::fchmod(fd.get(), st.st_mode & 07777) != 0)
        error = errno;
    if (error == 0 && ::fsync(fd.get()) != 0)
        error = errno;
    if (const int closed = fd.close(); error == 0)
        error = closed;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return failed(error);
    }
    sync_directory_of(target);
    return {};
}

} // namespace qm
