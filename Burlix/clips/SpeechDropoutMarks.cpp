#include "Burlix/clips/SpeechDropoutMarks.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/FieldDecoder.h"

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

namespace {

std::expected<std::optional<Clock::Date>, json::DecodeError> optionalReferenceDate(const json::Value& object,
                                                                                 std::string_view key) {
    auto seconds = json::optionalDouble(object, key);
    if (!seconds) return std::unexpected(seconds.error());
    if (!*seconds) return std::optional<Clock::Date>();
    auto date = dateFromReferenceSeconds(**seconds);
    if (!date) return std::unexpected(json::DecodeError{std::string(key), "date out of range"});
    return std::optional<Clock::Date>(*date);
}

std::expected<std::optional<Uuid>, json::DecodeError> optionalUuid(const json::Value& object, std::string_view key) {
    auto textValue = json::optionalString(object, key);
    if (!textValue) return std::unexpected(textValue.error());
    if (!*textValue) return std::optional<Uuid>();
    auto id = Uuid::parse(**textValue);
    if (!id) return std::unexpected(json::DecodeError{std::string(key), "expected a UUID"});
    return std::optional<Uuid>(*id);
}

std::expected<SpeechDropoutMarks::LogLine::Event, json::DecodeError> decodeEvent(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    SpeechDropoutMarks::LogLine::Event event;
    event.sound = take(json::requireString(value, "sound"));
    const std::string kind = take(json::requireString(value, "kind"));
    if (!take.failed()) {
        if (kind == "fired") {
            event.kind = DropoutMarks::Kind::fired;
        } else if (kind == "blocked") {
            event.kind = DropoutMarks::Kind::blocked;
        } else {
            take.fail(json::DecodeError{"kind", "expected \"fired\" or \"blocked\""});
        }
    }
    event.detectionID = take(optionalUuid(value, "detectionID"));
    event.offsetSeconds = take(json::requireDouble(value, "offsetSeconds"));
    event.eventID = take(optionalUuid(value, "eventID"));
    event.detectedAt = take(optionalReferenceDate(value, "detectedAt"));
    event.captureComplete = take(json::optionalBool(value, "captureComplete"));
    event.hasClip = take(json::optionalBool(value, "hasClip"));
    auto clip = json::optionalObjectMember(value, "clip");
    if (!clip) {
        take.fail(clip.error());
    } else if (*clip) {
        if (auto reference = JournalClipReference::fromJSON(**clip)) {
            event.clip = std::move(*reference);
        } else {
            take.fail(reference.error().under("clip"));
        }
    }
    event.gapSeconds = take(json::optionalDouble(value, "gapSeconds"));
    if (take.failed()) return std::unexpected(take.error());
    return event;
}

}  // namespace

std::expected<SpeechDropoutMarks::Mark, json::DecodeError> SpeechDropoutMarks::Mark::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Mark mark;
    mark.gapSeconds = take(json::requireDouble(value, "gapSeconds"));
    mark.offsetSeconds = take(json::requireDouble(value, "offsetSeconds"));
    mark.speechProbability = take(json::requireFloat(value, "speechProbability"));
    mark.observedAt = take(optionalReferenceDate(value, "observedAt"));
    if (take.failed()) return std::unexpected(take.error());
    return mark;
}

std::expected<SpeechDropoutMarks::LogLine, json::DecodeError> SpeechDropoutMarks::LogLine::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    LogLine line;
    auto at = take(json::requireDouble(value, "at"));
    if (!take.failed()) {
        if (auto date = dateFromReferenceSeconds(at)) {
            line.at = *date;
        } else {
            take.fail(json::DecodeError{"at", "date out of range"});
        }
    }
    if (auto info = json::requireObjectMember(value, "info"); !info) {
        take.fail(info.error());
    } else {
        if (auto decoded = SpeechDropoutInfo::fromJSON(**info)) {
            line.info = std::move(*decoded);
        } else {
            take.fail(decoded.error().under("info"));
        }
    }
    line.clipSaved = take(json::requireBool(value, "clipSaved"));
    if (auto events = json::requireArray(value, "events"); !events) {
        take.fail(events.error());
    } else {
        for (std::size_t index = 0; index < (*events)->size(); ++index) {
            auto event = decodeEvent((**events)[index]);
            if (!event) {
                take.fail(event.error().under("events[" + std::to_string(index) + "]"));
                break;
            }
            line.events.push_back(std::move(*event));
        }
    }
    if (take.failed()) return std::unexpected(take.error());
    return line;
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
    // A time that is not finite places the event nowhere and would poison the date arithmetic.
    if (!std::isfinite(at)) return std::nullopt;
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
                if (auto clip = CaptureLayout::clipURL(*event.sidecar)) entry.clip = JournalClipReference::identified(*clip);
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
