// The program's sound classifier, the standard noise model heard in 0.75 s windows: what it
// names in real clips (held-out sounds and espeak-ng speech), how its windows cover a clip, and
// that a classifier without a model decodes and names nothing.
#include "Burlix/clips/ModelSoundClassifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

#include "Burlix/app/AppleTagCommand.h"
#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/ClipSoundsCommand.h"
#include "Burlix/clips/ClipSoundTags.h"
#include "BurlixCore/clips/ClipSounds.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/runtime/LinearResampler.h"
#include "support/ShippedModelClips.h"
#include "support/SpokenAudio.h"
#include "support/TestSupport.h"

namespace burlix::ModelSoundClassifierTests_tests {

namespace fs = std::filesystem;

// The weeding default: a speech sample whose "speech" reaches it is dropped.
constexpr double speechMaximum = 0.5;

std::vector<std::string> labelsOf(const std::vector<ClipSounds::Sound>& sounds) {
    std::vector<std::string> labels;
    for (const auto& sound : sounds) labels.push_back(sound.label);
    return labels;
}

TEST(ModelSoundClassifier, NamesTheSoundsOfRealClips) {
    struct Case {
        const char* name;
        std::function<std::vector<float>()> samples;
        int sampleRate;
        // Whether "speech" reaches the weeding default; not asked of the held-out pop and cluck,
        // whose rooms the model hears as speech about a quarter of the time (README).
        std::optional<bool> speech;
        const char* among;      // a label the three named sounds must hold
    };
    const auto upsampled = [](const std::string& name) {
        return [name] { return LinearResampler(16000, 44100).process(test::shippedModelClip(name)); };
    };
    const std::vector<Case> cases{
        {"held-out speech", [] { return test::shippedModelClip("speech"); }, 16000, true, "speech"},
        {"held-out speech at the clips' 44.1 kHz", upsampled("speech"), 44100, true, "speech"},
        {"a held-out pop", [] { return test::shippedModelClip("pop"); }, 16000, std::nullopt, "pop"},
        {"a held-out cluck in a room", upsampled("cluck"), 44100, std::nullopt, "cluck"},
        {"near silence", [] { return test::shippedModelClip("silence"); }, 16000, false, "silence"},
        {"digital silence", [] { return std::vector<float>(44100, 0.0F); }, 44100, false, "silence"},
    };
    ModelSoundClassifier& classifier = ModelSoundClassifier::standard();
    ASSERT_TRUE(classifier.isAvailable());
    test::TempDir folder("classify");
    for (const Case& c : cases) {
        const fs::path clip = folder / (std::string(c.name) + ".flac");
        ASSERT_TRUE(AudioFile::write(clip, c.samples(), c.sampleRate, 1, AudioFile::Format::flac24)) << c.name;
        const auto scores = ClipSounds::scores(clip, {}, classifier);
        ASSERT_EQ(scores.size(), 5u) << c.name << ": every label of the model, in every window";
        for (const auto& [label, confidence] : scores) {
            EXPECT_TRUE(confidence >= 0 && confidence <= 1) << c.name << " " << label << " " << confidence;
        }
        if (c.speech) {
            EXPECT_EQ(scores.at("speech") >= speechMaximum, *c.speech) << c.name << ": " << scores.at("speech");
        }
        const auto named = labelsOf(ClipSounds::classify(clip, classifier));
        EXPECT_EQ(named.size(), 3u) << c.name;
        EXPECT_NE(std::find(named.begin(), named.end(), c.among), named.end())
            << c.name << ": " << testing::PrintToString(scores);
    }
}

TEST(ModelSoundClassifier, HearsSpokenSentencesAsSpeech) {
    const auto spoken = test::spokenAudio44k("The quick brown fox jumps over the lazy dog.");
    if (!spoken) GTEST_SKIP() << spoken.error() << " (scripts/deps installs espeak-ng)";
    test::TempDir folder("spoken");
    const fs::path clip = folder / "spoken.flac";
    ASSERT_TRUE(AudioFile::write(clip, *spoken, 44100, 1, AudioFile::Format::flac24));
    const auto scores = ClipSounds::scores(clip, {}, ModelSoundClassifier::standard());
    ASSERT_TRUE(scores.contains("speech"));
    EXPECT_GE(scores.at("speech"), speechMaximum);
}

// Each window reports each label's highest probability among the frames whose centres lie in it.
TEST(ModelSoundClassifier, WindowsStepByHalfAWindowUntilOneReachesTheEnd) {
    ModelSoundClassifier& classifier = ModelSoundClassifier::standard();
    const auto model = *loadBundled(RoviroModelChoice::standard);
    const std::vector<float> speech = test::shippedModelClip("speech");  // 2.48 s
    test::TempDir folder("windows");
    const fs::path clip = folder / "speech.flac";
    ASSERT_TRUE(AudioFile::write(clip, speech, 16000, 1, AudioFile::Format::flac24));

    const auto windows = AppleSounds::windows(clip, classifier);
    std::vector<double> starts;
    for (const auto& window : windows) starts.push_back(window.start);
    EXPECT_EQ(starts, (std::vector<double>{0, 0.375, 0.75, 1.125, 1.5, 1.875}));

    const auto decoded = AudioFile::read(clip);
    ASSERT_TRUE(decoded);
    const auto frames = PopExplainer::scorePass(*PopExplainer::samples(*decoded), 0, *model, 1.0F);
    const auto speechIndex = static_cast<std::size_t>(
        std::find(model->labels().begin(), model->labels().end(), "speech") - model->labels().begin());
    for (const auto& window : windows) {
        float highest = 0;
        for (const auto& frame : frames) {
            if (frame.time >= window.start && frame.time < window.start + AppleSounds::windowSeconds) {
                highest = std::max(highest, frame.scores[speechIndex]);
            }
        }
        EXPECT_DOUBLE_EQ(window.scores.at("speech"), highest) << "window at " << window.start;
    }

    struct Short {
        const char* name;
        std::size_t samples;
        std::size_t windows;
    };
    for (const Short& c : std::vector<Short>{{"shorter than a window", 3200, 1},
                                             {"exactly one window", 12000, 1},
                                             {"a little over one window", 12800, 2},
                                             {"shorter than one frame", 400, 0}}) {
        const fs::path shortClip = folder / (std::string(c.name) + ".flac");
        const std::vector<float> part(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(c.samples));
        ASSERT_TRUE(AudioFile::write(shortClip, part, 16000, 1, AudioFile::Format::flac24));
        EXPECT_EQ(AppleSounds::windows(shortClip, classifier).size(), c.windows) << c.name;
    }
}

TEST(ModelSoundClassifier, WithoutAModelNothingIsDecodedOrNamed) {
    std::atomic<int> loads = 0;
    ModelSoundClassifier missing([&]() -> std::shared_ptr<const RoviroModel> {
        ++loads;
        return nullptr;
    });
    test::TempDir folder("missing");
    const fs::path clip = folder / "speech.flac";
    test::writeShippedModelClip("speech", clip);
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_TRUE(missing.knownLabels().empty());
    EXPECT_TRUE(ClipSounds::scores(clip, {}, missing).empty());
    EXPECT_TRUE(ClipSoundTags::classifierTagNames(missing).empty());
    AudioFileContents audio;
    audio.sampleRate = 16000;
    audio.channels = 1;
    audio.frames = 16000;
    audio.samples.assign(16000, 0.1F);
    EXPECT_FALSE(missing.analyse(audio, 0.75, 0.5, [](const AppleSounds::AnalysisResult&) { FAIL(); }));
    EXPECT_EQ(loads.load(), 1) << "a model that cannot be loaded is not tried again for every clip";
}

TEST(ModelSoundClassifier, TheProgramNamesSoundsWithTheStandardModel) {
    ModelSoundClassifier& standard = ModelSoundClassifier::standard();
    EXPECT_EQ(ClipSoundsCommand::Services::standard().classifier, &standard);
    EXPECT_EQ(AppleTagCommand::Services::standard().classifier, &standard);
    EXPECT_EQ(standard.knownLabels(), (std::vector<std::string>{"silence", "background", "speech", "cluck", "pop"}));
    // Its labels are what the tag clean-up takes for sound tags; "Speech" stays a kept name.
    EXPECT_EQ(ClipSoundTags::classifierTagNames(standard),
              (std::set<std::string, std::less<>>{"Background", "Cluck", "Pop", "Silence"}));
}

}  // namespace burlix::ModelSoundClassifierTests_tests
