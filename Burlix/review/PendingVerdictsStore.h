#pragma once
// PendingVerdictsStore: what a verdict on its way to a clip looks like. One operation per
// detection is the payload of the journal kind "verdict"; the catch-up stack's review memory and
// the verdict list read these payloads to know which detections already have a verdict coming.
//
// The store itself holds verdict operations recorded outside the journal, in
// "pending-verdicts.json" (a JSON array, file order). It is read once, when made, and never
// grows: a processing pass applies each operation through the "verdict" handler and removes it
// once applied. A damaged element never costs the others: it is set aside into
// "pending-verdicts.rejected.ndjson" beside the store (one line each, logged once) and the rest
// apply; a file that is no JSON array at all is renamed aside whole and the store starts empty.
//
// Operation records are pure values; the store may be used from any thread (passes one at a
// time under `processingLock_`, the operations under `lock_`, which no handler runs under).
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/clips/DetectionVerdict.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

struct PendingVerdictsStore {
    inline static constexpr std::string_view journalKind = "verdict";

    // One verdict for one detection. Dates are JSON numbers of seconds since 2001-01-01;
    // optional fields are left out when absent; unknown keys are ignored when reading.
    struct Operation {
        Uuid id{{}};  // also the journal intent identifier it is submitted under
        std::string sound;
        Clock::Date detectedAt{};
        std::string model;  // admitted form
        std::optional<float> confidence;
        DetectionVerdict verdict = DetectionVerdict::unsure;
        Clock::Date requestedAt{};
        std::optional<DetectionVerdict> expectedVerdict;  // absent: the clip should carry none
        std::optional<std::string> modelName;
        std::optional<Uuid> detectionID;
        std::optional<double> detectedAtSeconds;  // seconds since 1970, exact
        std::optional<JournalClipReference> clipReference;

        json::Value toJSON() const;
        static std::expected<Operation, json::DecodeError> fromJSON(const json::Value& value);
        friend bool operator==(const Operation&, const Operation&) = default;
    };

    // The apply step of a pass: the "verdict" handler, given the operation's id and its JSON;
    // true when the verdict is in place.
    using Apply = std::function<bool(const Uuid& id, std::string_view payload)>;

    // The store over `url`, read now (a missing or unreadable file: empty).
    explicit PendingVerdictsStore(std::filesystem::path url);
    PendingVerdictsStore(const PendingVerdictsStore&) = delete;
    PendingVerdictsStore& operator=(const PendingVerdictsStore&) = delete;

    // "Burlix/pending-verdicts.json" in Application Support; made at first use.
    static PendingVerdictsStore& shared();

    const std::filesystem::path& url() const { return url_; }
    std::filesystem::path rejectedURL() const;  // "pending-verdicts.rejected.ndjson" beside it
    std::filesystem::path damagedURL() const;   // "pending-verdicts.damaged.json" beside it
    std::vector<Operation> pending() const;

    // One pass: each operation in order is applied unless an earlier one of the same detection
    // failed in this pass; an applied one is removed from the file. A store write that fails
    // keeps the operation (logged as "pending verdict retained") for a later pass.
    void process(const Apply& apply);

    // Replaces the file with `operations`, durably; the folder is made when missing.
    std::expected<void, PosixError> write(const std::vector<Operation>& operations) const;

    // "<sound>@<detectedAt as seconds since 1970, shortest text, at least one decimal>".
    static std::string detectionKey(const Operation& operation);

private:
    void load();

    const std::filesystem::path url_;
    mutable std::recursive_mutex lock_;  // guards pending_
    std::mutex processingLock_;
    std::vector<Operation> pending_;
};

}  // namespace burlix
