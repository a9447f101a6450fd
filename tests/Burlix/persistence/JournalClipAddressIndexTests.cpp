#include "Burlix/persistence/JournalClipAddressIndex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Clock.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace journal_clip_address_index_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Reason = PersistenceJournal::ApplyFailureReason;

constexpr const char* kDay = "2026-03-01";
const char* const kDetection = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const char* const kOtherDetection = "0F7E5A1C-2B3D-4E5F-8A9B-0C1D2E3F4A5B";

// An empty file, made as cheaply as possible (trees of many thousands of entries).
void touch(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

std::vector<std::string> names(std::vector<fs::path> urls) {
    std::vector<std::string> result;
    for (const fs::path& url : urls) result.push_back(url.filename());
    std::ranges::sort(result);
    return result;
}

// A clips root in a temporary folder, an index on a fake clock, and helpers to lay clips out.
class ClipAddressIndexTest : public ::testing::Test {
protected:
    ClipAddressIndexTest() { fs::create_directories(root); }

    JournalClipAddressIndex makeIndex(int maximumClips = 20'000, JournalClipAddressIndex::Limits limits = {}) {
        return JournalClipAddressIndex(5, 4, maximumClips, [this] { return clock.uptime(); }, limits);
    }

    // Saves a clip at `relative` under the root, with a sidecar when one is given.
    fs::path clip(const std::string& relative, const std::optional<Json>& sidecar = std::nullopt) {
        const fs::path url = root / relative;
        fs::create_directories(url.parent_path());
        test::writeFile(url, "fLaC");
        if (sidecar) writeSidecar(url, *sidecar);
        return url;
    }
    void writeSidecar(const fs::path& clipURL, const Json& sidecar) {
        const fs::path metadata = clipURL.parent_path() / ".metadata";
        fs::create_directories(metadata);
        test::writeFile(metadata / clipURL.filename().replace_extension(".json"), sidecar.dump());
    }

    JournalClipReference reference(const std::string& relative) {
        return {relative.substr(0, relative.find('/')), JournalClipReference::hash(relative)};
    }

    test::TempDir temp{"clip-index"};
    fs::path root = temp / "Roviro Clips";
    FakeClock clock;
};

// --- resolving references -----------------------------------------------------------------------

TEST_F(ClipAddressIndexTest, ResolvesPresentAndRememberedAddresses) {
    const std::string moved = std::string(kDay) + "/Routine/moved.flac";
    const std::string oldAddress = std::string(kDay) + "/moved.flac";
    struct Case {
        const char* name;
        std::function<void()> layOut;
        std::string lookedUp;
        JournalClipReference::Resolution expected;
    };
    const auto found = [&](const std::string& relative) {
        return JournalClipReference::Resolution{root / relative, std::nullopt};
    };
    const auto failed = [](Reason reason) { return JournalClipReference::Resolution{std::nullopt, reason}; };
    const std::vector<Case> cases = {
        {"a clip at its present address", [&] { clip(std::string(kDay) + "/a.flac"); }, std::string(kDay) + "/a.flac",
         found(std::string(kDay) + "/a.flac")},
        {"a clip in a subfolder", [&] { clip(std::string(kDay) + "/Routine/b.flac"); },
         std::string(kDay) + "/Routine/b.flac", found(std::string(kDay) + "/Routine/b.flac")},
        {"a moved clip whose sidecar remembers its old address",
         [&] { clip(moved, Json{{"journalPathIDs", {JournalClipReference::hash(oldAddress)}}}); }, oldAddress,
         found(moved)},
        {"two clips remembering the same address",
         [&] {
             clip(moved, Json{{"journalPathIDs", {JournalClipReference::hash(oldAddress)}}});
             clip(std::string(kDay) + "/Routine/twin.flac",
                  Json{{"journalPathIDs", {"not a digest", JournalClipReference::hash(oldAddress)}}});
         },
         oldAddress, failed(Reason::ambiguousReference)},
        {"remembered identifiers of the wrong form are ignored",
         [&] { clip(moved, Json{{"journalPathIDs", {"ABC", JournalClipReference::hash("x")}}}); }, oldAddress,
         failed(Reason::referenceUnresolved)},
        {"a deleted clip", [&] { fs::create_directories(root / kDay); }, std::string(kDay) + "/gone.flac",
         failed(Reason::referenceUnresolved)},
        {"a clip that is a symbolic link",
         [&] {
             clip(std::string(kDay) + "/real.flac");
             fs::create_symlink("real.flac", root / kDay / "link.flac");
         },
         std::string(kDay) + "/link.flac", failed(Reason::referenceUnresolved)},
        {"a clip inside an untrimmed backup", [&] { clip(std::string(kDay) + "/.untrimmed/c.flac"); },
         std::string(kDay) + "/.untrimmed/c.flac", failed(Reason::referenceUnresolved)},
        {"a clip reached through a folder link that leaves the root",
         [&] {
             fs::create_directories(root / kDay);
             fs::create_directories(temp / "elsewhere");
             test::writeFile(temp / "elsewhere" / "d.flac", "");
             fs::create_directory_symlink(temp / "elsewhere", root / kDay / "Outside");
         },
         std::string(kDay) + "/Outside/d.flac", failed(Reason::referenceUnresolved)},
        {"a day without a folder", [] {}, std::string(kDay) + "/a.flac", failed(Reason::missingDay)},
        {"a day folder that is a file", [&] { test::writeFile(root / kDay, ""); }, std::string(kDay) + "/a.flac",
         failed(Reason::missingDay)},
        {"a day folder that is a symbolic link",
         [&] {
             fs::create_directories(temp / "real-day");
             test::writeFile(temp / "real-day" / "a.flac", "");
             fs::create_directory_symlink(temp / "real-day", root / kDay);
         },
         std::string(kDay) + "/a.flac", failed(Reason::missingDay)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(temp / "elsewhere");
        fs::remove_all(temp / "real-day");
        fs::create_directories(root);
        c.layOut();
        JournalClipAddressIndex index = makeIndex();
        EXPECT_EQ(index.resolve(reference(c.lookedUp), root), c.expected);
    }
}

TEST_F(ClipAddressIndexTest, ARememberingSidecarIsReadAgainBeforeItsClipIsHandedOut) {
    const std::string oldAddress = std::string(kDay) + "/x.flac";
    const fs::path moved = clip(std::string(kDay) + "/Routine/x.flac",
                                Json{{"journalPathIDs", {JournalClipReference::hash(oldAddress)}}});
    JournalClipAddressIndex index = makeIndex();
    EXPECT_EQ(index.resolve(reference(oldAddress), root).url, moved);

    // Within the day's lifetime the cached alias stays, but the sidecar no longer vouches for it.
    writeSidecar(moved, Json{{"journalPathIDs", Json::array()}});
    EXPECT_EQ(index.resolve(reference(oldAddress), root).failure, Reason::referenceUnresolved);
    writeSidecar(moved, Json{{"sound", "pop"}});
    EXPECT_EQ(index.resolve(reference(oldAddress), root).failure, Reason::referenceUnresolved);
    // A sidecar that cannot be read keeps the answer of the build.
    writeSidecar(moved, Json::array());
    EXPECT_EQ(index.resolve(reference(oldAddress), root).url, moved);
    EXPECT_EQ(index.builds(), 1);
}

TEST_F(ClipAddressIndexTest, ADirectHitWhoseFileIsGoneFallsThroughToTheAliases) {
    const std::string address = std::string(kDay) + "/x.flac";
    const fs::path original = clip(address);
    const fs::path copy = clip(std::string(kDay) + "/Routine/x.flac",
                               Json{{"journalPathIDs", {JournalClipReference::hash(address)}}});
    JournalClipAddressIndex index = makeIndex();
    EXPECT_EQ(index.resolve(reference(address), root).url, original);
    fs::remove(original);
    EXPECT_EQ(index.resolve(reference(address), root).url, copy);
}

// --- the cache --------------------------------------------------------------------------------

// The clips this process saves are found without their day, however long ago it was built: a
// detection's states name the clip saved a moment before, and a day of thousands of clips is not
// listed, nor its sidecars read, again for each. Where the clip no longer answers as the day's own
// entry would, the day decides.
TEST_F(ClipAddressIndexTest, ClipsToldOfResolveWithoutTheirDay) {
    JournalClipAddressIndex index = makeIndex();
    const std::string address = std::string(kDay) + "/Routine/a.flac";
    const Uuid capture = Uuid::random();
    const fs::path url = clip(address, Json{{"detectionID", kDetection}, {"captureJournalID", capture.uuidString()}});
    index.changed(url, root);
    clock.advance(60);
    JournalClipReference named = reference(address);
    named.captureJournalID = capture.uuidString();
    EXPECT_EQ(index.resolve(reference(address), root).url, url);
    EXPECT_EQ(index.resolve(named, root).url, url);
    EXPECT_EQ(names(index.recentDetectionCandidates(root, *Uuid::parse(kDetection))), (std::vector<std::string>{"a.flac"}));
    EXPECT_EQ(index.builds(), 0);

    // A reference to another capture's clip at this place.
    named.captureJournalID = Uuid::random().uuidString();
    EXPECT_EQ(index.resolve(named, root).failure, Reason::referenceUnresolved);
    EXPECT_EQ(index.builds(), 1);
    // A sidecar that no longer names the detection.
    writeSidecar(url, Json{{"detectionID", kOtherDetection}});
    EXPECT_TRUE(index.recentDetectionCandidates(root, *Uuid::parse(kDetection)).empty());
    // A clip gone since, and one put back without a word.
    fs::remove(url);
    EXPECT_EQ(index.resolve(reference(address), root).failure, Reason::referenceUnresolved);
    index.changed(url, root);
    clip(address);
    EXPECT_EQ(index.resolve(reference(address), root).failure, Reason::referenceUnresolved);
    EXPECT_EQ(index.builds(), 1);

    // Only what a build would list is remembered: no clip in a hidden folder, nothing but FLAC.
    for (const std::string& unlisted : {std::string(kDay) + "/.staging/b.flac", std::string(kDay) + "/b.wav"}) {
        SCOPED_TRACE(unlisted);
        index.changed(clip(unlisted, Json{{"detectionID", kDetection}}), root);
        clock.advance(5);
        EXPECT_FALSE(index.resolve(reference(unlisted), root).url);
        EXPECT_TRUE(index.recentDetectionCandidates(root, *Uuid::parse(kDetection)).empty());
    }
}

// The recent clips hold 1,024: a bulk change of more sidecars than that (a backfill, tags
// restored, an outside sync) pushes out the clips told of before it, and a detection's clip may
// then be missing from them. They tell whether any clip told of since a mark has been pushed out,
// so that only then does a lookup that found nothing among them need the day. In a long day the
// oldest clips are pushed out all the time: that alone never calls for the day.
TEST_F(ClipAddressIndexTest, TheRecentClipsTellWhetherOneToldOfSinceAMarkWasPushedOut) {
    constexpr std::size_t recentClips = 1024;
    JournalClipAddressIndex index = makeIndex();
    index.changed(clip(std::string(kDay) + "/early.flac", Json{{"detectionID", kOtherDetection}}), root);
    const std::uint64_t beforeOwn = index.recentMark();
    index.changed(clip(std::string(kDay) + "/own.flac", Json{{"detectionID", kDetection}}), root);
    const std::uint64_t afterOwn = index.recentMark();

    fs::create_directories(root / "2026-03-02");
    std::size_t told = 2;
    const auto tellOthersUntil = [&](std::size_t total) {
        for (; told < total; ++told) {
            const fs::path other = root / "2026-03-02" / fmt::format("{}.flac", told);
            touch(other);
            index.changed(other, root);
        }
    };
    tellOthersUntil(recentClips + 1);  // "early" is pushed out
    EXPECT_TRUE(index.recentKeptSince(beforeOwn));
    EXPECT_EQ(names(index.recentDetectionCandidates(root, *Uuid::parse(kDetection))), (std::vector<std::string>{"own.flac"}));

    tellOthersUntil(recentClips + 2);  // and then "own"
    EXPECT_TRUE(index.recentDetectionCandidates(root, *Uuid::parse(kDetection)).empty());
    EXPECT_FALSE(index.recentKeptSince(beforeOwn));
    EXPECT_TRUE(index.recentKeptSince(afterOwn));
    EXPECT_EQ(index.builds(), 0);
    EXPECT_EQ(names(index.detectionCandidates(root, kDay, *Uuid::parse(kDetection))), (std::vector<std::string>{"own.flac"}));
}

TEST_F(ClipAddressIndexTest, ABuiltDayServesLookupsForItsLifetimeOnly) {
    clip(std::string(kDay) + "/a.flac");
    JournalClipAddressIndex index = makeIndex();
    EXPECT_TRUE(index.resolve(reference(std::string(kDay) + "/a.flac"), root).url);
    EXPECT_EQ(index.builds(), 1);

    // A clip saved without telling the index is not seen until the day is rebuilt.
    clip(std::string(kDay) + "/b.flac");
    clock.advance(4.999);
    EXPECT_EQ(index.resolve(reference(std::string(kDay) + "/b.flac"), root).failure, Reason::referenceUnresolved);
    EXPECT_EQ(index.builds(), 1);
    clock.advance(0.001);
    EXPECT_TRUE(index.resolve(reference(std::string(kDay) + "/b.flac"), root).url);
    EXPECT_EQ(index.builds(), 2);
}

TEST_F(ClipAddressIndexTest, TheLeastRecentlyUsedDayIsEvictedAndNotRebuiltWithinItsLifetime) {
    const std::vector<std::string> days = {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05"};
    for (const std::string& day : days) clip(day + "/a.flac");
    JournalClipAddressIndex index = makeIndex();
    for (const std::string& day : days) {
        EXPECT_TRUE(index.resolve(reference(day + "/a.flac"), root).url) << day;
        clock.advance(0.5);
    }
    EXPECT_EQ(index.builds(), 5);

    // The first day left the cache 2.5 s after its build: it answers as over capacity meanwhile.
    EXPECT_EQ(index.resolve(reference(days[0] + "/a.flac"), root).failure, Reason::indexCapacity);
    EXPECT_TRUE(index.detectionCandidates(root, days[0], *Uuid::parse(kDetection)).empty());
    EXPECT_EQ(index.builds(), 5);
    // Days still cached answer from the cache.
    EXPECT_TRUE(index.resolve(reference(days[4] + "/a.flac"), root).url);
    EXPECT_EQ(index.builds(), 5);

    clock.advance(2.5);  // five seconds after the first day's build
    EXPECT_TRUE(index.resolve(reference(days[0] + "/a.flac"), root).url);
    EXPECT_EQ(index.builds(), 6);
}

// An expired day is never read again, so it does not stay in memory until other days push it
// out: the next operation of any kind forgets it.
TEST_F(ClipAddressIndexTest, DaysPastTheirLifetimeAreForgottenByTheNextOperation) {
    const std::vector<std::string> days = {"2026-03-01", "2026-03-02"};
    for (const std::string& day : days) clip(day + "/a.flac");
    const std::vector<std::pair<std::string, std::function<void(JournalClipAddressIndex&)>>> operations = {
        {"resolve", [&](JournalClipAddressIndex& index) { (void)index.resolve(reference(days[1] + "/a.flac"), root); }},
        {"detectionCandidates",
         [&](JournalClipAddressIndex& index) { (void)index.detectionCandidates(root, days[1], *Uuid::parse(kDetection)); }},
        {"changed", [&](JournalClipAddressIndex& index) { index.changed(root / days[1] / "a.flac", root); }},
        {"moved", [&](JournalClipAddressIndex& index) { index.moved(root / days[1] / "a.flac", root / days[1] / "b.flac", root); }},
    };
    for (const auto& [name, operation] : operations) {
        JournalClipAddressIndex index = makeIndex();
        EXPECT_TRUE(index.resolve(reference(days[0] + "/a.flac"), root).url) << name;
        clock.advance(4.9);
        operation(index);
        EXPECT_EQ(index.heldDays(), name == "resolve" || name == "detectionCandidates" ? 2u : 1u) << name;
        clock.advance(0.1);
        operation(index);
        // The first day's lifetime is over; the second's (built 4.9 s later) is not.
        EXPECT_EQ(index.heldDays(), name == "resolve" || name == "detectionCandidates" ? 1u : 0u) << name;
    }
}

TEST_F(ClipAddressIndexTest, BuildTimesOf256DayFoldersAreKeptAndNewFoldersWaitForTheOldestToAge) {
    JournalClipAddressIndex index = makeIndex();
    auto dayName = [](int n) { return fmt::format("2025-{:02}-{:02}", n / 28 + 1, n % 28 + 1); };
    for (int n = 0; n < 256; ++n) {
        EXPECT_EQ(index.resolve(reference(dayName(n) + "/a.flac"), root).failure, Reason::missingDay);
    }
    EXPECT_EQ(index.builds(), 256);

    // All 256 remembered builds are younger than the lifetime: a new day folder is not built.
    EXPECT_EQ(index.resolve(reference(dayName(256) + "/a.flac"), root).failure, Reason::indexCapacity);
    EXPECT_EQ(index.builds(), 256);

    clock.advance(5);
    EXPECT_EQ(index.resolve(reference(dayName(256) + "/a.flac"), root).failure, Reason::missingDay);
    EXPECT_EQ(index.builds(), 257);
}

// --- limits of one build --------------------------------------------------------------------------

TEST_F(ClipAddressIndexTest, ADayOfMoreClipsThanTheLimitIsOverCapacity) {
    struct Case {
        int clips;
        int limit;
        bool overCapacity;
    };
    // Clips are only ever added, so each case grows the tree of the one before.
    fs::create_directories(root / kDay);
    int made = 0;
    for (const Case c : {Case{3, 3, false}, Case{4, 3, true}, Case{200, 200, false}, Case{201, 200, true}}) {
        SCOPED_TRACE(fmt::format("{} clips, limit {}", c.clips, c.limit));
        for (; made < c.clips; ++made) touch(root / kDay / fmt::format("{}.flac", made));
        JournalClipAddressIndex index = makeIndex(c.limit);
        const auto result = index.resolve(reference(std::string(kDay) + "/0.flac"), root);
        if (c.overCapacity) {
            EXPECT_EQ(result.failure, Reason::indexCapacity);
        } else {
            EXPECT_EQ(result.url, root / kDay / "0.flac");
        }
    }
}

TEST_F(ClipAddressIndexTest, ATreeOfMoreEntriesThanTheLimitIsOverCapacityButHiddenEntriesDoNotCount) {
    // The program lists at most 100,000 entries; the same bound, made small.
    const JournalClipAddressIndex::Limits limits{.entries = 1000};
    fs::create_directories(root / kDay / ".hidden");
    clip(std::string(kDay) + "/a.flac");
    // 999 more visible entries (folders count too), plus hidden ones that are never listed.
    for (int n = 0; n < 998; ++n) touch(root / kDay / fmt::format("{}.txt", n));
    fs::create_directories(root / kDay / "Routine");
    for (int n = 0; n < 100; ++n) touch(root / kDay / ".hidden" / fmt::format("{}.flac", n));
    {
        JournalClipAddressIndex index = makeIndex(20'000, limits);
        EXPECT_TRUE(index.resolve(reference(std::string(kDay) + "/a.flac"), root).url);
    }
    touch(root / kDay / "Routine" / "one-more.txt");
    JournalClipAddressIndex index = makeIndex(20'000, limits);
    EXPECT_EQ(index.resolve(reference(std::string(kDay) + "/a.flac"), root).failure, Reason::indexCapacity);
}

// The walk of a day folder holds one descriptor at a time, whatever the depth of the tree: one
// per level would use up the process's descriptors on a deep tree, and every other thread's open
// (a clip being saved among them) would fail while the day is listed.
TEST_F(ClipAddressIndexTest, ADeepTreeIsListedWithoutADescriptorPerLevel) {
    // Each level holds its subfolder among files of names of its own, so that in most levels the
    // listing goes on after the subfolder (whatever order the file system lists names in) and a
    // walk that keeps such a level open while it descends keeps dozens of folders open.
    std::string deep = kDay;
    for (int level = 0; level < 100; ++level) {
        fs::create_directories(root / deep);
        for (int n = 0; n < 4; ++n) touch(root / deep / fmt::format("f{}-{}.txt", level, n));
        deep += fmt::format("/s{}", level);
    }
    const std::string relative = deep + "/deep.flac";
    clip(relative, Json{{"detectionID", kDetection}});
    JournalClipAddressIndex index = makeIndex();

    // Room for what is open now and a few descriptors more, far fewer than the tree has levels.
    const auto open = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(open) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const JournalClipReference::Resolution resolution = index.resolve(reference(relative), root);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(resolution.url, root / relative);
    EXPECT_EQ(names(index.detectionCandidates(root, kDay, *Uuid::parse(kDetection))),
              std::vector<std::string>{"deep.flac"});
}

TEST_F(ClipAddressIndexTest, SidecarsBeyondTheirLimitsMakeTheDayOverCapacity) {
    auto identifiers = [](int count) {
        Json list = Json::array();
        for (int n = 0; n < count; ++n) list.push_back(JournalClipReference::hash(std::to_string(n)));
        return list;
    };
    auto calls = [](int count) {
        Json list = Json::array();
        for (int n = 0; n < count; ++n) list.push_back(Json{{"detectedAtSeconds", 1.7e9 + n}});
        return list;
    };
    struct Case {
        const char* name;
        int sidecars;
        Json sidecar;
        bool overCapacity;
    };
    const std::vector<Case> cases = {
        {"256 remembered identifiers", 1, Json{{"journalPathIDs", identifiers(256)}}, false},
        {"257 remembered identifiers", 1, Json{{"journalPathIDs", identifiers(257)}}, true},
        {"256 calls", 1, Json{{"sequence", {{"calls", calls(256)}}}}, false},
        {"257 calls", 1, Json{{"sequence", {{"calls", calls(257)}}}}, true},
        // Each sidecar costs 256 + 2 association units: 10 stay within 2,580, 11 do not.
        {"10 full sidecars", 10, Json{{"journalPathIDs", identifiers(256)}}, false},
        {"11 full sidecars", 11, Json{{"journalPathIDs", identifiers(256)}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / kDay);
        for (int n = 0; n < c.sidecars; ++n) clip(fmt::format("{}/{}.flac", kDay, n), c.sidecar);
        // The program's day holds 100,000 units; the same bound, made small.
        JournalClipAddressIndex index = makeIndex(20'000, {.associations = 2580});
        const auto result = index.resolve(reference(std::string(kDay) + "/0.flac"), root);
        EXPECT_EQ(result.failure == Reason::indexCapacity, c.overCapacity);
    }
}

TEST_F(ClipAddressIndexTest, AnOversizedOrForeignSidecarLeavesItsClipAddressableByPathOnly) {
    const std::string address = std::string(kDay) + "/old.flac";
    const Json remembering = {{"journalPathIDs", {JournalClipReference::hash(address)}}, {"detectionID", kDetection}};
    struct Case {
        const char* name;
        std::function<void(const fs::path& sidecar)> spoil;
    };
    const std::vector<Case> cases = {
        {"larger than 8 MiB", [](const fs::path& sidecar) {
             fs::resize_file(sidecar, JournalClipAddressIndex::maximumSidecarBytes + 1);
         }},
        {"a symbolic link", [&](const fs::path& sidecar) {
             test::writeFile(temp / "foreign.json", remembering.dump());
             fs::remove(sidecar);
             fs::create_symlink(temp / "foreign.json", sidecar);
         }},
        {"not JSON", [](const fs::path& sidecar) { test::writeFile(sidecar, "{\"journalPathIDs\": ["); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / kDay);
        const fs::path url = clip(std::string(kDay) + "/new.flac", remembering);
        c.spoil(url.parent_path() / ".metadata" / "new.json");
        JournalClipAddressIndex index = makeIndex();
        EXPECT_EQ(index.resolve(reference(std::string(kDay) + "/new.flac"), root).url, url);
        EXPECT_EQ(index.resolve(reference(address), root).failure, Reason::referenceUnresolved);
        EXPECT_TRUE(index.detectionCandidates(root, kDay, *Uuid::parse(kDetection)).empty());
    }
}

// --- detection and time candidates ------------------------------------------------------------

TEST_F(ClipAddressIndexTest, DetectionCandidatesComeFromOwnAndCapturedCallIdentifiers) {
    const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    clip(std::string(kDay) + "/own.flac", Json{{"detectionID", kDetection}});
    clip(std::string(kDay) + "/lowercase.flac", Json{{"detectionID", lower}});
    clip(std::string(kDay) + "/captured.flac",
         Json{{"sequence", {{"calls", {{{"detectionID", kDetection}, {"captured", true}}}}}}});
    clip(std::string(kDay) + "/unmarked.flac", Json{{"sequence", {{"calls", {{{"detectionID", kDetection}}}}}}});
    clip(std::string(kDay) + "/not-captured.flac",
         Json{{"sequence", {{"calls", {{{"detectionID", kDetection}, {"captured", false}}}}}}});
    clip(std::string(kDay) + "/bad-sequence.flac",
         Json{{"detectionID", kOtherDetection},
              {"sequence", {{"calls", {{{"detectionID", kDetection}, {"captured", "yes"}}}}}}});
    clip(std::string(kDay) + "/sibling.flac", Json{{"detectionID", kDetection}, {"siblingOf", nullptr}});
    clip(std::string(kDay) + "/Siblings/in-folder.flac", Json{{"detectionID", kDetection}});
    clip(std::string(kDay) + "/other.flac", Json{{"detectionID", "not-a-uuid"}});

    JournalClipAddressIndex index = makeIndex();
    EXPECT_EQ(names(index.detectionCandidates(root, kDay, *Uuid::parse(kDetection))),
              (std::vector<std::string>{"captured.flac", "lowercase.flac", "own.flac", "unmarked.flac"}));
    // A wrongly typed call loses the whole sequence but not the clip's own fields.
    EXPECT_EQ(names(index.detectionCandidates(root, kDay, *Uuid::parse(kOtherDetection))),
              (std::vector<std::string>{"bad-sequence.flac"}));
    EXPECT_TRUE(index.detectionCandidates(root, "2026-3-1", *Uuid::parse(kDetection)).empty());
    // Sibling clips are still found by their address.
    EXPECT_TRUE(index.resolve(reference(std::string(kDay) + "/Siblings/in-folder.flac"), root).url);
    EXPECT_TRUE(index.resolve(reference(std::string(kDay) + "/sibling.flac"), root).url);

    fs::remove(root / kDay / "own.flac");
    EXPECT_EQ(names(index.detectionCandidates(root, kDay, *Uuid::parse(kDetection))),
              (std::vector<std::string>{"captured.flac", "lowercase.flac", "unmarked.flac"}));
}

TEST_F(ClipAddressIndexTest, TimeCandidatesLieWithinSixMillisecondsOfTheSameSound) {
    const double detected = 1'700'000'000.1234;
    clip(std::string(kDay) + "/pop.flac", Json{{"detectedAtSeconds", detected}});
    clip(std::string(kDay) + "/cluck.flac", Json{{"detectedAtSeconds", detected}, {"sound", "cluck"}});
    clip(std::string(kDay) + "/iso.flac", Json{{"detectedAt", "2023-11-14T22:13:20Z"}, {"sound", "hiss"}});
    clip(std::string(kDay) + "/fraction.flac", Json{{"detectedAt", "2023-11-14T22:13:20.500Z"}, {"sound", "hiss"}});
    clip(std::string(kDay) + "/call.flac",
         Json{{"sound", "horse"},
              {"sequence", {{"calls", {{{"detectedAtSeconds", detected}}, {{"detectedAtSeconds", detected + 1}, {"captured", false}}}}}}});
    clip(std::string(kDay) + "/sibling.flac", Json{{"detectedAtSeconds", detected}, {"siblingOf", Json::object()}});

    JournalClipAddressIndex index = makeIndex();
    auto at = [](double seconds) {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    };
    struct Case {
        const char* sound;
        double seconds;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"pop", detected, {"pop.flac"}},
        {"pop", detected - 0.006, {"pop.flac"}},
        {"pop", detected + 0.006, {"pop.flac"}},
        {"pop", detected - 0.007, {}},
        {"pop", detected + 0.007, {}},
        {"cluck", detected, {"cluck.flac"}},
        {"hiss", 1'700'000'000, {"iso.flac"}},
        {"hiss", 1'700'000'000.5, {}},
        {"horse", detected, {"call.flac"}},
        {"horse", detected + 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {:.4f}", c.sound, c.seconds));
        EXPECT_EQ(names(index.timeCandidates(root, kDay, c.sound, at(c.seconds))), c.expected);
    }
}

// --- patches ------------------------------------------------------------------------------------

TEST_F(ClipAddressIndexTest, ChangedPatchesACachedDayAtOnce) {
    JournalClipAddressIndex index = makeIndex();
    const std::string first = std::string(kDay) + "/first.flac";
    EXPECT_EQ(index.resolve(reference(first), root).failure, Reason::missingDay);

    // The first clip saved into a day found missing a moment ago.
    const fs::path url = clip(first, Json{{"detectionID", kDetection}});
    index.changed(url, root);
    EXPECT_EQ(index.resolve(reference(first), root).url, url);
    EXPECT_EQ(names(index.detectionCandidates(root, kDay, *Uuid::parse(kDetection))),
              (std::vector<std::string>{"first.flac"}));

    // A changed sidecar replaces what the index knew of the clip.
    writeSidecar(url, Json{{"detectionID", kOtherDetection}});
    index.changed(url, root);
    EXPECT_TRUE(index.detectionCandidates(root, kDay, *Uuid::parse(kDetection)).empty());
    EXPECT_EQ(names(index.detectionCandidates(root, kDay, *Uuid::parse(kOtherDetection))),
              (std::vector<std::string>{"first.flac"}));

    // A deleted clip leaves the cached day.
    fs::remove(url);
    index.changed(url, root);
    clip(first);  // back on disk, but nobody said so: the cached day does not know it
    EXPECT_EQ(index.resolve(reference(first), root).failure, Reason::referenceUnresolved);
    EXPECT_EQ(index.builds(), 1);
}

TEST_F(ClipAddressIndexTest, ChangedKeepsTheSpellingTheIndexAlreadyHas) {
    const fs::path known = clip(std::string(kDay) + "/clip.flac");
    JournalClipAddressIndex index = makeIndex();
    EXPECT_EQ(index.resolve(reference(std::string(kDay) + "/clip.flac"), root).url, known);

    // One file under a second spelling, as a case-folding disk shows it.
    const fs::path otherCase = root / kDay / "CLIP.flac";
    fs::create_hard_link(known, otherCase);
    index.changed(otherCase, root);
    EXPECT_EQ(index.resolve(reference(std::string(kDay) + "/clip.flac"), root).url, known);
    EXPECT_EQ(index.resolve(reference(std::string(kDay) + "/CLIP.flac"), root).failure, Reason::referenceUnresolved);
}

TEST_F(ClipAddressIndexTest, AChangeBeyondTheClipLimitMakesTheDayOverCapacityUntilItIsRebuilt) {
    clip(std::string(kDay) + "/a.flac");
    JournalClipAddressIndex index = makeIndex(1);
    EXPECT_TRUE(index.resolve(reference(std::string(kDay) + "/a.flac"), root).url);
    const fs::path second = clip(std::string(kDay) + "/b.flac");
    index.changed(second, root);
    EXPECT_EQ(index.resolve(reference(std::string(kDay) + "/a.flac"), root).failure, Reason::indexCapacity);

    fs::remove(second);
    clock.advance(5);
    EXPECT_TRUE(index.resolve(reference(std::string(kDay) + "/a.flac"), root).url);
}

TEST_F(ClipAddressIndexTest, MovedCarriesTheClipsMetadataToItsNewAddress) {
    const std::string from = std::string(kDay) + "/x.flac";
    const std::string to = std::string(kDay) + "/Routine/x.flac";
    const fs::path source = clip(from, Json{{"detectionID", kDetection}});
    JournalClipAddressIndex index = makeIndex();
    EXPECT_EQ(index.resolve(reference(from), root).url, source);

    // The clip and its sidecar move; the sidecar remembers the old address.
    const fs::path destination = root / to;
    fs::create_directories(destination.parent_path() / ".metadata");
    fs::rename(source, destination);
    fs::rename(root / kDay / ".metadata" / "x.json", destination.parent_path() / ".metadata" / "x.json");
    writeSidecar(destination, Json{{"detectionID", kDetection}, {"journalPathIDs", {JournalClipReference::hash(from)}}});
    index.moved(source, destination, root);

    EXPECT_EQ(index.resolve(reference(to), root).url, destination);
    EXPECT_EQ(index.resolve(reference(from), root).url, destination);
    EXPECT_EQ(names(index.detectionCandidates(root, kDay, *Uuid::parse(kDetection))), (std::vector<std::string>{"x.flac"}));
    EXPECT_EQ(index.builds(), 1);
}

}  // namespace
}  // namespace journal_clip_address_index_tests
}  // namespace burlix
