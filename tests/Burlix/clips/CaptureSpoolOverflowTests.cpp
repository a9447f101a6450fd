// The capture spool's overflow folder in the user's runtime folder: which runtime folders it
// trusts, the cap it holds on every write, and what listings do with what is kept there (the
// siblings' audio at home, damaged records, bringing captures home, a logout that empties it).
// Each test runs in a fresh process on two small disks of its own, a home and a runtime folder
// on another device, as on a desktop; a home "full" for the spool refuses every write under the
// spool folder for want of room, as a full disk whose reserve is spent does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/CaptureSpoolOverflow.h"
#include "BurlixCore/clips/AudioHash.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/Burlix/clips/CaptureSpoolTestSupport.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/SmallDisk.h"

namespace burlix {
namespace capture_spool_overflow_tests {
namespace {

namespace fs = std::filesystem;
using test::fileNames;
using test::HelperProcess;

const std::vector<float> heard(16'384, 0.25f);  // 64 KiB of samples
const std::vector<float> more(16'384, -0.5f);

// A home disk holding the spool folder and a runtime folder on another disk.
struct Desk {
    test::TempDir temp{"spool-overflow"};
    test::SmallDisk home{temp / "home", 24 * 1024 * 1024};
    test::SmallDisk run{temp / "run", 96 * 1024 * 1024};
    fs::path runtime = run.path() / "user";
    fs::path folder = CaptureSpool::folder(home.path() / "Roviro Clips");

    Desk() {
        if (!available()) return;
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        CaptureSpoolOverflow::setRuntimeFolderForTesting(runtime);
    }
    bool available() const { return home.available() && run.available(); }
    std::string why() const { return home.why() + run.why(); }
    // The overflow folder of the spool folder (made when missing).
    fs::path overflow() const { return *CaptureSpoolOverflow::folderFor(folder); }
};

// Runs `body` in a fresh process with a desk (the disks are seen by threads started after they
// are mounted, and the spool's queue must be one of them).
void onADesk(const std::function<void(Desk&)>& body) {
    test::inAFreshProcess([&body] {
        Desk desk;
        if (!desk.available()) GTEST_SKIP() << "no small disks here: " << desk.why();
        body(desk);
    });
}

// The file a descriptor of this process has open.
std::string pathOf(int fd) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, std::size_t(length)) : std::string();
}

// Refuses every write into a file under `folder` for want of room.
SystemCallOverride refusingWritesUnder(const fs::path& folder) {
    return SystemCallOverride([prefix = folder.native() + "/"](SystemCalls& calls) {
        calls.write = [prefix, real = calls.write](int fd, const void* data, std::size_t size) -> ssize_t {
            if (pathOf(fd).starts_with(prefix)) return errno = ENOSPC, -1;
            return real(fd, data, size);
        };
    });
}

CaptureSpool::PayloadProvider payloadOf(std::string text) {
    return [text = std::move(text)]() -> std::expected<std::string, ClipFileError> { return text; };
}

// A clicked pop's first writes: its record at once, then the queued start.
bool click(const Uuid& id, const fs::path& folder) {
    if (!CaptureSpool::writeAtOnce(id, "clicked", heard, folder)) return false;
    CaptureSpool::begin(id, payloadOf("begun"), heard, {}, folder);
    return CaptureSpool::checkpoint() == 0;
}

fs::path recordIn(const fs::path& folder, const Uuid& id) { return folder / (id.uuidString() + ".json"); }

// The room the files of `folder` take, its "rejected" folder's included.
std::int64_t roomTaken(const fs::path& folder) {
    std::int64_t taken = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        if (entry.is_regular_file() && ::lstat(entry.path().c_str(), &status) == 0) taken += status.st_blocks * 512;
    }
    return taken;
}

// Fills `folder` with a file of allocated blocks that leaves `room` under the cap.
void leaveUnderTheCap(const fs::path& overflow, const fs::path& folder, std::int64_t room) {
    fs::create_directories(folder);
    const std::int64_t size = CaptureSpoolOverflow::capBytes - roomTaken(overflow) - room;
    const int fd = ::open((folder / "ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, off_t(size)), 0);
    ::close(fd);
}

std::size_t filesUnder(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        count += it->is_regular_file() ? 1 : 0;
    }
    return count;
}

// A click on a full home whose siblings' audio (other microphones') was written home by its save:
// the listing that finds its record in the runtime folder keeps that audio.
TEST(CaptureSpoolOverflow, AListingKeepsTheSiblingAudioOfACaptureKeptInTheRuntimeFolder) {
    onADesk([](Desk& desk) {
        const Uuid id = Uuid::random();
        const fs::path sibling = desk.folder / (id.uuidString() + "-sibling-" + Uuid::random().uuidString() + ".pcm");
        ASSERT_TRUE(CaptureSpool::prepare(desk.folder));
        test::writeFile(sibling, test::sampleFileBytes(more));
        const auto full = refusingWritesUnder(desk.folder);
        ASSERT_TRUE(click(id, desk.folder));
        ASSERT_TRUE(fs::exists(recordIn(desk.overflow(), id)));

        auto records = CaptureSpool::recoveryRecords(desk.folder, true);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 1u);
        EXPECT_TRUE(fs::exists(sibling)) << "the listing deleted the siblings' audio";
        EXPECT_EQ(CaptureSpool::samples(records->front(), desk.folder), heard);
        ASSERT_TRUE(CaptureSpool::finish(id, {}, desk.folder));
    });
}

// A listing on the spool's queue that reads the runtime folder while a click's first record is
// being written there, and sweeps after the record came: the record's samples stay. Forced: the
// listing stops while it reads the folder's other record, the click's write renames its record
// and returns, then the listing goes on.
TEST(CaptureSpoolOverflow, AListingThatReadTheRuntimeFolderBeforeAClicksRecordCameSparesItsSamples) {
    onADesk([](Desk& desk) {
        const fs::path overflow = desk.overflow();
        // The folder's other record, a capture of this run, stays there: the home disk is full.
        const CaptureSpool::Record other{Uuid::random(), "other", "", {}, Clock::system().now(), CaptureSpool::runID()};
        CaptureSpool::Record written = other;
        written.pcm = other.id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
        test::writeSpoolRecord(overflow, written, heard);

        std::mutex lock;
        std::condition_variable changed;
        bool listingStopped = false;
        bool clickDone = false;
        const std::thread::id clicking = std::this_thread::get_id();
        std::optional<std::thread> listing;
        const Uuid id = Uuid::random();
        const auto full = refusingWritesUnder(desk.folder);
        const SystemCallOverride interleaved([&](SystemCalls& calls) {
            calls.read = [&, real = calls.read](int fd, void* data, std::size_t size) -> ssize_t {
                if (std::this_thread::get_id() != clicking && pathOf(fd) == recordIn(overflow, other.id).native()) {
                    std::unique_lock guard(lock);
                    listingStopped = true;
                    changed.notify_all();
                    changed.wait(guard, [&] { return clickDone; });
                }
                return real(fd, data, size);
            };
            calls.rename = [&, real = calls.rename](const char* from, const char* to) {
                if (std::this_thread::get_id() == clicking && to == recordIn(overflow, id).native() && !listing) {
                    listing.emplace([&] { EXPECT_TRUE(CaptureSpool::recoveryRecords(desk.folder, true)); });
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return listingStopped; });
                }
                return real(from, to);
            };
        });
        ASSERT_TRUE(CaptureSpool::writeAtOnce(id, "clicked", heard, desk.folder));
        {
            std::lock_guard guard(lock);
            clickDone = true;
        }
        changed.notify_all();
        ASSERT_TRUE(listing);
        listing->join();

        auto record = CaptureSpool::Record::decode(test::readFile(recordIn(overflow, id)));
        ASSERT_TRUE(record);
        EXPECT_EQ(CaptureSpool::samples(*record, desk.folder), heard) << "the listing deleted the click's samples";
    });
}

