#include "BurlixCore/recognizer/PartnerLookback.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/UserDefaults.h"

namespace burlix {
namespace {

using PowerMode = PartnerLookbackSettings::PowerMode;
using Direction = PartnerLookbackSettings::Direction;

constexpr std::array powerModes{PowerMode::fraction, PowerMode::absolute};
constexpr std::array directions{Direction::both, Direction::before, Direction::after};

// A finite value clamped into its range; a non-finite one replaced by its default.
template <typename T>
T clampedOr(T value, PartnerLookbackSettings::Range range, T fallback) {
    if (!std::isfinite(value)) return fallback;
    return std::clamp(value, static_cast<T>(range.lowerBound), static_cast<T>(range.upperBound));
}

// An optional raw value of E under `key`: missing or null is absent, another type or an unknown
// text fails.
template <typename E>
std::expected<std::optional<E>, json::DecodeError> optionalRawValue(const json::Value& object, std::string_view key) {
    auto text = json::optionalString(object, key);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<E>{};
    if (auto decoded = fromRawValue<E>(**text)) return std::optional<E>{*decoded};
    return std::unexpected(json::DecodeError{std::string(key), "unknown value \"" + **text + "\""});
}

// Keeps the frame with the higher score; the one already kept (the older) wins a tie.
void keepHigher(std::optional<PartnerLookback::Partner>& kept, const PartnerLookback::Partner& candidate) {
    if (!kept || candidate.score > kept->score) kept = candidate;
}

std::vector<PartnerLookback::Report> noteAsNothingPlays(PlaybackSafePartnerProbe& probe,
                                                        const PartnerLookback::Frame& frame,
                                                        std::optional<float> call, std::optional<double> at,
                                                        const std::optional<RoviroModelContext>& context) {
    static const PlaybackSafePartnerProbe::IntervalTest never = [](double, double) { return false; };
    return probe.note(frame, call, at, context, false, 0, never, never);
}

}  // namespace

// --- PartnerLookbackSettings ---

PartnerLookbackSettings PartnerLookbackSettings::sanitized() const {
    const PartnerLookbackSettings fallback;
    PartnerLookbackSettings result = *this;
    result.minScore = clampedOr(minScore, scoreRange, fallback.minScore);
    result.minPowerFraction = clampedOr(minPowerFraction, fractionRange, fallback.minPowerFraction);
    result.minPower = clampedOr(minPower, powerRange, fallback.minPower);

    const double minimum = clampedOr(minSeparationMs, minSeparationRange, fallback.minSeparationMs);
    const double maximum = clampedOr(maxSeparationMs, maxSeparationRange, fallback.maxSeparationMs);
    result.maxSeparationMs = std::max(maximum, minimum);
    // The minimum never exceeds the whole 15 ms frames that fit in the maximum.
    const double wholeFramesMs = 15 * std::floor(result.maxSeparationMs / 15 + 0.000000001);
    result.minSeparationMs = std::min(minimum, wholeFramesMs);
    return result;
}

json::Value PartnerLookbackSettings::toJSON() const {
    json::Value object = json::Value::object();
    object["minScore"] = json::floatValue(minScore);
    object["powerMode"] = std::string(rawValue(powerMode));
    object["minPowerFraction"] = json::floatValue(minPowerFraction);
    object["minPower"] = json::floatValue(minPower);
    object["minSeparationMs"] = minSeparationMs;
    object["maxSeparationMs"] = maxSeparationMs;
    object["direction"] = std::string(rawValue(direction));
    return object;
}

std::expected<PartnerLookbackSettings, json::DecodeError> PartnerLookbackSettings::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    PartnerLookbackSettings settings;
    if (auto v = take(json::optionalFloat(value, "minScore"))) settings.minScore = *v;
    if (auto v = take(optionalRawValue<PowerMode>(value, "powerMode"))) settings.powerMode = *v;
    if (auto v = take(json::optionalFloat(value, "minPowerFraction"))) settings.minPowerFraction = *v;
    if (auto v = take(json::optionalFloat(value, "minPower"))) settings.minPower = *v;
    if (auto v = take(json::optionalDouble(value, "minSeparationMs"))) settings.minSeparationMs = *v;
    if (auto v = take(json::optionalDouble(value, "maxSeparationMs"))) settings.maxSeparationMs = *v;
    if (auto v = take(optionalRawValue<Direction>(value, "direction"))) settings.direction = *v;
    if (take.failed()) return std::unexpected(take.error());
    return settings;
}

PartnerLookbackSettings PartnerLookbackSettings::load(const UserDefaults& defaults) {
    const auto data = defaults.data(defaultsKey);
    if (!data) return PartnerLookbackSettings{};
    const auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed) return PartnerLookbackSettings{};
    const auto decoded = fromJSON(*parsed);
    if (!decoded) return PartnerLookbackSettings{};
    return decoded->sanitized();
}

json::Value PartnerLookbackSettings::logJSON(std::optional<float> gate) const {
    json::Value object = json::Value::object();
    object["minScore"] = static_cast<double>(minScore);
    object["powerMode"] = std::string(rawValue(powerMode));
    object["minPowerFraction"] = static_cast<double>(minPowerFraction);
    object["minPower"] = static_cast<double>(minPower);
    object["minSeparationMs"] = minSeparationMs;
    object["maxSeparationMs"] = maxSeparationMs;
    object["direction"] = std::string(rawValue(direction));
    if (gate) object["partnerPower"] = static_cast<double>(partnerPower(*gate));
    return object;
}

std::string_view rawValue(PowerMode mode) { return mode == PowerMode::absolute ? "absolute" : "fraction"; }

