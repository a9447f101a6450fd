#include "Burlix/audio/NativeRoviroProcessingWorker.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "BurlixCore/library/BundledRoviroModel.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

constexpr double frameSeconds = 240.0 / 16000.0;        // one recogniser frame
constexpr double targetRate = 16000;                     // the recogniser's rate
constexpr double lowestInputRate = 1000;                 // Hz; rates outside are refused
constexpr double highestInputRate = 1'536'000;
constexpr double speechHistorySeconds = 3;
constexpr double speechQuerySlack = 0.001;
constexpr double compoundContinuityGap = 0.0225;         // one and a half frames
constexpr double compoundHistorySeconds = 8;
constexpr double vetoBefore = 0.12;
constexpr double vetoAfter = 0.03;
constexpr double vetoTimeout = 0.35;
constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();
constexpr double droppedAudioReportInterval = 1;  // seconds between two reports of dropped audio

std::string modelName(RoviroModelChoice choice) { return std::string(rawValue(choice)); }

}  // namespace

NativeRoviroProcessingWorker::NativeRoviroProcessingWorker(CPULedger::Bucket cpuBucket,
                                                           std::shared_ptr<Executor> target, const Clock& clock)
    : clock_(clock),
      cpuBucket_(cpuBucket),
      popEvidence_(std::make_shared<PopEvidenceLog>(PopEvidenceLog::defaultRetention)),
      judgedThrough_(negativeInfinity) {
    const std::string label = std::string(Bundle::identifier) + ".native-roviro-processing";
    if (target) {
        queue_ = std::make_unique<SerialQueue>(label, std::move(target));
    } else {
        queue_ = std::make_unique<SerialQueue>(label);
        // Recognition keeps up with the microphone only when a busy machine lets the queue run
        // soon after audio arrives: the mailbox holds 75 ms, then drops the oldest audio.
        queue_->async([] { (void)preferCurrentThread(audioThreadPreference); });
    }
}

NativeRoviroProcessingWorker::~NativeRoviroProcessingWorker() {
    // The queue goes first: nothing of this worker runs after it.
    queue_.reset();
}

void NativeRoviroProcessingWorker::HorseCallTimes::note(std::int64_t frameIndex, double time) {
    times_[frameIndex] = time;
    if (times_.size() > capacity) times_.erase(times_.begin());
}

std::optional<double> NativeRoviroProcessingWorker::HorseCallTimes::take(std::int64_t frameIndex) {
    const auto found = times_.find(frameIndex);
    if (found == times_.end()) return std::nullopt;
    const double time = found->second;
    times_.erase(found);
    return time;
}

double NativeRoviroProcessingWorker::stamp(double capturedAt, std::int64_t frameIndex, std::int64_t frame) {
    return capturedAt - double(std::max<std::int64_t>(0, frameIndex - frame)) * frameSeconds;
}

// --- configuration -------------------------------------------------------------------------

void NativeRoviroProcessingWorker::configure(Configuration configuration) {
    mailbox_.configure(configuration.inputSampleRate);
    queue_->async([this, configuration = std::move(configuration)]() mutable {
        settings_ = configuration.settings;
        if (configuration.modelChoice != modelChoice_) model_.reset();
        modelChoice_ = configuration.modelChoice;
        soundSettings_ = std::move(configuration.soundSettings);
        cluckEnabled_ = configuration.cluckEnabled;
        cluckVisualizationEnabled_ = configuration.cluckVisualizationEnabled;
        soundVisualization_ = configuration.soundVisualization;
        liveMonitoringEnabled_ = configuration.liveMonitoringEnabled;
        callbacks_ = std::move(configuration.callbacks);
        if (recognizer_) {
            recognizer_->setObservesQuietWindows(bool(callbacks_.onQuietHit));
            recognizer_->setProbesPartners(bool(callbacks_.onPartnerReport));
        }
        const double rate = configuration.inputSampleRate;
        inputSampleRate_ = rate;
        unreportedDroppedSamples_ = 0;
        // A rate no device has leaves no resampler (drains then discard their audio), so that
        // no absurd ratio reaches the resampler's sizes.
        if (std::isfinite(rate) && rate >= lowestInputRate && rate <= highestInputRate) {
            resampler_ = std::make_unique<NativeRoviroResampler>(rate, targetRate);
        } else {
            resampler_.reset();
        }
        setRecognitionEnabled(configuration.enabled);
    });
}

void NativeRoviroProcessingWorker::setEnabled(bool enabled) {
    if (!enabled) mailbox_.close();
    queue_->async([this, enabled] {
        if (enabled && recognizer_) return;
        setRecognitionEnabled(enabled);
    });
}

void NativeRoviroProcessingWorker::selectModel(Choice choice, bool enabled,
                                               RoviroSoundMap<RoviroSoundSettings> soundSettings, bool reload) {
    queue_->async([this, choice, enabled, soundSettings = std::move(soundSettings), reload]() mutable {
        if (choice != modelChoice_ || reload) model_.reset();
        modelChoice_ = choice;
        soundSettings_ = std::move(soundSettings);
        recognizer_.reset();
        setRecognitionEnabled(enabled);
    });
}

void NativeRoviroProcessingWorker::setModelLoader(ModelLoader loader) {
    queue_->async([this, loader = std::move(loader)]() mutable {
        modelLoader_ = std::move(loader);
        model_.reset();
    });
}

