#include "Burlix/clips/ClipMetadataWatcher.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFolderMigration.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/FolderWatch.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "BurlixCore/clips/CaptureLayout.h"

namespace burlix {

namespace fs = std::filesystem;

namespace {

constexpr double applyLatencySeconds = 2;

void logUnavailable() { Log::line("clip watcher unavailable", {{"count", 1}}); }

// Stores the batch's id only once every journal intent (the batch's own requests included) is
// durable; otherwise the next batch tries again, and the events replay after a restart.
bool checkpointAndStore(std::uint64_t eventID) {
    return ClipMetadataWatcher::storeEventID(eventID, [] { return PersistenceJournal::shared().checkpointSynchronously(); });
}

}  // namespace

ClipMetadataWatcher& ClipMetadataWatcher::shared() {
    // Never destroyed: the watch's thread, the settings and exit handlers may still reach it while
    // the process's statics are being destroyed. The quit stops the watch and flushes its cursor.
    static ClipMetadataWatcher* const watcher = new ClipMetadataWatcher(1, checkpointAndStore, makeWatch);
    return *watcher;
}

ClipMetadataWatcher::ClipMetadataWatcher(double timeoutSeconds, CursorWriter cursorWriter, Factory factory,
                                         double cursorInterval)
    : timeoutSeconds_(timeoutSeconds),
      cursorWriter_(std::move(cursorWriter)),
      factory_(std::move(factory)),
      cursorInterval_(cursorInterval),
      generation_(Uuid::random()),
      control_(std::make_unique<SerialQueue>(std::string(Bundle::identifier) + ".clip-metadata-watch-control")),
      creation_(std::make_unique<SerialQueue>(std::string(Bundle::identifier) + ".clip-metadata-watch-start")) {}

ClipMetadataWatcher::~ClipMetadataWatcher() {
    // A creation under way finishes first; its late watch is then stopped below or by it.
    creation_.reset();
    control_.reset();
    std::shared_ptr<Watch> running;
    {
        std::lock_guard guard(lock_);
        *alive_ = false;
        wanted_ = false;
        running = std::move(active_);
    }
    if (running && running->stop) running->stop();
}

bool ClipMetadataWatcher::observesExternalTags(UserDefaults& defaults) {
    return defaults.boolean("observeExternalClipTags").value_or(true);
}

fs::path ClipMetadataWatcher::clipsRoot() { return TestRun::home() / "Documents" / "Roviro Clips"; }

bool ClipMetadataWatcher::storeEventID(std::uint64_t eventID, const std::function<std::int64_t()>& checkpoint) {
    if (checkpoint() != 0) return false;
    return UserDefaults::standard().set(eventIDKey, static_cast<std::int64_t>(eventID)).has_value();
}

void ClipMetadataWatcher::apply() {
    const bool syncOn = ClipMetadataSync::isEnabled();
    const bool observe = observesExternalTags(UserDefaults::standard());
    if (!syncOn) ClipMetadataSync::emptyQueue();
    if (!syncOn && !observe) {
        stop();
        return;
    }
    start(clipsRoot(), true, applyLatencySeconds, observe);
}

void ClipMetadataWatcher::start(const fs::path& root, bool persistEventID, double latency, std::optional<bool> observeTags) {
    std::optional<Uuid> token;
    {
        std::lock_guard guard(lock_);
        wanted_ = true;
        tagObservation_ = observeTags.value_or(observesExternalTags(UserDefaults::standard()));
        if (active_) return;
        if (!pending_) {
            generation_ = Uuid::random();
            pending_ = generation_;
            unavailable_ = false;
            token = generation_;
        } else if (*pending_ != generation_) {
            // A start of a stopped or timed-out generation is still under way.
            unavailable_ = true;
        }
    }
    if (!token) return;
    control_->asyncAfter(timeoutSeconds_, [this, token = *token] { checkTimeout(token); });
    // The creation runs apart from the timeout, so a slow factory cannot hold the timeout up.
    creation_->async([this, token = *token, root, persistEventID, latency] { create(token, root, persistEventID, latency); });
}

void ClipMetadataWatcher::checkTimeout(const Uuid& token) {
    bool timedOut = false;
    {
        std::lock_guard guard(lock_);
        if (pending_ == token && generation_ == token && wanted_) {
            generation_ = Uuid::random();
            unavailable_ = true;
            timedOut = true;
        }
    }
    if (timedOut) logUnavailable();
}

void ClipMetadataWatcher::create(const Uuid& token, const fs::path& root, bool persistEventID, double latency) {
    std::weak_ptr<bool> alive = alive_;
    EventFunction event = [this, alive, token, persistEventID](const std::vector<std::string>& paths,
                                                                const std::vector<std::uint32_t>& flags,
                                                                const std::vector<std::uint64_t>& ids) {
        if (const auto present = alive.lock(); !present || !*present) return;
        bool observe = false;
        {
            std::lock_guard guard(lock_);
            if (generation_ != token || !wanted_ || !(pending_ == token || active_)) return;
            callbacks_->enter();
            observe = tagObservation_;
        }
        handle(paths, flags, ids, persistEventID, observe);
        callbacks_->leave();
    };
    std::shared_ptr<Watch> made = factory_(root, persistEventID, latency, std::move(event));
    bool accepted = false;
    std::shared_ptr<Watch> replaced;
    {
        std::lock_guard guard(lock_);
        pending_.reset();
        if (generation_ == token && wanted_) {
            replaced = std::move(active_);
            active_ = made;
            unavailable_ = made == nullptr;
            accepted = made != nullptr;
        }
    }
    if (replaced && replaced->stop) replaced->stop();
    if (accepted) return;
    if (made) {
        if (made->stop) made->stop();
    } else {
        logUnavailable();
    }
}

void ClipMetadataWatcher::stop() {
    std::shared_ptr<Watch> running;
    {
        std::lock_guard guard(lock_);
        wanted_ = false;
        generation_ = Uuid::random();
        unavailable_ = false;
        running = std::move(active_);
    }
    if (running && running->stop) control_->async([running] { running->stop(); });
}

json::Value ClipMetadataWatcher::status() const {
    std::lock_guard guard(lock_);
    return {{"running", active_ != nullptr},
            {"unavailable", unavailable_ ? 1 : 0},
            {"error", unavailable_ ? "clip watcher unavailable" : ""}};
}

void ClipMetadataWatcher::flushPersistence(std::shared_ptr<Executor> target, DispatchWork done) {
    callbacks_->notify(control_->executor(), [this, target = std::move(target), done = std::move(done)]() mutable {
        storePendingCursor();
        target->post(std::move(done));
    });
}

void ClipMetadataWatcher::noteHandled(std::uint64_t eventID) {
    std::optional<double> wait;
    {
        std::lock_guard guard(cursorLock_);
        pendingEventID_ = std::max(pendingEventID_.value_or(0), eventID);
        const double now = Clock::system().uptime();
        if (lastCursorStore_ && now - *lastCursorStore_ < cursorInterval_) {
            if (cursorStoreScheduled_) return;
            cursorStoreScheduled_ = true;
            wait = *lastCursorStore_ + cursorInterval_ - now;
        }
    }
    if (!wait) {
        storePendingCursor();
        return;
    }
    control_->asyncAfter(*wait, [this] {
        {
            std::lock_guard guard(cursorLock_);
            cursorStoreScheduled_ = false;
        }
        storePendingCursor();
    });
}

void ClipMetadataWatcher::storePendingCursor() {
    std::lock_guard writing(cursorWriteLock_);
    std::optional<std::uint64_t> eventID;
    {
        std::lock_guard guard(cursorLock_);
        eventID = std::exchange(pendingEventID_, std::nullopt);
        if (eventID) lastCursorStore_ = Clock::system().uptime();
    }
    if (!eventID || cursorWriter_(*eventID)) return;
    std::lock_guard guard(cursorLock_);
    pendingEventID_ = std::max(pendingEventID_.value_or(0), *eventID);
}

std::optional<fs::path> ClipMetadataWatcher::clip(const std::string& eventPath) {
    const fs::path url(eventPath);
    if (CaptureBackup::isProtected(url)) return std::nullopt;
    const std::string name = url.filename().string();
    if (name.starts_with('.')) return std::nullopt;
    if (!CaptureLayout::isFLAC(url)) return CaptureLayout::clipURL(url);
    for (const fs::path& component : url) {
        if (component.string().starts_with('.') && component != "." && component != "..") return std::nullopt;
    }
    return url;
}

void ClipMetadataWatcher::handle(const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags,
                                 const std::vector<std::uint64_t>& ids, bool persistEventID, bool observeTags) {
    // One saved clip brings several events within a batch (the clip's file appears, its sidecar is
    // replaced by each writer, its comment is set): each clip is handed on once, in the order it
    // first appears, with a tag observation when any of its events was the clip's own file.
    // Both steps look at the clip as it is now, so once is what every repetition would do.
    struct Changed {
        fs::path clip;
        bool observe = false;
    };
    std::vector<Changed> changed;
    std::map<std::string, std::size_t> seen;
    const std::size_t count = std::min(paths.size(), flags.size());
    for (std::size_t index = 0; index < count; ++index) {
        if (flags[index] & historyDoneFlag) continue;
        auto found = clip(paths[index]);
        if (!found) continue;
        // A sidecar's change never asks for a tag observation: only the clip's own file carries tags.
        const bool observe = observeTags && CaptureLayout::isFLAC(fs::path(paths[index]));
        const auto [place, added] = seen.try_emplace(found->lexically_normal().native(), changed.size());
        if (added) {
            changed.push_back({std::move(*found), observe});
        } else {
            changed[place->second].observe = changed[place->second].observe || observe;
        }
    }
    for (const Changed& item : changed) {
        JournalClipReference::changed(item.clip);
        ClipMetadataSync::schedule(item.clip, "watch", item.observe);
    }
    if (persistEventID && !ids.empty()) noteHandled(*std::ranges::max_element(ids));
}

std::shared_ptr<ClipMetadataWatcher::Watch> ClipMetadataWatcher::makeWatch(const fs::path& root, bool persistEventID,
                                                                            double latency, EventFunction event) {
    if (root == clipsRoot()) ClipFolderMigration::shared().wait();
    std::error_code error;
    fs::create_directories(root, error);
    if (error) return nullptr;
    std::uint64_t since = FolderWatch::sinceNow;
    if (persistEventID) {
        if (const auto stored = UserDefaults::standard().integer(eventIDKey); stored && *stored >= 0) {
            since = static_cast<std::uint64_t>(*stored);
        }
    }
    auto started = FolderWatch::start({root, since, latency}, std::move(event));
    if (!started) return nullptr;
    std::shared_ptr<FolderWatch> watch = std::move(*started);
    return std::make_shared<Watch>(Watch{[watch] { watch->stop(); }});
}

}  // namespace burlix
