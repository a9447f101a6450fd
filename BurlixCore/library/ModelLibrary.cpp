// The library's state and folders: start-up, listing, cards from manifests, name resolution,
// the active model, adoption of the slot's model, staging, installing and using a model.
#include "BurlixCore/library/ModelLibrary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/library/ManifestCache.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/support/TestRun.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Platform/Uuid.h"

namespace burlix {

namespace {

constexpr std::string_view stagingSuffix = ".download";
constexpr std::string_view lockSuffix = ".lock";

// What the library reads from a manifest; every other key is ignored. A key present with the
// wrong type fails the whole read.
struct Manifest {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> labels;
    std::optional<std::string> trained;
};

std::optional<json::Value> parseObject(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::optional<Manifest> decodeManifest(std::string_view bytes) {
    auto object = parseObject(bytes);
    if (!object) return std::nullopt;
    Manifest manifest;
    auto name = json::optionalString(*object, "name");
    auto trained = json::optionalString(*object, "trained");
    auto labels = json::optionalArray(*object, "labels");
    if (!name || !trained || !labels) return std::nullopt;
    manifest.name = *name;
    manifest.trained = *trained;
    if (*labels != nullptr) {
        auto strings = json::asStringArray(**labels, "labels");
        if (!strings) return std::nullopt;
        manifest.labels = std::move(*strings);
    }
    return manifest;
}

std::optional<ModelCard> decodeCard(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::nullopt;
    auto card = ModelCard::fromJSON(*parsed);
    if (!card) return std::nullopt;
    return std::move(*card);
}

void removeAll(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

void ModelLibrary::Staging::end() {
    if (!lock) return;
    ::unlink(lockFile.c_str());
    lock.reset();
    ::rmdir(parent.c_str());
}

// --- names and errors -------------------------------------------------------------------------

std::string ModelLibrary::NameError::describe() const {
    return "\"" + CaptureNameAdmission::modelOutput(name) + "\" isn't a valid model name";
}

std::string describe(const ModelLibrary::InstallFailure& failure) {
    struct Visitor {
        std::string operator()(const ModelLibrary::NameError& error) const { return error.describe(); }
        std::string operator()(ModelLibrary::IdentityError error) const {
            return error == ModelLibrary::IdentityError::ambiguous ? "ambiguous model name" : "invalid model manifest";
        }
        std::string operator()(const RoviroModelFailure& error) const { return describe(error); }
    };
    return std::visit(Visitor{}, failure);
}

std::string describe(const ModelLibrary::DownloadFailure& failure) {
    struct Visitor {
        std::string operator()(const ModelLibrary::NameError& error) const { return error.describe(); }
        std::string operator()(ModelLibrary::IdentityError error) const {
            return describe(ModelLibrary::InstallFailure(error));
        }
        std::string operator()(const Http::Error& error) const { return error.describe(); }
        std::string operator()(const PosixError& error) const { return error.describe(); }
    };
    return std::visit(Visitor{}, failure);
}

bool ModelLibrary::isSafeName(std::string_view name) { return RawModelName::isSafeName(name); }

std::filesystem::path ModelLibrary::defaultRoot() {
    return TestRun::applicationSupport() / "Burlix" / "Models" / "Library";
}

std::filesystem::path ModelLibrary::defaultTrainedDirectory() {
    return TestRun::applicationSupport() / "Burlix" / "Models" / "Trained";
}

const std::string& ModelLibrary::defaultCatalogURL() {
    static const std::string url = "https://updates.burlix.app/models/";
    return url;
}

std::string ModelLibrary::configuredCatalogURL(const UserDefaults& defaults) {
    if (auto configured = defaults.string(catalogURLKey); configured && Http::isValidURL(*configured)) {
        return *configured;
    }
    return defaultCatalogURL();
}

std::shared_ptr<ModelLibrary> ModelLibrary::forCurrentProcess() {
    return make(defaultRoot(), defaultTrainedDirectory(), configuredCatalogURL(UserDefaults::standard()),
                Http::Session::shared());
}

std::shared_ptr<ModelLibrary> ModelLibrary::shared() {
    static const std::shared_ptr<ModelLibrary> library = forCurrentProcess();
    return library;
}

// --- start-up ---------------------------------------------------------------------------------

ModelLibrary::ModelLibrary(std::filesystem::path root, std::filesystem::path trainedDirectory, std::string catalogURL,
                           Http::Session& session)
    : root_(std::move(root)),
      trainedDirectory_(std::move(trainedDirectory)),
      catalogURL_(std::move(catalogURL)),
      session_(session) {}

ModelLibrary::~ModelLibrary() = default;

std::shared_ptr<ModelLibrary> ModelLibrary::make(std::filesystem::path root, std::filesystem::path trainedDirectory,
                                                 std::string catalogURL, Http::Session& session) {
    std::shared_ptr<ModelLibrary> library(
        new ModelLibrary(std::move(root), std::move(trainedDirectory), std::move(catalogURL), session));
    library->start();
    return library;
}

void ModelLibrary::start() {
    if (ModelSlotFiles::exists(trainedDirectory_)) {
        if (auto recovered = slot().recover([](ModelSlot::Step) -> std::expected<void, RoviroModelFailure> { return {}; })) {
            error.set(*recovered);
        } else {
            error.set("Model unavailable: " + describe(recovered.error()));
        }
    }

    // The slot tells of a restore on the restoring thread with its locks held: hop to the main
    // actor before touching anything.
    recoveryObserver_ = ModelSlot::observeDidRecover(
        [weak = weak_from_this()](const std::filesystem::path& slotRoot, const std::string& warning) {
            MainActor::async([weak, slotRoot, warning] {
                if (auto library = weak.lock()) library->recovered(slotRoot, warning);
            });
        });

    adoptTrainedSlot();
    scan();

    std::vector<ModelCard> stored;
    if (auto body = readFileContents(root_ / catalogFile, maximumCatalogBytes)) {
        if (auto cards = decodeCatalog(*body)) stored = admittedCatalog(std::move(*cards));
    }
    catalog.set(std::move(stored));

    std::set<std::string> names;
    if (auto body = readFileContents(root_ / seenFile, maximumCatalogBytes)) {
        if (auto parsed = json::parse(*body)) {
            if (auto strings = json::asStringArray(*parsed)) names.insert(strings->begin(), strings->end());
        }
    }
    seen.set(std::move(names));
}

void ModelLibrary::recovered(const std::filesystem::path& slotRoot, const std::optional<std::string>& warning) {
    if (slotRoot.lexically_normal() != trainedDirectory_.lexically_normal()) return;
    error.set(warning);
    if (invalidateCalibration) invalidateCalibration();
    adoptTrainedSlot();
    scan();
    changed.send();
}

// --- folders and cards ------------------------------------------------------------------------

std::expected<std::filesystem::path, ModelLibrary::NameError> ModelLibrary::folder(std::string_view name,
                                                                                  bool staging) const {
    if (!isSafeName(name)) return std::unexpected(NameError{std::string(name)});
    const std::string component = staging ? fmt::format(".{}{}", name, stagingSuffix) : std::string(name);
    const auto path = root_ / component;
    if (path.lexically_normal().parent_path() != (root_ / "entry").lexically_normal().parent_path()) {
        return std::unexpected(NameError{std::string(name)});
    }
    return path;
}

std::optional<ModelCard> ModelLibrary::cardFromManifest(const std::filesystem::path& manifest,
                                                        std::string_view name) const {
    if (!isSafeName(name)) return std::nullopt;
    auto bytes = readFileContents(manifest, RoviroModel::maximumManifestBytes);
    if (!bytes) return std::nullopt;
    auto decoded = decodeManifest(*bytes);
    if (!decoded) return std::nullopt;
    if (decoded->name && *decoded->name != name) return std::nullopt;
    return ModelCard{.name = std::string(name), .labels = decoded->labels, .trained = decoded->trained};
}

std::optional<std::string> ModelLibrary::readCardBytes(const std::filesystem::path& folder) const {
    auto bytes = readFileContents(folder / ModelSlot::card, maximumCardBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::expected<void, PosixError> ModelLibrary::syncPath(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(PosixError::last());
    if (::fsync(fd.get()) != 0) return std::unexpected(PosixError::last());
    return {};
}

void ModelLibrary::writeWhole(std::string_view bytes, const std::filesystem::path& path) {
    if (writeFileAtomically) {
        (void)writeFileAtomically(bytes, path);
    } else {
        (void)replaceFileAtomically(path, bytes, {}, 0644);
    }
}

Clock::Date ModelLibrary::dateOrDistantPast(const ModelCard& card) {
    return card.date().value_or(Clock::Date::min());
}

void ModelLibrary::sortNewestFirst(std::vector<ModelCard>& cards) {
    std::stable_sort(cards.begin(), cards.end(), [](const ModelCard& left, const ModelCard& right) {
        return dateOrDistantPast(left) > dateOrDistantPast(right);
    });
}

// --- listing ----------------------------------------------------------------------------------

void ModelLibrary::scan() {
    std::vector<ModelCard> cards;
    std::error_code listing;
    for (std::filesystem::directory_iterator it(root_, listing), end; !listing && it != end; it.increment(listing)) {
        const auto entry = it->path();
        const std::string name = entry.filename().string();
        if (!isSafeName(name)) continue;
        if (!ModelSlotFiles::exists(entry / files[0]) || !ModelSlotFiles::exists(entry / files[1])) continue;
        auto fallback = cardFromManifest(entry / files[0], name);
        if (!fallback) continue;
        std::optional<ModelCard> own;
        if (auto bytes = readCardBytes(entry)) {
            if (auto decoded = decodeCard(*bytes); decoded && decoded->name == name) own = std::move(*decoded);
        }
        cards.push_back((own ? *own : *fallback).admittingSoundNames());
    }
    sortNewestFirst(cards);
    installed.set(std::move(cards));
}

// --- names ------------------------------------------------------------------------------------

std::expected<std::string, ModelLibrary::IdentityError> ModelLibrary::lookupName(std::string_view name,
                                                                                const std::vector<ModelCard>& cards) {
    const std::string requestedOutput = CaptureNameAdmission::modelOutput(name);
    std::set<std::string> matches;
    for (const auto& card : cards) {
        const std::string output = CaptureNameAdmission::modelOutput(card.name);
        if (card.name == name || output == name || output == requestedOutput) matches.insert(card.name);
    }
    if (matches.empty()) return std::string(name);
    if (matches.size() > 1) return std::unexpected(IdentityError::ambiguous);
    return *matches.begin();
}

std::expected<std::string, ModelLibrary::IdentityError> ModelLibrary::rescanAndResolve(std::string_view name) {
    scan();
    std::vector<ModelCard> cards = *installed;
    cards.insert(cards.end(), catalog->begin(), catalog->end());
    return lookupName(name, cards);
}

std::optional<std::filesystem::path> ModelLibrary::activeDirectory() const {
    auto selected = slot().selectedDirectory();
    if (!selected) return std::nullopt;
    return *selected;
}

std::optional<std::string> ModelLibrary::activeName() const {
    auto selected = activeDirectory();
    if (!selected) return std::nullopt;
    // The cached value is the manifest's name, or none when it has none; a manifest that cannot
    // be read or decoded gives nothing and is read again next time.
    auto name = ManifestCache::value<std::optional<std::string>>(
        "name", *selected / ModelSlot::manifest,
        [](std::string_view bytes) -> std::optional<std::optional<std::string>> {
            auto object = parseObject(bytes);
            if (!object) return std::nullopt;
            auto value = json::optionalString(*object, "name");
            if (!value) return std::nullopt;
            return *value;
        });
    if (!name) return std::nullopt;
    return *name;
}

// --- staging ----------------------------------------------------------------------------------

std::expected<std::shared_ptr<ModelLibrary::Staging>, ModelLibrary::DownloadFailure> ModelLibrary::beginStaging(
    std::string_view name) const {
    auto parent = folder(name, true);
    if (!parent) return std::unexpected(parent.error());
    std::error_code created;
    std::filesystem::create_directories(*parent, created);
    if (created) return std::unexpected(PosixError::fromErrno(created.value()));

    // Attempts whose lock can be taken have ended (or their process has died): remove them. A
    // live attempt of this process answers EDEADLK, one of another process EAGAIN.
    std::set<std::string> live;
    std::vector<std::filesystem::path> entries;
    std::error_code listing;
    for (std::filesystem::directory_iterator it(*parent, listing), end; !listing && it != end; it.increment(listing)) {
        entries.push_back(it->path());
        const std::string entryName = it->path().filename().string();
        if (!entryName.ends_with(lockSuffix)) continue;
        UniqueFd fd(::open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        if (!FileLock::acquire(std::move(fd), LockMode::exclusive, LockWait::dontBlock)) {
            live.insert(entryName.substr(0, entryName.size() - lockSuffix.size()));
        }
    }
    for (const auto& entry : entries) {
        std::string attempt = entry.filename().string();
        if (attempt.ends_with(lockSuffix)) attempt.resize(attempt.size() - lockSuffix.size());
        if (!live.contains(attempt)) removeAll(entry);
    }

    auto staging = std::make_shared<Staging>();
    const std::string attempt = Uuid::random().uuidString();
    staging->parent = *parent;
    staging->folder = *parent / attempt;
    staging->lockFile = *parent / (attempt + std::string(lockSuffix));
    UniqueFd fd(::open(staging->lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(PosixError::last());
    auto lock = FileLock::acquire(std::move(fd), LockMode::exclusive, LockWait::dontBlock);
    if (!lock) {
        ::unlink(staging->lockFile.c_str());
        return std::unexpected(lock.error());
    }
    staging->lock.emplace(std::move(*lock));
    if (::mkdir(staging->folder.c_str(), 0777) != 0) return std::unexpected(PosixError::last());
    return staging;
}

std::expected<void, PosixError> ModelLibrary::commitStaging(Staging& staging, std::string_view name,
                                                           bool replace) const {
    const auto destination = root_ / std::string(name);
    auto moved = moveWithoutReplacing(staging.folder, destination);
    if (!moved && moved.error().code == EEXIST && replace) {
        // Swap the new model in; the old one lands in the staging folder and goes afterwards.
        // Never remove it first: a crash in between would leave no model at all.
        moved = exchangePaths(staging.folder, destination);
        if (moved) {
            (void)syncPath(root_);
            if (stepHook) stepHook(Step::downloadSwapped, staging.folder);
            removeAll(staging.folder);
        }
    }
    if (!moved) return moved;
    (void)syncPath(root_);
    staging.end();
    return {};
}

// --- adoption ---------------------------------------------------------------------------------

void ModelLibrary::adoptTrainedSlot() {
    auto name = activeName();
    if (!name) return;
    auto source = slot().selectedDirectory();
    if (!source) return;
    auto destination = folder(*name, false);
    if (!destination) return;

    if (ModelSlotFiles::exists(*destination)) {
        auto bytes = readCardBytes(*source);
        if (!bytes) return;
        auto card = decodeCard(*bytes);
        if (!card || card->name != *name) return;
        writeWhole(*bytes, *destination / ModelSlot::card);
        return;
    }

    // Copy into a staging folder of its own and rename it into place, so that the library never
    // lists a half-copied model.
    auto staging = beginStaging(*name);
    if (!staging) return;
    const auto abandon = [&] {
        removeAll((*staging)->folder);
        (*staging)->end();
    };
    for (const std::string_view file : {ModelSlot::manifest, ModelSlot::weights, ModelSlot::card}) {
        const auto from = *source / file;
        if (!ModelSlotFiles::exists(from)) continue;
        const auto to = (*staging)->folder / file;
        if (!copyWithMetadata(from, to) || !syncPath(to)) return abandon();
    }
    if (!syncPath((*staging)->folder)) return abandon();
    if (stepHook) stepHook(Step::adoptionStaged, (*staging)->folder);
    if (!commitStaging(**staging, *name, false)) abandon();
}

// --- installing and using -----------------------------------------------------------------------

std::expected<void, ModelLibrary::InstallFailure> ModelLibrary::install(std::string_view name) {
    auto modelFolder = folder(name, false);
    if (!modelFolder) return std::unexpected(modelFolder.error());
    if (!cardFromManifest(*modelFolder / ModelSlot::manifest, name)) {
        return std::unexpected(IdentityError::invalidManifest);
    }
    auto installedWarning =
        slot().install(*modelFolder, [](ModelSlot::Step) -> std::expected<void, RoviroModelFailure> { return {}; });
    if (installedWarning) error.set(*installedWarning);
    TrainedRoviroModel::invalidateCache();
    if (invalidateCalibration) invalidateCalibration();
    changed.send();
    if (!installedWarning) return std::unexpected(installedWarning.error());
    return {};
}

void ModelLibrary::use(std::string name, std::move_only_function<void(bool)> completion) {
    const auto finish = [](std::move_only_function<void(bool)>& done, bool succeeded) {
        if (done) done(succeeded);
    };
    const std::string failure = "Couldn't use " + CaptureNameAdmission::modelOutput(name);
    auto resolved = rescanAndResolve(name);
    if (!resolved) {
        error.set(failure);
        return finish(completion, false);
    }
    if (isDownloaded(*resolved)) {
        if (!install(*resolved)) {
            error.set(failure);
            return finish(completion, false);
        }
        changed.send();
        return finish(completion, true);
    }
    downloading.set(*resolved);
    download(*resolved, [self = shared_from_this(), resolvedName = *resolved, failure, finish,
                         completion = std::move(completion)](std::expected<void, DownloadFailure> result) mutable {
        if (!result) {
            self->downloading.set(std::nullopt);
            self->error.set(failure);
            return finish(completion, false);
        }
        self->scan();
        self->downloading.set(std::nullopt);
        if (!self->install(resolvedName)) {
            self->error.set(failure);
            return finish(completion, false);
        }
        self->changed.send();
        finish(completion, true);
    });
}

}  // namespace burlix
