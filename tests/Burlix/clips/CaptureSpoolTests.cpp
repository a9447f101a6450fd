#include "Burlix/clips/CaptureSpool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <ranges>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Burlix/clips/CaptureSpoolReserve.h"
#include "Burlix/clips/MicSiblingRecorder.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Base64.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/Burlix/clips/CaptureSpoolTestSupport.h"
#include "tests/support/FreshProcess.h"

namespace burlix {
namespace capture_spool_tests {
namespace {

namespace fs = std::filesystem;
using test::fileNames;
using test::sampleFileBytes;
using test::writeSpoolRecord;

const ClipFileError corruptFile = ClipFileError::file(ClipFileError::fileReadCorruptFile);
const ClipFileError writeUnknown = ClipFileError::file(ClipFileError::fileWriteUnknown);

// A disk with no room but in the reserve's slots: every other write is refused.
void roomOnlyInSlots(SystemCalls& calls) {
    calls.write = [real = calls.write](int fd, const void* data, size_t size) -> ssize_t {
        std::error_code error;
        const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        if (!file.filename().string().starts_with("slot-")) {
            errno = ENOSPC;
            return -1;
        }
        return real(fd, data, size);
    };
}

CaptureSpool::PayloadProvider payloadOf(std::string text) {
    return [text = std::move(text)]() -> std::expected<std::string, ClipFileError> { return text; };
}

// A provider that fails while `failing` is set and counts its calls.
struct FlakyPayload {
    std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    CaptureSpool::PayloadProvider provider(std::string text) const {
        return [failing = failing, calls = calls, text]() -> std::expected<std::string, ClipFileError> {
            ++*calls;
            if (*failing) return std::unexpected(ClipFileError::posix(EIO));
            return text;
        };
    }
};

// Output of a shell command, for checking files with outside tools.
std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    return output;
}

class CaptureSpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureSpool::setClock(clock);
        folder = CaptureSpool::folder(temp / "Roviro Clips");
    }
    // The spool outlives the fixture's clock: later tests of the process must not read it.
    void TearDown() override {
        test::finishLeftRecords(folder);
        CaptureSpool::setClock(Clock::system());
    }

    // The record of `id` as it is on disk.
    CaptureSpool::Record onDisk(const Uuid& id) const {
        auto record = CaptureSpool::Record::decode(test::readFile(folder / (id.uuidString() + ".json")));
        EXPECT_TRUE(record) << (record ? "" : record.error().describe());
        return record ? *record : CaptureSpool::Record{id, {}, {}, {}, {}, id};
    }
    // Starts the capture `id` ("started", one sample), then has a full disk whose reserve is spent
    // (every write refused) refuse its complete record ("complete", two samples) and runs
    // `whileFull` while the disk is still full.
    void refuseCompleteRecord(const Uuid& id, const std::function<void()>& whileFull) {
        CaptureSpool::begin(id, payloadOf("started"), std::vector<float>{1}, {}, folder);
        ASSERT_EQ(CaptureSpool::checkpoint(), 0);
        SystemCallOverride full([](SystemCalls& calls) {
            calls.write = [](int, const void*, size_t) -> ssize_t {
                errno = ENOSPC;
                return -1;
            };
        });
        CaptureSpool::admitted(id);
        // The full disk names itself, so that the save held behind it says so.
        EXPECT_EQ(CaptureSpool::finalize(id, "complete", std::vector<float>{1, 2}, {}, folder).error(),
                  ClipFileError::posix(ENOSPC));
        whileFull();
    }
    std::vector<float> samplesOf(const Uuid& id) const {
        auto samples = CaptureSpool::samples(onDisk(id), folder);
        EXPECT_TRUE(samples);
        return samples ? *samples : std::vector<float>{};
    }

    FakeClock clock;
    test::TempDir temp{"capture-spool"};
    fs::path folder;
};

TEST_F(CaptureSpoolTest, TheDefaultLibrarySpoolsIntoApplicationSupportAndOtherRootsIntoTheirOwnFolder) {
    EXPECT_EQ(CaptureSpool::folder(CaptureLayout::defaultClipsRoot()),
              TestRun::applicationSupport() / "Burlix" / "CaptureStaging");
    EXPECT_EQ(CaptureSpool::folder("/data/clips"), fs::path("/data/clips/.capture-staging"));
    EXPECT_EQ(CaptureSpool::folder(TestRun::home() / "Roviro Clips"), TestRun::home() / "Roviro Clips" / ".capture-staging");

    // The application's own folder is made private on the way.
    const fs::path staging = CaptureSpool::folder(CaptureLayout::defaultClipsRoot());
    const Uuid id = Uuid::random();
    CaptureSpool::begin(id, payloadOf("p"), std::vector<float>{1}, {}, staging);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_TRUE(fs::exists(staging / (id.uuidString() + ".json")));
    EXPECT_EQ(fs::status(TestRun::applicationSupport() / "Burlix").permissions(), fs::perms::owner_all);
    EXPECT_TRUE(CaptureSpool::finish(id, {}, staging));
}

TEST_F(CaptureSpoolTest, BeginWritesACompactRecordAndARawLittleEndianSampleFile) {
    const Uuid id = Uuid::random();
    const Uuid older = Uuid::random();
    CaptureSpool::begin(id, payloadOf("{\"capture\":1}"), std::vector<float>{0.5f, -1.0f, 0.25f}, {older}, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);

    const fs::path recordPath = folder / (id.uuidString() + ".json");
    const CaptureSpool::Record record = onDisk(id);
    EXPECT_EQ(record.payload, "{\"capture\":1}");
    EXPECT_EQ(record.supersedes, std::vector<Uuid>{older});
    EXPECT_EQ(record.run, CaptureSpool::runID());
    EXPECT_EQ(record.createdAt, clock.now());
    EXPECT_TRUE(record.pcm.starts_with(id.uuidString() + "-"));
    ASSERT_TRUE(Uuid::parse(record.pcm.substr(37, 36)));
    EXPECT_EQ(record.pcm.substr(37), Uuid::parse(record.pcm.substr(37, 36))->uuidString() + ".pcm");

    // Outside tools read the files as the format says.
    EXPECT_EQ(commandOutput("jq -c 'keys' '" + recordPath.string() + "'"),
              "[\"createdAt\",\"id\",\"payload\",\"pcm\",\"run\",\"supersedes\"]\n");
    EXPECT_EQ(commandOutput("jq -r '.id, .payload, .run, .supersedes[0], (.createdAt|type)' '" + recordPath.string() + "'"),
              id.uuidString() + "\n" + base64::encode(std::string("{\"capture\":1}")) + "\n" +
                  CaptureSpool::runID().uuidString() + "\n" + older.uuidString() + "\nnumber\n");
    const std::string values = commandOutput("od -An -tf4 '" + (folder / record.pcm).string() + "'");
    std::vector<double> numbers;
    for (std::size_t start = 0; (start = values.find_first_not_of(" \n", start)) != std::string::npos;) {
        std::size_t end = values.find_first_of(" \n", start);
        numbers.push_back(std::stod(values.substr(start, end - start)));
        start = end;
    }
    EXPECT_EQ(numbers, (std::vector<double>{0.5, -1.0, 0.25}));
    EXPECT_FALSE(test::readFile(recordPath).contains(' '));

    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(recordPath.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(CaptureSpoolTest, RecordsDecodeOnlyWithEverySixKeysOfTheRightType) {
    const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string run = "0D6C3C2B-6E24-4D4B-8B45-8A58B0D2B7C1";
    const nlohmann::json complete = {{"id", id}, {"payload", "YWJj"}, {"pcm", id + "-x.pcm"},
                                     {"supersedes", nlohmann::json::array()}, {"createdAt", 786000000.5},
                                     {"run", run}};
    ASSERT_TRUE(CaptureSpool::Record::decode(complete.dump()));
    EXPECT_EQ(CaptureSpool::Record::decode(complete.dump())->payload, "abc");

    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json changed = complete;
        changed[key] = std::move(value);
        return changed.dump();
    };
    auto without = [&](const char* key) {
        nlohmann::json changed = complete;
        changed.erase(key);
        return changed.dump();
    };
    const std::vector<Case> cases = {
        {"unknown keys are ignored", with("extra", {1, 2}), true},
        {"lower-case identifiers", with("id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), true},
        {"escaped solidus and unicode escapes",
         R"({"id":")" + id + R"(","payload":"YW\/j","pcm":"\u0045621E1F8-x.pcm","supersedes":[],"createdAt":1,"run":")" + run + "\"}",
         true},
        {"integral date", with("createdAt", 5), true},
        {"missing id", without("id"), false},
        {"missing payload", without("payload"), false},
        {"missing pcm", without("pcm"), false},
        {"missing supersedes", without("supersedes"), false},
        {"missing createdAt", without("createdAt"), false},
        {"missing run", without("run"), false},
        {"id not a UUID", with("id", "capture-1"), false},
        {"payload not Base64", with("payload", "a b"), false},
        {"payload a number", with("payload", 5), false},
        {"pcm null", with("pcm", nullptr), false},
        {"supersedes with a number", with("supersedes", {1}), false},
        {"supersedes an object", with("supersedes", {{"a", id}}), false},
        {"createdAt a string", with("createdAt", "2024-01-01"), false},
        {"createdAt a Boolean", with("createdAt", true), false},
        {"run malformed", with("run", "0D6C3C2B"), false},
        {"not an object", "[1]", false},
        {"truncated", complete.dump().substr(0, 40), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureSpool::Record::decode(c.text).has_value(), c.decodes) << c.name;
    }
}

TEST_F(CaptureSpoolTest, AppendsGrowTheSampleFileInPlaceAndAGapReadsAsZeros) {
    const Uuid id = Uuid::random();
    CaptureSpool::begin(id, payloadOf("p"), {}, {}, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);
    const CaptureSpool::Record started = onDisk(id);
    EXPECT_EQ(fs::file_size(folder / started.pcm), 0u);  // no samples yet: an empty file
    const std::string recordText = test::readFile(folder / (id.uuidString() + ".json"));

    CaptureSpool::append(id, std::vector<float>{1, 2}, 0, folder);
    CaptureSpool::append(id, std::vector<float>{3}, 2, folder);
    CaptureSpool::append(id, std::vector<float>{5, 6}, 4, folder);  // sample 3 never arrived
    CaptureSpool::append(id, std::vector<float>{-2}, 1, folder);    // a rewrite lands in place
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);

    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, -2, 3, 0, 5, 6}));
    EXPECT_EQ(test::readFile(folder / (id.uuidString() + ".json")), recordText);

    // A trailing partial sample is ignored when reading.
    test::writeFile(folder / started.pcm, sampleFileBytes({7, 8}) + "xy");
    EXPECT_EQ(samplesOf(id), (std::vector<float>{7, 8}));
}

