// The application's start as a user sees it from the command line: the built program started
// with no mode, no display and a fresh home, until its control socket answers "cpu"; then it is
// asked to quit and reaped. Goal: under 300 ms from start to the first "cpu" reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Files.h"
#include "Platform/Sockets.h"

extern char** environ;

namespace burlix {
namespace {

// The program lies at the root of the build folder; the benchmark somewhere below it.
std::filesystem::path programPath() {
    auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        if (std::filesystem::is_regular_file(folder / "burlix")) return folder / "burlix";
    }
    return {};
}

// Sends one line and reads one reply line; empty on failure.
std::string request(int fd, std::string_view line) {
    if (!sockets::sendAll(fd, std::string(line) + "\n")) return {};
    std::string reply;
    char chunk[4096];
    while (reply.find('\n') == std::string::npos) {
        const auto received = sockets::receive(fd, chunk);
        if (!received || *received == 0) return {};
        reply.append(chunk, *received);
    }
    return reply;
}

void startToFirstCpuReply(benchmark::State& state) {
    const auto program = programPath();
    if (program.empty()) {
        state.SkipWithError("the burlix program was not built beside the benchmark");
        return;
    }
    const auto home = std::filesystem::temp_directory_path() / ("burlix-launch-bench-" + std::to_string(::getpid()));
    const auto socket = home / ".local/share/burlix/control.sock";
    std::vector<std::string> environment{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                         "XDG_CONFIG_HOME=" + (home / ".config").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    for (auto _ : state) {
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const auto started = std::chrono::steady_clock::now();
        pid_t child = 0;
        if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("spawn failed");
            return;
        }
        posix_spawn_file_actions_destroy(&actions);

        // The socket appears as the first thing the application does; connect as soon as it does.
        std::string reply;
        while (std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
            auto connected = sockets::connect(socket, sockets::kernelPathLimit());
            if (!connected) continue;
            reply = request(connected->get(), R"({"cmd":"cpu"})");
            if (!reply.empty()) {
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                state.SetIterationTime(seconds);
                request(connected->get(), R"({"cmd":"quit"})");
                break;
            }
        }
        int status = 0;
        if (reply.empty()) ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (reply.empty()) {
            state.SkipWithError("no cpu reply within 10 s");
            break;
        }
    }
    std::filesystem::remove_all(home);
}
BENCHMARK(startToFirstCpuReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace burlix
