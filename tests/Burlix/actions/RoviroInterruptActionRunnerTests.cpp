// The sound action runner over scripted operations (what each action sends, in which order, and
// the one outcome it reports), its admission and follow-up checks, the insert-send state, and
// whole actions against the scripted dictation application and an in-test Dovrantis helper.
#include <gtest/gtest.h>

#include <deque>
#include <latch>
#include <limits>
#include <thread>

#include "Burlix/actions/RoviroInterruptActionRunner.h"
#include "Burlix/actions/SoundActionPerformer.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "tests/Burlix/actions/SoundActionPeers.h"

namespace burlix {
namespace roviro_interrupt_action_runner_tests {
namespace {

using Kind = RoviroActionResult::Kind;
using Speech = QuennivarCancellationResult;
using Action = RoviroSoundAction;
using test::Outcome;

constexpr double now0 = 100.0;
constexpr double deadline0 = now0 + 1.0;
const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Scripted operations: each answers at once from its queue, or refuses when the queue is empty.
// Every call is recorded with whether a validity check was bound at the time.
struct Script {
    std::deque<QuennivarCancellationReply> dictation;
    std::optional<CodexCommandResult> codex;
    std::optional<CodexCommandResult> submit;
    bool contextIssues = true;
    std::optional<TalonWindowActionResult> window;
    double now = now0;

    std::vector<std::string> calls;
    std::vector<bool> checkBound;

    RoviroInterruptActionRunner runner() {
        RoviroInterruptActionRunner made;
        auto dictation = [this](const char* name) {
            return [this, name](double, RoviroInterruptActionRunner::SpeechCompletion done) {
                note(name);
                if (this->dictation.empty()) return false;
                const QuennivarCancellationReply reply = this->dictation.front();
                this->dictation.pop_front();
                done(reply);
                return true;
            };
        };
        made.speech = dictation("cancel");
        made.insert = dictation("insert");
        made.insertAndSend = dictation("insertAndSend");
        made.repeatLast = dictation("repeatLast");
        made.clearInput = dictation("clearInput");
        made.codex = [this](double, ContextCommands::CodexCompletion done) {
            note("codex");
            if (!codex) return false;
            done(*codex);
            return true;
        };
        made.context = [this](ContextCommand command, double, ContextCommands::CodexCompletion done) {
            static const char* names[] = {"submitCodex", "interruptCodex", "enter", "previousWindow",
                                          "recentApplications"};
            note(names[static_cast<int>(command)]);
            if (command == ContextCommand::submitCodex) {
                if (!submit) return false;
                if (done) done(*submit);
                return true;
            }
            if (done) ADD_FAILURE() << "a fire-and-forget command was given a completion";
            return contextIssues;
        };
        made.window = [this](TalonWindowAction action, double, TalonWindowActions::Completion done) {
            note(action == TalonWindowAction::toggleRecentWindows ? "window:toggle" : "window:cycle");
            if (!window) return false;
            done(*window);
            return true;
        };
        made.now = [this] { return now; };
        return made;
    }

