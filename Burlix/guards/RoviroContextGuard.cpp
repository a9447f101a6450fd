#include "Burlix/guards/RoviroContextGuard.h"

#include "Burlix/guards/RoviroContextMonitor.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

const Log& contextLog() {
    static const Log log(std::string(Bundle::identifier), "RoviroContext");
    return log;
}

}  // namespace

std::shared_ptr<RoviroContextGuard> RoviroContextGuard::make(Clock clock, Environment environment) {
    return std::shared_ptr<RoviroContextGuard>(new RoviroContextGuard(std::move(clock), std::move(environment)));
}

RoviroContextGuard::RoviroContextGuard(Clock clock, Environment environment)
    : clock_(std::move(clock)), environment_(std::move(environment)) {}

RoviroContextGuard::~RoviroContextGuard() {
    std::shared_ptr<RoviroContextMonitor> monitor;
    {
        std::lock_guard guard(lock_);
        monitor = std::move(monitor_);
    }
    if (monitor) monitor->stop();
}

void RoviroContextGuard::start(SpeechHandler onSpeechChange, StatusHandler onStatusChange) {
    std::shared_ptr<RoviroContextMonitor> monitor;
    {
        std::lock_guard guard(lock_);
        if (monitor_) return;
        speechHandler_ = std::move(onSpeechChange);
        statusHandler_ = std::move(onStatusChange);
        lastStatus_.reset();
        RoviroContextMonitor::Options options;
        options.home = environment_.home.empty() ? TestRun::home() : environment_.home;
        options.target = environment_.monitorTarget;
        options.displayName = environment_.displayName;
        options.wallNow = environment_.wallNow;
        monitor_ = RoviroContextMonitor::make(weak_from_this(), clock_, std::move(options), state_.settings,
                                              state_.speechConsumerEnabled);
        monitor = monitor_;
    }
    monitor->start();
    publishStatus();
}

void RoviroContextGuard::stop() {
    std::shared_ptr<RoviroContextMonitor> monitor;
    {
        std::lock_guard guard(lock_);
        monitor = std::move(monitor_);
        monitor_.reset();
        statusHandler_ = nullptr;
        speechHandler_ = nullptr;
        lastStatus_.reset();
    }
    if (monitor) monitor->stop();
}

void RoviroContextGuard::setSettings(const RoviroGuardSettings& settings) {
    std::shared_ptr<RoviroContextMonitor> monitor;
    {
        std::lock_guard guard(lock_);
        if (state_.settings == settings) return;
        state_.setSettings(settings);
        monitor = monitor_;
    }
    if (monitor) monitor->setSettings(settings);
    publishStatus();
}

void RoviroContextGuard::setSpeechConsumerEnabled(bool enabled) {
    std::shared_ptr<RoviroContextMonitor> monitor;
    {
        std::lock_guard guard(lock_);
        state_.speechConsumerEnabled = enabled;
        monitor = monitor_;
    }
    if (monitor) monitor->setSpeechConsumerEnabled(enabled);
    publishStatus();
}

void RoviroContextGuard::update(const RoviroContextMonitor* from,
                                const std::function<void(RoviroContextState&)>& change) {
    {
        std::lock_guard guard(lock_);
        if (from == nullptr || monitor_.get() != from) return;
        change(state_);
    }
    publishStatus();
}

void RoviroContextGuard::publishStatus() {
    std::string text;
    QuennivarSpeechObservation observation;
    SpeechHandler speech;
    {
        std::lock_guard guard(lock_);
        const double now = clock_();
        text = state_.statusText(now);
        observation = state_.speechObservation(now);
        speech = speechHandler_;
    }
    if (speech) speech(observation);
    {
        std::lock_guard guard(lock_);
        if (!statusHandler_ || lastStatus_ == text) return;
        lastStatus_ = text;
    }
    contextLog().notice(text);
    std::weak_ptr<RoviroContextGuard> weak = weak_from_this();
    MainActor::async([weak, text] {
        auto self = weak.lock();
        if (!self) return;
        StatusHandler handler;
        {
            std::lock_guard guard(self->lock_);
            if (self->lastStatus_ != text) return;
            handler = self->statusHandler_;
        }
        if (handler) handler(text);
    });
}

std::optional<PopSuppression> RoviroContextGuard::suppression(PopEventSource source, double detectedAt) const {
    std::lock_guard guard(lock_);
    if (source == PopEventSource::native && !state_.settings.korvath) return std::nullopt;
    return state_.suppression(detectedAt, clock_());
}

bool RoviroContextGuard::shouldGateSpeech(double detectedAt, double tail) const {
    std::lock_guard guard(lock_);
    return state_.shouldGateSpeech(detectedAt, tail, clock_());
}

bool RoviroContextGuard::shouldGateHistoricalSpeech(double detectedAt, double tail) const {
    std::lock_guard guard(lock_);
    return state_.shouldGateHistoricalSpeech(detectedAt, tail);
}

bool RoviroContextGuard::isInMeeting() const {
    std::lock_guard guard(lock_);
    return state_.isInMeeting(clock_());
}

QuennivarSpeechObservation RoviroContextGuard::speechObservation(std::optional<double> now) const {
    std::lock_guard guard(lock_);
    return state_.speechObservation(now.value_or(clock_()));
}

std::optional<double> RoviroContextGuard::secondsSinceSpeech(std::optional<double> now) const {
    std::lock_guard guard(lock_);
    return state_.secondsSinceSpeech(now.value_or(clock_()));
}

RoviroContextState RoviroContextGuard::snapshot() const {
    std::lock_guard guard(lock_);
    return state_;
}

}  // namespace burlix
