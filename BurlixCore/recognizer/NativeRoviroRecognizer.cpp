#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/recognizer/RoviroRecognizerStats.h"
#include "BurlixCore/sound/RoviroSoundRegistry.h"

namespace burlix {
namespace {

std::optional<int> firstIndex(const std::vector<std::string>& labels, std::string_view label) {
    auto found = std::find(labels.begin(), labels.end(), label);
    if (found == labels.end()) return std::nullopt;
    return static_cast<int>(found - labels.begin());
}

std::optional<float> valueAt(const std::vector<float>* probabilities, std::optional<int> index) {
    if (probabilities == nullptr || !index || *index < 0 || static_cast<std::size_t>(*index) >= probabilities->size()) {
        return std::nullopt;
    }
    return (*probabilities)[static_cast<std::size_t>(*index)];
}

// 32768 × scale × the root mean square of the window (a negative mean square counts as 0).
float windowPower(std::span<const float> window, float scale) {
    double sum = 0;
    for (float sample : window) sum += static_cast<double>(sample) * static_cast<double>(sample);
    const double meanSquare = std::max(sum / static_cast<double>(window.size()), 0.0);
    return static_cast<float>(32768.0 * static_cast<double>(scale) * std::sqrt(meanSquare));
}

constexpr double secondsPerFrame = 240.0 / 16000.0;

}  // namespace

// --- floors ---

float NativeRoviroRecognizer::ClassificationFloors::effective() const {
    if (!recorder) return nonRecorder;
    return *recorder < nonRecorder ? *recorder : nonRecorder;
}

bool NativeRoviroRecognizer::ClassificationFloors::isRecorderOnly(float power) const {
    return recorder && power < nonRecorder && power >= *recorder;
}

NativeRoviroRecognizer::ClassificationFloors NativeRoviroRecognizer::classificationFloors() const {
    if (judgesEveryWindow_ || matcher_.cluckVisualizationEnabled() || matcher_.soundVisualization()) {
        return {0, std::nullopt};
    }
    const auto lower = [](float& floor, float value) { floor = std::min(floor, value); };
    float floor = matcher_.settings().popPowerThreshold;
    lower(floor, matcher_.cluckPower());
    if (auto veto = matcher_.vetoPowerFloor()) lower(floor, *veto);
    for (const auto& [sound, entry] : matcher_.soundSettings()) {
        if (!entry.enabled) continue;
        lower(floor, matcher_.isContinuous(sound) ? std::min(entry.power, entry.continuationPower) : entry.power);
    }
    if (speechGate_) lower(floor, speechGate_->settings().power);
    if (speechFramesPower_) lower(floor, *speechFramesPower_);
    if (rawFramePowerFloor_) lower(floor, *rawFramePowerFloor_);
    if (probesPartners_) {
        const auto& entries = matcher_.soundSettings();
        if (auto horse = entries.find(RoviroSound("horse_call")); horse != entries.end() && horse->second.enabled) {
            const auto& partner = partnerProbe_.settings();
            lower(floor, partner.powerMode == PartnerLookbackSettings::PowerMode::fraction
                             ? horse->second.power * partner.minPowerFraction
                             : partner.minPower);
        }
    }
    std::optional<float> recorder;
    for (ClipHarvest kind : allCases<ClipHarvest>()) {
        const auto settings = Harvest::current(kind);
        if (!settings.enabled && !harvestsAll_) continue;
        recorder = recorder ? std::min(*recorder, settings.power) : settings.power;
    }
    return {floor, recorder};
}

// --- construction ---

NativeRoviroRecognizer::NativeRoviroRecognizer(std::shared_ptr<const RoviroModel> model,
                                               const RoviroRecognizerSettings& settings, RoviroModelChoice choice)
    : speakerHeard_(defaultSpeakerHeard),
      model_(std::move(model)),
      matcher_(settings, choice == RoviroModelChoice::standard ? 1 : 2) {
    const auto& labels = model_->labels();
    for (std::size_t index = 0; index < labels.size(); ++index) {
        if (CaptureNameAdmission::sound(labels[index])) {
            admittedLabels_.emplace_back(static_cast<int>(index), labels[index]);
            admittedLabelNames_.insert(labels[index]);
        }
    }
    for (const auto& [index, label] : admittedLabels_) {
        if (!Harvest::nonCommandLabels().contains(label)) quietLabels_.emplace_back(index, RoviroSound(label));
    }
    popIndex_ = firstIndex(labels, "pop");
    cluckLabelIndex_ = firstIndex(labels, "cluck");
    rawBackgroundLabelIndex_ = firstIndex(labels, "background");
    speechIndex_ = firstIndex(labels, "speech");
    if (!ModelChoice::nothingLabels(choice).contains("background")) backgroundLabelIndex_ = rawBackgroundLabelIndex_;

    const auto excluded = [&](const std::string& label) {
        return label == "silence" || (choice == RoviroModelChoice::trained && label == "background");
    };
    std::vector<std::string> registered;
    for (const auto& label : labels) {
        if (!excluded(label)) registered.push_back(label);
    }
    RoviroSoundRegistry::shared().registerLabels(registered);

    for (const auto& [index, label] : admittedLabels_) {
        if (excluded(label) || label == "pop" || label == "cluck") continue;
        if (auto sound = RoviroSound::fromRawValue(label)) soundLabelIndices_.emplace(*sound, index);
    }
    if (auto horse = soundLabelIndices_.find(RoviroSound("horse_call")); horse != soundLabelIndices_.end()) {
        horseCallIndex_ = horse->second;
    }
    for (const auto& [sound, index] : soundLabelIndices_) frameSoundProbabilities_.emplace(sound, 0.0f);
    for (const auto& [index, label] : admittedLabels_) {
        if (index != speechIndex_) dropoutProbabilities_.emplace(label, 0.0f);
    }
    admittedSounds_.resize(admittedLabels_.size());

    pendingSamples_.reserve(2 * windowSamples);
    if (const auto& context = model_->context()) contextBuffer_.emplace(*context);
    if (model_->capsSteadyBed()) featureExtractor_.setBedCap(true);
}

// --- configuration ---

void NativeRoviroRecognizer::setSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& soundSettings) {
    matcher_.setSoundSettings(soundSettings);
}

