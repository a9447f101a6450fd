#pragma once
// LatestModelFollower: refreshes the remote model catalogue on a fixed interval for as long as
// the application runs, and, while following ("auto-latest") is on, makes the catalogue's newest
// followable model live: the library downloads and installs it, then the controller runs the
// trained slot. A held model is never followed. Following turns itself off when the user makes
// another model live by hand (`liveModelChosenByHand`).
//
// Threads: main actor only. The refresh loop, the catalogue subscription and every follow pass
// run there; `isSwitching` is the one guard against a second pass while a switch waits for the
// library, and it needs no lock for that reason.
//
// The loop's sleep counts time the machine spends asleep: the main actor's delays run on uptime,
// so the loop naps in short steps and re-checks a deadline on the continuous clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Published.h"

namespace burlix {

class ControlledController;
class ModelLibrary;
class UserDefaults;

class LatestModelFollower : public std::enable_shared_from_this<LatestModelFollower> {
public:
    static constexpr std::string_view enabledKey = "modelAutoLatest";
    static constexpr std::string_view refreshHoursKey = "modelRefreshHours";
    // The refresh intervals offered to the user and accepted from the control socket, in hours.
    static inline const std::vector<double> refreshChoices = {1, 6, 24};
    static constexpr double defaultRefreshHours = 6;
    // Longest single nap of the refresh loop, in seconds: how late a refresh may come after the
    // machine wakes from a sleep that outlasted the interval.
    static constexpr double longestNapSeconds = 60;

    // Where the follower finds the live controller (the session's); none while there is none.
    using ControllerSource = std::function<ControlledController*()>;

    // The one follower, made on first use over `ModelLibrary::shared()`, the standard defaults
    // and `sessionController`, which the application sets before it first asks.
    static LatestModelFollower& shared();
    static inline ControllerSource sessionController;

    // Reads both preferences (a stored interval that is not a finite number above 0 reads as 6);
    // starts nothing and writes nothing.
    static std::shared_ptr<LatestModelFollower> make(std::shared_ptr<ModelLibrary> library, UserDefaults& defaults,
                                                     ControllerSource controller, PublicationCounters& counters);
    ~LatestModelFollower();
    LatestModelFollower(const LatestModelFollower&) = delete;
    LatestModelFollower& operator=(const LatestModelFollower&) = delete;

    // Following is on. Each set writes "modelAutoLatest"; a set to true starts a follow pass.
    Published<bool> isEnabled;
    // Hours between catalogue refreshes. Each set writes "modelRefreshHours" as given and
    // restarts the refresh loop, which refreshes at once.
    Published<double> refreshHours;
    // When the last refresh attempt ended, whatever its outcome; none before the first.
    Published<std::optional<Clock::Date>> lastRefresh;

    // Subscribes to catalogue changes and starts the refresh loop. Once, at launch.
    void start();
    // Right after a model picked by hand has been made live: turns following off unless that
    // model is the newest followable one.
    void liveModelChosenByHand();

    // One follow pass; `done` runs when it has ended (at once when a guard stops it).
    void follow(std::function<void()> done = {});
    // The live model is the library's newest followable model, run through the trained slot.
    bool isLatestLive() const;
    bool isSwitching() const { return isSwitching_; }
    // The library whose catalogue it refreshes and whose models it follows.
    const std::shared_ptr<ModelLibrary>& library() const { return library_; }

private:
    LatestModelFollower(std::shared_ptr<ModelLibrary> library, UserDefaults& defaults, ControllerSource controller,
                        PublicationCounters& counters);

    // Replaces the refresh loop: the old one ends at its next check, a new one refreshes now.
    void restart();
    void refreshThenFollow(std::uint64_t loop, double intervalSeconds);
    void sleepUntil(std::uint64_t loop, double intervalSeconds, double deadline);

    const std::shared_ptr<ModelLibrary> library_;
    UserDefaults& defaults_;
    const ControllerSource controller_;
    std::optional<std::uint64_t> catalogChange_;  // the catalogue subscription, once started
    std::uint64_t loop_ = 0;                  // the running loop; 0 before the first restart
    std::optional<DelayedWorkId> nap_;        // the running loop's pending nap
    std::shared_ptr<Executor> napExecutor_;   // where that nap was posted
    bool isSwitching_ = false;
};

}  // namespace burlix
