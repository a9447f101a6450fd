// Saves that fail for a passing cause: the running program holds the captures, says why once,
// counts them for the control server, and saves them once the cause has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/Burlix/clips/PopAudioPipelineSaveSupport.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace capture_save_holds_tests {
namespace {

namespace fs = std::filesystem;
using Capture = PopAudioPipeline::PendingCapture;

// A disk with a little room left: small files still fit, a capture's audio does not.
void leaveLittleRoom(std::optional<SystemCallOverride>& calls) {
    calls.emplace([](SystemCalls& table) {
        table.write = [](int fd, const void* buffer, size_t count) -> ssize_t {
            if (count <= 16 * 1024) return realSystemCalls().write(fd, buffer, count);
            errno = ENOSPC;
            return -1;
        };
    });
}

// `folder` moves aside and a plain file takes its name; `mend` undoes it.
void replaceByFile(const fs::path& folder) {
    fs::rename(folder, fs::path(folder.native() + ".away"));
    test::writeFile(folder, "not a folder");
}
void restoreFolder(const fs::path& folder) {
    fs::remove(folder);
    fs::rename(fs::path(folder.native() + ".away"), folder);
}

struct Fault {
    const char* name;
    const char* reason;  // the cause's name in the log line and in "heldReason"
    // Whether the capture's spool record can be written while the cause lasts.
    bool spooledWhileHeld;
    std::function<void(const test::SaveFixture&, std::optional<SystemCallOverride>&)> start;
    std::function<void(const test::SaveFixture&, std::optional<SystemCallOverride>&)> end;
    // The folder the log lines name; none: the clips folder.
    std::function<fs::path(const test::SaveFixture&)> folder = nullptr;
};

// The day's ".metadata" folder of the fixture's captures.
fs::path todaysMetadata(const test::SaveFixture& f) { return f.root / f.day() / CaptureLayout::metadataFolderName; }

TEST(CaptureSaveHolds, ACaptureHeldForAPassingCauseIsSavedByTheRunningProgramOnceItHasGone) {
    using Calls = std::optional<SystemCallOverride>;
    const test::TempDir outside("outside-the-clips");
    const std::vector<Fault> faults = {
        {"the clips folder replaced by a file", "clips-folder-not-a-folder", false,
         [](const auto& f, Calls&) { replaceByFile(f.root); }, [](const auto& f, Calls&) { restoreFolder(f.root); }},
        {"the clips folder's disk gone", "clips-folder-missing", false,
         [](const auto& f, Calls&) { replaceByFile(f.root.parent_path()); },
         [](const auto& f, Calls&) { restoreFolder(f.root.parent_path()); }},
        {"a full disk", "disk-full", false, [](const auto&, Calls& calls) { test::refuseWrites(calls, ENOSPC); },
         [](const auto&, Calls& calls) { calls.reset(); }},
        // A one-byte probe still fits: the refused write itself names the full disk.
        {"a disk with a little room left", "disk-full", false, [](const auto&, Calls& calls) { leaveLittleRoom(calls); },
         [](const auto&, Calls& calls) { calls.reset(); }},
        {"a failing disk under the clip folders", "io-error", true,
         [](const auto& f, Calls& calls) { test::refuseWrites(calls, EIO, (f.root / f.day()).native() + "/"); },
         [](const auto&, Calls& calls) { calls.reset(); }},
        // Refused rather than written through (the links' folders stay empty), and said why. The
        // day's routine clips have a folder of their own, linked away too.
        {"today's metadata folders links to folders outside the clips", "clips-folder-link", true,
         [&outside](const auto& f, Calls&) {
             for (const char* away : {"day", "routine"}) fs::create_directories(outside / away);
             fs::create_directories(f.root / f.day() / "Routine");
             fs::create_symlink(outside / "day", todaysMetadata(f));
             fs::create_symlink(outside / "routine", f.root / f.day() / "Routine" / CaptureLayout::metadataFolderName);
         },
         [&outside](const auto& f, Calls&) {
             for (const char* away : {"day", "routine"}) {
                 EXPECT_TRUE(fs::is_empty(outside / away)) << "a save wrote through the link";
             }
             fs::remove(todaysMetadata(f));
             fs::remove(f.root / f.day() / "Routine" / CaptureLayout::metadataFolderName);
         },
         todaysMetadata},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        test::SaveFixture f(TestRun::home() / ("volume-" + Uuid::random().uuidString()) / "Roviro Clips");
        auto executor = std::make_shared<ManualExecutor>();
        auto pipeline = std::make_unique<PopAudioPipeline>(f.savingConfiguration(executor));
        std::vector<fs::path> completed;
        auto completion = [&](const SavedPop* saved) { completed.push_back(saved ? saved->audioURL : fs::path()); };
        Log::Capture log;
        auto holdLines = [&] {
            std::vector<std::string> lines;
            for (const std::string& line : log.lines()) {
                if (line.starts_with("[Burlix] capture-save-")) lines.push_back(line);
            }
            return lines;
        };
        // Said once when saving stops, with the captures it holds, and once when it resumes, with
        // the most it held.
        const std::string folder = fault.folder ? fault.folder(f).native() : f.root.native();
        const std::string held = "[Burlix] capture-save-held cause=" + std::string(fault.reason) + " folder=" + folder + " held=1";
        const std::string resumed =
            "[Burlix] capture-save-resumed cause=" + std::string(fault.reason) + " folder=" + folder + " held=2";

        Calls calls;
        fault.start(f, calls);
        Capture first = f.pop(true);
        first.onCompletion = completion;
        pipeline->scheduleSave(first);
        executor->runUntilIdle();
        EXPECT_TRUE(completed.empty());
        EXPECT_EQ(holdLines(), std::vector<std::string>{held});

        // The spool holds what the cause lets it hold: a capture on disk is not unsaved.
        const bool onDisk = fault.spooledWhileHeld;
        EXPECT_EQ(CaptureSpool::checkpoint(), onDisk ? 0 : 1);
        if (onDisk) {
            EXPECT_EQ(f.records().size(), 1u);
        }

        // Tries while the cause lasts, several of them at the longest wait between tries (each
        // try analyses the oldest capture again, so a few stand for any number): the captures
        // wait, counted, without a line per try or per capture.
        Capture second = f.pop(false);
        second.onCompletion = completion;
        pipeline->scheduleSave(second);
        executor->advance(8 * PopAudioPipeline::maximumRetrySeconds);
        EXPECT_TRUE(completed.empty());
        const json::Value captures = CaptureSaveHolds::capturesJSON();
        EXPECT_EQ(captures["held"], 2);
        EXPECT_EQ(captures["heldReason"], fault.reason);
        EXPECT_EQ(captures["unjournaled"], onDisk ? 0 : 2);
        EXPECT_EQ(holdLines(), std::vector<std::string>{held});
        for (const std::string& message : log.systemMessages()) {
            EXPECT_EQ(message.find("capture save failed"), std::string::npos) << message;
        }

        // Once the cause has gone, the next try saves both within the longest wait.
        fault.end(f, calls);
        executor->advance(PopAudioPipeline::maximumRetrySeconds);
        ASSERT_EQ(completed.size(), 2u);
        for (const fs::path& clip : completed) EXPECT_TRUE(fs::is_regular_file(clip)) << clip;
        EXPECT_EQ(holdLines(), (std::vector<std::string>{held, resumed}));
        EXPECT_EQ(CaptureSaveHolds::capturesJSON()["held"], 0);
        EXPECT_EQ(CaptureSaveHolds::capturesJSON()["heldReason"], "");
        EXPECT_TRUE(f.records().empty()) << "the saved captures left the spool";
        EXPECT_EQ(executor->pendingCount(), 0u) << "no try is left once nothing waits";
    }
}

// A capture whose spool writes the disk refused while it was still recording keeps no audio
// only there: its save writes the complete capture in their place (withdrawing them), is held
// while the disk is full, and its clip holds every sample heard, before and after the trigger.
TEST(CaptureSaveHolds, ACaptureRecordedWhileTheSpoolRefusedWritesIsSavedWithEverySample) {
    test::SaveFixture f;
    auto executor = std::make_shared<ManualExecutor>();
    PopAudioPipeline pipeline(f.savingConfiguration(executor));
    std::vector<fs::path> completed;

    std::optional<SystemCallOverride> calls;
    leaveLittleRoom(calls);
    Capture capture = f.pop(true);
    const std::size_t heard = 15'434 + 1'000;  // the trigger and a little after it
    std::vector<float> expected(capture.samples.begin(), capture.samples.begin() + heard);
    capture.samples.resize(heard);
    capture.remainingPostSamples = 19'845 - 1'000;
    capture.onCompletion = [&](const SavedPop* saved) { completed.push_back(saved ? saved->audioURL : fs::path()); };
    pipeline.checkpoint(capture);
    pipeline.pendingCaptures.push_back(capture);
    double uptime = 100;
    for (int block = 0; block < 6; ++block) {
        std::vector<float> audio(4'410);
        for (std::size_t index = 0; index < audio.size(); ++index) audio[index] = 0.01f * float((index + block) % 50);
        const std::size_t taken = std::min<std::size_t>(audio.size(), 19'845 - 1'000 - (expected.size() - heard));
        expected.insert(expected.end(), audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(taken));
        uptime += 0.1;
        pipeline.process(audio, uptime);
    }
    ASSERT_EQ(expected.size(), 15'434u + 19'845u);
    executor->runUntilIdle();
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(CaptureSaveHolds::status().held, 1);
    EXPECT_GT(CaptureSpool::checkpoint(), 0);

    calls.reset();
    executor->advance(PopAudioPipeline::maximumRetrySeconds);
    ASSERT_EQ(completed.size(), 1u);
    ASSERT_TRUE(fs::is_regular_file(completed[0]));
    const json::Value sidecar = json::Value::parse(test::readFile(CaptureLayout::metadataURL(completed[0])));
    EXPECT_EQ(sidecar["audioSHA256"], PopAudioPipeline::audioHash(expected, completed[0]).value());
    EXPECT_TRUE(f.records().empty());
}

// The pipeline tells the spool which captures clicked nothing: on a disk that takes no spool
// write and a reserve under the candidates' mark (here none at all), a candidate the recogniser
// held back ("Rejected") and a blocked pop ("Blocked") are the ones counted as candidates waiting
// in memory; a clicked pop, a named sound and a missed call are not.
TEST(CaptureSaveHolds, OnlyCapturesThatClickedNothingWaitAsCandidates) {
    test::SaveFixture f;
    std::optional<SystemCallOverride> calls;
    test::refuseWrites(calls, ENOSPC, CaptureSpool::folder(f.root).native() + "/");
    for (const std::optional<std::string>& sound :
         {std::optional<std::string>(), std::optional<std::string>("pop-rejected"), std::optional<std::string>("pop-blocked"),
          std::optional<std::string>("cluck"), std::optional<std::string>(PopAudioPipeline::missedSound)}) {
        Capture capture = f.pop(true);
        capture.sound = sound;
        f.pipeline->checkpoint(capture);
    }
    EXPECT_EQ(CaptureSpool::checkpoint(), 5);
    EXPECT_EQ(CaptureSpool::status().candidatesWaiting, 2);

    calls.reset();
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(CaptureSpool::status().candidatesWaiting, 0);
    EXPECT_EQ(f.records().size(), 5u);
}

// A long wait keeps the audio of at most 16 held captures in memory: beyond them a capture whose
// record is on disk leaves its audio to the spool and gets it back from there for the try that
// saves it. (The test marks the spool's copies to see which audio each clip was made from.)
TEST(CaptureSaveHolds, HeldCapturesBeyondSixteenWaitInTheSpoolOnlyAndAreAllSaved) {
    constexpr std::size_t inMemory = 16;
    constexpr std::size_t count = inMemory + 4;
    test::SaveFixture f;
    auto executor = std::make_shared<ManualExecutor>();
    PopAudioPipeline pipeline(f.savingConfiguration(executor));
    std::vector<Capture> captures;
    std::vector<fs::path> completed;
    auto completion = [&](const SavedPop* saved) { completed.push_back(saved ? saved->audioURL : fs::path()); };

    // The clip folders fail; the spool, elsewhere, takes every record.
    std::optional<SystemCallOverride> calls;
    test::refuseWrites(calls, EIO, (f.root / f.day()).native() + "/");
    for (std::size_t index = 0; index < count; ++index) {
        Capture capture = f.pop(index % 2 == 0);
        capture.onCompletion = completion;
        captures.push_back(capture);
        pipeline.scheduleSave(std::move(capture));
        executor->runUntilIdle();
    }
    ASSERT_EQ(CaptureSaveHolds::status().held, static_cast<std::int64_t>(count));
    EXPECT_EQ(CaptureSpool::checkpoint(), 0) << "nothing held is unsaved";
    calls.reset();

    // Each record's copy of sample 7 now differs from the capture's own.
    constexpr float mark = -0.25f;
    const fs::path spool = CaptureSpool::folder(f.root);
    const auto records = f.records();
    ASSERT_EQ(records.size(), count);
    for (const CaptureSpool::Record& record : records) {
        std::fstream pcm(spool / record.pcm, std::ios::in | std::ios::out | std::ios::binary);
        pcm.seekp(7 * sizeof(float));
        pcm.write(reinterpret_cast<const char*>(&mark), sizeof mark);
    }

    executor->advance(PopAudioPipeline::maximumRetrySeconds);
    ASSERT_EQ(completed.size(), count);
    for (std::size_t index = 0; index < count; ++index) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(fs::is_regular_file(completed[index]));
        std::vector<float> audio = captures[index].samples;
        if (index >= inMemory) audio[7] = mark;  // read back from the spool
        const json::Value sidecar = json::Value::parse(test::readFile(CaptureLayout::metadataURL(completed[index])));
        EXPECT_EQ(sidecar["audioSHA256"], PopAudioPipeline::audioHash(audio, completed[index]).value());
    }
    EXPECT_TRUE(f.records().empty());
}

// A missed call committed into `pipeline`, with what its commit hears: the holds (cause and
// clip) and the clips it ends in.
struct MissedCommit {
    std::vector<std::pair<std::string, fs::path>> holds;
    std::vector<fs::path> completed;

