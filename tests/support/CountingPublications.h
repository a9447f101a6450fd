#pragma once
// Publication counters that count each label's publications, for tests that check what a
// published state told its observers.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "Platform/Published.h"

namespace burlix::test {

struct CountingPublications final : PublicationCounters {
    std::map<std::string, std::atomic<std::uint64_t>> counts;
    PublicationCounter counter(std::string_view label) override {
        return PublicationCounter{&counts[std::string(label)],
                                  [](void* target) noexcept { static_cast<std::atomic<std::uint64_t>*>(target)->fetch_add(1); }};
    }
    std::uint64_t count(const std::string& label) { return counts[label].load(); }
};

}  // namespace burlix::test
