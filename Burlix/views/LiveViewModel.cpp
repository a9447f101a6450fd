#include "Burlix/views/LiveViewModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Burlix/views/NumberText.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix {
namespace {

using Activity = LiveViewModel::Activity;

std::string percent(double fraction) { return wholeNumber(fraction * 100) + "%"; }

std::string tenths(double value, std::string_view decimalPoint) {
    std::string text = fmt::format("{:.1f}", value);
    if (const auto point = text.find('.'); point != std::string::npos) text.replace(point, 1, decimalPoint);
    return text;
}

Activity activityOf(std::optional<bool> active) {
    if (!active) return Activity::unavailable;
    return *active ? Activity::active : Activity::inactive;
}

bool contains(const std::vector<RoviroSound>& sounds, const RoviroSound& sound) {
    return std::find(sounds.begin(), sounds.end(), sound) != sounds.end();
}

// The largest peak of `sound` over the live samples taken at most 0.4 s before the latest
// capture, walking back from the newest; 0 when there are none. A NaN peak is passed over.
double recentPeak(const RoviroLiveState& state, const RoviroSound& sound) {
    const auto& samples = state.samples();
    const double since = state.capturedAt() - LiveViewModel::recentSeconds;
    double peak = 0;
    for (auto sample = samples.rbegin(); sample != samples.rend() && sample->time >= since; ++sample) {
        const auto found = sample->peaks.find(sound);
        if (found != sample->peaks.end() && found->second > peak) peak = found->second;
    }
    return peak;
}

Activity activityOf(const RoviroLiveState& state, const RoviroLiveLane& lane, double now) {
    switch (lane.kind) {
        case RoviroLiveLane::Kind::sound:
            if (!state.hasRecentAudio(now)) return Activity::unavailable;
            return (*state.frame)->matching.contains(*lane.sound) ? Activity::active : Activity::inactive;
        case RoviroLiveLane::Kind::shadow: {
            const auto flash = state.shadowFlashes().find(*lane.sound);
            if (flash != state.shadowFlashes().end() &&
                (flash->second > now || now - flash->second < LiveViewModel::recentSeconds)) {
                return Activity::active;
            }
            if (!state.shadowHasRecentAudio(now)) return Activity::unavailable;
            return (*state.shadowFrame)->matching.contains(*lane.sound) ? Activity::active : Activity::inactive;
        }
        case RoviroLiveLane::Kind::modelSpeech: return activityOf(state.modelSpeechActive(now));
        case RoviroLiveLane::Kind::silero: {
            const auto observed = state.speechObservedAt();
            if (!observed || !(*observed <= now && now - *observed <= LiveViewModel::speechReportSeconds)) {
                return Activity::unavailable;
            }
            return activityOf(*state.speechActive);
        }
    }
    return Activity::unavailable;
}

LiveViewModel::Readout readoutOf(const RoviroLiveState& state, const RoviroLiveLane& lane, double now, bool recent,
                                 std::string_view decimalPoint) {
    std::optional<double> confidence;
    std::optional<double> age;
    const bool liveConfidence = recent && state.frame->has_value();
    switch (lane.kind) {
        case RoviroLiveLane::Kind::sound:
            if (liveConfidence) confidence = recentPeak(state, *lane.sound);
            age = state.lastMatchAge(*lane.sound, now);
            break;
        case RoviroLiveLane::Kind::shadow:
            if (state.shadowHasRecentAudio(now) && state.shadowFrame->has_value()) {
                const auto& probabilities = (*state.shadowFrame)->probabilities;
                if (auto found = probabilities.find(*lane.sound); found != probabilities.end()) confidence = found->second;
            }
            age = state.shadowMatchAge(*lane.sound, now);
            break;
        case RoviroLiveLane::Kind::modelSpeech:
            if (liveConfidence) confidence = recentPeak(state, RoviroSound::speech);
            if (const auto last = state.lastModelSpeechAt()) age = std::max(now - *last, 0.0);
            break;
        case RoviroLiveLane::Kind::silero: age = state.lastMatchAge(RoviroSound::speech, now); break;
    }
    return LiveViewModel::readout(confidence, age, decimalPoint);
}

std::string nameOf(const RoviroLiveLane& lane) {
    switch (lane.kind) {
        case RoviroLiveLane::Kind::sound: return lane.sound->title();
        case RoviroLiveLane::Kind::shadow: return LiveViewModel::capitalisedWords(lane.sound->rawValue());
        case RoviroLiveLane::Kind::modelSpeech: return "Speech \u00B7 model";
        case RoviroLiveLane::Kind::silero: return "Speech \u00B7 Silero";
    }
    return {};
}

std::string keyOf(const RoviroLiveLane& lane) {
    switch (lane.kind) {
        case RoviroLiveLane::Kind::sound: return lane.sound->rawValue();
        case RoviroLiveLane::Kind::shadow: return "shadow:" + lane.sound->rawValue();
        case RoviroLiveLane::Kind::modelSpeech: return "speech_model";
        case RoviroLiveLane::Kind::silero: return RoviroSound::speech.rawValue();
    }
    return {};
}

// The Silero lane's help. Burlix has no Silero detector of its own: the lane shows what the
// Quennivar dictation application reports of its own, so without Quennivar it stays dim.
std::string sileroHelp(Activity activity) {
    std::string help =
        "Speech \u00B7 Silero: the Quennivar dictation application's Silero speech detector, which a Silero speech "
        "gate uses. Burlix has none of its own; it reads Quennivar's reports from "
        "~/.local/share/quennivar/activity/events.sock.";
    if (activity == Activity::unavailable) {
        help += " Dim: no report from Quennivar in the last 2.5 s (Quennivar is not running, or Burlix is not "
                "listening).";
    }
    return help;
}

std::string headlineOf(const RoviroLiveState& state, bool recent) {
    if (!recent || !state.frame->has_value()) return "Waiting for audio\u2026";
    const RoviroLiveFrame& frame = **state.frame;
    if (!std::isfinite(frame.power) || frame.power <= LiveViewModel::quietPower) return "Quiet";
    if (!frame.winner) return "\u2014";
    return LiveViewModel::winnerTitle(*frame.winner, frame.probabilities);
}

}  // namespace

