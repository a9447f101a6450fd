// The lone-call extension: the setting's values, when a lone call's audio is asked for and what is
// staged from it, the calls issued at shutdown, and `apply` over a real clip in "Horse Singles":
// the extension with its sidecar keys, attribute and retained old audio, the requests that only
// run their follow-ups, the preconditions that make it wait, and a replay of a finished request.
#include "Burlix/clips/HorseSingleExtended.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "Platform/XAttr.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace horse_single_extended_tests {
namespace {

namespace fs = std::filesystem;
using Staging = HorseSingleExtensionStaging;

constexpr std::int64_t rate = 44'100;

std::vector<float> tone(std::size_t count, float level) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 50 < 25 ? level : -level);
    return samples;
}

class HorseSingleExtendedTest : public ::testing::Test {
public:  // the table cases below arrange their clips through it
    void SetUp() override {
        fs::create_directories(horseSingles);
        requireUserXattrs(horseSingles);
        ClipMetadataRecovery::folderOverride = temp.path() / "Recovery";
        (void)UserDefaults::standard().set("horseSpeechVeto", UserDefaults::Value(false));
        MainActor::install(executor);
        journal = std::make_unique<PersistenceJournal>(temp / "Journal", PersistenceJournal::sharedMaximumBytes, false);
        staging = std::make_unique<Staging>(temp / "Staging", *journal, clips, clock());
        HorseSingleExtended::staging = [this]() -> Staging& { return *staging; };
        FalsePositiveLog::indexLookup = [this](std::string_view, Clock::Date, const fs::path&,
                                               const std::optional<std::string>&) -> std::optional<fs::path> {
            return located;
        };
    }
    void TearDown() override {
        staging.reset();
        journal.reset();
        MainActor::install(nullptr);
        HorseSingleExtended::staging = nullptr;
        HorseSingleExtended::transcribe = nullptr;
        FalsePositiveLog::indexLookup = nullptr;
        ClipMetadataRecovery::folderOverride.reset();
        (void)UserDefaults::standard().remove("horseSpeechVeto");
        (void)UserDefaults::standard().remove(HorseSingleExtended::settingKey);
    }

    FakeClock& clock() { return executor->fakeClock(); }

    // A saved lone call of `postTrigger` seconds after its trigger in `folder`.
    fs::path saveClip(const fs::path& folder, double postTrigger, json::Value extra = json::Value::object()) {
        const fs::path clip = folder / "12.00.00pm horse call.flac";
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        const auto count = static_cast<std::size_t>((Staging::preRoll + postTrigger) * rate);
        EXPECT_TRUE(FLACWriter::writeMono(tone(count, 0.1f), rate, clip).has_value());
        json::Value sidecar = {{"sound", "horse_call"},
                               {"detectedAt", text::iso8601(detectedAt)},
                               {"postTriggerSeconds", postTrigger}};
        sidecar.update(extra);
        writeFile(CaptureLayout::metadataURL(clip), sidecar.dump());
        located = clip;
        return clip;
    }
    // A staged, journaled request extending to `postTrigger` with `samples`.
    Staging::Request stage(std::vector<float> samples, double postTrigger,
                           std::optional<Clock::Date> notBefore = std::nullopt) {
        const Uuid id = Uuid::random();
        EXPECT_TRUE(staging->submit("horse_call", detectedAt, std::move(samples), postTrigger, id, notBefore));
        EXPECT_EQ(staging->checkpointSynchronously(), 0);
        return {id, "horse_call", detectedAt, postTrigger, notBefore};
    }
    static json::Value sidecarOf(const fs::path& clip) { return json::Value::parse(readFile(CaptureLayout::metadataURL(clip))); }
    static std::size_t samplesIn(const fs::path& clip) {
        const auto decoded = AudioHash::decode24(clip);
        return decoded ? decoded->size() : 0;
    }
    bool stagingEmpty() const {
        std::error_code error;
        return fs::is_empty(temp.path() / "Staging", error) && staging->status()["pending"] == 0;
    }