// The 64 MiB cap holds on every write into the overflow folder, counting what its "rejected"
// folder holds: each case leaves 16 KiB under the cap, less than the write needs.
TEST(CaptureSpoolOverflow, EveryWriteIntoTheRuntimeFolderStaysUnderItsCap) {
    onADesk([](Desk& desk) {
        const fs::path overflow = desk.overflow();
        const auto full = refusingWritesUnder(desk.folder);
        struct Case {
            const char* write;
            bool inRejected;  // the room is taken by set-aside files
            std::function<bool(const Uuid&)> refused;
        };
        const Case cases[] = {
            {"a click's first record", false,
             [&](const Uuid& id) { return !CaptureSpool::writeAtOnce(id, "clicked", heard, desk.folder); }},
            {"a click's first record, the room taken in rejected/", true,
             [&](const Uuid& id) { return !CaptureSpool::writeAtOnce(id, "clicked", heard, desk.folder); }},
            {"a later complete record", false,
             [&](const Uuid& id) {
                 CaptureSpool::admitted(id);
                 return !CaptureSpool::finalize(id, "complete", std::vector<float>(40'000, 1), {}, desk.folder);
             }},
            {"appended samples", false,
             [&](const Uuid& id) {
                 CaptureSpool::append(id, more, std::int64_t(heard.size()), desk.folder);
                 return CaptureSpool::checkpoint() > 0;
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.write);
            const Uuid earlier = Uuid::random();
            ASSERT_TRUE(click(earlier, desk.folder));
            ASSERT_TRUE(fs::exists(recordIn(overflow, earlier)));
            const fs::path ballast = c.inRejected ? overflow / "rejected" : overflow;
            leaveUnderTheCap(overflow, ballast, 16 * 1024);
            // The first record is a new capture's; the others are writes of the one there.
            const Uuid id = std::string_view(c.write).starts_with("a click") ? Uuid::random() : earlier;
            EXPECT_TRUE(c.refused(id));
            EXPECT_LE(roomTaken(overflow), CaptureSpoolOverflow::capBytes);
            fs::remove(ballast / "ballast");
            (void)CaptureSpool::checkpoint();
            ASSERT_TRUE(CaptureSpool::finish(earlier, {}, desk.folder));
        }
    });
}

// A runtime folder far smaller than the cap (a small tmpfs): candidates leave the last half of
// what it can hold to clicked pops, as they leave the last half of the cap on a large one, so a
// clicked pop that comes after many candidates still finds room there.
TEST(CaptureSpoolOverflow, CandidatesLeaveTheLastHalfOfASmallRuntimeFolderToClickedPops) {
    test::inAFreshProcess([] {
        test::TempDir temp("spool-overflow-small");
        const test::SmallDisk home(temp / "home", 24 * 1024 * 1024);
        const test::SmallDisk run(temp / "run", 1024 * 1024);
        if (!home.available() || !run.available()) GTEST_SKIP() << "no small disks here: " << home.why() << run.why();
        const fs::path runtime = run.path() / "user";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        CaptureSpoolOverflow::setRuntimeFolderForTesting(runtime);
        const fs::path folder = CaptureSpool::folder(home.path() / "Roviro Clips");
        const fs::path overflow = *CaptureSpoolOverflow::folderFor(folder);
        const auto full = refusingWritesUnder(folder);

        std::vector<Uuid> kept;
        for (int index = 0; index < 32; ++index) {
            const Uuid id = Uuid::random();
            if (!CaptureSpool::writeAtOnce(id, "candidate", heard, folder, CaptureSpool::Priority::candidate)) break;
            kept.push_back(id);
        }
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LE(roomTaken(overflow), CaptureSpoolOverflow::capacity(overflow) / 2);
        const Uuid clicked = Uuid::random();
        EXPECT_TRUE(CaptureSpool::writeAtOnce(clicked, "clicked", heard, folder)) << "the candidates took all the room";
        EXPECT_TRUE(fs::exists(recordIn(overflow, clicked)));
        kept.push_back(clicked);
        for (const Uuid& id : kept) ASSERT_TRUE(CaptureSpool::finish(id, {}, folder));
    });
}

// Two writes at once, a click's first record on the clicking thread and a complete record on the
// spool's queue, with room under the cap for one of them: the second is refused. Forced: the
// queue's write runs while the click's first bytes are about to land.
TEST(CaptureSpoolOverflow, TwoWritesAtOnceDoNotPassTheCapBetweenThem) {
    onADesk([](Desk& desk) {
        const fs::path overflow = desk.overflow();
        leaveUnderTheCap(overflow, overflow, 135 * 1024);
        const Uuid clicked = Uuid::random();
        const Uuid queued = Uuid::random();
        const std::thread::id clicking = std::this_thread::get_id();
        std::optional<std::expected<void, ClipFileError>> queuedWrite;
        const auto full = refusingWritesUnder(desk.folder);
        const SystemCallOverride interleaved([&](SystemCalls& calls) {
            calls.write = [&, real = calls.write](int fd, const void* data, std::size_t size) {
                if (std::this_thread::get_id() == clicking && !queuedWrite && pathOf(fd).starts_with(overflow.native())) {
                    std::thread([&] {
                        CaptureSpool::admitted(queued);
                        queuedWrite = CaptureSpool::finalize(queued, "complete", heard, {}, desk.folder);
                    }).join();
                }
                return real(fd, data, size);
            };
        });
        EXPECT_TRUE(CaptureSpool::writeAtOnce(clicked, "clicked", heard, desk.folder));
        ASSERT_TRUE(queuedWrite);
        EXPECT_FALSE(*queuedWrite);
        EXPECT_LE(roomTaken(overflow), CaptureSpoolOverflow::capBytes);
    });
}

// A record of the runtime folder set aside by its owner: the capture's older record at home is
// read from home again, and the set-aside files lie in the home spool folder's "rejected".
TEST(CaptureSpoolOverflow, ARejectedRecordOfTheRuntimeFolderGoesHomeAndItsCaptureIsReadFromHomeAgain) {
    onADesk([](Desk& desk) {
        const Uuid id = Uuid::random();
        CaptureSpool::begin(id, payloadOf("begun"), heard, {}, desk.folder);
        ASSERT_EQ(CaptureSpool::checkpoint(), 0);
        {
            const auto full = refusingWritesUnder(desk.folder);
            CaptureSpool::admitted(id);
            ASSERT_TRUE(CaptureSpool::finalize(id, "complete", more, {}, desk.folder));
            ASSERT_TRUE(fs::exists(recordIn(desk.overflow(), id)));
        }
        CaptureSpool::reject(id, desk.folder, "test");
        EXPECT_EQ(fileNames(desk.overflow()), std::vector<std::string>{});
        const std::vector<std::string> rejected = fileNames(desk.folder / CaptureSpool::rejectedFolderName);
        EXPECT_EQ(rejected.size(), 2u) << ::testing::PrintToString(rejected);

        CaptureSpool::release(id);
        auto records = CaptureSpool::recoveryRecords(desk.folder, false);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->front().payload, "begun");
        EXPECT_EQ(CaptureSpool::samples(records->front(), desk.folder), heard);
        ASSERT_TRUE(CaptureSpool::finish(id, {}, desk.folder));
    });
}

// A damaged record in the runtime folder is set aside at home with its intact samples, where a
// logout cannot take them; while home refuses them they wait in the runtime folder's "rejected"
// (under its cap), and the next listing with room brings them home.
TEST(CaptureSpoolOverflow, ADamagedRecordOfTheRuntimeFolderIsSetAsideAtHomeWithItsSamples) {
    onADesk([](Desk& desk) {
        for (const bool homeFull : {false, true}) {
            SCOPED_TRACE(homeFull ? "home full at first" : "home with room");
            const fs::path overflow = desk.overflow();
            const Uuid id = Uuid::random();
            const std::string sample = id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
            test::writeFile(recordIn(overflow, id), "{\"id\":");
            test::writeFile(overflow / sample, test::sampleFileBytes(heard));
            if (homeFull) {
                const auto full = refusingWritesUnder(desk.folder);
                ASSERT_TRUE(CaptureSpool::recoveryRecords(desk.folder, false));
                EXPECT_EQ(fileNames(overflow / CaptureSpool::rejectedFolderName).size(), 2u);
            }
            ASSERT_TRUE(CaptureSpool::recoveryRecords(desk.folder, false));
            EXPECT_EQ(filesUnder(overflow), 0u);
            const fs::path rejected = desk.folder / CaptureSpool::rejectedFolderName;
            EXPECT_EQ(test::readFile(rejected / sample), test::sampleFileBytes(heard));
            EXPECT_TRUE(fs::exists(rejected / (id.uuidString() + ".json")));
            fs::remove_all(rejected);
        }
    });
}

// The home disk full, its reserve's slots free: a capture safe in the runtime folder stays there
// and takes no slot; once the disk has room, the listing brings it home.
TEST(CaptureSpoolOverflow, CapturesComeHomeOnlyIntoTheDisksOwnRoomNeverIntoTheReserve) {
    onADesk([](Desk& desk) {
        ASSERT_TRUE(CaptureSpool::recoveryRecords(desk.folder, false));
        const std::vector<std::string> slots = fileNames(desk.folder / CaptureSpool::reserveFolderName);
        ASSERT_GT(slots.size(), 8u);
        const CaptureSpool::Record earlier = test::earlierRecord("earlier", Clock::system().now());
        test::writeSpoolRecord(desk.overflow(), earlier, heard);
        ASSERT_TRUE(test::SmallDisk::fill(desk.home.path()));

        auto records = CaptureSpool::recoveryRecords(desk.folder, false);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 1u);
        EXPECT_TRUE(fs::exists(recordIn(desk.overflow(), earlier.id)));
        EXPECT_EQ(fileNames(desk.folder / CaptureSpool::reserveFolderName), slots) << "slots were spent";

        test::SmallDisk::empty(desk.home.path());
        records = CaptureSpool::recoveryRecords(desk.folder, false);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 1u);
        EXPECT_TRUE(fs::exists(recordIn(desk.folder, earlier.id)));
        EXPECT_EQ(filesUnder(desk.overflow()), 0u);
        EXPECT_EQ(CaptureSpool::samples(records->front(), desk.folder), heard);
        ASSERT_TRUE(CaptureSpool::finish(earlier.id, {}, desk.folder));
    });
}