void NativeRoviroProcessingWorker::setComparison(const Uuid& generation, ComparisonCallbacks callbacks) {
    queue_->async([this, generation, callbacks = std::move(callbacks)]() mutable {
        if (!callbacks.onAudioGap) {
            callbacks.onAudioGap = [onUnavailable = callbacks.onUnavailable](const Uuid& id) {
                if (onUnavailable) onUnavailable(id);
            };
        }
        comparison_ = std::make_shared<const Comparison>(Comparison{generation, std::move(callbacks)});
        if (!recognizer_ && comparison_->callbacks.onUnavailable) comparison_->callbacks.onUnavailable(generation);
    });
}

void NativeRoviroProcessingWorker::process(std::vector<float> samples, double capturedAt) {
    if (mailbox_.enqueue(std::move(samples), capturedAt)) queue_->async([this] { drain(); });
}

void NativeRoviroProcessingWorker::processCopy(std::span<const float> samples, double capturedAt) {
    if (mailbox_.enqueueCopy(samples, capturedAt)) queue_->async([this] { drain(); });
}

void NativeRoviroProcessingWorker::stop() {
    mailbox_.close();
    queue_->sync([this] {
        resetSpeechHistory();
        mailbox_.close();
        if (recognizer_) recognizer_->reset();
        recognizer_.reset();
        markFeedUnavailable();
        resampler_.reset();
        callbacks_ = Callbacks{};
        onShadowLiveFrame_ = nullptr;
        shadowLiveRows_.clear();
        comparison_.reset();
        resetCompoundDetectors();
        shadowCompositeConfigurations_.clear();
        shadowCompositeDetectors_.clear();
        shadowCompositeGeneration_.reset();
        onShadowComposite_ = nullptr;
        liveCompoundConfigurations_.clear();
        liveCompoundDetectors_.clear();
        liveCompoundGeneration_.reset();
        lastLiveCompoundFrameAt_.reset();
        liveCompoundFrameHistory_.clear();
        onLiveCompoundFrame_ = nullptr;
        onLiveCompoundUnavailable_ = nullptr;
    });
}

// --- setters -------------------------------------------------------------------------------

void NativeRoviroProcessingWorker::setCPUBucket(CPULedger::Bucket bucket) {
    queue_->async([this, bucket] { cpuBucket_ = bucket; });
}

void NativeRoviroProcessingWorker::update(RoviroRecognizerSettings settings) {
    queue_->async([this, settings = std::move(settings)] {
        settings_ = settings;
        if (recognizer_) recognizer_->setSettings(settings_);
    });
}

void NativeRoviroProcessingWorker::update(RoviroSoundMap<RoviroSoundSettings> soundSettings) {
    queue_->async([this, soundSettings = std::move(soundSettings)]() mutable {
        soundSettings_ = std::move(soundSettings);
        if (recognizer_) {
            recognizer_->setSoundSettings(soundSettings_);
            recognizer_->setSoundKinds(soundKinds_);
        }
    });
}

void NativeRoviroProcessingWorker::setSoundKinds(RoviroSoundMap<bool> kinds) {
    queue_->async([this, kinds = std::move(kinds)]() mutable {
        soundKinds_ = std::move(kinds);
        if (recognizer_) recognizer_->setSoundKinds(soundKinds_);
    });
}

void NativeRoviroProcessingWorker::setPowerScale(float scale) {
    queue_->async([this, scale] {
        powerScale_ = scale;
        if (recognizer_) recognizer_->setPowerScale(scale);
    });
}

void NativeRoviroProcessingWorker::setRoomRelativeDip(bool roomRelative) {
    queue_->async([this, roomRelative] {
        roomRelativeDip_ = roomRelative;
        if (recognizer_) recognizer_->setRoomRelativeDip(roomRelative);
    });
}

void NativeRoviroProcessingWorker::setPartnerLookback(PartnerLookbackSettings settings) {
    queue_->async([this, settings = std::move(settings)] {
        partnerLookback_ = settings;
        if (recognizer_) recognizer_->setPartnerLookback(partnerLookback_);
    });
}

void NativeRoviroProcessingWorker::setSpeechFramesPower(std::optional<float> power) {
    queue_->async([this, power] {
        speechFramesPower_ = power;
        if (recognizer_) recognizer_->setSpeechFramesPower(power);
        if (!power) resetSpeechHistory();
    });
}

void NativeRoviroProcessingWorker::applyCluckVisualization() {
    if (recognizer_) recognizer_->setCluckVisualizationEnabled(cluckVisualizationEnabled_ && cluckEnabled_);
}

void NativeRoviroProcessingWorker::setCluckEnabled(bool enabled) {
    queue_->async([this, enabled] {
        cluckEnabled_ = enabled;
        applyCluckVisualization();
    });
}

void NativeRoviroProcessingWorker::setCluckVisualizationEnabled(bool enabled) {
    queue_->async([this, enabled] {
        cluckVisualizationEnabled_ = enabled;
        applyCluckVisualization();
    });
}

void NativeRoviroProcessingWorker::setSoundVisualization(std::optional<RoviroSound> sound) {
    queue_->async([this, sound = std::move(sound)] {
        soundVisualization_ = sound;
        if (recognizer_) recognizer_->setSoundVisualization(soundVisualization_);
    });
}

