// Held sounds and call sequences: captures whose end is decided later, by the release of a held
// sound or by the controller's verdict on a counted call sequence.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "Burlix/clips/PopAudioPipeline.h"

namespace burlix {

namespace {

using Capture = PopAudioPipeline::PendingCapture;
constexpr double rate = PopAudioPipeline::outputSampleRate;

// A held sound's clip ends this many samples (0.3 s) after its release.
constexpr std::int64_t releaseTailSamples = 13'230;
constexpr double lookbackLimitSeconds = 8;
// Two trigger uptimes name one call when they differ by less than this.
constexpr double triggerToleranceSeconds = 0.0005;
// A sequence clip reaches this far around each of its events.
constexpr std::int64_t eventSamplesBefore = 15'434;
constexpr std::int64_t eventSamplesAfter = 19'845;

bool sameTrigger(double a, double b) { return std::abs(a - b) < triggerToleranceSeconds; }

bool triggeredAtAny(const Capture& capture, std::span<const double> uptimes) {
    return capture.triggerUptime &&
           std::ranges::any_of(uptimes, [&](double uptime) { return sameTrigger(*capture.triggerUptime, uptime); });
}

bool isCallOf(const Capture& capture, const std::string& sound, std::span<const double> uptimes) {
    return capture.holdsForSequence && capture.sound == sound && triggeredAtAny(capture, uptimes);
}

// A call or event time further than this from the first trigger (about 31 years) is taken as
// lying this far: such a time names no audio, and the clamp keeps every sample number and date
// made from it inside the integers that hold them.
constexpr double farthestCallSeconds = 1e9;

// Halves away from zero, as every rounding of the sequence record; `perUnit` steps make one.
double roundedTo(double value, double perUnit) { return std::round(value * perUnit) / perUnit; }

// The seconds from the first trigger to `uptime`, within the clamp; 0 when not a number.
double secondsAfter(double firstTrigger, double uptime) {
    const double seconds = uptime - firstTrigger;
    if (std::isnan(seconds)) return 0;
    return std::clamp(seconds, -farthestCallSeconds, farthestCallSeconds);
}

// The finite ones of `uptimes`: a time that is not a number or infinite names no call.
std::vector<double> finiteTimes(std::span<const double> uptimes) {
    std::vector<double> finite;
    std::ranges::copy_if(uptimes, std::back_inserter(finite), [](double uptime) { return std::isfinite(uptime); });
    return finite;
}

// Takes the captures that `pick` selects out of `list`, keeping the order of both.
template <typename Pick>
std::vector<Capture> takeOut(std::vector<Capture>& list, Pick pick) {
    std::vector<Capture> taken;
    std::vector<Capture> kept;
    for (Capture& capture : list) (pick(capture) ? taken : kept).push_back(std::move(capture));
    list = std::move(kept);
    return taken;
}

}  // namespace

void PopAudioPipeline::endHeld(const std::string& sound) {
    for (PendingCapture& capture : pendingCaptures) {
        if (!capture.heldUntilEnd || capture.holdID || capture.sound != sound) continue;
        capture.heldUntilEnd = false;
        capture.remainingPostSamples = std::min(capture.remainingPostSamples, releaseTailSamples);
    }
}

void PopAudioPipeline::endHeld(const Uuid& id, double lookback) {
    if (!std::isfinite(lookback) || pendingCaptures.empty()) return;
    const double clamped = lookback <= 0 ? 0 : std::min(lookback, lookbackLimitSeconds);
    const std::int64_t budget = releaseTailSamples - static_cast<std::int64_t>(clamped * rate);
    for (std::size_t index = pendingCaptures.size(); index-- > 0;) {
        PendingCapture& capture = pendingCaptures[index];
        if (!capture.heldUntilEnd || capture.holdID != id) continue;
        capture.heldUntilEnd = false;
        if (budget >= 1) {
            capture.remainingPostSamples = std::min(capture.remainingPostSamples, budget);
            continue;
        }
        // The release lies 0.3 s or more back in the audio already collected: the clip ends
        // there, and never before its trigger.
        PendingCapture ended = std::move(capture);
        pendingCaptures.erase(pendingCaptures.begin() + static_cast<std::ptrdiff_t>(index));
        const auto count = static_cast<std::int64_t>(ended.samples.size());
        const std::int64_t cut = std::max(ended.triggerSampleOffset, count + budget);
        ended.endUptime = rollingEndUptime ? std::optional<double>(*rollingEndUptime - static_cast<double>(count - cut) / rate)
                                           : std::nullopt;
        ended.samples.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(cut, 0, count)));
        ended.remainingPostSamples = 0;
        scheduleSave(std::move(ended));
    }
}

void PopAudioPipeline::releaseSequenceCaptures(const std::string& sound, std::span<const double> triggerUptimes) {
    for (PendingCapture& capture : pendingCaptures) {
        if (isCallOf(capture, sound, triggerUptimes)) capture.holdsForSequence = false;
    }
    for (PendingCapture& capture : takeOut(sequenceHeld, [&](const PendingCapture& held) {
             return isCallOf(held, sound, triggerUptimes);
         })) {
        scheduleSave(std::move(capture));
    }
}