// After a kill on a full disk the clips of the captures in the runtime folder are written from
// there, and each frees its capture's files: the room the disk gets back goes to those clips
// first. Copies come home only into the room beyond what the clips of the captures listed need;
// before, they took all of it, and on a small disk no clip could be written.
TEST(CaptureSpoolOverflow, CapturesComeHomeOnlyIntoRoomBeyondWhatTheirClipsNeed) {
    onADesk([](Desk& desk) {
        ASSERT_TRUE(CaptureSpool::recoveryRecords(desk.folder, false));  // makes the reserve
        std::vector<CaptureSpool::Record> waiting;
        for (int index = 0; index < 24; ++index) {
            waiting.push_back(test::earlierRecord("earlier", Clock::system().now()));
            test::writeSpoolRecord(desk.overflow(), waiting.back(), heard);
        }
        ASSERT_TRUE(test::SmallDisk::fill(desk.home.path()));
        // Room for a dozen copies, not for the clips of 24 captures.
        ASSERT_TRUE(test::SmallDisk::giveBack(desk.home.path(), 2 * 1024 * 1024));

        auto records = CaptureSpool::recoveryRecords(desk.folder, false);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 24u);
        for (const CaptureSpool::Record& record : waiting) {
            EXPECT_TRUE(fs::exists(recordIn(desk.overflow(), record.id))) << "a copy took the clips' room";
        }

        // Twenty clips written (their records go): the other four come home beside their clips.
        for (int index = 0; index < 20; ++index) ASSERT_TRUE(CaptureSpool::finish(waiting[index].id, {}, desk.folder));
        records = CaptureSpool::recoveryRecords(desk.folder, false);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 4u);
        for (const CaptureSpool::Record& record : *records) {
            EXPECT_TRUE(fs::exists(recordIn(desk.folder, record.id)));
            EXPECT_EQ(CaptureSpool::samples(record, desk.folder), heard);
            ASSERT_TRUE(CaptureSpool::finish(record.id, {}, desk.folder));
        }
        EXPECT_EQ(filesUnder(desk.overflow()), 0u);
    });
}

