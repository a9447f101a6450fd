#pragma once
// Small fixtures shared by the test executables.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace burlix::test {

// A fresh, empty folder inside the test run's home, removed with everything in it when the
// object goes away. The test home lies on the disk file system of the temporary directory.
class TempDir {
public:
    explicit TempDir(const std::string& hint = "tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whether user extended attributes can be set in `folder`. Tests that need xattrs call
// `requireUserXattrs`, which fails the test with a clear message (tmpfs on older kernels has none).
bool supportsUserXattrs(const std::filesystem::path& folder);
void requireUserXattrs(const std::filesystem::path& folder);

// Reads or writes a whole file for test set-up (no durability). A write that fails fails the
// running test.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

// Waits for another process or thread to reach a state: checks `reached` every 10 ms and gives up
// after 20 s, a bound only a broken peer exceeds, however busy the machine. False when it gave up.
bool eventually(const std::function<bool()>& reached);

// PATH set to `folder` alone for as long as the object lives, then put back as it was: the fake
// tools a test writes there are the only ones found by name. Set before the threads that read the
// environment start, and gone after they end.
class OwnPath {
public:
    explicit OwnPath(const std::filesystem::path& folder);
    ~OwnPath();
    OwnPath(const OwnPath&) = delete;
    OwnPath& operator=(const OwnPath&) = delete;

private:
    std::optional<std::string> saved_;
};

// How many of the process's threads bear `name` (as the kernel lists them: at most 15 bytes).
int threadsNamed(const std::string& name);

}  // namespace burlix::test
