#include "Burlix/clips/ClipTagHistory.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/LogOnce.h"
#include "Platform/Text.h"

namespace burlix::ClipTagHistory {
namespace {

namespace fs = std::filesystem;

constexpr std::array<Source, 4> sources = {Source::burlix, Source::finder, Source::scan, Source::backfill};

std::string stamp() { return text::iso8601(now ? now() : Clock::system().now()); }

// The sidecar's "tagHistory" when it is an array, else a new empty one.
json::Value history(const json::Value& sidecar) {
    if (sidecar.is_object()) {
        auto found = sidecar.find("tagHistory");
        if (found != sidecar.end() && found->is_array()) return *found;
    }
    return json::Value::array();
}

// The "tags" of a history entry when it is an array of texts.
std::optional<std::vector<std::string>> entryTags(const json::Value& entry, std::string_view key = "tags") {
    if (!entry.is_object()) return std::nullopt;
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> tags;
    for (const json::Value& tag : *found) {
        if (!tag.is_string()) return std::nullopt;
        tags.push_back(tag.get<std::string>());
    }
    return tags;
}

// Changes the clip's sidecar through the store, never asking for the clip to be re-embedded.
bool updateSidecar(const fs::path& clip, const std::function<void(json::Value& sidecar)>& change) {
    return SidecarStore::update(CaptureLayout::metadataURL(clip), false, [&](json::Value& sidecar) {
        if (sidecar.is_object()) change(sidecar);
    });
}

// The tags of the sidecar's last history entry, read without the store's lock (a concurrent
// writer at worst makes the trigger report one time too many).
std::optional<std::vector<std::string>> lastTags(const fs::path& clip) {
    const auto sidecar = SidecarStore::current(CaptureLayout::metadataURL(clip));
    if (!sidecar) return std::nullopt;
    auto found = sidecar->find("tagHistory");
    if (found == sidecar->end() || !found->is_array() || found->empty()) return std::nullopt;
    if (!std::ranges::all_of(*found, [](const json::Value& entry) { return entry.is_object(); })) return std::nullopt;
    return entryTags(found->back());
}

// Whether an observation of the clip now would find its approved tags exactly where its history
// ends, and so would record and report nothing. False whenever that cannot be seen (no clip
// there, an unreadable attribute or sidecar): the observation then looks for itself.
bool historyEndsWithCurrentTags(const fs::path& clip) {
    auto tags = FinderTags::readChecked(clip);
    if (!tags) return false;
    std::vector<std::string> names;
    for (const FinderTags::Tag& tag : *tags) names.push_back(tag.name);
    return lastTags(clip) == ClipMetadataPrivacy::approved(names);
}

// Reads the clip's tags under its tag lock at its current location and appends them.
bool observeLocked(const fs::path& clip, Source source) {
    std::optional<ClipFileError> readFailure;
    auto observed = ClipFileLock::withCurrent(clip, [&](const fs::path& current) -> std::optional<bool> {
        auto tags = FinderTags::readChecked(current);
        if (!tags) {
            readFailure = tags.error();
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const FinderTags::Tag& tag : *tags) names.push_back(tag.name);
        return append(ClipMetadataPrivacy::approved(names), current, source);
    });
    if (observed && *observed) return **observed;
    // A damaged attribute has its own line from the tag reader, once per clip and launch; a clip
    // met again and again (every scan, every change nearby) is reported once as well.
    const bool gone = readFailure == ClipFileError::posix(ENOENT);
    if (readFailure && !gone) return false;
    std::string cause;
    if (gone) {
        cause = PosixError::fromErrno(ENOENT).describe();
    } else if (!observed && observed.error().kind == ClipFileLock::Error::Kind::lock) {
        cause = "tag lock: " + observed.error().posix.describe();
    } else {
        cause = "the clip's place did not settle";
    }
    logLineOnce("tag-history-read-failed", clip.native(),
                  {{"clip", ClipMetadataSync::clipID(clip)}, {"file", clip.native()}, {"cause", cause}});
    return false;
}

// --- the in-memory queue ----------------------------------------------------------------------------

struct Pending {
    fs::path clip;
    Source source = Source::scan;
};

struct PendingState {
    std::mutex pendingLock;
    std::map<std::string, Pending> pending;  // by standardised path
    std::deque<std::string> order;           // first queued first
    bool draining = false;
};

PendingState& state() {
    static PendingState* shared = new PendingState();
    return *shared;
}

void drain() {
    CPULedger::shared().measure(CPULedger::journal, [] {
        PendingState& pending = state();
        while (true) {
            Pending next;
            {
                std::lock_guard lock(pending.pendingLock);
                if (pending.order.empty()) {
                    pending.draining = false;
                    return;
                }
                const std::string key = pending.order.front();
                pending.order.pop_front();
                next = pending.pending.at(key);
                pending.pending.erase(key);
            }
            // A backup folder may be reached through a link that only the disk shows.
            if (CaptureBackup::isProtected(next.clip)) continue;
            if (!CaptureLayout::isFLAC(next.clip)) continue;
            observeLocked(next.clip, next.source);
        }
    });
}

}  // namespace

std::string_view rawValue(Source source) {
    switch (source) {
        case Source::burlix: return "burlix";
        case Source::finder: return "finder";
        case Source::scan: return "scan";
        case Source::backfill: return "backfill";
    }
    return "scan";
}

json::Value initial(const std::vector<std::string>& tags) {
    json::Value entry = json::Value::object();
    entry["at"] = stamp();
    entry["tags"] = ClipMetadataPrivacy::approved(tags);
    entry["source"] = rawValue(Source::scan);
    return json::Value::array({entry});
}

bool observeDurably(const fs::path& clip, Source source) {
    if (CaptureBackup::isProtected(clip) || !CaptureLayout::isFLAC(clip)) return true;
    return observeLocked(clip, source);
}

bool append(const std::vector<std::string>& tags, const fs::path& clip, Source source) {
    bool report = false;
    switch (source) {
        case Source::burlix: report = true; break;
        case Source::finder: report = lastTags(clip) != tags; break;
        case Source::scan:
        case Source::backfill: break;
    }
    if (report && triggerLogVerdict) triggerLogVerdict(clip, tags);

    if (recordInJournal) {
        if (std::optional<bool> recorded = recordInJournal(tags, clip, source)) return *recorded;
    }
    return updateSidecar(clip, [&](json::Value& sidecar) {
        json::Value entries = history(sidecar);
        if (!entries.empty() && entryTags(entries.back()) == tags) return;
        entries.push_back({{"at", stamp()}, {"tags", tags}, {"source", rawValue(source)}});
        sidecar["tagHistory"] = std::move(entries);
    });
}

void schedule(const fs::path& clip, Source source) {
    if (CaptureBackup::hasUntrimmedComponent(clip) || !CaptureLayout::isFLAC(clip)) return;
    if (requestInJournal) {
        // Every sidecar update that re-embeds asks for an observation, and the folder watch asks
        // again for the program's own writes: most would find the tags where the history ends
        // and record and report nothing, so they are not journalled. A tag change after this look
        // is as one after the observation would have been. A change by Burlix's own tag writer
        // is always observed (it is reported even when the tags end the history).
        if ((source == Source::scan || source == Source::finder) && historyEndsWithCurrentTags(clip)) return;
        if (requestInJournal(clip, "tag-observe", rawValue(source))) return;
    }
    PendingState& pending = state();
    const std::string key = clip.lexically_normal().string();
    bool startDrain = false;
    {
        std::lock_guard lock(pending.pendingLock);
        auto found = pending.pending.find(key);
        if (found != pending.pending.end()) {
            // A change seen in the folder stays one, whatever asks again before the drain.
            const Source kept = found->second.source == Source::finder ? Source::finder : source;
            found->second = {clip, kept};
        } else {
            pending.pending.emplace(key, Pending{clip, source});
            pending.order.push_back(key);
        }
        if (!pending.draining) {
            pending.draining = true;
            startDrain = true;
        }
    }
    if (startDrain) queue().async([] { drain(); });
}

bool conflict(const fs::path& clip, const std::vector<std::string>& visible, const std::vector<std::string>& retained) {
    const std::vector<std::string> shown = ClipMetadataPrivacy::approved(visible);
    const std::vector<std::string> kept = ClipMetadataPrivacy::approved(retained);
    return updateSidecar(clip, [&](json::Value& sidecar) {
        json::Value entries = history(sidecar);
        if (!entries.empty()) {
            const json::Value& last = entries.back();
            if (last.is_object() && last.value("source", "") == "conflict" && entryTags(last) == shown &&
                entryTags(last, "retainedTags") == kept) {
                return;
            }
        }
        entries.push_back({{"at", stamp()}, {"source", "conflict"}, {"tags", shown}, {"retainedTags", kept}});
        sidecar["tagHistory"] = std::move(entries);
    });
}

bool retainedObservation(const fs::path& clip, const std::vector<std::string>&, const std::vector<std::string>& retained) {
    return updateSidecar(clip, [&](json::Value& sidecar) {
        json::Value entries = history(sidecar);
        entries.push_back({{"at", stamp()}, {"source", "recovery"}, {"tags", retained}});
        sidecar["tagHistory"] = std::move(entries);
    });
}

SerialQueue& queue() {
    static SerialQueue* shared = new SerialQueue(std::string(Bundle::identifier) + ".tag-history");
    return *shared;
}

void afterDrains(std::function<void()> done) {
    queue().async([done = std::move(done)] { done(); });
}

void flush() {
    queue().sync([] {});
}

}  // namespace burlix::ClipTagHistory

namespace burlix {

template <>
std::span<const ClipTagHistory::Source> allCases<ClipTagHistory::Source>() {
    return ClipTagHistory::sources;
}

template <>
std::optional<ClipTagHistory::Source> fromRawValue<ClipTagHistory::Source>(std::string_view text) {
    return findRawValue<ClipTagHistory::Source>(text);
}

}  // namespace burlix
