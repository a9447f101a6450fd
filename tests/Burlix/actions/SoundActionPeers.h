#pragma once
// Real peers for the sound-action clients, all inside the test home and stopped by their PIDs:
// the scripted dictation application (the test executable "Quennivar"), an in-test helper
// socket that answers one connection, `quillet` scripts, and a wait for outcomes that arrive on
// background threads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Files.h"
#include "Platform/Sockets.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace burlix::test {

// The scripted dictation application; see tests/support/quennivar-commands/Quennivar.cpp.
class FakeQuennivar {
public:
    // Binds `socket` and runs `arguments` (options, then steps). Waits up to 20 s for "ready".
    FakeQuennivar(const std::filesystem::path& socket, std::vector<std::string> arguments) {
        std::filesystem::create_directories(socket.parent_path());
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        std::vector<std::string> words{quennivarCommandsProgram().string(), socket.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        std::string said;
        pollfd watched{ends[0], POLLIN, 0};
        while (pid_ > 0 && said.find('\n') == std::string::npos) {
            const int ready = ::poll(&watched, 1, 20000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buffer[64];
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            said.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ends[0]);
        ready_ = said == "ready\n";
    }
    ~FakeQuennivar() { stop(); }
    FakeQuennivar(const FakeQuennivar&) = delete;
    FakeQuennivar& operator=(const FakeQuennivar&) = delete;

    bool ready() const { return ready_; }

    // Waits for the script to end by itself; its exit status.
    int wait() {
        int status = 0;
        while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait();
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// An in-test helper socket (Dovrantis or Selvrake) bound with `mode`. `serveOnce` answers one
// connection on a thread: it reads what the client sends until the client shuts down its writing
// side (or `untilLineFeed` and a line feed arrived), then writes `reply` and closes.
class HelperListener {
public:
    HelperListener(const std::filesystem::path& path, mode_t mode) : path_(path) {
        std::filesystem::create_directories(path.parent_path());
        auto bound = sockets::bind(sockets::Kind::stream, path, sockets::kernelPathLimit(), mode);
        if (bound) listener_ = std::move(*bound);
        ::fcntl(listener_.get(), F_SETFL, O_NONBLOCK);
    }
    ~HelperListener() {
        if (server_.joinable()) server_.join();
    }
    bool bound() const { return listener_.valid(); }

    void serveOnce(std::string reply, bool untilLineFeed = false) {
        server_ = std::thread([this, reply = std::move(reply), untilLineFeed] {
            pollfd watched{listener_.get(), POLLIN, 0};
            if (::poll(&watched, 1, 20000) <= 0) return;
            auto connection = sockets::accept(listener_.get());
            if (!connection) return;
            std::string seen;
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(connection->get(), buffer, sizeof buffer);
                if (got <= 0) break;
                seen.append(buffer, static_cast<std::size_t>(got));
                if (untilLineFeed && seen.find('\n') != std::string::npos) break;
            }
            {
                std::lock_guard guard(mutex_);
                received_ = seen;
            }
            (void)sockets::sendAll(connection->get(), reply);
        });
    }
    // Joins the serving thread; what the client sent.
    std::string received() {
        if (server_.joinable()) server_.join();
        std::lock_guard guard(mutex_);
        return received_;
    }
    // Whether a client connected and is waiting (for listeners nobody serves).
    bool hasPendingConnection() { return sockets::accept(listener_.get()).has_value(); }

private:
    std::filesystem::path path_;
    UniqueFd listener_;
    std::thread server_;
    std::mutex mutex_;
    std::string received_;
};

// An executable shell script at `path`.
inline void writeScript(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Receives one value from a background thread; `take` waits up to `seconds` of real time. The
// sink shares its state, so a late or second call after the test has moved on touches nothing
// that is gone.
template <typename T>
class Outcome {
public:
    std::function<void(T)> sink() {
        return [state = state_](T value) {
            std::lock_guard guard(state->mutex);
            if (++state->calls == 1) state->promise.set_value(std::move(value));
        };
    }
    std::optional<T> take(double seconds = 10) {
        auto future = state_->promise.get_future();
        if (future.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    int calls() {
        std::lock_guard guard(state_->mutex);
        return state_->calls;
    }

private:
    struct State {
        std::mutex mutex;
        std::promise<T> promise;
        int calls = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace burlix::test
