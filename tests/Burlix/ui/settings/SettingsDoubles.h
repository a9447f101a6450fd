#pragma once
// Doubles of what the settings window reads besides the controller: a scripted device list and
// its descriptions, scripted outputs whose choices go to the store, a count of the playback
// guard's notices, a scripted permission probe, a scripted model follower, and background work
// run in place.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Burlix/settings/BurlixPermission.h"
#include "Burlix/models/LatestModelFollowing.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"
#include "Platform/UserDefaults.h"

namespace burlix::test {

struct ScriptedProbe final : Permissions::Probe {
    Permissions::Statuses statuses;
    int reads = 0;
    Permissions::Status read(BurlixPermission permission) override {
        ++reads;
        const auto found = statuses.find(permission);
        return found == statuses.end() ? Permissions::Status::unknown : found->second;
    }
};

struct ScriptedFollower final : LatestModelFollowing {
    bool enabled = false;
    double hours = 6;
    std::optional<Clock::Date> refreshed;
    std::optional<std::string> problem;
    std::optional<Model> latest;
    std::vector<Model> held;
    ChangeNotice notice;
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool on) override { enabled = on; }
    double refreshHours() const override { return hours; }
    void setRefreshHours(double value) override { hours = value; }
    std::optional<Clock::Date> lastRefresh() const override { return refreshed; }
    std::optional<std::string> catalogProblem() const override { return problem; }
    std::optional<Model> latestFollowable() const override { return latest; }
    std::vector<Model> heldNewerThanLatest() const override { return held; }
    ChangeNotice& changed() override { return notice; }
};

struct SettingsDoubles {
    std::vector<CoreAudioInputCapture::Listing> devices;
    std::map<std::string, InputDevice> described;  // by uid; others are described by name and uid
    std::vector<PlaybackOutputs::Device> outputs;
    std::vector<std::pair<std::string, bool>> outputChoices;
    int guardNotices = 0;
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
    std::vector<BurlixPermission> opened;
    int harvestReloads = 0;
    std::filesystem::path clipsFolder;
    bool hasLid = false;
    // The model library the Models page browses; none shows the page's placeholder lines.
    std::shared_ptr<ModelLibrary> modelLibrary;

    SettingsEnvironment environment(UserDefaults& defaults, AppUpdater* updater = nullptr,
                                    LatestModelFollowing* follower = nullptr) {
        SettingsEnvironment e;
        e.defaults = &defaults;
        e.inputDevices = [this] { return devices; };
        e.describe = [this](const CoreAudioInputCapture::Listing& device) {
            const auto found = described.find(device.uid);
            if (found != described.end()) return found->second;
            InputDevice record;
            record.name = device.name;
            record.uid = device.uid;
            return record;
        };
        e.hasLid = [this] { return hasLid; };
        e.outputs = [this] { return outputs; };
        e.setOutputChoice = [this, &defaults](bool guarded, const PlaybackOutputs::Device& device) {
            outputChoices.emplace_back(device.id, guarded);
            UserDefaults::Dictionary stored;
            for (const auto& [id, on] : PlaybackOutputs::choices(defaults)) stored.insert_or_assign(id, on);
            stored.insert_or_assign(device.id, guarded);
            (void)defaults.set(PlaybackOutputs::choicesKey, std::move(stored));
            ++guardNotices;
        };
        e.playbackGuardChanged = [this] { ++guardNotices; };
        e.updater = updater;
        e.follower = follower;
        e.permissions = probe;
        e.canOpenSettings = [](BurlixPermission permission) { return permission != BurlixPermission::microphone; };
        e.openSettings = [this](BurlixPermission permission) { opened.push_back(permission); };
        e.clipsFolder = clipsFolder;
        e.modelLibrary = modelLibrary;
        e.harvestChanged = [this] { ++harvestReloads; };
        e.runInBackground = [](std::function<void()> work) { work(); };
        return e;
    }
};

}  // namespace burlix::test
