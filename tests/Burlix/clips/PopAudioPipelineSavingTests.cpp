// Saving captures as clips: what lands on disk (checked with the outside tools where they
// exist), the repeat of a save after a crash, and the captures that skip parts of the road.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/ClipFolderMigration.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/Burlix/audio/AudioSignals.h"
#include "tests/Burlix/clips/PopAudioPipelineSaveSupport.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace pop_audio_pipeline_saving_tests {
namespace {

namespace fs = std::filesystem;
using Capture = PopAudioPipeline::PendingCapture;
using test::SaveFixture;

using test::flacAccepts;
using test::quoted;

// The standard output of a shell command; empty when it fails.
std::string toolOutput(const std::string& command) {
    const test::ToolResult result = test::runTool(command);
    return result.exitCode == 0 ? result.output : std::string();
}

TEST(PopAudioPipelineSaving, ANewPopBecomesAClipTheToolsAccept) {
    SaveFixture f;
    test::requireUserXattrs(f.root);
    Capture capture = f.pop(/*withPop=*/true);
    capture.pairedRoviro = PairedRoviroInfo{0.875f, std::nullopt, "standard", std::nullopt};
    capture.aliases = {capture.detectedAt + std::chrono::seconds(1)};
    f.spool(capture);

    auto saved = PopAudioPipeline::save(capture, f.context());
    ASSERT_TRUE(saved) << saved.error().code;
    EXPECT_EQ(saved->audioURL.parent_path().filename(), "Routine");
    EXPECT_EQ(saved->metadataURL, CaptureLayout::metadataURL(saved->audioURL));
    EXPECT_EQ(saved->powerDBFS, capture.powerDBFS);

    // The audio: a valid 24-bit FLAC whose embedded JSON is the record, and whose hash the
    // sidecar names.
    EXPECT_TRUE(flacAccepts(saved->audioURL));
    const std::string tags = toolOutput("metaflac --export-tags-to=- " + quoted(saved->audioURL));
    EXPECT_NE(tags.find("BURLIX_METADATA_JSON={"), std::string::npos);
    EXPECT_NE(tags.find("ENCODER=Burlix"), std::string::npos);
    // The embedded metadata is composed from the sidecar and the clip's tags.
    EXPECT_NE(tags.find("\nBURLIX_EMBED_VERSION=1\nBURLIX_VERDICT_TAGS=Korvath\nBURLIX_SPEECH_DETECTED=no\n"), std::string::npos)
        << tags;
    EXPECT_EQ(toolOutput("metaflac --show-tag=BURLIX_METADATA_JSON " + quoted(saved->audioURL) +
                         " | sed 's/^BURLIX_METADATA_JSON=//' | jq -c '[.embedVersion, .verdictTags, .speechDetected.any, "
                         "(.tagHistory | length), has(\"captureJournalID\")]'"),
              "[1,[\"Korvath\"],false,1,false]\n");

    json::Value sidecar = *json::parse(test::readFile(saved->metadataURL));
    EXPECT_EQ(sidecar["captureJournalID"], capture.spoolID.uuidString());
    EXPECT_EQ(sidecar["source"], "roviro");
    EXPECT_EQ(sidecar["detector"], "talon-roviro");
    EXPECT_EQ(sidecar["preTriggerSeconds"], 0.35);
    EXPECT_EQ(sidecar["detectedAt"], "2026-01-02T15:04:05Z");
    EXPECT_EQ(sidecar["audioSHA256"], *AudioHash::sha256OfFLAC(saved->audioURL));
    EXPECT_EQ(sidecar["pairedRoviro"]["summary"], "Roviro 87.5%");
    EXPECT_FALSE(sidecar.contains("destination")) << "the destination is the spool's, not the sidecar's";
    EXPECT_EQ(sidecar["tagHistory"][0]["source"], "scan");
    EXPECT_EQ(sidecar["tagHistory"][0]["tags"], json::Value::array({"Korvath"}));
    EXPECT_EQ(sidecar["settings"]["sensitivity"], capture.settings.sensitivity);
    EXPECT_TRUE(sidecar.contains("audioOnset") && sidecar.contains("audioStart") && sidecar.contains("audioEnd"));
    EXPECT_EQ(toolOutput("jq -r .captureJournalID " + quoted(saved->metadataURL)), capture.spoolID.uuidString() + "\n");
    // The pretty layout other readers search.
    EXPECT_NE(test::readFile(saved->metadataURL).find("\"source\" : \"roviro\""), std::string::npos);

    // The template recogniser heard the pop too: the clip carries its tag, as the outside tools
    // read it.
    EXPECT_EQ(sidecar.contains("korvathMiss"), false);
    auto finderTags = FinderTags::readChecked(saved->audioURL);
    ASSERT_TRUE(finderTags);
    EXPECT_EQ(*finderTags, (std::vector<FinderTags::Tag>{{"Korvath", 1}}));
    const std::string attribute = toolOutput("getfattr --absolute-names --only-values -n 'user.com.apple.metadata:_kMDItemUserTags' " +
                                             quoted(saved->audioURL) + " | plistutil -i - -f xml");
    EXPECT_NE(attribute.find("<string>Korvath\n1</string>"), std::string::npos) << attribute;

    // The follow-ups: index under both times, the spool's record finished, no staging left.
    EXPECT_EQ(f.recorded.size(), 2u);
    EXPECT_EQ(f.recorded.front(), "pop roviro " + saved->audioURL.string());
    EXPECT_EQ(f.observed, std::vector<fs::path>{saved->audioURL});
    EXPECT_TRUE(f.records().empty());
    EXPECT_TRUE(fs::is_empty(saved->audioURL.parent_path() / ".capture-staging"));
}

TEST(PopAudioPipelineSaving, APopTheTemplateRecogniserMissedIsTaggedDisagreeAndExplained) {
    SaveFixture f;
    test::requireUserXattrs(f.root);
    Capture capture = f.pop(/*withPop=*/false);
    f.spool(capture);
    auto saved = PopAudioPipeline::save(capture, f.context());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->audioURL.parent_path().filename(), f.day()) << "not routine: the recognisers disagree";
    json::Value sidecar = *json::parse(test::readFile(saved->metadataURL));
    ASSERT_TRUE(sidecar.contains("korvathMiss"));
    EXPECT_EQ(sidecar["korvathMiss"]["reason"], "tooDifferent");
    EXPECT_EQ(*FinderTags::readChecked(saved->audioURL), (std::vector<FinderTags::Tag>{{"Disagree", 3}}));
    EXPECT_EQ(sidecar["tagHistory"][0]["tags"], json::Value::array({"Disagree"}));
}