TEST_F(CaptureSpoolTest, FinalizeReplacesTheRecordWithANewSampleFileAndKeepsItsBirth) {
    // A record an earlier run left behind keeps its creation date and run when replaced.
    const Clock::Date earlier = clock.now() - std::chrono::hours(30);
    const CaptureSpool::Record left = test::earlierRecord("first", earlier);
    writeSpoolRecord(folder, left, {1, 2});

    const Uuid merged = Uuid::random();
    CaptureSpool::admitted(left.id);
    clock.advance(60);
    ASSERT_TRUE(CaptureSpool::finalize(left.id, "complete", std::vector<float>{1, 2, 3}, {merged}, folder));

    const CaptureSpool::Record replaced = onDisk(left.id);
    EXPECT_EQ(replaced.payload, "complete");
    EXPECT_EQ(replaced.supersedes, std::vector<Uuid>{merged});
    EXPECT_EQ(replaced.createdAt, earlier);
    EXPECT_EQ(replaced.run, left.run);
    EXPECT_NE(replaced.pcm, left.pcm);
    EXPECT_FALSE(fs::exists(folder / left.pcm));
    EXPECT_EQ(samplesOf(left.id), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(CaptureSpool::payload(left.id, folder), "complete");
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);

    // A new record of this run starts its own life.
    const Uuid fresh = Uuid::random();
    CaptureSpool::admitted(fresh);
    ASSERT_TRUE(CaptureSpool::finalize(fresh, "x", {}, {}, folder));
    EXPECT_EQ(onDisk(fresh).createdAt, clock.now());
    EXPECT_EQ(onDisk(fresh).run, CaptureSpool::runID());
}

// A capture written again with the samples its record names already (a held save tried again, a
// replayed capture saved) keeps that sample file: only a changed record is written. A copy of the
// samples at every try would take room (or a slot) and give the old file to the reserve, until
// the clips had no room left.
TEST_F(CaptureSpoolTest, AWriteWithTheSamplesTheRecordNamesKeepsTheirFileAndTakesNoSlot) {
    ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));  // makes the reserve
    const Uuid id = Uuid::random();
    const std::vector<float> heard{1, 2, 3};
    CaptureSpool::admitted(id);
    ASSERT_TRUE(CaptureSpool::finalize(id, "complete", heard, {}, folder));
    const std::string pcm = onDisk(id).pcm;

    const std::int64_t reserve = CaptureSpool::status().reserveBytes;
    SystemCallOverride full(roomOnlyInSlots);
    for (int attempt = 0; attempt < 3; ++attempt) {
        CaptureSpool::admitted(id);
        ASSERT_TRUE(CaptureSpool::finalize(id, "complete", heard, {}, folder)) << "attempt " << attempt;
    }
    EXPECT_EQ(onDisk(id).pcm, pcm);
    EXPECT_EQ(CaptureSpool::status().reserveBytes, reserve) << "a retry took a slot";

    // A new destination in the record: the record alone is written, into a record slot.
    CaptureSpool::admitted(id);
    ASSERT_TRUE(CaptureSpool::finalize(id, "complete, with its place", heard, {}, folder));
    EXPECT_EQ(onDisk(id).payload, "complete, with its place");
    EXPECT_EQ(onDisk(id).pcm, pcm);
    EXPECT_EQ(samplesOf(id), heard);
    EXPECT_GT(CaptureSpool::status().reserveBytes, reserve - CaptureSpoolReserve::slotBytes) << "the samples took a slot";

    // Other samples are a new file, as ever.
    CaptureSpool::admitted(id);
    ASSERT_TRUE(CaptureSpool::finalize(id, "complete, with its place", std::vector<float>{1, 2, 3, 4}, {}, folder));
    EXPECT_NE(onDisk(id).pcm, pcm);
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_FALSE(fs::exists(folder / pcm));
}

// The spool keeps the record it last wrote instead of reading it back for every append and
// replacement: what it writes must be what reading the file back gave, byte for byte, and a
// record changed behind its back must be read afresh.
TEST_F(CaptureSpoolTest, ACapturesLaterWritesFollowItsRecordAsTheFileHoldsIt) {
    // A creation date the record's seconds cannot hold exactly.
    clock.setNow(Clock::Date(std::chrono::nanoseconds(1'765'700'000'123'456'789)));
    const Uuid id = Uuid::random();
    const fs::path recordPath = folder / (id.uuidString() + ".json");
    ASSERT_TRUE(CaptureSpool::writeAtOnce(id, "at the click", std::vector<float>{1}, folder));
    CaptureSpool::begin(id, payloadOf("first"), std::vector<float>{1}, {}, folder);
    CaptureSpool::append(id, std::vector<float>{2}, 1, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);
    const CaptureSpool::Record first = onDisk(id);
    EXPECT_EQ(CaptureSpool::storedRecord(id, folder), first);
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2}));

    const Uuid merged = Uuid::random();
    CaptureSpool::admitted(id);
    clock.advance(2);
    ASSERT_TRUE(CaptureSpool::finalize(id, "complete", std::vector<float>{1, 2, 3}, {merged}, folder));
    const CaptureSpool::Record complete = onDisk(id);
    const CaptureSpool::Record expected{id, "complete", complete.pcm, {merged}, first.createdAt, first.run};
    EXPECT_EQ(test::readFile(recordPath), *expected.encode());
    EXPECT_EQ(CaptureSpool::storedRecord(id, folder), complete);
    EXPECT_FALSE(fs::exists(folder / first.pcm));

    // Another hand replaces the record: the spool's next writes follow the file, not its memory.
    CaptureSpool::Record changed = complete;
    changed.payload = "changed by another hand";
    changed.pcm = id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
    writeSpoolRecord(folder, changed, {7});
    EXPECT_EQ(CaptureSpool::payload(id, folder), "changed by another hand");
    CaptureSpool::append(id, std::vector<float>{8}, 1, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(samplesOf(id), (std::vector<float>{7, 8}));
    EXPECT_EQ(fs::file_size(folder / complete.pcm), 3 * sizeof(float));
    ASSERT_TRUE(CaptureSpool::finish(id, {}, folder));
    EXPECT_FALSE(fs::exists(recordPath));
    EXPECT_FALSE(fs::exists(folder / changed.pcm));
}

