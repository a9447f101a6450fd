#include "Burlix/clips/CaptureReplay.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "Burlix/audio/RecorderActivity.h"
#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/CaptureSpoolReserve.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/PopProcessingWorker.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/DetectionHistory.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/Burlix/clips/CaptureSpoolTestSupport.h"
#include "tests/Burlix/clips/PopAudioPipelineSaveSupport.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace capture_replay_tests {
namespace {

namespace fs = std::filesystem;
using Capture = PopAudioPipeline::PendingCapture;

// The replay queue is made once in a process, on the first environment's executor: every test
// here hands in this one, or the later tests' replays would wait on an executor no one runs.
std::shared_ptr<ManualExecutor> replayExecutor() {
    static const auto shared = std::make_shared<ManualExecutor>();
    return shared;
}
using test::HelperProcess;
using test::SaveFixture;

// Every clip file under the root, the spool's staging left out.
std::vector<fs::path> clipsUnder(const fs::path& root) {
    std::vector<fs::path> clips;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().native().starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->path().extension() == ".flac") clips.push_back(it->path());
    }
    return clips;
}

// `jq -r FILTER FILE`, its output without the final newline.
std::string jq(const std::string& filter, const fs::path& file) {
    const test::ToolResult result = test::runTool("jq -r " + test::quoted(filter) + " " + test::quoted(file));
    std::string output = result.output;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Exactly one clip under the root, accepted by `flac -t`, with exactly one sidecar that names
// the capture it came from.
void expectOneClipOf(const fs::path& root, const Uuid& spoolID) {
    const auto clips = clipsUnder(root);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(test::flacAccepts(clips.front()));
    const fs::path sidecar = CaptureLayout::metadataURL(clips.front());
    EXPECT_EQ(jq(".captureJournalID", sidecar), spoolID.uuidString());
    std::size_t sidecars = 0;
    for (const auto& entry : fs::directory_iterator(sidecar.parent_path())) sidecars += entry.path().extension() == ".json";
    EXPECT_EQ(sidecars, 1u);
}

// --- what a replay does with each kind of record ---------------------------------------------

TEST(CaptureReplay, RecordsBecomeClipsOrAreDiscardedOrSetAside) {
    enum class Outcome { clip, discarded, setAside };
    struct Case {
        const char* name;
        std::function<void(Capture&)> shape;
        Outcome outcome;
        bool removeSamples = false;
        bool brokenPayload = false;
        // A missed call: the run that recorded it never wrote its candidates, and now never will.
        bool candidatesLost = false;
    };
    const std::vector<Case> cases = {
        {"a pop", [](Capture&) {}, Outcome::clip},
        {"a missed call",
         [](Capture& c) {
             c.sound = std::string(PopAudioPipeline::missedSound);
             c.missedPressedAt = c.detectedAt + std::chrono::seconds(6);
         },
         Outcome::clip, false, false, true},
        {"a background sample", [](Capture& c) { c.sound = "background"; }, Outcome::discarded},
        {"a speech sample", [](Capture& c) { c.sound = "speech-sample"; }, Outcome::discarded},
        {"a harvest sample, whatever its sound", [](Capture& c) {
             c.sound = "cluck";
             c.harvest = HarvestInfo{};
             c.harvest->recorder = "quiet";
         }, Outcome::discarded},
        {"samples gone", [](Capture&) {}, Outcome::setAside, true},
        {"a payload that is not an archive", [](Capture&) {}, Outcome::setAside, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f;
        const fs::path folder = CaptureSpool::folder(f.root);
        Capture capture = f.pop(true);
        c.shape(capture);
        CaptureSpool::Record record = test::earlierRecord(*f.pipeline->archive(capture), SaveFixture::detectedAt());
        record.id = capture.spoolID;
        record.pcm = capture.spoolID.uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
        if (c.brokenPayload) record.payload = R"({"capture":{}})";
        test::writeSpoolRecord(folder, record, capture.samples);
        test::writeFile(folder / (capture.spoolID.uuidString() + "-sibling-" + Uuid::random().uuidString() + ".pcm"), "s");
        if (c.removeSamples) fs::remove(folder / record.pcm);

        const std::int64_t rejectedBefore = CaptureSpool::status().rejected;
        Log::Capture log;
        CaptureReplay::replayCaptures(f.root, false, f.context().services);
        EXPECT_TRUE(f.records().empty()) << "no record is left to replay";
        const std::string failure = "[Burlix] capture-replay-failed id=" + capture.spoolID.uuidString() + " step=";
        const auto lines = log.lines();
        const bool failed = std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(failure); });
        switch (c.outcome) {
            case Outcome::clip: {
                expectOneClipOf(f.root, capture.spoolID);
                EXPECT_FALSE(failed);
                EXPECT_EQ(f.recorded.size(), 1u);
                const auto clips = clipsUnder(f.root);
                const std::string lost = "[Burlix] " + std::string(CaptureReplay::missedCandidatesLostEvent) +
                                         " clip=" + (clips.empty() ? std::string() : clips.front().string());
                EXPECT_EQ(std::ranges::count(lines, lost), c.candidatesLost ? 1 : 0) << lost;
                break;
            }
            case Outcome::discarded:
                EXPECT_TRUE(clipsUnder(f.root).empty());
                EXPECT_FALSE(failed);
                EXPECT_EQ(test::fileNames(folder), std::vector<std::string>{}) << "record, samples and siblings deleted";
                break;
            case Outcome::setAside:
                EXPECT_TRUE(clipsUnder(f.root).empty());
                EXPECT_TRUE(failed);
                EXPECT_TRUE(fs::exists(folder / CaptureSpool::rejectedFolderName / (capture.spoolID.uuidString() + ".json")));
                // Set aside, it no longer counts as outstanding (a settings import would wait on it).
                EXPECT_EQ(CaptureSpool::status().pending, 0);
                EXPECT_EQ(CaptureSpool::status().rejected, rejectedBefore + 1);
                // Logged once: the next replay finds nothing.
                log.clear();
                CaptureReplay::replayCaptures(f.root, false, f.context().services);
                EXPECT_TRUE(log.lines().empty());
                break;
        }
    }
}

