#include "Burlix/clips/SpeechDropoutMarks.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"

namespace burlix {

std::string_view rawValue(DropoutMarks::Kind kind) { return kind == DropoutMarks::Kind::fired ? "fired" : "blocked"; }

json::Value SpeechDropoutMarks::Mark::toJSON() const {
    json::Value object = json::Value::object();
    object["gapSeconds"] = gapSeconds;
    object["offsetSeconds"] = offsetSeconds;
    object["speechProbability"] = json::floatValue(speechProbability);
    if (observedAt) object["observedAt"] = referenceDateSeconds(*observedAt);
    return object;
}

json::Value SpeechDropoutMarks::Mark::sidecar() const {
    json::Value object = json::Value::object();
    object["gapSeconds"] = gapSeconds;
    object["offsetSeconds"] = offsetSeconds;
    object["speechProbability"] = double(speechProbability);
    return object;
}

json::Value SpeechDropoutMarks::LogLine::toJSON() const {
    json::Value events = json::Value::array();
    for (const Event& event : this->events) {
        json::Value object = json::Value::object();
        object["sound"] = event.sound;
        object["kind"] = std::string(rawValue(event.kind));
        if (event.detectionID) object["detectionID"] = event.detectionID->uuidString();
        object["offsetSeconds"] = event.offsetSeconds;
        if (event.eventID) object["eventID"] = event.eventID->uuidString();
        if (event.detectedAt) object["detectedAt"] = referenceDateSeconds(*event.detectedAt);
        if (event.captureComplete) object["captureComplete"] = *event.captureComplete;
        if (event.hasClip) object["hasClip"] = *event.hasClip;
        if (event.clip) object["clip"] = event.clip->toJSON();
        if (event.gapSeconds) object["gapSeconds"] = *event.gapSeconds;
        events.push_back(std::move(object));
    }
    json::Value object = json::Value::object();
    object["at"] = referenceDateSeconds(at);
    object["info"] = info.toJSON();
    object["clipSaved"] = clipSaved;
    object["events"] = std::move(events);
    return object;
}

SpeechDropoutMarks::SpeechDropoutMarks(WriteSidecar writeSidecar, Log log, Resolution resolution, const Clock& clock)
    : writeSidecar_(std::move(writeSidecar)), log_(std::move(log)), resolution_(std::move(resolution)), clock_(clock) {}

std::optional<Uuid> SpeechDropoutMarks::note(const std::string& sound, Kind kind, double at,
                                             std::optional<Uuid> detectionID) {
    const Uuid id = Uuid::random();
    const Clock::Date detectedAt =
        clock_.now() + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(at - clock_.uptime()));
    std::lock_guard guard(lock_);
    // The list stays a handful long: settled events go soon, unsettled ones after two minutes.
    std::erase_if(events_, [at](const Event& event) {
        return (event.settled && at - event.uptime > settledKeepSeconds) ||
               (!event.settled && at - event.uptime > unsettledKeepSeconds);
    });
    events_.push_back(Event{id, at, sound, kind, detectionID, detectedAt, std::nullopt, false, std::nullopt});
    return id;
}

void SpeechDropoutMarks::saved(const Uuid& mark, std::optional<std::filesystem::path> sidecar) {
    std::optional<Mark> toWrite;
    {
        std::lock_guard guard(lock_);
        auto event = std::ranges::find_if(events_, [&](const Event& each) { return each.id == mark; });
        if (event == events_.end()) return;
        event->sidecar = sidecar;
        event->settled = true;
        if (!event->mark) return;
        // The dropout's log line already went out without this clip: it is completed now.
        if (resolution_) resolution_(event->id, sidecar);
        toWrite = event->mark;
    }
    if (sidecar && writeSidecar_) writeSidecar_(*sidecar, *toWrite);
}

void SpeechDropoutMarks::dropout(const RoviroSpeechDropout& dropout, double gapStart, double gapEnd, Clock::Date at,
                                 bool clipSaved) {
    const double gapSeconds = gapEnd - gapStart;
    std::vector<std::pair<std::filesystem::path, Mark>> writes;
    LogLine line;
    line.at = at;
    line.info = SpeechDropoutInfo(dropout);
    line.clipSaved = clipSaved;
    {
        std::lock_guard guard(lock_);
        for (Event& event : events_) {
            if (!(gapStart - toleranceSeconds <= event.uptime && event.uptime < gapEnd)) continue;
            Mark mark{gapSeconds, std::max(0.0, event.uptime - gapStart), dropout.speechProbability, at};
            event.mark = mark;
            if (event.sidecar) writes.emplace_back(*event.sidecar, mark);

            LogLine::Event entry;
            entry.sound = event.sound;
            entry.kind = event.kind;
            entry.detectionID = event.detectionID;
            entry.offsetSeconds = mark.offsetSeconds;
            entry.eventID = event.id;
            entry.detectedAt = event.detectedAt;
            entry.captureComplete = event.settled;
            if (event.settled) entry.hasClip = event.sidecar.has_value();
            if (event.sidecar) {
                if (auto clip = ClipMetadataSync::clip(*event.sidecar)) entry.clip = JournalClipReference::make(*clip);
            }
            entry.gapSeconds = gapSeconds;
            line.events.push_back(std::move(entry));
        }
    }
    if (writeSidecar_) {
        for (const auto& [sidecar, mark] : writes) writeSidecar_(sidecar, mark);
    }
    if (log_) log_(line);
}

}  // namespace burlix
