#include "Burlix/audio/RecorderActivity.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Http.h"
#include "Platform/Json.h"

namespace burlix {

void RecorderActivity::State::update(bool isActive, double at) {
    if (!std::isfinite(at) || active == isActive) return;
    ++generation;
    active = isActive;
    changedAt = at;
    if (isActive) {
        began = at;
    } else if (began) {
        intervals.emplace_back(*began, std::max(at, *began));
        began.reset();
    }
}

bool RecorderActivity::State::isActive(double at) const {
    if (began && at >= *began) return true;
    for (auto interval = intervals.rbegin(); interval != intervals.rend(); ++interval) {
        if (interval->first <= at && at <= interval->second) return true;
    }
    return false;
}

RecorderActivity::RecorderActivity() = default;

RecorderActivity::~RecorderActivity() {
    // The timer first, so no new request starts; then the transfers; then their queue.
    timer_.reset();
    session_.reset();
    queue_.reset();
}

void RecorderActivity::start(std::string baseAddress, std::shared_ptr<Executor> target) {
    std::lock_guard guard(startLock_);
    if (timer_) return;
    url_ = Http::appendingPathComponent(Http::appendingPathComponent(baseAddress, "api"), "recording");
    const std::string label = std::string(Bundle::identifier) + ".recorder-activity";
    queue_ = target ? std::make_unique<SerialQueue>(label, std::move(target)) : std::make_unique<SerialQueue>(label);
    session_ = std::make_unique<Http::Session>();
    timer_ = std::make_unique<Timer>(*queue_, 0, pollSeconds, [this] { poll(); });
}

void RecorderActivity::poll() {
    CPULedger::shared().measure(CPULedger::contextFeeds, [this] {
        Http::Request request;
        request.url = url_;
        request.timeoutSeconds = timeoutSeconds;
        request.maximumBodyBytes = 64 * 1024;
        session_->get(std::move(request), queue_->executor(), [this](Http::Result result) {
            CPULedger::shared().measure(CPULedger::contextFeeds, [&] {
                const bool recording = result && isRecording(result->body);
                std::lock_guard guard(lock);
                state.update(recording, queue_->executor()->clock().uptime());
            });
        });
    });
}

bool RecorderActivity::isRecording(std::string_view body) {
    auto value = json::parse(body);
    if (!value || !value->is_object()) return false;
    const auto isTrue = [&](const char* key) {
        auto found = value->find(key);
        return found != value->end() && found->is_boolean() && found->get<bool>();
    };
    return isTrue("active") && !isTrue("paused") && !isTrue("muted");
}

RecorderActivity& RecorderActivity::shared() {
    static RecorderActivity* activity = new RecorderActivity;
    return *activity;
}

}  // namespace burlix
