#pragma once
// Helper processes for tests that kill a process part-way through its work.
//
// A helper is this same test executable started afresh (posix_spawn of /proc/self/exe), never a
// fork of the running test. A test process already runs other threads (a loopback server, HTTP
// transfers, the sanitizers' own bookkeeping); a child made by fork() inherits every lock one of
// them held at that instant, with no thread left to release it, and the first allocation that
// needs it waits for ever. A fresh process starts with one thread and no such locks.
//
// A helper runs no tests: main() hands it to the entry point registered under the name it was
// started with (`HelperProcess::add` from a namespace-scope initializer in a test file). The
// entry gets its arguments as strings and runs in a temporary home of its own inside the
// parent's, so anything it leaves when killed goes with the parent's home. File descriptor 3 of
// the helper is the write end of a pipe: `signalParent()` tells the parent the helper has reached
// its point. `signalled` and `killedAtItsPoint` put the usual start, wait and kill into one
// assertion that says the helper's exit status when it ended before its point.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/support/TestRun.h"

extern char** environ;

namespace burlix::test {

class HelperProcess {
public:
    using Entry = std::function<int(const std::vector<std::string>& arguments)>;

    // Registers `entry` under `name` (before main runs); returns true so that it can initialise a
    // namespace-scope constant.
    static bool add(const std::string& name, Entry entry) {
        entries()[name] = std::move(entry);
        return true;
    }

    // Called by main() before the test framework starts: when this process was started as a
    // helper, runs its entry and gives the exit status to return (2 for an unknown name).
    static std::optional<int> runIfRequested(int argc, char** argv) {
        if (argc < 3 || std::string_view(argv[1]) != flag) return std::nullopt;
        const auto found = entries().find(argv[2]);
        if (found == entries().end()) return 2;
        return found->second(std::vector<std::string>(argv + 3, argv + argc));
    }

    // In a helper: tells the parent that the helper has reached its point.
    static void signalParent() {
        const char mark = 's';
        while (::write(signalDescriptor, &mark, 1) < 0 && errno == EINTR) {
        }
    }
    // In a helper: tells the parent, then waits to be killed.
    [[noreturn]] static void signalParentAndWait() {
        signalParent();
        for (;;) ::pause();
    }

    // In a helper: limits the address space (RLIMIT_AS) to what the process maps now plus
    // `extraBytes`, so that an allocation sized by a hostile claim fails at once instead of
    // exhausting the machine. Relative to the current size because the sanitizers reserve
    // terabytes of address space before main. False when the limit could not be set.
    static bool limitAddressSpace(std::uint64_t extraBytes) {
        std::ifstream status("/proc/self/status");
        std::string line;
        std::uint64_t mappedKilobytes = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) mappedKilobytes = std::strtoull(line.c_str() + 7, nullptr, 10);
        }
        if (mappedKilobytes == 0) return false;
        const rlim_t limit = static_cast<rlim_t>(mappedKilobytes * 1024 + extraBytes);
        const struct rlimit bounds{limit, limit};
        return ::setrlimit(RLIMIT_AS, &bounds) == 0;
    }

    // Starts the helper registered as `name` with `arguments`. Any thread of the test.
    HelperProcess(const std::string& name, const std::vector<std::string>& arguments) : name_(name) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        reading_ = ends[0];
        int writing = ends[1];
        // The dup2 below clears close-on-exec only on a descriptor other than its source.
        if (writing == signalDescriptor) {
            writing = ::fcntl(ends[1], F_DUPFD_CLOEXEC, signalDescriptor + 1);
            ::close(ends[1]);
        }

        const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> argumentTexts = {program, std::string(flag), name};
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
        const std::filesystem::path parentHome = TestRun::home();
        std::filesystem::create_directories(parentHome);
        std::vector<std::string> environmentTexts = {"TMPDIR=" + parentHome.string()};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (!std::string_view(*variable).starts_with("TMPDIR=")) environmentTexts.emplace_back(*variable);
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writing, signalDescriptor);
        const auto argv = pointersTo(argumentTexts);
        const auto envp = pointersTo(environmentTexts);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(writing);  // only the helper holds the write end now: its end is our end of file
    }

    ~HelperProcess() {
        if (pid_ > 0 && !reaped_) (void)kill();
        if (reading_ >= 0) ::close(reading_);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // Blocks until the helper signals (true) or ends without signalling (false).
    bool waitForSignal() {
        if (reading_ < 0) return false;
        char mark = 0;
        for (;;) {
            const ssize_t got = ::read(reading_, &mark, 1);
            if (got < 0 && errno == EINTR) continue;
            return got == 1;
        }
    }

    // Kills the helper with SIGKILL and reaps it; true when it died of that signal.
    bool kill() {
        if (pid_ <= 0 || reaped_) return false;
        ::kill(pid_, SIGKILL);
        return WIFSIGNALED(reap()) && WTERMSIG(status_) == SIGKILL;
    }

    // Waits for the helper to end by itself; its exit status, or -1 when it did not exit.
    int wait() {
        if (pid_ <= 0) return -1;
        if (!reaped_) reap();
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    static constexpr std::string_view flag = "--burlix-test-helper";
    static constexpr int signalDescriptor = 3;

    static std::map<std::string, Entry>& entries() {
        static std::map<std::string, Entry> registered;
        return registered;
    }
    static std::vector<char*> pointersTo(std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    int reap() {
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status_;
    }

    std::string name_;
    pid_t pid_ = -1;
    int reading_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Whether `helper` started and signalled; the failure says how it ended when it ended first.
// For ASSERT_TRUE.
inline testing::AssertionResult signalled(HelperProcess& helper) {
    if (!helper.started()) return testing::AssertionFailure() << "the helper " << helper.name() << " did not start";
    if (!helper.waitForSignal()) {
        return testing::AssertionFailure() << "the helper " << helper.name() << " ended with status " << helper.wait()
                                           << " before it signalled";
    }
    return testing::AssertionSuccess();
}

// Starts the helper `name` with `arguments` and kills it once it has reached its point; whether
// all of that went as planned, for ASSERT_TRUE.
inline testing::AssertionResult killedAtItsPoint(const std::string& name, const std::vector<std::string>& arguments) {
    HelperProcess helper(name, arguments);
    if (auto reached = signalled(helper); !reached) return reached;
    if (!helper.kill()) return testing::AssertionFailure() << "the helper " << name << " did not die of the kill";
    return testing::AssertionSuccess();
}

}  // namespace burlix::test
