// The live monitor's texts and lanes: header and headline, winner titles, lane order, names,
// keys and dots, readouts (confidence, ages in two locales, numbers that are not numbers), shadow
// help and the lane area's heights.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/views/LiveViewModel.h"
#include "support/CountingPublications.h"

namespace burlix {
namespace live_view_model_tests {
namespace {

using Tier = LiveViewModel::Tier;
using Activity = LiveViewModel::Activity;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

RoviroLiveFrame frameOf(float power, std::optional<std::string> winner = std::nullopt,
                        RoviroSoundMap<float> probabilities = {}) {
    RoviroLiveFrame frame;
    frame.power = power;
    frame.winner = std::move(winner);
    frame.probabilities = std::move(probabilities);
    return frame;
}

const std::vector<RoviroSound> allKinds{RoviroSound::cluck, RoviroSound::speech, RoviroSound::pop,
                                        RoviroSound::background};

class LiveView : public ::testing::Test {
protected:
    LiveViewModel at(double now, const std::vector<RoviroSound>& sounds = allKinds, const char* point = ".") {
        return LiveViewModel::of(state, sounds, now, point);
    }
    const LiveViewModel::Row& laneRow(const LiveViewModel& model, const std::string& key) {
        for (const auto& r : model.rows) {
            if (r.key == key) return r;
        }
        ADD_FAILURE() << "no lane " << key;
        static const LiveViewModel::Row none;
        return none;
    }

    test::CountingPublications ledger;
    RoviroLiveState state{ledger};
};

TEST_F(LiveView, BeforeAnyFrameAndWithAStaleFrameItWaitsForAudio) {
    const LiveViewModel waiting = at(100);
    EXPECT_EQ(waiting.subtitle, "Live sounds");
    EXPECT_EQ(waiting.headline, "Waiting for audio\u2026");
    EXPECT_FALSE(waiting.meterPower);
    EXPECT_DOUBLE_EQ(waiting.stripOpacity, 0.55);
    EXPECT_FALSE(waiting.ticking) << "the redraw clock stands still without frames";
    EXPECT_EQ(waiting.windowLabel, "\u22126s");
    for (const auto& r : waiting.rows) EXPECT_EQ(r.readout.text, "\u2014") << r.key;

    state.update(frameOf(100, "pop", {{RoviroSound::pop, 0.9f}}), 99.5);
    const LiveViewModel stale = at(100);
    EXPECT_FALSE(stale.recent);
    EXPECT_TRUE(stale.ticking);
    EXPECT_EQ(stale.headline, "Waiting for audio\u2026");
    EXPECT_FALSE(stale.meterPower);
    EXPECT_DOUBLE_EQ(stale.stripOpacity, 0.55);

    const LiveViewModel hearing = at(99.8);
    EXPECT_EQ(hearing.subtitle, "Hearing");
    EXPECT_EQ(hearing.headline, "Pop \u00B7 90%");
    EXPECT_EQ(hearing.meterPower, 100.0f);
    EXPECT_DOUBLE_EQ(hearing.stripOpacity, 1);
}

TEST_F(LiveView, HeadlinesOfPowerAndWinner) {
    struct Row {
        float power;
        std::optional<std::string> winner;
        std::string headline;
    };
    const std::vector<Row> rows{
        {15, "pop", "Quiet"},
        {std::numeric_limits<float>::quiet_NaN(), "pop", "Quiet"},
        {std::numeric_limits<float>::infinity(), "pop", "Quiet"},
        {15.5f, std::nullopt, "\u2014"},
        {40, "background", "Background noise"},
        {40, "cluck", "Cluck \u00B7 63%"},
        {40, "hum", "Hum"},
    };
    double t = 1;
    for (const Row& row : rows) {
        state.update(frameOf(row.power, row.winner,
                             {{RoviroSound::cluck, 0.625f}, {RoviroSound::background, 0.8f}}),
                     t);
        EXPECT_EQ(at(t).headline, row.headline) << row.power;
        t += 1;
    }
}

TEST(LiveViewWinner, TitlesOfKnownUnknownAndInadmissibleNames) {
    const RoviroSoundMap<float> probabilities{{RoviroSound::pop, 0.125f},
                                              {RoviroSound::hiss, std::numeric_limits<float>::quiet_NaN()},
                                              {RoviroSound::hum, 2.0f}};
    struct Row {
        const char* winner;
        std::string title;
    };
    for (const Row& row : std::vector<Row>{{"pop", "Pop \u00B7 13%"},
                                           {"background", "Background noise"},
                                           {"hiss", "Hiss \u00B7 \u2014"},
                                           {"hum", "Hum \u00B7 200%"},
                                           {"my_label", "My Label"},
                                           {"My_label", "\u2014"},
                                           {"my label", "\u2014"}}) {
        EXPECT_EQ(LiveViewModel::winnerTitle(row.winner, probabilities), row.title) << row.winner;
    }
}

TEST_F(LiveView, LanesComeInTheirOrderWithNamesAndKeys) {
    state.configureShadow({{RoviroSound::horseCall, RoviroLiveThreshold{0.85f, 120.9f}, false}});
    const LiveViewModel model = at(10);
    std::vector<std::string> keys, names, helps;
    for (const auto& r : model.rows) {
        keys.push_back(r.key);
        names.push_back(r.name);
        helps.push_back(r.help);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"cluck", "pop", "speech_model", "speech", "background",
                                              "shadow:horse_call"}));
    EXPECT_EQ(names, (std::vector<std::string>{"Cluck", "Pop", "Speech \u00B7 model", "Speech \u00B7 Silero",
                                               RoviroSound::background.title(), "Horse Call"}));
    EXPECT_EQ(helps.back(), "Shadow \u00B7 85% \u00B7 power \u2265 120");

