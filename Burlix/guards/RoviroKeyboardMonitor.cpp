#include "Burlix/guards/RoviroKeyboardMonitor.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/Dispatch.h"
#include "Platform/InputActivity.h"

namespace burlix {

namespace {

constexpr double rearmSeconds = 2;
constexpr int waitMilliseconds = 250;

}  // namespace

// Everything the thread uses; the thread holds it until it has left.
struct RoviroKeyboardMonitor::Core {
    Core(std::function<double()> clock, std::function<void(const Change&)> update, Open open)
        : clock_(std::move(clock)),
          update_(std::move(update)),
          open_(std::move(open)),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Core() {
        if (wake_ >= 0) ::close(wake_);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void run();
    void pass();
    void receive(int keyCode, bool pressed);
    void restoreHolds(bool available);
    void cancel();
    bool isCancelled();

    const std::function<double()> clock_;
    const std::function<void(const Change&)> update_;
    const Open open_;
    const int wake_;  // eventfd written by cancel

    std::mutex lock_;
    bool cancelled_ = false;  // guarded by lock_

    std::unique_ptr<KeyboardActivitySource> source_;  // the thread's
    double rearmAt_ = 0;                              // the thread's
    std::set<std::int64_t> heldKeys_;                 // the thread's
};

RoviroKeyboardMonitor::RoviroKeyboardMonitor(std::function<double()> clock, std::function<void(const Change&)> update,
                                             std::string displayName, Open open)
    : core_(std::make_shared<Core>(
          std::move(clock), std::move(update),
          open ? std::move(open) : Open([displayName] { return KeyboardActivitySource::open(displayName); }))) {}

RoviroKeyboardMonitor::~RoviroKeyboardMonitor() {
    core_->cancel();
    if (!thread_.joinable()) return;
    if (thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
        return;
    }
    // Destroyed inside an update on the thread itself: the thread leaves once the update returns
    // (the core lives on with it), and is joined from elsewhere, never left running unowned.
    releasedThreads().run([thread = std::move(thread_)](std::stop_token) mutable { thread.join(); });
}

BackgroundThreads& RoviroKeyboardMonitor::releasedThreads() {
    static BackgroundThreads* const threads = new BackgroundThreads();
    return *threads;
}

void RoviroKeyboardMonitor::start() {
    if (thread_.joinable()) return;
    // Held until `thread_` holds the thread, which takes the lock before its first pass: an
    // update that destroys this monitor on the thread must find the thread there to hand over,
    // never a monitor still being started.
    std::lock_guard guard(core_->lock_);
    thread_ = std::thread([core = core_] {
        pthread_setname_np(pthread_self(), "Burlix keyboard");
        core->run();
    });
}

void RoviroKeyboardMonitor::cancel() { core_->cancel(); }

void RoviroKeyboardMonitor::Core::cancel() {
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

bool RoviroKeyboardMonitor::Core::isCancelled() {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void RoviroKeyboardMonitor::Core::run() {
    while (!isCancelled()) {
        CPULedger::shared().measure(CPULedger::contextFeeds, [this] { pass(); });
        pollfd descriptors[2] = {{source_ ? source_->descriptor() : -1, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(descriptors, 2, waitMilliseconds);
        if (ready < 0 && errno != EINTR) break;
        if (isCancelled()) break;
        if (source_ && (descriptors[0].revents & POLLIN) != 0) {
            CPULedger::shared().measure(CPULedger::contextFeeds, [this] {
                for (const RawKeyEvent& event : source_->takeEvents()) receive(event.keyCode, event.pressed);
            });
        }
    }
    source_.reset();
}

void RoviroKeyboardMonitor::Core::pass() {
    const double now = clock_();
    if (!source_ && now >= rearmAt_) {
        rearmAt_ = now + rearmSeconds;
        source_ = open_();
        if (source_) {
            restoreHolds(true);
        } else {
            update_([clock = clock_](RoviroContextState& state) { state.tapUnavailable(clock()); });
        }
    }
    if (!source_) return;
    // Events that came while the thread was busy are taken before the held keys are re-read.
    for (const RawKeyEvent& event : source_->takeEvents()) receive(event.keyCode, event.pressed);
    if (heldKeys_.empty()) return;
    const auto down = source_->keysDown();
    if (!down) return;
    for (auto key = heldKeys_.begin(); key != heldKeys_.end();) {
        if (std::find(down->begin(), down->end(), static_cast<int>(*key)) != down->end()) {
            ++key;
            continue;
        }
        const std::int64_t released = *key;
        key = heldKeys_.erase(key);
        update_([clock = clock_, released](RoviroContextState& state) { state.keyReleased(released, clock()); });
    }
}

void RoviroKeyboardMonitor::Core::receive(int keyCode, bool pressed) {
    // X stamps events with the server's own 32-bit millisecond time, which is no uptime: an
    // event is dated when it arrives, a few milliseconds after the key moved.
    const double at = clock_();
    using Kind = RoviroContextState::KeyEvent;
    if (source_->isModifier(keyCode)) {
        if (!pressed) heldKeys_.erase(keyCode);
        update_([at](RoviroContextState& state) { state.keyEvent(0, Kind::modifiers, at); });
        return;
    }
    if (pressed) {
        heldKeys_.insert(keyCode);
    } else {
        heldKeys_.erase(keyCode);
    }
    update_([at, keyCode, pressed](RoviroContextState& state) {
        state.keyEvent(keyCode, pressed ? Kind::down : Kind::up, at);
    });
}

void RoviroKeyboardMonitor::Core::restoreHolds(bool available) {
    heldKeys_.clear();
    // The keys are read before availability is told, so that a key pressed after the news is
    // an event and never mistaken for one held at the start.
    const auto down = available ? source_->keysDown() : std::nullopt;
    update_([clock = clock_, available](RoviroContextState& state) { state.typingAvailability(available, clock()); });
    if (!down) return;
    for (const int key : *down) {
        if (source_->isModifier(key)) continue;
        heldKeys_.insert(key);
        update_([clock = clock_, key](RoviroContextState& state) { state.keyHeldAtRestore(key, clock()); });
    }
}

}  // namespace burlix
