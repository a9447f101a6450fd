#include "Burlix/clips/ClipMoveRecovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Digest.h"
#include "Platform/Log.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_move_recovery_tests {
namespace {

namespace fs = std::filesystem;
using CaptureLayout::metadataURL;

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::map<std::string, std::int64_t> zeros() { return {{"prepared", 0}, {"applying", 0}, {"backoff", 0}}; }

// A clip with audio whose bytes are its name, and a sidecar (unless `sidecar` is empty).
void makeClip(const fs::path& clip, const std::string& sidecar = R"({"sound":"horse"})") {
    fs::create_directories(clip.parent_path());
    test::writeFile(clip, "fLaC audio of " + clip.filename().string());
    if (sidecar.empty()) return;
    fs::create_directories(metadataURL(clip).parent_path());
    test::writeFile(metadataURL(clip), sidecar);
}

// How the filing code moves one clip, step by step: `after(step)` runs after each of the seven.
// False when a step failed (the move is then abandoned or rolled back).
bool moveClip(const fs::path& source, const fs::path& destination, const std::function<void(int)>& after = {}) {
    auto step = [&](int number) {
        if (after) after(number);
    };
    const bool hasSidecar = present(metadataURL(source));
    auto moved = FinderTags::withLock(source, false, [&]() -> std::expected<void, ClipFileError> {
        fs::create_directories(metadataURL(destination).parent_path());
        step(1);
        if (hasSidecar && !ClipMoveRecovery::prepare(source, destination)) return std::unexpected(ClipFileError::posix(EIO));
        step(2);
        if (!moveWithoutReplacing(source, destination)) return std::unexpected(ClipFileError::posix(EIO));
        step(3);
        if (!ClipMoveRecovery::syncDirectories(source, destination, hasSidecar)) return std::unexpected(ClipFileError::posix(EIO));
        step(4);
        if (hasSidecar && !moveWithoutReplacing(metadataURL(source), metadataURL(destination))) {
            (void)moveWithoutReplacing(destination, source);
            return std::unexpected(ClipFileError::posix(EIO));
        }
        step(5);
        if (!ClipMoveRecovery::syncDirectories(source, destination, hasSidecar)) return std::unexpected(ClipFileError::posix(EIO));
        step(6);
        ClipIndex::shared().moved(source, destination);
        step(7);
        return {};
    });
    return moved.has_value();
}

// A mover killed after the audio's rename: plan written, audio at the destination, sidecar behind.
void moveHalfway(const fs::path& source, const fs::path& destination) {
    fs::create_directories(metadataURL(destination).parent_path());
    ASSERT_TRUE(ClipMoveRecovery::prepare(source, destination));
    ASSERT_TRUE(moveWithoutReplacing(source, destination));
}

// The child of the crash test: moves a clip and waits to be killed after the step it was given.
const bool moverRegistered = test::HelperProcess::add("clip-mover", [](const std::vector<std::string>& arguments) {
    JournalClipReference::setFolderOverride(fs::path(arguments.at(0)));
    const int stopAfter = std::stoi(arguments.at(3));
    moveClip(arguments.at(1), arguments.at(2), [&](int step) {
        if (step == stopAfter) test::HelperProcess::signalParentAndWait();
    });
    return 3;
});

class ClipMoves : public ::testing::Test {
protected:
    void SetUp() override { JournalClipReference::setFolderOverride(root_.path()); }
    void TearDown() override { JournalClipReference::setFolderOverride(std::nullopt); }

    fs::path day(const std::string& name) { return root_ / name; }

