// The speech veto of lone horse calls: the phase and run rule over scored frames, the staged
// verdict's form, judging real clips with constant models, and the roads of `apply` from every
// state a clip can be left in (staged, moved, decided, switched off, a name taken).
#include "Burlix/clips/HorseSingleSpeech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/AudioFile.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "tests/BurlixCore/runtime/RoviroModelFixture.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {
namespace horse_single_speech_tests {
namespace {

namespace fs = std::filesystem;
using Frame = PopExplainer::ScoredFrame;

// A frame at `time` s whose speech (index 1) probability is `speech`, with `power`.
Frame frame(double time, float speech, float power = 100) { return {time, power, {0.0f, speech}}; }

// A phase with a run of qualifying frames at `times`.
std::vector<Frame> phaseWith(std::vector<double> times) {
    std::vector<Frame> frames;
    for (double time : times) frames.push_back(frame(time, 0.99f));
    return frames;
}

TEST(HorseSingleSpeechVerdict, PhasesRunsAndTheWindowDecide) {
    const std::vector<double> run{0.33, 0.345, 0.36};
    struct Case {
        const char* name;
        std::vector<std::vector<Frame>> phases;
        HorseSingleSpeech::Verdict expected;
    };
    const std::vector<Case> cases = {
        {"three phases with a run", {phaseWith(run), phaseWith(run), phaseWith(run), {}}, {false, 3, 0.99f}},
        {"four phases", {phaseWith(run), phaseWith(run), phaseWith(run), phaseWith(run)}, {true, 4, 0.99f}},
        {"two, a failing frame, two",
         {{frame(0.31, 0.99f), frame(0.32, 0.99f), frame(0.33, 0.5f), frame(0.34, 0.99f), frame(0.35, 0.99f)}},
         {false, 0, 0.99f}},
        {"low power breaks the run but sets the peak",
         {{frame(0.31, 0.99f), frame(0.32, 0.995f, 1), frame(0.33, 0.99f), frame(0.34, 0.99f)}},
         {false, 0, 0.995f}},
        {"0.30 s counts, 0.29 s does not", {phaseWith({0.29, 0.30, 0.31}), phaseWith({0.30, 0.31, 0.32})}, {false, 1, 0.99f}},
        // 0.45 − 0.35 is just above 0.1 in double precision: outside.
        {"0.45 s and 0.46 s lie outside", {phaseWith({0.43, 0.44, 0.45}), phaseWith({0.44, 0.45, 0.46})}, {false, 0, 0.99f}},
        {"frames without a speech score are passed over",
         {{frame(0.33, 0.99f), Frame{0.335, 100, {0.5f}}, frame(0.34, 0.99f), frame(0.35, 0.99f)}},
         {false, 1, 0.99f}},
        {"nothing in the window", {phaseWith({0.1, 0.2, 0.6})}, {false, 0, 0.0f}},
        {"no frames", {}, {false, 0, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HorseSingleSpeech::verdictOf(c.phases, 1, 0.95f, 15), c.expected);
    }
}

TEST(HorseSingleSpeechPendingVerdict, ReadsBackAndChecksItsValues) {
    HorseSingleSpeech::PendingVerdict staged;
    staged.vetoed = true;
    staged.phases = 5;
    staged.peakSpeech = static_cast<double>(0.9f);
    const json::Value written = staged.toJSON();
    EXPECT_EQ(written.dump(), R"({"of":8,"peakSpeech":0.8999999761581421,"phases":5,"run":3,"vetoed":true,"window":[-0.05,0.1]})");
    const auto read = HorseSingleSpeech::PendingVerdict::fromJSON(written);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->valid());
    EXPECT_EQ(staged.record()["rule"], "lone horse call overlapping speech");
    for (const char* key : {"vetoed", "phases", "of", "peakSpeech", "window", "run"}) {
        json::Value missing = written;
        missing.erase(key);
        EXPECT_FALSE(HorseSingleSpeech::PendingVerdict::fromJSON(missing).has_value()) << key;
    }
    struct Case {
        const char* key;
        json::Value value;
    };
    for (const Case& c : {Case{"phases", -1}, Case{"phases", 9}, Case{"of", 0}, Case{"run", 0},
                          Case{"window", json::Value::array({0.1, -0.05})}, Case{"window", json::Value::array({0.0})}}) {
        json::Value changed = written;
        changed[c.key] = c.value;
        const auto decoded = HorseSingleSpeech::PendingVerdict::fromJSON(changed);
        EXPECT_TRUE(!decoded || !decoded->valid()) << c.key << " " << c.value.dump();
    }
}

class HorseSingleSpeechTest : public ::testing::Test {
protected:
    void TearDown() override { (void)UserDefaults::standard().remove("horseSpeechVeto"); }

