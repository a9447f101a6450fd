#include "Burlix/clips/LocalTranscription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/AudioFile.h"
#include "Platform/SpeechEngine.h"
#include "support/CheckoutPaths.h"
#include "support/SpokenAudio.h"
#include "support/TestSupport.h"

namespace burlix::LocalTranscriptionTests_tests {

using Result = SpeechEngine::Result;

// An engine that replays a fixed list of results and remembers the preset it was asked for.
class ScriptedEngine final : public SpeechEngine {
public:
    explicit ScriptedEngine(std::vector<Result> results, bool fails = false)
        : results_(std::move(results)), fails_(fails) {}
    std::expected<void, Error> analyse(std::span<const float> samples, Preset preset,
                                       const std::function<void(const Result&)>& deliver) override {
        heardSamples = samples.size();
        askedPreset = preset;
        for (const Result& result : results_) deliver(result);
        if (fails_) return std::unexpected(Error::decoderFailed);
        return {};
    }
    std::size_t heardSamples = 0;
    std::optional<Preset> askedPreset;

private:
    std::vector<Result> results_;
    bool fails_;
};

std::filesystem::path writeClip(const test::TempDir& folder, const std::string& name, const std::vector<float>& samples,
                                int rate = 44100) {
    const auto path = folder / name;
    EXPECT_TRUE(AudioFile::write(path, samples, rate, 1, AudioFile::Format::flac24));
    return path;
}

TEST(LocalTranscription, AccumulatesTheEngineResults) {
    test::TempDir folder("local");
    const auto clip = writeClip(folder, "clip.flac", std::vector<float>(44100, 0.01f));
    struct Case {
        const char* name;
        std::vector<Result> results;
        std::optional<std::string> transcript;
    };
    const std::vector<Case> cases{
        {"three finals join with single spaces", {{"a", true}, {"b", true}, {"c", true}}, "a b c"},
        {"partials after a final are not included", {{"a", true}, {"x", false}, {"y", false}}, "a"},
        {"only partials: the newest, trimmed", {{"one", false}, {" one two ", false}}, "one two"},
        {"a blank final adds its separator and is trimmed away", {{"a", true}, {"   ", true}}, "a"},
        {"a leading blank final", {{"  ", true}, {"b", true}}, "b"},
        {"an empty result text changes nothing", {{"a", true}, {"", true}, {"", false}}, "a"},
        {"no results: no words", {}, ""},
        {"white space and line breaks trimmed", {{" \n hi there\t\n", true}}, "hi there"},
    };
    for (const Case& c : cases) {
        ScriptedEngine engine(c.results);
        EXPECT_EQ(LocalTranscription::transcribe(clip, "apple-speech", std::nullopt, &engine), c.transcript) << c.name;
    }
}

TEST(LocalTranscription, ChoosesThePresetByIdentifierAndFailsAsNil) {
    test::TempDir folder("local");
    const auto clip = writeClip(folder, "clip.flac", std::vector<float>(22050, 0.01f));
    struct Case {
        std::string id;
        SpeechEngine::Preset preset;
    };
    for (const Case& c : std::vector<Case>{{"apple-dictation", SpeechEngine::Preset::progressiveShortDictation},
                                           {"apple-speech", SpeechEngine::Preset::transcription},
                                           {"", SpeechEngine::Preset::transcription},
                                           {"gpt-transcribe", SpeechEngine::Preset::transcription}}) {
        ScriptedEngine engine({{"word", true}});
        EXPECT_EQ(LocalTranscription::transcribe(clip, c.id, std::nullopt, &engine), "word") << c.id;
        EXPECT_EQ(engine.askedPreset, c.preset) << c.id;
        EXPECT_NEAR(static_cast<double>(engine.heardSamples), 8000, 16) << "half a second at 16 kHz";
    }

    ScriptedEngine failing({{"heard", true}}, /*fails=*/true);
    EXPECT_EQ(LocalTranscription::transcribe(clip, "apple-speech", std::nullopt, &failing), std::nullopt);
    EXPECT_EQ(LocalTranscription::transcribe(clip, "apple-speech", std::nullopt, nullptr), std::nullopt) << "no model";

    ScriptedEngine engine({{"word", true}});
    test::writeFile(folder / "text.flac", "not audio");
    EXPECT_EQ(LocalTranscription::transcribe(folder / "missing.flac", "apple-speech", std::nullopt, &engine), std::nullopt);
    EXPECT_EQ(LocalTranscription::transcribe(folder / "text.flac", "apple-speech", std::nullopt, &engine), std::nullopt);
    EXPECT_FALSE(engine.askedPreset) << "an unreadable clip never reaches the engine";
}

TEST(LocalTranscription, ChargesTheCallerBucketOnlyWhenGiven) {
    test::TempDir folder("local");
    const auto clip = writeClip(folder, "clip.flac", std::vector<float>(4410, 0.01f));
    CPULedger::BucketCounter counter;
    const CPULedger::Bucket bucket{0, &counter};
    ScriptedEngine engine({{"a", true}, {"b", false}});
    EXPECT_EQ(LocalTranscription::transcribe(clip, "apple-speech", bucket, &engine), "a");
    // The call, reading, the preset, two results and composing.
    EXPECT_EQ(counter.calls.load(), 6u);

    CPULedger::BucketCounter untouched;
    EXPECT_EQ(LocalTranscription::transcribe(clip, "apple-speech", std::nullopt, &engine), "a");
    EXPECT_EQ(untouched.calls.load(), 0u);
}

// The real engine on generated sounds. Slow: each decoder loads its model.
TEST(LocalTranscriptionReal, HearsSpokenWordsAndNoWordsInNoise) {
    if (!SpeechEngine::pocketsphinx()) GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/deps installs it)";
    auto spoken = test::spokenAudio44k("the quick brown fox jumps over the lazy dog");
    if (!spoken) GTEST_SKIP() << spoken.error();
    test::TempDir folder("real");

    const auto speech = writeClip(folder, "speech.flac", *spoken);
    const auto transcript = LocalTranscription::transcribe(speech, "apple-speech");
    ASSERT_TRUE(transcript);
    // Synthetic speech is far from the model's voices: words, not necessarily these words.
    EXPECT_NE(transcript->find(' '), std::string::npos) << "several words: " << *transcript;
    EXPECT_TRUE(LocalTranscription::transcribe(speech, "apple-dictation").value_or("").size() > 0);

    std::vector<float> hiss(44100);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (float& sample : hiss) sample = noise(random);
    std::vector<float> silence(44100, 0.0f);
    for (const auto& [name, clip] :
         std::vector<std::pair<std::string, std::filesystem::path>>{
             {"the sample pop", test::sourceFolder() / "samples/pop.flac"},
             {"the sample hiss", test::sourceFolder() / "samples/hiss.flac"},
             {"white noise", writeClip(folder, "hiss.flac", hiss)},
             {"silence", writeClip(folder, "silence.flac", silence)}}) {
        EXPECT_EQ(LocalTranscription::transcribe(clip, "apple-speech"), "") << name;
    }
    EXPECT_EQ(LocalTranscription::transcribe(folder / "missing.flac", "apple-speech"), std::nullopt);
    EXPECT_EQ(LocalTranscription::transcribe(speech, "apple-speech", std::nullopt, nullptr), std::nullopt) << "no model";
}

}  // namespace burlix::LocalTranscriptionTests_tests
