#pragma once
// A clips root with real clip files and Finder tags, and the folders of the shadow day logs,
// all inside the test run's home, for the shadow day log tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/models/ShadowDayJournal.h"
#include "Burlix/models/ShadowDayRecords.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Clock.h"
#include "Platform/XAttr.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {

class ShadowDayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(clipsRoot);
        requireUserXattrs(clipsRoot);
        JournalClipReference::setFolderOverride(clipsRoot);
        ShadowDay::forgetCachedStates();  // the cache is process-wide; another test's days would push these out
    }
    void TearDown() override {
        JournalClipReference::setFolderOverride(std::nullopt);
        ShadowDay::forgetCachedStates();
    }

    // A clip file under the clips root ("2026-01-05/pop-1.flac"), tagged with `tags`.
    std::filesystem::path clip(const std::string& relative, const std::vector<std::string>& tags = {}) {
        const std::filesystem::path url = clipsRoot / relative;
        std::filesystem::create_directories(url.parent_path());
        writeFile(url, "fLaC");
        JournalClipReference::changed(url);
        tag(url, tags);
        return url;
    }
    static void tag(const std::filesystem::path& url, const std::vector<std::string>& names) {
        std::vector<FinderTags::Tag> tags;
        for (const auto& name : names) tags.push_back({name, 0});
        if (tags.empty()) {
            (void)XAttr::remove(url, FinderTags::attributeName);
            return;
        }
        ASSERT_TRUE(XAttr::set(url, FinderTags::attributeName, *FinderTags::encode(tags)));
    }
    static JournalClipReference reference(const std::filesystem::path& url) {
        auto made = JournalClipReference::make(url);
        EXPECT_TRUE(made.has_value()) << url;
        return made.value_or(JournalClipReference{});
    }
    static ShadowDay::Date date(double referenceSeconds) { return *dateFromReferenceSeconds(referenceSeconds); }

    TempDir temp{"shadow-days"};
    std::filesystem::path clipsRoot = temp / "Roviro Clips";
    std::filesystem::path shadows = temp / "Shadows";
    std::filesystem::path journalState = temp / "Journal State";
};

}  // namespace burlix::test
