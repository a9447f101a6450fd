#pragma once
// RollingAudio: the newest samples of a stream in a ring of fixed capacity. Appending a block
// costs the block's own size in copies however full the ring is; reading a span that crosses the
// ring's end copies its two parts. Samples are numbered from the oldest held (0) to the newest
// (size() − 1). The storage is taken on the first append, once, and never resized.
//
// Threads: none of its own; the owner's queue calls every member. Not copyable.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace burlix {

class RollingAudio {
public:
    explicit RollingAudio(std::size_t capacity);
    RollingAudio(const RollingAudio&) = delete;
    RollingAudio& operator=(const RollingAudio&) = delete;

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Sample `index` counted from the oldest held; `index` < size().
    float operator[](std::size_t index) const { return storage_[(start_ + index) % capacity_]; }
    float back() const { return (*this)[size_ - 1]; }

    // Appends `samples`, dropping the oldest held where the ring is full. A block larger than the
    // ring keeps only its newest `capacity()` samples; returns false then (true otherwise).
    bool append(std::span<const float> samples);

    // Holds exactly `samples` (their newest `capacity()`), or `count` copies of `value`.
    void assign(std::span<const float> samples);
    void assign(std::size_t count, float value);
    void clear();

    // Copies the samples [from, from + out.size()) into `out`; the range must lie within size().
    void copy(std::size_t from, std::span<float> out) const;
    // The samples [from, to) as a new array; `from` ≤ `to` ≤ size().
    std::vector<float> slice(std::size_t from, std::size_t to) const;

private:
    void reserve();

    std::size_t capacity_;
    std::unique_ptr<float[]> storage_;  // `capacity_` samples once anything was appended
    std::size_t start_ = 0;             // position of the oldest sample held
    std::size_t size_ = 0;
};

}  // namespace burlix
