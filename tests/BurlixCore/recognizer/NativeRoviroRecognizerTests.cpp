#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/recognizer/QuietBoost.h"
#include "BurlixCore/recognizer/RoviroRecognizerStats.h"
#include "BurlixCore/runtime/RoviroContextBuffer.h"
#include "BurlixCore/runtime/RoviroFeatureExtractor.h"
#include "Platform/UserDefaults.h"
#include "BurlixCore/runtime/RoviroModelFixture.h"
#include "support/TestSupport.h"

namespace burlix {
namespace native_roviro_recognizer_tests {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::vector<std::string> kLabels = {"silence", "pop", "cluck", "speech", "background", "click"};

// Loads a model made in code; its logits are fixed, so its probabilities are known.
std::shared_ptr<const RoviroModel> constantModel(const std::vector<float>& logits,
                                                 std::optional<RoviroModelContext> context = std::nullopt,
                                                 const std::vector<std::string>& labels = kLabels,
                                                 bool steadyBedCap = false) {
    test::TempDir folder("recognizer-model");
    auto fixture = test::constantModel(labels, logits, context);
    if (steadyBedCap) fixture.manifest["steadyBedCap"] = true;
    const auto files = fixture.write(folder.path());
    auto model = RoviroModel::load(files.manifest, files.weights, false);
    EXPECT_TRUE(model.has_value());
    return model ? std::shared_ptr<const RoviroModel>(*model) : nullptr;
}

// Logits giving "pop" ≈ 0.9998 and everything else a little.
const std::vector<float> kPopLogits = {0, 10, 0, 0, 0, 0};
// Logits giving "speech" ≈ 0.9998.
const std::vector<float> kSpeechLogits = {0, 0, 0, 10, 0, 0};

// --- generated audio ---
std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0f); }
// A constant level: the power of each full window is 32768 × level.
std::vector<float> level(std::size_t samples, float value) { return std::vector<float>(samples, value); }
std::vector<float> tone(std::size_t samples, double hertz, float amplitude) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / 16000));
    }
    return out;
}
std::vector<float> noise(std::size_t samples, float amplitude, std::uint32_t seed) {
    std::vector<float> out(samples);
    for (auto& sample : out) {
        seed = seed * 1664525u + 1013904223u;
        sample = amplitude * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2 - 1);
    }
    return out;
}
void append(std::vector<float>& to, const std::vector<float>& more) { to.insert(to.end(), more.begin(), more.end()); }

// Clicks, a tone, noise bursts and silence: about 2.4 s.
std::vector<float> mixedAudio() {
    std::vector<float> audio = silence(4000);
    for (int click = 0; click < 4; ++click) {
        append(audio, level(480, 0.2f));
        append(audio, silence(3000 + 480 * static_cast<std::size_t>(click)));
    }
    append(audio, tone(4800, 440, 0.3f));
    append(audio, silence(2400));
    append(audio, noise(2400, 0.5f, 7));
    append(audio, silence(4000));
    append(audio, noise(960, 0.05f, 11));
    append(audio, silence(3000));
    return audio;
}

struct Heard {
    std::vector<std::pair<std::string, std::int64_t>> detections;
    std::vector<std::int64_t> frames;  // speech-frame records: every frame
    bool operator==(const Heard&) const = default;
};

// Feeds `audio` in blocks of `block` samples and collects detections and frames.
Heard feed(NativeRoviroRecognizer& recognizer, const std::vector<float>& audio, std::size_t block) {
    Heard heard;
    for (std::size_t start = 0; start < audio.size(); start += block) {
        const std::size_t count = std::min(block, audio.size() - start);
        for (const auto& detection : recognizer.process(std::span(audio).subspan(start, count), std::nullopt)) {
            heard.detections.emplace_back(detection.label, detection.frameIndex);
        }
        for (const auto& frame : recognizer.speechFrames()) heard.frames.push_back(frame.frameIndex);
    }
    return heard;
}

class NativeRoviroRecognizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process-wide caches start from an empty store in every case.
        Harvest::reload(UserDefaults());
        QuietBoost::reload(UserDefaults());
    }

    std::unique_ptr<NativeRoviroRecognizer> make(std::shared_ptr<const RoviroModel> model,
                                                 RoviroModelChoice choice = RoviroModelChoice::standard) {
        auto recognizer = std::make_unique<NativeRoviroRecognizer>(std::move(model),
                                                                   RoviroRecognizerSettings::defaults(choice), choice);
        recognizer->setSpeechFramesPower(1000.0f);  // one record per frame
        return recognizer;
    }
};

// --- frames and blocks ---

TEST_F(NativeRoviroRecognizerTest, WindowsAre240SamplesApartAcrossBlockBorders) {
    auto recognizer = make(constantModel(kPopLogits));
    recognizer->process(silence(479), std::nullopt);
    EXPECT_EQ(recognizer->frameIndex(), 0) << "a block shorter than a window makes no frame";
    EXPECT_TRUE(recognizer->speechFrames().empty());
    recognizer->process(silence(1), std::nullopt);
    EXPECT_EQ(recognizer->frameIndex(), 1);

    recognizer->reset();
    recognizer->process(silence(4800), std::nullopt);
    EXPECT_EQ(recognizer->frameIndex(), 19);
    ASSERT_EQ(recognizer->speechFrames().size(), 19u);
    EXPECT_EQ(recognizer->speechFrames().front().frameIndex, 1);
    EXPECT_EQ(recognizer->speechFrames().back().frameIndex, 19);
    recognizer->process(silence(240), std::nullopt);
    ASSERT_EQ(recognizer->speechFrames().size(), 1u) << "240 samples were pending";
    EXPECT_EQ(recognizer->speechFrames()[0].frameIndex, 20);
}

