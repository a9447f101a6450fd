#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Burlix/settings/SettingsSnapshot.h"
#include "Burlix/settings/SettingsSnapshotCommand.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Process.h"
#include "tests/Burlix/app/ProgramRun.h"
#include "tests/Burlix/settings/SettingsFixtures.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace settings_snapshot_command_tests {
namespace {

// A temporary home for the real program: its own HOME, configuration and data folders.
class SettingsProgramTests : public ::testing::Test {
protected:
    void SetUp() override {
        home = TestRun::home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home / "scratch");
        variables = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                     "XDG_DATA_HOME=" + (home / ".local/share").string(), "LC_ALL=C"};
    }

    test::Outcome run(const std::vector<std::string>& arguments) {
        return test::runProgram(arguments, home / "scratch", variables);
    }

    std::filesystem::path backupFolder() const { return home / ".local/share/Burlix/Settings Backups"; }

    std::filesystem::path home;
    std::vector<std::string> variables;
};

TEST(SettingsSnapshotCommandTests, DeclinesOtherArguments) {
    EXPECT_FALSE(SettingsSnapshotCommand::run({}).has_value());
    EXPECT_FALSE(SettingsSnapshotCommand::run({"--explain-pops", "x.flac"}).has_value());
    EXPECT_FALSE(SettingsSnapshotCommand::run({"--Check-Settings", "x"}).has_value());
    const auto usage = SettingsSnapshotCommand::usage();
    EXPECT_TRUE(usage.starts_with("Usage: Burlix [--check-settings FILE | --import-settings FILE | --export-settings FILE]\n"));
    EXPECT_NE(usage.find("  -h, --help              Show this help.\n"), std::string::npos);
    EXPECT_NE(usage.back(), '\n');
    // Every command-line mode the program answers is in its help, described as it works here.
    for (const char* mode : {"--check-settings", "--import-settings", "--export-settings", "--tag-korvath-clips",
                             "--score-clip", "--classify-clips", "--apple-tag", "--explain-calls", "--dump-frames",
                             "--explain-pops", "--replay-actions", "--trim-horse-copy", "--replay-privacy-version"}) {
        EXPECT_NE(usage.find(std::string("  ") + mode + " "), std::string::npos) << mode;
    }
    EXPECT_EQ(usage.find("Finder"), std::string::npos);
    EXPECT_NE(usage.find("Classify older clips with the noise model"), std::string::npos);
}

TEST_F(SettingsProgramTests, ArgumentTable) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::string usage = SettingsSnapshotCommand::usage() + "\n";
    const Case cases[] = {
        {{"--check-settings"}, 1, "", "Expected a file path after --check-settings. Use --help for usage.\n"},
        {{"--import-settings", "a", "b"}, 1, "", "Expected a file path after --import-settings. Use --help for usage.\n"},
        {{"--export-settings"}, 1, "", "Expected a file path after --export-settings. Use --help for usage.\n"},
        {{"-h", "--check-settings"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"--check-settings", "~/missing.json"}, 1, "", "Could not read or import settings snapshot.\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.arguments[0];
        EXPECT_EQ(outcome.out, c.out) << c.arguments[0];
        EXPECT_EQ(outcome.err, c.err) << c.arguments[0];
    }
}

