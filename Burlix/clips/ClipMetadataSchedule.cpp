// Scheduling of the metadata sync: requests made durable through the clip journal or coalesced
// per clip in memory, drained on one queue, each clip synced under its tag lock, and the safety
// stop that switches sync off with its reason.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipJournal.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

namespace burlix::ClipMetadataSync {
namespace fs = std::filesystem;
namespace {

struct Entry {
    fs::path url;
    std::set<std::string> reasons;
};

// A leaf lock: nothing is called while it is held.
struct Pending {
    std::mutex lock;
    std::map<std::string, Entry> entries;
    bool drainScheduled = false;
};

Pending& pending() {
    static Pending* shared = new Pending;
    return *shared;
}

std::string joined(const std::set<std::string>& reasons) {
    std::string text;
    for (const std::string& reason : reasons) text += (text.empty() ? "" : "+") + reason;
    return text;
}

// The sidecar as a JSON object, or none.
std::optional<json::Value> sidecarObject(const fs::path& clip) {
    return CaptureLayout::readSidecar(clip);
}

// Appends the record, keeping the first ever and the newest.
void appendRecord(json::Value& sidecar, const json::Value& record) {
    json::Value records = json::Value::array();
    if (auto found = sidecar.find(rewritesKey); found != sidecar.end() && found->is_array() &&
                                                std::ranges::all_of(*found, [](const json::Value& r) { return r.is_object(); })) {
        records = *found;
    }
    records.push_back(record);
    if (records.size() > maximumRewriteRecords) {
        json::Value kept = json::Value::array();
        kept.push_back(records.front());
        for (std::size_t i = records.size() - (maximumRewriteRecords - 1); i < records.size(); ++i) kept.push_back(records[i]);
        records = std::move(kept);
    }
    sidecar[rewritesKey] = std::move(records);
}

using Attempt = std::expected<Synced, Error>;

// One clip at its current place, under its tag lock.
Attempt syncAt(const fs::path& current, std::string_view reason, std::vector<std::string>& stops) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(current, error))) return Synced{Outcome::skipped("missing"), nullptr};
    if (CaptureBackup::isProtected(current)) return Synced{Outcome::skipped("permanent-backup"), nullptr};
    auto sidecar = sidecarObject(current);
    if (!sidecar) return Synced{Outcome::skipped("no-sidecar"), nullptr};
    // A rewrite cut short in this folder (the program was killed) may have left its hidden copy.
    removeLeftoverCopies(current.parent_path());
    const std::optional<PrimaryLabels> primary = primaryLabels(current, &*sidecar);
    auto rewritten = rewrite(current, *sidecar, primary, reason, [&](const std::string& text) { stops.push_back(text); });
    if (!rewritten) return rewritten;
    if (rewritten->record) {
        const bool stored = SidecarStore::update(CaptureLayout::metadataURL(current), false,
                                                 [&](json::Value& object) { appendRecord(object, *rewritten->record); });
        if (!stored) {
            stops.emplace_back("rewrite-record-write-failed");
            return Synced{Outcome::failed("rewrite-record-write-failed"), rewritten->record};
        }
    }
    return *rewritten;
}

}  // namespace

SerialQueue& queue() {
    static SerialQueue* shared = queueTarget
                                     ? new SerialQueue(std::string(Bundle::identifier) + ".clip-metadata-sync", queueTarget)
                                     : new SerialQueue(std::string(Bundle::identifier) + ".clip-metadata-sync");
    return *shared;
}

void enqueue(const fs::path& clip, std::string_view reason, double delay) {
    const std::string key = clip.lexically_normal().string();
    bool start = false;
    {
        Pending& state = pending();
        std::lock_guard guard(state.lock);
        auto [entry, added] = state.entries.try_emplace(key, Entry{clip, {}});
        entry->second.reasons.insert(std::string(reason));
        start = !state.drainScheduled;
        state.drainScheduled = true;
    }
    if (start) queue().asyncAfter(delay, [] { drain(); });
}

bool drain() {
    std::vector<Entry> batch;
    {
        Pending& state = pending();
        std::lock_guard guard(state.lock);
        for (auto& [key, entry] : state.entries) batch.push_back(std::move(entry));
        state.entries.clear();
        state.drainScheduled = false;
    }
    std::ranges::stable_sort(batch, {}, [](const Entry& entry) { return entry.url.string(); });
    bool result = true;
    for (const Entry& entry : batch) {
        if (!isEnabled()) continue;
        const std::string reason = joined(entry.reasons);
        const Synced synced = syncDetailed(entry.url, reason);
        if (synced.outcome.kind == Outcome::Kind::failed) result = false;
        if (synced.outcome == Outcome::skipped("recovery-capacity")) {
            enqueue(entry.url, reason, 60);
            result = false;
        }
    }
    return result;
}