    void note(const char* name) {
        calls.emplace_back(name);
        checkBound.push_back(static_cast<bool>(ActionValidity::check()));
    }
};

QuennivarCancellationReply reply(Speech result, std::optional<std::string> id = std::nullopt,
                                 std::optional<double> age = std::nullopt) {
    QuennivarCancellationReply made(result);
    made.utteranceID = std::move(id);
    made.lastInsertAge = age;
    return made;
}

RoviroActionResult speech(Speech result, std::optional<std::string> id = std::nullopt) {
    return RoviroActionResult::speech(result, std::move(id));
}
RoviroActionResult of(Kind kind) { return RoviroActionResult::of(kind); }

struct ActionRun {
    bool returned = false;
    std::vector<RoviroActionResult> outcomes;
};

ActionRun perform(Script& script, Action action, double insertSendWindow = 3.0, double deadline = deadline0) {
    ActionRun run;
    run.returned = script.runner().perform(action, deadline, insertSendWindow,
                                           [&](RoviroActionResult outcome) { run.outcomes.push_back(outcome); });
    return run;
}

TEST(RoviroInterruptActionRunner, AdmitsOnlyFiniteDeadlinesWithinTheNextSecondAndATenth) {
    struct Case {
        double deadline;
        bool admitted;
    };
    const std::vector<Case> cases{{now0, true},
                                  {now0 + 1.1, true},
                                  {now0 + 1.2, false},
                                  {now0 - 0.001, false},
                                  {std::numeric_limits<double>::quiet_NaN(), false},
                                  {std::numeric_limits<double>::infinity(), false}};
    for (const Case& c : cases) {
        Script script;
        script.dictation = {reply(Speech::canceled)};
        const ActionRun run = perform(script, Action::cancelQuennivarUtterance, 3.0, c.deadline);
        EXPECT_EQ(run.returned, c.admitted) << c.deadline;
        EXPECT_EQ(run.outcomes.size(), c.admitted ? 1u : 0u) << c.deadline;
        EXPECT_EQ(script.calls.empty(), !c.admitted) << c.deadline;
    }
}

TEST(RoviroInterruptActionRunner, AWithdrawnActionIsRefusedBeforeSendingAnything) {
    Script script;
    script.dictation = {reply(Speech::canceled)};
    int asked = 0;
    ActionValidity::Binding binding([&] {
        ++asked;
        return false;
    });
    const ActionRun run = perform(script, Action::speechOrCodex);
    EXPECT_FALSE(run.returned);
    EXPECT_TRUE(run.outcomes.empty());
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(asked, 1);
}

TEST(RoviroInterruptActionRunner, EachActionSendsItsRequestsAndReportsOneOutcome) {
    struct Case {
        std::string name;
        Action action;
        std::deque<QuennivarCancellationReply> dictation;
        std::optional<CodexCommandResult> codex;
        std::optional<CodexCommandResult> submit;
        std::optional<TalonWindowActionResult> window;
        bool contextIssues;
        std::vector<std::string> calls;
        std::optional<RoviroActionResult> outcome;  // none: nothing reported
        bool returned;
    };
    using CR = CodexCommandResult;
    const std::string refused = "Codex interrupt unavailable or sound expired";
    const std::vector<Case> cases{
        {"none", Action::none, {}, {}, {}, {}, true, {}, std::nullopt, true},
        {"toggle windows", Action::toggleRecentWindows, {}, {}, {}, TalonWindowActionResult::completed, true,
         {"window:toggle"}, RoviroActionResult::window(TalonWindowActionResult::completed), true},
        {"cycle windows unavailable", Action::cycleAppWindows, {}, {}, {}, TalonWindowActionResult::unavailable, true,
         {"window:cycle"}, RoviroActionResult::window(TalonWindowActionResult::unavailable), true},
        {"window refused", Action::cycleAppWindows, {}, {}, {}, {}, true, {"window:cycle"}, std::nullopt, false},
        {"cancel", Action::cancelQuennivarUtterance, {reply(Speech::canceled, uuid)}, {}, {}, {}, true, {"cancel"},
         speech(Speech::canceled, uuid), true},
        {"interrupt confirmed", Action::interruptCodexSession, {}, CR::confirmed(), {}, {}, true, {"codex"},
         of(Kind::codexInterrupted), true},
        {"interrupt idle", Action::interruptCodexSession, {}, CR::idle(), {}, {}, true, {"codex"}, of(Kind::codexIdle),
         true},
        {"interrupt failed", Action::interruptCodexSession, {}, CR::failed("busy"), {}, {}, true, {"codex"},
         RoviroActionResult::codexUnavailable("busy"), true},
        {"interrupt refused", Action::interruptCodexSession, {}, {}, {}, {}, true, {"codex"}, std::nullopt, false},
        {"speech or codex: canceled", Action::speechOrCodex, {reply(Speech::canceled, uuid)}, CR::confirmed(), {}, {},
         true, {"cancel"}, speech(Speech::canceled, uuid), true},
        {"speech or codex: app absent", Action::speechOrCodex, {reply(Speech::unavailable)}, CR::confirmed(), {}, {},
         true, {"cancel"}, of(Kind::speechUnavailableCodexUntouched), true},
        {"speech or codex: expired", Action::speechOrCodex, {reply(Speech::expired)}, CR::confirmed(), {}, {}, true,
         {"cancel"}, of(Kind::expired), true},
        {"speech or codex: nothing, interrupted", Action::speechOrCodex, {reply(Speech::noCurrentUtterance)},
         CR::confirmed(), {}, {}, true, {"cancel", "codex"}, of(Kind::codexInterrupted), true},
        {"speech or codex: codex refused", Action::speechOrCodex, {reply(Speech::noCurrentUtterance)}, {}, {}, {}, true,
         {"cancel", "codex"}, RoviroActionResult::codexUnavailable(refused), true},
        {"speech, input or codex: cleared", Action::speechOrInputOrCodex,
         {reply(Speech::noCurrentUtterance), reply(Speech::inputCleared)}, CR::confirmed(), {}, {}, true,
         {"cancel", "clearInput"}, speech(Speech::inputCleared), true},
        {"speech, input or codex: idle", Action::speechOrInputOrCodex,
         {reply(Speech::noCurrentUtterance), reply(Speech::noCurrentUtterance)}, CR::idle(), {}, {}, true,
         {"cancel", "clearInput", "codex"}, of(Kind::codexIdle), true},
        {"speech, input or codex: codex refused", Action::speechOrInputOrCodex,
         {reply(Speech::noCurrentUtterance), reply(Speech::noCurrentUtterance)}, {}, {}, {}, true,
         {"cancel", "clearInput", "codex"}, RoviroActionResult::codexUnavailable(refused), true},
        {"speech, input or codex: clear refused", Action::speechOrInputOrCodex, {reply(Speech::noCurrentUtterance)},
         CR::confirmed(), {}, {}, true, {"cancel", "clearInput"}, of(Kind::speechUnavailableCodexUntouched), true},
        {"cancel refused", Action::speechOrInputOrCodex, {}, {}, {}, {}, true, {"cancel"}, std::nullopt, false},
        {"send confirmed", Action::sendCodexMessage, {}, {}, CR::confirmed(), {}, true, {"submitCodex"},
         of(Kind::codexSent), true},
        {"send idle", Action::sendCodexMessage, {}, {}, CR::idle(), {}, true, {"submitCodex"},
         RoviroActionResult::codexUnavailable("Codex did not confirm the send."), true},
        {"send failed", Action::sendCodexMessage, {}, {}, CR::failed("no composer"), {}, true, {"submitCodex"},
         RoviroActionResult::codexUnavailable("no composer"), true},
        {"enter", Action::enter, {}, {}, {}, {}, true, {"enter"}, of(Kind::performed), true},
        {"enter refused", Action::enter, {}, {}, {}, {}, false, {"enter"}, std::nullopt, false},
        {"previous window", Action::previousWindow, {}, {}, {}, {}, true, {"previousWindow"}, of(Kind::performed),
         true},
        {"recent applications", Action::recentApplications, {}, {}, {}, {}, true, {"recentApplications"},
         of(Kind::performed), true},
        {"recent applications refused", Action::recentApplications, {}, {}, {}, {}, false, {"recentApplications"},
         std::nullopt, false},
        {"insert", Action::insertQuennivarUtterance, {reply(Speech::inserted, uuid)}, {}, {}, {}, true, {"insert"},
         speech(Speech::inserted, uuid), true},
        {"insert or send: age equals the window", Action::insertOrSendQuennivar,
         {reply(Speech::noCurrentUtterance, std::nullopt, 3.0)}, {}, {}, {}, true, {"insert", "enter"},
         of(Kind::performed), true},
        {"insert or send: older than the window", Action::insertOrSendQuennivar,
         {reply(Speech::noCurrentUtterance, std::nullopt, 3.01)}, {}, {}, {}, true, {"insert"},
         speech(Speech::noCurrentUtterance), true},
        {"insert or send: no age", Action::insertOrSendQuennivar, {reply(Speech::noCurrentUtterance)}, {}, {}, {}, true,
         {"insert"}, speech(Speech::noCurrentUtterance), true},
        {"insert or send: inserted", Action::insertOrSendQuennivar, {reply(Speech::inserted, uuid, 0.1)}, {}, {}, {},
         true, {"insert"}, speech(Speech::inserted, uuid), true},
        {"insert or send: Return refused", Action::insertOrSendQuennivar,
         {reply(Speech::noCurrentUtterance, std::nullopt, 1.0)}, {}, {}, {}, false, {"insert", "enter"},
         of(Kind::expired), true},
        {"codex then insert: interrupted, nothing to insert", Action::codexThenInsert,
         {reply(Speech::noCurrentUtterance)}, CR::confirmed(), {}, {}, true, {"codex", "insert"},
         of(Kind::codexInterrupted), true},
        {"codex then insert: idle, inserted", Action::codexThenInsert, {reply(Speech::inserted, uuid)}, CR::idle(), {},
         {}, true, {"codex", "insert"}, speech(Speech::inserted, uuid), true},
        {"codex then insert: idle, nothing", Action::codexThenInsert, {reply(Speech::noCurrentUtterance)}, CR::idle(),
         {}, {}, true, {"codex", "insert"}, speech(Speech::noCurrentUtterance), true},
        {"codex then insert: insert refused", Action::codexThenInsert, {}, CR::failed("gone"), {}, {}, true,
         {"codex", "insert"}, RoviroActionResult::codexUnavailable("gone"), true},
        {"codex then insert: both refused", Action::codexThenInsert, {}, {}, {}, {}, true, {"codex", "insert"},
         of(Kind::speechUnavailableCodexUntouched), true},
        {"codex refused, inserted", Action::codexThenInsert, {reply(Speech::inserted)}, {}, {}, {}, true,
         {"codex", "insert"}, speech(Speech::inserted), true},
        {"insert and send: nothing, Return", Action::insertAndSendQuennivar, {reply(Speech::noCurrentUtterance)}, {},
         {}, {}, true, {"insertAndSend", "enter"}, of(Kind::performed), true},
        {"insert and send: inserted", Action::insertAndSendQuennivar, {reply(Speech::inserted, uuid)}, {}, {}, {}, true,
         {"insertAndSend"}, speech(Speech::inserted, uuid), true},
        {"repeat", Action::repeatQuennivarDictation, {reply(Speech::repeated, uuid)}, {}, {}, {}, true, {"repeatLast"},
         speech(Speech::repeated, uuid), true},
    };
    for (const Case& c : cases) {
        Script script;
        script.dictation = c.dictation;
        script.codex = c.codex;
        script.submit = c.submit;
        script.window = c.window;
        script.contextIssues = c.contextIssues;
        const ActionRun run = perform(script, c.action, 3.0);
        EXPECT_EQ(run.returned, c.returned) << c.name;
        EXPECT_EQ(script.calls, c.calls) << c.name;
        if (c.outcome) {
            ASSERT_EQ(run.outcomes.size(), 1u) << c.name;
            EXPECT_EQ(run.outcomes[0], *c.outcome) << c.name << ": got " << run.outcomes[0].diagnostic();
        } else {
            EXPECT_TRUE(run.outcomes.empty()) << c.name;
        }
    }
}

TEST(RoviroInterruptActionRunner, FollowUpsCarryTheCheckAndStopWhenItFailsOrTheDeadlinePasses) {
    {
        // The check is bound again around the clear and the interrupt; Return after an insert
        // is admitted afresh with none.
        Script script;
        script.dictation = {reply(Speech::noCurrentUtterance), reply(Speech::noCurrentUtterance)};
        script.codex = CodexCommandResult::idle();
        ActionValidity::Binding binding([] { return true; });
        perform(script, Action::speechOrInputOrCodex);
        EXPECT_EQ(script.checkBound, (std::vector<bool>{true, true, true}));

        Script insert;
        insert.dictation = {reply(Speech::noCurrentUtterance)};
        perform(insert, Action::insertAndSendQuennivar);
        EXPECT_EQ(insert.calls, (std::vector<std::string>{"insertAndSend", "enter"}));
        EXPECT_EQ(insert.checkBound, (std::vector<bool>{true, false}));
    }
    {
        Script script;
        script.dictation = {reply(Speech::noCurrentUtterance)};
        script.codex = CodexCommandResult::confirmed();
        bool wanted = true;
        ActionValidity::Binding binding([&] { return wanted; });
        RoviroInterruptActionRunner runner = script.runner();
        auto speechOperation = runner.speech;
        runner.speech = [&, speechOperation](double deadline, RoviroInterruptActionRunner::SpeechCompletion done) {
            wanted = false;  // withdrawn while the cancel is under way
            return speechOperation(deadline, std::move(done));
        };
        std::vector<RoviroActionResult> outcomes;
        EXPECT_TRUE(runner.perform(Action::speechOrCodex, deadline0, 3.0, [&](RoviroActionResult r) { outcomes.push_back(r); }));
        EXPECT_EQ(outcomes, std::vector<RoviroActionResult>{of(Kind::expired)});
        EXPECT_EQ(script.calls, std::vector<std::string>{"cancel"});
    }
    {
        Script script;
        script.dictation = {reply(Speech::noCurrentUtterance, std::nullopt, 0.5)};
        RoviroInterruptActionRunner runner = script.runner();
        auto insertOperation = runner.insert;
        runner.insert = [&, insertOperation](double deadline, RoviroInterruptActionRunner::SpeechCompletion done) {
            script.now = deadline0 + 0.001;  // the reply comes after the deadline
            return insertOperation(deadline, std::move(done));
        };
        std::vector<RoviroActionResult> outcomes;
        runner.perform(Action::insertOrSendQuennivar, deadline0, 3.0, [&](RoviroActionResult r) { outcomes.push_back(r); });
        EXPECT_EQ(outcomes, std::vector<RoviroActionResult>{of(Kind::expired)});
        EXPECT_EQ(script.calls, std::vector<std::string>{"insert"});
    }
}

TEST(RoviroInterruptActionRunner, ACodexReplyAfterTheFallbackTimerIsIgnored) {
    Script script;
    script.dictation = {reply(Speech::inserted, uuid)};
    RoviroInterruptActionRunner runner = script.runner();
    ContextCommands::CodexCompletion lateReply;
    runner.codex = [&](double, ContextCommands::CodexCompletion done) {
        lateReply = std::move(done);
        return true;
    };
    std::latch inserted(1);
    auto insertOperation = runner.insert;
    runner.insert = [&, insertOperation](double deadline, RoviroInterruptActionRunner::SpeechCompletion done) {
        const bool sent = insertOperation(deadline, std::move(done));
        inserted.count_down();
        return sent;
    };
    // A deadline a quarter second ahead: the fallback runs at once.
    Outcome<RoviroActionResult> outcome;
    ASSERT_TRUE(runner.perform(Action::codexThenInsert, now0 + 0.25, 3.0, outcome.sink()));
    EXPECT_EQ(outcome.take(), speech(Speech::inserted, uuid));
    inserted.wait();
    ASSERT_TRUE(lateReply);
    lateReply(CodexCommandResult::confirmed());
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(script.calls, std::vector<std::string>{"insert"});
}

TEST(QuennivarInsertSendState, ASecondInsertWithinTheWindowInsertsOrSends) {
    const RoviroSound sound("cluck");
    RoviroSoundSettings settings;
    settings.action = Action::insertQuennivarUtterance;
    settings.secondInsertSends = true;
    struct Case {
        float window;
        double gap;
        Action second;
    };
    const std::vector<Case> cases{
        {3.0f, 3.0, Action::insertOrSendQuennivar},  {3.0f, 3.01, Action::insertQuennivarUtterance},
        {0.2f, 0.5, Action::insertOrSendQuennivar},  {0.2f, 0.51, Action::insertQuennivarUtterance},
        {30.0f, 10.0, Action::insertOrSendQuennivar}, {30.0f, 10.5, Action::insertQuennivarUtterance},
        {std::numeric_limits<float>::quiet_NaN(), 3.0, Action::insertOrSendQuennivar},
        {std::numeric_limits<float>::infinity(), 3.01, Action::insertQuennivarUtterance},
    };
    for (const Case& c : cases) {
        QuennivarInsertSendState state;
        settings.secondInsertWindowSeconds = c.window;
        EXPECT_EQ(state.action(sound, settings, 10.0), Action::insertQuennivarUtterance);
        EXPECT_EQ(state.action(sound, settings, 10.0 + c.gap), c.second) << c.window << " " << c.gap;
    }

    settings.secondInsertWindowSeconds = 3.0f;
    QuennivarInsertSendState state;
    EXPECT_EQ(state.action(sound, settings, 10.0), Action::insertQuennivarUtterance);
    EXPECT_EQ(state.action(sound, settings, 11.0), Action::insertOrSendQuennivar);
    EXPECT_EQ(state.action(sound, settings, 12.0), Action::insertQuennivarUtterance) << "a third starts over";
    EXPECT_EQ(state.action(sound, settings, 11.5), Action::insertQuennivarUtterance) << "earlier than the stored one";
    EXPECT_EQ(state.calls.at(sound), 11.5);
    EXPECT_EQ(state.action(sound, settings, 12.0), Action::insertOrSendQuennivar);

    EXPECT_EQ(state.action(sound, settings, 20.0), Action::insertQuennivarUtterance);
    settings.secondInsertSends = false;
    EXPECT_EQ(state.action(sound, settings, 20.5), Action::insertQuennivarUtterance);
    EXPECT_FALSE(state.calls.contains(sound)) << "a plain insert without sending forgets";
}

// Whole actions through the default dictation operations, against the scripted application at
// the home folder's socket, and through an in-test Dovrantis helper.
struct RoviroInterruptActionRunnerPeers : ::testing::Test {
    std::filesystem::path record = TestRun::home() / "requests.ndjson";
    std::filesystem::path dovrantis = TestRun::home() / "dovrantis.sock";
};

TEST_F(RoviroInterruptActionRunnerPeers, CancelClearThenInterruptInThatOrder) {
    test::FakeQuennivar app(RoviroInterruptActionRunner::dictationSocket(),
                            {"--record=" + record.string(), "accept", "read",
                             R"(send={"result":"no_current_utterance"}\n)", "close", "accept", "read",
                             R"(send={"result":"no_current_utterance"}\n)", "close"});
    ASSERT_TRUE(app.ready());
    test::HelperListener helper(dovrantis, 0600);
    ASSERT_TRUE(helper.bound());
    helper.serveOnce(R"({"ok":true,"result":"idle"})");
    RoviroInterruptActionRunner runner;
    runner.codex = RoviroInterruptActionRunner::interruptAt(dovrantis);
    Outcome<RoviroActionResult> outcome;
    ASSERT_TRUE(runner.perform(Action::speechOrInputOrCodex, Clock::system().uptime() + 0.9, 3.0, outcome.sink()));
    EXPECT_EQ(outcome.take(), of(Kind::codexIdle));
    EXPECT_EQ(app.wait(), 0);
    const std::string requests = test::readFile(record);
    EXPECT_NE(requests.find("cancel_utterance"), std::string::npos);
    EXPECT_LT(requests.find("cancel_utterance"), requests.find("clear_input"));
    EXPECT_NE(helper.received().find("interrupt-focused-codex-turn"), std::string::npos);
}

TEST_F(RoviroInterruptActionRunnerPeers, WithoutTheDictationAppCodexIsLeftAlone) {
    test::HelperListener helper(dovrantis, 0600);
    ASSERT_TRUE(helper.bound());
    RoviroInterruptActionRunner runner;
    runner.codex = RoviroInterruptActionRunner::interruptAt(dovrantis);
    Outcome<RoviroActionResult> outcome;
    ASSERT_TRUE(runner.perform(Action::speechOrCodex, Clock::system().uptime() + 0.9, 3.0, outcome.sink()));
    EXPECT_EQ(outcome.take(), of(Kind::speechUnavailableCodexUntouched));
    EXPECT_FALSE(helper.hasPendingConnection());
}

TEST_F(RoviroInterruptActionRunnerPeers, ThePerformerBindsTheControllersCheckAndMapsTheOutcome) {
    test::FakeQuennivar app(RoviroInterruptActionRunner::dictationSocket(),
                            {"accept", "read",
                             R"(send={"result":"canceled","utterance":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}\n)"});
    ASSERT_TRUE(app.ready());
    SoundActionPerformer performer;
    Outcome<ActionOutcome> outcome;
    ASSERT_TRUE(performer.perform(Action::cancelQuennivarUtterance, Clock::system().uptime() + 0.9, 3.0,
                                  [] { return true; }, outcome.sink()));
    const auto result = outcome.take();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message, "Quennivar utterance canceled");
    EXPECT_EQ(result->diagnostic, "speech_canceled");
    EXPECT_EQ(result->dictation, ActionOutcome::Dictation::canceled);
    EXPECT_EQ(result->utteranceID, uuid);
    EXPECT_FALSE(result->performed);
    EXPECT_EQ(result->cursorCue(CursorCueStyle::cancelSlash, true, CursorCueStyle::nothingToCancel),
              CursorCueStyle::cancelSlash);

