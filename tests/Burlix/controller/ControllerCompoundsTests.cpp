// Compound sounds on a headless controller: which compounds become live, generations and the
// state a refresh keeps or resets, and each frame's acceptance, claims and releases.
#include "DetectionFixture.h"

namespace burlix::detectiontest {
namespace controller_compounds_tests {
namespace {

using Frame = NativeRoviroRecognizer::RawFrame;

const RoviroSound compound("cluck_hum");
const RoviroSound cluck = RoviroSound::cluck;

class ControllerCompounds : public DetectionFixture {
public:
    // The model defines "cluck_hum" of cluck and hum with a window of 0 to `maximumMs`; all three
    // sounds act. Refreshes without force.
    void define(double maximumMs = 400) {
        if (!controller) build();
        setSettings(compound, acting());
        setSettings(cluck, acting());
        setSettings(RoviroSound("hum"), acting());
        ShadowCompositeDefinition definition;
        definition.name = compound.rawValue();
        definition.components = {"cluck", "hum"};
        definition.pairWindowMs = {0, maximumMs};
        controller->setModelCompoundDefinitions({{definition.name, definition}});
        controller->refreshLiveCompounds(false);
    }

    static ShadowCompositeDetection component(const std::string& sound, double at) {
        ShadowCompositeDetection detection;
        detection.sound = sound;
        detection.at = at;
        detection.completedAt = at;
        detection.decisionAvailableAt = at;
        detection.confidence = 0.9f;
        detection.component = true;
        return detection;
    }
    static ShadowCompositeDetection completed(double cluckAt, double humAt) {
        ShadowCompositeDetection detection;
        detection.sound = compound.rawValue();
        detection.components = {component("cluck", cluckAt), component("hum", humAt)};
        detection.at = cluckAt;
        detection.completedAt = humAt;
        detection.decisionAvailableAt = humAt + 0.075;
        detection.confidence = 0.8f;
        return detection;
    }

