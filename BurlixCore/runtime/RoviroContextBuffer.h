#pragma once
// RoviroContextBuffer keeps the most recent windows of one stream for a model with a context and
// says which window can be judged now. Because the context looks `ahead` windows into the future,
// the judged window lags the newest by `ahead`: callers judge the window that push() returns,
// with that window's frame index and power.
//
// Calling order for each new window: logMels(for:) and power of the window; push(); when push()
// returned a window, give `input()` to the model and judge the returned window; otherwise no
// frame is judged for this window.
//
// A stream whose windows are mostly not judged (quiet audio under every power floor) can push the
// window's samples instead (pushSamples()): its log-mel values are then computed by the extractor
// the first time input(extractor) or windows(extractor) needs them, and kept. The values, and so
// every input, are the same as if each window had been pushed with its log-mel values.
//
// A plain value used by one thread at a time (the owner's queue); no locks.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "BurlixCore/runtime/RoviroModelContext.h"

namespace burlix {

class RoviroFeatureExtractor;

class RoviroContextBuffer {
public:
    struct Window {
        std::int64_t frameIndex = 0;  // index of the window in its stream
        float power = 0.0F;           // the window's power as the recogniser measured it
        std::vector<double> logMels;  // 160 values, or empty for an unusable window

        bool operator==(const Window&) const = default;
    };

    // Where the window to judge lies in its stream, as pushSamples() gives it.
    struct Judged {
        std::int64_t frameIndex = 0;
        float power = 0.0F;

        bool operator==(const Judged&) const = default;
    };

    // An empty buffer with room reserved for back + ahead + 1 windows.
    explicit RoviroContextBuffer(RoviroModelContext context);

    // Appends the window, dropping the oldest beyond context.windows(). Once exactly windows()
    // are held, returns (a copy of) the one at position `back`, oldest counted 0; before that,
    // nothing: the first back + ahead pushes after construction or reset() return nothing.
    std::optional<Window> push(Window window);

    // As push(), for a window given by its samples (480 for a usable window), whose log-mel values
    // wait until an input needs them; returns the index and power of the window to judge. Once the
    // buffer has been full, allocates nothing.
    std::optional<Judged> pushSamples(std::int64_t frameIndex, float power, std::span<const float> samples);

    // context.input(from:) over the buffered windows' log-mel values, oldest first; empty while the
    // buffer is not full or while it holds an unusable window. Needs every window's values: after
    // pushSamples(), use the forms that take the extractor.
    std::vector<float> input() const;

    // input() and windows() after the extractor has computed the values of every held window
    // pushed by its samples that has none yet.
    std::vector<float> input(RoviroFeatureExtractor& extractor);
    const std::vector<Window>& windows(RoviroFeatureExtractor& extractor);

    // Forgets every window (the reserved room stays); the next push acts as the first.
    void reset();

    const RoviroModelContext& context() const { return context_; }
    const std::vector<Window>& windows() const { return windows_; }

private:
    // Makes room for one more window at the back, recycling the oldest one's storage when the
    // buffer is full; returns its position, or nothing when the context holds no window.
    std::optional<std::size_t> append();
    std::optional<Judged> judged() const;

    RoviroModelContext context_;
    std::vector<Window> windows_;  // oldest first, at most context_.windows()
    // Beside each window: its samples while its log-mel values wait to be computed.
    std::vector<std::vector<float>> samples_;
    std::vector<char> waiting_;
};

}  // namespace burlix
