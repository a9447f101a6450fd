// What a pop that clicks shows at the pointer: the ripple in the user's settings and the pop's
// dynamics, the other cue chosen for the pop click, or nothing; the cue in force per target,
// storing a choice, and the delayed preview on a fake clock.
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


TEST_F(ControllerCues, TheCueInForcePerTarget) {
    using Cue = CursorCueStyle;
    using Action = RoviroSoundAction;
    (void)defaults.set("actionCursorStyles",
                       UserDefaults::Value(UserDefaults::Value::Dictionary{
                           {"roviro.cluck.enter", UserDefaults::Value("spark")},
                           {"roviro.cluck.none", UserDefaults::Value("pending")},
                           {"roviro.speech.enter", UserDefaults::Value("spark")},
                           {"roviro.hum.enter", UserDefaults::Value("spark")},
                           {"korvathHiss.scroll", UserDefaults::Value("orbit")}}));
    build();
    struct Row {
        const char* what;
        CursorCueTarget target;
        Cue expected;
    };
    const Row rows[] = {
        {"stored and offered", CursorCueTarget::roviro(RoviroSound::cluck, Action::enter), Cue::spark},
        {"stored but never offered: the default", CursorCueTarget::roviro(RoviroSound::cluck, Action::none), Cue::pulse},
        {"nothing stored: the default", CursorCueTarget::roviro(RoviroSound::cluck, Action::cancelQuennivarUtterance),
         Cue::cancelSlash},
        {"blocker-only: always off", CursorCueTarget::roviro(RoviroSound::speech, Action::enter), Cue::off},
        {"held, default pulse: off, whatever is stored", CursorCueTarget::roviro(RoviroSound::hum, Action::enter), Cue::off},
        {"held, default slash: kept", CursorCueTarget::roviro(RoviroSound::hum, Action::cancelQuennivarUtterance),
         Cue::cancelSlash},
        {"hiss scroll stored", CursorCueTarget::korvathHissScroll(), Cue::orbit},
        {"pop click default", CursorCueTarget::popClick(), Cue::originalPop},
    };
    for (const Row& row : rows) EXPECT_EQ(controller->cursorCue(row.target), row.expected) << row.what;
}

TEST_F(ControllerCues, StoringAChoiceKeepsTheOthersAndRefusesWhatTheTargetDoesNotOffer) {
    build();
    const auto target = CursorCueTarget::roviro(RoviroSound::cluck, RoviroSoundAction::enter);
    controller->setCursorCue(CursorCueStyle::pending, target);
    controller->setCursorCue(CursorCueStyle::pulse, target);  // already in force (the default)
    EXPECT_TRUE(controller->cursorCueStyles->empty());
    const auto untouched = defaults.dictionary("actionCursorStyles");
    EXPECT_TRUE(!untouched || untouched->empty());

    controller->setCursorCue(CursorCueStyle::stopSign, target);
    controller->setCursorCue(CursorCueStyle::off, CursorCueTarget::popClick());
    EXPECT_EQ(controller->cursorCue(target), CursorCueStyle::stopSign);
    EXPECT_EQ(controller->cursorCue(CursorCueTarget::popClick()), CursorCueStyle::off);
    const auto stored = defaults.dictionary("actionCursorStyles");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 2u);
    EXPECT_EQ(*stored->at("roviro.cluck.enter").string(), "stopSign");
    EXPECT_EQ(*stored->at("pop.click").string(), "off");
}

TEST_F(ControllerCues, APreviewShowsTheCueAfterAPauseUnlessItChangedOrWasReplaced) {
    build();
    const auto cluck = CursorCueTarget::roviro(RoviroSound::cluck, RoviroSoundAction::enter);
    const auto hiss = CursorCueTarget::korvathHissScroll();
    controller->setCursorCue(CursorCueStyle::spark, cluck);

    // Shown 0.6 s after the request, once.
    controller->previewCursorCue(cluck);
    advance(0.59);
    EXPECT_TRUE(cues().shown.empty());
    advance(0.02);
    EXPECT_EQ(cues().shown, std::vector<CursorCueStyle>{CursorCueStyle::spark});
    EXPECT_FALSE(controller->isPreviewingCursorCue());

    // Pressing again restarts the pause; the first request shows nothing.
    cues().shown.clear();
    controller->previewCursorCue(cluck);
    advance(0.4);
    controller->previewCursorCue(cluck);
    advance(0.4);
    EXPECT_TRUE(cues().shown.empty());
    advance(0.21);
    EXPECT_EQ(cues().shown.size(), 1u);

    // A style changed meanwhile is not shown; choosing the same style again cancels nothing.
    cues().shown.clear();
    controller->previewCursorCue(cluck);
    controller->setCursorCue(CursorCueStyle::spark, cluck);
    EXPECT_TRUE(controller->isPreviewingCursorCue()) << "the style in force was picked again";
    controller->setCursorCue(CursorCueStyle::orbit, cluck);
    EXPECT_FALSE(controller->isPreviewingCursorCue()) << "a new choice for the previewed target cancels it";
    advance(1);
    EXPECT_TRUE(cues().shown.empty());

    // A target whose cue is off cancels the running preview and shows nothing.
    controller->previewCursorCue(cluck);
    controller->previewCursorCue(hiss);
    advance(1);
    EXPECT_TRUE(cues().shown.empty());

    // Another target's new choice leaves the preview alone; changing the sound's action cancels it.
    controller->previewCursorCue(cluck);
    controller->setCursorCue(CursorCueStyle::erase, hiss);
    EXPECT_TRUE(controller->isPreviewingCursorCue());
    setSettings(RoviroSound::cluck, acting(RoviroSoundAction::enter));
    controller->setRoviroSoundSettings(acting(RoviroSoundAction::none), RoviroSound::cluck, false);
    EXPECT_FALSE(controller->isPreviewingCursorCue());
    advance(1);
    EXPECT_TRUE(cues().shown.empty());

    // The pop click previews as a template pop's ripple without a signal.
    controller->previewCursorCue(CursorCueTarget::popClick());
    advance(0.6);
    ASSERT_EQ(cues().ripples.size(), 1u);
    EXPECT_EQ(cues().ripples[0].source, PopEventSource::native);
    EXPECT_EQ(cues().ripples[0].dynamics, PopVisualizationDynamics());

    // A preview due after its controller is gone does nothing.
    controller->previewCursorCue(hiss);
    controller.reset();
    advance(1);
    EXPECT_TRUE(cues().shown.empty());
}

}  // namespace
}  // namespace controller_cues_tests
}  // namespace burlix::detectiontest
