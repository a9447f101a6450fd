#include "Burlix/clips/RollingAudio.h"

#include <algorithm>
#include <cassert>

namespace burlix {

RollingAudio::RollingAudio(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void RollingAudio::reserve() {
    // Left uninitialised: only the samples written are ever read.
    if (!storage_) storage_ = std::make_unique_for_overwrite<float[]>(capacity_);
}

bool RollingAudio::append(std::span<const float> samples) {
    if (samples.empty()) return true;
    reserve();
    const bool whole = samples.size() <= capacity_;
    if (!whole) samples = samples.last(capacity_);
    // Where the first new sample goes, then as much as fits before the ring's end, then the rest
    // from its start.
    std::size_t at = (start_ + size_) % capacity_;
    const std::size_t first = std::min(samples.size(), capacity_ - at);
    std::copy_n(samples.begin(), first, storage_.get() + at);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), storage_.get());
    const std::size_t total = size_ + samples.size();
    if (total > capacity_) {
        start_ = (start_ + (total - capacity_)) % capacity_;
        size_ = capacity_;
    } else {
        size_ = total;
    }
    return whole;
}

void RollingAudio::assign(std::span<const float> samples) {
    clear();
    append(samples);
}

void RollingAudio::assign(std::size_t count, float value) {
    clear();
    if (count == 0) return;
    reserve();
    size_ = std::min(count, capacity_);
    std::fill_n(storage_.get(), size_, value);
}

void RollingAudio::clear() {
    start_ = 0;
    size_ = 0;
}

void RollingAudio::copy(std::size_t from, std::span<float> out) const {
    assert(from + out.size() <= size_);
    if (out.empty()) return;
    const std::size_t at = (start_ + from) % capacity_;
    const std::size_t first = std::min(out.size(), capacity_ - at);
    std::copy_n(storage_.get() + at, first, out.begin());
    std::copy_n(storage_.get(), out.size() - first, out.begin() + static_cast<std::ptrdiff_t>(first));
}

std::vector<float> RollingAudio::slice(std::size_t from, std::size_t to) const {
    std::vector<float> samples(to - from);
    copy(from, samples);
    return samples;
}

}  // namespace burlix
