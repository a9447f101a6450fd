#include "Burlix/actions/TalonWindowAction.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <sys/stat.h>

#include "Burlix/actions/ActionQueues.h"
#include "Platform/Clock.h"
#include "Platform/Process.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

using Result = TalonWindowActionResult;

constexpr std::array cases{Result::completed, Result::expired, Result::unavailable};
constexpr std::string_view completedMarker = "BURLIX_WINDOW_COMPLETED";
constexpr std::string_view expiredMarker = "BURLIX_WINDOW_EXPIRED";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string_view rawValue(TalonWindowActionResult result) {
    switch (result) {
        case Result::completed: return "completed";
        case Result::expired: return "expired";
        case Result::unavailable: return "unavailable";
    }
    return {};
}

template <>
std::span<const TalonWindowActionResult> allCases<TalonWindowActionResult>() {
    return cases;
}

template <>
std::optional<TalonWindowActionResult> fromRawValue<TalonWindowActionResult>(std::string_view text) {
    return findRawValue<TalonWindowActionResult>(text);
}

namespace TalonWindowActions {

std::string_view talonCall(TalonWindowAction action) {
    return action == TalonWindowAction::toggleRecentWindows ? "actions.user.rotate_windows_smart(1)"
                                                            : "actions.app.window_next()";
}

std::string command(TalonWindowAction action, double deadline) {
    // {fmt} never consults the C library's locale: the decimal separator stays a full stop.
    return fmt::format(
        "from talon import actions; import time; ({}, print('BURLIX_WINDOW_COMPLETED')) if time.monotonic() <= {:.6f} "
        "else print('BURLIX_WINDOW_EXPIRED')",
        talonCall(action), deadline);
}

std::filesystem::path executable(const std::filesystem::path& home) { return home / "bin/kx/compiled/quillet"; }

TalonWindowActionResult interpretOutput(std::string_view output, bool exitedZero) {
    if (!text::isValidUTF8(output)) output = {};
    bool completed = false, expired = false;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = trimmed(output.substr(0, end));
        completed = completed || line == completedMarker;
        expired = expired || line == expiredMarker;
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    }
    if (exitedZero && completed) return Result::completed;
    if (expired) return Result::expired;
    return Result::unavailable;
}

TalonWindowActionResult run(TalonWindowAction action, double deadline, const std::filesystem::path& executable,
                            const std::function<bool()>& stillValid) {
    if (deadline < Clock::system().uptime() || (stillValid && !stillValid())) return Result::expired;
    Process::Options options;
    options.executable = executable;
    options.arguments = {command(action, deadline)};
    options.environment = Process::currentEnvironment();
    Process::setEnvironmentValue(options.environment, "TALON_REPL_TIMEOUT_MS", "1500");
    options.timeLimitSeconds = helperTimeLimitSeconds;
    // A helper that ignores the terminate request is killed and reaped, so the thread is freed;
    // what it or its descendants still hold of the pipe is not waited for.
    options.killGraceSeconds = killGraceSeconds;
    options.outputLimit = maxOutputBytes;
    const auto finished = Process::run(options);
    if (!finished || finished->timedOut) return Result::unavailable;
    return interpretOutput(finished->output, finished->succeeded());
}

bool perform(TalonWindowAction action, double deadline, const std::filesystem::path& executable,
             std::function<bool()> stillValid, Completion completion) {
    const double now = Clock::system().uptime();
    if (!std::isfinite(deadline) || deadline < now || deadline > now + ActionQueues::admissionWindowSeconds) return false;
    struct stat file{};
    if (::stat(executable.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || ::access(executable.c_str(), X_OK) != 0)
        return false;
    ActionQueues::run([action, deadline, executable, stillValid = std::move(stillValid),
                       completion = std::move(completion)] { completion(run(action, deadline, executable, stillValid)); });
    return true;
}

}  // namespace TalonWindowActions

}  // namespace burlix
