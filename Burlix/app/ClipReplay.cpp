#include "Burlix/app/ClipReplay.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "Burlix/audio/InputGateOffset.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/guards/SpeechGate.h"
#include "Burlix/controller/ShadowModelRef.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/runtime/RoviroContextBuffer.h"
#include "BurlixCore/runtime/RoviroFeatureExtractor.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "Platform/AudioFile.h"

namespace burlix::PopExplainer {

namespace {

constexpr std::string_view libraryPrefix = "library:";
constexpr std::string_view speechGateKey = "speechGate";
constexpr std::string_view soundBlockersEnabledKey = "soundBlockersEnabled";
constexpr std::string_view shadowModelKey = "shadowModel";
constexpr double maximumStartSeconds = 60;

void printLine(std::FILE* out, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

// The folder of a library model named `name` (with or without the prefix); none for a name
// RawModelName refuses.
std::optional<std::pair<RawModelName, std::filesystem::path>> libraryFolder(std::string_view name) {
    if (name.starts_with(libraryPrefix)) name.remove_prefix(libraryPrefix.size());
    auto raw = RawModelName::make(name);
    if (!raw) return std::nullopt;
    auto folder = ModelLibrary::defaultRoot() / raw->value();
    return std::pair{std::move(*raw), std::move(folder)};
}

std::optional<LoadedModel> loadLibrary(std::string_view name, bool readOnly, std::FILE* out) {
    auto folder = libraryFolder(name);
    if (!folder) return std::nullopt;
    auto model = RoviroModel::load(folder->second / std::string(ModelSlot::manifest),
                                   folder->second / std::string(ModelSlot::weights), !readOnly);
    if (!model) {
        printLine(out, "Couldn't load library model.");
        return std::nullopt;
    }
    return LoadedModel{*model, RoviroModelChoice::trained, "library " + CaptureNameAdmission::modelOutput(folder->first.value())};
}

// A built-in kind, or the trained model (read-only: straight from the slot's current generation).
std::shared_ptr<RoviroModel> loadKind(RoviroModelChoice choice, bool readOnly) {
    if (choice == RoviroModelChoice::trained && readOnly) {
        ModelSlot slot(TrainedRoviroModel::directory());
        auto directory = slot.selectedDirectory();
        if (!directory) return nullptr;
        auto model = RoviroModel::load(*directory / std::string(ModelSlot::manifest),
                                       *directory / std::string(ModelSlot::weights), false);
        return model ? *model : nullptr;
    }
    auto model = loadBundled(choice);
    return model ? *model : nullptr;
}

std::optional<LoadedModel> loadBuiltIn(RoviroModelChoice choice, bool readOnly, std::string title, std::FILE* out) {
    auto model = loadKind(choice, readOnly);
    if (!model) {
        printLine(out, "Couldn't load " + ModelChoice::title(choice) + ".");
        return std::nullopt;
    }
    return LoadedModel{std::move(model), choice, std::move(title)};
}

std::string kindTitle(RoviroModelChoice choice) {
    if (choice == RoviroModelChoice::trained) return "trained slot (" + TrainedRoviroModel::title() + ")";
    return ModelChoice::title(choice);
}

// The rules of the live recogniser's speech gate and sound-blocker switch, as stored.
struct BlockingRules {
    SpeechGate global = SpeechGate::both;
    bool soundBlockersOn = true;

    // The gate in force for a sound: off when the global gate is off, else its own valid gate,
    // else the global one.
    SpeechGate effective(const RoviroSoundSettings& settings) const {
        if (global == SpeechGate::off) return SpeechGate::off;
        if (settings.speechGate) {
            if (auto own = fromRawValue<SpeechGate>(*settings.speechGate)) return *own;
        }
        return global;
    }

    bool speechBlocks(const RoviroSoundSettings& settings) const {
        if (global == SpeechGate::off) return false;
        if (SoundAction::handlesSpeech(settings.action)) return false;
        return effective(settings) != SpeechGate::off;
    }
};

}  // namespace

std::optional<LoadedModel> load(const std::optional<std::string>& name, bool readOnly, const UserDefaults& defaults,
                                std::FILE* out) {
    if (!name) {
        const auto choice = BurlixPreferences::roviroModel(defaults);
        return loadBuiltIn(choice, readOnly, "live: " + kindTitle(choice), out);
    }
    if (!name->starts_with(libraryPrefix)) {
        if (auto choice = fromRawValue<RoviroModelChoice>(*name)) return loadBuiltIn(*choice, readOnly, kindTitle(*choice), out);
    }
    return loadLibrary(*name, readOnly, out);
}

std::optional<std::string> primaryShadowName(const UserDefaults& defaults, std::FILE* out) {
    auto stored = defaults.string(shadowModelKey);
    auto ref = stored ? ShadowModelRef::fromKey(*stored) : std::nullopt;
    if (!ref) {
        printLine(out, "No shadow model.");
        return std::nullopt;
    }
    if (auto choice = ref->choice()) return std::string(rawValue(*choice));
    return ref->key();
}

std::optional<RoviroCalibration> calibration(const std::optional<std::string>& name, RoviroModelChoice choice) {
    if (!name || fromRawValue<RoviroModelChoice>(*name)) return RoviroCalibration::load(choice);
    auto folder = libraryFolder(*name);
    if (!folder) return std::nullopt;
    return RoviroCalibration::load(folder->second / std::string(ModelSlot::manifest));
}

RoviroSoundMap<RoviroSoundSettings> liveSoundSettings(RoviroModelChoice choice, std::span<const std::string> labels,
                                                      const std::optional<RoviroSound>& including,
                                                      const UserDefaults& defaults,
                                                      const std::optional<RoviroSoundMap<RoviroSoundSettings>>& saved) {
    const auto stored = saved ? *saved : BurlixPreferences::roviroSoundSettings(defaults);
    auto settingsOf = [&](const RoviroSound& sound) {
        auto found = stored.find(sound);
        RoviroSoundSettings settings = found != stored.end() ? found->second : RoviroSoundSettings::defaults(sound);
        if (sound.isBlockerOnly()) settings.action = RoviroSoundAction::none;
        return settings;
    };

    BlockingRules rules;
    if (auto text = defaults.string(speechGateKey)) rules.global = fromRawValue<SpeechGate>(*text).value_or(SpeechGate::both);
    rules.soundBlockersOn = defaults.boolean(soundBlockersEnabledKey).value_or(true);

    const auto nothing = ModelChoice::nothingLabels(choice);
    std::vector<std::string> soundLabels;
    for (const auto& label : labels) {
        if (!nothing.contains(label)) soundLabels.push_back(label);
    }
    const auto sounds = ModelChoice::soundsNamed(soundLabels);

    // The replay never migrates the pop switch: reading is all an offline mode may do.
    const bool popEnabled = BurlixPreferences::roviroEnabled(defaults);
    auto wanted = [&](const RoviroSound& sound) {
        if (including && sound == *including) return true;
        if (sound == RoviroSound::pop) return popEnabled;
        return settingsOf(sound).enabled;
    };

    RoviroSoundSet needed;
    for (const auto& sound : sounds) {
        if (!wanted(sound)) continue;
        const auto settings = settingsOf(sound);
        for (const auto& blocker : settings.activeBlockers(sound, rules.speechBlocks(settings), rules.soundBlockersOn)) {
            const auto rule = settings.blockerRule(blocker);
            if (!rule || !rule->vetoes() || (rules.soundBlockersOn && settings.blocksFromRecognition(blocker)))
                needed.insert(blocker);
        }
    }

    RoviroSoundMap<RoviroSoundSettings> result;
    for (const auto& sound : sounds) {
        auto settings = settingsOf(sound);
        auto blockedBy = settings.activeBlockers(sound, rules.speechBlocks(settings), rules.soundBlockersOn);
        if (!usesModel(rules.effective(settings))) blockedBy.erase(RoviroSound::speech);
        settings.blockedBy = std::move(blockedBy);
        settings.applySoundBlockersSwitch(rules.soundBlockersOn);
        settings.enabled = wanted(sound) || needed.contains(sound);
        settings.blockedCaptures = BlockedCaptureCategorySet{};
        result.insert_or_assign(sound, std::move(settings));
    }
    return result;
}

std::optional<SoundModel> soundModel(const RoviroSound& sound, const LoadedModel& loaded,
                                     const std::optional<std::string>& name, std::optional<float> cutoff,
                                     std::optional<float> power, const UserDefaults& defaults) {
    const auto& labels = loaded.model->labels();
    const auto position = std::find(labels.begin(), labels.end(), sound.rawValue());
    if (position == labels.end()) return std::nullopt;

    SoundModel prepared;
    prepared.model = loaded.model;
    prepared.choice = loaded.choice;
    prepared.title = loaded.title;
    prepared.index = static_cast<int>(position - labels.begin());
    prepared.recognizer = BurlixPreferences::nativeRoviroSettings(loaded.choice, defaults);
    auto sounds = liveSoundSettings(loaded.choice, labels, sound, defaults);

    const auto calibrated = calibration(name, loaded.choice);
    if (prepared.recognizer.popTargetRecall && calibrated) {
        if (auto point = calibrated->point(RoviroSound::pop.rawValue(), *prepared.recognizer.popTargetRecall))
            prepared.recognizer.popProbabilityThreshold = point->cutoff;
    }
    prepared.cutoffNote = "fixed cutoff";
    for (auto& [each, settings] : sounds) {
        if (!settings.targetRecall || !calibrated) continue;
        auto point = calibrated->point(each.rawValue(), *settings.targetRecall);
        if (!point) continue;
        settings.confidence = point->cutoff;
        settings.continuationConfidence = std::min(point->cutoff, settings.continuationConfidence);
        if (each == sound) prepared.cutoffNote = fmt::sprintf("catch rate %.1f%%", *settings.targetRecall * 100);
    }
    auto entry = sounds.find(sound);
    if (entry != sounds.end() && entry->second.targetRecall && prepared.cutoffNote == "fixed cutoff")
        prepared.cutoffNote = "catch rate set, model uncalibrated: saved cutoff";

    RoviroSoundSettings target = entry != sounds.end() ? entry->second : RoviroSoundSettings::defaults(sound);
    if (sound == RoviroSound::pop) {
        prepared.wasEnabled = BurlixPreferences::roviroEnabled(defaults);
    } else {
        const auto saved = BurlixPreferences::roviroSoundSettings(defaults);
        auto found = saved.find(sound);
        prepared.wasEnabled = found != saved.end() ? found->second.enabled : RoviroSoundSettings::defaults(sound).enabled;
    }
    if (cutoff) {
        target.confidence = *cutoff;
        prepared.cutoffNote = "--cutoff";
    }
    if (power) target.power = *power;
    target.enabled = true;
    sounds.insert_or_assign(sound, target);
    prepared.target = target;
    prepared.sounds = std::move(sounds);

    // A start duration that is not a number, or not positive, needs a single frame.
    const double start = target.startDuration(sound);
    const double frames = std::ceil(std::min(start, maximumStartSeconds) * sampleRate / hopSamples - 1e-6);
    prepared.startFrames = std::isfinite(frames) && frames > 1 ? static_cast<int>(frames) : 1;
    return prepared;
}

float powerScale(const std::filesystem::path& clip, const GateOffsets& gateOffsets, const UserDefaults& defaults) {
    const auto offsets = gateOffsets.empty() ? InputGateOffset::offsets(defaults) : gateOffsets;
    std::optional<std::string> device;
    if (auto comments = FLACMetadata::readVorbisComments(clip)) device = InputGateOffset::device(*comments);
    return InputGateOffset::powerScale(device, offsets);
}

std::optional<std::vector<float>> samples(const std::filesystem::path& clip) {
    auto contents = AudioFile::read(clip);
    if (!contents) return std::nullopt;
    return samples(*contents);
}

std::optional<std::vector<float>> samples(const AudioFileContents& contents) {
    const auto first = contents.channel(0);
    if (first.empty()) return std::nullopt;
    NativeRoviroResampler resampler(contents.sampleRate, sampleRate);
    return resampler.process(first);
}

std::vector<ScoredFrame> scorePass(std::span<const float> samples, std::int64_t drop, const RoviroModel& model,
                                   float powerScale) {
    std::vector<ScoredFrame> frames;
    if (samples.size() < static_cast<std::size_t>(windowSamples)) return frames;
    RoviroFeatureExtractor extractor;
    extractor.setBedCap(model.capsSteadyBed());
    std::optional<RoviroContextBuffer> context;
    if (model.context()) context.emplace(*model.context());

    const std::size_t windows = (samples.size() - windowSamples) / hopSamples + 1;
    frames.reserve(windows);
    for (std::size_t k = 1; k <= windows; ++k) {
        const auto window = samples.subspan((k - 1) * hopSamples, windowSamples);
        double sumOfSquares = 0;
        for (float sample : window) sumOfSquares += static_cast<double>(sample) * sample;
        const float power = static_cast<float>(std::sqrt(sumOfSquares / windowSamples) * powerUnits * powerScale);

        std::int64_t frameNumber = static_cast<std::int64_t>(k);
        float framePower = power;
        std::vector<float> input;
        if (context) {
            auto centre = context->push({frameNumber, power, extractor.logMels(window)});
            if (!centre) continue;
            frameNumber = centre->frameIndex;
            framePower = centre->power;
            input = context->input();
        } else {
            input = extractor.features(window);
        }
        auto scores = model.predict(input);
        if (!scores) continue;
        const double time = static_cast<double>((frameNumber - 1) * hopSamples + hopSamples + drop) / sampleRate;
        frames.push_back({time, framePower, std::move(*scores)});
    }
    return frames;
}

}  // namespace burlix::PopExplainer
