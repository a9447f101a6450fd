#include "Burlix/guards/QuickLookPlaybackGuard.h"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/audio/SystemOutputTap.h"
#include "Burlix/guards/PlaybackOutputs.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Bundle.h"
#include "Platform/Digest.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

// The desktop's file previewer: what plays a clip the user previews from the file manager.
constexpr std::string_view defaultPlayer = "sushi";
constexpr std::string_view quickLookReason = "quicklook";

const std::set<std::string, std::less<>> audioExtensions{"flac", "wav", "m4a", "mp3", "aif", "aiff", "caf", "aac"};

std::string outputDisplayName(const PlaybackOutputs::Device& device) {
    return CaptureNameAdmission::displayName(device.name) ? device.name : std::string("Output");
}

template <class T>
std::string joined(const std::vector<T>& values, std::string_view separator) {
    std::string text;
    for (const auto& value : values) {
        if (!text.empty()) text += separator;
        text += fmt::format("{}", value);
    }
    return text;
}

}  // namespace

QuickLookPlaybackGuard& QuickLookPlaybackGuard::shared() {
    static QuickLookPlaybackGuard* guard = new QuickLookPlaybackGuard();
    return *guard;
}

QuickLookPlaybackGuard::QuickLookPlaybackGuard() : QuickLookPlaybackGuard(Environment{}) {}

QuickLookPlaybackGuard::QuickLookPlaybackGuard(Environment environment)
    : outputs_(environment.outputs ? *environment.outputs : audio::OutputHardware::system()),
      listeners_(environment.listeners ? *environment.listeners : audio::AudioHardware::system()),
      tapHardware_(std::move(environment.tapHardware)),
      defaults_(environment.defaults ? *environment.defaults : UserDefaults::standard()),
      echo_(environment.echo ? *environment.echo : SystemOutputEcho::shared()),
      clock_(environment.clock ? *environment.clock : Clock::system()),
      ownPID_(environment.ownPID > 0 ? environment.ownPID : ::getpid()),
      log_(std::string(Bundle::identifier), "QuickLookGuard"),
      queue_(std::string(Bundle::identifier) + ".quicklook-guard") {}

QuickLookPlaybackGuard::~QuickLookPlaybackGuard() {
    alive_.reset();
    queue_.sync([this] {
        stopSafetyPoll();
        if (tap_) tap_->stop();
        tap_.reset();
        if (subscription_) (void)listeners_.removeListener(*subscription_);
        subscription_.reset();
    });
}

void QuickLookPlaybackGuard::start() {
    queue_.async([this] {
        if (started_) return;
        started_ = true;
        // The server tells of a change also when it answers again after a restart, which ended
        // the tap's stream: the tap looks whether it still runs and, where not, opens anew.
        auto listener = listeners_.addListener(audio::systemObject, audio::WatchedProperty::outputs, queue_.executor(),
                                               [this] {
                                                   if (tap_) tap_->resume();
                                                   refresh("system");
                                               });
        if (listener) subscription_ = *listener;
        refresh("start");
    });
}

void QuickLookPlaybackGuard::settingsChanged() {
    queue_.async([this] { refresh("settings"); });
}

void QuickLookPlaybackGuard::abortIfOnQueue(const char* operation) const {
    if (!queue_.isCurrent()) return;
    std::fprintf(stderr, "QuickLookPlaybackGuard.%s called on the guard's own queue; it would wait for itself\n",
                 operation);
    std::abort();
}

QuickLookPlaybackGuard::Status QuickLookPlaybackGuard::hold(const std::string& source,
                                                            const std::optional<std::string>& lease, double seconds,
                                                            bool anyOutput) {
    if (!leaseSources().contains(source) || (lease && !isLeaseID(*lease))) return status();
    abortIfOnQueue("hold");
    const double duration = std::isfinite(seconds) ? std::clamp(seconds, 0.0, maximumLeaseSeconds) : 0.0;
    queue_.sync([&] {
        const double now = clock_.uptime();
        const LeaseKey key{source, lease};
        if (duration > 0) {
            if (leases_.contains(key) || leases_.size() < maximumLeases) leases_[key] = Lease{now + duration, anyOutput};
        } else {
            leases_.erase(key);
        }
        refresh("lease " + source);
    });
    return status();
}

