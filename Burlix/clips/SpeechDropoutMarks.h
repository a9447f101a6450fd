#pragma once
// SpeechDropoutMarks: ties the speech dropouts the native recogniser reports (short gaps in
// running speech) to the detections heard inside them, which are often fragments of speech
// rather than mouth noises. It keeps the recent fired and blocked detections as events with
// their capture state; a dropout marks every event inside its gap, has the mark written into
// the sidecar of the event's clip once that clip exists, and gives one log line per dropout.
//
// Made fresh for every capture start, so events never outlive the capture run that noted them.
// `note`, `saved` and `dropout` may be called from any thread; `lock_` guards `events_`.
// `writeSidecar` and `log` are called after the lock is released, `resolution` while it is held
// (it must only hand work on).
#include <chrono>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/clips/DropoutMarks.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "BurlixCore/recognizer/SpeechDropoutDetector.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;

class SpeechDropoutMarks final : public DropoutMarks {
public:
    // The mark of one dropout on one detection.
    struct Mark {
        double gapSeconds = 0;
        double offsetSeconds = 0;  // how far into the gap the detection lies, never negative
        float speechProbability = 0;
        std::optional<Clock::Date> observedAt;  // the dropout's wall-clock time

        // Keys "gapSeconds", "offsetSeconds", "speechProbability" and, when present,
        // "observedAt" (seconds since 2001).
        json::Value toJSON() const;
        // What a clip sidecar holds under "speechDropout": the mark without its date, the
        // probability widened to a double.
        json::Value sidecar() const;
        static std::expected<Mark, json::DecodeError> fromJSON(const json::Value& value);
        bool operator==(const Mark&) const = default;
    };

    // One record per dropout.
    struct LogLine {
        struct Event {
            std::string sound;
            Kind kind = Kind::fired;
            std::optional<Uuid> detectionID;
            double offsetSeconds = 0;
            std::optional<Uuid> eventID;
            std::optional<Clock::Date> detectedAt;
            std::optional<bool> captureComplete;
            std::optional<bool> hasClip;  // only once the capture settled
            std::optional<JournalClipReference> clip;
            std::optional<double> gapSeconds;
            bool operator==(const Event&) const = default;
        };
        Clock::Date at{};
        SpeechDropoutInfo info;
        bool clipSaved = false;
        std::vector<Event> events;

        // Keys "at", "info", "clipSaved", "events"; optional event keys only when present; dates
        // as seconds since 2001, UUIDs upper case.
        json::Value toJSON() const;
        // Reads the form `toJSON` writes; an event kind other than "fired" or "blocked" fails.
        static std::expected<LogLine, json::DecodeError> fromJSON(const json::Value& value);
        bool operator==(const LogLine&) const = default;
    };

    using WriteSidecar = std::function<void(const std::filesystem::path& sidecar, const Mark& mark)>;
    using Log = std::function<void(const LogLine& line)>;
    // A marked event settled after its dropout: its id and its clip's sidecar (none: no clip).
    using Resolution = std::function<void(const Uuid& eventID, const std::optional<std::filesystem::path>& sidecar)>;

    // Events inside a gap this long before it still count: half a 15 ms frame.
    static constexpr double toleranceSeconds = 0.0075;
    // Settled events are forgotten this long after their detection, unsettled ones later.
    static constexpr double settledKeepSeconds = 3.0;
    static constexpr double unsettledKeepSeconds = 120.0;

    // Absent functions do nothing. `clock` turns uptimes into wall dates.
    explicit SpeechDropoutMarks(WriteSidecar writeSidecar = {}, Log log = {}, Resolution resolution = {},
                                const Clock& clock = Clock::system());

    // The form the controller uses: marks, log lines and resolutions become intents of `journal`
    // (SpeechDropoutJournal), which must outlive the marks.
    static std::shared_ptr<SpeechDropoutMarks> journalled(PersistenceJournal& journal,
                                                          const Clock& clock = Clock::system());

    // Records a detection (after forgetting old events) and returns its event id; none, and
    // nothing kept, for a time that is not finite.
    std::optional<Uuid> note(const std::string& sound, Kind kind, double at, std::optional<Uuid> detectionID) override;
    // Settles an event with its clip's sidecar or none; unknown ids are ignored.
    void saved(const Uuid& mark, std::optional<std::filesystem::path> sidecar) override;
    // Marks every event in [gapStart − tolerance, gapEnd) and logs the dropout.
    void dropout(const RoviroSpeechDropout& dropout, double gapStart, double gapEnd, Clock::Date at,
                 bool clipSaved) override;

private:
    struct Event {
        Uuid id;
        double uptime = 0;
        std::string sound;
        Kind kind = Kind::fired;
        std::optional<Uuid> detectionID;
        Clock::Date detectedAt{};
        std::optional<std::filesystem::path> sidecar;
        bool settled = false;
        std::optional<Mark> mark;
    };

    const WriteSidecar writeSidecar_;
    const Log log_;
    const Resolution resolution_;
    const Clock& clock_;
    std::mutex lock_;
    std::vector<Event> events_;  // oldest first
};

std::string_view rawValue(DropoutMarks::Kind kind);

}  // namespace burlix