LiveViewModel LiveViewModel::of(const RoviroLiveState& state, const std::vector<RoviroSound>& sounds, double now,
                                std::string_view decimalPoint) {
    LiveViewModel model;
    model.recent = state.hasRecentAudio(now);
    model.ticking = state.frame->has_value() || state.shadowFrame->has_value();
    model.subtitle = model.recent ? "Hearing" : "Live sounds";
    model.headline = headlineOf(state, model.recent);
    if (model.recent && state.frame->has_value()) model.meterPower = (*state.frame)->power;
    model.stripOpacity = model.recent ? 1 : dimmedOpacity;
    model.windowLabel = "\u2212" + wholeNumber(std::trunc(RoviroLiveState::window)) + "s";
    for (RoviroLiveLane& lane : lanesOf(state, sounds)) {
        Row row;
        row.name = nameOf(lane);
        row.key = keyOf(lane);
        row.help = lane.kind == RoviroLiveLane::Kind::shadow ? shadowHelp(state, lane) : row.name;
        row.activity = activityOf(state, lane, now);
        if (lane.kind == RoviroLiveLane::Kind::silero) {
            row.help = sileroHelp(row.activity);
            if (row.activity == Activity::unavailable) row.caption = "no reports from Quennivar";
        }
        row.readout = readoutOf(state, lane, now, model.recent, decimalPoint);
        row.lane = std::move(lane);
        model.rows.push_back(std::move(row));
    }
    return model;
}

