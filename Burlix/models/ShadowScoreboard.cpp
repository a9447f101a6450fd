#include "Burlix/models/ShadowScoreboard.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipIndex.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

constexpr std::array kOutcomes = {ShadowPairing::Outcome::both, ShadowPairing::Outcome::liveOnly,
                                  ShadowPairing::Outcome::shadowOnly, ShadowPairing::Outcome::shadowSound};

std::string keyPath(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

}  // namespace

std::string_view rawValue(ShadowPairing::Outcome outcome) {
    switch (outcome) {
    case ShadowPairing::Outcome::both:
        return "both";
    case ShadowPairing::Outcome::liveOnly:
        return "liveOnly";
    case ShadowPairing::Outcome::shadowOnly:
        return "shadowOnly";
    case ShadowPairing::Outcome::shadowSound:
        return "shadowSound";
    }
    return "both";
}

template <>
std::span<const ShadowPairing::Outcome> allCases<ShadowPairing::Outcome>() {
    return kOutcomes;
}

template <>
std::optional<ShadowPairing::Outcome> fromRawValue<ShadowPairing::Outcome>(std::string_view text) {
    return findRawValue<ShadowPairing::Outcome>(text);
}

// --- Tally --------------------------------------------------------------------------------------

json::Value ShadowScoreboard::Tally::toJSON() const {
    return json::Value{{"both", both}, {"liveOnly", liveOnly}, {"shadowOnly", shadowOnly}, {"shadowSound", shadowSound}};
}

std::expected<ShadowScoreboard::Tally, json::DecodeError> ShadowScoreboard::Tally::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Tally tally;
    tally.both = take(json::requireInt(value, "both"));
    tally.liveOnly = take(json::requireInt(value, "liveOnly"));
    tally.shadowOnly = take(json::requireInt(value, "shadowOnly"));
    tally.shadowSound = take(json::optionalInt(value, "shadowSound")).value_or(0);
    if (take.failed()) return std::unexpected(take.error());
    return tally;
}

// --- Disagreement -------------------------------------------------------------------------------

json::Value ShadowScoreboard::Disagreement::toJSON() const {
    json::Value object{{"sound", sound}, {"outcome", rawValue(outcome)}, {"clip", clip}};
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    return object;
}

std::expected<ShadowScoreboard::Disagreement, json::DecodeError> ShadowScoreboard::Disagreement::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Disagreement disagreement;
    disagreement.sound = take(json::requireString(value, "sound"));
    disagreement.outcome = take(requireRawValue<ShadowPairing::Outcome>(value, "outcome"));
    disagreement.clip = take(json::requireString(value, "clip"));
    if (auto text = take(json::optionalString(value, "detectionID"))) {
        disagreement.detectionID = Uuid::parse(*text);
        if (!disagreement.detectionID) take.fail({"detectionID", "expected a UUID"});
    }
    if (take.failed()) return std::unexpected(take.error());
    return disagreement;
}

// --- maps ---------------------------------------------------------------------------------------

json::Value ShadowScoreboard::talliesJSON(const Tallies& tallies) {
    json::Value object = json::Value::object();
    for (const auto& [sound, tally] : tallies) object[sound] = tally.toJSON();
    return object;
}

std::expected<ShadowScoreboard::Tallies, json::DecodeError> ShadowScoreboard::talliesFromJSON(const json::Value& value,
                                                                                               std::string_view path) {
    if (auto object = json::requireObject(value, path); !object) return std::unexpected(object.error());
    Tallies tallies;
    for (const auto& [sound, element] : value.items()) {
        auto tally = Tally::fromJSON(element);
        if (!tally) return std::unexpected(tally.error().under(keyPath(path, sound)));
        tallies.emplace(sound, *tally);
    }
    return tallies;
}

json::Value ShadowScoreboard::dayCountsJSON(const DayCounts& days) {
    json::Value object = json::Value::object();
    for (const auto& [day, sounds] : days) {
        json::Value counts = json::Value::object();
        for (const auto& [sound, count] : sounds) counts[sound] = count;
        object[day] = std::move(counts);
    }
    return object;
}

std::expected<ShadowScoreboard::DayCounts, json::DecodeError> ShadowScoreboard::dayCountsFromJSON(
    const json::Value& value, std::string_view path) {
    if (auto object = json::requireObject(value, path); !object) return std::unexpected(object.error());
    DayCounts days;
    for (const auto& [day, sounds] : value.items()) {
        const std::string dayPath = keyPath(path, day);
        if (auto object = json::requireObject(sounds, dayPath); !object) return std::unexpected(object.error());
        auto& counts = days[day];
        for (const auto& [sound, count] : sounds.items()) {
            auto number = json::asInt(count, keyPath(dayPath, sound));
            if (!number) return std::unexpected(number.error());
            counts.emplace(sound, *number);
        }
    }
    return days;
}

// --- ShadowScoreboard ---------------------------------------------------------------------------