TEST_F(CaptureSpoolTest, UnusableSampleFileNamesAreRefusedAndTheAppendStaysPending) {
    struct Case {
        std::string pcm;
        bool usable;
    };
    fs::create_directories(folder);
    const std::vector<Case> cases = {
        {"sub/x.pcm", false}, {"../x.pcm", false}, {"", false}, {".", false}, {"..", false},
        {".pcm", false},      {"x.wav", false},    {"x.pcm/", false}, {std::string("x\0y.pcm", 7), false},
        {"x.pcm", true},
    };
    for (const Case& c : cases) {
        CaptureSpool::Record record = test::earlierRecord("p", clock.now());
        record.pcm = c.pcm;
        if (c.usable) test::writeFile(folder / c.pcm, sampleFileBytes({4}));
        auto samples = CaptureSpool::samples(record, folder);
        EXPECT_EQ(samples.has_value(), c.usable) << c.pcm;
        if (!c.usable) {
            EXPECT_EQ(samples.error(), corruptFile) << c.pcm;
        }
    }

    // An append to a record with a separator in its name fails and blocks the capture's later work.
    fs::create_directories(folder / "sub");
    CaptureSpool::Record record = test::earlierRecord("p", clock.now());
    record.pcm = "sub/x.pcm";
    writeSpoolRecord(folder, record, {});
    test::writeFile(folder / "sub" / "x.pcm", "");
    CaptureSpool::append(record.id, std::vector<float>{1}, 0, folder);
    EXPECT_EQ(CaptureSpool::checkpoint(), 1);
    EXPECT_EQ(CaptureSpool::payload(record.id, folder).error(), writeUnknown);
    EXPECT_EQ(fs::file_size(folder / "sub" / "x.pcm"), 0u);

    // The complete capture withdraws the append and its save ends the capture: nothing of it is
    // left for the process's spool to retry.
    CaptureSpool::admitted(record.id);
    ASSERT_TRUE(CaptureSpool::finalize(record.id, "p", std::vector<float>{1}, {}, folder));
    ASSERT_TRUE(CaptureSpool::finish(record.id, {}, folder));
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
}

TEST_F(CaptureSpoolTest, AnAppendToAMissingSampleFileStaysPendingAndHoldsBackTheCapturesLaterWork) {
    const Uuid id = Uuid::random();
    CaptureSpool::begin(id, payloadOf("p"), std::vector<float>{1}, {}, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);
    const CaptureSpool::Record record = onDisk(id);
    fs::remove(folder / record.pcm);

    CaptureSpool::append(id, std::vector<float>{2}, 1, folder);
    EXPECT_EQ(CaptureSpool::checkpoint(), 1);
    EXPECT_FALSE(fs::exists(folder / record.pcm));  // never created by an append

    // Another capture is not held back.
    const Uuid other = Uuid::random();
    CaptureSpool::begin(other, payloadOf("q"), std::vector<float>{9}, {}, folder);
    EXPECT_EQ(CaptureSpool::checkpoint(), 1);
    EXPECT_EQ(samplesOf(other), std::vector<float>{9});

    // Once the file is back, the pending append and the later one land in order.
    test::writeFile(folder / record.pcm, sampleFileBytes({1}));
    CaptureSpool::append(id, std::vector<float>{3}, 2, folder);
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2, 3}));
}

TEST_F(CaptureSpoolTest, AFailingFirstWriteHoldsBackTheCapturesAppendsUntilItSucceeds) {
    const Uuid id = Uuid::random();
    FlakyPayload payload;
    CaptureSpool::begin(id, payload.provider("archive"), std::vector<float>{1, 2}, {}, folder);
    CaptureSpool::append(id, std::vector<float>{3}, 2, folder);
    EXPECT_EQ(CaptureSpool::checkpoint(), 1);
    EXPECT_FALSE(fs::exists(folder / (id.uuidString() + ".json")));
    EXPECT_EQ(CaptureSpool::status().unjournaled, 1);
    EXPECT_EQ(CaptureSpool::status().pending, 0);

    *payload.failing = false;
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(onDisk(id).payload, "archive");
    EXPECT_EQ(CaptureSpool::status().unjournaled, 0);
}

// A click waits for its capture's first record: it hears once whether that record is durable,
// and a first write that fails says so at once rather than when the disk takes it later.
// A clicked pop's first record is written on the clicking thread, past the queue: whole on disk
// at once, kept by a listing even one that ran while it was being written, and continued by the
// capture's own writes on the queue as any record is.
TEST_F(CaptureSpoolTest, AFirstRecordWrittenAtOnceIsWholeAtOnceAndTheCapturesWritesContinueIt) {
    const Uuid id = Uuid::random();
    ASSERT_TRUE(CaptureSpool::writeAtOnce(id, "heard so far", std::vector<float>{1, 2}, folder));
    const CaptureSpool::Record early = onDisk(id);
    EXPECT_EQ(early.payload, "heard so far");
    EXPECT_EQ(early.createdAt, clock.now());
    EXPECT_EQ(early.run, CaptureSpool::runID());
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2}));
    EXPECT_EQ(fileNames(folder), (std::vector<std::string>{early.pcm, id.uuidString() + ".json"}));
    EXPECT_EQ(CaptureSpool::status().pending, 1);

    // A listing that found the sample file but not yet the record leaves the sample file alone.
    const fs::path record = folder / (id.uuidString() + ".json");
    fs::rename(record, temp / "aside.json");
    ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, true));
    fs::rename(temp / "aside.json", record);
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2}));

    clock.advance(5);
    CaptureSpool::begin(id, payloadOf("begun"), std::vector<float>{1, 2, 3}, {}, folder);
    CaptureSpool::append(id, std::vector<float>{4}, 3, folder);
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    const CaptureSpool::Record continued = onDisk(id);
    EXPECT_EQ(continued.payload, "begun");
    EXPECT_EQ(continued.createdAt, early.createdAt);
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(fileNames(folder), (std::vector<std::string>{continued.pcm, id.uuidString() + ".json"}));

    // A capture that will not be saved leaves nothing once abandoned.
    const Uuid dropped = Uuid::random();
    ASSERT_TRUE(CaptureSpool::writeAtOnce(dropped, "dropped", std::vector<float>{5}, folder));
    CaptureSpool::abandon(dropped, folder);
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_FALSE(fs::exists(folder / (dropped.uuidString() + ".json")));
    EXPECT_EQ(fileNames(folder).size(), 2u);
}

