#include "Burlix/app/ControllerCommands.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/controller/ControlledController.h"
#include "Burlix/settings/SettingsPatch.h"
#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/settings/SettingsDescription.h"
#include "Burlix/settings/SettingsRegistry.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroModelChoice.h"

namespace burlix::ControllerCommands {

namespace {

// The sound a request names, or the failure that lists every sound.
std::expected<std::pair<RoviroSound, std::string>, json::Value> requestedSound(const json::Value& request) {
    const auto found = request.find("sound");
    if (found != request.end() && found->is_string()) {
        const std::string& name = found->get_ref<const std::string&>();
        if (auto sound = RoviroSound::fromRawValue(name)) return std::pair{*sound, name};
    }
    std::string names;
    for (const RoviroSound& each : RoviroSound::allCases()) {
        if (!names.empty()) names += ", ";
        names += each.rawValue();
    }
    return std::unexpected(BurlixControlServer::failure("unknown sound; names: " + names));
}

// A "set" that is present but neither an object nor null: taken as no change, it would be answered
// "ok" while nothing the client asked for happened.
bool malformedPatch(const json::Value& request) {
    const auto set = request.find("set");
    return set != request.end() && !set->is_object() && !set->is_null();
}

json::Value malformedPatchFailure(const std::string& name) {
    return BurlixControlServer::failure(name + ": set must be an object of fields");
}

// A catch rate that a patch sets is checked as the "catch" command checks it; the failure names
// `name`. None when the rate is admitted or the patch sets none.
std::optional<json::Value> refusedCatchRate(const std::string& name, std::optional<float> recall, const RoviroSound& sound,
                                            ControlledController& controller) {
    if (!recall) return std::nullopt;
    auto admitted = RoviroCalibration::admittedCatchRate(*recall, sound.rawValue(),
                                                         RoviroCalibration::load(controller.roviroModel()));
    if (admitted) return std::nullopt;
    return BurlixControlServer::failure(name + ": " + admitted.error());
}

// The fields a sound without recognition settings (the pop) keeps here, sorted.
std::vector<std::string> ownFields(const RoviroSound& sound) {
    std::vector<std::string> fields;
    for (const SettingDescriptor* row : SettingsRegistry::descriptors(sound, std::nullopt, std::nullopt)) {
        if (row->scope() == SettingDescriptor::Scope::sound) fields.push_back(row->id());
    }
    std::sort(fields.begin(), fields.end());
    return fields;
}

}  // namespace

json::Value model(const json::Value& request, ControlledController& controller) {
    const auto found = request.find("choice");
    std::optional<RoviroModelChoice> choice;
    if (found != request.end() && found->is_string()) {
        choice = fromRawValue<RoviroModelChoice>(found->get_ref<const std::string&>());
    }
    if (!choice) {
        std::string choices;
        for (RoviroModelChoice each : allCases<RoviroModelChoice>()) {
            if (!choices.empty()) choices += ", ";
            choices += rawValue(each);
        }
        return BurlixControlServer::failure("unknown model; choices: " + choices);
    }
    controller.setRoviroModel(*choice, false);
    return BurlixControlServer::status(controller);
}

json::Value sound(const json::Value& request, ControlledController& controller) {
    auto resolved = requestedSound(request);
    if (!resolved) return resolved.error();
    const auto& [sound, name] = *resolved;
    const auto set = request.find("set");
    const bool hasPatch = set != request.end() && set->is_object();

    if (sound.usesRecognitionSettings() && malformedPatch(request)) return malformedPatchFailure(name);
    if (!sound.usesRecognitionSettings()) {
        const std::vector<std::string> fields = ownFields(sound);
        bool own = hasPatch;
        if (hasPatch) {
            for (const auto& [key, value] : set->items()) {
                if (std::find(fields.begin(), fields.end(), key) == fields.end()) own = false;
            }
        }
        if (!own) {
            std::string list;
            for (const std::string& field : fields) list += (list.empty() ? "" : ", ") + field;
            return BurlixControlServer::failure(name +
                                                " is set with {\"cmd\":\"recognizer\"} (e.g. popProbabilityThreshold); "
                                                "its own fields here: " +
                                                list);
        }
    }
    if (hasPatch) {
        auto patched = SettingsPatch::merged(controller.settings(sound), *set);
        if (!patched) return BurlixControlServer::failure(name + ": " + patched.error());
        if (set->contains("targetRecall")) {
            if (auto refused = refusedCatchRate(name, patched->targetRecall, sound, controller)) return *refused;
        }
        // A change that a compound would not admit is dropped without a word; the reply's
        // settings, read afterwards, show what is in force.
        controller.setRoviroSoundSettings(*patched, sound);
        if (set->contains("targetRecall")) controller.setCatchRate(patched->targetRecall, sound);
    }
    return json::Value{{"ok", true}, {"sound", name}, {"settings", SettingsPatch::dictionary(controller.settings(sound))}};
}

json::Value settings(const json::Value& request, ControlledController& controller) {
    auto resolved = requestedSound(request);
    if (!resolved) return resolved.error();
    const auto& [sound, name] = *resolved;
    return json::Value{{"ok", true},
                       {"sound", name},
                       {"settings", settingsDescription(sound, controller.settings(sound), controller.roviroModel(),
                                                        [&](const std::string& key) { return controller.preferenceValue(key); })}};
}

json::Value recognizer(const json::Value& request, ControlledController& controller) {
    if (malformedPatch(request)) return malformedPatchFailure("recognizer");
    const auto set = request.find("set");
    if (set != request.end() && set->is_object()) {
        auto patched = SettingsPatch::merged(controller.nativeRoviroSettings(), *set);
        if (!patched) return BurlixControlServer::failure("recognizer: " + patched.error());
        if (set->contains("popTargetRecall")) {
            if (auto refused = refusedCatchRate("recognizer", patched->popTargetRecall, RoviroSound::pop, controller)) {
                return *refused;
            }
        }
        controller.setNativeRoviroSettings(*patched);
    }
    return json::Value{{"ok", true}, {"recognizer", SettingsPatch::dictionary(controller.nativeRoviroSettings())}};
}

json::Value catchRate(const json::Value& request, ControlledController& controller) {
    auto resolved = requestedSound(request);
    if (!resolved) return resolved.error();
    const auto& [sound, name] = *resolved;
    const auto calibration = RoviroCalibration::load(controller.roviroModel());
    if (!calibration || calibration->points(sound.rawValue()).empty()) {
        return BurlixControlServer::failure("this model carries no calibration for " + name + " (export with --calibration)");
    }
    std::optional<float> recall;
    const auto given = request.find("recall");
    if (given != request.end() && !given->is_null()) {
        // A recall that is not a number would otherwise clear the catch rate as if none were given.
        const double value = given->is_number() ? given->get<double>() : std::nan("");
        auto admitted = RoviroCalibration::admittedCatchRate(value, sound.rawValue(), calibration);
        if (!admitted) return BurlixControlServer::failure(admitted.error());
        recall = *admitted;
    }
    controller.setCatchRate(recall, sound);
    return BurlixControlServer::status(controller);
}

json::Value reapplyModelSettings(const json::Value&, ControlledController& controller) {
    if (!controller.applyActiveModelSettings(true)) {
        return BurlixControlServer::failure("no model settings applied; check active trained card and modelSettingsLog");
    }
    return BurlixControlServer::status(controller);
}

void use(const json::Value& request, ModelLibrary& library, std::function<ControlledController*()> controller,
         std::function<void()> chosenByHand, std::function<void(json::Value)> done) {
    const auto found = request.find("name");
    if (found == request.end() || !found->is_string() ||
        !(ModelLibrary::isSafeName(found->get_ref<const std::string&>()) ||
          CaptureNameAdmission::isOpaqueModel(found->get_ref<const std::string&>()))) {
        done(BurlixControlServer::failure("expected a valid model name"));
        return;
    }
    const std::string name = found->get<std::string>();
    std::weak_ptr<ModelLibrary> weak = library.weak_from_this();
    library.use(name, [weak, name, controller = std::move(controller), chosenByHand = std::move(chosenByHand),
                       done = std::move(done)](bool succeeded) {
        if (!succeeded) {
            const auto held = weak.lock();
            const std::optional<std::string> error = held ? *held->error : std::nullopt;
            done(BurlixControlServer::failure(error ? *error : "couldn't use " + CaptureNameAdmission::modelOutput(name)));
            return;
        }
        ControlledController* current = controller();
        if (current == nullptr) {
            done(BurlixControlServer::failure("Recovery in progress"));
            return;
        }
        current->setRoviroModel(RoviroModelChoice::trained, true);
        if (chosenByHand) chosenByHand();
        done(BurlixControlServer::status(*current));
    });
}

void catalog(const json::Value& request, ModelLibrary& library, std::function<void(json::Value)> done) {
    std::weak_ptr<ModelLibrary> weak = library.weak_from_this();
    auto reply = [weak, done = std::move(done)] {
        const auto held = weak.lock();
        if (!held) {
            done(BurlixControlServer::failure("no model library"));
            return;
        }
        // Library names leave the process only in their admitted form.
        auto names = [](const std::vector<ModelCard>& cards) {
            json::Value list = json::Value::array();
            for (const ModelCard& card : cards) list.push_back(CaptureNameAdmission::modelOutput(card.name));
            return list;
        };
        const std::optional<std::string> live = held->activeName();
        done(json::Value{{"ok", true},
                         {"live", live ? json::Value(CaptureNameAdmission::modelOutput(*live)) : json::Value(nullptr)},
                         {"installed", names(*held->installed)},
                         {"catalog", names(*held->catalog)}});
    };
    const auto refresh = request.find("refresh");
    if (refresh != request.end() && refresh->is_boolean() && refresh->get<bool>()) {
        library.refreshCatalog(std::move(reply));
    } else {
        reply();
    }
}

}  // namespace burlix::ControllerCommands