// A capture of this run kept in the runtime folder comes home too once the disk has room (a power
// loss takes the runtime folder), and its later writes go home.
TEST(CaptureSpoolOverflow, ThisRunsCapturesComeHomeOnceTheDiskHasRoom) {
    onADesk([](Desk& desk) {
        const Uuid id = Uuid::random();
        {
            const auto full = refusingWritesUnder(desk.folder);
            ASSERT_TRUE(click(id, desk.folder));
        }
        ASSERT_TRUE(fs::exists(recordIn(desk.overflow(), id)));
        ASSERT_TRUE(CaptureSpool::recoveryRecords(desk.folder, true));
        EXPECT_TRUE(fs::exists(recordIn(desk.folder, id)));
        EXPECT_EQ(filesUnder(desk.overflow()), 0u);

        CaptureSpool::append(id, more, std::int64_t(heard.size()), desk.folder);
        ASSERT_EQ(CaptureSpool::checkpoint(), 0);
        std::vector<float> all = heard;
        all.insert(all.end(), more.begin(), more.end());
        auto record = CaptureSpool::storedRecord(id, desk.folder);
        ASSERT_TRUE(record);
        EXPECT_EQ(CaptureSpool::samples(*record, desk.folder), all);
        EXPECT_EQ(filesUnder(desk.overflow()), 0u);
        ASSERT_TRUE(CaptureSpool::finish(id, {}, desk.folder));
    });
}

