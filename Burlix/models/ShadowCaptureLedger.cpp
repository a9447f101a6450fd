#include "Burlix/models/ShadowCaptureLedger.h"

namespace burlix {

void ShadowCaptureLedger::complete(const std::string& sound, double at, std::optional<SavedPop> clip) {
    const Key key{sound, at};
    Waiting waiting;
    if (auto entry = entries_.find(key); entry != entries_.end()) {
        if (auto* callbacks = std::get_if<Waiting>(&entry->second)) {
            waiting = std::move(*callbacks);
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), key));
            dropsLog_.holds(waiting_.size(), waitingBound_);
        }
    }
    entries_[key] = Completed(clip);
    completed_.push_back(key);
    while (completed_.size() > maximumCompleted) {
        const Key oldest = completed_.front();
        completed_.pop_front();
        // A key completed twice stays listed twice: only its last listing removes it.
        if (std::find(completed_.begin(), completed_.end(), oldest) == completed_.end()) entries_.erase(oldest);
    }
    // Callbacks run last: one of them may ask the ledger again.
    for (Callback& callback : waiting) callback(clip);
}

void ShadowCaptureLedger::whenComplete(const std::string& sound, double at, Callback callback) {
    const Key key{sound, at};
    auto entry = entries_.find(key);
    if (entry == entries_.end()) {
        entries_.emplace(key, Waiting{std::move(callback)});
        waiting_.push_back(key);
        if (waiting_.size() > waitingBound_) {
            entries_.erase(waiting_.front());
            waiting_.pop_front();
            dropsLog_.dropped(1, waitingBound_);
        }
        return;
    }
    if (auto* callbacks = std::get_if<Waiting>(&entry->second)) {
        callbacks->push_back(std::move(callback));
        return;
    }
    const Completed clip = std::get<Completed>(entry->second);
    callback(clip);
}

}  // namespace burlix
