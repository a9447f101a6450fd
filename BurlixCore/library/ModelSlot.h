#pragma once
// ModelSlot: the one place on disk from which the recogniser loads the installed trained model.
// Every process of the user shares it (the application and its command-line modes).
//
// Layout of a slot whose root is R:
//   R/"slot.json"                 the state: the current generation and the one before it
//   R/".slot-lock"                the lock file (0600, always empty, never removed)
//   R/"generations"/G             one committed generation: the manifest, the weights and,
//                                 when the model had one, "card.json"; never changed afterwards
//   R/"generations"/".staging-"G  a generation being built
//   R/".slot-"U".tmp"             a state file being written
//   R/<manifest>, R/<weights>, R/"card.json"   the flat layout of older versions (the legacy root)
//
// An install builds the new generation in a staging folder, validates it by loading it, syncs
// it, moves it into place, and only then replaces "slot.json" by a rename: a crash at any point
// leaves the old state or the new one, never a mixture. Recovery (ModelSlotRecovery.cpp) removes
// what a crash left behind, falls back to the previous generation when the current one no longer
// loads, and imports a bound model that an older version left in the legacy root.
//
// Locking: install, load, load(named) and recover each run under the process-wide recursive
// mutex and then an exclusive flock on R/".slot-lock", both held for the whole operation. A
// nested call from the same thread (from a checkpoint callback, say) fails with EDEADLK instead
// of waiting for itself. `selectedDirectory` and `warning` take no lock: "slot.json" is only
// ever replaced by a rename and committed generations never change.
//
// Files and folders get the process's default permissions (only the lock file is 0600); the
// state file is replaced by the slot itself and synced with plain fsync. File system calls go
// through `systemCalls()` so that tests can make any step fail.
//
// A ModelSlot is a small value naming the folder: every operation reads the disk afresh, so any
// number of values for one folder may exist at once, on any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "BurlixCore/support/RawValue.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/runtime/RoviroModelError.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"

namespace burlix {

class ModelSlot {
public:
    // The checkpoints of an install, in order.
    enum class Step {
        manifestWritten,   // the staging folder holds the manifest (not yet synced)
        weightsWritten,    // ... and the weights
        cardWritten,       // ... and the card, when the source had one
        generationSynced,  // validated, synced, moved to its final name; the state does not name it yet
        previousSaved,     // the previous generation is chosen (and a flat legacy model staged)
        beforeCommit,      // everything the new state names is on disk
        committed,         // the new state file is in place and the folder synced (or the warning made)
    };

    // Called synchronously with both slot locks held, once per step as it completes; must not use
    // the slot. A failure ends the operation at once, leaving the slot as a crash there would.
    // An empty function does nothing.
    using Checkpoint = std::function<std::expected<void, RoviroModelFailure>(Step step)>;
    // Replaces the slot's own folder sync after the state file has been renamed into place.
    using SyncCommitDirectory = std::function<std::expected<void, RoviroModelFailure>(const std::filesystem::path& root)>;

    static constexpr std::string_view manifest = "RoviroTrainedModelManifest.json";
    static constexpr std::string_view weights = "RoviroTrainedModelWeights.bin";
    static constexpr std::string_view card = "card.json";
    static constexpr std::string_view stateFile = "slot.json";
    static constexpr std::string_view lockFile = ".slot-lock";
    static constexpr std::string_view generations = "generations";
    static constexpr std::string_view didRecover = "ModelSlot.didRecover";

    // The identity of the model files in the legacy root: the lower-case SHA-256 texts of both
    // files' bytes. JSON keys equal the field names, both required.
    struct LegacyIdentity {
        std::string manifestSHA256;
        std::string weightsSHA256;

        static LegacyIdentity of(std::string_view manifestBytes, std::string_view weightsBytes);
        json::Value toJSON() const;
        static std::expected<LegacyIdentity, json::DecodeError> fromJSON(const json::Value& value);
        bool operator==(const LegacyIdentity&) const = default;
    };

    // The content of "slot.json". `current` is required; absent optionals are not written.
    // Generation names are not checked by decoding (reading the state does that).
    struct State {
        std::string current;                                  // the generation in use
        std::optional<std::string> previous = {};                  // the one to fall back to
        std::optional<std::string> warning = {};                   // the standing restore text
        std::optional<LegacyIdentity> acknowledgedLegacyRoot = {};  // legacy files already dealt with

        json::Value toJSON() const;
        static std::expected<State, json::DecodeError> fromJSON(const json::Value& value);
        bool operator==(const State&) const = default;
    };

    // Told of every restore of the previous generation: the slot's root and the restore text
    // (which begins "Model rejected: "). Called synchronously on the restoring thread with the
    // slot locks held: observers must not call back into the slot (hop to another queue first).
    using RecoveryObserver = std::function<void(const std::filesystem::path& root, const std::string& warning)>;

    // Keeps an observer registered while it lives. Move-only.
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        ~Observation();

    private:
        friend class ModelSlot;
        explicit Observation(std::uint64_t id) : id_(id) {}
        std::uint64_t id_ = 0;
    };

    static Observation observeDidRecover(RecoveryObserver observer);