    MissedCommit(const test::SaveFixture& f, PopAudioPipeline& pipeline) {
        FakeClock clock;
        Capture missed = f.pop(true);
        missed.sound = std::string(PopAudioPipeline::missedSound);
        missed.detectionID = missed.spoolID;
        missed.missedPressedAt = missed.detectedAt + std::chrono::seconds(6);
        const Uuid token = Uuid::random();
        pipeline.preparedCaptures[token] = {missed, clock.uptime() + 60, 6};
        pipeline.commitPreparedCapture(
            token, [this](const SavedPop* saved, Clock::Date, double) { completed.push_back(saved ? saved->audioURL : fs::path()); },
            [this](const std::string& reason, const fs::path& clip) { holds.emplace_back(reason, clip); }, clock);
    }

    // The call ended where its hold said, the only folder in the day's "Missed", with no staged
    // clip left.
    void expectSavedAloneWhereHeld(const fs::path& missedFolder) const {
        ASSERT_EQ(completed.size(), 1u);
        ASSERT_EQ(holds.size(), 1u);
        EXPECT_EQ(completed[0], holds[0].second) << "saved where the held save said it would be";
        EXPECT_TRUE(fs::is_regular_file(completed[0]));
        std::vector<fs::path> folders;
        std::string everything;
        for (const auto& entry : fs::recursive_directory_iterator(missedFolder)) {
            everything += entry.path().string() + "\n";
            if (entry.is_directory() && entry.path().parent_path() == missedFolder) folders.push_back(entry.path());
        }
        EXPECT_EQ(folders, std::vector<fs::path>{completed[0].parent_path()}) << everything;
        const fs::path staging = completed[0].parent_path() / ".capture-staging";
        EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging)) << everything;
    }
};

