#pragma once
// What `trash-list` (package trash-cli, installed by scripts/deps) shows: an outside check of
// what the program moved to the Trash.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Platform/Process.h"

namespace burlix::test {

// The original paths listed for the home Trash "<dataHome>/Trash" and every top-folder Trash
// trash-list finds, keeping those that begin with `under`.
inline std::set<std::string> trashListPaths(const std::filesystem::path& dataHome, const std::filesystem::path& under) {
    Process::Options options;
    options.executable = "/usr/bin/trash-list";
    options.environment = Process::currentEnvironment();
    Process::setEnvironmentValue(options.environment, "XDG_DATA_HOME", dataHome.string());
    options.outputLimit = 1 << 20;
    options.timeLimitSeconds = 60;
    auto result = Process::run(options);
    EXPECT_TRUE(result.has_value() && result->succeeded()) << "trash-list (trash-cli) must be installed: run scripts/deps";
    std::set<std::string> paths;
    if (!result) return paths;
    const std::string& output = result->output;
    const std::string prefix = under.string();
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        // "yyyy-mm-dd hh:mm:ss /original/path"
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.size() > 20 && line.compare(20, prefix.size(), prefix) == 0) paths.insert(line.substr(20));
    }
    return paths;
}

}  // namespace burlix::test
