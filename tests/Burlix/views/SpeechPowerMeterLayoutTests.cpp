// The speech power meter's drawing as data: the scale, the marks drawn for each combination of
// level, statistics and thresholds, the tick labels kept clear of the ends, the readout's
// rounding and the tooltip's wording.
#include "Burlix/views/SpeechPowerMeterLayout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace burlix {
namespace speech_power_meter_layout_tests {
namespace {

using Layout = SpeechPowerMeterLayout;
using Kind = Layout::Shape::Kind;

std::vector<Kind> kinds(const std::vector<Layout::Shape>& shapes) {
    std::vector<Kind> result;
    for (const auto& shape : shapes) result.push_back(shape.kind);
    return result;
}

const Layout::Shape& find(const std::vector<Layout::Shape>& shapes, Kind kind) {
    for (const auto& shape : shapes) {
        if (shape.kind == kind) return shape;
    }
    ADD_FAILURE() << "no shape of kind " << int(kind);
    return shapes.front();
}

TEST(SpeechPowerMeterLayout, PowersSitOnALogarithmicScale) {
    struct Row {
        float power;
        double x;
    };
    const Row rows[] = {{5, 0}, {3, 0}, {-1, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}, {50, 100},
                        {500, 200}, {5000, 300}, {1e9f, 300}};
    for (const Row& row : rows) EXPECT_NEAR(Layout::x(row.power, 300), row.x, 1e-3) << row.power;
}

TEST(SpeechPowerMeterLayout, MarksFollowTheReadingAndTheThresholds) {
    SpeechPowerStats::Summary full;
    full.speechP10 = 50;
    full.speechMedian = 500;
    full.speechP90 = 5000;
    full.roomMedian = 50;
    full.roomP90 = 50;
    struct Row {
        const char* what;
        Layout::Reading reading;
        Layout::Thresholds thresholds;
        std::vector<Kind> drawn;
    };
    const Row rows[] = {
        {"nothing yet, Continue power at the minimum", {}, {50, 50, std::nullopt}, {Kind::track, Kind::minimumLine}},
        {"a level and a peak, Continue power below",
         {200.0f, 400.0f, false, {}},
         {50, 25, std::nullopt},
         {Kind::track, Kind::levelBar, Kind::peakTick, Kind::continuationLine, Kind::minimumLine}},
        {"every band, gate apart from the minimum",
         {std::nullopt, std::nullopt, false, full},
         {50, 25, 100.0f},
         {Kind::track, Kind::roomBand, Kind::upperSpeechBand, Kind::lowerSpeechBand, Kind::continuationLine,
          Kind::gateLine, Kind::gateTriangle, Kind::minimumLine}},
        {"gate sharing the minimum gets its cap",
         {},
         {50, 50, 50.0f},
         {Kind::track, Kind::gateLine, Kind::gateTriangle, Kind::gateCap, Kind::minimumLine}},
    };
    for (const Row& row : rows) EXPECT_EQ(kinds(Layout::shapes(row.reading, row.thresholds, 300)), row.drawn) << row.what;

    const auto shapes = Layout::shapes({0.0f, 5000.0f, true, full}, {50, 25, 50.0f}, 300);
    EXPECT_EQ(find(shapes, Kind::levelBar).width, 2) << "a silent bar keeps 2 points";
    EXPECT_TRUE(find(shapes, Kind::levelBar).speech);
    EXPECT_EQ(find(shapes, Kind::peakTick).x, 299);
    EXPECT_EQ(find(shapes, Kind::roomBand).width, 2) << "a band of one value keeps 2 points";
    EXPECT_NEAR(find(shapes, Kind::lowerSpeechBand).x, 100, 1e-3);
    EXPECT_NEAR(find(shapes, Kind::upperSpeechBand).width, 100, 1e-3);
    EXPECT_EQ(find(shapes, Kind::minimumLine).y, -1);
    EXPECT_EQ(find(shapes, Kind::minimumLine).height, 21);
    const auto& triangle = find(shapes, Kind::gateTriangle).points;
    ASSERT_EQ(triangle.size(), 3u);
    EXPECT_NEAR(triangle[2].first, 100, 1e-3);
    EXPECT_EQ(triangle[2].second, 16);
    EXPECT_NEAR(find(shapes, Kind::gateCap).x, 96, 1e-3);
}

TEST(SpeechPowerMeterLayout, TickLabelsStayClearOfBothEnds) {
    const auto labels = Layout::ticks(300, 9);
    std::vector<std::string> texts;
    for (const auto& label : labels) texts.push_back(label.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"10", "50", "100", "500", "1k", "5k"}));
    EXPECT_NEAR(labels[0].centreX, 30.1, 0.1);
    EXPECT_EQ(labels[5].centreX, 292) << "8 points from the right";
    EXPECT_EQ(labels[0].centreY, 4.5);
    EXPECT_EQ(Layout::ticks(10, 9)[0].centreX, 2) << "the right limit wins on a tiny row";
}

TEST(SpeechPowerMeterLayout, TheReadoutRoundsHalvesAwayAndKeepsItsLine) {
    SpeechPowerStats::Summary speech;
    speech.speechP10 = 39.5f;
    speech.speechMedian = 120.4f;
    speech.speechP90 = 300;
    speech.roomP90 = 8.5f;
    struct Row {
        Layout::Reading reading;
        std::string text;
    };
    const Row rows[] = {
        {{}, " "},
        {{12.5f, std::nullopt, false, {}}, "now 13"},
        {{std::nullopt, std::nullopt, false, speech}, "speech p10 40 \u00b7 median 120 \u00b7 room p90 9"},
        {{1e10f, std::nullopt, false, {}}, "now 10000000000"},
    };
    for (const Row& row : rows) EXPECT_EQ(Layout::readout(row.reading), row.text);
}

TEST(SpeechPowerMeterLayout, TheTooltipNamesEveryLineAndTheGateWording) {
    const std::string common =
        "Window power now (bar; tick: peak of the last 1500 ms), on a log scale. Green band: the last minute's windows "
        "the model judged speech (at Confidence), 10th percentile to median, lighter to the 90th. Grey band: other "
        "windows, median to 90th percentile. Orange line: Power minimum (50); dashed: Continue power (50).";
    const std::string tail = " Quiet windows below every sound's power gate aren't judged, so they count as other.";
    EXPECT_EQ(Layout::tooltip({50.9f, 50, std::nullopt}), common + tail) << "truncated, the dashed line named";
    EXPECT_EQ(Layout::tooltip({50, 50, 50.0f}), common + " Purple cap: Quennivar gate shares Power minimum (50)." + tail);
    EXPECT_EQ(Layout::tooltip({50, 50, 80.7f}), common + " Purple: Quennivar gate Power minimum (80)." + tail);
}

}  // namespace
}  // namespace speech_power_meter_layout_tests
}  // namespace burlix
