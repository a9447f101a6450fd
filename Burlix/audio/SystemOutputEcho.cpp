#include "Burlix/audio/SystemOutputEcho.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "Burlix/audio/OutputReferenceProcessor.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

std::shared_ptr<const RoviroModel> loadBuiltIn(RoviroModelChoice choice) {
    auto loaded = loadBundled(choice);
    if (!loaded) return nullptr;
    return *loaded;
}

std::string queueLabel(std::string_view suffix) { return std::string(Bundle::identifier) + std::string(suffix); }

}  // namespace

SystemOutputEcho& SystemOutputEcho::shared() {
    static SystemOutputEcho* guard = new SystemOutputEcho(OutputEchoMatcher{}, false, false, 0);
    return *guard;
}

std::unique_ptr<NativeRoviroRecognizer> SystemOutputEcho::makeRecognizer(std::shared_ptr<const RoviroModel> model,
                                                                         RoviroModelChoice choice) {
    const std::set<std::string> labels(model->labels().begin(), model->labels().end());
    auto recognizer = std::make_unique<NativeRoviroRecognizer>(std::move(model),
                                                               RoviroRecognizerSettings::defaults(choice), choice);
    recognizer->setSpeakerHeard([](const std::string&, double) { return false; });
    recognizer->setRawFrameLabels(labels);
    recognizer->setRawFramePowerFloor(1.0f);
    return recognizer;
}

SystemOutputEcho::SystemOutputEcho(OutputEchoMatcher matcher, bool running, bool available, double latency)
    : SystemOutputEcho(std::move(matcher), running, available, latency, Environment{}) {}

SystemOutputEcho::SystemOutputEcho(OutputEchoMatcher matcher, bool running, bool available, double latency,
                                   Environment environment)
    : clock_(environment.clock ? *environment.clock : Clock::system()),
      defaults_(environment.defaults ? *environment.defaults : UserDefaults::standard()),
      loadModel_(environment.loadModel ? std::move(environment.loadModel) : loadBuiltIn),
      wait_(std::move(environment.wait)),
      log_(std::string(Bundle::identifier), "OutputEcho"),
      matcher_(std::move(matcher)),
      running_(running),
      transport_(available),
      ready_(available),
      latency_(latency),
      delivery_(environment.deliveryTarget ? SerialQueue(queueLabel(".echo-decisions"), environment.deliveryTarget)
                                           : SerialQueue(queueLabel(".echo-decisions"))),
      audio_(environment.audioTarget ? SerialQueue(queueLabel(".output-reference"), environment.audioTarget)
                                     : SerialQueue(queueLabel(".output-reference"))) {}

SystemOutputEcho::~SystemOutputEcho() = default;

bool SystemOutputEcho::isActiveLocked(double at) const {
    if (!transport_ || !ready_) return false;
    return running_ || (stoppedAt_ && at <= *stoppedAt_ + afterStopSeconds);
}

bool SystemOutputEcho::isActive(double at) const {
    std::lock_guard guard(mutex_);
    return isActiveLocked(at);
}

void SystemOutputEcho::resetLocked() {
    ++version_;
    matcher_.settings = OutputEchoMatcher::Settings{};
    matcher_.evidence.clear();
    matcher_.through = -std::numeric_limits<double>::infinity();
    decisions_.clear();
    deadlines_.clear();
    stoppedAt_.reset();
}

void SystemOutputEcho::updatePlayback(bool running, bool available, double latency, double at) {
    // Read before the lock: the store takes its own lock and may read its file.
    const auto settings = OutputEchoMatcher::Settings::read(defaults_);
    std::lock_guard guard(mutex_);
    if (!running) latency = latency_;
    const bool starts = running && !running_;
    if (starts || available != transport_ || !(latency == latency_)) resetLocked();
    if (running_ && !running) stoppedAt_ = at;
    running_ = running;
    transport_ = available;
    latency_ = latency;
    matcher_.settings = settings;
    changed_.notify_all();
}

void SystemOutputEcho::configure(RoviroModelChoice modelChoice, bool forceReload) {
    {
        std::lock_guard guard(mutex_);
        ready_ = false;
        ++version_;
        changed_.notify_all();
    }
    audio_.async([this, modelChoice, forceReload] {
        if (!choice_ || *choice_ != modelChoice || forceReload || !model_) model_ = loadModel_(modelChoice);
        choice_ = modelChoice;
        processor_.reset();
        {
            std::lock_guard guard(mutex_);
            ready_ = model_ != nullptr;
            changed_.notify_all();
        }
        if (playbackSettingsChanged) playbackSettingsChanged();
    });
}

void SystemOutputEcho::consume(std::vector<float> samples, double rate, double end, double dbfs) {
    // A rate or time that cannot be true would only corrupt the stream's clock.
    if (!(rate > 0) || !std::isfinite(rate) || !std::isfinite(end)) return;
    const auto count = std::int64_t(samples.size());
    std::int64_t bufferVersion;
    {
        std::lock_guard guard(mutex_);
        if (!running_ || !transport_ || !ready_ || queued_ >= std::int64_t(rate * backlogSeconds)) return;
        queued_ += count;
        bufferVersion = version_;
    }
    audio_.async([this, samples = std::move(samples), rate, end, dbfs, bufferVersion, count]() mutable {
        process(std::move(samples), rate, end, dbfs, bufferVersion);
        std::lock_guard guard(mutex_);
        queued_ = std::max<std::int64_t>(0, queued_ - count);
    });
}

double SystemOutputEcho::silenceFloor() const {
    const auto floor = defaults_.number("quickLookSilenceFloorDBFS");
    return floor ? *floor : defaultSilenceFloorDBFS;
}