void NativeRoviroProcessingWorker::setLiveMonitoringEnabled(bool enabled) {
    queue_->async([this, enabled] {
        liveMonitoringEnabled_ = enabled;
        if (recognizer_) recognizer_->setLiveMonitoringEnabled(enabled);
    });
}

void NativeRoviroProcessingWorker::setJudgesEveryWindow(bool judges) {
    queue_->async([this, judges] {
        judgesEveryWindow_ = judges;
        if (recognizer_) recognizer_->setJudgesEveryWindow(judges);
    });
}

void NativeRoviroProcessingWorker::setShadowLiveMonitoring(std::vector<RoviroShadowLiveRow> rows,
                                                           std::function<void(const RoviroLiveFrame&, double)> onFrame) {
    queue_->async([this, rows = std::move(rows), onFrame = std::move(onFrame)]() mutable {
        shadowLiveRows_ = std::move(rows);
        onShadowLiveFrame_ = std::move(onFrame);
        if (recognizer_) recognizer_->setShadowLiveRows(shadowLiveRows_);
    });
}

void NativeRoviroProcessingWorker::setSpeechGate(std::optional<RoviroSpeechGateSettings> settings,
                                                 std::shared_ptr<SpeechFeed> feed) {
    queue_->async([this, settings, feed = std::move(feed)]() mutable {
        if (settings && feed) {
            const RoviroSpeechGateSettings sanitized = settings->sanitized();
            if (speechGate_ && speechGate_->first == sanitized && speechGate_->second == feed) return;
            if (speechGate_) {
                speechGate_->second->markUnavailable();
                if (speechGate_->second != feed) feed->markUnavailable();
            } else {
                feed->markUnavailable();
            }
            speechGate_.emplace(sanitized, std::move(feed));
        } else {
            if (speechGate_) speechGate_->second->markUnavailable();
            speechGate_.reset();
        }
        if (recognizer_) {
            recognizer_->setSpeechGateSettings(speechGate_ ? std::optional(speechGate_->first) : std::nullopt);
        }
    });
}

// --- recognition switches ------------------------------------------------------------------

void NativeRoviroProcessingWorker::markFeedUnavailable() {
    if (speechGate_) speechGate_->second->markUnavailable();
}

void NativeRoviroProcessingWorker::setRecognitionEnabled(bool enabled) {
    CPULedger::shared().measure(cpuBucket_, [&] {
        const auto status = [&](NativeRoviroWorkerStatus value) {
            if (callbacks_.onStatus) callbacks_.onStatus(value, modelChoice_);
        };
        resetSpeechHistory();
        resetCompoundDetectors();
        if (comparison_ && comparison_->callbacks.onUnavailable) {
            comparison_->callbacks.onUnavailable(comparison_->generation);
        }
        if (!enabled) {
            mailbox_.close();
            if (recognizer_) recognizer_->reset();
            recognizer_.reset();
            if (resampler_) resampler_->reset();
            markFeedUnavailable();
            status(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::disabled));
            return;
        }
        status(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::loading));
        if (!model_) {
            std::expected<std::shared_ptr<RoviroModel>, std::string> loaded;
            if (modelLoader_) {
                loaded = modelLoader_();
            } else {
                auto bundled = loadBundled(modelChoice_);
                if (bundled) {
                    loaded = std::move(*bundled);
                } else {
                    loaded = std::unexpected(describe(bundled.error()));
                }
            }
            if (!loaded || !*loaded) {
                mailbox_.close();
                recognizer_.reset();
                markFeedUnavailable();
                status(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::unavailable,
                                                    loaded ? std::string("no model") : loaded.error()));
                return;
            }
            model_ = std::move(*loaded);
        }
        if (model_->recoveryWarning()) {
            const std::string warning = *model_->recoveryWarning();
            mailbox_.close();
            recognizer_.reset();
            model_.reset();
            markFeedUnavailable();
            status(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::modelRecovered, warning));
            return;
        }
        recognizer_ = std::make_unique<NativeRoviroRecognizer>(model_, settings_, modelChoice_);
        recognizer_->setCluckVisualizationEnabled(cluckEnabled_ && cluckVisualizationEnabled_);
        recognizer_->setSoundSettings(soundSettings_);
        recognizer_->setSoundVisualization(soundVisualization_);
        recognizer_->setLiveMonitoringEnabled(liveMonitoringEnabled_);
        recognizer_->setJudgesEveryWindow(judgesEveryWindow_);
        recognizer_->setShadowLiveRows(shadowLiveRows_);
        recognizer_->setSoundKinds(soundKinds_);
        configureCompoundFrames();
        recognizer_->setSpeechGateSettings(speechGate_ ? std::optional(speechGate_->first) : std::nullopt);
        recognizer_->setSpeechFramesPower(speechFramesPower_);
        recognizer_->setPowerScale(powerScale_);
        recognizer_->setRoomRelativeDip(roomRelativeDip_);
        recognizer_->setProbesPartners(bool(callbacks_.onPartnerReport));
        recognizer_->setObservesQuietWindows(bool(callbacks_.onQuietHit));
        recognizer_->setPartnerLookback(partnerLookback_);
        resetSpeechHistory();
        markFeedUnavailable();
        if (resampler_) resampler_->reset();
        mailbox_.open();
        status(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::listening));
    });
}

