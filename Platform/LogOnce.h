#pragma once
// Lines about a thing that many readers meet, or one reader meets again and again (a damaged
// file met by every scan), written once per process instead of each time.
#include <initializer_list>
#include <string_view>

#include "Platform/Log.h"

namespace burlix {

// `Log::line(event, fields)` the first time this process asks with this `event` and `subject`
// (usually the path of the file the line is about), nothing afterwards. Returns whether the line
// was written. The memory of subjects is bounded: past 10,000 of them it starts afresh, so a
// subject may then be reported once more. Any thread.
bool logLineOnce(std::string_view event, std::string_view subject, std::initializer_list<Log::Field> fields);

}  // namespace burlix
