#include "Burlix/app/RuntimeLaunch.h"

#include <memory>
#include <utility>

#include "Burlix/persistence/JournalRecovery.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix::RuntimeLaunch {

namespace {

// Shared by the recovery task and the watchdog of one launch; touched only on the main actor.
struct Launch {
    Steps steps;
    double retryDelaySeconds = 0;
    bool succeeded = false;  // the essential recovery has answered true
    bool started = false;    // protection and listening have been started

    void startListening() {
        if (started) return;
        started = true;
        if (steps.protection) steps.protection();
        if (steps.listening) steps.listening();
    }
    bool shouldContinue() const { return !steps.shouldContinue || steps.shouldContinue(); }
};

void attempt(const std::shared_ptr<Launch>& launch) {
    launch->steps.essentialRecovery([launch](bool usable) {
        if (!launch->shouldContinue()) return;
        if (!usable) {
            MainActor::asyncAfter(launch->retryDelaySeconds, [launch] { attempt(launch); });
            return;
        }
        launch->succeeded = true;
        launch->startListening();
        JournalRecovery::unavailable.store(0);
        if (launch->steps.maintenance) launch->steps.maintenance();
        if (launch->steps.recovery) launch->steps.recovery([] {});
    });
}

}  // namespace

void start(const std::function<void()>& control, Steps steps, double timeoutSeconds, double retryDelaySeconds) {
    if (control) control();
    auto launch = std::make_shared<Launch>();
    launch->steps = std::move(steps);
    launch->retryDelaySeconds = retryDelaySeconds;
    if (!launch->steps.essentialRecovery) {
        launch->steps.essentialRecovery = [](std::function<void(bool)> done) { done(true); };
    }

    MainActor::async([launch] { attempt(launch); });
    MainActor::asyncAfter(timeoutSeconds, [launch] {
        if (launch->succeeded || !launch->shouldContinue()) return;
        JournalRecovery::unavailable.store(1);
        Log::line("launch recovery unavailable count=1");
        launch->startListening();
    });
}

}  // namespace burlix::RuntimeLaunch
