#pragma once
// The built burlix program started as a user would start the application (no display, no sound
// server, its own home), kept running while the test talks to it. Its standard error is a pipe
// the test reads line by line, so the test waits for what the program says instead of sleeping.
// A program still running when the object goes away is killed by its PID and reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Burlix/app/ProgramRun.h"

namespace burlix::test {

class RunningProgram {
public:
    // `home` becomes HOME, with XDG_DATA_HOME and XDG_CONFIG_HOME inside it; `variables`
    // ("NAME=value", a private DISPLAY say) are added.
    RunningProgram(const std::vector<std::string>& arguments, const std::filesystem::path& home,
                   const std::vector<std::string>& variables = {})
        : home_(home) {
        const auto program = programPath();
        if (program.empty()) return;
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable(*entry);
            const auto name = variable.substr(0, variable.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "PULSE_SERVER" || name == "XDG_RUNTIME_DIR" ||
                name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" || name == "XDG_DATA_HOME" ||
                name == "XDG_CONFIG_HOME" || name == "QT_QPA_PLATFORM")
                continue;
            environment.emplace_back(variable);
        }
        std::filesystem::create_directories(home / "runtime");
        keepOffTheNetwork(home);
        environment.push_back("HOME=" + home.string());
        environment.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
        environment.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
        // No session bus: without an address libdbus goes looking for one (through the display,
        // by starting a helper), which has hung the program at its tray check.
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        environment.insert(environment.end(), variables.begin(), variables.end());

        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);

        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(errPipe[1]);
        errFd_ = errPipe[0];
        if (spawned != 0) pid_ = -1;
    }
    ~RunningProgram() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
            }
        }
        if (errFd_ >= 0) ::close(errFd_);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The model catalogue's address, where the test's settings name none, is a closed loopback
    // port: the program looks at its catalogue by itself, and a test never reaches the network.
    // Settings that are no JSON object (a test of damaged settings) are left as they are.
    static void keepOffTheNetwork(const std::filesystem::path& home) {
        const auto file = home / ".config/burlix/defaults.json";
        nlohmann::json settings = nlohmann::json::object();
        if (std::filesystem::exists(file)) {
            std::ifstream in(file, std::ios::binary);
            settings = nlohmann::json::parse(in, nullptr, false);
            if (!settings.is_object() || settings.contains("modelCatalogURL")) return;
        }
        settings["modelCatalogURL"] = "http://127.0.0.1:9/";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << settings.dump();
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::filesystem::path socketPath() const { return home_ / ".local/share/burlix/control.sock"; }

    // How long the program may take by default to say a line or to end: starting under the
    // sanitizers while the whole suite runs has taken over 20 s, so only a fault reaches this.
    static constexpr std::chrono::seconds patience{60};

    // Reads standard error until a line containing `text` has arrived (true), the program closed
    // it or `limit` passed (false). Lines read are kept in `err()`.
    bool waitForLine(std::string_view text, std::chrono::milliseconds limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (err_.find(text, scanned_) != std::string::npos) {
                scanned_ = err_.size();
                return true;
            }
            if (!readSome(deadline)) return false;
        }
    }

    // Waits until the program has ended (closing standard error) and returns its exit status
    // (-1 when a signal ended it); none when it still runs after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readSome(deadline)) {
        }
        if (!eof_) return std::nullopt;
        int waitStatus = 0;
        while (::waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
        return status_;
    }

    // Reads what the program says for `span` (less once it has ended): the pause between two
    // questions to a program that answers at once, which keeps its standard error drained and
    // leaves the machine to the program meanwhile.
    void readFor(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (readSome(deadline)) {
        }
    }

    const std::string& err() const { return err_; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{errFd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t got = ::read(errFd_, chunk, sizeof chunk);
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        err_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    std::filesystem::path home_;
    pid_t pid_ = -1;
    int errFd_ = -1;
    std::string err_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
    std::optional<int> status_;
};

}  // namespace burlix::test
