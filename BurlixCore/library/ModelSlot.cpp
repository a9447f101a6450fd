#include "BurlixCore/library/ModelSlot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/runtime/ModelBinding.h"
#include "Platform/Bundle.h"
#include "Platform/Uuid.h"

namespace burlix {
namespace {

using Failure = RoviroModelFailure;

constexpr std::array<ModelSlot::Step, 7> kAllSteps{
    ModelSlot::Step::manifestWritten, ModelSlot::Step::weightsWritten, ModelSlot::Step::cardWritten,
    ModelSlot::Step::generationSynced, ModelSlot::Step::previousSaved, ModelSlot::Step::beforeCommit,
    ModelSlot::Step::committed};

// Folders and files take the process's default permissions (the umask decides).
constexpr mode_t kDefaultFolderMode = 0777;
constexpr mode_t kDefaultFileMode = 0666;
constexpr mode_t kLockFileMode = 0600;

std::recursive_mutex& processLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::unexpected<Failure> posixFailure() { return std::unexpected(Failure(PosixError::last())); }

std::expected<void, Failure> reach(const ModelSlot::Checkpoint& checkpoint, ModelSlot::Step step) {
    if (!checkpoint) return {};
    return checkpoint(step);
}

// Creates `folder` and its missing ancestors.
std::expected<void, Failure> makeFolders(const std::filesystem::path& folder) {
    const SystemCalls& calls = systemCalls();
    std::filesystem::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (calls.mkdir(partial.c_str(), kDefaultFolderMode) == 0) continue;
        const int error = errno;
        // An existing folder is fine, also where we could not have made it (EACCES, EROFS).
        struct stat status {};
        if (calls.fstatat(AT_FDCWD, partial.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode)) continue;
        return std::unexpected(Failure(PosixError::fromErrno(error == EEXIST ? ENOTDIR : error)));
    }
    return {};
}

// Writes `bytes` to the new file `path` (a plain write: created exclusively, not synced).
std::expected<UniqueFd, Failure> writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kDefaultFileMode));
    if (!fd) return posixFailure();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = calls.write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return count < 0 ? posixFailure() : std::unexpected(Failure(PosixError::fromErrno(EIO)));
        written += static_cast<std::size_t>(count);
    }
    return fd;
}

// Opens `path` read-only and flushes it to stable storage with plain fsync.
std::expected<void, Failure> sync(const std::filesystem::path& path, bool isFolder) {
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0), 0));
    if (!fd) return posixFailure();
    const int result = isFolder ? calls.fsyncDirectory(fd.get()) : calls.fsync(fd.get());
    if (result != 0) return posixFailure();
    return {};
}

std::expected<void, Failure> syncFolder(const std::filesystem::path& path) { return sync(path, true); }

// Syncs every entry of the staging folder, then the folder itself.
std::expected<void, Failure> syncStagedFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return std::unexpected(Failure(PosixError::fromErrno(error.value())));
    for (const auto& entry : entries) {
        if (auto synced = sync(entry.path(), entry.is_directory(error)); !synced) return synced;
    }
    return syncFolder(folder);
}

// A generation name must be a UUID text (either case): anything else could lead out of the slot.
bool isGenerationName(std::string_view name) { return Uuid::parse(name).has_value(); }

std::expected<std::shared_ptr<RoviroModel>, Failure> loadFolder(const std::filesystem::path& folder, bool recordBinding) {
    return RoviroModel::load(folder / ModelSlot::manifest, folder / ModelSlot::weights, recordBinding);
}

// The "name" member of a generation's manifest, when the file reads and decodes and has one.
std::optional<std::string> manifestName(const std::filesystem::path& folder) {
    auto bytes = ModelSlotFiles::readManifest(folder / ModelSlot::manifest);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed || !json::requireObject(*parsed)) return std::nullopt;
    auto name = json::optionalString(*parsed, "name");
    return name ? *name : std::nullopt;
}

struct Observers {
    std::mutex lock;
    std::uint64_t nextID = 1;                                   // guarded by lock
    std::map<std::uint64_t, ModelSlot::RecoveryObserver> list;  // guarded by lock
};

Observers& observers() {
    static Observers shared;
    return shared;
}

}  // namespace

// --- steps, records -------------------------------------------------------------------------

std::string_view rawValue(ModelSlot::Step step) {
    switch (step) {
        case ModelSlot::Step::manifestWritten: return "manifestWritten";
        case ModelSlot::Step::weightsWritten: return "weightsWritten";
        case ModelSlot::Step::cardWritten: return "cardWritten";
        case ModelSlot::Step::generationSynced: return "generationSynced";
        case ModelSlot::Step::previousSaved: return "previousSaved";
        case ModelSlot::Step::beforeCommit: return "beforeCommit";
        case ModelSlot::Step::committed: return "committed";
    }
    return {};
}

