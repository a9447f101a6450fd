#include "BurlixCore/clips/AppleSounds.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace apple_sounds_tests {
namespace {

namespace fs = std::filesystem;
using AppleSounds::AnalysisResult;
using AppleSounds::ClassificationResult;
using AppleSounds::Window;

// Delivers its script, in the order given, and records how it was asked.
class ScriptedClassifier final : public AppleSounds::SoundClassifier {
public:
    explicit ScriptedClassifier(std::vector<AnalysisResult> script, bool available = true)
        : script_(std::move(script)), available_(available) {}
    bool analyse(const AudioFileContents& audio, double windowSeconds, double overlapFactor,
                 const std::function<void(const AnalysisResult&)>& deliver) override {
        frames = audio.frames;
        window = windowSeconds;
        overlap = overlapFactor;
        for (const AnalysisResult& result : script_) deliver(result);
        return true;
    }
    bool isAvailable() const override { return available_; }
    std::int64_t frames = -1;
    double window = 0;
    double overlap = 0;

private:
    std::vector<AnalysisResult> script_;
    bool available_;
};

struct AppleSoundsTest : ::testing::Test {
    test::TempDir dir{"sounds"};
    fs::path clip = dir / "clip.wav";
    void SetUp() override {
        std::vector<float> samples(16000, 0.25f);
        ASSERT_TRUE(AudioFile::write(clip, samples, 16000, 1, AudioFile::Format::wav16));
    }
};

TEST_F(AppleSoundsTest, WindowsComeSortedWithTheLargerConfidenceOfARepeatedLabel) {
    ScriptedClassifier classifier({
        ClassificationResult{0.375, {{"dog_bark", 0.4}}},
        AppleSounds::OtherResult{},
        ClassificationResult{0.0, {{"speech", 0.2}, {"speech", 0.6}, {"music", 0.1}}},
        ClassificationResult{0.375, {{"cough", 0.3}}},  // same start: stays after the first
    });
    int measured = 0;
    const auto measure = [&](const std::function<void()>& step) {
        ++measured;
        step();
    };

    const auto windows = AppleSounds::windows(clip, classifier, measure);

    EXPECT_EQ(windows, (std::vector<Window>{{0.0, {{"speech", 0.6}, {"music", 0.1}}},
                                            {0.375, {{"dog_bark", 0.4}}},
                                            {0.375, {{"cough", 0.3}}}}));
    EXPECT_EQ(measured, 3);  // once per classification result, never for the other kind
    EXPECT_EQ(classifier.frames, 16000);
    EXPECT_DOUBLE_EQ(classifier.window, 0.75);
    EXPECT_DOUBLE_EQ(classifier.overlap, 0.5);
    EXPECT_EQ(AppleSounds::windows(clip, classifier), windows);  // no measuring function
}

TEST_F(AppleSoundsTest, EveryFailureGivesNoWindows) {
    ScriptedClassifier scripted({ClassificationResult{0, {{"speech", 1}}}});
    ScriptedClassifier unavailable({ClassificationResult{0, {{"speech", 1}}}}, false);
    test::writeFile(dir / "empty.wav", "");
    test::writeFile(dir / "text.wav", "not audio");
    std::vector<float> none;
    ASSERT_TRUE(AudioFile::write(dir / "silent.wav", none, 16000, 1, AudioFile::Format::wav16));

    for (const fs::path& file : {dir / "missing.wav", dir / "empty.wav", dir / "text.wav", dir / "silent.wav"}) {
        EXPECT_TRUE(AppleSounds::windows(file, scripted).empty()) << file;
    }
    EXPECT_EQ(scripted.frames, -1);  // the classifier was never asked
    EXPECT_TRUE(AppleSounds::windows(clip, unavailable).empty());
    EXPECT_EQ(unavailable.frames, -1) << "nothing is decoded for a classifier that cannot run";
    EXPECT_TRUE(AppleSounds::best({}).empty());
}

TEST(AppleSounds, BestAndDisplay) {
    const std::vector<Window> windows{{0, {{"A", 0.2}, {"B", 0.9}}}, {0.375, {{"A", 0.7}}}};
    EXPECT_EQ(AppleSounds::best(windows), (std::map<std::string, double>{{"A", 0.7}, {"B", 0.9}}));
    EXPECT_EQ(AppleSounds::display("dog_bark__loud-Ü"), "dog bark  loud-Ü");
}

}  // namespace
}  // namespace apple_sounds_tests
}  // namespace burlix
