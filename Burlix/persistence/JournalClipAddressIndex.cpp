#include "Burlix/persistence/JournalClipAddressIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Text.h"

namespace burlix {

struct JournalClipAddressIndex::Fields {
    struct Call {
        std::optional<std::string> detectionID;
        std::optional<bool> captured;
        std::optional<double> detectedAtSeconds;
    };

    std::optional<std::vector<std::string>> journalPathIDs;  // identifiers the clip had before it moved
    std::optional<std::string> captureJournalID;              // the capture that wrote the clip
    std::optional<std::string> detectionID;
    // The calls of "sequence": none when there is no sequence or it has no calls, and when any
    // value inside the sequence has the wrong type (the whole sequence is then dropped).
    std::optional<std::vector<Call>> calls;
    bool isSibling = false;  // the object has the key "siblingOf" at all, null included
    std::optional<std::string> sound;
    std::optional<double> detectedAtSeconds;
    std::optional<std::string> detectedAt;

    // Each field on its own: absent, null or of another type leaves just that field empty.
    static Fields decode(const nlohmann::json& object) {
        Fields result;
        if (auto identifiers = object.find("journalPathIDs"); identifiers != object.end()) {
            if (auto texts = json::asStringArray(*identifiers)) result.journalPathIDs = std::move(*texts);
        }
        result.captureJournalID = ignoringErrors(json::optionalString(object, "captureJournalID"));
        result.detectionID = ignoringErrors(json::optionalString(object, "detectionID"));
        if (auto sequence = object.find("sequence"); sequence != object.end()) result.calls = decodeCalls(*sequence);
        result.isSibling = object.contains("siblingOf");
        result.sound = ignoringErrors(json::optionalString(object, "sound"));
        result.detectedAtSeconds = ignoringErrors(json::optionalDouble(object, "detectedAtSeconds"));
        result.detectedAt = ignoringErrors(json::optionalString(object, "detectedAt"));
        return result;
    }

private:
    template <typename T>
    static std::optional<T> ignoringErrors(std::expected<std::optional<T>, json::DecodeError> decoded) {
        return decoded ? std::move(*decoded) : std::nullopt;
    }

    // Inside "sequence", absent or null keys leave a value empty, but a value of the wrong type
    // anywhere drops the whole sequence.
    static std::optional<std::vector<Call>> decodeCalls(const nlohmann::json& sequence) {
        if (!sequence.is_object()) return std::nullopt;
        auto calls = json::optionalArray(sequence, "calls");
        if (!calls || *calls == nullptr) return std::nullopt;
        std::vector<Call> result;
        for (const nlohmann::json& element : **calls) {
            if (!element.is_object()) return std::nullopt;
            auto detectionID = json::optionalString(element, "detectionID");
            auto captured = json::optionalBool(element, "captured");
            auto detectedAtSeconds = json::optionalDouble(element, "detectedAtSeconds");
            if (!detectionID || !captured || !detectedAtSeconds) return std::nullopt;
            result.push_back({std::move(*detectionID), *captured, *detectedAtSeconds});
        }
        return result;
    }
};

namespace {

constexpr double lifetimeSeconds = 5;
constexpr int cachedDays = 4;
constexpr int clipsPerDay = 20'000;
constexpr double timeLimitSeconds = 9e12;
constexpr std::int64_t timeWindowMilliseconds = 6;
constexpr std::size_t maximumKeys = 100'000;  // keys of all maps of a day patched by a move
constexpr std::size_t maximumSoundBytes = 128;
constexpr const char* defaultSound = "pop";
constexpr const char* siblingsFolderName = "Siblings";

// Whether `path` lies strictly below `folder`, comparing whole components (empty ones skipped),
// so that "/a/bc" is not below "/a/b". Both are paths in address or resolved form.
bool isInside(std::string_view path, std::string_view folder) {
    auto next = [](std::string_view& rest) {
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find('/'), rest.size());
        const std::string_view component = rest.substr(0, end);
        rest.remove_prefix(end);
        return component;
    };
    for (;;) {
        const std::string_view wanted = next(folder);
        const std::string_view actual = next(path);
        if (wanted.empty()) return !actual.empty();
        if (wanted != actual) return false;
    }
}

// The root of one operation: its address path and its symlink-resolved path (none when the root
// cannot be resolved; then nothing under it is valid).
struct Root {
    std::filesystem::path url;
    std::string address;
    std::optional<std::string> resolved;

