#include "Burlix/models/ShadowCompletionQueue.h"

#include "Platform/Dispatch.h"

namespace burlix {

std::shared_ptr<ShadowCompletionQueue> ShadowCompletionQueue::make() {
    return std::shared_ptr<ShadowCompletionQueue>(new ShadowCompletionQueue());
}

void ShadowCompletionQueue::enqueue(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(work));
    }
    // One scheduled drain may find the work already run by another.
    MainActor::async([weak = weak_from_this()] {
        if (const auto queue = weak.lock()) queue->drain();
    });
}

void ShadowCompletionQueue::drain() {
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(pending_);
    }
    for (auto& work : taken) work();
}

}  // namespace burlix
