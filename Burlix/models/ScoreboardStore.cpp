#include "Burlix/models/ScoreboardStore.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Dispatch.h"

namespace burlix::HistoryPersistence {
namespace {

namespace fs = std::filesystem;
using Rule = ClipMetadataPrivacy::Rule;

bool isPairID(std::string_view text) { return ClipMetadataPrivacy::allows(text, Rule::sha256); }

template <typename Record>
std::optional<Record> decode(std::string_view data) {
    auto value = json::parse(data);
    if (!value) return std::nullopt;
    auto record = Record::fromJSON(*value);
    if (!record) return std::nullopt;
    return std::move(*record);
}

bool hasReceiptOutside(const ScoreboardState& state, const ScoreboardState& other) {
    if (!state.observationReceipts) return false;
    for (const Uuid& id : *state.observationReceipts) {
        if (!other.observationReceipts || !other.observationReceipts->contains(id)) return true;
    }
    return false;
}

}  // namespace

struct ScoreboardStore::Observers {
    std::mutex mutex;
    ObserverId next = 1;                                 // guarded by mutex
    std::map<ObserverId, std::function<void()>> active;  // guarded by mutex
};

ScoreboardStore::ScoreboardStore(PersistenceJournal& journal, fs::path journalStateFolder,
                                 std::function<void()> reloadShadowDays)
    : journal_(journal),
      journalStateFolder_(std::move(journalStateFolder)),
      reloadShadowDays_(std::move(reloadShadowDays)),
      observers_(std::make_shared<Observers>()) {}

ScoreboardStore::~ScoreboardStore() = default;

ScoreboardStore& ScoreboardStore::shared() {
    // Never destroyed: journal callbacks may reach it until the process ends.
    static ScoreboardStore* const store = new ScoreboardStore(PersistenceJournal::shared(), Folders::standard().journalState, [] {
        if (const auto& reload = services().reloadShadowDays) reload();
    });
    return *store;
}

fs::path ScoreboardStore::scoreboardFile(const fs::path& directory, std::string_view pairID) {
    return directory / "Scoreboards" / (std::string(pairID) + ".json");
}

void ScoreboardStore::registerJournalHandlers(std::function<Folders()> folders) {
    journal_.registerHandler(observationKind, [this, folders](const Uuid& id, std::string_view data) {
        return applyScoreboardObservation(id, data, folders().journalState);
    });
    reloadScoreboards();
    journal_.registerHandler(scoreboardKind, [this, folders](const Uuid& id, std::string_view data) {
        return applyScoreboard(id, data, folders().journalState);
    });
}

bool ScoreboardStore::isJournalStateFolder(const fs::path& directory) const {
    return directory.lexically_normal() == journalStateFolder_.lexically_normal();
}

// --- files ------------------------------------------------------------------------------------------

std::expected<std::optional<ScoreboardState>, PosixError> ScoreboardStore::readState(const fs::path& file) const {
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<ScoreboardState>();
    auto value = json::parse(**bytes);
    std::string problem;
    if (value) {
        auto state = ScoreboardState::fromJSON(*value);
        if (state) return std::optional<ScoreboardState>(std::move(*state));
        problem = state.error().describe();
    } else {
        problem = value.error().message;
    }
    auto aside = setDamagedFileAside(file, problem);
    if (!aside) return std::unexpected(aside.error());
    return std::optional<ScoreboardState>();
}

std::expected<void, PosixError> ScoreboardStore::writeState(const ScoreboardState& state, const fs::path& file) const {
    auto text = json::compact(state.toJSON());
    if (!text) return std::unexpected(PosixError{EIO});
    return DurableIO::write(*text, file);
}

bool ScoreboardStore::refuse(const Uuid& id) const {
    journal_.recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
    return false;
}

bool ScoreboardStore::mayStillBeCreated(std::string_view pairID, const Uuid& epoch) const {
    for (const auto& [id, payload] : journal_.pendingPayloads(scoreboardKind)) {
        auto scoreboard = decode<Scoreboard>(payload);
        if (scoreboard && scoreboard->pairID == pairID && scoreboard->epoch == epoch && scoreboard->bootstrap) return true;
    }
    for (const auto& [id, payload] : journal_.pendingPayloads(observationKind)) {
        auto observation = decode<ScoreboardObservation>(payload);
        if (observation && observation->pairID == pairID && observation->epoch == epoch) return true;
    }
    return false;
}

// --- cache ------------------------------------------------------------------------------------------

void ScoreboardStore::installLocked(const std::string& pairID, CachedBoard candidate) {
    auto existing = scoreboardCache_.find(pairID);
    if (existing != scoreboardCache_.end()) {
        const ScoreboardState& cached = existing->second.state;
        if (hasReceiptOutside(cached, candidate.state)) return;
        if (candidate.state.highestAppliedSequence() < cached.highestAppliedSequence()) return;
    }
    scoreboardCache_.insert_or_assign(pairID, std::move(candidate));
}

bool ScoreboardStore::scoreboardsReady() const {
    std::lock_guard lock(cacheLock_);
    return scoreboardsReady_;
}

ScoreboardStore::ObserverId ScoreboardStore::addScoreboardsDidLoadObserver(std::function<void()> observer) {
    std::lock_guard lock(observers_->mutex);
    const ObserverId id = observers_->next++;
    observers_->active.emplace(id, std::move(observer));
    return id;
}

void ScoreboardStore::removeScoreboardsDidLoadObserver(ObserverId id) {
    std::lock_guard lock(observers_->mutex);
    observers_->active.erase(id);
}

void ScoreboardStore::postScoreboardsDidLoad() const {
    MainActor::async([observers = observers_] {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(observers->mutex);
            for (const auto& [id, observer] : observers->active) calls.push_back(observer);
        }
        for (const auto& call : calls) call();
    });
}