    // The controller's re-check answering false withdraws the action before anything is sent.
    int calls = 0;
    EXPECT_FALSE(performer.perform(Action::cancelQuennivarUtterance, Clock::system().uptime() + 0.9, 3.0,
                                   [] { return false; }, [&](ActionOutcome) { ++calls; }));
    EXPECT_EQ(calls, 0);

    const RoviroSound sound("cluck");
    RoviroSoundSettings settings;
    settings.action = Action::insertQuennivarUtterance;
    settings.secondInsertSends = true;
    EXPECT_EQ(performer.actionFor(sound, settings, 5.0), Action::insertQuennivarUtterance);
    performer.forget(sound);
    EXPECT_EQ(performer.actionFor(sound, settings, 5.5), Action::insertQuennivarUtterance);
    EXPECT_EQ(performer.actionFor(sound, settings, 6.0), Action::insertOrSendQuennivar);

    // A sequence reset forgets every sound's insert: each second insert inserts again.
    const RoviroSound hum("hum");
    EXPECT_EQ(performer.actionFor(sound, settings, 7.0), Action::insertQuennivarUtterance);
    EXPECT_EQ(performer.actionFor(hum, settings, 7.0), Action::insertQuennivarUtterance);
    performer.forgetAll();
    EXPECT_EQ(performer.actionFor(sound, settings, 7.5), Action::insertQuennivarUtterance);
    EXPECT_EQ(performer.actionFor(hum, settings, 7.5), Action::insertQuennivarUtterance);
}

}  // namespace
}  // namespace roviro_interrupt_action_runner_tests
}  // namespace burlix
