#pragma once
// A private sound server for tests: a `pulseaudio` daemon of its own in a temporary runtime
// folder, with a null sink ("speakers", whose monitor stands for what the computer plays) and a
// pipe source ("mic") that the test feeds samples into. Nothing of the machine's own sound setup
// is read or touched, and no sound hardware is needed; it runs as root too (as CI does).
//
//     auto server = test::PrivateSoundServer::start();   // skip the test when it fails
//     auto hardware = audio::makeSoundServerHardware(server->address());
//     server->feed(samples);                              // into "mic", as 16-bit samples
//     server->setDefaultSource("mic");
//     auto other = server->addSource("second");            // another pipe source
//     server->removeSource(*other);
//     server->play(frames, 2, 44100);                     // into "speakers", heard on its monitor
//     auto player = server->launch("paplay", {path});      // plays on, until terminate(*player)
//     server->stopDaemon();                                // gone, as a restarting server is…
//     server->startAgain();                                // …and back on the same socket
//
// The daemon is started with posix_spawn (never fork: the test process may run threads) and
// stopped by its PID (TERM, then KILL), always reaped; its folder is removed with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace burlix::test {

class PrivateSoundServer {
public:
    struct Source {
        std::string name;
        std::uint32_t module = 0;  // the module index, for removal
        unsigned rate = defaultRate;
        unsigned channels = 1;
    };

    // The pipe source format: 16-bit little-endian samples.
    static constexpr unsigned defaultRate = 16000;

    // Starts the daemon and waits until it answers (at most 10 s); the error says why not.
    static std::expected<std::unique_ptr<PrivateSoundServer>, std::string> start(unsigned micRate = defaultRate,
                                                                                 unsigned micChannels = 1) {
        const auto binary = findProgram("pulseaudio");
        if (!binary) return std::unexpected(std::string("pulseaudio is not installed"));
        char pattern[] = "/tmp/burlix-sound-XXXXXX";  // short: the socket path must fit sun_path
        if (!mkdtemp(pattern)) return std::unexpected(std::string("no temporary folder: ") + std::strerror(errno));
        auto server = std::unique_ptr<PrivateSoundServer>(new PrivateSoundServer(pattern));
        std::filesystem::create_directories(server->folder_ / "runtime");
        std::filesystem::create_directories(server->folder_ / "state");
        {
            std::ofstream script(server->folder_ / "default.pa");
            script << "load-module module-null-sink sink_name=speakers\n"
                   << "load-module module-pipe-source source_name=mic file=" << (server->folder_ / "mic").string()
                   << " format=s16le rate=" << micRate << " channels=" << micChannels << "\n"
                   << "set-default-source mic\n"
                   // Last, so that a server that answers has everything loaded.
                   << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << server->socketPath() << "\n";
        }
        server->micRate_ = micRate;
        server->micChannels_ = micChannels;
        server->binary_ = *binary;
        if (auto started = server->launchDaemon(); !started) return std::unexpected(started.error());
        return server;
    }

    // Stops the daemon alone (TERM by its PID, as `stop`), keeping its folder: the socket's
    // address stays, and nothing answers there until `startAgain`.
    void stopDaemon() {
        if (pid_ <= 0) return;
        terminate(pid_);
        pid_ = -1;
    }

    // Starts the daemon again in the same folder, on the same socket, with the microphone alone
    // (sources added before are gone, as after a restart), and waits until it answers.
    std::expected<void, std::string> startAgain() {
        if (pid_ > 0) return std::unexpected(std::string("the daemon still runs"));
        std::error_code ignored;
        // A daemon that had to be killed leaves its pipe and socket behind.
        std::filesystem::remove(folder_ / "mic", ignored);
        std::filesystem::remove(socketPath(), ignored);
        return launchDaemon();
    }

    ~PrivateSoundServer() { stop(); }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // The libpulse server string of this daemon.
    std::string address() const { return "unix:" + socketPath(); }
    pid_t pid() const { return pid_; }
    unsigned micRate() const { return micRate_; }

