#include "BurlixCore/runtime/RoviroContextBuffer.h"

#include <algorithm>
#include <utility>

#include "BurlixCore/runtime/RoviroFeatureExtractor.h"

namespace burlix {

RoviroContextBuffer::RoviroContextBuffer(RoviroModelContext context) : context_(context) {
    if (context_.windows() >= 1) {
        const auto count = static_cast<std::size_t>(context_.windows());
        windows_.reserve(count);
        samples_.reserve(count);
        waiting_.reserve(count);
    }
}

std::optional<std::size_t> RoviroContextBuffer::append() {
    const auto capacity = static_cast<std::size_t>(std::max(context_.windows(), 0));
    if (capacity == 0) {
        return std::nullopt;
    }
    if (windows_.size() < capacity) {
        windows_.emplace_back();
        samples_.emplace_back();
        waiting_.push_back(0);
    } else {
        // The oldest window's storage becomes the newest's: no allocation once the buffer is full.
        std::rotate(windows_.begin(), windows_.begin() + 1, windows_.end());
        std::rotate(samples_.begin(), samples_.begin() + 1, samples_.end());
        std::rotate(waiting_.begin(), waiting_.begin() + 1, waiting_.end());
    }
    return windows_.size() - 1;
}

std::optional<RoviroContextBuffer::Judged> RoviroContextBuffer::judged() const {
    const auto capacity = static_cast<std::size_t>(std::max(context_.windows(), 0));
    if (capacity > 0 && context_.back >= 0 && context_.ahead >= 0 && windows_.size() == capacity) {
        const auto& window = windows_[static_cast<std::size_t>(context_.back)];
        return Judged{window.frameIndex, window.power};
    }
    return std::nullopt;
}

std::optional<RoviroContextBuffer::Window> RoviroContextBuffer::push(Window window) {
    const auto slot = append();
    if (!slot) {
        return std::nullopt;
    }
    windows_[*slot] = std::move(window);
    samples_[*slot].clear();
    waiting_[*slot] = 0;
    if (!judged()) {
        return std::nullopt;
    }
    return windows_[static_cast<std::size_t>(context_.back)];
}

std::optional<RoviroContextBuffer::Judged> RoviroContextBuffer::pushSamples(std::int64_t frameIndex, float power,
                                                                            std::span<const float> samples) {
    const auto slot = append();
    if (!slot) {
        return std::nullopt;
    }
    auto& window = windows_[*slot];
    window.frameIndex = frameIndex;
    window.power = power;
    window.logMels.clear();
    samples_[*slot].assign(samples.begin(), samples.end());
    waiting_[*slot] = 1;
    return judged();
}

std::vector<float> RoviroContextBuffer::input() const {
    std::vector<std::span<const double>> logMels;
    logMels.reserve(windows_.size());
    for (const auto& window : windows_) {
        logMels.emplace_back(window.logMels);
    }
    return context_.input(std::span<const std::span<const double>>(logMels));
}

const std::vector<RoviroContextBuffer::Window>& RoviroContextBuffer::windows(RoviroFeatureExtractor& extractor) {
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        if (waiting_[i] != 0) {
            extractor.logMels(samples_[i], windows_[i].logMels);
            waiting_[i] = 0;
        }
    }
    return windows_;
}

std::vector<float> RoviroContextBuffer::input(RoviroFeatureExtractor& extractor) {
    windows(extractor);
    return input();
}

void RoviroContextBuffer::reset() {
    windows_.clear();
    samples_.clear();
    waiting_.clear();
}

}  // namespace burlix
