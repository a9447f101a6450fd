#pragma once
// ShadowCompletionQueue: hands the shadow comparison's clip completions from the capture-saving
// thread to the main actor, in the order they arrived. Besides the drain each arrival schedules,
// the controller's shutdown drains it itself, so that no completion is left behind for a main
// actor turn that may not come.
//
// `enqueue` from any thread; `drain` on the main actor. `lock_` guards `pending_`.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace burlix {

class ShadowCompletionQueue : public std::enable_shared_from_this<ShadowCompletionQueue> {
public:
    static std::shared_ptr<ShadowCompletionQueue> make();

    // Appends `work` and schedules a drain on the main actor.
    void enqueue(std::function<void()> work);
    // Runs everything pending, in arrival order, outside the lock.
    void drain();

    ShadowCompletionQueue(const ShadowCompletionQueue&) = delete;
    ShadowCompletionQueue& operator=(const ShadowCompletionQueue&) = delete;

private:
    ShadowCompletionQueue() = default;

    std::mutex lock_;
    std::vector<std::function<void()>> pending_;
};

}  // namespace burlix