    const std::vector<RoviroSound> plain{RoviroSound::hum, RoviroSound::pop};
    test::CountingPublications counters;
    RoviroLiveState bare(counters);
    EXPECT_EQ(LiveViewModel::lanesOf(bare, plain),
              (std::vector<RoviroLiveLane>{RoviroLiveLane::ofSound(RoviroSound::hum),
                                           RoviroLiveLane::ofSound(RoviroSound::pop)}));
    EXPECT_TRUE(LiveViewModel::lanesOf(bare, {}).empty());
}

TEST_F(LiveView, ShadowHelpNamesTheCutoff) {
    const auto hum = RoviroLiveLane::ofShadow(RoviroSound::hum);
    EXPECT_EQ(LiveViewModel::shadowHelp(state, hum), "Shadow") << "no row";
    struct Row {
        std::optional<RoviroLiveThreshold> threshold;
        bool strict;
        std::string help;
    };
    const float nan32 = std::numeric_limits<float>::quiet_NaN();
    for (const Row& row : std::vector<Row>{{std::nullopt, false, "Shadow \u00B7 completed pairs"},
                                           {RoviroLiveThreshold{0.855f, 120.9f}, true, "Shadow \u00B7 86% \u00B7 power > 120"},
                                           {RoviroLiveThreshold{0.5f, -3.7f}, false, "Shadow \u00B7 50% \u00B7 power \u2265 -3"},
                                           {RoviroLiveThreshold{nan32, nan32}, false, "Shadow \u00B7 \u2014 \u00B7 power \u2265 \u2014"}}) {
        state.configureShadow({{RoviroSound::hum, row.threshold, row.strict}});
        EXPECT_EQ(LiveViewModel::shadowHelp(state, hum), row.help);
    }
    EXPECT_EQ(LiveViewModel::shadowHelp(state, RoviroLiveLane::ofSound(RoviroSound::hum)), "Shadow");
}

TEST(LiveViewReadout, ConfidenceThenAgeThenDash) {
    struct Row {
        std::optional<double> confidence;
        std::optional<double> age;
        const char* point;
        std::string text;
        Tier tier;
        std::string help;
    };
    const std::vector<Row> rows{
        {0.049, 4.2, ".", "4.2s", Tier::tertiary, "Last matched 4.2s ago"},
        {0.05, 4.2, ".", "5%", Tier::secondary, "Last matched 4.2s ago"},
        {0.5, std::nullopt, ".", "50%", Tier::primary, "No match yet"},
        {1.3, std::nullopt, ".", "130%", Tier::primary, "No match yet"},
        {std::nullopt, 9.94, ".", "9.9s", Tier::tertiary, "Last matched 9.9s ago"},
        {std::nullopt, 9.94, ",", "9,9s", Tier::tertiary, "Last matched 9,9s ago"},
        {std::nullopt, 9.96, ".", "10.0s", Tier::tertiary, "Last matched 10.0s ago"},
        {std::nullopt, 10, ".", "10s", Tier::tertiary, "Last matched 10.0s ago"},
        {std::nullopt, 17.5, ",", "17s", Tier::tertiary, "Last matched 17,5s ago"},
        {std::nullopt, 59.9, ".", "59s", Tier::tertiary, "Last matched 59.9s ago"},
        {std::nullopt, 60, ".", "\u2014", Tier::quaternary, "Last matched 60.0s ago"},
        {std::nullopt, std::nullopt, ".", "\u2014", Tier::quaternary, "No match yet"},
        {nan, 3, ".", "3.0s", Tier::tertiary, "Last matched 3.0s ago"},
        {infinity, 3, ".", "3.0s", Tier::tertiary, "Last matched 3.0s ago"},
        {0, nan, ".", "\u2014", Tier::quaternary, "No match yet"},
        {0, infinity, ".", "\u2014", Tier::quaternary, "No match yet"},
    };
    for (const Row& row : rows) {
        const auto readout = LiveViewModel::readout(row.confidence, row.age, row.point);
        EXPECT_EQ(readout.text, row.text) << row.text;
        EXPECT_EQ(readout.tier, row.tier) << row.text;
        EXPECT_EQ(readout.help, row.help) << row.text;
    }
    // Far beyond any integer: still the rounded number, no conversion.
    const auto huge = LiveViewModel::readout(1e300, std::nullopt, ".");
    EXPECT_EQ(huge.text.size(), 304u);
    EXPECT_TRUE(huge.text.starts_with("1") && huge.text.ends_with("%"));
}

TEST_F(LiveView, ReadoutsTakeThePeakOfTheLastFourTenthsAndTheMatchAge) {
    auto frame = [](float cluck, std::int64_t index, bool matching) {
        RoviroLiveFrame f = frameOf(100);
        f.frameIndex = index;
        f.probabilities.insert_or_assign(RoviroSound::cluck, cluck);
        if (matching) f.lastMatchFrames.insert_or_assign(RoviroSound::cluck, index);
        return f;
    };
    state.update(frame(0.9f, 0, true), 1.0);   // older than 0.4 s before the latest capture
    state.update(frame(0.3f, 20, false), 1.5);
    RoviroLiveFrame latest = frame(0.2f, 40, false);
    latest.lastMatchFrames.insert_or_assign(RoviroSound::cluck, 20);  // 20 frames back: 0.3 s
    state.update(latest, 1.9);
    const LiveViewModel model = at(2.0, {RoviroSound::cluck});
    EXPECT_EQ(model.rows.at(0).readout.text, "30%");
    EXPECT_EQ(model.rows.at(0).readout.help, "Last matched 0.4s ago");

    const LiveViewModel later = at(2.4, {RoviroSound::cluck});
    EXPECT_EQ(later.rows.at(0).readout.text, "0.8s") << "no recent audio: the age";
}

TEST_F(LiveView, DotsFollowMatchesFlashesAndVoiceActivity) {
    RoviroLiveFrame live = frameOf(100);
    live.matching = {RoviroSound::cluck};
    live.probabilities.insert_or_assign(RoviroSound::speech, 0.7f);
    state.update(live, 10);
    state.configureShadow({{RoviroSound::hum, RoviroLiveThreshold{0.5f, 10}, false}});
    state.updateShadow(frameOf(100), 10);
    state.recordShadowDetection(RoviroSound::hum, 9.7, 9.75);
    state.updateSpeech({true, 10.0});

    struct Row {
        double now;
        std::string key;
        Activity activity;
    };
    for (const Row& row : std::vector<Row>{{10.1, "cluck", Activity::active},
                                           {10.1, "pop", Activity::inactive},
                                           {10.5, "cluck", Activity::unavailable},
                                           {10.125, "shadow:hum", Activity::active},
                                           {9.5, "shadow:hum", Activity::active},  // stamped after now
                                           {10.25, "shadow:hum", Activity::inactive},
                                           {10.5, "shadow:hum", Activity::unavailable},
                                           {10.1, "speech_model", Activity::active},
                                           {10.5, "speech_model", Activity::unavailable},
                                           {12.5, "speech", Activity::active},
                                           {12.51, "speech", Activity::unavailable},
                                           {9.9, "speech", Activity::unavailable}}) {
        EXPECT_EQ(laneRow(at(row.now), row.key).activity, row.activity) << row.key << " at " << row.now;
    }
}

// The Silero lane is Quennivar's detector, not Burlix's: while no report of Quennivar's is current
// the lane says so, on the pointer and in the lane itself; while one is, only what it is.
TEST_F(LiveView, TheSileroLaneSaysWhoseItIsAndWhyItIsDim) {
    state.update(frameOf(100), 10);
    const auto silero = [&](double now) { return laneRow(at(now), "speech"); };
    const LiveViewModel::Row dim = silero(10.1);
    ASSERT_EQ(dim.activity, Activity::unavailable);
    EXPECT_EQ(dim.caption, "no reports from Quennivar");
    EXPECT_TRUE(dim.help.starts_with("Speech \u00B7 Silero: the Quennivar dictation application's Silero")) << dim.help;
    EXPECT_NE(dim.help.find("Burlix has none of its own"), std::string::npos) << dim.help;
    EXPECT_NE(dim.help.find("Dim: no report from Quennivar in the last 2.5 s"), std::string::npos) << dim.help;
    EXPECT_EQ(laneRow(at(10.1), "speech_model").caption, "") << "the model's own lane needs no word";

    state.updateSpeech({false, 10.0});
    const LiveViewModel::Row heard = silero(10.1);
    ASSERT_EQ(heard.activity, Activity::inactive);
    EXPECT_EQ(heard.caption, "");
    EXPECT_EQ(heard.help.find("Dim:"), std::string::npos) << heard.help;
    EXPECT_EQ(silero(13).caption, "no reports from Quennivar") << "a report 3 s old is not current";
}

TEST(LiveViewLaneArea, HeightsForFewAndManyLanes) {
    struct Row {
        std::size_t lanes;
        double minimum;
        double maximum;
    };
    for (const Row& row : std::vector<Row>{{0, 22, 22}, {1, 22, 80}, {4, 88, 320}, {5, 88, 400}, {14, 88, 1120}}) {
        const auto area = LiveViewModel::laneArea(row.lanes);
        EXPECT_DOUBLE_EQ(area.minimum, row.minimum) << row.lanes;
        EXPECT_DOUBLE_EQ(area.maximum, row.maximum) << row.lanes;
    }
    struct Height {
        std::size_t lanes;
        double area;
        double lane;
    };
    for (const Height& row : std::vector<Height>{{0, 22, 22}, {1, 500, 80}, {3, 100, 33}, {5, 88, 22}, {14, 88, 22},
                                                 {2, nan, 22}, {2, infinity, 22}, {2, -10, 22}}) {
        EXPECT_DOUBLE_EQ(LiveViewModel::laneHeight(row.lanes, row.area), row.lane) << row.lanes << " in " << row.area;
    }
}

}  // namespace
}  // namespace live_view_model_tests
}  // namespace burlix
