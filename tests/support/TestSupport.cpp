#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "BurlixCore/support/TestRun.h"

namespace burlix::test {

TempDir::TempDir(const std::string& hint) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path base = TestRun::home() / "test-tmp";
    std::filesystem::create_directories(base);
    for (;;) {
        auto candidate = base / (hint + "-" + std::to_string(counter.fetch_add(1)));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
        if (error) throw std::filesystem::filesystem_error("TempDir", candidate, error);
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

OwnPath::OwnPath(const std::filesystem::path& folder) {
    if (const char* before = std::getenv("PATH")) saved_ = before;
    ::setenv("PATH", folder.c_str(), 1);
}

OwnPath::~OwnPath() {
    if (saved_) {
        ::setenv("PATH", saved_->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

bool supportsUserXattrs(const std::filesystem::path& folder) {
    auto probe = folder / ".xattr-probe";
    writeFile(probe, "");
    bool supported = setxattr(probe.c_str(), "user.burlix.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return supported;
}

void requireUserXattrs(const std::filesystem::path& folder) {
    ASSERT_TRUE(supportsUserXattrs(folder))
        << "the file system of " << folder
        << " has no user extended attributes; run the tests with TMPDIR on a disk file system";
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    // A fixture that was never written would test something else without a word.
    if (!out) ADD_FAILURE() << "could not write " << path;
}

bool eventually(const std::function<bool()>& reached) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reached()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name) ++count;
    }
    return count;
}

}  // namespace burlix::test