void NativeRoviroProcessingWorker::audioGap() {
    if (comparison_ && comparison_->callbacks.onAudioGap) comparison_->callbacks.onAudioGap(comparison_->generation);
    if (recognizer_) recognizer_->interruptAudio();
    resetCompoundDetectors();
    resetSpeechHistory();
    if (resampler_) resampler_->reset();
    markFeedUnavailable();
    if (callbacks_.onStatus) {
        callbacks_.onStatus(NativeRoviroWorkerStatus::of(NativeRoviroWorkerStatus::Kind::audioGap), modelChoice_);
    }
}

void NativeRoviroProcessingWorker::reportDroppedAudio(const NativeRoviroAudioMailbox::Batch& batch) {
    const double now = clock_.uptime();
    if (batch.droppedSampleCount > 0) {
        if (unreportedDroppedSamples_ == 0) {
            unreportedDropsSince_ = now;
            unreportedDropsFrom_ = batch.droppedFrom;
            unreportedDropsThrough_ = batch.droppedThrough;
        }
        unreportedDroppedSamples_ += batch.droppedSampleCount;
        unreportedDropsFrom_ = std::min(unreportedDropsFrom_, batch.droppedFrom);
        unreportedDropsThrough_ = std::max(unreportedDropsThrough_, batch.droppedThrough);
        // A run of drops is reported once it ends, or after a second of it.
        if (now - unreportedDropsSince_ < droppedAudioReportInterval) return;
    }
    if (unreportedDroppedSamples_ == 0 || now - droppedAudioReportedAt_ < droppedAudioReportInterval) return;
    const bool knownRate = std::isfinite(inputSampleRate_) && inputSampleRate_ > 0;
    const double milliseconds = knownRate ? double(unreportedDroppedSamples_) * 1000.0 / inputSampleRate_ : 0;
    // The live recogniser is the one whose pops click; the others name their row of the ledger.
    const bool live = cpuBucket_.counter == nullptr && cpuBucket_.index == CPULedger::liveRecognizer.index;
    const std::string who = live ? std::string("Recogniser behind the microphone")
                                 : "Recogniser " +
                                       std::string(cpuBucket_.counter == nullptr
                                                       ? CPULedger::fixedBucketNames[std::size_t(cpuBucket_.index)]
                                                       : std::string_view("of a shadow model")) +
                                       " behind its input";
    // The capture times say which sound was lost (uptime is the monotonic clock every process shares).
    Log::line(fmt::format("{}: dropped {:.0f} ms of audio captured between {:.3f} and {:.3f} s of uptime", who,
                          milliseconds, unreportedDropsFrom_, unreportedDropsThrough_));
    unreportedDroppedSamples_ = 0;
    droppedAudioReportedAt_ = now;
}

std::int64_t NativeRoviroProcessingWorker::lookAheadFrames() const {
    if (!model_ || !model_->context()) return 0;
    return std::max<std::int64_t>(0, model_->context()->ahead);
}

// --- the drain -----------------------------------------------------------------------------

void NativeRoviroProcessingWorker::drain() {
    CPULedger::shared().measure(cpuBucket_, [&] {
        auto batch = mailbox_.takeBatch();
        if (batch && recognizer_ && resampler_) {
            if (batch->droppedSamples) audioGap();
            for (const auto& chunk : batch->chunks) {
                if (!mailbox_.isCurrent(chunk.generation)) break;
                if (!recognizer_ || !resampler_) break;
                processChunk(chunk);
            }
        }
        if (batch) {
            reportDroppedAudio(*batch);
            mailbox_.recycle(batch->chunks);
        }
    });
    if (mailbox_.finishDraining()) queue_->async([this] { drain(); });
}