    // One frame at `at` from the worker of the current generation.
    void frame(double at, std::vector<ShadowCompositeDetection> detections = {}, std::set<std::string> blocked = {}) {
        Frame raw;
        raw.at = at;
        raw.power = 100;
        raw.blockedSounds = std::move(blocked);
        controller->handleLiveCompoundFrame(detections, raw, controller->liveCompoundGeneration);
        runMain();
    }
};

TEST_F(ControllerCompounds, OnlyValidRecognisedCompoundsThatFitTheHistoryBecomeLive) {
    struct Row {
        const char* what;
        std::function<void(ControllerCompounds&)> change;
        bool live;
    };
    // Components without timing settings lag by 0.12 s: 2 × 0.12 + 6.760 s fits in 7 s.
    const std::vector<Row> rows{
        {"window 6760 ms", [](ControllerCompounds& t) { t.define(6760); }, true},
        {"window 6761 ms", [](ControllerCompounds& t) { t.define(6761); }, false},
        {"compound switched off",
         [](ControllerCompounds& t) {
             t.define();
             RoviroSoundSettings off = acting();
             off.enabled = false;
             t.setSettings(compound, off);
             t.controller->refreshLiveCompounds(false);
         },
         false},
        {"the user's definition names a component the model lacks",
         [](ControllerCompounds& t) {
             t.define();
             RoviroSoundSettings own = acting();
             own.composite = t.controller->modelCompoundDefinitions().at(compound.rawValue());
             own.composite->components = {"cluck", "bell"};
             t.setSettings(compound, own);
             t.controller->refreshLiveCompounds(false);
         },
         false},
    };
    for (const Row& row : rows) {
        restart();
        row.change(*this);
        EXPECT_EQ(controller->liveCompoundConfigurations.size(), row.live ? 1u : 0u) << row.what;
        EXPECT_EQ(native().compoundInstalls.empty() ? 0u : native().compoundInstalls.back().first.size(), row.live ? 1u : 0u)
            << row.what;
    }
}

TEST_F(ControllerCompounds, SameRefreshKeepsTheStateAForcedOneResetsItAndStaleReportsChangeNothing) {
    define();
    ASSERT_EQ(native().compoundInstalls.size(), 1u);
    const Uuid first = controller->liveCompoundGeneration;
    EXPECT_EQ(native().compoundInstalls[0].second, first);
    frame(1000, {component("cluck", 1000)});
    ASSERT_TRUE(controller->deferredCompoundActions.contains({"cluck", 1000}));
    controller->compoundActionRouter.completed.insert({"hum", 999});

    controller->refreshLiveCompounds(false);
    EXPECT_EQ(controller->liveCompoundGeneration, first);
    EXPECT_EQ(native().compoundInstalls.size(), 1u);
    EXPECT_EQ(controller->compoundFrameHistory.size(), 1u);
    EXPECT_TRUE(controller->compoundActionRouter.completed.contains({"hum", 999}));

    // Frames and resets of another generation are not ours.
    Frame stale;
    stale.at = 1000.015;
    controller->handleLiveCompoundFrame({component("hum", 1000.015)}, stale, Uuid::random());
    controller->liveCompoundsUnavailable(Uuid::random());
    EXPECT_EQ(controller->compoundFrameHistory.size(), 1u);
    EXPECT_EQ(controller->deferredCompoundActions.size(), 1u);

    controller->refreshLiveCompounds(true);
    EXPECT_NE(controller->liveCompoundGeneration, first);
    EXPECT_EQ(native().compoundInstalls.size(), 2u);
    EXPECT_TRUE(controller->compoundFrameHistory.empty());
    EXPECT_TRUE(controller->compoundActionRouter.completed.empty());
    EXPECT_TRUE(controller->deferredCompoundActions.empty());
    EXPECT_TRUE(performer().calls.empty()) << "held actions are dropped, not run";

    // The worker's reset of the current generation empties the state too, through the main actor.
    frame(1001, {component("cluck", 1001)});
    ASSERT_FALSE(controller->deferredCompoundActions.empty());
    native().onCompoundUnavailable(controller->liveCompoundGeneration);
    runMain();
    EXPECT_TRUE(controller->deferredCompoundActions.empty());
    EXPECT_TRUE(controller->compoundFrameHistory.empty());
}

TEST_F(ControllerCompounds, HeldActionIsReleasedOnlyPastItsDeadlinePlusTheReorderDelay) {
    define();
    frame(1000, {component("cluck", 1000)});
    ASSERT_DOUBLE_EQ(controller->deferredCompoundActions.at({"cluck", 1000}).deadline, 1000.4);
    // Deadline 1000.4 plus the reorder delay of 0.12 s.
    frame(1000.4 + 0.12 + 1e-9);
    EXPECT_TRUE(performer().calls.empty());
    frame(1000.535);
    ASSERT_EQ(performer().calls.size(), 1u);
    EXPECT_NEAR(performer().calls[0].deadline, 1000.535 + 0.075 + 1, 1e-9);
    EXPECT_TRUE(controller->deferredCompoundActions.empty());
}

TEST_F(ControllerCompounds, CompoundClaimsItsComponentBeforeTheReleaseOfTheSameFrame) {
    define();
    frame(1000, {component("cluck", 1000)});
    frame(1000.2, {component("hum", 1000.2)});
    ASSERT_EQ(controller->deferredCompoundActions.size(), 2u);
    // This frame would release the cluck; the compound that completes in it claims both parts.
    frame(1000.6, {completed(1000, 1000.2)});
    EXPECT_TRUE(controller->deferredCompoundActions.empty());
    EXPECT_TRUE(controller->compoundActionRouter.completed.contains({"cluck", 1000}));
    ASSERT_EQ(performer().calls.size(), 1u) << "only the compound acts";
    frame(1002);
    EXPECT_EQ(performer().calls.size(), 1u);
}

TEST_F(ControllerCompounds, DetectionsWithoutEvidenceBlockedOrDuringPlaybackAreDropped) {
    define();
    // The compound's last component frame fell out of the 8 s history.
    frame(1000);
    frame(1008.1);
    frame(1008.2, {completed(999.9, 1000)});
    EXPECT_TRUE(performer().calls.empty());
    EXPECT_FALSE(controller->compoundFrameHistory.contains(1000));
    // The frame blocks the sound.
    frame(1009, {component("cluck", 1009)}, {"cluck"});
    EXPECT_TRUE(controller->deferredCompoundActions.empty());

    // Playback at the frame empties the held actions: none of them ever runs.
    frame(1010, {component("cluck", 1010)});
    ASSERT_EQ(controller->deferredCompoundActions.size(), 1u);
    {
        std::lock_guard guard(PlaybackGuard::lock());
        PlaybackGuard::stateLocked().intervals.push_back({1010.5, 1011, std::nullopt});
    }
    frame(1010.6, {component("hum", 1010.6)});
    EXPECT_TRUE(controller->deferredCompoundActions.empty());
    EXPECT_TRUE(controller->compoundFrameHistory.empty());
    frame(1012);
    EXPECT_TRUE(performer().calls.empty());
}

}  // namespace
}  // namespace controller_compounds_tests
}  // namespace burlix::detectiontest