std::vector<RoviroLiveLane> LiveViewModel::lanesOf(const RoviroLiveState& state, const std::vector<RoviroSound>& sounds) {
    std::vector<RoviroLiveLane> lanes;
    for (const RoviroSound& sound : sounds) {
        if (sound != RoviroSound::speech && sound != RoviroSound::background) lanes.push_back(RoviroLiveLane::ofSound(sound));
    }
    if (contains(sounds, RoviroSound::speech)) {
        lanes.push_back(RoviroLiveLane::modelSpeech());
        lanes.push_back(RoviroLiveLane::silero());
    }
    if (contains(sounds, RoviroSound::background)) lanes.push_back(RoviroLiveLane::ofSound(RoviroSound::background));
    for (const RoviroShadowLiveRow& row : *state.shadowRows) lanes.push_back(RoviroLiveLane::ofShadow(row.sound));
    return lanes;
}

std::string LiveViewModel::winnerTitle(std::string_view winner, const RoviroSoundMap<float>& probabilities) {
    if (const auto sound = RoviroSound::fromRawValue(winner)) {
        if (*sound == RoviroSound::background) return "Background noise";
        std::string title = sound->title();
        if (const auto found = probabilities.find(*sound); found != probabilities.end()) {
            title += " \u00B7 ";
            title += std::isfinite(found->second) ? percent(found->second) : "\u2014";
        }
        return title;
    }
    if (ClipMetadataPrivacy::isSound(winner)) return capitalisedWords(winner);
    return "\u2014";
}

std::string LiveViewModel::shadowHelp(const RoviroLiveState& state, const RoviroLiveLane& lane) {
    if (lane.kind != RoviroLiveLane::Kind::shadow) return "Shadow";
    const auto& rows = *state.shadowRows;
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.sound == *lane.sound; });
    if (row == rows.end()) return "Shadow";
    if (!row->threshold) return "Shadow \u00B7 completed pairs";
    const double confidence = row->threshold->confidence;
    const double power = row->threshold->power;
    return "Shadow \u00B7 " + (std::isfinite(confidence) ? percent(confidence) : std::string("\u2014")) +
           " \u00B7 power " + (row->strictPower ? ">" : "\u2265") + " " +
           (std::isfinite(power) ? fmt::format("{:.0f}", std::trunc(power) + 0.0) : std::string("\u2014"));
}

LiveViewModel::Readout LiveViewModel::readout(std::optional<double> confidence, std::optional<double> age,
                                              std::string_view decimalPoint) {
    if (age && !std::isfinite(*age)) age.reset();
    Readout readout;
    readout.help = age ? "Last matched " + tenths(*age, decimalPoint) + "s ago" : "No match yet";
    if (confidence && std::isfinite(*confidence) && *confidence >= showFromConfidence) {
        readout.text = percent(*confidence);
        readout.tier = *confidence >= strongConfidence ? Tier::primary : Tier::secondary;
    } else if (age && *age < ageShownBelow) {
        readout.text = (*age < tenthsBelow ? tenths(*age, decimalPoint) : wholeNumber(std::trunc(*age))) + "s";
        readout.tier = Tier::tertiary;
    } else {
        readout.text = "\u2014";
        readout.tier = Tier::quaternary;
    }
    return readout;
}

LiveViewModel::LaneArea LiveViewModel::laneArea(std::size_t count) {
    // Without lanes there is nothing to grow for: the area keeps the height of one short lane.
    if (count == 0) return {laneHeightMinimum, laneHeightMinimum};
    const double lanes = double(count);
    return {count < 5 ? laneHeightMinimum * lanes : 4 * laneHeightMinimum, laneHeightMaximum * lanes};
}

double LiveViewModel::laneHeight(std::size_t count, double areaHeight) {
    if (count == 0 || !std::isfinite(areaHeight)) return laneHeightMinimum;
    return std::clamp(std::floor(areaHeight / double(count)), laneHeightMinimum, laneHeightMaximum);
}

std::string LiveViewModel::capitalisedWords(std::string_view name) {
    std::string words(name);
    bool wordStart = true;
    for (char& c : words) {
        if (c == '_') c = ' ';
        if (c == ' ') {
            wordStart = true;
        } else {
            const unsigned char letter = static_cast<unsigned char>(c);
            if (letter < 0x80) c = char(wordStart ? std::toupper(letter) : std::tolower(letter));
            wordStart = false;
        }
    }
    return words;
}

}  // namespace burlix
