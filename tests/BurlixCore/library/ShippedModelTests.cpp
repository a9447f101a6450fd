// The four shipped models, loaded from the program's resources through the model runtime, must
// hear held-out generated clips (made with another seed than the training sounds) frame by frame
// the way the recogniser feeds them, and the standard model must work end to end through the
// recogniser with its default settings: a broken, mislabelled or mis-bound model cannot land.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/runtime/LinearResampler.h"
#include "BurlixCore/runtime/RoviroContextBuffer.h"
#include "BurlixCore/runtime/RoviroFeatureExtractor.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "Platform/Bundle.h"
#include "Platform/Digest.h"
#include "support/CheckoutPaths.h"
#include "support/SpokenAudio.h"
#include "support/TestSupport.h"

namespace burlix {
namespace shipped_model_tests {
namespace {

const std::filesystem::path clipFolder = test::fixturesFolder() / "shipped-model-clips";

struct Clip {
    std::string sound;
    std::vector<std::string> windowLabels;  // window i is the recogniser's frame i + 1; "" = unclear
    std::vector<float> samples;             // 16 kHz
    std::optional<double> soundStart;       // seconds into the clip, for a clip of a sound
};

Clip loadClip(const std::string& name) {
    const auto index = nlohmann::json::parse(test::readFile(clipFolder / "clips.json"));
    for (const auto& entry : index) {
        if (entry.at("file").get<std::string>() != name + ".f32") {
            continue;
        }
        Clip clip{entry.at("sound").get<std::string>(), entry.at("windowLabels").get<std::vector<std::string>>(), {},
                  std::nullopt};
        if (entry.contains("soundStartSeconds")) {
            clip.soundStart = entry.at("soundStartSeconds").get<double>();
        }
        const std::string bytes = test::readFile(clipFolder / (name + ".f32"));
        clip.samples.resize(bytes.size() / sizeof(float));
        std::memcpy(clip.samples.data(), bytes.data(), clip.samples.size() * sizeof(float));
        return clip;
    }
    ADD_FAILURE() << "no clip " << name << " in " << clipFolder;
    return {};
}

struct ModelFiles {
    std::filesystem::path manifest, weights;
};

std::optional<ModelFiles> shippedFiles(RoviroModelChoice choice) {
    const std::string prefix(ModelChoice::resourcePrefix(choice));
    const auto manifest = Bundle::resource(prefix + "Manifest", "json", "models");
    const auto weights = Bundle::resource(prefix + "Weights", "bin", "models");
    if (!manifest || !weights) {
        return std::nullopt;
    }
    return ModelFiles{*manifest, *weights};
}

// The model as the program loads it: from its resource folders, labels checked against the choice.
std::shared_ptr<RoviroModel> loadShipped(RoviroModelChoice choice) {
    auto model = loadBundled(choice);
    if (!model) {
        ADD_FAILURE() << rawValue(choice) << ": " << describe(model.error());
        return nullptr;
    }
    return *model;
}

struct Judged {
    std::int64_t frameIndex;
    std::string winner;
    float power;  // of the judged window, as the recogniser measures it (32768 × its RMS)
};

// The label that wins each judged frame, by frame index, fed as the recogniser feeds a model:
// windows of 480 samples every 240, log-mel values into the context buffer, the window it returns
// judged with the buffer's input (or each window's features for a model without a context).
std::vector<Judged> winners(const RoviroModel& model, const std::vector<float>& samples) {
    RoviroFeatureExtractor extractor;
    std::optional<RoviroContextBuffer> buffer;
    if (model.context()) {
        buffer.emplace(*model.context());
    }
    std::vector<Judged> result;
    std::vector<float> powers;  // by frame index - 1
    std::int64_t frameIndex = 0;
    for (std::size_t start = 0; start + 480 <= samples.size(); start += 240) {
        ++frameIndex;
        const std::span<const float> window(samples.data() + start, 480);
        double squares = 0;
        for (float sample : window) squares += static_cast<double>(sample) * sample;
        powers.push_back(static_cast<float>(32768.0 * std::sqrt(squares / 480.0)));
        std::int64_t judged = frameIndex;
        std::vector<float> input;
        if (buffer) {
            const auto returned = buffer->push({frameIndex, 0.0F, extractor.logMels(window)});
            if (!returned) {
                continue;
            }
            judged = returned->frameIndex;
            input = buffer->input();
        } else {
            input = extractor.features(window);
        }
        const auto probabilities = model.predict(input);
        if (!probabilities) {
            ADD_FAILURE() << "frame " << judged << ": " << probabilities.error().description();
            continue;
        }
        const auto best = std::max_element(probabilities->begin(), probabilities->end()) - probabilities->begin();
        result.push_back({judged, model.labels()[static_cast<std::size_t>(best)],
                          powers.at(static_cast<std::size_t>(judged - 1))});
    }
    return result;
}

constexpr RoviroModelChoice shippedChoices[] = {RoviroModelChoice::standard, RoviroModelChoice::expanded,
                                                RoviroModelChoice::experimental, RoviroModelChoice::guttural};

std::string choiceName(const testing::TestParamInfo<RoviroModelChoice>& info) {
    return std::string(rawValue(info.param));
}

class ShippedModel : public testing::TestWithParam<RoviroModelChoice> {};

TEST_P(ShippedModel, LoadsWithItsChoicesLabelsAndIsBoundToItsWeights) {
    const auto model = loadShipped(GetParam());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->labels(), ModelChoice::labels(GetParam()));
    const auto files = shippedFiles(GetParam());
    ASSERT_TRUE(files);
    // Without the binding a weights file swapped on its own would load without a word.
    const auto manifest = nlohmann::json::parse(test::readFile(files->manifest));
    ASSERT_TRUE(manifest.contains("weightsSHA256"));
    EXPECT_EQ(manifest["weightsSHA256"], Digest::sha256Hex(test::readFile(files->weights)));
}

// The card beside each model recommends, for each sound it catches, a cutoff and a power gate
// that the recogniser can take: a probability below 1 and a gate above the judging floor.
TEST_P(ShippedModel, ItsCardRecommendsACutoffAndPowerGateForEachOfItsSounds) {
    const auto card = bundledCard(GetParam());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name, rawValue(GetParam()));
    EXPECT_EQ(card->labels, ModelChoice::labels(GetParam()));
    ASSERT_TRUE(card->settings);
    for (const std::string& label : ModelChoice::labels(GetParam())) {
        if (label == "silence" || label == "background" || label == "speech") {
            EXPECT_FALSE(card->settings->contains(label)) << label;
            continue;
        }
        ASSERT_TRUE(card->settings->contains(label)) << label;
        const auto& settings = card->settings->at(label);
        ASSERT_TRUE(settings.contains("confidence") && settings.contains("power")) << label;
        const double* cutoff = std::get_if<double>(&settings.at("confidence").value);
        const double* power = std::get_if<double>(&settings.at("power").value);
        ASSERT_TRUE(cutoff && power) << label;
        EXPECT_GT(*cutoff, 0) << label;
        EXPECT_LT(*cutoff, 1) << label;
        EXPECT_GE(*power, NativeRoviroRecognizer::minimumPower) << label;
    }
}

TEST_P(ShippedModel, HearsHeldOutClipsFrameByFrame) {
    struct Case {
        const char* clip;
        const char* label;
        double minimumShare;  // of the frames that hold the sound, how many it must win
        // Frames of other sounds no louder than this may go either way: the recogniser never acts
        // on the label there, and what a model makes of a room event under the pop gate or of the
        // breath before a word changes from one training run to the next.
        float actsAbove;
    };
    const Case cases[] = {
        {"pop", "pop", 0.5, RoviroRecognizerSettings{}.popPowerThreshold},
        // Near silence; the recogniser does not even judge frames this quiet.
        {"silence", "silence", 0.97, 0.0F},
        {"speech", "speech", 0.8, NativeRoviroRecognizer::minimumPower},
    };
    const auto model = loadShipped(GetParam());
    ASSERT_TRUE(model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const Clip clip = loadClip(c.clip);
        // A context reaches a few windows beyond the judged one, so frames that close to the sound
        // may hear it; further away the model must not.
        const auto nearTheSound = [&](std::int64_t frameIndex) {
            const std::int64_t reach = model->context() ? std::max(model->context()->back, model->context()->ahead) : 0;
            for (std::int64_t other = frameIndex - reach; other <= frameIndex + reach; ++other) {
                if (other >= 1 && other <= static_cast<std::int64_t>(clip.windowLabels.size()) &&
                    clip.windowLabels[static_cast<std::size_t>(other - 1)] == c.label) {
                    return true;
                }
            }
            return false;
        };
        std::size_t holding = 0, won = 0;
        for (const auto& [frameIndex, winner, power] : winners(*model, clip.samples)) {
            const std::string& truth = clip.windowLabels.at(static_cast<std::size_t>(frameIndex - 1));
            if (truth == c.label) {
                ++holding;
                won += winner == c.label ? 1 : 0;
            } else if (!truth.empty() && !nearTheSound(frameIndex) && power > c.actsAbove) {
                EXPECT_NE(winner, c.label) << "frame " << frameIndex << " holds " << truth;
            }
        }
        ASSERT_GT(holding, 0U);
        EXPECT_GE(static_cast<double>(won), c.minimumShare * static_cast<double>(holding))
            << won << " of " << holding << " frames";
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, ShippedModel, testing::ValuesIn(shippedChoices), choiceName);

struct TimedDetection {
    std::string label;
    double at = 0;  // seconds into the clip
};

// The clip played through a recogniser of the standard model with its default settings (and
// `soundSettings`), in blocks of one hop as a live stream arrives, each detection stamped with its
// frame's time: the block's end time less 15 ms for every frame it lies behind the newest.
std::vector<TimedDetection> recognise(const std::shared_ptr<RoviroModel>& model, const Clip& clip,
                                      const RoviroSoundMap<RoviroSoundSettings>& soundSettings = {}) {
    NativeRoviroRecognizer recognizer(model, RoviroRecognizerSettings::defaults(RoviroModelChoice::standard),
                                      RoviroModelChoice::standard);
    if (!soundSettings.empty()) recognizer.setSoundSettings(soundSettings);
    constexpr auto hop = static_cast<std::size_t>(NativeRoviroRecognizer::hopSamples);
    constexpr double frameSeconds = static_cast<double>(hop) / NativeRoviroRecognizer::sampleRate;
    std::vector<TimedDetection> result;
    for (std::size_t start = 0; start < clip.samples.size(); start += hop) {
        const std::size_t end = std::min(clip.samples.size(), start + hop);
        const double capturedAt = static_cast<double>(end) / NativeRoviroRecognizer::sampleRate;
        for (const RoviroDetection& detection :
             recognizer.process(std::span<const float>(clip.samples.data() + start, end - start), capturedAt)) {
            const std::int64_t behind = std::max<std::int64_t>(recognizer.frameIndex() - detection.frameIndex, 0);
            result.push_back({detection.label, capturedAt - static_cast<double>(behind) * frameSeconds});
        }
    }
    return result;
}

TEST(ShippedStandardModel, RecognisesHeldOutClipsWithDefaultSettings) {
    struct Case {
        const char* clip;
        std::optional<std::string> expected;  // the one detection the clip must make, at its onset
    };
    const Case cases[] = {
        {"pop", "pop"},
        {"cluck", "cluck"},  // in a room: the steady room must not veto it as a background sound
        // Steady pink noise 15 dB below the pop's loudest window: a fan's bed must not hide it.
        {"pop-in-noise", "pop"},
        {"silence", std::nullopt},
        {"speech", std::nullopt},
        // Someone typing in the next room: dull clicks over a faint room are not pops or clucks.
        {"keyboards", std::nullopt},
    };
    const auto model = loadShipped(RoviroModelChoice::standard);
    ASSERT_TRUE(model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const Clip clip = loadClip(c.clip);
        const auto detections = recognise(model, clip);
        if (!c.expected) {
            for (const TimedDetection& detection : detections) {
                ADD_FAILURE() << detection.label << " detected at " << detection.at << " s";
            }
            continue;
        }
        ASSERT_TRUE(clip.soundStart);
        ASSERT_EQ(detections.size(), 1U);
        EXPECT_EQ(detections[0].label, *c.expected);
        EXPECT_NEAR(detections[0].at, *clip.soundStart, 0.030);
    }
}

// Pops that people made, from recordings that neither the generators nor training ever gave the
// model (tests/fixtures/recorded-pops/README.md says where each comes from): each laid 0.35 s into
// a second of near silence, its loudest sample at -20 dBFS, must fire once, as a pop, on time,
// wherever its onset falls in the 15 ms grid. A model that learned the generators' pops, or
// their placing against the grid, rather than a pop hears some phases and not others.
TEST(ShippedStandardModel, HearsRecordedPopsOnTimeInEveryHopPhase) {
    const char* const pops[] = {"bo4", "p", "pen"};  // the releases of /b/ and /p/ in three syllables
    constexpr int phases = 8;
    constexpr std::size_t onset = 5600;  // 0.35 s
    const auto model = loadShipped(RoviroModelChoice::standard);
    ASSERT_TRUE(model);
    for (const char* name : pops) {
        const std::string bytes = test::readFile(test::fixturesFolder() / "recorded-pops" / (std::string(name) + ".f32"));
        std::vector<float> pop(bytes.size() / sizeof(float));
        ASSERT_FALSE(pop.empty()) << name;
        std::memcpy(pop.data(), bytes.data(), pop.size() * sizeof(float));
        for (int phase = 0; phase < phases; ++phase) {
            SCOPED_TRACE(testing::Message() << name << ", onset " << phase << "/8 of a hop later");
            Clip clip{"pop", {}, std::vector<float>(16000), std::nullopt};
            // A quiet microphone's own hiss, about -76 dBFS.
            std::minstd_rand noise(static_cast<unsigned>(phase + 1));
            std::normal_distribution<float> hiss(0.0F, 1.6e-4F);
            for (float& sample : clip.samples) sample = hiss(noise);
            const std::size_t start = onset + static_cast<std::size_t>(phase * NativeRoviroRecognizer::hopSamples / phases);
            for (std::size_t i = 0; i < pop.size() && start + i < clip.samples.size(); ++i) {
                clip.samples[start + i] += 0.1F * pop[i];
            }
            clip.soundStart = static_cast<double>(start) / NativeRoviroRecognizer::sampleRate;
            const auto detections = recognise(model, clip);
            ASSERT_EQ(detections.size(), 1U);
            EXPECT_EQ(detections[0].label, "pop");
            EXPECT_NEAR(detections[0].at, *clip.soundStart, 0.030);
        }
    }
}

// With "Speaking" ticked the pop is held by the model's own speech label, on its frame and for
// half a second after: sentences that open with a plosive and hold more in them (spoken by two
// voices, slow and fast, in every hop phase) never pop, and a lone pop in near silence still
// fires once, on time. The pop's settings are those the controller hands over for the guard.
TEST(ShippedStandardModel, HeldBySpeechSpokenSentencesNeverPopAndALonePopStillDoes) {
    RoviroSoundSettings pop = RoviroSoundSettings::defaults(RoviroSound::pop);
    pop.blockedBy = RoviroSoundSet{RoviroSound::speech};
    RoviroBlockerRule hold;
    hold.durationSeconds = 0.5F;
    pop.blockerRules = std::map<std::string, RoviroBlockerRule>{{"speech", hold}};
    const RoviroSoundMap<RoviroSoundSettings> speaking{{RoviroSound::pop, pop}};
    const auto model = loadShipped(RoviroModelChoice::standard);
    ASSERT_TRUE(model);
    constexpr int phases = 8;

    struct Spoken {
        const char* text;
        const char* voice;
        int wordsPerMinute;
    };
    const Spoken sentences[] = {
        {"Paul bought a pair of boots.", "en-gb-x-rp+m3", 140},
        {"Paul bought a pair of boots.", "en-us", 180},
        {"Please pass the butter.", "en-us+f3", 220},
        {"Bob picked a pepper.", "en-gb", 140},
    };
    for (const Spoken& spoken : sentences) {
        auto audio = test::spokenAudio44k(spoken.text, 0.3F, spoken.voice, spoken.wordsPerMinute);
        if (!audio) GTEST_SKIP() << audio.error();
        LinearResampler toModelRate(44'100.0, NativeRoviroRecognizer::sampleRate);
        const std::vector<float> speech = toModelRate.process(*audio);
        for (int phase = 0; phase < phases; ++phase) {
            SCOPED_TRACE(testing::Message() << spoken.text << " (" << spoken.voice << ", " << spoken.wordsPerMinute
                                            << " wpm), " << phase << "/8 of a hop later");
            // Half a second of a quiet room on each side.
            Clip clip{"speech", {}, std::vector<float>(8000 + static_cast<std::size_t>(phase * 30)), std::nullopt};
            clip.samples.insert(clip.samples.end(), speech.begin(), speech.end());
            clip.samples.resize(clip.samples.size() + 8000);
            std::minstd_rand noise(static_cast<unsigned>(phase + 1));
            std::normal_distribution<float> room(0.0F, 1.8e-3F);  // -55 dBFS
            for (float& sample : clip.samples) sample += room(noise);
            for (const TimedDetection& detection : recognise(model, clip, speaking)) {
                EXPECT_NE(detection.label, "pop") << "at " << detection.at << " s";
            }
        }
    }

    const Clip lone = loadClip("pop");
    ASSERT_TRUE(lone.soundStart);
    const auto detections = recognise(model, lone, speaking);
    ASSERT_EQ(detections.size(), 1U);
    EXPECT_EQ(detections[0].label, "pop");
    EXPECT_NEAR(detections[0].at, *lone.soundStart, 0.030);
}

}  // namespace
}  // namespace shipped_model_tests
}  // namespace burlix