// A first record that cannot be written whole leaves nothing behind and nothing pending: the
// capture's own writes on the queue are its next chance.
TEST_F(CaptureSpoolTest, AFirstRecordWrittenAtOnceThatFailsLeavesNothing) {
    struct Case {
        const char* step;
        std::function<void(SystemCalls&)> inject;
        ClipFileError error;
    };
    // A failing disk: a full one would take the write into the spool's reserve.
    auto failingWrite = [](std::size_t failingCall) {
        return [failingCall](SystemCalls& calls) {
            calls.write = [failingCall, call = std::size_t{0}](int fd, const void* buffer, size_t count) mutable -> ssize_t {
                if (++call == failingCall) return errno = EIO, -1;
                return realSystemCalls().write(fd, buffer, count);
            };
        };
    };
    const Case cases[] = {
        {"the samples", failingWrite(1), ClipFileError::posix(EIO)},
        {"the record", failingWrite(2), ClipFileError::posix(EIO)},
        {"the rename", [](SystemCalls& calls) { calls.rename = [](const char*, const char*) { return errno = EIO, -1; }; },
         ClipFileError::posix(EIO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const Uuid id = Uuid::random();
        {
            SystemCallOverride failing(c.inject);
            EXPECT_EQ(CaptureSpool::writeAtOnce(id, "heard so far", std::vector<float>{1, 2}, folder),
                      std::unexpected(c.error));
        }
        EXPECT_EQ(fileNames(folder), std::vector<std::string>{});
        EXPECT_EQ(CaptureSpool::checkpoint(), 0);
        EXPECT_EQ(CaptureSpool::status().pending, 0);
    }
}

// Writes made off the spool's queue, the record written at a click and a sibling microphone's
// checkpoint, close their temporary file before renaming it into place. A listing that sweeps
// the folder in between (the replay runs one every 5 s) leaves that temporary to its writer: the
// record keeps its samples, the checkpoint is written.
TEST_F(CaptureSpoolTest, AListingBetweenAnOffQueueWritesCloseAndItsRenameLeavesTheTemporaryToTheWrite) {
    const Uuid id = Uuid::random();
    struct Case {
        const char* writer;
        std::function<bool()> write;
        std::function<void()> check;
    };
    std::vector<MicSiblingCheckpoint> checkpoints;
    const Case cases[] = {
        {"the record written at a click",
         [&] { return CaptureSpool::writeAtOnce(id, "heard so far", std::vector<float>{1, 2}, folder).has_value(); },
         [&] {
             EXPECT_EQ(onDisk(id).payload, "heard so far");
             EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2}));
         }},
        {"a sibling microphone's checkpoint",
         [&] {
             const MicSiblingSnapshot snapshot{InputDevice{}, 48'000, {3, 4}, false};
             auto written = MicSiblingRecorder::checkpoint(std::span(&snapshot, 1), id, folder);
             if (written) checkpoints = *written;
             return written.has_value();
         },
         [&] {
             ASSERT_EQ(checkpoints.size(), 1u);
             EXPECT_EQ(test::readFile(folder / checkpoints.front().pcm), sampleFileBytes({3, 4}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        const std::thread::id writer = std::this_thread::get_id();
        int sweeps = 0;
        {
            SystemCallOverride sweepFirst([&](SystemCalls& calls) {
                calls.rename = [&, real = calls.rename](const char* from, const char* to) {
                    // The sweep runs on the spool's queue: its own renames pass straight on.
                    if (std::this_thread::get_id() == writer && fs::path(from).filename().native().starts_with(".journal-")) {
                        ++sweeps;
                        EXPECT_TRUE(CaptureSpool::recoveryRecords(folder, true));
                    }
                    return real(from, to);
                };
            });
            EXPECT_TRUE(c.write());
        }
        EXPECT_EQ(sweeps, 1);
        c.check();
        for (const std::string& name : fileNames(folder)) EXPECT_FALSE(name.starts_with(".journal-")) << name;
    }
}

TEST_F(CaptureSpoolTest, FinalizeWithdrawsTheCapturesOwnPendingWorkAndWritesAtOnce) {
    const Uuid id = Uuid::random();
    const Uuid other = Uuid::random();
    FlakyPayload never;
    FlakyPayload otherPayload;
    CaptureSpool::begin(id, never.provider("started"), std::vector<float>{1}, {}, folder);
    CaptureSpool::append(id, std::vector<float>{2}, 1, folder);
    CaptureSpool::begin(other, otherPayload.provider("other"), {}, {}, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 2);

    CaptureSpool::admitted(id);
    ASSERT_TRUE(CaptureSpool::finalize(id, "complete", std::vector<float>{1, 2, 3}, {}, folder));
    EXPECT_EQ(onDisk(id).payload, "complete");
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2, 3}));
    // The withdrawn begin never runs again; the other capture is still pending on its own.
    const int callsAfterFinalize = *never.calls;
    EXPECT_EQ(CaptureSpool::checkpoint(), 1);
    EXPECT_EQ(*never.calls, callsAfterFinalize);
    *otherPayload.failing = false;
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(CaptureSpool::payload(id, folder), "complete");
}

TEST_F(CaptureSpoolTest, AFailedFinalizeIsRetriedLaterAndSettlesItsCount) {
    const Uuid id = Uuid::random();
    refuseCompleteRecord(id, [&] {
        EXPECT_EQ(CaptureSpool::checkpoint(), 1);
        EXPECT_EQ(CaptureSpool::payload(id, folder).error(), writeUnknown);
    });
    EXPECT_EQ(onDisk(id).payload, "started");  // the previous record is intact
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(onDisk(id).payload, "complete");
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2}));
}

// A capture whose save gave up while the disk refused its complete record is handed to the
// replays; once the disk takes writes again, the next listing writes that record first and lists
// the capture, with nothing else submitted meanwhile to retry the spool's waiting work.
TEST_F(CaptureSpoolTest, AListingWritesTheWaitingWorkFirstAndListsTheReleasedCaptureItCompletes) {
    const Uuid id = Uuid::random();
    refuseCompleteRecord(id, [&] {
        CaptureSpool::release(id);
        auto listed = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->empty()) << "its complete record still waits";
    });
    auto listed = CaptureSpool::recoveryRecords(folder, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, id);
    EXPECT_EQ(listed->front().payload, "complete");
    EXPECT_EQ(CaptureSpool::samples(listed->front(), folder), (std::vector<float>{1, 2}));
    EXPECT_EQ(CaptureSpool::status().unjournaled, 0);
}

TEST_F(CaptureSpoolTest, DiskFailuresOnWriteSyncOrRenameKeepTheWorkPendingUntilTheDiskRecovers) {
    struct Case {
        const char* call;
        int error;
    };
    const std::vector<Case> cases = {{"write", ENOSPC}, {"write", EIO},  {"fsync", EIO},
                                     {"fsync", ENOSPC}, {"rename", EIO}, {"rename", ENOSPC}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.error));
        const Uuid id = Uuid::random();
        CaptureSpool::begin(id, payloadOf("p"), std::vector<float>{1}, {}, folder);
        ASSERT_EQ(CaptureSpool::checkpoint(), 0);
        {
            const int error = c.error;
            const std::string call = c.call;
            SystemCallOverride failing([&](SystemCalls& calls) {
                if (call == "write") {
                    calls.write = [error](int, const void*, size_t) -> ssize_t {
                        errno = error;
                        return -1;
                    };
                } else if (call == "fsync") {
                    calls.fsync = [error](int) {
                        errno = error;
                        return -1;
                    };
                } else {
                    calls.rename = [error](const char*, const char*) {
                        errno = error;
                        return -1;
                    };
                    calls.renameat2 = [error](int, const char*, int, const char*, unsigned) {
                        errno = error;
                        return -1;
                    };
                }
            });
            CaptureSpool::append(id, std::vector<float>{2}, 1, folder);
            const Uuid next = Uuid::random();
            CaptureSpool::begin(next, payloadOf("q"), std::vector<float>{3}, {}, folder);
            // A failed rename does not touch the append (written in place); the rest fail.
            EXPECT_EQ(CaptureSpool::checkpoint(), call == "rename" ? 1 : 2);
            EXPECT_FALSE(fs::exists(folder / (next.uuidString() + ".json")));
            for (const std::string& name : fileNames(folder)) EXPECT_FALSE(name.starts_with(".journal-")) << name;
        }
        EXPECT_EQ(CaptureSpool::checkpoint(), 0);
        EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2}));
    }
}