TEST_F(NativeRoviroRecognizerTest, TheSameAudioInAnyBlockSizeGivesTheSameDetections) {
    const auto model = constantModel(kPopLogits);
    const auto audio = mixedAudio();
    auto reference = make(model);
    const Heard expected = feed(*reference, audio, 4800);
    ASSERT_FALSE(expected.detections.empty());
    for (const auto& [label, frame] : expected.detections) EXPECT_EQ(label, "pop");
    EXPECT_EQ(expected.frames.size(), (audio.size() - 240) / 240);
    for (std::size_t block : {1u, 7u, 480u, 4801u}) {
        auto recognizer = make(model);
        EXPECT_EQ(feed(*recognizer, audio, block), expected) << "block " << block;
    }
}

TEST_F(NativeRoviroRecognizerTest, PopsFireOnLoudClicksAtTheirFrame) {
    auto recognizer = make(constantModel(kPopLogits));
    std::vector<float> audio = silence(2400);  // windows 1 … 9 silent
    append(audio, level(480, 0.2f));          // samples 2400 … 2879: windows 10 … 12 see it
    append(audio, silence(4800));
    const auto detections = recognizer->process(audio, std::nullopt);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].label, "pop");
    EXPECT_EQ(detections[0].frameIndex, 10) << "the first window holding the click";
    EXPECT_GE(detections[0].power, 150.0f);
    EXPECT_GT(detections[0].confidence, 0.99f);
}

TEST_F(NativeRoviroRecognizerTest, ABlockWithNaNOrInfinityIsDroppedAsAfterAnInterruption) {
    for (float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
        auto recognizer = make(constantModel(kPopLogits));
        recognizer->process(silence(4800 + 100), std::nullopt);
        ASSERT_EQ(recognizer->frameIndex(), 19);
        auto block = level(960, 0.2f);
        block[500] = bad;
        EXPECT_TRUE(recognizer->process(block, std::nullopt).empty());
        EXPECT_TRUE(recognizer->speechFrames().empty());
        EXPECT_EQ(recognizer->frameIndex(), 19) << "indices keep rising across the gap";
        recognizer->process(silence(480), std::nullopt);
        ASSERT_EQ(recognizer->speechFrames().size(), 1u) << "the pending samples were dropped";
        EXPECT_EQ(recognizer->speechFrames()[0].frameIndex, 20);
    }
}

TEST_F(NativeRoviroRecognizerTest, AContextModelJudgesTheWindowAheadWindowsOlder) {
    auto recognizer = make(constantModel(kPopLogits, RoviroModelContext{2, 1, RoviroModelContext::Norm::window}));
    recognizer->process(silence(240 * 3 + 240), std::nullopt);  // windows 1 … 3
    EXPECT_EQ(recognizer->frameIndex(), 3);
    EXPECT_TRUE(recognizer->speechFrames().empty()) << "the buffer is still filling";
    recognizer->process(silence(240), std::nullopt);  // window 4
    ASSERT_EQ(recognizer->speechFrames().size(), 1u);
    EXPECT_EQ(recognizer->speechFrames()[0].frameIndex, 3);

    recognizer->interruptAudio();
    recognizer->process(silence(240 * 4 + 240), std::nullopt);  // windows 5 … 8
    ASSERT_EQ(recognizer->speechFrames().size(), 1u) << "the buffer fills again after a gap";
    EXPECT_EQ(recognizer->speechFrames()[0].frameIndex, 7);
}

TEST_F(NativeRoviroRecognizerTest, AContextModelDetectsTheClickAtItsOwnFrame) {
    const auto model = constantModel(kPopLogits, RoviroModelContext{2, 1, RoviroModelContext::Norm::stack});
    std::vector<float> audio = silence(2400);
    append(audio, level(480, 0.2f));
    append(audio, silence(4800));
    Heard first;
    for (std::size_t block : {7u, 4800u}) {
        auto recognizer = make(model);
        const Heard heard = feed(*recognizer, audio, block);
        ASSERT_EQ(heard.detections.size(), 1u) << block;
        EXPECT_EQ(heard.detections[0].second, 10) << "judged with the power of its own window";
        if (block == 7u) first = heard; else EXPECT_EQ(heard, first);
    }
}

// --- times, hooks and outputs ---

