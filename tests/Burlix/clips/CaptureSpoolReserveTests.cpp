// The spool's reserve on its own: which slot a write takes as the slots are when it opens them,
// what goes back into the reserve, and what the reserve counts. Files of different lengths show
// that a slot never takes a write shorter than what it holds (the old tail would stay behind the
// new bytes).
#include "Burlix/clips/CaptureSpoolReserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace capture_spool_reserve_tests {
namespace {

namespace fs = std::filesystem;
using Placement = CaptureSpoolReserve::Placement;
constexpr std::int64_t slot = CaptureSpoolReserve::slotBytes;

// `length` bytes that differ from any other length's.
std::string bytesOf(std::int64_t length, char fill) {
    std::string bytes(static_cast<std::size_t>(length), fill);
    for (std::size_t at = 0; at < bytes.size(); at += 97) bytes[at] = static_cast<char>('A' + at % 26);
    return bytes;
}

// A slot as a run may leave it: `length` bytes of an earlier file, in `allocated` bytes of space.
struct SlotSpec {
    std::int64_t length = 0;
    std::int64_t allocated = slot;
    bool linked = false;  // another name leads to it (a backup's hard link)
};

class CaptureSpoolReserveTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder / CaptureSpool::reserveFolderName);
        fs::permissions(folder, fs::perms::owner_all);
    }
    // Makes a file at `path` holding `spec.length` bytes in at least `spec.allocated` of space.
    static void makeFile(const fs::path& path, const SlotSpec& spec, char fill = 'o') {
        test::writeFile(path, bytesOf(spec.length, fill));
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        if (spec.allocated > spec.length) {
            ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, spec.allocated), 0);
        }
    }
    fs::path makeSlot(const SlotSpec& spec) {
        const fs::path path = folder / CaptureSpool::reserveFolderName / ("slot-" + Uuid::random().uuidString());
        makeFile(path, spec);
        if (spec.linked) fs::create_hard_link(path, temp / ("backup-" + path.filename().string()));
        return path;
    }
    // The lengths of the slots in the reserve, sorted.
    std::vector<std::int64_t> slotLengths() const {
        std::vector<std::int64_t> lengths;
        for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) {
            if (entry.path().filename().string().starts_with("slot-")) lengths.push_back(std::int64_t(entry.file_size()));
        }
        std::ranges::sort(lengths);
        return lengths;
    }

    test::TempDir temp{"spool-reserve"};
    fs::path folder = temp / "spool";
};

