// ModelSlot's recovery: cleaning up after interrupted installs, falling back to the previous
// generation when the current one is rejected, and dealing with model files that older versions
// kept directly in the slot folder (the legacy root).
#include <system_error>

#include <nlohmann/json.hpp>

#include "BurlixCore/runtime/ModelBinding.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/library/TrainedRoviroModel.h"

namespace burlix {
namespace {

using Failure = RoviroModelFailure;

constexpr std::string_view kIgnoredLegacyFiles = "Ignored legacy model files (count=1).";
constexpr std::string_view kLegacyImportFailed = "Legacy model import failed (count=1).";

// Removes every entry of `folder` whose name `matches`. A listing failure is reported only when
// `listingMustSucceed`; a removal failure always is.
template <typename Matches>
std::expected<void, Failure> removeEntries(const std::filesystem::path& folder, bool listingMustSucceed, Matches matches) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        if (!listingMustSucceed) return {};
        return std::unexpected(Failure(PosixError::fromErrno(error.value())));
    }
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : entries) {
        if (matches(entry.path().filename())) doomed.push_back(entry.path());
    }
    for (const auto& path : doomed) {
        std::filesystem::remove_all(path, error);
        if (error) return std::unexpected(Failure(PosixError::fromErrno(error.value())));
    }
    return {};
}

bool isStagingFolder(const std::filesystem::path& name) { return name.string().starts_with(".staging-"); }

bool isTemporaryState(const std::filesystem::path& name) {
    return name.string().starts_with(".slot-") && name.extension() == ".tmp";
}

// Whether a stage failure means the legacy pair itself is unusable (rather than the disk failing).
bool isModelRejection(const Failure& failure) {
    return std::holds_alternative<RoviroModelError>(failure) || std::holds_alternative<json::ParseError>(failure) ||
           std::holds_alternative<json::DecodeError>(failure);
}

}  // namespace

std::expected<std::optional<std::string>, RoviroModelFailure> ModelSlot::recover(const Checkpoint& checkpoint) const {
    // Nothing to recover, and nothing is created, when the slot folder does not exist.
    if (!ModelSlotFiles::exists(root_)) return std::nullopt;
    auto held = lock();
    if (!held) return std::unexpected(held.error());

    auto read = state();
    if (!read) return std::unexpected(read.error());
    const std::optional<State>& current = *read;
    if (current) {
        auto model = RoviroModel::load(generation(current->current) / manifest, generation(current->current) / weights, false);
        if (!model) return restorePrevious(*current, describe(model.error()));
    }

    auto finished = [&]() -> std::expected<std::optional<std::string>, Failure> {
        if (auto cleaned = removeEntries(root_ / generations, false, isStagingFolder); !cleaned) {
            return std::unexpected(cleaned.error());
        }
        if (auto cleaned = removeEntries(root_, true, isTemporaryState); !cleaned) return std::unexpected(cleaned.error());
        if (!current) return std::nullopt;
        return importBoundLegacyPair(*current, checkpoint);
    }();
    if (finished || !current) return finished;
    logger().notice("Legacy model import failed count=1");
    return ModelSlotFiles::joined(current->warning, std::string(kLegacyImportFailed));
}

std::expected<std::string, RoviroModelFailure> ModelSlot::restorePrevious(const State& state, const std::string& reason) const {
    if (!state.previous) return std::unexpected(Failure(RoviroModelError::invalidWeights(reason)));
    const auto folder = generation(*state.previous);
    if (auto model = RoviroModel::load(folder / manifest, folder / weights, false); !model) {
        return std::unexpected(model.error());
    }
    const std::string restoreText = "Model rejected: " + reason + ". Restored the previous model.";
    auto identity = legacyIdentity();
    if (!identity) identity = state.acknowledgedLegacyRoot;
    auto written = writeState(State{*state.previous, std::nullopt, restoreText, identity});
    if (!written) return std::unexpected(written.error());
    TrainedRoviroModel::invalidateCache();
    postDidRecover(root_, restoreText);
    return *ModelSlotFiles::joined(restoreText, *written);
}

