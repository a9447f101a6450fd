// The control dispatch: decoding a request line, the gate while recovering or quitting, and the
// command table. Runs on the main actor.
#include <array>
#include <functional>
#include <memory>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/AppUpdater.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/app/ClipMaintenanceCommands.h"
#include "Burlix/clips/ClipBackfill.h"
#include "Burlix/app/ControlServiceCommands.h"
#include "Burlix/app/ControlStatusProviders.h"
#include "Burlix/controller/ControlledController.h"
#include "Burlix/app/ControllerCommands.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/app/ShadowCommands.h"
#include "Burlix/app/MainThreadWatch.h"
#include "Burlix/app/MissedCallCommands.h"
#include "Burlix/controller/PartnerShadowTally.h"
#include "Burlix/guards/RoviroSpeechFeed.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

// A decoded request: the object and its command name.
struct Request {
    const json::Value& object;
    const std::string& command;
    bool injected;  // the caller passed its own controller
};

// Resolves the controller only for the commands that read it.
using ControllerSource = std::function<ControlledController*()>;

using CommandHandler = void (*)(const Request&, const ControllerSource&, const BurlixControlServer::Completion&);

struct Command {
    std::string_view name;
    CommandHandler run;
};

// The commands answered during recovery and while quitting, besides "cpu".
bool answeredWhileGated(std::string_view command) {
    return command == "journal" || command == "status" || command == "quit";
}

void quit(const Request&, const ControllerSource&, const BurlixControlServer::Completion& done) {
    // The transport schedules the quit once this reply is written.
    done(json::Value{{"ok", true}});
}

void journal(const Request&, const ControllerSource&, const BurlixControlServer::Completion& done) {
    json::Value reply = PersistenceJournal::shared().status().toJSON();
    reply["ok"] = true;
    reply["launchUnavailable"] = JournalRecovery::unavailable.load();
    reply["clipWatcher"] = ControlStatusProviders::clipWatcherStatus();
    reply["captures"] = ControlStatusProviders::capturesStatus();
    reply["extensions"] = ControlStatusProviders::extensionsStatus();
    reply["comparisons"] = ControlStatusProviders::comparisonsStatus();
    reply["moves"] = ControlStatusProviders::movesStatus();
    done(std::move(reply));
}

void status(const Request&, const ControllerSource& controller, const BurlixControlServer::Completion& done) {
    ControlledController* current = controller();
    if (current == nullptr) {
        // Only before the session has made its first controller.
        done(BurlixControlServer::failure("Recovery in progress"));
        return;
    }
    done(BurlixControlServer::status(*current));
}

void stalls(const Request&, const ControllerSource&, const BurlixControlServer::Completion& done) {
    json::Value list = json::Value::array();
    for (const MainThreadWatch::Stall& stall : MainThreadWatch::shared().recent()) list.push_back(stall.json());
    done(json::Value{{"ok", true}, {"thresholdMs", MainThreadWatch::stallThresholdSeconds * 1000.0}, {"stalls", list}});
}

// A command that changes the controller, answered from the controller command of that name.
template <json::Value (*run)(const json::Value&, ControlledController&)>
void controlled(const Request& request, const ControllerSource& controller, const BurlixControlServer::Completion& done) {
    ControlledController* current = controller();
    if (current == nullptr) {
        done(BurlixControlServer::failure("Recovery in progress"));
        return;
    }
    done(run(request.object, *current));
}

// The missed-call commands wait for the capture worker (and a save for its rescoring) before
// they reply; the controller's answers arrive on the main actor.
template <void (*run)(const Request&, ControlledController&, const BurlixControlServer::Completion&)>
void missed(const Request& request, const ControllerSource& controller, const BurlixControlServer::Completion& done) {
    ControlledController* current = controller();
    if (current == nullptr) {
        done(BurlixControlServer::failure("Recovery in progress"));
        return;
    }
    run(request, *current, done);
}
void missedPrepare(const Request&, ControlledController& controller, const BurlixControlServer::Completion& done) {
    MissedCallCommands::prepare(controller, [done](json::Value reply) { done(std::move(reply)); });
}
void missedDiscard(const Request& request, ControlledController& controller, const BurlixControlServer::Completion& done) {
    MissedCallCommands::discard(request.object, controller, [done](json::Value reply) { done(std::move(reply)); });
}
void missedSave(const Request& request, ControlledController& controller, const BurlixControlServer::Completion& done) {
    MissedCallCommands::save(request.object, request.command == "missed-commit", controller,
                             [done](json::Value reply) { done(std::move(reply)); });
}

