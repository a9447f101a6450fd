// Explaining missed doubles: the default clip set, the replay settings, the replay itself, the
// clicks above the room and the verdict on why two calls were not counted as one double.
#include "Burlix/app/CallExplainer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/ReplayPrivacy.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/popgate/SoundSequence.h"
#include "Burlix/guards/SpeechGate.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/sound/RoviroSoundAction.h"

namespace burlix::CallExplainer {

namespace {

namespace fs = std::filesystem;

constexpr const char* gateOffsetMessage = "--gate-offset-db wants DEVICE=DB (level dB; gates \u00D7 10^(DB/20))";
constexpr const char* missedDoubleTag = "Missed Double";
// A click must stand this far above the room's median level.
constexpr float clickOverRoom = 1.8f;
// Peaks closer than this to the last click are the same click.
constexpr double sameClickSeconds = 0.06;
// The level between two clicks splits them when it dips to this share of the first click.
constexpr double splitRatio = 0.35;

std::string callWord(std::size_t count) { return count == 1 ? "call" : "calls"; }

// The call window the sequence uses, in milliseconds.
double callWindowMs(float callWindowSeconds) {
    if (!std::isfinite(callWindowSeconds)) return 800;
    if (callWindowSeconds < 0.2f) return 200;
    return std::min(static_cast<double>(callWindowSeconds) * 1000, 2000.0);
}

struct Click {
    double time = 0;
    float power = 0;
    float score = 0;
};

std::vector<Click> clicksOf(const std::vector<Frame>& frames) {
    std::vector<Click> clicks;
    if (frames.empty()) return clicks;
    std::vector<float> powers;
    for (const Frame& frame : frames) powers.push_back(frame.power);
    std::sort(powers.begin(), powers.end());
    const float threshold = clickOverRoom * powers[powers.size() / 2];
    for (std::size_t l = 0; l < frames.size(); ++l) {
        const float power = frames[l].power;
        const float previous = l > 0 ? frames[l - 1].power : 0;
        const float next = l + 1 < frames.size() ? frames[l + 1].power : 0;
        // A frame with no level never stands out, even over a digitally silent room.
        if (power <= 0 || power < threshold || power < previous || power < next) continue;
        float score = 0;
        for (std::size_t k = l >= 2 ? l - 2 : 0; k <= l + 2 && k < frames.size(); ++k) {
            score = std::max(score, frames[k].probability);
        }
        const Click peak{frames[l].time, power, score};
        if (!clicks.empty() && peak.time - clicks.back().time < sameClickSeconds) {
            if (peak.power > clicks.back().power) clicks.back() = peak;
        } else {
            clicks.push_back(peak);
        }
    }
    return clicks;
}

}  // namespace

Explanation verdictFor(const std::vector<double>& callTimes, bool completed, const std::vector<Frame>& frames,
                       const RoviroSoundSettings& settings, bool roomRelativeDip) {
    const std::vector<Click> clicks = clicksOf(frames);
    std::string text = fmt::format("replay counts {} {} [", callTimes.size(), callWord(callTimes.size()));
    if (callTimes.empty()) {
        text += "no calls";
    } else {
        for (std::size_t i = 0; i < callTimes.size(); ++i) {
            text += (i > 0 ? ", " : "") + fmt::sprintf("%.0f ms", callTimes[i] * 1000);
        }
    }
    text += "]; clicks: ";
    if (clicks.empty()) {
        text += "none found";
    } else {
        for (std::size_t i = 0; i < clicks.size(); ++i) {
            text += (i > 0 ? " \u00B7 " : "") +
                    fmt::sprintf("%.0f ms (level %.0f, score %.2f)", clicks[i].time * 1000, clicks[i].power, clicks[i].score);
        }
    }

    if (completed) return {"counted", text + "\n    \u2192 completes the sequence now"};
    if (callTimes.size() >= 2) {
        return {"too far apart", text + fmt::sprintf("\n    \u2192 heard both calls, but %.0f ms apart: over the %.0f ms call window",
                                                      (callTimes[1] - callTimes[0]) * 1000,
                                                      callWindowMs(settings.callWindowSeconds))};
    }
    if (clicks.size() < 2) return {"one click", text + "\n    \u2192 only one click stands out above the room"};
    const Click& first = clicks[0];
    const Click& second = clicks[1];
    const std::string gap = fmt::sprintf("%.0f ms apart", (second.time - first.time) * 1000);
    if (settings.confidence > second.score) {
        return {"model", text + fmt::sprintf("\n    \u2192 second click scored %.2f, under the %.2f cutoff (%s)", second.score,
                                              settings.confidence, gap)};
    }
    float dip = first.power;
    bool between = false;
    for (const Frame& frame : frames) {
        if (frame.time > first.time && frame.time < second.time) {
            dip = between ? std::min(dip, frame.power) : frame.power;
            between = true;
        }
    }
    if (roomRelativeDip) {
        std::size_t at = frames.size();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].time >= first.time) {
                at = i;
                break;
            }
        }
        if (at < frames.size()) {
            float room = frames[at].power;
            for (std::size_t i = at >= 11 ? at - 11 : 0; i < at; ++i) room = std::min(room, frames[i].power);
            if (room < first.power) {
                const double ratio = (static_cast<double>(dip) - room) / (static_cast<double>(first.power) - room);
                if (ratio >= splitRatio) {
                    return {"merged",
                            text + fmt::sprintf("\n    \u2192 merged: above the room (%.0f), the level only dipped to %.0f%% of the "
                                                "first click (splits below %.0f%%), %s",
                                                room, ratio * 100, splitRatio * 100, gap)};
                }
            }
        }
    } else if (first.power > 0) {
        const double ratio = static_cast<double>(dip) / first.power;
        if (ratio > splitRatio) {
            return {"merged", text + fmt::sprintf("\n    \u2192 merged: the level only dipped to %.0f%% of the first click "
                                                  "(splits below %.0f%%), %s",
                                                  ratio * 100, splitRatio * 100, gap)};
        }
    }
    if (second.power < 0.5f * first.power) {
        return {"too quiet", text + fmt::sprintf("\n    \u2192 second click reached %.0f%% of the first (needs 50%% after a "
                                                 "dip), %s",
                                                 static_cast<double>(second.power) / first.power * 100, gap)};
    }
    return {"unclear", text + "\n    \u2192 the rules should have split these; worth a look"};
}

