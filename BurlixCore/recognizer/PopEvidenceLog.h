#pragma once
// PopEvidenceLog: the last few seconds of the native recogniser's pop judgements, kept so that a
// moment later the program can explain why the noise model did or did not act on a pop the
// template recogniser heard. One writer (its native worker's queue); any number of readers.
//
// Threads: `lock_` guards `entries_`; both operations hold it for their whole run and never call
// out while holding it, so a reader sees all or none of a `record`.
#include <expected>
#include <mutex>
#include <vector>

#include "BurlixCore/recognizer/PopEvidence.h"
#include "Platform/Json.h"

namespace burlix {

class PopEvidenceLog {
public:
    struct Entry {
        double at = 0;  // uptime of the frame the evidence describes
        PopEvidence evidence;

        // {"at": number, "evidence": {...}}; both keys required.
        json::Value toJSON() const;
        static std::expected<Entry, json::DecodeError> fromJSON(const json::Value& value);

        bool operator==(const Entry&) const = default;
    };

    // How far behind the newest entry an entry may lie, in seconds.
    static constexpr double defaultRetention = 5.0;

    explicit PopEvidenceLog(double retention = defaultRetention) : retention_(retention) {}
    PopEvidenceLog(const PopEvidenceLog&) = delete;
    PopEvidenceLog& operator=(const PopEvidenceLog&) = delete;

    // Appends; when the new entry lies more than the retention after the oldest, removes every
    // entry more than the retention before the new one (an entry exactly that old stays).
    void record(const PopEvidence& evidence, double at);
    // A copy of the entries with |at − t| ≤ within, in recorded order.
    std::vector<Entry> entries(double near, double within) const;
    // A copy of every entry.
    std::vector<Entry> all() const;

private:
    const double retention_;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;  // guarded by lock_, oldest first
};

}  // namespace burlix