// A save that fails for no cause that passes says why, once however often the replay tries it
// again, and the record stays for the next replay.
TEST(CaptureReplay, AFailedSaveStaysForTheNextReplayAndIsSaidOnceWithItsError) {
    SaveFixture f;
    Capture capture = f.pop(false);
    capture.destination = "../outside.flac";  // refused before anything is written
    CaptureSpool::Record record = test::earlierRecord(*f.pipeline->archive(capture), SaveFixture::detectedAt());
    record.id = capture.spoolID;
    test::writeSpoolRecord(CaptureSpool::folder(f.root), record, capture.samples);
    for (int attempt = 0; attempt < 3; ++attempt) {
        Log::Capture log;
        CaptureReplay::replayCaptures(f.root, false, f.context().services);
        const std::vector<std::string> said{"[Burlix] capture-replay-failed id=" + capture.spoolID.uuidString() +
                                            " step=save domain=1 code=259"};
        EXPECT_EQ(log.lines(), attempt == 0 ? said : std::vector<std::string>{}) << "attempt " << attempt;
        EXPECT_EQ(f.records().size(), 1u);
    }
}

// Saves that a full disk refuses are held, not failed: the cause is said once for them all,
// "held" counts them while they wait, and once the disk takes writes again the next replay saves
// them and says the cause has gone.
TEST(CaptureReplay, SavesAFullDiskRefusesAreHeldCountedAndSavedOnceItHasRoom) {
    SaveFixture f;
    const fs::path folder = CaptureSpool::folder(f.root);
    std::vector<Uuid> ids;
    for (int index = 0; index < 3; ++index) {
        Capture capture = f.pop(true);
        capture.detectedAt += std::chrono::seconds(index);  // three clips, three names
        CaptureSpool::Record record = test::earlierRecord(*f.pipeline->archive(capture), SaveFixture::detectedAt());
        record.id = capture.spoolID;
        test::writeSpoolRecord(folder, record, capture.samples);
        ids.push_back(capture.spoolID);
    }
    std::optional<SystemCallOverride> full;
    test::refuseWrites(full, ENOSPC, f.root.string());
    for (int attempt = 0; attempt < 2; ++attempt) {
        Log::Capture log;
        CaptureReplay::replayCaptures(f.root, false, f.context().services);
        const std::vector<std::string> said{"[Burlix] capture-save-held cause=disk-full folder=" + f.root.string() + " held=3"};
        EXPECT_EQ(log.lines(), attempt == 0 ? said : std::vector<std::string>{}) << "attempt " << attempt;
        EXPECT_EQ(CaptureSaveHolds::status().held, 3);
        EXPECT_EQ(CaptureSaveHolds::status().reason, "disk-full");
        EXPECT_EQ(f.records().size(), 3u);
    }
    full.reset();
    Log::Capture log;
    CaptureReplay::replayCaptures(f.root, false, f.context().services);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[Burlix] capture-save-resumed cause=disk-full folder=" +
                                                    f.root.string() + " held=3"});
    EXPECT_EQ(clipsUnder(f.root).size(), 3u);
    EXPECT_TRUE(f.records().empty());
    EXPECT_EQ(CaptureSaveHolds::status().held, 0);
}

// Where the disk has room for only some of the clips (the restart after a kill on a full disk),
// the clicked pops' come first: a replay saves the captures kept only for study ("-rejected",
// "-blocked") after the others, whatever order the spool lists them in.
TEST(CaptureReplay, ClickedPopsAreSavedBeforeTheCapturesKeptForStudy) {
    SaveFixture f;
    const fs::path folder = CaptureSpool::folder(f.root);
    struct Spooled {
        const char* id;  // the spool lists records in name order
        const char* sound;
    };
    const Spooled spooled[] = {{"00000000-0000-4000-8000-000000000001", "cluck-rejected"},
                               {"00000000-0000-4000-8000-000000000002", "cluck"},
                               {"00000000-0000-4000-8000-000000000003", "cluck-blocked"},
                               {"00000000-0000-4000-8000-000000000004", "horse_call"}};
    int second = 0;
    for (const Spooled& each : spooled) {
        Capture capture = f.pop(true);
        capture.sound = each.sound;
        capture.spoolID = *Uuid::parse(each.id);
        capture.detectedAt += std::chrono::seconds(second++);
        CaptureSpool::Record record = test::earlierRecord(*f.pipeline->archive(capture), SaveFixture::detectedAt());
        record.id = capture.spoolID;
        test::writeSpoolRecord(folder, record, capture.samples);
    }
    CaptureReplay::replayCaptures(f.root, false, f.context().services);
    std::vector<std::string> sounds;
    for (const std::string& line : f.recorded) sounds.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(sounds, (std::vector<std::string>{"cluck", "horse_call", "cluck-rejected", "cluck-blocked"}));
    EXPECT_TRUE(f.records().empty());
}