// The frame observer sees every frame judged, in order, with its power; the model's scores only
// for the frames it classified, and for the others an input the model can score.
TEST_F(NativeRoviroRecognizerTest, TheFrameObserverSeesEveryFrameAndScoresOnlyTheClassifiedOnes) {
    for (const auto& context : {std::optional<RoviroModelContext>(),
                                std::optional(RoviroModelContext{2, 1, RoviroModelContext::Norm::window})}) {
        SCOPED_TRACE(context ? "context" : "no context");
        const auto model = constantModel(kPopLogits, context);
        auto recognizer = make(model);
        struct Seen {
            std::int64_t frame;
            float power;
            bool classified;
            std::optional<std::vector<float>> scores;  // of the observer's input when not classified
        };
        std::vector<Seen> seen;
        recognizer->setFrameObserver([&](std::int64_t frame, float power, const std::vector<float>* probabilities,
                                         const std::function<std::vector<float>()>& input) {
            std::optional<std::vector<float>> scores;
            if (probabilities == nullptr) {
                if (auto predicted = model->predict(input())) scores = std::move(*predicted);
            } else {
                scores = *probabilities;
            }
            seen.push_back({frame, power, probabilities != nullptr, std::move(scores)});
        });
        std::vector<float> audio = silence(2400);
        append(audio, level(480, 0.2f));
        append(audio, silence(2400));
        const Heard heard = feed(*recognizer, audio, 1000);

        ASSERT_EQ(seen.size(), heard.frames.size());
        const auto expected = model->predict(std::vector<float>(static_cast<std::size_t>(model->inputSize()), 0.0f));
        ASSERT_TRUE(expected.has_value());
        int classified = 0;
        for (std::size_t index = 0; index < seen.size(); ++index) {
            EXPECT_EQ(seen[index].frame, heard.frames[index]);
            ASSERT_TRUE(seen[index].scores.has_value()) << seen[index].frame;
            EXPECT_EQ(*seen[index].scores, *expected) << seen[index].frame;
            EXPECT_EQ(seen[index].classified, seen[index].power > NativeRoviroRecognizer::minimumPower)
                << seen[index].frame << " power " << seen[index].power;
            classified += seen[index].classified ? 1 : 0;
        }
        EXPECT_GE(classified, 1) << "the loud window is classified";
        EXPECT_LT(classified, static_cast<int>(seen.size())) << "the silence is not";
    }
}

// A model trained on features that cap a steady bed reads them so: every window, the quiet ones
// the model never judges too, teaches the floor in order, and a new stream starts without one.
TEST_F(NativeRoviroRecognizerTest, AModelThatCapsTheBedReadsCappedFeaturesLearntFromEveryWindow) {
    for (const auto& context : {std::optional<RoviroModelContext>(),
                                std::optional(RoviroModelContext{2, 1, RoviroModelContext::Norm::stack})}) {
        SCOPED_TRACE(context ? "context" : "no context");
        const auto model = constantModel(kPopLogits, context, kLabels, true);
        ASSERT_TRUE(model->capsSteadyBed());
        // A bed too quiet to be judged, then a loud one for longer than the floor remembers the
        // quiet: only the loud windows are judged, but the floor learns from every window.
        std::vector<float> audio = noise(16000, 0.001f, 3);
        append(audio, noise(4 * 16000, 0.05f, 5));

        // What the model should read: the windows through one capping extractor, in order.
        std::map<std::int64_t, std::vector<float>> expected;
        RoviroFeatureExtractor extractor;
        extractor.setBedCap(true);
        std::optional<RoviroContextBuffer> buffer;
        if (context) buffer.emplace(*context);
        const std::size_t windows = (audio.size() - 480) / 240 + 1;
        for (std::size_t k = 1; k <= windows; ++k) {
            const auto window = std::span(audio).subspan((k - 1) * 240, 480);
            if (buffer) {
                if (auto judged = buffer->push({static_cast<std::int64_t>(k), 0.0f, extractor.logMels(window)})) {
                    expected[judged->frameIndex] = buffer->input();
                }
            } else {
                expected[static_cast<std::int64_t>(k)] = extractor.features(window);
            }
        }
        RoviroFeatureExtractor plain;
        const std::vector<float> uncappedLast = plain.features(std::span(audio).subspan((windows - 1) * 240, 480));

        for (int stream = 0; stream < 2; ++stream) {
            auto recognizer = make(model);
            std::map<std::int64_t, std::vector<float>> read;
            recognizer->setFrameObserver([&](std::int64_t frame, float power, const std::vector<float>*,
                                             const std::function<std::vector<float>()>& input) {
                if (power > NativeRoviroRecognizer::minimumPower) read[frame] = input();
            });
            if (stream == 1) {
                // A stream heard before and reset leaves nothing behind.
                feed(*recognizer, noise(32000, 0.3f, 9), 1000);
                recognizer->reset();
                read.clear();
            }
            feed(*recognizer, audio, 1000);
            ASSERT_FALSE(read.empty());
            for (const auto& [frame, input] : read) {
                ASSERT_TRUE(expected.contains(frame)) << frame;
                EXPECT_EQ(input, expected[frame]) << "frame " << frame;
            }
            if (!context) {
                EXPECT_NE(read.rbegin()->second, uncappedLast);
            }
        }
    }
}

TEST_F(NativeRoviroRecognizerTest, SpeechHeardFromOurOwnOutputNeverReachesTheGate) {
    auto recognizer = make(constantModel(kSpeechLogits));
    recognizer->setSpeechGateSettings(RoviroSpeechGateSettings{});
    std::vector<std::pair<std::string, double>> asked;
    recognizer->setSpeakerHeard([&](const std::string& label, double time) {
        asked.emplace_back(label, time);
        return label == "speech";
    });
    recognizer->process(level(4800, 0.05f), 100.0);
    ASSERT_EQ(recognizer->speechFrames().size(), 19u);
    for (const auto& frame : recognizer->speechFrames()) {
        EXPECT_EQ(frame.probability, -std::numeric_limits<float>::infinity());
    }
    EXPECT_FALSE(recognizer->speechGateIsOpen());
    EXPECT_TRUE(recognizer->speechGateTransitions().empty());
    // Frame k of the call lies at T − (F − k) × 0.015 s.
    bool askedAboutFrame1 = false;
    for (const auto& [label, time] : asked) askedAboutFrame1 = askedAboutFrame1 || std::abs(time - (100 - 18 * 0.015)) < 1e-9;
    EXPECT_TRUE(askedAboutFrame1);

    // Without a time nothing is ignored, so the gate opens on the same audio.
    recognizer->process(level(4800, 0.05f), std::nullopt);
    EXPECT_TRUE(recognizer->speechGateIsOpen());
    ASSERT_EQ(recognizer->speechGateTransitions().size(), 1u);
    EXPECT_GT(recognizer->speechFrames()[0].probability, 0.99f);
}

