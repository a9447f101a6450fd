// The spool under real crashes: a helper process (a fresh process of this test binary) spools a
// capture and stops at one step of the write path, where the parent kills it with SIGKILL. The
// parent then lists the folder as the next run would: it gets exactly the record the step left
// complete, with the samples that were synced, and nothing else is left: neither orphaned sample
// files nor the durable writer's temporary files. Pops clicked while the disk has no room left
// survive such a kill too, in the room the spool kept in reserve; on a disk too small for any
// reserve the next start says how many were lost.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <ranges>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/CaptureSpoolOverflow.h"
#include "Burlix/clips/CaptureSpoolReserve.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/Burlix/clips/CaptureSpoolTestSupport.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/SmallDisk.h"

namespace burlix {
namespace capture_spool_crash_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;

const Uuid captureID = *Uuid::parse("0B5E1D6A-2F4C-4E8B-9A37-5C1D2E3F4A5B");

bool endsWith(const char* path, std::string_view suffix) { return std::string_view(path).ends_with(suffix); }

// The runtime folder a run of these tests keeps its overflow in, the same for the parent and its
// helpers ("" for a desktop without one). Set before the spool's first write.
void useRuntimeFolder(const std::string& folder) {
    CaptureSpoolOverflow::setRuntimeFolderForTesting(folder.empty() ? std::nullopt : std::optional<fs::path>(folder));
    if (!folder.empty()) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
    }
}

// Installs a seam that stops this helper (tells the parent, then waits to be killed) at the first
// call that `matches`, and passes every other call on.
enum class StopAt { renameToSample, renameToRecord, appendSync, unlinkSample, writingRecord };
SystemCallOverride stopping(StopAt point) {
    return SystemCallOverride([point](SystemCalls& calls) {
        switch (point) {
            case StopAt::renameToSample:
            case StopAt::renameToRecord:
                calls.rename = [point, real = calls.rename](const char* from, const char* to) {
                    if (endsWith(to, point == StopAt::renameToSample ? ".pcm" : ".json")) HelperProcess::signalParentAndWait();
                    return real(from, to);
                };
                break;
            case StopAt::appendSync:
                calls.fsync = [](int) -> int { HelperProcess::signalParentAndWait(); };
                break;
            case StopAt::writingRecord:
                // Half of the record's text is written into the temporary file, then the stop.
                calls.write = [real = calls.write](int fd, const void* data, std::size_t size) -> ssize_t {
                    if (size > 1 && static_cast<const char*>(data)[0] == '{') {
                        (void)real(fd, data, size / 2);
                        HelperProcess::signalParentAndWait();
                    }
                    return real(fd, data, size);
                };
                break;
            case StopAt::unlinkSample:
                calls.unlink = [real = calls.unlink](const char* path) {
                    if (endsWith(path, ".pcm")) HelperProcess::signalParentAndWait();
                    return real(path);
                };
                break;
        }
    });
}

// The helper: arguments are the spool folder and the row of the crash table to act out.
const bool registered = HelperProcess::add("capture-spool-crash", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    const std::string& row = arguments.at(1);
    auto payload = [](std::string text) {
        return [text]() -> std::expected<std::string, ClipFileError> { return text; };
    };
    auto started = [&] {
        CaptureSpool::begin(captureID, payload("started"), std::vector<float>{1, 2}, {}, folder);
        return CaptureSpool::checkpoint() == 0;
    };
    auto finalized = [&] {
        CaptureSpool::admitted(captureID);
        return CaptureSpool::finalize(captureID, "complete", std::vector<float>{1, 2, 3}, {}, folder).has_value();
    };

    if (row == "begin-before-sample-rename" || row == "begin-before-record-rename" || row == "begin-writing-record") {
        const auto stop = stopping(row == "begin-before-sample-rename"  ? StopAt::renameToSample
                                   : row == "begin-writing-record" ? StopAt::writingRecord
                                                                   : StopAt::renameToRecord);
        started();
    } else if (row == "append") {
        if (!started()) return 3;
        const auto stop = stopping(StopAt::appendSync);
        CaptureSpool::append(captureID, std::vector<float>{3, 4}, 2, folder);
        CaptureSpool::checkpoint();
    } else if (row == "finalize-before-record-rename" || row == "finalize-before-old-sample-delete") {
        if (!started()) return 3;
        const auto stop = stopping(row == "finalize-before-record-rename" ? StopAt::renameToRecord : StopAt::unlinkSample);
        finalized();
    } else if (row == "after-clip-before-finish") {
        if (!started() || !finalized()) return 3;
        HelperProcess::signalParentAndWait();
    } else if (row == "finish-after-record-delete") {
        if (!started() || !finalized()) return 3;
        test::writeFile(folder / (captureID.uuidString() + "-sibling-" + Uuid::random().uuidString() + ".pcm"), "s");
        const auto stop = stopping(StopAt::unlinkSample);
        (void)CaptureSpool::finish(captureID, {}, folder);
    }
    return 4;  // the stop point was never reached
});

struct CrashRow {
    std::string name;
    std::optional<std::string> payload;  // the record the next run replays; none: the capture is gone
    std::vector<float> samples;          // the samples it replays with (a prefix, for "append")
};