    TempDir temp{"horse-extended"};
    InstalledClipLocks locks;
    std::shared_ptr<ManualExecutor> executor =
        std::make_shared<ManualExecutor>(std::make_shared<FakeClock>(64, 64, *dateFromReferenceSeconds(800'000'000)));
    Clock::Date detectedAt = *dateFromReferenceSeconds(799'999'990);
    fs::path clips = temp.path() / "Clips";
    fs::path day = clips / FalsePositiveLog::dayName(detectedAt);
    fs::path horseSingles = day / "Horse Singles";
    std::optional<fs::path> located;
    std::unique_ptr<PersistenceJournal> journal;
    std::unique_ptr<Staging> staging;
};

TEST_F(HorseSingleExtendedTest, TheSettingCountsOnlyNumbersFrom0To2) {
    struct Case {
        const char* name;
        std::optional<UserDefaults::Value> stored;
        double seconds;
    };
    const std::vector<Case> cases = {
        {"2", UserDefaults::Value(2.0), 2},        {"1.5", UserDefaults::Value(1.5), 1.5},
        {"an integer 1", UserDefaults::Value(std::int64_t{1}), 1},
        {"2.5", UserDefaults::Value(2.5), 0},      {"-1", UserDefaults::Value(-1.0), 0},
        {"true", UserDefaults::Value(true), 0},    {"text", UserDefaults::Value(std::string("1")), 0},
        {"missing", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) {
            ASSERT_TRUE(UserDefaults::standard().set(HorseSingleExtended::settingKey, *c.stored).has_value());
        } else {
            (void)UserDefaults::standard().remove(HorseSingleExtended::settingKey);
        }
        EXPECT_EQ(HorseSingleExtended::seconds(UserDefaults::standard()), c.seconds);
    }
}

