#include "Platform/Bundle.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/CheckoutPaths.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace bundle_tests {
namespace {

TEST(Bundle, SearchesBesideTheExecutableThenInstalledThenSourceTree) {
    const auto executableFolder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::vector<std::filesystem::path> expected{
        executableFolder / "resources",
        (executableFolder.parent_path() / "share" / "burlix").lexically_normal(),
        test::sourceFolder() / "resources",
    };
    EXPECT_EQ(Bundle::resourceFolders(), expected);
}

TEST(Bundle, FindsTheFirstFolderThatHasTheResource) {
    test::TempDir root("bundle");
    const std::vector<std::filesystem::path> folders{root / "app", root / "core"};
    std::filesystem::create_directories(root / "app" / "Roviro");
    std::filesystem::create_directories(root / "core" / "Roviro");
    std::filesystem::create_directories(root / "core" / "models" / "standard");
    std::filesystem::create_directories(root / "app" / "Bundle.mlmodelc");
    test::writeFile(root / "app" / "Both.json", "app");
    test::writeFile(root / "core" / "Both.json", "core");
    test::writeFile(root / "core" / "CoreOnly.bin", "");
    test::writeFile(root / "core" / "Roviro" / "StandardManifest.json", "");
    test::writeFile(root / "core" / "models" / "standard" / "Weights.bin", "");
    test::writeFile(root / "app" / "NoExtension", "");
    test::writeFile(root / "secret", "");

    struct Case {
        const char* name;
        const char* extension;
        const char* subfolder;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {"Both", "json", "", root / "app" / "Both.json"},
        {"CoreOnly", "bin", "", root / "core" / "CoreOnly.bin"},
        {"StandardManifest", "json", "Roviro", root / "core" / "Roviro" / "StandardManifest.json"},
        {"StandardManifest", "json", "", std::nullopt},
        {"Weights", "bin", "models/standard", root / "core" / "models" / "standard" / "Weights.bin"},
        {"NoExtension", "", "", root / "app" / "NoExtension"},
        {"Bundle", "mlmodelc", "", root / "app" / "Bundle.mlmodelc"},
        {"Both", "bin", "", std::nullopt},
        {"Missing", "json", "", std::nullopt},
        // Names from outside never reach beyond the resource folders.
        {"secret", "", "..", std::nullopt},
        {"../secret", "", "", std::nullopt},
        {"secret", "", "Roviro/../..", std::nullopt},
        {"passwd", "", "/etc", std::nullopt},
        {"Both", "json/../../secret", "", std::nullopt},
        {"..", "", "", std::nullopt},
        {"", "json", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bundle::resource(folders, c.name, c.extension, c.subfolder), c.expected)
            << c.name << " . " << c.extension << " in " << c.subfolder;
    }
    const std::string withNul("Both\0x", 6);
    EXPECT_EQ(Bundle::resource(folders, withNul, "json", ""), std::nullopt);
}

TEST(Bundle, InfoValuesComeFromTheBuildFactsAndEmptyMeansAbsent) {
    const auto version = Bundle::infoValue("CFBundleShortVersionString");
    ASSERT_TRUE(version);
    EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+(\.\d+)?)"))) << *version;
    const auto builtAt = Bundle::infoValue("BurlixBuiltAt");
    ASSERT_TRUE(builtAt);
    EXPECT_TRUE(std::regex_match(*builtAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << *builtAt;
    if (auto commit = Bundle::infoValue("BurlixGitCommit")) {
        EXPECT_TRUE(std::regex_match(*commit, std::regex("[0-9a-f]{40}"))) << *commit;
    }
    if (auto dirty = Bundle::infoValue("BurlixDirty")) {
        EXPECT_TRUE(*dirty == "true" || *dirty == "false") << *dirty;
    }
    EXPECT_EQ(Bundle::infoValue("NoSuchKey"), std::nullopt);
    EXPECT_EQ(Bundle::infoValue(""), std::nullopt);
    for (std::size_t i = 0; i < detail::kBuildFactsCount; ++i) {
        const auto& [key, value] = detail::kBuildFacts[i];
        EXPECT_EQ(Bundle::infoValue(key).has_value(), value[0] != '\0') << key;
    }
}

}  // namespace
}  // namespace bundle_tests
}  // namespace burlix