template <>
std::span<const ModelSlot::Step> allCases<ModelSlot::Step>() {
    return kAllSteps;
}

template <>
std::optional<ModelSlot::Step> fromRawValue<ModelSlot::Step>(std::string_view text) {
    return findRawValue<ModelSlot::Step>(text);
}

ModelSlot::LegacyIdentity ModelSlot::LegacyIdentity::of(std::string_view manifestBytes, std::string_view weightsBytes) {
    return LegacyIdentity{ModelBinding::digest(manifestBytes), ModelBinding::digest(weightsBytes)};
}

json::Value ModelSlot::LegacyIdentity::toJSON() const {
    return json::Value{{"manifestSHA256", manifestSHA256}, {"weightsSHA256", weightsSHA256}};
}

std::expected<ModelSlot::LegacyIdentity, json::DecodeError> ModelSlot::LegacyIdentity::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    LegacyIdentity identity;
    identity.manifestSHA256 = take(json::requireString(value, "manifestSHA256"));
    identity.weightsSHA256 = take(json::requireString(value, "weightsSHA256"));
    if (take.failed()) return std::unexpected(take.error());
    return identity;
}

json::Value ModelSlot::State::toJSON() const {
    json::Value object = json::Value::object();
    object["current"] = current;
    if (previous) object["previous"] = *previous;
    if (warning) object["warning"] = *warning;
    if (acknowledgedLegacyRoot) object["acknowledgedLegacyRoot"] = acknowledgedLegacyRoot->toJSON();
    return object;
}

std::expected<ModelSlot::State, json::DecodeError> ModelSlot::State::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    State state;
    state.current = take(json::requireString(value, "current"));
    state.previous = take(json::optionalString(value, "previous"));
    state.warning = take(json::optionalString(value, "warning"));
    state.acknowledgedLegacyRoot = take(json::optionalRecord<LegacyIdentity>(value, "acknowledgedLegacyRoot"));
    if (take.failed()) return std::unexpected(take.error());
    return state;
}

// --- shared file helpers --------------------------------------------------------------------

namespace ModelSlotFiles {

std::expected<std::string, RoviroModelFailure> readManifest(const std::filesystem::path& path) {
    auto bytes = readFileContents(path, RoviroModel::maximumManifestBytes);
    if (!bytes && bytes.error().code == EFBIG) {
        return std::unexpected(Failure(RoviroModelError::invalidManifest(
            fmt::format("the manifest file is larger than {} bytes", RoviroModel::maximumManifestBytes))));
    }
    if (!bytes) return std::unexpected(Failure(bytes.error()));
    return std::move(*bytes);
}

std::expected<std::string, RoviroModelFailure> readWeights(const std::filesystem::path& path) {
    auto bytes = readFileContents(path, RoviroModel::maximumWeightsBytes);
    if (!bytes && bytes.error().code == EFBIG) {
        return std::unexpected(Failure(RoviroModelError::invalidWeights("unexpected weights file size")));
    }
    if (!bytes) return std::unexpected(Failure(bytes.error()));
    return std::move(*bytes);
}

bool exists(const std::filesystem::path& path) {
    struct stat status {};
    return systemCalls().lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

std::optional<std::string> joined(const std::optional<std::string>& first, const std::optional<std::string>& second) {
    if (first && second) return *first + " " + *second;
    return first ? first : second;
}

}  // namespace ModelSlotFiles

// --- observers, logger ----------------------------------------------------------------------

ModelSlot::Observation& ModelSlot::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        Observation released(std::exchange(id_, std::exchange(other.id_, 0)));
    }
    return *this;
}

ModelSlot::Observation::~Observation() {
    if (id_ == 0) return;
    Observers& shared = observers();
    std::lock_guard guard(shared.lock);
    shared.list.erase(id_);
}

ModelSlot::Observation ModelSlot::observeDidRecover(RecoveryObserver observer) {
    Observers& shared = observers();
    std::lock_guard guard(shared.lock);
    const std::uint64_t id = shared.nextID++;
    shared.list.emplace(id, std::move(observer));
    return Observation(id);
}

void ModelSlot::postDidRecover(const std::filesystem::path& root, const std::string& warning) {
    std::vector<RecoveryObserver> current;
    {
        Observers& shared = observers();
        std::lock_guard guard(shared.lock);
        for (const auto& entry : shared.list) current.push_back(entry.second);
    }
    for (const auto& observer : current) observer(root, warning);
}

const Log& ModelSlot::logger() {
    static const Log log(Bundle::infoValue("CFBundleIdentifier").value_or("Burlix"), "ModelSlot");
    return log;
}