// Rows print by name, so the test names stay the same between runs.
void PrintTo(const CrashRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolCrash : public ::testing::TestWithParam<CrashRow> {};

TEST_P(CaptureSpoolCrash, TheNextRunReplaysExactlyWhatTheStepLeftDurableAndDeletesOrphans) {
    ASSERT_TRUE(registered);
    const CrashRow& row = GetParam();
    test::TempDir temp("spool-crash");
    const fs::path folder = CaptureSpool::folder(temp / "Roviro Clips");

    ASSERT_TRUE(test::killedAtItsPoint("capture-spool-crash", {folder.string(), row.name}));

    auto records = CaptureSpool::recoveryRecords(folder, false);
    ASSERT_TRUE(records);
    if (!row.payload) {
        EXPECT_TRUE(records->empty());
    } else {
        ASSERT_EQ(records->size(), 1u);
        const CaptureSpool::Record& record = records->front();
        EXPECT_EQ(record.id, captureID);
        EXPECT_EQ(record.payload, *row.payload);
        auto samples = CaptureSpool::samples(record, folder);
        ASSERT_TRUE(samples);
        if (row.name == "append") {
            // The interrupted chunk may be partly written; everything synced before is there.
            ASSERT_GE(samples->size(), 2u);
            ASSERT_LE(samples->size(), 4u);
            EXPECT_EQ(std::vector<float>(samples->begin(), samples->begin() + 2), (std::vector<float>{1, 2}));
        } else {
            EXPECT_EQ(*samples, row.samples);
        }
    }

    // Only the replayed record and its own sample file are left: a temporary file of the
    // interrupted write either became the record or is gone.
    std::vector<std::string> expected;
    if (row.payload) {
        expected = {captureID.uuidString() + ".json", records->front().pcm};
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::fileNames(folder), expected);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, CaptureSpoolCrash,
    ::testing::Values(CrashRow{"begin-before-sample-rename", std::nullopt, {}},
                      CrashRow{"begin-writing-record", std::nullopt, {}},
                      // The record was whole, only its rename was missing: the next run finishes it.
                      CrashRow{"begin-before-record-rename", "started", {1, 2}},
                      CrashRow{"append", "started", {}},
                      CrashRow{"finalize-before-record-rename", "complete", {1, 2, 3}},
                      CrashRow{"finalize-before-old-sample-delete", "complete", {1, 2, 3}},
                      CrashRow{"after-clip-before-finish", "complete", {1, 2, 3}},
                      CrashRow{"finish-after-record-delete", std::nullopt, {}}),
    [](const ::testing::TestParamInfo<CrashRow>& row) {
        std::string name;
        for (char c : row.param.name) name += c == '-' ? '_' : c;
        return name;
    });

// The helper of the full-disk tests, a run of the program on a disk that fills up: its listing at
// launch takes the reserve the disk has room for, then the disk is filled to the last byte and
// three pops click, each capture started as a clicked pop's is (its first record written at once,
// which the full disk refuses, then queued). Arguments: the spool folder and the disk.
// A clicked pop's capture: 0.35 s before its trigger and 0.45 s after, at 44.1 kHz.
const std::vector<float> heldSamples(35'279, 0.25f);
const std::vector<Uuid> clickedIDs{*Uuid::parse("0B5E1D6A-2F4C-4E8B-9A37-5C1D2E3F4A5B"),
                                   *Uuid::parse("1C6F2E7B-3A5D-4F9C-8B48-6D2E3F4A5B6C"),
                                   *Uuid::parse("2D7A3F8C-4B6E-4A0D-9C59-7E3F4A5B6C7D")};
const bool fullDiskRegistered = HelperProcess::add("capture-spool-full-disk", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    useRuntimeFolder(arguments.at(2));
    if (!CaptureSpool::recoveryRecords(folder, false)) return 3;
    if (!test::SmallDisk::fill(arguments.at(1))) return 5;
    for (const Uuid& id : clickedIDs) {
        // Refused while the disk is full; once the reserve was given up, the room it left may take it.
        (void)CaptureSpool::writeAtOnce(id, "clicked", heldSamples, folder);
        CaptureSpool::begin(id, [] { return std::expected<std::string, ClipFileError>("clicked"); }, heldSamples, {},
                            folder);
    }
    (void)CaptureSpool::checkpoint();
    HelperProcess::signalParentAndWait();
});

struct FullDiskRow {
    std::string name;
    std::uint64_t diskBytes;
    std::size_t kept;   // the clicked pops that survive the kill; the next start says the others were lost
    bool wholeReserve;  // the reserve the disk allows once its room is back is a whole one
    bool anyReserve;    // there is a reserve at all then
    bool runtimeFolder = false;  // the desktop has a runtime folder (on another device) for the overflow
};
void PrintTo(const FullDiskRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolFullDisk : public ::testing::TestWithParam<FullDiskRow> {};

// A kill while the disk has no room left: the pops clicked meanwhile survive in whatever reserve
// the disk had room for at launch, a whole one or a smaller one; on a disk too small for any, the
// next start says how many captures were lost and why. Either way the reserve comes back with the
// room.
TEST_P(CaptureSpoolFullDisk, ClickedPopsSurviveAKillInTheReserveTheDiskAllowedOrTheNextStartCountsThemLost) {
    ASSERT_TRUE(fullDiskRegistered);
    const FullDiskRow row = GetParam();
    // In a fresh process: the disk is seen only by threads started after it is mounted, and the
    // spool's queue must be one of them.
    test::inAFreshProcess([&row] {
        test::TempDir temp("spool-full-disk");
        const test::SmallDisk disk(temp / "disk", row.diskBytes);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        const std::string runtime = row.runtimeFolder ? (temp / "runtime").string() : "";
        useRuntimeFolder(runtime);

        ASSERT_TRUE(test::killedAtItsPoint("capture-spool-full-disk", {folder.string(), disk.path().string(), runtime}));

        // The next start, on a disk still full.
        Log::Capture log;
        auto records = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(records);
        const std::vector<std::string> lines = log.lines();
        const std::string lostLine = "[Burlix] capture-spool-lost count=" + std::to_string(clickedIDs.size() - row.kept) +
                                     " reason=disk-full folder=" + folder.string();
        const std::string noReserveLine = "[Burlix] capture-spool-reserve-short folder=" + folder.string() +
                                          " bytes=0 wanted=" + std::to_string(CaptureSpool::reserveBytes);
        auto loggedIn = [](const std::vector<std::string>& said, const std::string& prefix) {
            return std::ranges::any_of(said, [&](const std::string& line) { return line.starts_with(prefix); });
        };
        auto logged = [&](const std::string& prefix) { return loggedIn(lines, prefix); };
        ASSERT_EQ(records->size(), row.kept) << "clicked pops were lost with the process";
        for (std::size_t index = 0; index < row.kept; ++index) {
            EXPECT_EQ((*records)[index].id, clickedIDs[index]);
            EXPECT_EQ((*records)[index].payload, "clicked");
            EXPECT_EQ(CaptureSpool::samples((*records)[index], folder), heldSamples);
        }
        if (row.kept == clickedIDs.size()) {
            EXPECT_FALSE(logged("[Burlix] capture-spool-lost")) << ::testing::PrintToString(lines);
            EXPECT_EQ(CaptureSpool::status().lost, 0);
        } else {
            // Said once, with the number and the cause, and counted for the control server.
            EXPECT_EQ(std::ranges::count(lines, lostLine), 1) << ::testing::PrintToString(lines);
            if (!row.anyReserve) {
                EXPECT_TRUE(logged(noReserveLine)) << ::testing::PrintToString(lines);
            }
            EXPECT_EQ(CaptureSpool::status().lost, std::int64_t(clickedIDs.size() - row.kept));
            EXPECT_EQ(CaptureSpool::status().lostReason, "disk-full");
            // Said once only: the next listing has nothing more to say.
            log.clear();
            ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));
            EXPECT_FALSE(loggedIn(log.lines(), "[Burlix] capture-spool-lost")) << ::testing::PrintToString(log.lines());
        }

        // Room comes back and the clips are saved: so does the reserve, as large as the disk allows.
        test::SmallDisk::empty(disk.path());
        for (const CaptureSpool::Record& record : *records) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
        EXPECT_EQ(CaptureSpool::checkpoint(), 0);

        const std::int64_t reserved = CaptureSpool::status().reserveBytes;
        EXPECT_EQ(reserved >= CaptureSpool::reserveBytes, row.wholeReserve) << reserved;
        EXPECT_EQ(reserved >= CaptureSpool::minimumReserveBytes, row.anyReserve) << reserved;
        EXPECT_EQ(CaptureSpool::status().reserveShort, row.wholeReserve ? 0 : 1);
    });
}

INSTANTIATE_TEST_SUITE_P(
    DiskSizes, CaptureSpoolFullDisk,
    ::testing::Values(FullDiskRow{"room_for_a_whole_reserve", 24 * 1024 * 1024, 3, true, true},
                      FullDiskRow{"room_for_a_smaller_reserve", 6 * 1024 * 1024, 3, false, true},
                      // Half the room holds four sample slots and three record slots: enough for
                      // the three pops, whose earlier versions come back as slots.
                      FullDiskRow{"room_for_a_few_slots", 1536 * 1024, 3, false, true},
                      FullDiskRow{"room_for_no_reserve", 640 * 1024, 0, false, false},
                      // Where the disk has no room for a reserve, the runtime folder keeps them.
                      FullDiskRow{"room_for_no_reserve_and_a_runtime_folder", 640 * 1024, 3, false, false, true}),
    [](const ::testing::TestParamInfo<FullDiskRow>& row) { return row.param.name; });

