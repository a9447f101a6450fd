// What a pop that clicks shows at the pointer: the ripple in the user's settings and the pop's
// dynamics, the other cue chosen for the pop click, or nothing.
#include "DetectionFixture.h"

namespace burlix::detectiontest {
namespace controller_cues_tests {
namespace {

class ControllerCues : public DetectionFixture {};

TEST_F(ControllerCues, APopShowsTheCueChosenForThePopClick) {
    build();
    const PopVisualizationSettings settings{156, 2, 0.8};
    controller->visualizationSettings.set(settings);
    const PopVisualizationSignal loudPoorMatch{-12, 8.5};

    // Nothing stored: the ripple, sized by the pop's signal.
    controller->showPopVisualization(PopEventSource::native, loudPoorMatch);
    controller->showPopVisualization(PopEventSource::roviro, std::nullopt);
    ASSERT_EQ(cues().ripples.size(), 2u);
    EXPECT_EQ(cues().ripples[0].source, PopEventSource::native);
    EXPECT_EQ(cues().ripples[0].settings, settings);
    EXPECT_EQ(cues().ripples[0].dynamics, PopVisualizationDynamics(loudPoorMatch));
    EXPECT_EQ(cues().ripples[1].dynamics, PopVisualizationDynamics()) << "no signal, plain ripple";

    struct Row {
        const char* stored;
        std::vector<CursorCueStyle> shown;
        std::size_t ripples;
    };
    const Row rows[] = {
        {"spark", {CursorCueStyle::spark}, 0},
        {"off", {}, 0},
        {"pending", {}, 1},  // not offered for the pop click: the ripple, its default
        {"originalPop", {}, 1},
    };
    for (const Row& row : rows) {
        cues().shown.clear();
        cues().ripples.clear();
        controller->cursorCueStyles.set({{"pop.click", *fromRawValue<CursorCueStyle>(row.stored)}});
        controller->showPopVisualization(PopEventSource::talon, std::nullopt);
        EXPECT_EQ(cues().shown, row.shown) << row.stored;
        EXPECT_EQ(cues().ripples.size(), row.ripples) << row.stored;
    }
}

}  // namespace
}  // namespace controller_cues_tests
}  // namespace burlix::detectiontest