TEST_F(HorseSingleExtendedTest, ALoneCallAsksForItsAudioAfterItsExtendedEndAndStagesIt) {
    ASSERT_TRUE(UserDefaults::standard().set(HorseSingleExtended::settingKey, UserDefaults::Value(1.0)).has_value());
    struct Asked {
        double from, to, at;
        std::function<void(std::optional<std::vector<float>>)> done;
    };
    std::vector<Asked> asked;
    HorseSingleExtended::record("horse_call", 64, detectedAt, 0.5,
                                [&](double from, double to, std::function<void(std::optional<std::vector<float>>)> done) {
                                    asked.push_back({from, to, clock().uptime(), std::move(done)});
                                });
    executor->advance(1.6);
    EXPECT_TRUE(asked.empty()) << "65.5 + 0.2 s is not reached at 65.6";
    EXPECT_EQ(staging->checkpointSynchronously(), 0);
    executor->advance(0.1 + 1e-9);  // 64 + 1.6 + 0.1 falls just short of 65.7 in binary
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_DOUBLE_EQ(asked[0].from, 63.65);
    EXPECT_DOUBLE_EQ(asked[0].to, 65.5);
    EXPECT_NEAR(asked[0].at, 65.7, 1e-9);
    EXPECT_EQ(staging->checkpointSynchronously(), 1) << "a call whose audio is on its way is unjournaled work";

    asked[0].done(tone(88'200, 0.2f));
    EXPECT_EQ(staging->checkpointSynchronously(), 0);
    const auto pending = journal->pendingPayloads(Staging::journalKind);
    ASSERT_EQ(pending.size(), 1u);
    const auto request = Staging::Request::fromJSON(json::Value::parse(pending[0].second));
    ASSERT_TRUE(request.has_value());
    EXPECT_DOUBLE_EQ(request->postTrigger, 1.5);
    ASSERT_TRUE(request->notBefore.has_value());
    EXPECT_NEAR(referenceDateSeconds(*request->notBefore), referenceDateSeconds(clock().now()) + 8.5, 1e-6);
    EXPECT_EQ(fs::file_size(staging->samplesURL(request->spool)), 88'200u * 4);
}

TEST_F(HorseSingleExtendedTest, WithoutAnExtensionOrWithoutAudioOnlyTheFollowupsAreStaged) {
    struct Case {
        const char* name;
        double seconds;
        double first;
        std::optional<std::vector<float>> audio;
    };
    const std::vector<Case> cases = {
        {"no extension", 0, 64, std::nullopt},
        {"a call time that is no number", 1, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {"no audio", 1, 64, std::nullopt},
        {"empty audio", 1, 64, std::vector<float>{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(UserDefaults::standard().set(HorseSingleExtended::settingKey, UserDefaults::Value(c.seconds)).has_value());
        const auto before = journal->pendingPayloads(Staging::journalKind).size();
        HorseSingleExtended::record("horse_call", c.first, detectedAt, 0.5,
                                    [&](double, double, std::function<void(std::optional<std::vector<float>>)> done) {
                                        done(c.audio);
                                    });
        executor->advance(3);
        EXPECT_EQ(staging->checkpointSynchronously(), 0);
        const auto pending = journal->pendingPayloads(Staging::journalKind);
        ASSERT_EQ(pending.size(), before + 1);
        const auto request = Staging::Request::fromJSON(json::Value::parse(pending.back().second));
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->postTrigger, 0);
        EXPECT_EQ(readFile(staging->samplesURL(request->spool)), "");
    }
}

TEST_F(HorseSingleExtendedTest, ShutdownIssuesOnlyTheCallsWhoseEndHasPassed) {
    ASSERT_TRUE(UserDefaults::standard().set(HorseSingleExtended::settingKey, UserDefaults::Value(1.0)).has_value());
    std::vector<double> asked;
    const auto source = [&](double from, double, std::function<void(std::optional<std::vector<float>>)>) {
        asked.push_back(from);
    };
    HorseSingleExtended::record("horse_call", 50, detectedAt, 0.5, source);  // ended at 51.5
    HorseSingleExtended::record("horse_call", 68, detectedAt, 0.5, source);  // ends 5 s ahead
    HorseSingleExtended::prepareForShutdown();
    EXPECT_EQ(asked, std::vector<double>{49.65});
    EXPECT_EQ(HorseSingleExtended::waitingCount(), 1u);
    executor->runUntilIdle();
    EXPECT_EQ(asked.size(), 1u) << "the ended call's timer finds it issued";
    executor->advance(6);
    EXPECT_EQ(asked, (std::vector<double>{49.65, 67.65}));
}

TEST_F(HorseSingleExtendedTest, ApplyExtendsTheClipRecordsItAndRetainsTheOldAudio) {
    const fs::path clip = saveClip(horseSingles, 0.6);
    ASSERT_TRUE(XAttr::set(clip, "test.kept", "yes").has_value());
    std::vector<fs::path> transcribed;
    HorseSingleExtended::transcribe = [&](const fs::path& at, const fs::path&) { transcribed.push_back(at); };
    const auto request = stage(tone(88'200, 0.2f), 1.5);

    ASSERT_TRUE(HorseSingleExtended::apply(request, *staging));
    EXPECT_EQ(samplesIn(clip), 88'200u);
    const json::Value sidecar = sidecarOf(clip);
    EXPECT_NEAR(sidecar["postTriggerSeconds"].get<double>(), 1.65, 1e-9);
    EXPECT_EQ(sidecar["extended"], (json::Value{{"originalPostTriggerSeconds", 0.6},
                                                {"reason", "lone call: through the call window"},
                                                {"intentID", request.spool.uuidString()}}));
    EXPECT_EQ(sidecar["audioSHA256"], *AudioHash::sha256OfFLAC(clip));
    EXPECT_EQ(sidecar["extensionFollowups"], json::Value::array({request.spool.uuidString()}));
    EXPECT_EQ(XAttr::get(clip, "test.kept").value_or(""), "yes");
    EXPECT_FALSE(XAttr::get(clip, HorseSingleExtended::intentAttributeName()).has_value());
    EXPECT_EQ(transcribed, std::vector<fs::path>{clip});
    EXPECT_TRUE(stagingEmpty());
    for (const auto& item : fs::directory_iterator(horseSingles)) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".extending-")) << item.path();
    }
    std::vector<std::size_t> retained;
    for (const auto& item : fs::directory_iterator(*ClipMetadataRecovery::folderOverride)) {
        if (item.path().extension() == ".flac") retained.push_back(samplesIn(item.path()));
    }
    EXPECT_EQ(retained, std::vector<std::size_t>{static_cast<std::size_t>(0.95 * rate)});

    // A replay of the finished request touches nothing.
    const std::string settled = readFile(CaptureLayout::metadataURL(clip));
    EXPECT_TRUE(HorseSingleExtended::apply(request, *staging));
    EXPECT_EQ(readFile(CaptureLayout::metadataURL(clip)), settled);
    EXPECT_EQ(transcribed.size(), 1u);
}

TEST_F(HorseSingleExtendedTest, RequestsThatCannotExtendTheClipStillFinishTheirFollowups) {
    struct Case {
        const char* name;
        double present;
        json::Value extra;
        std::optional<std::string> sampleBytes;  // replaces the staged sample file
    };
    const std::vector<Case> cases = {
        {"the clip already reaches 1.65 s", 1.65, json::Value::object(), std::nullopt},
        {"another request extended it", 0.6,
         {{"extended", {{"originalPostTriggerSeconds", 0.4}, {"intentID", Uuid::random().uuidString()}}}}, std::nullopt},
        {"a sample file of 6 bytes", 0.6, json::Value::object(), std::string(6, '\0')},
        {"a sample that is not finite", 0.6, json::Value::object(), std::string("\x00\x00\xc0\x7f", 4)},
        {"no sample file", 0.6, json::Value::object(), std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = saveClip(horseSingles, c.present, c.extra);
        const std::size_t before = samplesIn(clip);
        const auto request = stage(tone(88'200, 0.2f), 1.5);
        if (c.sampleBytes) {
            if (c.sampleBytes->empty()) {
                fs::remove(staging->samplesURL(request.spool));
            } else {
                writeFile(staging->samplesURL(request.spool), *c.sampleBytes);
            }
        }
        ASSERT_TRUE(HorseSingleExtended::apply(request, *staging));
        EXPECT_EQ(samplesIn(clip), before);
        const json::Value sidecar = sidecarOf(clip);
        EXPECT_EQ(sidecar["postTriggerSeconds"], c.present);
        EXPECT_EQ(sidecar["extensionFollowups"], json::Value::array({request.spool.uuidString()}));
        EXPECT_TRUE(stagingEmpty());
        fs::remove(clip);
        fs::remove(CaptureLayout::metadataURL(clip));
    }
}

TEST_F(HorseSingleExtendedTest, ApplyWaitsWhileAPreconditionIsMissing) {
    struct Case {
        const char* name;
        std::function<Staging::Request(HorseSingleExtendedTest&)> arrange;
    };
    const std::vector<Case> cases = {
        {"its time has not come",
         [](HorseSingleExtendedTest& test) {
             test.saveClip(test.horseSingles, 0.6);
             return test.stage({}, 0, test.clock().now() + std::chrono::milliseconds(8500));
         }},
        {"no clip is found",
         [](HorseSingleExtendedTest& test) {
             test.located.reset();
             return test.stage({}, 0);
         }},
        {"the clip is still in its day folder",
         [](HorseSingleExtendedTest& test) {
             test.saveClip(test.day, 0.6);
             return test.stage(tone(88'200, 0.2f), 1.5);
         }},
        {"its speech veto is undecided",
         [](HorseSingleExtendedTest& test) {
             (void)UserDefaults::standard().remove("horseSpeechVeto");
             test.saveClip(test.horseSingles, 0.6, {{"pendingSpeechVeto", {{"vetoed", false}}}});
             return test.stage({}, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Staging::Request request = c.arrange(*this);
        EXPECT_FALSE(HorseSingleExtended::apply(request, *staging));
        EXPECT_EQ(staging->status()["pending"], 1);
        ASSERT_TRUE(staging->finish(request.spool).has_value());
        (void)UserDefaults::standard().set("horseSpeechVeto", UserDefaults::Value(false));
        if (located) {
            fs::remove(*located);
            fs::remove(CaptureLayout::metadataURL(*located));
        }
    }
}

}  // namespace
}  // namespace horse_single_extended_tests
}  // namespace burlix::test
