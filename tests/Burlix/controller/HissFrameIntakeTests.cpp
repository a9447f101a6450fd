#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Burlix/audio/RecorderActivity.h"
#include "IntakeFixture.h"

namespace burlix {
namespace hiss_frame_intake_tests {
namespace {

using test::IntakeTest;

// Every call as one line of text; the sequence counts as complete when the test says so.
struct RecordedHiss final : Intake::HissFrameHandling {
    std::vector<std::string> calls;
    bool complete = true;
    void resetSequence() override { calls.push_back("resetSequence"); }
    bool sequenceComplete(std::optional<HissTransition>, double) override {
        calls.push_back("sequenceComplete");
        return complete;
    }
    void cursor(std::optional<HissTransition> transition, bool scrollEnabled) override {
        calls.push_back(std::string("cursor ") + (transition ? "transition" : "none") + (scrollEnabled ? " scroll" : ""));
    }
    void extend(const HissDetectorFrame&, bool sequenceComplete) override {
        calls.push_back(std::string("extend ") + (sequenceComplete ? "complete" : "incomplete"));
    }
    void resetScroll() override { calls.push_back("resetScroll"); }
    void scroll(bool isActive, float, bool enabled) override {
        calls.push_back(std::string("scroll ") + (isActive ? "active" : "idle") + (enabled ? " enabled" : " disabled"));
    }
    void telemetry(const HissDetectorFrame&) override { calls.push_back("telemetry"); }
};

class HissFrameIntakeTest : public IntakeTest {
public:
    std::shared_ptr<RecordedHiss> hiss = std::make_shared<RecordedHiss>();
    RecorderActivity recorder;

    std::vector<std::string> frameCalls(std::int64_t generation = 0) {
        hiss->calls.clear();
        HissDetectorFrame frame;
        frame.isActive = true;
        frame.proposedSpeed = 0.5f;
        frame.transition = HissTransition::started;
        Intake::makeHissFrameIntake(controller, generation, hiss, clock.get(), &recorder)(frame);
        main->runUntilIdle();
        return hiss->calls;
    }
};

TEST_F(HissFrameIntakeTest, AFrameDrivesSequenceCursorExtensionScrollAndTelemetry) {
    controller->isHissEnabled.set(true);
    controller->isHissScrollEnabled.set(true);
    EXPECT_EQ(frameCalls(), (std::vector<std::string>{"sequenceComplete", "cursor transition scroll", "extend complete",
                                                      "scroll active enabled", "telemetry"}));
    hiss->complete = false;  // the hiss sound asks for more calls
    EXPECT_EQ(frameCalls(), (std::vector<std::string>{"sequenceComplete", "cursor none scroll", "extend incomplete",
                                                      "scroll active disabled", "telemetry"}));
    hiss->complete = true;
    controller->isHissScrollEnabled.set(false);
    EXPECT_EQ(frameCalls(), (std::vector<std::string>{"sequenceComplete", "cursor transition", "extend complete",
                                                      "scroll active disabled", "telemetry"}))
        << "without scrolling the cursor and the extension still follow the hiss";
}

TEST_F(HissFrameIntakeTest, PlaybackResetsWithoutTelemetryAndRecordingResetsWithIt) {
    controller->isHissEnabled.set(true);
    recorder.state.update(true, 990);
    EXPECT_EQ(frameCalls(), (std::vector<std::string>{"resetSequence", "resetScroll", "telemetry"}));
    playBack(999.9, 1);
    EXPECT_EQ(frameCalls(), (std::vector<std::string>{"resetSequence", "resetScroll"}));
}

TEST_F(HissFrameIntakeTest, FramesOfAnOlderCaptureOrWithTheHissOffChangeNothing) {
    EXPECT_TRUE(frameCalls().empty()) << "hiss recogniser off";
    controller->isHissEnabled.set(true);
    controller->audioCaptureGeneration = 2;
    EXPECT_TRUE(frameCalls(1).empty());
    controller.reset();
    EXPECT_TRUE(frameCalls(2).empty());
}

}  // namespace
}  // namespace hiss_frame_intake_tests
}  // namespace burlix