std::vector<fs::path> missedDoubles() { return missedDoubles(CaptureLayout::defaultClipsRoot()); }

std::vector<fs::path> missedDoubles(const fs::path& library) {
    std::vector<fs::path> clips;
    for (const fs::path& file : CaptureBackup::liveFiles(library)) {
        if (file.extension() != ".flac" || file.parent_path().filename() == "Siblings") continue;
        const auto tags = FinderTags::read(file);
        if (std::any_of(tags.begin(), tags.end(), [](const FinderTags::Tag& tag) {
                return tag.name == missedDoubleTag || tag.name == "Blue";
            })) {
            clips.push_back(file);
        }
    }
    std::sort(clips.begin(), clips.end());
    return clips;
}

RoviroSound soundOf(const fs::path& clip) {
    std::string raw = RoviroSound::horseCall.rawValue();
    // Replay output never names a clip's path, so an unusable sidecar is not logged: the clip is
    // a horse-call clip.
    if (const auto sidecar = SidecarFiles::readObject(CaptureLayout::metadataURL(clip), SidecarFiles::Unusable::silent)) {
        if (const auto sound = sidecar->find("sound"); sound != sidecar->end() && sound->is_string()) {
            raw = sound->get<std::string>();
        }
    }
    for (std::size_t at; (at = raw.find("-rejected")) != std::string::npos;) raw.erase(at, 9);
    return RoviroSound::fromRawValue(raw).value_or(RoviroSound::horseCall);
}

RoviroSoundMap<RoviroSoundSettings> effectiveSettings(const RoviroSoundMap<RoviroSoundSettings>& saved,
                                                      const RoviroSound& target, RoviroModelChoice choice,
                                                      const UserDefaults& defaults) {
    const auto settingsOf = [&](const RoviroSound& sound) {
        const auto found = saved.find(sound);
        return found != saved.end() ? found->second : RoviroSoundSettings::defaults(sound);
    };
    RoviroSoundSettings settings = settingsOf(target);
    SpeechGate gate = SpeechGate::both;
    if (const auto stored = defaults.string("speechGate")) gate = fromRawValue<SpeechGate>(*stored).value_or(SpeechGate::both);
    if (gate != SpeechGate::off && settings.speechGate) {
        if (auto own = fromRawValue<SpeechGate>(*settings.speechGate)) gate = *own;
    }
    const bool soundBlockersOn = defaults.boolean("soundBlockersEnabled").value_or(true);
    const bool speechBlocks = usesModel(gate) && !SoundAction::handlesSpeech(settings.action);
    settings.enabled = true;
    const RoviroSoundSet blockers = settings.activeBlockers(target, speechBlocks, soundBlockersOn);
    settings.blockedBy = blockers;
    settings.applySoundBlockersSwitch(soundBlockersOn);

    RoviroSoundMap<RoviroSoundSettings> result{{target, settings}};
    const std::vector<RoviroSound> kindBlockers = ModelChoice::blockers(choice);
    for (const RoviroSound& blocker : blockers) {
        if (std::find(kindBlockers.begin(), kindBlockers.end(), blocker) == kindBlockers.end()) continue;
        if (!settings.blocksFromRecognition(blocker)) continue;
        RoviroSoundSettings blockerSettings = settingsOf(blocker);
        blockerSettings.enabled = true;
        result.insert_or_assign(blocker, blockerSettings);
    }
    return result;
}

