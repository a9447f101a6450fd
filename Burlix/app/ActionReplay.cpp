// The action replay: the sequence rules over one phase's detections, the speech veto of spoken
// doubles, the sound kinds from a model's card, and the mode that replays clips phase by phase.
#include "Burlix/app/ActionReplay.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/ReplayPrivacy.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/PartnerSequence.h"
#include "Burlix/popgate/SoundSequence.h"
#include "Burlix/guards/HorseDoubleSpeechVeto.h"
#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroSoundRegistry.h"
#include "Platform/Files.h"
#include "Platform/Json.h"

namespace burlix::ActionReplay {

namespace {

namespace fs = std::filesystem;

constexpr const char* usageLine =
    "Usage: Burlix --replay-actions [-m|--model NAME] [-s|--settings FILE] [-n|--phases 1\u20268] FILE\u2026";
constexpr const char* helpLine =
    "One JSON line per file; top-level actions/fires are phase 0. phases contains every phase when N > 1. "
    "Singles are lone sequence calls. External live gates are unavailable.";
constexpr const char* invalidMessage = "Invalid replay arguments or settings.\n";
// Partner lookback runs this far past the last call or report, so that every group closes.
constexpr double partnerTailSeconds = 10;

std::string kindFor(std::int64_t requiredCalls) {
    if (requiredCalls <= 1) return "single";
    if (requiredCalls == 2) return "double";
    return "triple";
}

bool continuous(const RoviroSound& sound, const RoviroSoundMap<bool>& soundKinds) {
    if (sound.isBuiltIn()) return sound.isContinuous();
    const auto found = soundKinds.find(sound);
    return found != soundKinds.end() ? found->second : sound.isContinuous();
}

// The replay's failure for arguments and settings: one fixed line on standard error.
std::int32_t fail(const ReplayModeStreams& streams) {
    std::fputs(invalidMessage, streams.err);
    std::fflush(streams.err);
    return 1;
}

json::Value actionsJSON(const std::vector<Action>& actions) {
    json::Value list = json::Value::array();
    for (const Action& action : actions) {
        list.push_back({{"sound", action.sound}, {"kind", action.kind}, {"time", action.time}});
    }
    return list;
}

}  // namespace

std::vector<Action> outcomes(const std::vector<RoviroDetection>& detections,
                             const std::vector<PartnerLookback::Report>& reports,
                             const RoviroSoundMap<RoviroSoundSettings>& settings, bool partner,
                             const PartnerLookbackSettings& lookback, const RoviroSoundMap<bool>& soundKinds,
                             const FrameTime& time) {
    std::vector<Action> actions;
    // The map is ordered by name already.
    for (const auto& [sound, soundSettings] : settings) {
        if (!sound.usesRecognitionSettings() || !CaptureNameAdmission::sound(sound.rawValue())) continue;
        std::vector<const RoviroDetection*> calls;
        for (const RoviroDetection& detection : detections) {
            if (detection.label == sound.rawValue()) calls.push_back(&detection);
        }
        std::stable_sort(calls.begin(), calls.end(), [](const RoviroDetection* a, const RoviroDetection* b) {
            return a->frameIndex < b->frameIndex;
        });
        const double cooldown = continuous(sound, soundKinds) ? soundSettings.restartCooldownSeconds
                                                              : soundSettings.repeatCooldownSeconds;
        std::vector<double> pending;
        const auto singles = [&](const std::vector<double>& times) {
            for (double at : times) actions.push_back({sound.rawValue(), "single", at});
        };

        if (sound == RoviroSound::horseCall && soundSettings.requiredCalls == 2 && partner) {
            PartnerSequence sequence;
            sequence.lookback = lookback;
            double latest = 0;
            for (const RoviroDetection* call : calls) {
                const double at = time(call->frameIndex);
                sequence.noteCall(at);
                latest = std::max(latest, at);
            }
            for (const PartnerLookback::Report& report : reports) {
                const double at = time(report.frameIndex);
                sequence.noteReport(report, at);
                latest = std::max(latest, at);
            }
            for (const PartnerSequence::Step& step :
                 sequence.advance(latest + partnerTailSeconds, soundSettings, cooldown)) {
                singles(step.discardedCallTimes);
                switch (step.result.kind) {
                    case SoundSequence::Result::Kind::complete:
                        actions.push_back({sound.rawValue(), "double", step.at});
                        pending.clear();
                        break;
                    case SoundSequence::Result::Kind::ignored: break;
                    case SoundSequence::Result::Kind::progress: pending = step.callTimes; break;
                }
            }
        } else {
            SoundSequence sequence;
            for (const RoviroDetection* call : calls) {
                const double at = time(call->frameIndex);
                const SoundSequence::Result result = sequence.accept(at, soundSettings, cooldown);
                switch (result.kind) {
                    case SoundSequence::Result::Kind::progress:
                        if (result.count == 1) {
                            singles(pending);
                            pending = {at};
                        } else {
                            pending.push_back(at);
                        }
                        break;
                    case SoundSequence::Result::Kind::ignored: break;
                    case SoundSequence::Result::Kind::complete:
                        actions.push_back({sound.rawValue(), kindFor(soundSettings.requiredCalls), at});
                        pending.clear();
                        break;
                }
            }
        }
        singles(pending);
    }
    std::stable_sort(actions.begin(), actions.end(), [](const Action& a, const Action& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.sound < b.sound;
    });
    return actions;
}

std::vector<Action> withoutSpokenDoubles(const std::vector<Action>& actions,
                                         const std::vector<NativeRoviroRecognizer::SpeechFrame>& speechFrames,
                                         const RoviroSoundMap<RoviroSoundSettings>& liveSettings,
                                         const UserDefaults& defaults, const FrameTime& time) {
    const auto speech = liveSettings.find(RoviroSound::speech);
    const auto horse = liveSettings.find(RoviroSound::horseCall);
    if (speech == liveSettings.end() || horse == liveSettings.end() || horse->second.requiredCalls < 2) return actions;
    const HorseDoubleSpeechVeto::Window window = HorseDoubleSpeechVeto::window(defaults);
    const int runLength = HorseDoubleSpeechVeto::run(defaults);

    // Frames by time, so that a run is counted in time order.
    std::vector<std::pair<double, const NativeRoviroRecognizer::SpeechFrame*>> frames;
    for (const auto& frame : speechFrames) frames.emplace_back(time(frame.frameIndex), &frame);
    std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Action> kept;
    for (const Action& action : actions) {
        bool vetoed = false;
        if (action.sound == RoviroSound::horseCall.rawValue() && action.kind != "single") {
            int run = 0;
            for (const auto& [at, frame] : frames) {
                const double offset = at - action.time;
                if (offset < -window.before || offset > window.after) continue;
                if (frame->probability >= speech->second.confidence && frame->power >= speech->second.power) {
                    if (++run >= runLength) vetoed = true;
                } else {
                    run = 0;
                }
            }
        }
        if (!vetoed) kept.push_back(action);
    }
    return kept;
}

RoviroSoundMap<bool> soundKinds(const std::optional<std::string>& name, RoviroModelChoice choice,
                                const std::vector<std::string>& labels) {
    std::optional<fs::path> cardFile;
    if (name && !fromRawValue<RoviroModelChoice>(*name)) {
        std::string_view library = *name;
        if (library.starts_with("library:")) library.remove_prefix(8);
        if (!RawModelName::isSafeName(library)) return {};
        cardFile = ModelLibrary::defaultRoot() / std::string(library) / "card.json";
    } else if (choice == RoviroModelChoice::trained) {
        if (auto folder = ModelSlot(TrainedRoviroModel::directory()).selectedDirectory()) {
            cardFile = *folder / "card.json";
        }
    }
    std::optional<ModelCard> card;
    if (cardFile) {
        if (auto bytes = readFileContents(*cardFile, maximumSettingsBytes)) {
            if (auto parsed = json::parse(*bytes)) {
                if (auto decoded = ModelCard::fromJSON(*parsed)) card = std::move(*decoded);
            }
        }
    }

    RoviroSoundMap<bool> kinds;
    for (const std::string& label : labels) {
        const RoviroSound sound(label);
        if (sound.isBuiltIn()) {
            kinds.insert_or_assign(sound, sound.isContinuous());
            continue;
        }
        bool isContinuous = false;
        if (card && card->sounds) {
            if (auto entry = card->sounds->find(label); entry != card->sounds->end()) {
                isContinuous = entry->second.continuous.value_or(false);
            }
        }
        kinds.insert_or_assign(sound, isContinuous);
    }
    return kinds;
}

std::optional<std::int32_t> run(const std::vector<std::string>& arguments, const UserDefaults& defaults,
                                const ReplayModeStreams& streams) {
    if (arguments.empty() || arguments.front() != "--replay-actions") return std::nullopt;
    // The replay only reads the user's settings: nothing it does is written back.
    UserDefaults::writeNothingInThisProcess();

    std::optional<std::string> modelName;
    std::optional<std::string> settingsFile;
    std::int64_t phaseCount = 1;
    std::vector<fs::path> clips;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        const bool hasValue = index + 1 < arguments.size();
        if (argument == "-m" || argument == "--model") {
            if (!hasValue) return fail(streams);
            modelName = arguments[++index];
        } else if (argument == "-s" || argument == "--settings") {
            if (!hasValue) return fail(streams);
            settingsFile = arguments[++index];
        } else if (argument == "-n" || argument == "--phases") {
            if (!hasValue) return fail(streams);
            const auto count = ReplayModeArguments::wholeNumber(arguments[++index]);
            if (!count || *count < 1 || *count > 8) return fail(streams);
            phaseCount = *count;
        } else if (argument == "-h" || argument == "--help") {
            std::fprintf(streams.out, "%s\n%s\n", usageLine, helpLine);
            std::fflush(streams.out);
            return 0;
        } else if (argument.starts_with("-")) {
            return fail(streams);
        } else {
            clips.push_back(ReplayModeArguments::clipPath(argument));
        }
    }
    if (clips.empty()) return fail(streams);