// --- recording before the load ----------------------------------------------------------------------

bool ScoreboardStore::recordScoreboardWhileRecovering(std::string_view pair, const ShadowScoreboard& fallback,
                                                      std::string_view sound, Outcome outcome, Clock::Date when,
                                                      bool component) {
    const std::string pairId = pairID(pair);
    std::lock_guard lock(cacheLock_);
    if (scoreboardsReady_) return false;
    const Uuid epoch = earlyEpochs_.try_emplace(pairId, Uuid::random()).first->second;
    ScoreboardObservation observation{pairId, epoch, journalBoard(fallback), std::string(sound), outcome, when, component};
    if (!ClipMetadataPrivacy::isSound(sound)) return true;
    auto payload = json::compact(observation.toJSON());
    if (!payload) return true;
    const Uuid id = journal_.submit(observationKind, std::move(*payload));
    earlyObservations_.push_back({id, std::move(observation), fallback});
    return true;
}

// --- loading ----------------------------------------------------------------------------------------

std::optional<ShadowScoreboard> ScoreboardStore::loadScoreboard(std::string_view pair, const fs::path& directory) const {
    const std::string pairId = pairID(pair);
    if (isJournalStateFolder(directory)) {
        std::lock_guard lock(cacheLock_);
        auto cached = scoreboardCache_.find(pairId);
        if (cached == scoreboardCache_.end()) return std::nullopt;
        return cached->second.board;
    }
    auto bytes = DurableIO::readIfPresent(scoreboardFile(directory, pairId));
    if (!bytes || !*bytes) return std::nullopt;
    auto state = decode<ScoreboardState>(**bytes);
    if (!state) return std::nullopt;
    return expandedBoard(state->board());
}

