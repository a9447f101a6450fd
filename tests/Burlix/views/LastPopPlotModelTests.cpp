// The last-pop plot's arithmetic: where each pop lands, the trail's fading dots, and the texts.
#include "Burlix/views/LastPopPlotModel.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace burlix {
namespace last_pop_plot_model_tests {
namespace {

using Model = LastPopPlotModel;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

TEST(LastPopPlotModel, PopsLandByDistanceAndPowerAndStayOnTheCanvas) {
    struct Row {
        const char* what;
        PopVisualizationSignal signal;
        PlotPoint at;  // on a canvas of 200 × 100
    };
    const Row rows[] = {
        {"middle", {-21, 6.0f}, {100, 50}},
        {"beyond the bottom-left", {-40, 10}, {0, 100}},
        {"beyond the top-right", {-5, 2}, {200, 0}},
        {"the domains' corners", {-12, 3.5f}, {200, 0}},
        {"NaN power and distance", {nan, nan}, {0, 100}},
        {"infinite power, minus infinite distance", {infinity, -infinity}, {200, 0}},
        {"minus infinite power, infinite distance", {-infinity, infinity}, {0, 100}},
    };
    for (const Row& row : rows) {
        const PlotPoint at = Model::position(row.signal, 200, 100);
        EXPECT_NEAR(at.x, row.at.x, 1e-4) << row.what;
        EXPECT_NEAR(at.y, row.at.y, 1e-4) << row.what;
    }
}

TEST(LastPopPlotModel, TheNewestDotIsLargeAndRingedAndOlderOnesFade) {
    EXPECT_TRUE(Model({}).dots(200, 100).empty());
    EXPECT_TRUE(Model({}).trail(200, 100).empty());

    const Model one({{-20, 6}});
    ASSERT_EQ(one.dots(200, 100).size(), 1u);
    EXPECT_EQ(one.dots(200, 100)[0].radius, 5);
    EXPECT_EQ(one.dots(200, 100)[0].opacity, 1);
    EXPECT_TRUE(one.dots(200, 100)[0].isNewest);
    EXPECT_TRUE(one.trail(200, 100).empty()) << "no line for one pop";

    const Model twelve(std::vector<PopVisualizationSignal>(12, {-20, 6}));
    const auto dots = twelve.dots(200, 100);
    ASSERT_EQ(dots.size(), 12u);
    EXPECT_DOUBLE_EQ(dots[0].radius, 2.4 + 1.0 / 12);
    EXPECT_DOUBLE_EQ(dots[0].opacity, 0.215);
    EXPECT_FALSE(dots[0].isNewest);
    EXPECT_DOUBLE_EQ(dots[10].radius, 2.4 + 11.0 / 12);
    EXPECT_EQ(dots[11].radius, 5);
    EXPECT_EQ(twelve.trail(200, 100).size(), 12u);
    EXPECT_EQ(Model::grid(200, 100).size(), 6u);
    EXPECT_EQ(Model::grid(200, 100)[0], (Model::Line{{50, 0}, {50, 100}}));
}

TEST(LastPopPlotModel, TextsOfTheNewestPop) {
    struct Row {
        std::vector<PopVisualizationSignal> signals;
        std::string power, match, value;
    };
    const Row rows[] = {
        {{}, "Power \u2014", "Match \u2014", "No Korvath pops yet"},
        {std::vector<PopVisualizationSignal>(5, {-17.3f, 5.12f}), "Power -17.3 dBFS", "Match 5.12",
         "5 recent pops. Power -17.3 dBFS, Match 5.12"},
        {{{-20, 6}, {nan, infinity}}, "Power \u2014", "Match \u2014", "2 recent pops. Power \u2014, Match \u2014"},
    };
    for (const Row& row : rows) {
        const Model model(row.signals);
        EXPECT_EQ(model.powerText(), row.power);
        EXPECT_EQ(model.matchText(), row.match);
        EXPECT_EQ(model.accessibilityValue(), row.value);
        EXPECT_EQ(model.isEmpty(), row.signals.empty());
    }
}

}  // namespace
}  // namespace last_pop_plot_model_tests
}  // namespace burlix