struct WriteRow {
    std::string name;
    std::vector<SlotSpec> slots;
    std::int64_t length;                      // of the write
    std::optional<std::int64_t> replacing;    // a file of this length at the target, swapped with the slot
    bool placed;                              // else ENOSPC, nothing at the target
    std::vector<std::int64_t> slotsAfter;     // the slots' lengths afterwards
    CaptureSpoolReserve::Tail tail = CaptureSpoolReserve::Tail::none;
    std::int64_t paddedTo = 0;                // the target's length when spaces follow the bytes
};
void PrintTo(const WriteRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolReserveWrite : public CaptureSpoolReserveTest, public ::testing::WithParamInterface<WriteRow> {};

TEST_P(CaptureSpoolReserveWrite, TakesTheSlotThatHoldsNoMoreThanTheBytesAndPutsExactlyThemAtTheTarget) {
    const WriteRow& row = GetParam();
    std::vector<fs::path> linked;
    for (const SlotSpec& spec : row.slots) {
        const fs::path made = makeSlot(spec);
        if (spec.linked) linked.push_back(made);
    }
    const fs::path target = folder / "capture.json";
    if (row.replacing) makeFile(target, {*row.replacing, 0}, 'r');
    const std::string bytes = bytesOf(row.length, 'n');

    auto written = CaptureSpoolReserve::write(folder, bytes, target, row.replacing ? Placement::replacingFile : Placement::newFile,
                                              true, row.tail);
    if (row.placed) {
        ASSERT_TRUE(written) << written.error().error.code;
        const std::string expected = bytes + std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, row.paddedTo - row.length)), ' ');
        EXPECT_TRUE(test::readFile(target) == expected) << "the target holds " << fs::file_size(target) << " bytes";
    } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().error.code, ENOSPC);
        EXPECT_FALSE(written.error().placed);
        EXPECT_EQ(fs::exists(target), row.replacing.has_value());
    }
    EXPECT_EQ(slotLengths(), row.slotsAfter);
    // A slot another name leads to is never written.
    for (const fs::path& path : linked) EXPECT_EQ(fs::file_size(temp / ("backup-" + path.filename().string())), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, CaptureSpoolReserveWrite,
    ::testing::Values(
        WriteRow{"a_fresh_slot_takes_a_record", {{0}}, 5000, std::nullopt, true, {}},
        WriteRow{"a_slot_holding_a_longer_file_is_passed_over", {{8000}, {0}}, 5000, std::nullopt, true, {8000}},
        WriteRow{"the_slot_holding_the_longest_shorter_file_goes_first", {{3000}, {0}}, 5000, std::nullopt, true, {0}},
        WriteRow{"a_slot_with_too_little_space_is_passed_over", {{0, 8192}, {0}}, 20'000, std::nullopt, true, {0}},
        WriteRow{"a_record_replaced_becomes_a_slot", {{0}}, 5000, 9000, true, {9000}},
        // A join never gives the last eight sample slots, the first writes of the next pops.
        WriteRow{"a_write_longer_than_every_slot_gets_slots_joined_for_it", std::vector<SlotSpec>(11, SlotSpec{0}), 300'000,
                 std::nullopt, true, std::vector<std::int64_t>(9, 0)},
        WriteRow{"too_few_slots_to_join", std::vector<SlotSpec>(9, SlotSpec{0}), 300'000, std::nullopt, false,
                 std::vector<std::int64_t>(9, 0)},
        // Files no pop can use go first: a long capture's earlier sample file, swapped out by the
        // write before, and then the largest sample slots; record slots never.
        WriteRow{"a_join_takes_the_unusable_and_the_largest_first",
                 {{200'000, 200'000}, {0, 2 * slot}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0},
                  {0, CaptureSpoolReserve::recordSlotBytes}, {0, CaptureSpoolReserve::recordSlotBytes}},
                 500'000, std::nullopt, true, std::vector<std::int64_t>(11, 0)},
        WriteRow{"no_slot_at_all", {}, 5000, std::nullopt, false, {}},
        WriteRow{"a_slot_with_another_link_is_not_written", {{0, slot, true}}, 5000, std::nullopt, false, {0}},
        WriteRow{"only_longer_slots_left_for_samples", {{8000}, {8000}}, 5000, std::nullopt, false, {8000, 8000}},
        WriteRow{"a_record_fills_a_longer_slot_with_spaces", {{8000}}, 5000, std::nullopt, true, {},
                 CaptureSpoolReserve::Tail::spaces, 8000},
        WriteRow{"a_record_still_takes_a_slot_no_longer_than_it_first", {{8000}, {3000}}, 5000, std::nullopt, true, {8000},
                 CaptureSpoolReserve::Tail::spaces},
        WriteRow{"a_padded_record_replaced_becomes_a_slot", {{8000}}, 5000, 9000, true, {9000},
                 CaptureSpoolReserve::Tail::spaces, 8000}),
    [](const ::testing::TestParamInfo<WriteRow>& row) { return row.param.name; });

// Between the listing that chose a slot and the write's open, another write may swap a longer
// record to the slot's name, or take the slot away: the write goes to the next slot.
enum class Meanwhile { longerRecordSwappedIn, slotGone };
class CaptureSpoolReserveRace : public CaptureSpoolReserveTest, public ::testing::WithParamInterface<Meanwhile> {};

TEST_P(CaptureSpoolReserveRace, ASlotChangedAfterItWasChosenIsLeftAndTheNextOneTakesTheWrite) {
    makeSlot({0});
    makeSlot({0});
    const std::string longer = bytesOf(8000, 'l');
    std::optional<fs::path> changed;
    const SystemCallOverride meanwhile([&](SystemCalls& calls) {
        calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
            const fs::path opened(path);
            if (!changed && opened.filename().string().starts_with("slot-")) {
                changed = opened;
                if (GetParam() == Meanwhile::slotGone) {
                    fs::remove(opened);
                } else {
                    const fs::path swapped = temp / "swapped";
                    makeFile(swapped, {8000}, 'l');
                    fs::rename(swapped, opened);
                }
            }
            return real(path, flags, mode);
        };
    });
    const std::string bytes = bytesOf(5000, 'n');
    auto written = CaptureSpoolReserve::write(folder, bytes, folder / "capture.json", Placement::newFile, false);
    ASSERT_TRUE(written) << written.error().error.code;
    ASSERT_TRUE(changed);
    EXPECT_TRUE(test::readFile(folder / "capture.json") == bytes);
    if (GetParam() == Meanwhile::longerRecordSwappedIn) {
        EXPECT_TRUE(test::readFile(*changed) == longer);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CaptureSpoolReserveRace,
                         ::testing::Values(Meanwhile::longerRecordSwappedIn, Meanwhile::slotGone),
                         [](const ::testing::TestParamInfo<Meanwhile>& row) {
                             return row.param == Meanwhile::slotGone ? "slot_gone" : "longer_record_swapped_in";
                         });

TEST_F(CaptureSpoolReserveTest, APlacedSlotWhoseFolderDoesNotSyncSaysSoAndBytesLeftByAFailedRenameAreNotWrittenAgain) {
    makeSlot({0});
    const std::string bytes = bytesOf(5000, 'n');
    {
        const SystemCallOverride unsynced([](SystemCalls& calls) {
            calls.fsyncDirectory = [](int) {
                errno = EIO;
                return -1;
            };
        });
        auto written = CaptureSpoolReserve::write(folder, bytes, folder / "a.pcm", Placement::newFile, true);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().error.code, EIO);
        EXPECT_TRUE(written.error().placed);
        EXPECT_TRUE(test::readFile(folder / "a.pcm") == bytes);
    }
    // A rename refused for want of room leaves the bytes in their slot; the retry renames them
    // without writing them again.
    makeSlot({0});
    int writes = 0;
    const SystemCallOverride counted([&](SystemCalls& calls) {
        calls.write = [&writes, real = calls.write](int fd, const void* data, size_t size) {
            ++writes;
            return real(fd, data, size);
        };
        calls.renameat2 = [&, real = calls.renameat2](int from, const char* a, int to, const char* b, unsigned flags) {
            if (writes == 1 && fs::path(b).filename() == "b.pcm" && !fs::exists(folder / "refused")) {
                test::writeFile(folder / "refused", "");
                errno = ENOSPC;
                return -1;
            }
            return real(from, a, to, b, flags);
        };
    });
    auto refused = CaptureSpoolReserve::write(folder, bytes, folder / "b.pcm", Placement::newFile, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.code, ENOSPC);
    EXPECT_FALSE(refused.error().placed);
    EXPECT_EQ(slotLengths(), std::vector<std::int64_t>{5000});
    ASSERT_TRUE(CaptureSpoolReserve::write(folder, bytes, folder / "b.pcm", Placement::newFile, true));
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(test::readFile(folder / "b.pcm") == bytes);
    EXPECT_TRUE(slotLengths().empty());
}

