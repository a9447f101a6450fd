#include "Burlix/actions/RoviroInterruptActionRunner.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "Burlix/actions/ActionQueues.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"

namespace burlix {

// --- the validity check bound on this thread ---

namespace ActionValidity {

namespace {
thread_local Check bound;
}  // namespace

Check check() { return bound; }

Binding::Binding(Check check) : previous_(std::exchange(bound, std::move(check))) {}

Binding::~Binding() { bound = std::move(previous_); }

}  // namespace ActionValidity

// --- second insert ---

RoviroSoundAction QuennivarInsertSendState::action(const RoviroSound& sound, const RoviroSoundSettings& settings,
                                                   double at) {
    if (settings.action == RoviroSoundAction::insertQuennivarUtterance && settings.secondInsertSends) {
        const double window = settings.insertSendWindow();
        const auto last = calls.find(sound);
        if (last != calls.end() && at >= last->second && at - last->second <= window) {
            calls.erase(last);
            return RoviroSoundAction::insertOrSendQuennivar;
        }
        calls[sound] = at;
        return RoviroSoundAction::insertQuennivarUtterance;
    }
    calls.erase(sound);
    return settings.action;
}

// --- default operations ---

namespace {

using Runner = RoviroInterruptActionRunner;
using Kind = RoviroActionResult::Kind;
using Speech = QuennivarCancellationResult;


RoviroActionResult speechOutcome(const QuennivarCancellationReply& reply) {
    return RoviroActionResult::speech(reply.result, reply.utteranceID);
}

// One dispatched action: what its follow-up requests share. Held by every pending completion.
struct Flow {
    Runner runner;
    double deadline = 0;
    ActionValidity::Check check;  // the action's still-valid test; empty passes
    Runner::Completion completion;

    void report(const RoviroActionResult& outcome) const { completion(outcome); }

    // Before a follow-up request: still before the deadline and still wanted.
    bool followUpPasses() const { return runner.now() <= deadline && (!check || check()); }

    // Interrupts Codex; a refused command is reported as unavailable.
    void interruptCodex() const {
        ActionValidity::Binding binding(check);
        const Runner::Completion done = completion;
        if (!runner.codex(deadline, [done](CodexCommandResult result) { done(interruptOutcome(result)); }))
            report(RoviroActionResult::codexUnavailable("Codex interrupt unavailable or sound expired"));
    }

    // After the cancel request of `speechOrCodex` and `speechOrInputOrCodex`.
    static void afterCancel(const std::shared_ptr<const Flow>& flow, const QuennivarCancellationReply& reply,
                            bool clearFirst) {
        switch (reply.result) {
            case Speech::expired: flow->report(RoviroActionResult::of(Kind::expired)); return;
            case Speech::unavailable: flow->report(RoviroActionResult::of(Kind::speechUnavailableCodexUntouched)); return;
            case Speech::noCurrentUtterance: break;
            default: flow->report(speechOutcome(reply)); return;
        }
        if (!flow->followUpPasses()) {
            flow->report(RoviroActionResult::of(Kind::expired));
            return;
        }
        if (!clearFirst) {
            flow->interruptCodex();
            return;
        }
        ActionValidity::Binding binding(flow->check);
        const bool sent = flow->runner.clearInput(flow->deadline, [flow](QuennivarCancellationReply cleared) {
            if (cleared.result != Speech::noCurrentUtterance) {
                flow->report(speechOutcome(cleared));
            } else if (!flow->followUpPasses()) {
                flow->report(RoviroActionResult::of(Kind::expired));
            } else {
                flow->interruptCodex();
            }
        });
        if (!sent) flow->report(RoviroActionResult::of(Kind::speechUnavailableCodexUntouched));
    }

    // With no utterance to insert: Return instead, admitted afresh with no bound check.
    void pressReturnInstead() const {
        if (!followUpPasses()) {
            report(RoviroActionResult::of(Kind::expired));
            return;
        }
        ActionValidity::Binding none(nullptr);
        if (!runner.perform(RoviroSoundAction::enter, deadline, 3.0, completion))
            report(RoviroActionResult::of(Kind::expired));
    }
};

// `codexThenInsert`: whichever of the Codex reply and the fallback timer comes first inserts.
struct CodexThenInsert {
    std::shared_ptr<const Flow> flow;
    std::mutex lock;
    bool handled = false;  // guarded by lock

