// "quicklook" and "mute": the playback guard's commands. They live apart from the other service
// commands because they reach the guard itself, and with it the sound server and the echo guard;
// the program installs them in the dispatch at start-up.
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/ControlServiceCommands.h"
#include "Burlix/app/ControlStatusProviders.h"
#include "Burlix/guards/QuickLookPlaybackGuard.h"
#include "Burlix/audio/PlaybackGuard.h"

namespace burlix::ControlServiceCommands {

namespace {

json::Value guardReply(const QuickLookPlaybackGuard::Status& status, const QuickLookPlaybackGuard& guard) {
    auto optional = [](const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(nullptr); };
    json::Value pids = json::Value::array();
    for (std::int32_t pid : status.playingPIDs) pids.push_back(pid);
    json::Value leases = json::Value::object();
    for (const auto& [source, count] : status.leases) leases[source] = count;
    return json::Value{{"ok", true},
                       {"enabled", guard.isEnabled()},
                       {"muting", status.muting},
                       {"playingPIDs", std::move(pids)},
                       {"output", optional(status.output)},
                       {"outputChosen", status.outputChosen},
                       {"lastClip", optional(status.clip)},
                       {"mutedCount", status.mutedCount},
                       {"lastStarted", optional(status.lastStartedISO)},
                       {"guardActive", PlaybackGuard::isPlaying()},
                       {"leases", std::move(leases)},
                       {"mutedFor", status.mutedFor},
                       {"outputEcho", ControlStatusProviders::outputEchoStatus()}};
}

}  // namespace

json::Value playbackGuard(const json::Value& request, std::string_view command, QuickLookPlaybackGuard& guard) {
    if (command == "quicklook") {
        const bool refresh = BurlixControlServer::boolean(request, "refresh").value_or(false);
        return guardReply(refresh ? guard.refreshedStatus() : guard.status(), guard);
    }
    const auto source = request.find("source");
    const auto& sources = QuickLookPlaybackGuard::leaseSources();
    if (source == request.end() || !source->is_string() || !sources.contains(source->get_ref<const std::string&>())) {
        std::string known;
        for (const std::string& each : sources) known += (known.empty() ? "" : ", ") + each;
        return BurlixControlServer::failure("mute needs a known source: " + known);
    }
    // A Boolean passes as 0 or 1, as every other Boolean-to-number reading does.
    std::optional<double> seconds;
    if (const auto given = request.find("seconds"); given != request.end() && given->is_boolean()) {
        seconds = given->get<bool>() ? 1.0 : 0.0;
    } else if (given != request.end() && given->is_number()) {
        seconds = given->get<double>();
    }
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
        return BurlixControlServer::failure("mute needs seconds >= 0 (0 releases)");
    }
    std::optional<std::string> lease;
    if (const auto given = request.find("lease"); given != request.end()) {
        if (!given->is_string() || !QuickLookPlaybackGuard::isLeaseID(given->get_ref<const std::string&>())) {
            return BurlixControlServer::failure("lease must be exactly 16 lowercase hex digits");
        }
        lease = given->get<std::string>();
    }
    const bool anyOutput = BurlixControlServer::boolean(request, "anyOutput").value_or(false);
    return guardReply(guard.hold(source->get<std::string>(), lease, *seconds, anyOutput), guard);
}

}  // namespace burlix::ControlServiceCommands