// A disk that another program keeps full: it takes every byte that is freed, as soon as it is
// freed. The filler is a helper process that fills the disk whenever room appears; the spool's
// process, besides, lets it win every race: each write it makes through the system waits until
// the disk is full again, so room it freed itself is gone before it can use it.
const bool fillerRegistered = HelperProcess::add("capture-spool-filler", [](const std::vector<std::string>& arguments) -> int {
    test::SmallDisk::keepFull(arguments.at(0));
});

// The program on that disk: its listing at launch takes its reserve (then it tells the parent,
// which starts the filler unless it runs already), then pops click once the disk is full, each
// with all the spool writes a clicked pop makes: its first record at once, the queued start, its
// post-trigger samples, and its complete record. Then the parent kills it. Arguments: the spool
// folder, the disk, and the first and number of the pops (`popID`).
// How long the program waits for the filler to take the room it sees, at most.
constexpr auto fillDeadline = std::chrono::seconds(60);
const std::vector<float> preTriggerSamples(13'230, 0.25f);   // 0.3 s
const std::vector<float> postTriggerSamples(22'050, -0.5f);  // 0.5 s
std::vector<float> completeSamples() {
    std::vector<float> all = preTriggerSamples;
    all.insert(all.end(), postTriggerSamples.begin(), postTriggerSamples.end());
    return all;
}
// The identifier of the `index`th pop of these tests.
Uuid popID(int index) { return *Uuid::parse(fmt::format("0B5E1D6A-2F4C-4E8B-9A37-{:012d}", index)); }
// Lets the filler win every race: each write this process makes through the system waits until
// the disk is full again, so room it freed itself is gone before it can use it.
SystemCallOverride filledFirst(const fs::path& disk) {
    return SystemCallOverride([disk](SystemCalls& calls) {
        calls.write = [disk, real = calls.write](int fd, const void* data, std::size_t size) {
            (void)test::SmallDisk::waitUntilFull(disk, fillDeadline);
            return real(fd, data, size);
        };
    });
}
// Clicks the pops `first` to `first + count - 1` into `folder` with every spool write a clicked
// pop makes: its first record at once, the queued start, its post-trigger samples and its
// complete record; then waits for the queued work.
void clickPops(const fs::path& folder, int first, int count) {
    for (int index = first; index < first + count; ++index) {
        const Uuid id = popID(index);
        (void)CaptureSpool::writeAtOnce(id, "clicked", preTriggerSamples, folder);
        CaptureSpool::begin(id, [] { return std::expected<std::string, ClipFileError>("started"); }, preTriggerSamples,
                            {}, folder);
        CaptureSpool::append(id, postTriggerSamples, std::int64_t(preTriggerSamples.size()), folder);
        CaptureSpool::admitted(id);
        (void)CaptureSpool::finalize(id, "complete", completeSamples(), {}, folder);
    }
    (void)CaptureSpool::checkpoint();
}
const bool chasedRegistered = HelperProcess::add("capture-spool-chased-disk", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    const fs::path disk = arguments.at(1);
    const int first = std::stoi(arguments.at(2));
    const int count = std::stoi(arguments.at(3));
    useRuntimeFolder(arguments.at(4));
    auto earlier = CaptureSpool::recoveryRecords(folder, false);
    if (!earlier) return 3;
    HelperProcess::signalParent();
    if (!test::SmallDisk::waitUntilFull(disk, fillDeadline)) return 5;
    // The replays save the clips of the earlier run's pops and are done with their files, on the
    // full disk: the files go back into the reserve they came from.
    if (arguments.at(5) == "finish-earlier") {
        for (const CaptureSpool::Record& record : *earlier) {
            if (!CaptureSpool::finish(record.id, {}, folder)) return 7;
        }
    }
    const SystemCallOverride chased = filledFirst(disk);
    clickPops(folder, first, count);
    HelperProcess::signalParentAndWait();
});
// A run of the program that launches (its listing makes or finds the reserve) and quits.
const bool quitRegistered = HelperProcess::add("capture-spool-launch-and-quit", [](const std::vector<std::string>& arguments) {
    useRuntimeFolder(arguments.at(1));
    return CaptureSpool::recoveryRecords(arguments.at(0), false) ? 0 : 3;
});
// Runs that program on `folder` to its end.
void launchAndQuit(const fs::path& folder, const std::string& runtime) {
    HelperProcess launch("capture-spool-launch-and-quit", {folder.string(), runtime});
    ASSERT_TRUE(launch.started());
    ASSERT_EQ(launch.wait(), 0);
}

// Makes every file of the reserve folder of `folder` again as an earlier build made it: the same
// bytes and the same blocks reserved past its end, but not marked to be overwritten in place, so
// that on btrfs an overwrite of a written block needs a new one.
void remakeAsAnEarlierBuild(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        const fs::path earlier = entry.path().parent_path() / ("earlier-" + entry.path().filename().string());
        test::writeFile(earlier, test::readFile(entry.path()));
        const UniqueFd fd(::open(earlier.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        if (status.st_blocks * 512 > status.st_size) {
            ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, off_t(status.st_blocks * 512)), 0);
        }
        fs::rename(earlier, entry.path());
    }
}

// Runs the program to click `count` pops from `first` on the chased disk and kills it; starts
// the filler into `filler` first unless it runs already.
void clickPopsAndKill(const fs::path& folder, const test::SmallDisk& disk, int first, int count,
                      std::optional<HelperProcess>& filler, bool finishEarlier = false, const std::string& runtime = "") {
    HelperProcess program("capture-spool-chased-disk", {folder.string(), disk.path().string(), std::to_string(first),
                                                        std::to_string(count), runtime, finishEarlier ? "finish-earlier" : ""});
    ASSERT_TRUE(test::signalled(program));
    if (!filler) {
        filler.emplace("capture-spool-filler", std::vector<std::string>{disk.path().string()});
        ASSERT_TRUE(filler->started());
    }
    ASSERT_TRUE(test::signalled(program));
    ASSERT_TRUE(program.kill());
}

// Frees the disk, starts the program again and checks that it finds the pops from `first` to
// `end` whole, then lets their clips be done.
void expectPopsBackWhole(const fs::path& folder, const test::SmallDisk& disk, std::optional<HelperProcess>& filler,
                         int first, int end) {
    if (filler) {
        ASSERT_TRUE(filler->kill());
    }
    test::SmallDisk::empty(disk.path());
    Log::Capture log;
    auto records = CaptureSpool::recoveryRecords(folder, false);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), std::size_t(end - first)) << "clicked pops were lost: " << ::testing::PrintToString(log.lines());
    for (int index = first; index < end; ++index) {
        const CaptureSpool::Record& record = (*records)[std::size_t(index - first)];
        EXPECT_EQ(record.id, popID(index));
        EXPECT_EQ(record.payload, "complete");
        EXPECT_EQ(CaptureSpool::samples(record, folder), completeSamples());
    }
    EXPECT_EQ(CaptureSpool::status().lost, 0);
    for (const CaptureSpool::Record& record : *records) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
}

