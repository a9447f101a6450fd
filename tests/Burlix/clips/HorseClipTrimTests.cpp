// The horse clip trim: which clips it takes, holds or passes over, the marks that must fit the
// capture extent, the report's texts, a preview and an apply over a small clip folder (the cut,
// the write-once backups and their modes, the sidecar record, a second run), sibling clips held
// wherever they lie with the run's line and report file, and a folder locked by another process.
#include "Burlix/clips/HorseClipTrim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/AudioFile.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ForeignLockHolder.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace horse_clip_trim_tests {
namespace {

namespace fs = std::filesystem;
using HorseClipTrim::Held;
using Kind = HorseClipTrim::Outcome::Kind;

constexpr std::int64_t rate = 44'100;

std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 30 < 15 ? 0.25f : -0.25f) * static_cast<float>(1 + i % 7) / 7;
    return samples;
}

// An extended lone call: 0.35 s before the trigger, 0.6 s at capture, 1.3 s now.
json::Value extendedSidecar(double pre = 0.35, double original = 0.6, double current = 1.3) {
    return {{"sound", "horse_call"},
            {"sequence", {{"outcome", "lone"}}},
            {"preTriggerSeconds", pre},
            {"postTriggerSeconds", current},
            {"extended", {{"originalPostTriggerSeconds", original}, {"reason", "lone call: through the call window"}}}};
}

class HorseClipTrimTest : public ::testing::Test {
public:  // the table cases below make their clips through it
    void SetUp() override {
        fs::create_directories(horseSingles);
        (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(false));
    }
    void TearDown() override { (void)UserDefaults::standard().remove(ClipMetadataSync::enabledKey); }

    // A clip of `seconds` of audio with `sidecar` (written 0600, as the sidecar store writes).
    fs::path saveClip(const fs::path& folder, const std::string& name, double seconds, const json::Value& sidecar) {
        const fs::path clip = folder / (name + ".flac");
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        EXPECT_TRUE(FLACWriter::writeMono(tone(static_cast<std::size_t>(std::llround(seconds * rate))), rate, clip));
        writeFile(CaptureLayout::metadataURL(clip), sidecar.dump());
        fs::permissions(CaptureLayout::metadataURL(clip), fs::perms::owner_read | fs::perms::owner_write);
        return clip;
    }
    static json::Value sidecarOf(const fs::path& clip) { return json::Value::parse(readFile(CaptureLayout::metadataURL(clip))); }

    TempDir temp{"horse-trim"};
    fs::path clips = temp.path() / "Clips";
    fs::path day = clips / "2026-03-01";
    fs::path horseSingles = day / "Horse Singles";
};

