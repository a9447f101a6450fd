// Why a kind of blocked capture cannot happen for a sound: the thirteen rules in their order.
#include "DetectionFixture.h"

#include "Burlix/settings/BlockedCaptureGridModel.h"

namespace burlix::detectiontest {
namespace controller_capture_reasons_tests {
namespace {

using Category = BlockedCaptureCategory;

class ControllerCaptureReasons : public DetectionFixture {};

TEST_F(ControllerCaptureReasons, TheFirstRuleThatHoldsGivesTheReason) {
    RoviroSoundAction speaking = RoviroSoundAction::none;
    for (RoviroSoundAction action : allCases<RoviroSoundAction>()) {
        if (SoundAction::handlesSpeech(action)) speaking = action;
    }
    ASSERT_NE(speaking, RoviroSoundAction::none);
    const std::string speakingTitle(SoundAction::title(speaking));
    RoviroBlockerRule veto;
    veto.confidence = 0.5f;

    struct Row {
        const char* name;
        RoviroSound sound;
        Category category;
        std::function<void(RoviroSoundSettings&)> settings;
        std::function<void(BurlixController&)> state;
        std::optional<std::string> expected;
    };
    const auto none = [](auto&) {};
    const auto guards = [](bool typing, bool speech) {
        return [typing, speech](BurlixController& c) {
            RoviroGuardSettings g = *c.roviroGuardSettings;
            g.typing = typing;
            g.speech = speech;
            c.roviroGuardSettings.set(g);
        };
    };
    const auto blockedBy = [](RoviroSoundSet set, std::optional<std::string> gate = std::nullopt) {
        return [set, gate](RoviroSoundSettings& s) {
            s.blockedBy = set;
            s.speechGate = gate;
        };
    };
    const auto gate = [](SpeechGate global) { return [global](BurlixController& c) { c.speechGate.set(global); }; };
    const auto blockers = [](bool on) { return [on](BurlixController& c) { c.soundBlockersEnabled.set(on); }; };
    const std::vector<Row> rows{
        {"1 pop, background", RoviroSound::pop, Category::background, none, none, "Only Pop's speaking and typing guards hold its pops."},
        {"1 pop, other sound", RoviroSound::pop, Category::otherSound, none, none, "Only Pop's speaking and typing guards hold its pops."},
        {"2 pop, speech guard on", RoviroSound::pop, Category::speech, none, guards(true, true), std::nullopt},
        {"2 pop, speech guard off", RoviroSound::pop, Category::speech, none, guards(true, false),
         "Pause pops while Speaking is off, so speech never holds Pop."},
        {"3 pop, typing guard on", RoviroSound::pop, Category::typing, none, guards(true, true), std::nullopt},
        {"3 pop, typing guard off", RoviroSound::pop, Category::typing, none, guards(false, true),
         "Pause pops while Typing is off, so typing never holds Pop."},
        {"4 typing", RoviroSound::cluck, Category::typing, none, none, "Only Pop pauses while typing."},
        {"5 no speech blocker", RoviroSound::cluck, Category::speech, blockedBy({RoviroSound::hum}), none, "Speech isn't in Cluck's Blocked by."},
        {"6 action handles speech", RoviroSound::cluck, Category::speech,
         [&](RoviroSoundSettings& s) {
             s.blockedBy = RoviroSoundSet{RoviroSound::speech};
             s.action = speaking;
         },
         gate(SpeechGate::model), "Cluck's action (" + speakingTitle + ") handles speech, so speech never blocks it."},
        {"7 model gate", RoviroSound::cluck, Category::speech, blockedBy({RoviroSound::speech}, "model"), gate(SpeechGate::model), std::nullopt},
        {"7 both gates", RoviroSound::cluck, Category::speech, blockedBy({RoviroSound::speech}, "both"), gate(SpeechGate::model), std::nullopt},
        {"8 silero", RoviroSound::cluck, Category::speech, blockedBy({RoviroSound::speech}, "silero"), gate(SpeechGate::model),
         "Cluck's speech gate is Silero: Silero blocks it after its clip is saved, so there's no near-miss to record."},
        {"9 gate off", RoviroSound::cluck, Category::speech, blockedBy({RoviroSound::speech}), gate(SpeechGate::off),
         "The speech gate is off, so speech never blocks Cluck."},
        {"10 a vetoing rule, blockers off", RoviroSound::cluck, Category::otherSound,
         [&](RoviroSoundSettings& s) {
             s.blockedBy = RoviroSoundSet{RoviroSound::hum};
             s.setBlockerRule(veto, RoviroSound::hum);
         },
         blockers(false), std::nullopt},
        {"11 blockers on", RoviroSound::cluck, Category::background, blockedBy({RoviroSound::background}), blockers(true), std::nullopt},
        {"11 blockers off", RoviroSound::cluck, Category::background, blockedBy({RoviroSound::background}), blockers(false),
         "Sound blockers are switched off."},
        {"12 no background blocker", RoviroSound::cluck, Category::background, blockedBy({RoviroSound::hum}), blockers(true),
         "Background isn't in Cluck's Blocked by."},
        {"13 no other sound", RoviroSound::cluck, Category::otherSound, blockedBy({RoviroSound::speech}), blockers(true),
         "No other sound is in Cluck's Blocked by."},
    };
    build();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RoviroSoundSettings settings = acting();
        settings.blockerRules.reset();
        row.settings(settings);
        setSettings(row.sound, settings);
        controller->speechGate.set(SpeechGate::model);
        controller->soundBlockersEnabled.set(true);
        controller->roviroGuardSettings.set(RoviroGuardSettings{});
        row.state(*controller);
        EXPECT_EQ(controller->blockedCaptureUnavailableReason(row.sound, row.category), row.expected);
    }
}

TEST_F(ControllerCaptureReasons, GridCellsFollowTheSettingsAndATickStoresAnExplicitSet) {
    build();
    using BlockedCaptureGridModel::Cell;
    const auto cell = [&](Category category) { return BlockedCaptureGridModel::cell(*controller, RoviroSound::pop, category); };
    EXPECT_EQ(cell(Category::speech), (Cell{std::nullopt, true})) << "the pop's default set";
    EXPECT_EQ(cell(Category::typing), (Cell{std::nullopt, true}));
    EXPECT_EQ(cell(Category::background), (Cell{"Only Pop's speaking and typing guards hold its pops.", false}));

    BlockedCaptureGridModel::setCaptured(*controller, RoviroSound::pop, Category::typing, false);
    EXPECT_EQ(controller->settingsFor(RoviroSound::pop).blockedCaptures, BlockedCaptureCategorySet{Category::speech});
    EXPECT_EQ(cell(Category::typing), (Cell{std::nullopt, false}));
    BlockedCaptureGridModel::setCaptured(*controller, RoviroSound::pop, Category::typing, true);
    EXPECT_EQ(controller->settingsFor(RoviroSound::pop).blockedCaptures,
              (BlockedCaptureCategorySet{Category::speech, Category::typing}));
}

}  // namespace
}  // namespace controller_capture_reasons_tests
}  // namespace burlix::detectiontest