TEST_F(NativeRoviroRecognizerTest, EveryCallEmptiesItsOutputsFirst) {
    auto recognizer = make(constantModel(kPopLogits));
    recognizer->setLiveMonitoringEnabled(true);
    recognizer->setRawFrameLabels({"pop"});
    recognizer->process(level(4800, 0.2f), 5.0);
    EXPECT_TRUE(recognizer->liveFrame().has_value());
    EXPECT_FALSE(recognizer->rawFrames().empty());
    EXPECT_FALSE(recognizer->speechFrames().empty());
    recognizer->process({}, 6.0);
    EXPECT_FALSE(recognizer->liveFrame().has_value());
    EXPECT_TRUE(recognizer->rawFrames().empty());
    EXPECT_TRUE(recognizer->speechFrames().empty());
}

TEST_F(NativeRoviroRecognizerTest, RawFramesCarryAbsoluteTimesAndPrimeReferenceSetsThem) {
    auto recognizer = make(constantModel(kPopLogits));
    recognizer->setRawFrameLabels({"pop", "speech", "unknown"});
    recognizer->setRawFrameBlockerLabels({"click"});
    recognizer->primeReference(4800, 50.0);
    recognizer->process(silence(480), std::nullopt);
    ASSERT_EQ(recognizer->rawFrames().size(), 1u);
    const auto& raw = recognizer->rawFrames()[0];
    EXPECT_EQ(raw.frameIndex, 21);
    ASSERT_TRUE(raw.at.has_value());
    EXPECT_NEAR(*raw.at, 50.315, 1e-9);
    EXPECT_EQ(raw.probabilities, (std::map<std::string, float>{{"pop", 0.0f}, {"speech", 0.0f}}))
        << "an unclassified frame records 0; labels the model lacks get no entry";
    EXPECT_TRUE(raw.blockedSounds.empty());
    EXPECT_TRUE(raw.blockerAgeFrames.at("click").empty());

    // With a capture time the origin is the time of stream sample 0.
    recognizer->reset();
    recognizer->process(level(960, 0.2f), 10.0);
    ASSERT_EQ(recognizer->rawFrames().size(), 3u);
    EXPECT_NEAR(*recognizer->rawFrames()[0].at, 10.0 - 960.0 / 16000 + 0.015, 1e-9);
    EXPECT_GT(recognizer->rawFrames()[0].probabilities.at("pop"), 0.99f);

    // Without raw-frame labels the next call drops a primed origin.
    recognizer->setRawFrameLabels({});
    recognizer->primeReference(4800, 50.0);
    recognizer->process(silence(480), 3.0);
    recognizer->setRawFrameLabels({"pop"});
    recognizer->process(silence(240), std::nullopt);
    ASSERT_EQ(recognizer->rawFrames().size(), 1u);
    EXPECT_FALSE(recognizer->rawFrames()[0].at.has_value());
}

TEST_F(NativeRoviroRecognizerTest, StatisticsCountHeardAndJudgedFrames) {
    auto recognizer = make(constantModel(kPopLogits));
    const auto before = RoviroRecognizerStats::shared().snapshot();
    std::vector<float> audio = level(960, 0.2f);  // 3 loud windows
    append(audio, silence(1440));                 // the rest quiet
    recognizer->process(audio, std::nullopt);
    const auto after = RoviroRecognizerStats::shared().snapshot();
    EXPECT_EQ(after.heard - before.heard, 9);
    EXPECT_EQ(after.judged - before.judged, 4) << "three loud windows and the one that overlaps them";
    EXPECT_EQ(after.floor, 50.0f);
}

// --- the floors and the frame gate ---

