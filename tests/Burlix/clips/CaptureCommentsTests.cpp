#include "Burlix/clips/CaptureComments.h"

#include <gtest/gtest.h>

#include <limits>

namespace burlix {
namespace capture_comments_tests {
namespace {

SavedPopMetadata bareRecord() {
    SavedPopMetadata record;
    record.source = "roviro";
    record.detector = "roviro-native";
    record.appVersion = "1.2";
    record.appGitCommit = "abc123";
    record.appChangeID = std::nullopt;
    record.appBaseCommit = std::nullopt;
    return record;
}

TEST(CaptureComments, ARecordWithoutOptionalValuesHasExactlyTheThirteenFixedComments) {
    EXPECT_EQ(CaptureComments::flacComments(bareRecord(), R"({"a":1})"),
              (std::vector<std::string>{"ENCODER=Burlix", "BURLIX_SCHEMA_VERSION=2", "BURLIX_SOURCE=roviro",
                                        "BURLIX_DETECTOR=roviro-native", "BURLIX_ANALYSIS_FRAMES=0",
                                        "BURLIX_INPUT_DEVICE=", "BURLIX_INPUT_TRANSPORT=", "BURLIX_INPUT_SAMPLE_RATE=",
                                        "BURLIX_APP_VERSION=1.2", "BURLIX_APP_GIT_COMMIT=abc123",
                                        "BURLIX_APP_CHANGE_ID=", "BURLIX_APP_BASE_COMMIT=",
                                        R"(BURLIX_METADATA_JSON={"a":1})"}));
}

TEST(CaptureComments, EveryOptionalValueInItsPlaceAndForm) {
    SavedPopMetadata record = bareRecord();
    record.recognition = PopRecognitionDiagnostics{0.87654f, 1234.5f, 0.5f, 300, 42};
    record.powerDBFS = -20.25f;
    record.distance = 1.5f;
    record.analysis = analysisHistory(std::vector<PopAnalysisEntry>{{4410 - 551, -3.5f, 0.75f}, {4410, -9, 2.0f}}, 4410);
    ASSERT_EQ(record.analysis.bestMatchTimeSeconds, -551 / 44'100.0);
    InputDevice device;
    device.name = "USB Microphone";
    device.transport = "usb";
    record.inputDevice = device;
    record.inputSampleRate = 44'100.7;

    const auto comments = CaptureComments::flacComments(record, "{}");
    ASSERT_EQ(comments.size(), 24u);
    EXPECT_EQ(comments[4], "BURLIX_ANALYSIS_FRAMES=2");
    EXPECT_EQ(comments[5], "BURLIX_INPUT_DEVICE=USB Microphone");
    EXPECT_EQ(comments[6], "BURLIX_INPUT_TRANSPORT=usb");
    EXPECT_EQ(comments[7], "BURLIX_INPUT_SAMPLE_RATE=44100");
    EXPECT_EQ(std::vector<std::string>(comments.begin() + 13, comments.end()),
              (std::vector<std::string>{"BURLIX_RECOGNITION_CONFIDENCE=0.8765", "BURLIX_RECOGNITION_POWER=1234.5000",
                                        "BURLIX_RECOGNITION_PROBABILITY_THRESHOLD=0.5000",
                                        "BURLIX_RECOGNITION_POWER_THRESHOLD=300.0000", "BURLIX_RECOGNITION_FRAME_INDEX=42",
                                        "BURLIX_POWER_DBFS=-20.2500", "BURLIX_MATCH_DISTANCE=1.5000",
                                        "BURLIX_BEST_MATCH_TIME_SECONDS=-0.012494", "BURLIX_BEST_MATCH_DISTANCE=0.7500",
                                        "BURLIX_PEAK_POWER_TIME_SECONDS=-0.012494", "BURLIX_PEAK_POWER_DBFS=-3.5000"}));

    // Without a frame index the four recognition numbers stay and the index goes.
    record.recognition->frameIndex = std::nullopt;
    const auto withoutIndex = CaptureComments::flacComments(record, "{}");
    EXPECT_EQ(withoutIndex.size(), 23u);
    EXPECT_EQ(withoutIndex[17], "BURLIX_POWER_DBFS=-20.2500");
}

TEST(CaptureComments, DeviceNamesAndInputRates) {
    struct Case {
        const char* name;
        std::optional<InputDevice> device;
        std::optional<double> rate;
        std::string deviceComment;
        std::string rateComment;
    };
    InputDevice refused;
    refused.name = "Jane's AirPods Pro 2 serial 12345678";
    InputDevice nameless;
    nameless.transport = "bluetooth";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"refused name", refused, 48'000.0, "Microphone", "48000"},
        {"no name", nameless, 44'100.7, "Microphone", "44100"},
        {"no device", std::nullopt, std::nullopt, "", ""},
        {"NaN rate", std::nullopt, nan, "", ""},
        {"infinite rate", std::nullopt, -infinity, "", ""},
        {"rate beyond 64-bit integers", std::nullopt, 1e19, "", ""},
        {"largest rate that fits", std::nullopt, 9'223'372'036'854'774'784.0, "", "9223372036854774784"},
    };
    for (const auto& c : cases) {
        SavedPopMetadata record = bareRecord();
        record.inputDevice = c.device;
        record.inputSampleRate = c.rate;
        const auto comments = CaptureComments::flacComments(record, "{}");
        EXPECT_EQ(comments[5], "BURLIX_INPUT_DEVICE=" + c.deviceComment) << c.name;
        EXPECT_EQ(comments[7], "BURLIX_INPUT_SAMPLE_RATE=" + c.rateComment) << c.name;
    }
}

TEST(CaptureComments, ExtremesUseTheirFixedDecimals) {
    SavedPopMetadata record = bareRecord();
    record.analysis.bestMatchTimeSeconds = -0.0125;
    record.analysis.peakPowerDBFS = -3.5f;
    const auto comments = CaptureComments::flacComments(record, "{}");
    ASSERT_EQ(comments.size(), 15u);
    EXPECT_EQ(std::vector<std::string>(comments.begin(), comments.begin() + 13),
              CaptureComments::flacComments(bareRecord(), "{}"));
    EXPECT_EQ(comments[13], "BURLIX_BEST_MATCH_TIME_SECONDS=-0.012500");
    EXPECT_EQ(comments[14], "BURLIX_PEAK_POWER_DBFS=-3.5000");
}

}  // namespace
}  // namespace capture_comments_tests
}  // namespace burlix
