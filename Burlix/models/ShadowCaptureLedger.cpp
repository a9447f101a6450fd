#include "Burlix/models/ShadowCaptureLedger.h"

namespace burlix {

void ShadowCaptureLedger::complete(const std::string& sound, double at, std::optional<SavedPop> clip) {
    Key key{sound, at};
    std::vector<Callback> waiters;
    if (auto entry = entries_.find(key); entry != entries_.end()) {
        if (auto* waiting = std::get_if<std::vector<Callback>>(&entry->second)) waiters = std::move(*waiting);
    }
    entries_.insert_or_assign(key, Completed{clip});
    completed_.push_back(key);
    while (completed_.size() > maximumCompleted) {
        entries_.erase(completed_.front());
        completed_.pop_front();
    }
    // After the entry is stored, so that a waiter asking again finds the clip.
    for (Callback& waiter : waiters) waiter(clip);
}

void ShadowCaptureLedger::whenComplete(const std::string& sound, double at, Callback callback) {
    auto entry = entries_.find(Key{sound, at});
    if (entry == entries_.end()) {
        entries_.emplace(Key{sound, at}, std::vector<Callback>{std::move(callback)});
        return;
    }
    if (auto* done = std::get_if<Completed>(&entry->second)) {
        const std::optional<SavedPop> clip = done->clip;
        callback(clip);
        return;
    }
    std::get<std::vector<Callback>>(entry->second).push_back(std::move(callback));
}

}  // namespace burlix
