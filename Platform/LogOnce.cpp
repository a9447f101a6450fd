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

}  // namespace burlix
