// A process killed while a verdict reaches a clip with a sibling-microphone clip: after the next
// launch's replay both clips carry the verdict once, the clip marks the intent once and the
// verdict log holds one line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/review/VerdictLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Files.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace verdict_crash_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;
using Tags = std::vector<FinderTags::Tag>;

constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z
const Uuid detection = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
const Uuid intent = *Uuid::parse("5E1F0000-AAAA-4BBB-8CCC-DDDDEEEEFFFF");

// Everything under one root, so that the helper and the test see the same clips and journal.
struct Places {
    explicit Places(const fs::path& root) : root(root) {
        JournalClipReference::setFolderOverride(root / "Clips");
        FalsePositiveLog::journalClipsOverride = root / "Clips";
        ClipMetadataRecovery::folderOverride = root / "Recovery";
        VerdictLog::setURLOverride(root / "verdicts.jsonl");
    }
    ~Places() {
        JournalClipReference::setFolderOverride(std::nullopt);
        FalsePositiveLog::journalClipsOverride.reset();
        ClipMetadataRecovery::folderOverride.reset();
        VerdictLog::setURLOverride(std::nullopt);
    }
    fs::path clip() const { return root / "Clips" / "2026-03-01" / "2026-03-01 12-00-00 pop.flac"; }
    fs::path sibling() const {
        return root / "Clips" / "2026-03-01" / MicSiblings::folderName /
               ("2026-03-01 12-00-00 pop" + std::string(MicSiblings::nameSeparator) + "Desk.flac");
    }
    std::unique_ptr<PersistenceJournal> journal() const {
        return std::make_unique<PersistenceJournal>(root / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    }
    void registerVerdicts(PersistenceJournal& journal) const {
        journal.registerHandler(PendingVerdictsStore::journalKind, [&journal](const Uuid& id, std::string_view payload) {
            return FalsePositiveLog::applyJournalVerdict(id, payload, &journal);
        });
    }
    fs::path root;
};

std::string payload() {
    PendingVerdictsStore::Operation operation;
    operation.id = intent;
    operation.sound = "pop";
    operation.detectedAt = *dateFromUnixSeconds(kNoon);
    operation.detectedAtSeconds = kNoon;
    operation.model = "standard";
    operation.verdict = DetectionVerdict::falsePositive;
    operation.expectedVerdict = DetectionVerdict::truePositive;
    operation.detectionID = detection;
    operation.requestedAt = *dateFromUnixSeconds(kNoon + 60);
    return operation.toJSON().dump();
}

// The helper: arguments are the root and the step at which it stops and waits to be killed.
const bool registered = HelperProcess::add("verdict-crash", [](const std::vector<std::string>& arguments) {
    const std::string step = arguments.at(1);
    Places places(arguments.at(0));
    test::InstalledClipLocks locks;
    auto journal = places.journal();
    if (step == "intent-durable") {
        // No handler yet: the intent is on disk and nothing more.
        if (!journal->submitDurably(PendingVerdictsStore::journalKind, payload(), intent)) return 3;
        HelperProcess::signalParentAndWait();
    }
    FinderTags::testPoint = [step](std::string_view reached) {
        if (reached == step) HelperProcess::signalParentAndWait();
    };
    places.registerVerdicts(*journal);
    (void)journal->submitDurably(PendingVerdictsStore::journalKind, payload(), intent);
    journal->drain();
    return 4;  // the stop point was never reached
});

class VerdictCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(VerdictCrash, BothClipsCarryTheVerdictOnceAndItIsLoggedOnce) {
    ASSERT_TRUE(registered);
    test::TempDir temp("verdict-crash");
    test::requireUserXattrs(temp.path());
    {
        Places places(temp.path());
        const nlohmann::json clipSidecar = {{"detectedAt", "2026-03-01T12:00:00Z"}, {"source", "roviro"}, {"detectedAtSeconds", kNoon}, {"detectionID", detection.uuidString()}, {"model", "standard"}};
        const nlohmann::json siblingSidecar = {{"siblingOf", {{"detectionID", detection.uuidString()}}}};
        for (const auto& [file, sidecar] : {std::pair{places.clip(), clipSidecar}, std::pair{places.sibling(), siblingSidecar}}) {
            fs::create_directories(CaptureLayout::metadataURL(file).parent_path());
            test::writeFile(file, "audio");
            test::writeFile(CaptureLayout::metadataURL(file), sidecar.dump());
            ASSERT_TRUE(FinderTags::write({{"Followup", 0}, {"Green", 2}}, file));
        }
    }
    {
        HelperProcess helper("verdict-crash", {temp.path().string(), GetParam()});
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
        ASSERT_TRUE(helper.kill());
    }

    Places places(temp.path());
    test::InstalledClipLocks locks;
    auto journal = places.journal();
    FinderTags::registerJournalHandlers(*journal);
    places.registerVerdicts(*journal);
    journal->replay();
    journal->drain();
    EXPECT_EQ(journal->status().count, 0) << "nothing pending";
    EXPECT_EQ(journal->status().rejected, 0);

    for (const fs::path& file : {places.clip(), places.sibling()}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(FinderTags::readChecked(file), (Tags{{"Followup", 0}, {"Red", 6}}));
        const auto sidecar = nlohmann::json::parse(*readFileContents(CaptureLayout::metadataURL(file), 1 << 20));
        std::size_t applied = 0;
        for (const auto& entry : sidecar.value("tagHistory", nlohmann::json::array())) applied += entry.value("source", "") == "burlix";
        EXPECT_EQ(applied, 1u) << "the tags changed once";
    }
    const auto sidecar = nlohmann::json::parse(*readFileContents(CaptureLayout::metadataURL(places.clip()), 1 << 20));
    EXPECT_EQ(sidecar["journalVerdictIntents"], nlohmann::json::array({intent.uuidString()}));
    const auto lines = VerdictLog::recentChecked(10);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front().journalID, intent);
}

INSTANTIATE_TEST_SUITE_P(Steps, VerdictCrash, ::testing::Values("intent-durable", "sibling-appended"), [](const auto& param) {
    std::string name = param.param;
    std::erase(name, '-');
    return name;
});

}  // namespace
}  // namespace verdict_crash_tests
}  // namespace burlix
