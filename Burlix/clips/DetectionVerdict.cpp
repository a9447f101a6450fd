#include "Burlix/clips/DetectionVerdict.h"

#include <algorithm>

namespace burlix {

namespace {
constexpr std::array<DetectionVerdict, 5> verdictCases{DetectionVerdict::truePositive, DetectionVerdict::falsePositive,
                                                      DetectionVerdict::missedDouble, DetectionVerdict::unsure,
                                                      DetectionVerdict::falseDouble};

// The colour written with a main tag; a name missing here would be written with colour 0.
int mainTagColor(std::string_view name) {
    if (name == "Green") return 2;
    if (name == "Red") return 6;
    if (name == "Yellow") return 5;
    return 0;
}

bool contains(std::span<const std::string> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

std::string_view rawValue(DetectionVerdict verdict) {
    switch (verdict) {
        case DetectionVerdict::truePositive: return "true_positive";
        case DetectionVerdict::falsePositive: return "false_positive";
        case DetectionVerdict::missedDouble: return "missed_double";
        case DetectionVerdict::unsure: return "unsure";
        case DetectionVerdict::falseDouble: return "false_double";
    }
    return "";
}

template <>
std::span<const DetectionVerdict> allCases<DetectionVerdict>() {
    return verdictCases;
}

template <>
std::optional<DetectionVerdict> fromRawValue<DetectionVerdict>(std::string_view text) {
    return findRawValue<DetectionVerdict>(text);
}

namespace FalsePositiveLog {

const std::map<DetectionVerdict, std::string>& tagNames() {
    static const std::map<DetectionVerdict, std::string> names{
        {DetectionVerdict::truePositive, "Green"}, {DetectionVerdict::falsePositive, "Red"},
        {DetectionVerdict::missedDouble, "Green"}, {DetectionVerdict::unsure, "Yellow"},
        {DetectionVerdict::falseDouble, "Green"}};
    return names;
}

const std::set<std::string, std::less<>>& verdictTagNames() {
    static const std::set<std::string, std::less<>> names{"Green", "Red", "Yellow", "Missed Double", "Blue",
                                                          "False Double"};
    return names;
}

const std::set<std::string, std::less<>>& personalTags() {
    static const std::set<std::string, std::less<>> names{"Followup"};
    return names;
}

std::optional<DetectionVerdict> verdict(std::span<const std::string> names) {
    if (contains(names, "Red")) return DetectionVerdict::falsePositive;
    if (contains(names, "Missed Double") || contains(names, "Blue")) return DetectionVerdict::missedDouble;
    if (contains(names, "Green")) {
        return contains(names, "False Double") ? DetectionVerdict::falseDouble : DetectionVerdict::truePositive;
    }
    if (contains(names, "Yellow")) return DetectionVerdict::unsure;
    return std::nullopt;
}

std::optional<DetectionVerdict> verdict(std::span<const FinderTag> tags) {
    std::vector<std::string> names;
    names.reserve(tags.size());
    for (const auto& tag : tags) names.push_back(tag.name);
    return verdict(std::span<const std::string>(names));
}

void applyVerdict(std::optional<DetectionVerdict> verdict, std::vector<FinderTag>& tags) {
    const auto& verdictNames = verdictTagNames();
    std::erase_if(tags, [&](const FinderTag& tag) { return verdictNames.contains(tag.name); });
    if (!verdict) return;
    const std::string& main = tagNames().at(*verdict);
    tags.push_back(FinderTag{main, mainTagColor(main)});
    if (*verdict == DetectionVerdict::falseDouble) tags.push_back(FinderTag{"False Double", 0});
    if (*verdict == DetectionVerdict::missedDouble) tags.push_back(FinderTag{"Blue", 4});
}

}  // namespace FalsePositiveLog

}  // namespace burlix
