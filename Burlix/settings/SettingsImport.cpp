#include "Burlix/settings/SettingsImport.h"

#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"

namespace burlix::SettingsImport {

Result restoreNow(const SettingsSnapshot::Preferences& preferences, UserDefaults& defaults,
                  std::optional<std::filesystem::path> backupDirectory) {
    const auto folder = backupDirectory.value_or(SettingsSnapshot::defaultBackupDirectory());
    if (auto prepared = PrivatePersistenceDirectory::prepare(folder); !prepared) {
        return std::unexpected(SettingsSnapshot::Failure{SettingsSnapshot::Failure::Kind::file, prepared.error().describe()});
    }
    return SettingsSnapshot::restore(preferences, defaults, folder);
}

void restore(SettingsSnapshot::Preferences preferences, UserDefaults& defaults,
             std::optional<std::filesystem::path> backupDirectory, std::move_only_function<void(Result)> resume,
             std::shared_ptr<Executor> resumeOn) {
    PersistenceFlush::background<Result>(
        [preferences = std::move(preferences), &defaults, backupDirectory = std::move(backupDirectory)]() {
            return restoreNow(preferences, defaults, backupDirectory);
        },
        std::move(resume), std::move(resumeOn));
}

}  // namespace burlix::SettingsImport