void NativeRoviroProcessingWorker::processChunk(const NativeRoviroAudioMailbox::Chunk& chunk) {
    const std::shared_ptr<const Comparison> comparison = comparison_;
    const bool finite = std::ranges::all_of(chunk.samples, [](float sample) { return std::isfinite(sample); });
    if (!finite) {
        audioGap();
        return;
    }
    const std::vector<float> resampled = resampler_->process(chunk.samples);
    if (resampled.empty()) return;
    const std::vector<RoviroDetection> detections = recognizer_->process(resampled, chunk.capturedAt);
    const double capturedAt = chunk.capturedAt;
    const std::int64_t frameIndex = recognizer_->frameIndex();
    const auto at = [&](std::int64_t frame) { return stamp(capturedAt, frameIndex, frame); };
    const auto current = [&] { return mailbox_.isCurrent(chunk.generation); };
    const Choice choice = modelChoice_;
    const NativeRoviroRecognizer& recognizer = *recognizer_;

    if (current()) shadowCompositeStage(chunk);
    if (current()) liveCompoundStage(chunk, comparison);

    if (speechGate_ && current()) {
        const auto& feed = speechGate_->second;
        const std::string model = modelName(choice);
        for (const auto& transition : recognizer.speechGateTransitions()) {
            if (!current()) break;
            const std::optional<double> onset =
                transition.onsetFrameIndex ? std::optional(at(*transition.onsetFrameIndex)) : std::nullopt;
            feed->record(transition, onset, capturedAt, model);
        }
        if (current()) feed->markObserved(capturedAt, model);
    }
    if (recognizer.liveFrame() && callbacks_.onLiveFrame && current()) {
        callbacks_.onLiveFrame(*recognizer.liveFrame(), at(recognizer.liveFrame()->frameIndex), choice);
    }
    if (recognizer.shadowLiveFrame() && onShadowLiveFrame_ && current()) {
        onShadowLiveFrame_(*recognizer.shadowLiveFrame(), at(recognizer.shadowLiveFrame()->frameIndex));
    }

    for (const auto& detection : detections) {
        if (!current()) break;
        const bool isCompoundPart = std::ranges::any_of(liveCompoundConfigurations_, [&](const auto& configuration) {
            return std::ranges::find(configuration.definition.components, detection.label) !=
                   configuration.definition.components.end();
        });
        if (isCompoundPart) continue;
        if (detection.label == RoviroSound::cluck.rawValue() && !cluckEnabled_) continue;
        const double time = at(detection.frameIndex);
        if (callbacks_.onDetection) callbacks_.onDetection(detection, time, choice);
        if (callbacks_.onPartnerReport && detection.label == RoviroSound::horseCall.rawValue()) {
            horseCallTimes_.note(detection.frameIndex, time);
        }
        if (comparison && comparison->callbacks.onDetection) {
            comparison->callbacks.onDetection(detection, time, comparison->generation);
        }
    }

    for (const auto& evidence : recognizer.popEvidence()) {
        if (!current()) break;
        popEvidence_->record(evidence, at(evidence.frameIndex));
    }

    // The plain lists: each item to its callback with its stamped time.
    const auto deliver = [&](const auto& items, const auto& callback, auto&& send) {
        if (!callback) return;
        for (const auto& item : items) {
            if (!current()) break;
            send(item);
        }
    };
    deliver(recognizer.rejectedCluckCandidates(), callbacks_.onRejectedCluck,
            [&](const CluckCandidate& item) { callbacks_.onRejectedCluck(item, at(item.frameIndex), choice); });
    deliver(recognizer.soundCandidates(), callbacks_.onSoundCandidate,
            [&](const RoviroSoundCandidate& item) { callbacks_.onSoundCandidate(item, at(item.candidate.frameIndex), choice); });
    deliver(recognizer.blockedNearMisses(), callbacks_.onBlockedNearMiss,
            [&](const RoviroBlockedNearMiss& item) { callbacks_.onBlockedNearMiss(item, at(item.frameIndex), choice); });
    deliver(recognizer.speechDropouts(), callbacks_.onSpeechDropout, [&](const RoviroSpeechDropout& item) {
        callbacks_.onSpeechDropout(item, at((item.gapStartFrame + item.gapEndFrame) / 2), choice);
    });
    deliver(recognizer.backgroundHits(), callbacks_.onBackground, [&](const NativeRoviroRecognizer::BackgroundHit& item) {
        callbacks_.onBackground(item.sound, item.info, at(item.frameIndex), choice);
    });
    deliver(recognizer.quietHits(), callbacks_.onQuietHit,
            [&](const QuietHit& item) { callbacks_.onQuietHit(item, at(item.frameIndex), choice); });
    for (const auto& activity : recognizer.soundActivities()) {
        if (!current()) break;
        const double time = at(activity.frameIndex);
        if (callbacks_.onSoundActivity) callbacks_.onSoundActivity(activity, time, choice);
        if (comparison && comparison->callbacks.onActivity) {
            comparison->callbacks.onActivity(activity, time, comparison->generation);
        }
    }

    if (!recognizer.speechFrames().empty() && current()) {
        for (const auto& frame : recognizer.speechFrames()) {
            speechHistory_.push_back(SpeechFrame{at(frame.frameIndex), frame.probability, frame.power, frame.pop,
                                                 frame.background});
        }
        const double newest = speechHistory_.back().at;
        std::erase_if(speechHistory_, [&](const SpeechFrame& frame) { return newest - frame.at > speechHistorySeconds; });
        answerSpeechQueries();
    }

    deliver(recognizer.blockerSpans(), callbacks_.onBlockerSpan, [&](const RoviroBlockerSpan& item) {
        callbacks_.onBlockerSpan(item, at(item.startFrame), at(item.endFrame), choice);
    });
    deliver(recognizer.partnerReports(), callbacks_.onPartnerReport, [&](const PartnerLookback::Report& item) {
        const double time = horseCallTimes_.take(item.frameIndex).value_or(at(item.frameIndex));
        callbacks_.onPartnerReport(item, time, choice);
    });

    const double judged = capturedAt - double(lookAheadFrames() + 1) * frameSeconds;
    if (comparison && comparison->callbacks.onProgress && current()) {
        // The longest delay over both lists, without copying them for every chunk.
        const double delay = std::max(comparisonCompoundDelay(shadowCompositeConfigurations_),
                                      comparisonCompoundDelay(liveCompoundConfigurations_));
        comparison->callbacks.onProgress(judged - delay, comparison->generation);
    }
    if (current()) {
        judgedThrough_ = judged;
        answerJudgedQueries();
    }
}

// --- compounds -----------------------------------------------------------------------------

