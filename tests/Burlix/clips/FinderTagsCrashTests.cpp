// A process killed at each step of a journaled tag change, and of a durable tag-history record:
// after the next launch's replay the change is there exactly once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipJournal.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Files.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace finder_tags_crash_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;
using Tags = std::vector<FinderTags::Tag>;

// Everything under one root, so that the helper and the test see the same clips and journal.
struct Places {
    explicit Places(const fs::path& root) : root(root) {
        JournalClipReference::setFolderOverride(root / "Clips");
        ClipMetadataRecovery::folderOverride = root / "Recovery";
    }
    ~Places() {
        JournalClipReference::setFolderOverride(std::nullopt);
        ClipMetadataRecovery::folderOverride.reset();
    }
    fs::path clip() const { return root / "Clips" / "2026-12-12" / "pop.flac"; }
    fs::path sidecar() const { return root / "Clips" / "2026-12-12" / ".metadata" / "pop.json"; }
    std::unique_ptr<PersistenceJournal> journal() const {
        return std::make_unique<PersistenceJournal>(root / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    }
    fs::path root;
};

bool isHistoryStep(std::string_view step) { return step.starts_with("history-"); }

// The helper: arguments are the root and the step at which it stops and waits to be killed.
const bool registered = HelperProcess::add("tag-change-crash", [](const std::vector<std::string>& arguments) {
    const std::string step = arguments.at(1);
    Places places(arguments.at(0));
    test::InstalledClipLocks locks;
    auto journal = places.journal();
    auto stop = [step](std::string_view reached) {
        if (reached == step) HelperProcess::signalParentAndWait();
    };
    if (isHistoryStep(step)) {
        ClipJournal::testPoint = [stop](std::string_view reached) { stop("history-" + std::string(reached)); };
        (void)FinderTags::withLock(places.clip(), false, [&]() -> std::expected<void, ClipFileError> {
            (void)ClipJournal::record({"Red"}, places.clip(), "finder", *journal);
            return {};
        });
    } else {
        FinderTags::testPoint = stop;
        (void)FinderTags::update(places.clip(), journal.get(), [](Tags& tags) { tags.back() = {"Red", 6}; });
    }
    return 4;  // the stop point was never reached
});

class TagChangeCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(TagChangeCrash, TheReplaySettlesTheChangeExactlyOnce) {
    ASSERT_TRUE(registered);
    test::TempDir temp("tag-crash");
    test::requireUserXattrs(temp.path());
    const std::string step = GetParam();
    {
        Places places(temp.path());
        fs::create_directories(places.sidecar().parent_path());
        test::writeFile(places.clip(), "audio");
        test::writeFile(places.sidecar(), "{}");
        ASSERT_TRUE(FinderTags::write({{"Project", 0}, {"Yellow", 5}}, places.clip()));
    }
    {
        HelperProcess helper("tag-change-crash", {temp.path().string(), step});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
        ASSERT_TRUE(helper.kill());
    }

    // The next launch: handlers registered, pending intents replayed.
    Places places(temp.path());
    test::InstalledClipLocks locks;
    auto journal = places.journal();
    ClipJournal::registerJournalHandlers(*journal);
    FinderTags::registerJournalHandlers(*journal);
    journal->replay();
    journal->drain();
    EXPECT_EQ(journal->status().count, 0) << "nothing pending";
    EXPECT_EQ(journal->status().rejected, 0);

    const nlohmann::json sidecar = nlohmann::json::parse(*readFileContents(places.sidecar(), 1 << 20));
    const nlohmann::json history = sidecar.value("tagHistory", nlohmann::json::array());
    if (isHistoryStep(step)) {
        ASSERT_EQ(history.size(), 1u) << history.dump();
        EXPECT_EQ(history[0]["tags"], nlohmann::json::array({"Red"}));
        EXPECT_EQ(history[0]["source"], "finder");
        return;
    }
    EXPECT_EQ(FinderTags::readChecked(places.clip()), (Tags{{"Project", 0}, {"Red", 6}})) << "the change, once";
    EXPECT_EQ(*readFileContents(places.clip(), 100), "audio");
    ASSERT_TRUE(sidecar.contains("journalTagIntents"));
    EXPECT_EQ(sidecar["journalTagIntents"].size(), 1u) << "one receipt";
    std::size_t applied = 0;
    for (const auto& entry : history) applied += entry.value("source", "") == "burlix";
    EXPECT_EQ(applied, 1u) << history.dump();

    for (const auto& item : fs::directory_iterator(places.clip().parent_path())) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".journal-tags-")) << item.path();
    }
    // Every displaced file is a listed recovery copy: the folder holds nothing unlisted.
    EXPECT_TRUE(ClipMetadataRecovery::hasRetainedCopy(places.clip()).has_value());
    std::size_t copies = 0;
    for (const auto& item : fs::directory_iterator(places.root / "Recovery")) copies += item.path().extension() == ".flac";
    const auto index = nlohmann::json::parse(*readFileContents(places.root / "Recovery" / ClipMetadataRecovery::indexFileName, 1 << 20));
    EXPECT_EQ(copies, index.size());
}

INSTANTIATE_TEST_SUITE_P(Steps, TagChangeCrash,
                         ::testing::Values("appended", "copied", "marked", "synced", "swapped", "retained", "receipted",
                                           "history-appended", "history-applied"),
                         [](const auto& param) {
                             std::string name = param.param;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace finder_tags_crash_tests
}  // namespace burlix
