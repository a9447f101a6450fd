#pragma once
// Dates in the user's locale, part of the Text layer (backed by ICU, implemented in Text.cpp). In
// a header of its own so that the widely included Text.h stays as it is for the many files that
// never format a date for people. Any thread; nothing depends on the C library's locale.
#include <chrono>
#include <string>
#include <string_view>

namespace burlix::text {

// The name of the user's locale for dates: LC_ALL, else LC_TIME, else LANG, read as
// `numberLocaleName` reads its variables; "C" or "POSIX" when none is set.
std::string dateLocaleName();
// `date` in the local zone (TZ, re-read on every call) written with the fields of an ICU date
// skeleton ("MdjmsS": month, day, the locale's preferred hour, minutes, seconds, tenths) in the
// order and punctuation the locale prefers. Fractions of a second are cut, not rounded. The C and
// POSIX locales write as en_US_POSIX. An empty text when ICU cannot build the pattern.
std::string formatDate(std::chrono::system_clock::time_point date, std::string_view skeleton, std::string_view localeName);
std::string formatDate(std::chrono::system_clock::time_point date, std::string_view skeleton);
// `date` in the local zone written with a fixed ICU date pattern ("MMM d  h:mm:ssa") in the
// locale's words (month names), with the given AM and PM symbols. An empty text when ICU cannot
// build the format.
std::string formatDatePattern(std::chrono::system_clock::time_point date, std::string_view pattern, std::string_view am,
                              std::string_view pm, std::string_view localeName);

}  // namespace burlix::text