TEST_F(NativeRoviroRecognizerTest, FloorsFollowTheRulesThatCouldAct) {
    using Floors = NativeRoviroRecognizer::ClassificationFloors;
    const auto model = constantModel(kPopLogits);
    auto withSound = [](const char* label, bool enabled, float power, float continuation) {
        RoviroSoundSettings settings = RoviroSoundSettings::defaults(RoviroSound(label));
        settings.enabled = enabled;
        settings.power = power;
        settings.continuationPower = continuation;
        return RoviroSoundMap<RoviroSoundSettings>{{RoviroSound(label), settings}};
    };
    struct Case {
        const char* name;
        std::function<void(NativeRoviroRecognizer&)> configure;
        Floors expected;
    };
    const std::vector<Case> cases = {
        {"pop and cluck only", [](auto&) {}, {50, std::nullopt}},
        {"judges every window", [](auto& r) { r.setJudgesEveryWindow(true); }, {0, std::nullopt}},
        {"cluck plot", [](auto& r) { r.setCluckVisualizationEnabled(true); }, {0, std::nullopt}},
        {"sound plot", [](auto& r) { r.setSoundVisualization(RoviroSound("click")); }, {0, std::nullopt}},
        {"disabled sound", [&](auto& r) { r.setSoundSettings(withSound("click", false, 5, 5)); }, {50, std::nullopt}},
        {"enabled short sound", [&](auto& r) { r.setSoundSettings(withSound("click", true, 40, 25)); },
         {40, std::nullopt}},
        {"enabled continuous sound", [&](auto& r) {
             r.setSoundKinds({{RoviroSound("click"), true}});
             r.setSoundSettings(withSound("click", true, 40, 25));
         },
         {25, std::nullopt}},
        {"speech gate", [](auto& r) {
             RoviroSpeechGateSettings gate;
             gate.power = 20;
             r.setSpeechGateSettings(gate);
         },
         {20, std::nullopt}},
        {"speech frames", [](auto& r) { r.setSpeechFramesPower(12.0f); }, {12, std::nullopt}},
        {"raw frames", [](auto& r) { r.setRawFramePowerFloor(8.0f); }, {8, std::nullopt}},
        {"partner fraction", [&](auto& r) {
             r.setSoundSettings(withSound("horse_call", true, 150, 150));
             r.setProbesPartners(true);
             PartnerLookbackSettings partner = r.partnerLookback();
             partner.powerMode = PartnerLookbackSettings::PowerMode::fraction;
             partner.minPowerFraction = 0.25;
             r.setPartnerLookback(partner);
         },
         {37.5f, std::nullopt}},
        {"disabled horse call", [&](auto& r) {
             r.setSoundSettings(withSound("horse_call", false, 150, 150));
             r.setProbesPartners(true);
         },
         {50, std::nullopt}},
        {"harvests all", [](auto& r) { r.setHarvestsAll(true); }, {50, 100.0f}},
    };
    for (const auto& c : cases) {
        auto recognizer = make(model);
        recognizer->setSpeechFramesPower(std::nullopt);
        c.configure(*recognizer);
        EXPECT_EQ(recognizer->classificationFloors(), c.expected) << c.name;
    }

    // Harvest settings: background at 40 alone, then both at 40 and 30.
    UserDefaults defaults;
    ASSERT_TRUE(defaults.set(Harvest::enabledKey(ClipHarvest::background), UserDefaults::Value(true)).has_value());
    ASSERT_TRUE(defaults.set(Harvest::powerKey(ClipHarvest::background), UserDefaults::Value(40.0)).has_value());
    Harvest::reload(defaults);
    auto recognizer = make(model);
    recognizer->setSpeechFramesPower(std::nullopt);
    EXPECT_EQ(recognizer->classificationFloors(), (Floors{50, 40.0f}));
    ASSERT_TRUE(defaults.set(Harvest::enabledKey(ClipHarvest::speech), UserDefaults::Value(true)).has_value());
    ASSERT_TRUE(defaults.set(Harvest::powerKey(ClipHarvest::speech), UserDefaults::Value(30.0)).has_value());
    Harvest::reload(defaults);
    EXPECT_EQ(recognizer->classificationFloors(), (Floors{50, 30.0f}));
}

TEST_F(NativeRoviroRecognizerTest, FloorsDeriveTheEffectiveValueAndRecorderOnlyPowers) {
    using Floors = NativeRoviroRecognizer::ClassificationFloors;
    EXPECT_EQ((Floors{50, std::nullopt}).effective(), 50);
    EXPECT_EQ((Floors{50, 30.0f}).effective(), 30);
    EXPECT_EQ((Floors{50, 80.0f}).effective(), 50);
    const Floors floors{50, 30.0f};
    EXPECT_TRUE(floors.isRecorderOnly(30));
    EXPECT_TRUE(floors.isRecorderOnly(49.9f));
    EXPECT_FALSE(floors.isRecorderOnly(50));
    EXPECT_FALSE(floors.isRecorderOnly(29.9f));
    EXPECT_FALSE(floors.isRecorderOnly(kNaN));
    EXPECT_FALSE((Floors{50, 50.0f}).isRecorderOnly(50));
    EXPECT_FALSE((Floors{50, std::nullopt}).isRecorderOnly(40));
}

TEST_F(NativeRoviroRecognizerTest, TheFrameGateNeedsPowerAbove15UnlessARawFloorIsLower) {
    // A window of constant level L has power 32768 × L; the frame is classified when raw frames
    // record the pop probability instead of 0.
    struct Case {
        const char* name;
        float power;
        std::optional<float> rawFloor;
        bool classified;
    };
    const std::vector<Case> cases = {
        {"power 15", 15, std::nullopt, false},
        {"just above 15", 15.5f, std::nullopt, true},
        {"power 15 with raw floor 10", 15, 10.0f, true},
        {"power 9 with raw floor 10", 9, 10.0f, false},
    };
    for (const auto& c : cases) {
        auto recognizer = make(constantModel(kPopLogits));
        recognizer->setJudgesEveryWindow(true);
        recognizer->setRawFrameLabels({"pop"});
        recognizer->setRawFramePowerFloor(c.rawFloor);
        recognizer->setPowerScale(c.power / 32768.0f / 0.5f);
        recognizer->process(level(480, 0.5f), std::nullopt);
        ASSERT_EQ(recognizer->rawFrames().size(), 1u) << c.name;
        EXPECT_EQ(recognizer->rawFrames()[0].probabilities.at("pop") > 0.5f, c.classified) << c.name;
    }
    // A NaN power is never classified.
    auto recognizer = make(constantModel(kPopLogits));
    recognizer->setJudgesEveryWindow(true);
    recognizer->setRawFrameLabels({"pop"});
    recognizer->setRawFramePowerFloor(0.0f);
    recognizer->setPowerScale(kNaN);
    recognizer->process(level(480, 0.5f), std::nullopt);
    ASSERT_EQ(recognizer->rawFrames().size(), 1u);
    EXPECT_EQ(recognizer->rawFrames()[0].probabilities.at("pop"), 0.0f);
}

