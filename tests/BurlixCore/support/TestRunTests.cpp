#include "BurlixCore/support/TestRun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/Paths.h"

namespace burlix {
namespace test_run_tests {
namespace {

TEST(TestRun, RecognisesTheTestHost) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool xctestIsLoaded;
        bool expected;
    };
    const Case cases[] = {
        {{}, false, false},
        {{}, true, true},
        {{{"XCTestConfigurationFilePath", ""}}, false, true},
        {{{"XCTestConfigurationFilePath", "/x.xctestconfiguration"}}, false, true},
        {{{"HOME", "/home/someone"}}, false, false},
        {{{"HOME", "/home/someone"}}, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestRun::isTestHost(c.environment, c.xctestIsLoaded), c.expected)
            << "environment size " << c.environment.size() << ", loaded " << c.xctestIsLoaded;
    }
}

TEST(TestRun, TestFoldersLieInAPerProcessFolder) {
    auto expectedHome = Paths::temporaryDirectory() / ("bx-" + std::to_string(getpid()));
    EXPECT_EQ(TestRun::homeFolder(true), expectedHome);
    EXPECT_EQ(TestRun::applicationSupportFolder(true), expectedHome / "Library/Application Support");
    EXPECT_EQ(TestRun::documentsFolder(true), expectedHome / "Documents");
}

TEST(TestRun, TheTestHostNeverSeesTheRealHome) {
    ASSERT_TRUE(TestRun::isActive());
    EXPECT_EQ(TestRun::home(), TestRun::homeFolder(true));
    EXPECT_EQ(TestRun::applicationSupport(), TestRun::home() / "Library/Application Support");
    EXPECT_NE(TestRun::home(), Paths::userHome());
}

TEST(TestRun, ATildeExpandsToTheHomeOnlyAtTheStartOfAPath) {
    const std::filesystem::path home = TestRun::home();
    struct Case {
        std::string text;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"~", home},
        {"~/Snapshots/a.json", home / "Snapshots/a.json"},
        {"~other/a.json", "~other/a.json"},
        {"/tmp/~/a.json", "/tmp/~/a.json"},
        {"a.json", "a.json"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TestRun::expandingTilde(c.text), c.expected) << c.text;
    EXPECT_EQ(TestRun::abbreviatingWithTilde(TestRun::expandingTilde("~/x")), "~/x");
}

TEST(TestRun, RealFoldersFollowTheUsersSettings) {
    EXPECT_EQ(TestRun::homeFolder(false), Paths::userHome());
    EXPECT_EQ(TestRun::applicationSupportFolder(false), Paths::applicationSupport());
    EXPECT_EQ(TestRun::documentsFolder(false), Paths::documents());
}

}  // namespace
}  // namespace test_run_tests
}  // namespace burlix
