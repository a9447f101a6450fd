// Filing the clips of horse-call doubles the two rules disagreed on: the request through a real
// journal on a fake clock, the folders a clip files from, the version guard of the details, the
// cleaning of the details, and requests that can never apply.
#include "Burlix/models/ShadowDoubleClips.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Base64.h"
#include "Platform/Text.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"

namespace burlix::test {
namespace shadow_double_clips_tests {
namespace {

namespace fs = std::filesystem;

class ShadowDoubleClipsTest : public ManualJournalTest {
protected:
    void SetUp() override {
        clock->setNow(*text::parseISO8601("2026-03-01T12:00:00Z"));
        detectedAt = clock->now() - std::chrono::seconds(2);
        day = text::dayString(detectedAt);
        ShadowDoubleClips::setClock(clock.get());
        ShadowDoubleClips::replayTargetOverride = executor;
        ShadowDoubleClips::clipsOverride = clipsRoot;
        JournalClipReference::setFolderOverride(clipsRoot);
        journal = makeJournal();
        ShadowDoubleClips::registerJournalHandler(*journal);
        journal->markHandlersRegistered();
        journal->startRetrying();
    }
    void TearDown() override {
        journal.reset();
        ShadowDoubleClips::replayTargetOverride = nullptr;
        ShadowDoubleClips::clipsOverride.reset();
        JournalClipReference::setFolderOverride(std::nullopt);
        ShadowDoubleClips::setClock(nullptr);
    }

    // A saved horse-call clip of `detectedAt` in `folder` (relative to the day folder).
    fs::path saveClip(const std::string& folder, const std::string& name = "12.00.00pm horse call") {
        const fs::path clip = clipsRoot / day / folder / (name + ".flac");
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        writeFile(clip, "fLaC");
        json::Value sidecar = {{"sound", "horse_call"},
                               {"detectedAt", text::iso8601(detectedAt)},
                               {"detectedAtSeconds", unixSeconds(detectedAt)},
                               {"detectionID", detectionID.uuidString()}};
        writeFile(CaptureLayout::metadataURL(clip), sidecar.dump());
        JournalClipReference::changed(clip);
        return clip;
    }
    // A sibling-microphone clip of `clip`.
    static fs::path saveSibling(const fs::path& clip, const Uuid& detection) {
        const fs::path sibling = clip.parent_path() / "Siblings" / (clip.stem().string() + " \u00B7 Desk Mic.flac");
        fs::create_directories(CaptureLayout::metadataURL(sibling).parent_path());
        writeFile(sibling, "fLaC");
        writeFile(CaptureLayout::metadataURL(sibling),
                  json::Value({{"siblingOf", {{"detectionID", detection.uuidString()}}}}).dump());
        return sibling;
    }
    static json::Value sidecarOf(const fs::path& clip) {
        return json::Value::parse(readFile(CaptureLayout::metadataURL(clip)));
    }
    fs::path filed(const std::string& name = "12.00.00pm horse call") const {
        return clipsRoot / day / "Shadow Doubles" / (name + ".flac");
    }
    std::string payload(double version, const json::Value& details) const {
        ShadowDoubleClips::Request request{"horse_call", detectedAt, clock->now(), version, details.dump()};
        return *request.encoded();
    }
    static json::Value details(const std::string& side) {
        return {{"side", side}, {"rule", "lookback"}, {"liveRule", "baseline"}, {"gate", 80}};
    }

