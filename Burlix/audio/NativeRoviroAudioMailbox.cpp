#include "Burlix/audio/NativeRoviroAudioMailbox.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace burlix {

namespace {
constexpr double mailboxSeconds = 0.075;  // the most audio the mailbox holds
// Far beyond any real rate; keeps the product well inside 64 bits.
constexpr double largestRate = 1e12;
}  // namespace

NativeRoviroAudioMailbox::NativeRoviroAudioMailbox(std::int64_t maxBufferedSamples, bool acceptsInput)
    : maxBufferedSamples_(maxBufferedSamples < 1 ? 1 : maxBufferedSamples), acceptsInput_(acceptsInput) {}

bool NativeRoviroAudioMailbox::enqueue(std::vector<float> samples, double capturedAt) {
    if (samples.empty()) return false;
    std::lock_guard guard(lock_);
    if (!acceptsInput_) return false;
    return enqueueLocked(std::move(samples), capturedAt);
}

bool NativeRoviroAudioMailbox::enqueueCopy(std::span<const float> samples, double capturedAt) {
    if (samples.empty()) return false;
    std::lock_guard guard(lock_);
    if (!acceptsInput_) return false;
    std::vector<float> storage;
    if (!spare_.empty()) {
        storage = std::move(spare_.back());
        spare_.pop_back();
    }
    // Only the newest samples fit; the dropped ones are noted by the common path.
    if (std::int64_t(samples.size()) > maxBufferedSamples_) {
        noteDropLocked(std::int64_t(samples.size()) - maxBufferedSamples_, std::int64_t(samples.size()), capturedAt);
        samples = samples.last(std::size_t(maxBufferedSamples_));
    }
    storage.assign(samples.begin(), samples.end());
    return enqueueLocked(std::move(storage), capturedAt);
}

void NativeRoviroAudioMailbox::recycle(std::vector<Chunk>& chunks) {
    std::lock_guard guard(lock_);
    if (spare_.capacity() < maximumSpare) spare_.reserve(maximumSpare);
    for (Chunk& chunk : chunks) {
        if (spare_.size() >= maximumSpare) break;
        if (chunk.samples.capacity() > 0) spare_.push_back(std::move(chunk.samples));
    }
    chunks.clear();
}

bool NativeRoviroAudioMailbox::enqueueLocked(std::vector<float> samples, double capturedAt) {
    if (std::int64_t(samples.size()) > maxBufferedSamples_) {
        noteDropLocked(std::int64_t(samples.size()) - maxBufferedSamples_, std::int64_t(samples.size()), capturedAt);
        samples.erase(samples.begin(), samples.end() - maxBufferedSamples_);
    }
    pendingSampleCount_ += std::int64_t(samples.size());
    pendingChunks_.push_back(Chunk{std::move(samples), capturedAt, generation_});
    std::size_t removed = 0;
    while (pendingSampleCount_ > maxBufferedSamples_ && pendingChunks_.size() - removed >= 2) {
        const Chunk& oldest = pendingChunks_[removed];
        const auto length = std::int64_t(oldest.samples.size());
        pendingSampleCount_ -= length;
        noteDropLocked(length, length, oldest.capturedAt);
        ++removed;
    }
    if (removed > 0) pendingChunks_.erase(pendingChunks_.begin(), pendingChunks_.begin() + std::ptrdiff_t(removed));
    if (isDrainScheduled_) return false;
    isDrainScheduled_ = true;
    return true;
}

std::optional<NativeRoviroAudioMailbox::Batch> NativeRoviroAudioMailbox::takeBatch() {
    std::lock_guard guard(lock_);
    if (!acceptsInput_ || pendingChunks_.empty()) return std::nullopt;
    Batch batch;
    batch.chunks.reserve(pendingChunks_.size());
    for (auto& chunk : pendingChunks_) batch.chunks.push_back(std::move(chunk));
    pendingChunks_.clear();
    batch.droppedSamples = droppedSampleCount_ > 0;
    batch.droppedSampleCount = droppedSampleCount_;
    batch.droppedFrom = droppedFrom_;
    batch.droppedThrough = droppedThrough_;
    pendingSampleCount_ = 0;
    droppedSampleCount_ = 0;
    droppedFrom_ = droppedThrough_ = 0;
    return batch;
}

bool NativeRoviroAudioMailbox::finishDraining() {
    std::lock_guard guard(lock_);
    if (acceptsInput_ && !pendingChunks_.empty()) return true;
    isDrainScheduled_ = false;
    return false;
}

void NativeRoviroAudioMailbox::resetLocked(bool acceptsInput) {
    ++generation_;
    acceptsInput_ = acceptsInput;
    pendingChunks_.clear();
    pendingSampleCount_ = 0;
    droppedSampleCount_ = 0;
    droppedFrom_ = droppedThrough_ = 0;
}

void NativeRoviroAudioMailbox::noteDropLocked(std::int64_t count, std::int64_t length, double capturedAt) {
    const double rate = inputSampleRate_ > 0 ? inputSampleRate_ : double(maxBufferedSamples_) / mailboxSeconds;
    const double from = capturedAt - double(length) / rate;
    const double through = from + double(count) / rate;
    droppedFrom_ = droppedSampleCount_ == 0 ? from : std::min(droppedFrom_, from);
    droppedThrough_ = droppedSampleCount_ == 0 ? through : std::max(droppedThrough_, through);
    droppedSampleCount_ += count;
}

std::int64_t NativeRoviroAudioMailbox::boundFor(double inputSampleRate) {
    const double samples = inputSampleRate * mailboxSeconds;
    if (!std::isfinite(samples) || inputSampleRate > largestRate || samples < 1) return 1;
    return std::int64_t(std::trunc(samples));
}

void NativeRoviroAudioMailbox::configure(double inputSampleRate) {
    std::lock_guard guard(lock_);
    setMaxBufferedSamplesLocked(boundFor(inputSampleRate));
    inputSampleRate_ = std::isfinite(inputSampleRate) && inputSampleRate > 0 ? inputSampleRate : 0;
    resetLocked(false);
}

bool NativeRoviroAudioMailbox::open() {
    std::lock_guard guard(lock_);
    if (acceptsInput_) return false;
    resetLocked(true);
    return true;
}

bool NativeRoviroAudioMailbox::close() {
    std::lock_guard guard(lock_);
    if (!acceptsInput_) return false;
    resetLocked(false);
    return true;
}

bool NativeRoviroAudioMailbox::isCurrent(std::uint64_t generation) {
    std::lock_guard guard(lock_);
    return acceptsInput_ && generation == generation_;
}

std::int64_t NativeRoviroAudioMailbox::maxBufferedSamples() {
    std::lock_guard guard(lock_);
    return maxBufferedSamples_;
}

std::int64_t NativeRoviroAudioMailbox::pendingSampleCount() {
    std::lock_guard guard(lock_);
    return pendingSampleCount_;
}

bool NativeRoviroAudioMailbox::isDrainScheduled() {
    std::lock_guard guard(lock_);
    return isDrainScheduled_;
}

bool NativeRoviroAudioMailbox::didDropSamples() {
    std::lock_guard guard(lock_);
    return droppedSampleCount_ > 0;
}

}  // namespace burlix