    // A lone call filed in "Horse Singles": 0.8 s at 16 kHz, a loud burst around the call
    // (0.3 … 0.5 s) when `loud`.
    fs::path filedCall(const std::string& name, bool loud, const json::Value& sidecar = json::Value::object()) {
        std::vector<float> samples(12800, 0.0f);
        if (loud) {
            for (std::size_t i = 4800; i < 8000; ++i) samples[i] = i % 2 == 0 ? 0.3f : -0.3f;
        }
        const fs::path clip = horseSingles / (name + ".flac");
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        EXPECT_TRUE(AudioFile::write(clip, samples, 16000, 1, AudioFile::Format::flac24).has_value());
        writeFile(CaptureLayout::metadataURL(clip), sidecar.dump());
        return clip;
    }
    static json::Value staged(bool vetoed) {
        HorseSingleSpeech::PendingVerdict verdict;
        verdict.vetoed = vetoed;
        verdict.phases = vetoed ? 6 : 1;
        verdict.peakSpeech = 0.5;
        return {{"pendingSpeechVeto", verdict.toJSON()}};
    }
    static json::Value sidecarOf(const fs::path& clip) {
        return json::Value::parse(readFile(CaptureLayout::metadataURL(clip)));
    }
    static std::shared_ptr<const RoviroModel> model(const std::vector<std::string>& labels,
                                                    const std::vector<float>& probabilities) {
        static int made = 0;
        TempDir folder{"speech-model-" + std::to_string(made++)};
        std::vector<float> logits;
        for (float probability : probabilities) logits.push_back(std::log(probability));
        const auto files = constantModel(labels, logits).write(folder.path());
        auto loaded = RoviroModel::load(files.manifest, files.weights, false);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : nullptr;
    }

    TempDir temp{"horse-speech"};
    fs::path day = temp.path() / "Clips" / "2026-03-01";
    fs::path horseSingles = day / "Horse Singles";
    fs::path speech = horseSingles / "Speech";
};

TEST_F(HorseSingleSpeechTest, JudgingAClipScoresEightPhasesWithTheModelGiven) {
    const auto speaking = model({"background", "speech", "horse_call"}, {0.005f, 0.99f, 0.005f});
    const auto verdict = HorseSingleSpeech::judge(filedCall("loud", true), speaking);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_TRUE(verdict->vetoed);
    EXPECT_EQ(verdict->phases, 8);
    EXPECT_NEAR(verdict->peakSpeech, 0.99f, 1e-4);

    const auto quiet = HorseSingleSpeech::judge(filedCall("quiet", false), speaking);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->phases, 0) << "speech below the power threshold makes no run";
    EXPECT_NEAR(quiet->peakSpeech, 0.99f, 1e-4);

    EXPECT_EQ(HorseSingleSpeech::judge(filedCall("unlabelled", true), model({"background", "pop"}, {0.5f, 0.5f})),
              std::nullopt);
    EXPECT_EQ(HorseSingleSpeech::judge(horseSingles / "missing.flac", speaking), std::nullopt);
}

TEST_F(HorseSingleSpeechTest, AStagedVetoMovesTheClipAndItsSiblingIntoSpeechAndIsRecorded) {
    const fs::path clip = filedCall("12.00.00pm horse call", false, staged(true));
    const fs::path sibling = horseSingles / "Siblings" / "12.00.00pm horse call \u00B7 Desk Mic.flac";
    fs::create_directories(CaptureLayout::metadataURL(sibling).parent_path());
    writeFile(sibling, "fLaC");
    writeFile(CaptureLayout::metadataURL(sibling), "{}");

    Log::Capture log;
    const fs::path moved = HorseSingleSpeech::apply(clip, false);
    EXPECT_EQ(moved, speech / clip.filename());
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_TRUE(fs::exists(speech / "Siblings" / sibling.filename()));
    const json::Value sidecar = sidecarOf(moved);
    EXPECT_FALSE(sidecar.contains("pendingSpeechVeto"));
    EXPECT_EQ(sidecar["speechVeto"]["rule"], "lone horse call overlapping speech");
    EXPECT_EQ(sidecar["speechVeto"]["phases"], 6);
    const std::vector<std::string> lines = log.lines();  // one copy: begin and end of the same list
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Burlix] single speech veto count=6 total=8 peak=0.500"),
              lines.end());

    // Decided: never judged nor moved again.
    EXPECT_EQ(HorseSingleSpeech::apply(moved, true), moved);
}

