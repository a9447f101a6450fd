#include "Platform/LogOnce.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

namespace burlix {

bool logLineOnce(std::string_view event, std::string_view subject, std::initializer_list<Log::Field> fields) {
    static constexpr std::size_t rememberedSubjects = 10'000;
    static std::mutex mutex;
    static auto* reported = new std::unordered_set<std::string>();  // guarded by mutex; never destroyed
    std::string key(event);
    key.push_back('\0');
    key.append(subject);
    {
        std::lock_guard lock(mutex);
        if (reported->size() >= rememberedSubjects) reported->clear();
        if (!reported->insert(std::move(key)).second) return false;
    }
    Log::line(event, fields);
    return true;
}

void DropTally::dropped(std::size_t count, std::size_t bound) {
    if (count == 0) return;
    std::size_t first = 0;
    {
        std::lock_guard lock(mutex_);
        if (episode_ == 0) {
            first = count;
        } else {
            reported_ = true;
        }
        episode_ += count;
    }
    if (first > 0) Log::line(event_, {{"count", first}, {"bound", bound}});
}

void DropTally::holds(std::size_t held, std::size_t bound) {
    std::size_t total = 0;
    {
        std::lock_guard lock(mutex_);
        if (held >= bound || episode_ == 0) return;
        if (reported_) total = episode_;
        episode_ = 0;
        reported_ = false;
    }
    if (total > 0) Log::line(event_, {{"count", total}, {"bound", bound}, {"episode", "ended"}});
}

std::size_t DropTally::episodeCount() const {
    std::lock_guard lock(mutex_);
    return episode_;
}

}  // namespace burlix