TEST_F(HorseClipTrimTest, ClassificationTakesOnlyExtendedLoneCallsWhoseAudioMatches) {
    struct Case {
        const char* name;
        std::function<fs::path(HorseClipTrimTest&)> make;
        Kind kind;
        std::optional<Held> reason;
    };
    const auto with = [](std::function<void(json::Value&)> change, double seconds = 1.65, std::string folder = "") {
        return [change, seconds, folder](HorseClipTrimTest& test) {
            json::Value sidecar = extendedSidecar();
            change(sidecar);
            const fs::path at = folder.empty() ? test.horseSingles : test.horseSingles / folder;
            static int made = 0;
            return test.saveClip(at, "clip " + std::to_string(made++), seconds, sidecar);
        };
    };
    const auto same = [](json::Value&) {};
    const std::vector<Case> cases = {
        {"an extended lone call", with(same), Kind::candidate, std::nullopt},
        {"already at the target, sidecar behind", with(same, 0.95), Kind::candidate, std::nullopt},
        {"trimmed before, even when it would qualify", with([](json::Value& s) { s["trimmed"] = true; }), Kind::alreadyTrimmed,
         std::nullopt},
        {"not extended", with([](json::Value& s) { s.erase("extended"); }), Kind::ignore, std::nullopt},
        {"extended is no object", with([](json::Value& s) { s["extended"] = 1; }), Kind::held, Held::extent},
        {"a sibling by its sidecar", with([](json::Value& s) { s["siblingOf"] = {{"clip", "x.flac"}}; }), Kind::held,
         Held::sibling},
        {"a sibling by its folder", with(same, 1.65, "Siblings"), Kind::held, Held::sibling},
        {"another sound", with([](json::Value& s) { s["sound"] = "pop"; }), Kind::held, Held::notLone},
        {"a double", with([](json::Value& s) { s["sequence"]["outcome"] = "double"; }), Kind::held, Held::notLone},
        {"post-trigger equal to the original", with([](json::Value& s) { s["postTriggerSeconds"] = 0.6; }, 0.95), Kind::held,
         Held::extent},
        {"a Boolean where a number belongs", with([](json::Value& s) { s["preTriggerSeconds"] = true; }), Kind::held,
         Held::extent},
        {"8.0 s in all", with([](json::Value& s) { s["postTriggerSeconds"] = 7.65; }, 8.0), Kind::candidate, std::nullopt},
        {"more than 8 s", with([](json::Value& s) { s["postTriggerSeconds"] = 7.66; }, 8.01), Kind::held, Held::extent},
        {"a mark past the capture extent", with([](json::Value& s) { s["soundArea"] = {0.0, 0.951}; }), Kind::held,
         Held::marksPastEnd},
        {"audio 0.02 s short", with(same, 1.63), Kind::held, Held::audio},
        {"audio 0.02 s long", with(same, 1.67), Kind::held, Held::audio},
        {"two channels",
         [](HorseClipTrimTest& test) {
             const fs::path clip = test.saveClip(test.horseSingles, "stereo", 1.65, extendedSidecar());
             EXPECT_TRUE(AudioFile::write(clip, tone(2 * 72'765), rate, 2, AudioFile::Format::flac24).has_value());
             return clip;
         },
         Kind::held, Held::audio},
        {"16-bit audio",
         [](HorseClipTrimTest& test) {
             const fs::path clip = test.saveClip(test.horseSingles, "sixteen", 1.65, extendedSidecar());
             const fs::path wav = test.temp.path() / "sixteen.wav";
             EXPECT_TRUE(AudioFile::write(wav, tone(72'765), rate, 1, AudioFile::Format::wav16).has_value());
             EXPECT_EQ(runTool("flac -s -f -o " + quoted(clip) + " " + quoted(wav)).exitCode, 0);
             return clip;
         },
         Kind::held, Held::audio},
        {"an unreadable sidecar",
         [](HorseClipTrimTest& test) {
             const fs::path clip = test.saveClip(test.horseSingles, "garbled", 1.65, extendedSidecar());
             writeFile(CaptureLayout::metadataURL(clip), "{\"extended\":");
             return clip;
         },
         Kind::ignore, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = c.make(*this);
        const HorseClipTrim::Outcome outcome = HorseClipTrim::classify(clip, day);
        EXPECT_EQ(outcome.kind, c.kind);
        if (c.reason) {
            EXPECT_EQ(HorseClipTrim::rawValue(outcome.reason), HorseClipTrim::rawValue(*c.reason));
        }
        if (outcome.kind == Kind::candidate) {
            EXPECT_EQ(outcome.candidate->targetFrames, std::llround(0.95 * rate));
            EXPECT_EQ(outcome.candidate->sidecar, CaptureLayout::metadataURL(clip));
        }
    }
}

TEST_F(HorseClipTrimTest, MarksFitOnlyInsideTheCaptureExtent) {
    const double end = 0.95;
    struct Case {
        const char* name;
        json::Value sidecar;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"no marks", json::Value::object(), true},
        {"an area up to the end", {{"soundArea", {0.0, end}}}, true},
        {"an area 1 ms past the end", {{"soundArea", {0.0, end + 0.001}}}, false},
        {"an area backwards", {{"soundArea", {0.5, 0.4}}}, false},
        {"an empty list of areas", {{"soundAreas", json::Value::array()}}, true},
        {"a list with one area past the end", {{"soundAreas", {{0.1, 0.2}, {0.3, 1.0}}}}, false},
        {"a review without areas", {{"soundAreaReview", json::Value::object()}}, false},
        {"an unknown mark key", {{"manualBox", 1}}, false},
        {"marked by zarn without areas", {{"soundAreaSource", "zarn-marks"}}, false},
        {"marked by zarn with no areas listed", {{"soundAreaSource", "zarn-marks"}, {"soundAreas", json::Value::array()}}, true},
        {"a primary's mark past the end", {{"primary", {{"soundArea", {0.0, 2.0}}}}}, false},
        {"a Boolean in an area", {{"soundArea", {false, 0.5}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HorseClipTrim::marksFit(c.sidecar, end), c.fits);
    }
}

TEST_F(HorseClipTrimTest, TheReportSaysHeldReasonsByCountOnScreenAndByNameInLines) {
    HorseClipTrim::Report report;
    report.dryRun = true;
    report.clips = 3;
    report.alreadyTrimmed = 1;
    EXPECT_EQ(report.summary(), "3 to trim \u00B7 1 already trimmed \u00B7 0 held");
    for (Held reason : {Held::notLone, Held::audio, Held::extent, Held::extent, Held::extent}) report.hold(reason);
    EXPECT_EQ(report.heldSummary(), "5 held: 3 extent \u00B7 1 audio \u00B7 1 not lone");
    report.dryRun = false;
    report.applied = 2;
    EXPECT_EQ(report.summary(), "Trimmed 2 \u00B7 1 already trimmed \u00B7 5 held: 3 extent \u00B7 1 audio \u00B7 1 not lone");
    const auto read = HorseClipTrim::Report::fromJSON(report.dictionary());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, report);
    report.error = HorseClipTrim::syncOnError;
    EXPECT_EQ(report.summary(), "Turn off FLAC metadata sync first");
}

TEST_F(HorseClipTrimTest, APreviewChangesNothingAndAnApplyCutsBacksUpAndRecordsOnce) {
    const fs::path clip = saveClip(horseSingles, "12.00.00pm horse call", 1.65, extendedSidecar());
    saveClip(horseSingles, "12.00.01pm horse call", 1.65, [] {
        json::Value sidecar = extendedSidecar();
        sidecar["sound"] = "pop";
        return sidecar;
    }());
    const std::string original = readFile(clip);
    const std::string originalSidecar = readFile(CaptureLayout::metadataURL(clip));

    testing::internal::CaptureStdout();
    EXPECT_EQ(HorseClipTrim::runOnCopy(clips, false), 0);
    const std::string preview = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(preview.starts_with("clips=1 alreadyTrimmed=0 held=1 not-lone=1 seconds=")) << preview;
    EXPECT_EQ(readFile(clip), original);

    (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(true));
    testing::internal::CaptureStdout();
    EXPECT_EQ(HorseClipTrim::runOnCopy(clips, true), 1);
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused.starts_with("applied=0 clips=0 alreadyTrimmed=0 held=0  seconds=")) << refused;
    EXPECT_NE(refused.find(" error=Turn off FLAC metadata sync first"), std::string::npos) << refused;
    (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(false));

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const HorseClipTrim::Report report = HorseClipTrim::run(
        clips, false, false, [] { return false; }, [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(report.applied, 1);
    EXPECT_EQ(report.held, 1);
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}}));

    EXPECT_TRUE(flacAccepts(clip));
    EXPECT_EQ(AudioHash::decode24(clip)->size(), static_cast<std::size_t>(std::llround(0.95 * rate)));
    const json::Value sidecar = sidecarOf(clip);
    EXPECT_EQ(sidecar["postTriggerSeconds"], 0.6);
    EXPECT_EQ(sidecar["audioSHA256"], *AudioHash::sha256OfFLAC(clip));
    EXPECT_EQ(sidecar["trimmed"]["fromPostTriggerSeconds"], 1.3);
    EXPECT_EQ(sidecar["trimmed"]["backup"], (json::Value{{"runID", report.id}, {"relativePath", "Horse Singles/12.00.00pm horse call.flac"}}));
    EXPECT_EQ(sidecar["trimmed"]["originalAudioIdentity"]["sampleCount"], 72'765);

    const fs::path copy = day / ".untrimmed" / report.id / "Horse Singles" / clip.filename();
    writeFile(temp.path() / "original.flac", original);
    EXPECT_EQ(runTool("cmp " + quoted(copy) + " " + quoted(temp.path() / "original.flac")).exitCode, 0);
    EXPECT_EQ(readFile(CaptureLayout::metadataURL(copy)), originalSidecar);
    struct stat status {};
    ASSERT_EQ(::stat(CaptureLayout::metadataURL(copy).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the sidecar copy keeps the sidecar's mode";

    const HorseClipTrim::Report again = HorseClipTrim::run(clips, false, false, [] { return false; }, {});
    EXPECT_EQ(again.applied, 0);
    EXPECT_EQ(again.alreadyTrimmed, 1);
}

// Other microphones' clips are held as "sibling", wherever the filing put them, and never counted
// apart: the report's `siblings` stays 0. The run's one line and its report file say the same.
TEST_F(HorseClipTrimTest, SiblingClipsAreHeldAndTheReportSaysSoOnce) {
    saveClip(horseSingles, "12.00.00pm horse call", 1.65, extendedSidecar());
    json::Value ofPrimary = extendedSidecar();
    ofPrimary["siblingOf"] = {{"clip", "12.00.00pm horse call.flac"}};
    struct Placement {
        fs::path folder;
        json::Value sidecar;
    };
    const std::vector<Placement> siblings = {
        {horseSingles / "Siblings", extendedSidecar()},
        {horseSingles / "Speech" / "Siblings", extendedSidecar()},
        {day / "Siblings", ofPrimary},
        {horseSingles, ofPrimary},
    };
    for (std::size_t index = 0; index < siblings.size(); ++index) {
        const fs::path clip = saveClip(siblings[index].folder, "12.00.00pm horse call \u00B7 USB " + std::to_string(index), 1.65,
                                       siblings[index].sidecar);
        SCOPED_TRACE(clip.string());
        const HorseClipTrim::Outcome outcome = HorseClipTrim::classify(clip, day);
        EXPECT_EQ(outcome.kind, Kind::held);
        EXPECT_EQ(outcome.reason, Held::sibling);
    }

    Log::Capture log;
    const HorseClipTrim::Report report = HorseClipTrim::run(clips, true, true, [] { return false; }, {});
    EXPECT_EQ(report.clips, 1);
    EXPECT_EQ(report.siblings, 0);
    EXPECT_EQ(report.held, 4);
    EXPECT_EQ(report.heldReasons, (std::map<std::string, std::int64_t>{{"sibling", 4}}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[Burlix] HorseClipTrim preview clips=1 applied=0 trimmedBefore=0 held=4 sibling=4 seconds="))
        << log.lines()[0];

    const fs::path reports = TestRun::applicationSupport() / "Burlix" / "TrimReports";
    const fs::path file = reports / (report.id + ".json");
    EXPECT_EQ(runTool("jq -c '[.siblings, .held, .heldReasons]' " + quoted(file)).output, "[0,4,{\"sibling\":4}]\n");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(reports.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(HorseClipTrimTest, AFolderLockedElsewhereHoldsItsClipAsLocked) {
    const fs::path clip = saveClip(horseSingles, "12.00.00pm horse call", 1.65, extendedSidecar());
    const std::string original = readFile(clip);
    const auto outcome = HorseClipTrim::classify(clip, day);
    ASSERT_EQ(outcome.kind, Kind::candidate);
    {
        ForeignLockHolder holder(horseSingles / ".metadata" / ".tags.lock");
        EXPECT_EQ(HorseClipTrim::trim(*outcome.candidate, "RUN"), Held::locked);
    }
    EXPECT_EQ(readFile(clip), original);
    EXPECT_EQ(HorseClipTrim::trim(*outcome.candidate, "RUN"), std::nullopt);
}

}  // namespace
}  // namespace horse_clip_trim_tests
}  // namespace burlix::test