TEST_F(NativeRoviroRecognizerTest, RecorderOnlyFramesAreAccountedAsWarehouseWork) {
    std::vector<bool> calls;
    const auto saved = NativeRoviroRecognizer::beginWarehouseWork;
    NativeRoviroRecognizer::beginWarehouseWork = [&](bool harvest) {
        calls.push_back(harvest);
        return NativeRoviroRecognizer::WorkDone([] {});
    };
    UserDefaults defaults;
    ASSERT_TRUE(defaults.set(Harvest::enabledKey(ClipHarvest::background), UserDefaults::Value(true)).has_value());
    ASSERT_TRUE(defaults.set(Harvest::powerKey(ClipHarvest::background), UserDefaults::Value(20.0)).has_value());
    Harvest::reload(defaults);
    auto recognizer = make(constantModel(kPopLogits));
    recognizer->setSpeechFramesPower(std::nullopt);
    recognizer->process(level(480, 30.0f / 32768), std::nullopt);  // power 30: above 20, under 50
    NativeRoviroRecognizer::beginWarehouseWork = saved;
    EXPECT_EQ(calls, (std::vector<bool>{false, true})) << "classification, then the harvest stage";
}

// --- harvest windows ---

TEST_F(NativeRoviroRecognizerTest, HarvestHandsOutALoudStretchWithItsScoreTrack) {
    auto recognizer = make(constantModel({0, 2, 0, 0, 0, 9}));  // "click" ≈ 0.998
    recognizer->setHarvestsAll(true);  // both kinds active with the stored defaults: power 100, gap 2 s
    std::vector<float> audio = silence(240 * 200);
    append(audio, level(240 * 20, 0.1f));  // power 3277
    append(audio, silence(240 * 200));
    std::vector<NativeRoviroRecognizer::BackgroundHit> hits;
    for (std::size_t start = 0; start < audio.size(); start += 4800) {
        recognizer->process(std::span(audio).subspan(start, std::min<std::size_t>(4800, audio.size() - start)),
                            std::nullopt);
        hits.insert(hits.end(), recognizer->backgroundHits().begin(), recognizer->backgroundHits().end());
    }
    ASSERT_EQ(hits.size(), 1u) << "the speech run lies inside the background run and is dropped";
    const auto& hit = hits[0];
    EXPECT_EQ(hit.sound, "background");
    EXPECT_EQ(hit.frameIndex, 200) << "the first window reaching power 100";
    EXPECT_EQ(hit.info.recorder, "background");
    EXPECT_EQ(hit.info.trigger, "click") << "the admitted top label at the stored confidence 0.4";
    ASSERT_EQ(hit.info.top.size(), 3u);
    EXPECT_EQ(hit.info.top[0].label, "click");
    EXPECT_EQ(hit.info.top[1].label, "pop");
    ASSERT_TRUE(hit.info.scores.has_value());
    const auto& scores = *hit.info.scores;
    EXPECT_DOUBLE_EQ(scores.startSeconds, -1.995) << "133 lookback frames";
    EXPECT_EQ(scores.probability.size(), 133u + 20 + 1 + 133 + 1) << "lookback, the run and its gap";
    ASSERT_EQ(scores.runs.size(), 1u);
    EXPECT_DOUBLE_EQ(scores.runs[0][0], 0.0);
    EXPECT_DOUBLE_EQ(scores.runs[0][1], 0.315) << "21 qualifying windows";
    ASSERT_TRUE(scores.labels.has_value());
    EXPECT_EQ(*scores.labels, (std::vector<std::string>{"click"}));
    EXPECT_EQ(scores.label->front(), -1);
    ASSERT_TRUE(scores.labelScores.has_value());
    EXPECT_EQ(scores.labelScores->size(), kLabels.size());
    EXPECT_DOUBLE_EQ(*hit.info.durationSeconds, 21 * 0.015);
    EXPECT_TRUE(recognizer->openHarvestRuns().empty());
}

TEST_F(NativeRoviroRecognizerTest, FlushingHandsOutOpenRunsAndSwitchingOffDiscardsThem) {
    UserDefaults defaults;
    for (ClipHarvest kind : allCases<ClipHarvest>()) {
        ASSERT_TRUE(defaults.set(Harvest::enabledKey(kind), UserDefaults::Value(true)).has_value());
        ASSERT_TRUE(defaults.set(Harvest::confidenceKey(kind), UserDefaults::Value(0.0)).has_value());
    }
    Harvest::reload(defaults);
    auto recognizer = make(constantModel(kSpeechLogits));
    recognizer->process(level(4800, 0.1f), std::nullopt);
    auto runs = recognizer->openHarvestRuns();
    ASSERT_EQ(runs.size(), 2u);
    const auto hits = recognizer->flushHarvestRuns();
    ASSERT_EQ(hits.size(), 1u) << "speech inside the background run is dropped";
    EXPECT_EQ(hits[0].sound, "background");
    EXPECT_TRUE(recognizer->openHarvestRuns().empty());

    recognizer->process(level(4800, 0.1f), std::nullopt);
    ASSERT_FALSE(recognizer->openHarvestRuns().empty());
    Harvest::reload(UserDefaults());
    recognizer->process(level(480, 0.1f), std::nullopt);
    EXPECT_TRUE(recognizer->openHarvestRuns().empty());
    EXPECT_TRUE(recognizer->flushHarvestRuns().empty());
}

