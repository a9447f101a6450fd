#include "Burlix/settings/TriggerLogRowModel.h"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "Burlix/app/TriggerLogFeed.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/NodeIdentity.h"
#include "BurlixCore/telemetry/TriggerLog.h"
#include "BurlixCore/telemetry/TriggerLogCredential.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

constexpr std::size_t nodePrefixLength = 8;

// A value of an os-release style file: the text after "=", without its quotes and with the
// backslash escapes undone.
std::string machineInfoValue(std::string_view raw) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        const char quote = raw.front();
        raw = raw.substr(1, raw.size() - 2);
        if (quote == '\'') return std::string(raw);
    }
    std::string value;
    for (std::size_t index = 0; index < raw.size(); ++index) {
        if (raw[index] == '\\' && index + 1 < raw.size()) ++index;
        value += raw[index];
    }
    return value;
}

}  // namespace

TriggerLogRowModel::Actions TriggerLogRowModel::Actions::standard() {
    Actions actions;
    actions.upload = [](std::function<void(std::string)> done) {
        TriggerLog& log = TriggerLog::shared();
        // Off, the upload sends nothing and leaves the last status as it was: the press would
        // seem to do nothing at all. It says why instead, as a resend does.
        if (!log.enabled()) {
            if (done) done("Uploads are off");
            return;
        }
        log.upload([&log, done = std::move(done)](std::optional<TriggerLog::Counts>) {
            if (done) done(log.statusOnQueue());
        });
    };
    actions.restart = [] { TriggerLog::shared().start(); };
    actions.resendVerdicts = [](std::function<void(std::string)> done) {
        TriggerLogFeed::resendVerdicts(TriggerLog::shared(), CaptureLayout::defaultClipsRoot(),
                                       [done = std::move(done)](std::string message) { done(std::move(message)); });
    };
    actions.registerDevice = [](std::string_view name) { return TriggerLogCredential::registerDevice(name); };
    actions.rename = [](std::string_view name) { return TriggerLogCredential::rename(name); };
    actions.refreshName = [] { TriggerLogCredential::refreshName(); };
    actions.node = [] { return NodeIdentity::id(); };
    return actions;
}

TriggerLogRowModel::TriggerLogRowModel(UserDefaults& defaults, Actions actions,
                                       std::function<void(std::function<void()>)> runInBackground,
                                       std::function<void()> changed)
    : defaults_(defaults),
      actions_(std::move(actions)),
      runInBackground_(std::move(runInBackground)),
      state_(freshState(std::move(changed))) {}

TriggerLogRowModel::~TriggerLogRowModel() = default;

std::string TriggerLogRowModel::computerName(const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        if (std::string pretty = machineInfoValue(std::string_view(line).substr(key.size())); !pretty.empty()) return pretty;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::shared_ptr<TriggerLogRowModel::State> TriggerLogRowModel::freshState(std::function<void()> changed) {
    return std::make_shared<State>(State{.status = {}, .name = computerName(), .changed = std::move(changed)});
}

void TriggerLogRowModel::onMain(std::weak_ptr<State> state, std::function<void(State&)> apply) {
    MainActor::async([state = std::move(state), apply = std::move(apply)] {
        const auto alive = state.lock();
        if (!alive) return;  // the row is gone: its result is lost
        apply(*alive);
        if (alive->changed) alive->changed();
    });
}

bool TriggerLogRowModel::enabled() const {
    return defaults_.boolean(TriggerLog::enabledKey).value_or(false);
}

void TriggerLogRowModel::setEnabled(bool on) {
    (void)defaults_.set(TriggerLog::enabledKey, on);
    actions_.upload([](std::string) {});  // not waited for: the status line stays
}

std::size_t TriggerLogRowModel::intervalCount() {
    return std::size(TriggerLog::intervals);
}

std::string TriggerLogRowModel::intervalTitle(std::size_t index) {
    return TriggerLog::intervalLabel(TriggerLog::intervals[index]);
}

std::optional<std::size_t> TriggerLogRowModel::intervalIndex() const {
    const double minutes = defaults_.number(TriggerLog::minutesKey).value_or(30);
    for (std::size_t index = 0; index < intervalCount(); ++index) {
        if (TriggerLog::intervals[index] == minutes) return index;
    }
    return std::nullopt;
}

void TriggerLogRowModel::chooseInterval(std::size_t index) {
    if (index >= intervalCount()) return;
    (void)defaults_.set(TriggerLog::minutesKey, TriggerLog::intervals[index]);
    actions_.restart();
}

std::string TriggerLogRowModel::registeredName() const {
    return defaults_.string(TriggerLogCredential::nameKey).value_or("");
}

std::string TriggerLogRowModel::registerTitle() const {
    return registeredName().empty() ? "Register" : "Rename";
}

std::string TriggerLogRowModel::registerHelp() const {
    return registeredName().empty() ? "Registers this device under this name while the service's enrollment is open."
                                    : "Renames this device on the server.";
}

std::string TriggerLogRowModel::nodeLabel() const {
    return "Node " + actions_.node().substr(0, nodePrefixLength);
}

std::string TriggerLogRowModel::nodeHelp() const {
    return actions_.node();
}

std::optional<std::string> TriggerLogRowModel::registeredLine() const {
    const std::string name = registeredName();
    if (name.empty()) return std::nullopt;
    return "Registered as " + name;
}

void TriggerLogRowModel::sendNow() {
    actions_.upload([state = std::weak_ptr(state_)](std::string status) {
        onMain(state, [status = std::move(status)](State& shown) { shown.status = status; });
    });
}

void TriggerLogRowModel::resendVerdicts() {
    state_->status = std::string(resending);
    actions_.resendVerdicts([state = std::weak_ptr(state_)](std::string message) {
        onMain(state, [message = std::move(message)](State& shown) { shown.status = message; });
    });
}

void TriggerLogRowModel::registerOrRename() {
    // Which one is decided now, from the name registered at the press.
    const bool renaming = !registeredName().empty();
    auto call = renaming ? actions_.rename : actions_.registerDevice;
    runInBackground_([call = std::move(call), restart = actions_.restart, name = state_->name,
                      state = std::weak_ptr(state_)] {
        std::string answer = call(name);
        onMain(state, [answer = std::move(answer)](State& shown) { shown.status = answer; });
        restart();
    });
}

void TriggerLogRowModel::appeared() {
    runInBackground_([refresh = actions_.refreshName, defaults = &defaults_, state = std::weak_ptr(state_)] {
        refresh();
        onMain(state, [defaults](State& shown) {
            if (auto stored = defaults->string(TriggerLogCredential::nameKey); stored && !stored->empty()) {
                shown.name = *stored;
            }
        });
    });
}

void TriggerLogRowModel::disappeared() {
    // A new state, so that answers still on their way find theirs gone and are dropped.
    state_ = freshState(state_->changed);
}

}  // namespace burlix
