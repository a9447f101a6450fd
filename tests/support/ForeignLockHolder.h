#pragma once
// Another process holding a file's flock, for tests of locks that must exclude other processes.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace burlix::test {

// A process of another program that holds the exclusive flock of a file until `release`: the
// util-linux flock(1) tool, told through pipes when to let go.
class ForeignLockHolder {
public:
    explicit ForeignLockHolder(const std::filesystem::path& file) {
        int toChild[2], fromChild[2];
        EXPECT_EQ(::pipe(toChild), 0);
        EXPECT_EQ(::pipe(fromChild), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execlp("flock", "flock", "--exclusive", file.c_str(), "-c", "echo locked; read line", nullptr);
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        release_ = toChild[1];
        char buffer[16] = {};
        const ssize_t count = ::read(fromChild[0], buffer, sizeof buffer - 1);
        ::close(fromChild[0]);
        EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0), "locked\n");
    }
    ~ForeignLockHolder() { release(); }

    void release() {
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Whether some process waits (blocked, not holding) for a flock on the file with this inode,
// as the kernel lists it in /proc/locks ("-> FLOCK ... WRITE pid maj:min:inode ...").
inline bool someoneWaitsForLock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string needle = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace burlix::test
