#pragma once
// MainActorObservers: a named notification of this area ("BurlixVerdictLogChanged",
// "BurlixRecoveredReviewOffer"): observers are added and removed on the main actor; `post` may
// be called from any thread and calls, on the main actor, every observer that is still
// registered when the post arrives there.
//
// `mutex_` guards the table; observers run without it.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Dispatch.h"

namespace burlix {

template <typename... Args>
class MainActorObservers {
public:
    using Observer = std::function<void(const Args&...)>;

    // A token for `remove`, never 0.
    std::uint64_t add(Observer observer) {
        std::lock_guard guard(mutex_);
        observers_.emplace(++next_, std::make_shared<Observer>(std::move(observer)));
        return next_;
    }
    void remove(std::uint64_t token) {
        std::lock_guard guard(mutex_);
        observers_.erase(token);
    }
    // Any thread. Nothing is posted while no observer is registered.
    void post(Args... arguments) {
        {
            std::lock_guard guard(mutex_);
            if (observers_.empty()) return;
        }
        MainActor::async([this, arguments...] {
            std::vector<std::uint64_t> tokens;
            {
                std::lock_guard guard(mutex_);
                for (const auto& entry : observers_) tokens.push_back(entry.first);
            }
            for (std::uint64_t token : tokens) {
                std::shared_ptr<Observer> observer;
                {
                    std::lock_guard guard(mutex_);
                    auto found = observers_.find(token);
                    if (found == observers_.end()) continue;
                    observer = found->second;
                }
                (*observer)(arguments...);
            }
        });
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers_;
    std::uint64_t next_ = 0;
};

}  // namespace burlix