// The file systems homes are on, with and without a runtime folder for the overflow. On btrfs a
// written block is copied on its next write, which the full disk refuses: the slots are
// overwritten in place instead. On a full XFS disk a rename into a folder whose few names fit
// in its inode needs a block for the folder: names kept in the folder hold its blocks.
struct ChasedRow {
    std::string name;
    test::SmallDisk::FileSystem fileSystem;
    bool runtimeFolder;
    int pops;
    std::uint64_t diskBytes = 24 * 1024 * 1024;
    // The home was set up by an earlier build: a run of it made the reserve and the ledger, which
    // on btrfs are then copied on write.
    bool earlierBuild = false;
    // The pops that can survive: all, or none (a disk whose reserve can never be used, and no
    // runtime folder), whose loss the next start says with their number.
    bool kept = true;
};
void PrintTo(const ChasedRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolChasedDisk : public ::testing::TestWithParam<ChasedRow> {};

TEST_P(CaptureSpoolChasedDisk, PopsClickedWhileAnotherProgramTakesEveryFreedByteSurviveAKillWhole) {
    ASSERT_TRUE(fillerRegistered && chasedRegistered);
    const ChasedRow row = GetParam();
    test::inAFreshProcess([&row] {
        test::TempDir temp("spool-chased-disk");
        const test::SmallDisk disk(temp / "disk", row.diskBytes, row.fileSystem);
        if (!disk.available()) GTEST_SKIP() << "no small file system of this kind here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        const std::string runtime = row.runtimeFolder ? (temp / "runtime").string() : "";
        useRuntimeFolder(runtime);

        if (row.earlierBuild) {
            ASSERT_NO_FATAL_FAILURE(launchAndQuit(folder, runtime));
            remakeAsAnEarlierBuild(folder);
        }
        std::optional<HelperProcess> filler;
        clickPopsAndKill(folder, disk, 0, row.pops, filler, false, runtime);
        if (!row.kept) {
            ASSERT_TRUE(filler->kill());
            test::SmallDisk::empty(disk.path());
            Log::Capture log;
            auto records = CaptureSpool::recoveryRecords(folder, false);
            ASSERT_TRUE(records);
            EXPECT_TRUE(records->empty());
            const std::string lost = "[Burlix] capture-spool-lost count=" + std::to_string(row.pops) +
                                     " reason=disk-full folder=" + folder.string();
            EXPECT_EQ(std::ranges::count(log.lines(), lost), 1) << ::testing::PrintToString(log.lines());
            // Slots that can never be used there are not counted as a reserve.
            EXPECT_EQ(CaptureSpool::status().reserveBytes, 0);
            EXPECT_EQ(CaptureSpool::status().reserveUnavailableReason, "mixed-data-and-metadata");
            return;
        }
        expectPopsBackWhole(folder, disk, filler, 0, row.pops);
        if (row.fileSystem != test::SmallDisk::FileSystem::tmpfs) return;
        // Each pop's slots come back to the reserve once its clip is done and there is room.
        EXPECT_EQ(CaptureSpool::checkpoint(), 0);
        EXPECT_GE(CaptureSpool::status().reserveBytes, CaptureSpool::reserveBytes);
    });
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CaptureSpoolChasedDisk,
    ::testing::Values(ChasedRow{"tmpfs", test::SmallDisk::FileSystem::tmpfs, false, 3},
                      ChasedRow{"ext4", test::SmallDisk::FileSystem::ext4, false, 6},
                      // btrfs as mkfs makes it by default (below 128 MiB it mixes data and metadata,
                      // and a full disk then has no room for a rename either).
                      ChasedRow{"btrfs", test::SmallDisk::FileSystem::btrfs, false, 6, 128 * 1024 * 1024},
                      ChasedRow{"btrfs_with_a_runtime_folder", test::SmallDisk::FileSystem::btrfs, true, 6},
                      // Its reserve and ledger made by an earlier build, copied on write: made
                      // again at the launch, while the disk has room.
                      ChasedRow{"btrfs_set_up_by_an_earlier_build", test::SmallDisk::FileSystem::btrfs, false, 6,
                                128 * 1024 * 1024, true},
                      // Data and metadata mixed (mkfs's way under 109 MiB): a full disk has room
                      // for no rename, so no slot can be used, and every pop lost is counted.
                      ChasedRow{"btrfs_mixed", test::SmallDisk::FileSystem::btrfs, false, 6, 64 * 1024 * 1024, false,
                                false},
                      // More pops waiting in memory than the spool keeps copies of.
                      ChasedRow{"btrfs_mixed_many_pops", test::SmallDisk::FileSystem::btrfs, false, 40, 64 * 1024 * 1024,
                                false, false},
                      ChasedRow{"xfs", test::SmallDisk::FileSystem::xfs, false, 6},
                      ChasedRow{"xfs_with_a_runtime_folder", test::SmallDisk::FileSystem::xfs, true, 6}),
    [](const ::testing::TestParamInfo<ChasedRow>& row) { return row.param.name; });

// Runs that do not make their reserve: one that finds it whole, left by the run before, and one
// that starts after a kill on the disk that is still kept full, its reserve partly spent into
// the records of the killed run's pops. Each gives the files it is done with back to the reserve
// as the run that made it does, so that the disk's 25 sample slots keep more pops than they would at
// three sample slots a pop.
struct LaterRunRow {
    std::string name;
    int popsBefore;  // pops clicked in the run before, which is killed; none: that run only launches and quits
    int pops;        // pops clicked in the later run
    bool finishEarlier = false;  // the later run saves the earlier pops' clips first, on the full disk
};
void PrintTo(const LaterRunRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolLaterRun : public ::testing::TestWithParam<LaterRunRow> {};

TEST_P(CaptureSpoolLaterRun, GivesFilesBackToTheReserveItFoundAndKeepsEveryClickedPopThroughAKill) {
    ASSERT_TRUE(fillerRegistered && chasedRegistered && quitRegistered);
    const LaterRunRow row = GetParam();
    test::inAFreshProcess([&row] {
        test::TempDir temp("spool-later-run");
        // Room for a reserve of 25 pairs of slots.
        const test::SmallDisk disk(temp / "disk", 8 * 1024 * 1024);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        useRuntimeFolder("");

        std::optional<HelperProcess> filler;
        if (row.popsBefore == 0) {
            ASSERT_NO_FATAL_FAILURE(launchAndQuit(folder, ""));
        } else {
            clickPopsAndKill(folder, disk, 0, row.popsBefore, filler);
        }
        clickPopsAndKill(folder, disk, row.popsBefore, row.pops, filler, row.finishEarlier);
        expectPopsBackWhole(folder, disk, filler, row.finishEarlier ? row.popsBefore : 0, row.popsBefore + row.pops);
    });
}

INSTANTIATE_TEST_SUITE_P(Starts, CaptureSpoolLaterRun,
                         // Without the files given back, a pop takes three sample slots of the
                         // disk's 25: twelve pops, or nine after three, need more. Without what
                         // the earlier run lent counted, its ten pops' slots go to the disk when
                         // their clips are saved, and fifteen are left for eighteen pops.
                         ::testing::Values(LaterRunRow{"reserve_found_whole", 0, 12},
                                           LaterRunRow{"after_a_kill_on_the_full_disk", 3, 9},
                                           LaterRunRow{"after_a_kill_saving_the_earlier_pops", 10, 18, true}),
                         [](const ::testing::TestParamInfo<LaterRunRow>& row) { return row.param.name; });

// Each pop of a real run can leave three captures: the clicked one and two candidates the
// recogniser held back, which clicked nothing and are filed under "Rejected". The program on a
// disk kept full clicks such pops, each capture with the writes a capture makes (the candidates
// without the appends: they are asked for once complete). Arguments: the spool folder, the disk,
// the number of pops.
Uuid candidateID(int pop, int index) {
    return *Uuid::parse(fmt::format("1C6F2E7B-3A5D-4F9C-8B48-{:010d}{:02d}", pop, index));
}
const bool candidatesRegistered = HelperProcess::add("capture-spool-candidates", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    const fs::path disk = arguments.at(1);
    const int pops = std::stoi(arguments.at(2));
    useRuntimeFolder("");
    if (!CaptureSpool::recoveryRecords(folder, false)) return 3;
    HelperProcess::signalParent();
    if (!test::SmallDisk::waitUntilFull(disk, fillDeadline)) return 5;
    const SystemCallOverride chased = filledFirst(disk);
    for (int pop = 0; pop < pops; ++pop) {
        clickPops(folder, pop, 1);
        for (int index = 0; index < 2; ++index) {
            const Uuid id = candidateID(pop, index);
            constexpr auto candidate = CaptureSpool::Priority::candidate;
            (void)CaptureSpool::writeAtOnce(id, "candidate", completeSamples(), folder, candidate);
            CaptureSpool::begin(id, [] { return std::expected<std::string, ClipFileError>("candidate"); },
                                completeSamples(), {}, folder, candidate);
            CaptureSpool::admitted(id);
            (void)CaptureSpool::finalize(id, "candidate", completeSamples(), {}, folder);
        }
    }
    (void)CaptureSpool::checkpoint();
    HelperProcess::signalParentAndWait();
});

// Twelve pops of three captures each on a disk kept full, whose reserve holds 25 pairs of slots,
// fewer than the 36 captures: the candidates take no slot and wait in memory, so that every
// clicked pop keeps a slot and survives the kill. The next start says how many candidates were
// lost.
TEST(CaptureSpoolCandidates, ClickedPopsKeepTheReserveAndTheCandidatesThatGaveWayAreSaidLost) {
    ASSERT_TRUE(fillerRegistered && candidatesRegistered);
    test::inAFreshProcess([] {
        constexpr int pops = 12;
        test::TempDir temp("spool-candidates");
        const test::SmallDisk disk(temp / "disk", 8 * 1024 * 1024);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        useRuntimeFolder("");

        HelperProcess program("capture-spool-candidates", {folder.string(), disk.path().string(), std::to_string(pops)});
        ASSERT_TRUE(test::signalled(program));
        HelperProcess filler("capture-spool-filler", {disk.path().string()});
        ASSERT_TRUE(filler.started());
        ASSERT_TRUE(test::signalled(program));
        ASSERT_TRUE(program.kill());
        ASSERT_TRUE(filler.kill());

        test::SmallDisk::empty(disk.path());
        Log::Capture log;
        auto records = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(records);
        std::vector<Uuid> clicked;
        std::size_t candidates = 0;
        for (const CaptureSpool::Record& record : *records) {
            if (record.payload == "candidate") {
                ++candidates;
                continue;
            }
            EXPECT_EQ(record.payload, "complete");
            EXPECT_EQ(CaptureSpool::samples(record, folder), completeSamples());
            clicked.push_back(record.id);
        }
        std::vector<Uuid> expected;
        for (int pop = 0; pop < pops; ++pop) expected.push_back(popID(pop));
        EXPECT_EQ(clicked, expected) << "clicked pops were lost: " << ::testing::PrintToString(log.lines());
        EXPECT_EQ(candidates, 0u) << "candidates took slots";
        const std::size_t lost = 2 * pops;
        const std::string lostLine = "[Burlix] capture-spool-lost count=" + std::to_string(lost) +
                                     " reason=disk-full folder=" + folder.string();
        EXPECT_EQ(std::ranges::count(log.lines(), lostLine), 1) << ::testing::PrintToString(log.lines());
        for (const CaptureSpool::Record& record : *records) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
    });
}

// The restart after a kill on a disk kept full, once the disk is freed: captures wait in the
// runtime folder for more room than the disk has, and the spool folder holds a record written into
// a slot. The room is theirs: the reserve does not grow into it, and the slot of the record whose
// clip is saved is not taken back while they still wait; once nothing waits, the reserve grows.
TEST(CaptureSpoolWaiting, RoomGoesToTheCapturesThatWaitBeforeTheReserve) {
    test::inAFreshProcess([] {
        test::TempDir temp("spool-waiting");
        const test::SmallDisk disk(temp / "disk", 1024 * 1024);
        if (!disk.available()) GTEST_SKIP() << "no small file system here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        useRuntimeFolder((temp / "runtime").string());
        const std::optional<fs::path> overflow = CaptureSpoolOverflow::folderFor(folder);
        ASSERT_TRUE(overflow);

        // An earlier run's record in a slot: its sample file has a sample slot's blocks.
        const CaptureSpool::Record inSlot = test::earlierRecord("in a slot", Clock::system().now());
        test::writeSpoolRecord(folder, inSlot, std::vector<float>(20'000, 0.5f));
        {
            const UniqueFd fd(::open((folder / inSlot.pcm).c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, CaptureSpoolReserve::slotBytes), 0);
        }
        // Twelve in the runtime folder: more than the disk's room.
        std::vector<CaptureSpool::Record> waiting;
        for (int index = 0; index < 12; ++index) {
            waiting.push_back(test::earlierRecord("overflowed", Clock::system().now()));
            test::writeSpoolRecord(*overflow, waiting.back(), heldSamples);
        }

        auto records = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 13u);
        EXPECT_EQ(CaptureSpool::status().reserveBytes, 0) << "the reserve took the room of the waiting captures";

        // The clip of the record in the slot is saved while the others wait: its room is theirs.
        ASSERT_TRUE(CaptureSpool::finish(inSlot.id, {}, folder));
        EXPECT_EQ(CaptureSpool::checkpoint(), 0);
        EXPECT_EQ(CaptureSpool::status().reserveBytes, 0) << "a saved capture's slot went back into the reserve";
        EXPECT_TRUE(test::fileNames(folder / CaptureSpool::reserveFolderName).size() <= 1u);

        // Nothing waits any more: the reserve grows from the room there is.
        for (const CaptureSpool::Record& record : waiting) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
        EXPECT_EQ(CaptureSpool::checkpoint(), 0);
        EXPECT_GE(CaptureSpool::status().reserveBytes, CaptureSpool::minimumReserveBytes);
    });
}

// Held captures longer than a slot, on a full disk: the click writes the audio heard so far, the
// post-trigger samples are appended as they arrive (past the slot the sample file was written
// into), then the complete capture is written. Arguments: the spool folder and the disk.
constexpr double heldSeconds[] = {2, 6};
std::vector<float> heldCapture(int index) {
    std::vector<float> samples(std::size_t((0.35 + heldSeconds[index]) * 44'100));
    for (std::size_t at = 0; at < samples.size(); ++at) samples[at] = float(at % 1000) / 1000.0f - float(index);
    return samples;
}
// Arguments: the spool folder, the disk, and "finalized" to write the complete capture before the
// kill or "held" to be killed while the sound is still held (its appends only).
const bool longHeldRegistered = HelperProcess::add("capture-spool-long-held", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    useRuntimeFolder("");
    if (!CaptureSpool::recoveryRecords(folder, false)) return 3;
    if (!test::SmallDisk::fill(arguments.at(1))) return 5;
    const bool finalized = arguments.at(2) == "finalized";
    for (int index = 0; index < 2; ++index) {
        const Uuid id = popID(index);
        const std::vector<float> all = heldCapture(index);
        const std::size_t heard = 15'434;
        const std::vector<float> first(all.begin(), all.begin() + std::ptrdiff_t(heard));
        (void)CaptureSpool::writeAtOnce(id, "clicked", first, folder);
        CaptureSpool::begin(id, [] { return std::expected<std::string, ClipFileError>("started"); }, first, {}, folder);
        // Blocks of 0.25 s, as the audio arrives.
        for (std::size_t at = heard; at < all.size(); at += 11'025) {
            const std::size_t end = std::min(all.size(), at + 11'025);
            CaptureSpool::append(id, std::span(all).subspan(at, end - at), std::int64_t(at), folder);
        }
        if (finalized) {
            CaptureSpool::admitted(id);
            (void)CaptureSpool::finalize(id, "complete", all, {}, folder);
        }
    }
    (void)CaptureSpool::checkpoint();
    HelperProcess::signalParentAndWait();
});

// The sample slots left in the reserve of `folder`: usable ones, a sample slot's space or more.
int sampleSlotsLeft(const fs::path& folder) {
    int left = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName, error)) {
        struct stat status {};
        if (!entry.path().filename().string().starts_with("slot-") || ::lstat(entry.path().c_str(), &status) != 0) continue;
        if (status.st_size == 0 && status.st_blocks * 512 >= CaptureSpoolReserve::slotBytes) ++left;
    }
    return left;
}

class CaptureSpoolLongCapture : public ::testing::TestWithParam<std::string> {};

// Killed after the complete capture was written, or while the sound is still held: either way the
// next start finds every sample written so far, and the slots given for them leave the next pops
// theirs.
TEST_P(CaptureSpoolLongCapture, HeldCapturesLongerThanASlotSurviveAKillOnAFullDiskWhole) {
    ASSERT_TRUE(longHeldRegistered);
    const std::string mode = GetParam();
    test::inAFreshProcess([&mode] {
        test::TempDir temp("spool-long-held");
        const test::SmallDisk disk(temp / "disk", 16 * 1024 * 1024);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        useRuntimeFolder("");

        ASSERT_TRUE(test::killedAtItsPoint("capture-spool-long-held", {folder.string(), disk.path().string(), mode}));
        EXPECT_GE(sampleSlotsLeft(folder), 8) << "the long captures took the slots of the next pops";

        // The next start, on the disk still full.
        auto records = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 2u);
        for (int index = 0; index < 2; ++index) {
            const CaptureSpool::Record& record = (*records)[std::size_t(index)];
            EXPECT_EQ(record.id, popID(index));
            EXPECT_EQ(record.payload, mode == "finalized" ? "complete" : "started") << heldSeconds[index] << " s";
            auto samples = CaptureSpool::samples(record, folder);
            ASSERT_TRUE(samples);
            EXPECT_TRUE(*samples == heldCapture(index)) << heldSeconds[index] << " s: " << samples->size() << " samples";
        }
        EXPECT_EQ(CaptureSpool::status().lost, 0);
        test::SmallDisk::empty(disk.path());
        for (const CaptureSpool::Record& record : *records) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
    });
}

INSTANTIATE_TEST_SUITE_P(Kills, CaptureSpoolLongCapture, ::testing::Values("finalized", "held"),
                         [](const ::testing::TestParamInfo<std::string>& row) { return row.param; });

// Saves held for want of room on the reserve's disk (the clips of captures that wait at home): the
// reserve grows no more and gives them slots back, one clip's room at first and all the waiting
// clips need once a save went through. Another program that takes every freed byte takes a
// give-back too: two reports later as many saves are held, and nothing more is given in the run,
// so that the reserve keeps its slots for the next pops.
TEST(CaptureSpoolSavesHeld, TheReserveGivesRoomToHeldSavesUntilAnotherProgramTakesIt) {
    test::inAFreshProcess([] {
        test::TempDir temp("spool-saves-held");
        const test::SmallDisk disk(temp / "disk", 8 * 1024 * 1024);
        if (!disk.available()) GTEST_SKIP() << "no small file system here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        useRuntimeFolder("");
        ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));
        const int made = sampleSlotsLeft(folder);
        ASSERT_GT(made, 16);
        std::vector<CaptureSpool::Record> waiting;
        for (int index = 0; index < 6; ++index) {
            waiting.push_back(test::earlierRecord("held", Clock::system().now()));
            test::writeSpoolRecord(folder, waiting.back(), heldSamples);
        }
        ASSERT_TRUE(test::SmallDisk::fill(disk.path()));
        Log::Capture log;
        const auto said = [&](const std::string& prefix) {
            return std::ranges::count_if(log.lines(), [&](const std::string& line) { return line.starts_with(prefix); });
        };

        CaptureSpoolReserve::noteSavesHeldForRoom(6, folder);
        ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));
        EXPECT_EQ(sampleSlotsLeft(folder), made - 1) << "not one clip's room given first";
        // A save went through: what the five others need comes next.
        CaptureSpoolReserve::noteSavesHeldForRoom(5, folder);
        ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));
        EXPECT_LE(sampleSlotsLeft(folder), made - 1 - 4);
        EXPECT_EQ(said("[Burlix] capture-spool-reserve-given "), 2) << ::testing::PrintToString(log.lines());

        // Another program takes that room: two tries later as many saves are held.
        ASSERT_TRUE(test::SmallDisk::fill(disk.path()));
        CaptureSpoolReserve::noteSavesHeldForRoom(5, folder);
        CaptureSpoolReserve::noteSavesHeldForRoom(5, folder);
        EXPECT_EQ(said("[Burlix] capture-spool-reserve-given-lost"), 1) << ::testing::PrintToString(log.lines());
        const int left = sampleSlotsLeft(folder);
        for (int look = 0; look < 3; ++look) {
            CaptureSpoolReserve::noteSavesHeldForRoom(5, folder);
            ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));
        }
        EXPECT_EQ(sampleSlotsLeft(folder), left) << "slots were given back after another program took the room";
        EXPECT_EQ(said("[Burlix] capture-spool-reserve-given "), 2);

        CaptureSpoolReserve::noteSavesHeldForRoom(0, {});
        test::SmallDisk::empty(disk.path());
        for (const CaptureSpool::Record& record : waiting) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
    });
}

