// What listening costs: the real burlix program, started as a user would (no arguments, its own
// home), listens to a private sound server's pipe source while a private X display takes its
// clicks. Each condition feeds audio at the microphone's pace and reports the program's CPU time
// over the audio's time, its five busiest threads, its wakeups per second (and the five threads
// that wake most), its threads and its peak memory; the pop condition also reports how long after
// each pop's onset the click reached the display, and the CPU time each pop cost, in all and by
// thread, above what the room condition (when it ran first) cost over the same time.
// It reports the figures and never fails on one; `scripts/bench-listening` builds and runs it.
//
//     burlix_listening_cost [--seconds N] [--only silence|room|speech|pops[,…]] [--pop-every S]
//                           [--memory-every S] [--program-log PATH] [--program-env NAME=VALUE]…
//                           [--pid-file PATH]
//     burlix_listening_cost --clicks [--keep-clips DIR] [--program-log PATH] [--program-env NAME=VALUE]…
//                           [--pid-file PATH]
//
// `--clicks` measures clicks instead of cost (bench/listening/LiveClicks.cpp says what it feeds;
// `scripts/live-clicks` builds and runs it); `--keep-clips DIR` copies the program's clips and
// sidecars to DIR when it has quit.
// `--pop-every S` spaces the pops S seconds apart (3 by default). `--memory-every S` prints, every
// S seconds of fed audio, the program's resident memory, its heap as the allocator sees it and the
// clips saved so far, so that a long run shows what each clip leaves behind (a long run of pops
// every 0.5 s, say `--only pops --seconds 1800 --pop-every 0.5 --memory-every 60`).
// `--program-log PATH` writes what the program said on its standard error to PATH at the end;
// `--program-env NAME=VALUE` (repeatable) starts the program with that variable besides (an
// allocator setting such as GLIBC_TUNABLES=glibc.malloc.arena_max=2, to compare).
//
// The sound server, the display and the program are the test helpers' own: each is stopped by
// its PID when this program ends, also when it is asked to end early (SIGINT, SIGTERM).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BurlixCore/runtime/LinearResampler.h"
#include "BurlixCore/support/TestRun.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/support/SpokenAudio.h"

#include "bench/listening/ListeningRun.h"
#include "bench/listening/LiveClicks.h"

namespace burlix {
namespace {

using livebench::Clock;
using livebench::micRate;
using livebench::percentile;
using livebench::stopping;

// ---- what the program used, read from /proc -------------------------------------------------

struct ThreadUse {
    std::string name;
    double cpuSeconds = 0;       // on the processor, from schedstat
    long long voluntary = 0;     // voluntary context switches: the thread slept and woke
};

struct ProcessUse {
    double cpuSeconds = 0;  // user + system of every thread, the ended ones too
    std::map<int, ThreadUse> threads;
    double peakRSSMegabytes = 0;
};

std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

long long statusField(const std::string& status, const std::string& key) {
    const auto at = status.find(key + ":");
    if (at == std::string::npos) return 0;
    return std::atoll(status.c_str() + at + key.size() + 1);
}

ProcessUse readUse(pid_t pid) {
    ProcessUse use;
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    // Fields 14 and 15 of stat (after the parenthesised name, which may hold spaces).
    const std::string stat = readAll(process / "stat");
    if (const auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) user = std::stoull(field);
            if (index == 15) {
                system = std::stoull(field);
                break;
            }
        }
        use.cpuSeconds = double(user + system) / double(sysconf(_SC_CLK_TCK));
    }
    use.peakRSSMegabytes = double(statusField(readAll(process / "status"), "VmHWM")) / 1024.0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(process / "task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ThreadUse thread;
        thread.name = readAll(it->path() / "comm");
        while (!thread.name.empty() && thread.name.back() == '\n') thread.name.pop_back();
        thread.cpuSeconds = double(std::atoll(readAll(it->path() / "schedstat").c_str())) / 1e9;
        thread.voluntary = statusField(readAll(it->path() / "status"), "voluntary_ctxt_switches");
        use.threads[std::atoi(it->path().filename().c_str())] = thread;
    }
    return use;
}