    explicit Root(const std::filesystem::path& root)
        : url(root), address(JournalClipReference::addressPath(root)), resolved(resolvedRealPath(root.native())) {}
};

// The checks of `valid` that need the disk, for a path already known to lie under the root by
// address: no ".untrimmed" component, a regular file itself (a symbolic link is not), inside the
// root once links are resolved, and not protected.
bool validFile(const std::string& url, const Root& root) {
    if (CaptureBackup::hasUntrimmedComponent(url)) return false;
    struct stat status {};
    if (::lstat(url.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const std::optional<std::string> resolved = resolvedRealPath(url);
    if (!resolved || !root.resolved || !isInside(*resolved, *root.resolved)) return false;
    return !CaptureBackup::isProtected(url);
}

// Whether `url` is a clip file that may be handed out: under the root by address and passing
// `validFile`. The extension is not checked.
bool valid(const std::string& url, const Root& root) {
    return JournalClipReference::relativePath(url, root.url) && validFile(url, root);
}

std::optional<std::string> address(const std::string& url, const Root& root) {
    const std::optional<std::string> relative = JournalClipReference::relativePath(url, root.url);
    if (!relative) return std::nullopt;
    return JournalClipReference::hash(*relative);
}

std::string sidecarOf(const std::string& clip) { return CaptureLayout::metadataURL(clip).native(); }

// The first component of `url`'s path below the root, when `url` is under it.
std::optional<std::string> dayComponent(const std::string& url, const Root& root) {
    const std::optional<std::string> relative = JournalClipReference::relativePath(url, root.url);
    if (!relative) return std::nullopt;
    return relative->substr(0, relative->find('/'));
}

std::string dayFolderKey(const Root& root, std::string_view day) {
    std::string key = root.address;
    if (key != "/") key += '/';
    key += day;
    return key;
}

template <typename Map>
void eraseFromSets(Map& map, const std::string& url) {
    for (auto entry = map.begin(); entry != map.end();) {
        entry->second.erase(url);
        entry = entry->second.empty() ? map.erase(entry) : std::next(entry);
    }
}

template <typename Map>
void replaceInSets(Map& map, const std::string& from, const std::string& to) {
    for (auto& [key, urls] : map) {
        if (urls.erase(from) > 0) urls.insert(to);
    }
}

template <typename Map>
void eraseValues(Map& map, const std::string& url) {
    std::erase_if(map, [&](const auto& entry) { return entry.second == url; });
}

// One visible entry of a listed folder.
struct Listed {
    std::filesystem::path path;
    bool isFolder = false;  // a real folder (a symbolic link to one is not)
};

// The visible entries of one folder, read at once and the folder closed again, so that a walk
// holds one descriptor at a time whatever the depth of the tree. At most `budget` entries are
// read in all (the budget shrinks by each one); none when the folder cannot be opened.
std::optional<std::vector<Listed>> listFolder(const std::filesystem::path& folder, std::size_t& budget) {
    std::error_code error;
    std::filesystem::directory_iterator iterator(folder, error);
    if (error) return std::nullopt;
    std::vector<Listed> entries;
    while (budget > 0 && iterator != std::filesystem::directory_iterator()) {
        const std::filesystem::directory_entry& entry = *iterator;
        if (!entry.path().filename().native().starts_with('.')) {
            std::error_code typeError;
            const bool isFolder = entry.symlink_status(typeError).type() == std::filesystem::file_type::directory;
            entries.push_back({entry.path(), isFolder});
            --budget;
        }
        iterator.increment(error);
        if (error) break;  // what was read so far stands
    }
    return entries;
}

// Walks a folder tree in pre-order without following symbolic links, skipping hidden files and
// folders (so ".metadata" and ".untrimmed" are never entered). A subfolder that cannot be read
// is skipped; `visit` returns false to stop the walk. At most `budget` entries are listed, so a
// walk that visits fewer keeps its memory bounded too. False when `folder` cannot be listed.
template <typename Visit>
bool enumerate(const std::filesystem::path& folder, std::size_t budget, Visit&& visit) {
    struct Level {
        std::vector<Listed> entries;
        std::size_t next = 0;
    };
    std::optional<std::vector<Listed>> top = listFolder(folder, budget);
    if (!top) return false;
    std::vector<Level> stack;
    stack.push_back(Level{std::move(*top), 0});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Listed entry = std::move(level.entries[level.next++]);
        if (!visit(entry.path)) return true;
        if (entry.isFolder) {
            if (auto children = listFolder(entry.path, budget)) stack.push_back(Level{std::move(*children), 0});
        }
    }
    return true;
}

std::mutex sharedUptimeLock;
JournalClipAddressIndex::Uptime sharedUptimeOverride;  // guarded by sharedUptimeLock

}  // namespace

JournalClipAddressIndex& JournalClipAddressIndex::shared() {
    // Never destroyed: clip lookups run on background threads that may still read it while the
    // process exits.
    static auto* const index = new JournalClipAddressIndex(lifetimeSeconds, cachedDays, clipsPerDay, [] {
        std::lock_guard guard(sharedUptimeLock);
        return sharedUptimeOverride ? sharedUptimeOverride() : Clock::system().uptime();
    });
    return *index;
}

void JournalClipAddressIndex::setSharedUptimeOverride(Uptime uptime) {
    std::lock_guard guard(sharedUptimeLock);
    sharedUptimeOverride = std::move(uptime);
}

JournalClipAddressIndex::JournalClipAddressIndex(double lifetime, int maximumDays, int maximumClips, Uptime uptime)
    : JournalClipAddressIndex(lifetime, maximumDays, maximumClips, std::move(uptime), Limits{}) {}

JournalClipAddressIndex::JournalClipAddressIndex(double lifetime, int maximumDays, int maximumClips, Uptime uptime,
                                                 Limits limits)
    : uptime_(uptime ? std::move(uptime) : Uptime([] { return Clock::system().uptime(); })),
      lifetime_(lifetime),
      maximumDays_(static_cast<std::size_t>(std::max(maximumDays, 1))),
      maximumClips_(static_cast<std::size_t>(std::max(maximumClips, 0))),
      limits_(limits) {}

JournalClipAddressIndex::~JournalClipAddressIndex() = default;

int JournalClipAddressIndex::builds() const {
    std::lock_guard guard(lock_);
    return builds_;
}

std::size_t JournalClipAddressIndex::heldDays() const {
    std::lock_guard guard(lock_);
    return days_.size();
}

// --- reading one sidecar --------------------------------------------------------------------

std::optional<JournalClipAddressIndex::Fields> JournalClipAddressIndex::fields(
    const std::string& sidecar, const std::optional<std::string>& resolvedRoot) {
    const std::optional<std::string> resolved = resolvedRealPath(sidecar);
    if (!resolvedRoot || !resolved || !isInside(*resolved, *resolvedRoot)) return std::nullopt;
    if (CaptureBackup::isProtected(sidecar)) return std::nullopt;

    // Most changes the index hears of are the store's own writes: their object is at hand.
    const auto object = SidecarStore::current(sidecar);
    if (!object) return std::nullopt;
    return Fields::decode(*object);
}

// --- adding one clip's metadata to a day ----------------------------------------------------

void JournalClipAddressIndex::addMetadata(const Fields& fields, const std::string& file, Day& day) const {
    const std::size_t remembered = fields.journalPathIDs ? fields.journalPathIDs->size() : 0;
    if (remembered > maximumRemembered || (fields.calls && fields.calls->size() > maximumRemembered)) {
        day.capacity = true;
        return;
    }
    day.associations += remembered + (fields.calls ? 2 * (fields.calls->size() + 1) : 2);
    if (day.associations > limits_.associations) {
        day.capacity = true;
        return;
    }
    if (fields.journalPathIDs) {
        for (const std::string& identifier : *fields.journalPathIDs) {
            if (ClipMetadataPrivacy::allows(identifier, ClipMetadataPrivacy::Rule::sha256)) day.aliases[identifier].insert(file);
        }
    }

    // Sibling-microphone clips are never detection or time candidates.
    if (fields.isSibling || std::filesystem::path(file).parent_path().filename() == siblingsFolderName) return;

    // A call recorded as not captured is not in this clip's audio.
    std::vector<const Fields::Call*> kept;
    if (fields.calls) {
        for (const Fields::Call& call : *fields.calls) {
            if (call.captured.value_or(true)) kept.push_back(&call);
        }
    }

    auto addDetection = [&](const std::optional<std::string>& text) {
        if (!text) return;
        if (auto identifier = Uuid::parse(*text)) day.detections[*identifier].insert(file);
    };
    addDetection(fields.detectionID);
    for (const Fields::Call* call : kept) addDetection(call->detectionID);

    const std::string sound = fields.sound.value_or(defaultSound);
    if (sound.size() > maximumSoundBytes) return;

    std::optional<double> ownTime = fields.detectedAtSeconds;
    if (!ownTime && fields.detectedAt) {
        if (auto date = text::parseISO8601(*fields.detectedAt, text::FractionalSeconds::omitted)) {
            ownTime = unixSeconds(*date);
        }
    }
    auto addTime = [&](std::optional<double> seconds) {
        if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) >= timeLimitSeconds) return;
        day.times[TimeKey{sound, static_cast<std::int64_t>(std::floor(*seconds * 1000))}].insert(file);
    };
    addTime(ownTime);
    for (const Fields::Call* call : kept) addTime(call->detectedAtSeconds);
}

