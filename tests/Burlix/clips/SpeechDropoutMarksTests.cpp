#include "Burlix/clips/SpeechDropoutMarks.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace burlix {
namespace speech_dropout_marks_tests {
namespace {

using Kind = DropoutMarks::Kind;

// Records every sidecar write, log line and resolution, in order.
class SpeechDropoutMarksTest : public ::testing::Test {
protected:
    SpeechDropoutMarks marks{
        [this](const std::filesystem::path& sidecar, const SpeechDropoutMarks::Mark& mark) {
            writes.emplace_back(sidecar, mark);
        },
        [this](const SpeechDropoutMarks::LogLine& line) { lines.push_back(line); },
        [this](const Uuid& id, const std::optional<std::filesystem::path>& sidecar) {
            resolutions.emplace_back(id, sidecar);
        },
        clock};

    Uuid note(const std::string& sound, double at, Kind kind = Kind::fired) {
        auto id = marks.note(sound, kind, at, Uuid::random());
        EXPECT_TRUE(id);
        return *id;
    }
    void dropout(double gapStart, double gapEnd) {
        RoviroSpeechDropout d;
        d.speechProbability = 0.25f;
        marks.dropout(d, gapStart, gapEnd, clock.now(), false);
    }
    std::vector<std::string> loggedSounds(std::size_t line) const {
        std::vector<std::string> sounds;
        for (const auto& event : lines.at(line).events) sounds.push_back(event.sound);
        return sounds;
    }

