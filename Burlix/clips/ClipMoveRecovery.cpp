#include "Burlix/clips/ClipMoveRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Digest.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"

namespace burlix::ClipMoveRecovery {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t maximumFailures = 64;
constexpr double maximumBackoffSeconds = 300;
constexpr int ancestorsSearchedForDay = 6;

struct WalkRecord {
    double finished = 0;
    bool running = false;
};

// The registry and the walk records. `lock` is held for map work only: no file is touched and no
// other lock is taken while it is held.
struct State {
    std::mutex lock;
    std::unordered_map<std::string, Endpoint> prepared;  // source's address path → entry
    std::unordered_map<std::string, WalkRecord> attempts;  // folder's address path → last walk
};

State& state() {
    static State shared;
    return shared;
}

PosixError posix(int code) { return PosixError::fromErrno(code); }

bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool isRegularFileNoFollow(const fs::path& path) {
    struct stat status {};
    return systemCalls().lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A sidecar read for recovery: never through a final link, never blocking on a FIFO, a regular
// file of at most 8 MiB holding one JSON object. Anything else is nothing.
std::optional<json::Value> readSidecarObject(const fs::path& sidecar) { return SidecarFiles::readObject(sidecar); }

std::optional<Plan> readPlan(const fs::path& sidecar) {
    auto object = readSidecarObject(sidecar);
    if (!object) return std::nullopt;
    const auto found = object->find(planKey);
    if (found == object->end()) return std::nullopt;
    auto plan = Plan::fromJSON(*found);
    if (!plan) return std::nullopt;
    return std::move(*plan);
}

// What the pending-move test reads from a sidecar: its detection and the detection whose sibling
// clip it is. An ID that is not a UUID spoils the whole read.
struct Identity {
    std::optional<Uuid> detectionID;
    std::optional<Uuid> siblingOfDetectionID;
};

std::optional<std::optional<Uuid>> optionalUuid(const json::Value& object, std::string_view key) {
    auto text = json::optionalString(object, key);
    if (!text) return std::nullopt;
    if (!*text) return std::optional<Uuid>();
    auto uuid = Uuid::parse(**text);
    if (!uuid) return std::nullopt;
    return std::optional<Uuid>(*uuid);
}

std::optional<Identity> identity(const fs::path& clip) {
    auto object = readSidecarObject(CaptureLayout::metadataURL(clip));
    if (!object) return std::nullopt;
    Identity result;
    auto own = optionalUuid(*object, "detectionID");
    if (!own) return std::nullopt;
    result.detectionID = *own;
    auto sibling = json::optionalObjectMember(*object, "siblingOf");
    if (!sibling) return std::nullopt;
    if (*sibling != nullptr) {
        auto of = optionalUuid(**sibling, "detectionID");
        if (!of) return std::nullopt;
        result.siblingOfDetectionID = *of;
    }
    return result;
}

// Registers under the lock; false when refused for a full registry.
bool registerLocked(State& shared, const std::string& key, const fs::path& source, const fs::path& destination,
                    std::size_t capacity) {
    if (shared.prepared.contains(key)) return true;
    if (shared.prepared.size() >= capacity) return false;
    shared.prepared.emplace(key, Endpoint{source, destination, 0, 0, false});
    return true;
}

// Under the lock: whether `key`'s folder may be walked now; when so, marks the walk running.
bool allowWalkLocked(State& shared, const std::string& key, double now) {
    if (const auto found = shared.attempts.find(key); found != shared.attempts.end()) {
        if (found->second.running || now - found->second.finished < walkSpacingSeconds) return false;
    } else if (shared.attempts.size() >= maximumWalkRecords) {
        auto oldest = shared.attempts.end();
        for (auto it = shared.attempts.begin(); it != shared.attempts.end(); ++it) {
            if (it->second.running || now - it->second.finished < walkSpacingSeconds) continue;
            if (oldest == shared.attempts.end() || it->second.finished < oldest->second.finished) oldest = it;
        }
        if (oldest == shared.attempts.end()) return false;
        shared.attempts.erase(oldest);
    }
    shared.attempts[key] = {now, true};
    return true;
}

using Destinations = std::unordered_map<std::string, std::vector<fs::path>>;

// The locked part of an attempt: moves the sidecar after its audio when the audio at the
// destination is provably the same clip. Ends without error whenever the evidence changed.
std::expected<void, ClipFileError> moveSidecarAfterAudio(const fs::path& sidecar, const fs::path& source,
                                                          const fs::path& destinationAudio, const Plan& plan) {
    const fs::path destinationSidecar = CaptureLayout::metadataURL(destinationAudio);
    if (entryExists(source) || entryExists(destinationSidecar)) return {};
    if (!isRegularFileNoFollow(destinationAudio)) return {};
    auto hash = fileHash(destinationAudio);
    if (!hash) return std::unexpected(ClipFileError::posix(hash.error().code));
    if (*hash != plan.audioHash) return {};
    std::error_code error;
    fs::create_directories(destinationSidecar.parent_path(), error);
    if (error) return std::unexpected(ClipFileError::posix(error.value()));
    // Never over a sidecar that appeared since the check above.
    if (auto moved = moveWithoutReplacing(sidecar, destinationSidecar); !moved) {
        return std::unexpected(ClipFileError::posix(moved.error().code));
    }
    if (auto synced = syncDirectories(source, destinationAudio, true); !synced) {
        return std::unexpected(ClipFileError::posix(synced.error().code));
    }
    ClipIndex::shared().moved(source, destinationAudio);
    return {};
}

// The audio a sidecar in a ".metadata" folder belongs to.
fs::path audioOf(const fs::path& sidecar) {
    return sidecar.parent_path().parent_path() / (sidecar.stem().string() + ".flac");
}

// Recovers one sidecar whose plan may name audio that has gone (see the header).
void recoverSidecar(const fs::path& sidecar, const Destinations& destinations, const Clock& clock) {
    const fs::path source = audioOf(sidecar);
    if (entryExists(source)) return;
    const auto plan = readPlan(sidecar);
    if (!plan) return;
    if (plan->source != address(source)) return;
    if (!ClipMetadataPrivacy::allows(plan->audioHash, ClipMetadataPrivacy::Rule::sha256)) return;
    const auto listed = destinations.find(plan->destination);
    if (listed == destinations.end() || listed->second.size() != 1) return;
    const fs::path destinationAudio = listed->second.front();
    if (entryExists(CaptureLayout::metadataURL(destinationAudio))) return;

    State& shared = state();
    const std::string key = JournalClipReference::addressPath(source);
    {
        std::lock_guard guard(shared.lock);
        if (!registerLocked(shared, key, source, destinationAudio, maximumPreparedMoves)) return;
        Endpoint& entry = shared.prepared.at(key);
        if (entry.running || clock.uptime() < entry.eligibleAt) return;
        entry.running = true;
    }

    // Tried without waiting: a mover at work makes the attempt fail at once and back off rather
    // than block a journal queue.
    const fs::path sourceFolder = source.parent_path().lexically_normal();
    const fs::path destinationFolder = destinationAudio.parent_path().lexically_normal();
    auto attempt = [&]() -> std::expected<void, ClipFileError> {
        return moveSidecarAfterAudio(sidecar, source, destinationAudio, *plan);
    };
    std::expected<void, ClipFileError> result;
    if (sourceFolder == destinationFolder) {
        result = FinderTags::withLock(source, true, attempt);
    } else {
        const bool sourceFirst = sourceFolder.string() < destinationFolder.string();
        const fs::path& first = sourceFirst ? source : destinationAudio;
        const fs::path& second = sourceFirst ? destinationAudio : source;
        result = FinderTags::withLock(first, true, [&] { return FinderTags::withLock(second, true, attempt); });
    }
    if (!result) {
        Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::shadowDoubleRestore, result.error(),
                                              std::nullopt));
    }