TEST_F(SettingsProgramTests, ExportCheckAndImportInATemporaryHome) {
    // Export of an empty domain, checked by jq and by the program itself.
    auto exported = run({"--export-settings", "~/s.json"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "Exported settings to ~/s.json.\n");
    auto check = run({"--check-settings", "~/s.json"});
    EXPECT_EQ(check.out, "Valid Burlix snapshot (0 settings).\n");

    // A full snapshot: every known key, plus keys that stay on this machine.
    auto preferences = nlohmann::json::object();
    nlohmann::json markers = nlohmann::json::array();
    for (const auto& [key, value] : testing::validDomain()) {
        if (const auto* data = value.data()) {
            preferences[key] = nlohmann::json::parse(data->begin(), data->end());
            markers.push_back(key);
        }
    }
    preferences["cluckEnabled"] = true;
    preferences["speechGate"] = "both";
    preferences["catchUpNudgeX"] = 5;
    const auto file = home / "full.json";
    nlohmann::json snapshot = nlohmann::json::parse(test::readFile(home / "s.json"));
    snapshot["preferences"] = preferences;
    snapshot["jsonEncodedPreferenceKeys"] = markers;
    test::writeFile(file, snapshot.dump(2));
    const std::size_t portable = preferences.size() - 1;

    check = run({"--check-settings", file.string()});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "Valid Burlix snapshot (" + std::to_string(portable) + " settings).\n");
    EXPECT_FALSE(std::filesystem::exists(backupFolder()));

    auto imported = run({"--import-settings", "~/full.json"});
    EXPECT_EQ(imported.status, 0) << imported.err;
    const auto lines = imported.out;
    EXPECT_TRUE(lines.starts_with("Imported " + std::to_string(portable) + " settings from ~/full.json.\nBackup: ~/"))
        << lines;
    ASSERT_TRUE(std::filesystem::exists(backupFolder()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(backupFolder()), {}), 1);

    // Exported again: jq reads it, the markers are sorted, the local key stayed behind.
    exported = run({"--export-settings", "~/again.json"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    Process::Options jqRun;
    jqRun.executable = "/usr/bin/jq";
    jqRun.arguments = {"-c",
                       ".jsonEncodedPreferenceKeys == (.jsonEncodedPreferenceKeys | sort), (.preferences | length), "
                       "(.preferences | has(\"catchUpNudgeX\")), .preferences.speechGate",
                       (home / "again.json").string()};
    jqRun.environment = Process::currentEnvironment();
    jqRun.outputLimit = 1 << 16;
    if (!std::filesystem::exists(jqRun.executable)) GTEST_SKIP() << "jq is not installed (scripts/deps installs it)";
    auto jq = Process::run(jqRun);
    ASSERT_TRUE(jq);
    EXPECT_EQ(jq->output, "true\n" + std::to_string(portable) + "\nfalse\n\"both\"\n");
}

TEST_F(SettingsProgramTests, ImportRefusedWhileTheApplicationRuns) {
    test::writeFile(home / "s.json", "{}");
    // Another process holds the instance lock, as the running application does.
    const auto lockFolder = home / ".local/share/Burlix";
    std::filesystem::create_directories(lockFolder);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open((lockFolder / ".instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        char ready = 1;
        (void)::write(pipeFds[1], &ready, 1);
        ::pause();
        ::_exit(0);
    }
    char ready = 0;
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    const auto outcome = run({"--import-settings", "~/s.json"});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Quit Burlix before importing, or use the quit-and-restart steps in README (\"Settings "
                           "snapshots\"). While it runs, File \u25B8 Import Settings Snapshot\u2026 in its window "
                           "imports the file at once.\n");
    EXPECT_FALSE(std::filesystem::exists(backupFolder()));
}

TEST_F(SettingsProgramTests, InvalidSnapshotsNameTheirReason) {
    test::writeFile(home / "bad.json", R"({"bundleIdentifier":"other"})");
    const auto outcome = run({"--import-settings", (home / "bad.json").string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("Invalid Burlix settings snapshot: bundleIdentifier must be ")) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(backupFolder()));
}

// The command as the program runs it, in this process: the application's store under the test
// run's home, with a limit of 64 KiB instead of 16 MiB so that outgrowing it takes kilobytes.
class SettingsCommandTests : public ::testing::Test {
protected:
    static constexpr std::int64_t storeLimit = 64 * 1024;

    void SetUp() override { UserDefaults::standard().setMaximumFileBytes(storeLimit); }
    void TearDown() override { UserDefaults::standard().setMaximumFileBytes(UserDefaults::defaultMaximumFileBytes); }

    static test::Outcome run(const std::vector<std::string>& arguments) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        test::Outcome outcome;
        outcome.status = SettingsSnapshotCommand::run(arguments).value_or(-1);
        outcome.out = ::testing::internal::GetCapturedStdout();
        outcome.err = ::testing::internal::GetCapturedStderr();
        return outcome;
    }
};

// The store the program keeps must stay one it can read: an import that would outgrow it is
// refused before anything is written, and padding inside a stored record is not carried at all.
TEST_F(SettingsCommandTests, ImportsNeverLeaveAStoreTheProgramCannotRead) {
    const auto home = TestRun::home();
    const auto defaults = UserDefaults::standard().file();
    ASSERT_EQ(defaults, home / ".config/burlix/defaults.json");
    std::filesystem::create_directories(defaults.parent_path());
    // Earlier settings, among them a large one that stays on this machine: a quarter of the limit.
    test::writeFile(defaults, nlohmann::json{{"cluckEnabled", false}, {"triggerLogName", std::string(16'000, 'n')}}
                                  .dump(2));
    const std::string before = test::readFile(defaults);
    const auto snapshotWith = [&](const char* name, nlohmann::json preferences, nlohmann::json markers) {
        const nlohmann::json document{{"schemaVersion", 1},
                                      {"bundleIdentifier", SettingsSnapshot::bundleIdentifier()},
                                      {"jsonEncodedPreferenceKeys", std::move(markers)},
                                      {"preferences", std::move(preferences)}};
        test::writeFile(home / name, document.dump());
    };

    // Within the limit alone, over it with the local key kept.
    snapshotWith("large.json", {{"shadowModel", std::string(52'000, 's')}}, nlohmann::json::array());
    ASSERT_EQ(run({"--check-settings", "~/large.json"}).status, 0);
    const auto refused = run({"--import-settings", "~/large.json"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("Settings were not imported: the preferences file would take ")) << refused.err;
    EXPECT_TRUE(refused.err.ends_with(" bytes, more than the 65536 bytes (64 KiB) it may hold. Nothing was changed.\n"))
        << refused.err;
    EXPECT_EQ(test::readFile(defaults), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(defaults.parent_path())) {
        names.push_back(entry.path().filename());
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"defaults.json", "defaults.json.lock"})) << "nothing moved aside";
    const auto backups = SettingsSnapshot::defaultBackupDirectory();
    EXPECT_FALSE(std::filesystem::exists(backups) && !std::filesystem::is_empty(backups));

    // Padding inside a JSON-stored record, more than the store could hold beside the local key:
    // the record is imported, the padding is not.
    nlohmann::json recognizer = RoviroRecognizerSettings{}.toJSON();
    recognizer["padding"] = std::string(52'000, 'p');
    snapshotWith("padded.json", {{"nativeRoviroRecognizerSettings", recognizer}, {"cluckEnabled", true}},
                 {"nativeRoviroRecognizerSettings"});
    const auto imported = run({"--import-settings", "~/padded.json"});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_TRUE(imported.out.starts_with("Imported 2 settings from ~/padded.json.\n")) << imported.out;
    EXPECT_LT(std::filesystem::file_size(defaults), 24'000u);
    const auto exported = run({"--export-settings", "~/after.json"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const auto after = nlohmann::json::parse(test::readFile(home / "after.json"));
    recognizer.erase("padding");
    EXPECT_EQ(after["preferences"]["nativeRoviroRecognizerSettings"], recognizer);
    EXPECT_EQ(after["preferences"]["cluckEnabled"], true);
    EXPECT_NE(test::readFile(defaults).find(std::string(1000, 'n')), std::string::npos) << "the local key stayed";
}

}  // namespace
}  // namespace settings_snapshot_command_tests
}  // namespace burlix
