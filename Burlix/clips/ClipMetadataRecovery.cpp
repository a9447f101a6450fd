#include "Burlix/clips/ClipMetadataRecovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"

namespace burlix::ClipMetadataRecovery {

namespace {

namespace fs = std::filesystem;
using Error = RecoveryError;

struct Entry {
    std::string id;
    std::string clipPath;
    // The capture that wrote the clip, as its sidecar named it when the copy was kept; none for a
    // clip without one and for entries written before entries kept it.
    std::optional<std::string> captureJournalID;
    std::uint64_t inode = 0;
    std::int64_t device = 0;
    std::string digest;
    std::optional<std::vector<std::string>> retainedTags;
    std::optional<bool> conflict;
    std::optional<bool> superseded;
    double stableSince = 0;
};

std::mutex& processLock() {
    static std::mutex lock;
    return lock;
}

// The status last counted. Never destroyed: a maintenance or a status request may still run
// while the process's statics are being destroyed.
struct CachedStatus {
    std::mutex lock;
    std::optional<nlohmann::json> value;  // guarded by lock
};
CachedStatus& cachedStatus() {
    static CachedStatus* const status = new CachedStatus();
    return *status;
}

double nowSeconds() { return referenceDateSeconds(now ? now() : Clock::system().now()); }

fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : result;
}

bool isUuidText(const std::string& text) {
    auto uuid = Uuid::parse(text);
    return uuid && uuid->uuidString() == text;
}

bool isInside(const fs::path& path, const fs::path& folder) {
    return path.native().starts_with(folder.native() + "/");
}

nlohmann::json entryJSON(const Entry& entry) {
    nlohmann::json object = {{"id", entry.id},           {"clipPath", entry.clipPath}, {"inode", entry.inode},
                             {"device", entry.device},   {"digest", entry.digest},     {"stableSince", entry.stableSince}};
    if (entry.retainedTags) object["retainedTags"] = *entry.retainedTags;
    if (entry.conflict) object["conflict"] = *entry.conflict;
    if (entry.superseded) object["superseded"] = *entry.superseded;
    if (entry.captureJournalID) object["captureJournalID"] = *entry.captureJournalID;
    return object;
}

std::optional<Entry> decodeEntry(const nlohmann::json& object) {
    try {
        Entry entry;
        entry.id = object.at("id").get<std::string>();
        entry.clipPath = object.at("clipPath").get<std::string>();
        entry.inode = object.at("inode").get<std::uint64_t>();
        entry.device = object.at("device").get<std::int64_t>();
        entry.digest = object.at("digest").get<std::string>();
        entry.stableSince = object.at("stableSince").get<double>();
        if (object.contains("retainedTags")) entry.retainedTags = object["retainedTags"].get<std::vector<std::string>>();
        if (object.contains("conflict")) entry.conflict = object["conflict"].get<bool>();
        if (object.contains("superseded")) entry.superseded = object["superseded"].get<bool>();
        if (object.contains("captureJournalID")) entry.captureJournalID = object["captureJournalID"].get<std::string>();
        return entry;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

nlohmann::json unavailableStatus() {
    return {{"count", 0}, {"bytes", 0}, {"maximumCount", maximumCount}, {"maximumBytes", maximumBytes}, {"error", "unavailable"}};
}

void publish(std::optional<std::pair<int, std::int64_t>> counted) {
    CachedStatus& cached = cachedStatus();
    std::lock_guard guard(cached.lock);
    if (!counted) {
        cached.value = unavailableStatus();
        return;
    }
    cached.value = nlohmann::json{
        {"count", counted->first}, {"bytes", counted->second}, {"maximumCount", maximumCount}, {"maximumBytes", maximumBytes}};
}

// The number and total size of the ".flac" files of the folder; publishes the status.
std::expected<std::pair<int, std::int64_t>, Error> inventory(const fs::path& root) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) {
        publish(std::pair<int, std::int64_t>{0, 0});
        return std::pair<int, std::int64_t>{0, 0};
    }
    std::pair<int, std::int64_t> counted{0, 0};
    fs::directory_iterator items(root, error);
    if (error) return std::unexpected(Error::unavailable);
    for (const fs::directory_entry& item : items) {
        if (item.path().extension() != ".flac") continue;
        struct stat info{};
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(Error::corrupt);
        ++counted.first;
        counted.second += info.st_size;
    }
    publish(counted);
    return counted;
}

// The damaged folder is put aside whole (its copies kept) so that a fresh index can start.
void setAside(const fs::path& root) {
    const fs::path aside = root.parent_path() / (root.filename().string() + "-damaged-" + Uuid::random().uuidString());
    std::error_code error;
    fs::rename(root, aside, error);
    std::error_code ignored;
    if (fs::create_directory(root, ignored)) ::chmod(root.c_str(), 0700);
    Log::line("flac-recovery-index-set-aside", {{"folder", aside.filename().string()}, {"renamed", !error}});
}

std::expected<std::vector<Entry>, Error> readIndex(const fs::path& root) {
    UniqueFd folderFd(::open(root.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) {
        if (errno == ENOENT) return std::vector<Entry>{};
        return std::unexpected(Error::unavailable);
    }
    UniqueFd fd(::openat(folderFd.get(), indexFileName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::vector<Entry>{};
        return std::unexpected(Error::unavailable);
    }
    struct stat before{};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::unexpected(Error::corrupt);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::unavailable);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    struct stat after{};
    if (::fstat(fd.get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
        return std::unexpected(Error::corrupt);
    }
    struct stat named{};
    if (::fstatat(folderFd.get(), indexFileName, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != after.st_dev ||
        named.st_ino != after.st_ino) {
        return std::unexpected(Error::corrupt);
    }
    // Duplicated keys are refused, not resolved silently.
    auto parsed = json::parse(bytes);
    std::vector<Entry> entries;
    bool decodes = parsed && parsed->is_array();
    if (decodes) {
        for (const nlohmann::json& object : *parsed) {
            auto entry = object.is_object() ? decodeEntry(object) : std::nullopt;
            if (!entry) {
                decodes = false;
                break;
            }
            entries.push_back(std::move(*entry));
        }
    }
    if (!decodes) {
        folderFd.reset();
        fd.reset();
        setAside(root);
        return std::vector<Entry>{};
    }
    std::set<std::string> ids;
    for (const Entry& entry : entries) {
        if (!isUuidText(entry.id) || !ids.insert(entry.id).second) return std::unexpected(Error::corrupt);
    }
    return entries;
}

std::expected<void, Error> saveIndex(const std::vector<Entry>& entries, const fs::path& root) {
    nlohmann::json array = nlohmann::json::array();
    for (const Entry& entry : entries) array.push_back(entryJSON(entry));
    if (!replaceFileAtomically(root / indexFileName, array.dump(), {}, 0600)) return std::unexpected(Error::unavailable);
    if (::chmod((root / indexFileName).c_str(), 0600) != 0) return std::unexpected(Error::unavailable);
    if (!inventory(root)) publish(std::nullopt);
    return {};
}

// The process lock and the folder's ".index.lock" (taken only once the folder exists).
class Guard {
public:
    Guard() : process_(processLock()) {}
    std::expected<void, Error> lockFolder(const fs::path& root) {
        if (fileLock_) return {};
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(root, error))) return {};
        UniqueFd fd(::open((root / lockFileName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(Error::unavailable);
        auto locked = FileLock::acquire(std::move(fd), LockMode::exclusive, LockWait::block);
        if (!locked) return std::unexpected(Error::unavailable);
        fileLock_.emplace(std::move(*locked));
        return {};
    }

private:
    std::lock_guard<std::mutex> process_;
    std::optional<FileLock> fileLock_;
};

std::expected<Attributes, Error> attributesOf(const fs::path& file) {
    auto attributes = ClipMetadataSync::checkedExtendedAttributes(file);
    if (!attributes) return std::unexpected(Error::unavailable);
    return std::move(*attributes);
}

std::expected<void, Error> syncFolder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || systemCalls().fsyncDirectory(fd.get()) != 0) return std::unexpected(Error::unavailable);
    return {};
}

// The capture that wrote `clip`, as its sidecar names it; none when it names none.
std::optional<std::string> captureOf(const fs::path& clip) {
    const auto reference = JournalClipReference::identified(clip);
    return reference ? reference->captureJournalID : std::nullopt;
}

// The copy's id from its name; corrupt when that is no UUID text.
std::expected<std::string, Error> copyID(const fs::path& copy) {
    std::string id = copy.stem().string();
    if (!isUuidText(id) || copy.extension() != ".flac") return std::unexpected(Error::corrupt);
    return id;
}

// What anchoring and retaining start from: the copy's id (its name), the recovery folder's
// lock, and the file that becomes the copy, examined and with its attributes.
struct ForCopy {
    std::string id;
    struct stat info{};
    Attributes attributes;
};

std::expected<ForCopy, Error> observeForCopy(Guard& guard, const fs::path& copy, const fs::path& file) {
    auto id = copyID(copy);
    if (!id) return std::unexpected(id.error());
    if (auto locked = guard.lockFolder(copy.parent_path()); !locked) return std::unexpected(locked.error());
    ForCopy result{*id, {}, {}};
    if (::stat(file.c_str(), &result.info) != 0) return std::unexpected(Error::unavailable);
    auto attributes = attributesOf(file);
    if (!attributes) return std::unexpected(attributes.error());
    result.attributes = std::move(*attributes);
    return result;
}

}  // namespace


std::string_view name(RecoveryError error) {
    switch (error) {
        case Error::unavailable: return "unavailable";
        case Error::capacity: return "capacity";
        case Error::differentVolume: return "differentVolume";
        case Error::unsafeLocation: return "unsafeLocation";
        case Error::corrupt: return "corrupt";
    }
    return "unavailable";
}

fs::path folder() {
    if (folderOverride) return *folderOverride;
    return TestRun::applicationSupport() / "Burlix" / "Backfill" / "FLACRecovery";
}

nlohmann::json status() {
    CachedStatus& cached = cachedStatus();
    std::lock_guard guard(cached.lock);
    return cached.value ? *cached.value : unavailableStatus();
}

std::string digest(const Attributes& attributes) {
    nlohmann::json object = nlohmann::json::object();  // members sorted by key
    for (const auto& [key, value] : attributes) object[key] = base64::encode(value);
    return Digest::sha256Hex(object.dump());
}

std::expected<std::vector<std::string>, RecoveryError> tagNames(const Attributes& attributes) {
    auto found = attributes.find(FinderTags::attributeName);
    if (found == attributes.end()) return std::vector<std::string>{};
    auto texts = PropertyList::stringArray(found->second);
    if (!texts) return std::unexpected(Error::corrupt);
    std::vector<std::string> names;
    for (const std::string& text : *texts) names.push_back(text.substr(0, text.find_first_of("\n\r")));
    return ClipMetadataPrivacy::approved(names);
}

std::expected<fs::path, RecoveryError> prepare(const fs::path& clip, std::int64_t bytes) {
    Guard guard;
    const fs::path root = resolved(folder());
    const fs::path library = resolved(TestRun::home() / "Documents" / "Roviro Clips");
    if (isInside(root, library)) return std::unexpected(Error::unsafeLocation);
    const fs::path clipFolder = resolved(clip.parent_path());
    if (root == clipFolder || isInside(root, clipFolder)) return std::unexpected(Error::unsafeLocation);
    std::error_code error;
    fs::create_directories(root, error);
    if (error) return std::unexpected(Error::unavailable);
    ::chmod(root.c_str(), 0700);
    if (auto locked = guard.lockFolder(root); !locked) return std::unexpected(locked.error());
    struct stat clipInfo{}, folderInfo{};
    if (::stat(clip.c_str(), &clipInfo) != 0 || ::stat(root.c_str(), &folderInfo) != 0) {
        return std::unexpected(Error::unavailable);
    }
    if (clipInfo.st_dev != folderInfo.st_dev) return std::unexpected(Error::differentVolume);
    auto entries = readIndex(root);
    if (!entries) return std::unexpected(entries.error());
    auto counted = inventory(root);
    if (!counted) return std::unexpected(counted.error());
    const std::size_t copies = std::max<std::size_t>(entries->size(), static_cast<std::size_t>(counted->first));
    if (copies >= static_cast<std::size_t>(maximumCount) || bytes < 0 || counted->second > maximumBytes - bytes) {
        return std::unexpected(Error::capacity);
    }
    const fs::path probe = root / (".probe-" + Uuid::random().uuidString());
    UniqueFd probeFd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!probeFd) return std::unexpected(Error::unavailable);
    probeFd.reset();
    if (::unlink(probe.c_str()) != 0) return std::unexpected(Error::unavailable);
    return root / (Uuid::random().uuidString() + ".flac");
}

std::expected<void, RecoveryError> anchorBeforeSwap(const fs::path& copy, const fs::path& clip) {
    Guard guard;
    auto observed = observeForCopy(guard, copy, clip);
    if (!observed) return std::unexpected(observed.error());
    const auto& [id, info, attributes] = *observed;
    const fs::path root = copy.parent_path();
    auto names = tagNames(attributes);
    if (!names) return std::unexpected(names.error());
    {
        UniqueFd fd(::open(clip.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(Error::unavailable);
        if (systemCalls().fsync(fd.get()) != 0) return std::unexpected(Error::unavailable);
    }
    if (::link(clip.c_str(), copy.c_str()) != 0) return std::unexpected(Error::unavailable);
    // An anchor the index does not list would make the whole folder read as corrupt: it goes
    // again when the listing fails (no swap has happened yet).
    auto listed = [&]() -> std::expected<void, Error> {
        if (auto synced = syncFolder(root); !synced) return synced;
        auto entries = readIndex(root);
        if (!entries) return std::unexpected(entries.error());
        entries->push_back(Entry{id, clip.string(), captureOf(clip), static_cast<std::uint64_t>(info.st_ino),
                                 static_cast<std::int64_t>(info.st_dev), digest(attributes), *names, false, std::nullopt,
                                 nowSeconds()});
        return saveIndex(*entries, root);
    }();
    if (!listed) {
        if (::unlink(copy.c_str()) != 0) return std::unexpected(Error::corrupt);
        return std::unexpected(listed.error());
    }
    return {};
}

std::expected<bool, RecoveryError> retain(const fs::path& copy, const fs::path& displaced, const fs::path& clip,
                                          bool conflict, const std::optional<Attributes>& expectedOldAttributes) {
    Guard guard;
    auto observed = observeForCopy(guard, copy, displaced);
    if (!observed) return std::unexpected(observed.error());
    const auto& [id, info, oldAttributes] = *observed;
    const fs::path root = copy.parent_path();
    auto newAttributes = attributesOf(clip);
    if (!newAttributes) return std::unexpected(newAttributes.error());

    bool superseded = false;
    if (expectedOldAttributes && *expectedOldAttributes == oldAttributes) {
        Attributes oldRest = oldAttributes, newRest = *newAttributes;
        for (Attributes* rest : {&oldRest, &newRest}) {
            rest->erase(FinderTags::attributeName);
            rest->erase(FinderTags::appliedIntentAttributeName());
        }
        superseded = oldRest == newRest;
    }
    const bool match = oldAttributes == *newAttributes || superseded;
    auto oldNames = tagNames(oldAttributes);
    if (!oldNames) return std::unexpected(oldNames.error());
    if (!match) {
        auto newNames = tagNames(*newAttributes);
        if (!newNames) return std::unexpected(newNames.error());
        if (!ClipTagHistory::conflict(clip, *newNames, *oldNames)) return std::unexpected(Error::unavailable);
    }
    Entry entry{id, clip.string(), captureOf(clip), static_cast<std::uint64_t>(info.st_ino),
                static_cast<std::int64_t>(info.st_dev), digest(oldAttributes), *oldNames, !match || conflict, superseded,
                nowSeconds()};
    auto entries = readIndex(root);
    if (!entries) return std::unexpected(entries.error());
    std::erase_if(*entries, [&](const Entry& listed) { return listed.id == entry.id; });
    entries->push_back(std::move(entry));
    if (auto saved = saveIndex(*entries, root); !saved) return std::unexpected(saved.error());

    if (displaced.lexically_normal() != copy.lexically_normal()) {
        struct stat anchored{};
        const bool anchorHoldsIt =
            ::stat(copy.c_str(), &anchored) == 0 && anchored.st_dev == info.st_dev && anchored.st_ino == info.st_ino;
        const int moved = anchorHoldsIt ? ::unlink(displaced.c_str()) : ::rename(displaced.c_str(), copy.c_str());
        if (moved != 0) return std::unexpected(Error::unavailable);
    }
    if (auto synced = syncFolder(root); !synced) return std::unexpected(synced.error());
    if (auto synced = syncFolder(displaced.parent_path()); !synced) return std::unexpected(synced.error());
    if (!inventory(root)) publish(std::nullopt);
    return match;
}

std::expected<bool, RecoveryError> hasRetainedCopy(const fs::path& clip) {
    Guard guard;
    const fs::path root = folder();
    struct stat before{};
    if (::lstat(root.c_str(), &before) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(Error::unavailable);
    }
    if (!S_ISDIR(before.st_mode)) return std::unexpected(Error::corrupt);
    if (auto locked = guard.lockFolder(root); !locked) return std::unexpected(locked.error());
    // Taking the folder lock may create ".index.lock": the folder is looked at from here on.
    if (::lstat(root.c_str(), &before) != 0) return std::unexpected(Error::unavailable);
    auto entries = readIndex(root);
    if (!entries) return std::unexpected(entries.error());
    std::set<std::string> listed;
    for (const Entry& entry : *entries) listed.insert(entry.id + ".flac");
    std::error_code error;
    fs::directory_iterator items(root, error);
    if (error) return std::unexpected(Error::unavailable);
    for (const fs::directory_entry& item : items) {
        std::string extension = item.path().extension().string();
        std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension != ".flac") continue;
        struct stat info{};
        if (!listed.contains(item.path().filename().string()) || ::lstat(item.path().c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode)) {
            return std::unexpected(Error::corrupt);
        }
    }
    struct stat after{};
    if (::lstat(root.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
        return std::unexpected(Error::corrupt);
    }
    const fs::path wanted = clip.lexically_normal();
    for (const Entry& entry : *entries) {
        fs::path current = entry.clipPath;
        if (ClipFileLock::currentLocation) {
            auto followed = ClipFileLock::currentLocation(current);
            if (!followed) continue;
            current = *followed;
        }
        if (current.lexically_normal() == wanted) return true;
    }
    return false;
}

}  // namespace burlix::ClipMetadataRecovery

namespace burlix::ClipMetadataRecovery {

namespace {

// A copy's tags as last observed: a record in the clip's tag history when they differ from
// `retainedTags` (the same tags as the clip's: a recovery observation; else a conflict).
std::expected<void, Error> observeTags(Entry& entry, const fs::path& clip, const Attributes& copyAttributes,
                                       const Attributes& clipAttributes) {
    auto copyTags = tagNames(copyAttributes);
    if (!copyTags) return std::unexpected(copyTags.error());
    if (entry.retainedTags == *copyTags) return {};
    auto clipTags = tagNames(clipAttributes);
    if (!clipTags) return std::unexpected(clipTags.error());
    bool recorded;
    if (*clipTags == *copyTags) {
        recorded = ClipTagHistory::retainedObservation(clip, *clipTags, *copyTags);
    } else {
        recorded = ClipTagHistory::conflict(clip, *clipTags, *copyTags);
    }
    if (!recorded) return std::unexpected(Error::unavailable);
    entry.retainedTags = *copyTags;
    return {};
}

void replaceEntry(std::vector<Entry>& entries, const Entry& entry) {
    for (Entry& listed : entries) {
        if (listed.id == entry.id) listed = entry;
    }
}

// The index as a pass over it last read or wrote it, with the file's identity then. Every writer
// holds the folder lock, so an unchanged identity under that lock means unchanged entries, and a
// pass reads the index once instead of once per entry.
struct IndexSnapshot {
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNanos = 0;
        std::int64_t changedNanos = 0;
        bool operator==(const Identity&) const = default;
    };
    std::optional<Identity> identity;
    std::vector<Entry> entries;

    static std::optional<Identity> identityOf(const fs::path& root) {
        struct stat info{};
        if (::fstatat(AT_FDCWD, (root / indexFileName).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        const auto nanos = [](const timespec& time) {
            return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
        };
        return Identity{info.st_dev, info.st_ino, info.st_size, nanos(info.st_mtim), nanos(info.st_ctim)};
    }

    // Under the folder lock: the current entries, read again only when the file changed.
    std::expected<std::vector<Entry>*, Error> current(const fs::path& root) {
        const auto now = identityOf(root);
        if (!now || !identity || *now != *identity) {
            auto read = readIndex(root);
            if (!read) {
                identity.reset();
                return std::unexpected(read.error());
            }
            entries = std::move(*read);
            identity = identityOf(root);
        }
        return &entries;
    }
};

// Runs under the clip's tag lock and the recovery lock.
std::expected<void, Error> handleEntry(const fs::path& root, const std::string& id, const fs::path& clip, int& removed,
                                       IndexSnapshot& index) {
    auto snapshot = index.current(root);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<Entry>* entries = *snapshot;
    auto found = std::ranges::find(*entries, id, &Entry::id);
    if (found == entries->end()) return {};
    Entry entry = *found;
    const fs::path copy = root / (id + ".flac");
    struct stat info{};
    if (::lstat(copy.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != entry.inode ||
        static_cast<std::int64_t>(info.st_dev) != entry.device) {
        return {};
    }
    auto copyAttributes = attributesOf(copy);
    if (!copyAttributes) return std::unexpected(copyAttributes.error());
    std::error_code missing;
    if (!fs::exists(fs::symlink_status(clip, missing))) return {};
    auto clipAttributes = attributesOf(clip);
    if (!clipAttributes) return std::unexpected(clipAttributes.error());
    const auto retainedBefore = entry.retainedTags;
    if (auto observed = observeTags(entry, clip, *copyAttributes, *clipAttributes); !observed) return observed;
    // A durable index write only when the observation changed the entry: a pass over an
    // unchanged folder writes nothing.
    if (entry.retainedTags != retainedBefore) {
        replaceEntry(*entries, entry);
        if (auto saved = saveIndex(*entries, root); !saved) return saved;
    }

    const std::string copyDigest = digest(*copyAttributes);
    if (copyDigest != entry.digest) {
        entry.digest = copyDigest;
        entry.conflict = true;
        entry.stableSince = nowSeconds();
        replaceEntry(*entries, entry);
        return saveIndex(*entries, root);
    }
    if (nowSeconds() - entry.stableSince < stabilitySeconds) return {};
    const bool supersededClean = entry.superseded.value_or(false) && !entry.conflict.value_or(false);
    if (!(*clipAttributes == *copyAttributes || supersededClean)) return {};

    // Checked twice: the clip or the copy may have changed since the first reading.
    auto copyAgain = attributesOf(copy);
    if (!copyAgain) return std::unexpected(copyAgain.error());
    auto clipAgain = attributesOf(clip);
    if (!clipAgain) return std::unexpected(clipAgain.error());
    if (*copyAgain != *copyAttributes) {
        if (auto observed = observeTags(entry, clip, *copyAgain, *clipAgain); !observed) return observed;
        entry.digest = digest(*copyAgain);
        entry.stableSince = nowSeconds();
        entry.conflict = true;
        replaceEntry(*entries, entry);
        return saveIndex(*entries, root);
    }
    if (*clipAgain == *copyAgain || supersededClean) {
        if (::unlink(copy.c_str()) != 0) return std::unexpected(Error::unavailable);
        std::erase_if(*entries, [&](const Entry& listed) { return listed.id == id; });
        if (auto saved = saveIndex(*entries, root); !saved) return saved;
        ++removed;
        return {};
    }
    auto clipTags = tagNames(*clipAgain);
    auto copyTags = tagNames(*copyAgain);
    if (!clipTags || !copyTags) return std::unexpected(Error::corrupt);
    if (!ClipTagHistory::conflict(clip, *clipTags, *copyTags)) return std::unexpected(Error::unavailable);
    entry.digest = digest(*copyAgain);
    entry.retainedTags = *copyTags;
    entry.stableSince = nowSeconds();
    entry.conflict = true;
    replaceEntry(*entries, entry);
    return saveIndex(*entries, root);
}

// Where the clip an entry names lies: its recorded place, or, when nothing is there, the place
// the clip address index finds from it. A clip whose whole folder an earlier run renamed (a
// missed call's, after what was found in it) leaves no folder to lock under its old name, and
// only its sidecar's kept address tells where it went; this run's clip index never saw the move.
// Another clip may have stood at that place since and left it too, remembering it as well: the
// capture that wrote the entry's clip tells the two apart.
fs::path lastKnownPlace(const Entry& entry) {
    const fs::path clip = entry.clipPath;
    std::error_code error;
    if (fs::exists(fs::symlink_status(clip, error))) return clip;
    const std::optional<Uuid> capture = entry.captureJournalID ? Uuid::parse(*entry.captureJournalID) : std::nullopt;
    const std::optional<JournalClipReference> reference = JournalClipReference::make(clip, capture);
    if (!reference) return clip;
    const JournalClipReference::Resolution resolved = reference->resolution();
    return resolved.url ? *resolved.url : clip;
}

}  // namespace

void maintain() {
    const fs::path root = folder();
    std::vector<Entry> entries;
    {
        Guard guard;
        auto locked = guard.lockFolder(root);
        auto read = locked ? readIndex(root) : std::unexpected(locked.error());
        if (read) {
            entries = std::move(*read);
        } else {
            Log::line("metadata-recovery-index-unreadable");
        }
    }
    std::ranges::stable_sort(entries, {}, &Entry::stableSince);
    int removed = 0;
    IndexSnapshot index;
    for (const Entry& entry : entries) {
        std::expected<void, Error> handled;
        auto pinned = ClipFileLock::withCurrent(lastKnownPlace(entry), [&](const fs::path& current) {
            Guard guard;
            auto locked = guard.lockFolder(root);
            if (locked) {
                handled = handleEntry(root, entry.id, current, removed, index);
                // Whatever the entry wrote is what the pass knows now.
                index.identity = handled ? IndexSnapshot::identityOf(root) : std::nullopt;
            } else {
                handled = std::unexpected(locked.error());
            }
            return true;
        });
        if (!pinned || !handled) {
            Log::line("metadata-recovery-maintenance-failed", {{"clip", ClipMetadataSync::clipID(entry.clipPath)}});
        }
    }
    if (removed >= 1) {
        const nlohmann::json counted = status();
        const std::int64_t count = counted["count"].is_number_integer() ? counted["count"].get<std::int64_t>() : 0;
        const std::int64_t bytes = counted["bytes"].is_number_integer() ? counted["bytes"].get<std::int64_t>() : 0;
        Log::line("metadata-recovery-cleaned", {{"count", removed}, {"retained", count}, {"bytes", bytes}});
    }
    Guard guard;
    if (!inventory(root)) publish(std::nullopt);
}

std::expected<bool, RecoveryError> hasDivergentCopy(const fs::path& clip) {
    Guard guard;
    const fs::path root = folder();
    if (auto locked = guard.lockFolder(root); !locked) return std::unexpected(locked.error());
    auto entries = readIndex(root);
    if (!entries) return std::unexpected(entries.error());
    auto clipAttributes = attributesOf(clip);
    if (!clipAttributes) return std::unexpected(clipAttributes.error());
    const fs::path wanted = clip.lexically_normal();
    bool divergent = false;
    bool refreshed = false;
    for (Entry& entry : *entries) {
        fs::path current = entry.clipPath;
        if (ClipFileLock::currentLocation) {
            auto followed = ClipFileLock::currentLocation(current);
            if (!followed) continue;
            current = *followed;
        }
        if (current.lexically_normal() != wanted) continue;
        const nlohmann::json before = entryJSON(entry);
        auto copyAttributes = attributesOf(root / (entry.id + ".flac"));
        if (!copyAttributes) return std::unexpected(copyAttributes.error());
        const std::string copyDigest = digest(*copyAttributes);
        const bool sameDigest = copyDigest == entry.digest;
        if (auto observed = observeTags(entry, clip, *copyAttributes, *clipAttributes); !observed) {
            return std::unexpected(observed.error());
        }
        // A copy that differs only as it did when retained, without a conflict, is the expected
        // state of a tag change; a copy that changed since, or a recorded conflict, is not.
        if (*copyAttributes != *clipAttributes && (entry.conflict.value_or(false) || !sameDigest)) divergent = true;
        if (!sameDigest) {
            entry.digest = copyDigest;
            entry.stableSince = nowSeconds();
            entry.conflict = true;
        }
        refreshed = refreshed || entryJSON(entry) != before;
    }
    // Only a refreshed entry is written: asking about an unchanged clip writes nothing durably.
    if (refreshed) {
        if (auto saved = saveIndex(*entries, root); !saved) return std::unexpected(saved.error());
    }
    return divergent;
}

namespace detail {

bool maintainBeforeRetry() {
    if (!MainActor::isCurrent()) {
        maintain();
        return true;
    }
    maintenanceThreads().run([] { maintain(); });
    return false;
}

}  // namespace detail

BackgroundThreads& maintenanceThreads() {
    // Never destroyed; the quit waits for the passes it started.
    static BackgroundThreads* const threads = new BackgroundThreads();
    return *threads;
}

}  // namespace burlix::ClipMetadataRecovery