TEST_F(HorseSingleSpeechTest, EveryOtherStateTakesItsOwnRoad) {
    // Not vetoed: recorded where it lies.
    const fs::path kept = filedCall("kept horse call", false, staged(false));
    EXPECT_EQ(HorseSingleSpeech::apply(kept, false), kept);
    EXPECT_EQ(sidecarOf(kept)["speechVeto"]["vetoed"], false);

    // Moved before a crash, still staged: finished in "Speech" without judging.
    const fs::path crashed = filedCall("crashed horse call", false, staged(true));
    fs::create_directories(CaptureLayout::metadataURL(speech / crashed.filename()).parent_path());
    fs::rename(crashed, speech / crashed.filename());
    fs::rename(CaptureLayout::metadataURL(crashed), CaptureLayout::metadataURL(speech / crashed.filename()));
    EXPECT_EQ(HorseSingleSpeech::apply(speech / crashed.filename(), false), speech / crashed.filename());
    EXPECT_TRUE(sidecarOf(speech / crashed.filename()).contains("speechVeto"));

    // In "Speech" with no record at all: left alone.
    const fs::path stray = speech / "stray horse call.flac";
    writeFile(stray, "fLaC");
    writeFile(CaptureLayout::metadataURL(stray), "{}");
    EXPECT_EQ(HorseSingleSpeech::apply(stray, true), stray);
    EXPECT_EQ(sidecarOf(stray), json::Value::object());

    // A name taken in "Speech": the clip stays, the verdict stays staged.
    const fs::path blocked = filedCall("blocked horse call", false, staged(true));
    writeFile(speech / blocked.filename(), "someone else's");
    EXPECT_EQ(HorseSingleSpeech::apply(blocked, false), blocked);
    EXPECT_TRUE(sidecarOf(blocked).contains("pendingSpeechVeto"));
    EXPECT_EQ(readFile(speech / blocked.filename()), "someone else's");

    // Switched off: an undecided clip is not judged on the extension's road.
    ASSERT_TRUE(UserDefaults::standard().set("horseSpeechVeto", false));
    const fs::path undecided = filedCall("undecided horse call", true);
    EXPECT_EQ(HorseSingleSpeech::apply(undecided, false), undecided);
    EXPECT_EQ(sidecarOf(undecided), json::Value::object());

    // Outside "Horse Singles": nothing.
    const fs::path elsewhere = day / "elsewhere.flac";
    writeFile(elsewhere, "fLaC");
    EXPECT_EQ(HorseSingleSpeech::apply(elsewhere, true), elsewhere);
}

TEST_F(HorseSingleSpeechTest, TheBackfillSkipsDecidedClipsAndCountsGreens) {
    filedCall("a horse call", false, staged(true));
    filedCall("b horse call", false, staged(false));
    filedCall("c horse call", false, {{"speechVeto", {{"vetoed", false}}}});
    const fs::path green = speech / "older horse call.flac";
    fs::create_directories(speech);
    writeFile(green, "fLaC");
    requireUserXattrs(speech);
    ASSERT_TRUE(FinderTags::write({{"Green", 2}}, green).has_value());

    Log::Capture log;
    std::vector<std::pair<int, int>> progress;
    const auto counts = HorseSingleSpeech::backfill(
        temp.path() / "Clips", [&](int index, int total) { progress.emplace_back(index, total); }, [] { return false; });
    EXPECT_EQ(counts, (HorseSingleSpeech::BackfillCounts{2, 1, 1}));
    EXPECT_EQ(progress.size(), 3u);
    EXPECT_EQ(log.lines().back(), "[Burlix] Speech veto backfill: judged 2, moved 1; 1 Greens in Horse Singles/Speech");
}

}  // namespace
}  // namespace horse_single_speech_tests
}  // namespace burlix::test