void NativeRoviroRecognizer::setCluckVisualizationEnabled(bool enabled) {
    matcher_.setCluckVisualizationEnabled(enabled);
    rejectedCluckCandidates_.clear();
}

void NativeRoviroRecognizer::setSoundVisualization(const std::optional<RoviroSound>& sound) {
    matcher_.setSoundVisualization(sound);
    soundCandidates_.clear();
}

std::optional<RoviroSpeechGateSettings> NativeRoviroRecognizer::speechGateSettings() const {
    if (!speechGate_) return std::nullopt;
    return speechGate_->settings();
}

void NativeRoviroRecognizer::setSpeechGateSettings(const std::optional<RoviroSpeechGateSettings>& settings) {
    if (!settings) {
        if (!speechGate_) return;
        speechGate_.reset();
        speechGateTransitions_.clear();
        return;
    }
    // The gate keeps its settings sanitised, so a value is compared in that form: setting the same
    // out-of-range value again must not close an open gate.
    if (speechGate_ && (speechGate_->settings() == *settings || speechGate_->settings() == settings->sanitized())) {
        return;
    }
    speechGate_.emplace(*settings);
    speechGateTransitions_.clear();
}

void NativeRoviroRecognizer::setObservesQuietWindows(bool observes) {
    observesQuietWindows_ = observes;
    if (!observes) quietTracker_.reset();
}

void NativeRoviroRecognizer::setLiveMonitoringEnabled(bool enabled) {
    if (enabled == liveMonitoringEnabled_) return;
    liveMonitoringEnabled_ = enabled;
    liveSampler_ = RoviroLiveSampler();
    liveFrame_.reset();
}

void NativeRoviroRecognizer::setShadowLiveRows(const std::vector<RoviroShadowLiveRow>& rows) {
    if (rows == shadowLiveRows_) return;
    shadowLiveRows_ = rows;
    shadowLiveFrame_.reset();
    lastShadowLiveFrame_.reset();
    resetShadowLivePeaks();
}