std::optional<Explanation> explain(const fs::path& clip, const RoviroSound& sound, const RoviroSoundSettings& settings,
                                   const RoviroSoundMap<RoviroSoundSettings>& replay,
                                   const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                   float powerScale, bool roomRelativeDip, const UserDefaults& defaults) {
    const auto& labels = model->labels();
    const auto label = std::find(labels.begin(), labels.end(), sound.rawValue());
    if (label == labels.end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(label - labels.begin());
    const auto samples = PopExplainer::samples(clip);
    if (!samples) return std::nullopt;

    NativeRoviroRecognizer recognizer(model, BurlixPreferences::nativeRoviroSettings(choice, defaults), choice);
    recognizer.setSoundSettings(replay);
    recognizer.setPowerScale(powerScale);
    recognizer.setRoomRelativeDip(roomRelativeDip);
    std::vector<double> callTimes;
    for (const RoviroDetection& detection : recognizer.process(*samples, std::nullopt)) {
        if (detection.label != sound.rawValue()) continue;
        callTimes.push_back((static_cast<double>(detection.frameIndex - 1) * PopExplainer::hopSamples +
                             PopExplainer::hopSamples) /
                            PopExplainer::sampleRate);
    }
    SoundSequence sequence;
    const double cooldown = sound.isContinuous() ? settings.restartCooldownSeconds : settings.repeatCooldownSeconds;
    bool completed = false;
    for (double at : callTimes) {
        if (sequence.accept(at, settings, cooldown).kind == SoundSequence::Result::Kind::complete) completed = true;
    }

    std::vector<Frame> frames;
    for (const PopExplainer::ScoredFrame& scored : PopExplainer::scorePass(*samples, 0, *model, powerScale)) {
        frames.push_back({scored.time, scored.power, index < scored.scores.size() ? scored.scores[index] : 0.0f});
    }
    return verdictFor(callTimes, completed, frames, settings, roomRelativeDip);
}

std::optional<std::int32_t> run(const std::vector<std::string>& arguments, const UserDefaults& defaults,
                                const ReplayModeStreams& streams) {
    if (arguments.empty() || arguments.front() != "--explain-calls") return std::nullopt;
    // The mode only reads the user's settings: nothing it does is written back.
    UserDefaults::writeNothingInThisProcess();

    const RoviroModelChoice choice = BurlixPreferences::roviroModel(defaults);
    const auto loaded = loadBundled(choice);
    if (!loaded) {
        streams.line("Couldn't load the " + ModelChoice::title(choice) + " model.");
        return 1;
    }
    const std::shared_ptr<const RoviroModel> model = *loaded;

    PopExplainer::GateOffsets offsets;
    bool roomRelativeDip = defaults.boolean("roomRelativeDip").value_or(false);
    std::vector<fs::path> clips;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--gate-offset-db" || argument == "-g") {
            if (index + 1 >= arguments.size() ||
                !ReplayModeArguments::addGateOffset(arguments[++index], ReplayModeArguments::GateOffsetSplit::lastEquals,
                                                    offsets)) {
                streams.line(gateOffsetMessage);
                return 1;
            }
        } else if (argument == "--room-relative-dip" || argument == "-r") {
            roomRelativeDip = true;
        } else if (argument == "--no-room-relative-dip") {
            roomRelativeDip = false;
        } else {
            clips.push_back(ReplayModeArguments::clipPath(argument));
        }
    }
    if (clips.empty()) clips = missedDoubles();
    if (clips.empty()) {
        streams.line(std::string("No clips tagged ") + missedDoubleTag +
                     " or Blue yet: press 2\u00D7 on a lone call that was really a double.");
        return 0;
    }

    const RoviroSoundMap<RoviroSoundSettings> saved = BurlixPreferences::roviroSoundSettings(defaults);
    std::map<std::string, int> verdicts;
    for (std::size_t position = 0; position < clips.size(); ++position) {
        const fs::path& clip = clips[position];
        const ReplayClipIdentity identity(clip, static_cast<int>(position) + 1);
        const RoviroSound sound = soundOf(clip);
        const auto stored = saved.find(sound);
        const RoviroSoundSettings settings = stored != saved.end() ? stored->second : RoviroSoundSettings::defaults(sound);
        const auto replay = effectiveSettings(saved, sound, choice, defaults);
        const float scale = PopExplainer::powerScale(clip, offsets, defaults);
        const auto explanation = explain(clip, sound, settings, replay, model, choice, scale, roomRelativeDip, defaults);
        if (!explanation) continue;
        ++verdicts[explanation->verdict];
        streams.line(identity.text() + "\n    " + explanation->text);
    }

    // Largest count first; equal counts by verdict text.
    std::vector<std::pair<std::string, int>> counted(verdicts.begin(), verdicts.end());
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string summary = "\n";
    for (std::size_t i = 0; i < counted.size(); ++i) {
        summary += (i > 0 ? " \u00B7 " : "") + counted[i].first + " " + std::to_string(counted[i].second);
    }
    summary += "  (" + std::to_string(clips.size()) + " clips, " + ModelChoice::title(choice) +
               (roomRelativeDip ? ", room-relative dip" : "") + ")";
    streams.line(summary);
    return 0;
}

}  // namespace burlix::CallExplainer
