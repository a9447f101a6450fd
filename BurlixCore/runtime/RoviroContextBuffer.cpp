#include "BurlixCore/runtime/RoviroContextBuffer.h"

#include <algorithm>
#include <span>
#include <utility>

namespace burlix {

RoviroContextBuffer::RoviroContextBuffer(RoviroModelContext context) : context_(context) {
    if (context_.windows() >= 1) {
        windows_.reserve(static_cast<std::size_t>(context_.windows()) + 1);
    }
}

std::optional<RoviroContextBuffer::Window> RoviroContextBuffer::push(Window window) {
    windows_.push_back(std::move(window));
    const auto capacity = static_cast<std::size_t>(std::max(context_.windows(), 0));
    while (windows_.size() > capacity) {
        windows_.erase(windows_.begin());
    }
    if (capacity > 0 && context_.back >= 0 && context_.ahead >= 0 && windows_.size() == capacity) {
        return windows_[static_cast<std::size_t>(context_.back)];
    }
    return std::nullopt;
}

std::vector<float> RoviroContextBuffer::input() const {
    std::vector<std::span<const double>> logMels;
    logMels.reserve(windows_.size());
    for (const auto& window : windows_) {
        logMels.emplace_back(window.logMels);
    }
    return context_.input(std::span<const std::span<const double>>(logMels));
}

void RoviroContextBuffer::reset() {
    windows_.clear();
}

}  // namespace burlix
