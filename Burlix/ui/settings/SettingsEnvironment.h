#pragma once
// SettingsEnvironment: what the settings window reads and calls besides the controller: the
// store its preferences live in, the present microphones and outputs, the playback guard, the
// updater, the model follower, library and usage ledger, the permission probe and the clips folder. `system` gives the
// program's own; tests hand in doubles.
//
// Main thread, except the permission probe and the harvest count, which the window calls off the
// main thread (so they are shared and must be thread-safe).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/guards/PlaybackOutputs.h"
#include "Burlix/settings/BurlixPermission.h"
#include "Burlix/settings/TriggerLogRowModel.h"
#include "BurlixCore/clips/InputDevice.h"
#include "BurlixCore/recognizer/ClipHarvest.h"

namespace burlix {

class AppUpdater;
class BackgroundThreads;
class ClipBackfill;
class LatestModelFollowing;
class ModelLibrary;
class ModelUsage;
class UserDefaults;

struct SettingsEnvironment {
    // The store the window's preferences live in: the controller's. Required.
    UserDefaults* defaults = nullptr;
    // The present input devices, in the system's order; empty when they cannot be read.
    std::function<std::vector<CoreAudioInputCapture::Listing>()> inputDevices;
    // The full record of a listed device.
    std::function<InputDevice(const CoreAudioInputCapture::Listing&)> describe;
    // Whether this computer has a lid whose closing can be told; null: it has none.
    std::function<bool()> hasLid;
    // The present outputs, and the store of one output's watched choice (which tells the guard).
    std::function<std::vector<PlaybackOutputs::Device>()> outputs;
    std::function<void(bool guarded, const PlaybackOutputs::Device&)> setOutputChoice;
    // Tells the playback guard that its stored settings changed.
    std::function<void()> playbackGuardChanged;
    // The application's updater; null shows the Updates page's waiting line.
    AppUpdater* updater = nullptr;
    // The newest-model follower; null shows its waiting line.
    LatestModelFollowing* follower = nullptr;
    // The model library and usage ledger the Models page's browser shows (a null library shows its
    // waiting line; a null ledger no usage), and what runs once a pick there made a model live.
    std::shared_ptr<ModelLibrary> modelLibrary;
    std::shared_ptr<ModelUsage> modelUsage;
    std::function<void()> modelChosenByHand;
    // Reads the permissions; called off the main thread.
    std::shared_ptr<Permissions::Probe> permissions;
    // Whether a permission's system settings can be opened, and opening them (returns at once).
    std::function<bool(BurlixPermission)> canOpenSettings;
    std::function<void(BurlixPermission)> openSettings;
    // Seconds between two permission readings while the Permissions page shows.
    double permissionInterval = 2;
    // The clip folder, beside which the harvest's warehouse lies.
    std::filesystem::path clipsFolder;
    // Has the recogniser take the harvest's stored settings again.
    std::function<void()> harvestChanged;
    // Seconds between two harvest counts while the harvest controls show.
    double harvestInterval = 5;
    // The clip maintenance runner; null is the application's (`ClipBackfill::shared()`).
    ClipBackfill* backfill = nullptr;
    // The status of the missed-call hot key's last failed registration while Super+E is not held;
    // none while it holds, or when nothing tells (then the Clips page says nothing of it).
    std::function<std::optional<int>()> missedCallHotKeyError;
    // Runs work off the main thread (a thread of its own, which the program waits for before it
    // quits); tests run it in place.
    std::function<void(std::function<void()>)> runInBackground;
    // What the Uploads page's trigger-log row calls; without them the page says the trigger log
    // is not running.
    TriggerLogRowModel::Actions triggerLog;

    // The program's: the sound server's devices and outputs, the shared playback guard and
    // updater, the system's permissions on $DISPLAY with `clipsFolder`, the settings program
    // (or the file manager, for the clips folder), and the shared trigger log. Background work
    // runs on `background`, which must outlive every view of this environment and is destroyed
    // before the process's shared registries are.
    static SettingsEnvironment system(UserDefaults& defaults, const std::filesystem::path& clipsFolder,
                                      BackgroundThreads& background);
};

}  // namespace burlix