// A missed call whose first try made its folder and staged its clip, and then found the disk
// full: the commit hears at once that the save waits (and where it will be), once however many
// tries follow, and once room is back the save finishes in that same folder, leaving no second
// folder and no staged clip behind.
TEST(CaptureSaveHolds, AMissedCallHeldOnAFullDiskSaysSoOnceAndIsSavedInTheFolderItsFirstTryMade) {
    test::SaveFixture f;
    auto executor = std::make_shared<ManualExecutor>();
    PopAudioPipeline pipeline(f.savingConfiguration(executor));
    std::optional<SystemCallOverride> calls;
    // The day's folders take names but no bytes: the try makes the missed call's folder and an
    // empty staged clip, whose audio the disk refuses.
    test::refuseWrites(calls, ENOSPC, (f.root / f.day()).native() + "/");
    MissedCommit commit(f, pipeline);
    executor->runUntilIdle();
    const fs::path missedFolder = f.root / f.day() / "Missed";
    ASSERT_EQ(commit.holds.size(), 1u);
    EXPECT_EQ(commit.holds[0].first, "disk-full");
    EXPECT_EQ(commit.holds[0].second.filename(), "full clip.flac");
    EXPECT_EQ(commit.holds[0].second.parent_path().parent_path(), missedFolder);
    EXPECT_TRUE(commit.completed.empty());

    executor->advance(8 * PopAudioPipeline::maximumRetrySeconds);
    EXPECT_EQ(commit.holds.size(), 1u) << "said once, not once per try";
    EXPECT_TRUE(commit.completed.empty());

    calls.reset();
    executor->advance(PopAudioPipeline::maximumRetrySeconds);
    commit.expectSavedAloneWhereHeld(missedFolder);
    EXPECT_TRUE(f.records().empty());
}

