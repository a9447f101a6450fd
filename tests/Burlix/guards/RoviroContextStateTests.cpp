#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "Burlix/guards/RoviroActivityLines.h"
#include "Burlix/guards/RoviroContextState.h"
#include "Burlix/guards/RoviroSpeechPacket.h"

namespace burlix {
namespace roviro_context_state_tests {
namespace {

constexpr const char* producer = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr const char* otherProducer = "0E9F4C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr std::int32_t peer = 4242;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using Kind = PopSuppression::Kind;

std::optional<Kind> kindOf(const std::optional<PopSuppression>& suppression) {
    if (!suppression) return std::nullopt;
    return suppression->kind;
}

// One activity line; `voice` is the JSON of "voice_activity" or empty for none.
std::string line(double uptime, std::uint64_t sequence, const std::string& voice = "",
                 const std::string& producerID = producer, std::int32_t pid = peer, const std::string& extra = "") {
    std::string text = fmt::format(R"({{"schema_version":1,"producer_id":"{}","pid":{},"sequence":{},"uptime_seconds":{})",
                                   producerID, pid, sequence, uptime);
    if (!voice.empty()) text += R"(,"voice_activity":)" + voice;
    return text + extra + "}";
}

std::string voice(bool active, double observed) {
    return fmt::format(R"({{"available":true,"active":{},"observed_uptime_seconds":{}}})", active, observed);
}

// A state whose speech link is up with an accepted snapshot at `now`.
RoviroContextState connected(double now) {
    RoviroContextState state;
    state.awaitingSpeechSnapshot = true;
    EXPECT_TRUE(state.receiveSpeech(line(now, 1, voice(false, now)), peer, now));
    return state;
}

TEST(RoviroContextState, SuppressionWindowAndReasonOrder) {
    RoviroContextState idle;
    struct Case {
        double detectedAt;
        double now;
        std::optional<Kind> expected;
    };
    for (const Case& c : {Case{100.1, 100, std::nullopt}, Case{100.1000001, 100, Kind::invalid},
                          Case{70, 100, std::nullopt}, Case{69.99, 100, Kind::invalid}, Case{-0.01, 1, Kind::invalid},
                          Case{nan, 100, Kind::invalid}, Case{100, nan, Kind::invalid}}) {
        EXPECT_EQ(kindOf(idle.suppression(c.detectedAt, c.now)), c.expected) << c.detectedAt << " at " << c.now;
    }

    RoviroContextState busy;
    busy.speech.add({10, 11}, 10);
    busy.typing.add({10, 12}, 10);
    busy.meeting.add({10, 13}, 10);
    EXPECT_EQ(kindOf(busy.suppression(10.5, 10.5)), Kind::speech);
    EXPECT_EQ(kindOf(busy.suppression(11.5, 11.5)), Kind::typing);
    EXPECT_EQ(kindOf(busy.suppression(12.5, 12.5)), Kind::meeting);
    EXPECT_EQ(kindOf(busy.suppression(13.5, 13.5)), std::nullopt);
    // Detected before the keystroke, judged while its interval still covers now.
    EXPECT_EQ(kindOf(busy.suppression(9.9, 11.9)), Kind::typing);
    busy.settings.speech = false;
    EXPECT_EQ(kindOf(busy.suppression(10.5, 10.5)), Kind::typing);
    busy.settings = {false, false, false, true};
    EXPECT_EQ(kindOf(busy.suppression(10.5, 10.5)), std::nullopt);
}

TEST(RoviroContextState, ActivityKeepsAtMost256IntervalsMergingTheOldest) {
    RoviroContextState::Activity activity;
    for (int index = 0; index < 256; ++index) activity.add({index * 0.1, index * 0.1 + 0.01}, 25.6);
    ASSERT_EQ(activity.intervals.size(), 256u);
    activity.add({25.7, 25.71}, 25.7);
    ASSERT_EQ(activity.intervals.size(), 256u);
    EXPECT_EQ(activity.intervals.front(), (RoviroContextState::Interval{0, 0.11}));
    EXPECT_EQ(activity.intervals.back(), (RoviroContextState::Interval{25.7, 25.71}));

    // Overlapping ranges merge into one; intervals older than 30 s go.
    RoviroContextState::Activity merging;
    merging.add({1, 2}, 2);
    merging.add({3, 4}, 4);
    merging.add({1.5, 3.5}, 4);
    EXPECT_EQ(merging.intervals, (std::vector<RoviroContextState::Interval>{{1, 4}}));
    merging.add({40, 41}, 41);
    EXPECT_EQ(merging.intervals, (std::vector<RoviroContextState::Interval>{{40, 41}}));

    RoviroContextState::HistoricalSpeech history;
    for (int index = 0; index < 257; ++index) {
        history.observe(true, index * 0.1);
        history.close(index * 0.1 + 0.01);
    }
    ASSERT_EQ(history.intervals.size(), 256u);
    EXPECT_DOUBLE_EQ(history.intervals.front().first, 0.1) << "the history drops its oldest span";
}

TEST(RoviroContextState, ShouldGateSpeechNeedsAFreshActiveReport) {
    RoviroContextState state = connected(100);
    ASSERT_TRUE(state.receiveSpeech(line(100.5, 2, voice(true, 100.5)), peer, 100.5));
    EXPECT_TRUE(state.shouldGateSpeech(100.6, 0, 103.0));
    EXPECT_FALSE(state.shouldGateSpeech(100.6, 0, 103.1)) << "2.6 s after the last report";
    EXPECT_FALSE(state.shouldGateSpeech(nan, 0, 101));

    ASSERT_TRUE(state.receiveSpeech(line(101, 3, voice(false, 101)), peer, 101));
    EXPECT_TRUE(state.shouldGateSpeech(101.4, 0.5, 101.2)) << "within the tail after the span";
    EXPECT_FALSE(state.shouldGateSpeech(101.6, 0.5, 101.6));
    EXPECT_TRUE(state.shouldGateSpeech(101.6, 0.5, 101.4));
    EXPECT_FALSE(state.shouldGateSpeech(102, nan, 102)) << "a non-finite tail counts as 0";
    EXPECT_TRUE(state.shouldGateHistoricalSpeech(100.7, 0));
    EXPECT_FALSE(state.shouldGateHistoricalSpeech(99, 0));
    EXPECT_TRUE(state.shouldGateHistoricalSpeech(101.5, 100)) << "the tail is clamped to 30 s";
}

TEST(RoviroContextState, ConsumerKeepsSpeechWithoutPausingPops) {
    RoviroContextState state;
    state.speechConsumerEnabled = true;
    state.setSettings({true, false, true, true});
    state.awaitingSpeechSnapshot = true;
    ASSERT_TRUE(state.receiveSpeech(line(10, 1, voice(true, 10)), peer, 10));
    state.typingAvailable = true;
    state.meetingIssue.clear();
    EXPECT_EQ(kindOf(state.suppression(10, 10.1)), std::nullopt);
    EXPECT_TRUE(state.shouldGateSpeech(10, 0, 10.1));
    EXPECT_EQ(state.statusText(10.1), "Context guard ready \u00B7 Guards off: speech");
}

TEST(RoviroContextState, StatusTexts) {
    struct Case {
        const char* name;
        std::function<void(RoviroContextState&)> set;
        std::string expected;
    };
    const Case cases[] = {
        {"initial", [](RoviroContextState&) {},
         "Context guard \u00B7 keyboard guard unavailable; Quennivar unavailable; meeting status unavailable"},
        {"all off but korvath", [](RoviroContextState& s) { s.setSettings({false, false, false, true}); },
         "Context guards off"},
        {"typing and meeting off",
         [](RoviroContextState& s) {
             s.setSettings({false, true, false, true});
             s.speechIssue.clear();
         },
         "Context guard ready \u00B7 Guards off: keyboard, meeting"},
        {"pending link alone",
         [](RoviroContextState& s) {
             s.setSettings({false, true, false, true});
             s.speechIssue = "Quennivar status pending";
         },
         "Context guard \u00B7 Quennivar status pending; Guards off: keyboard, meeting"},
        {"paused by typing and meeting",
         [](RoviroContextState& s) {
             s.typingAvailable = true;
             s.speechIssue.clear();
             s.meetingIssue.clear();
             s.typing.setActive(true, 5, 0);
             s.meeting.setActive(true, 1, 0);
         },
         "Pops paused: typing, meeting"},
        {"stale meeting",
         [](RoviroContextState& s) {
             s.typingAvailable = true;
             s.speechIssue.clear();
             s.meetingIssue.clear();
             s.meetingReceivedAt = -0.5;
         },
         "Context guard \u00B7 meeting status stale"},
    };
    for (const Case& c : cases) {
        RoviroContextState state;
        c.set(state);
        EXPECT_EQ(state.statusText(10), c.expected) << c.name;
    }

    RoviroContextState stale = connected(100);
    stale.typingAvailable = true;
    stale.meetingIssue.clear();
    EXPECT_EQ(stale.statusText(102.5), "Context guard ready");
    EXPECT_EQ(stale.statusText(102.6), "Context guard \u00B7 Quennivar activity stale");
}

TEST(RoviroContextState, PacketOrderingAndSnapshots) {
    RoviroContextState state = connected(100);
    // Same producer and pid: sequence and uptime never go back.
    EXPECT_TRUE(state.receiveSpeech(line(100.2, 5), peer, 100.2));
    EXPECT_FALSE(state.receiveSpeech(line(100.3, 4), peer, 100.3));
    EXPECT_EQ(state.speechIssue, "Quennivar sent invalid activity");
    EXPECT_FALSE(state.speechConnected);
    state.awaitingSpeechSnapshot = false;
    EXPECT_FALSE(state.receiveSpeech(line(100.1, 6), peer, 100.2)) << "uptime behind the stored packet";

    // A new producer is accepted once after a reconnect, and not again.
    state.awaitingSpeechSnapshot = true;
    EXPECT_TRUE(state.receiveSpeech(line(101, 1, "", otherProducer), peer, 101));
    EXPECT_FALSE(state.receiveSpeech(line(101.1, 1, "", producer), peer, 101.1));

    // Voice at the same time with the same value is a repeat; with another value it drops the link.
    RoviroContextState voiced = connected(200);
    ASSERT_TRUE(voiced.receiveSpeech(line(200.1, 2, voice(true, 200.1)), peer, 200.1));
    EXPECT_TRUE(voiced.receiveSpeech(line(200.2, 3, voice(true, 200.1)), peer, 200.2));
    EXPECT_FALSE(voiced.receiveSpeech(line(200.3, 4, voice(false, 200.1)), peer, 200.3));
    EXPECT_EQ(voiced.speechIssue, "Quennivar sent out-of-order voice activity");

    // Available false without a time: accepted, recognised speech only.
    RoviroContextState recognised = connected(300);
    EXPECT_TRUE(recognised.receiveSpeech(line(300.1, 2, R"({"available":false})", producer, peer,
                                              R"(,"speech_idle_seconds":0.1)"),
                                         peer, 300.1));
    EXPECT_EQ(recognised.speechIssue, "Quennivar acoustic guard unavailable; recognized speech only");
    EXPECT_EQ(kindOf(recognised.suppression(300.2, 300.2)), Kind::speech) << "heard at 300.0, held 0.5 s";
    ASSERT_TRUE(recognised.lastSpeechHeard);
    EXPECT_NEAR(*recognised.lastSpeechHeard, 300.0, 1e-9);

    // The process ends: the open speech periods close.
    RoviroContextState exiting = connected(400);
    ASSERT_TRUE(exiting.receiveSpeech(line(400.1, 2, voice(true, 400.1)), peer, 400.1));
    exiting.speechProcessExited(401);
    EXPECT_EQ(exiting.speechIssue, "Quennivar is not running");
    EXPECT_FALSE(exiting.speech.began);
    EXPECT_EQ(kindOf(exiting.suppression(401.4, 401.4)), Kind::speech);
    EXPECT_EQ(kindOf(exiting.suppression(401.6, 401.6)), std::nullopt);
}

TEST(RoviroContextState, MeetingReports) {
    const double wall = 1'700'000'000;
    auto report = [](double observedAt, bool active, const std::string& reason = "") {
        std::string text = fmt::format(R"({{"schema_version":1,"observed_at":{},"active":{})", observedAt, active);
        if (!reason.empty()) text += R"(,"inactive_reason":")" + reason + "\"";
        return text + "}";
    };
    RoviroContextState state;
    EXPECT_TRUE(state.receiveMeeting(report(wall - 2, true), wall, 500));
    EXPECT_EQ(state.meeting.began, 498.0);
    EXPECT_TRUE(state.isInMeeting(500));
    // 11 s old: rejected, and the meeting it would have closed stays open.
    EXPECT_FALSE(state.receiveMeeting(report(wall - 11, false, "ended"), wall, 500));
    EXPECT_EQ(state.meetingIssue, "meeting status stale or invalid");
    EXPECT_TRUE(state.isInMeeting(500));
    // An unknown reason leaves the meeting as it was.
    EXPECT_TRUE(state.receiveMeeting(report(wall, false, "lunch"), wall, 500));
    EXPECT_EQ(state.meetingIssue, "meeting status unavailable");
    EXPECT_TRUE(state.isInMeeting(501));
    for (const char* reason : {"ended", "no_meeting"}) {
        RoviroContextState meeting;
        ASSERT_TRUE(meeting.receiveMeeting(report(wall, true), wall, 500));
        EXPECT_TRUE(meeting.receiveMeeting(report(wall + 1, false, reason), wall + 1, 501)) << reason;
        EXPECT_FALSE(meeting.isInMeeting(501.1)) << reason;
        EXPECT_TRUE(meeting.isInMeeting(500.5)) << reason;
        EXPECT_EQ(meeting.meetingIssue, "") << reason;
    }
    // Going backwards is refused.
    RoviroContextState backwards;
    ASSERT_TRUE(backwards.receiveMeeting(report(wall, true), wall, 500));
    EXPECT_FALSE(backwards.receiveMeeting(report(wall - 1, true), wall, 500));
}

TEST(RoviroContextState, KeyEventsHoldTypingWhileANonModifierIsDown) {
    using Key = RoviroContextState::KeyEvent;
    RoviroContextState state;
    state.typingAvailability(true, 1);
    state.keyEvent(38, Key::down, 10);
    EXPECT_EQ(kindOf(state.suppression(12.9, 13)), Kind::typing) << "held for 3 s";
    state.keyEvent(38, Key::up, 13);
    EXPECT_EQ(kindOf(state.suppression(13.25, 13.25)), Kind::typing);
    EXPECT_EQ(kindOf(state.suppression(13.26, 13.26)), std::nullopt);

    state.keyEvent(0, Key::modifiers, 20);
    EXPECT_FALSE(state.typing.began) << "a modifier alone opens no period";
    EXPECT_EQ(kindOf(state.suppression(20.2, 20.2)), Kind::typing);
    EXPECT_EQ(kindOf(state.suppression(20.3, 20.3)), std::nullopt);

    state.keyEvent(40, Key::down, 30);
    state.tapDisabled(31);
    EXPECT_FALSE(state.typingAvailable);
    EXPECT_TRUE(state.heldKeys.empty());
    EXPECT_EQ(kindOf(state.suppression(31.25, 31.25)), Kind::typing);
    EXPECT_EQ(kindOf(state.suppression(31.3, 31.3)), std::nullopt);
    state.keyEvent(41, Key::down, -1);
    EXPECT_TRUE(state.heldKeys.empty()) << "a negative time is ignored";
}

TEST(RoviroActivityLines, SplitsBoundedLines) {
    RoviroActivityLines lines;
    auto first = lines.append("ab");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    auto second = lines.append("c\nde\nf");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::vector<std::string>{"abc", "de"}));
    EXPECT_EQ(lines.pending, "f");