// A full disk whose reserve is spent (every write refused) must not make the queue of failed
// writes grow with every capture: the newest
// captures keep their copies, older ones are given up (logged, counted) but stay pending, their
// records never taken for whole, until their owner writes them complete.
TEST_F(CaptureSpoolTest, AFullDiskKeepsCopiesOfTheNewestCapturesOnlyAndTheOthersWaitForTheirOwner) {
    const std::size_t kept = CaptureSpool::maximumQueuedCaptures;
    const Uuid started = Uuid::random();
    CaptureSpool::begin(started, payloadOf("started"), std::vector<float>{1}, {}, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);
    std::vector<Uuid> captures{started};
    Log::Capture capture;
    {
        SystemCallOverride full([](SystemCalls& calls) {
            calls.write = [](int, const void*, size_t) -> ssize_t {
                errno = ENOSPC;
                return -1;
            };
        });
        CaptureSpool::append(started, std::vector<float>{2}, 1, folder);
        for (std::size_t index = 0; index < kept + 2; ++index) {
            clock.advance(1);
            captures.push_back(Uuid::random());
            CaptureSpool::begin(captures.back(), payloadOf("capture"), std::vector<float>(4096, 0.5f), {}, folder);
        }
        // More of a capture given up goes the same way, without another line.
        CaptureSpool::append(started, std::vector<float>{3}, 2, folder);
        EXPECT_EQ(CaptureSpool::checkpoint(), std::int64_t(kept + 3));
    }
    // The three oldest gave up their copies, once each.
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < 3; ++index) {
        expected.push_back("[Burlix] capture-spool-dropped record=" + captures[index].uuidString() + " queued=" +
                           std::to_string(kept));
    }
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_EQ(CaptureSpool::status().dropped, 3);

    // The disk has room again: the newest are written, the others still wait and are not whole.
    EXPECT_EQ(CaptureSpool::checkpoint(), 3);
    for (std::size_t index = 3; index < captures.size(); ++index) EXPECT_EQ(onDisk(captures[index]).payload, "capture");
    EXPECT_EQ(CaptureSpool::payload(started, folder).error(), writeUnknown);
    EXPECT_FALSE(fs::exists(folder / (captures[1].uuidString() + ".json")));
    EXPECT_EQ(onDisk(started).payload, "started");  // what was on disk stays there

    // Their owner writes them complete.
    CaptureSpool::admitted(started);
    ASSERT_TRUE(CaptureSpool::finalize(started, "complete", std::vector<float>{1, 2, 3}, {}, folder));
    EXPECT_EQ(CaptureSpool::checkpoint(), 2);
    EXPECT_EQ(samplesOf(started), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(CaptureSpool::status().dropped, 3);
    for (std::size_t index = 1; index < 3; ++index) {
        CaptureSpool::admitted(captures[index]);
        ASSERT_TRUE(CaptureSpool::finalize(captures[index], "complete", std::vector<float>{1}, {}, folder));
    }
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
}

// Payload providers that note their calls by name, in the order the queue makes them, and fail
// for want of room while `refusing` is set; one of them may be made to stop inside its call.
struct NotedPayloads {
    std::shared_ptr<std::atomic<bool>> refusing = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

    CaptureSpool::PayloadProvider provider(std::string name, std::function<void()> inside = nullptr) const {
        return [refusing = refusing, lock = lock, calls = calls, name, inside]() -> std::expected<std::string, ClipFileError> {
            {
                std::lock_guard guard(*lock);
                calls->push_back(name);
            }
            if (inside) inside();
            if (*refusing) return std::unexpected(ClipFileError::posix(ENOSPC));
            return name;
        };
    }
    std::vector<std::string> taken() const {
        std::lock_guard guard(*lock);
        return std::exchange(*calls, {});
    }
};

// Waits for the queue without trying anything of the captures it knows: a look at one it does not.
void settleQueue(const fs::path& folder) { (void)CaptureSpool::storedRecord(Uuid::random(), folder); }

// Work that the disk refused is tried again once a second, not at every admission (each try
// costs the file system's search for room, and a pop brings new work every few milliseconds),
// and new work runs as soon as it comes, ahead of those retries, but for the later work of a
// refused capture, which waits behind it. A checkpoint tries everything.
TEST_F(CaptureSpoolTest, RefusedWorkIsTriedAgainOnceASecondAndNewWorkRunsAheadOfIt) {
    NotedPayloads payloads;
    std::vector<Uuid> captures;
    auto begin = [&](const std::string& name) {
        captures.push_back(Uuid::random());
        CaptureSpool::begin(captures.back(), payloads.provider(name), std::vector<float>{1}, {}, folder);
    };
    begin("refused");
    CaptureSpool::abandon(captures.front(), folder);
    for (int index = 0; index < 4; ++index) begin("new" + std::to_string(index));
    settleQueue(folder);
    EXPECT_EQ(payloads.taken(), (std::vector<std::string>{"refused", "new0", "new1", "new2", "new3"}));

    clock.advance(CaptureSpool::retryIntervalSeconds);
    begin("late");
    settleQueue(folder);
    EXPECT_EQ(payloads.taken(), (std::vector<std::string>{"late", "refused", "new0", "new1", "new2", "new3"}));
    begin("later");
    settleQueue(folder);
    EXPECT_EQ(payloads.taken(), (std::vector<std::string>{"later"}));

    EXPECT_EQ(CaptureSpool::checkpoint(), 7);
    EXPECT_EQ(payloads.taken(), (std::vector<std::string>{"refused", "new0", "new1", "new2", "new3", "late", "later"}));
    *payloads.refusing = false;
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_FALSE(fs::exists(folder / (captures.front().uuidString() + ".json"))) << "the abandon ran ahead of the record";
    for (const Uuid& id : captures | std::views::drop(1)) EXPECT_TRUE(fs::exists(folder / (id.uuidString() + ".json")));
}

// The ledger counts a capture admitted while a pass over the refused work runs as soon as the
// operation under way ends, not after the whole pass: a kill in the middle of a long pass on a
// failing disk must find it counted.
TEST_F(CaptureSpoolTest, APassOverRefusedWorkCountsTheCapturesAdmittedWhileItRuns) {
    ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));  // opens the folder's ledger
    const fs::path ledger = folder / CaptureSpool::reserveFolderName / CaptureSpool::ledgerFileName;
    auto counted = [&] {
        const auto text = nlohmann::json::parse(test::readFile(ledger), nullptr, false);
        return text.is_object() && text.contains("unspooled") ? text["unspooled"].get<std::int64_t>() : -1;
    };
    // The second and the third capture's retries stop inside their calls, once armed, and only
    // the first time: a pass that tries them again fails the checks below, not the process.
    auto secondArmed = std::make_shared<std::atomic<bool>>(false);
    auto thirdArmed = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> inSecond, inThird, releaseSecond, releaseThird;
    const std::shared_future<void> secondGoes = releaseSecond.get_future().share();
    const std::shared_future<void> thirdGoes = releaseThird.get_future().share();
    bool released = false;
    auto releaseAll = [&] {
        if (std::exchange(released, true)) return;
        releaseSecond.set_value();
        releaseThird.set_value();
    };
    NotedPayloads payloads;
    const std::vector<Uuid> captures = {Uuid::random(), Uuid::random(), Uuid::random(), Uuid::random()};
    CaptureSpool::begin(captures[0], payloads.provider("first"), std::vector<float>{1}, {}, folder);
    CaptureSpool::begin(captures[1], payloads.provider("second", [&, secondArmed] {
                            if (!secondArmed->exchange(false)) return;
                            inSecond.set_value();
                            secondGoes.wait();
                        }),
                        std::vector<float>{1}, {}, folder);
    CaptureSpool::begin(captures[2], payloads.provider("third", [&, thirdArmed] {
                            if (!thirdArmed->exchange(false)) return;
                            inThird.set_value();
                            thirdGoes.wait();
                        }),
                        std::vector<float>{1}, {}, folder);
    settleQueue(folder);
    EXPECT_EQ(counted(), 3);

    *secondArmed = true;
    *thirdArmed = true;
    auto pass = std::async(std::launch::async, [] { return CaptureSpool::checkpoint(); });
    if (inSecond.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        releaseAll();
        FAIL() << "the pass never reached the second capture";
    }
    CaptureSpool::begin(captures[3], payloads.provider("admitted"), std::vector<float>{1}, {}, folder);
    releaseSecond.set_value();
    if (inThird.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        released = true;
        releaseThird.set_value();
        FAIL() << "the pass never reached the third capture";
    }
    EXPECT_EQ(counted(), 4) << "the capture admitted during the pass is not counted";
    released = true;
    releaseThird.set_value();
    EXPECT_EQ(pass.get(), 4);
    *payloads.refusing = false;
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(counted(), 0);
}

