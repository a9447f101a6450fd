#include "Burlix/settings/SettingsSnapshotCommand.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "Burlix/persistence/InstanceLock.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Burlix/settings/SettingsSnapshot.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"

namespace burlix::SettingsSnapshotCommand {

namespace {

constexpr std::string_view checkOption = "--check-settings";
constexpr std::string_view importOption = "--import-settings";
constexpr std::string_view exportOption = "--export-settings";
// Where a developer finds how to import or export around a restart of the application.
constexpr std::string_view restartRoute = "the quit-and-restart steps in README (\"Settings snapshots\")";
constexpr std::string_view windowRoute =
    "While it runs, File \u25B8 Import Settings Snapshot\u2026 in its window imports the file at once.";

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::filesystem::path expanded(const std::string& argument) {
    std::filesystem::path path;
    if (argument == "~") {
        path = TestRun::home();
    } else if (argument.starts_with("~/")) {
        path = TestRun::home() / argument.substr(2);
    } else {
        path = argument;
    }
    return std::filesystem::absolute(path).lexically_normal();
}

std::string abbreviated(const std::filesystem::path& path) { return TestRun::abbreviatingWithTilde(path); }

std::int32_t reportFailure(const SettingsSnapshot::Failure& failure, std::string_view genericMessage) {
    using Kind = SettingsSnapshot::Failure::Kind;
    if (failure.kind == Kind::invalid || failure.kind == Kind::refused || failure.kind == Kind::notStored) {
        return fail(failure.description());
    }
    return fail(genericMessage);
}

constexpr std::string_view readFailure = "Could not read or import settings snapshot.";

std::expected<SettingsSnapshot::Preferences, SettingsSnapshot::Failure> readSnapshot(const std::filesystem::path& file) {
    auto bytes = readFileContents(file, SettingsSnapshot::maximumFileBytes);
    if (!bytes) return std::unexpected(SettingsSnapshot::Failure{SettingsSnapshot::Failure::Kind::file, bytes.error().describe()});
    return SettingsSnapshot::decode(*bytes);
}

std::int32_t check(const std::filesystem::path& file) {
    auto preferences = readSnapshot(file);
    if (!preferences) return reportFailure(preferences.error(), readFailure);
    printLine("Valid Burlix snapshot (" + std::to_string(preferences->size()) + " settings).");
    return 0;
}

std::int32_t importSnapshot(const std::filesystem::path& file) {
    auto lock = InstanceLock::tryAcquire();
    if (!lock) {
        if (lock.error().code == EAGAIN) {
            // The running program imports from its own window at once: said here, where the user
            // meets the refusal.
            return fail("Quit Burlix before importing, or use " + std::string(restartRoute) + ". " +
                        std::string(windowRoute));
        }
        return fail(readFailure);
    }
    auto preferences = readSnapshot(file);
    if (!preferences) return reportFailure(preferences.error(), readFailure);
    const auto folder = SettingsSnapshot::defaultBackupDirectory();
    if (!PrivatePersistenceDirectory::prepare(folder)) return fail(readFailure);
    auto backup = SettingsSnapshot::restore(*preferences, UserDefaults::standard(), folder);
    if (!backup) return reportFailure(backup.error(), readFailure);
    printLine("Imported " + std::to_string(preferences->size()) + " settings from " + abbreviated(file) + ".");
    printLine("Backup: " + abbreviated(*backup));
    return 0;
}

std::int32_t exportSnapshot(const std::filesystem::path& file) {
    constexpr std::string_view exportFailure = "Could not export settings snapshot.";
    auto data = SettingsSnapshot::encodedSnapshot(UserDefaults::standard().persistentDomain());
    if (!data) return reportFailure(data.error(), exportFailure);
    if (!replaceFileAtomically(file, *data)) return fail(exportFailure);
    printLine("Exported settings to " + abbreviated(file) + ".");
    return 0;
}

}  // namespace

std::string usage() {
    return "Usage: Burlix [--check-settings FILE | --import-settings FILE | --export-settings FILE]\n"
           "  --check-settings FILE   Validate a settings snapshot without changing preferences.\n"
           "  --import-settings FILE  Restore a snapshot and back up the previous settings; quit Burlix first.\n"
           "  --export-settings FILE  Save current settings as a readable JSON snapshot.\n"
           "  --tag-korvath-clips     Score Korvath-only clips with the current model: gray Korvath or purple "
           "Disagree;\n"
           "                  explain disagreements in the sidecar and file comment.\n"
           "  --score-clip FILE\u2026     Print each clip's pop score with the current model (-1 when unreadable).\n"
           "  --classify-clips [DIR\u2026] Classify older clips with the noise model and store the sounds it names\n"
           "                  (default: every day's Rejected folder).\n"
           "  --apple-tag [-f|--force] DIR\u2026   Name the sounds of each clip, transcribe it on this computer,\n"
           "                  tag speech \"Speech\" and set the file comments.\n"
           "  --explain-calls [FILE]  Why a clip's calls counted as they did (default: Missed Double clips).\n"
           "  --dump-frames [--model NAME|shadow] [--phases N] FILE\u2026   every label's score and power per frame, "
           "as JSON lines\n"
           "  --explain-pops [--sound S] [--model NAME|shadow]\u2026 [--cutoff P] [--power W] FILE\u2026\n"
           "                  Replay pop clips through the recognizer: peak score, power gate, hold reasons.\n"
           "  --replay-actions [-m|--model NAME] [-s|--settings FILE] [-n|--phases 1\u20268] FILE\u2026\n"
           "                  What the sequence rules would do with each clip, one JSON line per clip.\n"
           "  --trim-horse-copy FOLDER [--apply]   Trim extended horse-call clips in a copy of the clip folder\n"
           "                  (a dry run without --apply; never the live clip folder).\n"
           "  --replay-privacy-version  Print the version of the replay modes' output rules.\n"
           "  -h, --help              Show this help.\n"
           "Developers: to import or export settings around a restart of Burlix, follow " +
           std::string(restartRoute) + ".";
}

std::int32_t fail(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 1;
}

std::optional<std::int32_t> run(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    const std::string& option = arguments.front();
    if (option == "-h" || option == "--help") {
        printLine(usage());
        return 0;
    }
    if (option != checkOption && option != importOption && option != exportOption) return std::nullopt;
    if (arguments.size() != 2) return fail("Expected a file path after " + option + ". Use --help for usage.");
    const auto file = expanded(arguments[1]);
    if (option == checkOption) return check(file);
    if (option == importOption) return importSnapshot(file);
    return exportSnapshot(file);
}

}  // namespace burlix::SettingsSnapshotCommand