// Captures of the same second with the same sound are named alike. Held while the clips' folder
// refuses writes (the spool's folder takes them, so each record keeps the place its save chose),
// they each become a clip of their own once the folder takes writes again, none refused as
// belonging to another capture.
TEST(CaptureReplay, CapturesOfOneSecondHeldForRoomEachBecomeAClipOfTheirOwn) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> sounds;
    };
    const std::vector<Case> cases = {
        {"three pops", {std::nullopt, std::nullopt, std::nullopt}},
        {"a clicked pop and its two candidates", {std::nullopt, "cluck-rejected", "cluck-rejected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f;
        const fs::path folder = CaptureSpool::folder(f.root);
        std::vector<Uuid> ids;
        for (const std::optional<std::string>& sound : c.sounds) {
            Capture capture = f.pop(true);
            capture.sound = sound;
            CaptureSpool::Record record = test::earlierRecord(*f.pipeline->archive(capture), SaveFixture::detectedAt());
            record.id = capture.spoolID;
            test::writeSpoolRecord(folder, record, capture.samples);
            ids.push_back(capture.spoolID);
        }
        {
            // Every write under the clips root but the spool's is refused for want of room.
            const SystemCallOverride full([root = f.root.native() + "/", spool = folder.native() + "/"](SystemCalls& calls) {
                calls.write = [root, spool](int fd, const void* data, std::size_t size) -> ssize_t {
                    const std::string path = test::pathOfDescriptor(fd);
                    if (path.starts_with(root) && !path.starts_with(spool)) return errno = ENOSPC, -1;
                    return realSystemCalls().write(fd, data, size);
                };
            });
            CaptureReplay::replayCaptures(f.root, false, f.context().services);
            EXPECT_EQ(CaptureSaveHolds::status().held, std::int64_t(ids.size()));
        }
        Log::Capture log;
        CaptureReplay::replayCaptures(f.root, false, f.context().services);
        EXPECT_FALSE(std::ranges::any_of(log.lines(), [](const std::string& line) {
            return line.starts_with("[Burlix] capture-replay-failed");
        })) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(f.records().empty());
        const std::vector<fs::path> clips = clipsUnder(f.root);
        ASSERT_EQ(clips.size(), ids.size());
        std::vector<std::string> owners;
        for (const fs::path& clip : clips) owners.push_back(jq(".captureJournalID", CaptureLayout::metadataURL(clip)));
        std::vector<std::string> expected;
        for (const Uuid& id : ids) expected.push_back(id.uuidString());
        std::ranges::sort(owners);
        std::ranges::sort(expected);
        EXPECT_EQ(owners, expected);
    }
}

TEST(CaptureReplay, ThisRunsRecordsWaitUnlessAsked) {
    SaveFixture f;
    Capture capture = f.pop(false);
    f.spool(capture);  // written by this process
    CaptureReplay::replayCaptures(f.root, false, f.context().services);
    EXPECT_TRUE(clipsUnder(f.root).empty());
    CaptureReplay::replayCaptures(f.root, true, f.context().services);
    expectOneClipOf(f.root, capture.spoolID);
}

// --- the restart after a kill on a full disk -------------------------------------------------

// What a run killed on a small disk kept full leaves, once the disk is freed: its captures at
// home, in the files the reserve's slots became (a sample slot's blocks under each sample file, a
// record slot's under each record), and some room, less than their clips need. With
// `reserveTakesTheRoom` the reserve holds the rest of the disk (a restart of an earlier build
// grew it into the freed room): only a few KB are free.
struct FreedDisk {
    std::vector<Uuid> ids;
};
void allocate(const fs::path& file, std::int64_t bytes) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(bytes)), 0);
}
FreedDisk leaveKilledRunsCaptures(SaveFixture& f, int count, bool reserveTakesTheRoom) {
    FreedDisk left;
    const fs::path folder = CaptureSpool::folder(f.root);
    for (int index = 0; index < count; ++index) {
        Capture capture = f.pop(true);
        capture.detectedAt += std::chrono::seconds(index);
        CaptureSpool::Record record = test::earlierRecord(*f.pipeline->archive(capture), SaveFixture::detectedAt());
        record.id = capture.spoolID;
        test::writeSpoolRecord(folder, record, capture.samples);
        allocate(folder / record.pcm, CaptureSpoolReserve::slotBytes);
        allocate(folder / (record.id.uuidString() + ".json"), CaptureSpoolReserve::recordSlotBytes);
        left.ids.push_back(record.id);
    }
    if (!reserveTakesTheRoom) return left;
    fs::create_directories(folder / CaptureSpool::reserveFolderName);
    for (bool sample = true;; sample = !sample) {
        const fs::path slot = folder / CaptureSpool::reserveFolderName / ("slot-" + Uuid::random().uuidString());
        const UniqueFd fd(::open(slot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0,
                              sample ? CaptureSpoolReserve::slotBytes : CaptureSpoolReserve::recordSlotBytes) == 0) {
            continue;
        }
        fs::remove(slot);
        if (!sample) break;
    }
    return left;
}

