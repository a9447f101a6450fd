#pragma once
// The control commands that read or drive a service beside the controller: the playback guard
// ("quicklook", "mute"), the partner-lookback tally ("shadowdoubles"), the blocker spans
// ("blockers"), the speech gate's events ("speechgate"), the folder passes ("comments",
// "views") and the update bridge ("update"). Each takes the request and the service it reads,
// and returns the reply. Main actor, except where a function says otherwise.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/controller/BlockerSpanLog.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"

namespace burlix {

class AppUpdater;
class ControlledController;
class PartnerShadowTally;
class QuickLookPlaybackGuard;
class RoviroSpeechFeed;

namespace ControlServiceCommands {

// What a folder pass over the clip folder did: the count written, and the failure that stopped
// it early.
struct FolderPassResult {
    std::int64_t written = 0;
    std::optional<std::string> error;
};

// The commands on the playback guard and the folder passes, installed once at start-up by the
// program. The dispatch names none of their services itself, so that the control commands build
// without the audio and clip code behind them; a command that is not installed answers that it is
// not available.
struct Services {
    // "quicklook" and "mute" on the program's guard (`playbackGuard` below on the shared one).
    std::function<json::Value(const json::Value& request, std::string_view command)> playbackGuard;
    // Run on the control server's command threads: each walks the whole clip folder, and ends
    // early once `stop` is requested (a quit).
    std::function<FolderPassResult(const std::filesystem::path& clips, std::stop_token stop)> comments;
    std::function<FolderPassResult(const std::filesystem::path& clips, std::stop_token stop)> views;
};
inline Services services;

// {"cmd":"quicklook","refresh":true?} and {"cmd":"mute","source","seconds","lease"?,"anyOutput"?}:
// the guard's status (refreshed when asked), or after a mute lease was taken, renewed or (0 s)
// released. Every argument is checked before the guard is touched. Waits for the guard's queue.
json::Value playbackGuard(const json::Value& request, std::string_view command, QuickLookPlaybackGuard& guard);

// {"cmd":"shadowdoubles"}: today's outcomes of the partner-lookback comparison, all and by live
// rule, which rule acts, and the rule's settings at the horse call's power gate.
json::Value shadowDoubles(ControlledController& controller, PartnerShadowTally& tally, Clock::Date now);

// {"cmd":"blockers","seconds"?,"sound"?}: the kept blocker spans that started within the last
// `seconds` (all without it), of one sound when given, oldest first.
json::Value blockers(const json::Value& request, const std::vector<BlockerSpanLog::Entry>& spans, Clock::Date now);

// {"cmd":"speechgate","seconds"?}: the speech gate's events of the last `seconds` (600 without a
// number), dated from the uptime and wall clock read now.
json::Value speechGate(const json::Value& request, RoviroSpeechFeed& feed, double uptimeNow, Clock::Date now);

// The reply of a folder pass ("comments" says "wrote", "views" says "set"): the count written, or
// the failure that also says how far it got.
json::Value folderPass(std::string_view verb, std::int64_t written, const std::optional<std::string>& error);

// {"cmd":"update","check"?,"install"?}: the update bridge's state, after starting a check or the
// install of a ready update when asked.
json::Value update(const json::Value& request, AppUpdater& updater);

}  // namespace ControlServiceCommands
}  // namespace burlix
