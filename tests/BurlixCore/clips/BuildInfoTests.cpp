#include "BurlixCore/clips/BuildInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace burlix {
namespace build_info_tests {
namespace {

BuildInfo::Values readFrom(const std::map<std::string, std::string>& info) {
    return BuildInfo::read([&](std::string_view key) -> std::optional<std::string> {
        auto found = info.find(std::string(key));
        if (found == info.end()) return std::nullopt;
        return found->second;
    });
}

TEST(BuildInfo, VersionJoinsTheShortVersionAndTheBuildNumber) {
    struct Case {
        std::map<std::string, std::string> info;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "87"}}, "1.4 (87)"},
        {{{"CFBundleShortVersionString", "1.4"}}, "1.4"},
        {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", ""}}, "1.4"},
        {{{"CFBundleVersion", "87"}}, std::nullopt},
        {{{"CFBundleShortVersionString", ""}, {"CFBundleVersion", "87"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readFrom(c.info).version, c.version) << c.version.value_or("(none)");
    }
}

TEST(BuildInfo, BaseDistanceIsASignedDecimalIntegerAndDirtyIsExactlyTrue) {
    struct Distance {
        std::string text;
        std::optional<std::int64_t> value;
    };
    for (const Distance& c : std::vector<Distance>{{"+12", 12},
                                                    {"-3", -3},
                                                    {"0", 0},
                                                    {"9223372036854775807", INT64_MAX},
                                                    {"12a", std::nullopt},
                                                    {"+", std::nullopt},
                                                    {"-", std::nullopt},
                                                    {"+-3", std::nullopt},
                                                    {" 12", std::nullopt},
                                                    {"9223372036854775808", std::nullopt},
                                                    {"", std::nullopt}}) {
        EXPECT_EQ(readFrom({{"BurlixBaseDistance", c.text}}).baseDistance, c.value) << "'" << c.text << "'";
    }
    struct Dirty {
        std::optional<std::string> text;
        std::optional<bool> value;
    };
    for (const Dirty& c : std::vector<Dirty>{{"true", true}, {"TRUE", false}, {"yes", false}, {"false", false},
                                             {std::nullopt, std::nullopt}}) {
        std::map<std::string, std::string> info;
        if (c.text) info["BurlixDirty"] = *c.text;
        EXPECT_EQ(readFrom(info).dirty, c.value) << c.text.value_or("(absent)");
    }
}

TEST(BuildInfo, TextFactsArePassedThroughAndEmptyTextsAreAbsent) {
    const BuildInfo::Values values = readFrom({{"BurlixGitCommit", "abc123"},
                                               {"BurlixChangeID", "kqzzrvwx"},
                                               {"BurlixBaseCommit", ""},
                                               {"BurlixBuiltAt", "2026-03-01T10:00:00Z"}});
    EXPECT_EQ(values.gitCommit, "abc123");
    EXPECT_EQ(values.changeID, "kqzzrvwx");
    EXPECT_EQ(values.baseCommit, std::nullopt);
    EXPECT_EQ(values.builtAt, "2026-03-01T10:00:00Z");
    EXPECT_EQ(readFrom({}), BuildInfo::Values{});
}

}  // namespace
}  // namespace build_info_tests
}  // namespace burlix