// A file system whose fallocate answers yes and reserves nothing (OpenZFS checks the room and
// holds none): the spool makes no slot there, says so, and keeps clicked pops in the runtime
// folder while the disk is full; without a runtime folder the next start says how many were lost.
// Arguments: the spool folder, the disk, the runtime folder ("" for none), the number of pops.
const bool noSlotsRegistered = HelperProcess::add("capture-spool-no-slots", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    const fs::path disk = arguments.at(1);
    useRuntimeFolder(arguments.at(2));
    const int count = std::stoi(arguments.at(3));
    const SystemCallOverride holdsNothing([](SystemCalls& calls) {
        calls.fallocate = [](int, int, off_t, off_t) { return 0; };
    });
    if (!CaptureSpool::recoveryRecords(folder, false)) return 3;
    if (CaptureSpool::status().reserveUnavailable != 1) return 6;
    if (!test::SmallDisk::fill(disk)) return 5;
    clickPops(folder, 0, count);
    HelperProcess::signalParentAndWait();
});

struct NoSlotsRow {
    std::string name;
    bool runtimeFolder;
    test::SmallDisk::FileSystem fileSystem = test::SmallDisk::FileSystem::tmpfs;
    // The ledger was made by an earlier build (on btrfs: copied on write, so that a full disk
    // refuses its overwrite).
    bool earlierLedger = false;
};
void PrintTo(const NoSlotsRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolNoSlots : public ::testing::TestWithParam<NoSlotsRow> {};

TEST_P(CaptureSpoolNoSlots, ClickedPopsSurviveAKillInTheRuntimeFolderOrTheNextStartSaysTheyWereLost) {
    ASSERT_TRUE(noSlotsRegistered && quitRegistered);
    const NoSlotsRow row = GetParam();
    const bool runtimeFolder = row.runtimeFolder;
    test::inAFreshProcess([&row, runtimeFolder] {
        constexpr int pops = 6;
        test::TempDir temp("spool-no-slots");
        const bool btrfs = row.fileSystem == test::SmallDisk::FileSystem::btrfs;
        const test::SmallDisk disk(temp / "disk", btrfs ? 128 * 1024 * 1024 : 8 * 1024 * 1024, row.fileSystem);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        const std::string runtime = runtimeFolder ? (temp / "runtime").string() : "";
        useRuntimeFolder(runtime);
        if (row.earlierLedger) {
            ASSERT_NO_FATAL_FAILURE(launchAndQuit(folder, runtime));
            for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) {
                if (entry.path().filename() != CaptureSpool::ledgerFileName) fs::remove(entry.path());
            }
            remakeAsAnEarlierBuild(folder);
        }

        ASSERT_TRUE(test::killedAtItsPoint("capture-spool-no-slots", {folder.string(), disk.path().string(), runtime, std::to_string(pops)}));
        // Nothing runs away: the one slot tried was removed.
        EXPECT_LE(test::fileNames(folder / CaptureSpool::reserveFolderName).size(), 1u);

        // The next start, on the disk still full.
        Log::Capture log;
        auto records = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(records);
        if (!runtimeFolder) {
            EXPECT_TRUE(records->empty());
            const std::string lost = "[Burlix] capture-spool-lost count=" + std::to_string(pops) +
                                     " reason=disk-full folder=" + folder.string();
            EXPECT_EQ(std::ranges::count(log.lines(), lost), 1) << ::testing::PrintToString(log.lines());
            EXPECT_EQ(CaptureSpool::status().lost, pops);
            return;
        }
        auto expectWhole = [&](const std::vector<CaptureSpool::Record>& found) {
            ASSERT_EQ(found.size(), std::size_t(pops)) << ::testing::PrintToString(log.lines());
            for (int index = 0; index < pops; ++index) {
                EXPECT_EQ(found[std::size_t(index)].id, popID(index));
                EXPECT_EQ(found[std::size_t(index)].payload, "complete");
                EXPECT_EQ(CaptureSpool::samples(found[std::size_t(index)], folder), completeSamples());
            }
        };
        expectWhole(*records);
        EXPECT_EQ(CaptureSpool::status().lost, 0);

        // Room comes back: the next listing brings them home, and the runtime folder empties.
        test::SmallDisk::empty(disk.path());
        auto home = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(home);
        expectWhole(*home);
        // A replay that listed them in the runtime folder still reads their samples.
        expectWhole(*records);
        std::size_t left = 0;
        for (const auto& entry : fs::recursive_directory_iterator(runtime)) left += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(left, 0u) << "files left in the runtime folder";
        for (const CaptureSpool::Record& record : *home) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
        EXPECT_TRUE(CaptureSpool::recoveryRecords(folder, false)->empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Desktops, CaptureSpoolNoSlots,
                         ::testing::Values(NoSlotsRow{"without_a_runtime_folder", false},
                                           NoSlotsRow{"with_a_runtime_folder", true},
                                           // The count of what was lost reaches the next start
                                           // through a ledger an earlier build made.
                                           NoSlotsRow{"without_a_runtime_folder_a_ledger_an_earlier_build_made", false,
                                                      test::SmallDisk::FileSystem::btrfs, true}),
                         [](const ::testing::TestParamInfo<NoSlotsRow>& row) { return row.param.name; });

// Pops clicked on a full disk faster than the spool's queue gets through its retries: the first
// pop's write waits until every pop is admitted, and the second one's holds the queue when the
// program is killed, the later pops' writes not tried yet. Arguments: the spool folder, the disk,
// the number of pops.
const bool backlogRegistered = HelperProcess::add("capture-spool-backlog", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    const fs::path disk = arguments.at(1);
    const int count = std::stoi(arguments.at(2));
    useRuntimeFolder("");
    const SystemCallOverride holdsNothing([](SystemCalls& calls) {
        calls.fallocate = [](int, int, off_t, off_t) { return 0; };
    });
    if (!CaptureSpool::recoveryRecords(folder, false)) return 3;
    if (!test::SmallDisk::fill(disk)) return 5;
    std::promise<void> allAdmitted;
    const std::shared_future<void> admitted = allAdmitted.get_future().share();
    for (int index = 0; index < count; ++index) {
        const Uuid id = popID(index);
        (void)CaptureSpool::writeAtOnce(id, "clicked", preTriggerSamples, folder);
        CaptureSpool::PayloadProvider payload = [] { return std::expected<std::string, ClipFileError>("started"); };
        if (index == 0) {
            payload = [admitted] {
                admitted.wait();
                return std::expected<std::string, ClipFileError>("started");
            };
        } else if (index == 1) {
            payload = []() -> std::expected<std::string, ClipFileError> { HelperProcess::signalParentAndWait(); };
        }
        CaptureSpool::begin(id, std::move(payload), preTriggerSamples, {}, folder);
    }
    allAdmitted.set_value();
    std::promise<void>().get_future().wait();  // until the kill
    return 0;
});

TEST(CaptureSpoolBacklog, PopsWhoseWritesStillWaitInTheQueueAtAKillAreCountedLostOnce) {
    ASSERT_TRUE(backlogRegistered);
    test::inAFreshProcess([] {
        constexpr int pops = 24;
        test::TempDir temp("spool-backlog");
        const test::SmallDisk disk(temp / "disk", 8 * 1024 * 1024, test::SmallDisk::FileSystem::tmpfs);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        useRuntimeFolder("");
        ASSERT_TRUE(test::killedAtItsPoint("capture-spool-backlog", {folder.string(), disk.path().string(), std::to_string(pops)}));

        test::SmallDisk::empty(disk.path());
        Log::Capture log;
        auto records = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(records);
        EXPECT_TRUE(records->empty());
        const std::string lost =
            "[Burlix] capture-spool-lost count=" + std::to_string(pops) + " reason=disk-full folder=" + folder.string();
        EXPECT_EQ(std::ranges::count(log.lines(), lost), 1) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(CaptureSpool::status().lost, pops);
    });
}

// Pops clicked on a full disk without a slot or a runtime folder while a listing holds the spool's
// queue (it reads an earlier run's record slowly: a listing or a pass of retries takes seconds at
// a launch after a kill on a full disk), after a missed call's start was queued: the clicks' first
// records find no place, and every queued write still waits behind the listing at the kill.
// Arguments: the spool folder, the disk, the number of pops.
const bool slowListingRegistered = HelperProcess::add("capture-spool-slow-listing", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    const fs::path disk = arguments.at(1);
    const int count = std::stoi(arguments.at(2));
    useRuntimeFolder("");
    const SystemCallOverride holdsNothing([](SystemCalls& calls) {
        calls.fallocate = [](int, int, off_t, off_t) { return 0; };
    });
    if (!CaptureSpool::recoveryRecords(folder, false)) return 3;
    const CaptureSpool::Record earlier = test::earlierRecord("earlier", Clock::system().now());
    test::writeSpoolRecord(folder, earlier, preTriggerSamples);
    if (!test::SmallDisk::fill(disk)) return 5;
    std::promise<void> reading;
    std::once_flag once;
    const SystemCallOverride slowRead([&](SystemCalls& calls) {
        calls.read = [&, slow = earlier.id.uuidString() + ".json", real = calls.read](int fd, void* data, std::size_t size) {
            char target[4096];
            const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
            if (length > 0 && std::string_view(target, std::size_t(length)).ends_with(slow)) {
                std::call_once(once, [&] { reading.set_value(); });
                std::promise<void>().get_future().wait();  // until the kill
            }
            return real(fd, data, size);
        };
    });
    std::thread([folder] { (void)CaptureSpool::recoveryRecords(folder, false); }).detach();
    reading.get_future().wait();
    CaptureSpool::begin(Uuid::random(), [] { return std::expected<std::string, ClipFileError>("missed call"); },
                        preTriggerSamples, {}, folder);
    for (int index = 0; index < count; ++index) {
        const Uuid id = popID(index);
        if (CaptureSpool::writeAtOnce(id, "clicked", preTriggerSamples, folder)) return 6;
        CaptureSpool::begin(id, [] { return std::expected<std::string, ClipFileError>("started"); }, preTriggerSamples,
                            {}, folder);
    }
    HelperProcess::signalParentAndWait();
});

// The next start says every capture of the run above lost: the clicks counted themselves, and the
// missed call queued before them, although the queue never came to their writes. Before, the
// ledger counted a capture only once its queued write had failed, and said nothing of them.
TEST(CaptureSpoolBacklog, PopsClickedWhileAListingHoldsTheQueueAreCountedLostAtTheClick) {
    ASSERT_TRUE(slowListingRegistered);
    test::inAFreshProcess([] {
        constexpr int pops = 4;
        test::TempDir temp("spool-slow-listing");
        const test::SmallDisk disk(temp / "disk", 8 * 1024 * 1024, test::SmallDisk::FileSystem::tmpfs);
        if (!disk.available()) GTEST_SKIP() << "no small file system to fill here: " << disk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        useRuntimeFolder("");
        ASSERT_TRUE(test::killedAtItsPoint("capture-spool-slow-listing", {folder.string(), disk.path().string(), std::to_string(pops)}));

        test::SmallDisk::empty(disk.path());
        Log::Capture log;
        auto records = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(records);
        EXPECT_EQ(records->size(), 1u) << "the earlier run's record the listing was reading";
        const std::string lost =
            "[Burlix] capture-spool-lost count=" + std::to_string(pops + 1) + " reason=disk-full folder=" + folder.string();
        EXPECT_EQ(std::ranges::count(log.lines(), lost), 1) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(CaptureSpool::status().lost, pops + 1);
        test::finishLeftRecords(folder);
    });
}

// A launch on a full disk that finds the ledger an earlier build made on btrfs (copied on write,
// so the full disk refuses its overwrite) keeps its own ledger in the runtime folder. The runtime
// folder is a small tmpfs that the pops fill, so that some of them wait in memory: the next start
// says how many of those were lost, and a start after it does not say them again. Arguments: the
// spool folder, the disk, the runtime folder and the number of pops.
const bool fullLaunchRegistered = HelperProcess::add("capture-spool-full-launch", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    useRuntimeFolder(arguments.at(2));
    if (!test::SmallDisk::full(arguments.at(1))) return 5;
    if (!CaptureSpool::recoveryRecords(folder, false)) return 3;
    clickPops(folder, 0, std::stoi(arguments.at(3)));
    HelperProcess::signalParentAndWait();
});
// A start that only lists its spool folder; its status is the number of captures it says were lost.
const bool lostCountRegistered = HelperProcess::add("capture-spool-lost-count", [](const std::vector<std::string>& arguments) {
    useRuntimeFolder(arguments.at(1));
    if (!CaptureSpool::recoveryRecords(arguments.at(0), false)) return 100;
    return int(CaptureSpool::status().lost);
});