struct FreedDiskRow {
    std::string name;
    bool reserveTakesTheRoom;
};
void PrintTo(const FreedDiskRow& row, std::ostream* out) { *out << row.name; }

class CaptureReplayAfterAKill : public ::testing::TestWithParam<FreedDiskRow> {};

// Every capture the killed run kept becomes a clip within a few replays (the launch's, then one
// every 5 s): the reserve does not take the room their clips need, however much the runs before
// made it hold, and gives back what it holds while their saves wait for room. Before, the reserve
// grew back into the freed room at the launch (or held it already), the first few clips took the
// rest, and the others were held for a full disk for good, taken back into the reserve at every try.
TEST_P(CaptureReplayAfterAKill, EveryCaptureWaitingAtHomeBecomesAClipWithinAFewReplays) {
    const FreedDiskRow row = GetParam();
    test::inAFreshProcess([&row] {
        constexpr int captures = 16;
        test::TempDir temp("replay-after-a-kill");
        const test::SmallDisk disk(temp / "disk", 3 * 1024 * 1024 + 512 * 1024);
        if (!disk.available()) GTEST_SKIP() << "no small file system here: " << disk.why();
        SaveFixture f(disk.path() / "Roviro Clips");
        const FreedDisk left = leaveKilledRunsCaptures(f, captures, row.reserveTakesTheRoom);
        Log::Capture log;
        for (int replay = 0; replay < 4; ++replay) CaptureReplay::replayCaptures(f.root, false, f.context().services);
        EXPECT_EQ(clipsUnder(f.root).size(), std::size_t(captures)) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(f.records().empty());
        EXPECT_EQ(CaptureSaveHolds::status().held, 0);
        // Where the reserve holds the room the clips need, it gives slots back to them.
        if (row.reserveTakesTheRoom) {
            EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& line) {
                return line.starts_with("[Burlix] capture-spool-reserve-given ");
            })) << ::testing::PrintToString(log.lines());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, CaptureReplayAfterAKill,
    ::testing::Values(FreedDiskRow{"disk_freed", false}, FreedDiskRow{"reserve_holds_the_freed_room", true}),
    [](const ::testing::TestParamInfo<FreedDiskRow>& row) { return row.param.name; });

// --- the save's last step -------------------------------------------------------------------

// A sibling recorder that notes what the spool and the staging folder held when it was asked to
// write, and answers as told.
struct NotingSiblings final : PopAudioPipeline::SiblingRecorder {
    std::expected<void, ClipFileError> answer;
    int writes = 0;
    bool recordThere = false;

    void afterSettling(const Uuid&, std::function<void()> work) override { work(); }
    std::expected<std::vector<MicSiblingCheckpoint>, ClipFileError> checkpointSnapshot(
        const Capture&, const std::optional<std::string>&, const fs::path&) override {
        return std::vector<MicSiblingCheckpoint>{};
    }
    std::expected<void, ClipFileError> writeCheckpoints(const Capture& capture, const fs::path&,
                                                        const SavedPopMetadata&, const fs::path& spoolFolder) override {
        ++writes;
        recordThere = fs::exists(spoolFolder / (capture.spoolID.uuidString() + ".json"));
        return answer;
    }
};