QuickLookPlaybackGuard::Status QuickLookPlaybackGuard::refreshedStatus() {
    abortIfOnQueue("refreshedStatus");
    queue_.sync([this] { refresh("requested"); });
    return status();
}

QuickLookPlaybackGuard::Status QuickLookPlaybackGuard::status() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

bool QuickLookPlaybackGuard::isEnabled(const UserDefaults& defaults) {
    return defaults.boolean("ignoreQuickLookPlayback").value_or(true);
}

bool QuickLookPlaybackGuard::isEnabled() const { return isEnabled(defaults_); }

const std::set<std::string, std::less<>>& QuickLookPlaybackGuard::leaseSources() {
    static const std::set<std::string, std::less<>> sources{"roviro-playback", "roviro-recording", "quennivar", "test"};
    return sources;
}

bool QuickLookPlaybackGuard::isLeaseID(std::string_view text) {
    return text.size() == 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void QuickLookPlaybackGuard::setOnMutingChanged(std::function<void(bool)> callback) {
    std::lock_guard lock(stateMutex_);
    onMutingChanged_ = std::move(callback);
}

std::set<std::string, std::less<>> QuickLookPlaybackGuard::watchedPlayers(const UserDefaults& defaults) {
    if (auto list = defaults.array("quickLookGuardProcesses")) {
        std::set<std::string, std::less<>> players;
        bool allStrings = true;
        for (const auto& entry : *list) {
            if (const std::string* name = entry.string()) {
                players.insert(*name);
            } else {
                allStrings = false;
            }
        }
        if (allStrings) return players;
    }
    return {std::string(defaultPlayer)};
}

std::string QuickLookPlaybackGuard::displayName(const std::filesystem::path& path) {
    const auto digest = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(path.native().data()), path.native().size()));
    std::string name = "clip-" + Digest::hex(std::span(digest.data(), 6));
    const std::string extension = path.extension().string();
    if (extension.size() > 1) name += extension;
    return name;
}

std::vector<std::pair<int, std::string>> QuickLookPlaybackGuard::openPaths(pid_t pid) {
    std::vector<std::pair<int, std::string>> paths;
    std::error_code error;
    const std::filesystem::path folder = fmt::format("/proc/{}/fd", pid);
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string number = entry->path().filename().string();
        char* rest = nullptr;
        const long descriptor = std::strtol(number.c_str(), &rest, 10);
        if (number.empty() || *rest != '\0' || descriptor < 0) continue;
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry->path(), linkError);
        // Only files of the file system: sockets, pipes and anonymous inodes have no path.
        if (linkError || !target.is_absolute()) continue;
        paths.emplace_back(int(descriptor), target.string());
    }
    return paths;
}

std::optional<std::string> QuickLookPlaybackGuard::openAudioFile(pid_t pid) {
    std::optional<std::pair<int, std::string>> best;
    for (auto& [descriptor, path] : openPaths(pid)) {
        std::string extension = std::filesystem::path(path).extension().string();
        if (extension.size() < 2) continue;
        extension = text::lowercased(extension.substr(1));
        if (!audioExtensions.contains(extension)) continue;
        if (!best || descriptor > best->first) best = std::pair(descriptor, path);
    }
    if (!best) return std::nullopt;
    return best->second;
}

bool QuickLookPlaybackGuard::isPolling() {
    abortIfOnQueue("isPolling");
    return queue_.sync([this] { return safetyTimer_ != nullptr; });
}

