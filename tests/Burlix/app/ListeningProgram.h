#pragma once
// The running program listening to a private sound server, with a window of the test's own under
// the pointer on a private display, and the small readers the end-to-end tests share: control
// replies, the shipped fixture clips, the saved clips and the detection history under a home.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Process.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/ControlClient.h"
#include "tests/support/ControlRequests.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/RefedSound.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix::test {

using Json = nlohmann::json;

// The program's answer to `command`; null when none came within `programAnswerLimit`.
inline Json reply(test::ControlClient& client, std::string_view command) {
    const auto line = client.request(std::string(R"({"cmd":")") + std::string(command) + "\"}", programAnswerLimit);
    if (!line) return Json();
    return Json::parse(*line, nullptr, false);
}

// The 16 kHz float samples of the fixture file `name` in `folder` (of tests/fixtures); none when
// it is missing.
inline std::vector<float> fixtureSamples(const std::string& name, const std::string& folder = "shipped-model-clips") {
    std::ifstream file(test::fixturesFolder() / folder / name, std::ios::binary);
    std::vector<float> samples;
    float sample;
    while (file.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
    return samples;
}

// The saved clips (".flac") under `root`, leaving out hidden folders.
inline std::vector<std::filesystem::path> clipsUnder(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> clips;
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) return clips;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->path().filename().string().starts_with('.')) {
            // Staging and metadata folders hold clips still being written.
            if (it->is_directory()) it.disable_recursion_pending();
        } else if (it->path().extension() == ".flac") {
            clips.push_back(it->path());
        }
    return clips;
}

// Every file under `folder`, one a line, for a failure's message.
inline std::string filesUnder(const std::filesystem::path& folder) {
    std::string list;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        list += it->path().string() + "\n";
    return list;
}

// The lines of every detection-history day file under `folder`, parsed.
inline std::vector<Json> historyLines(const std::filesystem::path& folder) {
    std::vector<Json> lines;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        if (it->path().extension() != ".ndjson") continue;
        std::ifstream file(it->path());
        for (std::string line; std::getline(file, line);) {
            if (!line.empty()) lines.push_back(Json::parse(line, nullptr, false));
        }
    }
    return lines;
}

inline bool run(const std::string& executable, std::vector<std::string> arguments, std::vector<std::string> environment) {
    Process::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.timeLimitSeconds = 30;
    const auto ran = Process::run(options);
    return ran && ran->succeeded();
}

// The xwininfo report of a square window that appears on `display` within `seconds`, its side
// within [minSide, maxSide] points and holding the point (x, y); empty when none does. A cue at
// the pointer lives about a second: ask while the sound is still being fed.
inline std::string cueWindowAppearing(const test::XvfbDisplay& display, int x, int y, int minSide, int maxSide,
                                      double seconds) {
    const std::regex geometry(R"((0x[0-9a-f]+) .*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s)");
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
         std::chrono::steady_clock::now() < deadline;) {
        Process::Options list;
        list.executable = "/usr/bin/xwininfo";
        list.arguments = {"-root", "-tree"};
        list.environment = display.environment();
        list.timeLimitSeconds = 10;
        list.outputLimit = 1 << 20;
        const auto listed = Process::run(list);
        if (!listed || !listed->succeeded()) continue;
        std::istringstream lines(listed->output);
        for (std::string line; std::getline(lines, line);) {
            std::smatch found;
            if (!std::regex_search(line, found, geometry)) continue;
            const int width = std::stoi(found[2]), height = std::stoi(found[3]);
            const int left = std::stoi(found[4]), top = std::stoi(found[5]);
            if (width != height || width < minSide || width > maxSide) continue;
            if (x < left || x >= left + width || y < top || y >= top + height) continue;
            Process::Options one = list;
            one.arguments = {"-id", found[1]};
            const auto report = Process::run(one);
            if (report && report->succeeded() && report->output.find("IsViewable") != std::string::npos) {
                return report->output;
            }
        }
    }
    return {};
}

// The program listening to a private sound server, with a window of the test's own under the
// pointer on a private display. `skip` says why it could not be set up on this machine.
struct ListeningProgram {
    // `micRate`: the microphone's sample rate in Hz.
    explicit ListeningProgram(const std::string& hint, unsigned micRate = test::PrivateSoundServer::defaultRate)
        : home(hint) {
        auto started = test::PrivateSoundServer::start(micRate);
        if (!started) {
            skip = started.error();
            return;
        }
        server = std::move(*started);
        if (!display.started()) {
            skip = display.problem();
            return;
        }
        window.emplace(display.name());
    }

