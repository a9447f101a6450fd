// ScoreboardStore: saves with their ordered acknowledgements, the admitted load, and the
// attaching of disagreement clips.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/models/ScoreboardStore.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix::HistoryPersistence {
namespace {

namespace fs = std::filesystem;

// What tells two disagreements apart when a save looks for the ones the state lacks.
std::string identity(const Board::Disagreement& disagreement) {
    return disagreement.sound + "/" + std::string(rawValue(disagreement.outcome)) + "/" +
           (disagreement.detectionID ? disagreement.detectionID->uuidString() : disagreement.clip.pathID);
}

}  // namespace

void ScoreboardStore::saveScoreboard(const ShadowScoreboard& board, std::string_view pair, AdmissionCallback onAdmitted) {
    const std::string pairId = pairID(pair);
    Board journalled = journalBoard(board);
    std::string payload;
    std::int64_t sequence = 0;
    {
        std::lock_guard lock(cacheLock_);
        auto cached = scoreboardCache_.find(pairId);
        const bool known = cached != scoreboardCache_.end();
        const Uuid epoch = known ? cached->second.state.epoch : Uuid::random();
        sequence = known ? cached->second.state.highestAppliedSequence() + 1 : 0;

        Scoreboard save;
        save.pairID = pairId;
        save.epoch = epoch;
        save.sequence = sequence;
        save.tallies = journalled.tallies;
        save.shadowSoundDays = journalled.shadowSoundDays;
        save.shadowComponentDays = journalled.shadowComponentDays;
        if (known) {
            save.observationReceipts = cached->second.state.observationReceipts;
            std::set<std::string> present;
            for (const auto& entry : cached->second.state.entries) present.insert(identity(entry.value));
            for (const auto& disagreement : journalled.disagreements) {
                if (!present.contains(identity(disagreement))) save.additions.push_back(disagreement);
            }
        } else {
            save.bootstrap = std::move(journalled);
        }
        // Encoded before anything changes: a save that cannot be journalled leaves no gap in the
        // pair's sequences, which would hold back every later acknowledgement.
        auto encoded = json::compact(save.toJSON());
        if (encoded) {
            payload = std::move(*encoded);
            std::optional<ShadowScoreboard> previous;
            ScoreboardState state = ScoreboardState::empty(epoch);
            if (known) {
                previous = std::move(cached->second.board);
                state = std::move(cached->second.state);
            }
            state.apply(save);
            scoreboardCache_.insert_or_assign(pairId, CachedBoard{std::move(state), board});

            auto [admissions, created] = admissions_.try_emplace(pairId);
            if (created) admissions->second.published = std::move(previous);
            // A pair whose cached state was replaced by an older one (see attachScoreboard)
            // numbers its saves from there again: publish from there too.
            admissions->second.through = created ? sequence - 1 : std::min(admissions->second.through, sequence - 1);
            admissions->second.waiting.insert_or_assign(sequence, Admission{board, onAdmitted, false});
        }
    }
    if (payload.empty()) {
        if (onAdmitted) onAdmitted(false);
        return;
    }
    journal_.submit(scoreboardKind, std::move(payload), {}, [this, pairId, sequence](bool durable) {
        acknowledgeScoreboard(pairId, sequence, durable);
    });
}

void ScoreboardStore::acknowledgeScoreboard(const std::string& pairId, std::int64_t sequence, bool durable) {
    std::vector<AdmissionCallback> heard;
    {
        std::lock_guard lock(cacheLock_);
        auto admissions = admissions_.find(pairId);
        if (admissions == admissions_.end()) return;
        Admissions& pairAdmissions = admissions->second;
        auto waiting = pairAdmissions.waiting.find(sequence);
        if (waiting == pairAdmissions.waiting.end()) return;
        if (!durable) {
            heard.push_back(waiting->second.callback);
        } else {
            waiting->second.durable = true;
            for (auto next = pairAdmissions.waiting.find(pairAdmissions.through + 1);
                 next != pairAdmissions.waiting.end() && next->first == pairAdmissions.through + 1 && next->second.durable;
                 next = pairAdmissions.waiting.find(pairAdmissions.through + 1)) {
                pairAdmissions.published = std::move(next->second.board);
                pairAdmissions.through = next->first;
                heard.push_back(std::move(next->second.callback));
                pairAdmissions.waiting.erase(next);
            }
        }
    }
    for (const auto& callback : heard) {
        if (callback) callback(durable);
    }
}

