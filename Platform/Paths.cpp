#include "Platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace burlix::Paths {
namespace {

std::filesystem::path absoluteEnvironmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return std::filesystem::path(value).lexically_normal();
}

}  // namespace

std::filesystem::path userHome() {
    if (auto fromEnvironment = absoluteEnvironmentPath("HOME"); !fromEnvironment.empty()) {
        return fromEnvironment;
    }
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir).lexically_normal();
    }
    // No home anywhere (a stripped service environment): the root folder is the only
    // answer that is still a real absolute folder.
    return "/";
}

std::filesystem::path applicationSupport() {
    if (auto fromEnvironment = absoluteEnvironmentPath("XDG_DATA_HOME"); !fromEnvironment.empty()) {
        return fromEnvironment;
    }
    return userHome() / ".local" / "share";
}

std::filesystem::path documents() {
    if (auto fromEnvironment = absoluteEnvironmentPath("XDG_DOCUMENTS_DIR"); !fromEnvironment.empty()) {
        return fromEnvironment;
    }
    return userHome() / "Documents";
}

std::filesystem::path configHome() {
    if (auto fromEnvironment = absoluteEnvironmentPath("XDG_CONFIG_HOME"); !fromEnvironment.empty()) {
        return fromEnvironment;
    }
    return userHome() / ".config";
}

std::filesystem::path runtimeDirectory() { return absoluteEnvironmentPath("XDG_RUNTIME_DIR"); }

std::filesystem::path temporaryDirectory() {
    if (auto fromEnvironment = absoluteEnvironmentPath("TMPDIR"); !fromEnvironment.empty()) {
        return fromEnvironment;
    }
    return "/tmp";
}

}  // namespace burlix::Paths
