// tests/support/scratch.h: a scratch directory for a test, outside /tmp (which a child's view
// replaces with a private one), removed with everything in it when the test is done.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace qm::test {

class ScratchDir {
public:
    // A new directory named `prefix` and a random suffix under $QM_TEST_TMP, else /var/tmp.
    explicit ScratchDir(const std::string &prefix) {
        const char *base = std::getenv("QM_TEST_TMP");
        std::string pattern =
            std::string(base && *base ? base : "/var/tmp") + "/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch directory " + pattern);
        path_ = std::filesystem::canonical(pattern).string();
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace qm::test
