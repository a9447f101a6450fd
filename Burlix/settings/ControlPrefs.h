#pragma once
// ControlPrefs: the one list of application preferences that can be read and changed from
// outside the settings window: 55 rows, each a stable key, the settings path users see, the
// allowed values where the list is fixed, a reader and a writer. The control socket's "prefs"
// command lists and changes them, the settings description reports the rows bound to a key, and
// the settings pages' preference-bound controls go through the same rows (`Access`), so each
// effect lives in one place.
//
// The table is built once, on first use (thread-safe), and never changes. Readers and writers
// run on the main actor and take the live controller; a reader never fails, and a writer either
// applies the whole value or fails with a `PrefError` and changes nothing. User-default rows use
// the controller's store (`Owners::defaults`; the application's standard store until it is set).
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/settings/SettingContext.h"
#include <nlohmann/json.hpp>

#include "Platform/Json.h"

namespace burlix {

class AppUpdater;
class BurlixController;
class CatchUpStackSwitch;
class UserDefaults;

namespace ControlPrefs {

// A writer's refusal; its text is what clients see.
struct PrefError {
    std::string errorDescription;
};
using Applied = std::expected<void, PrefError>;

struct Pref {
    std::string key;
    std::string row;                     // segments joined by " ▸ "
    std::optional<json::Value> choices;  // on the ten rows with a fixed list only
    std::function<json::Value(BurlixController&)> get;
    std::function<Applied(BurlixController&, const json::Value&)> set;
};

// The 55 rows in table order.
const std::vector<Pref>& all();
// The first row whose key equals `key` exactly; none when no row has it.
const Pref* find(std::string_view key);

// --- validators: the accepted value, or the refusal whose text begins with `key` ---
// Only JSON true and false.
std::expected<bool, PrefError> boolean(const json::Value& value, std::string_view key);
struct Range {
    double lower;
    double upper;
};
// A JSON number that is not a Boolean, within the inclusive range when one is given.
std::expected<double, PrefError> number(const json::Value& value, std::string_view key,
                                        std::optional<Range> range = std::nullopt);
// A number equal to one of `entries`; the entry is what is stored.
std::expected<double, PrefError> oneOf(const json::Value& value, std::string_view key, std::span<const double> entries);
// A case by its name, or a number whose shortest decimal text is a case's name.
std::expected<std::size_t, PrefError> choice(const json::Value& value, std::string_view key,
                                             std::span<const std::string> names);

// The shortest decimal text that reads back to `value`, whole numbers with ".0" ("0.3", "30.0").
std::string shortestText(double value);

// A dictionary keyed by device UID, keyed instead by device identity.
json::Value publicDeviceKeys(const std::map<std::string, bool>& byUID);
// A dictionary keyed by device name, keyed by the name where it is admitted, else its identity.
json::Value publicDeviceNameKeys(const std::map<std::string, double, std::less<>>& byName);

// {"cmd":"prefs"[,"set":{key: value, …}]}: applies the changes in table order, then lists every
// row ({"ok": true, "prefs": [{"key", "row", "value"[, "choices"]}, …]}); unknown keys and the
// first refused value reply a failure. Main actor.
json::Value handle(const json::Value& request, BurlixController& controller);

// --- the owners of rows that other parts of the program keep ---
// Each is installed once at start-up by the part that owns it. Until then the row stores the
// user default that owner reads, so a value set early is the one the owner finds.
struct Owners {
    // The store the controller keeps its settings in (the standard store when empty), and the
    // catch-up stack's panel, hidden and presented again at a new corner.
    std::function<UserDefaults*()> defaults;
    std::function<CatchUpStackSwitch*()> stackPanel;
    // The catch-up stack: re-sorting for a new order, and a fresh activity time for a new
    // auto-collapse time.
    std::function<void(bool newestOnTop)> setStackNewestOnTop;
    std::function<void()> noteStackActivity;
    // Registers (true) or unregisters the global missed-call hot key.
    std::function<void(bool enabled)> setMissedCallHotKeyEnabled;
    // The newest-model follower's switch and refresh interval.
    std::function<bool()> followsLatestModel;
    std::function<void(bool)> setFollowsLatestModel;
    std::function<double()> catalogRefreshHours;
    std::function<void(double)> setCatalogRefreshHours;
    // The clip-folder watcher re-applies its mode after its switches change.
    std::function<void()> applyClipMetadataWatcher;
    // The update bridge; the application's shared one when empty.
    std::function<AppUpdater&()> updater;
    // The present input devices; the sound server's when empty.
    std::function<std::vector<CoreAudioInputCapture::Listing>()> inputDevices;
};
Owners& owners();

// The settings pages' preference-bound controls, bound to the live controller: Booleans are read
// and written through the rows. A refused value is dropped (the control shows what is in force
// at its next refresh).
class Access final : public PreferenceAccess {
public:
    explicit Access(std::weak_ptr<BurlixController> controller) : controller_(std::move(controller)) {}
    bool hasEntry(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    void setBoolean(std::string_view key, bool value) override;

private:
    std::weak_ptr<BurlixController> controller_;
};

}  // namespace ControlPrefs
}  // namespace burlix
