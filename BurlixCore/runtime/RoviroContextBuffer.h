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
// A plain value used by one thread at a time (the owner's queue); no locks.
#include <cstdint>
#include <optional>
#include <vector>

#include "BurlixCore/runtime/RoviroModelContext.h"

namespace burlix {

class RoviroContextBuffer {
public:
    struct Window {
        std::int64_t frameIndex = 0;  // index of the window in its stream
        float power = 0.0F;           // the window's power as the recogniser measured it
        std::vector<double> logMels;  // 160 values, or empty for an unusable window

        bool operator==(const Window&) const = default;
    };

    // An empty buffer with room reserved for back + ahead + 2 windows.
    explicit RoviroContextBuffer(RoviroModelContext context);

    // Appends the window, dropping the oldest beyond context.windows(). Once exactly windows()
    // are held, returns (a copy of) the one at position `back`, oldest counted 0; before that,
    // nothing: the first back + ahead pushes after construction or reset() return nothing.
    std::optional<Window> push(Window window);

    // context.input(from:) over the buffered windows' log-mel values, oldest first; empty while the
    // buffer is not full or while it holds an unusable window.
    std::vector<float> input() const;

    // Forgets every window (the reserved room stays); the next push acts as the first.
    void reset();

    const RoviroModelContext& context() const { return context_; }
    const std::vector<Window>& windows() const { return windows_; }

private:
    RoviroModelContext context_;
    std::vector<Window> windows_;  // oldest first, at most context_.windows()
};

}  // namespace burlix
