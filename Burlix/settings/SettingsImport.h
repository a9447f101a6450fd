#pragma once
// SettingsImport: the application session's import step. Prepares the private backup folder and
// runs the snapshot's restore on a background thread, then hands the backup file (or the
// failure) to `resume` on the main actor (or `resumeOn`).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Burlix/settings/SettingsSnapshot.h"
#include "Platform/Dispatch.h"

namespace burlix::SettingsImport {

using Result = std::expected<std::filesystem::path, SettingsSnapshot::Failure>;

// The work itself, for a caller already off the main thread: `backupDirectory` (by default
// SettingsSnapshot::defaultBackupDirectory()) is prepared as a private folder (0700, no
// symbolic links), then the snapshot is restored into `defaults`.
Result restoreNow(const SettingsSnapshot::Preferences& preferences, UserDefaults& defaults,
                  std::optional<std::filesystem::path> backupDirectory);

// `restoreNow` on PersistenceFlush's background runner. `defaults` must outlive the work.
void restore(SettingsSnapshot::Preferences preferences, UserDefaults& defaults,
             std::optional<std::filesystem::path> backupDirectory, std::move_only_function<void(Result)> resume,
             std::shared_ptr<Executor> resumeOn = nullptr);

}  // namespace burlix::SettingsImport