TEST_F(CaptureSpoolTest, ARecordThatCannotBeWrittenLeavesNoCopiesOfItsSamplesBehind) {
    const Uuid id = Uuid::random();
    CaptureSpool::begin(id, payloadOf("started"), std::vector<float>{1}, {}, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);
    {
        // A disk with no room for the record's name, in the reserve's slots too.
        SystemCallOverride recordsFail([](SystemCalls& calls) {
            calls.rename = [real = calls.rename](const char* from, const char* to) {
                if (std::string_view(to).ends_with(".json")) {
                    errno = ENOSPC;
                    return -1;
                }
                return real(from, to);
            };
            calls.renameat2 = [real = calls.renameat2](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
                if (std::string_view(to).ends_with(".json")) {
                    errno = ENOSPC;
                    return -1;
                }
                return real(fromDir, from, toDir, to, flags);
            };
        });
        CaptureSpool::admitted(id);
        EXPECT_FALSE(CaptureSpool::finalize(id, "complete", std::vector<float>{1, 2}, {}, folder));
        for (int retry = 0; retry < 3; ++retry) EXPECT_EQ(CaptureSpool::checkpoint(), 1);
        std::vector<std::string> expected = {id.uuidString() + ".json", onDisk(id).pcm};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(fileNames(folder), expected);
    }
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2}));
}

TEST_F(CaptureSpoolTest, FinishRemovesSupersededRecordsThenItsOwnWithSamplesAndSiblings) {
    const CaptureSpool::Record first = test::earlierRecord("a", clock.now());
    const CaptureSpool::Record second = test::earlierRecord("b", clock.now());
    writeSpoolRecord(folder, first, {1});
    writeSpoolRecord(folder, second, {2});
    const Uuid merged = Uuid::random();
    CaptureSpool::admitted(merged);
    ASSERT_TRUE(CaptureSpool::finalize(merged, "m", std::vector<float>{1, 2}, {first.id, second.id}, folder));
    test::writeFile(folder / (merged.uuidString() + "-sibling-" + Uuid::random().uuidString() + ".pcm"), "s");
    test::writeFile(folder / (first.id.uuidString() + "-sibling-x.pcm"), "s");
    const Uuid unrelated = Uuid::random();
    test::writeFile(folder / (unrelated.uuidString() + "-sibling-y.pcm"), "s");
    test::writeFile(folder / ".journal-temporary", "t");

    ASSERT_TRUE(CaptureSpool::finish(merged, {first.id, second.id}, folder));
    EXPECT_EQ(fileNames(folder), (std::vector<std::string>{".journal-temporary", unrelated.uuidString() + "-sibling-y.pcm"}));
    EXPECT_EQ(CaptureSpool::status().pending, 0);

    // An identifier without a record finishes and still takes its sibling files along.
    ASSERT_TRUE(CaptureSpool::finish(unrelated, {}, folder));
    EXPECT_EQ(fileNames(folder), std::vector<std::string>{".journal-temporary"});
}

TEST_F(CaptureSpoolTest, FinishStopsAtTheFirstSupersededRecordThatCannotBeRemoved) {
    std::vector<CaptureSpool::Record> records;
    for (const char* payload : {"a", "b", "own"}) {
        records.push_back(test::earlierRecord(payload, clock.now()));
        writeSpoolRecord(folder, records.back(), {1});
    }
    const std::string stuck = (folder / (records[0].id.uuidString() + ".json")).string();
    SystemCallOverride failing([stuck](SystemCalls& calls) {
        calls.unlink = [stuck, real = calls.unlink](const char* path) {
            if (path == stuck) {
                errno = EIO;
                return -1;
            }
            return real(path);
        };
    });
    EXPECT_EQ(CaptureSpool::finish(records[2].id, {records[0].id, records[1].id}, folder).error(),
              ClipFileError::posix(EIO));
    for (const auto& record : records) {
        EXPECT_TRUE(fs::exists(folder / (record.id.uuidString() + ".json"))) << record.payload;
        EXPECT_TRUE(fs::exists(folder / record.pcm)) << record.payload;
    }
}

TEST_F(CaptureSpoolTest, TheRecoveryListingReturnsSupersedingRecordsAndDeletesOrphanedSamples) {
    const Clock::Date then = clock.now() - std::chrono::minutes(5);
    const CaptureSpool::Record first = test::earlierRecord("a", then);
    const CaptureSpool::Record second = test::earlierRecord("b", then);
    CaptureSpool::Record merged = test::earlierRecord("m", then - std::chrono::minutes(1));
    merged.supersedes = {first.id, second.id};
    const CaptureSpool::Record lone = test::earlierRecord("lone", then);
    for (const CaptureSpool::Record* record : std::initializer_list<const CaptureSpool::Record*>{&first, &second, &merged, &lone}) writeSpoolRecord(folder, *record, {1});
    const std::string keptSibling = merged.id.uuidString() + "-sibling-" + Uuid::random().uuidString() + ".pcm";
    const std::string goneSibling = first.id.uuidString() + "-sibling-" + Uuid::random().uuidString() + ".pcm";
    const std::string orphan = Uuid::random().uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
    for (const auto& name : {keptSibling, goneSibling, orphan, std::string(".journal-123"), std::string("notes.txt")}) {
        test::writeFile(folder / name, "x");
    }
    // This run's own record is left out unless asked for.
    const Uuid mine = Uuid::random();
    CaptureSpool::begin(mine, payloadOf("mine"), {}, {}, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);

    auto listed = CaptureSpool::recoveryRecords(folder, false);
    ASSERT_TRUE(listed);
    std::vector<std::string> payloads;
    for (const auto& record : *listed) payloads.push_back(record.payload);
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::string>{"lone", "m"}));

    // The stray temporary file holds no record: it is gone too.
    std::vector<std::string> expectedFiles = {"notes.txt", keptSibling, merged.pcm, lone.pcm, onDisk(mine).pcm};
    for (const CaptureSpool::Record* record : std::initializer_list<const CaptureSpool::Record*>{&first, &second, &merged, &lone}) expectedFiles.push_back(record->id.uuidString() + ".json");
    expectedFiles.push_back(mine.uuidString() + ".json");
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(fileNames(folder), expectedFiles);

    // Every record read counts as on disk, superseded ones too; the oldest sets the age.
    const CaptureSpool::Status status = CaptureSpool::status();
    EXPECT_EQ(status.pending, 5);
    EXPECT_DOUBLE_EQ(status.oldestAgeSeconds, 360);

    auto all = CaptureSpool::recoveryRecords(folder, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
}

// What a process killed in the middle of a write leaves: the durable writer's temporary files.
// One holding a whole record whose samples are there is that record, newer than the one on disk;
// every other one is removed; one that this process still has open is being written and stays.
TEST_F(CaptureSpoolTest, TheRecoveryListingFinishesWholeRecordTemporariesAndRemovesTheOthers) {
    const Clock::Date then = clock.now() - std::chrono::minutes(5);
    const CaptureSpool::Record fresh = test::earlierRecord("fresh", then);  // only its temporary exists
    writeSpoolRecord(folder, fresh, {1, 2});
    fs::rename(folder / (fresh.id.uuidString() + ".json"), folder / ".journal-fresh");
    CaptureSpool::Record older = test::earlierRecord("older", then);  // its record and a newer temporary
    writeSpoolRecord(folder, older, {1});
    CaptureSpool::Record newer = older;
    newer.payload = "newer";
    newer.pcm = older.id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
    writeSpoolRecord(folder, newer, {1, 2, 3});
    fs::rename(folder / (older.id.uuidString() + ".json"), folder / ".journal-newer");
    writeSpoolRecord(folder, older, {1});
    CaptureSpool::Record unsampled = test::earlierRecord("unsampled", then);  // names samples never written
    test::writeFile(folder / ".journal-unsampled", *unsampled.encode());
    test::writeFile(folder / ".journal-half", fresh.encode()->substr(0, 40));
    test::writeFile(folder / ".journal-samples", sampleFileBytes({1, 2, 3}));
    test::writeFile(folder / ".journal-open", "being written");
    const int open = ::open((folder / ".journal-open").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);

    Log::Capture log;
    auto listed = CaptureSpool::recoveryRecords(folder, false);
    ::close(open);
    ASSERT_TRUE(listed);
    std::vector<std::string> payloads;
    for (const auto& record : *listed) payloads.push_back(record.payload);
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(payloads, (std::vector<std::string>{"fresh", "newer"}));
    EXPECT_EQ(samplesOf(older.id), (std::vector<float>{1, 2, 3}));

    std::vector<std::string> expectedFiles = {".journal-open", fresh.id.uuidString() + ".json", fresh.pcm,
                                              older.id.uuidString() + ".json", newer.pcm};
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(fileNames(folder), expectedFiles);
    std::size_t recovered = 0;
    std::size_t removed = 0;
    for (const std::string& line : log.lines()) {
        recovered += line.find("capture-spool-temporary-recovered") != std::string::npos;
        removed += line.find("capture-spool-temporary-removed") != std::string::npos;
    }
    EXPECT_EQ(recovered, 2u);
    EXPECT_EQ(removed, 3u);
}