    struct Case {
        std::string bytes;
        bool valid;
    };
    for (const Case& c : {Case{std::string(16384, 'x') + "\n", true}, Case{std::string(16385, 'x') + "\n", false},
                          Case{"\n", false}, Case{"a\n\n", false}, Case{std::string(16384, 'x'), true},
                          Case{std::string(16385, 'x'), false}}) {
        RoviroActivityLines fresh;
        EXPECT_EQ(fresh.append(c.bytes).has_value(), c.valid) << c.bytes.size() << " bytes";
    }
}

TEST(RoviroSpeechPacket, ParseChecks) {
    struct Case {
        const char* name;
        std::string data;
        bool valid;
    };
    const Case cases[] = {
        {"plain", line(100, 1), true},
        {"voice", line(100, 1, voice(true, 100.1)), true},
        {"voice ahead of the packet", line(100, 1, voice(true, 100.2)), false},
        {"available without active", line(100, 1, R"({"available":true,"observed_uptime_seconds":100})"), false},
        {"unavailable without time", line(100, 1, R"({"available":false})"), true},
        {"unavailable, null values", line(100, 1, R"({"available":false,"active":null,"observed_uptime_seconds":null})"), true},
        {"2.6 s old", line(97.4, 1), false},
        {"2.5 s old", line(97.5, 1), true},
        {"in the future", line(100.2, 1), false},
        {"bad producer", line(100, 1, "", "not-a-uuid"), false},
        {"lower-case producer", line(100, 1, "", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), true},
        {"other pid", line(100, 1, "", producer, peer + 1), false},
        {"zero pid", line(100, 1, "", producer, 0), false},
        {"negative idle", line(100, 1, "", producer, peer, R"(,"speech_idle_seconds":-1)"), false},
        {"null idle", line(100, 1, "", producer, peer, R"(,"speech_idle_seconds":null)"), true},
        {"huge sequence", R"({"schema_version":1,"producer_id":")" + std::string(producer) +
                              R"(","pid":4242,"sequence":18446744073709551615,"uptime_seconds":100})", true},
        {"negative sequence", R"({"schema_version":1,"producer_id":")" + std::string(producer) +
                                  R"(","pid":4242,"sequence":-1,"uptime_seconds":100})", false},
        {"schema 2", R"({"schema_version":2,"producer_id":")" + std::string(producer) +
                         R"(","pid":4242,"sequence":1,"uptime_seconds":100})", false},
        {"boolean pid", R"({"schema_version":1,"producer_id":")" + std::string(producer) +
                            R"(","pid":true,"sequence":1,"uptime_seconds":100})", false},
        {"array", "[1]", false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RoviroSpeechPacket::parse(c.data, peer, 100).has_value(), c.valid) << c.name;
    }
    EXPECT_FALSE(RoviroSpeechPacket::parse(std::string(16385, ' '), peer, 100));
}

TEST(RoviroMeetingPacket, ParseChecks) {
    const double wall = 1'700'000'000;
    auto report = [](double observedAt) {
        return fmt::format(R"({{"schema_version":1,"observed_at":{},"active":true}})", observedAt);
    };
    EXPECT_TRUE(RoviroMeetingPacket::parse(report(wall + 0.9), wall));
    EXPECT_FALSE(RoviroMeetingPacket::parse(report(wall + 1.5), wall));
    EXPECT_TRUE(RoviroMeetingPacket::parse(report(wall - 10), wall));
    EXPECT_FALSE(RoviroMeetingPacket::parse(report(wall - 11), wall));
    EXPECT_FALSE(RoviroMeetingPacket::parse(R"({"schema_version":1,"observed_at":1,"active":"yes"})", 1));
    auto padded = [&](std::size_t size) {
        std::string text = report(wall);
        text.insert(text.size() - 1, std::string(size - text.size(), ' '));
        return text;
    };
    EXPECT_TRUE(RoviroMeetingPacket::parse(padded(4096), wall));
    EXPECT_FALSE(RoviroMeetingPacket::parse(padded(4097), wall));
}

}  // namespace
}  // namespace roviro_context_state_tests
}  // namespace burlix
