#include "Burlix/app/NativePopComparisonJournal.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Bundle.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix::NativePopComparisonJournal {

namespace fs = std::filesystem;
using Entry = PopEvidenceLog::Entry;
using Reason = PersistenceJournal::ApplyFailureReason;
using JournalCard = DetectionHistory::CaptureTicket::JournalCard;

namespace {

// What the recording instance left in the sidecar once a comparison is written without its result.
json::Value interruptedExplanation(const RoviroMiss::State& state) {
    return json::Value{
        {"reason", "unknown"},
        {"kind", "unknown"},
        {"model", state.model},
        {"summary", "Roviro: comparison interrupted"},
        {"detail", "Comparison interrupted before its evidence window finished"},
        {"probabilityThreshold", static_cast<double>(state.probabilityThreshold)},
        {"powerThreshold", static_cast<double>(state.powerThreshold)},
        {"popsRecognized", state.popsRecognized},
    };
}

bool holdsPairedRoviro(const std::optional<json::Value>& sidecar) {
    if (!sidecar) return false;
    const json::Value* paired = json::member(*sidecar, "pairedRoviro");
    return paired != nullptr && paired->is_object();
}

bool listsID(const json::Value& sidecar, const std::string& idText) {
    const json::Value* list = json::member(sidecar, "journalPopComparisons");
    if (list == nullptr || !list->is_array()) return false;
    auto texts = json::asStringArray(*list);
    return texts && std::ranges::find(*texts, idText) != texts->end();
}

// A payload as a stored request or result: the model name in its admitted output form, then the
// checks of submission. A payload that fails either never applies.
enum class Outcome { applied, retry, never };

std::optional<Result> decodedResult(std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed) return std::nullopt;
    auto decoded = Result::fromJSON(*parsed);
    if (!decoded) return std::nullopt;
    decoded->request.state.model = CaptureNameAdmission::modelOutput(decoded->request.state.model);
    if (!valid(decoded->request) || decoded->evidence.size() > maximumEvidenceEntries) return std::nullopt;
    for (const Entry& entry : decoded->evidence) {
        if (!std::isfinite(entry.at) || !std::isfinite(entry.evidence.probability) ||
            !std::isfinite(entry.evidence.power)) {
            return std::nullopt;
        }
    }
    return std::move(*decoded);
}

Outcome resultOutcome(const Uuid& intent, std::string_view payload, PersistenceJournal& journal, const fs::path& state) {
    auto result = decodedResult(payload);
    if (!result) return Outcome::never;
    return apply(intent, result->request, result->matched, result->evidence, journal, state) ? Outcome::applied
                                                                                           : Outcome::retry;
}

}  // namespace

// --- payloads ---------------------------------------------------------------------------------

json::Value Request::toJSON() const {
    return json::Value{
        {"id", id.uuidString()},
        {"process", process.uuidString()},
        {"detectionID", detectionID.uuidString()},
        {"when", referenceDateSeconds(when)},
        {"uptime", uptime},
        {"state", state.toJSON()},
    };
}

std::expected<Request, json::DecodeError> Request::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Request request;
    auto id = json::requireUuid(value, "id");
    if (!id) return std::unexpected(id.error());
    auto instance = json::requireUuid(value, "process");
    if (!instance) return std::unexpected(instance.error());
    auto detection = json::requireUuid(value, "detectionID");
    if (!detection) return std::unexpected(detection.error());
    auto whenSeconds = json::requireDouble(value, "when");
    if (!whenSeconds) return std::unexpected(whenSeconds.error());
    auto when = dateFromReferenceSeconds(*whenSeconds);
    if (!when) return std::unexpected(json::DecodeError{"when", "expected a date"});
    auto uptime = json::requireDouble(value, "uptime");
    if (!uptime) return std::unexpected(uptime.error());
    auto stateValue = json::requireObjectMember(value, "state");
    if (!stateValue) return std::unexpected(stateValue.error());
    auto state = RoviroMiss::State::fromJSON(**stateValue);
    if (!state) return std::unexpected(state.error().under("state"));
    request.id = *id;
    request.process = *instance;
    request.detectionID = *detection;
    request.when = *when;
    request.uptime = *uptime;
    request.state = std::move(*state);
    return request;
}

json::Value Result::toJSON() const {
    json::Value entries = json::Value::array();
    for (const Entry& entry : evidence) entries.push_back(entry.toJSON());
    return json::Value{{"request", request.toJSON()}, {"matched", matched}, {"evidence", std::move(entries)}};
}