// --- days -----------------------------------------------------------------------------------

JournalClipAddressIndex::Day JournalClipAddressIndex::build(const std::filesystem::path& root,
                                                            const std::string& dayName, const std::string& dayFolder,
                                                            double now) const {
    Day day;
    day.builtAt = now;
    day.usedAt = now;

    struct stat status {};
    if (::lstat(dayFolder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        day.missing = true;
        return day;
    }
    const Root rootInfo(root);
    std::size_t seen = 0;
    // One entry more than a build may see, so that a tree beyond the limit is still noticed.
    const bool listed = enumerate(dayFolder, limits_.entries + 1, [&](const std::filesystem::path& entry) {
        if (day.capacity || day.direct.size() >= maximumClips_ || seen >= limits_.entries) {
            day.capacity = true;
            return false;
        }
        ++seen;
        if (text::asciiLowercased(entry.extension().native()) != ".flac") return true;
        // Entries are listed below the day folder's address path, so they are in address form
        // already and their relative path is the day followed by the path within the day.
        const std::string& clip = entry.native();
        if (!validFile(clip, rootInfo)) return true;
        day.direct[JournalClipReference::hash(dayName + clip.substr(dayFolder.size()))] = clip;
        day.spellings[text::asciiLowercased(clip)] = clip;
        if (auto sidecarFields = fields(sidecarOf(clip), rootInfo.resolved)) addMetadata(*sidecarFields, clip, day);
        return true;
    });
    if (!listed) day.missing = true;
    return day;
}

const JournalClipAddressIndex::Day& JournalClipAddressIndex::day(const std::filesystem::path& root,
                                                                 std::string_view dayName) {
    const std::string key = dayFolderKey(Root(root), dayName);
    const double now = uptime_();
    dropExpiredDays(now);

    if (auto cached = days_.find(key); cached != days_.end() && now - cached->second.builtAt < lifetime_) {
        cached->second.usedAt = now;
        return cached->second;
    }

    // A day pushed out of the cache soon after its build is not rebuilt until its lifetime is
    // over: lookups meanwhile answer as over capacity, so a loop over many days cannot make the
    // index list folders without end.
    auto transient = [&](double builtAt) -> const Day& {
        transient_ = Day{};
        transient_.capacity = true;
        transient_.builtAt = builtAt;
        transient_.usedAt = now;
        return transient_;
    };
    if (auto recorded = builtAt_.find(key); recorded != builtAt_.end() && now - recorded->second < lifetime_) {
        return transient(recorded->second);
    }
    if (!builtAt_.contains(key) && builtAt_.size() >= maximumBuildTimes) {
        auto oldest = builtAt_.end();
        for (auto entry = builtAt_.begin(); entry != builtAt_.end(); ++entry) {
            if (now - entry->second < lifetime_) continue;
            if (oldest == builtAt_.end() || entry->second < oldest->second) oldest = entry;
        }
        if (oldest == builtAt_.end()) return transient(now);
        builtAt_.erase(oldest);
    }

    days_.erase(key);
    while (days_.size() >= maximumDays_) {
        auto leastRecent = std::ranges::min_element(days_, {}, [](const auto& entry) { return entry.second.usedAt; });
        days_.erase(leastRecent);
    }

    Day built = build(root, std::string(dayName), key, now);
    built.builtAt = uptime_();
    builtAt_[key] = built.builtAt;
    ++builds_;
    return days_.insert_or_assign(key, std::move(built)).first->second;
}

void JournalClipAddressIndex::dropExpiredDays(double now) {
    std::erase_if(days_, [&](const auto& entry) { return now - entry.second.builtAt >= lifetime_; });
}

// --- lookups --------------------------------------------------------------------------------

JournalClipReference::Resolution JournalClipAddressIndex::resolve(const JournalClipReference& reference,
                                                                  const std::filesystem::path& root) {
    using Reason = PersistenceJournal::ApplyFailureReason;
    std::lock_guard guard(lock_);
    const Root rootInfo(root);
    // A reference that names its capture never takes a clip whose sidecar, read now, names
    // another: that is a later clip at the place of one that moved away. A sidecar that names
    // none (or cannot be read) cannot tell, and is taken as before.
    const std::optional<Uuid> capture =
        reference.captureJournalID ? Uuid::parse(*reference.captureJournalID) : std::nullopt;
    auto anotherCapture = [&](const std::optional<Fields>& now) {
        if (!capture || !now || !now->captureJournalID) return false;
        const std::optional<Uuid> carried = Uuid::parse(*now->captureJournalID);
        return carried && *carried != *capture;
    };

    // A clip this process saved or changed lately: the day's entry for its identifier would be
    // this very file, so the day need not be listed for it.
    if (auto recent = recent_.find(reference.pathID); recent != recent_.end()) {
        const std::string& clip = recent->second.clip;
        if (dayComponent(clip, rootInfo) == reference.day && address(clip, rootInfo) == reference.pathID &&
            validFile(clip, rootInfo) && !(capture && anotherCapture(fields(sidecarOf(clip), rootInfo.resolved)))) {
            return {std::filesystem::path(clip), std::nullopt};
        }
    }

    const Day& found = day(root, reference.day);
    if (found.missing) return {std::nullopt, Reason::missingDay};
    if (found.capacity) return {std::nullopt, Reason::indexCapacity};

    if (auto direct = found.direct.find(reference.pathID); direct != found.direct.end() && valid(direct->second, rootInfo) &&
        !(capture && anotherCapture(fields(sidecarOf(direct->second), rootInfo.resolved)))) {
        return {std::filesystem::path(direct->second), std::nullopt};
    }

    // A clip that moved: its sidecar must still remember the identifier now (or be unreadable,
    // which keeps the answer the build saw).
    std::vector<std::string> remembering;
    if (auto aliases = found.aliases.find(reference.pathID); aliases != found.aliases.end()) {
        for (const std::string& clip : aliases->second) {
            if (!valid(clip, rootInfo)) continue;
            const std::optional<Fields> now = fields(sidecarOf(clip), rootInfo.resolved);
            if (now && !(now->journalPathIDs && std::ranges::find(*now->journalPathIDs, reference.pathID) != now->journalPathIDs->end())) continue;
            if (anotherCapture(now)) continue;
            remembering.push_back(clip);
        }
    }
    if (remembering.size() == 1) return {std::filesystem::path(remembering.front()), std::nullopt};
    if (remembering.empty()) return {std::nullopt, Reason::referenceUnresolved};
    return {std::nullopt, Reason::ambiguousReference};
}

std::vector<std::filesystem::path> JournalClipAddressIndex::detectionCandidates(const std::filesystem::path& root,
                                                                               std::string_view dayName,
                                                                               const Uuid& detectionID) {
    if (!ClipMetadataPrivacy::allows(dayName, ClipMetadataPrivacy::Rule::day)) return {};
    std::lock_guard guard(lock_);
    const Day& found = day(root, dayName);
    if (found.capacity) return {};
    std::vector<std::filesystem::path> result;
    const Root rootInfo(root);
    if (auto clips = found.detections.find(detectionID); clips != found.detections.end()) {
        for (const std::string& clip : clips->second) {
            if (valid(clip, rootInfo)) result.emplace_back(clip);
        }
    }
    return result;
}

std::vector<std::filesystem::path> JournalClipAddressIndex::timeCandidates(const std::filesystem::path& root,
                                                                          std::string_view dayName,
                                                                          std::string_view sound,
                                                                          std::chrono::system_clock::time_point when) {
    if (!ClipMetadataPrivacy::allows(dayName, ClipMetadataPrivacy::Rule::day)) return {};
    const double seconds = unixSeconds(when);
    if (!std::isfinite(seconds) || std::fabs(seconds) >= timeLimitSeconds) return {};
    const auto millisecond = static_cast<std::int64_t>(std::floor(seconds * 1000));

    std::lock_guard guard(lock_);
    const Day& found = day(root, dayName);
    if (found.capacity) return {};
    std::set<std::string> clips;
    for (std::int64_t offset = -timeWindowMilliseconds; offset <= timeWindowMilliseconds; ++offset) {
        if (auto entry = found.times.find(TimeKey{std::string(sound), millisecond + offset}); entry != found.times.end()) {
            clips.insert(entry->second.begin(), entry->second.end());
        }
    }
    std::vector<std::filesystem::path> result;
    const Root rootInfo(root);
    for (const std::string& clip : clips) {
        if (valid(clip, rootInfo)) result.emplace_back(clip);
    }
    return result;
}

// --- patches --------------------------------------------------------------------------------

std::vector<Uuid> JournalClipAddressIndex::detectionsOf(const Fields& fields, const std::string& clip) {
    std::vector<Uuid> detections;
    if (fields.isSibling || std::filesystem::path(clip).parent_path().filename() == siblingsFolderName) return detections;
    auto add = [&](const std::optional<std::string>& text) {
        if (!text) return;
        if (auto identifier = Uuid::parse(*text)) detections.push_back(*identifier);
    };
    add(fields.detectionID);
    if (fields.calls) {
        for (const Fields::Call& call : *fields.calls) {
            if (call.captured.value_or(true)) add(call.detectionID);
        }
    }
    return detections;
}

std::vector<std::filesystem::path> JournalClipAddressIndex::recentDetectionCandidates(const std::filesystem::path& root,
                                                                                     const Uuid& detectionID) {
    std::lock_guard guard(lock_);
    const Root rootInfo(root);
    std::vector<std::filesystem::path> result;
    const auto named = recentByDetection_.find(detectionID);
    if (named == recentByDetection_.end()) return result;
    for (const std::string& identifier : named->second) {
        const Recent& recent = recent_.at(identifier);
        if (!valid(recent.clip, rootInfo)) continue;
        // The sidecar, read now, must still name the detection.
        const std::optional<Fields> now = fields(sidecarOf(recent.clip), rootInfo.resolved);
        if (!now) continue;
        const std::vector<Uuid> carried = detectionsOf(*now, recent.clip);
        if (std::ranges::find(carried, detectionID) == carried.end()) continue;
        result.emplace_back(recent.clip);
    }
    return result;
}

std::uint64_t JournalClipAddressIndex::recentMark() const { return recentTold_.load(std::memory_order_acquire); }

bool JournalClipAddressIndex::recentKeptSince(std::uint64_t mark) const {
    return newestPushedOut_.load(std::memory_order_acquire) <= mark;
}

void JournalClipAddressIndex::rememberRecent(const std::string& clip, const std::filesystem::path& root,
                                             const std::optional<std::string>& resolvedRoot) {
    const std::optional<std::string> relative = JournalClipReference::relativePath(clip, root);
    if (!relative || text::asciiLowercased(std::filesystem::path(clip).extension().native()) != ".flac") return;
    // Hidden folders (".metadata", ".untrimmed", staging) are never listed by a build.
    for (std::string_view rest = *relative; !rest.empty();) {
        if (rest.starts_with('.')) return;
        const std::size_t slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    std::string identifier = JournalClipReference::hash(*relative);
    // A clip that is gone leaves the recent clips: one put back later without a word is found by
    // a build, as before.
    struct stat status {};
    if (::lstat(clip.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        if (recent_.contains(identifier)) {
            forgetRecent(identifier);
            std::erase(recentOrder_, identifier);
        }
        return;
    }
    const std::optional<Fields> sidecarFields = fields(sidecarOf(clip), resolvedRoot);
    Recent recent{clip, sidecarFields ? detectionsOf(*sidecarFields, clip) : std::vector<Uuid>{},
                  recentTold_.load(std::memory_order_relaxed) + 1};
    recentTold_.store(recent.told, std::memory_order_release);
    if (recent_.contains(identifier)) {
        forgetRecent(identifier);
    } else {
        while (recent_.size() >= maximumRecent && !recentOrder_.empty()) {
            if (auto pushedOut = recent_.find(recentOrder_.front()); pushedOut != recent_.end()) {
                newestPushedOut_.store(std::max(newestPushedOut_.load(std::memory_order_relaxed), pushedOut->second.told),
                                       std::memory_order_release);
            }
            forgetRecent(recentOrder_.front());
            recentOrder_.pop_front();
        }
        recentOrder_.push_back(identifier);
    }
    for (const Uuid& detection : recent.detections) recentByDetection_[detection].insert(identifier);
    recent_.emplace(std::move(identifier), std::move(recent));
}

void JournalClipAddressIndex::forgetRecent(const std::string& identifier) {
    const auto known = recent_.find(identifier);
    if (known == recent_.end()) return;
    for (const Uuid& detection : known->second.detections) {
        if (auto named = recentByDetection_.find(detection); named != recentByDetection_.end()) {
            named->second.erase(identifier);
            if (named->second.empty()) recentByDetection_.erase(named);
        }
    }
    recent_.erase(known);
}

void JournalClipAddressIndex::changed(const std::filesystem::path& url, const std::filesystem::path& root) {
    const Root rootInfo(root);
    const std::string path = JournalClipReference::addressPath(url);
    const std::optional<std::string> dayName = dayComponent(path, rootInfo);
    if (!dayName || !ClipMetadataPrivacy::allows(*dayName, ClipMetadataPrivacy::Rule::day)) return;
    std::string target = path;

    std::lock_guard guard(lock_);
    dropExpiredDays(uptime_());
    const auto cached = days_.find(dayFolderKey(rootInfo, *dayName));
    if (cached == days_.end() || cached->second.capacity) {
        rememberRecent(path, root, rootInfo.resolved);
        return;
    }
    Day& day = cached->second;

    // A clip named with other letter case keeps the spelling the index already has.
    if (auto known = day.spellings.find(text::asciiLowercased(target)); known != day.spellings.end()) {
        struct stat knownStatus {}, targetStatus {};
        if (::lstat(known->second.c_str(), &knownStatus) == 0 && ::lstat(target.c_str(), &targetStatus) == 0 &&
            knownStatus.st_dev == targetStatus.st_dev && knownStatus.st_ino == targetStatus.st_ino) {
            target = known->second;
        }
    }
    rememberRecent(target, root, rootInfo.resolved);

    eraseValues(day.direct, target);
    eraseValues(day.spellings, target);
    eraseFromSets(day.aliases, target);
    eraseFromSets(day.detections, target);
    eraseFromSets(day.times, target);

    if (!valid(target, rootInfo)) return;
    const std::optional<std::string> identifier = address(target, rootInfo);
    if (!identifier) return;
    if (day.direct.size() >= maximumClips_) {
        day.capacity = true;
        return;
    }
    day.missing = false;
    day.direct[*identifier] = target;
    day.spellings[text::asciiLowercased(path)] = target;
    if (auto sidecarFields = fields(sidecarOf(target), rootInfo.resolved)) addMetadata(*sidecarFields, target, day);
}

void JournalClipAddressIndex::moved(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const std::filesystem::path& root) {
    const Root rootInfo(root);
    const std::string source = JournalClipReference::addressPath(from);
    const std::string destination = JournalClipReference::addressPath(to);

    std::lock_guard guard(lock_);
    rememberRecent(source, root, rootInfo.resolved);
    rememberRecent(destination, root, rootInfo.resolved);
    dropExpiredDays(uptime_());
    for (auto& [folder, day] : days_) {
        if (day.capacity || !isInside(source, folder)) continue;
        eraseValues(day.direct, source);
        eraseValues(day.spellings, source);
        replaceInSets(day.aliases, source, destination);
        replaceInSets(day.detections, source, destination);
        replaceInSets(day.times, source, destination);

        if (auto identifier = address(destination, rootInfo)) {
            if (!day.direct.contains(*identifier) && day.direct.size() >= maximumClips_) {
                day.capacity = true;
                continue;
            }
            day.direct[*identifier] = destination;
            day.spellings[text::asciiLowercased(destination)] = destination;
        }
        if (auto sidecarFields = fields(sidecarOf(destination), rootInfo.resolved)) addMetadata(*sidecarFields, destination, day);
        const std::size_t keys = day.direct.size() + day.aliases.size() + day.detections.size() + day.times.size();
        if (day.direct.size() > maximumClips_ || keys > maximumKeys) day.capacity = true;
    }
}

}  // namespace burlix
