// Speed of the global hot key: on a private Xvfb display, the time from Super+E being pressed
// (faked through XTest by another client and flushed to the server) to the press being posted to
// the main actor by the hot key's event thread (goal: 200 µs or less).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>

#include "Platform/Dispatch.h"
#include "Platform/HotKeys.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace {

using Steady = std::chrono::steady_clock;

// The main executor: notes when work is posted and lets the benchmark wait for it. The work
// itself is dropped: the cost measured ends at the post.
class PostStamp final : public Executor {
public:
    void post(DispatchWork) override {
        std::lock_guard guard(mutex_);
        postedAt_ = Steady::now();
        ++posts_;
        posted_.notify_all();
    }
    DelayedWorkId postAfter(double, DispatchWork work) override {
        post(std::move(work));
        return 0;
    }
    bool cancel(DelayedWorkId) override { return false; }
    bool isCurrent() const override { return false; }
    const Clock& clock() const override { return Clock::system(); }
    void wait(std::latch&) override {}

    // Waits for post number `count` and answers when it came.
    Steady::time_point waitForPost(long count) {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [&] { return posts_ >= count; });
        return postedAt_;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    Steady::time_point postedAt_;
    long posts_ = 0;
};

void BM_SuperEToPostedOnXvfb(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.started()) {
        state.SkipWithError(display.problem().c_str());
        return;
    }
    auto stamp = std::make_shared<PostStamp>();
    MainActor::install(stamp);
    auto keys = HotKeys::openDisplay(display.name());
    if (keys->registerSuperKey("e", [] {}) != 0) {
        state.SkipWithError("Super+E could not be grabbed");
        return;
    }
    Display* typist = XOpenDisplay(display.name().c_str());
    const KeyCode super = XKeysymToKeycode(typist, XK_Super_L);
    const KeyCode e = XKeysymToKeycode(typist, XK_e);
    long presses = 0;
    for (auto _ : state) {
        XTestFakeKeyEvent(typist, super, True, CurrentTime);
        XTestFakeKeyEvent(typist, e, True, CurrentTime);
        const auto pressed = Steady::now();
        XFlush(typist);
        const auto posted = stamp->waitForPost(++presses);
        state.SetIterationTime(std::chrono::duration<double>(posted - pressed).count());
        XTestFakeKeyEvent(typist, e, False, CurrentTime);
        XTestFakeKeyEvent(typist, super, False, CurrentTime);
        XSync(typist, False);
    }
    XCloseDisplay(typist);
    keys.reset();
    MainActor::install(nullptr);
}
BENCHMARK(BM_SuperEToPostedOnXvfb)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
}  // namespace burlix