// "quicklook" and "mute": one handler on the program's playback guard.
void playbackGuard(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    const auto& installed = ControlServiceCommands::services.playbackGuard;
    done(installed ? installed(request.object, request.command)
                   : BurlixControlServer::failure(request.command + " is not available"));
}

void shadowDoubles(const Request&, const ControllerSource& controller, const BurlixControlServer::Completion& done) {
    ControlledController* current = controller();
    if (current == nullptr) {
        done(BurlixControlServer::failure("Recovery in progress"));
        return;
    }
    done(ControlServiceCommands::shadowDoubles(*current, PartnerShadowTally::shared(), Clock::system().now()));
}

void blockers(const Request& request, const ControllerSource& controller, const BurlixControlServer::Completion& done) {
    ControlledController* current = controller();
    if (current == nullptr) {
        done(BurlixControlServer::failure("Recovery in progress"));
        return;
    }
    done(ControlServiceCommands::blockers(request.object, current->blockerSpans(), Clock::system().now()));
}

void speechGate(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    const Clock& clock = Clock::system();
    done(ControlServiceCommands::speechGate(request.object, RoviroSpeechFeed::shared(), clock.uptime(), clock.now()));
}

// "comments" and "views" walk the whole clip folder under its folders' locks: the walk runs on
// one of the server's command threads (which a quit stops and waits for) while the connection
// waits, and the reply is given on the main actor.
template <bool comments>
void folderPass(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    const auto& services = ControlServiceCommands::services;
    auto pass = comments ? services.comments : services.views;
    if (!pass) {
        done(BurlixControlServer::failure(request.command + " is not available"));
        return;
    }
    BurlixControlServer::commandThreads().run([done, pass = std::move(pass)](std::stop_token stop) {
        const ControlServiceCommands::FolderPassResult result = pass(CaptureLayout::defaultClipsRoot(), std::move(stop));
        MainActor::async([done, result] {
            done(ControlServiceCommands::folderPass(comments ? "wrote" : "set", result.written, result.error));
        });
    });
}

void update(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    done(ControlServiceCommands::update(request.object, AppUpdater::shared()));
}

void prefs(const Request& request, const ControllerSource& controller, const BurlixControlServer::Completion& done) {
    ControlledController* current = controller();
    std::optional<json::Value> reply = current != nullptr ? current->preferences(request.object) : std::nullopt;
    done(reply ? std::move(*reply) : BurlixControlServer::failure("Recovery in progress"));
}

ModelLibrary& library() {
    if (BurlixControlServer::currentLibrary) {
        if (ModelLibrary* given = BurlixControlServer::currentLibrary()) return *given;
    }
    return *ModelLibrary::shared();
}

void use(const Request& request, const ControllerSource& controller, const BurlixControlServer::Completion& done) {
    std::function<void()> chosenByHand;
    if (!request.injected) chosenByHand = BurlixControlServer::liveModelChosenByHand;
    ControllerCommands::use(request.object, library(), controller, std::move(chosenByHand),
                            [done](json::Value reply) { done(std::move(reply)); });
}

void shadow(const Request& request, const ControllerSource& controller, const BurlixControlServer::Completion& done) {
    std::function<void()> chosenByHand;
    if (!request.injected) chosenByHand = BurlixControlServer::liveModelChosenByHand;
    ShadowCommands::shadow(request.object, library(), controller, std::move(chosenByHand),
                           [done](json::Value reply) { done(std::move(reply)); });
}

void trimExtendedHorse(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    ClipMaintenanceCommands::trimExtendedHorse(request.object, ClipBackfill::shared(),
                                               [done](json::Value reply) { done(std::move(reply)); });
}

void backfill(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    done(ClipMaintenanceCommands::backfill(request.object, ClipBackfill::shared()));
}

void dedupeDoubles(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    ClipMaintenanceCommands::dedupeDoubles(request.object, ClipBackfill::shared(),
                                           [done](json::Value reply) { done(std::move(reply)); });
}

void restoreTags(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    ClipMaintenanceCommands::restoreTags(request.object, [done](json::Value reply) { done(std::move(reply)); });
}

void catalog(const Request& request, const ControllerSource&, const BurlixControlServer::Completion& done) {
    ControllerCommands::catalog(request.object, library(), [done](json::Value reply) { done(std::move(reply)); });
}