// Slots given back for a write longer than a slot can go to another process that takes every
// freed byte; after that has happened once, no more are given back in this run, so that retries
// of the same write do not drain the reserve.
TEST_F(CaptureSpoolReserveTest, SlotsAreGivenBackForALongWriteOnlyUntilAnotherProcessTookTheirRoomOnce) {
    for (int index = 0; index < 12; ++index) makeSlot({0});
    const std::string longWrite = bytesOf(300'000, 'n');
    {
        // The disk's room went to someone else before the joined slot could be made.
        const SystemCallOverride taken([](SystemCalls& calls) {
            calls.open = [real = calls.open](const char* path, int flags, mode_t mode) {
                if ((flags & O_CREAT) != 0 && fs::path(path).filename().string().starts_with("slot-")) {
                    errno = ENOSPC;
                    return -1;
                }
                return real(path, flags, mode);
            };
        });
        auto written = CaptureSpoolReserve::write(folder, longWrite, folder / "long.pcm", Placement::newFile, true);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().error.code, ENOSPC);
    }
    EXPECT_EQ(slotLengths().size(), 10u) << "two slots were given for the write";
    auto again = CaptureSpoolReserve::write(folder, longWrite, folder / "long.pcm", Placement::newFile, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().error.code, ENOSPC);
    EXPECT_EQ(slotLengths().size(), 10u) << "no more slots are given back";
    // Writes that a slot takes go on as before.
    ASSERT_TRUE(CaptureSpoolReserve::write(folder, bytesOf(5000, 's'), folder / "short.pcm", Placement::newFile, true));
}

