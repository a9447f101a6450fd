#include "Burlix/clips/PopAudioPipeline.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "Burlix/clips/CaptureSpool.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/support/RawValue.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/LogOnce.h"

namespace burlix {

namespace {

// --- the archive's own conventions: dates as seconds since 2001, UUIDs as upper-case text ---

json::Value dateNumber(Clock::Date date) { return referenceDateSeconds(date); }

std::expected<Clock::Date, json::DecodeError> asDate(const json::Value& value, std::string_view path) {
    auto seconds = json::asDouble(value, path);
    if (!seconds) return std::unexpected(seconds.error());
    auto date = dateFromReferenceSeconds(*seconds);
    if (!date) return std::unexpected(json::DecodeError{std::string(path), "date out of range"});
    return *date;
}

std::expected<Clock::Date, json::DecodeError> requireDate(const json::Value& object, std::string_view key) {
    auto seconds = json::requireDouble(object, key);
    if (!seconds) return std::unexpected(seconds.error());
    return asDate(object.at(std::string(key)), key);
}

std::expected<std::optional<Clock::Date>, json::DecodeError> optionalDate(const json::Value& object,
                                                                          std::string_view key) {
    auto seconds = json::optionalDouble(object, key);
    if (!seconds) return std::unexpected(seconds.error());
    if (!*seconds) return std::optional<Clock::Date>();
    auto date = asDate(object.at(std::string(key)), key);
    if (!date) return std::unexpected(date.error());
    return std::optional<Clock::Date>(*date);
}

std::expected<Uuid, json::DecodeError> asUuid(const json::Value& value, std::string_view path) {
    auto text = json::asString(value, path);
    if (!text) return std::unexpected(text.error());
    auto uuid = Uuid::parse(*text);
    if (!uuid) return std::unexpected(json::DecodeError{std::string(path), "expected a UUID"});
    return *uuid;
}

std::expected<std::optional<Uuid>, json::DecodeError> optionalUuid(const json::Value& object, std::string_view key) {
    auto text = json::optionalString(object, key);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Uuid>();
    auto uuid = Uuid::parse(**text);
    if (!uuid) return std::unexpected(json::DecodeError{std::string(key), "expected a UUID"});
    return std::optional<Uuid>(*uuid);
}

// Each element of the array under `key`, read by `read`; a failing element fails with its index.
template <typename T, typename Read>
std::expected<std::vector<T>, json::DecodeError> requireList(const json::Value& object, std::string_view key,
                                                             Read read) {
    auto array = json::requireArray(object, key);
    if (!array) return std::unexpected(array.error());
    std::vector<T> list;
    std::size_t index = 0;
    for (const json::Value& element : **array) {
        auto item = read(element);
        if (!item) return std::unexpected(item.error().under("[" + std::to_string(index) + "]").under(key));
        list.push_back(std::move(*item));
        ++index;
    }
    return list;
}

std::expected<PopEventSource, json::DecodeError> requireSource(const json::Value& object, std::string_view key) {
    auto text = json::requireString(object, key);
    if (!text) return std::unexpected(text.error());
    auto source = fromRawValue<PopEventSource>(*text);
    if (!source) return std::unexpected(json::DecodeError{std::string(key), "unknown event source"});
    return *source;
}

// The spool's record payload must be a file error: an archive that cannot be written (a
// non-finite figure) is a write failure of the record.
const ClipFileError encodingFailed = ClipFileError::file(ClipFileError::fileWriteUnknown);

std::unique_ptr<SerialQueue> makeSaveQueue(const std::shared_ptr<Executor>& executor) {
    std::string label = std::string(Bundle::identifier) + ".capture-saving";
    if (executor) return std::make_unique<SerialQueue>(std::move(label), executor);
    return std::make_unique<SerialQueue>(std::move(label));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PendingCapture and CaptureArchive coding

json::Value PopAudioPipeline::PendingCapture::toJSON() const {
    json::Value object = json::Value::object();
    object["remainingPostSamples"] = remainingPostSamples;
    object["source"] = std::string(rawValue(source));
    if (detectorName) object["detectorName"] = *detectorName;
    if (recognition) object["recognition"] = recognition->toJSON();
    if (distance) object["distance"] = json::floatValue(*distance);
    if (powerDBFS) object["powerDBFS"] = json::floatValue(*powerDBFS);
    object["triggerSampleOffset"] = triggerSampleOffset;
    object["settings"] = settings.toJSON();
    object["detectedAt"] = dateNumber(detectedAt);
    if (sound) object["sound"] = *sound;
    if (model) object["model"] = *model;
    if (modelName) object["modelName"] = *modelName;
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    if (confidence) object["confidence"] = json::floatValue(*confidence);
    object["heldUntilEnd"] = heldUntilEnd;
    if (holdID) object["holdID"] = holdID->uuidString();
    if (blocked) object["blocked"] = blocked->toJSON();
    if (dropout) object["dropout"] = dropout->toJSON();
    if (shadowSound) object["shadowSound"] = shadowSound->toJSON();
    if (endUptime) object["endUptime"] = *endUptime;
    if (triggerUptime) object["triggerUptime"] = *triggerUptime;
    if (savesAfterUptime) object["savesAfterUptime"] = *savesAfterUptime;
    if (pairedRoviro) object["pairedRoviro"] = pairedRoviro->toJSON();
    object["startSample"] = startSample;
    object["holdsForSequence"] = holdsForSequence;
    if (sequence) object["sequence"] = sequence->toJSON();
    json::Value aliasList = json::Value::array();
    for (const Date& alias : aliases) aliasList.push_back(dateNumber(alias));
    object["aliases"] = std::move(aliasList);
    object["spoolID"] = spoolID.uuidString();
    json::Value supersededList = json::Value::array();
    for (const Uuid& id : supersedes) supersededList.push_back(id.uuidString());
    object["supersedes"] = std::move(supersededList);
    if (destination) object["destination"] = *destination;
    json::Value siblingList = json::Value::array();
    for (const MicSiblingCheckpoint& sibling : siblings) siblingList.push_back(sibling.toJSON());
    object["siblings"] = std::move(siblingList);
    if (harvest) object["harvest"] = harvest->toJSON();
    if (missedPressedAt) object["missedPressedAt"] = dateNumber(*missedPressedAt);
    if (plannedSamples) object["plannedSamples"] = *plannedSamples;
    return object;
}

std::expected<PopAudioPipeline::PendingCapture, json::DecodeError> PopAudioPipeline::PendingCapture::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PendingCapture capture;
    capture.remainingPostSamples = take(json::requireInt(value, "remainingPostSamples"));
    capture.source = take(requireSource(value, "source"));
    capture.detectorName = take(json::optionalString(value, "detectorName"));
    capture.recognition = take(json::optionalRecord<PopRecognitionDiagnostics>(value, "recognition"));
    capture.distance = take(json::optionalFloat(value, "distance"));
    capture.powerDBFS = take(json::optionalFloat(value, "powerDBFS"));
    capture.triggerSampleOffset = take(json::requireInt(value, "triggerSampleOffset"));
    auto settings = take(json::optionalRecord<PopDetectorSettings>(value, "settings"));
    if (!take.failed() && !settings) take.fail({"settings", "missing"});
    if (settings) capture.settings = *settings;
    capture.detectedAt = take(requireDate(value, "detectedAt"));
    capture.sound = take(json::optionalString(value, "sound"));
    capture.model = take(json::optionalString(value, "model"));
    capture.modelName = take(json::optionalString(value, "modelName"));
    capture.detectionID = take(optionalUuid(value, "detectionID"));
    capture.confidence = take(json::optionalFloat(value, "confidence"));
    capture.heldUntilEnd = take(json::requireBool(value, "heldUntilEnd"));
    capture.holdID = take(optionalUuid(value, "holdID"));
    capture.blocked = take(json::optionalRecord<BlockedCaptureInfo>(value, "blocked"));
    capture.dropout = take(json::optionalRecord<SpeechDropoutInfo>(value, "dropout"));
    capture.shadowSound = take(json::optionalRecord<ShadowSoundCapture>(value, "shadowSound"));
    capture.endUptime = take(json::optionalDouble(value, "endUptime"));
    capture.triggerUptime = take(json::optionalDouble(value, "triggerUptime"));
    capture.savesAfterUptime = take(json::optionalDouble(value, "savesAfterUptime"));
    capture.pairedRoviro = take(json::optionalRecord<PairedRoviroInfo>(value, "pairedRoviro"));
    capture.startSample = take(json::requireInt(value, "startSample"));
    capture.holdsForSequence = take(json::requireBool(value, "holdsForSequence"));
    capture.sequence = take(json::optionalRecord<SequenceClipRecord>(value, "sequence"));
    capture.aliases = take(requireList<Date>(value, "aliases", [](const json::Value& element) {
        return asDate(element, {});
    }));
    auto spoolID = take(optionalUuid(value, "spoolID"));
    if (!take.failed() && !spoolID) take.fail({"spoolID", "missing"});
    if (spoolID) capture.spoolID = *spoolID;
    capture.supersedes = take(requireList<Uuid>(value, "supersedes", [](const json::Value& element) {
        return asUuid(element, {});
    }));
    capture.destination = take(json::optionalString(value, "destination"));
    capture.siblings = take(requireList<MicSiblingCheckpoint>(value, "siblings", [](const json::Value& element) {
        return MicSiblingCheckpoint::fromJSON(element);
    }));
    capture.harvest = take(json::optionalRecord<HarvestInfo>(value, "harvest"));
    capture.missedPressedAt = take(optionalDate(value, "missedPressedAt"));
    capture.plannedSamples = take(json::optionalInt(value, "plannedSamples"));
    if (take.failed()) return std::unexpected(take.error());
    return capture;
}

json::Value PopAudioPipeline::CaptureArchive::toJSON() const {
    json::Value object = json::Value::object();
    object["capture"] = capture.toJSON();
    object["inputSampleRate"] = inputSampleRate;
    if (inputDevice) object["inputDevice"] = inputDevice->toJSON();
    return object;
}

std::expected<PopAudioPipeline::CaptureArchive, json::DecodeError> PopAudioPipeline::CaptureArchive::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    CaptureArchive archive;
    auto capture = take(json::optionalRecord<PendingCapture>(value, "capture"));
    if (!take.failed() && !capture) take.fail({"capture", "missing"});
    if (capture) archive.capture = std::move(*capture);
    archive.inputSampleRate = take(json::requireDouble(value, "inputSampleRate"));
    archive.inputDevice = take(json::optionalRecord<InputDevice>(value, "inputDevice"));
    if (take.failed()) return std::unexpected(take.error());
    return archive;
}

// ---------------------------------------------------------------------------------------------
// The pipeline

PopAudioPipeline::PopAudioPipeline(Configuration configuration)
    : detector(configuration.popSettings),
      hissDetector(configuration.hissSettings),
      nativeDetectionEnabled(configuration.nativeDetectionEnabled),
      hissDetectionEnabled(configuration.hissDetectionEnabled),
      clipsRoot_(configuration.clipsRoot.empty() ? CaptureLayout::defaultClipsRoot() : configuration.clipsRoot),
      inputSampleRate_(configuration.inputSampleRate),
      inputDevice_(std::move(configuration.inputDevice)),
      save_(std::move(configuration.save)),
      saveContext_{clipsRoot_, inputSampleRate_, inputDevice_, std::move(configuration.naming),
                   std::move(configuration.services)},
      resampler_(configuration.inputSampleRate, outputSampleRate),
      saveQueue_(makeSaveQueue(configuration.saveExecutor)) {
    if (!save_) save_ = [this](PendingCapture capture) { runSaveJob(std::move(capture)); };
}

std::expected<std::string, json::WriteError> PopAudioPipeline::archive(const PendingCapture& capture) const {
    CaptureArchive record{capture, inputSampleRate_, inputDevice_};
    return json::compact(record.toJSON());
}

void PopAudioPipeline::checkpoint(const PendingCapture& capture) const {
    // Harvest samples never reach the spool: losing one to a crash costs nothing.
    if (capture.harvest) return;
    auto copy = std::make_shared<PendingCapture>(capture);
    copy->onCompletion = nullptr;
    copy->onHeld = nullptr;
    const std::filesystem::path folder = CaptureSpool::folder(clipsRoot_);
    // Runs later on the spool's queue: it reads only the copy and the pipeline's fixed facts.
    // A complete capture also takes the sibling microphones' audio of its moment into the spool,
    // so a crash before its clip is written loses neither; a snapshot taken before the siblings
    // settled is marked incomplete and taken again after the save. A capture still recording
    // takes none: its first record is what a crash right after the detection must find, and the
    // sibling writes would only come before it (the complete capture takes its own snapshot).
    const bool recording = copy->remainingPostSamples > 0;
    CaptureSpool::PayloadProvider payload = [copy, rate = inputSampleRate_, device = inputDevice_, folder,
                                             siblings = recording ? nullptr : saveContext_.services.siblings]()
        -> std::expected<std::string, ClipFileError> {
        if (wantsSiblings(*copy) && siblings && copy->endUptime) {
            const std::optional<std::string> primaryUID = device ? device->uid : std::nullopt;
            auto taken = siblings->checkpointSnapshot(*copy, primaryUID, folder);
            if (!taken) return std::unexpected(taken.error());
            copy->siblings = std::move(*taken);
        }
        if (copy->remainingPostSamples > 0) {
            copy->plannedSamples = static_cast<std::int64_t>(copy->samples.size()) + copy->remainingPostSamples;
        }
        CaptureArchive record{*copy, rate, device};
        auto text = json::compact(record.toJSON());
        if (!text) return std::unexpected(encodingFailed);
        return std::move(*text);
    };
    CaptureSpool::begin(copy->spoolID, std::move(payload), copy->samples, copy->supersedes, folder,
                        spoolPriority(*copy));
}

void PopAudioPipeline::scheduleSave(PendingCapture capture) {
    dropNonFiniteFigures(capture);
    checkpoint(capture);
    saveQueue_->async([save = save_, capture = std::move(capture)]() mutable { save(std::move(capture)); });
}

bool PopAudioPipeline::overlapsClip(const PendingCapture& capture) const {
    if (!capture.harvest || !capture.triggerUptime) return false;
    const double trigger = *capture.triggerUptime;
    const double duration = capture.harvest->durationSeconds.value_or(0);
    return std::ranges::any_of(recentClipSpans, [&](const ClipSpan& span) {
        return span.start < trigger + duration + 0.45 && span.end > trigger - 0.35;
    });
}

std::vector<PopAudioPipeline::PendingCapture> PopAudioPipeline::dropOverlapping(
    std::vector<PendingCapture> captures) const {
    std::vector<PendingCapture> kept;
    for (PendingCapture& capture : captures) {
        if (!overlapsClip(capture)) {
            kept.push_back(std::move(capture));
        } else if (capture.onCompletion) {
            capture.onCompletion(nullptr);
        }
    }
    return kept;
}

void PopAudioPipeline::process(std::span<const float> inputSamples, std::optional<double> capturedAt) {
    processingCapturedAt = capturedAt;
    const std::vector<float> block = resampler_.process(inputSamples);
    if (block.empty()) return;
    const auto n = static_cast<std::int64_t>(block.size());
    const double blockSeconds = static_cast<double>(n) / outputSampleRate;

    // Captures take this block before the rolling buffer does: a capture cut from the buffer
    // for a detection of this block already holds it.
    appendPostTriggerSamples(block, capturedAt);

    if (!capturedAt) {
        rollingContiguousSince.reset();
    } else {
        if (!waitingCaptures.empty()) {
            std::vector<PendingCapture> due;
            std::vector<PendingCapture> stillWaiting;
            for (PendingCapture& capture : waitingCaptures) {
                if (capture.savesAfterUptime.value_or(0) <= *capturedAt) {
                    due.push_back(std::move(capture));
                } else {
                    stillWaiting.push_back(std::move(capture));
                }
            }
            waitingCaptures = std::move(stillWaiting);
            for (PendingCapture& capture : dropOverlapping(std::move(due))) scheduleSave(std::move(capture));
        }
        if (!rollingEndUptime || *capturedAt - *rollingEndUptime > contiguityToleranceSeconds + blockSeconds) {
            rollingContiguousSince = *capturedAt - blockSeconds;
        }
    }

    if (!rollingSamples.append(block)) {
        logLineOnce("rolling-buffer-block-cut", "", {{"samples", std::to_string(block.size())}});
    }
    totalSamples += n;
    rollingEndUptime = capturedAt;

    if (!sequenceHeld.empty()) expireSequenceHolds();

    if (nativeDetectionEnabled) {
        for (const PopDetection& detection : detector.process(block)) {
            if (onDetection) onDetection(detection);
        }
    }
    if (hissDetectionEnabled) {
        for (const HissDetectorFrame& frame : hissDetector.process(block)) {
            if (!frame.transition && frame.frameIndex - lastPublishedHissFrameIndex < hissPublicationSpacing) continue;
            lastPublishedHissFrameIndex = frame.frameIndex;
            if (onHissFrame) onHissFrame(frame);
        }
    }
}

void PopAudioPipeline::appendPostTriggerSamples(std::span<const float> samples, std::optional<double> capturedAt) {
    if (pendingCaptures.empty()) return;
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::filesystem::path folder = CaptureSpool::folder(clipsRoot_);
    std::vector<PendingCapture> finished;  // newest first while walking
    for (std::size_t index = pendingCaptures.size(); index-- > 0;) {
        PendingCapture& capture = pendingCaptures[index];
        const std::int64_t take = std::clamp<std::int64_t>(capture.remainingPostSamples, 0, n);
        const auto taken = samples.first(static_cast<std::size_t>(take));
        if (!capture.harvest && take > 0) {
            // Only the new samples travel, with their place in the capture's sample file.
            CaptureSpool::append(capture.spoolID, taken, static_cast<std::int64_t>(capture.samples.size()), folder);
        }
        capture.samples.insert(capture.samples.end(), taken.begin(), taken.end());
        capture.remainingPostSamples -= take;
        capture.endUptime = capturedAt ? std::optional<double>(*capturedAt - static_cast<double>(n - take) / outputSampleRate)
                                       : std::nullopt;
        if (capture.remainingPostSamples <= 0) {
            finished.push_back(std::move(capture));
            pendingCaptures.erase(pendingCaptures.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    std::reverse(finished.begin(), finished.end());
    bool heldForSequence = false;
    for (PendingCapture& capture : finished) {
        if (capture.holdsForSequence) {
            sequenceHeld.push_back(std::move(capture));
            heldForSequence = true;
        } else if (capture.savesAfterUptime && capturedAt && *capture.savesAfterUptime > *capturedAt) {
            waitingCaptures.push_back(std::move(capture));
        } else {
            scheduleSave(std::move(capture));
        }
    }
    if (heldForSequence) fileReadySequences();
}

std::optional<std::vector<float>> PopAudioPipeline::history(double from, double to) const {
    if (!rollingEndUptime || !rollingContiguousSince) return std::nullopt;
    if (!(from < to) || !(to <= *rollingEndUptime + historyEndToleranceSeconds) ||
        !(from >= *rollingContiguousSince - historyStartToleranceSeconds)) {
        return std::nullopt;
    }
    const double end = *rollingEndUptime;
    const auto count = static_cast<std::int64_t>(rollingSamples.size());
    const double aSeconds = (end - from) * outputSampleRate;
    const double bSeconds = (end - to) * outputSampleRate;
    // Far-off times cannot name a span of this buffer; they never reach the integer conversion.
    if (!std::isfinite(aSeconds) || !std::isfinite(bSeconds) || aSeconds > static_cast<double>(count) + 1) {
        return std::nullopt;
    }
    const std::int64_t a = std::llround(aSeconds);
    const std::int64_t b = std::llround(bSeconds);
    if (a > count) return std::nullopt;
    const std::int64_t bClamped = std::max<std::int64_t>(b, 0);
    if (bClamped >= a) return std::nullopt;
    return rollingSamples.slice(static_cast<std::size_t>(count - a), static_cast<std::size_t>(count - bClamped));
}

}  // namespace burlix
