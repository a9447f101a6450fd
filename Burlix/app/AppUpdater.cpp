#include "Burlix/app/AppUpdater.h"

#include <fmt/printf.h>

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/audio/RecorderActivity.h"
#include "Burlix/guards/RoviroContextGuard.h"
#include "Platform/InputActivity.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

constexpr const char* installsWhenIdleKey = "updatesInstallWhenIdle";

// The update framework this program has: none.
class UnavailableFramework final : public UpdateFramework {
public:
    std::expected<void, Error> start(Delegate&) override {
        return std::unexpected(Error{errorDomain, 1, "no update framework is available on this system"});
    }
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    std::optional<Clock::Date> lastUpdateCheckDate() const override { return std::nullopt; }
    void checkForUpdatesInBackground() override {}
    std::shared_ptr<void> observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        observer(false);
        return nullptr;
    }
};

std::string versionText(const std::optional<std::string>& version) { return version.value_or("?"); }

}  // namespace

std::unique_ptr<UpdateFramework> UpdateFramework::unavailable() { return std::make_unique<UnavailableFramework>(); }

AppUpdater::Activity AppUpdater::programActivity(PointerActivitySource& input,
                                                 std::function<std::shared_ptr<RoviroContextGuard>()> guard,
                                                 const RecorderActivity& recorder) {
    Activity activity;
    activity.inputIdleSeconds = [&input] { return input.idleSeconds().value_or(0); };
    activity.speechActive = [guard](double now) {
        const auto current = guard();
        return current && current->speechObservation(now).active.value_or(false);
    };
    activity.secondsSinceSpeech = [guard]() -> std::optional<double> {
        const auto current = guard();
        return current ? current->secondsSinceSpeech() : std::nullopt;
    };
    activity.inMeeting = [guard] {
        const auto current = guard();
        return current && current->isInMeeting();
    };
    activity.recording = [&recorder](double now) { return recorder.isActive(now); };
    return activity;
}

AppUpdater& AppUpdater::shared() {
    static AppUpdater* updater = [] {
        Activity activity = programActivity(
            PointerActivitySource::shared(),
            [] { return sessionContextGuard ? sessionContextGuard() : nullptr; }, RecorderActivity::shared());
        return new AppUpdater(UpdateFramework::unavailable(), std::move(activity), UserDefaults::standard(),
                              CPULedgerPublications::shared());
    }();
    return *updater;
}

AppUpdater::AppUpdater(std::unique_ptr<UpdateFramework> framework, Activity activity, UserDefaults& defaults,
                       PublicationCounters& counters, const Clock& clock)
    : isEnabled(false, "AppUpdater.isEnabled", counters),
      canCheck(false, "AppUpdater.canCheck", counters),
      readyVersion(std::nullopt, "AppUpdater.readyVersion", counters),
      lastChecked(std::nullopt, "AppUpdater.lastChecked", counters),
      lastError(std::nullopt, "AppUpdater.lastError", counters),
      checkStatus(std::nullopt, "AppUpdater.checkStatus", counters),
      installsWhenIdle(true, "AppUpdater.installsWhenIdle", counters),
      checksAutomatically(true, "AppUpdater.checksAutomatically", counters),
      framework_(std::move(framework)),
      activity_(std::move(activity)),
      defaults_(defaults),
      clock_(clock) {
    installsWhenIdle.initialize(defaults_.boolean(installsWhenIdleKey).value_or(true));
    installsWhenIdle.setEffect([this](const bool&) { (void)defaults_.set(installsWhenIdleKey, *installsWhenIdle); });
    checksAutomatically.setEffect([this](const bool&) {
        if (started_ && framework_->automaticallyChecksForUpdates() != *checksAutomatically) {
            framework_->setAutomaticallyChecksForUpdates(*checksAutomatically);
        }
    });
}

AppUpdater::~AppUpdater() { *alive_ = false; }

std::string AppUpdater::currentVersion() {
    return versionText(Bundle::infoValue("CFBundleShortVersionString")) + " (" +
           versionText(Bundle::infoValue("CFBundleVersion")) + ")";
}

