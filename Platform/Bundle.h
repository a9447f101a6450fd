#pragma once
// The program's bundle: its read-only resources (models and other shipped files) and its build
// facts (version, commit, build time), which stand in for an information property list.
//
// Resources are looked up, in this order, in
//   1. <folder of the executable>/resources      (a packaged tree),
//   2. <folder of the executable>/../share/burlix (an installed program),
//   3. the source tree's resources/ folder        (build trees and tests).
// All functions may be called from any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace burlix::Bundle {

// The program's bundle identifier: the prefix of its queue labels and its log subsystem.
inline constexpr std::string_view identifier = "app.burlix.Burlix";  // = the "CFBundleIdentifier" build fact

// The resource folders in search order (computed once; folders need not exist).
const std::vector<std::filesystem::path>& resourceFolders();

// The file or folder named `name` + "." + `extension` (just `name` when the extension is empty)
// inside `subfolder` (may be empty or nested, "models/standard") of the first resource folder
// that has it. Names that would leave the folder (absolute paths, "..", a "/" in the name or
// extension, NUL) find nothing.
std::optional<std::filesystem::path> resource(std::string_view name, std::string_view extension = {},
                                              std::string_view subfolder = {});

// The same lookup in the given folders only, in order (one folder: "does this bundle have it").
std::optional<std::filesystem::path> resource(std::span<const std::filesystem::path> folders,
                                              std::string_view name, std::string_view extension,
                                              std::string_view subfolder);

// A build fact by key ("CFBundleShortVersionString", "CFBundleVersion", "BurlixGitCommit",
// "BurlixChangeID", "BurlixBaseCommit", "BurlixBaseDistance", "BurlixDirty", "BurlixBuiltAt").
// An unknown key or an empty value is absent.
std::optional<std::string> infoValue(std::string_view key);

}  // namespace burlix::Bundle

namespace burlix::detail {
// Generated at configure time (cmake/BuildFacts.cmake): key/value pairs, an empty value meaning
// absent. Read only through Bundle::infoValue.
extern const std::pair<const char*, const char*> kBuildFacts[];
extern const std::size_t kBuildFactsCount;
// Generated with them: the source tree's resources folder (Bundle::resourceFolders' last).
extern const char kSourceResourcesFolder[];
}  // namespace burlix::detail
