#pragma once
// DetectionJournal: where the controller's handled detections leave their durable traces. A
// detection without a capture ticket is recorded in the detection history (and handed to the
// trigger log); the facts that belong in a clip's sidecar but may come before the clip (its call
// sequence, whether its card was offered, that its action cancelled speech) are journalled as
// deferred clip mutations that land once the clip exists.
//
// It only adapts: the detection history and the false-positive log's "sequence-metadata" journal
// do the work, on `journal` (the application's shared journal when null).
//
// Threads: any; every call submits to the journal and returns at once. No state of its own.
#include <string>

#include "Burlix/controller/DetectionPorts.h"
#include "Burlix/review/DetectionHistory.h"

namespace burlix {

class PersistenceJournal;

// A detection record as the detection history and the trigger log take it.
DetectionHistory::Record historyRecord(DetectionRecordFields fields);

class DetectionJournal final : public DetectionJournalPort {
public:
    explicit DetectionJournal(PersistenceJournal* journal = nullptr) : journal_(journal) {}
    DetectionJournal(const DetectionJournal&) = delete;
    DetectionJournal& operator=(const DetectionJournal&) = delete;

    void recordHistory(DetectionRecordFields record) override;
    // The trigger log's hook (`DetectionHistory::triggerLogRecord`), when one is installed.
    void sendToTriggerLog(DetectionRecordFields record) override;
    void recordSequence(const std::string& sound, Clock::Date detectedAt, const json::Value& fields) override;
    void queueOffered(const std::string& sound, Clock::Date detectedAt, bool offered) override;
    void queueCanceledSpeech(const std::string& sound, Clock::Date detectedAt, const std::string& action) override;

private:
    PersistenceJournal& journal() const;

    PersistenceJournal* const journal_;
};

}  // namespace burlix
