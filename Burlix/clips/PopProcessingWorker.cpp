#include "Burlix/clips/PopProcessingWorker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/audio/AudioBlockPool.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/audio/RecorderActivity.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Bundle.h"
#include "Platform/Json.h"
#include "Platform/Log.h"

namespace burlix {

namespace {


// A wall-clock date moved by `seconds`. Offsets beyond a few decades saturate: a wild trigger
// time must not overflow the date's integer representation.
Clock::Date shifted(Clock::Date date, double seconds) {
    constexpr double limit = 1e9;
    const double offset = std::isfinite(seconds) ? std::clamp(seconds, -limit, limit) : 0.0;
    return date + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(offset));
}

double secondsBetween(Clock::Date from, Clock::Date to) { return std::chrono::duration<double>(to - from).count(); }

// The label the echo guard knows: the sound without its "-blocked" and "-rejected" marks.
std::string echoLabel(const std::optional<std::string>& sound) {
    std::string label = sound.value_or("pop");
    for (const std::string_view mark : {std::string_view("-blocked"), std::string_view("-rejected")}) {
        for (std::size_t at = label.find(mark); at != std::string::npos; at = label.find(mark, at)) {
            label.erase(at, mark.size());
        }
    }
    return label;
}

// A post-trigger time the caller asked for: finite and within 0 ... 8 s.
bool validPostSeconds(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds <= PopProcessingWorker::largestPostSeconds;
}

// The audio a request cuts from the rolling buffer: `lookback` seconds after the trigger are
// already there, `post` seconds after it are wanted.
struct Cut {
    std::vector<float> samples;
    std::int64_t triggerOffset = 0;
    std::int64_t remainingPost = 0;
    std::int64_t taken = 0;  // C: samples taken from the buffer before trimming to the wanted length
    std::optional<double> endUptime;
};

// Nothing when the buffer does not reach back to the trigger. `rolling` ends at `endUptime`.
std::optional<Cut> cutAudio(const RollingAudio& rolling, std::optional<double> endUptime, double lookback, double post) {
    const auto lookbackSamples = static_cast<std::int64_t>(lookback * PopAudioPipeline::outputSampleRate);
    const auto available = static_cast<std::int64_t>(rolling.size());
    if (available < lookbackSamples) return std::nullopt;
    const std::int64_t taken = std::min(lookbackSamples + PopProcessingWorker::preTriggerSamples, available);
    const std::int64_t triggerOffset = taken - lookbackSamples;
    const auto postSamples = static_cast<std::int64_t>(post * PopAudioPipeline::outputSampleRate);
    const std::int64_t kept = std::min(taken, triggerOffset + postSamples);

    Cut cut;
    const auto first = static_cast<std::size_t>(available - taken);
    cut.samples = rolling.slice(first, first + static_cast<std::size_t>(kept));
    cut.triggerOffset = triggerOffset;
    cut.remainingPost = std::max<std::int64_t>(postSamples - lookbackSamples, 0);
    cut.taken = taken;
    if (endUptime) cut.endUptime = *endUptime - static_cast<double>(taken - kept) / PopAudioPipeline::outputSampleRate;
    return cut;
}

std::optional<Cut> cutAudio(const PopAudioPipeline& pipeline, double lookback, double post) {
    return cutAudio(pipeline.rollingSamples, pipeline.rollingEndUptime, lookback, post);
}

// The seconds after the trigger a request keeps; nothing for a length out of range.
std::optional<double> postSecondsOf(const PopProcessingWorker::CaptureRequest& request) {
    if (request.postSeconds) {
        if (!validPostSeconds(*request.postSeconds)) return std::nullopt;
        return *request.postSeconds;
    }
    if (!request.held) return PopProcessingWorker::defaultPostSeconds;
    // A held duration that is not a finite length names none.
    if (request.heldDuration && (!std::isfinite(*request.heldDuration) || *request.heldDuration < 0)) return std::nullopt;
    return request.heldDuration
               ? std::min(*request.heldDuration + PopProcessingWorker::heldReleaseSeconds, PopProcessingWorker::heldPostSeconds)
               : PopProcessingWorker::heldPostSeconds;
}

std::optional<PairedRoviroInfo> pairedResult(const PopAudioPipeline& pipeline, PopEventSource source, double trigger) {
    for (auto entry = pipeline.pairedTriggers.rbegin(); entry != pipeline.pairedTriggers.rend(); ++entry) {
        if (entry->source == source && entry->at == trigger) return entry->roviro;
    }
    return std::nullopt;
}

std::optional<std::string> admittedModel(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    return CaptureNameAdmission::modelOutput(*name);
}

// The capture `request` asks for, with the audio `cut` from a buffer whose next sample is number
// `totalSamples`: what the request and the cut say, nothing of the pipeline's later decisions.
PopAudioPipeline::PendingCapture described(const PopProcessingWorker::CaptureRequest& request, Clock::Date detectedAt,
                                           Cut cut, const PopDetectorSettings& settings, std::int64_t totalSamples) {
    PopAudioPipeline::PendingCapture capture;
    if (request.spoolID) capture.spoolID = *request.spoolID;
    capture.samples = std::move(cut.samples);
    capture.remainingPostSamples = cut.remainingPost;
    capture.source = request.source;
    capture.detectorName =
        request.shadowSound ? std::optional<std::string>("shadow:" + request.shadowSound->model) : request.detectorName;
    capture.recognition = request.recognition;
    capture.distance = request.distance;
    capture.powerDBFS = request.powerDBFS;
    capture.triggerSampleOffset = cut.triggerOffset;
    capture.settings = settings;
    capture.detectedAt = detectedAt;
    capture.sound = request.sound;
    capture.model = admittedModel(request.model);
    std::optional<std::string> modelName = request.modelName;
    if (!modelName) {
        modelName = request.shadowSound ? request.model : TrainedRoviroModel::specificName(request.model);
    }
    capture.modelName = admittedModel(modelName);
    capture.detectionID = request.detectionID.value_or(capture.spoolID);
    capture.confidence = request.confidence;
    capture.heldUntilEnd = request.held && !request.heldDuration;
    capture.holdID = request.holdID;
    capture.blocked = request.blocked;
    capture.dropout = request.dropout;
    capture.harvest = request.harvest;
    capture.shadowSound = request.shadowSound;
    capture.triggerUptime = request.triggerUptime;
    capture.startSample = totalSamples - cut.taken;
    capture.endUptime = cut.endUptime;
    return capture;
}

// The blocks every worker's buffers travel in; never destroyed, as queued closures may hold
// blocks until their queue goes.
AudioBlockPool& audioBlocks() {
    static AudioBlockPool* pool = new AudioBlockPool();
    return *pool;
}

// One buffer on its way to the queue: its block goes back to the pool when the closure carrying
// it is destroyed, run or not.
struct PooledAudio {
    PooledAudio(std::span<const float> samples, double capturedAt)
        : block(audioBlocks().take(samples, capturedAt)) {}
    PooledAudio(PooledAudio&& other) noexcept : block(std::exchange(other.block, nullptr)) {}
    PooledAudio(const PooledAudio&) = delete;
    PooledAudio& operator=(const PooledAudio&) = delete;
    PooledAudio& operator=(PooledAudio&&) = delete;
    ~PooledAudio() { audioBlocks().give(block); }