    const auto loaded = PopExplainer::load(modelName, true, defaults, streams.out);
    if (!loaded) return 1;
    const std::vector<std::string>& labels = loaded->model->labels();
    RoviroSoundRegistry::shared().registerLabels(labels);
    const RoviroSoundMap<bool> kinds = soundKinds(modelName, loaded->choice, labels);

    RoviroSoundMap<RoviroSoundSettings> saved = BurlixPreferences::roviroSoundSettings(defaults);
    if (settingsFile) {
        const auto bytes = readFileContents(ReplayModeArguments::clipPath(*settingsFile), maximumSettingsBytes);
        if (!bytes || !applySettings(*bytes, saved)) return fail(streams);
    }
    RoviroSoundMap<RoviroSoundSettings> live =
        PopExplainer::liveSoundSettings(loaded->choice, labels, std::nullopt, defaults, saved);
    RoviroRecognizerSettings recognizer = BurlixPreferences::nativeRoviroSettings(loaded->choice, defaults);
    if (const auto calibration = PopExplainer::calibration(modelName, loaded->choice)) {
        if (recognizer.popTargetRecall) {
            if (auto point = calibration->point(RoviroSound::pop.rawValue(), *recognizer.popTargetRecall)) {
                recognizer.popProbabilityThreshold = point->cutoff;
            }
        }
        for (auto& [sound, settings] : live) {
            if (!settings.targetRecall) continue;
            if (auto point = calibration->point(sound.rawValue(), *settings.targetRecall)) {
                settings.confidence = point->cutoff;
                settings.continuationConfidence = std::min(settings.continuationConfidence, point->cutoff);
            }
        }
    }