TEST_F(CaptureSpoolTest, ARecordThatSupersedesItselfIsStillReplayed) {
    CaptureSpool::Record record = test::earlierRecord("self", clock.now());
    const CaptureSpool::Record other = test::earlierRecord("other", clock.now());
    record.supersedes = {record.id, other.id};
    writeSpoolRecord(folder, record, {1, 2});
    writeSpoolRecord(folder, other, {3});

    auto listed = CaptureSpool::recoveryRecords(folder, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().payload, "self");
    EXPECT_EQ(CaptureSpool::samples(listed->front(), folder), (std::vector<float>{1, 2}));
    EXPECT_FALSE(fs::exists(folder / other.pcm));
}

// "rejected" and "dropped" count for the life of the process: its empty status is a new process's.
TEST_F(CaptureSpoolTest, StatusHoldsTheFiveCountersAndTheRejectedCount) {
    test::inAFreshProcess([&] {
        nlohmann::json empty = CaptureSpool::status().toJSON();
        EXPECT_EQ(empty, (nlohmann::json{{"unjournaled", 0}, {"pending", 0}, {"unavailableRoots", 0},
                                         {"byKind", {{"capture", 0}}}, {"oldestAgeSeconds", 0}, {"rejected", 0}, {"dropped", 0},
                                         {"reserveBytes", 0}, {"reserveShort", 0},
                                         {"reserveUnavailable", 0}, {"reserveUnavailableReason", ""}, {"lost", 0}, {"lostReason", ""},
                                         {"candidatesWaiting", 0}, {"overflowRefused", 0},
                                         {"overflowRefusedReason", ""}}));

        // A record created "in the future" (a clock set back) has no negative age.
        writeSpoolRecord(folder, test::earlierRecord("future", clock.now() + std::chrono::hours(1)), {});
        ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));
        EXPECT_EQ(CaptureSpool::status().oldestAgeSeconds, 0);
        EXPECT_EQ(CaptureSpool::status().toJSON()["byKind"]["capture"], 1);

        clock.advance(7200.5);
        EXPECT_DOUBLE_EQ(CaptureSpool::status().oldestAgeSeconds, 3600.5);
    });
}

TEST_F(CaptureSpoolTest, AFolderThatCannotBePreparedIsCountedUntilItCanBe) {
    struct Case {
        const char* name;
        bool link;  // else: owned by someone else
    };
    for (const Case& c : std::vector<Case>{{"symbolic link", true}, {"other owner", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path root = temp / c.name;
        const fs::path spoolFolder = CaptureSpool::folder(root);
        fs::create_directories(root / "real");
        std::optional<SystemCallOverride> otherOwner;
        if (c.link) {
            fs::create_directory_symlink(root / "real", spoolFolder);
        } else {
            otherOwner.emplace([](SystemCalls& calls) { calls.getuid = [] { return static_cast<uid_t>(4242); }; });
        }
        const Uuid id = Uuid::random();
        CaptureSpool::begin(id, payloadOf("p"), std::vector<float>{1}, {}, spoolFolder);
        EXPECT_EQ(CaptureSpool::checkpoint(), 1);
        CaptureSpool::Status status = CaptureSpool::status();
        EXPECT_EQ(status.unavailableRoots, 1);
        EXPECT_EQ(status.unjournaled, 1);
        EXPECT_FALSE(CaptureSpool::recoveryRecords(spoolFolder, true));
        EXPECT_TRUE(fs::is_empty(root / "real"));

        if (c.link) fs::remove(spoolFolder);
        otherOwner.reset();
        EXPECT_EQ(CaptureSpool::checkpoint(), 0);
        status = CaptureSpool::status();
        EXPECT_EQ(status.unavailableRoots, 0);
        EXPECT_TRUE(fs::exists(spoolFolder / (id.uuidString() + ".json")));
        EXPECT_TRUE(CaptureSpool::finish(id, {}, spoolFolder));
    }
}

TEST_F(CaptureSpoolTest, AnUnusableRecordIsSetAsideWithItsSamplesAndBlocksNothing) {
    Log::Capture log;
    const CaptureSpool::Record good = test::earlierRecord("good", clock.now());
    writeSpoolRecord(folder, good, {1});

    struct Case {
        const char* reason;
        std::function<std::string(const fs::path&)> make;  // writes the bad record; returns its file name
    };
    auto recordWith = [&](const std::function<void(CaptureSpool::Record&)>& change,
                          const std::function<void(const CaptureSpool::Record&)>& after = {}) {
        CaptureSpool::Record record = test::earlierRecord("bad", clock.now());
        change(record);
        writeSpoolRecord(folder, record, {1});
        if (after) after(record);
        return record.id.uuidString();
    };
    const std::vector<Case> cases = {
        {"undecodable",
         [&](const fs::path&) {
             const Uuid id = Uuid::random();
             test::writeFile(folder / (id.uuidString() + ".json"), "{\"id\":");
             test::writeFile(folder / (id.uuidString() + "-" + Uuid::random().uuidString() + ".pcm"), "x");
             return id.uuidString();
         }},
        {"sample-name", [&](const fs::path&) { return recordWith([](auto& record) { record.pcm = "../escape.pcm"; }); }},
        {"sample-size",
         [&](const fs::path&) {
             return recordWith([](auto&) {}, [&](const CaptureSpool::Record& record) {
                 fs::resize_file(folder / record.pcm, CaptureSpool::maximumSampleFileBytes + 4);
             });
         }},
        {"identifier",
         [&](const fs::path&) {
             const Uuid named = Uuid::random();
             CaptureSpool::Record record = test::earlierRecord("other", clock.now());
             record.pcm = named.uuidString() + "-" + Uuid::random().uuidString() + ".pcm";
             test::writeFile(folder / (named.uuidString() + ".json"), *record.encode());
             test::writeFile(folder / record.pcm, "x");
             return named.uuidString();
         }},
        {"undecodable",  // a payload over 8 MiB is refused by its length before decoding
         [&](const fs::path&) {
             return recordWith([](auto& record) {
                 record.payload = std::string(static_cast<std::size_t>(CaptureSpool::maximumPayloadBytes) + 1, 'x');
             });
         }},
    };
    // The count is the process's: earlier tests may have set records aside too.
    std::int64_t rejectedSoFar = CaptureSpool::status().rejected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string stem = c.make(folder);
        test::writeFile(folder / (stem + "-sibling-a.pcm"), "s");
        log.clear();

        auto listed = CaptureSpool::recoveryRecords(folder, false);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().payload, "good");
        ++rejectedSoFar;
        EXPECT_EQ(CaptureSpool::status().rejected, rejectedSoFar);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[Burlix] capture-spool-rejected record=" + stem +
                                                        ".json reason=" + c.reason});
        const fs::path rejected = folder / CaptureSpool::rejectedFolderName;
        EXPECT_TRUE(fs::exists(rejected / (stem + ".json")));
        EXPECT_TRUE(fs::exists(rejected / (stem + "-sibling-a.pcm")));
        for (const std::string& name : fileNames(folder)) EXPECT_FALSE(name.starts_with(stem)) << name;

        // Listed again: nothing more to set aside, nothing logged.
        log.clear();
        ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(CaptureSpool::status().toJSON()["rejected"], rejectedSoFar);
}