// ---- the audio of each condition, at the microphone's rate ------------------------------------

// −55 dBFS RMS, white.
std::vector<float> roomNoise(std::size_t count, std::mt19937& random) { return livebench::whiteNoise(count, -55.0, random); }

std::vector<float> toMicRate(const std::vector<float>& samples44k) {
    LinearResampler resampler(44'100.0, micRate);
    return resampler.process(samples44k);
}

struct Condition {
    std::string name;
    std::vector<float> audio;
    std::vector<std::size_t> onsets;  // sample index of each pop's onset
};

std::optional<Condition> makeCondition(const std::string& name, double seconds, double popEvery, std::string& problem) {
    const auto count = std::size_t(seconds * micRate);
    std::mt19937 random(64);
    Condition condition{name, {}, {}};
    if (name == "silence") {
        condition.audio.assign(count, 0.0f);
    } else if (name == "room") {
        condition.audio = roomNoise(count, random);
    } else if (name == "speech") {
        // Sentences with pauses of 1.5 s between them, over the room's noise.
        const std::vector<std::string> sentences{
            "The quick brown fox jumps over the lazy dog.", "Please send the report before the meeting tomorrow.",
            "I think we should move the button a little to the left.", "Open the file and read me the first line."};
        std::vector<std::vector<float>> spoken;
        for (const auto& sentence : sentences) {
            auto audio = test::spokenAudio44k(sentence, 0.3f);
            if (!audio) {
                problem = audio.error();
                return std::nullopt;
            }
            spoken.push_back(toMicRate(*audio));
        }
        condition.audio = roomNoise(count, random);
        std::size_t at = std::size_t(0.5 * micRate);
        for (std::size_t index = 0; at < count; ++index) {
            const auto& sentence = spoken[index % spoken.size()];
            for (std::size_t i = 0; i < sentence.size() && at + i < count; ++i) condition.audio[at + i] += sentence[i];
            at += sentence.size() + std::size_t(1.5 * micRate);
        }
    } else if (name == "pops") {
        // A pop every `popEvery` seconds over the room's noise.
        const auto pop = test::fixtureSamples("pop.f32");
        if (pop.empty()) {
            problem = "the pop fixture is missing";
            return std::nullopt;
        }
        const auto onset = livebench::fixtureClipOnset(pop, "pop.f32");
        if (!onset) {
            problem = "the pop fixture's index gives no start for the pop";
            return std::nullopt;
        }
        condition.audio = roomNoise(count, random);
        for (std::size_t at = std::size_t(1.0 * micRate); at + pop.size() < count; at += std::size_t(popEvery * micRate)) {
            for (std::size_t i = 0; i < pop.size(); ++i) condition.audio[at + i] += pop[i];
            condition.onsets.push_back(at + *onset);
        }
    } else {
        problem = "no condition named " + name;
        return std::nullopt;
    }
    return condition;
}

// ---- one run ----------------------------------------------------------------------------------

struct Result {
    std::string name;
    double audioSeconds = 0;
    double cpuRatio = 0;
    double wakeupsPerSecond = 0;
    double peakRSSMegabytes = 0;
    std::vector<std::pair<std::string, double>> busiest;  // name (threads of one name summed), share of a core
    std::vector<std::pair<std::string, double>> wakers;   // name (threads of one name summed), wakeups per second
    std::size_t threads = 0;                              // alive at the end of the condition
    double elapsed = 0;                                   // seconds the condition was fed
    double cpuSeconds = 0;
    std::map<std::string, double> cpuByName;              // seconds, threads of one name summed
    std::size_t pops = 0;
    std::vector<double> latenciesMs;
};

// Every `every` seconds while the condition is fed: the program's resident memory, the clips on
// disk so far and the growth of each since the first line. It also keeps the program's standard
// error drained, which a long run of pops would otherwise fill until the program's logging blocks.
void sampleMemory(test::ListeningProgram& listening, double every, const std::atomic<bool>& collecting) {
    const pid_t pid = listening.program->pid();
    const auto clipsFolder = listening.home.path() / "Documents/Roviro Clips";
    const auto started = Clock::now();
    std::optional<std::pair<long long, std::size_t>> first;
    auto next = started;
    while (collecting) {
        listening.program->readFor(std::chrono::milliseconds(200));
        if (every <= 0 || Clock::now() < next) continue;
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every));
        const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
        const long long rssKB = statusField(status, "VmRSS");
        const std::size_t clips = test::clipsUnder(clipsFolder).size();
        if (!first) first.emplace(rssKB, clips);
        const auto newClips = clips - first->second;
        fmt::print("memory   {:6.0f} s  clips {:5}  RSS {:7.1f} MB  anon {:7.1f} MB  growth {:+6.1f} MB",
                   std::chrono::duration<double>(Clock::now() - started).count(), clips, double(rssKB) / 1024.0,
                   double(statusField(status, "RssAnon")) / 1024.0, double(rssKB - first->first) / 1024.0);
        if (newClips > 0) fmt::print("  {:+.1f} KB per clip", double(rssKB - first->first) / double(newClips));
        fmt::print("\n");
        std::fflush(stdout);
    }
}

