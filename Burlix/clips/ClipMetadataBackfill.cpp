// The metadata backfill: every clip of the library re-embedded in one pass, after a verified
// private snapshot of all their extended attributes; and the restore of attributes that went
// missing, from such a snapshot.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"
#include "Platform/XAttr.h"
#include "BurlixCore/clips/CaptureLayout.h"

namespace burlix::ClipMetadataSync {
namespace fs = std::filesystem;
namespace {

constexpr double capacityWaitSeconds = 360;
constexpr std::int64_t progressEvery = 100;
constexpr int maintainEvery = 10;

SnapshotError unreadable() { return SnapshotError{SnapshotError::Kind::unreadable, 0, 0, {}}; }

// The absolute, standardised path with every symbolic link of its existing part resolved, and
// without a trailing separator; none when it cannot be resolved.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    // One realpath for a path that exists (every clip of a snapshot); the slower walk otherwise.
    if (char* real = ::realpath(absolute.c_str(), nullptr)) {
        fs::path result(real);
        std::free(real);
        return result;
    }
    fs::path result = fs::weakly_canonical(absolute, error);
    if (error || result.empty()) return std::nullopt;
    if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
    return result;
}

// Whether `path` lies strictly below `root`, compared by whole components (so "/a/bc" is not
// below "/a/b"). Both resolved.
bool isBelow(const fs::path& path, const fs::path& root) {
    auto inner = path.begin();
    for (const fs::path& component : root) {
        if (component.empty()) continue;
        if (inner == path.end() || *inner != component) return false;
        ++inner;
    }
    for (; inner != path.end(); ++inner) {
        if (!inner->empty()) return true;
    }
    return false;
}

// The attributes of `clip` read under its folder's tag lock.
std::expected<Attributes, SnapshotFailure> lockedAttributes(const fs::path& clip) {
    std::expected<Attributes, SyncError> read = std::unexpected(SyncError::readFailed());
    auto locked = FinderTags::withLock(clip, false, [&]() -> std::expected<void, ClipFileError> {
        read = checkedExtendedAttributes(clip);
        return {};
    });
    if (!locked) return std::unexpected(locked.error());
    if (!read) return std::unexpected(read.error());
    return std::move(*read);
}

double uptime() { return backfillUptime ? backfillUptime() : Clock::system().uptime(); }

void sleepSeconds(double seconds) {
    if (backfillSleep) {
        backfillSleep(seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int createReal(const fs::path& path, const std::string& name, std::string_view bytes) {
    // Opening the file follows a final link to the clip, as the attribute reader does.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno != 0 ? errno : EIO;
    auto set = XAttr::set(fd.get(), name, bytes, XAttr::SetMode::create);
    return set ? 0 : set.error().code;
}

// The names a rewrite record lists as changed after its swap; none unless an array of texts.
std::set<std::string> changedAfterSwap(const std::shared_ptr<const json::Value>& record) {
    std::set<std::string> names;
    if (!record || !record->is_object()) return names;
    const auto found = record->find("xattrsChangedAfterSwap");
    if (found == record->end() || !found->is_array()) return names;
    for (const json::Value& name : *found) {
        if (!name.is_string()) return {};
        names.insert(name.get<std::string>());
    }
    return names;
}

// One backfill pass over the clips, with the result it fills.
class Backfill {
public:
    Backfill(std::vector<fs::path> clips, const BackfillProgress& progress, const std::function<bool()>& shouldStop)
        : clips_(std::move(clips)), progress_(progress), shouldStop_(shouldStop) {}

    BackfillResult run(const fs::path& root, const fs::path& folder) {
        if (!isEnabled()) return result_;
        auto written = writeSnapshot(clips_, root, folder);
        const bool verified = written && verifySnapshot(*written, clips_, root).has_value();
        if (!verified) {
            safetyStop("backfill-snapshot-unverified");
            result_.failed = count();
            return result_;
        }
        result_.snapshot = *written;
        for (std::size_t index = 0; index < clips_.size(); ++index) {
            if (stopAsked() || !isEnabled()) return result_;
            const auto i = static_cast<std::int64_t>(index);
            if (i % progressEvery == 0) report(i);
            if (!syncClip(clips_[index], i)) return result_;
        }
        return result_;
    }

private:
    std::int64_t count() const { return static_cast<std::int64_t>(clips_.size()); }
    bool stopAsked() const { return shouldStop_ && shouldStop_(); }
    void report(std::int64_t index) const {
        if (progress_) progress_(index, count());
    }

    // Reads the attributes before a sync; none (the backfill ends) when they are unreadable.
    std::optional<Attributes> before(const fs::path& clip) {
        auto read = lockedAttributes(clip);
        if (read) return std::move(*read);
        readFailed(clip);
        return std::nullopt;
    }
    void readFailed(const fs::path& clip) {
        result_.failed += 1;
        result_.stoppedAt = clipID(clip);
        safetyStop("backfill-xattr-read-failed", clip);
    }

    // One clip; false when the backfill ends here.
    bool syncClip(const fs::path& clip, std::int64_t index) {
        // observeDurably skips protected and non-FLAC clips and logs its own failure.
        (void)ClipTagHistory::observeDurably(clip, ClipTagHistory::Source::backfill);
        auto attributes = before(clip);
        if (!attributes) return false;
        const Synced synced = syncDetailed(clip, "backfill");
        if (synced.outcome == Outcome::skipped("recovery-capacity")) return waitForCapacity(clip, index);
        return tally(clip, synced, *attributes);
    }

    // Counts an outcome; after a rewrite, checks that no attribute went missing.
    bool tally(const fs::path& clip, const Synced& synced, const Attributes& attributes) {
        switch (synced.outcome.kind) {
            case Outcome::Kind::skipped: result_.skipped += 1; return true;
            case Outcome::Kind::failed: result_.failed += 1; return true;
            case Outcome::Kind::unchanged: result_.unchanged += 1; return true;
            case Outcome::Kind::rewritten: break;
        }
        result_.rewritten += 1;
        return nothingLost(clip, synced, attributes);
    }

    bool nothingLost(const fs::path& clip, const Synced& synced, const Attributes& attributes) {
        const std::set<std::string> changed = changedAfterSwap(synced.record);
        auto after = lockedAttributes(clip);
        if (!after) {
            readFailed(clip);
            return false;
        }
        const bool lost = std::ranges::any_of(attributes, [&](const auto& entry) {
            return !after->contains(entry.first) && !changed.contains(entry.first);
        });
        if (!lost) return true;
        result_.stoppedAt = clipID(clip);
        safetyStop("backfill-xattr-change-retained", clip);
        return false;
    }

    // The recovery folder had no room for the clip's copy: retries once a second, making room
    // every tenth retry, for at most 360 s. False when the backfill ends meanwhile.
    bool waitForCapacity(const fs::path& clip, std::int64_t index) {
        const double start = uptime();
        for (int retry = 0;; ++retry) {
            result_.capacityBlocked = true;
            if (stopAsked() || !isEnabled() || uptime() - start >= capacityWaitSeconds) return false;
            if (retry % maintainEvery == 0) ClipMetadataRecovery::maintain();
            report(index);
            sleepSeconds(1);
            auto attributes = before(clip);
            if (!attributes) return false;
            const Synced synced = syncDetailed(clip, "backfill");
            if (synced.outcome == Outcome::skipped("recovery-capacity")) continue;
            result_.capacityBlocked = false;
            return tally(clip, synced, *attributes);
        }
    }

    std::vector<fs::path> clips_;
    const BackfillProgress& progress_;
    const std::function<bool()>& shouldStop_;
    BackfillResult result_;
};

}  // namespace

fs::path snapshotFolder() { return TestRun::applicationSupport() / "Burlix" / "Backfill"; }

BackfillResult backfill(const fs::path& clips, const fs::path& folder, const BackfillProgress& progress,
                        const std::function<bool()>& shouldStop) {
    std::vector<fs::path> files;
    for (const fs::path& file : CaptureBackup::liveFiles(clips, {.skipsHiddenFiles = true})) {
        if (CaptureLayout::isFLAC(file)) files.push_back(file);
    }
    std::ranges::sort(files, {}, [](const fs::path& file) { return file.string(); });
    return Backfill(std::move(files), progress, shouldStop).run(clips, folder);
}

std::expected<fs::path, SnapshotFailure> writeSnapshot(const std::vector<fs::path>& files, const fs::path& clips,
                                                       const fs::path& folder) {
    const auto root = resolved(clips);
    const auto destination = resolved(folder);
    if (!root || !destination) return std::unexpected(unreadable());
    // The snapshot may not lie inside the library it describes.
    if (*destination == *root || isBelow(*destination, *root)) return std::unexpected(unreadable());

    json::Value entries = json::Value::array();
    for (const fs::path& file : files) {
        const auto clip = resolved(file);
        if (!clip || !isBelow(*clip, *root)) return std::unexpected(unreadable());
        auto attributes = lockedAttributes(*clip);
        if (!attributes) return std::unexpected(attributes.error());
        json::Value values = json::Value::object();
        for (const auto& [name, bytes] : *attributes) values[name] = base64::encode(bytes);
        entries.push_back({{"path", clip->lexically_relative(*root).string()}, {"xattrs", std::move(values)}});
    }
    const json::Value document = {{"clips", std::move(entries)}, {"createdAt", text::iso8601(Clock::system().now())}};
    auto bytes = json(document);
    if (!bytes) return std::unexpected(bytes.error());

    if (auto prepared = PrivatePersistenceDirectory::prepare(*destination); !prepared) {
        return std::unexpected(prepared.error());
    }
    const fs::path snapshot = *destination / (std::string(snapshotPrefix) + Uuid::random().uuidString() + ".json");
    if (auto written = DurableIO::write(*bytes, snapshot); !written) return std::unexpected(written.error());
    if (::chmod(snapshot.c_str(), 0600) != 0) return std::unexpected(PosixError::last());
    return snapshot;
}

namespace {

// `snapshotPath` below a root already resolved.
std::expected<fs::path, SnapshotError> pathBelow(std::string_view relative, const fs::path& root) {
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
        return std::unexpected(unreadable());
    }
    for (std::string_view rest = relative; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return std::unexpected(unreadable());
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    const auto candidate = resolved(root / fs::path(std::string(relative)));
    if (!candidate || !isBelow(*candidate, root)) return std::unexpected(unreadable());
    return *candidate;
}

}  // namespace

std::expected<fs::path, SnapshotError> snapshotPath(std::string_view relative, const fs::path& clips) {
    const auto root = resolved(clips);
    if (!root) return std::unexpected(unreadable());
    return pathBelow(relative, *root);
}

std::expected<std::map<fs::path, Attributes>, SnapshotFailure> snapshotEntries(const fs::path& snapshot,
                                                                              const fs::path& clips) {
    auto bytes = readFileContents(snapshot, maximumSnapshotBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto document = json::parse(*bytes);
    if (!document) return std::unexpected(document.error());
    if (!document->is_object()) return std::unexpected(unreadable());
    const auto list = document->find("clips");
    if (list == document->end() || !list->is_array()) return std::unexpected(unreadable());
    const auto root = resolved(clips);
    if (!root) return std::unexpected(unreadable());

    std::map<fs::path, Attributes> entries;
    for (const json::Value& entry : *list) {
        if (!entry.is_object()) return std::unexpected(unreadable());
        const auto path = entry.find("path");
        const auto values = entry.find("xattrs");
        if (path == entry.end() || !path->is_string() || values == entry.end() || !values->is_object()) {
            return std::unexpected(unreadable());
        }
        auto clip = pathBelow(path->get_ref<const std::string&>(), *root);
        if (!clip) return std::unexpected(clip.error());
        if (entries.contains(*clip)) return std::unexpected(unreadable());
        Attributes attributes;
        for (const auto& [name, value] : values->items()) {
            if (name.empty() || name.find('\0') != std::string::npos || !value.is_string()) {
                return std::unexpected(unreadable());
            }
            auto decoded = base64::decode(value.get_ref<const std::string&>());
            if (!decoded) return std::unexpected(unreadable());
            attributes.emplace(name, std::move(*decoded));
        }
        entries.emplace(std::move(*clip), std::move(attributes));
    }
    return entries;
}

std::expected<std::map<fs::path, Attributes>, SnapshotFailure> verifySnapshot(const fs::path& snapshot,
                                                                             const std::vector<fs::path>& files,
                                                                             const fs::path& clips) {
    auto entries = snapshotEntries(snapshot, clips);
    if (!entries) return std::unexpected(entries.error());
    if (entries->size() != files.size()) {
        return std::unexpected(SnapshotError{SnapshotError::Kind::count, static_cast<std::int64_t>(entries->size()),
                                             static_cast<std::int64_t>(files.size()), {}});
    }
    for (const fs::path& file : files) {
        const auto clip = resolved(file);
        if (!clip) return std::unexpected(unreadable());
        auto attributes = lockedAttributes(*clip);
        if (!attributes) return std::unexpected(attributes.error());
        const auto entry = entries->find(*clip);
        if (entry == entries->end() || entry->second != *attributes) {
            return std::unexpected(SnapshotError{SnapshotError::Kind::differs, 0, 0, clipID(*clip)});
        }
    }
    return std::move(*entries);
}

std::expected<RestoreResult, SnapshotFailure> restoreXattrs(const fs::path& snapshot, const fs::path& clips,
                                                            const std::optional<std::set<std::string>>& names,
                                                            bool apply, std::stop_token stop) {
    auto entries = snapshotEntries(snapshot, clips);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::pair<fs::path, Attributes>> ordered(entries->begin(), entries->end());
    std::ranges::sort(ordered, {}, [](const auto& entry) { return entry.first.string(); });

    RestoreResult result;
    for (const auto& [clip, stored] : ordered) {
        // A quit does not wait for the rest of a large library.
        if (stop.stop_requested()) break;
        std::error_code error;
        if (!fs::exists(clip, error)) {
            result.missing += 1;
            continue;
        }
        std::optional<SnapshotFailure> failure;
        auto locked = FinderTags::withLock(clip, false, [&]() -> std::expected<void, ClipFileError> {
            Attributes wanted;
            for (const auto& [name, bytes] : stored) {
                if (!names || names->contains(name)) wanted.emplace(name, bytes);
            }
            auto observed = checkedExtendedAttributes(clip);
            if (!observed) {
                failure = observed.error();
                return {};
            }
            Attributes differing;
            for (const auto& [name, bytes] : wanted) {
                const auto now = observed->find(name);
                if (now == observed->end() || now->second != bytes) differing.emplace(name, bytes);
            }
            if (differing.empty()) return {};
            result.differing += 1;
            if (!apply) return {};
            auto restored = restoreMissing(differing, clip, *observed);
            if (!restored) {
                failure = restored.error();
                return {};
            }
            (*restored ? result.restored : result.failed) += 1;
            return {};
        });
        if (!locked) return std::unexpected(locked.error());
        if (failure) return std::unexpected(*failure);
    }
    return result;
}

std::expected<bool, SyncError> restoreMissing(const Attributes& attributes, const fs::path& file,
                                              const Attributes& observed) {
    auto now = checkedExtendedAttributes(file);
    if (!now) return std::unexpected(now.error());
    if (*now != observed) return false;
    for (const auto& [name, bytes] : attributes) {
        // An attribute that exists with another value is never overwritten.
        if (observed.contains(name)) return false;
        const int created = createAttribute ? createAttribute(file, name, bytes) : createReal(file, name, bytes);
        if (created != 0) return false;
    }
    auto after = checkedExtendedAttributes(file);
    if (!after) return std::unexpected(after.error());
    return std::ranges::all_of(attributes, [&](const auto& entry) {
        const auto found = after->find(entry.first);
        return found != after->end() && found->second == entry.second;
    });
}

}  // namespace burlix::ClipMetadataSync