    // Writes samples (clamped to ±1, as 16-bit values) into the pipe of `source` at the pace of
    // a microphone: 10 ms at a time, each piece when its time has come (the pipe source passes
    // on whatever it finds at once, so unpaced audio would arrive as one burst). Returns when the
    // last piece is written; false when the pipe has no reader or its reader stopped taking
    // what is written.
    bool feed(std::span<const float> samples, const std::string& source = "mic") {
        std::vector<std::int16_t> values(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float clamped = std::clamp(std::isfinite(samples[i]) ? samples[i] : 0.0f, -1.0f, 1.0f);
            values[i] = std::int16_t(std::lround(clamped * 32767.0f));
        }
        // Never blocked for good: a source that nobody records from may stop reading its pipe,
        // and a feeder stuck on a full pipe would hold its test past every limit.
        const int fd = ::open((folder_ / source).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        const auto rate = sources_.contains(source) ? sources_[source].rate : micRate_;
        const std::size_t piece = std::max<std::size_t>(1, rate / 100) * channelsOf(source);
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        for (std::size_t start = 0; start < values.size(); start += piece) {
            const auto* bytes = reinterpret_cast<const char*>(values.data() + start);
            std::size_t left = std::min(piece, values.size() - start) * sizeof(std::int16_t);
            while (left > 0) {
                const ssize_t written = ::write(fd, bytes, left);
                if (written < 0 && errno == EINTR) continue;
                if (written < 0 && errno == EAGAIN && waitUntilWritable(fd)) continue;
                if (written <= 0) {
                    ::close(fd);
                    return false;
                }
                bytes += written;
                left -= std::size_t(written);
            }
            due.tv_nsec += 10'000'000;
            if (due.tv_nsec >= 1'000'000'000) {
                due.tv_nsec -= 1'000'000'000;
                due.tv_sec += 1;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
            }
        }
        ::close(fd);
        return true;
    }

    // Feeds `samples` over and over while `more()` holds: the microphone that a running program
    // hears for as long as its test needs. A pipe that nobody reads for a while (a program slow to
    // start recording on a loaded machine, a capture being restarted) only pauses the feeding: a
    // feeder that gave up there would leave the program deaf for the rest of the test.
    void feedWhile(const std::function<bool()>& more, std::span<const float> samples, const std::string& source = "mic") {
        while (more()) {
            if (!feed(samples, source)) pause(0.05);
        }
    }

    // Plays interleaved float samples into the null sink "speakers" (with pacat) and returns once
    // they have been played, in real time; false when pacat is missing or failed.
    bool play(std::span<const float> interleaved, unsigned channels, unsigned rate) {
        const auto binary = findProgram("pacat");
        if (!binary) return false;
        const auto path = folder_ / ("play-" + std::to_string(playCount_++) + ".raw");
        {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(interleaved.data()),
                       std::streamsize(interleaved.size() * sizeof(float)));
        }
        auto pid = spawn({*binary, "--playback", "--device=speakers", "--raw", "--format=float32le",
                          "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                          "--latency-msec=20", path.string()},
                         (folder_ / "pacat.out").string());
        if (!pid) return false;
        int status = 0;
        while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool setDefaultSource(const std::string& name) { return pactl({"set-default-source", name}).has_value(); }

    // Adds another pipe source, described as `description` where one is given (no quotes in it);
    // nothing when the server refuses.
    std::optional<Source> addSource(const std::string& name, unsigned rate = defaultRate, unsigned channels = 1,
                                    const std::string& description = {}) {
        std::vector<std::string> arguments{"load-module", "module-pipe-source", "source_name=" + name,
                                           "file=" + (folder_ / name).string(), "format=s16le",
                                           "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)};
        if (!description.empty()) arguments.push_back("source_properties='device.description=\"" + description + "\"'");
        auto output = pactl(arguments);
        if (!output) return std::nullopt;
        Source source{name, std::uint32_t(std::strtoul(output->c_str(), nullptr, 10)), rate, channels};
        sources_[name] = source;
        return source;
    }

    bool removeSource(const Source& source) {
        sources_.erase(source.name);
        return pactl({"unload-module", std::to_string(source.module)}).has_value();
    }

    // Runs pactl against this server; its standard output, or nothing when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& arguments) {
        const auto binary = findProgram("pactl");
        if (!binary) return std::nullopt;
        std::vector<std::string> command{*binary};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const std::string output = (folder_ / "pactl.out").string();
        auto pid = spawn(command, output);
        if (!pid) return std::nullopt;
        int status = 0;
        while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        std::ifstream file(output);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // Starts a sound program (paplay, say) with this server's environment and returns at once;
    // its PID, which the test ends with `terminate`.
    std::expected<pid_t, std::string> launch(const std::string& program, const std::vector<std::string>& arguments) {
        const auto binary = findProgram(program);
        if (!binary) return std::unexpected(program + " is not installed");
        std::vector<std::string> command{*binary};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return spawn(command, (folder_ / (program + ".out")).string());
    }

    // Ends a program `launch` started: TERM, then KILL after 5 s; always reaped.
    static void terminate(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (waitpid(pid, &status, WNOHANG) == pid) return;
            pause(0.01);
        }
        ::kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // Stops the daemon by its PID (TERM, then KILL after 5 s), reaps it and removes its folder.
    void stop() {
        stopDaemon();
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
            folder_.clear();
        }
    }

    std::string readLog() const {
        std::ifstream file(folder_ / "log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

private:
    explicit PrivateSoundServer(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Starts the daemon on the folder's script and waits until it answers (at most 10 s).
    std::expected<void, std::string> launchDaemon() {
        const std::vector<std::string> arguments{binary_,
                                                 "-n",
                                                 "--daemonize=no",
                                                 "--exit-idle-time=-1",
                                                 "--use-pid-file=no",
                                                 "--disallow-module-loading=no",
                                                 "--log-target=stderr",
                                                 "-F",
                                                 (folder_ / "default.pa").string()};
        auto pid = spawn(arguments, (folder_ / "log").string());
        if (!pid) return std::unexpected(pid.error());
        pid_ = *pid;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (answers()) {
                sources_.clear();
                sources_["mic"] = Source{"mic", 0, micRate_, micChannels_};
                return {};
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return std::unexpected("pulseaudio ended at start: " + readLog());
            }
            pause(0.01);
        }
        return std::unexpected("pulseaudio did not answer: " + readLog());
    }

    std::size_t channelsOf(const std::string& source) {
        return sources_.contains(source) ? sources_[source].channels : 1;
    }

    std::string socketPath() const { return (folder_ / "runtime" / "native").string(); }

    // Waits for room in a full pipe: false when the reader took nothing for 10 s, which only a
    // source that stopped reading does, however busy the machine.
    static bool waitUntilWritable(int fd) {
        pollfd watched{fd, POLLOUT, 0};
        for (;;) {
            const int ready = ::poll(&watched, 1, 10'000);
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0 && (watched.revents & POLLOUT) != 0;
        }
    }

    // Waiting for a daemon that starts on its own: a short pause between checks.
    static void pause(double seconds) {
        timespec delay{0, long(seconds * 1e9)};
        while (nanosleep(&delay, &delay) < 0 && errno == EINTR) {
        }
    }

    static std::optional<std::string> findProgram(const std::string& name) {
        for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
            const auto path = std::filesystem::path(folder) / name;
            if (::access(path.c_str(), X_OK) == 0) return path.string();
        }
        return std::nullopt;
    }

    bool answers() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath();
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }

    // Starts a program with this server's private environment, its output into `outputPath`.
    std::expected<pid_t, std::string> spawn(const std::vector<std::string>& arguments, const std::string& outputPath) {
        std::vector<std::string> environment{
            "HOME=" + folder_.string(),
            "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
            "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
            "PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string(),
            "PULSE_STATE_PATH=" + (folder_ / "state").string(),
            "PULSE_SERVER=" + address(),
            "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "PATH=/usr/bin:/bin",
            "LC_ALL=C",
        };
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) return std::unexpected(std::string("cannot start ") + arguments[0] + ": " + std::strerror(error));
        return pid;
    }

    std::filesystem::path folder_;
    std::string binary_;
    pid_t pid_ = -1;
    unsigned micRate_ = defaultRate;
    unsigned micChannels_ = 1;
    unsigned playCount_ = 0;
    std::map<std::string, Source> sources_;
};

}  // namespace burlix::test
