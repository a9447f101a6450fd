#pragma once
// Runs the built burlix program in a child process, the way a user would: no display, no sound
// server, standard input from /dev/null, both outputs captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace burlix::test {

// The programs (burlix, burlix-ctl) lie at the root of the build folder; the test executable
// somewhere below it.
inline std::filesystem::path programPath(std::string_view name = "burlix") {
    auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        const auto candidate = folder / name;
        if (std::filesystem::is_regular_file(candidate)) return candidate;
    }
    return {};
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program at `program` (an installed copy, for instance). `scratch` holds the outputs and
// the child's runtime folder; `variables` ("NAME=value") replace or add environment variables (a
// temporary HOME, for instance).
inline Outcome runProgramAt(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const std::filesystem::path& scratch, const std::vector<std::string>& variables = {}) {
    // Keep the environment, but with nothing that leads to a display or a sound server.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const auto name = variable.substr(0, variable.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "PULSE_SERVER" || name == "XDG_RUNTIME_DIR" ||
            name == "DBUS_SESSION_BUS_ADDRESS")
            continue;
        if (std::ranges::any_of(variables, [&](const std::string& replacement) {
                return std::string_view(replacement).substr(0, replacement.find('=')) == name;
            }))
            continue;
        environment.emplace_back(variable);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + (scratch / "runtime").string());
    // No session bus: without an address libdbus goes looking for one (through the display, by
    // starting a helper), which has hung the program at its tray check.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    environment.insert(environment.end(), variables.begin(), variables.end());
    std::filesystem::create_directories(scratch / "runtime");

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const auto outPath = scratch / "out";
    const auto errPath = scratch / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return {};

    int waitStatus = 0;
    while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    Outcome outcome;
    outcome.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    outcome.out = readFile(outPath);
    outcome.err = readFile(errPath);
    return outcome;
}

// Runs the program built beside the tests; `programName` is the program's.
inline Outcome runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& scratch,
                          const std::vector<std::string>& variables = {}, std::string_view programName = "burlix") {
    const auto program = programPath(programName);
    EXPECT_FALSE(program.empty()) << "the " << programName << " program was not built beside the tests";
    if (program.empty()) return {};
    return runProgramAt(program, arguments, scratch, variables);
}

}  // namespace burlix::test
