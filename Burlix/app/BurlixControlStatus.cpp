// The "status" reply: which model listens, the recogniser's settings and every other sound's,
// how much audio was heard and judged, what the calibration predicts at the current cutoffs, the
// states of neighbouring services, the services that failed to start and, for the trained
// model, what its manifest says of itself.
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/app/ControlStatusProviders.h"
#include "Burlix/controller/ControlledController.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/recognizer/RoviroRecognizerStats.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/support/ServiceStarts.h"
#include "Platform/Files.h"

namespace burlix {

namespace {

// A record's JSON object, or {} when it would not encode (a non-finite number).
json::Value encodable(json::Value object) {
    if (!object.is_object() || !json::compact(object)) return json::Value::object();
    return object;
}

json::Value optionalFloat(std::optional<float> value) {
    return value ? json::floatValue(*value) : json::Value(nullptr);
}

json::Value soundEntries(const ControlledController& controller, RoviroModelChoice choice) {
    const RoviroSoundMap<RoviroSoundSettings> stored = controller.roviroSoundSettings();
    json::Value sounds = json::Value::object();
    for (const RoviroSound& sound : ModelChoice::sounds(choice)) {
        if (!sound.usesRecognitionSettings()) continue;
        const auto found = stored.find(sound);
        RoviroSoundSettings settings = found != stored.end() ? found->second : RoviroSoundSettings::defaults(sound);
        // Blocker-only sounds never act, whatever was stored for them.
        if (sound.isBlockerOnly()) {
            settings.enabled = false;
            settings.action = RoviroSoundAction::none;
        }
        sounds[sound.rawValue()] = encodable(settings.toJSON());
    }
    return sounds;
}

std::optional<json::Value> catchRates(const ControlledController& controller, RoviroModelChoice choice,
                                      const RoviroRecognizerSettings& recognizer) {
    const std::optional<RoviroCalibration> calibration = RoviroCalibration::load(choice);
    if (!calibration) return std::nullopt;
    json::Value rates = json::Value::object();
    for (const RoviroSound& sound : ModelChoice::sounds(choice)) {
        if (calibration->points(sound.rawValue()).empty()) continue;
        const bool isPop = sound == RoviroSound::pop;
        const RoviroSoundSettings settings = isPop ? RoviroSoundSettings{} : controller.settings(sound);
        const float cutoff = isPop ? recognizer.popProbabilityThreshold : settings.confidence;
        const auto point = calibration->pointForCutoff(sound.rawValue(), cutoff);
        if (!point) continue;
        rates[sound.rawValue()] = {
            {"target", optionalFloat(isPop ? recognizer.popTargetRecall : settings.targetRecall)},
            {"recall", json::floatValue(point->recall)},
            {"falsePerHour", json::floatValue(point->falsePerHour)},
            {"cutoff", json::floatValue(cutoff)},
        };
    }
    return rates;
}

// The lenient reading of each field of the trained manifest: a field of another shape is left
// out on its own.
std::optional<std::string> trainedName(const json::Value& manifest) {
    const auto found = manifest.find("name");
    if (found == manifest.end() || !found->is_string()) return std::nullopt;
    return CaptureNameAdmission::modelOutput(found->get_ref<const std::string&>());
}

std::optional<std::vector<std::string>> trainedLabels(const json::Value& manifest) {
    const auto found = manifest.find("labels");
    if (found == manifest.end()) return std::nullopt;
    const auto labels = json::asStringArray(*found);
    if (!labels) return std::nullopt;
    std::vector<std::string> admitted;
    for (const std::string& label : *labels) {
        if (CaptureNameAdmission::sound(label)) admitted.push_back(label);
    }
    return admitted;
}

std::optional<std::array<std::int64_t, 2>> trainedContext(const json::Value& manifest) {
    const auto found = manifest.find("context");
    if (found == manifest.end()) return std::nullopt;
    if (found->is_object()) {
        const auto back = json::requireInt(*found, "back");
        const auto ahead = json::requireInt(*found, "ahead");
        if (back && ahead) return std::array<std::int64_t, 2>{*back, *ahead};
    }
    if (found->is_array() && found->size() == 2) {
        const auto first = json::asInt((*found)[0]);
        const auto second = json::asInt((*found)[1]);
        if (first && second) return std::array<std::int64_t, 2>{*first, *second};
    }
    return std::nullopt;
}

}  // namespace

std::optional<json::Value> BurlixControlServer::trainedStatus(std::string_view manifestBytes) {
    const auto parsed = json::parse(manifestBytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    json::Value trained = json::Value::object();
    if (auto name = trainedName(*parsed)) trained["name"] = *name;
    if (auto labels = trainedLabels(*parsed)) trained["labels"] = *labels;
    if (auto context = trainedContext(*parsed)) trained["context"] = {(*context)[0], (*context)[1]};
    const auto schema = parsed->find("schemaVersion");
    if (schema != parsed->end()) {
        if (auto version = json::asInt(*schema)) trained["schemaVersion"] = *version;
    }
    return trained;
}

json::Value BurlixControlServer::status(const ControlledController& controller) {
    return CPULedger::shared().measure(CPULedger::controlServer, [&] {
        const RoviroModelChoice choice = controller.roviroModel();
        const RoviroRecognizerSettings recognizer = controller.nativeRoviroSettings();
        const RoviroRecognizerStats::Snapshot heard = RoviroRecognizerStats::shared().snapshot();

        json::Value reply = json::Value::object();
        reply["ok"] = true;
        reply["outputEcho"] = ControlStatusProviders::outputEchoStatus();
        reply["listening"] = {
            {"windowsHeard", heard.heard},
            {"windowsJudged", heard.judged},
            {"floor", json::floatValue(heard.floor)},
        };
        reply["model"] = std::string(rawValue(choice));
        reply["modelSettingsLog"] = controller.modelSettingsLog();
        reply["metadataRecovery"] = ControlStatusProviders::metadataRecoveryStatus();
        reply["clipWatcher"] = ControlStatusProviders::clipWatcherStatus();
        // The "journal" reply's entry, here too: whether a full disk would cost captures.
        reply["captures"] = ControlStatusProviders::capturesStatus();
        reply["recognizer"] = encodable(recognizer.toJSON());
        reply["failedServices"] = ServiceStarts::failuresJSON();
        reply["sounds"] = soundEntries(controller, choice);
        if (auto rates = catchRates(controller, choice, recognizer)) reply["catch"] = std::move(*rates);
        if (choice == RoviroModelChoice::trained) {
            const auto bytes = readFileContents(TrainedRoviroModel::manifestURL(), RoviroModel::maximumManifestBytes);
            if (bytes) {
                if (auto trained = trainedStatus(*bytes)) reply["trained"] = std::move(*trained);
            }
        }
        return reply;
    });
}

}  // namespace burlix
