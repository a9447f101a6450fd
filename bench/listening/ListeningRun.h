#pragma once
// What the listening drivers share once the program listens (tests/Burlix/app/ListeningProgram.h
// starts the sound server, the display and the program): the request to end early, feeding the
// microphone at its pace, a bed of white noise, where a fed sample lay in time and the presses the
// display reported on the window under the pointer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/CheckoutPaths.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix::livebench {

using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM: feeding ends within a second and the driver stops what it started.
inline std::atomic<bool> stopping{false};

inline constexpr double micRate = test::PrivateSoundServer::defaultRate;

// White noise of `rmsDBFS` RMS.
inline std::vector<float> whiteNoise(std::size_t count, double rmsDBFS, std::mt19937& random) {
    std::normal_distribution<float> noise(0.0f, float(std::pow(10.0, rmsDBFS / 20.0)));
    std::vector<float> samples(count);
    for (float& sample : samples) sample = noise(random);
    return samples;
}

// Feeds `audio` one second at a time (so that a request to stop is heard within a second) and
// returns the uptime at which each second began to be fed.
inline std::vector<Clock::time_point> feed(test::PrivateSoundServer& server, const std::vector<float>& audio) {
    std::vector<Clock::time_point> starts;
    const auto second = std::size_t(micRate);
    for (std::size_t at = 0; at < audio.size() && !stopping; at += second) {
        starts.push_back(Clock::now());
        const auto length = std::min(second, audio.size() - at);
        server.feed(std::span<const float>(audio.data() + at, length));
    }
    return starts;
}

// When the sample at `index` was fed, from the starts `feed` returned; none when its second was
// never fed.
inline std::optional<Clock::time_point> fedAt(const std::vector<Clock::time_point>& starts, std::size_t index) {
    const std::size_t second = index / std::size_t(micRate);
    if (second >= starts.size()) return std::nullopt;
    const double within = double(index % std::size_t(micRate)) / micRate;
    return starts[second] + std::chrono::nanoseconds(std::int64_t(within * 1e9));
}

// The value below which `fraction` of `values` lie, between the two nearest; NaN when empty.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const double position = fraction * double(values.size() - 1);
    const auto below = std::size_t(std::floor(position));
    const auto above = std::min(values.size() - 1, below + 1);
    return values[below] + (values[above] - values[below]) * (position - double(below));
}

// The first sample of `sound` from `from` on at a tenth of its peak: where a pop begins.
inline std::optional<std::size_t> firstAtTenthOfPeak(const std::vector<float>& sound, std::size_t from = 0) {
    float peak = 0;
    for (float sample : sound) peak = std::max(peak, std::abs(sample));
    const auto found = std::find_if(sound.begin() + std::ptrdiff_t(std::min(from, sound.size())), sound.end(),
                                    [&](float s) { return std::abs(s) >= 0.1f * peak; });
    if (peak <= 0 || found == sound.end()) return std::nullopt;
    return std::size_t(found - sound.begin());
}

// Where the pop of the shipped fixture clip `file` (its samples `pop`) begins: the first sample at
// a tenth of the clip's peak, from the start its index gives for the sound on. Searched from the
// clip's first sample instead, the rule stops at a background click of the clip's bed 0.32 s
// before the pop, and every click then seemed 0.32 s late.
inline std::optional<std::size_t> fixtureClipOnset(const std::vector<float>& pop, const std::string& file) {
    std::ifstream index(test::fixturesFolder() / "shipped-model-clips" / "clips.json");
    const auto entries = nlohmann::json::parse(index, nullptr, false);
    if (!entries.is_array()) return std::nullopt;
    for (const auto& entry : entries) {
        if (!entry.is_object() || entry.value("file", "") != file) continue;
        const auto start = entry.find("soundStartSeconds");
        if (start == entry.end() || !start->is_number()) return std::nullopt;
        return firstAtTenthOfPeak(pop, std::size_t(std::max(0.0, start->get<double>()) * micRate));
    }
    return std::nullopt;
}

// The presses of a mouse button on `window`, with the uptime each was seen at, collected on a
// thread from construction until `stop`.
class PressCollector {
public:
    explicit PressCollector(test::XTestWindow& window)
        : thread_([this, &window] {
              while (collecting_) {
                  if (const auto event = window.nextButtonEvent(0.2); event && event->pressed) presses_.push_back(Clock::now());
              }
          }) {}
    ~PressCollector() { stop(); }
    PressCollector(const PressCollector&) = delete;
    PressCollector& operator=(const PressCollector&) = delete;

    // Ends the collection; the presses seen, in order.
    const std::vector<Clock::time_point>& stop() {
        collecting_ = false;
        if (thread_.joinable()) thread_.join();
        return presses_;
    }

private:
    std::atomic<bool> collecting_{true};
    std::vector<Clock::time_point> presses_;
    std::thread thread_;
};

}  // namespace burlix::livebench