void PopAudioPipeline::expireSequenceHolds() {
    for (PendingCapture& capture : takeOut(sequenceHeld, [&](const PendingCapture& held) {
             return sequenceHoldExpired(totalSamples, held.startSample, static_cast<std::int64_t>(held.samples.size()));
         })) {
        scheduleSave(std::move(capture));
    }
}

void PopAudioPipeline::fileReadySequences() {
    std::vector<SequenceFiling> waiting;
    for (SequenceFiling& filing : sequenceFilings) {
        const auto isCall = [&](const PendingCapture& capture) { return isCallOf(capture, filing.sound, filing.calls); };
        // A call of this sequence is still recording: its filing waits.
        if (std::ranges::any_of(pendingCaptures, isCall)) {
            waiting.push_back(std::move(filing));
            continue;
        }
        std::vector<PendingCapture> taken = takeOut(sequenceHeld, isCall);
        if (!taken.empty()) scheduleSave(mergeSequence(std::move(taken), filing));
    }
    sequenceFilings = std::move(waiting);
}

PopAudioPipeline::PendingCapture PopAudioPipeline::mergeSequence(std::vector<PendingCapture> captures,
                                                                 const SequenceFiling& filing) {
    // 1. In trigger order; equal triggers keep the order they came in.
    std::vector<double> uptimes;
    for (const PendingCapture& capture : captures) uptimes.push_back(capture.triggerUptime.value_or(0));
    std::vector<PendingCapture> sorted;
    for (std::size_t index : sequenceFilingOrder(uptimes)) sorted.push_back(std::move(captures[index]));
    const PendingCapture& first = sorted.front();
    const double firstTrigger = first.triggerUptime.value_or(0);
    const std::int64_t firstTriggerSample = first.startSample + first.triggerSampleOffset;

    // 2. The clip's span, for the harvest overlap rule.
    recentClipSpans.push_back({firstTrigger - 0.35, sorted.back().triggerUptime.value_or(0) + 0.45});

    // 3-4. The window: every capture, and every event with its margins (never before the
    // rolling buffer, never past the audio received).
    const std::int64_t rollingStart = totalSamples - static_cast<std::int64_t>(rollingSamples.size());
    auto matchOf = [&](double uptime) -> const PendingCapture* {
        for (const PendingCapture& capture : sorted) {
            if (capture.triggerUptime && sameTrigger(*capture.triggerUptime, uptime)) return &capture;
        }
        return nullptr;
    };
    auto runningSampleOf = [&](double uptime) {
        if (const PendingCapture* match = matchOf(uptime)) return match->startSample + match->triggerSampleOffset;
        return firstTriggerSample + static_cast<std::int64_t>(std::llround(secondsAfter(firstTrigger, uptime) * rate));
    };
    const std::vector<double> events = finiteTimes(filing.events);
    std::int64_t start = first.startSample;
    std::int64_t end = first.startSample + static_cast<std::int64_t>(first.samples.size());
    const PendingCapture* last = &first;  // the capture that reaches furthest, the earliest on a tie
    for (const PendingCapture& capture : sorted) {
        const std::int64_t captureEnd = capture.startSample + static_cast<std::int64_t>(capture.samples.size());
        start = std::min(start, capture.startSample);
        if (captureEnd > end) last = &capture;
        end = std::max(end, captureEnd);
    }
    for (double event : events) {
        const std::int64_t at = runningSampleOf(event);
        start = std::min(start, std::max(rollingStart, at - eventSamplesBefore));
        end = std::max(end, std::min(at + eventSamplesAfter, totalSamples));
    }

    // 5. The audio: the rolling buffer where it reaches, the captures' own audio over it (a
    // later capture over an earlier one), silence where neither does.
    std::vector<float> audio(static_cast<std::size_t>(std::max<std::int64_t>(end - start, 0)), 0.0f);
    const std::int64_t fromRolling = std::max(start, rollingStart);
    if (const std::int64_t untilRolling = std::min(totalSamples, end); fromRolling < untilRolling) {
        rollingSamples.copy(static_cast<std::size_t>(fromRolling - rollingStart),
                            std::span<float>(audio).subspan(static_cast<std::size_t>(fromRolling - start),
                                                            static_cast<std::size_t>(untilRolling - fromRolling)));
    }
    for (const PendingCapture& capture : sorted) {
        for (std::size_t index = 0; index < capture.samples.size(); ++index) {
            const std::int64_t position = capture.startSample - start + static_cast<std::int64_t>(index);
            if (position >= 0 && position < static_cast<std::int64_t>(audio.size())) {
                audio[static_cast<std::size_t>(position)] = capture.samples[index];
            }
        }
    }

    // 6. One call per distinct time among the events and the calls.
    std::vector<double> times = events;
    std::ranges::copy(finiteTimes(filing.calls), std::back_inserter(times));
    std::ranges::sort(times);
    std::vector<double> distinct;
    for (double time : times) {
        if (distinct.empty() || std::abs(time - distinct.back()) >= triggerToleranceSeconds) distinct.push_back(time);
    }
    std::vector<SequenceClipCall> calls;
    for (double time : distinct) {
        SequenceClipCall call;
        call.position = static_cast<std::int64_t>(calls.size()) + 1;
        const PendingCapture* match = matchOf(time);
        const auto sinceFirst = std::chrono::duration<double>(secondsAfter(firstTrigger, time));
        const Date detectedAt =
            match ? match->detectedAt : first.detectedAt + std::chrono::duration_cast<Date::duration>(sinceFirst);
        call.detectedAt = detectedAt;
        call.detectedAtSeconds = SavedPopMetadata::millisecondSeconds(detectedAt);
        call.offsetSeconds = roundedTo(static_cast<double>(runningSampleOf(time) - start) / rate, 10'000);
        call.captured = match != nullptr;
        if (match) {
            call.detectionID = match->detectionID;
            call.powerDBFS = match->powerDBFS;
            if (match->recognition) {
                auto raw = ClipMetadataCoding::RawObject::fromJSON(match->recognition->toJSON());
                if (raw) call.recognition = *raw;
            }
            call.model = match->model;
            call.modelName = match->modelName;
            call.detector = match->detectorName;
            call.confidence = match->confidence;
            if (!call.confidence && match->recognition) call.confidence = match->recognition->confidence;
            if (match->recognition) {
                call.power = match->recognition->power;
            } else if (match->powerDBFS) {
                // A linear amplitude on a 16-bit scale, one decimal.
                const auto power = static_cast<float>(std::round(std::pow(10.0, *match->powerDBFS / 20.0) * 32'768 * 10) / 10);
                if (std::isfinite(power)) call.power = power;
            }
        }
        calls.push_back(std::move(call));
    }

    // 7. The merged capture: the first one's record over the whole window.
    PendingCapture merged = first;
    merged.samples = std::move(audio);
    merged.startSample = start;
    merged.triggerSampleOffset = firstTriggerSample - start;
    merged.remainingPostSamples = 0;
    merged.holdsForSequence = false;
    merged.savesAfterUptime.reset();
    const std::int64_t lastEnd = last->startSample + static_cast<std::int64_t>(last->samples.size());
    merged.endUptime = last->endUptime ? std::optional<double>(*last->endUptime + static_cast<double>(end - lastEnd) / rate)
                                       : std::nullopt;

    // 8. The sequence record.
    SequenceClipRecord sequence;
    sequence.position = 1;
    for (const SequenceClipCall& call : calls) {
        if (call.captured && call.detectionID == first.detectionID) {
            sequence.position = call.position;
            break;
        }
    }
    sequence.of = filing.of;
    sequence.outcome = "completed";
    // A figure that is not a finite number is left out rather than failing the clip's record.
    if (const double gap = roundedTo(filing.gap, 1'000); std::isfinite(gap)) sequence.gap = gap;
    if (std::isfinite(filing.window)) sequence.window = filing.window;

    // 9. The other calls' times and spool records go into this one.
    merged.aliases.clear();
    std::vector<Uuid> supersedes;
    for (std::size_t index = 1; index < sorted.size(); ++index) {
        merged.aliases.push_back(sorted[index].detectedAt);
        supersedes.push_back(sorted[index].spoolID);
    }
    for (const PendingCapture& capture : sorted) supersedes.insert(supersedes.end(), capture.supersedes.begin(), capture.supersedes.end());
    merged.supersedes = std::move(supersedes);

    // 10. Every capture hears of the one clip, with its own place in the sequence.
    std::vector<std::pair<std::function<void(const SavedPop*)>, std::optional<std::int64_t>>> completions;
    for (PendingCapture& capture : sorted) {
        if (!capture.onCompletion) continue;
        std::optional<std::int64_t> position;
        if (capture.triggerUptime != first.triggerUptime && !calls.empty()) {
            for (const SequenceClipCall& call : calls) {
                if (call.captured && call.detectedAt == capture.detectedAt) {
                    position = call.position;
                    break;
                }
            }
        }
        completions.emplace_back(std::move(capture.onCompletion), position);
    }
    sequence.calls = std::move(calls);
    merged.sequence = std::move(sequence);
    merged.onCompletion = nullptr;
    if (!completions.empty()) {
        merged.onCompletion = [completions = std::move(completions)](const SavedPop* saved) {
            for (const auto& [completion, position] : completions) {
                if (!saved) {
                    completion(nullptr);
                    continue;
                }
                SavedPop placed = *saved;
                placed.sequencePosition = position;
                completion(&placed);
            }
        };
    }
    return merged;
}

}  // namespace burlix
