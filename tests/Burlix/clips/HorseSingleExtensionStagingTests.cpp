// The staging of lone-call extension requests: what a submission admits, the files and the intent
// it leaves, the counts the quit check and the control socket read, the sample file's forms, the
// relaunch that journals a staged request again, and the payloads and files no retry can mend.
#include "Burlix/clips/HorseSingleExtensionStaging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace horse_single_extension_staging_tests {
namespace {

namespace fs = std::filesystem;
using Staging = HorseSingleExtensionStaging;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

class HorseSingleExtensionStagingTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override {
        staging.reset();
        journal.reset();
    }

    // A fresh journal and staging over the same folders, as after a relaunch. The apply
    // function counts its calls and answers `answer`.
    void open() {
        staging.reset();
        journal.reset();
        journal = std::make_unique<PersistenceJournal>(temp / "Journal", PersistenceJournal::sharedMaximumBytes, false,
                                                     journalClock);
        staging = std::make_unique<Staging>(directory, *journal, temp / "Clips", clock,
                                            [this](const Staging::Request& request, Staging&) {
                                                applied.push_back(request);
                                                return answer;
                                            });
    }
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& item : fs::directory_iterator(directory, error)) names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The settled journal's pending intents of the kind, and its set-aside file's text.
    std::vector<std::pair<Uuid, std::string>> intents() {
        journal->drain();
        return journal->pendingPayloads(Staging::journalKind);
    }
    std::string setAside() const {
        std::error_code error;
        return fs::exists(journal->rejectedURL(), error) ? readFile(journal->rejectedURL()) : std::string();
    }

    TempDir temp{"extension-staging"};
    fs::path directory = temp.path() / "ExtensionStaging";
    FakeClock clock{1000, 1000, *dateFromReferenceSeconds(800'000'000)};
    FakeClock journalClock;
    std::unique_ptr<PersistenceJournal> journal;
    std::unique_ptr<Staging> staging;
    std::vector<Staging::Request> applied;
    bool answer = false;
    Clock::Date detectedAt = *dateFromReferenceSeconds(799'999'990);
};

TEST_F(HorseSingleExtensionStagingTest, ASubmissionIsAdmittedOnlyWithinItsRanges) {
    struct Case {
        const char* name;
        std::string sound;
        double postTrigger;
        std::vector<float> samples;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"8 s", "horse_call", 8, {0.5f}, true},
        {"negative zero", "horse_call", -0.0, {}, true},
        {"8.0001 s", "horse_call", 8.0001, {0.5f}, false},
        {"below 0", "horse_call", -0.5, {}, false},
        {"NaN", "horse_call", nan, {}, false},
        {"infinity", "horse_call", infinity, {}, false},
        {"a sound the library does not admit", "horse call/../x", 1, {0.5f}, false},
        {"a NaN sample", "horse_call", 1, {0.5f, std::numeric_limits<float>::quiet_NaN()}, false},
        {"an infinite sample", "horse_call", 1, {std::numeric_limits<float>::infinity()}, false},
    };
    std::int64_t admitted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = Uuid::random();
        const auto result = staging->submit(c.sound, detectedAt, c.samples, c.postTrigger, id, std::nullopt);
        EXPECT_EQ(result, c.admitted ? std::optional(id) : std::nullopt);
        EXPECT_EQ(staging->checkpointSynchronously(), 0);
        if (c.admitted) ++admitted;
        EXPECT_EQ(staging->status()["pending"], admitted);
        EXPECT_EQ(fs::exists(staging->entryURL(id)), c.admitted);
        EXPECT_EQ(fs::exists(staging->samplesURL(id)), c.admitted);
    }
    EXPECT_EQ(intents().size(), 2u);
}

