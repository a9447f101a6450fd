// The "shadow-disagreement" handler over a real journal, scoreboard store, clips with Finder tags
// and the shadow day folders: waiting for the clip, every step once per intent, the newer
// disagreement winning the sidecar, and payloads that can never apply being set aside.
#include "Burlix/models/ShadowDisagreementJournal.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/models/ShadowDayAttachments.h"
#include "Burlix/models/ScoreboardRecords.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Burlix/review/CatchUpStackPersistence.h"
#include "Burlix/review/RecoveredReviewOffers.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Dispatch.h"
#include "Platform/Text.h"
#include "tests/Burlix/models/ShadowDayFixture.h"

namespace burlix {
namespace shadow_disagreement_journal_tests {
namespace {

namespace fs = std::filesystem;
using Outcome = ShadowPairing::Outcome;
using ShadowDisagreementJournal::Event;

constexpr std::string_view kPair = "standard/expanded";

class ShadowDisagreement : public test::ShadowDayFixture {
protected:
    void SetUp() override {
        ShadowDayFixture::SetUp();
        MainActor::install(mainActor);
        // As the launch installs them: the tag lock of the clip's folder, found through the index.
        ClipFileLock::folderLock = FinderTags::withClipFileLock;
        ClipFileLock::currentLocation = [](const fs::path& clip) -> std::optional<fs::path> {
            return ClipIndex::shared().current(clip);
        };
        ClipMetadataRecovery::folderOverride = temp / "Recovery";
        ShadowDisagreementJournal::clipsOverride = clipsRoot;
        ShadowDisagreementJournal::stateOverride = journalState;
        ShadowDisagreementJournal::daysOverride = shadows;
        journal = std::make_unique<PersistenceJournal>(temp / "Journal", PersistenceJournal::sharedMaximumBytes, false);
        scoreboards = std::make_unique<HistoryPersistence::ScoreboardStore>(*journal, journalState, [] {});
        journal->registerHandler(HistoryPersistence::ScoreboardStore::scoreboardKind,
                                 [this](const Uuid& id, std::string_view data) {
                                     return scoreboards->applyScoreboard(id, data, journalState);
                                 });
        journal->registerHandler(ShadowDisagreementJournal::journalKind, [this](const Uuid& id, std::string_view data) {
            return ShadowDisagreementJournal::apply(id, data, services());
        });
        scoreboards->reloadScoreboards();
        scoreboards->saveScoreboard(ShadowScoreboard{}, kPair);
        journal->drain();
        places = ReviewStackPlaces{journal.get(), temp / "catch-up-stack.json", temp / "recovered-review-offers.json",
                                   journalState, nullptr};
    }
    void TearDown() override {
        journal.reset();
        scoreboards.reset();
        ShadowDisagreementJournal::clipsOverride.reset();
        ShadowDisagreementJournal::stateOverride.reset();
        ShadowDisagreementJournal::daysOverride.reset();
        ClipFileLock::folderLock = {};
        ClipFileLock::currentLocation = {};
        ClipMetadataRecovery::folderOverride.reset();
        MainActor::install(nullptr);
        ShadowDayFixture::TearDown();
    }

    ShadowDisagreementJournal::Services services() {
        return {journal.get(), scoreboards.get(), &places};
    }
    Event event(Outcome outcome, double secondsAfterNoon = 0) const {
        Event made;
        made.pairID = HistoryPersistence::pairID(kPair);
        made.liveModel = "standard";
        made.shadowModel = "expanded";
        made.sound = "pop";
        made.outcome = outcome;
        made.when = noon + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(secondsAfterNoon));
        made.uptime = 5000 + secondsAfterNoon;
        made.confidence = 0.75f;
        made.detectionID = detectionID;
        return made;
    }
    // Applies on a thread of its own, as the journal's apply queue does: never on the main actor.
    bool apply(const Uuid& id, const Event& applied) {
        bool result = false;
        std::thread([&] { result = ShadowDisagreementJournal::apply(id, *applied.encoded(), services()); }).join();
        return result;
    }
    // The detection's clip, saved as the clip saver leaves it.
    fs::path saveClip() {
        const fs::path url = clip(text::dayString(noon) + "/12.00.00pm pop.flac");
        fs::create_directories(CaptureLayout::metadataURL(url).parent_path());
        json::Value sidecar = {{"sound", "pop"},
                               {"detectedAt", text::iso8601(noon)},
                               {"detectedAtSeconds", unixSeconds(noon)},
                               {"detectionID", detectionID.uuidString()}};
        test::writeFile(CaptureLayout::metadataURL(url), sidecar.dump());
        JournalClipReference::changed(url);
        return url;
    }
    static json::Value sidecarOf(const fs::path& url) {
        return json::Value::parse(test::readFile(CaptureLayout::metadataURL(url)));
    }
    json::Value scoreboardState() const {
        return json::Value::parse(
            test::readFile(HistoryPersistence::ScoreboardStore::scoreboardFile(journalState, HistoryPersistence::pairID(kPair))));
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> mainActor = std::make_shared<ManualExecutor>(clock);
    std::unique_ptr<PersistenceJournal> journal;
    std::unique_ptr<HistoryPersistence::ScoreboardStore> scoreboards;
    ReviewStackPlaces places;
    Clock::Date noon = *text::parseISO8601("2026-03-01T12:00:00Z");
    Uuid detectionID = Uuid::random();
};

TEST_F(ShadowDisagreement, WaitsForTheClipThenCompletesEveryStepOnce) {
    const Uuid id = Uuid::random();
    const Event disagreement = event(Outcome::liveOnly);
    EXPECT_FALSE(apply(id, disagreement)) << "no clip saved yet";

    const fs::path url = saveClip();
    ASSERT_TRUE(apply(id, disagreement));
    const json::Value sidecar = sidecarOf(url);
    EXPECT_EQ(sidecar["shadow"], ShadowDisagreementJournal::shadowRecord(disagreement));
    EXPECT_EQ(sidecar["journalShadowAt"], unixSeconds(noon));
    EXPECT_EQ(sidecar["journalShadowEvents"], json::Value::array({id.uuidString()}));
    const auto tags = FinderTags::read(url);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].name, "Disagree");
    EXPECT_EQ(tags[0].color, 3);
    EXPECT_TRUE(scoreboardState().dump().find(id.uuidString()) != std::string::npos) << "the scoreboard has the event";
    const fs::path attachments = ShadowDay::attachmentFolder(journalState, text::dayString(noon));
    EXPECT_EQ(std::distance(fs::directory_iterator(attachments), fs::directory_iterator()), 1);
    const auto offers = RecoveredReviewOffers::readOffers(places.offersFile);
    ASSERT_TRUE(offers.has_value());
    ASSERT_EQ(offers->size(), 1u);
    EXPECT_EQ((*offers)[0].item.model, "standard");