void NativeRoviroProcessingWorker::setLiveCompounds(std::vector<ShadowCompositeConfiguration> configurations,
                                                    const Uuid& generation, LiveCompoundFrame onFrame,
                                                    LiveCompoundUnavailable onUnavailable) {
    queue_->async([this, configurations = std::move(configurations), generation, onFrame = std::move(onFrame),
                   onUnavailable = std::move(onUnavailable)]() mutable {
        const bool unchanged = configurations == liveCompoundConfigurations_ && liveCompoundGeneration_ == generation;
        if (!unchanged) {
            if (liveCompoundGeneration_ && onLiveCompoundUnavailable_) onLiveCompoundUnavailable_(*liveCompoundGeneration_);
            liveCompoundConfigurations_ = std::move(configurations);
            liveCompoundDetectors_.clear();
            for (const auto& configuration : liveCompoundConfigurations_) liveCompoundDetectors_.emplace_back(configuration);
            lastLiveCompoundFrameAt_.reset();
            liveCompoundFrameHistory_.clear();
        }
        liveCompoundGeneration_ = generation;
        onLiveCompoundFrame_ = std::move(onFrame);
        onLiveCompoundUnavailable_ = std::move(onUnavailable);
        configureCompoundFrames();
    });
}

void NativeRoviroProcessingWorker::setShadowComposites(std::vector<ShadowCompositeConfiguration> configurations,
                                                       const Uuid& generation, ShadowCompositeCallback onDetection) {
    queue_->async([this, configurations = std::move(configurations), generation,
                   onDetection = std::move(onDetection)]() mutable {
        const bool unchanged =
            configurations == shadowCompositeConfigurations_ && shadowCompositeGeneration_ == generation;
        if (!unchanged) {
            shadowCompositeConfigurations_ = std::move(configurations);
            shadowCompositeDetectors_.clear();
            for (const auto& configuration : shadowCompositeConfigurations_) {
                shadowCompositeDetectors_.emplace_back(configuration);
            }
        }
        shadowCompositeGeneration_ = generation;
        onShadowComposite_ = std::move(onDetection);
        configureCompoundFrames();
    });
}

void NativeRoviroProcessingWorker::configureCompoundFrames() {
    if (!recognizer_) return;
    std::set<std::string> labels;
    std::set<std::string> blockerLabels;
    std::optional<float> floor;
    const auto lowestPower = [](const ShadowCompositeConfiguration& configuration) {
        if (configuration.components.empty()) return 100.0f;
        float lowest = std::numeric_limits<float>::infinity();
        for (const auto& [name, component] : configuration.components) lowest = std::min(lowest, component.power);
        return lowest;
    };
    for (const auto* set : {&shadowCompositeConfigurations_, &liveCompoundConfigurations_}) {
        for (const auto& configuration : *set) {
            labels.insert(configuration.definition.components.begin(), configuration.definition.components.end());
            const float power = lowestPower(configuration);
            floor = floor ? std::min(*floor, power) : power;
        }
    }
    for (const auto& configuration : liveCompoundConfigurations_) {
        blockerLabels.insert(configuration.definition.components.begin(), configuration.definition.components.end());
        blockerLabels.insert(configuration.definition.name);
    }
    recognizer_->setRawFrameLabels(std::move(labels));
    recognizer_->setRawFrameBlockerLabels(std::move(blockerLabels));
    recognizer_->setRawFramePowerFloor(floor);
}

void NativeRoviroProcessingWorker::resetCompoundDetectors() {
    for (auto& detector : shadowCompositeDetectors_) detector.reset();
    resetLiveCompoundDetectors();
}

void NativeRoviroProcessingWorker::resetLiveCompoundDetectors() {
    for (auto& detector : liveCompoundDetectors_) detector.reset();
    lastLiveCompoundFrameAt_.reset();
    liveCompoundFrameHistory_.clear();
    if (liveCompoundGeneration_ && onLiveCompoundUnavailable_) onLiveCompoundUnavailable_(*liveCompoundGeneration_);
}

void NativeRoviroProcessingWorker::shadowCompositeStage(const NativeRoviroAudioMailbox::Chunk& chunk) {
    if (!shadowCompositeGeneration_ || !onShadowComposite_ || recognizer_->rawFrames().empty()) return;
    for (const auto& frame : recognizer_->rawFrames()) {
        if (!frame.at) continue;
        std::vector<ShadowCompositeDetection> delivered;
        for (auto& detector : shadowCompositeDetectors_) {
            for (const auto& detection : detector.process(*frame.at, frame.power, frame.probabilities)) {
                if (detection.component) {
                    const bool repeated = std::ranges::any_of(delivered, [&](const auto& earlier) {
                        return earlier.sound == detection.sound && earlier.at == detection.at;
                    });
                    if (repeated) continue;
                    delivered.push_back(detection);
                }
                if (!mailbox_.isCurrent(chunk.generation)) return;
                onShadowComposite_(detection, *shadowCompositeGeneration_);
            }
        }
    }
}

