#include "Burlix/app/ShadowCommands.h"

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/controller/ControlledController.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/views/ShadowModelChoices.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Dispatch.h"

namespace burlix::ShadowCommands {

namespace {

using ControllerSource = std::function<ControlledController*()>;
using Reply = std::function<void(json::Value)>;
using Resolved = std::expected<ShadowModelRef, std::string>;

constexpr std::string_view builtinPrefix = "builtin:";
constexpr std::string_view libraryPrefix = "library:";

// A stored silent key as replies may show it: a library name only in its admitted form, and
// entries that name no model left out.
std::optional<std::string> silentOutputKey(const std::string& key) {
    if (key.starts_with(builtinPrefix)) {
        const auto choice = fromRawValue<RoviroModelChoice>(std::string_view(key).substr(builtinPrefix.size()));
        if (choice && *choice != RoviroModelChoice::trained) return key;
        return std::nullopt;
    }
    if (key.starts_with(libraryPrefix)) {
        const std::string_view name = std::string_view(key).substr(libraryPrefix.size());
        if (RawModelName::isSafeName(name)) return std::string(libraryPrefix) + CaptureNameAdmission::modelOutput(name);
    }
    return std::nullopt;
}

json::Value countsOf(const std::set<std::string>& sounds, const std::map<std::string, std::int64_t>& counts) {
    json::Value object = json::Value::object();
    for (const std::string& sound : sounds) {
        const auto found = counts.find(sound);
        object[sound] = found != counts.end() ? found->second : 0;
    }
    return object;
}

std::string joinedOutputKeys(const std::vector<ShadowModelRef>& refs) {
    std::string text;
    for (const ShadowModelRef& ref : refs) {
        if (!text.empty()) text += ", ";
        text += ref.outputKey();
    }
    return text;
}

// Whether stored key `key` is what the user calls `name`.
bool matches(const std::string& key, const std::string& name, const ModelLibrary& library) {
    if (key == name || key == std::string(libraryPrefix) + name) return true;
    // Stored keys are not re-validated into log lines here: only safe ones are parsed.
    if (key.starts_with(libraryPrefix) && !RawModelName::isSafeName(std::string_view(key).substr(libraryPrefix.size()))) {
        return false;
    }
    const auto ref = ShadowModelRef::fromKey(key);
    return ref && (ShadowModelChoices::title(*ref, library) == name || ref->outputKey() == name);
}

// A requested shadow model among the choices, fetched first when it is not downloaded.
void resolve(const json::Value& value, const ControlledController& controller, ModelLibrary& library,
             std::function<void(Resolved)> done) {
    if (!value.is_string()) return done(std::unexpected("expected a model name or builtin:CHOICE"));
    const std::string text = value.get<std::string>();
    const std::vector<ShadowModelRef> choices = ShadowModelChoices::options(controller, library);

    std::optional<ShadowModelRef> match;
    const bool keyLike = text.starts_with(builtinPrefix) ||
                         (text.starts_with(libraryPrefix) &&
                          RawModelName::isSafeName(std::string_view(text).substr(libraryPrefix.size())));
    if (keyLike) {
        if (const auto parsed = ShadowModelRef::fromKey(text);
            parsed && std::find(choices.begin(), choices.end(), *parsed) != choices.end()) {
            match = parsed;
        }
    }
    for (auto choice = choices.begin(); !match && choice != choices.end(); ++choice) {
        if (ShadowModelChoices::title(*choice, library) == text || choice->outputKey() == text ||
            (!choice->isBuiltin() && std::string(libraryPrefix) + text == choice->key())) {
            match = *choice;
        }
    }
    if (!match) {
        return done(std::unexpected(CaptureNameAdmission::modelOutput(text) +
                                    " isn't a shadow choice (the live model can't shadow itself); choices: " +
                                    joinedOutputKeys(choices)));
    }
    const auto name = match->libraryName();
    if (!name || library.isDownloaded(name->value())) return done(*match);
    library.fetch(name->value(), [&library, ref = *match, done = std::move(done)](bool fetched) {
        if (fetched) return done(ref);
        const std::string raw = ref.libraryName()->value();
        std::string why = library.error->value_or("couldn't download " + CaptureNameAdmission::modelOutput(raw));
        done(std::unexpected(why.empty() ? std::string("unknown model") : std::move(why)));
    });
}

// Runs `act` on the controller as it is once the resolution has answered, then replies.
void afterResolving(const json::Value& request, const json::Value& value, ModelLibrary& library,
                    const ControllerSource& controller, Reply done,
                    std::function<void(ControlledController&, const std::string& key)> act) {
    ControlledController* current = controller();
    if (current == nullptr) return done(BurlixControlServer::failure("Recovery in progress"));
    resolve(value, *current, library,
            [request, &library, controller, done = std::move(done), act = std::move(act)](Resolved resolved) {
                if (!resolved) return done(BurlixControlServer::failure(resolved.error()));
                ControlledController* later = controller();
                if (later == nullptr) return done(BurlixControlServer::failure("Recovery in progress"));
                act(*later, resolved->key());
                done(report(request, *later, library));
            });
}

void replacePrimary(ControlledController& controller, const std::string& key) {
    std::vector<std::string> silent = controller.silentShadowKeys();
    std::erase(silent, key);
    controller.setSilentShadowKeys(std::move(silent));
    controller.setShadowModelKey(key);
}

void add(ControlledController& controller, const std::string& key) {
    const std::optional<std::string> primary = controller.shadowModelKey();
    if (!primary) return controller.setShadowModelKey(key);
    std::vector<std::string> silent = controller.silentShadowKeys();
    if (key == *primary || std::find(silent.begin(), silent.end(), key) != silent.end()) return;
    silent.push_back(key);
    controller.setSilentShadowKeys(std::move(silent));
}

void promote(ControlledController& controller, const std::string& key) {
    const std::optional<std::string> primary = controller.shadowModelKey();
    std::vector<std::string> silent = controller.silentShadowKeys();
    std::erase(silent, key);
    // The former primary stays on as a silent shadow.
    if (primary && *primary != key && std::find(silent.begin(), silent.end(), *primary) == silent.end()) {
        silent.push_back(*primary);
    }
    controller.setShadowModelKey(key);
    controller.setSilentShadowKeys(std::move(silent));
}

std::optional<std::string> remove(ControlledController& controller, const std::string& name, const ModelLibrary& library) {
    const std::optional<std::string> primary = controller.shadowModelKey();
    std::vector<std::string> silent = controller.silentShadowKeys();
    if (primary && matches(*primary, name, library)) {
        const auto live = ShadowModelChoices::liveRef(controller, library);
        const std::optional<std::string> liveKey = live ? std::optional(live->key()) : std::nullopt;
        std::optional<std::string> replacement;
        for (const std::string& key : silent) {
            if (key != *primary && key != liveKey) {
                replacement = key;
                break;
            }
        }
        std::erase_if(silent, [&](const std::string& key) { return key == *primary || key == replacement; });
        controller.setSilentShadowKeys(std::move(silent));
        controller.setShadowModelKey(replacement);
        return std::nullopt;
    }
    const auto removed =
        std::erase_if(silent, [&](const std::string& key) { return matches(key, name, library); });
    if (removed == 0) return CaptureNameAdmission::modelOutput(name) + " isn't a shadow";
    controller.setSilentShadowKeys(std::move(silent));
    return std::nullopt;
}

}  // namespace

json::Value report(const json::Value& request, const ControlledController& controller, const ModelLibrary& library) {
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    const auto live = ShadowModelChoices::liveRef(controller, library);
    reply["live"] = live ? live->outputKey() : controller.liveModelName();
    const auto primary = ShadowModelRef::fromKey(controller.shadowModelKey());
    reply["shadow"] = primary ? json::Value(primary->outputKey()) : json::Value(nullptr);
    json::Value silent = json::Value::array();
    for (const std::string& key : controller.silentShadowKeys()) {
        if (auto shown = silentOutputKey(key)) silent.push_back(std::move(*shown));
    }
    reply["silent"] = std::move(silent);
    reply["running"] = controller.runningSilentShadows();
    reply["dayFiles"] = ShadowDayLog::defaultRoot().string();
    if (BurlixControlServer::boolean(request, "choices") == true) {
        json::Value choices = json::Value::array();
        for (const ShadowModelRef& ref : ShadowModelChoices::options(controller, library)) choices.push_back(ref.outputKey());
        reply["choices"] = std::move(choices);
    }
    const ShadowScoreboard board = controller.shadowScoreboard();
    if (primary) reply["disagreements"] = board.disagreements.size();
    const auto today = MainActor::executor()->clock().now();
    const std::set<std::string> shadowOnly = controller.shadowOnlySounds();
    const std::set<std::string> components = controller.shadowComponentSounds();
    reply["shadowOnlySounds"] = shadowOnly;
    reply["shadowSoundCounts"] = countsOf(shadowOnly, board.shadowSoundCounts(today));
    reply["shadowComponents"] = components;
    reply["shadowComponentCounts"] = countsOf(components, board.shadowComponentCounts(today));
    return reply;
}

void shadow(const json::Value& request, ModelLibrary& library, ControllerSource controller,
            std::function<void()> chosenByHand, Reply done) {
    ControlledController* current = controller();
    if (current == nullptr) return done(BurlixControlServer::failure("Recovery in progress"));
    const auto member = [&request](std::string_view key) -> const json::Value* {
        const auto found = request.find(key);
        return found != request.end() ? &*found : nullptr;
    };

    if (const json::Value* swap = member("swap"); swap && swap->is_boolean() && swap->get<bool>()) {
        if (!ShadowModelChoices::canSwap(*current, library)) return done(BurlixControlServer::failure("no shadow to swap"));
        ShadowModelChoices::swap(controller, library, std::move(chosenByHand), [request, &library, controller, done] {
            ControlledController* later = controller();
            done(later != nullptr ? report(request, *later, library) : BurlixControlServer::failure("Recovery in progress"));
        });
        return;
    }
    if (const json::Value* name = member("name")) {
        if (name->is_null() || (name->is_string() && (*name == "off" || *name == "none"))) {
            current->setShadowModelKey(std::nullopt);
            return done(report(request, *current, library));
        }
        return afterResolving(request, *name, library, controller, std::move(done), replacePrimary);
    }
    if (const json::Value* added = member("add")) {
        return afterResolving(request, *added, library, controller, std::move(done), add);
    }
    if (const json::Value* removed = member("remove"); removed && removed->is_string()) {
        if (auto failure = remove(*current, removed->get<std::string>(), library)) {
            return done(BurlixControlServer::failure(*failure));
        }
        return done(report(request, *current, library));
    }
    if (const json::Value* primary = member("primary")) {
        return afterResolving(request, *primary, library, controller, std::move(done), promote);
    }
    done(report(request, *current, library));
}

}  // namespace burlix::ShadowCommands
