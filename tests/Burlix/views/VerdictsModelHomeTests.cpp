// The verdict list's model over a temporary home as the program keeps it: rows read from the real
// verdict log and the clips' tags, and verdicts given again that travel the durable road for
// real: one "verdict" intent in the journal's file (read with jq) carrying what the row showed,
// selected once durable, then applied to the clip, whose new tags the next load shows. Refused
// and blocked presses leave no trace. A list over many days finds every clip.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Burlix/views/VerdictsModel.h"
#include "Platform/Log.h"
#include "tests/Burlix/views/VerdictsHomeFixture.h"

namespace burlix {
namespace verdicts_model_home_tests {
namespace {

using enum DetectionVerdict;
using Tags = std::vector<FinderTags::Tag>;

class VerdictsModelHome : public test::VerdictsHomeTest {};

TEST_F(VerdictsModelHome, PressesJournalWhatTheRowShowedAndTheAppliedVerdictComesBackOnReload) {
    const struct Case {
        const char* name;
        const char* sound;
        bool hasModel;
        Tags tags;
        DetectionVerdict pressed;
        bool stackWaitsWithFalsePositive;
        std::optional<std::string> journalled;  // [expectedVerdict, verdict, model], or nothing
        std::optional<DetectionVerdict> after;  // the clip's verdict once the journal applied
    } cases[] = {
        {"✕ on a ✓ row", "cluck", true, {{"Green", 2}}, falsePositive, false,
         R"(["true_positive","false_positive","standard"])", falsePositive},
        {"a row without a model", "horse_call", false, {}, missedDouble, false, R"([null,"missed_double","korvath"])", missedDouble},
        {"a sound the privacy gate refuses", "not a sound/../x", true, {{"Green", 2}}, falsePositive, false, std::nullopt,
         truePositive},
        {"✓ while the stack's ✕ awaits admission", "cluck", true, {}, truePositive, true, std::nullopt, std::nullopt},
    };
    std::vector<Logged> rows;
    int second = 0;
    for (const Case& c : cases) {
        rows.push_back(logClip(c.sound, ++second, c.tags, falsePositive, 0.05,
                               c.hasModel ? std::optional<std::string>("standard") : std::nullopt));
        if (c.stackWaitsWithFalsePositive) {
            PendingVerdictsStore::Operation waiting;
            waiting.id = Uuid::random();
            waiting.sound = c.sound;
            waiting.model = "standard";
            waiting.verdict = falsePositive;
            std::lock_guard guard(FalsePositiveLog::admissionLock);
            FalsePositiveLog::awaitingAdmission[rows.back().record.detectionID->uuidString()] = waiting;
        }
    }

    VerdictsModel::Services services;
    services.journal = journal.get();
    auto model = VerdictsModel::make(services);
    model->load();
    settle();
    ASSERT_EQ(model->records().size(), std::size(cases));
    EXPECT_TRUE(model->missing().empty());
    EXPECT_EQ(model->current().at(rows[0].record.id()), truePositive);

    const std::string linesBefore = logLines();
    Log::Capture lines;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].name);
        const std::string before = journalledVerdicts();
        const std::optional<DetectionVerdict> shown =
            model->current().contains(rows[index].record.id()) ? std::optional(model->current().at(rows[index].record.id()))
                                                               : std::nullopt;
        model->change(rows[index].record, cases[index].pressed);
        settle();
        const std::string now = journalledVerdicts();
        if (cases[index].journalled) {
            EXPECT_EQ(now, before.empty() ? *cases[index].journalled : before + "\n" + *cases[index].journalled);
            EXPECT_EQ(model->current().at(rows[index].record.id()), cases[index].pressed) << "selected once durable";
        } else {
            EXPECT_EQ(now, before) << "nothing submitted";
            EXPECT_EQ(model->current().contains(rows[index].record.id()) ? std::optional(model->current().at(rows[index].record.id()))
                                                                         : std::nullopt,
                      shown)
                << "nothing changes on screen";
        }
    }
    for (const std::string& line : lines.lines()) EXPECT_EQ(line.find("pending verdict save failed"), std::string::npos) << line;

    // The journal applied what it holds: the clips carry the new verdicts, the log has one line
    // more for each, and a load reads the tags back.
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        EXPECT_EQ(FalsePositiveLog::verdictOf(rows[index].clip).verdict, cases[index].after) << cases[index].name;
    }
    EXPECT_EQ(FinderTags::readChecked(rows[0].clip).value_or(Tags{}), (Tags{{"Red", 6}}));
    EXPECT_EQ(std::stoi(logLines()), std::stoi(linesBefore) + 2);
    model->load();
    settle();
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto shown = model->current().find(rows[index].record.id());
        EXPECT_EQ(shown == model->current().end() ? std::nullopt : std::optional(shown->second), cases[index].after)
            << cases[index].name;
    }
}

TEST_F(VerdictsModelHome, AListOverMoreDaysThanTheSharedClipIndexHoldsFindsEveryClip) {
    std::vector<Logged> rows;
    for (int day = 0; day < 7; ++day) rows.push_back(logClip("cluck", day * 86'400, {{"Green", 2}}, truePositive));
    // A burst of lookups through the process's clip index (the journal's replay, the stack, a
    // play press) has just built every day, and pushed most of them out again.
    for (const Logged& row : rows) EXPECT_TRUE(VerdictsModel::clipLocation(row.record)) << row.clip;

    VerdictsModel::Services services;
    services.journal = journal.get();
    auto model = VerdictsModel::make(services);
    model->load();
    settle();
    ASSERT_EQ(model->records().size(), rows.size());
    EXPECT_TRUE(model->missing().empty());
    EXPECT_EQ(model->clips().size(), rows.size());
    EXPECT_EQ(model->current().size(), rows.size());
}

}  // namespace
}  // namespace verdicts_model_home_tests
}  // namespace burlix