// On the audio queue.
void SystemOutputEcho::process(std::vector<float> samples, double rate, double end, double dbfs,
                               std::int64_t bufferVersion) {
    {
        std::lock_guard guard(mutex_);
        if (version_ != bufferVersion) return;
    }
    if (!model_) return;
    const double count = double(samples.size());
    const bool continues = std::abs((end - count / rate) - previousEnd_) <= 2 / rate;
    if (!processor_ || audioVersion_ != bufferVersion || rate != rate_ || !continues) {
        processor_ = std::make_unique<OutputReferenceProcessor>(model_, choice_.value_or(RoviroModelChoice::standard),
                                                                rate);
        {
            std::lock_guard guard(mutex_);
            matcher_.evidence.clear();
            matcher_.through = -std::numeric_limits<double>::infinity();
        }
        rate_ = rate;
        audioVersion_ = bufferVersion;
    }
    previousEnd_ = end;
    const double floor = silenceFloor();
    const auto frames = processor_->process(samples, end, dbfs, floor);
    std::lock_guard guard(mutex_);
    if (version_ != bufferVersion) return;
    matcher_.record(frames, end, processor_->isQuiet());
    (processor_->isQuiet() ? quietSeconds_ : activeSeconds_) += count / rate;
    changed_.notify_all();
}

void SystemOutputEcho::waitLocked(std::unique_lock<std::mutex>& lock, double deadline) {
    if (wait_) return wait_(lock, deadline);
    const double left = deadline - clock_.uptime();
    if (left <= 0) return;
    changed_.wait_for(lock, std::chrono::duration<double>(left));
}

bool SystemOutputEcho::ignore(const std::string& label, double at) {
    // A time that is not finite names no moment of output, and could never be pruned.
    if (!std::isfinite(at)) return false;
    std::unique_lock lock(mutex_);
    const Key key{label, at};
    if (const auto found = decisions_.find(key); found != decisions_.end()) return found->second;
    if (!isActiveLocked(at)) return false;
    const double now = clock_.uptime();
    const auto shared = deadlines_.find(key);
    const double deadline = shared != deadlines_.end() ? shared->second : matcher_.settings.maximumHold + now;
    deadlines_[key] = deadline;
    std::optional<bool> decision;
    while (running_) {
        if (!transport_ || !ready_) {
            decision = false;
            break;
        }
        if (at <= matcher_.through) break;
        if (matcher_.match(label, at, latency_)) break;
        if (clock_.uptime() >= deadline) break;
        waitLocked(lock, deadline);
        if (const auto found = decisions_.find(key); found != decisions_.end()) return found->second;
    }
    if (!decision) decision = isActiveLocked(at) && matcher_.match(label, at, latency_).has_value();
    decisions_[key] = *decision;
    deadlines_.erase(key);
    if (holds_.size() >= maximumHolds) holds_.erase(holds_.begin());
    holds_.push_back(clock_.uptime() - now);
    std::erase_if(decisions_, [cutoff = at - decisionSeconds](const auto& entry) { return entry.first.at < cutoff; });
    if (*decision) {
        const auto entry = matcher_.match(label, at, latency_);
        ++suppressed_;
        const float confidence = entry ? entry->confidence : 0.0f;
        const double offsetMs = entry ? (at - entry->at) * 1000 : 0.0;
        log_.notice(fmt::sprintf("Ignored speaker echo label=%s confidence=%f offsetMs=%f", label, confidence,
                                 offsetMs));
        return true;
    }
    ++passed_;
    return false;
}

void SystemOutputEcho::check(const std::string& label, double at, std::function<void(bool)> completion) {
    delivery_.async([this, label, at, completion = std::move(completion)] {
        const bool echo = ignore(label, at);
        if (completion) completion(echo);
    });
}

bool SystemOutputEcho::heard(const std::string& label, double at) const {
    if (!std::isfinite(at)) return false;
    std::lock_guard guard(mutex_);
    if (const auto found = decisions_.find(Key{label, at}); found != decisions_.end() && found->second) return true;
    return isActiveLocked(at) && matcher_.match(label, at, latency_).has_value();
}

double SystemOutputEcho::percentileMs(std::vector<double> holds, double q) {
    if (holds.empty()) return 0;
    std::sort(holds.begin(), holds.end());
    const auto index = std::size_t(std::floor(q * double(holds.size() - 1)));
    return holds[std::min(index, holds.size() - 1)] * 1000;
}

bool SystemOutputEcho::referenceUsable() const {
    std::lock_guard lock(mutex_);
    return transport_ && ready_;
}

json::Value SystemOutputEcho::statusJSON() const {
    std::lock_guard guard(mutex_);
    json::Value status = json::Value::object();
    status["tapState"] = !transport_ ? "unavailable" : ready_ ? "healthy" : "model-unavailable";
    status["outputRunning"] = running_;
    status["recognizerActiveSeconds"] = activeSeconds_;
    status["quietSkippedSeconds"] = quietSeconds_;
    status["suppressed"] = suppressed_;
    status["passed"] = passed_;
    status["holdP50Ms"] = percentileMs(holds_, 0.5);
    status["holdP95Ms"] = percentileMs(holds_, 0.95);
    status["holdMaxMs"] = holds_.empty() ? 0.0 : *std::max_element(holds_.begin(), holds_.end()) * 1000;
    return status;
}

OutputEchoMatcher SystemOutputEcho::matcher() const {
    std::lock_guard guard(mutex_);
    return matcher_;
}

std::int64_t SystemOutputEcho::queued() const {
    std::lock_guard guard(mutex_);
    return queued_;
}

std::size_t SystemOutputEcho::decisionCount() const {
    std::lock_guard guard(mutex_);
    return decisions_.size();
}

}  // namespace burlix