TEST_F(CaptureSpoolTest, SampleFilesOverTheLimitAreRefusedBeforeReading) {
    CaptureSpool::Record record = test::earlierRecord("p", clock.now());
    writeSpoolRecord(folder, record, {});
    fs::resize_file(folder / record.pcm, CaptureSpool::maximumSampleFileBytes + 1);
    std::atomic<int> reads = 0;
    SystemCallOverride counting([&reads](SystemCalls& calls) {
        calls.read = [&reads, real = calls.read](int fd, void* buffer, size_t count) {
            ++reads;
            return real(fd, buffer, count);
        };
    });
    EXPECT_EQ(CaptureSpool::samples(record, folder).error(), ClipFileError::posix(EFBIG));
    EXPECT_EQ(reads, 0);
    fs::resize_file(folder / record.pcm, CaptureSpool::maximumSampleFileBytes);
    EXPECT_EQ(CaptureSpool::samples(record, folder)->size(), static_cast<std::size_t>(CaptureSpool::maximumSampleFileBytes / 4));
}


// A complete record that a full disk put into a reserve slot is in place once the slot has its
// name, even when the folder's sync then fails: it names the new sample file, so that file stays,
// and the write is tried again until the folder is synced (the record on disk being the one
// wanted, by a sync alone).
TEST_F(CaptureSpoolTest, ACompleteRecordPlacedInASlotWhoseFolderDoesNotSyncKeepsItsSamplesAndIsWrittenAgain) {
    ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));  // makes the reserve
    const Uuid id = Uuid::random();
    CaptureSpool::begin(id, payloadOf("started"), std::vector<float>{1}, {}, folder);
    ASSERT_EQ(CaptureSpool::checkpoint(), 0);
    {
        bool recordRenamed = false;
        int directorySyncs = 0;
        SystemCallOverride full([&](SystemCalls& calls) {
            roomOnlyInSlots(calls);
            calls.renameat2 = [&, real = calls.renameat2](int from, const char* a, int to, const char* b, unsigned flags) {
                const int answer = real(from, a, to, b, flags);
                if (answer == 0 && fs::path(b).extension() == ".json") recordRenamed = true;
                return answer;
            };
            calls.fsyncDirectory = [&, real = calls.fsyncDirectory](int fd) {
                if (std::exchange(recordRenamed, false)) {
                    errno = EIO;
                    return -1;
                }
                ++directorySyncs;
                return real(fd);
            };
        });
        CaptureSpool::admitted(id);
        EXPECT_EQ(CaptureSpool::finalize(id, "complete", std::vector<float>{1, 2, 3}, {}, folder).error(),
                  ClipFileError::posix(EIO));
        EXPECT_EQ(onDisk(id).payload, "complete");
        EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2, 3})) << "the placed record's sample file was removed";
        const int syncsBefore = directorySyncs;
        EXPECT_EQ(CaptureSpool::checkpoint(), 0);
        EXPECT_GT(directorySyncs, syncsBefore) << "the retry did not sync the folder";
    }
    EXPECT_EQ(CaptureSpool::checkpoint(), 0);
    EXPECT_EQ(onDisk(id).payload, "complete");
    EXPECT_EQ(samplesOf(id), (std::vector<float>{1, 2, 3}));
}

// The reserve a run finds at launch, as earlier runs and earlier versions left it, with the disk's
// room to spare. `pairs` sample slots of `sampleSlotBytes` and record slots of a record slot's
// space; an orphan is a sample file whose record never came (a kill between the two), written
// into a slot.
struct LaunchRow {
    std::string name;
    int sampleSlots;
    std::int64_t sampleSlotBytes;
    int recordSlots;
    bool orphan;
    bool diskFull = false;  // no new slot can be made
};
void PrintTo(const LaunchRow& row, std::ostream* out) { *out << row.name; }

class CaptureSpoolReserveAtLaunch : public CaptureSpoolTest, public ::testing::WithParamInterface<LaunchRow> {
protected:
    // Files of `allocated` bytes of space in the reserve folder, or at `at`.
    void makeSlot(std::int64_t allocated, std::int64_t length = 0, std::optional<fs::path> at = std::nullopt) {
        const fs::path path = at ? *at : folder / CaptureSpool::reserveFolderName / ("slot-" + Uuid::random().uuidString());
        test::writeFile(path, std::string(std::size_t(length), 's'));
        ::chmod(path.c_str(), 0600);
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, allocated), 0);
    }
    // The reserve's slots by their allocated space.
    std::map<std::int64_t, int> slotsBySpace() const {
        std::map<std::int64_t, int> slots;
        for (const auto& entry : fs::directory_iterator(folder / CaptureSpool::reserveFolderName)) {
            if (!entry.path().filename().string().starts_with("slot-")) continue;
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) == 0) ++slots[std::int64_t(status.st_blocks) * 512];
        }
        return slots;
    }
};

TEST_P(CaptureSpoolReserveAtLaunch, EndsWholeWithARecordSlotForEverySampleSlotAndKeepsTheRoomOfOrphans) {
    const LaunchRow& row = GetParam();
    ASSERT_TRUE(CaptureSpool::prepare(folder));
    fs::create_directories(folder / CaptureSpool::reserveFolderName);
    for (int index = 0; index < row.sampleSlots; ++index) makeSlot(row.sampleSlotBytes);
    for (int index = 0; index < row.recordSlots; ++index) makeSlot(CaptureSpoolReserve::recordSlotBytes);
    const fs::path orphan = folder / (Uuid::random().uuidString() + "-" + Uuid::random().uuidString() + ".pcm");
    if (row.orphan) makeSlot(CaptureSpoolReserve::slotBytes, 141'116, orphan);

    std::optional<SystemCallOverride> full;
    if (row.diskFull) {
        full.emplace([](SystemCalls& calls) {
            calls.fallocate = [](int, int, off_t, off_t) {
                errno = ENOSPC;
                return -1;
            };
        });
    }
    Log::Capture log;
    ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));
    if (row.diskFull) {
        EXPECT_FALSE(fs::exists(orphan));
        EXPECT_EQ(slotsBySpace().at(CaptureSpoolReserve::slotBytes), row.sampleSlots + 1)
            << "the orphan's slot went back into the reserve";
        return;
    }
    const auto said = log.lines();
    EXPECT_FALSE(std::ranges::any_of(said, [](const std::string& line) { return line.find("reserve-short") != std::string::npos; }))
        << ::testing::PrintToString(said);
    EXPECT_EQ(CaptureSpool::status().reserveShort, 0);
    EXPECT_GE(CaptureSpool::status().reserveBytes, CaptureSpool::reserveBytes);
    const auto slots = slotsBySpace();
    int sampleSlots = 0;
    for (const auto& [space, count] : slots) {
        if (space >= CaptureSpoolReserve::slotBytes) sampleSlots += count;
    }
    EXPECT_GE(slots.contains(CaptureSpoolReserve::recordSlotBytes) ? slots.at(CaptureSpoolReserve::recordSlotBytes) : 0,
              sampleSlots - (row.orphan ? 1 : 0))
        << "record slots for the sample slots";
}

INSTANTIATE_TEST_SUITE_P(
    Reserves, CaptureSpoolReserveAtLaunch,
    ::testing::Values(
        // 48 pairs: short of a whole reserve by 128 KiB, less than a step of growth.
        LaunchRow{"short_by_less_than_a_step", 48, CaptureSpoolReserve::slotBytes, 48, false},
        // An earlier version's reserve: 32 sample slots of 256 KiB and no record slots.
        LaunchRow{"made_of_sample_slots_alone", 32, 256 * 1024, 0, false},
        // A reserve partly spent on a full disk, and a sample file a kill left there without its
        // record: its slot is the reserve's, not the disk's.
        LaunchRow{"spent_with_an_orphaned_sample_file", 20, CaptureSpoolReserve::slotBytes, 20, true, true}),
    [](const ::testing::TestParamInfo<LaunchRow>& row) { return row.param.name; });

}  // namespace
}  // namespace capture_spool_tests
}  // namespace burlix
