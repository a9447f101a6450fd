#pragma once
// SettingsSnapshotCommand: the command-line options that check, import and export settings
// snapshots (--check-settings FILE, --import-settings FILE, --export-settings FILE) and print the
// program's usage (-h, --help). The start-up mode chain offers it the arguments second; it
// answers only when the first argument is one of its options.
//
// Runs on the start-up worker thread. The import holds the instance lock from its check to its
// end, so that the application can neither be running nor start while the store is replaced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace burlix::SettingsSnapshotCommand {

// The usage text, lines joined with "\n", without a final newline.
std::string usage();

// Nothing when the arguments are not this command's; otherwise the exit status (0 or 1).
std::optional<std::int32_t> run(const std::vector<std::string>& arguments);

// Writes `message` and a newline to standard error; returns 1.
std::int32_t fail(std::string_view message);

}  // namespace burlix::SettingsSnapshotCommand