    AudioBlockPool::Block* block;
};
// With the worker's pointer it fits a queue closure's inline storage (three pointers).
static_assert(sizeof(PooledAudio) + sizeof(std::shared_ptr<int>) <= 3 * sizeof(void*));

}  // namespace

std::shared_ptr<PopProcessingWorker> PopProcessingWorker::make() { return make(Environment{}); }

std::shared_ptr<PopProcessingWorker> PopProcessingWorker::make(Environment environment) {
    return std::shared_ptr<PopProcessingWorker>(new PopProcessingWorker(std::move(environment)));
}

PopProcessingWorker::PopProcessingWorker(Environment environment)
    : environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : Clock::system()) {
    std::string label = std::string(Bundle::identifier) + ".audio-processing";
    queue_ = environment_.queueTarget ? std::make_unique<SerialQueue>(std::move(label), environment_.queueTarget)
                                      : std::make_unique<SerialQueue>(std::move(label));
}

PopProcessingWorker::~PopProcessingWorker() = default;

bool PopProcessingWorker::isEcho(const std::string& label, double at) const {
    if (environment_.isEcho) return environment_.isEcho(label, at);
    return SystemOutputEcho::shared().ignore(label, at);
}

bool PopProcessingWorker::recorderActive() const {
    RecorderActivity& recorder = environment_.recorder ? *environment_.recorder : RecorderActivity::shared();
    std::lock_guard guard(recorder.lock);
    return recorder.state.active;
}

