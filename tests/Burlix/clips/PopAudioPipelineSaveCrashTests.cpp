// Clip saving under real crashes: a helper process (a fresh process of this test binary) saves a
// spooled capture and is killed with SIGKILL at one step of the save. Whatever it left, no half
// clip ever lies under a final name; the next run replays the capture from its spool record and
// ends with exactly one clip and one sidecar that names the capture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Files.h"
#include "tests/Burlix/clips/PopAudioPipelineSaveSupport.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace pop_audio_pipeline_save_crash_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;
using Capture = PopAudioPipeline::PendingCapture;

const Uuid spoolID = *Uuid::parse("5C0FFEE0-2F4C-4E8B-9A37-5C1D2E3F4A5B");

// The helper: arguments are the clip root and the step at which it stops and waits to be killed.
const bool registered = HelperProcess::add("clip-save-crash", [](const std::vector<std::string>& arguments) {
    const std::string& step = arguments.at(1);
    test::SaveFixture f(arguments.at(0));
    Capture capture = f.pop(true);
    capture.spoolID = spoolID;
    f.spool(capture);
    PopAudioPipeline::SaveContext context = f.context();

    std::optional<SystemCallOverride> stop;
    if (step == "after-staging-write") {
        // The staging file holds the audio; nothing else is written yet.
        context.services.captureComments = [](std::vector<std::string>, const fs::path&, const json::Value&,
                                              const std::vector<std::string>&) -> std::vector<std::string> {
            HelperProcess::signalParentAndWait();
        };
    } else if (step == "before-comments-rename") {
        // The rewrite of the staged clip's comments has written its temporary beside it, not yet
        // renamed over it.
        stop.emplace([](SystemCalls& calls) {
            calls.rename = [real = calls.rename](const char* from, const char* to) {
                if (std::string_view(to).ends_with(spoolID.uuidString() + ".flac")) HelperProcess::signalParentAndWait();
                return real(from, to);
            };
        });
    } else if (step == "after-sidecar") {
        stop.emplace([](SystemCalls& calls) {
            calls.rename = [real = calls.rename](const char* from, const char* to) {
                const int result = real(from, to);
                if (std::string_view(to).find("/.metadata/") != std::string_view::npos) HelperProcess::signalParentAndWait();
                return result;
            };
        });
    } else if (step == "after-link") {
        // The staging file goes only after the clip was linked and its folder synced.
        stop.emplace([](SystemCalls& calls) {
            calls.unlink = [real = calls.unlink](const char* path) {
                if (std::string_view(path).ends_with(spoolID.uuidString() + ".flac")) HelperProcess::signalParentAndWait();
                return real(path);
            };
        });
    } else if (step == "before-spool-finish") {
        context.services.recordClip = [](const std::string&, Clock::Date, const fs::path&, const std::string&) {
            HelperProcess::signalParentAndWait();
        };
    }
    (void)PopAudioPipeline::save(capture, context);
    return 4;  // the stop point was never reached
});

// Every ".flac" file under `folder` outside the staging folders.
std::vector<fs::path> clipsUnder(const fs::path& folder) {
    std::vector<fs::path> clips;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string text = entry.path().string();
        if (entry.path().extension() == ".flac" && text.find("/.capture-staging/") == std::string::npos) {
            clips.push_back(entry.path());
        }
    }
    return clips;
}

// Every file in the clip folders' staging folders under `root`, the spool's own folder left out.
std::vector<fs::path> stagedUnder(const fs::path& root) {
    std::vector<fs::path> staged;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path parent = entry.path().parent_path();
        if (entry.is_regular_file() && parent.filename() == ".capture-staging" && parent != CaptureSpool::folder(root)) {
            staged.push_back(entry.path());
        }
    }
    return staged;
}

std::vector<fs::path> sidecarsUnder(const fs::path& folder) {
    std::vector<fs::path> sidecars;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().parent_path().filename() == ".metadata" && entry.path().extension() == ".json") {
            sidecars.push_back(entry.path());
        }
    }
    return sidecars;
}

// Starts the helper `name` saving into a new clip root `root` and kills it once it reports that
// it reached `step`.
void killAtItsStep(const std::string& name, const fs::path& root, const std::string& step) {
    fs::create_directories(root);
    ASSERT_TRUE(test::killedAtItsPoint(name, {root.string(), step}));
}

class ClipSaveCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(ClipSaveCrash, NoHalfClipUnderAFinalNameAndTheReplayFinishesTheSave) {
    ASSERT_TRUE(registered);
    test::TempDir temp("save-crash");
    const fs::path root = temp / "clips";
    ASSERT_NO_FATAL_FAILURE(killAtItsStep("clip-save-crash", root, GetParam()));

    // What the killed save left: a clip under its final name only when it is whole and its
    // sidecar names the capture.
    for (const fs::path& clip : clipsUnder(root)) {
        EXPECT_TRUE(test::flacAccepts(clip)) << clip;
        auto sidecar = CaptureLayout::readSidecar(clip);
        ASSERT_TRUE(sidecar) << clip;
        EXPECT_EQ((*sidecar)["captureJournalID"], spoolID.uuidString());
    }

