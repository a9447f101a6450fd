#include "Burlix/popgate/PopRunawayAlert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/printf.h>

#include "Burlix/audio/PopSafetyLog.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/Process.h"

namespace burlix {

namespace {

std::string queueLabel() { return Bundle::infoValue("CFBundleIdentifier").value_or("Burlix") + ".runaway-alert"; }

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

PopRunawayAlert::PopRunawayAlert(const std::filesystem::path& homeDirectory, Launcher launcher,
                                 RunawayDesktopNotice desktop)
    : helperPath_(homeDirectory / "bin/kx/ostrel"),
      launcher_(std::move(launcher)),
      desktop_(std::move(desktop)),
      queue_(queueLabel()) {}

PopRunawayAlert::Launcher PopRunawayAlert::defaultLauncher() {
    return [](const std::filesystem::path& executable, const std::vector<std::string>& arguments, double timeout) {
        return launch(executable, arguments, timeout);
    };
}

std::string PopRunawayAlert::message(PopEventSource source) {
    return "Burlix paused Roviro pops after too many pops (" + std::string(rawValue(source)) +
           "). Other recognizers remain available.";
}

void PopRunawayAlert::show(const std::string& message) {
    if (!isExecutableFile(helperPath_)) {
        popSafetyLogger().error(fmt::sprintf("Runaway alert helper unavailable path=%s", helperPath_.string()));
        queue_.async([this, message] { tellDesktop(message); });
        return;
    }
    std::vector<std::string> arguments{"--style", "agent", "--slot", "burlix-runaway-pops", "--duration", "10", "--",
                                       message};
    queue_.async([this, message, arguments = std::move(arguments)] {
        if (!launcher_(helperPath_, arguments, 5.0)) tellDesktop(message);
    });
}

void PopRunawayAlert::tellDesktop(const std::string& message) const {
    const auto trayShows = [this] {
        if (!desktop_.tray || !desktop_.trayMessage) return false;
        const RunawayDesktopNotice::Tray tray = desktop_.tray();
        return tray.iconVisible && tray.showsMessages;
    };
    const char* shownBy = "nothing";
    if (trayShows() && desktop_.trayMessage(noticeTitle, message)) {
        shownBy = "tray";
    } else if (desktop_.notification && desktop_.notification(noticeTitle, message)) {
        shownBy = "notification";
    } else if (desktop_.raiseWindow && desktop_.raiseWindow()) {
        shownBy = "window";
    }
    Log::line("runaway-alert-desktop", {{"shown", shownBy}});
}

bool PopRunawayAlert::launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                             double timeout, double killGrace) {
    Process::Options options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = Process::currentEnvironment();
    // The tool finds its own helpers beside it first.
    const auto oldPath = Process::environmentValue(options.environment, "PATH");
    Process::setEnvironmentValue(options.environment, "PATH",
                                 executable.parent_path().string() + ":/opt/homebrew/bin:/usr/local/bin:" +
                                     oldPath.value_or("/usr/bin:/bin:/usr/sbin:/sbin"));
    options.timeLimitSeconds = timeout;
    options.killGraceSeconds = killGrace;
    options.onTimeLimit = [] { popSafetyLogger().error("Runaway alert helper exceeded its time limit"); };

    const auto result = Process::run(options);
    if (!result) {
        popSafetyLogger().error(fmt::sprintf("Runaway alert helper launch failed reason=%s", result.error().message));
        return false;
    }
    if (result->status != 0) {
        popSafetyLogger().error(fmt::sprintf("Runaway alert helper failed status=%d", result->status));
    }
    // Only a tool that ended by itself with status 0 said it showed the alert. Any other status
    // is the tool's own word that it could not (1 where it cannot reach the display, 127 where a
    // program it calls is missing), and one stopped over its limit (even one that then exited on
    // the terminate request) or ended by a signal showed nothing the user could count on: the
    // desktop's ways tell the user then. Told twice is a nuisance; not told at all leaves a
    // hands-free user's clicks ended without a word.
    return !result->timedOut && result->succeeded();
}

}  // namespace burlix
