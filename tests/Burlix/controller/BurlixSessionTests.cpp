// The session: listening starts once, quitting stops it for good, and a settings import puts a
// new controller in place only when nothing of the old one is still being saved.
#include "Burlix/controller/BurlixSession.h"

#include <gtest/gtest.h>

#include "Burlix/controller/ListeningFixture.h"
#include "BurlixCore/support/TestRun.h"
#include "support/TestSupport.h"

namespace burlix {
namespace burlix_session_tests {
namespace {

class BurlixSessionTest : public test::ListeningTest {
protected:
    std::unique_ptr<BurlixSession> make() {
        BurlixSession::ImportServices services;
        services.journalReady = [this] { return journalReady; };
        services.read = [this](const std::filesystem::path& path)
            -> std::expected<SettingsSnapshot::Preferences, std::string> {
            if (path.filename() == "broken.json") return std::unexpected(std::string("Invalid Burlix settings snapshot"));
            return snapshot;
        };
        services.pendingWork = [this] { return pending; };
        services.restore = [this](const SettingsSnapshot::Preferences& preferences, UserDefaults& into,
                                  std::optional<std::filesystem::path>) -> std::expected<std::filesystem::path, std::string> {
            if (restoreFails) return std::unexpected(std::string("The backup folder could not be made"));
            for (const auto& [key, value] : preferences) (void)into.set(key, value);
            return backupFile;
        };
        services.applyClipMetadata = [this] { ++clipMetadataApplied; };
        return std::make_unique<BurlixSession>(
            defaults,
            [this](UserDefaults& store) {
                auto c = collaborators();
                c.defaults = &store;
                c.standardDefaults = &store;
                ++assembled;
                return BurlixSession::Assembly{BurlixController::make(c), nullptr};
            },
            services, 1.0, [this] { ++playbackSettingsChanged; });
    }

    // Runs an import to its answer.
    BurlixSession::ImportResult import(BurlixSession& session, const std::string& file = "snapshot.json") {
        std::optional<BurlixSession::ImportResult> answer;
        session.importSettings(file, std::nullopt, [&](BurlixSession::ImportResult result) { answer = std::move(result); });
        main->advance(1.0);
        EXPECT_TRUE(answer);
        return answer.value_or(std::unexpected(std::string("no answer")));
    }

    std::size_t starts() { return log.count("template.configure 48000"); }

