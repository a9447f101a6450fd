#pragma once
// PopRunawayAlert: tells the user that the runaway stop latched, through the outside on-screen
// alert tool "ostrel" in the user's helper-scripts folder (home + "bin/kx/ostrel"). The tool runs
// asynchronously on the alert's own queue under a time limit; a missing tool, a failed launch, a
// non-zero exit and an overrun are each logged once and never reported to the caller.
//
// Few desktops have that tool, and a stop nobody hears of leaves a hands-free user's clicks
// simply ended: wherever the tool is missing or did not show the alert (it did not start, exited
// with a status other than 0, overran its limit or was ended by a signal), the same message goes
// to the desktop's own ways (`RunawayDesktopNotice`), on the alert's queue, with one console line
// naming the way that showed it. Being told twice is the safe failure; silence is not.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Burlix/popgate/PopGatePorts.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "Platform/Dispatch.h"

namespace burlix {

class PopRunawayAlert final : public RunawayAlertDisplay {
public:
    // Runs the tool: its location, its arguments and a time limit in seconds. Answers whether the
    // tool showed the alert (it started and exited by itself within the limit with status 0).
    using Launcher = std::function<bool(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments, double timeout)>;

    explicit PopRunawayAlert(const std::filesystem::path& homeDirectory, Launcher launcher = defaultLauncher(),
                             RunawayDesktopNotice desktop = {});
    PopRunawayAlert(const PopRunawayAlert&) = delete;
    PopRunawayAlert& operator=(const PopRunawayAlert&) = delete;

    static Launcher defaultLauncher();

    const std::filesystem::path& helperPath() const { return helperPath_; }

    // Any thread; returns at once. Without an executable tool at `helperPath()` it logs the
    // unavailable line and starts no tool; otherwise the launcher runs on the alert's queue with
    // the eight arguments of the "agent" style and a 5 s limit. Where there is no tool or the
    // launcher answers false, the desktop's ways are tried in turn on the alert's queue: the
    // tray's message (only where its icon is visible and the tray shows messages), the desktop's
    // notification, the window raised.
    void show(const std::string& message) override;

    // The text shown when pops from `source` latched the stop.
    static std::string message(PopEventSource source);
    // The title the desktop's ways show above the message.
    static constexpr const char* noticeTitle = "Roviro pops paused";

    // Runs `executable` with `arguments`, its standard streams on the null device and PATH led by
    // the tool's own folder. Past `timeout` seconds it is asked to terminate (and that is logged);
    // `killGrace` seconds later it is killed. Logs a launch failure or a non-zero status. Blocks
    // the calling thread until the tool has ended and been reaped; answers whether it showed the
    // alert: it started and exited by itself within the limit with status 0.
    static bool launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                       double timeout, double killGrace = 1.0);

private:
    // On the queue: the desktop's ways in turn, until one shows `message`.
    void tellDesktop(const std::string& message) const;

    std::filesystem::path helperPath_;
    Launcher launcher_;
    RunawayDesktopNotice desktop_;
    SerialQueue queue_;  // runs the launcher and the desktop's ways, one alert at a time
};

}  // namespace burlix