void NativeRoviroRecognizer::resetShadowLivePeaks() {
    shadowLivePeaks_.clear();
    shadowLiveMatched_.clear();
}

// --- stream state ---

void NativeRoviroRecognizer::interrupt(bool resetStream) {
    pendingSamples_.clear();
    if (contextBuffer_) contextBuffer_->reset();
    harvestEvents_.clear();
    if (resetStream) {
        frameIndex_ = 0;
        matcher_.reset();
        lastHarvestStart_.clear();
        lastLoudClip_.reset();
    } else {
        matcher_.interruptAudio();
    }
    quietTracker_.reset();
    liveSampler_ = RoviroLiveSampler();
    liveFrame_.reset();
    shadowLiveFrame_.reset();
    lastShadowLiveFrame_.reset();
    resetShadowLivePeaks();
    rawFrames_.clear();
    rawFrameTimeOrigin_.reset();
    rejectedCluckCandidates_.clear();
    soundCandidates_.clear();
    popEvidence_.clear();
    soundActivities_.clear();
    if (speechGate_) speechGate_->reset();
    speechGateTransitions_.clear();
    speechDropouts_.clear();
    partnerReports_.clear();
    dropoutDetector_.reset();
    partnerProbe_.reset();
}

void NativeRoviroRecognizer::reset() {
    interrupt(true);
    // The bed learnt so far belongs to the stream that ended; a gap alone keeps it.
    featureExtractor_.resetBedCap();
}

void NativeRoviroRecognizer::capSteadyBed(bool on) { featureExtractor_.setBedCap(on); }

void NativeRoviroRecognizer::settleSteadyBed(std::span<const float> heard) {
    if (!featureExtractor_.capsBed()) return;
    std::vector<double> scratch;
    for (std::size_t start = 0; start + windowSamples <= heard.size(); start += hopSamples) {
        featureExtractor_.logMels(heard.subspan(start, windowSamples), scratch);
    }
}

void NativeRoviroRecognizer::interruptAudio() { interrupt(false); }

void NativeRoviroRecognizer::primeReference(std::int64_t sampleOffset, double origin) {
    interrupt(false);
    frameIndex_ = sampleOffset / hopSamples;
    rawFrameTimeOrigin_ = origin;
}

// --- the call ---

std::int64_t NativeRoviroRecognizer::CallContext::maximumFrames() {
    if (!capFrames) capFrames = Harvest::maximumFrames();
    return *capFrames;
}