TEST_F(NativeRoviroRecognizerTest, InterruptionKeepsHarvestSpacingAndNumberingWhileResetForgetsThem) {
    UserDefaults defaults;
    const auto background = ClipHarvest::background;
    ASSERT_TRUE(defaults.set(Harvest::enabledKey(background), UserDefaults::Value(true)).has_value());
    ASSERT_TRUE(defaults.set(Harvest::confidenceKey(background), UserDefaults::Value(0.5)).has_value());
    ASSERT_TRUE(defaults.set(Harvest::spacingKey(background), UserDefaults::Value(3.0)).has_value());  // 200 frames
    ASSERT_TRUE(defaults.set(Harvest::gapKey(background), UserDefaults::Value(0.2)).has_value());      // 13 frames
    Harvest::reload(defaults);
    auto recognizer = make(constantModel(kPopLogits));
    auto loudStart = [&] {
        recognizer->process(level(240 * 5, 0.1f), std::nullopt);
        auto runs = recognizer->openHarvestRuns();
        return runs.empty() ? std::optional<std::int64_t>() : std::optional(runs[0].start);
    };
    EXPECT_EQ(loudStart(), 1);
    recognizer->process(silence(240 * 20), std::nullopt);
    ASSERT_EQ(recognizer->backgroundHits().size(), 1u) << "closed 14 frames after its last loud frame";
    EXPECT_EQ(recognizer->backgroundHits()[0].info.trigger, "pop");

    EXPECT_EQ(loudStart(), std::nullopt) << "within 200 frames of the previous start";
    recognizer->interruptAudio();
    const auto before = recognizer->frameIndex();
    EXPECT_EQ(loudStart(), std::nullopt) << "an interruption keeps the spacing";
    EXPECT_EQ(recognizer->frameIndex(), before + 4) << "numbering goes on; the first window needs 480 samples";

    recognizer->reset();
    EXPECT_EQ(recognizer->frameIndex(), 0);
    EXPECT_EQ(loudStart(), 1) << "a reset forgets the spacing and numbers from 1 again";
}

TEST_F(NativeRoviroRecognizerTest, ThePartnerProbeSeesEveryFrameWithItsTimeAndScore) {
    struct Noted {
        std::int64_t frame;
        float score;
        std::optional<double> at;
        std::optional<float> call;
    };
    std::vector<Noted> noted;
    const auto saved = PlaybackSafePartnerProbe::noteLive;
    PlaybackSafePartnerProbe::noteLive = [&](PlaybackSafePartnerProbe&, const PartnerLookback::Frame& frame,
                                             std::optional<float> call, std::optional<double> at,
                                             const std::optional<RoviroModelContext>&) {
        noted.push_back({frame.index, frame.score, at, call});
        return std::vector<PartnerLookback::Report>{};
    };
    const std::vector<std::string> labels = {"silence", "pop", "horse_call"};
    auto recognizer = make(constantModel({0, 0, 8}, std::nullopt, labels));
    recognizer->setProbesPartners(true);
    recognizer->process(level(240 * 3, 0.2f), 20.0);
    recognizer->process(silence(240 * 2), std::nullopt);
    PlaybackSafePartnerProbe::noteLive = saved;
    ASSERT_EQ(noted.size(), 4u) << "windows 1 and 2, then 3 and 4";
    EXPECT_EQ(noted[0].frame, 1);
    EXPECT_GT(noted[0].score, 0.99f) << "the horse-call probability";
    ASSERT_TRUE(noted[1].at.has_value());
    EXPECT_DOUBLE_EQ(*noted[1].at, 20.0) << "the newest frame of the call carries the block's end time";
    EXPECT_DOUBLE_EQ(*noted[0].at, 20.0 - 0.015);
    EXPECT_FALSE(noted[2].at.has_value()) << "a call without a time gives frames without one";
    EXPECT_EQ(noted[3].score, 0.0f) << "an unclassified (silent) frame scores 0";
    for (const auto& entry : noted) EXPECT_FALSE(entry.call.has_value()) << "no horse call was detected";
}

// --- quiet boost ---

TEST_F(NativeRoviroRecognizerTest, QuietBoostReportsSoundsHeardBelowTheirGate) {
    UserDefaults defaults;
    ASSERT_TRUE(defaults.set(QuietBoost::enabledKey, UserDefaults::Value(true)).has_value());
    QuietBoost::reload(defaults);
    auto recognizer = make(constantModel(kPopLogits));
    recognizer->setObservesQuietWindows(true);
    int quietWork = 0;
    const auto saved = NativeRoviroRecognizer::beginQuietWork;
    NativeRoviroRecognizer::beginQuietWork = [&] {
        ++quietWork;
        return NativeRoviroRecognizer::WorkDone([] {});
    };
    std::vector<float> audio = level(480, 60.0f / 32768);  // 3 windows at power 60: classified, under 150
    append(audio, silence(240 * 40));
    append(audio, level(480, 10.0f / 32768));  // power 10: boosted
    append(audio, silence(240 * 40));
    std::vector<QuietHit> hits;
    recognizer->process(audio, std::nullopt);
    hits = recognizer->quietHits();
    auto flushed = recognizer->flushQuietHits();
    hits.insert(hits.end(), flushed.begin(), flushed.end());
    NativeRoviroRecognizer::beginQuietWork = saved;

    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].band, QuietHit::Band::belowGate);
    EXPECT_EQ(hits[0].label, "pop");
    EXPECT_EQ(hits[0].frameIndex, 1);
    EXPECT_EQ(hits[0].floor, 3.0f);
    EXPECT_EQ(hits[0].boostDB, 0.0f);
    EXPECT_EQ(hits[1].band, QuietHit::Band::boosted);
    // The first window of the run holds half the quiet stretch: power 10 / √2, amplified by 15 / that.
    EXPECT_NEAR(hits[1].power, 10 / std::sqrt(2.0f), 1e-3);
    EXPECT_NEAR(hits[1].boostDB, 20 * std::log10(1.5f * std::sqrt(2.0f)), 1e-3);
    ASSERT_TRUE(hits[1].unboostedScore.has_value());
    EXPECT_GT(quietWork, 0);

    // Switching observation off discards an open run.
    recognizer->process(level(480, 60.0f / 32768), std::nullopt);
    ASSERT_TRUE(recognizer->quietTracker().best.has_value());
    recognizer->setObservesQuietWindows(false);
    EXPECT_TRUE(recognizer->flushQuietHits().empty());
}