// The same on a real disk: today's clip folder is a small ext4 file system with a few blocks
// left, room for the missed call's folders and an empty staged clip but not for its audio. The
// save is held as "disk-full", and once the disk has room again it ends in the folder its first
// try made, with nothing else left in the "Missed" folder.
TEST(CaptureSaveHolds, AMissedCallHeldOnARealFullDiskEndsInTheFolderItsFirstTryMade) {
    test::inAFreshProcess([] {
        test::SaveFixture f;
        // Made before the pipeline's own threads, which would not see it otherwise.
        const test::SmallDisk disk(f.root / f.day(), 4 << 20, test::SmallDisk::FileSystem::ext4);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        test::writeFile(disk.path() / "spare", std::string(16 * 1024, 's'));
        ASSERT_TRUE(test::SmallDisk::fill(disk.path()));
        fs::remove(disk.path() / "spare");

        auto executor = std::make_shared<ManualExecutor>();
        PopAudioPipeline pipeline(f.savingConfiguration(executor));
        MissedCommit commit(f, pipeline);
        executor->runUntilIdle();
        ASSERT_EQ(commit.holds.size(), 1u);
        EXPECT_EQ(commit.holds[0].first, "disk-full");
        EXPECT_TRUE(commit.completed.empty());

        test::SmallDisk::empty(disk.path());
        executor->advance(PopAudioPipeline::maximumRetrySeconds);
        commit.expectSavedAloneWhereHeld(f.root / f.day() / "Missed");
    });
}