void ScoreboardStore::reloadScoreboards() {
    if (reloadShadowDays_) reloadShadowDays_();
    std::lock_guard diskLock(scoreboardDiskLock_);

    // The files, then the pending saves in sequence order, then the pending observations.
    std::map<std::string, ScoreboardState> states;
    if (auto entries = DurableIO::contentsIfPresent(journalStateFolder_ / "Scoreboards")) {
        for (const fs::path& entry : *entries) {
            if (entry.extension() != ".json" || !isPairID(entry.stem().native())) continue;
            auto state = readState(entry);
            if (state && *state) states.insert_or_assign(entry.stem().native(), std::move(**state));
        }
    }

    std::vector<Scoreboard> saves;
    for (const auto& [id, payload] : journal_.pendingPayloads(scoreboardKind)) {
        auto scoreboard = decode<Scoreboard>(payload);
        if (scoreboard && isPairID(scoreboard->pairID)) saves.push_back(std::move(*scoreboard));
    }
    std::stable_sort(saves.begin(), saves.end(),
                     [](const Scoreboard& a, const Scoreboard& b) { return a.sequence < b.sequence; });
    for (const Scoreboard& save : saves) {
        auto found = states.find(save.pairID);
        if (found == states.end() && !save.bootstrap) continue;
        ScoreboardState state = found != states.end() ? found->second : ScoreboardState::empty(save.epoch);
        if (state.apply(save)) states.insert_or_assign(save.pairID, std::move(state));
    }

    for (const auto& [id, payload] : journal_.pendingPayloads(observationKind)) {
        auto observation = decode<ScoreboardObservation>(payload);
        if (!observation || !isPairID(observation->pairID) || !ClipMetadataPrivacy::isSound(observation->sound)) continue;
        auto found = states.find(observation->pairID);
        if (found == states.end()) found = states.emplace(observation->pairID, initialState(*observation)).first;
        applyObservation(*observation, id, found->second);
    }

    std::map<std::string, CachedBoard> candidates;
    for (auto& [pairId, state] : states) {
        ShadowScoreboard board = expandedBoard(state.board());
        candidates.emplace(pairId, CachedBoard{std::move(state), std::move(board)});
    }

    {
        std::lock_guard lock(cacheLock_);
        for (const EarlyObservation& early : earlyObservations_) {
            auto found = candidates.find(early.value.pairID);
            if (found == candidates.end()) {
                found = candidates.emplace(early.value.pairID, CachedBoard{initialState(early.value), early.fallback}).first;
            }
            CachedBoard& candidate = found->second;
            applyObservation(early.value, early.id, candidate.state);
            candidate.board.tallies = candidate.state.tallies;
            candidate.board.shadowSoundDays = candidate.state.shadowSoundDays;
            candidate.board.shadowComponentDays = candidate.state.shadowComponentDays;
        }
        for (auto& [pairId, candidate] : candidates) installLocked(pairId, std::move(candidate));
        scoreboardsReady_ = true;
        earlyEpochs_.clear();
        earlyObservations_.clear();
    }
    postScoreboardsDidLoad();
}

// --- journal handlers -------------------------------------------------------------------------------

bool ScoreboardStore::applyScoreboardObservation(const Uuid& id, std::string_view data, const fs::path& directory) {
    auto observation = decode<ScoreboardObservation>(data);
    if (!observation || !isPairID(observation->pairID) || !ClipMetadataPrivacy::isSound(observation->sound)) {
        return refuse(id);
    }
    const fs::path file = scoreboardFile(directory, observation->pairID);
    std::lock_guard diskLock(scoreboardDiskLock_);

    auto stored = readState(file);
    if (!stored) return false;
    ScoreboardState state = *stored ? std::move(**stored) : initialState(*observation);
    applyObservation(*observation, id, state);

    // Receipts are needed only while their observation can still be applied again, or while it
    // is counted on top of the saves.
    if (state.observationReceipts && state.observationReceipts->size() > maximumObservationReceipts) {
        std::set<Uuid> needed{id};
        for (const auto& [pendingId, payload] : journal_.pendingPayloads(observationKind)) needed.insert(pendingId);
        if (state.unincorporatedObservations) {
            for (const auto& [unincorporated, increment] : *state.unincorporatedObservations) needed.insert(unincorporated);
        }
        std::erase_if(*state.observationReceipts, [&](const Uuid& receipt) { return !needed.contains(receipt); });
    }

    if (!writeState(state, file)) return false;
    if (isJournalStateFolder(directory)) {
        CachedBoard candidate{state, expandedBoard(state.board())};
        {
            std::lock_guard lock(cacheLock_);
            if (scoreboardsReady_) installLocked(observation->pairID, std::move(candidate));
        }
        postScoreboardsDidLoad();
    }
    return true;
}

bool ScoreboardStore::applyScoreboard(const Uuid& id, std::string_view data, const fs::path& directory) {
    auto scoreboard = decode<Scoreboard>(data);
    if (!scoreboard || !isPairID(scoreboard->pairID)) return refuse(id);
    const fs::path file = scoreboardFile(directory, scoreboard->pairID);
    std::lock_guard diskLock(scoreboardDiskLock_);

    auto stored = readState(file);
    if (!stored) return false;
    if (!*stored && !scoreboard->bootstrap) {
        // The save that starts this epoch's file may still be pending (saves can reach the
        // journal out of order); when nothing can create it any more, this save never applies.
        return mayStillBeCreated(scoreboard->pairID, scoreboard->epoch) ? false : refuse(id);
    }
    ScoreboardState state = *stored ? std::move(**stored) : ScoreboardState::empty(scoreboard->epoch);
    if (!state.apply(*scoreboard)) return refuse(id);

    if (!writeState(state, file)) return false;
    if (isJournalStateFolder(directory)) {
        CachedBoard candidate{state, expandedBoard(state.board())};
        std::lock_guard lock(cacheLock_);
        installLocked(scoreboard->pairID, std::move(candidate));
    }
    return true;
}

}  // namespace burlix::HistoryPersistence
