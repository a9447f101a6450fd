#include "BurlixCore/support/TestRun.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "Platform/Paths.h"

namespace burlix::TestRun {
namespace {

std::atomic<bool> testFrameworkLoaded{false};

}  // namespace

void markTestFrameworkLoaded() { testFrameworkLoaded.store(true); }

bool isActive() {
    static const bool active = testFrameworkLoaded.load();
    return active;
}

bool isTestHost(const std::map<std::string, std::string>& environment, bool xctestIsLoaded) {
    if (environment.empty()) return xctestIsLoaded;
    return environment.contains("XCTestConfigurationFilePath") || xctestIsLoaded;
}

std::filesystem::path homeFolder(bool testing) {
    if (!testing) return Paths::userHome();
    return Paths::temporaryDirectory() / ("bx-" + std::to_string(getpid()));
}

std::filesystem::path applicationSupportFolder(bool testing) {
    if (!testing) return Paths::applicationSupport();
    return homeFolder(true) / "Library/Application Support";
}

std::filesystem::path documentsFolder(bool testing) {
    if (!testing) return Paths::documents();
    return homeFolder(true) / "Documents";
}

std::filesystem::path runtimeFolder(bool testing) {
    if (!testing) return Paths::runtimeDirectory();
    return homeFolder(true) / "runtime";
}

// Function-local statics give the once-only, race-safe initialisation the readers need.
const std::filesystem::path& home() {
    static const std::filesystem::path value = homeFolder(isActive());
    return value;
}

const std::filesystem::path& applicationSupport() {
    static const std::filesystem::path value = applicationSupportFolder(isActive());
    return value;
}

const std::filesystem::path& documents() {
    static const std::filesystem::path value = documentsFolder(isActive());
    return value;
}

const std::filesystem::path& runtime() {
    static const std::filesystem::path value = runtimeFolder(isActive());
    return value;
}

std::string abbreviatingWithTilde(const std::filesystem::path& path) {
    const std::string homeText = home().lexically_normal().string();
    const std::string text = path.string();
    if (text == homeText) return "~";
    if (!homeText.empty() && text.starts_with(homeText + "/")) return "~" + text.substr(homeText.size());
    return text;
}

std::filesystem::path expandingTilde(std::string_view path) {
    if (path == "~") return home();
    if (path.starts_with("~/")) return home() / std::string(path.substr(2));
    return std::string(path);
}

}  // namespace burlix::TestRun