    test::TempDir root_{"moves"};
    FakeClock clock_;
};

TEST_F(ClipMoves, AMoverKilledBetweenAnyTwoStepsLeavesAudioAndSidecarTogetherAfterRecovery) {
    ASSERT_TRUE(moverRegistered);
    for (int stopAfter = 1; stopAfter <= 7; ++stopAfter) {
        SCOPED_TRACE("killed after step " + std::to_string(stopAfter));
        const fs::path folder = day("2026-03-0" + std::to_string(stopAfter));
        const fs::path source = folder / "call.flac";
        const fs::path destination = folder / "Horse Singles" / "call.flac";
        makeClip(source, R"({"detectionID":"6F1C3E0A-7B42-4D59-9E1D-2C8B5A7F0E31"})");
        const std::string audioHash = *ClipMoveRecovery::fileHash(source);
        const std::string sidecarText = test::readFile(metadataURL(source));

        test::HelperProcess mover("clip-mover", {root_.path().string(), source.string(), destination.string(),
                                                 std::to_string(stopAfter)});
        ASSERT_TRUE(mover.waitForSignal());
        ASSERT_TRUE(mover.kill());

        const bool audioMoved = !present(source);
        ClipMoveRecovery::recoverIfNeeded(folder, clock_);

        const bool atSource = present(source) && present(metadataURL(source));
        const bool atDestination = present(destination) && present(metadataURL(destination));
        EXPECT_NE(atSource, atDestination) << "audio and sidecar lie together, exactly once";
        EXPECT_EQ(present(source), present(metadataURL(source)));
        EXPECT_EQ(*ClipMoveRecovery::fileHash(atSource ? source : destination), audioHash);
        EXPECT_EQ(atDestination, audioMoved);
        const auto moved = CaptureLayout::readSidecar(atSource ? source : destination);
        ASSERT_TRUE(moved);
        EXPECT_EQ((*moved)["detectionID"], "6F1C3E0A-7B42-4D59-9E1D-2C8B5A7F0E31");
        if (stopAfter == 3 || stopAfter == 4) {
            EXPECT_EQ(ClipIndex::shared().current(source), destination) << "recovery reported the move it finished";
        }
        if (stopAfter == 1) {
            EXPECT_EQ(test::readFile(metadataURL(source)), sidecarText) << "no plan before prepare";
        }
        EXPECT_EQ(ClipMoveRecovery::status(clock_), zeros()) << "the registry of this process holds nothing";
    }
}

TEST_F(ClipMoves, RecoveryFinishesAMoveOnlyOnCompleteEvidence) {
    struct Case {
        const char* name;
        // Changes the scene after the half-done move (source, destination).
        std::function<void(const fs::path&, const fs::path&)> change;
        bool sidecarFollows;
        std::int64_t backoff;
    };
    auto editPlan = [](const std::function<void(json::Value&)>& edit) {
        return [edit](const fs::path& source, const fs::path&) {
            auto sidecar = *json::parse(test::readFile(metadataURL(source)));
            edit(sidecar);
            test::writeFile(metadataURL(source), sidecar.dump());
        };
    };
    const std::vector<Case> cases = {
        {"half done", [](const fs::path&, const fs::path&) {}, true, 0},
        {"the destination audio changed since (a metadata rewrite)",
         [](const fs::path&, const fs::path& destination) { test::writeFile(destination, "rewritten"); }, false, 1},
        {"a sidecar already at the destination",
         [](const fs::path&, const fs::path& destination) { test::writeFile(metadataURL(destination), "{}"); }, false, 0},
        {"a hash of 63 digits",
         editPlan([](json::Value& s) { s["journalClipMove"]["audioHash"] = std::string(63, 'a'); }), false, 0},
        {"a hash in upper case",
         editPlan([](json::Value& s) {
             std::string hash = s["journalClipMove"]["audioHash"];
             for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s["journalClipMove"]["audioHash"] = hash;
         }),
         false, 0},
        {"a plan without its destination", editPlan([](json::Value& s) { s["journalClipMove"].erase("destination"); }),
         false, 0},
        {"no plan at all", editPlan([](json::Value& s) { s.erase("journalClipMove"); }), false, 0},
        {"a sidecar of 8 MiB and one byte",
         editPlan([](json::Value& s) {
             const std::size_t size = s.dump().size();
             s["padding"] = std::string(8 * 1024 * 1024 + 1 - size - std::string(R"(,"padding":"")").size(), 'x');
             ASSERT_EQ(s.dump().size(), 8u * 1024 * 1024 + 1);
         }),
         false, 0},
        {"the sidecar is a link to a sidecar",
         [](const fs::path& source, const fs::path&) {
             const fs::path real = metadataURL(source).parent_path() / "real.json.txt";
             fs::rename(metadataURL(source), real);
             fs::create_symlink(real, metadataURL(source));
         },
         false, 0},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = day(fmt::format("2026-04-{:02}", ++number));
        const fs::path source = folder / "call.flac";
        const fs::path destination = folder / "Horse Singles" / "call.flac";
        makeClip(source);
        moveHalfway(source, destination);
        // As after a restart: nothing registered, the walk must find the move.
        ClipMoveRecovery::forget(source);
        c.change(source, destination);
        const std::string destinationSidecarBefore = present(metadataURL(destination)) ? test::readFile(metadataURL(destination)) : "";
        const auto before = ClipMoveRecovery::status(clock_);

        ClipMoveRecovery::recoverIfNeeded(folder, clock_);

        EXPECT_EQ(present(metadataURL(destination)) && !present(metadataURL(source)), c.sidecarFollows);
        if (!c.sidecarFollows) {
            EXPECT_TRUE(present(metadataURL(source))) << "nothing is deleted";
            if (!destinationSidecarBefore.empty()) {
                EXPECT_EQ(test::readFile(metadataURL(destination)), destinationSidecarBefore);
            }
        }
        EXPECT_TRUE(present(destination)) << "audio never moves back";
        const auto after = ClipMoveRecovery::status(clock_);
        EXPECT_EQ(after.at("backoff") - before.at("backoff"), c.backoff);
        EXPECT_EQ(after.at("prepared") - before.at("prepared"), c.backoff) << "only a failed attempt stays registered";
        ClipMoveRecovery::forget(source);  // the registry is the process's: later tests count it
    }
}

TEST_F(ClipMoves, ASidecarCopiedElsewhereWithItsPlanIsNeverTakenForTheMovedOne) {
    const fs::path folder = day("2026-04-20");
    const fs::path source = folder / "x.flac";
    const fs::path destination = folder / "Horse Singles" / "x.flac";
    makeClip(source, R"({"detectionID":"6F1C3E0A-7B42-4D59-9E1D-2C8B5A7F0E31"})");
    moveHalfway(source, destination);
    ClipMoveRecovery::forget(source);
    const std::string original = test::readFile(metadataURL(source));
    // Walked first (names in order), its plan names x.flac, not a.flac.
    fs::copy_file(metadataURL(source), folder / ".metadata" / "a.json");

    ClipMoveRecovery::recoverIfNeeded(folder, clock_);

    EXPECT_EQ(test::readFile(metadataURL(destination)), original);
    EXPECT_TRUE(present(folder / ".metadata" / "a.json"));
}

TEST_F(ClipMoves, UnfinishedAttemptsBackOffFromFiveSecondsToFiveMinutes) {
    const fs::path folder = day("2026-05-01");
    const fs::path source = folder / "call.flac";
    const fs::path destination = folder / "Horse Singles" / "call.flac";
    makeClip(source);
    moveHalfway(source, destination);
    test::writeFile(destination, "rewritten since");

    double attemptAt = clock_.uptime();
    ClipMoveRecovery::recoverIfNeeded(folder, clock_);
    EXPECT_EQ(ClipMoveRecovery::status(clock_), (std::map<std::string, std::int64_t>{{"prepared", 1}, {"applying", 0}, {"backoff", 1}}));
    for (double delay : {5.0, 10.0, 20.0, 40.0, 80.0, 160.0, 300.0, 300.0}) {
        SCOPED_TRACE(delay);
        clock_.advanceTo(attemptAt + delay - 0.01);
        ClipMoveRecovery::recoverIfNeeded(folder, clock_);
        EXPECT_EQ(ClipMoveRecovery::status(clock_).at("backoff"), 1) << "not due yet";
        clock_.advanceTo(attemptAt + delay);
        EXPECT_EQ(ClipMoveRecovery::status(clock_).at("backoff"), 0) << "due";
        ClipMoveRecovery::recoverIfNeeded(folder, clock_);
        EXPECT_EQ(ClipMoveRecovery::status(clock_).at("backoff"), 1) << "attempted and backed off again";
        attemptAt += delay;
    }
    EXPECT_TRUE(present(metadataURL(source)));
    ClipMoveRecovery::forget(source);  // the registry is the process's: later tests count it
}

TEST_F(ClipMoves, AnAttemptMeetingAMoverAtWorkFailsAtOnceLogsWithoutPathsAndIsDueFiveSecondsLater) {
    const fs::path folder = day("2026-05-02");
    const fs::path source = folder / "call.flac";
    const fs::path destination = folder / "Horse Singles" / "call.flac";
    makeClip(source);
    moveHalfway(source, destination);

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::thread mover([&] {
        (void)FinderTags::withLock(destination, false, [&]() -> std::expected<void, ClipFileError> {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            return {};
        });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    Log::Capture log;
    ClipMoveRecovery::recoverIfNeeded(folder, clock_);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    mover.join();

    EXPECT_EQ(log.lines(), std::vector<std::string>{"[Burlix] shadow double restore failed domain=2 code=16 detection=none"});
    EXPECT_TRUE(present(metadataURL(source)));
    clock_.advanceTo(clock_.uptime() + 4.99);
    ClipMoveRecovery::recoverIfNeeded(folder, clock_);
    EXPECT_TRUE(present(metadataURL(source))) << "backing off";
    clock_.advanceTo(clock_.uptime() + 0.01);
    ClipMoveRecovery::recoverIfNeeded(folder, clock_);
    EXPECT_TRUE(present(metadataURL(destination)));
    EXPECT_EQ(ClipMoveRecovery::status(clock_), zeros());
}

// The walks are remembered for the process, at the fake clock's times: filling that memory runs
// in a process of its own, or later tests' walks, on clocks of their own, would wait behind it.
TEST_F(ClipMoves, AFolderIsWalkedAtMostOnceEveryFiveSecondsAndOnly256AreRemembered) {
    test::inAFreshProcess([&] {
        const fs::path folder = day("2026-05-03");
        const double start = clock_.uptime();
        ClipMoveRecovery::recoverIfNeeded(folder, clock_);  // walked: nothing there yet
        const fs::path source = folder / "call.flac";
        const fs::path destination = folder / "Horse Singles" / "call.flac";
        makeClip(source);
        moveHalfway(source, destination);
        ClipMoveRecovery::forget(source);

        clock_.advanceTo(start + 4.9);
        ClipMoveRecovery::recoverIfNeeded(folder, clock_);
        EXPECT_FALSE(present(metadataURL(destination))) << "4.9 s after the last walk";
        clock_.advanceTo(start + 5);
        ClipMoveRecovery::recoverIfNeeded(folder, clock_);
        EXPECT_TRUE(present(metadataURL(destination))) << "5 s after";

        // 256 walks remembered at one moment: a 257th folder waits until one of them is 5 s old.
        const double filled = clock_.uptime() + 100;
        clock_.advanceTo(filled);
        for (int walked = 0; walked < 256; ++walked) ClipMoveRecovery::recoverIfNeeded(root_ / fmt::format("w{}", walked), clock_);
        const fs::path late = day("2026-05-04");
        makeClip(late / "call.flac");
        moveHalfway(late / "call.flac", late / "Horse Singles" / "call.flac");
        ClipMoveRecovery::forget(late / "call.flac");
        clock_.advanceTo(filled + 1);
        ClipMoveRecovery::recoverIfNeeded(late, clock_);
        EXPECT_FALSE(present(late / "Horse Singles" / ".metadata" / "call.json"));
        clock_.advanceTo(filled + 5);
        ClipMoveRecovery::recoverIfNeeded(late, clock_);
        EXPECT_TRUE(present(late / "Horse Singles" / ".metadata" / "call.json"));
    });
}

TEST_F(ClipMoves, AWalkOverItsEntryBudgetRecoversNothing) {
    const fs::path folder = day("2026-05-05");
    const fs::path source = folder / "call.flac";
    const fs::path destination = folder / "Horse Singles" / "call.flac";
    makeClip(source);
    moveHalfway(source, destination);
    ClipMoveRecovery::forget(source);
    // The program's walk looks at 100,000 entries; the same budget, made small.
    constexpr std::int64_t budget = 1000;
    // The walk counts every entry, hidden ones included (it does not descend into hidden folders
    // other than ".metadata", and there are none here).
    std::int64_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++entries;
    fs::create_directories(folder / "filler");
    const fs::path filler = folder / "filler";
    ++entries;
    for (std::int64_t made = entries; made < budget + 1; ++made) {
        const int fd = ::open((filler / std::to_string(made)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ClipMoveRecovery::recoverIfNeeded(folder, clock_, budget);
    EXPECT_FALSE(present(metadataURL(destination))) << "1,001 entries";

    fs::remove(filler / std::to_string(entries));
    clock_.advanceTo(clock_.uptime() + 5);
    ClipMoveRecovery::recoverIfNeeded(folder, clock_, budget);
    EXPECT_TRUE(present(metadataURL(destination))) << "1,000 entries";
}

TEST_F(ClipMoves, WalksSkipHiddenFoldersLinksAndStrayJSONButTakeAnyCaseOfFLAC) {
    const fs::path folder = day("2026-05-06");
    struct Case {
        const char* name;
        fs::path source;
        fs::path destination;
        bool follows;
    };
    const std::vector<Case> cases = {
        {"upper-case extension", folder / "a.flac", folder / "Horse Singles" / "a.FLAC", true},
        {"destination inside a hidden folder", folder / "b.flac", folder / ".hidden" / "b.flac", false},
    };
    for (const Case& c : cases) {
        makeClip(c.source);
        moveHalfway(c.source, c.destination);
        ClipMoveRecovery::forget(c.source);
    }
    // A link named like audio is not audio: a plan pointing at it is not finished.
    makeClip(folder / "c.flac");
    const fs::path real = folder / "Horse Singles" / "c-real.bin";
    moveHalfway(folder / "c.flac", folder / "Horse Singles" / "c.flac");
    ClipMoveRecovery::forget(folder / "c.flac");
    fs::rename(folder / "Horse Singles" / "c.flac", real);
    fs::create_symlink(real, folder / "Horse Singles" / "c.flac");
    // A JSON file outside ".metadata" is no sidecar, even with a plan.
    fs::copy_file(metadataURL(folder / "c.flac"), folder / "d.json");

    ClipMoveRecovery::recoverIfNeeded(folder, clock_);

    for (const Case& c : cases) EXPECT_EQ(present(metadataURL(c.destination)), c.follows) << c.name;
    EXPECT_TRUE(present(metadataURL(folder / "c.flac"))) << "a linked destination";
}

TEST_F(ClipMoves, PrepareWritesThePlanAndRefusesWhatItCannotProtect) {
    const fs::path folder = day("2026-06-01");
    const fs::path source = folder / "call.flac";
    const fs::path destination = folder / "Horse Singles" / "call.flac";
    makeClip(source);
    ASSERT_TRUE(ClipMoveRecovery::prepare(source, destination));
    auto sidecar = *json::parse(test::readFile(metadataURL(source)));
    const json::Value plan = sidecar["journalClipMove"];
    EXPECT_EQ(plan["source"], ClipMoveRecovery::address(source));
    EXPECT_EQ(plan["destination"], ClipMoveRecovery::address(destination));
    EXPECT_EQ(plan["audioHash"], Digest::sha256Hex(test::readFile(source)));
    EXPECT_EQ(plan.size(), 3u);
    ASSERT_TRUE(sidecar["journalPathIDs"].is_array()) << "journal entries naming the old place still find the clip";
    EXPECT_EQ(sidecar["journalPathIDs"].size(), 1u);
    EXPECT_EQ(ClipMoveRecovery::address(folder / "." / "x" / ".." / "call.flac"), ClipMoveRecovery::address(source));
    EXPECT_TRUE(ClipMoveRecovery::prepare(source, folder / "Routine" / "call.flac")) << "a second prepare is fine";

    makeClip(folder / "linked-target.flac");
    fs::create_symlink(folder / "linked-target.flac", folder / "linked.flac");
    makeClip(folder / ".untrimmed" / "kept.flac");
    struct Failure {
        const char* name;
        fs::path source;
        fs::path destination;
        int error;
    };
    const std::vector<Failure> failures = {
        {"protected source", folder / ".untrimmed" / "kept.flac", destination, EPERM},
        {"protected destination", source, folder / ".untrimmed" / "call.flac", EPERM},
        {"linked audio", folder / "linked.flac", destination, EIO},
        {"no audio", folder / "gone.flac", destination, EIO},
    };
    for (const Failure& f : failures) {
        auto result = ClipMoveRecovery::prepare(f.source, f.destination);
        ASSERT_FALSE(result) << f.name;
        EXPECT_EQ(result.error().code, f.error) << f.name;
    }
    ClipMoveRecovery::forget(source);  // the registry is the process's: later tests count it
}

// With a registry of 50 entries instead of the program's 20,000.
TEST_F(ClipMoves, AFullRegistryRefusesNewMovesButKeepsThePlanInTheSidecar) {
    constexpr std::size_t capacity = 50;
    for (std::size_t entry = 0; entry < capacity; ++entry) {
        ASSERT_TRUE(ClipMoveRecovery::registerMove(root_ / fmt::format("r/{}.flac", entry), root_ / "elsewhere.flac",
                                                   capacity));
    }
    EXPECT_EQ(ClipMoveRecovery::status(clock_).at("prepared"), 50);
    EXPECT_FALSE(ClipMoveRecovery::registerMove(root_ / "r/new.flac", root_ / "elsewhere.flac", capacity));
    EXPECT_TRUE(ClipMoveRecovery::registerMove(root_ / "r/7.flac", root_ / "other.flac", capacity)) << "an existing entry";
    const fs::path source = day("2026-06-02") / "call.flac";
    makeClip(source);
    auto refused = ClipMoveRecovery::prepare(source, day("2026-06-02") / "Routine" / "call.flac", capacity);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOSPC);
    EXPECT_TRUE(json::parse(test::readFile(metadataURL(source)))->contains("journalClipMove"));

    // A move reported finished leaves the registry; one never registered changes nothing.
    ClipIndex::shared().moved(root_ / "r/7.flac", root_ / "other.flac");
    ClipIndex::shared().moved(root_ / "never.flac", root_ / "other.flac");
    EXPECT_EQ(ClipMoveRecovery::status(clock_).at("prepared"), 49);
    EXPECT_TRUE(ClipMoveRecovery::prepare(source, day("2026-06-02") / "Routine" / "call.flac", capacity));

    // The registry is the process's: later tests count it.
    for (std::size_t entry = 0; entry < capacity; ++entry) ClipMoveRecovery::forget(root_ / fmt::format("r/{}.flac", entry));
    ClipMoveRecovery::forget(source);
    EXPECT_EQ(ClipMoveRecovery::status(clock_).at("prepared"), 0);
}

TEST_F(ClipMoves, APendingMoveIsFoundByDetectionOrBySiblingMicrophoneName) {
    const fs::path folder = day("2026-07-01");
    const std::string id = "6F1C3E0A-7B42-4D59-9E1D-2C8B5A7F0E31";
    const std::string other = "0B7E52C4-1D3A-4F68-8A90-3C5D7E9F1B24";
    const std::string third = "9A2B4C6D-8E0F-4A1B-9C3D-5E7F9A1B3C5D";
    const std::string fourth = "1C3E5A7B-9D1F-4B3D-8F5A-7C9E1B3D5F7A";
    struct Case {
        const char* name;
        std::string clipSidecar;
        std::string movedName;  // in the day's "Siblings" folder
        std::string movedSidecar;
        bool pending;
        bool placeLeftEarlier = false;  // another clip was recorded in the clip's place and moved away
    };
    const std::vector<Case> cases = {
        {"a sibling microphone's clip, no IDs anywhere", "{}", "c1 · Jabra Link.flac", "{}", true},
        {"the sibling's sidecar names the clip's detection", R"({"detectionID":")" + id + R"("})", "c2 · Mic.flac",
         R"({"siblingOf":{"detectionID":")" + id + R"("}})", true},
        {"another detection", R"({"detectionID":")" + third + R"("})", "c3 · Mic.flac",
         R"({"siblingOf":{"detectionID":")" + other + R"("}})", false},
        {"an ID on one side only", R"({"detectionID":")" + fourth + R"("})", "c4 · Mic.flac", "{}", false},
        {"a name that only begins like the clip's", "{}", "c5x · Mic.flac", "{}", false},
        {"no IDs, in a place an earlier clip left", "{}", "c6 · Mic.flac", "{}", true, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = folder / fmt::format("c{}.flac", ++number);
        if (c.placeLeftEarlier) {
            ClipIndex::shared().record("pop", {}, clip, "roviro");
            ClipIndex::shared().moved(clip, folder / "Earlier" / clip.filename());
        }
        makeClip(clip, c.clipSidecar);
        if (c.placeLeftEarlier) ClipIndex::shared().record("pop", {}, clip, "roviro");
        const fs::path sibling = folder / "Siblings" / c.movedName;
        makeClip(sibling, c.movedSidecar);
        moveHalfway(sibling, folder / "Horse Singles" / "Siblings" / c.movedName);
        EXPECT_EQ(ClipMoveRecovery::hasPendingMove(clip), c.pending);
        ClipMoveRecovery::forget(sibling);  // the registry is the process's: later tests count it
    }
}

TEST_F(ClipMoves, DirectorySyncsRunDeepestFirstUpToTheDayFolderOnce) {
    std::vector<std::string> synced;
    std::mutex mutex;
    auto recording = [&](SystemCalls& calls) {
        calls.fsyncDirectory = [&](int fd) {
            std::lock_guard lock(mutex);
            synced.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
            return 0;
        };
    };
    const fs::path folder = day("2026-08-01");
    const fs::path singles = folder / "Horse Singles";
    fs::create_directories(singles / "Speech" / ".metadata");
    fs::create_directories(singles / ".metadata");
    {
        SystemCallOverride recorder(recording);
        ASSERT_TRUE(ClipMoveRecovery::syncDirectories(singles / "a.flac", singles / "Speech" / "a.flac", true));
    }
    const fs::path real = fs::canonical(folder);
    EXPECT_EQ(synced, (std::vector<std::string>{(real / "Horse Singles/Speech/.metadata").string(),
                                                (real / "Horse Singles/.metadata").string(),
                                                (real / "Horse Singles/Speech").string(),
                                                (real / "Horse Singles").string(), real.string()}));

    synced.clear();
    fs::create_directories(root_ / "loose" / "a" / "b");
    {
        SystemCallOverride recorder(recording);
        ASSERT_TRUE(ClipMoveRecovery::syncDirectories(root_ / "loose/a/b/x.flac", root_ / "loose/a/b/y.flac", false));
    }
    const fs::path loose = fs::canonical(root_ / "loose");
    EXPECT_EQ(synced, (std::vector<std::string>{(loose / "a/b").string(), (loose / "a").string()}))
        << "no day folder within six levels: the folder and its parent";

    struct Failure {
        int error;
        bool fails;
    };
    for (const Failure f : {Failure{EIO, true}, Failure{EINVAL, false}, Failure{ENOTSUP, false}}) {
        SystemCallOverride failing([&](SystemCalls& calls) {
            calls.fsyncDirectory = [&](int) {
                errno = f.error;
                return -1;
            };
        });
        auto result = ClipMoveRecovery::syncDirectories(singles / "a.flac", singles / "Speech" / "a.flac", true);
        EXPECT_EQ(result.has_value(), !f.fails) << f.error;
        if (!result) {
            EXPECT_EQ(result.error().code, EIO);
        }
    }
    auto missing = ClipMoveRecovery::syncDirectories(root_ / "none/a.flac", root_ / "none/b.flac", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, EIO);
}

TEST_F(ClipMoves, AFinishedMoveIsReportedToTheIndexAndLeavesTheRegistry) {
    const fs::path folder = day("2026-09-01");
    const fs::path source = folder / "call.flac";
    const fs::path destination = folder / "Horse Singles" / "call.flac";
    makeClip(source);
    ASSERT_TRUE(moveClip(source, destination, [&](int step) {
        if (step == 2) {
            EXPECT_EQ(ClipMoveRecovery::status(clock_).at("prepared"), 1);
        }
    }));
    EXPECT_EQ(ClipIndex::shared().current(source), destination);
    EXPECT_EQ(ClipMoveRecovery::status(clock_), zeros());
    EXPECT_EQ(ClipMoveRecovery::statusJSON(), (json::Value{{"prepared", 0}, {"applying", 0}, {"backoff", 0}}));
}

}  // namespace
}  // namespace clip_move_recovery_tests
}  // namespace burlix