    // Starts the program, opened on `tab` with the preferences `defaults` and the environment
    // variables `environment` ("NAME=value") besides, and waits until it records from the
    // server's default source.
    void listen(const std::string& tab = "Verdicts", const nlohmann::json& defaults = nlohmann::json::object(),
                const std::vector<std::string>& environment = {}) {
        ASSERT_TRUE(window->opened());
        ASSERT_TRUE(run("/usr/bin/xdotool", {"mousemove", "60", "70"}, display.environment())) << "xdotool mousemove failed";
        // By default the program opens on the Verdicts tab, which holds no sound: another sound's
        // page in front of a focused window holds that sound from acting while the user tunes it,
        // and the Xvfb display has no window manager to keep the program's window from taking the
        // focus. The pop's page holds nothing: pops click whatever page is open.
        {
            const auto defaultsFile = home.path() / ".config/burlix/defaults.json";
            std::filesystem::create_directories(defaultsFile.parent_path());
            nlohmann::json stored = defaults;
            stored["selectedBurlixTab"] = tab;
            test::writeFile(defaultsFile, stored.dump());
        }
        std::vector<std::string> variables{"DISPLAY=" + display.name(), "PULSE_SERVER=" + server->address()};
        variables.insert(variables.end(), environment.begin(), environment.end());
        program.emplace(std::vector<std::string>{}, home.path(), variables);
        ASSERT_TRUE(program->started());
        ASSERT_TRUE(program->waitForLine("Control socket listening")) << program->err();
        client.emplace(program->socketPath());
        ASSERT_EQ(reply(*client, "cpu").value("ok", false), true);
        bool recording = false;
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < deadline;) {
            const auto outputs = server->pactl({"list", "short", "source-outputs"});
            recording = outputs && outputs->find_first_not_of(" \t\n") != std::string::npos;
            if (recording) break;
            program->readFor(pause);
        }
        ASSERT_TRUE(recording) << program->err();
        // The program's own windows were mapped after the test's: the click must land on the test's.
        window->raise();
    }

    // Asks the program `command` until `done` holds for its answer or `limit` passes; the last
    // answer. Between two asks the test reads what the program says for a moment: asked back to
    // back, the program would spend on answering the core that the work awaited needs.
    template <typename Done>
    Json askUntil(std::string_view command, Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        for (const auto deadline = std::chrono::steady_clock::now() + limit;;) {
            Json answer = reply(*client, command);
            if (done(answer) || std::chrono::steady_clock::now() >= deadline) return answer;
            program->readFor(pause);
        }
    }

    // A sound to feed the microphone: the feed (on a thread the caller starts) and where the sound
    // lies in it, in seconds from its start.
    struct SoundFeed {
        std::function<void(std::stop_token)> feed;
        double from = 0;
        double through = 0;
    };

    // Half a second of silence, the pop, then four seconds of silence, by when every capture is
    // due. A test that has seen what it waited for asks the feed to stop: the silence then ends
    // within a tenth of a second.
    SoundFeed popFeed() {
        std::vector<float> audio(8'000, 0.0f);
        const auto pop = fixtureSamples("pop.f32");
        EXPECT_FALSE(pop.empty());
        audio.insert(audio.end(), pop.begin(), pop.end());
        const double rate = test::PrivateSoundServer::defaultRate;
        const double through = double(audio.size()) / rate;
        return {[this, audio = std::move(audio)](std::stop_token stop) {
                    if (!server->feed(audio)) return;
                    const std::vector<float> silence(1'600, 0.0f);
                    for (int piece = 0; piece < 40 && !stop.stop_requested(); ++piece) {
                        if (!server->feed(silence)) return;
                    }
                },
                8'000 / rate, through};
    }

    // The pop, fed on a thread.
    std::jthread feedPop() { return std::jthread(popFeed().feed); }

    // `sound` (by default the pop) until `heard` holds, fed again (three feeds at most) only when
    // it did not within `limit` and the program said it dropped audio captured while the sound
    // was heard. Between two asks the program's standard error is read for a moment.
    test::FedSound feedUntilHeard(std::function<bool()> heard, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return feedUntilHeard(popFeed(), std::move(heard), limit);
    }
    test::FedSound feedUntilHeard(SoundFeed sound, std::function<bool()> heard,
                                  std::chrono::seconds limit = std::chrono::seconds(30)) {
        return test::feedUntilHeard({
            .feed = std::move(sound.feed),
            .heard =
                [this, heard = std::move(heard)] {
                    if (heard()) return true;
                    program->readFor(pause);
                    return false;
                },
            .said = [this] { return program->err(); },
            .soundFrom = sound.from,
            .soundThrough = sound.through,
            .limit = limit,
        });
    }

    // A capture that reaches the spool after the quit's flush looked leaves it unsaved, and the
    // program asks ("Can't save 1 changes") instead of quitting; a second quit, the user's retry,
    // finds it saved. On a loaded machine the blocked pop's capture can arrive that late.
    void quit() {
        for (int attempt = 1; attempt <= 2; ++attempt) {
            client.emplace(program->socketPath());
            EXPECT_EQ(reply(*client, "quit"), (Json{{"ok", true}}));
            const auto status = program->waitForExit(std::chrono::seconds(15));
            if (status) {
                EXPECT_EQ(*status, 0) << program->err();
                return;
            }
        }
        ADD_FAILURE() << "the program did not quit when asked twice\n" << program->err();
    }

    // How long the test leaves the program alone between two questions about work in progress.
    static constexpr std::chrono::milliseconds pause{50};

    std::string skip;
    test::TempDir home;
    std::unique_ptr<test::PrivateSoundServer> server;
    test::XvfbDisplay display;
    std::optional<test::XTestWindow> window;
    std::optional<test::RunningProgram> program;
    std::optional<test::ControlClient> client;
};

}  // namespace burlix::test