TEST(PopAudioPipelineSaving, ALabelledSoundHasNoTemplateOpinionAndNoTag) {
    SaveFixture f;
    test::requireUserXattrs(f.root);
    Capture capture = f.pop(/*withPop=*/false);
    capture.sound = "cluck";
    capture.model = "my private model";
    capture.detectorName = "shadow:my private model";
    f.spool(capture);
    auto saved = PopAudioPipeline::save(capture, f.context());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(FinderTags::readChecked(saved->audioURL)->empty());
    json::Value sidecar = *json::parse(test::readFile(saved->metadataURL));
    EXPECT_FALSE(sidecar.contains("korvathMiss"));
    EXPECT_EQ(sidecar["tagHistory"][0]["tags"], json::Value::array());
    // Model names leave the machine only in their admitted form.
    EXPECT_TRUE(sidecar["model"].get<std::string>().starts_with("model-"));
    EXPECT_TRUE(sidecar["detector"].get<std::string>().starts_with("shadow:model-"));
}

// What a save finds at the clip's place when it starts, and what it does about it.
TEST(PopAudioPipelineSaving, ARepeatedSaveRecognisesItsOwnWorkAndNeverReplacesAnother) {
    enum class Clip { absent, present };
    enum class Sidecar { absent, own, other, noID, notObject };
    struct Case {
        const char* name;
        Clip clip;
        Sidecar sidecar;
        bool succeeds;
        bool clipWritten;  // a FLAC file was linked into place
        // The place is another capture's (one of the same second, named alike, that chose it
        // too): the save chooses a place of its own.
        bool elsewhere = false;
    };
    const Case cases[] = {
        {"a new clip", Clip::absent, Sidecar::absent, true, true},
        {"a crash after the sidecar", Clip::absent, Sidecar::own, true, true},
        {"another capture's sidecar", Clip::absent, Sidecar::other, true, false, true},
        {"a sidecar without an ID", Clip::absent, Sidecar::noID, false, false},
        {"a sidecar that is not an object", Clip::absent, Sidecar::notObject, false, false},
        {"the save had completed", Clip::present, Sidecar::own, true, false},
        {"another capture's clip", Clip::present, Sidecar::other, true, false, true},
        {"a clip without a sidecar", Clip::present, Sidecar::absent, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f;
        Capture capture = f.pop(false);
        capture.sound = "cluck";
        capture.destination = f.day() + "/recorded.flac";
        f.spool(capture);
        const fs::path clip = f.root / *capture.destination;
        const fs::path sidecar = CaptureLayout::metadataURL(clip);
        fs::create_directories(sidecar.parent_path());
        const std::string existingClip = "not audio";
        if (c.clip == Clip::present) test::writeFile(clip, existingClip);
        std::string existingSidecar;
        switch (c.sidecar) {
            case Sidecar::absent: break;
            case Sidecar::own: existingSidecar = R"({"captureJournalID":")" + capture.spoolID.uuidString() + R"(","mine":1})"; break;
            case Sidecar::other: existingSidecar = R"({"captureJournalID":")" + Uuid::random().uuidString() + "\"}"; break;
            case Sidecar::noID: existingSidecar = R"({"source":"roviro"})"; break;
            case Sidecar::notObject: existingSidecar = "[1]"; break;
        }
        if (!existingSidecar.empty()) test::writeFile(sidecar, existingSidecar);

        auto saved = PopAudioPipeline::save(capture, f.context());
        ASSERT_EQ(saved.has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(saved.error(), ClipFileError::file(ClipFileError::fileWriteFileExists));
            EXPECT_TRUE(PopAudioPipeline::failsForEver(saved.error())) << "the replay sets it aside";
            EXPECT_TRUE(f.recorded.empty());
            EXPECT_FALSE(f.records().empty()) << "the capture stays in the spool";
        } else if (c.elsewhere) {
            EXPECT_NE(saved->audioURL, clip);
            EXPECT_TRUE(flacAccepts(saved->audioURL));
            EXPECT_EQ(f.recorded.size(), 1u);
            EXPECT_TRUE(f.records().empty());
        } else {
            EXPECT_EQ(saved->audioURL, clip);
            EXPECT_EQ(f.recorded.size(), 1u) << "the index hears of the clip every time";
            EXPECT_TRUE(f.records().empty());
        }
        if (c.clip == Clip::present) {
            EXPECT_EQ(test::readFile(clip), existingClip);
        }
        if (c.clipWritten) {
            EXPECT_TRUE(flacAccepts(clip));
        }
        if (c.sidecar != Sidecar::absent) {
            EXPECT_EQ(test::readFile(sidecar), existingSidecar) << "an existing sidecar is never replaced";
        } else if (c.clipWritten) {
            EXPECT_TRUE(fs::exists(sidecar));
        }
    }
}