std::vector<RoviroDetection> NativeRoviroRecognizer::process(std::span<const float> samples,
                                                             std::optional<double> capturedAt) {
    liveFrame_.reset();
    shadowLiveFrame_.reset();
    rawFrames_.clear();
    rejectedCluckCandidates_.clear();
    soundCandidates_.clear();
    popEvidence_.clear();
    soundActivities_.clear();
    blockerSpans_.clear();
    blockedNearMisses_.clear();
    speechDropouts_.clear();
    speechFrames_.clear();
    backgroundHits_.clear();
    quietHits_.clear();
    speechGateTransitions_.clear();
    partnerReports_.clear();

    std::vector<RoviroDetection> detections;
    if (samples.empty()) return detections;
    if (std::any_of(samples.begin(), samples.end(), [](float sample) { return !std::isfinite(sample); })) {
        interruptAudio();
        return detections;
    }
    pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());
    const auto pending = static_cast<std::int64_t>(pendingSamples_.size());

    if (rawFrameLabels_.empty()) {
        rawFrameTimeOrigin_.reset();
    } else if (!rawFrameTimeOrigin_ && capturedAt) {
        rawFrameTimeOrigin_ = *capturedAt - static_cast<double>(pending + hopSamples * frameIndex_) /
                                                static_cast<double>(sampleRate);
    }

    const ClassificationFloors floors = classificationFloors();
    const float effectiveFloor = floors.effective();

    CallContext call;
    call.capturedAt = capturedAt;
    if (observesQuietWindows_) call.quiet = QuietBoost::current();
    call.quietRuns = observesQuietWindows_ && call.quiet.enabled;
    if (!call.quietRuns) quietTracker_.reset();
    call.newestFrame = frameIndex_ + (pending - hopSamples) / hopSamples;

    std::int64_t heard = 0;
    std::int64_t judged = 0;
    std::vector<float> probabilities;
    std::int64_t offset = 0;
    while (pending - offset >= windowSamples) {
        const std::span<const float> window(pendingSamples_.data() + offset, static_cast<std::size_t>(windowSamples));
        ++frameIndex_;
        const float windowPowerValue = windowPower(window, powerScale_);
        std::int64_t frame = frameIndex_;
        float power = windowPowerValue;
        // With the bed cap every window's values are taken at once and in order: the floor each
        // window is capped against is learnt from the windows before it.
        const bool capsBed = featureExtractor_.capsBed();
        std::vector<float> cappedInput;
        if (capsBed && !contextBuffer_) cappedInput = featureExtractor_.features(window);
        if (contextBuffer_) {
            // The window's log-mel values are computed only once a frame whose context holds it is
            // judged: most quiet windows never need them.
            std::optional<RoviroContextBuffer::Judged> judgedWindow;
            if (capsBed) {
                if (auto pushed = contextBuffer_->push({frameIndex_, windowPowerValue, featureExtractor_.logMels(window)})) {
                    judgedWindow = RoviroContextBuffer::Judged{pushed->frameIndex, pushed->power};
                }
            } else {
                judgedWindow = contextBuffer_->pushSamples(frameIndex_, windowPowerValue, window);
            }
            if (!judgedWindow) {
                offset += hopSamples;
                continue;
            }
            frame = judgedWindow->frameIndex;
            power = judgedWindow->power;
        }
        const bool classify =
            power >= effectiveFloor &&
            ((std::isfinite(power) && power > minimumPower) || (rawFramePowerFloor_ && power > *rawFramePowerFloor_));
        bool hasProbabilities = false;
        if (classify) {
            WorkDone recorderWorkDone;
            if (floors.isRecorderOnly(power)) recorderWorkDone = beginWarehouseWork(false);
            const std::vector<float> input = contextBuffer_ ? contextBuffer_->input(featureExtractor_)
                                             : capsBed      ? cappedInput
                                                            : featureExtractor_.features(window);
            if (auto predicted = model_->predict(input)) {
                probabilities = std::move(*predicted);
                hasProbabilities = true;
            }
            ++judged;
            if (recorderWorkDone) recorderWorkDone();
        }
        ++heard;
        if (frameObserver_) {
            frameObserver_(frame, power, hasProbabilities ? &probabilities : nullptr, [&] {
                return contextBuffer_ ? contextBuffer_->input(featureExtractor_)
                       : capsBed      ? cappedInput
                                      : featureExtractor_.features(window);
            });
        }
        runFrame(call, window, frame, power, hasProbabilities ? &probabilities : nullptr, detections);
        offset += hopSamples;
    }
    pendingSamples_.erase(pendingSamples_.begin(), pendingSamples_.begin() + offset);

    RoviroRecognizerStats::shared().record(heard, judged, effectiveFloor);
    return detections;
}