// --- the slot -------------------------------------------------------------------------------

ModelSlot::ModelSlot(std::filesystem::path root, SyncCommitDirectory syncCommitDirectory)
    : root_(std::move(root)), syncCommitDirectory_(std::move(syncCommitDirectory)) {}

std::filesystem::path ModelSlot::generation(std::string_view name) const { return root_ / generations / name; }

std::expected<ModelSlot::Held, RoviroModelFailure> ModelSlot::lock() const {
    std::unique_lock process(processLock());
    if (auto made = makeFolders(root_); !made) return std::unexpected(made.error());
    // Never through a link: one planted in the lock's place would make the open create a file
    // wherever it points. Non-blocking, so that a FIFO there is not waited on.
    UniqueFd fd(systemCalls().open((root_ / lockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                   kLockFileMode));
    if (!fd) return posixFailure();
    auto file = FileLock::acquire(std::move(fd), LockMode::exclusive, LockWait::block);
    if (!file) return std::unexpected(Failure(file.error()));
    return Held{std::move(process), std::move(*file)};
}

std::expected<std::optional<ModelSlot::State>, RoviroModelFailure> ModelSlot::state() const {
    auto bytes = readFileContents(root_ / stateFile, ModelSlotFiles::maximumStateBytes);
    if (!bytes && bytes.error().code == ENOENT) return std::nullopt;
    if (!bytes) return std::unexpected(Failure(bytes.error()));
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::unexpected(Failure(parsed.error()));
    auto decoded = State::fromJSON(*parsed);
    if (!decoded) return std::unexpected(Failure(decoded.error()));
    if (!isGenerationName(decoded->current) || (decoded->previous && !isGenerationName(*decoded->previous))) {
        return std::unexpected(Failure(RoviroModelError::invalidManifest("invalid model generation")));
    }
    return std::move(*decoded);
}

std::expected<std::optional<std::string>, RoviroModelFailure> ModelSlot::writeState(const State& state) const {
    const std::filesystem::path temporary = root_ / (".slot-" + Uuid::random().uuidString() + ".tmp");
    auto encoded = json::compact(state.toJSON());
    if (!encoded) return std::unexpected(Failure(encoded.error()));

    auto committed = [&]() -> std::expected<void, Failure> {
        auto file = writeNewFile(temporary, *encoded);
        if (!file) return std::unexpected(file.error());
        if (systemCalls().fsync(file->get()) != 0) return posixFailure();
        file->reset();
        if (systemCalls().rename(temporary.c_str(), (root_ / stateFile).c_str()) != 0) return posixFailure();
        return {};
    }();
    // After a successful rename there is nothing left to remove.
    (void)systemCalls().unlink(temporary.c_str());
    if (!committed) return std::unexpected(committed.error());

    auto synced = syncCommitDirectory_ ? syncCommitDirectory_(root_) : syncFolder(root_);
    if (!synced) return "Model selected, but couldn't sync its directory: " + describe(synced.error());
    return std::nullopt;
}

std::expected<std::filesystem::path, RoviroModelFailure> ModelSlot::selectedDirectory() const {
    auto current = state();
    if (!current) return std::unexpected(current.error());
    if (!*current) return root_;
    return generation((*current)->current);
}

std::optional<std::string> ModelSlot::warning() const {
    auto current = state();
    if (!current || !*current) return std::nullopt;
    return (*current)->warning;
}

std::optional<ModelSlot::LegacyIdentity> ModelSlot::legacyIdentity() const {
    auto manifestBytes = ModelSlotFiles::readManifest(root_ / manifest);
    if (!manifestBytes) return std::nullopt;
    auto weightsBytes = ModelSlotFiles::readWeights(root_ / weights);
    if (!weightsBytes) return std::nullopt;
    return LegacyIdentity::of(*manifestBytes, *weightsBytes);
}

std::expected<std::string, RoviroModelFailure> ModelSlot::stage(
    const std::filesystem::path& source, const std::optional<std::pair<std::string, std::string>>& pair,
    const Checkpoint& checkpoint) const {
    const std::filesystem::path folder = root_ / generations;
    if (auto made = makeFolders(folder); !made) return std::unexpected(made.error());
    const std::string name = Uuid::random().uuidString();
    const std::filesystem::path staging = folder / (".staging-" + name);
    if (systemCalls().mkdir(staging.c_str(), kDefaultFolderMode) != 0) return posixFailure();

    std::string manifestBytes;
    std::string weightsBytes;
    if (pair) {
        manifestBytes = pair->first;
        weightsBytes = pair->second;
    } else {
        auto readManifest = ModelSlotFiles::readManifest(source / manifest);
        if (!readManifest) return std::unexpected(readManifest.error());
        auto readWeights = ModelSlotFiles::readWeights(source / weights);
        if (!readWeights) return std::unexpected(readWeights.error());
        manifestBytes = std::move(*readManifest);
        weightsBytes = std::move(*readWeights);
    }

    if (auto written = writeNewFile(staging / manifest, manifestBytes); !written) return std::unexpected(written.error());
    if (auto reached = reach(checkpoint, Step::manifestWritten); !reached) return std::unexpected(reached.error());
    if (auto written = writeNewFile(staging / weights, weightsBytes); !written) return std::unexpected(written.error());
    if (auto reached = reach(checkpoint, Step::weightsWritten); !reached) return std::unexpected(reached.error());
    auto cardBytes = readFileContents(source / card, ModelSlotFiles::maximumCardBytes);
    if (cardBytes) {
        if (auto written = writeNewFile(staging / card, *cardBytes); !written) return std::unexpected(written.error());
    } else if (cardBytes.error().code != ENOENT) {
        return std::unexpected(Failure(cardBytes.error()));
    }
    if (auto reached = reach(checkpoint, Step::cardWritten); !reached) return std::unexpected(reached.error());

    // Validation also binds a manifest that was not bound yet (rewriting the staged copy).
    if (auto model = loadFolder(staging, true); !model) return std::unexpected(model.error());
    if (auto synced = syncStagedFolder(staging); !synced) return std::unexpected(synced.error());
    const std::filesystem::path committed = folder / name;
    if (auto moved = moveWithoutReplacing(staging, committed); !moved) return std::unexpected(Failure(moved.error()));
    if (auto synced = syncFolder(folder); !synced) return std::unexpected(synced.error());
    if (auto synced = syncFolder(root_); !synced) return std::unexpected(synced.error());
    if (auto reached = reach(checkpoint, Step::generationSynced); !reached) return std::unexpected(reached.error());
    return name;
}

std::expected<std::optional<std::string>, RoviroModelFailure> ModelSlot::install(const std::filesystem::path& source,
                                                                                 const Checkpoint& checkpoint) const {
    auto held = lock();
    if (!held) return std::unexpected(held.error());

    const bool hadStateFile = ModelSlotFiles::exists(root_ / stateFile);
    // An unreadable or invalid state is replaced, without a previous generation.
    const auto read = state();
    const std::optional<State> old = read ? *read : std::nullopt;

    auto created = stage(source, std::nullopt, checkpoint);
    if (!created) return std::unexpected(created.error());

    std::optional<std::string> previous;
    if (old) {
        for (const auto& candidate : {std::optional(old->current), old->previous}) {
            if (candidate && loadFolder(generation(*candidate), false)) {
                previous = *candidate;
                break;
            }
        }
    } else if (!hadStateFile && loadFolder(root_, false)) {
        // Keep the flat model of an older version as the generation to fall back to.
        auto preserved = stage(root_, std::nullopt, {});
        if (!preserved) return std::unexpected(preserved.error());
        previous = *preserved;
    }
    if (auto reached = reach(checkpoint, Step::previousSaved); !reached) return std::unexpected(reached.error());
    if (auto reached = reach(checkpoint, Step::beforeCommit); !reached) return std::unexpected(reached.error());

    auto identity = legacyIdentity();
    if (!identity && old) identity = old->acknowledgedLegacyRoot;
    auto warning = writeState(State{*created, previous, std::nullopt, identity});
    if (!warning) return std::unexpected(warning.error());
    if (auto reached = reach(checkpoint, Step::committed); !reached) return std::unexpected(reached.error());
    return *warning;
}

std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> ModelSlot::load() const {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    auto current = state();
    if (!current) return std::unexpected(current.error());
    const std::filesystem::path selected = *current ? generation((*current)->current) : root_;

    auto model = loadFolder(selected, true);
    if (model) return model;
    if (!*current || !(*current)->previous) return model;
    auto fallback = loadFolder(generation(*(*current)->previous), true);
    if (!fallback) return fallback;
    auto restored = restorePrevious(**current, describe(model.error()));
    if (!restored) return std::unexpected(restored.error());
    (*fallback)->setRecoveryWarning(*restored);
    return fallback;
}

std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> ModelSlot::load(std::string_view name) const {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    auto current = state();
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::shared_ptr<RoviroModel>();
    for (const auto& candidate : {std::optional((*current)->current), (*current)->previous}) {
        if (!candidate) continue;
        const auto folder = generation(*candidate);
        const auto found = manifestName(folder);
        if (found && CaptureNameAdmission::modelOutput(*found) == name) return loadFolder(folder, false);
    }
    return std::shared_ptr<RoviroModel>();
}

}  // namespace burlix
