#include "Burlix/clips/MicSiblingRing.h"

#include <algorithm>
#include <cmath>

namespace burlix {

namespace {

std::size_t capacityFor(double sampleRate, double seconds) {
    const double wanted = seconds * sampleRate;
    // A rate the device cannot have still gives a usable ring of one sample.
    if (!std::isfinite(wanted) || wanted < 1) return 1;
    return static_cast<std::size_t>(wanted);
}

// How far a chunk may arrive after the previous one ended before audio counts as lost.
constexpr double gapToleranceSeconds = 0.25;
// Longer windows than any clip are refused before anything is allocated.
constexpr double maximumWindowSeconds = 600;

}  // namespace

MicSiblingRing::MicSiblingRing(double sampleRate, double seconds)
    : sampleRate_(sampleRate), capacity_(capacityFor(sampleRate, seconds)), buffer_(capacity_, 0.0f) {}

void MicSiblingRing::append(std::span<const float> samples, double endUptime) {
    if (samples.empty()) return;
    const auto count = static_cast<std::int64_t>(samples.size());
    std::lock_guard guard(lock_);
    if (endUptime_ && endUptime - *endUptime_ > double(count) / sampleRate_ + gapToleranceSeconds) {
        validFrom_ = written_;
    }
    // Only the newest `capacity_` samples of an oversized chunk can stay.
    const std::size_t kept = std::min(samples.size(), capacity_);
    const std::span<const float> tail = samples.last(kept);
    std::int64_t number = written_ + count - static_cast<std::int64_t>(kept);
    std::size_t position = static_cast<std::size_t>(number % static_cast<std::int64_t>(capacity_));
    const std::size_t first = std::min(kept, capacity_ - position);
    std::copy_n(tail.begin(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(position));
    std::copy(tail.begin() + static_cast<std::ptrdiff_t>(first), tail.end(), buffer_.begin());
    written_ += count;
    endUptime_ = endUptime;
}

std::optional<MicSiblingRing::Window> MicSiblingRing::checkpointWindow(double start, double end) const {
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) return std::nullopt;
    const double lengthSamples = std::round((end - start) * sampleRate_);
    // A window no ring could hold is not a window.
    if (!std::isfinite(lengthSamples) || lengthSamples > maximumWindowSeconds * sampleRate_) return std::nullopt;
    const auto length = static_cast<std::int64_t>(lengthSamples);
    // Allocated before the lock, so the I/O thread never waits for an allocation.
    Window window;
    window.samples.assign(static_cast<std::size_t>(length), 0.0f);

    std::lock_guard guard(lock_);
    if (!endUptime_) return std::nullopt;
    const double behind = std::round((*endUptime_ - end) * sampleRate_);
    if (!std::isfinite(behind) || std::fabs(behind) > 1e15) return std::nullopt;
    const std::int64_t endIndex = written_ - static_cast<std::int64_t>(behind);
    const std::int64_t startIndex = endIndex - length;
    const std::int64_t oldest = std::max(validFrom_, written_ - static_cast<std::int64_t>(capacity_));
    const std::int64_t from = std::max(startIndex, oldest);
    const std::int64_t to = std::min(written_, endIndex);
    if (from >= to) return std::nullopt;

    const auto capacity = static_cast<std::int64_t>(capacity_);
    for (std::int64_t number = from; number < to; ++number) {
        window.samples[static_cast<std::size_t>(number - startIndex)] = buffer_[static_cast<std::size_t>(number % capacity)];
    }
    window.incomplete = startIndex < oldest || written_ < endIndex;
    return window;
}

std::optional<double> MicSiblingRing::endUptime() const {
    std::lock_guard guard(lock_);
    return endUptime_;
}

}  // namespace burlix