void NativeRoviroRecognizer::runFrame(CallContext& call, std::span<const float> window, std::int64_t frame,
                                      float power, const std::vector<float>* probabilities,
                                      std::vector<RoviroDetection>& detections) {
    // (a) quiet boost
    if (call.quietRuns) consumeQuietWindow(call, window, frame, power, probabilities);

    // (b) frame time, (c) blockers our own output played
    std::optional<double> time;
    if (call.capturedAt) {
        time = *call.capturedAt -
               static_cast<double>(std::max<std::int64_t>(call.newestFrame - frame, 0)) * secondsPerFrame;
    }
    RoviroSoundSet ignored;
    if (time) {
        if (!call.blockerLabels) call.blockerLabels = matcher_.blockerLabels();
        for (const auto& sound : *call.blockerLabels) {
            if (speakerHeard_ && speakerHeard_(sound.rawValue(), *time)) ignored.insert(sound);
        }
    }
    const bool speechFromOutput = ignored.contains(RoviroSound("speech"));

    // (e) shadow rows
    if (!shadowLiveRows_.empty()) shadowRowStage(frame, power, probabilities);

    // (f) speech gate
    if (speechGate_) {
        std::optional<float> speech = speechFromOutput ? std::nullopt : valueAt(probabilities, speechIndex_);
        if (auto transition = speechGate_->consume(speech, power, frame)) speechGateTransitions_.push_back(*transition);
    }

    // (g) live rows
    if (liveMonitoringEnabled_) liveRowStage(frame, power, probabilities);

    // (h) speech frames
    if (speechFramesPower_) {
        float speech = -std::numeric_limits<float>::infinity();
        if (!speechFromOutput && speechIndex_) speech = valueAt(probabilities, speechIndex_).value_or(0.0f);
        speechFrames_.push_back(
            {frame, speech, power, valueAt(probabilities, popIndex_), valueAt(probabilities, rawBackgroundLabelIndex_)});
    }

    // (i) speech dropouts
    dropoutStage(frame, power, probabilities);

    // (j) harvest
    {
        WorkDone done = beginWarehouseWork(true);
        consumeHarvestWindow(call, frame, power, probabilities);
        if (done) done();
    }

    // (k) matcher
    static const RoviroSoundMap<float> noProbabilities;
    if (probabilities != nullptr) {
        // Both maps hold the same sounds in the same order.
        auto index = soundLabelIndices_.begin();
        for (auto& entry : frameSoundProbabilities_) {
            entry.second = valueAt(probabilities, (index++)->second).value_or(0.0f);
        }
    }
    auto result = matcher_.process(power, valueAt(probabilities, popIndex_), valueAt(probabilities, cluckLabelIndex_),
                                   valueAt(probabilities, backgroundLabelIndex_),
                                   probabilities != nullptr ? frameSoundProbabilities_ : noProbabilities, ignored,
                                   frame);

    // (l) raw frame
    if (!rawFrameLabels_.empty()) recordRawFrame(frame, power, probabilities);

    // (m) collect
    bool horseCallDetected = false;
    for (auto& detection : result.detections) {
        horseCallDetected = horseCallDetected || detection.label == "horse_call";
        detections.push_back(std::move(detection));
    }
    if (result.rejectedCluck) rejectedCluckCandidates_.push_back(std::move(*result.rejectedCluck));
    if (const auto& candidate = matcher_.soundCandidate()) soundCandidates_.push_back(*candidate);
    if (const auto& evidence = matcher_.popEvidence()) popEvidence_.push_back(*evidence);
    const auto& activities = matcher_.soundActivities();
    soundActivities_.insert(soundActivities_.end(), activities.begin(), activities.end());

    // (n) partner probe
    if (probesPartners_) {
        const RoviroSound horseCall("horse_call");
        PartnerLookback::Frame partnerFrame{frame, valueAt(probabilities, horseCallIndex_).value_or(0.0f), power,
                                            matcher_.allowsRelaxedPartner(horseCall, frame)};
        std::optional<float> gate;
        if (horseCallDetected) {
            const auto& entries = matcher_.soundSettings();
            if (auto entry = entries.find(horseCall); entry != entries.end()) gate = entry->second.power;
        }
        if (PlaybackSafePartnerProbe::noteLive) {
            auto reports = PlaybackSafePartnerProbe::noteLive(partnerProbe_, partnerFrame, gate, time, model_->context());
            partnerReports_.insert(partnerReports_.end(), reports.begin(), reports.end());
        }
    }

    // (o) spans
    const auto& spans = matcher_.closedBlockerSpans();
    blockerSpans_.insert(blockerSpans_.end(), spans.begin(), spans.end());
    const auto& nearMisses = matcher_.blockedNearMisses();
    blockedNearMisses_.insert(blockedNearMisses_.end(), nearMisses.begin(), nearMisses.end());
}

}  // namespace burlix