std::string_view title(PowerMode mode) { return mode == PowerMode::absolute ? "Power" : "× gate"; }

template <>
std::span<const PowerMode> allCases<PowerMode>() {
    return powerModes;
}

template <>
std::optional<PowerMode> fromRawValue<PowerMode>(std::string_view text) {
    return findRawValue<PowerMode>(text);
}

std::string_view rawValue(Direction direction) {
    switch (direction) {
        case Direction::both: return "both";
        case Direction::before: return "before";
        case Direction::after: return "after";
    }
    return "both";
}

std::string_view title(Direction direction) {
    switch (direction) {
        case Direction::both: return "Both";
        case Direction::before: return "Before";
        case Direction::after: return "After";
    }
    return "Both";
}

template <>
std::span<const Direction> allCases<Direction>() {
    return directions;
}

template <>
std::optional<Direction> fromRawValue<Direction>(std::string_view text) {
    return findRawValue<Direction>(text);
}

bool allows(Direction direction, double offset) {
    switch (direction) {
        case Direction::both: return true;
        case Direction::before: return offset < 0;
        case Direction::after: return offset > 0;
    }
    return true;
}

// --- PartnerLookback ---

json::Value PartnerLookback::Partner::logJSON() const {
    json::Value object = json::Value::object();
    object["offsetMs"] = std::round(offset * 1000);
    object["score"] = static_cast<double>(score);
    object["power"] = static_cast<double>(power);
    object["eligible"] = eligible;
    return object;
}

std::optional<PartnerLookback::Partner> PartnerLookback::Report::partner() const {
    if (before && after) return after->score > before->score ? after : before;
    return before ? before : after;
}

PartnerLookback::PartnerLookback(const PartnerLookbackSettings& settings) : settings_(settings.sanitized()) {}

void PartnerLookback::setSettings(const PartnerLookbackSettings& settings) { settings_ = settings.sanitized(); }

void PartnerLookback::reset() {
    frames_.clear();
    tracked_.clear();
}

std::int64_t PartnerLookback::reachFrames() const {
    // The settings are sanitised, so the separation is at most 250 ms: 17 frames.
    return static_cast<std::int64_t>(std::ceil(settings_.maxSeparationMs / 1000 / frameSeconds));
}

std::vector<PartnerLookback::Report> PartnerLookback::note(const Frame& frame, std::optional<float> call) {
    frames_.push_back(frame);
    const std::int64_t reach = reachFrames();
    const auto kept = static_cast<std::size_t>(2 * reach + 4);
    while (frames_.size() > kept) frames_.pop_front();

    if (call) tracked_.emplace_back(frame.index, *call);

    std::vector<Report> due;
    while (!tracked_.empty() && frame.index - tracked_.front().first >= reach) {
        due.push_back(report(tracked_.front().first, tracked_.front().second));
        tracked_.pop_front();
    }
    return due;
}

PartnerLookback::Report PartnerLookback::report(std::int64_t callFrame, float gate) const {
    Report result;
    result.frameIndex = callFrame;
    result.gate = gate;
    const float partnerPower = settings_.partnerPower(gate);
    // A tenth of a millisecond of slack keeps whole frames at the window's edges inside it.
    const double nearest = settings_.minSeparationMs / 1000 - 0.0001;
    const double farthest = settings_.maxSeparationMs / 1000 + 0.0001;

    for (const Frame& frame : frames_) {  // oldest first, so ties keep the older frame
        const double offset = static_cast<double>(frame.index - callFrame) * frameSeconds;
        const double distance = std::abs(offset);
        if (distance < nearest || distance > farthest) continue;
        const Partner partner{offset, frame.score, frame.power, frame.eligible};
        const bool isBefore = offset < 0;
        keepHigher(isBefore ? result.bestBefore : result.bestAfter, partner);
        const bool qualifies = frame.eligible && allows(settings_.direction, offset) &&
                               frame.score >= settings_.minScore && frame.power >= partnerPower;
        if (qualifies) keepHigher(isBefore ? result.before : result.after, partner);
    }
    return result;
}

// --- PlaybackSafePartnerProbe ---

PlaybackSafePartnerProbe::NoteLiveHook PlaybackSafePartnerProbe::noteLive = noteAsNothingPlays;

void PlaybackSafePartnerProbe::reset() {
    probe_.reset();
    generation_.reset();
}

std::vector<PartnerLookback::Report> PlaybackSafePartnerProbe::note(
    const PartnerLookback::Frame& frame, std::optional<float> call, std::optional<double> at,
    const std::optional<RoviroModelContext>& context, bool recording, std::uint64_t playbackGeneration,
    const IntervalTest& playbackOverlaps, const IntervalTest& recorderOverlaps) {
    bool busy = recording;
    if (at) {
        if (generation_ != playbackGeneration) {
            probe_.reset();
            generation_ = playbackGeneration;
        }
        const double back = context ? context->back : 0;
        const double ahead = context ? context->ahead : 0;
        // The audio the model looked at for this frame, widened by 30 ms before it.
        const double start = *at - back * PartnerLookback::frameSeconds - 0.03;
        const double end = *at + ahead * PartnerLookback::frameSeconds;
        if (!recording) busy = recorderOverlaps(start, end);
        if (playbackOverlaps(start, end)) {
            // The computer's own sound could pose as a partner: drop everything heard so far.
            probe_.reset();
            return {};
        }
    }
    PartnerLookback::Frame kept = frame;
    if (busy) kept.eligible = false;
    return probe_.note(kept, busy ? std::nullopt : call);
}

}  // namespace burlix