// The commands in the order their names are tested. Commands of other areas join this table
// in their place as they are built.
constexpr std::array commands{
    Command{"quit", &quit},
    Command{"reapply-model-settings", &controlled<&ControllerCommands::reapplyModelSettings>},
    Command{"journal", &journal},
    Command{"status", &status},
    Command{"quicklook", &playbackGuard},
    Command{"mute", &playbackGuard},
    Command{"shadowdoubles", &shadowDoubles},
    Command{"stalls", &stalls},
    Command{"missed-prepare", &missed<&missedPrepare>},
    Command{"missed-discard", &missed<&missedDiscard>},
    Command{"missed", &missed<&missedSave>},
    Command{"missed-commit", &missed<&missedSave>},
    Command{"blockers", &blockers},
    Command{"speechgate", &speechGate},
    Command{"sound", &controlled<&ControllerCommands::sound>},
    Command{"settings", &controlled<&ControllerCommands::settings>},
    Command{"recognizer", &controlled<&ControllerCommands::recognizer>},
    Command{"catch", &controlled<&ControllerCommands::catchRate>},
    Command{"comments", &folderPass<true>},
    Command{"views", &folderPass<false>},
    Command{"update", &update},
    Command{"use", &use},
    Command{"model", &controlled<&ControllerCommands::model>},
    Command{"shadow", &shadow},
    Command{"prefs", &prefs},
    Command{"trim-extended-horse", &trimExtendedHorse},
    Command{"dedupe-doubles", &dedupeDoubles},
    Command{"backfill", &backfill},
    Command{"restoreTags", &restoreTags},
    Command{"catalog", &catalog},
};

}  // namespace

void BurlixControlServer::handle(std::string_view line, ControlledController* controller, Completion done) {
    const auto parsed = json::parse(line);
    const json::Value* object = parsed && parsed->is_object() ? &*parsed : nullptr;
    const auto command = object != nullptr ? object->find("cmd") : json::Value::const_iterator{};
    if (object == nullptr || command == object->end() || !command->is_string()) {
        done(failure(usageText));
        return;
    }
    const std::string& name = command->get_ref<const std::string&>();

    // The CPU report is answered in every state, before the gate.
    if (name == "cpu") {
        json::Value report = CPULedger::shared().measure(CPULedger::controlServer, [] { return CPULedger::shared().report(); });
        report["ok"] = true;
        done(std::move(report));
        return;
    }

    // The window exists from the start and while quitting: a second launch asks for it at any time.
    if (name == "show") {
        if (!bringWindowForward) {
            done(failure("No window"));
            return;
        }
        bringWindowForward();
        done(json::Value{{"ok", true}});
        return;
    }

    if (JournalRecovery::isQuitting.load() && !answeredWhileGated(name)) {
        done(failure("Quitting"));
        return;
    }
    // A caller that passes its controller is never held back by recovery.
    if (controller == nullptr && !JournalRecovery::isReady.load() && !answeredWhileGated(name)) {
        done(failure("Recovery in progress"));
        return;
    }
    const ControllerSource source = [controller]() -> ControlledController* {
        if (controller != nullptr) return controller;
        return currentController ? currentController() : nullptr;
    };

    const Request request{*object, name, controller != nullptr};
    for (const Command& entry : commands) {
        if (entry.name == name) {
            entry.run(request, source, done);
            return;
        }
    }
    // A long name is repeated only in part, marked with "…" and its length, so that a mistyped
    // megabyte is not sent back whole.
    std::string echoed(leadingCharacters(name, unknownCommandEchoCharacters));
    if (echoed.size() < name.size()) echoed += fmt::format("… ({} bytes)", name.size());
    done(failure("unknown cmd " + echoed +
                 "; commands: status, sound, recognizer, catch, use, model, shadow, prefs, "
                 "backfill, restoreTags, catalog, comments, views, update, blockers, speechgate"));
}

std::optional<bool> BurlixControlServer::boolean(const json::Value& request, std::string_view key) {
    const auto found = request.find(key);
    if (found == request.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>();
    // Numbers bridge to Booleans only when they are exactly 0 or 1.
    if (found->is_number()) {
        const double value = found->get<double>();
        if (value == 0 || value == 1) return value == 1;
    }
    return std::nullopt;
}

std::optional<json::Value> BurlixControlServer::handleNow(std::string_view line, ControlledController* controller) {
    auto reply = std::make_shared<std::optional<json::Value>>();
    handle(line, controller, Completion([reply](std::optional<json::Value> given) { *reply = std::move(given); }));
    return std::move(*reply);
}

}  // namespace burlix