    FakeClock clock;
    std::vector<std::pair<std::filesystem::path, SpeechDropoutMarks::Mark>> writes;
    std::vector<SpeechDropoutMarks::LogLine> lines;
    std::vector<std::pair<Uuid, std::optional<std::filesystem::path>>> resolutions;
};

TEST_F(SpeechDropoutMarksTest, MarksDetectionsInsideTheGapWithHalfAFrameBefore) {
    note("at-tolerance", 9.9925);
    note("before-tolerance", 9.9924);
    note("inside", 10.05);
    note("at-end", 10.1);
    dropout(10.0, 10.1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(loggedSounds(0), (std::vector<std::string>{"at-tolerance", "inside"}));
    EXPECT_EQ(lines[0].events[0].offsetSeconds, 0);  // before the gap counts as its start
    EXPECT_NEAR(lines[0].events[1].offsetSeconds, 0.05, 1e-9);
    EXPECT_NEAR(*lines[0].events[1].gapSeconds, 0.1, 1e-9);
    // Nothing was saved yet: the capture is not complete and nothing is said of a clip.
    EXPECT_EQ(lines[0].events[1].captureComplete, false);
    EXPECT_FALSE(lines[0].events[1].hasClip);
    EXPECT_TRUE(writes.empty());

    // A dropout with nothing inside still logs a line.
    dropout(20.0, 20.1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].events.empty());
    EXPECT_EQ(lines[1].toJSON()["events"], nlohmann::json::array());
}

TEST_F(SpeechDropoutMarksTest, SavingAndMarkingMeetInEitherOrder) {
    struct Case {
        const char* name;
        bool savedFirst;
        std::optional<std::filesystem::path> sidecar;
        bool marked;
        std::size_t resolutions;
        std::size_t writes;
    };
    const Case cases[] = {
        {"saved with a clip, then marked", true, "/clips/.metadata/a.json", true, 0, 1},
        {"marked, then saved with a clip", false, "/clips/.metadata/a.json", true, 1, 1},
        {"marked, then saved without a clip", false, std::nullopt, true, 1, 0},
        {"saved, never marked", false, "/clips/.metadata/a.json", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechDropoutMarksTest::writes.clear();
        resolutions.clear();
        lines.clear();
        clock.advance(200);  // earlier events are long gone
        const double at = clock.uptime();
        const Uuid id = note("pop", at);
        if (c.savedFirst) marks.saved(id, c.sidecar);
        if (c.marked) dropout(at - 0.01, at + 0.05);
        if (!c.savedFirst) marks.saved(id, c.sidecar);
        EXPECT_EQ(resolutions.size(), c.resolutions);
        ASSERT_EQ(writes.size(), c.writes);
        if (c.writes == 1) {
            EXPECT_EQ(writes[0].first, *c.sidecar);
            EXPECT_NEAR(writes[0].second.offsetSeconds, 0.01, 1e-9);
            EXPECT_EQ(writes[0].second.speechProbability, 0.25f);
        }
        if (c.savedFirst && c.marked) {
            const auto& event = lines.at(0).events.at(0);
            EXPECT_EQ(event.captureComplete, true);
            EXPECT_EQ(event.hasClip, true);
        }
    }
}

TEST_F(SpeechDropoutMarksTest, TheLaterDropoutsMarkWins) {
    const Uuid id = note("pop", 10.0);
    dropout(9.99, 10.05);
    dropout(9.95, 10.2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(loggedSounds(0), std::vector<std::string>{"pop"});
    EXPECT_EQ(loggedSounds(1), std::vector<std::string>{"pop"});
    marks.saved(id, "/clips/.metadata/p.json");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NEAR(writes[0].second.gapSeconds, 0.25, 1e-9);
}

TEST_F(SpeechDropoutMarksTest, ForgetsSettledEventsAfterThreeSecondsAndOthersAfterTwoMinutes) {
    note("unsettled", 100.0);
    const Uuid settled = note("settled", 100.0);
    marks.saved(settled, std::nullopt);
    note("probe", 103.0);  // exactly 3 s: both stay
    dropout(99.9, 100.1);
    EXPECT_EQ(loggedSounds(0), (std::vector<std::string>{"unsettled", "settled"}));
    note("probe", 103.01);
    dropout(99.9, 100.1);
    EXPECT_EQ(loggedSounds(1), std::vector<std::string>{"unsettled"});
    note("probe", 220.0);  // exactly 120 s: still there
    dropout(99.9, 100.1);
    EXPECT_EQ(loggedSounds(2), std::vector<std::string>{"unsettled"});
    note("probe", 220.01);
    dropout(99.9, 100.1);
    EXPECT_TRUE(loggedSounds(3).empty());
    // A forgotten id is ignored.
    marks.saved(settled, "/clips/.metadata/s.json");
    EXPECT_TRUE(writes.empty());
}

// A time that is not finite would place the event nowhere: nothing is kept.
TEST_F(SpeechDropoutMarksTest, ATimeThatIsNotFiniteKeepsNoEvent) {
    for (const double at : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_EQ(marks.note("pop", Kind::fired, at, Uuid::random()), std::nullopt);
    }
    dropout(-1e9, 1e9);
    EXPECT_TRUE(loggedSounds(0).empty());
}

// The journal payload forms read back what they wrote; an unknown event kind is refused.
TEST(SpeechDropoutMarks, LogLinesAndMarksReadBackTheirJSON) {
    SpeechDropoutMarks::LogLine line;
    line.at = *dateFromReferenceSeconds(12345.5);
    line.info.gapSeconds = 0.09;
    line.info.topSound = "pop";
    line.clipSaved = true;
    SpeechDropoutMarks::LogLine::Event event;
    event.sound = "click";
    event.kind = Kind::blocked;
    event.detectionID = Uuid::random();
    event.offsetSeconds = 0.02;
    event.eventID = Uuid::random();
    event.detectedAt = *dateFromReferenceSeconds(12345.25);
    event.captureComplete = true;
    event.hasClip = false;
    event.clip = JournalClipReference{"2026-01-05", std::string(64, 'a')};
    event.gapSeconds = 0.09;
    line.events = {event, SpeechDropoutMarks::LogLine::Event{}};
    EXPECT_EQ(SpeechDropoutMarks::LogLine::fromJSON(line.toJSON()), line);

    json::Value unknownKind = line.toJSON();
    unknownKind["events"][0]["kind"] = "heard";
    EXPECT_FALSE(SpeechDropoutMarks::LogLine::fromJSON(unknownKind));

    const SpeechDropoutMarks::Mark mark{0.09, 0.02, 0.93f, *dateFromReferenceSeconds(7)};
    EXPECT_EQ(SpeechDropoutMarks::Mark::fromJSON(mark.toJSON()), mark);
    EXPECT_FALSE(SpeechDropoutMarks::Mark::fromJSON(json::Value{{"gapSeconds", 1}}));
}

TEST(SpeechDropoutMarks, MarkSidecarLeavesTheDateOut) {
    const SpeechDropoutMarks::Mark mark{0.12, 0.03, 0.5f, Clock::Date{}};
    const nlohmann::json sidecar = mark.sidecar();
    EXPECT_EQ(sidecar, (nlohmann::json{{"gapSeconds", 0.12}, {"offsetSeconds", 0.03}, {"speechProbability", 0.5}}));
    EXPECT_TRUE(mark.toJSON().contains("observedAt"));
}

}  // namespace
}  // namespace speech_dropout_marks_tests
}  // namespace burlix
