#pragma once
// Lines about a thing that many readers meet, or one reader meets again and again (a damaged
// file met by every scan), written once per process instead of each time.
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Log.h"

namespace burlix {

// `Log::line(event, fields)` the first time this process asks with this `event` and `subject`
// (usually the path of the file the line is about), nothing afterwards. Returns whether the line
// was written. The memory of subjects is bounded: past 10,000 of them it starts afresh, so a
// subject may then be reported once more. Any thread.
bool logLineOnce(std::string_view event, std::string_view subject, std::initializer_list<Log::Field> fields);

// The log of a bounded store that keeps its newest entries and lets the oldest go: nothing it
// drops goes unsaid, and a store that stays full does not write a line per entry. An episode
// begins with the first drop after the store was last below its bound and ends when it is below
// it again. The first drop of an episode writes "[Burlix] <event> count=N bound=B"; the end of an
// episode in which more was dropped afterwards writes "[Burlix] <event> count=TOTAL bound=B
// episode=ended". Any thread; one lock of its own, held while counting, never while writing.
class DropTally {
public:
    explicit DropTally(std::string event) : event_(std::move(event)) {}
    DropTally(const DropTally&) = delete;
    DropTally& operator=(const DropTally&) = delete;

    // `count` entries were dropped to keep the store within `bound`.
    void dropped(std::size_t count, std::size_t bound);
    // The store now holds `held` entries: below `bound`, an episode in progress ends.
    void holds(std::size_t held, std::size_t bound);
    // What was dropped since the episode in progress began (0: none is).
    std::size_t episodeCount() const;

private:
    const std::string event_;
    mutable std::mutex mutex_;
    std::size_t episode_ = 0;  // dropped in the episode in progress; guarded by mutex_
    bool reported_ = false;    // whether more than the first line's count was dropped; mutex_
};

}  // namespace burlix