    bool journalReady = true;
    SettingsSnapshot::Preferences snapshot{{"korvathHissRecognizerEnabled", UserDefaults::Value(true)}};
    std::int64_t pending = 0;
    bool restoreFails = false;
    std::filesystem::path backupFile = "/backups/settings-1.json";
    int assembled = 0;
    int clipMetadataApplied = 0;
    int playbackSettingsChanged = 0;
};

TEST_F(BurlixSessionTest, StartsListeningOnceAndNeverAfterQuitting) {
    auto session = make();
    session->start();
    session->start();
    main->runUntilIdle();
    EXPECT_EQ(starts(), 1u);
    EXPECT_TRUE(*(*session->controller)->isListening);

    auto jobs = session->shutdown();
    EXPECT_EQ(jobs.size(), 15u);
    EXPECT_TRUE(session->isQuitting());
    session->start();
    main->runUntilIdle();
    EXPECT_EQ(starts(), 1u);
    EXPECT_FALSE(*(*session->controller)->isListening);
}

TEST_F(BurlixSessionTest, RefusedOrUnreadableImportsLeaveTheControllerListening) {
    auto session = make();
    session->start();
    main->runUntilIdle();
    const auto before = *session->controller;

    journalReady = false;
    EXPECT_EQ(import(*session), std::unexpected(BurlixSession::description(BurlixSession::ImportRefusal::busy)));
    journalReady = true;
    EXPECT_EQ(import(*session, "broken.json"), std::unexpected(std::string("Invalid Burlix settings snapshot")));

    EXPECT_EQ(*session->controller, before);
    EXPECT_TRUE(*before->isListening);
    EXPECT_FALSE(before->isShuttingDown);
    EXPECT_FALSE(session->isImporting());
    EXPECT_FALSE(defaults.boolean("korvathHissRecognizerEnabled"));
}

TEST_F(BurlixSessionTest, ASuccessfulImportBuildsANewControllerThatListensOnlyIfTheOldOneDid) {
    for (bool listening : {true, false}) {
        auto session = make();
        if (listening) session->start();
        main->runUntilIdle();
        const auto before = *session->controller;
        const auto startsBefore = starts();
        const int assembledBefore = assembled;

        EXPECT_EQ(import(*session), std::filesystem::path("/backups/settings-1.json"));
        EXPECT_NE(*session->controller, before);
        EXPECT_EQ(assembled, assembledBefore + 1);
        EXPECT_TRUE(before->isShuttingDown);
        EXPECT_EQ(*(*session->controller)->isListening, listening);
        EXPECT_EQ(starts(), startsBefore + (listening ? 1 : 0));
        EXPECT_EQ(*(*session->controller)->isHissEnabled, true);  // read from the restored preferences
        EXPECT_FALSE(session->isPausedForPersistence());
        EXPECT_GE(playbackSettingsChanged, 1);
        session.reset();
        main->runUntilIdle();
    }
}

TEST_F(BurlixSessionTest, PendingClipDataRefusesTheImportAndListeningResumesWhenItIsSaved) {
    stores.held.insert("siblings.stop");
    auto session = make();
    session->start();
    main->runUntilIdle();
    const auto before = *session->controller;

    EXPECT_EQ(import(*session),
              std::unexpected(BurlixSession::description(BurlixSession::ImportRefusal::persistenceUnfinished)));
    EXPECT_TRUE(session->isPausedForPersistence());
    EXPECT_FALSE(*before->isListening);
    EXPECT_EQ(import(*session), std::unexpected(BurlixSession::description(BurlixSession::ImportRefusal::busy)));
    session->start();
    main->runUntilIdle();
    EXPECT_EQ(starts(), 1u);

    stores.release("siblings.stop");
    main->runUntilIdle();
    EXPECT_FALSE(session->isPausedForPersistence());
    EXPECT_EQ(*session->controller, before);  // the old controller, resumed
    EXPECT_TRUE(*before->isListening);
    EXPECT_EQ(starts(), 2u);
    EXPECT_FALSE(defaults.boolean("korvathHissRecognizerEnabled"));
}

TEST_F(BurlixSessionTest, QuittingWhilePausedForAnImportKeepsListeningOff) {
    pending = 3;  // spooled captures still outstanding
    stores.held.insert("siblings.stop");
    auto session = make();
    session->start();
    main->runUntilIdle();
    EXPECT_EQ(import(*session),
              std::unexpected(BurlixSession::description(BurlixSession::ImportRefusal::persistenceUnfinished)));
    (void)session->shutdown();
    stores.release("siblings.stop");
    main->runUntilIdle();
    EXPECT_FALSE(*(*session->controller)->isListening);
    EXPECT_EQ(starts(), 1u);
}

TEST_F(BurlixSessionTest, ARestoreFailureBringsTheOldControllerBack) {
    restoreFails = true;
    auto session = make();
    session->start();
    main->runUntilIdle();
    const auto before = *session->controller;
    EXPECT_EQ(import(*session), std::unexpected(std::string("The backup folder could not be made")));
    EXPECT_EQ(*session->controller, before);
    EXPECT_FALSE(before->isShuttingDown);
    EXPECT_TRUE(*before->isListening);
    EXPECT_FALSE(session->isPausedForPersistence());
    EXPECT_EQ(clipMetadataApplied, 1);
}

// Panels that answer at once with the file a test chose (none: cancelled) and keep what they
// were asked to show.
struct AnsweringPanels final : SettingsSnapshotPanels {
    std::optional<std::filesystem::path> answer;
    std::vector<SavePanel> savePanels;
    std::vector<OpenPanel> openPanels;
    std::vector<Alert> alerts;
    void chooseFileToSave(const SavePanel& panel, Chosen chosen) override {
        savePanels.push_back(panel);
        chosen(answer);
    }
    void chooseFileToOpen(const OpenPanel& panel, Chosen chosen) override {
        openPanels.push_back(panel);
        chosen(answer);
    }
    void showAlert(const Alert& alert) override { alerts.push_back(alert); }
};

using Alert = SettingsSnapshotPanels::Alert;

TEST_F(BurlixSessionTest, ExportWritesTheWholeDomainAndSaysWhereOrWhyNot) {
    auto session = make();
    test::TempDir folder("export");
    (void)defaults.set("korvathHissRecognizerEnabled", UserDefaults::Value(true));

    struct Case {
        const char* name;
        std::optional<std::filesystem::path> answer;
        bool written;
        std::optional<Alert> alert;
    };
    const Case cases[] = {
        {"cancelled", std::nullopt, false, std::nullopt},
        {"empty answer", std::filesystem::path(), false, std::nullopt},
        {"written", folder / "settings-snapshot.json", true,
         Alert{Alert::Style::informational, "Settings exported",
               "Saved to " + TestRun::abbreviatingWithTilde(folder / "settings-snapshot.json") + ".", {"OK"}}},
        {"missing folder", folder / "missing/settings-snapshot.json", false,
         Alert{Alert::Style::warning, "Couldn\u2019t export settings", "ENOENT (No such file or directory)", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringPanels panels;
        panels.answer = c.answer;
        session->chooseSettingsToExport(panels);
        ASSERT_EQ(panels.savePanels.size(), 1u);
        EXPECT_EQ(panels.savePanels[0].title, "Export Settings Snapshot");
        EXPECT_EQ(panels.savePanels[0].proposedName, "settings-snapshot.json");
        if (c.alert) {
            ASSERT_EQ(panels.alerts.size(), 1u);
            EXPECT_EQ(panels.alerts[0], *c.alert);
        } else {
            EXPECT_TRUE(panels.alerts.empty());
        }
        if (c.written) {
            auto decoded = SettingsSnapshot::decode(test::readFile(*c.answer));
            ASSERT_TRUE(decoded) << decoded.error().description();
            EXPECT_EQ(decoded->count("korvathHissRecognizerEnabled"), 1u);
        }
    }
}

TEST_F(BurlixSessionTest, ImportReportsItsOutcomeInAnAlert) {
    auto session = make();
    session->start();
    main->runUntilIdle();
    backupFile = TestRun::home() / "Library/Application Support/Burlix/Settings Backups/backup-1.json";

    struct Case {
        const char* name;
        std::optional<std::filesystem::path> answer;
        std::optional<Alert> alert;
    };
    const Case cases[] = {
        {"cancelled", std::nullopt, std::nullopt},
        {"imported", std::filesystem::path("/somewhere/my settings.json"),
         Alert{Alert::Style::informational, "Settings imported",
               "Burlix is now using my settings.json. Previous settings were saved to "
               "~/Library/Application Support/Burlix/Settings Backups/backup-1.json.",
               {"OK"}}},
        {"unreadable", std::filesystem::path("/somewhere/broken.json"),
         Alert{Alert::Style::warning, "Couldn\u2019t import settings", "Invalid Burlix settings snapshot", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringPanels panels;
        panels.answer = c.answer;
        const int assembledBefore = assembled;
        session->chooseSettingsToImport(panels);
        main->advance(1.0);
        ASSERT_EQ(panels.openPanels.size(), 1u);
        EXPECT_EQ(panels.openPanels[0].title, "Import Settings Snapshot");
        EXPECT_EQ(panels.openPanels[0].message,
                  "Restore Burlix settings from a JSON snapshot. Your current settings will be backed up.");
        if (c.alert) {
            ASSERT_EQ(panels.alerts.size(), 1u);
            EXPECT_EQ(panels.alerts[0], *c.alert);
        } else {
            EXPECT_TRUE(panels.alerts.empty());
        }
        EXPECT_EQ(assembled, assembledBefore + (c.alert && c.alert->style == Alert::Style::informational ? 1 : 0));
    }
}

}  // namespace
}  // namespace burlix_session_tests
}  // namespace burlix
