#include "Burlix/app/ControlServiceCommands.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/controller/ControlledController.h"
#include "Burlix/controller/PartnerShadowTally.h"
#include "Burlix/guards/RoviroSpeechFeed.h"
#include "Platform/Text.h"

namespace burlix::ControlServiceCommands {

namespace {

std::string fractional(Clock::Date date) { return text::iso8601(date, text::Zone::utc, text::FractionalSeconds::included); }

double secondsSinceEpoch(Clock::Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// `now` moved by `seconds`, which stay small here (the distance between two uptimes).
Clock::Date shifted(Clock::Date now, double seconds) {
    return now + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(seconds));
}

std::optional<double> numberArgument(const json::Value& request, std::string_view key) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

}  // namespace

json::Value shadowDoubles(ControlledController& controller, PartnerShadowTally& tally, Clock::Date now) {
    const bool lookbackLive = controller.partnerLookbackLive();
    json::Value byRule = json::Value::object();
    for (const auto& [rule, counts] : tally.countsByLiveRule(now)) byRule[rule] = counts;
    const float gate = controller.settings(RoviroSound::horseCall).power;
    return json::Value{
        {"ok", true},
        {"today", tally.counts(now)},
        {"todayByLiveRule", std::move(byRule)},
        {"liveRule", lookbackLive ? "lookback" : "baseline"},
        {"shadowRule", lookbackLive ? "baseline" : "lookback"},
        {"counterSemantics",
         "Per eligible strict call: candidateOnly = lookback completed and baseline did not; baselineOnly = baseline "
         "completed and lookback did not; both/neither = agreement; unsettled = not compared. today includes historical "
         "probe totals; todayByLiveRule counts independent comparisons."},
        {"rule", controller.partnerLookbackSettings().logJSON(gate)}};
}

json::Value blockers(const json::Value& request, const std::vector<BlockerSpanLog::Entry>& spans, Clock::Date now) {
    // The bound is kept in seconds as a double: any number of seconds, however large, moves it
    // into the distant past instead of overflowing the clock's arithmetic.
    std::optional<double> bound;
    if (const std::optional<double> seconds = numberArgument(request, "seconds")) bound = secondsSinceEpoch(now) - *seconds;
    std::optional<std::string> sound;
    if (const auto given = request.find("sound"); given != request.end() && given->is_string()) sound = given->get<std::string>();

    json::Value kept = json::Value::array();
    for (const BlockerSpanLog::Entry& span : spans) {
        if (bound && !(secondsSinceEpoch(span.startedAt) >= *bound)) continue;
        if (sound && span.sound.rawValue() != *sound) continue;
        kept.push_back(json::Value{{"sound", span.sound.rawValue()},
                                   {"start", fractional(span.startedAt)},
                                   {"duration", std::round(span.duration * 1000) / 1000},
                                   {"evidenceFrames", span.evidenceFrames},
                                   {"peakConfidence", double(span.peakConfidence)},
                                   {"peakPower", double(span.peakPower)}});
    }
    return json::Value{{"ok", true}, {"spans", std::move(kept)}};
}

json::Value speechGate(const json::Value& request, RoviroSpeechFeed& feed, double uptimeNow, Clock::Date now) {
    const double window = numberArgument(request, "seconds").value_or(600);
    json::Value events = json::Value::array();
    for (const RoviroSpeechFeed::GateEvent& event : feed.events(uptimeNow - window)) {
        json::Value described{{"event", event.opened ? "opened" : event.unavailable ? "unavailable" : "closed"},
                              {"at", fractional(shifted(now, event.uptime - uptimeNow))}};
        if (event.onsetUptime) described["onset"] = fractional(shifted(now, *event.onsetUptime - uptimeNow));
        events.push_back(std::move(described));
    }
    return json::Value{{"ok", true}, {"subscribed", feed.hasSubscribers()}, {"events", std::move(events)}};
}

json::Value folderPass(std::string_view verb, std::int64_t written, const std::optional<std::string>& error) {
    if (error) return BurlixControlServer::failure(std::string(verb) + " " + std::to_string(written) + "; then: " + *error);
    return json::Value{{"ok", true}, {"written", written}};
}

json::Value update(const json::Value& request, AppUpdater& updater) {
    if (!*updater.isEnabled) return BurlixControlServer::failure("updates are off in this build");
    if (BurlixControlServer::boolean(request, "check").value_or(false)) updater.checkInBackground();
    if (BurlixControlServer::boolean(request, "install").value_or(false)) {
        if (!*updater.readyVersion) return BurlixControlServer::failure("no update is ready");
        updater.restartToUpdate();
    }
    json::Value reply{{"ok", true},
                      {"version", AppUpdater::currentVersion()},
                      {"installsWhenIdle", *updater.installsWhenIdle},
                      {"checksAutomatically", *updater.checksAutomatically}};
    if (*updater.readyVersion) reply["ready"] = **updater.readyVersion;
    if (*updater.lastChecked) reply["lastChecked"] = text::iso8601(**updater.lastChecked);
    if (*updater.lastError) reply["error"] = **updater.lastError;
    return reply;
}

}  // namespace burlix::ControlServiceCommands