    // Applied again, as after a crash: nothing changes.
    const std::string before = test::readFile(CaptureLayout::metadataURL(url));
    ASSERT_TRUE(apply(id, disagreement));
    EXPECT_EQ(test::readFile(CaptureLayout::metadataURL(url)), before);
    EXPECT_EQ(FinderTags::read(url).size(), 1u);
    EXPECT_EQ(RecoveredReviewOffers::readOffers(places.offersFile)->size(), 1u);
}

TEST_F(ShadowDisagreement, TheLaterDisagreementHoldsTheSidecarWhateverTheOrder) {
    const fs::path url = saveClip();
    const Uuid older = Uuid::random();
    const Uuid newer = Uuid::random();
    // Both name the same clip: a tenth of a millisecond apart.
    const Event first = event(Outcome::liveOnly, 0);
    const Event second = event(Outcome::shadowOnly, 0.0001);
    ASSERT_TRUE(apply(newer, second));
    ASSERT_TRUE(apply(older, first));
    const json::Value sidecar = sidecarOf(url);
    EXPECT_EQ(sidecar["shadow"]["outcome"], "shadowOnly");
    EXPECT_EQ(sidecar["journalShadowEvents"], json::Value::array({newer.uuidString(), older.uuidString()}));
}

TEST(ShadowDisagreementRecords, TheSideThatFiredFlagsAndTheCardFitsTheSound) {
    Event event;
    event.pairID = std::string(64, 'a');
    event.liveModel = "standard";
    event.shadowModel = "expanded";
    event.sound = "horse_call";
    event.when = *text::parseISO8601("2026-03-01T12:00:00Z");
    event.confidence = 0.5f;
    struct Case {
        Outcome outcome;
        const char* flaggedBy;
        const char* missedBy;
        json::Value liveFlagged;
        json::Value shadowFlagged;
    };
    const Case cases[] = {
        {Outcome::liveOnly, "standard", "expanded", "horse_call", nullptr},
        {Outcome::shadowOnly, "expanded", "standard", nullptr, "horse_call"},
    };
    for (const Case& each : cases) {
        event.outcome = each.outcome;
        const json::Value record = ShadowDisagreementJournal::shadowRecord(event);
        EXPECT_EQ(record["live"], each.outcome == Outcome::liveOnly);
        EXPECT_EQ(record["shadow"], each.outcome == Outcome::shadowOnly);
        EXPECT_EQ(record["flaggedBy"], each.flaggedBy);
        EXPECT_EQ(record["missedBy"], each.missedBy);
        EXPECT_EQ(record["pair"], "standard \u2192 expanded");
        EXPECT_EQ(record["detectedAt"], "2026-03-01T12:00:00Z");
        EXPECT_EQ(record["detectors"][0]["flagged"], each.liveFlagged);
        EXPECT_EQ(record["detectors"][1]["flagged"], each.shadowFlagged);
        EXPECT_EQ(record["detectors"][0].contains("confidence"), each.outcome == Outcome::liveOnly);
        EXPECT_EQ(record["detectors"][1].contains("confidence"), each.outcome == Outcome::shadowOnly);
        EXPECT_EQ(ShadowDisagreementJournal::reviewItem(event).model, each.flaggedBy);
    }
    EXPECT_EQ(ShadowDisagreementJournal::reviewItem(event).buttons.size(), 5u) << "a horse call offers the double verdicts";
    event.sound = "pop";
    EXPECT_EQ(ShadowDisagreementJournal::reviewItem(event).buttons,
              (std::vector<DetectionVerdict>{DetectionVerdict::truePositive, DetectionVerdict::falsePositive,
                                             DetectionVerdict::unsure}));
}

TEST_F(ShadowDisagreement, PayloadsThatCanNeverApplyAreSetAside) {
    saveClip();
    Event both = event(Outcome::both);
    Event sound = event(Outcome::shadowSound);
    Event badPair = event(Outcome::liveOnly);
    badPair.pairID = "ABC";
    Event badModel = event(Outcome::liveOnly);
    badModel.shadowModel = "/home/me/model";
    const std::string payloads[] = {"{", *both.encoded(), *sound.encoded(), *badPair.encoded(), *badModel.encoded()};
    for (const std::string& payload : payloads) journal->submit(ShadowDisagreementJournal::journalKind, payload);
    journal->drain();
    const auto status = journal->status();
    EXPECT_EQ(status.rejected, 5);
    EXPECT_EQ(status.pending.count(std::string(ShadowDisagreementJournal::journalKind)), 0u);
}

}  // namespace
}  // namespace shadow_disagreement_journal_tests
}  // namespace burlix