std::expected<Result, json::DecodeError> Result::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto requestValue = json::requireObjectMember(value, "request");
    if (!requestValue) return std::unexpected(requestValue.error());
    auto request = Request::fromJSON(**requestValue);
    if (!request) return std::unexpected(request.error().under("request"));
    auto matched = json::requireBool(value, "matched");
    if (!matched) return std::unexpected(matched.error());
    auto list = json::requireArray(value, "evidence");
    if (!list) return std::unexpected(list.error());
    Result result{std::move(*request), *matched, {}};
    // Bounded before anything is copied: a longer list never applies anyway.
    if ((*list)->size() > maximumEvidenceEntries + 1) {
        return std::unexpected(json::DecodeError{"evidence", "too many entries"});
    }
    result.evidence.reserve((*list)->size());
    for (const auto& item : **list) {
        auto entry = Entry::fromJSON(item);
        if (!entry) return std::unexpected(entry.error().under("evidence"));
        result.evidence.push_back(*entry);
    }
    return result;
}

const Uuid& process() {
    static const Uuid instance = Uuid::random();
    return instance;
}

// --- recording --------------------------------------------------------------------------------

Recorder::Recorder(PersistenceJournal& journal, std::shared_ptr<Executor> target, Uuid instance)
    : journal_(journal),
      process_(instance),
      queue_(target ? std::make_unique<SerialQueue>(std::string(Bundle::identifier) + ".native-pop-comparison",
                                                    std::move(target))
                    : std::make_unique<SerialQueue>(std::string(Bundle::identifier) + ".native-pop-comparison")) {}

Recorder& Recorder::shared() {
    static auto* const recorder = new Recorder(PersistenceJournal::shared());
    return *recorder;
}

void Recorder::beginAdmission() {
    admissions_.enter();
    std::lock_guard guard(admissionLock_);
    ++admitting_;
}

void Recorder::endAdmission() {
    {
        std::lock_guard guard(admissionLock_);
        --admitting_;
    }
    admissions_.leave();
}

void Recorder::record(const Uuid& detectionID, Clock::Date when, double uptime, const RoviroMiss::State& state,
                      std::shared_ptr<const PopEvidenceLog> evidence, std::shared_ptr<RecognizerTimingTracker> timing) {
    Request request{Uuid::random(), process_, detectionID, when, uptime, state};
    if (!valid(request)) return;
    auto payload = json::compact(request.toJSON());
    if (!payload) return;
    journal_.submit(requestKind, std::move(*payload));
    queue_->asyncAfter(resultDelaySeconds, [this, request = std::move(request), evidence = std::move(evidence),
                                           timing = std::move(timing)] {
        CPULedger::shared().measure(CPULedger::journal, [&] { resultStep(request, evidence, timing); });
    });
}

void Recorder::resultStep(const Request& request, const std::shared_ptr<const PopEvidenceLog>& evidence,
                          const std::shared_ptr<RecognizerTimingTracker>& timing) {
    std::vector<Entry> entries =
        evidence ? evidence->entries(request.uptime, evidenceWindowSeconds) : std::vector<Entry>{};
    bool matched = false;
    if (timing) {
        // A noise-model report the tracker already paired with a template pop is not a miss.
        const std::vector<double> pairedRoviro = timing->matchedRoviro();
        std::erase_if(entries, [&](const Entry& entry) {
            return entry.evidence.fired() && std::ranges::find(pairedRoviro, entry.at) != pairedRoviro.end();
        });
        const std::vector<double> pairedNative = timing->matchedNative();
        matched = std::ranges::find(pairedNative, request.uptime) != pairedNative.end();
    }
    auto payload = json::compact(Result{request, matched, std::move(entries)}.toJSON());
    if (!payload) return;
    journal_.submit(resultKind, std::move(*payload));
}

std::int64_t Recorder::admitting() const {
    std::lock_guard guard(admissionLock_);
    return admitting_;
}

json::Value Recorder::status() const { return json::Value{{"unjournaled", admitting()}}; }

void Recorder::checkpoint(std::function<void(std::int64_t)> done) {
    admissions_.notify(*queue_, [this, done = std::move(done)] { done(admitting()); });
}

std::int64_t Recorder::checkpointSynchronously() {
    admissions_.wait();
    return queue_->sync([this] { return admitting(); });
}