// ---------------------------------------------------------------------------------------------
// The pipeline's life

void PopProcessingWorker::configure(Configuration configuration) {
    queue_->sync([this, &configuration] {
        PopAudioPipeline::Configuration setup;
        setup.inputSampleRate = configuration.inputSampleRate;
        setup.inputDevice = configuration.inputDevice;
        if (configuration.recordingsRoot) setup.clipsRoot = *configuration.recordingsRoot;
        setup.popSettings = configuration.settings;
        setup.hissSettings = configuration.hissSettings;
        setup.nativeDetectionEnabled = configuration.nativeDetectionEnabled;
        setup.hissDetectionEnabled = configuration.hissDetectionEnabled;
        setup.saveExecutor = environment_.saveExecutor;
        setup.save = environment_.save;
        setup.services.siblings = std::move(configuration.siblingRecorder);
        auto pipeline = std::make_shared<PopAudioPipeline>(std::move(setup));

        // The wrapper must not own the pipeline that owns it.
        std::weak_ptr<PopAudioPipeline> weakPipeline = pipeline;
        pipeline->onDetection = [weakPipeline, onDetection = std::move(configuration.onDetection)](
                                    const PopDetection& detection) {
            auto current = weakPipeline.lock();
            if (!current || !onDetection) return;
            onDetection(detection, current->processingCapturedAt);
        };
        pipeline->onHissFrame = std::move(configuration.onHissFrame);
        pipeline->onSaved = std::move(configuration.onSaved);

        pipeline_ = std::move(pipeline);
        micSiblings_ = std::move(configuration.micSiblings);
        lastProcessedAudioTime_.reset();
        resetHeard(pipeline_.get());
    });
}

void PopProcessingWorker::stop(bool waitForWrites) {
    queue_->sync([this, waitForWrites] {
        if (pipeline_) {
            pipeline_->finish(waitForWrites);
            if (!waitForWrites) drainingPipelines_.push_back(pipeline_);
            pipeline_.reset();
            micSiblings_.reset();
            resetHeard(nullptr);
        }
        if (waitForWrites) drainParked();
    });
}

void PopProcessingWorker::prepareForShutdown(std::function<void()> done) {
    queue_->async([self = shared_from_this(), done = std::move(done)] {
        if (self->pipeline_) {
            self->pipeline_->finish(false);
            self->drainingPipelines_.push_back(std::move(self->pipeline_));
            self->pipeline_.reset();
            self->micSiblings_.reset();
        }
        if (done) done();
    });
}

void PopProcessingWorker::drainShutdownWrites(std::function<void()> done) {
    queue_->async([self = shared_from_this(), done = std::move(done)] {
        self->drainParked();
        if (done) done();
    });
}

void PopProcessingWorker::drainParked() {
    // An empty item on each save queue returns once every save queued before it has run.
    for (const auto& parked : drainingPipelines_) parked->saveQueue().sync([] {});
    drainingPipelines_.clear();
}

// ---------------------------------------------------------------------------------------------
// Audio and settings

void PopProcessingWorker::process(std::span<const float> samples, double capturedAt) {
    // The buffer travels in a pooled block and the closure fits the queue's inline storage, so
    // the audio thread allocates nothing once a few blocks went round; each buffer is still its
    // own closure, so requests posted after it run after it.
    queue_->async([self = shared_from_this(), audio = PooledAudio(samples, capturedAt)] {
        CPULedger::shared().measure(CPULedger::legacyRecognizer, [&] {
            const double end = audio.block->capturedAt;
            if (self->pipeline_) {
                const std::int64_t before = self->pipeline_->totalSamples;
                self->pipeline_->process(audio.block->samples, end);
                self->noteHeard(*self->pipeline_, before);
            }
            // Also without a pipeline: requests measure their lookback from the newest audio.
            self->lastProcessedAudioTime_ = end;
        });
    });
}

void PopProcessingWorker::update(const PopDetectorSettings& settings) {
    // The detector designs a new hum filter only when the cutoff changed.
    queue_->async([self = shared_from_this(), settings] {
        if (!self->pipeline_) return;
        self->pipeline_->detector.setSettings(settings);
        std::lock_guard guard(self->heard_->lock);
        self->heard_->settings = self->pipeline_->detector.settings();
    });
}

