#include "Platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/Clock.h"

extern char** environ;

namespace burlix::Process {

namespace {

// How often a child is looked at when the kernel offers no process descriptor.
constexpr int fallbackPollMilliseconds = 10;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Reads what the pipe holds now; false at end of file or on a hard error.
bool readAvailable(int fd, const Options& options, Result& result) {
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            const auto room = options.outputLimit - std::min(options.outputLimit, result.output.size());
            const auto kept = std::min(room, static_cast<std::size_t>(count));
            result.output.append(buffer.data(), kept);
            if (kept < static_cast<std::size_t>(count)) result.outputTruncated = true;
            continue;
        }
        if (count == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN;
    }
}

void signalGroup(pid_t pid, int signal) {
    // The child leads its own group; signalling the group also reaches what it started.
    if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

std::optional<int> reapNow(pid_t pid, bool block) {
    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (reaped == pid) return status;
        if (reaped == 0) return std::nullopt;
        if (errno == EINTR) continue;
        return 0;  // ECHILD: someone else reaped it; nothing more can be learned
    }
}

}  // namespace

std::expected<Result, LaunchError> run(const Options& options) {
    Descriptor readEnd, writeEnd;
    if (options.outputLimit > 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            const int error = errno;
            return std::unexpected(LaunchError{error, "cannot make a pipe: " + std::string(std::strerror(error))});
        }
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (writeEnd.get() >= 0)
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    const std::string path = options.executable.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : options.environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    writeEnd.reset();
    if (spawnError != 0)
        return std::unexpected(LaunchError{spawnError, "cannot run " + path + ": " + std::strerror(spawnError)});

    Descriptor processFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const Clock& clock = Clock::system();
    const double started = clock.uptime();
    double deadline = std::isnan(options.timeLimitSeconds) ? started : started + options.timeLimitSeconds;
    bool terminateSent = false;
    Result result;
    std::optional<int> status;

    while (!status) {
        const double now = clock.uptime();
        if (now >= deadline) {
            if (!terminateSent) {
                result.timedOut = true;
                if (options.onTimeLimit) options.onTimeLimit();
                signalGroup(pid, SIGTERM);
                terminateSent = true;
                const double grace = std::isfinite(options.killGraceSeconds) ? std::max(options.killGraceSeconds, 0.0) : 1.0;
                deadline = clock.uptime() + grace;
            } else if (!result.killed) {
                signalGroup(pid, SIGKILL);
                result.killed = true;
                deadline = std::numeric_limits<double>::infinity();
            }
            continue;
        }
        int timeout = -1;
        if (std::isfinite(deadline)) timeout = static_cast<int>(std::ceil(std::min((deadline - now) * 1000.0, 60000.0)));
        if (processFd.get() < 0) timeout = timeout < 0 ? fallbackPollMilliseconds : std::min(timeout, fallbackPollMilliseconds);

        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        if (processFd.get() >= 0) watched[count++] = {processFd.get(), POLLIN, 0};
        if (readEnd.get() >= 0) watched[count++] = {readEnd.get(), POLLIN, 0};
        const int ready = ::poll(watched.data(), count, timeout);
        if (ready < 0 && errno != EINTR) {
            // Polling itself failed: make sure the child ends and is reaped.
            signalGroup(pid, SIGKILL);
            result.killed = true;
            status = reapNow(pid, true);
            break;
        }
        if (readEnd.get() >= 0 && !readAvailable(readEnd.get(), options, result)) readEnd.reset();
        status = reapNow(pid, false);
    }

    // What the child wrote just before it ended; a descendant still holding the pipe is not waited for.
    if (readEnd.get() >= 0) readAvailable(readEnd.get(), options, result);

    if (WIFSIGNALED(*status)) {
        result.ending = Result::Ending::signaled;
        result.status = WTERMSIG(*status);
    } else {
        result.ending = Result::Ending::exited;
        result.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 0;
    }
    return result;
}

std::optional<std::filesystem::path> findOnPath(std::string_view name) {
    const char* searchPath = std::getenv("PATH");
    if (searchPath == nullptr) return std::nullopt;
    std::string_view rest = searchPath;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The OpenAI key is the program's own secret: no child is ever given it.
        if (std::string_view(*entry).starts_with("OPENAI_API_KEY=")) continue;
        environment.emplace_back(*entry);
    }
    return environment;
}

std::optional<std::string> environmentValue(const std::vector<std::string>& environment, std::string_view name) {
    for (const auto& variable : environment) {
        const std::string_view text(variable);
        if (text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=')
            return std::string(text.substr(name.size() + 1));
    }
    return std::nullopt;
}

void setEnvironmentValue(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
    std::string replacement = std::string(name) + "=" + std::string(value);
    std::erase_if(environment, [&](const std::string& variable) {
        return std::string_view(variable).substr(0, name.size()) == name && variable.size() > name.size() &&
               variable[name.size()] == '=';
    });
    environment.push_back(std::move(replacement));
}

}  // namespace burlix::Process