    std::lock_guard guard(shared.lock);
    const auto found = shared.prepared.find(key);
    if (found == shared.prepared.end()) return;  // finished and reported
    Endpoint& entry = found->second;
    entry.running = false;
    entry.failures = std::min(entry.failures + 1, maximumFailures);
    const std::int64_t exponent = std::min<std::int64_t>(std::max<std::int64_t>(entry.failures, 1) - 1, 6);
    entry.eligibleAt = clock.uptime() + std::min(5.0 * static_cast<double>(std::int64_t{1} << exponent), maximumBackoffSeconds);
}

// The walk of one tree: collects sidecars (JSON files directly in a ".metadata" folder) and audio
// (regular ".flac" files outside every ".metadata" folder) within the walk's budgets. Links are
// never followed, so every entry's resolved location is the resolved root joined with its
// relative path, and nothing below a root outside a backup area can lie inside one except under
// a hidden name, which is skipped.
class TreeWalk {
public:
    TreeWalk(const fs::path& root, const fs::path& resolvedRoot, std::int64_t budget)
        : root_(root), resolvedRoot_(resolvedRoot), budget_(budget) {}

    // False when the walk went over a budget (nothing may then be recovered).
    bool run() {
        const SystemCalls& calls = systemCalls();
        UniqueFd fd(calls.open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!fd) return true;  // nothing to walk
        if (!walk(std::move(fd), root_, resolvedRoot_, false)) return false;
        return sidecars.size() <= walkMaximumSidecars && destinations.size() <= walkMaximumAddresses;
    }