TEST(PopAudioPipelineSaving, AStaleStagingFileIsReplacedNotWrittenThrough) {
    SaveFixture f;
    Capture capture = f.pop(false);
    capture.destination = f.day() + "/pop.flac";
    f.spool(capture);
    // An earlier attempt linked its staging file as a clip that was then moved away, and died
    // before it removed the staging file: both names share one file.
    const fs::path staging = f.root / f.day() / ".capture-staging" / (capture.spoolID.uuidString() + ".flac");
    fs::create_directories(staging.parent_path());
    ::chmod(staging.parent_path().c_str(), 0700);
    test::writeFile(staging, "the moved clip's bytes");
    const fs::path moved = f.root / "elsewhere.flac";
    ASSERT_EQ(::link(staging.c_str(), moved.c_str()), 0);

    ASSERT_TRUE(PopAudioPipeline::save(capture, f.context()));
    EXPECT_EQ(test::readFile(moved), "the moved clip's bytes");
}

TEST(PopAudioPipelineSaving, ShadowSoundAndHarvestCapturesTakeTheirShortRoads) {
    // Through the pipeline's own save job: callbacks on the capture-saving queue.
    SaveFixture f;
    auto executor = std::make_shared<ManualExecutor>();
    PopAudioPipeline pipeline(f.savingConfiguration(executor));
    std::vector<fs::path> onSaved;
    pipeline.onSaved = [&](const SavedPop& saved) { onSaved.push_back(saved.audioURL); };
    std::vector<fs::path> completed;
    auto completion = [&](const SavedPop* saved) { completed.push_back(saved ? saved->audioURL : fs::path("none")); };

    Capture shadow = f.pop(false);
    shadow.sound = "background";
    shadow.shadowSound = ShadowSoundCapture{"shadow-model", "digest", false};
    shadow.onCompletion = completion;
    pipeline.scheduleSave(shadow);
    CaptureSpool::checkpoint();
    executor->runUntilIdle();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(onSaved.empty()) << "shadow-sound clips are not announced";
    EXPECT_TRUE(f.recorded.empty() && f.observed.empty()) << "nor indexed";
    EXPECT_EQ(completed[0].parent_path(), f.root / f.day() / "Shadow Sounds" / "background");
    json::Value shadowSidecar = *json::parse(test::readFile(CaptureLayout::metadataURL(completed[0])));
    EXPECT_EQ(shadowSidecar["outcome"], "shadowSound");
    EXPECT_EQ(shadowSidecar["shadowOnly"], true);

    Capture harvest = f.pop(false);
    harvest.sound = "background";
    harvest.harvest = HarvestInfo{};
    harvest.harvest->recorder = "background";
    harvest.onCompletion = completion;
    pipeline.scheduleSave(harvest);
    executor->runUntilIdle();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1].parent_path(), f.root.parent_path() / "Roviro Warehouse" / f.day() / "Background");
    EXPECT_EQ(onSaved, std::vector<fs::path>{completed[1]});
    EXPECT_FALSE(fs::exists(CaptureSpool::folder(f.root) / (harvest.spoolID.uuidString() + ".json")))
        << "harvest samples never touch the spool";
}