    std::unique_ptr<PersistenceJournal> journal;
    fs::path clipsRoot = temp.path() / "Roviro Clips";
    Uuid detectionID = Uuid::random();
    Clock::Date detectedAt;
    std::string day;
};

TEST_F(ShadowDoubleClipsTest, ARequestWaitsForItsDelayAndForItsClipThenFilesItWithTheDetails) {
    // Recorded before the clip is saved: nothing to find at the replay 8.5 s later.
    const double recordedAt = unixSeconds(clock->now());
    const auto id = ShadowDoubleClips::record("horse_call", detectedAt, details("candidate"), journal.get());
    ASSERT_TRUE(id.has_value());
    executor->advance(8.4);
    executor->advance(0.2);
    EXPECT_EQ(journal->status().count, 1);

    // Saved now: the next retry files it.
    const fs::path clip = saveClip("");
    executor->advance(30);
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(CaptureLayout::metadataURL(clip)));
    ASSERT_TRUE(fs::exists(filed()));
    const json::Value sidecar = sidecarOf(filed());
    EXPECT_EQ(sidecar["shadowDouble"], details("candidate"));
    EXPECT_EQ(sidecar["journalShadowDoubleVersion"], recordedAt);
}

TEST_F(ShadowDoubleClipsTest, NoAttemptBeforeTheDelayMovesTheClip) {
    const fs::path clip = saveClip("");
    ASSERT_TRUE(ShadowDoubleClips::record("horse_call", detectedAt, details("baseline"), journal.get()));
    // The admission's own attempt and the 5 s retry come too early and leave no trace.
    executor->advance(8.4);
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_FALSE(sidecarOf(clip).contains("shadowDouble"));
    EXPECT_EQ(journal->status().count, 1);

    executor->advance(0.2);  // the replay at 8.5 s
    EXPECT_TRUE(fs::exists(filed()));
    EXPECT_EQ(journal->status().count, 0);
}

TEST_F(ShadowDoubleClipsTest, ClipsFileFromTheirDayFolderAndItsHorseSubfolders) {
    struct Case {
        std::string folder;  // relative to the day folder
        bool files;
    };
    const Case cases[] = {
        {"", true},
        {"Horse Singles", true},
        {"Horse Singles/Speech", true},
        {"Shadow Doubles", true},  // in place: only the sidecar is updated
        {"Routine", false},        // not a day folder
    };
    double version = 100;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.folder);
        const std::string name = "12.00.00pm horse call " + std::to_string(static_cast<int>(version));
        const fs::path clip = saveClip(each.folder, name);
        const auto moved = ShadowDoubleClips::move(clip, details("candidate"), version);
        if (each.files) {
            ASSERT_EQ(moved, filed(name));
            EXPECT_EQ(sidecarOf(filed(name))["journalShadowDoubleVersion"], version);
            EXPECT_EQ(fs::exists(clip), each.folder == "Shadow Doubles");
        } else {
            EXPECT_FALSE(moved.has_value());
            EXPECT_TRUE(fs::exists(clip));
            EXPECT_FALSE(sidecarOf(clip).contains("shadowDouble"));
        }
        ++version;
    }
}

TEST_F(ShadowDoubleClipsTest, TheNewestRequestsDetailsWinWhateverTheOrder) {
    struct Case {
        const char* name;
        double first;
        double second;
    };
    for (const Case& each : {Case{"newest first", 200, 100}, Case{"oldest first", 100, 200}}) {
        SCOPED_TRACE(each.name);
        const fs::path clip = saveClip("", std::string("12.00.00pm horse call ") + each.name);
        const auto side = [](double version) { return version == 200 ? "candidate" : "baseline"; };
        ASSERT_TRUE(ShadowDoubleClips::move(clip, details(side(each.first)), each.first));
        ASSERT_TRUE(ShadowDoubleClips::move(clip, details(side(each.second)), each.second));
        const json::Value sidecar = sidecarOf(filed(std::string("12.00.00pm horse call ") + each.name));
        EXPECT_EQ(sidecar["shadowDouble"]["side"], "candidate");
        EXPECT_EQ(sidecar["journalShadowDoubleVersion"], 200);
    }
}

