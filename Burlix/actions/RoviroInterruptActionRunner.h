#pragma once
// The sound action runner: turns a counted sound's configured action into requests to other
// processes (the dictation application, the Dovrantis and Selvrake helpers, the Return key,
// Talon) against a deadline a little over a second ahead, and reports one outcome.
//
// The runner is a value of nine replaceable operations; the caller makes a fresh one with the
// defaults for every action, and tests replace single operations. Every operation returns true
// when it dispatched its request (its completion, when given, is then called exactly once,
// later) and false when it refused (its completion is never called). The operations and the
// runner's own completion may be called from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>

#include "Burlix/actions/ContextCommand.h"
#include "Burlix/actions/QuennivarCancellationClient.h"
#include "Burlix/actions/RoviroActionResult.h"
#include "Burlix/actions/TalonWindowAction.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

// The check through which the caller can withdraw an action already under way (for example when
// the sound turns out to be clip playback). It is bound to the calling thread for the length of a
// scope: the default dictation and window operations read the one bound when they are called and
// hand it on as their client's still-valid test. Work that runs later on another thread sees
// none, which is why the runner binds the check again around its follow-up requests.
namespace ActionValidity {

using Check = std::function<bool()>;

// The check bound on this thread, or an empty function.
Check check();

// Binds `check` (may be empty: none) on this thread until the binding ends; the previous one is
// then restored. Bindings nest.
class Binding {
public:
    explicit Binding(Check check);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

private:
    Check previous_;
};

}  // namespace ActionValidity

// Turns a quick second insert sound into insert-or-send. Owned by the controller, changed on the
// main actor only.
struct QuennivarInsertSendState {
    // Each sound's last plain insert (seconds on the caller's clock) that a second may follow.
    std::unordered_map<RoviroSound, double> calls;

    // The action for this occurrence of `sound` at `at`: a first insert inserts and is remembered,
    // a second within the sound's window (0.5 … 10 s, 3 s when not finite) inserts or sends and
    // is forgotten. Any other action forgets the sound.
    RoviroSoundAction action(const RoviroSound& sound, const RoviroSoundSettings& settings, double at);
};

struct RoviroInterruptActionRunner {
    using SpeechCompletion = std::function<void(QuennivarCancellationReply)>;
    using DictationOperation = std::function<bool(double deadline, SpeechCompletion completion)>;
    using CodexOperation = std::function<bool(double deadline, ContextCommands::CodexCompletion completion)>;
    // The completion is empty for every command but `submitCodex`.
    using ContextOperation =
        std::function<bool(ContextCommand command, double deadline, ContextCommands::CodexCompletion completion)>;
    using WindowOperation =
        std::function<bool(TalonWindowAction action, double deadline, TalonWindowActions::Completion completion)>;
    using Completion = std::function<void(RoviroActionResult)>;

    // A dictation request to the application's socket, with the check bound at the time of the call.
    static DictationOperation dictation(QuennivarRequest request, std::filesystem::path socketPath);
    // The Codex interrupt, and the helper commands, at the given sockets (none: the helpers' own).
    static CodexOperation interruptAt(std::optional<std::filesystem::path> dovrantisSocket);
    static ContextOperation contextAt(std::optional<std::filesystem::path> dovrantisSocket,
                                      std::optional<std::filesystem::path> selvrakeSocket);
    // Talon window actions through the helper at `executable`, with the check bound at the call.
    static WindowOperation windowAt(std::filesystem::path executable);

    // The dictation application's socket and the Talon helper under the program's home folder.
    static std::filesystem::path dictationSocket();
    static std::filesystem::path talonHelper();

    DictationOperation speech = dictation(QuennivarRequest::cancel, dictationSocket());
    CodexOperation codex = interruptAt(std::nullopt);
    ContextOperation context = contextAt(std::nullopt, std::nullopt);
    DictationOperation insert = dictation(QuennivarRequest::insert, dictationSocket());
    DictationOperation insertAndSend = dictation(QuennivarRequest::insertAndSend, dictationSocket());
    DictationOperation repeatLast = dictation(QuennivarRequest::repeatLast, dictationSocket());
    DictationOperation clearInput = dictation(QuennivarRequest::clearInput, dictationSocket());
    std::function<double()> now = defaultNow();  // seconds on the uptime clock
    WindowOperation window = windowAt(talonHelper());

    // Starts `action` before `deadline` (uptime seconds). Refuses (false, `completion` never
    // called) unless the deadline is finite and within [now, now + 1.1 s] and the bound validity
    // check, asked once here, passes. Otherwise returns what the first request's operation
    // returns, and `completion` is called exactly once: before `perform` returns for `enter`,
    // `previousWindow` and `recentApplications`, later from a background thread for the others.
    // `none` does nothing, returns true and never calls `completion`. `insertSendWindow`
    // (seconds) matters to `insertOrSendQuennivar` only. Any thread; touches no shared state.
    bool perform(RoviroSoundAction action, double deadline, double insertSendWindow, Completion completion) const;

    // The fallback that inserts when the Codex reply of `codexThenInsert` is late runs this long
    // (seconds) before the deadline.
    static constexpr double codexFallbackLeadSeconds = 0.25;

private:
    static std::function<double()> defaultNow();
};

}  // namespace burlix