Result measure(test::ListeningProgram& listening, const Condition& condition, double memoryEvery) {
    const pid_t pid = listening.program->pid();
    livebench::PressCollector collector(*listening.window);
    std::atomic<bool> collecting{true};
    std::thread sampler([&] { sampleMemory(listening, memoryEvery, collecting); });
    const ProcessUse before = readUse(pid);
    const auto started = Clock::now();
    const auto starts = livebench::feed(*listening.server, condition.audio);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const ProcessUse after = readUse(pid);
    // The last pop's click may still be on its way.
    if (!condition.onsets.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    collecting = false;
    const std::vector<Clock::time_point>& presses = collector.stop();
    sampler.join();

    Result result;
    result.name = condition.name;
    result.audioSeconds = double(std::min(condition.audio.size(), starts.size() * std::size_t(micRate))) / micRate;
    result.cpuRatio = (after.cpuSeconds - before.cpuSeconds) / std::max(elapsed, 1e-9);
    result.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    result.elapsed = elapsed;
    result.threads = after.threads.size();
    long long switches = 0;
    std::map<std::string, double> byName;
    std::map<std::string, double> wakeupsByName;
    for (const auto& [tid, thread] : after.threads) {
        const auto earlier = before.threads.find(tid);
        const double cpu = thread.cpuSeconds - (earlier != before.threads.end() ? earlier->second.cpuSeconds : 0);
        const long long woke = thread.voluntary - (earlier != before.threads.end() ? earlier->second.voluntary : 0);
        switches += woke;
        result.cpuByName[thread.name] += cpu;
        byName[thread.name] += cpu / std::max(elapsed, 1e-9);
        wakeupsByName[thread.name] += double(woke) / std::max(elapsed, 1e-9);
    }
    result.wakeupsPerSecond = double(switches) / std::max(elapsed, 1e-9);
    result.peakRSSMegabytes = after.peakRSSMegabytes;
    const auto topFive = [](const std::map<std::string, double>& figures) {
        std::vector<std::pair<std::string, double>> top(figures.begin(), figures.end());
        std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (top.size() > 5) top.resize(5);
        return top;
    };
    result.busiest = topFive(byName);
    result.wakers = topFive(wakeupsByName);

    // Each press belongs to the newest onset before it, when that onset is under a second old.
    result.pops = 0;
    std::vector<Clock::time_point> onsetTimes;
    for (std::size_t onset : condition.onsets) {
        const auto at = livebench::fedAt(starts, onset);
        if (!at) break;
        onsetTimes.push_back(*at);
    }
    result.pops = onsetTimes.size();
    std::vector<bool> matched(onsetTimes.size(), false);
    for (const auto& press : presses) {
        for (std::size_t index = onsetTimes.size(); index-- > 0;) {
            if (onsetTimes[index] > press) continue;
            const double ms = std::chrono::duration<double, std::milli>(press - onsetTimes[index]).count();
            if (ms < 1000 && !matched[index]) {
                matched[index] = true;
                result.latenciesMs.push_back(ms);
            }
            break;
        }
    }
    return result;
}

void print(const Result& result) {
    std::string threads;
    for (const auto& [name, share] : result.busiest) threads += fmt::format("{} {:.4f}, ", name, share);
    if (!threads.empty()) threads.resize(threads.size() - 2);
    fmt::print("{:<8} audio {:5.1f} s  cpu/audio {:.4f}  wakeups/s {:6.1f}  threads {}  peak RSS {:5.1f} MB\n",
               result.name, result.audioSeconds, result.cpuRatio, result.wakeupsPerSecond, result.threads,
               result.peakRSSMegabytes);
    fmt::print("         busiest threads (share of a core): {}\n", threads);
    std::string wakers;
    for (const auto& [name, rate] : result.wakers) wakers += fmt::format("{} {:.1f}, ", name, rate);
    if (!wakers.empty()) wakers.resize(wakers.size() - 2);
    fmt::print("         most wakeful threads (wakeups/s): {}\n", wakers);
    if (result.pops > 0) {
        fmt::print("         pop -> click: {} of {} pops clicked, median {:.1f} ms, p95 {:.1f} ms\n",
                   result.latenciesMs.size(), result.pops, percentile(result.latenciesMs, 0.5),
                   percentile(result.latenciesMs, 0.95));
    }
    std::fflush(stdout);
}

// What each pop cost: the pop condition's CPU time over its pops, and, when the room condition
// ran before it, the same above the room's rate over the same time, in all and by thread (the
// clip's road runs on threads named after its stages). Threads under 0.5 ms a pop are left out.
void printPerPop(const Result& pops, const Result* room) {
    if (pops.pops == 0) return;
    const double count = double(pops.pops);
    fmt::print("         cpu per pop: {:.1f} ms in all", pops.cpuSeconds / count * 1e3);
    if (room == nullptr || room->elapsed <= 0) {
        fmt::print(" (run the room condition first for the part above it)\n");
        return;
    }
    const double scale = pops.elapsed / room->elapsed;
    fmt::print(", {:.1f} ms above room noise\n", (pops.cpuSeconds - room->cpuSeconds * scale) / count * 1e3);
    std::vector<std::pair<std::string, double>> byThread;
    for (const auto& [name, seconds] : pops.cpuByName) {
        const auto quiet = room->cpuByName.find(name);
        const double above = (seconds - (quiet != room->cpuByName.end() ? quiet->second * scale : 0)) / count * 1e3;
        if (above >= 0.5) byThread.emplace_back(name, above);
    }
    std::sort(byThread.begin(), byThread.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [name, ms] : byThread) text += fmt::format("{} {:.1f}, ", name, ms);
    if (!text.empty()) text.resize(text.size() - 2);
    fmt::print("         per pop by thread (ms above room): {}\n", text);
    std::fflush(stdout);
}

int run(int argc, char** argv) {
    double seconds = 60;
    std::vector<std::string> names{"silence", "room", "speech", "pops"};
    std::string pidFile;
    double popEvery = 3.0;
    double memoryEvery = 0;
    std::string programLog;
    std::vector<std::string> programEnvironment;
    bool clicks = false;
    std::string keepClips;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--seconds" && index + 1 < argc) {
            seconds = std::max(3.0, std::atof(argv[++index]));
        } else if (argument == "--only" && index + 1 < argc) {
            // One condition or several, comma-separated ("room,pops" gives the part of a pop above room).
            names.clear();
            std::string list = argv[++index];
            for (std::size_t start = 0; start <= list.size();) {
                const auto comma = std::min(list.find(',', start), list.size());
                if (comma > start) names.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (argument == "--pop-every" && index + 1 < argc) {
            popEvery = std::max(0.2, std::atof(argv[++index]));
        } else if (argument == "--memory-every" && index + 1 < argc) {
            memoryEvery = std::max(1.0, std::atof(argv[++index]));
        } else if (argument == "--program-log" && index + 1 < argc) {
            programLog = argv[++index];
        } else if (argument == "--program-env" && index + 1 < argc) {
            programEnvironment.emplace_back(argv[++index]);
        } else if (argument == "--clicks") {
            clicks = true;
        } else if (argument == "--keep-clips" && index + 1 < argc) {
            keepClips = argv[++index];
        } else if (argument == "--pid-file" && index + 1 < argc) {
            pidFile = argv[++index];
        } else {
            fmt::print(stderr, "usage: {} [--seconds N] [--only silence|room|speech|pops[,…]] [--pop-every S] "
                       "[--memory-every S] [--program-log PATH] [--program-env NAME=VALUE]… [--pid-file PATH]\n"
                       "       {} --clicks [--keep-clips DIR] [--program-log PATH] [--program-env NAME=VALUE]… [--pid-file PATH]\n",
                       argv[0], argv[0]);
            return 2;
        }
    }

    std::vector<Condition> conditions;
    std::optional<livebench::ClickRun> clickRun;
    if (clicks) {
        std::string problem;
        clickRun = livebench::makeClickRun(problem);
        if (!clickRun) {
            fmt::print(stderr, "live clicks: {}\n", problem);
            return 1;
        }
        names.clear();
    }
    for (const auto& name : names) {
        std::string problem;
        auto condition = makeCondition(name, seconds, popEvery, problem);
        if (!condition) {
            fmt::print(stderr, "listening cost: {}\n", problem);
            return 1;
        }
        conditions.push_back(std::move(*condition));
    }

    test::ListeningProgram listening("listening-cost");
    if (!listening.skip.empty()) {
        fmt::print(stderr, "listening cost: cannot set up: {}\n", listening.skip);
        return 1;
    }
    if (!pidFile.empty()) {
        std::ofstream file(pidFile);
        file << listening.server->pid() << "\n" << listening.display.pid() << "\n";
    }
    listening.listen("Verdicts", nlohmann::json::object(), programEnvironment);
    if (::testing::Test::HasFatalFailure() || !listening.client) {
        fmt::print(stderr, "listening cost: the program did not start listening\n{}\n",
                   listening.program ? listening.program->err() : std::string());
        return 1;
    }
    if (!pidFile.empty()) {
        std::ofstream file(pidFile, std::ios::app);
        file << listening.program->pid() << "\n";
    }
    // Launch work (loading models, the upkeep pass five seconds in) is not listening: let it pass
    // with five seconds of silence before the first condition.
    livebench::feed(*listening.server, std::vector<float>(std::size_t(6 * micRate), 0.0f));

    if (clickRun) {
        livebench::reportClicks(listening, *clickRun);
    } else {
        fmt::print("burlix listening cost ({:.0f} s of audio per condition, {} cores)\n", seconds,
                   std::thread::hardware_concurrency());
    }
    std::vector<Result> results;
    for (const auto& condition : conditions) {
        if (stopping) break;
        results.push_back(measure(listening, condition, memoryEvery));
        print(results.back());
        if (results.back().pops > 0) {
            const auto room = std::find_if(results.begin(), results.end(), [](const Result& r) { return r.name == "room"; });
            printPerPop(results.back(), room != results.end() ? &*room : nullptr);
        }
    }
    if (!stopping) listening.quit();
    if (!programLog.empty()) std::ofstream(programLog) << listening.program->err();
    if (!keepClips.empty()) {
        // The clips and their sidecars, for `burlix --explain-pops` on a pop or sentence that clicked.
        std::error_code error;
        std::filesystem::copy(listening.home.path() / "Documents/Roviro Clips", keepClips,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, error);
        if (error) fmt::print(stderr, "could not keep the clips in {}: {}\n", keepClips, error.message());
    }
    return 0;
}

}  // namespace
}  // namespace burlix

int main(int argc, char** argv) {
    // Folders of this run (the program's home, the speech files) lie under a temporary folder of
    // this process, never under the user's own home.
    burlix::TestRun::markTestFrameworkLoaded();
    struct sigaction action {};
    action.sa_handler = [](int) { burlix::livebench::stopping = true; };
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const int status = burlix::run(argc, argv);
    std::error_code ignored;
    std::filesystem::remove_all(burlix::TestRun::home(), ignored);
    return status;
}
