#pragma once
// Commands that sound actions issue to two helper processes of the same user and to the
// keyboard: the Dovrantis helper submits or interrupts the focused Codex composer (one JSON line
// with a deadline; one JSON reply), the Selvrake helper switches windows (one text line, no
// reply), and the Return key is posted as synthetic input.
//
// Everything up to the write runs on the caller's thread without blocking: the sockets are
// non-blocking and a pending connection is not waited for. Only a Codex reply is read later, on
// a thread of its own, for at most 4 s. No state is shared and nothing is retried.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace burlix {

class InputEvents;

enum class ContextCommand { submitCodex, interruptCodex, enter, previousWindow, recentApplications };

// What the Dovrantis helper said of a Codex command.
struct CodexCommandResult {
    enum class Kind { failed, confirmed, idle };
    Kind kind = Kind::failed;
    std::string text;  // why, for `failed`

    static CodexCommandResult failed(std::string why) { return {Kind::failed, std::move(why)}; }
    static CodexCommandResult confirmed() { return {Kind::confirmed, {}}; }
    static CodexCommandResult idle() { return {Kind::idle, {}}; }

    // Bytes of a reply read before the helper counts as having closed without confirming.
    static constexpr std::size_t maxReplyBytes = 4095;
    // Characters of the helper's "error" text that are kept.
    static constexpr std::size_t maxErrorCharacters = 500;

    // Reads and interprets the helper's reply on the connected socket `fd` (non-blocking), for an
    // interrupt (`interrupt` true) or a submit; blocks for at most 4 s.
    static CodexCommandResult read(int fd, bool interrupt);
    // What the bytes received so far say: none while they do not yet decode as one reply object
    // (keep reading), else the result.
    static std::optional<CodexCommandResult> interpret(std::string_view received, bool interrupt);
    // The texts of a reply that never came, and of a connection closed without confirming.
    static std::string unconfirmedText(bool interrupt);
    static std::string closedText(bool interrupt);

    bool operator==(const CodexCommandResult&) const = default;
};

namespace ContextCommands {

using CodexCompletion = std::function<void(CodexCommandResult)>;

// The helpers' sockets when the caller names none.
inline constexpr std::string_view dovrantisSocket = "/tmp/dovrantis.sock";
inline constexpr std::string_view selvrakeSocket = "/tmp/selvrake.sock";

// Where Return is posted: the display of the program's input layer (`InputEvents::shared()`).
// Tests point it at a layer on a display of their own.
extern std::function<InputEvents&()> inputEvents;

// Issues `command`. `socketPath` replaces the helper's default path; `deadlineUptime` (seconds on
// the uptime clock; now + 1 s when none) and `nowUptimeNanoseconds` (the caller's uptime) matter
// to the Codex commands only. `onCodexResult` is used only by the two Codex commands and is then
// called exactly once, on a background thread. Returns whether the command was issued (and for a
// Codex command with `onCodexResult`, whether the reply reader started); on false nothing was
// sent and `onCodexResult` is never called.
bool perform(ContextCommand command, const std::optional<std::filesystem::path>& socketPath,
             std::optional<double> deadlineUptime, std::uint64_t nowUptimeNanoseconds,
             CodexCompletion onCodexResult);

// The uptime clock now, in whole nanoseconds: what `perform` takes as `nowUptimeNanoseconds`.
std::uint64_t uptimeNanoseconds();

// The Dovrantis line: {"command":"…","deadlineUptimeNanoseconds":N} and a line feed.
std::string codexLine(ContextCommand command, std::uint64_t deadlineNanoseconds);
// The Codex deadline in nanoseconds: none unless finite, not earlier than now and representable
// as an unsigned 64-bit count of nanoseconds.
std::optional<std::uint64_t> codexDeadlineNanoseconds(std::optional<double> deadlineUptime,
                                                      std::uint64_t nowUptimeNanoseconds);

}  // namespace ContextCommands

}  // namespace burlix