TEST(CaptureReplay, AfterSaveWritesSiblingsBeforeFinishingTheSpool) {
    struct Case {
        const char* name;
        bool harvest;
        bool shadow;
        bool siblingsFail;
        int writes;
        bool saved;
        bool recordLeft;
    };
    const std::vector<Case> cases = {
        {"siblings, then the spool", false, false, false, 1, true, false},
        {"a failed sibling write fails the save and keeps the record", false, false, true, 1, false, true},
        {"a shadow sound wants no siblings", false, true, false, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveFixture f;
        auto siblings = std::make_shared<NotingSiblings>();
        if (c.siblingsFail) siblings->answer = std::unexpected(ClipFileError::posix(EIO));
        Capture capture = f.pop(false);
        if (c.shadow) {
            capture.sound = "cluck";
            capture.shadowSound = ShadowSoundCapture{"shadow", "digest", false};
        }
        MicSiblingCheckpoint checkpoint;
        checkpoint.id = Uuid::random();
        checkpoint.pcm = capture.spoolID.uuidString() + "-sibling-" + checkpoint.id.uuidString() + ".pcm";
        capture.siblings = {checkpoint};
        f.spool(capture);
        PopAudioPipeline::SaveContext context = f.context();
        context.services.siblings = siblings;
        auto saved = PopAudioPipeline::save(capture, context);
        EXPECT_EQ(saved.has_value(), c.saved);
        EXPECT_EQ(siblings->writes, c.writes);
        if (c.writes > 0) {
            EXPECT_TRUE(siblings->recordThere) << "siblings are written before the spool lets go";
        }
        EXPECT_EQ(!f.records().empty(), c.recordLeft);
        ASSERT_EQ(clipsUnder(f.root).size(), 1u);
        const fs::path staged =
            clipsUnder(f.root).front().parent_path() / ".capture-staging" / (capture.spoolID.uuidString() + ".flac");
        if (c.saved) {
            EXPECT_FALSE(fs::exists(staged)) << "no staged copy outlives a save";
        }
        EXPECT_EQ(PopAudioPipeline::wantsSiblings(capture), !c.shadow);
    }
}

// --- a save killed part-way ------------------------------------------------------------------

enum class KillPoint { spooled, beforeClipWrite, afterClipWrite, beforeSpoolFinish };
const std::vector<std::pair<std::string, KillPoint>> killPoints = {
    {"spooled", KillPoint::spooled},
    {"before-clip-write", KillPoint::beforeClipWrite},
    {"after-clip-write", KillPoint::afterClipWrite},
    {"before-spool-finish", KillPoint::beforeSpoolFinish},
};

// The helper: arguments are the clips root and the kill point's name.
const bool registered = HelperProcess::add("capture-replay-kill", [](const std::vector<std::string>& arguments) {
    SaveFixture f(arguments.at(0));
    KillPoint point{};
    for (const auto& [name, value] : killPoints) {
        if (name == arguments.at(1)) point = value;
    }
    Capture capture = f.pop(true);
    capture.sound = "cluck";
    f.spool(capture);
    PopAudioPipeline::SaveContext context = f.context();
    switch (point) {
        case KillPoint::spooled: HelperProcess::signalParentAndWait();
        case KillPoint::beforeClipWrite:
            context.services.captureComments = [](std::vector<std::string>, const fs::path&, const json::Value&,
                                                  const std::vector<std::string>&) -> std::vector<std::string> {
                HelperProcess::signalParentAndWait();
            };
            break;
        case KillPoint::afterClipWrite:
            context.services.withTagLock = [real = context.services.withTagLock](
                                               const fs::path& clip,
                                               const std::function<std::expected<void, ClipFileError>()>& body) {
                auto result = real(clip, body);
                HelperProcess::signalParentAndWait();
                return result;
            };
            break;
        case KillPoint::beforeSpoolFinish:
            context.services.recordClip = [](const std::string&, Clock::Date, const fs::path&, const std::string&) {
                HelperProcess::signalParentAndWait();
            };
            break;
    }
    (void)PopAudioPipeline::save(capture, context);
    return 4;  // the kill point was never reached
});

TEST(CaptureReplay, ASaveKilledAtEachStepIsReplayedIntoExactlyOneClip) {
    ASSERT_TRUE(registered);
    for (const auto& [name, point] : killPoints) {
        SCOPED_TRACE(name);
        const fs::path root = TestRun::home() / ("killed-" + name);
        ASSERT_TRUE(test::killedAtItsPoint("capture-replay-kill", {root.string(), name}));

        auto left = CaptureSpool::recoveryRecords(CaptureSpool::folder(root), false);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), 1u);
        const Uuid spoolID = left->front().id;

        SaveFixture f(root);
        CaptureReplay::replayCaptures(root, false, f.context().services);
        expectOneClipOf(root, spoolID);
        EXPECT_TRUE(f.records().empty());
        // A second replay finds nothing more to do.
        CaptureReplay::replayCaptures(root, false, f.context().services);
        expectOneClipOf(root, spoolID);
    }
}

// --- captures that can never become clips ----------------------------------------------------

