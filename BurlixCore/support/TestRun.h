#pragma once
// TestRun: where the user's files live. Every store resolves its folders from `home()`,
// `applicationSupport()` and `documents()`. Under the test host all three move into a folder of
// the process's own, "bx-<pid>" in the temporary directory, away from the user's real data.
//
// The delivered program never reads the environment for this: `isActive()` is true only in a
// process whose test framework called `markTestFrameworkLoaded()` before the first read.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace burlix::TestRun {

// Whether this process keeps its data in the per-process test folders. Fixed on first read.
bool isActive();

// The home folder used by all stores; resolved once per process, on first use, thread-safe.
const std::filesystem::path& home();

// The Application Support folder, without the product folder: callers append "Burlix".
// Under a test run it is home() + "Library/Application Support".
const std::filesystem::path& applicationSupport();

// The Documents folder (clip and warehouse folders live here). Under a test run: home() + "Documents".
const std::filesystem::path& documents();

// The user's runtime folder ($XDG_RUNTIME_DIR; empty when there is none). Under a test run it
// is home() + "runtime", which is not made here.
const std::filesystem::path& runtime();

// `path` as the user reads it: the home() folder at its start written as "~" ("~/x" for a
// path inside it, "~" for home itself); any other path unchanged.
std::string abbreviatingWithTilde(const std::filesystem::path& path);
// The reverse: a leading "~" alone or followed by "/" becomes the home() folder; any other text
// (a "~name" of another user included) is taken as it is.
std::filesystem::path expandingTilde(std::string_view path);

// Whether a process with this environment and this knowledge of the loaded test framework runs
// under the test host: an empty environment yields `xctestIsLoaded`; otherwise true when the
// environment holds the key "XCTestConfigurationFilePath" (any value) or the framework is loaded.
bool isTestHost(const std::map<std::string, std::string>& environment, bool xctestIsLoaded);

// Pure apart from platform queries; neither creates a folder.
std::filesystem::path homeFolder(bool testing);
std::filesystem::path applicationSupportFolder(bool testing);
std::filesystem::path documentsFolder(bool testing);
std::filesystem::path runtimeFolder(bool testing);

// Called by the test framework's main before anything reads the folders.
void markTestFrameworkLoaded();

}  // namespace burlix::TestRun