    std::vector<fs::path> sidecars;
    Destinations destinations;

private:
    bool overBudget() const {
        return budget_ <= 0 || sidecars.size() > walkMaximumSidecars || destinations.size() > walkMaximumAddresses;
    }

    bool walk(UniqueFd fd, const fs::path& folder, const fs::path& resolvedFolder, bool insideMetadata) {
        const int folderFd = fd.get();
        DIR* listing = ::fdopendir(fd.release());
        if (listing == nullptr) {
            ::close(folderFd);
            return true;  // an unreadable folder is skipped, like any enumeration error
        }
        struct Item {
            std::string name;
            unsigned char type;
        };
        std::vector<Item> items;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            items.push_back({std::string(name), entry->d_type});
        }
        std::ranges::sort(items, {}, &Item::name);
        bool withinBudget = true;
        for (Item& item : items) {
            if (overBudget()) {
                withinBudget = false;
                break;
            }
            --budget_;
            unsigned char type = item.type;
            if (type == DT_UNKNOWN) {
                struct stat status {};
                if (systemCalls().fstatat(::dirfd(listing), item.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            const bool isMetadataFolder = item.name == CaptureLayout::metadataFolderName;
            if (item.name.starts_with('.') && !isMetadataFolder) continue;
            const fs::path path = folder / item.name;
            if (type == DT_DIR) {
                UniqueFd child(systemCalls().openat(::dirfd(listing), item.name.c_str(),
                                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
                if (!child) continue;
                if (!walk(std::move(child), path, resolvedFolder / item.name, insideMetadata || isMetadataFolder)) {
                    withinBudget = false;
                    break;
                }
                continue;
            }
            const fs::path extension = path.extension();
            if (extension == ".json" && folder.filename() == CaptureLayout::metadataFolderName) {
                sidecars.push_back(path);
            } else if (!insideMetadata && type == DT_REG && text::asciiLowercased(extension.string()) == ".flac") {
                const std::string location = (resolvedFolder / item.name).lexically_normal().string();
                destinations[Digest::sha256Hex(location)].push_back(path);
            }
        }
        ::closedir(listing);
        return withinBudget;
    }

    fs::path root_;
    fs::path resolvedRoot_;
    std::int64_t budget_;
};

void walkAndRecover(const fs::path& folder, const Clock& clock, std::int64_t entryBudget) {
    if (CaptureBackup::isProtected(folder)) return;
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(folder, error);
    if (error) resolved = folder.lexically_normal();
    TreeWalk walk(folder, resolved, entryBudget);
    if (!walk.run()) return;
    for (const fs::path& sidecar : walk.sidecars) recoverSidecar(sidecar, walk.destinations, clock);
}

// Whether `sidecar`, left behind by its audio, plans that audio's move to `destinationAddress`
// and `clip` holds the planned bytes: the evidence recovery asks for. `clipHash` is read once,
// when first needed.
bool plansArrival(const fs::path& sidecar, const fs::path& clip, const std::string& destinationAddress,
                  std::optional<std::string>& clipHash) {
    const fs::path source = audioOf(sidecar);
    if (entryExists(source)) return false;
    const auto plan = readPlan(sidecar);
    if (!plan || plan->destination != destinationAddress || plan->source != address(source)) return false;
    if (!clipHash) {
        auto hash = fileHash(clip);
        if (!hash) return false;
        clipHash = std::move(*hash);
    }
    return *clipHash == plan->audioHash;
}

// The location test of `hasPendingMove` for sidecars that carry no IDs: the source lies in the
// clip's place (or its "Siblings" folder) and is the clip or a sibling-microphone clip of it.
bool sameClipByLocation(const fs::path& clip, const fs::path& source) {
    fs::path base = source.parent_path();
    if (base.filename() == "Siblings") base = base.parent_path();
    const fs::path present = ClipIndex::shared().current(base / clip.filename());
    if (JournalClipReference::addressPath(present) != JournalClipReference::addressPath(clip)) return false;
    if (source.filename() == clip.filename()) return true;
    return source.stem().string().starts_with(clip.stem().string() + " \u00B7 ");
}

}  // namespace

json::Value Plan::toJSON() const {
    return {{"source", source}, {"destination", destination}, {"audioHash", audioHash}};
}

std::expected<Plan, json::DecodeError> Plan::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Plan plan;
    auto source = json::requireString(value, "source");
    if (!source) return std::unexpected(source.error());
    auto destination = json::requireString(value, "destination");
    if (!destination) return std::unexpected(destination.error());
    auto audioHash = json::requireString(value, "audioHash");
    if (!audioHash) return std::unexpected(audioHash.error());
    plan.source = std::move(*source);
    plan.destination = std::move(*destination);
    plan.audioHash = std::move(*audioHash);
    return plan;
}

std::string address(const fs::path& url) { return Digest::sha256Hex(ClipIndex::normalisedLocation(url)); }

std::expected<std::string, PosixError> fileHash(const fs::path& url) {
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd) return std::unexpected(posix(EIO));
    struct stat status {};
    if (calls.fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::unexpected(posix(EIO));
    Digest::Sha256 hash;
    std::vector<std::uint8_t> chunk(hashChunkBytes);
    while (true) {
        const ssize_t got = calls.read(fd.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PosixError::last());
        }
        if (got == 0) break;
        hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
    }
    return hash.finishHex();
}

std::expected<void, PosixError> prepare(const fs::path& source, const fs::path& destination,
                                        std::size_t registryCapacity) {
    if (CaptureBackup::isProtected(source) || CaptureBackup::isProtected(destination)) return std::unexpected(posix(EPERM));
    if (!isRegularFileNoFollow(source)) return std::unexpected(posix(EIO));
    if (auto kept = JournalClipReference::preserveAddress(source); !kept) return std::unexpected(kept.error());
    auto audioHash = fileHash(source);
    if (!audioHash) return std::unexpected(audioHash.error());
    const Plan plan{address(source), address(destination), std::move(*audioHash)};
    const json::Value planJSON = plan.toJSON();
    const bool stored = SidecarStore::update(CaptureLayout::metadataURL(source), false,
                                             [&](json::Value& sidecar) { sidecar[planKey] = planJSON; });
    if (!stored) return std::unexpected(posix(EIO));
    if (!registerMove(source, destination, registryCapacity)) return std::unexpected(posix(ENOSPC));
    return {};
}

std::expected<void, PosixError> syncDirectories(const fs::path& source, const fs::path& destination,
                                                bool includeSidecars) {
    std::vector<fs::path> starts = {source.parent_path(), destination.parent_path()};
    if (includeSidecars) {
        starts.push_back(CaptureLayout::metadataURL(source).parent_path());
        starts.push_back(CaptureLayout::metadataURL(destination).parent_path());
    }
    std::set<std::string> folders;
    for (const fs::path& start : starts) {
        std::vector<fs::path> met;
        fs::path folder = start.lexically_normal();
        bool foundDay = false;
        for (int level = 0; level < ancestorsSearchedForDay; ++level) {
            met.push_back(folder);
            if (ClipMetadataPrivacy::allows(folder.filename().string(), ClipMetadataPrivacy::Rule::day)) {
                foundDay = true;
                break;
            }
            if (!folder.has_relative_path()) break;
            folder = folder.parent_path();
        }
        if (foundDay) {
            for (const fs::path& each : met) folders.insert(each.string());
        } else {
            const fs::path first = start.lexically_normal();
            folders.insert(first.string());
            folders.insert(first.parent_path().string());
        }
    }
    // Deeper folders first, so that each entry is durable before the folder that names it.
    std::vector<std::string> ordered(folders.begin(), folders.end());
    std::ranges::stable_sort(ordered, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    const SystemCalls& calls = systemCalls();
    for (const std::string& folder : ordered) {
        UniqueFd fd(calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!fd) return std::unexpected(posix(EIO));
        if (calls.fsyncDirectory(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
            return std::unexpected(posix(EIO));
        }
    }
    return {};
}

void recoverIfNeeded(const fs::path& folder, const Clock& clock, std::int64_t entryBudget) {
    State& shared = state();
    const std::string key = JournalClipReference::addressPath(folder);
    const std::string prefix = key == "/" ? key : key + "/";
    std::vector<Endpoint> due;
    {
        std::lock_guard guard(shared.lock);
        const double now = clock.uptime();
        for (const auto& [source, entry] : shared.prepared) {
            if (!entry.running && now >= entry.eligibleAt && source.starts_with(prefix)) due.push_back(entry);
        }
    }
    for (const Endpoint& entry : due) {
        recoverSidecar(CaptureLayout::metadataURL(entry.source), {{address(entry.destination), {entry.destination}}},
                       clock);
    }
    {
        std::lock_guard guard(shared.lock);
        if (!allowWalkLocked(shared, key, clock.uptime())) return;
    }
    walkAndRecover(folder, clock, entryBudget);
    std::lock_guard guard(shared.lock);
    shared.attempts[key] = {clock.uptime(), false};
}

bool hasPendingMove(const fs::path& clip) {
    const auto own = identity(clip);
    const std::optional<Uuid> clipID = own ? own->detectionID : std::nullopt;
    std::vector<Endpoint> entries;
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        entries.reserve(shared.prepared.size());
        for (const auto& [key, entry] : shared.prepared) entries.push_back(entry);
    }
    for (const Endpoint& entry : entries) {
        if (entryExists(entry.source)) continue;
        if (!entryExists(CaptureLayout::metadataURL(entry.source))) continue;
        const auto theirs = identity(entry.source);
        std::optional<Uuid> sourceID;
        if (theirs) sourceID = theirs->siblingOfDetectionID ? theirs->siblingOfDetectionID : theirs->detectionID;
        if (clipID && sourceID) {
            if (*clipID == *sourceID) return true;
            continue;
        }
        if (clipID || sourceID) continue;
        if (sameClipByLocation(clip, entry.source)) return true;
    }
    return false;
}

bool hasPendingArrival(const fs::path& clip, const fs::path& folder, std::int64_t entryBudget) {
    const std::string destination = address(clip);
    std::optional<std::string> clipHash;
    // A mover between its two renames has its move registered: no walk needed to find it.
    std::vector<Endpoint> entries;
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        entries.reserve(shared.prepared.size());
        for (const auto& [key, entry] : shared.prepared) entries.push_back(entry);
    }
    const std::string clipPath = JournalClipReference::addressPath(clip);
    for (const Endpoint& entry : entries) {
        if (JournalClipReference::addressPath(entry.destination) != clipPath) continue;
        if (plansArrival(CaptureLayout::metadataURL(entry.source), clip, destination, clipHash)) return true;
    }
    // A move cut short by a crash left only its plan, which recovery finds by walking the day.
    if (CaptureBackup::isProtected(folder)) return false;
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(folder, error);
    if (error) resolved = folder.lexically_normal();
    TreeWalk walk(folder, resolved, entryBudget);
    if (!walk.run()) return false;
    const auto listed = walk.destinations.find(destination);
    if (listed == walk.destinations.end() || listed->second.size() != 1) return false;
    return std::ranges::any_of(walk.sidecars, [&](const fs::path& sidecar) {
        return plansArrival(sidecar, clip, destination, clipHash);
    });
}

bool registerMove(const fs::path& source, const fs::path& destination, std::size_t registryCapacity) {
    State& shared = state();
    const std::string key = JournalClipReference::addressPath(source);
    std::lock_guard guard(shared.lock);
    return registerLocked(shared, key, source, destination, registryCapacity);
}

void forget(const fs::path& from) {
    State& shared = state();
    const std::string key = JournalClipReference::addressPath(from);
    std::lock_guard guard(shared.lock);
    shared.prepared.erase(key);
}

std::map<std::string, std::int64_t> status(const Clock& clock) {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    const double now = clock.uptime();
    std::int64_t applying = 0;
    std::int64_t backoff = 0;
    for (const auto& [key, entry] : shared.prepared) {
        if (entry.running) ++applying;
        if (entry.eligibleAt > now) ++backoff;
    }
    return {{"prepared", static_cast<std::int64_t>(shared.prepared.size())}, {"applying", applying}, {"backoff", backoff}};
}

json::Value statusJSON() {
    json::Value reply = json::Value::object();
    for (const auto& [name, count] : status()) reply[name] = count;
    return reply;
}

}  // namespace burlix::ClipMoveRecovery
