#pragma once
// DetectionVerdict: the user's judgement of one detection, and the Finder tags that stand for it.
//
// A clip's verdict is nothing but a set of coloured tags on the clip, so that it can be seen and
// changed in a file manager and survives any copy of the clip. This file fixes the five verdicts,
// their raw values, the tags written for each, the rule that reads a verdict back from a tag list
// and the one function that rewrites a tag list for a new verdict. Everything here is pure and
// may be called from any thread.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class DetectionVerdict {
    truePositive,   // "true_positive": the detection was right
    falsePositive,  // "false_positive": there was no such sound
    missedDouble,   // "missed_double": a real double taken as one call
    unsure,         // "unsure": the user cannot tell
    falseDouble,    // "false_double": a real single call wrongly taken as a double
};

std::string_view rawValue(DetectionVerdict verdict);
template <>
std::span<const DetectionVerdict> allCases<DetectionVerdict>();
// Exactly the five raw values, case-sensitively.
template <>
std::optional<DetectionVerdict> fromRawValue<DetectionVerdict>(std::string_view text);

// In JSON a verdict is its raw value (decodeRawValue / requireRawValue read it back).

// A Finder tag: a name and the Finder label colour (0 none, 1 gray, 2 green, 3 purple, 4 blue,
// 5 yellow, 6 red, 7 orange). Colours read from a file may lie outside that range.
struct FinderTag {
    std::string name;
    std::int64_t color = 0;
    friend bool operator==(const FinderTag&, const FinderTag&) = default;
};

namespace FalsePositiveLog {

// The main tag of each verdict: "Green", "Red", "Green", "Yellow", "Green".
const std::map<DetectionVerdict, std::string>& tagNames();
// The tag names a verdict writes or an older scheme wrote: the main tags plus "Missed Double",
// "Blue" and "False Double". "Missed Double" is read and removed, never written.
const std::set<std::string, std::less<>>& verdictTagNames();
// The user's own marks, which a verdict never adds or removes: {"Followup"}.
const std::set<std::string, std::less<>>& personalTags();

// The verdict a list of tag names shows (colours do not count): "Red" false positive; else
// "Missed Double" or "Blue" missed double; else "Green" false double with "False Double", true
// positive without; else "Yellow" unsure; else none. Names match exactly.
std::optional<DetectionVerdict> verdict(std::span<const std::string> tagNames);
std::optional<DetectionVerdict> verdict(std::span<const FinderTag> tags);

// Rewrites `tags` for `verdict`: removes every verdict tag (all occurrences, any colour) keeping the
// other tags in order, then, unless the verdict is absent, appends its tags: ("Green", 2),
// ("Red", 6), ("Green", 2) ("Blue", 4), ("Yellow", 5), ("Green", 2) ("False Double", 0).
void applyVerdict(std::optional<DetectionVerdict> verdict, std::vector<FinderTag>& tags);

// The notification name a clip verdict change would be announced under.
inline constexpr std::string_view verdictChanged = "BurlixClipVerdictChanged";

}  // namespace FalsePositiveLog

}  // namespace burlix