void QuickLookPlaybackGuard::refresh(const std::string& reason) {
    CPULedger::shared().measure(CPULedger::contextFeeds, [&] {
        const bool enabled = isEnabled();
        const auto players = watchedPlayers(defaults_);
        const auto devices = PlaybackOutputs::devices(outputs_);
        const auto choices = PlaybackOutputs::choices(defaults_);
        const auto guarded = [&](const PlaybackOutputs::Device& device) { return PlaybackOutputs::isGuarded(device, choices); };
        const auto defaultDevices = [&] {
            std::vector<const PlaybackOutputs::Device*> found;
            for (const auto& device : devices) {
                if (device.isDefault) found.push_back(&device);
            }
            return found;
        };
        const auto devicesWithIDs = [&](const std::vector<std::uint32_t>& ids) {
            std::vector<const PlaybackOutputs::Device*> found;
            for (const auto& device : devices) {
                if (std::find(ids.begin(), ids.end(), device.objectID) != ids.end()) found.push_back(&device);
            }
            return found;
        };

        // Who plays where.
        std::vector<std::int32_t> playingPIDs;
        std::vector<std::uint32_t> playingDeviceIDs;
        std::set<std::int32_t> seen;
        bool guardedRunning = false;
        bool unguardedRunning = false;
        double latency = 0;
        const auto processes = outputs_.playingProcesses().value_or(std::vector<audio::PlayingProcess>{});
        for (const audio::PlayingProcess& process : processes) {
            if (process.pid < 1 || process.pid == ownPID_) continue;
            seen.insert(process.pid);
            watched_.insert(process.pid);
            if (!process.runsOutput) continue;
            const auto candidates = process.devices.empty() ? defaultDevices() : devicesWithIDs(process.devices);
            bool anyGuarded = false;
            for (const auto* candidate : candidates) {
                if (guarded(*candidate)) {
                    anyGuarded = true;
                    latency = std::max(latency, candidate->outputLatencySeconds);
                } else {
                    unguardedRunning = true;
                }
            }
            if (anyGuarded || candidates.empty()) guardedRunning = true;
            if (players.contains(process.applicationName) || players.contains(process.binary)) {
                playingPIDs.push_back(process.pid);
                playingDeviceIDs.insert(playingDeviceIDs.end(), process.devices.begin(), process.devices.end());
            }
        }
        std::erase_if(watched_, [&](std::int32_t pid) { return !seen.contains(pid); });
        log_.debug(fmt::sprintf("refresh %s watched=%ld playing=%ld", reason, long(watched_.size()),
                                long(playingPIDs.size())));

        // The tap that gives the echo guard its reference.
        if (enabled && !tap_) {
            std::weak_ptr<int> alive = alive_;
            tap_ = std::make_unique<SystemOutputTap>(
                [&echo = echo_](std::vector<float> samples, double rate, double end, double dbfs) {
                    echo.consume(std::move(samples), rate, end, dbfs);
                },
                // The queue's executor drops work once the guard (and its queue) is gone.
                [this, alive, queue = queue_.executor()](audio::OSStatus status) {
                    queue->post([this, alive, status] {
                        if (alive.lock()) handleTapFailure(status);
                    });
                },
                tapHardware_, clock_);
            tap_->start();
        } else if (!enabled && tap_) {
            tap_->stop();
            tap_.reset();
        }
        // The echo guard keeps the reference only while guarded output plays; meanwhile the tap
        // need not wake a hundred times a second.
        if (tap_) tap_->setOutputPlaying(guardedRunning);
        const double now = clock_.uptime();
        echo_.updatePlayback(enabled && guardedRunning, enabled && !unguardedRunning && tap_ && tap_->isAvailable(),
                             latency, now);

        // The output in question.
        const auto playingList = playingDeviceIDs.empty() ? defaultDevices() : devicesWithIDs(playingDeviceIDs);
        const PlaybackOutputs::Device* playingOutput = nullptr;
        for (const auto* device : playingList) {
            if (guarded(*device)) {
                playingOutput = device;
                break;
            }
        }
        if (!playingOutput && !playingList.empty()) playingOutput = playingList.front();
        const bool outputGuarded =
            playingList.empty() || std::any_of(playingList.begin(), playingList.end(), [&](const auto* d) { return guarded(*d); });

        std::erase_if(leases_, [now](const auto& entry) { return !(entry.second.expires > now); });
        const auto defaults = defaultDevices();
        const bool defaultGuarded = defaults.empty() || guarded(*defaults.front());

        // Why to mute.
        std::vector<std::string> mutedFor;
        if (enabled && outputGuarded && !playingPIDs.empty() && !echo_.referenceUsable()) {
            mutedFor.emplace_back(quickLookReason);
            if (!fallbackLogged_) {
                fallbackLogged_ = true;
                log_.notice("System output reference unavailable; using Quick Look running-output fallback");
            }
        }
        std::set<std::string> applying;
        std::map<std::string, std::int64_t> counts;
        for (const auto& [key, lease] : leases_) {
            if (lease.anyOutput || (defaultGuarded && enabled)) applying.insert(key.source);
            ++counts[key.source];
        }
        mutedFor.insert(mutedFor.end(), applying.begin(), applying.end());

        const bool wasMuting = status().muting;
        const bool muting = !mutedFor.empty();
        std::optional<std::string> clip;
        if (muting && !wasMuting) {
            for (std::int32_t pid : playingPIDs) {
                if (auto path = openAudioFile(pid)) {
                    clip = displayName(*path);
                    break;
                }
            }
        }
        std::optional<std::string> outputName;
        if (!playingPIDs.empty()) {
            if (playingOutput) outputName = outputDisplayName(*playingOutput);
        } else if (!defaults.empty()) {
            outputName = outputDisplayName(*defaults.front());
        }
        std::function<void(bool)> onMutingChanged;
        {
            std::lock_guard lock(stateMutex_);
            state_.playingPIDs = playingPIDs;
            state_.output = outputName;
            state_.outputChosen = playingPIDs.empty() ? defaultGuarded : outputGuarded;
            state_.leases = counts;
            state_.mutedFor = mutedFor;
            if (muting && !wasMuting) {
                state_.muting = true;
                ++state_.mutedCount;
                state_.clip = clip;
                state_.lastStartedISO = text::iso8601(clock_.now());
            } else if (!muting && wasMuting) {
                state_.muting = false;
            }
            onMutingChanged = onMutingChanged_;
        }

        if (enabled || !leases_.empty()) {
            startSafetyPoll();
        } else {
            stopSafetyPoll();
        }

        if (muting == wasMuting) return;
        if (muting) {
            PlaybackGuard::beginExternal(clock_);
            log_.notice(fmt::sprintf("Muting for %s pid=%s output=%s clip=%s", joined(mutedFor, "+"),
                                     joined(playingPIDs, ","), outputName.value_or("?"), clip.value_or("-")));
        } else {
            {
                std::lock_guard lock(PlaybackGuard::lock());
                PlaybackGuard::stateLocked().endExternal(clock_.uptime());
            }
            log_.notice("Playback ended; listening again");
        }
        if (onMutingChanged) {
            MainActor::async([onMutingChanged, muting] { onMutingChanged(muting); });
        }
    });
}

void QuickLookPlaybackGuard::handleTapFailure(audio::OSStatus status) {
    if (fallbackLogged_) return;
    fallbackLogged_ = true;
    log_.error(fmt::sprintf("System output tap unavailable (status=%d)", status));
}

void QuickLookPlaybackGuard::startSafetyPoll() {
    if (safetyTimer_) return;
    std::weak_ptr<int> alive = alive_;
    safetyTimer_ = std::make_unique<Timer>(queue_, safetyPollSeconds, safetyPollSeconds, [this, alive] {
        if (alive.lock()) refresh("poll");
    });
}

void QuickLookPlaybackGuard::stopSafetyPoll() {
    if (safetyTimer_) safetyTimer_->cancel();
    safetyTimer_.reset();
}

}  // namespace burlix