json::Value ShadowScoreboard::toJSON() const {
    json::Value list = json::Value::array();
    for (const Disagreement& disagreement : disagreements) list.push_back(disagreement.toJSON());
    json::Value object{{"tallies", talliesJSON(tallies)}, {"disagreements", std::move(list)}};
    if (shadowSoundDays) object["shadowSoundDays"] = dayCountsJSON(*shadowSoundDays);
    if (shadowComponentDays) object["shadowComponentDays"] = dayCountsJSON(*shadowComponentDays);
    return object;
}

std::expected<ShadowScoreboard, json::DecodeError> ShadowScoreboard::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    ShadowScoreboard board;
    if (const json::Value* tallies = take(json::requireObjectMember(value, "tallies"))) {
        board.tallies = take(talliesFromJSON(*tallies, "tallies"));
    }
    if (const json::Value* list = take(json::requireArray(value, "disagreements"))) {
        for (std::size_t index = 0; index < list->size() && !take.failed(); ++index) {
            auto disagreement = Disagreement::fromJSON((*list)[index]);
            if (!disagreement) take.fail(disagreement.error().under(fmt::format("disagreements[{}]", index)));
            else board.disagreements.push_back(std::move(*disagreement));
        }
    }
    if (const json::Value* days = take(json::optionalObjectMember(value, "shadowSoundDays"))) {
        board.shadowSoundDays = take(dayCountsFromJSON(*days, "shadowSoundDays"));
    }
    if (const json::Value* days = take(json::optionalObjectMember(value, "shadowComponentDays"))) {
        board.shadowComponentDays = take(dayCountsFromJSON(*days, "shadowComponentDays"));
    }
    if (take.failed()) return std::unexpected(take.error());
    return board;
}

namespace {
std::map<std::string, std::int64_t> countsOn(const std::optional<ShadowScoreboard::DayCounts>& days,
                                             std::chrono::system_clock::time_point on) {
    if (!days) return {};
    const auto found = days->find(text::dayString(on, text::Zone::local));
    return found != days->end() ? found->second : std::map<std::string, std::int64_t>{};
}
}  // namespace

std::map<std::string, std::int64_t> ShadowScoreboard::shadowSoundCounts(std::chrono::system_clock::time_point on) const {
    return countsOn(shadowSoundDays, on);
}

std::map<std::string, std::int64_t> ShadowScoreboard::shadowComponentCounts(
    std::chrono::system_clock::time_point on) const {
    return countsOn(shadowComponentDays, on);
}

void ShadowScoreboard::count(Tallies& tallies, std::optional<DayCounts>& shadowSoundDays,
                             std::optional<DayCounts>& shadowComponentDays, const std::string& sound,
                             ShadowPairing::Outcome outcome, std::chrono::system_clock::time_point when,
                             bool component) {
    Tally& tally = tallies[sound];
    switch (outcome) {
    case ShadowPairing::Outcome::both:
        ++tally.both;
        return;
    case ShadowPairing::Outcome::liveOnly:
        ++tally.liveOnly;
        return;
    case ShadowPairing::Outcome::shadowOnly:
        ++tally.shadowOnly;
        return;
    case ShadowPairing::Outcome::shadowSound:
        ++tally.shadowSound;
        break;
    }
    std::optional<DayCounts>& days = component ? shadowComponentDays : shadowSoundDays;
    if (!days) days.emplace();
    ++(*days)[text::dayString(when, text::Zone::local)][sound];
    // Day keys of the form "yyyy-MM-dd" sort by date: the smallest are the oldest.
    while (days->size() > maximumDays) days->erase(days->begin());
}

void ShadowScoreboard::record(const std::string& sound, ShadowPairing::Outcome outcome,
                              std::chrono::system_clock::time_point when, bool component) {
    count(tallies, shadowSoundDays, shadowComponentDays, sound, outcome, when, component);
}

namespace {

std::optional<Uuid> sidecarDetectionID(const std::filesystem::path& clip) {
    auto sidecar = CaptureLayout::readSidecar(clip);
    if (!sidecar) return std::nullopt;
    auto id = sidecar->find("detectionID");
    if (id == sidecar->end() || !id->is_string()) return std::nullopt;
    return Uuid::parse(id->get_ref<const std::string&>());
}

}  // namespace

void ShadowScoreboard::noteClip(const std::string& sound, ShadowPairing::Outcome outcome,
                                const std::filesystem::path& clip) {
    if (outcome == ShadowPairing::Outcome::shadowSound) return;
    const std::string path = clip.string();
    if (!text::isValidUTF8(path)) {
        // JSON holds only UTF-8: one such path would fail every later write of the boards.
        Log::line("Shadow disagreement not noted: its clip path is not UTF-8");
        return;
    }
    const std::optional<Uuid> detectionID = sidecarDetectionID(ClipIndex::shared().current(clip));
    const bool known = std::ranges::any_of(disagreements, [&](const Disagreement& entry) {
        if (entry.sound != sound || entry.outcome != outcome) return false;
        return detectionID ? entry.detectionID == detectionID : entry.clip == path;
    });
    if (known) return;
    disagreements.push_back({sound, outcome, path, detectionID});
    if (disagreements.size() > maximumDisagreements) {
        disagreements.erase(disagreements.begin(),
                            disagreements.begin() + std::ptrdiff_t(disagreements.size() - maximumDisagreements));
    }
}

}  // namespace burlix