void NativeRoviroProcessingWorker::liveCompoundStage(const NativeRoviroAudioMailbox::Chunk& chunk,
                                                     const std::shared_ptr<const Comparison>& comparison) {
    if (!liveCompoundGeneration_ || !onLiveCompoundFrame_ || recognizer_->rawFrames().empty()) return;
    for (const auto& frame : recognizer_->rawFrames()) {
        if (!frame.at) continue;
        const double frameAt = *frame.at;
        const double now = clock_.uptime();
        const PlaybackGuard::State playback = PlaybackGuard::snapshot();
        const RecorderActivity::State recorder = RecorderActivity::shared().snapshot();
        if (compoundFrameIsMuted(frameAt, lastLiveCompoundFrameAt_, now, playback, recorder)) {
            resetLiveCompoundDetectors();
            lastLiveCompoundFrameAt_ = frameAt;
            continue;
        }
        if (lastLiveCompoundFrameAt_ &&
            (frameAt <= *lastLiveCompoundFrameAt_ || frameAt - *lastLiveCompoundFrameAt_ > compoundContinuityGap)) {
            resetLiveCompoundDetectors();
        }
        lastLiveCompoundFrameAt_ = frameAt;
        liveCompoundFrameHistory_[frameAt] = frame;
        liveCompoundFrameHistory_.erase(liveCompoundFrameHistory_.begin(),
                                        liveCompoundFrameHistory_.lower_bound(frameAt - compoundHistorySeconds));
        std::map<std::string, float> probabilities = frame.probabilities;
        for (const auto& blocked : frame.blockedSounds) probabilities[blocked] = -std::numeric_limits<float>::infinity();
        std::vector<ShadowCompositeDetection> list;
        for (auto& detector : liveCompoundDetectors_) {
            for (auto& detection : detector.process(frameAt, frame.power, probabilities)) {
                if (detection.component) {
                    const bool repeated = std::ranges::any_of(list, [&](const auto& earlier) {
                        return earlier.component && earlier.sound == detection.sound && earlier.at == detection.at;
                    });
                    if (repeated) continue;
                }
                list.push_back(std::move(detection));
            }
        }
        if (!mailbox_.isCurrent(chunk.generation)) return;
        if (comparison && comparison->callbacks.onDetection) {
            for (const auto& detection : list) {
                if (auto stand = compoundComparisonDetection(detection, frame, liveCompoundFrameHistory_, soundSettings_)) {
                    comparison->callbacks.onDetection(*stand, detection.at, comparison->generation);
                }
            }
        }
        onLiveCompoundFrame_(list, frame, *liveCompoundGeneration_);
    }
}

bool NativeRoviroProcessingWorker::compoundFrameIsMuted(double at, std::optional<double> previousAt, double now,
                                                        const PlaybackGuard::State& playback,
                                                        const RecorderActivity::State& recorder) {
    const double lower = std::min(at, previousAt.value_or(at));
    const auto containsNow = [&](const PlaybackGuard::Interval& interval) {
        return interval.start <= now && now < interval.end;
    };
    const auto overlapsSpan = [&](const PlaybackGuard::Interval& interval) {
        return interval.end > lower && interval.start <= at;
    };
    if (playback.externalSince && *playback.externalSince <= now) return true;
    if (std::ranges::any_of(playback.intervals, containsNow) ||
        std::ranges::any_of(playback.externalIntervals, containsNow)) {
        return true;
    }
    if (recorder.active) return true;
    if (playback.externalSince && *playback.externalSince <= at) return true;
    if (std::ranges::any_of(playback.intervals, overlapsSpan) ||
        std::ranges::any_of(playback.externalIntervals, overlapsSpan)) {
        return true;
    }
    if (recorder.began && *recorder.began <= at) return true;
    for (auto interval = recorder.intervals.rbegin(); interval != recorder.intervals.rend(); ++interval) {
        if (interval->second >= lower && interval->first <= at) return true;
    }
    return false;
}

std::optional<RoviroDetection> NativeRoviroProcessingWorker::compoundComparisonDetection(
    const ShadowCompositeDetection& detection, const NativeRoviroRecognizer::RawFrame& frame,
    const std::map<double, NativeRoviroRecognizer::RawFrame>& history,
    const RoviroSoundMap<RoviroSoundSettings>& soundSettings) {
    const auto settings = soundSettings.find(RoviroSound(detection.sound));
    if (settings == soundSettings.end() || !settings->second.enabled) return std::nullopt;
    const NativeRoviroRecognizer::RawFrame* reference = &frame;
    if (!detection.component) {
        if (detection.components.empty() || history.empty()) return std::nullopt;
        const auto stored = history.find(detection.components.back().completedAt);
        if (stored == history.end()) return std::nullopt;
        reference = &stored->second;
    }
    if (reference->blockedSounds.contains(detection.sound) || !reference->at) return std::nullopt;
    const double offset = std::round((*reference->at - detection.at) / frameSeconds);
    RoviroDetection result;
    result.label = detection.sound;
    result.confidence = detection.confidence;
    result.power = reference->power;
    result.frameIndex = std::max<std::int64_t>(0, reference->frameIndex - std::int64_t(offset));
    if (const auto ages = reference->blockerAgeFrames.find(detection.sound); ages != reference->blockerAgeFrames.end()) {
        result.blockerAgeFrames = ages->second;
    }
    return result;
}

double NativeRoviroProcessingWorker::comparisonCompoundDelay(const std::vector<ShadowCompositeConfiguration>& configurations) {
    double delay = 0;
    for (const auto& configuration : configurations) {
        const auto& windows = configuration.definition.pairWindowMs;
        const double window = windows.empty() ? 0 : windows.back();
        delay = std::max(delay, 2 * configuration.reorderDelay() + window / 1000);
    }
    return delay;
}

// --- queries -------------------------------------------------------------------------------