TEST(CaptureSpoolFullLaunch, ALedgerTheDiskCannotOverwriteLeavesTheCountOfLostPopsInTheRuntimeFolderSaidOnce) {
    ASSERT_TRUE(fullLaunchRegistered && lostCountRegistered && quitRegistered);
    test::inAFreshProcess([] {
        constexpr int pops = 6;
        test::TempDir temp("spool-full-launch");
        const test::SmallDisk disk(temp / "disk", 128 * 1024 * 1024, test::SmallDisk::FileSystem::btrfs);
        if (!disk.available()) GTEST_SKIP() << "no small btrfs here: " << disk.why();
        const test::SmallDisk runtimeDisk(temp / "runtime", 512 * 1024);
        if (!runtimeDisk.available()) GTEST_SKIP() << "no small tmpfs here: " << runtimeDisk.why();
        const fs::path folder = CaptureSpool::folder(disk.path() / "Roviro Clips");
        const std::string runtime = runtimeDisk.path().string();
        useRuntimeFolder(runtime);
        // An earlier build's run made the ledger (no reserve left: every pop has to go elsewhere).
        ASSERT_NO_FATAL_FAILURE(launchAndQuit(folder, runtime));
        for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) {
            if (entry.path().filename() != CaptureSpool::ledgerFileName) fs::remove(entry.path());
        }
        remakeAsAnEarlierBuild(folder);
        std::vector<fs::path> leftInTheRuntimeFolder;
        for (const auto& entry : fs::directory_iterator(runtime)) leftInTheRuntimeFolder.push_back(entry.path());
        for (const fs::path& left : leftInTheRuntimeFolder) fs::remove_all(left);
        ASSERT_TRUE(test::SmallDisk::fill(disk.path()));

        ASSERT_TRUE(test::killedAtItsPoint("capture-spool-full-launch", {folder.string(), disk.path().string(), runtime, std::to_string(pops)}));

        // The next start, on the disk still full: every pop is kept or counted.
        Log::Capture log;
        auto records = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(records);
        const std::int64_t lost = CaptureSpool::status().lost;
        EXPECT_GT(lost, 0) << "the runtime folder took every pop: nothing shows the count";
        EXPECT_EQ(std::int64_t(records->size()) + lost, pops) << ::testing::PrintToString(log.lines());
        const std::string said = "[Burlix] capture-spool-lost count=" + std::to_string(lost) +
                                 " reason=disk-full folder=" + folder.string();
        EXPECT_EQ(std::ranges::count(log.lines(), said), 1) << ::testing::PrintToString(log.lines());
        for (const CaptureSpool::Record& record : *records) {
            EXPECT_TRUE(std::ranges::any_of(std::views::iota(0, pops), [&](int index) { return record.id == popID(index); }));
        }

        // A start after it says nothing of them again.
        HelperProcess later("capture-spool-lost-count", {folder.string(), runtime});
        ASSERT_TRUE(later.started());
        EXPECT_EQ(later.wait(), 0);
        test::SmallDisk::empty(disk.path());
        for (const CaptureSpool::Record& record : *records) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
    });
}

}  // namespace
}  // namespace capture_spool_crash_tests
}  // namespace burlix