void PopProcessingWorker::updateHiss(const HissDetectorSettings& settings) {
    queue_->async([self = shared_from_this(), settings] {
        if (self->pipeline_) self->pipeline_->hissDetector.setSettings(settings);
    });
}

void PopProcessingWorker::setNativeDetectionEnabled(bool enabled) {
    queue_->async([self = shared_from_this(), enabled] {
        if (!self->pipeline_) return;
        self->pipeline_->nativeDetectionEnabled = enabled;
        if (!enabled) self->pipeline_->detector.reset();
    });
}

void PopProcessingWorker::setHissDetectionEnabled(bool enabled) {
    queue_->async([self = shared_from_this(), enabled] {
        if (!self->pipeline_) return;
        self->pipeline_->hissDetectionEnabled = enabled;
        if (!enabled) {
            self->pipeline_->hissDetector.reset();
            self->pipeline_->lastPublishedHissFrameIndex = 0;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Capture requests

void PopProcessingWorker::capture(CaptureRequest request) {
    const double uptime = clock_.uptime();
    const Date now = clock_.now();
    // The trigger's date is fixed before the hop, so the queue's delay does not move it.
    const Date detectedAt = request.detectedAt    ? *request.detectedAt
                            : request.triggerUptime ? shifted(now, *request.triggerUptime - uptime)
                                                    : now;
    // Every capture that may be saved has its first record in the spool before the hop, as a
    // pop that clicks has: a kill while the request waits on the queue, or while its first
    // checkpoint waits on the spool's, would otherwise lose it. A capture dropped on the queue
    // removes the record again.
    if (!request.spoolID && !recorderActive()) {
        request.detectedAt = detectedAt;
        (void)recordAtOnce(request);
    }
    queue_->async([self = shared_from_this(), request = std::move(request), detectedAt]() mutable {
        self->decideCapture(std::move(request), detectedAt);
    });
}

bool PopProcessingWorker::recordAtOnce(CaptureRequest& request) {
    if (request.spoolID || (request.triggerUptime && !std::isfinite(*request.triggerUptime))) return false;
    // Names the queue would refuse never reach the disk.
    if (request.shadowSound && (!request.sound || !ClipMetadataPrivacy::isSound(*request.sound))) return false;
    const std::optional<double> post = postSecondsOf(request);
    if (!post) return false;
    // A request without a trigger is placed at the moment it is made: it looks back at nothing.
    const double uptime = clock_.uptime();
    const double trigger = request.triggerUptime.value_or(uptime);
    const Date detectedAt = request.detectedAt ? *request.detectedAt : shifted(clock_.now(), trigger - uptime);

    Capture capture;
    std::filesystem::path folder;
    double inputRate = PopAudioPipeline::outputSampleRate;
    std::optional<InputDevice> device;
    {
        std::lock_guard guard(heard_->lock);
        if (!heard_->endUptime || !heard_->clipsRoot) return false;
        const double lookback = request.triggerUptime ? std::max(*heard_->endUptime - trigger, 0.0) : 0.0;
        std::optional<Cut> cut = cutAudio(heard_->samples, heard_->endUptime, lookback, *post);
        if (!cut || cut->samples.empty()) return false;
        capture = described(request, detectedAt, std::move(*cut), heard_->settings, heard_->totalSamples);
        folder = CaptureSpool::folder(*heard_->clipsRoot);
        inputRate = heard_->inputSampleRate;
        device = heard_->inputDevice;
    }
    // Harvest samples never reach the spool (see `checkpoint`).
    if (capture.harvest) return false;
    if (capture.remainingPostSamples > 0) {
        capture.plannedSamples = static_cast<std::int64_t>(capture.samples.size()) + capture.remainingPostSamples;
    }
    PopAudioPipeline::dropNonFiniteFigures(capture);
    auto payload = json::compact(PopAudioPipeline::CaptureArchive{capture, inputRate, device}.toJSON());
    if (!payload) return false;
    const bool written = bool(CaptureSpool::writeAtOnce(capture.spoolID, *payload, capture.samples, folder,
                                                        PopAudioPipeline::spoolPriority(capture)));
    // Marked even when the disk refused the record: the spool counts the capture as waiting with
    // nothing on disk under this identifier until its own work is done or given up, so the capture
    // must go on under it (or be abandoned under it), never under a new one counted beside it.
    request.spoolID = capture.spoolID;
    request.detectedAt = detectedAt;
    return written;
}

void PopProcessingWorker::noteHeard(const PopAudioPipeline& pipeline, std::int64_t totalBefore) {
    const auto added = static_cast<std::size_t>(
        std::min<std::int64_t>(pipeline.totalSamples - totalBefore, static_cast<std::int64_t>(pipeline.rollingSamples.size())));
    if (added == 0) return;
    heardScratch_.resize(added);
    pipeline.rollingSamples.copy(pipeline.rollingSamples.size() - added, heardScratch_);
    std::lock_guard guard(heard_->lock);
    heard_->samples.append(heardScratch_);
    heard_->endUptime = pipeline.rollingEndUptime;
    heard_->totalSamples = pipeline.totalSamples;
}

void PopProcessingWorker::resetHeard(const PopAudioPipeline* pipeline) {
    std::lock_guard guard(heard_->lock);
    heard_->samples.clear();
    heard_->endUptime.reset();
    heard_->totalSamples = 0;
    heard_->clipsRoot.reset();
    if (pipeline == nullptr) return;
    heard_->settings = pipeline->detector.settings();
    heard_->clipsRoot = pipeline->clipsRoot();
    heard_->inputSampleRate = pipeline->inputSampleRate();
    heard_->inputDevice = pipeline->inputDevice();
}

void PopProcessingWorker::decideCapture(CaptureRequest request, Date detectedAt) {
    auto drop = [this, &request] {
        // A record written at the click for a capture that will not be is no capture to recover.
        if (request.spoolID && heard_->clipsRoot) CaptureSpool::abandon(*request.spoolID, CaptureSpool::folder(*heard_->clipsRoot));
        if (request.onCompletion) request.onCompletion(nullptr);
    };
    if (!pipeline_) return drop();
    PopAudioPipeline& pipeline = *pipeline_;

    // The trigger and how much audio after it has already been processed.
    double trigger = 0;
    double lookback = 0;
    if (request.triggerUptime) {
        trigger = *request.triggerUptime;
        if (!std::isfinite(trigger) || !lastProcessedAudioTime_) return drop();
        lookback = std::max(*lastProcessedAudioTime_ - trigger, 0.0);
    } else {
        trigger = clock_.uptime() + secondsBetween(clock_.now(), detectedAt);
    }

    if (isEcho(echoLabel(request.sound), trigger)) return drop();

    if (request.shadowSound && (!request.sound || !ClipMetadataPrivacy::isSound(*request.sound))) {
        Log::line("Ignored 1 unsafe shadow capture names");
        return drop();
    }

    if (recorderActive()) return drop();
    if (!std::isfinite(lookback) || lookback > largestLookbackSeconds) return drop();
    if (request.heldDuration && (!std::isfinite(*request.heldDuration) || *request.heldDuration < 0)) return drop();

    const std::optional<double> wantedPost = postSecondsOf(request);
    if (!wantedPost) return drop();
    const double post = *wantedPost;

    std::optional<Cut> cut = cutAudio(pipeline, lookback, post);
    if (!cut) return drop();

    // A harvest duration that is not a number counts as none: it would hold the sample for ever.
    if (request.harvest && request.harvest->durationSeconds && !std::isfinite(*request.harvest->durationSeconds)) {
        request.harvest->durationSeconds.reset();
    }

    Capture capture = described(request, detectedAt, std::move(*cut), pipeline.detector.settings(), pipeline.totalSamples);
    capture.onCompletion = std::move(request.onCompletion);
    if (request.triggerUptime) {
        capture.triggerUptime = trigger;
    } else if (request.harvest) {
        capture.triggerUptime = pipeline.rollingEndUptime;
    }

    bool saveAtOnce = true;
    if (capture.harvest) {
        if (capture.triggerUptime) {
            if (pipeline.overlapsClip(capture)) {
                if (request.spoolID) CaptureSpool::abandon(capture.spoolID, CaptureSpool::folder(pipeline.clipsRoot()));
                if (capture.onCompletion) capture.onCompletion(nullptr);
                return;
            }
            capture.savesAfterUptime =
                *capture.triggerUptime + harvestDelaySeconds + capture.harvest->durationSeconds.value_or(0);
            saveAtOnce = false;
        }
    } else {
        const std::optional<double> spanTrigger =
            request.triggerUptime ? std::optional<double>(trigger) : pipeline.rollingEndUptime;
        if (spanTrigger) {
            const double t = *spanTrigger;
            pipeline.recentClipSpans.push_back({t - clipSpanBeforeSeconds, t + std::max(post, defaultPostSeconds)});
            std::erase_if(pipeline.recentClipSpans,
                          [t](const PopAudioPipeline::ClipSpan& span) { return span.end < t - spanMemorySeconds; });
        }
    }

    if (capture.shadowSound) {
        capture.holdsForSequence = false;
        capture.pairedRoviro.reset();
    } else {
        capture.holdsForSequence = request.holdsForSequence && request.triggerUptime && !request.held;
        capture.pairedRoviro = request.pairedRoviro;
        if (!capture.pairedRoviro && request.triggerUptime) {
            capture.pairedRoviro = pairedResult(pipeline, capture.source, trigger);
        }
        if (request.awaitsRoviro && !capture.pairedRoviro && request.triggerUptime && pipeline.rollingEndUptime) {
            capture.savesAfterUptime = trigger + roviroWaitSeconds;
            saveAtOnce = false;
        }
    }

    // A figure JSON cannot hold would fail every checkpoint and the save.
    PopAudioPipeline::dropNonFiniteFigures(capture);

    if (capture.remainingPostSamples > 0) {
        pipeline.checkpoint(capture);
        pipeline.pendingCaptures.push_back(std::move(capture));
    } else if (capture.holdsForSequence) {
        pipeline.checkpoint(capture);
        pipeline.sequenceHeld.push_back(std::move(capture));
        pipeline.fileReadySequences();
    } else if (saveAtOnce) {
        pipeline.scheduleSave(std::move(capture));  // checkpoints first
    } else {
        pipeline.checkpoint(capture);
        pipeline.waitingCaptures.push_back(std::move(capture));
    }
}

void PopProcessingWorker::prepareMissedCall(double seconds, Date pressed,
                                            std::function<void(std::optional<Uuid>)> done) {
    const double uptime = clock_.uptime();
    const Uuid token = Uuid::random();
    queue_->async([self = shared_from_this(), seconds, pressed, uptime, token, done = std::move(done)] {
        self->prepareMissed(seconds, pressed, uptime, token, done);
    });
}

void PopProcessingWorker::prepareMissed(double seconds, Date pressed, double uptimeAtCall, const Uuid& token,
                                        const std::function<void(std::optional<Uuid>)>& done) {
    auto answer = [&done](std::optional<Uuid> result) {
        if (done) done(result);
    };
    if (!pipeline_ || !lastProcessedAudioTime_) return answer(std::nullopt);
    PopAudioPipeline& pipeline = *pipeline_;

    double trigger = uptimeAtCall - seconds;
    double lookback = std::max(*lastProcessedAudioTime_ - trigger, 0.0);
    if (!std::isfinite(trigger) || isEcho("missed", trigger)) return answer(std::nullopt);
    if (recorderActive()) return answer(std::nullopt);
    if (!std::isfinite(lookback) || lookback > largestLookbackSeconds) return answer(std::nullopt);
    if (!validPostSeconds(seconds)) return answer(std::nullopt);
    // A capture restarted within the lookback (the watchdog's restart after a silence) gave this
    // pipeline a new buffer that holds only the new stream: the call keeps what it has heard,
    // from its first sample on, rather than nothing until a whole lookback has been heard again.
    const double heard = static_cast<double>(pipeline.rollingSamples.size()) / PopAudioPipeline::outputSampleRate;
    double kept = seconds;
    if (lookback > heard) {
        const double shortfall = lookback - heard;
        trigger += shortfall;
        kept -= shortfall;
        lookback = heard;
    }
    if (!(kept > 0)) return answer(std::nullopt);
    std::optional<Cut> cut = cutAudio(pipeline, lookback, kept);
    if (!cut || cut->samples.empty()) return answer(std::nullopt);

    Capture capture;
    capture.samples = std::move(cut->samples);
    capture.remainingPostSamples = 0;
    capture.source = PopEventSource::roviro;
    capture.detectorName = "manual-missed (⌘E)";
    capture.triggerSampleOffset = cut->triggerOffset;
    capture.settings = pipeline.detector.settings();
    capture.detectedAt = shifted(pressed, -kept);
    capture.sound = "missed";
    capture.detectionID = capture.spoolID;
    capture.triggerUptime = trigger;
    capture.startSample = pipeline.totalSamples - cut->taken;
    capture.pairedRoviro = pairedResult(pipeline, PopEventSource::roviro, trigger);
    capture.endUptime = cut->endUptime;
    capture.missedPressedAt = shifted(capture.detectedAt, kept);
    if (micSiblings_ && capture.endUptime) {
        const std::optional<std::string> primaryUID =
            pipeline.inputDevice() ? pipeline.inputDevice()->uid : std::optional<std::string>();
        capture.siblings = micSiblings_->snapshot(capture.spoolID, CaptureSpool::folder(pipeline.clipsRoot()),
                                                  capture.samples, PopAudioPipeline::outputSampleRate, *capture.endUptime, primaryUID);
    }

    pipeline.preparedCaptures[token] = {std::move(capture), clock_.uptime() + preparedLifetimeSeconds, kept};
    std::weak_ptr<PopAudioPipeline> weakPipeline = pipeline_;
    queue_->asyncAfter(preparedLifetimeSeconds, [weakPipeline, token] {
        if (auto owner = weakPipeline.lock()) owner->preparedCaptures.erase(token);
    });
    answer(token);
}

void PopProcessingWorker::commitMissedCall(const Uuid& token, PopAudioPipeline::CommitDone done,
                                           PopAudioPipeline::CommitHeld held) {
    queue_->async([self = shared_from_this(), token, done = std::move(done), held = std::move(held)]() mutable {
        if (!self->pipeline_) {
            if (done) done(nullptr, self->clock_.now(), 0);
            return;
        }
        self->pipeline_->commitPreparedCapture(token, std::move(done), std::move(held), self->clock_);
    });
}

void PopProcessingWorker::discardMissedCall(const Uuid& token, std::function<void(bool)> done) {
    queue_->async([self = shared_from_this(), token, done = std::move(done)] {
        const bool removed = self->pipeline_ && self->pipeline_->preparedCaptures.erase(token) > 0;
        if (done) done(removed);
    });
}

void PopProcessingWorker::pairCapture(PopEventSource source, double triggerUptime, PairedRoviroInfo roviro) {
    queue_->async([self = shared_from_this(), source, triggerUptime, roviro = std::move(roviro)] {
        if (self->pipeline_) self->pipeline_->pairCapture(source, triggerUptime, roviro);
    });
}

void PopProcessingWorker::fileSequence(SequenceFiling filing) {
    queue_->async([self = shared_from_this(), filing = std::move(filing)]() mutable {
        if (!self->pipeline_) return;
        self->pipeline_->sequenceFilings.push_back(std::move(filing));
        self->pipeline_->fileReadySequences();
    });
}

void PopProcessingWorker::releaseSequenceCaptures(std::string sound, std::vector<double> triggerUptimes) {
    queue_->async([self = shared_from_this(), sound = std::move(sound), triggerUptimes = std::move(triggerUptimes)] {
        if (self->pipeline_) self->pipeline_->releaseSequenceCaptures(sound, triggerUptimes);
    });
}

void PopProcessingWorker::endHeld(std::string sound) {
    queue_->async([self = shared_from_this(), sound = std::move(sound)] {
        if (self->pipeline_) self->pipeline_->endHeld(sound);
    });
}

void PopProcessingWorker::endHeld(const Uuid& id, double releasedAt) {
    queue_->async([self = shared_from_this(), id, releasedAt] {
        if (!self->pipeline_) return;
        // How much audio after the release has already been processed; a release time that is
        // not a number stays one, and the pipeline then leaves the hold alone.
        const double newest = self->lastProcessedAudioTime_.value_or(releasedAt);
        self->pipeline_->endHeld(id, std::max(newest - releasedAt, 0.0));
    });
}

void PopProcessingWorker::history(double from, double to,
                                  std::function<void(std::optional<std::vector<float>>)> done) {
    queue_->async([self = shared_from_this(), from, to, done = std::move(done)] {
        if (!done) return;
        done(self->pipeline_ ? self->pipeline_->history(from, to) : std::nullopt);
    });
}

}  // namespace burlix
