// The program as `cmake --install` lays it out under a prefix of the user's choosing: it runs from
// there, finds its resources under that prefix before the source tree, and the desktop gets a
// valid menu entry and the icon it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Process.h"
#include "tests/Burlix/app/ProgramRun.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace installed_program_tests {
namespace {

namespace fs = std::filesystem;

// Runs a tool to its end; its standard output, or the reason it could not start.
Process::Result runTool(const fs::path& executable, std::vector<std::string> arguments) {
    Process::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = Process::currentEnvironment();
    options.timeLimitSeconds = 60;
    options.outputLimit = 1 << 16;
    auto result = Process::run(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    if (result) return *result;
    Process::Result failed;
    failed.status = -1;
    return failed;
}

std::vector<std::string> homeVariables(const fs::path& home) {
    return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_DOCUMENTS_DIR=" + (home / "Documents").string()};
}

TEST(InstalledProgram, RunsFromItsPrefixWithTheResourcesInstalledThere) {
    test::TempDir scratch("installed-program");
    const auto prefix = scratch / "prefix";
    const auto home = scratch / "home";
    fs::create_directories(home);
    const auto buildFolder = test::programPath("burlix").parent_path();
    ASSERT_FALSE(buildFolder.empty());

    const auto installed = runTool(BURLIX_CMAKE_COMMAND, {"--install", buildFolder.string(), "--prefix", prefix.string()});
    ASSERT_TRUE(installed.succeeded()) << installed.output;
    for (const char* file : {"bin/burlix", "bin/burlix-ctl", "share/burlix/models/RoviroModelManifest.json",
                             "share/burlix/icons/burlix.png", "share/applications/burlix.desktop",
                             "share/icons/hicolor/scalable/apps/burlix.svg"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }

    const auto validated = runTool("/usr/bin/env", {"desktop-file-validate", (prefix / "share/applications/burlix.desktop").string()});
    EXPECT_TRUE(validated.succeeded()) << validated.output;

    const auto help = test::runProgramAt(prefix / "bin/burlix", {"-h"}, scratch.path(), homeVariables(home));
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("--explain-pops"), std::string::npos) << help.out;

    const auto pop = (test::sourceFolder() / "samples/pop.flac").string();
    const auto explained = test::runProgramAt(prefix / "bin/burlix", {"--explain-pops", pop}, scratch.path(), homeVariables(home));
    ASSERT_EQ(explained.status, 0) << explained.out << explained.err;
    EXPECT_TRUE(explained.out.starts_with("live: ")) << explained.out;
    EXPECT_NE(explained.out.find("\n1 of 1 clips fire in at least one phase"), std::string::npos) << explained.out;

    // The standard model's manifest is found in the prefix first, and its weights must sit beside
    // it: without them there the model cannot load, though the source tree still holds them.
    fs::remove(prefix / "share/burlix/models/RoviroModelWeights.bin");
    const auto withoutWeights =
        test::runProgramAt(prefix / "bin/burlix", {"--explain-pops", pop}, scratch.path(), homeVariables(home));
    EXPECT_NE(withoutWeights.status, 0) << withoutWeights.out;
    EXPECT_NE((withoutWeights.out + withoutWeights.err).find("Couldn't load"), std::string::npos)
        << withoutWeights.out << withoutWeights.err;
}

}  // namespace
}  // namespace installed_program_tests
}  // namespace burlix