namespace {

class JournalComparisons final : public PopComparisons {
public:
    JournalComparisons(Recorder& recorder, std::shared_ptr<const PopEvidenceLog> evidence,
                       std::shared_ptr<RecognizerTimingTracker> timing)
        : recorder_(recorder), evidence_(std::move(evidence)), timing_(std::move(timing)) {}
    void enter() override { recorder_.beginAdmission(); }
    void leave() override { recorder_.endAdmission(); }
    void record(const Uuid& detectionID, Clock::Date when, double uptime, const RoviroMiss::State& state) override {
        recorder_.record(detectionID, when, uptime, state, evidence_, timing_);
    }

private:
    Recorder& recorder_;
    std::shared_ptr<const PopEvidenceLog> evidence_;
    std::shared_ptr<RecognizerTimingTracker> timing_;
};

}  // namespace

std::shared_ptr<PopComparisons> comparisons(Recorder& recorder, std::shared_ptr<const PopEvidenceLog> evidence,
                                            std::shared_ptr<RecognizerTimingTracker> timing) {
    return std::make_shared<JournalComparisons>(recorder, std::move(evidence), std::move(timing));
}

// --- applying ---------------------------------------------------------------------------------

bool valid(const Request& request) {
    const RoviroMiss::State& state = request.state;
    return std::isfinite(request.uptime) && std::isfinite(unixSeconds(request.when)) &&
           ClipMetadataPrivacy::allows(state.model, ClipMetadataPrivacy::Rule::model) &&
           std::isfinite(state.probabilityThreshold) && std::isfinite(state.powerThreshold) &&
           std::isfinite(state.pairingWindow) && std::isfinite(state.modelChangedAt);
}

std::optional<fs::path> clip(const Request& request) {
    FalsePositiveLog::ClipQuery query;
    query.sound = "pop";
    query.detectedAt = request.when;
    query.clips = JournalClipReference::clipsRoot();
    query.detectionID = request.detectionID;
    query.source = "native";
    return FalsePositiveLog::findClip(query);
}

bool receipted(const Request& request, const fs::path& clip) {
    auto sidecar = FalsePositiveLog::readSidecarObject(CaptureLayout::metadataURL(clip));
    return sidecar && listsID(*sidecar, request.id.uuidString());
}

bool captureKnownAbsent(const Request& request, PersistenceJournal& journal, const fs::path& state) {
    std::vector<JournalCard> cards;
    for (const auto& [intent, payload] : journal.durablePayloads(DetectionHistory::CaptureTicket::cardKind)) {
        auto parsed = json::parse(payload);
        if (!parsed) continue;
        auto card = JournalCard::fromJSON(*parsed);
        if (card && card->detectionID == request.detectionID) cards.push_back(std::move(*card));
    }
    auto stored = DurableIO::readIfPresent(state / "Cards" / (request.detectionID.uuidString() + ".json"));
    if (!stored) return false;
    if (*stored) {
        auto parsed = json::parse(**stored);
        if (!parsed) return false;
        auto receipt = HistoryPersistence::Receipt<JournalCard>::fromJSON(*parsed);
        if (!receipt) return false;
        cards.push_back(std::move(receipt->value));
    }
    if (cards.empty()) return false;
    // Of states of one instant the ranks tell the later, as the card handler decides: the order
    // they are listed in says nothing.
    const JournalCard* newest = &cards.front();
    for (const JournalCard& card : cards) {
        if (card.version > newest->version || (card.version == newest->version && card.tieRank() > newest->tieRank())) {
            newest = &card;
        }
    }
    return newest->captureComplete && !newest->clip;
}

