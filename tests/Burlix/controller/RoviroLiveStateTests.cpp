// The live sound monitor's model: ordering of frames, the sliding window, detection marks, the
// shadow rows and history, the dictation application's voice activity, and the queries.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Burlix/controller/RoviroLiveState.h"
#include "support/CountingPublications.h"

namespace burlix {
namespace roviro_live_state_tests {
namespace {

using Outcome = RoviroLiveDetection::Outcome;

RoviroLiveFrame frameWith(float power, float speech = 0, std::int64_t index = 0) {
    RoviroLiveFrame frame;
    frame.frameIndex = index;
    frame.power = power;
    frame.probabilities.insert_or_assign(RoviroSound::speech, speech);
    return frame;
}

RoviroShadowLiveRow row(const std::string& sound, float confidence = 0.5f) {
    return {RoviroSound(sound), RoviroLiveThreshold{confidence, 10}, false};
}

class RoviroLiveStateTest : public ::testing::Test {
protected:
    test::CountingPublications ledger;
    RoviroLiveState state{ledger};
};

TEST_F(RoviroLiveStateTest, FramesOutOfOrderChangeNothingAndAnEqualTimeIsTaken) {
    state.update(frameWith(50), 10);
    state.update(frameWith(60), 9.5);
    EXPECT_EQ((*state.frame)->power, 50);
    state.update(frameWith(70), std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(state.samples().size(), 1u);
    state.update(frameWith(80), 10);
    EXPECT_EQ((*state.frame)->power, 80);
    EXPECT_EQ(state.samples().size(), 2u);
    EXPECT_EQ(ledger.count("RoviroLiveState.frame"), 2u);
}

TEST_F(RoviroLiveStateTest, ASampleKeepsThePeaksAndEveryMatchSinceThePreviousFrame) {
    RoviroLiveFrame frame = frameWith(40);
    frame.probabilities.insert_or_assign(RoviroSound::cluck, 0.2f);
    frame.matching = {RoviroSound::cluck};
    frame.matchedSincePrevious = {RoviroSound::hum};
    state.update(frame, 1);
    EXPECT_EQ(state.samples().back().peaks, frame.probabilities) << "no peaks: the frame's own probabilities";
    EXPECT_EQ(state.samples().back().matched, (RoviroSoundSet{RoviroSound::cluck, RoviroSound::hum}));

    frame.peakProbabilities.insert_or_assign(RoviroSound::cluck, 0.9f);
    state.update(frame, 2);
    EXPECT_EQ(state.samples().back().peaks, frame.peakProbabilities);
}

TEST_F(RoviroLiveStateTest, TheWindowKeepsSevenSecondsOfSamplesAndDetections) {
    state.update(frameWith(20), 0);
    state.recordDetection(RoviroSound::cluck, 2.9, Outcome::recognized);
    state.recordDetection(RoviroSound::hum, 3.0, Outcome::blocked);
    for (int tenth = 1; tenth <= 100; ++tenth) state.update(frameWith(20), tenth / 10.0);
    ASSERT_FALSE(state.samples().empty());
    EXPECT_DOUBLE_EQ(state.samples().front().time, 3.0);
    ASSERT_EQ(state.detections().size(), 1u);
    EXPECT_EQ(state.detections().front().sound, RoviroSound::hum);
    EXPECT_EQ(state.detections().front().outcome, Outcome::blocked);
}

TEST_F(RoviroLiveStateTest, DetectionsWaitForAFrameAndAreAnnouncedBeforeTheyAreAdded) {
    int announced = 0;
    std::size_t sizeWhenAnnounced = 99;
    state.changed.subscribe([&] {
        ++announced;
        sizeWhenAnnounced = state.detections().size();
    });
    state.recordDetection(RoviroSound::cluck, 1, Outcome::recognized);
    EXPECT_TRUE(state.detections().empty()) << "nothing before the first frame";
    state.update(frameWith(20), 1);
    state.recordDetection(RoviroSound::cluck, std::numeric_limits<double>::infinity(), Outcome::recognized);
    state.recordDetection(RoviroSound::cluck, 1, Outcome::recognized);
    EXPECT_EQ(state.detections().size(), 1u);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(sizeWhenAnnounced, 0u);
    EXPECT_EQ(ledger.count("RoviroLiveState.detections"), 1u);

    state.clear();
    state.recordDetection(RoviroSound::cluck, 2, Outcome::recognized);
    EXPECT_TRUE(state.detections().empty()) << "after clear, nothing until the next frame";
    EXPECT_EQ(*state.frame, std::nullopt);
    EXPECT_EQ(state.capturedAt(), 0);
}

TEST_F(RoviroLiveStateTest, ShadowRowsAdmitOnlySoundNamesAndAChangeOfRowsDropsTheShadowHistory) {
    state.configureShadow({row("horse_call"), row("Odd Label"), row("two words"), row("cluck")});
    ASSERT_EQ(state.shadowRows->size(), 2u);
    EXPECT_EQ(state.shadowRows->at(0).sound, RoviroSound::horseCall);
    EXPECT_EQ(state.shadowRows->at(1).sound, RoviroSound::cluck);

    struct Case {
        const char* what;
        std::vector<RoviroShadowLiveRow> rows;
        bool keepsHistory;
    };
    const std::vector<Case> cases{
        {"the same rows", {row("horse_call"), row("cluck")}, true},
        {"another order", {row("cluck"), row("horse_call")}, false},
        {"another cutoff", {row("horse_call", 0.6f), row("cluck")}, false},
    };
    for (const Case& c : cases) {
        state.configureShadow({row("horse_call"), row("cluck")});
        state.updateShadow(frameWith(30), 5);
        state.recordShadowDetection(RoviroSound::cluck, 5, 5.1);
        ASSERT_EQ(state.shadowSamples().size(), 1u) << c.what;
        state.configureShadow(c.rows);
        EXPECT_EQ(state.shadowSamples().size(), c.keepsHistory ? 1u : 0u) << c.what;
        EXPECT_EQ(state.shadowDetections().size(), c.keepsHistory ? 1u : 0u) << c.what;
        EXPECT_EQ(state.shadowFrame->has_value(), c.keepsHistory) << c.what;
        state.configureShadow({});
    }
}

TEST_F(RoviroLiveStateTest, ShadowFramesAndDetectionsNeedARowOfTheirSound) {
    state.updateShadow(frameWith(30), 1);
    EXPECT_EQ(*state.shadowFrame, std::nullopt) << "no rows: no shadow frame";
    state.configureShadow({row("cluck")});
    state.recordShadowDetection(RoviroSound::hum, 1, 1.2);
    EXPECT_TRUE(state.shadowDetections().empty());
    EXPECT_EQ(state.shadowMatchAge(RoviroSound::hum, 2), std::nullopt) << "not even its flash";
    state.recordShadowDetection(RoviroSound::cluck, 1, 1.2);
    ASSERT_EQ(state.shadowDetections().size(), 1u);
    EXPECT_DOUBLE_EQ(*state.shadowMatchAge(RoviroSound::cluck, 2), 0.8);
    EXPECT_EQ(ledger.count("RoviroLiveState.shadowDetections"), 1u);
    state.updateShadow(frameWith(30), 2);
    state.updateShadow(frameWith(31), 1.5);
    EXPECT_EQ((*state.shadowFrame)->power, 30) << "an older shadow frame is dropped";
    EXPECT_TRUE(state.shadowHasRecentAudio(2.4));
    EXPECT_FALSE(state.shadowHasRecentAudio(2.41));
}

TEST_F(RoviroLiveStateTest, VoiceActivityFollowsTheDictationApplicationAndSurvivesClear) {
    using Observation = QuennivarSpeechObservation;
    // Without a live frame: the state and the last speech move, the history does not.
    state.updateSpeech(Observation{true, 1.0});
    EXPECT_EQ(*state.speechActive, true);
    EXPECT_EQ(state.lastSpeechAt(), 1.0);
    EXPECT_TRUE(state.sileroHistory().empty());

    state.update(frameWith(20), 1.5);
    state.updateSpeech(Observation{false, 2.0});  // the first report after speech ends
    EXPECT_EQ(state.lastSpeechAt(), 2.0);
    state.updateSpeech(Observation{false, 3.0});
    EXPECT_EQ(state.lastSpeechAt(), 2.0);
    ASSERT_EQ(state.sileroHistory().size(), 2u);
    EXPECT_EQ(ledger.count("RoviroLiveState.sileroHistory"), 2u);

    // An older report is ignored entirely, its state included.
    state.updateSpeech(Observation{true, 2.5});
    EXPECT_EQ(*state.speechActive, false);
    EXPECT_EQ(state.sileroHistory().size(), 2u);

    // A report without a time: no time kept, nothing added, the state still follows.
    state.updateSpeech(Observation{std::nullopt, std::nullopt});
    EXPECT_EQ(state.speechObservedAt(), std::nullopt);
    EXPECT_EQ(*state.speechActive, std::nullopt);
    EXPECT_EQ(state.lastSpeechAt(), 2.0);
    EXPECT_EQ(state.sileroHistory().size(), 2u);

    state.updateSpeech(Observation{true, 4.0});
    state.clear();
    EXPECT_EQ(*state.speechActive, true);
    EXPECT_EQ(state.speechObservedAt(), 4.0);
    EXPECT_TRUE(state.sileroHistory().empty());
}

TEST_F(RoviroLiveStateTest, TheSpeechHistoryKeepsTheStateAtTheLeftEdge) {
    state.update(frameWith(20), 0);
    state.updateSpeech({true, 0.5});
    state.updateSpeech({false, 1.0});
    state.updateSpeech({true, 2.0});
    state.update(frameWith(20), 9.5);  // cutoff 2.5: the report at 2.0 is the edge's state
    ASSERT_EQ(state.sileroHistory().size(), 1u);
    EXPECT_EQ(state.sileroHistory().front(), (RoviroLiveState::SpeechEntry{2.0, true}));
}

TEST_F(RoviroLiveStateTest, TheSpeechHistoryStaysBoundedWhileFramesStall) {
    state.update(frameWith(20), 0);  // the only frame: the monitor is open, frames then stall
    for (int report = 1; report <= 400; ++report) state.updateSpeech({report % 2 == 0, report * 0.5});
    // Reports from 193 s on are within 7 s of the last one (200 s), plus the one at the edge.
    ASSERT_EQ(state.sileroHistory().size(), 16u);
    EXPECT_EQ(state.sileroHistory().front().time, 192.5);
    EXPECT_EQ(state.sileroHistory().back().time, 200.0);
}

TEST_F(RoviroLiveStateTest, QueriesAnswerFromTheLatestFrame) {
    EXPECT_EQ(state.modelSpeechActive(0), std::nullopt);
    RoviroLiveFrame frame = frameWith(16, 0.5f, 100);
    frame.lastMatchFrames.insert_or_assign(RoviroSound::cluck, 80);
    state.update(frame, 10);
    EXPECT_EQ(state.lastModelSpeechAt(), 10.0);
    EXPECT_NEAR(*state.lastMatchAge(RoviroSound::cluck, 10.1), 0.4, 1e-9);
    EXPECT_EQ(state.lastMatchAge(RoviroSound::hum, 10.1), std::nullopt);
    EXPECT_EQ(state.modelSpeechActive(10.2), true);
    EXPECT_FALSE(state.hasRecentAudio(10.41)) << "0.41 s after the capture";
    EXPECT_FALSE(state.hasRecentAudio(9.9)) << "the capture lies after now";
    EXPECT_EQ(state.modelSpeechActive(10.41), std::nullopt);

    // Quiet speech is no speech, unless the peak since the previous frame said so.
    RoviroLiveFrame quiet = frameWith(15, 0.9f, 107);
    state.update(quiet, 11);
    EXPECT_EQ(state.modelSpeechActive(11), false);
    EXPECT_EQ(state.lastModelSpeechAt(), 10.0);
    quiet.peakProbabilities.insert_or_assign(RoviroSound::speech, 0.5f);
    state.update(quiet, 12);
    EXPECT_EQ(state.lastModelSpeechAt(), 12.0);
}

}  // namespace
}  // namespace roviro_live_state_tests
}  // namespace burlix