TEST(PopAudioPipelineSaving, AFailedSaveJobIsLoggedAndCallsNoCallback) {
    SaveFixture f;
    auto executor = std::make_shared<ManualExecutor>();
    PopAudioPipeline pipeline(f.savingConfiguration(executor));
    bool called = false;
    pipeline.onSaved = [&](const SavedPop&) { called = true; };
    Capture capture = f.pop(false);
    capture.destination = "../outside.flac";
    capture.onCompletion = [&](const SavedPop*) { called = true; };
    Log::Capture log;
    pipeline.scheduleSave(capture);
    CaptureSpool::checkpoint();
    executor->runUntilIdle();
    EXPECT_FALSE(called);
    EXPECT_EQ(log.systemMessages(), std::vector<std::string>{"[Burlix] capture save failed domain=1 code=259 detection=" +
                                                             capture.detectionID->uuidString()});
    EXPECT_FALSE(fs::exists(f.root.parent_path() / "outside.flac"));
}

TEST(PopAudioPipelineSaving, ACaptureWithoutItsSpoolRecordIsLeftToTheSpool) {
    SaveFixture f;
    Capture capture = f.pop(false);
    auto saved = PopAudioPipeline::save(capture, f.context());
    ASSERT_FALSE(saved);
    EXPECT_FALSE(PopAudioPipeline::failsForEver(saved.error()));
    EXPECT_TRUE(fs::is_empty(f.root) || !fs::exists(f.root / f.day())) << "nothing was written";
}

// A sibling recorder that settles when the test says so.
struct FakeSiblings : PopAudioPipeline::SiblingRecorder {
    std::vector<std::function<void()>> settling;
    std::vector<std::string> written;  // clip names whose sibling clips were written

    void afterSettling(const Uuid&, std::function<void()> work) override { settling.push_back(std::move(work)); }
    std::expected<std::vector<MicSiblingCheckpoint>, ClipFileError> checkpointSnapshot(
        const Capture&, const std::optional<std::string>&, const fs::path&) override {
        MicSiblingCheckpoint fresh;
        fresh.id = Uuid::random();
        fresh.device.uid = "usb-mic";
        fresh.sampleRate = 48'000;
        fresh.pcm = "fresh.pcm";
        return std::vector<MicSiblingCheckpoint>{fresh};
    }
    std::expected<void, ClipFileError> writeCheckpoints(const Capture& capture, const fs::path& clip, const SavedPopMetadata&,
                                                        const fs::path&) override {
        written.push_back(clip.filename().string() + " " + std::to_string(capture.siblings.size()));
        return {};
    }
};