// --- live rows ---

TEST_F(NativeRoviroRecognizerTest, LiveRowsArePublishedEverySeventhFrameWithTheWinner) {
    auto recognizer = make(constantModel(kPopLogits));
    recognizer->setLiveMonitoringEnabled(true);
    recognizer->setShadowLiveRows({{RoviroSound("pop"), RoviroLiveThreshold{0.5f, 20}, false},
                                   {RoviroSound("cluck"), std::nullopt, false}});
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> shadowRows;
    for (int block = 0; block < 20; ++block) {
        recognizer->process(level(240, 0.2f), std::nullopt);
        if (recognizer->liveFrame()) rows.push_back(recognizer->liveFrame()->frameIndex);
        if (recognizer->shadowLiveFrame()) shadowRows.push_back(recognizer->shadowLiveFrame()->frameIndex);
    }
    EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 8, 15}));
    EXPECT_EQ(shadowRows, rows);
    recognizer->process(level(240 * 2, 0.2f), std::nullopt);  // frames 20 and 21 (a second window)
    // Frame 22 publishes.
    recognizer->process(level(240, 0.2f), std::nullopt);
    ASSERT_TRUE(recognizer->liveFrame().has_value());
    const auto& row = *recognizer->liveFrame();
    EXPECT_EQ(row.winner, "pop");
    EXPECT_TRUE(row.matching.contains(RoviroSound("pop")));
    EXPECT_FALSE(row.probabilities.contains(RoviroSound("silence"))) << "silence is never a sound";
    ASSERT_TRUE(recognizer->shadowLiveFrame().has_value());
    EXPECT_EQ(recognizer->shadowLiveFrame()->thresholds.size(), 1u) << "a row without thresholds is skipped";

    // An equal list keeps the shadow state; a different one drops it and the next frame publishes.
    recognizer->setShadowLiveRows(recognizer->shadowLiveRows());
    recognizer->process(level(240, 0.2f), std::nullopt);
    EXPECT_FALSE(recognizer->shadowLiveFrame().has_value());
    recognizer->setShadowLiveRows({{RoviroSound("pop"), RoviroLiveThreshold{0.5f, 20}, true}});
    recognizer->process(level(240, 0.2f), std::nullopt);
    EXPECT_TRUE(recognizer->shadowLiveFrame().has_value());
}

// --- configuration ---

TEST_F(NativeRoviroRecognizerTest, SpeechGateSettingsReplaceTheGateOnlyWhenTheyChange) {
    auto recognizer = make(constantModel(kSpeechLogits));
    recognizer->setSpeechGateSettings(std::nullopt);
    EXPECT_FALSE(recognizer->speechGateSettings().has_value());
    RoviroSpeechGateSettings settings;
    recognizer->setSpeechGateSettings(settings);
    recognizer->process(level(4800, 0.05f), std::nullopt);
    ASSERT_TRUE(recognizer->speechGateIsOpen());
    ASSERT_EQ(recognizer->speechGateTransitions().size(), 1u);

    recognizer->setSpeechGateSettings(settings);
    EXPECT_TRUE(recognizer->speechGateIsOpen()) << "an equal value keeps the gate";
    EXPECT_EQ(recognizer->speechGateTransitions().size(), 1u);

    settings.openFrames = 5;
    recognizer->setSpeechGateSettings(settings);
    EXPECT_FALSE(recognizer->speechGateIsOpen());
    EXPECT_TRUE(recognizer->speechGateTransitions().empty());

    settings.openFrames = 500;  // sanitised to 20
    recognizer->setSpeechGateSettings(settings);
    EXPECT_EQ(recognizer->speechGateSettings()->openFrames, 20);
    recognizer->process(level(4800, 0.05f), std::nullopt);
    ASSERT_TRUE(recognizer->speechGateIsOpen());
    recognizer->setSpeechGateSettings(settings);
    EXPECT_TRUE(recognizer->speechGateIsOpen()) << "the same out-of-range value again keeps the gate";
}

TEST_F(NativeRoviroRecognizerTest, ModelsWithoutSpeechRecordMinusInfinityAndNoDropouts) {
    auto recognizer = make(constantModel({0, 10}, std::nullopt, {"silence", "pop"}));
    recognizer->process(level(4800, 0.2f), 1.0);
    ASSERT_FALSE(recognizer->speechFrames().empty());
    for (const auto& frame : recognizer->speechFrames()) {
        EXPECT_EQ(frame.probability, -std::numeric_limits<float>::infinity());
        EXPECT_FALSE(frame.background.has_value());
        EXPECT_TRUE(frame.pop.has_value());
    }
    EXPECT_TRUE(recognizer->speechDropouts().empty());
}

}  // namespace
}  // namespace native_roviro_recognizer_tests
}  // namespace burlix
