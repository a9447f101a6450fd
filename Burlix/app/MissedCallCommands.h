#pragma once
// MissedCallCommands: the control socket's missed-call commands. "missed-prepare" freezes the
// audio of the moment under a token and lists the horse calls already saved in its window;
// "missed-discard" drops a token; "missed" records in one step, as the hot key does;
// "missed-commit" saves a prepared token. Each replies once through `done`, on the main actor,
// possibly seconds after the request (a save waits for its rescoring and for horse calls still
// being filed); a save held for a passing cause (a full disk) replies at once that it waits.
//
// The commands (MissedCallCommands.cpp) read only the controller's face; what the controller
// side builds for them, the horse-call listing and a save's reply (MissedCallReplies.cpp), reads
// the clip folders. Main actor, unless said otherwise.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "Burlix/controller/ControlledController.h"
#include "Platform/Json.h"

namespace burlix::MissedCallLocator {
struct Explained;
}

namespace burlix::MissedCall {
struct HorseCallServices;
}

namespace burlix::MissedCallCommands {

using Reply = std::function<void(json::Value)>;

inline constexpr const char* notPrepared = "not prepared: no audio yet, or the Roviro recorder is recording";
inline constexpr const char* expectedToken = "expected token UUID";
inline constexpr const char* unknownToken = "unknown or expired token";
inline constexpr const char* notRecorded = "not saved: no audio yet, or the Roviro recorder is recording";
inline constexpr const char* notCommitted = "not saved: unknown or expired token, or capture unavailable";

// {"ok":true,"token","seconds","horseCalls":[paths]}, or the failure `notPrepared`.
void prepare(ControlledController& controller, Reply done);
// {"ok":true} when a capture was removed; else "expected token UUID" or "unknown or expired token".
void discard(const json::Value& request, ControlledController& controller, Reply done);
// "missed" (`commit` false: the one-step capture, any "token" ignored) and "missed-commit".
void save(const json::Value& request, bool commit, ControlledController& controller, Reply done);

// --- the controller side (MissedCallReplies.cpp) ---

// The paths of the horse-call clips saved from `from` to `to`, listed once through `services`
// (the program's when not given) on one of the control server's command threads, which a quit
// waits for; `done` gets them on the main actor.
void listHorseCalls(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to,
                    std::function<void(std::vector<std::string>)> done);
void listHorseCalls(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to,
                    std::function<void(std::vector<std::string>)> done, MissedCall::HorseCallServices services);

// A save's reply without "ok": "folder" (the explanation's, else the full clip's), "candidates"
// in order ("file", "sound", "offset", "score" or null, "summary": the heard summary, else the
// why, else ""), "hotKey" and "hotKeyRegistered".
json::Value savedReply(const std::filesystem::path& fullClip, const MissedCallLocator::Explained* explained,
                       bool hotKey, bool hotKeyRegistered);
// The reply of a save held for a passing cause, without "ok": the keys of `savedReply` ("folder":
// the folder the save will write, "" when none was chosen yet; no candidates yet), then
// "held": true, "heldReason": the cause's name ("disk-full", as the "journal" reply's
// "captures" names it) and "message": "not saved yet: " and what the save waits for.
json::Value heldReply(const std::filesystem::path& folder, std::string_view reason, bool hotKey, bool hotKeyRegistered);

}  // namespace burlix::MissedCallCommands