    // The next run, started after anything the killed one wrote, replays the capture from the
    // spool.
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::path& file : stagedUnder(root)) fs::last_write_time(file, earlier);
    const fs::path spoolFolder = CaptureSpool::folder(root);
    auto records = CaptureSpool::recoveryRecords(spoolFolder, false);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    auto archive = PopAudioPipeline::CaptureArchive::fromJSON(*json::parse(records->front().payload));
    ASSERT_TRUE(archive);
    auto samples = CaptureSpool::samples(records->front(), spoolFolder);
    ASSERT_TRUE(samples);
    Capture replayed = archive->capture;
    replayed.samples = *samples;
    ASSERT_TRUE(replayed.destination) << "the final spool record carries the clip's place";

    test::SaveFixture f(root);
    PopAudioPipeline::SaveContext context = f.context();
    context.inputSampleRate = archive->inputSampleRate;
    auto saved = PopAudioPipeline::save(replayed, context);
    ASSERT_TRUE(saved) << saved.error().code;
    EXPECT_EQ(saved->audioURL, root / *replayed.destination);

    EXPECT_EQ(clipsUnder(root), std::vector<fs::path>{saved->audioURL});
    EXPECT_EQ(sidecarsUnder(root), std::vector<fs::path>{saved->metadataURL});
    EXPECT_TRUE(test::flacAccepts(saved->audioURL));
    EXPECT_EQ((*CaptureLayout::readSidecar(saved->audioURL))["captureJournalID"], spoolID.uuidString());
    EXPECT_TRUE(f.records().empty());
    // Nothing the killed save staged beside the clip stays: not the staged clip, not the
    // temporary of a write into it.
    EXPECT_EQ(stagedUnder(root), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ClipSaveCrash,
                         ::testing::Values("after-staging-write", "before-comments-rename", "after-sidecar", "after-link",
                                           "before-spool-finish"),
                         [](const ::testing::TestParamInfo<std::string>& row) {
                             std::string name = row.param;
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

// A merged sequence clip under a crash: the helper spools two calls as the pipeline does when
// they are made, files them as one sequence and is killed once the merged capture is spooled
// (before its save starts, or after its clip was linked). Replaying the spool then gives the
// merged clip exactly once, and no clip of either call: the merged record supersedes theirs.
const Uuid firstCallID = *Uuid::parse("5EC0FFEE-2F4C-4E8B-9A37-5C1D2E3F4A51");
const Uuid secondCallID = *Uuid::parse("5EC0FFEE-2F4C-4E8B-9A37-5C1D2E3F4A52");

const bool sequenceRegistered = HelperProcess::add("sequence-save-crash", [](const std::vector<std::string>& arguments) {
    const std::string& step = arguments.at(1);
    test::SaveFixture f(arguments.at(0));
    PopAudioPipeline::Configuration configuration = f.configuration;
    configuration.services = f.context().services;
    std::optional<SystemCallOverride> stop;
    if (step == "spooled") {
        configuration.save = [](Capture) {
            CaptureSpool::checkpoint();
            HelperProcess::signalParentAndWait();
        };
    } else {
        configuration.save = nullptr;
        stop.emplace([](SystemCalls& calls) {
            calls.unlink = [real = calls.unlink](const char* path) {
                if (std::string_view(path).ends_with(firstCallID.uuidString() + ".flac")) HelperProcess::signalParentAndWait();
                return real(path);
            };
        });
    }
    PopAudioPipeline pipeline(configuration);
    pipeline.rollingSamples.assign(88'200, 0.001f);
    pipeline.totalSamples = 88'200;
    Capture first = f.sequenceCall(100.5, 22'050);
    first.spoolID = firstCallID;
    Capture second = f.sequenceCall(100.9, 39'690);
    second.spoolID = secondCallID;
    f.spool(first);
    f.spool(second);
    pipeline.sequenceHeld = {second, first};
    pipeline.sequenceFilings = {{"horse_call", {100.5, 100.9}, {100.5, 100.9}, 2, 0.4, 1.5}};
    pipeline.fileReadySequences();
    pipeline.saveQueue().sync([] {});
    return 4;  // the stop point was never reached
});

class SequenceSaveCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(SequenceSaveCrash, TheReplayGivesTheMergedClipOnceAndNoClipOfItsCalls) {
    ASSERT_TRUE(sequenceRegistered);
    test::TempDir temp("sequence-crash");
    const fs::path root = temp / "clips";
    ASSERT_NO_FATAL_FAILURE(killAtItsStep("sequence-save-crash", root, GetParam()));

    auto records = CaptureSpool::recoveryRecords(CaptureSpool::folder(root), false);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u) << "only the merged record is replayed";
    EXPECT_EQ(records->front().id, firstCallID);
    EXPECT_EQ(records->front().supersedes, std::vector<Uuid>{secondCallID});

    test::SaveFixture f(root);
    CaptureReplay::replayCaptures(root, false, f.context().services);
    const std::vector<fs::path> clips = clipsUnder(root);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(test::flacAccepts(clips.front()));
    const fs::path sidecar = CaptureLayout::metadataURL(clips.front());
    EXPECT_EQ(sidecarsUnder(root), std::vector<fs::path>{sidecar});
    const auto jq = [&](const std::string& filter) {
        return test::runTool("jq -c " + test::quoted(filter) + " " + test::quoted(sidecar)).output;
    };
    EXPECT_EQ(jq("[.captureJournalID, .sequence.outcome, (.sequence.calls | length)]"),
              "[\"" + firstCallID.uuidString() + "\",\"completed\",2]\n");
    EXPECT_TRUE(f.records().empty());
}

INSTANTIATE_TEST_SUITE_P(MergedSpooled, SequenceSaveCrash, ::testing::Values("spooled", "linked"),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

}  // namespace
}  // namespace pop_audio_pipeline_save_crash_tests
}  // namespace burlix