    // The logger with category "ModelSlot".
    static const Log& logger();

    // Touches nothing on disk.
    explicit ModelSlot(std::filesystem::path root, SyncCommitDirectory syncCommitDirectory = {});

    const std::filesystem::path& root() const { return root_; }

    // R/"generations"/current with a state, R itself (the flat layout) without one. Fails when
    // "slot.json" cannot be read or decoded or names a generation that is not a UUID
    // (invalidManifest "invalid model generation"). No lock.
    std::expected<std::filesystem::path, RoviroModelFailure> selectedDirectory() const;

    // The state's standing warning; none without a readable state. Never fails. No lock.
    std::optional<std::string> warning() const;

    // Installs the model in `source` (manifest, weights, optional card) as a new current
    // generation; the first loadable of the old current and previous becomes previous (for a
    // flat legacy layout: a copy of the legacy model). Returns a warning when the commit
    // succeeded but the folder could not be synced; fails with the first failure met, leaving
    // the old state in force. The source folder is never changed.
    std::expected<std::optional<std::string>, RoviroModelFailure> install(const std::filesystem::path& source,
                                                                         const Checkpoint& checkpoint = {}) const;

    // Loads the selected model (recording its binding). When it fails and a previous generation
    // loads, that one is restored as current and returned carrying the restore text as its
    // recovery warning; otherwise the first failure.
    std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> load() const;

    // The generation (current, then previous) whose manifest name has `name` as its output form
    // (CaptureNameAdmission::modelOutput), loaded without recording a binding; nullptr when no
    // generation matches or there is no state. The legacy root is never searched.
    std::expected<std::shared_ptr<RoviroModel>, RoviroModelFailure> load(std::string_view name) const;

    // Removes what interrupted installs left, restores the previous generation when the current
    // one no longer loads, and imports or acknowledges model files in the legacy root. Returns
    // the text to show the user, if any. Does nothing (and creates nothing) when R is absent.
    std::expected<std::optional<std::string>, RoviroModelFailure> recover(const Checkpoint& checkpoint = {}) const;

private:
    // Both slot locks, released in reverse order when destroyed.
    struct Held {
        std::unique_lock<std::recursive_mutex> process;
        FileLock file;
    };
    // Takes the process lock, creates R when missing, opens (creating 0600) and flocks the lock file.
    std::expected<Held, RoviroModelFailure> lock() const;

    std::filesystem::path generation(std::string_view name) const;
    std::expected<std::optional<State>, RoviroModelFailure> state() const;
    // Replaces "slot.json" through a synced temporary file; a failed folder sync after the
    // rename is returned as a warning, not a failure.
    std::expected<std::optional<std::string>, RoviroModelFailure> writeState(const State& state) const;
    // Builds, validates, syncs and commits a new generation folder from `source` (or from the
    // given manifest and weights bytes, with the source's card); returns its name.
    std::expected<std::string, RoviroModelFailure> stage(const std::filesystem::path& source,
                                                         const std::optional<std::pair<std::string, std::string>>& pair,
                                                         const Checkpoint& checkpoint) const;
    // The identity of the legacy root's two files, when both can be read.
    std::optional<LegacyIdentity> legacyIdentity() const;

    // Recovery (ModelSlotRecovery.cpp).
    std::expected<std::string, RoviroModelFailure> restorePrevious(const State& state, const std::string& reason) const;
    std::expected<std::optional<std::string>, RoviroModelFailure> importBoundLegacyPair(const State& state,
                                                                                       const Checkpoint& checkpoint) const;
    std::expected<std::optional<std::string>, RoviroModelFailure> acknowledgeLegacyRoot(const LegacyIdentity& identity,
                                                                                       const State& state) const;
    std::string ignoredLegacyFiles(const State& state, const std::optional<LegacyIdentity>& identity) const;
    static void postDidRecover(const std::filesystem::path& root, const std::string& warning);

    std::filesystem::path root_;
    SyncCommitDirectory syncCommitDirectory_;
};

std::string_view rawValue(ModelSlot::Step step);
template <>
std::span<const ModelSlot::Step> allCases<ModelSlot::Step>();
template <>
std::optional<ModelSlot::Step> fromRawValue<ModelSlot::Step>(std::string_view text);

// Shared by the slot's two source files.
namespace ModelSlotFiles {

// Largest files the slot reads into memory.
inline constexpr std::int64_t maximumStateBytes = 1024 * 1024;
inline constexpr std::int64_t maximumCardBytes = 8 * 1024 * 1024;

// The whole manifest or weights file, refused beyond the loader's limits with the loader's own
// errors; a missing or unreadable file fails with its errno.
std::expected<std::string, RoviroModelFailure> readManifest(const std::filesystem::path& path);
std::expected<std::string, RoviroModelFailure> readWeights(const std::filesystem::path& path);

// Whether anything (a dangling link included) is at `path`; errors other than ENOENT count as
// something being there.
bool exists(const std::filesystem::path& path);

// `first`, then one space and `second`, of those present; none when neither is.
std::optional<std::string> joined(const std::optional<std::string>& first, const std::optional<std::string>& second);

}  // namespace ModelSlotFiles

}  // namespace burlix