void AppUpdater::start() {
    if (started_) return;
    if (auto started = framework_->start(*this); !started) {
        lastError.set(started.error().description);
        Log::line("Updater didn't start: " + started.error().description);
        return;
    }
    started_ = true;
    isEnabled.set(true);
    checksAutomatically.set(framework_->automaticallyChecksForUpdates());
    lastChecked.set(framework_->lastUpdateCheckDate());
    canCheckObservation_ = framework_->observeCanCheckForUpdates([alive = std::weak_ptr<bool>(alive_), this](bool value) {
        if (auto living = alive.lock(); living && *living) canCheck.set(value);
    });
}

void AppUpdater::checkInBackground() {
    if (!started_ || readyVersion->has_value()) return;
    checkStatus.set(std::string("Checking…"));
    framework_->checkForUpdatesInBackground();
}

void AppUpdater::restartToUpdate() {
    if (!installNow_) return;
    Log::line("Restarting to update to " + versionText(*readyVersion));
    installNow_();
}

void AppUpdater::updateReady(const UpdateFramework::Update& update, std::function<void()> install) {
    readyVersion.set(update.displayVersion + " (" + update.buildVersion + ")");
    installNow_ = std::move(install);
    checkStatus.set("Ready: " + versionText(*readyVersion));
    Log::line("Update " + versionText(*readyVersion) + " is ready");
    // The speech quiet time never starts before the update became ready.
    lastSpeech_ = clock_.uptime();
    idleTimer_.reset();
    idleTimer_ = std::make_unique<Timer>(MainActor::executor(), idleCheckSeconds, idleCheckSeconds,
                                         [alive = std::weak_ptr<bool>(alive_), this] {
                                             if (auto living = alive.lock(); living && *living) installIfIdle();
                                         });
}

void AppUpdater::installIfIdle() {
    const double now = clock_.uptime();
    if (activity_.speechActive && activity_.speechActive(now)) lastSpeech_ = now;
    if (!*installsWhenIdle || !installNow_) return;
    const double inputIdle = activity_.inputIdleSeconds ? activity_.inputIdleSeconds() : 0;
    if (inputIdle < idleInstallSeconds) return;
    double quiet = now - lastSpeech_;
    if (activity_.secondsSinceSpeech) {
        if (const auto since = activity_.secondsSinceSpeech(); since && *since < quiet) quiet = *since;
    }
    if (quiet < idleInstallSeconds) return;
    if (activity_.inMeeting && activity_.inMeeting()) return;
    if (activity_.recording && activity_.recording(now)) return;
    Log::line(fmt::sprintf("Idle %.0f min: installing the update", inputIdle / 60));
    restartToUpdate();
}

void AppUpdater::clearReadyUpdate() {
    if (!readyVersion->has_value()) return;
    checkStatus.set(std::nullopt);
    Log::line("Update " + **readyVersion + " is no longer installable");
    readyVersion.set(std::nullopt);
    installNow_ = nullptr;
    idleTimer_.reset();
}

// --- the framework's callbacks ---------------------------------------------------------------

void AppUpdater::didFindValidUpdate(const UpdateFramework::Update& update) {
    checkStatus.set("Downloading " + update.displayVersion + " (" + update.buildVersion + ")…");
}

void AppUpdater::didNotFindUpdate() { checkStatus.set(std::string("Up to date")); }

void AppUpdater::didFinishUpdateCycle(const std::optional<UpdateFramework::Error>& error) {
    lastChecked.set(framework_->lastUpdateCheckDate());
    if (!error || (error->domain == UpdateFramework::errorDomain && error->code == UpdateFramework::noUpdateErrorCode)) {
        lastError.set(std::nullopt);
        return;
    }
    lastError.set(error->description);
    checkStatus.set(std::nullopt);
    clearReadyUpdate();
}

bool AppUpdater::willInstallUpdateOnQuit(const UpdateFramework::Update& update, std::function<void()> install) {
    updateReady(update, std::move(install));
    return true;
}

}  // namespace burlix