Synced syncDetailed(const fs::path& clip, std::string_view reason) {
    if (CaptureBackup::isProtected(clip)) return {Outcome::skipped("permanent-backup"), nullptr};
    std::vector<std::string> stops;
    const Synced synced = [&]() -> Synced {
        if (!CaptureLayout::isFLAC(clip)) return {Outcome::skipped("not a FLAC"), nullptr};
        auto attempt = [&]() -> Attempt {
            auto locked = ClipFileLock::withCurrent(clip, [&](const fs::path& current) {
                return syncAt(current, reason, stops);
            });
            if (!locked) return std::unexpected(SyncError::readFailed());
            return std::move(*locked);
        };
        const Attempt done = ClipMetadataRecovery::withCapacityRetry(attempt, [](const Error& error) {
            auto* recovery = std::get_if<ClipMetadataRecovery::RecoveryError>(&error);
            return recovery != nullptr && *recovery == ClipMetadataRecovery::RecoveryError::capacity;
        });
        if (done) return *done;
        if (auto* recovery = std::get_if<ClipMetadataRecovery::RecoveryError>(&done.error())) {
            if (*recovery == ClipMetadataRecovery::RecoveryError::capacity) {
                return {Outcome::skipped("recovery-capacity"), nullptr};
            }
            safetyStop("recovery-unavailable", clip);
            return {Outcome::failed("recovery-unavailable"), nullptr};
        }
        if (auto* sync = std::get_if<SyncError>(&done.error()); sync && sync->kind == SyncError::Kind::attributesNotCopied) {
            safetyStop("attributes-not-copied", clip);
            return {Outcome::failed("attributes-not-copied"), nullptr};
        }
        const std::string failure(code(done.error()));
        Log::line("Metadata sync failed for clip " + clipID(clip) + ": " + failure);
        return {Outcome::failed(failure), nullptr};
    }();
    if (synced.record && clip.parent_path().filename() != "Siblings") {
        for (const fs::path& sibling : MicSiblings::siblings(clip)) schedule(sibling, "primary", true);
    }
    for (const std::string& stop : stops) safetyStop(stop, clip);
    return synced;
}

void safetyStop(std::string_view reason, const std::optional<fs::path>& clip) {
    std::string message(reason);
    if (clip) message += " clip=" + clipID(*clip);
    Log::line("metadata-sync-stopped " + message);
    (void)UserDefaults::standard().set(enabledKey, UserDefaults::Value(false));
    (void)UserDefaults::standard().set(stoppedKey, UserDefaults::Value(message));
    Pending& state = pending();
    std::lock_guard guard(state.lock);
    state.entries.clear();
    state.drainScheduled = false;
}

void emptyQueue() {
    Pending& state = pending();
    std::lock_guard guard(state.lock);
    state.entries.clear();
    state.drainScheduled = false;
}

std::size_t queuedCount() {
    Pending& state = pending();
    std::lock_guard guard(state.lock);
    return state.entries.size();
}

void flushPersistence(std::function<void(bool)> done) {
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
    ClipTagHistory::afterDrains([finish] {
        queue().async([finish] {
            const bool first = drain();
            ClipTagHistory::afterDrains([finish, first] {
                queue().async([finish, first] {
                    const bool second = drain();
                    bool empty = false;
                    {
                        Pending& state = pending();
                        std::lock_guard guard(state.lock);
                        empty = state.entries.empty();
                    }
                    (*finish)(first && second && empty);
                });
            });
        });
    });
}

void install() {
    SidecarStore::scheduleClipSync = [](const fs::path& clip) { schedule(clip, "sidecar", true); };
    scheduler = [](const fs::path& clip, const std::string& reason, bool observeTags) {
        if (observeTags) {
            ClipTagHistory::schedule(clip, reason == "watch" ? ClipTagHistory::Source::finder : ClipTagHistory::Source::scan);
        }
        if (!isEnabled()) return;
        if (requestInJournal && requestInJournal(clip)) return;
        enqueue(clip, reason, 1.5);
    };
    ClipJournal::syncDetailed = [](const fs::path& clip, std::string_view reason) {
        const Outcome outcome = syncDetailed(clip, reason).outcome;
        switch (outcome.kind) {
            case Outcome::Kind::skipped: return ClipJournal::SyncOutcome{ClipJournal::SyncOutcome::Kind::skipped, outcome.text};
            case Outcome::Kind::failed: return ClipJournal::SyncOutcome{ClipJournal::SyncOutcome::Kind::failed, outcome.text};
            case Outcome::Kind::rewritten:
            case Outcome::Kind::unchanged: break;
        }
        return ClipJournal::SyncOutcome{ClipJournal::SyncOutcome::Kind::done, {}};
    };
}

}  // namespace burlix::ClipMetadataSync