    const bool vetoesSpokenDoubles = defaults.boolean("horseDoubleSpeechVeto").value_or(false);
    const auto speechSettings = live.find(RoviroSound::speech);
    RoviroSoundMap<RoviroSoundSettings> counted;
    for (const auto& [sound, settings] : live) {
        bool on = false;
        if (sound == RoviroSound::pop) {
            on = BurlixPreferences::roviroEnabled(defaults);
        } else {
            const auto stored = saved.find(sound);
            on = stored != saved.end() ? stored->second.enabled : RoviroSoundSettings::defaults(sound).enabled;
        }
        if (on) counted.insert_or_assign(sound, settings);
    }
    const bool partner = defaults.boolean("partnerLookbackLive").value_or(false);
    const PartnerLookbackSettings lookback = PartnerLookbackSettings::load(defaults);
    const std::vector<std::string> shownLabels = ReplayLabelOutput::labels(labels);

    for (std::size_t clipIndex = 0; clipIndex < clips.size(); ++clipIndex) {
        const fs::path& clip = clips[clipIndex];
        json::Value line = {{"argumentIndex", clipIndex + 1}, {"actions", json::Value::array()},
                            {"fires", json::Value::object()}};
        const auto samples = PopExplainer::samples(clip);
        if (!samples) {
            line["error"] = "unreadable audio";
        } else {
            const float scale = PopExplainer::powerScale(clip, {}, defaults);
            json::Value phases = json::Value::array();
            for (std::int64_t phase = 0; phase < phaseCount; ++phase) {
                const std::int64_t offset = phase * PopExplainer::hopSamples / phaseCount;
                const FrameTime frameTime = [offset](std::int64_t frameIndex) {
                    return (static_cast<double>(frameIndex - 1) * PopExplainer::hopSamples + PopExplainer::hopSamples +
                            static_cast<double>(offset)) /
                           PopExplainer::sampleRate;
                };
                NativeRoviroRecognizer replay(loaded->model, recognizer, loaded->choice);
                replay.setSoundSettings(live);
                replay.setSoundKinds(kinds);
                replay.setPowerScale(scale);
                replay.setRoomRelativeDip(defaults.boolean("roomRelativeDip").value_or(false));
                replay.setProbesPartners(true);
                replay.setPartnerLookback(lookback);
                if (vetoesSpokenDoubles && speechSettings != live.end()) {
                    replay.setSpeechFramesPower(speechSettings->second.power);
                }
                const auto detections = replay.process(phaseSamples(*samples, offset), std::nullopt);

                std::vector<Action> actions =
                    outcomes(detections, replay.partnerReports(), counted, partner, lookback, kinds, frameTime);
                if (vetoesSpokenDoubles && speechSettings != live.end()) {
                    actions = withoutSpokenDoubles(actions, replay.speechFrames(), live, defaults, frameTime);
                }
                json::Value fires = json::Value::object();
                for (const std::string& shown : shownLabels) fires[shown] = 0;
                for (const RoviroDetection& detection : detections) {
                    const auto position = std::find(labels.begin(), labels.end(), detection.label);
                    if (position == labels.end()) continue;
                    auto& count = fires[shownLabels[static_cast<std::size_t>(position - labels.begin())]];
                    count = count.get<std::int64_t>() + 1;
                }
                phases.push_back({{"phase", phase}, {"actions", actionsJSON(actions)}, {"fires", fires}});
            }
            line["actions"] = phases[0]["actions"];
            line["fires"] = phases[0]["fires"];
            line["phase"] = 0;
            if (phaseCount >= 2) line["phases"] = phases;
        }
        // Sorted keys, no spaces; a line the writer refuses is left out.
        if (auto text = json::compact(line)) streams.line(*text);
    }
    return 0;
}

}  // namespace burlix::ActionReplay