TEST(PopAudioPipelineSaving, SiblingClipsFollowOnceTheSiblingMicrophonesHaveSettled) {
    struct Case {
        const char* name;
        std::vector<bool> checkpoints;  // `incomplete` of each checkpoint the capture holds
        bool waits;
        std::size_t siblingsWritten;
    };
    const Case cases[] = {
        {"complete checkpoints: finished at once", {false}, false, 1},
        {"an incomplete checkpoint: finished after the settle delay", {true}, true, 2},
        {"no checkpoints yet: finished after the settle delay", {}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f;
        auto siblings = std::make_shared<FakeSiblings>();
        PopAudioPipeline::SaveContext context = f.context();
        context.services.siblings = siblings;
        Capture capture = f.pop(false);
        for (bool incomplete : c.checkpoints) {
            MicSiblingCheckpoint checkpoint;
            checkpoint.id = Uuid::random();
            checkpoint.device.uid = incomplete ? "laptop-mic" : "usb-mic";
            checkpoint.pcm = "old.pcm";
            checkpoint.incomplete = incomplete;
            capture.siblings.push_back(checkpoint);
        }
        f.spool(capture);
        auto saved = PopAudioPipeline::save(capture, context);
        ASSERT_TRUE(saved);
        EXPECT_EQ(siblings->settling.size(), c.waits ? 1u : 0u);
        EXPECT_EQ(f.records().empty(), !c.waits) << "the spool keeps the capture until its siblings are written";
        // The recorder lets go of the follow-up once it ran.
        for (auto& work : std::exchange(siblings->settling, {})) work();
        EXPECT_TRUE(f.records().empty());
        ASSERT_EQ(siblings->written.size(), 1u);
        EXPECT_EQ(siblings->written[0], saved->audioURL.filename().string() + " " + std::to_string(c.siblingsWritten));
    }
}

TEST(PopAudioPipelineSavingDeathTest, ASaveIntoTheDefaultRootOnTheMainThreadStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SaveFixture f;
            auto main = std::make_shared<ManualExecutor>();
            MainActor::install(main);
            PopAudioPipeline::SaveContext context = f.context();
            context.clipsRoot = CaptureLayout::defaultClipsRoot();
            Capture capture = f.pop(false);
            MainActor::async([&] { (void)PopAudioPipeline::save(capture, context); });
            main->runUntilIdle();
        },
        "main thread");
}

TEST(PopAudioPipelineSaving, NonFiniteFiguresAreDroppedWhenACaptureIsMade) {
    SaveFixture f;
    Capture capture = f.pop(false);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    capture.confidence = nan;
    capture.distance = std::numeric_limits<float>::infinity();
    capture.pairedRoviro = PairedRoviroInfo{nan, 1.0f, "m", std::nullopt};
    capture.endUptime = std::numeric_limits<double>::infinity();
    capture.recognition = PopRecognitionDiagnostics{nan, 0.5f, 0.5f, 0.5f, std::nullopt};
    EXPECT_FALSE(PopAudioPipeline::dropNonFiniteFigures(capture).empty());
    EXPECT_FALSE(capture.confidence);
    EXPECT_FALSE(capture.distance);
    EXPECT_FALSE(capture.pairedRoviro->confidence);
    EXPECT_EQ(capture.pairedRoviro->power, 1.0f);
    EXPECT_FALSE(capture.endUptime);
    EXPECT_FALSE(capture.recognition);
    EXPECT_TRUE(PopAudioPipeline::dropNonFiniteFigures(capture).empty());
    f.spool(capture);
    EXPECT_TRUE(PopAudioPipeline::save(capture, f.context()));
}

TEST(ClipFolderMigration, RunsOnceAndLetsWaitersGoWhenDone) {
    auto executor = std::make_shared<ManualExecutor>();
    int runs = 0;
    ClipFolderMigration migration([&] { ++runs; }, executor);
    migration.wait();  // nothing started: no wait
    migration.start();
    migration.start();
    executor->runUntilIdle();
    EXPECT_EQ(runs, 1);
    migration.wait();
    migration.start();
    executor->runUntilIdle();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace pop_audio_pipeline_saving_tests
}  // namespace burlix
