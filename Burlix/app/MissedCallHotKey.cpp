#include "Burlix/app/MissedCallHotKey.h"

#include <fmt/printf.h>

#include <mutex>
#include <utility>

#include "Platform/HotKeys.h"
#include "Platform/Log.h"

namespace burlix {

struct MissedCallHotKey::State {
    std::function<std::unique_ptr<HotKeys>()> open;
    mutable std::mutex mutex;  // guards everything below
    std::unique_ptr<HotKeys> keys;  // opened at the first registration; says whether it holds
    std::optional<int> registrationError;
    std::function<void()> pressed;
};

MissedCallHotKey& MissedCallHotKey::shared() {
    static MissedCallHotKey* hotKey = new MissedCallHotKey([] { return HotKeys::openDisplay({}); });
    return *hotKey;
}

MissedCallHotKey::MissedCallHotKey(std::function<std::unique_ptr<HotKeys>()> open) : state_(std::make_shared<State>()) {
    state_->open = std::move(open);
}

MissedCallHotKey::~MissedCallHotKey() = default;

void MissedCallHotKey::setEnabled(bool on) {
    std::unique_lock lock(state_->mutex);
    if (!on) {
        if (state_->keys) state_->keys->unregister();
        return;
    }
    if (!state_->keys) state_->keys = state_->open();
    if (state_->keys->isRegistered()) return;
    // The press reads the handler when it runs, so that one installed later is the one called;
    // a press that outlives this instance does nothing.
    const int status = state_->keys->registerSuperKey("e", [weak = std::weak_ptr<State>(state_)] {
        const auto state = weak.lock();
        if (!state) return;
        std::function<void()> pressed;
        {
            std::lock_guard guard(state->mutex);
            pressed = state->pressed;
        }
        if (pressed) pressed();
    });
    state_->registrationError = status == 0 ? std::nullopt : std::optional<int>(status);
    lock.unlock();
    if (status != 0) Log::line(fmt::sprintf(registrationFailedFormat, status));
}

bool MissedCallHotKey::isRegistered() const {
    std::lock_guard guard(state_->mutex);
    return state_->keys && state_->keys->isRegistered();
}

std::optional<int> MissedCallHotKey::registrationError() const {
    std::lock_guard guard(state_->mutex);
    return state_->registrationError;
}

void MissedCallHotKey::setPressHandler(std::function<void()> handler) {
    std::lock_guard guard(state_->mutex);
    state_->pressed = std::move(handler);
}

}  // namespace burlix