    static void insertStep(const std::shared_ptr<CodexThenInsert>& state, std::optional<RoviroActionResult> codex) {
        {
            std::lock_guard guard(state->lock);
            if (state->handled) return;
            state->handled = true;
        }
        const std::shared_ptr<const Flow>& flow = state->flow;
        if (flow->runner.now() > flow->deadline || (flow->check && !flow->check())) {
            flow->report(codex.value_or(RoviroActionResult::of(Kind::expired)));
            return;
        }
        ActionValidity::Binding binding(flow->check);
        const bool sent = flow->runner.insert(flow->deadline, [flow, codex](QuennivarCancellationReply reply) {
            if (reply.result == Speech::noCurrentUtterance && codex && codex->kind == Kind::codexInterrupted) {
                flow->report(*codex);
            } else {
                flow->report(speechOutcome(reply));
            }
        });
        if (!sent) flow->report(codex.value_or(RoviroActionResult::of(Kind::speechUnavailableCodexUntouched)));
    }
};

}  // namespace

Runner::DictationOperation Runner::dictation(QuennivarRequest request, std::filesystem::path socketPath) {
    return [request, socketPath = std::move(socketPath)](double deadline, SpeechCompletion completion) {
        return QuennivarCancellationClient::cancel(deadline, request, std::nullopt, ActionValidity::check(), socketPath,
                                                   std::move(completion));
    };
}

Runner::CodexOperation Runner::interruptAt(std::optional<std::filesystem::path> dovrantisSocket) {
    return [dovrantisSocket = std::move(dovrantisSocket)](double deadline, ContextCommands::CodexCompletion completion) {
        return ContextCommands::perform(ContextCommand::interruptCodex, dovrantisSocket, deadline, ContextCommands::uptimeNanoseconds(),
                                        std::move(completion));
    };
}

Runner::ContextOperation Runner::contextAt(std::optional<std::filesystem::path> dovrantisSocket,
                                           std::optional<std::filesystem::path> selvrakeSocket) {
    return [dovrantisSocket = std::move(dovrantisSocket), selvrakeSocket = std::move(selvrakeSocket)](
               ContextCommand command, double deadline, ContextCommands::CodexCompletion completion) {
        const bool codex = command == ContextCommand::submitCodex || command == ContextCommand::interruptCodex;
        // Only a send reports back; the other commands are fire and forget.
        if (command != ContextCommand::submitCodex) completion = nullptr;
        return ContextCommands::perform(command, codex ? dovrantisSocket : selvrakeSocket, deadline,
                                        ContextCommands::uptimeNanoseconds(), std::move(completion));
    };
}

Runner::WindowOperation Runner::windowAt(std::filesystem::path executable) {
    return [executable = std::move(executable)](TalonWindowAction action, double deadline,
                                                TalonWindowActions::Completion completion) {
        return TalonWindowActions::perform(action, deadline, executable, ActionValidity::check(), std::move(completion));
    };
}

std::filesystem::path Runner::dictationSocket() { return QuennivarCancellationClient::socketPath(TestRun::home()); }

std::filesystem::path Runner::talonHelper() { return TalonWindowActions::executable(TestRun::home()); }

std::function<double()> Runner::defaultNow() {
    return [] { return Clock::system().uptime(); };
}

// --- perform ---

bool Runner::perform(RoviroSoundAction action, double deadline, double insertSendWindow, Completion completion) const {
    const double admittedAt = now();
    if (!std::isfinite(deadline) || deadline < admittedAt || deadline > admittedAt + ActionQueues::admissionWindowSeconds)
        return false;
    ActionValidity::Check check = ActionValidity::check();
    if (check && !check()) return false;
    auto flow = std::make_shared<const Flow>(Flow{*this, deadline, std::move(check), std::move(completion)});
    const auto report = [flow](RoviroActionResult outcome) { flow->report(outcome); };
    const auto reportSpeech = [flow](QuennivarCancellationReply reply) { flow->report(speechOutcome(reply)); };

    switch (action) {
        case RoviroSoundAction::none: return true;
        case RoviroSoundAction::toggleRecentWindows:
        case RoviroSoundAction::cycleAppWindows: {
            const TalonWindowAction windowAction = action == RoviroSoundAction::toggleRecentWindows
                                                       ? TalonWindowAction::toggleRecentWindows
                                                       : TalonWindowAction::cycleAppWindows;
            return window(windowAction, deadline,
                          [report](TalonWindowActionResult result) { report(RoviroActionResult::window(result)); });
        }
        case RoviroSoundAction::cancelQuennivarUtterance: return speech(deadline, reportSpeech);
        case RoviroSoundAction::interruptCodexSession:
            return codex(deadline, [report](CodexCommandResult result) { report(interruptOutcome(result)); });
        case RoviroSoundAction::speechOrCodex:
        case RoviroSoundAction::speechOrInputOrCodex: {
            const bool clearFirst = action == RoviroSoundAction::speechOrInputOrCodex;
            return speech(deadline, [flow, clearFirst](QuennivarCancellationReply reply) {
                Flow::afterCancel(flow, reply, clearFirst);
            });
        }
        case RoviroSoundAction::sendCodexMessage:
            return context(ContextCommand::submitCodex, deadline, [report](CodexCommandResult result) {
                switch (result.kind) {
                    case CodexCommandResult::Kind::confirmed: report(RoviroActionResult::of(Kind::codexSent)); return;
                    case CodexCommandResult::Kind::idle:
                        report(RoviroActionResult::codexUnavailable("Codex did not confirm the send."));
                        return;
                    case CodexCommandResult::Kind::failed: report(RoviroActionResult::codexUnavailable(result.text)); return;
                }
            });
        case RoviroSoundAction::enter:
        case RoviroSoundAction::previousWindow:
        case RoviroSoundAction::recentApplications: {
            const ContextCommand command = action == RoviroSoundAction::enter            ? ContextCommand::enter
                                           : action == RoviroSoundAction::previousWindow ? ContextCommand::previousWindow
                                                                                         : ContextCommand::recentApplications;
            if (!context(command, deadline, nullptr)) return false;
            report(RoviroActionResult::of(Kind::performed));
            return true;
        }
        case RoviroSoundAction::insertQuennivarUtterance: return insert(deadline, reportSpeech);
        case RoviroSoundAction::insertOrSendQuennivar:
            return insert(deadline, [flow, insertSendWindow](QuennivarCancellationReply reply) {
                if (reply.result == Speech::noCurrentUtterance && reply.lastInsertAge &&
                    *reply.lastInsertAge <= insertSendWindow) {
                    flow->pressReturnInstead();
                } else {
                    flow->report(speechOutcome(reply));
                }
            });
        case RoviroSoundAction::codexThenInsert: {
            auto state = std::make_shared<CodexThenInsert>();
            state->flow = flow;
            const bool dispatched = codex(deadline, [state](CodexCommandResult result) {
                CodexThenInsert::insertStep(state, interruptOutcome(result));
            });
            if (dispatched) {
                const double delay = std::max(0.0, deadline - now() - codexFallbackLeadSeconds);
                ActionQueues::runAfter(delay, [state] { CodexThenInsert::insertStep(state, std::nullopt); });
            } else {
                CodexThenInsert::insertStep(state, std::nullopt);
            }
            return true;
        }
        case RoviroSoundAction::insertAndSendQuennivar:
            return insertAndSend(deadline, [flow](QuennivarCancellationReply reply) {
                if (reply.result == Speech::noCurrentUtterance) {
                    flow->pressReturnInstead();
                } else {
                    flow->report(speechOutcome(reply));
                }
            });
        case RoviroSoundAction::repeatQuennivarDictation: return repeatLast(deadline, reportSpeech);
    }
    return false;
}

}  // namespace burlix
