// The File menu's settings snapshot commands: a panel to choose the file, then an alert with the
// outcome (a confirmation with the file's place, or why not). Export writes the whole preferences domain as a snapshot; import hands the chosen file
// to the session's import, which takes the controller down and builds a new one.
#include <string>
#include <utility>

#include "Burlix/controller/BurlixSession.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"

namespace burlix {

namespace {

using Alert = SettingsSnapshotPanels::Alert;

constexpr const char* proposedSnapshotName = "settings-snapshot.json";

}  // namespace

void BurlixSession::chooseSettingsToExport(SettingsSnapshotPanels& panels) {
    panels.chooseFileToSave({"Export Settings Snapshot", proposedSnapshotName},
                            [self = self_, panels = &panels](std::optional<std::filesystem::path> file) {
                                BurlixSession* session = *self;
                                if (session == nullptr || !file || file->empty()) return;
                                // A store without a domain exports an empty snapshot.
                                std::string failure;
                                if (auto data = SettingsSnapshot::encodedSnapshot(session->defaults_.persistentDomain())) {
                                    if (auto written = replaceFileAtomically(*file, *data); !written) {
                                        failure = written.error().describe();
                                    }
                                } else {
                                    failure = data.error().description();
                                }
                                if (!failure.empty()) {
                                    panels->showAlert({Alert::Style::warning, "Couldn\u2019t export settings", failure, {}});
                                    return;
                                }
                                // A save panel closes the same way whether or not anything was
                                // written: the user is told where the snapshot went.
                                panels->showAlert({Alert::Style::informational, "Settings exported",
                                                   "Saved to " + TestRun::abbreviatingWithTilde(*file) + ".",
                                                   {"OK"}});
                            });
}

void BurlixSession::chooseSettingsToImport(SettingsSnapshotPanels& panels) {
    panels.chooseFileToOpen(
        {"Import Settings Snapshot",
         "Restore Burlix settings from a JSON snapshot. Your current settings will be backed up."},
        [self = self_, panels = &panels](std::optional<std::filesystem::path> file) {
            BurlixSession* session = *self;
            if (session == nullptr || !file || file->empty()) return;
            const std::string name = file->filename().string();
            session->importSettings(*file, std::nullopt, [panels, name](ImportResult result) {
                if (!result) {
                    panels->showAlert({Alert::Style::warning, "Couldn\u2019t import settings", result.error(), {}});
                    return;
                }
                panels->showAlert({Alert::Style::informational, "Settings imported",
                                   "Burlix is now using " + name + ". Previous settings were saved to " +
                                       TestRun::abbreviatingWithTilde(*result) + ".",
                                   {"OK"}});
            });
        });
}

}  // namespace burlix