std::expected<std::optional<std::string>, RoviroModelFailure> ModelSlot::importBoundLegacyPair(
    const State& state, const Checkpoint& checkpoint) const {
    const bool hasManifest = ModelSlotFiles::exists(root_ / manifest);
    const bool hasWeights = ModelSlotFiles::exists(root_ / weights);
    if (!hasManifest && !hasWeights) return state.warning;
    if (!hasManifest || !hasWeights) return ignoredLegacyFiles(state, std::nullopt);

    auto legacyManifest = ModelSlotFiles::readManifest(root_ / manifest);
    if (!legacyManifest) return std::unexpected(legacyManifest.error());
    auto legacyWeights = ModelSlotFiles::readWeights(root_ / weights);
    if (!legacyWeights) return std::unexpected(legacyWeights.error());
    const LegacyIdentity identity = LegacyIdentity::of(*legacyManifest, *legacyWeights);

    // Only a pair that is already bound is imported: an unbound one may belong to any weights.
    auto parsedLegacy = json::parse(*legacyManifest);
    const json::Value* recorded = nullptr;
    if (parsedLegacy && parsedLegacy->is_object()) {
        auto found = parsedLegacy->find("weightsSHA256");
        if (found != parsedLegacy->end()) recorded = &*found;
    }
    if (recorded == nullptr || !recorded->is_string() ||
        recorded->get<std::string>() != ModelBinding::digest(*legacyWeights)) {
        return ignoredLegacyFiles(state, identity);
    }
    if (state.acknowledgedLegacyRoot == identity) return state.warning;

    const auto currentFolder = generation(state.current);
    auto currentWeights = ModelSlotFiles::readWeights(currentFolder / weights);
    if (!currentWeights) return std::unexpected(currentWeights.error());
    auto currentManifest = ModelSlotFiles::readManifest(currentFolder / manifest);
    if (!currentManifest) return std::unexpected(currentManifest.error());
    auto boundCurrent = ModelBinding::boundManifest(*currentManifest, *currentWeights);
    if (!boundCurrent) return std::unexpected(boundCurrent.error());
    if (*legacyWeights == *currentWeights) {
        auto parsedCurrent = json::parse(*boundCurrent);
        if (!parsedCurrent) return std::unexpected(Failure(parsedCurrent.error()));
        if (parsedCurrent->is_object() && *parsedCurrent == *parsedLegacy) return acknowledgeLegacyRoot(identity, state);
    }

    auto imported = stage(root_, std::pair(*legacyManifest, *legacyWeights), checkpoint);
    if (!imported) {
        if (isModelRejection(imported.error())) return ignoredLegacyFiles(state, identity);
        return std::unexpected(imported.error());
    }
    if (checkpoint) {
        if (auto reached = checkpoint(Step::beforeCommit); !reached) return std::unexpected(reached.error());
    }
    auto written = writeState(State{*imported, state.current, std::nullopt, identity});
    if (!written) return std::unexpected(written.error());
    TrainedRoviroModel::invalidateCache();
    logger().notice("Legacy model import count=1");
    return *written;
}

std::expected<std::optional<std::string>, RoviroModelFailure> ModelSlot::acknowledgeLegacyRoot(
    const LegacyIdentity& identity, const State& state) const {
    if (state.acknowledgedLegacyRoot == identity) return state.warning;
    State acknowledged = state;
    acknowledged.acknowledgedLegacyRoot = identity;
    auto written = writeState(acknowledged);
    if (!written) return std::unexpected(written.error());
    return ModelSlotFiles::joined(state.warning, *written);
}

std::string ModelSlot::ignoredLegacyFiles(const State& state, const std::optional<LegacyIdentity>& identity) const {
    logger().notice("Ignored legacy model files count=1");
    std::optional<std::string> base = state.warning;
    if (identity) {
        auto acknowledged = acknowledgeLegacyRoot(*identity, state);
        if (acknowledged && *acknowledged) base = *acknowledged;
    }
    return *ModelSlotFiles::joined(base, std::string(kIgnoredLegacyFiles));
}

}  // namespace burlix
