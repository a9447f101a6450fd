// The application's session after a settings import: the services that read the settings for
// themselves re-read them once the imported values are in place, not before and not never.
#include "Burlix/app/ApplicationSession.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Burlix/controller/ListeningFixture.h"

namespace burlix {
namespace application_session_tests {
namespace {

class ApplicationSessionTest : public test::ListeningTest {
protected:
    // What one refresh found in the settings when it ran.
    void saw(const std::string& service, const char* key) {
        const std::optional<bool> value = defaults.boolean(key);
        seen.push_back(service + " " + key + "=" + (value ? (*value ? "true" : "false") : "absent"));
    }

    std::vector<std::string> seen;
};

TEST_F(ApplicationSessionTest, AnImportTellsTheClipWatcherTheHotKeyAndThePlaybackGuardTheImportedValues) {
    (void)defaults.set("flacMetadataSync", UserDefaults::Value(false));
    (void)defaults.set("ignoreQuickLookPlayback", UserDefaults::Value(true));
    BurlixAppDelegate::Services services;
    services.applyClipMetadataWatcher = [this] { saw("clip watcher", "flacMetadataSync"); };
    services.syncMissedCallHotKey = [this] { saw("hot key", "missedCallHotKey"); };
    services.playbackSettingsChanged = [this] { saw("playback guard", "ignoreQuickLookPlayback"); };

    const SettingsSnapshot::Preferences imported{{"flacMetadataSync", UserDefaults::Value(true)},
                                                 {"missedCallHotKey", UserDefaults::Value(true)},
                                                 {"ignoreQuickLookPlayback", UserDefaults::Value(false)}};
    BurlixSession::ImportServices importServices;
    importServices.journalReady = [] { return true; };
    importServices.read = [&imported](const std::filesystem::path&)
        -> std::expected<SettingsSnapshot::Preferences, std::string> { return imported; };
    importServices.pendingWork = [] { return std::int64_t{0}; };
    importServices.restore = [](const SettingsSnapshot::Preferences& preferences, UserDefaults& into,
                                std::optional<std::filesystem::path>) -> std::expected<std::filesystem::path, std::string> {
        for (const auto& [key, value] : preferences) (void)into.set(key, value);
        return std::filesystem::path("/backups/settings-1.json");
    };

    auto session = makeApplicationSession(
        defaults,
        [this](UserDefaults& store) {
            auto c = collaborators();
            c.defaults = &store;
            c.standardDefaults = &store;
            return BurlixSession::Assembly{BurlixController::make(c), nullptr};
        },
        services, importServices);
    session->start();
    main->runUntilIdle();
    EXPECT_TRUE(seen.empty()) << "nothing is refreshed before an import";

    std::optional<BurlixSession::ImportResult> answer;
    session->importSettings("snapshot.json", std::nullopt, [&](BurlixSession::ImportResult result) { answer = result; });
    main->advance(1.0);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->has_value()) << answer->error();
    EXPECT_EQ(seen, (std::vector<std::string>{"playback guard ignoreQuickLookPlayback=false",
                                              "clip watcher flacMetadataSync=true", "hot key missedCallHotKey=true"}));
    session.reset();
    main->runUntilIdle();
}

}  // namespace
}  // namespace application_session_tests
}  // namespace burlix
