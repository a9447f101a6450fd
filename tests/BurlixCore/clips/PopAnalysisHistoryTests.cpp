#include "BurlixCore/clips/PopAnalysisHistory.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace burlix {
namespace pop_analysis_history_tests {
namespace {

using Json = nlohmann::json;
constexpr std::optional<float> none = std::nullopt;

std::vector<PopAnalysisEntry> entries(std::initializer_list<PopAnalysisEntry> list) { return list; }

TEST(PopAnalysisHistory, AClipShorterThanOneWindowHasOnlyItsConstants) {
    const auto history = analysisHistory({}, 441);
    EXPECT_TRUE(history.frames.empty());
    EXPECT_EQ(history.triggerOffsetSeconds, 0.01);
    EXPECT_EQ(history.bestMatchTimeSeconds, std::nullopt);
    EXPECT_EQ(history.bestMatchDistance, std::nullopt);
    EXPECT_EQ(history.peakPowerTimeSeconds, std::nullopt);
    EXPECT_EQ(history.peakPowerDBFS, std::nullopt);
    EXPECT_EQ(history.toJSON(), (Json{{"schemaVersion", 1}, {"fftSize", 512}, {"strideSamples", 128},
                                      {"frameIntervalSeconds", 0.0029024943310657597}, {"triggerOffsetSeconds", 0.01},
                                      {"frames", Json::array()}}));
}

TEST(PopAnalysisHistory, SummaryFramesAndTies) {
    struct Case {
        const char* name;
        std::vector<PopAnalysisEntry> entries;
        std::optional<double> bestTime;
        std::optional<float> bestDistance;
        std::optional<double> peakTime;
        std::optional<float> peakPower;
    };
    // Trigger at sample 4,410: a centre there is 0 s, 441 samples earlier −0.01 s.
    const float infinity = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"smallest distance and loudest frame",
         entries({{3969, -30, 4.0f}, {4410, -6, 1.5f}, {4851, -12, 2.0f}}), 0.0, 1.5f, 0.0, -6.0f},
        {"equal distances and powers: the earlier frame",
         entries({{3969, -6, 1.5f}, {4410, -6, 1.5f}, {4851, -20, none}}), -0.01, 1.5f, -0.01, -6.0f},
        {"no finite distance anywhere",
         entries({{3969, -20, none}, {4851, -10, infinity}}), std::nullopt, std::nullopt, 0.01, -10.0f},
    };
    for (const auto& c : cases) {
        const auto history = analysisHistory(c.entries, 4410);
        EXPECT_EQ(history.bestMatchTimeSeconds, c.bestTime) << c.name;
        EXPECT_EQ(history.bestMatchDistance, c.bestDistance) << c.name;
        EXPECT_EQ(history.peakPowerTimeSeconds, c.peakTime) << c.name;
        EXPECT_EQ(history.peakPowerDBFS, c.peakPower) << c.name;
        ASSERT_EQ(history.frames.size(), c.entries.size()) << c.name;
        EXPECT_EQ(history.frames.front().timeSeconds, -0.01) << c.name;
        EXPECT_EQ(PopAnalysisHistory::fromJSON(history.toJSON()), history) << c.name;
    }
    // A non-finite distance is stored as none, so the history can always be written as JSON.
    const auto history = analysisHistory(entries({{4410, -3, infinity}}), 4410);
    EXPECT_EQ(history.frames[0].matchDistance, std::nullopt);
    EXPECT_EQ(history.frames[0].timeSeconds, 0.0);
}

TEST(PopAnalysisFrame, ADistanceIsWrittenOnlyWhenPresent) {
    EXPECT_EQ((PopAnalysisFrame{-0.5, -3.5f, none}.toJSON()), (Json{{"timeSeconds", -0.5}, {"powerDBFS", -3.5}}));
    EXPECT_EQ((PopAnalysisFrame{0.25, -3.5f, 0.1f}.toJSON().dump()),
              R"({"matchDistance":0.1,"powerDBFS":-3.5,"timeSeconds":0.25})");
    EXPECT_FALSE(PopAnalysisFrame::fromJSON(Json{{"timeSeconds", 0.0}}));
    EXPECT_FALSE(PopAnalysisFrame::fromJSON(Json{{"timeSeconds", 0.0}, {"powerDBFS", "-3"}}));
}

TEST(PopRecognitionDiagnostics, TheFrameIndexIsOptional) {
    const PopRecognitionDiagnostics without{0.875f, 2000, 0.5f, 300, std::nullopt};
    EXPECT_FALSE(without.toJSON().contains("frameIndex"));
    EXPECT_EQ(PopRecognitionDiagnostics::fromJSON(without.toJSON()), without);
    const PopRecognitionDiagnostics with{0.875f, 2000, 0.5f, 300, 9'000'000'000LL};
    EXPECT_EQ(PopRecognitionDiagnostics::fromJSON(with.toJSON()), with);
    EXPECT_FALSE(PopRecognitionDiagnostics::fromJSON(Json{{"confidence", 0.5}, {"power", 1}, {"probabilityThreshold", 0.5}}));
}

TEST(PopAnalysisHistory, TemplateAgreementVerdicts) {
    // A frame 20 ms after the trigger at distance 1.0.
    const auto matched = analysisHistory(entries({{4410 + 882, -6, 1.0f}}), 4410);
    const auto missed = analysisHistory(entries({{4410 + 882, -6, 3.0f}}), 4410);
    struct Case {
        const char* name;
        KorvathAgreementCapture capture;
        const PopAnalysisHistory& analysis;
        std::optional<bool> verdict;
    };
    const Case cases[] = {
        {"roviro pop the template caught", {false, false, PopEventSource::roviro, 2.0f}, matched, true},
        {"roviro pop the template missed", {false, false, PopEventSource::roviro, 2.0f}, missed, false},
        {"native source", {false, false, PopEventSource::native, 2.0f}, matched, std::nullopt},
        {"talon source", {false, false, PopEventSource::talon, 2.0f}, missed, std::nullopt},
        {"named sound", {false, true, PopEventSource::roviro, 2.0f}, matched, std::nullopt},
        {"shadow sound", {true, false, PopEventSource::roviro, 2.0f}, matched, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(korvathAgrees(c.capture, c.analysis), c.verdict) << c.name;
}

}  // namespace
}  // namespace pop_analysis_history_tests
}  // namespace burlix
