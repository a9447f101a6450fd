#include "Burlix/controller/DetectionJournal.h"

#include <utility>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"

namespace burlix {

DetectionHistory::Record historyRecord(DetectionRecordFields fields) {
    DetectionHistory::Record record;
    record.detectionID = fields.detectionID;
    record.sound = std::move(fields.sound);
    record.detectedAt = fields.detectedAt;
    record.confidence = fields.confidence;
    record.power = fields.power;
    record.model = std::move(fields.model);
    record.outcome = std::move(fields.outcome);
    record.reason = std::move(fields.reason);
    record.mouseIdleSeconds = fields.mouseIdleSeconds;
    record.clipPath = std::move(fields.clipPath);
    record.blockerAges = std::move(fields.blockerAges);
    record.latencySeconds = fields.latencySeconds;
    record.shadowModelsRunning = fields.shadowModelsRunning;
    return record;
}

PersistenceJournal& DetectionJournal::journal() const {
    return journal_ != nullptr ? *journal_ : PersistenceJournal::shared();
}

void DetectionJournal::recordHistory(DetectionRecordFields record) {
    DetectionHistory::record(historyRecord(std::move(record)), &journal());
}

void DetectionJournal::sendToTriggerLog(DetectionRecordFields record) {
    // The trigger-log feed installs the hook when it starts; before (and in tests without it),
    // such records go nowhere.
    if (DetectionHistory::triggerLogRecord) DetectionHistory::triggerLogRecord(historyRecord(std::move(record)));
}

void DetectionJournal::recordSequence(const std::string& sound, Clock::Date detectedAt, const json::Value& fields) {
    FalsePositiveLog::recordSequence(sound, detectedAt, fields, journal());
}

void DetectionJournal::queueOffered(const std::string& sound, Clock::Date detectedAt, bool offered) {
    // Only whether the card was offered: the reason stays with the caller.
    FalsePositiveLog::DeferredClipMutation mutation;
    mutation.sound = sound;
    mutation.detectedAt = detectedAt;
    mutation.offered = offered;
    FalsePositiveLog::enqueueMetadata(mutation, journal());
}

void DetectionJournal::queueCanceledSpeech(const std::string& sound, Clock::Date detectedAt, const std::string& action) {
    FalsePositiveLog::DeferredClipMutation mutation;
    mutation.sound = sound;
    mutation.detectedAt = detectedAt;
    mutation.tag = FinderTags::JournalTag{"Canceled speech", 1};
    mutation.action = action;
    FalsePositiveLog::enqueueMetadata(mutation, journal());
}

}  // namespace burlix