TEST(CaptureSaveHolds, ASaveThatSucceedsLetsTheHeldOnesGoAtOnceAndTheEndOfThePipelineTriesThemOnceMore) {
    test::SaveFixture f;
    auto executor = std::make_shared<ManualExecutor>();
    PopAudioPipeline pipeline(f.savingConfiguration(executor));
    std::vector<fs::path> completed;
    auto completion = [&](const SavedPop* saved) { completed.push_back(saved ? saved->audioURL : fs::path()); };
    Log::Capture log;

    std::optional<SystemCallOverride> calls;
    test::refuseWrites(calls, ENOSPC);
    Capture held = f.pop(true);
    held.onCompletion = completion;
    pipeline.scheduleSave(held);
    executor->runUntilIdle();
    ASSERT_EQ(CaptureSaveHolds::status().held, 1);
    calls.reset();

    // A new capture saved before the next try takes the held one with it.
    Capture next = f.pop(false);
    next.onCompletion = completion;
    pipeline.scheduleSave(next);
    executor->runUntilIdle();
    EXPECT_EQ(completed.size(), 2u);
    EXPECT_EQ(CaptureSaveHolds::status().held, 0);

    // Ending the pipeline does not wait for the next try either.
    test::refuseWrites(calls, ENOSPC);
    Capture last = f.pop(true);
    last.onCompletion = completion;
    pipeline.scheduleSave(last);
    executor->runUntilIdle();
    ASSERT_EQ(CaptureSaveHolds::status().held, 1);
    calls.reset();
    pipeline.finish(false);
    executor->runUntilIdle();
    EXPECT_EQ(completed.size(), 3u);
    EXPECT_EQ(CaptureSaveHolds::status().held, 0);
}

}  // namespace
}  // namespace capture_save_holds_tests
}  // namespace burlix