TEST_F(HorseSingleExtensionStagingTest, AFollowupsOnlyRequestIsStagedAndJournaledAndItsReplayComesWhenItIsDue) {
    const Uuid id = Uuid::random();
    const Clock::Date notBefore = clock.now() + std::chrono::milliseconds(8500);
    ASSERT_TRUE(staging->submit("horse_call", detectedAt, {}, 0, id, notBefore));
    EXPECT_EQ(staging->checkpointSynchronously(), 0);

    EXPECT_EQ(readFile(staging->samplesURL(id)), "") << "an empty sample file";
    const auto entry = staging->entryIfPresent(id);
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(entry->has_value());
    EXPECT_EQ((*entry)->request, (Staging::Request{id, "horse_call", detectedAt, 0, notBefore}));

    const auto pending = intents();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].first, id);
    const json::Value payload = json::Value::parse(pending[0].second);
    EXPECT_EQ(payload["spool"], id.uuidString());
    EXPECT_EQ(payload["detectedAt"], 799'999'990.0);
    EXPECT_EQ(payload["notBefore"], 800'000'008.5);

    const json::Value status = staging->status();
    EXPECT_EQ(status["unjournaled"], 0);
    EXPECT_EQ(status["pending"], 1);
    EXPECT_EQ(status["unavailableRoots"], 0);
    EXPECT_DOUBLE_EQ(status["oldestAgeSeconds"].get<double>(), 10.0);

    // Registered now, the handler hears the request; finishing clears files and the pending mark.
    journal->registerHandler(Staging::journalKind,
                             [this](const Uuid& intent, std::string_view data) { return staging->handle(intent, data); });
    journal->replay();
    journal->drain();
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back().spool, id);
    ASSERT_TRUE(staging->finish(id).has_value());
    EXPECT_TRUE(folderNames().empty());
    EXPECT_EQ(staging->status()["pending"], 0);
    EXPECT_TRUE(staging->finish(Uuid::random()).has_value()) << "an identifier without files";
}

TEST_F(HorseSingleExtensionStagingTest, SampleFilesServeOnlyWholeFloats) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> count;
    };
    const std::vector<Case> cases = {
        {"8 bytes", std::string(8, '\0'), 2},
        {"6 bytes", std::string(6, '\0'), std::nullopt},
        {"empty", "", std::nullopt},
        {"longer than 8.35 s", std::string(Staging::maximumSampleBytes + 4, '\0'), std::nullopt},
    };
    fs::create_directories(directory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = Uuid::random();
        writeFile(staging->samplesURL(id), c.bytes);
        const auto samples = staging->samples(id);
        if (c.count) {
            ASSERT_TRUE(samples.has_value());
            EXPECT_EQ(samples->size(), *c.count);
        } else {
            ASSERT_FALSE(samples.has_value());
            EXPECT_EQ(samples.error(), Staging::Error::of(PersistenceJournal::Failure::corrupt));
        }
    }
}

TEST_F(HorseSingleExtensionStagingTest, AnUnusableFolderCountsAsOneUnjournaledItem) {
    EXPECT_EQ(staging->status(), (json::Value{{"unjournaled", 0},
                                              {"pending", 0},
                                              {"unavailableRoots", 0},
                                              {"oldestAgeSeconds", 0.0},
                                              {"rejected", 0}}));
    EXPECT_EQ(staging->checkpointSynchronously(), 0);

    writeFile(directory, "not a folder");
    EXPECT_EQ(staging->checkpointSynchronously(), 0) << "nothing tried the folder yet";
    EXPECT_FALSE(staging->entryIfPresent(Uuid::random()).has_value());
    EXPECT_EQ(staging->checkpointSynchronously(), 1);
    EXPECT_EQ(staging->status()["unjournaled"], 1);
    EXPECT_EQ(staging->status()["unavailableRoots"], 1);

    // A request submitted meanwhile waits, and is journaled once the folder is usable again.
    const Uuid id = Uuid::random();
    ASSERT_TRUE(staging->submit("horse_call", detectedAt, {0.25f}, 1, id, std::nullopt));
    EXPECT_EQ(staging->checkpointSynchronously(), 1);
    fs::remove(directory);
    EXPECT_EQ(staging->checkpointSynchronously(), 0);
    EXPECT_EQ(staging->status()["unavailableRoots"], 0);
    EXPECT_EQ(intents().size(), 1u);
}