std::optional<ShadowScoreboard> ScoreboardStore::loadAdmittedScoreboard(std::string_view pair) const {
    const std::string pairId = pairID(pair);
    std::lock_guard lock(cacheLock_);
    if (auto admissions = admissions_.find(pairId); admissions != admissions_.end()) return admissions->second.published;
    if (auto cached = scoreboardCache_.find(pairId); cached != scoreboardCache_.end()) return cached->second.board;
    return std::nullopt;
}

bool ScoreboardStore::attachScoreboard(std::string_view pairId, std::string_view sound, Outcome outcome,
                                       const fs::path& clip, const std::optional<Uuid>& detectionID,
                                       const Uuid& eventID, const fs::path& directory) {
    if (outcome == Outcome::shadowSound) return false;
    if (!ClipMetadataPrivacy::allows(pairId, ClipMetadataPrivacy::Rule::sha256)) return false;
    if (!ClipMetadataPrivacy::isSound(sound)) return false;
    auto reference = JournalClipReference::identified(clip);
    if (!reference) return false;
    const Board::Disagreement disagreement{std::string(sound), outcome, *reference, detectionID};
    const fs::path file = scoreboardFile(directory, pairId);
    std::lock_guard diskLock(scoreboardDiskLock_);

    auto stored = readState(file);
    if (!stored || !*stored) return false;
    ScoreboardState& state = **stored;
    if (state.attachments.contains(eventID)) {
        // Attached before: make sure what was written is durable, and refresh the cache.
        if (!DurableIO::flush(file)) return false;
    } else {
        state.attach(disagreement);
        if (state.attachments.size() > maximumAttachments) {
            std::set<Uuid> pending;
            for (const auto& [id, payload] : journal_.pendingPayloads(disagreementKind)) pending.insert(id);
            std::erase_if(state.attachments, [&](const Uuid& id) { return !pending.contains(id); });
        }
        state.attachments.insert(eventID);
        if (!writeState(state, file)) return false;
    }
    if (!isJournalStateFolder(directory)) return true;

    const std::string key(pairId);
    const auto patchCached = [&] {
        auto cached = scoreboardCache_.find(key);
        if (cached == scoreboardCache_.end() || cached->second.state.epoch != state.epoch) return false;
        CachedBoard& entry = cached->second;
        entry.state.attach(disagreement);
        entry.state.attachments.insert(eventID);
        const std::string clipPath = clip.string();
        const bool shown = std::ranges::any_of(entry.board.disagreements, [&](const ShadowScoreboard::Disagreement& d) {
            if (d.sound != sound || d.outcome != outcome) return false;
            return detectionID ? d.detectionID == detectionID : d.clip == clipPath;
        });
        if (!shown) {
            entry.board.disagreements.push_back({std::string(sound), outcome, clipPath, detectionID});
            keepNewestDisagreements(entry.board.disagreements);
        }
        return true;
    };
    {
        std::lock_guard lock(cacheLock_);
        if (patchCached()) return true;
    }
    // The cache holds another epoch (or nothing) for the pair: the file's state replaces it.
    // Its board is resolved outside the cache lock, which loads on the main thread take.
    CachedBoard fromFile{state, expandedBoard(state.board())};
    std::lock_guard lock(cacheLock_);
    if (!patchCached()) scoreboardCache_.insert_or_assign(key, std::move(fromFile));
    return true;
}

}  // namespace burlix::HistoryPersistence