TEST_F(ShadowDoubleClipsTest, ANameTakenInShadowDoublesBlocksTheMoveAndIsNeverReplaced) {
    const fs::path clip = saveClip("");
    fs::create_directories(filed().parent_path());
    writeFile(filed(), "someone else's");
    journal->submit(ShadowDoubleClips::journalKind, payload(100, details("candidate")));
    executor->advance(1);
    EXPECT_EQ(journal->status().count, 1) << "the request stays pending";
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_EQ(readFile(filed()), "someone else's");
}

TEST_F(ShadowDoubleClipsTest, SiblingsFollowTheClipAndOneThatCannotMoveIsTriedAgain) {
    const fs::path clip = saveClip("");
    const fs::path sibling = saveSibling(clip, detectionID);
    const fs::path siblingDestination = filed().parent_path() / "Siblings" / sibling.filename();
    fs::create_directories(siblingDestination.parent_path());
    writeFile(siblingDestination, "taken");

    journal->submit(ShadowDoubleClips::journalKind, payload(100, details("candidate")));
    executor->advance(1);
    EXPECT_TRUE(fs::exists(filed())) << "the clip moves even when a sibling cannot";
    EXPECT_TRUE(fs::exists(sibling));
    EXPECT_EQ(journal->status().count, 1);

    fs::remove(siblingDestination);
    executor->advance(30);
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_FALSE(fs::exists(sibling));
    EXPECT_TRUE(fs::exists(siblingDestination));
    EXPECT_TRUE(fs::exists(CaptureLayout::metadataURL(siblingDestination)));
}

TEST_F(ShadowDoubleClipsTest, RequestsThatCanNeverApplyAreSetAsideNotRetried) {
    saveClip("");
    const std::string good = payload(100, details("candidate"));
    json::Value refusedSound = json::Value::parse(good);
    refusedSound["sound"] = "Horse Call";
    json::Value notAnObject = json::Value::parse(good);
    notAnObject["details"] = base64::encode("[1,2]");
    json::Value missingVersion = json::Value::parse(good);
    missingVersion.erase("version");
    const std::string damaged[] = {"not json", missingVersion.dump(), refusedSound.dump(), notAnObject.dump()};
    for (const std::string& each : damaged) journal->submit(ShadowDoubleClips::journalKind, each);
    executor->advance(600);
    const auto status = journal->status();
    EXPECT_EQ(status.count, 0);
    EXPECT_EQ(status.rejected, 4);
    EXPECT_FALSE(fs::exists(filed())) << "none of them filed the clip";
}

TEST(ShadowDoubleClipsCleaning, KeepsOnlyWhatTheAllowListAndTheSettingsSchemaAdmit) {
    struct Case {
        const char* name;
        json::Value settings;
        json::Value kept;  // null: "settings" dropped
    };
    const Case cases[] = {
        {"unknown key", {{"minScore", 0.5}, {"secret", 1}}, {{"minScore", 0.5}}},
        {"power mode outside the list", {{"powerMode", "loud"}, {"direction", "before"}}, {{"direction", "before"}}},
        {"string where a number belongs", {{"minPower", "0.2"}, {"maxSeparationMs", 120}}, {{"maxSeparationMs", 120}}},
        {"nothing valid", {{"powerMode", 3}, {"other", true}}, nullptr},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const json::Value details = {{"side", "candidate"}, {"rule", "sideways"}, {"path", "/home/me"},
                                     {"candidateEvents", {-120.5, 0}}, {"settings", each.settings}};
        const json::Value cleaned = ShadowDoubleClips::cleaned(details);
        json::Value expected = {{"side", "candidate"}, {"candidateEvents", {-120.5, 0}}};
        if (!each.kept.is_null()) expected["settings"] = each.kept;
        EXPECT_EQ(cleaned, expected);
        EXPECT_EQ(ShadowDoubleClips::cleaned(cleaned), cleaned) << "cleaning is idempotent";
    }
}

}  // namespace
}  // namespace shadow_double_clips_tests
}  // namespace burlix::test