TEST_F(HorseSingleExtensionStagingTest, ARelaunchJournalsAStagedRequestOnceAndSetsAsideWhatItCannotTrust) {
    const Uuid staged = Uuid::random();
    ASSERT_TRUE(staging->submit("horse_call", detectedAt, {0.25f, 0.5f}, 1.5, staged, std::nullopt));
    ASSERT_EQ(staging->checkpointSynchronously(), 0);
    ASSERT_EQ(intents().size(), 1u);

    // Left by a crash: an entry file whose intent was never written, and files no launch can use.
    const Uuid unjournaled = Uuid::random();
    writeFile(staging->samplesURL(unjournaled), "");
    writeFile(staging->entryURL(unjournaled),
              *json::compact(Staging::Entry{{unjournaled, "horse_call", detectedAt, 0, std::nullopt}, {}, {}, {}, {}}.toJSON()));
    const Uuid outOfRange = Uuid::random();
    writeFile(staging->entryURL(outOfRange),
              *json::compact(Staging::Entry{{outOfRange, "horse_call", detectedAt, 9, std::nullopt}, {}, {}, {}, {}}.toJSON()));
    writeFile(directory / "garbled.json", "{\"request\":");
    const Uuid misnamed = Uuid::random();
    writeFile(directory / "misnamed.json",
              *json::compact(Staging::Entry{{misnamed, "horse_call", detectedAt, 0, std::nullopt}, {}, {}, {}, {}}.toJSON()));

    open();
    Log::Capture log;
    staging->registerJournalHandlers();
    EXPECT_EQ(staging->checkpointSynchronously(), 0);
    const auto pending = intents();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(staging->status()["pending"], 2);
    EXPECT_EQ(staging->status()["rejected"], 3);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("[Burlix] extension staging set aside"); }),
              3);
    std::vector<std::string> kept{staged.uuidString() + ".json", staged.uuidString() + ".pcm",
                                  unjournaled.uuidString() + ".json", unjournaled.uuidString() + ".pcm", "rejected"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(folderNames(), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(directory / "rejected"), fs::directory_iterator()), 3);
}

TEST_F(HorseSingleExtensionStagingTest, PayloadsNoRetryCanMendAreSetAside) {
    journal->registerHandler(Staging::journalKind,
                             [this](const Uuid& intent, std::string_view data) { return staging->handle(intent, data); });
    journal->markHandlersRegistered();
    const Uuid other = Uuid::random();
    struct Case {
        const char* name;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{"},
        {"no request", R"({"spool":"x"})"},
        {"another spool", *json::compact(Staging::Request{other, "horse_call", detectedAt, 0, std::nullopt}.toJSON())},
        {"a post-trigger above 8", ""},
        {"a sound not admitted", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = Uuid::random();
        std::string payload = c.payload;
        if (payload.empty()) {
            Staging::Request request{id, "horse_call", detectedAt, 8.5, std::nullopt};
            if (std::string_view(c.name) == "a sound not admitted") request = {id, "../x", detectedAt, 1, std::nullopt};
            payload = *json::compact(request.toJSON());
        }
        ASSERT_TRUE(journal->appendSynchronously(Staging::journalKind, payload, id).has_value());
        journal->replay();
        journal->drain();
        EXPECT_NE(setAside().find(id.uuidString()), std::string::npos);
    }
    EXPECT_TRUE(intents().empty());
    EXPECT_TRUE(applied.empty());
}

}  // namespace
}  // namespace horse_single_extension_staging_tests
}  // namespace burlix::test