// On ext4 with 1 KiB blocks (a small disk) one block of a folder holds eleven of the spool's
// sample file names; a slot renamed into a folder whose blocks are full needs one more block, which
// a full disk does not have. The reserve grows the spool folder's table while there is room, so
// that every slot finds a name on the full disk.
TEST(CaptureSpoolReserveOnExt4, EverySlotOfAFullSmallDiskFindsANameInTheSpoolFolder) {
    test::TempDir temp{"spool-reserve-ext4"};
    const test::SmallDisk disk(temp / "disk", 16 * 1024 * 1024, test::SmallDisk::FileSystem::ext4);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    const fs::path folder = disk.path() / "spool";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    constexpr int slots = 24;
    ASSERT_GE(CaptureSpoolReserve::grow(folder, slots * (slot + CaptureSpoolReserve::recordSlotBytes)),
              slots * (slot + CaptureSpoolReserve::recordSlotBytes));
    ASSERT_TRUE(test::SmallDisk::fill(disk.path()));
    for (int index = 0; index < slots; ++index) {
        const std::string name = Uuid::random().uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
        auto written = CaptureSpoolReserve::write(folder, bytesOf(140'000 + index, 's'), folder / name, Placement::newFile, false);
        ASSERT_TRUE(written) << "slot " << index << ": " << std::strerror(written.error().error.code);
    }
}

// What goes back into the reserve: slots the next writes can use, while the reserve is short of
// the most it held in this run, counting what the run found at its first look.
struct TakeBackRow {
    std::string name;
    int slotsFound;         // slots an earlier run left, found at the first look
    int slotsLentBefore;    // files an earlier run wrote into slots, in the spool folder
    int slotsSpent;         // of those found, spent by writes of this run before the take-back
    SlotSpec file;          // the file the spool is done with
    bool takenBack;
};
void PrintTo(const TakeBackRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolReserveTakeBack : public CaptureSpoolReserveTest, public ::testing::WithParamInterface<TakeBackRow> {};

TEST_P(CaptureSpoolReserveTakeBack, TakesBackUsableSlotsWhileTheReserveIsShortOfWhatItHeldInThisRun) {
    const TakeBackRow& row = GetParam();
    for (int index = 0; index < row.slotsFound; ++index) makeSlot({0});
    for (int index = 0; index < row.slotsLentBefore; ++index) {
        makeFile(folder / ("lent-" + std::to_string(index) + ".pcm"), {4000 + index});
    }
    CaptureSpoolReserve::adopt(folder, CaptureSpool::reserveBytes);
    for (int index = 0; index < row.slotsSpent; ++index) {
        ASSERT_TRUE(CaptureSpoolReserve::write(folder, bytesOf(1000 + index, 's'), folder / ("spent-" + std::to_string(index)),
                                               Placement::newFile, false));
    }
    const fs::path done = folder / "done.pcm";
    makeFile(done, row.file);
    if (row.file.linked) fs::create_hard_link(done, temp / "backup");
    const std::int64_t heldBefore = CaptureSpoolReserve::heldBytes(folder);

    EXPECT_EQ(CaptureSpoolReserve::takeBack(folder, done), row.takenBack);
    EXPECT_EQ(fs::exists(done), !row.takenBack);
    EXPECT_EQ(CaptureSpoolReserve::heldBytes(folder), heldBefore + (row.takenBack ? slot : 0));
    if (!row.takenBack) return;
    // A slot taken back takes a write no shorter than what it holds, and a shorter one goes elsewhere.
    const std::string longer = bytesOf(row.file.length + 10, 'x');
    ASSERT_TRUE(CaptureSpoolReserve::write(folder, longer, folder / "next.pcm", Placement::newFile, false));
    EXPECT_TRUE(test::readFile(folder / "next.pcm") == longer);
    EXPECT_EQ(CaptureSpoolReserve::heldBytes(folder), heldBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CaptureSpoolReserveTakeBack,
    ::testing::Values(TakeBackRow{"a_used_slot_into_a_reserve_found_whole_and_spent", 3, 0, 2, {5000}, true},
                      TakeBackRow{"a_used_slot_after_a_run_that_wrote_its_reserve_into_files", 1, 2, 1, {5000}, true},
                      TakeBackRow{"not_into_a_reserve_that_holds_its_most", 3, 0, 0, {5000}, false},
                      TakeBackRow{"not_a_file_written_in_free_room", 3, 0, 2, {5000, 0}, false},
                      TakeBackRow{"not_a_file_longer_than_a_slot", 3, 0, 2, {300'000, 320 * 1024}, false},
                      TakeBackRow{"not_a_file_with_another_link", 3, 0, 2, {5000, slot, true}, false}),
    [](const ::testing::TestParamInfo<TakeBackRow>& row) { return row.param.name; });

// What the reserve counts is what the next writes can use: files that only take writes of about
// their own length are not counted, nor is the single reserve file of earlier versions, which
// the first look removes whatever the room.
TEST_F(CaptureSpoolReserveTest, CountsOnlySlotsTheNextWritesCanUseAndRemovesTheFormerReserveFile) {
    makeSlot({0});
    makeSlot({100'000});
    makeSlot({140'000, 0});             // written in free room: its blocks are its length
    makeSlot({300'000, 320 * 1024});    // longer than a slot
    makeSlot({0, slot, true});          // another name leads to it
    makeFile(folder / CaptureSpool::reserveFolderName / "space", {0, 1024 * 1024});
    EXPECT_EQ(CaptureSpoolReserve::heldBytes(folder), 2 * slot);
    CaptureSpoolReserve::adopt(folder, CaptureSpool::reserveBytes);
    EXPECT_FALSE(fs::exists(folder / CaptureSpool::reserveFolderName / "space"));
}

// A slot whose blocks the file system took back (XFS trims blocks past a file's end when it runs
// short) refuses its write for want of room: the next slot takes it.
TEST_F(CaptureSpoolReserveTest, ASlotThatRefusesItsWriteForWantOfRoomPassesItToTheNextSlot) {
    for (const int error : {ENOSPC, EDQUOT}) {
        SCOPED_TRACE(error);
        makeSlot({0});
        makeSlot({0});
        int refused = 0;
        const SystemCallOverride trimmed([&](SystemCalls& calls) {
            calls.write = [&, real = calls.write](int fd, const void* data, size_t size) -> ssize_t {
                if (refused++ == 0) {
                    errno = error;
                    return -1;
                }
                return real(fd, data, size);
            };
        });
        const fs::path target = folder / ("capture-" + std::to_string(error) + ".pcm");
        const std::string bytes = bytesOf(5000, 'n');
        auto written = CaptureSpoolReserve::write(folder, bytes, target, Placement::newFile, true);
        ASSERT_TRUE(written) << written.error().error.code;
        EXPECT_TRUE(test::readFile(target) == bytes);
        EXPECT_EQ(slotLengths().size(), 1u);
        for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) fs::remove(entry.path());
    }
}

// What a file system's fallocate really reserves decides whether a slot is a slot. One that
// answers yes and holds nothing (OpenZFS checks the room and reserves none) or too little, or that
// has no fallocate, gives the folder no reserve, said once, and the reserve's growth stops there
// for the run: however often the spool asks, no more files are made.
struct GrowthRow {
    std::string name;
    int answer;                          // fallocate's result: 0, or -1 with `error`
    int error;
    std::optional<blkcnt_t> blocks;      // st_blocks a slot reports after it; none: what the file system says
    std::optional<int> roomForSlots;     // the disk refuses fallocate after this many slots
    std::string unavailable;             // the reason the reserve says; empty: slots are made
    std::int64_t held;
};
void PrintTo(const GrowthRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolReserveGrowth : public CaptureSpoolReserveTest, public ::testing::WithParamInterface<GrowthRow> {};

TEST_P(CaptureSpoolReserveGrowth, MakesOnlySlotsThatHoldWhatTheyAskedForAndStopsAtTheFirstThatDoesNot) {
    const GrowthRow& row = GetParam();
    int slotsMade = 0;
    int allocations = 0;
    const SystemCallOverride fileSystem([&](SystemCalls& calls) {
        calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
            if ((flags & O_CREAT) != 0 && fs::path(path).filename().string().starts_with("slot-")) ++slotsMade;
            return real(path, flags, mode);
        };
        calls.fallocate = [&, real = calls.fallocate](int fd, int mode, off_t offset, off_t length) {
            // A runaway is cut short here so that the old fault fails instead of filling the disk.
            if (++allocations > 1000 || (row.roomForSlots && allocations > *row.roomForSlots)) {
                errno = ENOSPC;
                return -1;
            }
            if (row.answer != 0) {
                errno = row.error;
                return row.answer;
            }
            if (row.blocks) return 0;
            return real(fd, mode, offset, length);
        };
        calls.fstat = [&, real = calls.fstat](int fd, struct stat* result) {
            const int answer = real(fd, result);
            if (answer == 0 && row.blocks && S_ISREG(result->st_mode)) result->st_blocks = *row.blocks;
            return answer;
        };
    });
    Log::Capture log;
    const std::int64_t held = CaptureSpoolReserve::grow(folder, CaptureSpool::reserveBytes);
    EXPECT_EQ(held, row.held);
    EXPECT_EQ(CaptureSpoolReserve::unavailable(folder), row.unavailable);
    if (row.unavailable.empty()) return;
    EXPECT_EQ(slotsMade, 1) << "the first slot short of what it asked for ends the growth";
    EXPECT_TRUE(slotLengths().empty()) << "the short slot is removed";
    // Later spool operations ask again; nothing more is made, and nothing more is said.
    for (int again = 0; again < 3; ++again) EXPECT_EQ(CaptureSpoolReserve::grow(folder, CaptureSpool::reserveBytes), 0);
    EXPECT_EQ(slotsMade, 1);
    const auto said = std::ranges::count_if(log.lines(), [](const std::string& line) {
        return line.starts_with("[Burlix] capture-spool-reserve-unavailable");
    });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CaptureSpoolReserveGrowth,
    ::testing::Values(
        GrowthRow{"reserves_nothing_reporting_no_blocks", 0, 0, blkcnt_t{0}, std::nullopt, "fallocate-reserves-nothing", 0},
        GrowthRow{"reserves_nothing_reporting_one_block", 0, 0, blkcnt_t{1}, std::nullopt, "fallocate-reserves-nothing", 0},
        GrowthRow{"has_no_fallocate", -1, EOPNOTSUPP, std::nullopt, std::nullopt, "fallocate-unsupported", 0},
        // Room for three slots: the reserve is short, not unavailable, and grows again with room.
        GrowthRow{"room_runs_out", 0, 0, std::nullopt, 3, "", 2 * slot + CaptureSpoolReserve::recordSlotBytes}),
    [](const ::testing::TestParamInfo<GrowthRow>& row) { return row.param.name; });

// The spool folder's table of entries is grown once a run: on a file system whose folders give
// their size back (tmpfs, btrfs) it never reaches its size, and growing it at every growth of
// the reserve made a few hundred files each time.
TEST_F(CaptureSpoolReserveTest, GrowsTheFolderTableOnceARunWhereTheFolderDoesNotKeepItsSize) {
    int entriesMade = 0;
    const SystemCallOverride shrinking([&](SystemCalls& calls) {
        calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
            if ((flags & O_CREAT) != 0 && fs::path(path).filename().string().starts_with(".entry-room-")) ++entriesMade;
            return real(path, flags, mode);
        };
        calls.lstat = [&, real = calls.lstat](const char* path, struct stat* result) {
            const int answer = real(path, result);
            if (answer == 0 && fs::path(path) == folder) result->st_size = 60;
            return answer;
        };
    });
    CaptureSpoolReserve::adopt(folder, CaptureSpool::reserveBytes);
    const int atFirstLook = entriesMade;
    EXPECT_GT(atFirstLook, 0);
    for (int again = 0; again < 3; ++again) (void)CaptureSpoolReserve::grow(folder, 2 * slot);
    EXPECT_EQ(entriesMade, atFirstLook);
}

// A slot that refuses a write for want of room after part of it landed (a short write, or a sync
// that finds no room for the bytes) is set aside for the run and not counted; the bytes are not
// passed on to spoil the other slots, which keep taking the next writes.
enum class Refusal { shortWrite, syncWithoutRoom };
class CaptureSpoolReserveRefusal : public CaptureSpoolReserveTest, public ::testing::WithParamInterface<Refusal> {
protected:
    // The row's refusal: a short write whose next write finds no room, or a sync without room.
    std::function<void(SystemCalls&)> refusalOfTheRow() {
        return [this](SystemCalls& calls) {
            calls.write = [this, real = calls.write](int fd, const void* data, size_t size) -> ssize_t {
                if (GetParam() == Refusal::shortWrite && writes_++ % 2 == 1) {
                    errno = ENOSPC;
                    return -1;
                }
                return real(fd, data, GetParam() == Refusal::shortWrite ? size / 2 : size);
            };
            calls.fsync = [real = calls.fsync](int fd) {
                if (GetParam() == Refusal::shortWrite) return real(fd);
                errno = ENOSPC;
                return -1;
            };
        };
    }

private:
    int writes_ = 0;
};

TEST_P(CaptureSpoolReserveRefusal, ASlotThatRefusesAfterTakingPartOfAWriteIsSetAsideAndSpoilsNoOther) {
    for (int index = 0; index < 3; ++index) makeSlot({0});
    const std::string bytes = bytesOf(5000, 'n');
    Log::Capture log;
    {
        const SystemCallOverride refusing(refusalOfTheRow());
        auto written = CaptureSpoolReserve::write(folder, bytes, folder / "a.pcm", Placement::newFile, true);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().error.code, ENOSPC);
    }
    EXPECT_FALSE(fs::exists(folder / "a.pcm"));
    std::vector<std::int64_t> lengths = slotLengths();
    EXPECT_EQ(std::ranges::count(lengths, 0), 2) << "the refused bytes went on to other slots: " << ::testing::PrintToString(lengths);
    // What the next writes can use: the two untouched slots.
    EXPECT_EQ(CaptureSpoolReserve::heldBytes(folder), 2 * slot);
    EXPECT_EQ(std::ranges::count_if(log.lines(), [](const std::string& line) {
                  return line.starts_with("[Burlix] capture-spool-reserve-refused");
              }),
              1)
        << ::testing::PrintToString(log.lines());
    // A shorter write than what the refused slot holds still finds a slot, and not the refused one.
    const std::string shorter = bytesOf(1000, 's');
    ASSERT_TRUE(CaptureSpoolReserve::write(folder, shorter, folder / "b.pcm", Placement::newFile, true));
    EXPECT_TRUE(test::readFile(folder / "b.pcm") == shorter);
    ASSERT_TRUE(CaptureSpoolReserve::write(folder, bytesOf(5000, 'm'), folder / "c.pcm", Placement::newFile, true));
    EXPECT_FALSE(CaptureSpoolReserve::write(folder, bytesOf(5000, 'l'), folder / "d.pcm", Placement::newFile, true))
        << "the refused slot took a write";
}

INSTANTIATE_TEST_SUITE_P(Refusals, CaptureSpoolReserveRefusal, ::testing::Values(Refusal::shortWrite, Refusal::syncWithoutRoom),
                         [](const ::testing::TestParamInfo<Refusal>& row) {
                             return row.param == Refusal::shortWrite ? "short_write" : "sync_without_room";
                         });

// The write a slot spoilt is tried again every second, as a capture's refused work is, each time
// with a new sample file name: its retries take no other slot, which they would spoil the same
// way, and the spoilt slot goes, so that the next run does not count it as whole.
TEST_P(CaptureSpoolReserveRefusal, ACapturesRetriesAfterItSpoiltASlotSpoilNoOtherAndNoLaterRunFindsIt) {
    for (int index = 0; index < 3; ++index) makeSlot({0});
    const std::string capture = Uuid::random().uuidString();
    {
        const SystemCallOverride refusing(refusalOfTheRow());
        for (int retry = 0; retry < 3; ++retry) {
            const fs::path target = folder / (capture + "-" + Uuid::random().uuidString() + ".pcm");
            EXPECT_FALSE(CaptureSpoolReserve::write(folder, bytesOf(5000, 'n'), target, Placement::newFile, true));
        }
    }
    // What a later run finds in the reserve: the two slots no write touched, nothing else.
    EXPECT_EQ(slotLengths(), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(CaptureSpoolReserve::heldBytes(folder), 2 * slot);
    // Another capture's write still takes a slot.
    const fs::path other = folder / (Uuid::random().uuidString() + ".json");
    EXPECT_TRUE(CaptureSpoolReserve::write(folder, bytesOf(900, 'r'), other, Placement::newFile, true));
}

// The run's first look on a full disk (a restart after a kill on a full disk) cannot grow the
// spool folder's table of entries: that does not use up the run's one growth, and the first look
// with room grows it.
TEST_F(CaptureSpoolReserveTest, AFirstLookOnAFullDiskLeavesTheFolderTableToTheFirstLookWithRoom) {
    int entriesMade = 0;
    bool full = true;
    const SystemCallOverride disk([&](SystemCalls& calls) {
        calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
            if ((flags & O_CREAT) != 0 && fs::path(path).filename().string().starts_with(".entry-")) {
                if (full) {
                    errno = ENOSPC;
                    return -1;
                }
                ++entriesMade;
            }
            return real(path, flags, mode);
        };
        calls.mkdir = [&, real = calls.mkdir](const char* path, mode_t mode) {
            if (full && fs::path(path).filename().string().starts_with(".entry-")) {
                errno = ENOSPC;
                return -1;
            }
            return real(path, mode);
        };
        calls.lstat = [&, real = calls.lstat](const char* path, struct stat* result) {
            const int answer = real(path, result);
            if (answer == 0 && fs::path(path) == folder) result->st_size = 60;
            return answer;
        };
    });
    CaptureSpoolReserve::adopt(folder, CaptureSpool::reserveBytes);
    EXPECT_EQ(entriesMade, 0);
    full = false;
    (void)CaptureSpoolReserve::grow(folder, 2 * slot);
    EXPECT_GT(entriesMade, 0) << "the full disk's look used the run's one growth";
}

// A join never gives the last eight sample slots that the next pops can have: a slot another
// write is filling at that moment is that write's, not one of them.
TEST_F(CaptureSpoolReserveTest, AJoinDoesNotCountASlotAnotherWriteIsFillingAmongTheEightItKeeps) {
    for (int index = 0; index < 10; ++index) makeSlot({0});
    std::optional<std::expected<void, CaptureSpoolReserve::Failure>> longWrite;
    {
        // While a pop's write fills its slot, a long capture's write asks for a join.
        const SystemCallOverride meanwhile([&](SystemCalls& calls) {
            calls.write = [&, real = calls.write](int fd, const void* data, size_t size) {
                if (!longWrite) {
                    longWrite.emplace();
                    *longWrite = CaptureSpoolReserve::write(folder, bytesOf(300'000, 'l'), folder / "long.pcm",
                                                            Placement::newFile, true);
                }
                return real(fd, data, size);
            };
        });
        ASSERT_TRUE(CaptureSpoolReserve::write(folder, bytesOf(5000, 'p'), folder / "pop.pcm", Placement::newFile, true));
    }
    ASSERT_TRUE(longWrite);
    EXPECT_FALSE(*longWrite) << "the join gave away one of the next pops' eight slots";
    EXPECT_EQ(std::ranges::count(slotLengths(), 0), 9);
}

// However often the spool asks, a run makes at most `maximumSlotsPerRun` fresh slots that no
// write spends: a file system that takes a slot's blocks back (XFS trims blocks past a file's
// end when it runs short) does not get new slots for ever, and the empty files go at once.
TEST_F(CaptureSpoolReserveTest, SlotsWhoseBlocksTheFileSystemTakesBackAreMadeAgainOnlyUpToTheRunsMost) {
    int slotsMade = 0;
    const SystemCallOverride counting([&](SystemCalls& calls) {
        calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
            if ((flags & O_CREAT) != 0 && fs::path(path).filename().string().starts_with("slot-")) ++slotsMade;
            return real(path, flags, mode);
        };
    });
    // The most, as the reserve's size gives it: a whole reserve of pairs, and eight to spare.
    const int most = 2 * int(CaptureSpool::reserveBytes / (slot + CaptureSpoolReserve::recordSlotBytes)) + 8;
    for (int growth = 0; growth < 6; ++growth) {
        (void)CaptureSpoolReserve::grow(folder, CaptureSpool::reserveBytes);
        ASSERT_LE(slotsMade, most) << "growth " << growth;
        // The file system takes every slot's blocks back: each is an empty file without blocks.
        for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) {
            test::writeFile(temp / "trimmed", "");
            fs::rename(temp / "trimmed", entry.path());
        }
    }
    EXPECT_EQ(slotsMade, most);
    EXPECT_EQ(CaptureSpoolReserve::heldBytes(folder), 0);
    EXPECT_TRUE(slotLengths().empty()) << "empty slots stayed behind";
}

// Slots an earlier build made on btrfs are copied on write: on a full disk their blocks take no
// write. A launch on the full disk has no room to make them again: they are neither counted (the
// reserve does not read full) nor written into, and the first growth with room makes them again.
// A file written into such a slot in an earlier run is not taken back as a slot.
TEST(CaptureSpoolReserveOnBtrfs, SlotsCopiedOnWriteAFullLaunchCouldNotMakeAgainWaitUnusedForRoom) {
    test::TempDir temp{"spool-reserve-btrfs"};
    const test::SmallDisk disk(temp / "disk", 128 * 1024 * 1024, test::SmallDisk::FileSystem::btrfs);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    const fs::path folder = disk.path() / "spool";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder / CaptureSpool::reserveFolderName).c_str(), 0700), 0);
    // As an earlier build made them: files without the mark, their blocks reserved past the end.
    const auto earlierSlot = [](const fs::path& path) {
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, slot), 0);
        ASSERT_TRUE(copiedOnWrite(fd.get()));
    };
    for (int index = 0; index < 4; ++index) {
        earlierSlot(folder / CaptureSpool::reserveFolderName / ("slot-" + Uuid::random().uuidString()));
    }
    const fs::path lent = folder / (Uuid::random().uuidString() + "-" + Uuid::random().uuidString() + ".pcm");
    earlierSlot(lent);
    ASSERT_TRUE(test::SmallDisk::fill(disk.path()));

    CaptureSpoolReserve::adopt(folder, CaptureSpool::reserveBytes);
    EXPECT_EQ(CaptureSpoolReserve::heldBytes(folder), 0) << "slots that take no write were counted";
    EXPECT_FALSE(CaptureSpoolReserve::takeBack(folder, lent)) << "a file copied on write came back as a slot";
    const std::string name = Uuid::random().uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
    EXPECT_FALSE(CaptureSpoolReserve::write(folder, bytesOf(5000, 'w'), folder / name, Placement::newFile, true));

    test::SmallDisk::empty(disk.path());
    EXPECT_GE(CaptureSpoolReserve::grow(folder, 4 * slot), 4 * slot);
    for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) {
        if (!entry.path().filename().string().starts_with("slot-")) continue;
        const UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_FALSE(copiedOnWrite(fd.get())) << entry.path().filename() << " was not made again";
    }
}

// btrfs with data and metadata mixed has, once full, room for no rename: no slot there can ever
// take a file's place. The slots an earlier build made there go back to the disk at the first
// look; the files they became, captures' files, stay.
TEST(CaptureSpoolReserveOnBtrfs, SlotsAnEarlierBuildMadeWithDataAndMetadataMixedGoBackToTheDisk) {
    test::TempDir temp{"spool-reserve-btrfs-mixed"};
    const test::SmallDisk disk(temp / "disk", 64 * 1024 * 1024, test::SmallDisk::FileSystem::btrfs);
    if (!disk.available()) GTEST_SKIP() << disk.why();
    const fs::path folder = disk.path() / "spool";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder / CaptureSpool::reserveFolderName).c_str(), 0700), 0);
    for (int index = 0; index < 8; ++index) {
        const fs::path path = folder / CaptureSpool::reserveFolderName / ("slot-" + Uuid::random().uuidString());
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, slot), 0);
    }
    const fs::path captured = folder / (Uuid::random().uuidString() + ".json");
    test::writeFile(captured, "{}");

    CaptureSpoolReserve::adopt(folder, CaptureSpool::reserveBytes);
    EXPECT_EQ(CaptureSpoolReserve::unavailable(folder), "mixed-data-and-metadata");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) {
        if (entry.path().filename().string().starts_with("slot-")) left.push_back(entry.path().filename());
    }
    EXPECT_TRUE(left.empty()) << "slots that can never be used kept their room: " << ::testing::PrintToString(left);
    EXPECT_TRUE(fs::exists(captured));
}

}  // namespace
}  // namespace capture_spool_reserve_tests
}  // namespace burlix
