#pragma once
// Child processes: run a program with a replaced environment under a time limit, read its
// standard output while it runs (bounded), and always reap it.
//
// The child starts in a process group of its own with no blocked or ignored signals, its
// standard input and error on the null device. When the time limit passes it is asked to
// terminate (SIGTERM to its group); a child still running a grace period later is killed
// (SIGKILL to its group). `run` returns only after the child has been reaped.
//
// Stateless; `run` may be called from any thread and blocks it while the child runs.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace burlix::Process {

struct Options {
    std::filesystem::path executable;
    std::vector<std::string> arguments;   // after argv[0], which is the executable's path
    std::vector<std::string> environment; // the child's whole environment, "NAME=value" each
    double timeLimitSeconds = std::numeric_limits<double>::infinity();
    double killGraceSeconds = 1.0;        // from the terminate request to SIGKILL
    // Bytes of standard output kept; 0 sends it to the null device. Output beyond the limit is
    // read and dropped, so a talkative child never blocks on a full pipe.
    std::size_t outputLimit = 0;
    // Runs on the calling thread when the time limit passes with the child still running, just
    // before the terminate request.
    std::function<void()> onTimeLimit;
};

struct Result {
    enum class Ending { exited, signaled };
    Ending ending = Ending::exited;
    // The exit status, or the number of the signal that ended the child.
    int status = 0;
    bool timedOut = false;  // the time limit passed while it ran
    bool killed = false;    // SIGKILL was sent after the grace period
    std::string output;
    bool outputTruncated = false;

    bool succeeded() const { return ending == Ending::exited && status == 0; }
};

struct LaunchError {
    int code = 0;         // errno
    std::string message;  // "cannot run <path>: <strerror>"
};

// Starts the program and waits for it. Fails only when it could not be started (no such file,
// not executable, out of resources); everything after the start is described by the result.
std::expected<Result, LaunchError> run(const Options& options);

// The first executable file called `name` in this process's $PATH; none when there is none.
std::optional<std::filesystem::path> findOnPath(std::string_view name);

// This process's environment, "NAME=value" each, for a child: without OPENAI_API_KEY.
std::vector<std::string> currentEnvironment();
// The value of `name` in `environment`, none when absent.
std::optional<std::string> environmentValue(const std::vector<std::string>& environment, std::string_view name);
// Replaces (or adds) `name` in `environment`.
void setEnvironmentValue(std::vector<std::string>& environment, std::string_view name, std::string_view value);

}  // namespace burlix::Process
