#include <gtest/gtest.h>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Platform/PropertyList.h"
#include "Platform/XAttr.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace finder_tags_read_tests {
namespace {

namespace fs = std::filesystem;
using Tag = FinderTags::Tag;

struct FinderTagsRead : ::testing::Test {
    test::TempDir folder{"tags"};
    fs::path clip = folder / "a.flac";
    void SetUp() override {
        test::requireUserXattrs(folder.path());
        test::writeFile(clip, "clip");
    }
    void storeTexts(const std::vector<std::string>& texts) {
        ASSERT_TRUE(XAttr::set(clip, FinderTags::attributeName, *PropertyList::binaryStringArray(texts)));
    }
};

TEST_F(FinderTagsRead, ToleratesWhatTheStrictReaderRefuses) {
    struct Case {
        std::string text;
        Tag expected;
    };
    const Case cases[] = {
        {"Green\n2", {"Green", 2}},  {"Followup", {"Followup", 0}}, {"Green\n12", {"Green", 12}},
        {"Green\n", {"Green", 0}},   {"\n2", {"2", 0}},             {"A\nB\nC", {"A", 0}},
        {"Red\n-3", {"Red", -3}},    {"Red\n+5", {"Red", 5}},       {"Red\n\n6", {"Red", 0}},
        {"", {"", 0}},
    };
    for (const Case& c : cases) {
        storeTexts({c.text});
        EXPECT_EQ(FinderTags::read(clip), std::vector<Tag>{c.expected}) << c.text;
    }
}

TEST_F(FinderTagsRead, AnyFailureReadsAsNoTags) {
    EXPECT_TRUE(FinderTags::read(clip).empty());                    // no attribute
    EXPECT_TRUE(FinderTags::read(folder / "missing.flac").empty()); // no file
    for (const char* value : {"", "garbage"}) {
        ASSERT_TRUE(XAttr::set(clip, FinderTags::attributeName, value));
        EXPECT_TRUE(FinderTags::read(clip).empty()) << value;
        EXPECT_FALSE(FalsePositiveLog::verdictOf(clip).verdict);
    }
}

TEST_F(FinderTagsRead, VerdictOfAClipFollowsItsLink) {
    storeTexts({"Korvath\n1", "Green\n2", "False Double"});
    fs::create_symlink(clip, folder / "link.flac");
    for (const fs::path& path : {clip, folder / "link.flac"}) {
        const auto read = FalsePositiveLog::verdictOf(path);
        EXPECT_EQ(read.verdict, DetectionVerdict::falseDouble) << path;
        EXPECT_EQ(read.tagNames, (std::vector<std::string>{"Korvath", "Green", "False Double"}));
    }
}

}  // namespace
}  // namespace finder_tags_read_tests
}  // namespace burlix