bool apply(const Uuid& intent, const Request& request, bool matched, const std::optional<std::vector<Entry>>& evidence,
           PersistenceJournal& journal, const fs::path& state) {
    // 1. The clip, or whether it is known never to come.
    auto found = clip(request);
    if (!found) {
        if (captureKnownAbsent(request, journal, state)) return true;
        // A capture that ended without settling (the program stopped first) brings no clip:
        // waiting for it would keep the comparison for ever.
        if (CaptureReplay::captureLost(request.detectionID, request.when)) {
            journal.recordPermanentFailure(intent, Reason::referenceUnresolved);
        }
        return false;
    }
    const std::string idText = request.id.uuidString();

    // 2. Whether the clip needs the tag, decided under its tag lock where it is now.
    struct Decision {
        fs::path clip;
        bool tag = false;
    };
    auto decided = ClipFileLock::withCurrent(*found, [&](const fs::path& current) {
        const auto sidecar = FalsePositiveLog::readSidecarObject(CaptureLayout::metadataURL(current));
        const bool done = sidecar && listsID(*sidecar, idText);
        return Decision{current, !done && !matched && request.state.popsRecognized && !holdsPairedRoviro(sidecar)};
    });
    if (!decided) return false;

    // 3. The tag, under an intent id of this comparison alone, so that a repeat adds it once.
    if (decided->tag) {
        auto added = ClipMetadataRecovery::withCapacityRetry(
            [&] {
                return FinderTags::replayAdd(FinderTags::addIntentID(request.id, disagreeTag), std::string(disagreeTag),
                                             disagreeColor, decided->clip, journal);
            },
            [](const ClipFileError& error) { return FinderTags::isRecoveryCapacity(error); });
        if (!added || !*added) return false;
    }

    // 4. The explanation and the receipt in one change, then the comment.
    auto written = ClipFileLock::withCurrent(decided->clip, [&](const fs::path& current) {
        const fs::path sidecarURL = CaptureLayout::metadataURL(current);
        if (!receipted(request, current)) {
            const bool stored = SidecarStore::update(sidecarURL, true, [&](json::Value& object) {
                if (listsID(object, idText)) return;
                const json::Value* paired = json::member(object, "pairedRoviro");
                if (!matched && !(paired != nullptr && paired->is_object())) {
                    object["roviroMiss"] = evidence ? RoviroMiss::explain(request.uptime, *evidence, request.state).json()
                                                    : interruptedExplanation(request.state);
                }
                std::vector<std::string> ids;
                if (const json::Value* list = json::member(object, "journalPopComparisons")) {
                    if (auto texts = json::asStringArray(*list)) ids = std::move(*texts);
                }
                if (std::ranges::find(ids, idText) == ids.end()) ids.push_back(idText);
                object["journalPopComparisons"] = ids;
            });
            if (!stored) return false;
        }
        // Any failure here only skips the comment.
        if (auto sidecar = FalsePositiveLog::readSidecarObject(sidecarURL)) {
            if (auto text = ClipComments::commentText(*sidecar)) {
                const json::Value* stored = json::member(*sidecar, "finderComment");
                if (stored == nullptr || !stored->is_string() || stored->get<std::string>() != *text) {
                    ClipComments::write(*text, current, sidecarURL);
                }
            }
        }
        return true;
    });
    return written.value_or(false);
}

bool applyRequest(const Uuid& id, std::string_view payload, PersistenceJournal& journal, const fs::path& state,
                  const Uuid& instance) {
    // 1-3. A payload that does not decode or holds a refused value never will apply.
    auto parsed = json::parse(payload);
    auto decoded = parsed ? Request::fromJSON(*parsed) : std::unexpected(json::DecodeError{"", "not JSON"});
    if (decoded) decoded->state.model = CaptureNameAdmission::modelOutput(decoded->state.model);
    if (!decoded || !valid(*decoded)) {
        journal.recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    const Request& request = *decoded;

    // 4-5. Nothing to do: no clip will come, or the comparison is in it.
    if (captureKnownAbsent(request, journal, state)) return true;
    if (auto found = clip(request); found && receipted(request, *found)) return true;

    // 6. The result, when it is durable already.
    bool resultLost = false;
    for (const auto& [resultID, resultPayload] : journal.durablePayloads(resultKind)) {
        auto resultParsed = json::parse(resultPayload);
        if (!resultParsed) continue;
        auto result = Result::fromJSON(*resultParsed);
        if (!result || result->request.id != request.id) continue;
        const Outcome outcome = resultOutcome(id, resultPayload, journal, state);
        if (outcome != Outcome::never) return outcome == Outcome::applied;
        // The result can never apply: its evidence is lost, as after a quit inside the window.
        resultLost = true;
        break;
    }

    // 7-8. This instance will still submit the result; else the comparison was interrupted.
    if (!resultLost && request.process == instance) return false;
    return apply(id, request, false, std::nullopt, journal, state);
}

bool applyResult(const Uuid& id, std::string_view payload, PersistenceJournal& journal, const fs::path& state) {
    const Outcome outcome = resultOutcome(id, payload, journal, state);
    if (outcome == Outcome::never) journal.recordPermanentFailure(id, Reason::invalidReference);
    return outcome == Outcome::applied;
}

void registerJournalHandlers(PersistenceJournal& journal, std::optional<fs::path> state, const Uuid& instance) {
    auto stateFolder = [state] { return state ? *state : HistoryPersistence::Folders::standard().journalState; };
    journal.registerHandler(requestKind, [&journal, stateFolder, instance](const Uuid& id, std::string_view payload) {
        return applyRequest(id, payload, journal, stateFolder(), instance);
    });
    journal.registerHandler(resultKind, [&journal, stateFolder](const Uuid& id, std::string_view payload) {
        return applyResult(id, payload, journal, stateFolder());
    });
}

}  // namespace burlix::NativePopComparisonJournal