TEST(CaptureReplay, ACaptureIsLostOnlyOnceTheSpoolWasListedWithoutIt) {
    SaveFixture f;
    auto executor = replayExecutor();
    const Clock::Date runStarted = SaveFixture::detectedAt() + std::chrono::hours(1);
    CaptureReplay::setEnvironment({executor, f.root, [&f] { return f.context().services; }, runStarted});
    Capture kept = f.pop(false);  // its record is in the spool, its save fails
    kept.destination = "../outside.flac";
    CaptureSpool::Record record = test::earlierRecord(*f.pipeline->archive(kept), SaveFixture::detectedAt());
    record.id = kept.spoolID;
    test::writeSpoolRecord(CaptureSpool::folder(f.root), record, kept.samples);
    const Uuid missing = Uuid::random();  // never reached the spool

    EXPECT_FALSE(CaptureReplay::captureLost(missing, SaveFixture::detectedAt())) << "not before a listing";
    CaptureReplay::replay();
    executor->runUntilIdle();
    struct Case {
        const char* name;
        Uuid detection;
        Clock::Date detectedAt;
        bool lost;
    };
    const Case cases[] = {
        {"in the spool, not yet saved", *kept.detectionID, SaveFixture::detectedAt(), false},
        {"nowhere, detected before this run", missing, SaveFixture::detectedAt(), true},
        {"nowhere, detected in this run", missing, runStarted + std::chrono::seconds(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CaptureReplay::captureLost(c.detection, c.detectedAt), c.lost);
    }
}

// --- a pop killed right after its click ------------------------------------------------------

// The journal kind of the tests' detection states: its payload is the detection's identifier,
// and it applies once a clip of that detection exists, or can never apply once its capture is
// lost, as the detection's card and history states do.
constexpr std::string_view awaitingKind = "test-awaits-clip";
const Uuid clickedDetection = *Uuid::parse("5A1F0C3E-7B2D-4C8A-9E61-0D4B3A2C1F00");

// Where the helper stops: before the spool's first write of the capture reaches the disk, with
// the record's text written but not yet renamed into place, or once the record is durable.
const std::vector<std::string> clickKillPoints = {"before-spool-write", "before-record-rename", "record-durable"};

// The helper: arguments are the clips root, the journal folder and the kill point. It journals
// the detection's state (waiting for the clip) as the detection does when its pop clicks, then
// accepts the capture, still recording, as the pipeline does.
const bool clickRegistered = HelperProcess::add("pop-click-kill", [](const std::vector<std::string>& arguments) {
    SaveFixture f(arguments.at(0));
    PersistenceJournal journal(arguments.at(1), PersistenceJournal::sharedMaximumBytes, false);
    if (!journal.submitDurably(awaitingKind, clickedDetection.uuidString(), Uuid::random())) return 3;
    Capture capture = f.pop(true);
    capture.detectionID = clickedDetection;
    capture.remainingPostSamples = 4'410;
    const std::string& point = arguments.at(2);
    std::optional<SystemCallOverride> stop;
    if (point == "before-spool-write") {
        stop.emplace([](SystemCalls& calls) {
            calls.write = [](int, const void*, std::size_t) -> ssize_t { HelperProcess::signalParentAndWait(); };
        });
    } else if (point == "before-record-rename") {
        stop.emplace([](SystemCalls& calls) {
            calls.rename = [real = calls.rename](const char* from, const char* to) {
                if (std::string_view(to).ends_with(".json")) HelperProcess::signalParentAndWait();
                return real(from, to);
            };
        });
    }
    f.pipeline->checkpoint(capture);
    if (CaptureSpool::checkpoint() == 0 && point == "record-durable") HelperProcess::signalParentAndWait();
    return 4;  // the kill point was never reached
});

TEST(CaptureReplay, APopKilledAfterItsClickLeavesAClipOrNothingAndNoStateWaitingForEver) {
    ASSERT_TRUE(clickRegistered);
    auto executor = replayExecutor();
    for (const std::string& point : clickKillPoints) {
        SCOPED_TRACE(point);
        const fs::path root = TestRun::home() / ("clicked-" + point);
        const fs::path journalFolder = TestRun::home() / ("journal-" + point);
        ASSERT_TRUE(test::killedAtItsPoint("pop-click-kill", {root.string(), journalFolder.string(), point}));

        // The next launch: the spool's replay first, then the journal's, as the recovery runs them.
        SaveFixture f(root);
        CaptureReplay::setEnvironment({executor, root, [&f] { return f.context().services; }, std::nullopt});
        CaptureReplay::replay();
        executor->runUntilIdle();
        const bool clipSaved = !clipsUnder(root).empty();
        EXPECT_EQ(clipSaved, point != "before-spool-write") << "a record that reached the disk whole becomes a clip";
        EXPECT_EQ(test::fileNames(CaptureSpool::folder(root)), std::vector<std::string>{}) << "nothing is left behind";

        Log::Capture log;
        {
            PersistenceJournal journal(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
            journal.registerHandler(awaitingKind, [&journal, root](const Uuid& id, std::string_view payload) {
                if (!clipsUnder(root).empty()) return true;
                if (CaptureReplay::captureLost(*Uuid::parse(payload), SaveFixture::detectedAt())) {
                    journal.recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::referenceUnresolved);
                }
                return false;
            });
            journal.replay();
            journal.drain();
            const PersistenceJournal::Status status = journal.status();
            EXPECT_EQ(status.count, 0) << "applied, or set aside: nothing waits in its backoff";
            EXPECT_EQ(status.rejected, clipSaved ? 0 : 1);
        }
        const auto lines = log.lines();
        const auto setAside = std::ranges::count_if(lines, [](const std::string& line) {
            return line.find("journal-intent-rejected") != std::string::npos &&
                   line.find("reference-unresolved") != std::string::npos;
        });
        EXPECT_EQ(setAside, clipSaved ? 0 : 1) << "logged once";
        // The launch after that finds nothing more to do, and still counts the one set aside.
        PersistenceJournal again(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
        EXPECT_EQ(again.status().count, 0);
        EXPECT_EQ(again.status().rejected, clipSaved ? 0 : 1);
    }
}

// --- a save that failed in this run ---------------------------------------------------------

// A save that fails for a cause the pipeline does not wait out (here the clip's tag lock refuses;
// on a nearly full disk a write refused deep inside the clip's metadata) leaves its capture in
// the spool. The running program's replays, which leave this run's captures to their owners,
// retry it from there once its owner gave it up, without waiting for a restart.
TEST(CaptureReplay, ACaptureWhoseSaveFailedInThisRunIsSavedByTheRunningProgramsReplay) {
    SaveFixture f;
    auto executor = std::make_shared<ManualExecutor>();
    auto refusing = std::make_shared<bool>(true);
    PopAudioPipeline::Configuration saving = f.savingConfiguration(executor);
    saving.services.withTagLock = [refusing, real = saving.services.withTagLock](
                                      const fs::path& clip, const std::function<std::expected<void, ClipFileError>()>& body)
        -> std::expected<void, ClipFileError> {
        if (*refusing) return std::unexpected(ClipFileError::file(ClipFileError::fileWriteUnknown));
        return real(clip, body);
    };
    PopAudioPipeline pipeline(saving);
    Capture capture = f.pop(true);
    pipeline.scheduleSave(capture);
    executor->runUntilIdle();
    ASSERT_TRUE(clipsUnder(f.root).empty());
    EXPECT_EQ(CaptureSaveHolds::status().held, 0) << "not a cause the pipeline waits out";

    // Another capture of this run, still in its owner's hands, is not the replay's.
    Capture owned = f.pop(false);
    f.spool(owned);

    *refusing = false;
    CaptureReplay::replayCaptures(f.root, false, f.context().services);
    expectOneClipOf(f.root, capture.spoolID);
    const auto left = f.records();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().id, owned.spoolID);
}

// --- the records of a detection whose process was killed before its clip was known ----------

// How far the helper's detection got before the kill: a pop decided by the recogniser but not yet
// recorded (its card state, journaled at once, has no sound), and a pop blocked by typing whose
// record says "pop" while its capture is filed as "pop-blocked" under "Blocked".
const std::vector<std::string> unfinishedDetections = {"pop-not-yet-recorded", "pop-blocked-by-typing"};

// The helper: arguments are the clips root, the journal folder and the detection. It journals the
// detection's states as its ticket does, spools its capture, and is killed with both on disk.
const bool unfinishedRegistered = HelperProcess::add("unfinished-detection-kill", [](const std::vector<std::string>& arguments) {
    SaveFixture f(arguments.at(0));
    PersistenceJournal journal(arguments.at(1), PersistenceJournal::sharedMaximumBytes, false);
    auto ticket = std::make_shared<DetectionHistory::CaptureTicket>(std::string("Standard"), std::string("standard"),
                                                                    std::make_shared<SerialQueue>("test.ticket"), &journal);
    // Detected a moment before the ticket's first state, as the recogniser's report arrives.
    const Clock::Date detectedAt = Clock::system().now() - std::chrono::milliseconds(200);
    ticket->disposition(false, std::string("detection processing"));
    Capture capture = f.pop(true);
    capture.detectionID = ticket->id();
    capture.detectedAt = detectedAt;
    if (arguments.at(2) == "pop-blocked-by-typing") {
        DetectionHistory::Record record;
        record.sound = "pop";
        record.detectedAt = detectedAt;
        record.confidence = 0.9f;
        record.power = 40;
        record.model = "standard";
        record.outcome = "blocked";
        ticket->record(record);
        ticket->disposition(false, std::string("pop suppressed or not submitted"));
        capture.sound = "pop-blocked";
        capture.blocked = BlockedCaptureInfo::guardBlocked(BlockedCaptureCategory::typing, "typing", 0.9f, 40);
    }
    f.spool(capture);
    if (journal.checkpointSynchronously() != 0) return 3;
    HelperProcess::signalParentAndWait();
});

TEST(CaptureReplay, ADetectionKilledBeforeItsClipWasKnownFindsTheRecoveredClipAtTheNextStart) {
    ASSERT_TRUE(unfinishedRegistered);
    auto executor = replayExecutor();
    ClipFileLock::folderLock = FinderTags::withClipFileLock;
    for (const std::string& which : unfinishedDetections) {
        SCOPED_TRACE(which);
        const fs::path root = TestRun::home() / ("unfinished-" + which);
        const fs::path journalFolder = TestRun::home() / ("unfinished-journal-" + which);
        const fs::path detections = TestRun::home() / ("unfinished-detections-" + which);
        const fs::path states = TestRun::home() / ("unfinished-states-" + which);
        ASSERT_TRUE(test::killedAtItsPoint("unfinished-detection-kill", {root.string(), journalFolder.string(), which}));

        // The next start: the spool's replay, then the journal's.
        SaveFixture f(root);
        JournalClipReference::setFolderOverride(root);
        CaptureReplay::setEnvironment({executor, root, [&f] { return f.context().services; }, std::nullopt});
        CaptureReplay::replay();
        executor->runUntilIdle();
        const auto clips = clipsUnder(root);
        ASSERT_EQ(clips.size(), 1u);
        Log::Capture log;
        for (int start = 0; start < 2; ++start) {
            PersistenceJournal journal(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
            journal.registerHandler(DetectionHistory::journalKind, [&](const Uuid& id, std::string_view data) {
                return DetectionHistory::applyJournalRecord(id, data, detections, &journal);
            });
            journal.registerHandler(DetectionHistory::CaptureTicket::cardKind, [&](const Uuid& id, std::string_view data) {
                return DetectionHistory::CaptureTicket::applyJournalCard(id, data, states, &journal);
            });
            journal.replay();
            journal.drain();
            EXPECT_EQ(journal.status().count, 0) << "start " << start << ": every state found the clip";
            EXPECT_EQ(journal.status().rejected, 0) << "start " << start;
        }
        for (const std::string& line : log.lines()) EXPECT_EQ(line.find("journal-intent-rejected"), std::string::npos) << line;
        const fs::path sidecar = CaptureLayout::metadataURL(clips.front());
        EXPECT_EQ(jq(".card.offered", sidecar), "false");
        if (which == "pop-blocked-by-typing") {
            EXPECT_EQ(clips.front().parent_path().filename(), "Blocked");
            EXPECT_EQ(jq(".detection.outcome", sidecar), "blocked");
            std::vector<fs::path> days;
            for (const auto& entry : fs::directory_iterator(detections)) days.push_back(entry.path());
            ASSERT_EQ(days.size(), 1u);
            EXPECT_EQ(jq("has(\"clipReference\")", days.front()), "true") << "the history line links the clip";
        }
        JournalClipReference::setFolderOverride(std::nullopt);
    }
    ClipFileLock::folderLock = {};
}

// --- a capture that does not click, killed right after it is asked for -----------------------

// The captures the helper asks for: none of them clicks, and each is saved into its own folder.
const std::vector<std::string> unclickedCaptures = {"blocked-by-typing", "held-off-by-the-cutoff", "cluck"};

// The helper: arguments are the clips root and the capture. It listens for two seconds, asks its
// worker for the capture and is killed before the worker's queue runs again.
const bool unclickedRegistered = HelperProcess::add("unclicked-capture-kill", [](const std::vector<std::string>& arguments) -> int {
    auto clock = std::make_shared<FakeClock>();
    auto queue = std::make_shared<ManualExecutor>(clock);
    RecorderActivity recorder;
    PopProcessingWorker::Environment environment;
    environment.queueTarget = queue;
    environment.saveExecutor = std::make_shared<ManualExecutor>(clock);
    environment.clock = clock.get();
    environment.recorder = &recorder;
    environment.isEcho = [](const std::string&, double) { return false; };
    auto worker = PopProcessingWorker::make(std::move(environment));
    PopProcessingWorker::Configuration configuration;
    configuration.inputSampleRate = 44'100;
    configuration.nativeDetectionEnabled = configuration.hissDetectionEnabled = false;
    configuration.recordingsRoot = fs::path(arguments.at(0));
    worker->configure(std::move(configuration));
    for (int buffer = 1; buffer <= 200; ++buffer) {
        clock->advanceTo(1000 + buffer / 100.0);
        worker->process(std::vector<float>(441, 0.001f), 1000 + buffer / 100.0);
    }
    queue->runUntilIdle();

    PopProcessingWorker::CaptureRequest request;
    request.source = PopEventSource::roviro;
    request.model = "standard";
    request.detectionID = Uuid::random();
    request.triggerUptime = 1001.75;
    const std::string& which = arguments.at(1);
    if (which == "blocked-by-typing") {
        request.sound = "pop-blocked";
        request.blocked = BlockedCaptureInfo::guardBlocked(BlockedCaptureCategory::typing, "typing", 0.9f, 40);
    } else if (which == "held-off-by-the-cutoff") {
        // Placed at the moment of the request, as a candidate the recogniser held off is.
        request.sound = "pop-rejected";
        request.triggerUptime.reset();
    } else {
        request.sound = "cluck";
    }
    worker->capture(std::move(request));
    HelperProcess::signalParentAndWait();
});

TEST(CaptureReplay, ACaptureThatDoesNotClickKilledRightAfterItsRequestLeavesItsClip) {
    ASSERT_TRUE(unclickedRegistered);
    for (const std::string& which : unclickedCaptures) {
        SCOPED_TRACE(which);
        const fs::path root = TestRun::home() / ("unclicked-" + which);
        ASSERT_TRUE(test::killedAtItsPoint("unclicked-capture-kill", {root.string(), which}));

        SaveFixture f(root);
        CaptureReplay::replayCaptures(root, false, f.context().services);
        const auto clips = clipsUnder(root);
        ASSERT_EQ(clips.size(), 1u) << "the record written with the request becomes the clip";
        const std::string sound = which == "blocked-by-typing" ? "pop-blocked" : which == "cluck" ? "cluck" : "pop-rejected";
        EXPECT_EQ(jq(".sound", CaptureLayout::metadataURL(clips.front())), sound);
        EXPECT_TRUE(f.records().empty());
    }
}

// --- one replay at a time, and the timer -----------------------------------------------------

TEST(CaptureReplay, OneReplayAtATimeAndEveryFiveSeconds) {
    SaveFixture f;
    auto executor = replayExecutor();
    CaptureReplay::setEnvironment({executor, f.root, [&f] { return f.context().services; }, std::nullopt});
    Capture capture = f.pop(false);
    CaptureSpool::Record record = test::earlierRecord(*f.pipeline->archive(capture), SaveFixture::detectedAt());
    record.id = capture.spoolID;
    test::writeSpoolRecord(CaptureSpool::folder(f.root), record, capture.samples);

    int first = 0;
    int second = 0;
    CaptureReplay::replay([&] { ++first; });
    CaptureReplay::replay([&] { ++second; });
    EXPECT_EQ(second, 1) << "a replay under way turns the second away at once";
    EXPECT_EQ(first, 0);
    executor->runUntilIdle();
    EXPECT_EQ(first, 1);
    expectOneClipOf(f.root, capture.spoolID);

    // A capture left later is saved by the timer's next replay, not before.
    Capture later = f.pop(false);
    CaptureSpool::Record laterRecord = test::earlierRecord(*f.pipeline->archive(later), SaveFixture::detectedAt());
    laterRecord.id = later.spoolID;
    test::writeSpoolRecord(CaptureSpool::folder(f.root), laterRecord, later.samples);
    CaptureReplay::startRetrying();
    CaptureReplay::startRetrying();
    executor->advance(4.9);
    EXPECT_EQ(clipsUnder(f.root).size(), 1u);
    executor->advance(0.1);
    EXPECT_EQ(clipsUnder(f.root).size(), 2u);
    EXPECT_TRUE(f.records().empty());
}

}  // namespace
}  // namespace capture_replay_tests
}  // namespace burlix