// Runtime folders the spool trusts with captures, and those it refuses, saying so once in the
// log and in "captures". Each check alone refuses its row.
struct TrustRow {
    std::string name;
    std::function<fs::path(const Desk&)> runtime;  // makes the runtime folder the spool is given
    std::string refusal;                           // "" when it is not said
    bool kept;                                     // the capture goes there
};
void PrintTo(const TrustRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolOverflowTrust : public ::testing::TestWithParam<TrustRow> {};

TEST_P(CaptureSpoolOverflowTrust, OnlyAPrivateFolderOfTheUsersOnAnotherDeviceTakesCaptures) {
    const TrustRow row = GetParam();
    onADesk([&row](Desk& desk) {
        if (row.name == "another_users" && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
        const fs::path runtime = row.runtime(desk);
        CaptureSpoolOverflow::setRuntimeFolderForTesting(runtime);
        Log::Capture log;
        ASSERT_TRUE(CaptureSpool::recoveryRecords(desk.folder, false));
        const auto full = refusingWritesUnder(desk.folder);
        const Uuid id = Uuid::random();
        EXPECT_EQ(CaptureSpool::writeAtOnce(id, "clicked", heard, desk.folder).has_value(), row.kept);
        ASSERT_TRUE(CaptureSpool::recoveryRecords(desk.folder, false));
        EXPECT_EQ(filesUnder(desk.run.path()) + filesUnder(desk.home.path() / "elsewhere") > 0, row.kept);

        const std::string said = "[Burlix] capture-spool-overflow-refused runtime=" + runtime.string() + " reason=" + row.refusal;
        EXPECT_EQ(std::ranges::count(log.lines(), said), row.refusal.empty() ? 0 : 1) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(CaptureSpool::status().overflowRefused, row.refusal.empty() ? 0 : 1);
        EXPECT_EQ(CaptureSpool::status().overflowRefusedReason, row.refusal);
        EXPECT_EQ(CaptureSpool::status().toJSON()["overflowRefusedReason"], row.refusal);
        if (row.kept) {
            ASSERT_TRUE(CaptureSpool::finish(id, {}, desk.folder));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeFolders, CaptureSpoolOverflowTrust,
    ::testing::Values(TrustRow{"private", [](const Desk& desk) { return desk.runtime; }, "", true},
                      TrustRow{"open_to_others",
                               [](const Desk& desk) {
                                   fs::permissions(desk.runtime, fs::perms::owner_all | fs::perms::group_read |
                                                                     fs::perms::group_exec | fs::perms::others_read |
                                                                     fs::perms::others_exec);
                                   return desk.runtime;
                               },
                               "mode", false},
                      TrustRow{"another_users",
                               [](const Desk& desk) {
                                   EXPECT_EQ(::chown(desk.runtime.c_str(), 65534, 65534), 0);
                                   return desk.runtime;
                               },
                               "owner", false},
                      // A link to a private folder of the user's: nothing is written through it.
                      TrustRow{"a_link",
                               [](const Desk& desk) {
                                   const fs::path link = desk.run.path() / "link";
                                   fs::create_directory_symlink(desk.runtime, link);
                                   return link;
                               },
                               "link", false},
                      // Links on the way to the overflow folder, each to a private folder of the
                      // user's: refused and said the same.
                      TrustRow{"its_burlix_folder_a_link",
                               [](const Desk& desk) {
                                   const fs::path elsewhere = desk.run.path() / "elsewhere";
                                   fs::create_directory(elsewhere);
                                   fs::permissions(elsewhere, fs::perms::owner_all);
                                   fs::create_directory_symlink(elsewhere, desk.runtime / "burlix");
                                   return desk.runtime;
                               },
                               "link", false},
                      TrustRow{"the_capture_folder_a_link",
                               [](const Desk& desk) {
                                   const fs::path capture = desk.overflow();
                                   const fs::path elsewhere = desk.run.path() / "elsewhere";
                                   fs::create_directory(elsewhere);
                                   fs::permissions(elsewhere, fs::perms::owner_all);
                                   fs::remove(capture);
                                   fs::create_directory_symlink(elsewhere, capture);
                                   return desk.runtime;
                               },
                               "link", false},
                      // On the home disk itself: a full home fills it too. Not a refusal to say.
                      TrustRow{"on_the_home_disk",
                               [](const Desk& desk) {
                                   const fs::path elsewhere = desk.home.path() / "elsewhere";
                                   fs::create_directory(elsewhere);
                                   fs::permissions(elsewhere, fs::perms::owner_all);
                                   return elsewhere;
                               },
                               "", false}),
    [](const ::testing::TestParamInfo<TrustRow>& row) { return row.param.name; });

// A run that keeps three clicked pops in the runtime folder of a full home, then is killed; with
// "saved", their clips were saved before the kill (their records went). Arguments: the spool
// folder, the runtime folder, "saved" or "held".
const Uuid loggedOutIDs[] = {*Uuid::parse("7A000000-0000-4000-8000-000000000001"),
                             *Uuid::parse("7A000000-0000-4000-8000-000000000002"),
                             *Uuid::parse("7A000000-0000-4000-8000-000000000003")};
const bool killedRegistered = HelperProcess::add("capture-spool-overflow-killed", [](const std::vector<std::string>& arguments) {
    const fs::path folder = arguments.at(0);
    CaptureSpoolOverflow::setRuntimeFolderForTesting(fs::path(arguments.at(1)));
    if (!CaptureSpool::recoveryRecords(folder, false)) return 3;
    const auto full = refusingWritesUnder(folder);
    for (const Uuid& id : loggedOutIDs) {
        if (!click(id, folder)) return 4;
    }
    if (arguments.at(2) == "saved") {
        for (const Uuid& id : loggedOutIDs) {
            if (!CaptureSpool::finish(id, {}, folder)) return 5;
        }
    }
    HelperProcess::signalParentAndWait();
});

// What befalls the runtime folder between the kill above and the next start, and what that start
// says and finds.
struct LogoutRow {
    std::string name;
    bool saved;        // the killed run saved its three captures' clips
    bool logout;       // the runtime folder is emptied
    int damaged;       // records of the runtime folder damaged (the first ones)
    std::vector<std::string> said;  // the lines "capture-spool-lost" ends with ("count=… reason=…")
    std::int64_t lost;
};
void PrintTo(const LogoutRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolOverflowLogout : public ::testing::TestWithParam<LogoutRow> {};

// Killed with captures in the runtime folder: the next start says how many it did not find there
// and why (a logout emptied it; their records were damaged, their samples set aside at home), and
// removes the staged clips their held saves left, however shortly before it the killed run last
// wrote them. Captures found say nothing, nor do captures saved before the kill: the ledger's
// count followed each out of the runtime folder. A staged clip a save of this run is writing
// stays.
TEST_P(CaptureSpoolOverflowLogout, TheNextStartSaysHowManyCapturesTheRuntimeFolderLost) {
    ASSERT_TRUE(killedRegistered);
    const LogoutRow row = GetParam();
    onADesk([&row](Desk& desk) {
        ASSERT_TRUE(test::killedAtItsPoint("capture-spool-overflow-killed",
                                           {desk.folder.string(), desk.runtime.string(), row.saved ? "saved" : "held"}));
        // What the killed run's held saves left, written just now (a kill and a restart within
        // moments): a staged clip of no bytes for each capture, and one of a capture whose record
        // is at home.
        const fs::path staging = desk.home.path() / "Roviro Clips" / "2026-12-16" / ".capture-staging";
        fs::create_directories(staging);
        const CaptureSpool::Record atHome = test::earlierRecord("at home", Clock::system().now());
        test::writeSpoolRecord(desk.folder, atHome, heard);
        std::vector<fs::path> staged;
        for (const Uuid& id : loggedOutIDs) staged.push_back(staging / (id.uuidString() + ".flac"));
        staged.push_back(staging / (atHome.id.uuidString() + ".flac"));
        for (const fs::path& file : staged) test::writeFile(file, "");
        // A save of this run under way in another day's folder.
        const fs::path writing = desk.home.path() / "Roviro Clips" / "2026-12-17" / ".capture-staging";
        fs::create_directories(writing);
        const fs::path ownStaged = writing / (Uuid::random().uuidString() + ".flac");
        const AudioHash::StagingWrite underWay(writing);
        test::writeFile(ownStaged, "");
        if (row.logout) {
            fs::remove_all(desk.runtime);
            fs::create_directory(desk.runtime);
            fs::permissions(desk.runtime, fs::perms::owner_all);
        }
        for (int index = 0; index < row.damaged; ++index) {
            test::writeFile(recordIn(desk.overflow(), loggedOutIDs[index]), "{\"id\":");
        }

        Log::Capture log;
        auto records = CaptureSpool::recoveryRecords(desk.folder, false);
        ASSERT_TRUE(records);
        std::vector<std::string> said;
        for (const std::string& line : log.lines()) {
            if (line.starts_with("[Burlix] capture-spool-lost ")) said.push_back(line);
        }
        std::vector<std::string> expected;
        for (const std::string& line : row.said) expected.push_back("[Burlix] capture-spool-lost " + line + " folder=" + desk.folder.string());
        EXPECT_EQ(said, expected);
        EXPECT_EQ(CaptureSpool::status().lost, row.lost);
        const bool found = !row.saved && !row.logout;
        EXPECT_EQ(records->size(), 1 + (found ? 3u - std::size_t(row.damaged) : 0u));
        for (std::size_t index = 0; index < 3; ++index) {
            EXPECT_EQ(fs::exists(staged[index]), found && int(index) >= row.damaged) << staged[index];
        }
        EXPECT_TRUE(fs::exists(staged[3]));
        EXPECT_TRUE(fs::exists(ownStaged));

        // Said once.
        log.clear();
        ASSERT_TRUE(CaptureSpool::recoveryRecords(desk.folder, false));
        EXPECT_FALSE(std::ranges::any_of(log.lines(), [](const std::string& line) {
            return line.starts_with("[Burlix] capture-spool-lost ");
        })) << ::testing::PrintToString(log.lines());
        for (const CaptureSpool::Record& record : *records) ASSERT_TRUE(CaptureSpool::finish(record.id, {}, desk.folder));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CaptureSpoolOverflowLogout,
    ::testing::Values(LogoutRow{"no_logout", false, false, 0, {}, 0},
                      LogoutRow{"logout", false, true, 0, {"count=3 reason=runtime-folder-emptied"}, 3},
                      LogoutRow{"saved_then_logout", true, true, 0, {}, 0},
                      LogoutRow{"two_records_damaged", false, false, 2, {"count=2 reason=runtime-folder-record-damaged"}, 2}),
    [](const ::testing::TestParamInfo<LogoutRow>& row) { return row.param.name; });

}  // namespace
}  // namespace capture_spool_overflow_tests
}  // namespace burlix
