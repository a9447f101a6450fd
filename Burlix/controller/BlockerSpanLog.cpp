#include "Burlix/controller/BlockerSpanLog.h"

#include <utility>

namespace burlix {

void BlockerSpanLog::append(Entry entry) {
    if (storage_.size() < capacity) {
        storage_.push_back(std::move(entry));
        return;
    }
    storage_[next_] = std::move(entry);
    next_ = (next_ + 1) % capacity;
}

std::vector<BlockerSpanLog::Entry> BlockerSpanLog::entries() const {
    if (storage_.size() < capacity) return storage_;
    std::vector<Entry> ordered(storage_.begin() + static_cast<std::ptrdiff_t>(next_), storage_.end());
    ordered.insert(ordered.end(), storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(next_));
    return ordered;
}

}  // namespace burlix