void NativeRoviroProcessingWorker::whenJudged(double through, double timeout, std::function<void(bool)> done) {
    const Uuid id = Uuid::random();
    queue_->async([this, id, through, done = std::move(done)]() mutable {
        if (judgedThrough_ != negativeInfinity && judgedThrough_ < through) {
            judgedQueries_.push_back(JudgedQuery{id, through, std::move(done)});
        } else {
            done(true);
        }
    });
    queue_->asyncAfter(timeout, [this, id] {
        const auto found = std::ranges::find_if(judgedQueries_, [&](const JudgedQuery& query) { return query.id == id; });
        if (found == judgedQueries_.end()) return;
        auto answer = std::move(found->done);
        judgedQueries_.erase(found);
        answer(false);
    });
}

void NativeRoviroProcessingWorker::answerJudgedQueries() {
    std::vector<JudgedQuery> answered;
    std::vector<JudgedQuery> waiting;
    for (auto& query : judgedQueries_) (judgedThrough_ >= query.through ? answered : waiting).push_back(std::move(query));
    judgedQueries_ = std::move(waiting);
    for (auto& query : answered) query.done(true);
}

void NativeRoviroProcessingWorker::speechFrames(double from, double to, double timeout,
                                                std::function<void(std::optional<std::vector<SpeechFrame>>)> done) {
    queue_->async([this, from, to, timeout, done = std::move(done)]() mutable {
        registerSpeechQuery(from, to, timeout, std::move(done));
    });
}

// On the queue. The timeout is scheduled from here, so it never runs before its registration.
void NativeRoviroProcessingWorker::registerSpeechQuery(
    double from, double to, double timeout, std::function<void(std::optional<std::vector<SpeechFrame>>)> done) {
    const Uuid id = Uuid::random();
    speechQueries_.push_back(SpeechQuery{id, from, to, std::move(done)});
    answerSpeechQueries();
    queue_->asyncAfter(timeout, [this, id] {
        const auto found = std::ranges::find_if(speechQueries_, [&](const SpeechQuery& query) { return query.id == id; });
        if (found == speechQueries_.end()) return;
        auto answer = std::move(found->done);
        speechQueries_.erase(found);
        answer(std::nullopt);
    });
}

void NativeRoviroProcessingWorker::answerSpeechQueries() {
    if (speechHistory_.empty()) return;
    const double newest = speechHistory_.back().at;
    std::vector<SpeechQuery> answered;
    std::vector<SpeechQuery> waiting;
    for (auto& query : speechQueries_) (query.end <= newest ? answered : waiting).push_back(std::move(query));
    speechQueries_ = std::move(waiting);
    for (auto& query : answered) {
        std::vector<SpeechFrame> frames;
        for (const auto& frame : speechHistory_) {
            if (frame.at >= query.start - speechQuerySlack && frame.at <= query.end + speechQuerySlack) {
                frames.push_back(frame);
            }
        }
        query.done(std::move(frames));
    }
}

void NativeRoviroProcessingWorker::resetSpeechHistory() {
    speechHistory_.clear();
    std::vector<SpeechQuery> pending = std::move(speechQueries_);
    speechQueries_.clear();
    for (auto& query : pending) query.done(std::nullopt);
}

NativeRoviroProcessingWorker::BackgroundDecision NativeRoviroProcessingWorker::korvathBackground(
    const std::optional<std::vector<SpeechFrame>>& frames, float threshold) {
    if (!(threshold > 0) || !frames) return {};
    const SpeechFrame* best = nullptr;
    for (const auto& frame : *frames) {
        if (!frame.pop || !std::isfinite(*frame.pop)) continue;
        if (!best || *frame.pop > *best->pop) best = &frame;
    }
    if (!best) return {};
    if (!best->background || !std::isfinite(*best->background)) return {};
    return {best->background, *best->background >= threshold};
}

void NativeRoviroProcessingWorker::korvathVeto(double at, float threshold,
                                               std::function<void(std::optional<std::string>)> done) {
    if (!(threshold > 0)) {
        done(std::nullopt);
        return;
    }
    const double requestedAt = clock_.uptime();
    queue_->async([this, at, threshold, requestedAt, done = std::move(done)]() mutable {
        auto answer = [this, threshold, requestedAt, done = std::move(done)](
                          std::optional<std::vector<SpeechFrame>> frames) mutable {
            const auto decision = korvathBackground(frames, threshold);
            const std::string background =
                decision.background ? fmt::sprintf("%.3f", double(*decision.background)) : std::string("unavailable");
            const double waitMs = (clock_.uptime() - requestedAt) * 1000;
            Log(std::string(Bundle::identifier), "KorvathVeto")
                .notice(fmt::sprintf("Korvath veto=%s background=%s waitMs=%f timeoutOrReset=%s",
                                     decision.vetoed ? "true" : "false", background, waitMs,
                                     frames ? "false" : "true"));
            if (decision.vetoed) {
                done("roviro background " + background);
            } else {
                done(std::nullopt);
            }
        };
        const bool canTell = recognizer_ && speechFramesPower_ && model_ &&
                             std::ranges::find(model_->labels(), "pop") != model_->labels().end() &&
                             std::ranges::find(model_->labels(), "background") != model_->labels().end();
        if (!canTell) {
            answer(std::vector<SpeechFrame>{});
            return;
        }
        registerSpeechQuery(at - vetoBefore, at + vetoAfter, vetoTimeout, std::move(answer));
    });
}

}  // namespace burlix
