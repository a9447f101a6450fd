// Live clicks: what a new user's program clicks on. Each sound is fed alone over a faint hiss
// (−76 dBFS RMS, a quiet room through a good microphone), 2 s of it after the sound:
// - the recorded pops (tests/fixtures/recorded-pops), each at −20 and −30 dBFS peak, with its
//   onset moved by eighths of the 15 ms hop from one feed to the next, so that every pop meets the
//   program's windows in eight phases;
// - the shipped test pops (tests/fixtures/shipped-model-clips), at their own level, in the same
//   eight phases;
// - sentences that start with plosives, spoken by espeak-ng in several voices at two speeds, at
//   a speaking level (−10 dBFS peak).
// A press the display saw belongs to the newest sound that began before it. A pop clicked when a
// press came within a second of its onset; a sentence clicked when one came before the next sound.
#include "bench/listening/LiveClicks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "BurlixCore/runtime/LinearResampler.h"
#include "bench/listening/ListeningRun.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/support/SpokenAudio.h"

namespace burlix::livebench {
namespace {

constexpr double hissDBFS = -76.0;
constexpr double sentencePeakDBFS = -10.0;
constexpr std::array<double, 2> popPeaksDBFS{-20.0, -30.0};
// The recogniser's hop at the microphone's rate, and the eight phases of a pop within it.
constexpr std::size_t hop = std::size_t(micRate * 0.015);
constexpr std::size_t phases = 8;
// Every sound starts on the hop grid of the run's start plus its phase: a whole number of hops
// (134, 2.01 s) from one pop's slot to the next.
constexpr std::size_t popSlot = 134 * hop;
constexpr std::size_t quietAfterSentence = std::size_t(2.0 * micRate);

constexpr std::array<std::string_view, 3> recordedPops{"bo4", "p", "pen"};
constexpr std::array<std::string_view, 2> testPops{"pop", "pop-in-noise"};
constexpr std::array<std::string_view, 5> sentences{
    "Put the paper by the bed.", "Bob picked a pepper.", "Please pass the butter.", "Paul bought a pair of boots.",
    "The quick brown fox jumps over the lazy dog."};
// espeak-ng voices (a male and a female American, a British and a Scottish one) and speeds in
// words a minute: a slow, careful speaker and a brisk one.
constexpr std::array<std::string_view, 4> voices{"en-us", "en-us+f3", "en-gb-x-rp", "en-gb-scotland+m3"};
constexpr std::array<int, 2> speeds{140, 200};

std::vector<float> scaledToPeak(std::vector<float> sound, double peakDBFS) {
    float peak = 0;
    for (float sample : sound) peak = std::max(peak, std::abs(sample));
    const float gain = peak > 0 ? float(std::pow(10.0, peakDBFS / 20.0)) / peak : 0.0f;
    for (float& sample : sound) sample *= gain;
    return sound;
}

// Lays `sound` over the run's audio at `at`, growing the audio with hiss to hold it and
// `quietAfter` samples after it.
void lay(ClickRun& run, const std::vector<float>& sound, std::size_t at, std::size_t quietAfter, std::mt19937& random) {
    const std::size_t end = at + sound.size() + quietAfter;
    if (run.audio.size() < end) {
        const auto more = whiteNoise(end - run.audio.size(), hissDBFS, random);
        run.audio.insert(run.audio.end(), more.begin(), more.end());
    }
    for (std::size_t i = 0; i < sound.size(); ++i) run.audio[at + i] += sound[i];
}

double secondsOf(std::size_t samples) { return double(samples) / micRate; }

std::string wallClock(Clock::time_point at) {
    const auto wall = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - at);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
    return fmt::format("{:02}:{:02}:{:02}.{:03} UTC", utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

void reportPops(const ClickRun& run, FedSound::Kind kind, const std::string& title,
                const std::map<std::size_t, std::vector<double>>& delaysBySound) {
    std::size_t count = 0, clicked = 0;
    std::vector<double> firstDelays;
    std::map<std::string, std::pair<std::size_t, std::size_t>> byPop;  // clicked, fed, by the label's name and level
    std::vector<std::string> missed, doubled;
    for (std::size_t index = 0; index < run.sounds.size(); ++index) {
        const FedSound& sound = run.sounds[index];
        if (sound.kind != kind) continue;
        ++count;
        const std::string group = sound.label.substr(0, sound.label.find(" phase"));
        ++byPop[group].second;
        const auto found = delaysBySound.find(index);
        if (found == delaysBySound.end()) {
            missed.push_back(sound.label);
            continue;
        }
        ++clicked;
        ++byPop[group].first;
        firstDelays.push_back(found->second.front());
        if (found->second.size() > 1) doubled.push_back(fmt::format("{} ({} clicks)", sound.label, found->second.size()));
    }
    if (count == 0) return;
    fmt::print("{}: {} of {} clicked ({:.0f}%)", title, clicked, count, 100.0 * double(clicked) / double(count));
    if (!firstDelays.empty()) {
        fmt::print(", delay after the onset: median {:.0f} ms, p95 {:.0f} ms, max {:.0f} ms", percentile(firstDelays, 0.5),
                   percentile(firstDelays, 0.95), *std::max_element(firstDelays.begin(), firstDelays.end()));
    }
    fmt::print("\n");
    for (const auto& [group, figures] : byPop) fmt::print("  {:<22} {} of {}\n", group, figures.first, figures.second);
    std::string delays;
    for (double delay : firstDelays) delays += fmt::format("{:.0f} ", delay);
    fmt::print("  each click's delay (ms): {}\n", delays);
    for (const auto& label : missed) fmt::print("  no click: {}\n", label);
    for (const auto& label : doubled) fmt::print("  more than one click: {}\n", label);
}

}  // namespace

std::optional<ClickRun> makeClickRun(std::string& problem) {
    std::mt19937 random(76);
    ClickRun run;
    std::size_t at = std::size_t(1.0 * micRate);
    const auto addPop = [&](FedSound::Kind kind, const std::string& label, const std::vector<float>& pop, std::size_t onset) {
        for (std::size_t phase = 0; phase < phases; ++phase) {
            const std::size_t start = at + phase * hop / phases;
            lay(run, pop, start, popSlot - std::min(popSlot, pop.size() + phase * hop / phases), random);
            run.sounds.push_back({kind, fmt::format("{} phase {}/{}", label, phase, phases), start + onset, start + pop.size()});
            at += popSlot;
        }
    };
    for (const auto name : recordedPops) {
        const auto pop = test::fixtureSamples(std::string(name) + ".f32", "recorded-pops");
        const auto onset = firstAtTenthOfPeak(pop);
        if (!onset) {
            problem = fmt::format("the recorded pop {} is missing", name);
            return std::nullopt;
        }
        for (double peak : popPeaksDBFS) {
            addPop(FedSound::Kind::recordedPop, fmt::format("{} {:.0f} dBFS", name, peak), scaledToPeak(pop, peak), *onset);
        }
    }
    for (const auto name : testPops) {
        const std::string file = std::string(name) + ".f32";
        const auto pop = test::fixtureSamples(file);
        const auto onset = fixtureClipOnset(pop, file);
        if (!onset) {
            problem = fmt::format("the test pop {} or its start in clips.json is missing", file);
            return std::nullopt;
        }
        addPop(FedSound::Kind::testPop, std::string(name), pop, *onset);
    }
    for (const auto voice : voices) {
        for (const int speed : speeds) {
            for (const auto sentence : sentences) {
                auto spoken = test::spokenAudio44k(std::string(sentence), 1.0f, std::string(voice), speed);
                if (!spoken) {
                    problem = spoken.error();
                    return std::nullopt;
                }
                LinearResampler resampler(44'100.0, micRate);
                const auto sound = scaledToPeak(resampler.process(*spoken), sentencePeakDBFS);
                lay(run, sound, at, quietAfterSentence, random);
                run.sounds.push_back({FedSound::Kind::sentence, fmt::format("\"{}\" ({}, {} wpm)", sentence, voice, speed),
                                      at, at + sound.size()});
                at += sound.size() + quietAfterSentence;
            }
        }
    }
    return run;
}

void reportClicks(test::ListeningProgram& listening, const ClickRun& run) {
    fmt::print("burlix live clicks: {} sounds, {:.0f} s of audio, {} cores\n", run.sounds.size(), secondsOf(run.audio.size()),
               std::thread::hardware_concurrency());
    std::fflush(stdout);
    PressCollector collector(*listening.window);
    std::atomic<bool> feeding{true};
    // The program's standard error kept drained: a full pipe would block its logging.
    std::thread drain([&] {
        while (feeding) listening.program->readFor(std::chrono::milliseconds(200));
    });
    const auto starts = feed(*listening.server, run.audio);
    // The last sound's click may still be on its way.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    feeding = false;
    drain.join();
    const std::vector<Clock::time_point>& presses = collector.stop();

    // Each press belongs to the newest sound whose onset was fed before it.
    std::vector<Clock::time_point> onsets;
    for (const FedSound& sound : run.sounds) {
        const auto at = fedAt(starts, sound.onset);
        if (!at) break;
        onsets.push_back(*at);
    }
    std::map<std::size_t, std::vector<double>> delaysBySound;  // milliseconds after the onset
    std::vector<Clock::time_point> strays;
    for (const auto& press : presses) {
        const auto after = std::upper_bound(onsets.begin(), onsets.end(), press);
        if (after == onsets.begin()) {
            strays.push_back(press);
            continue;
        }
        const auto index = std::size_t(after - onsets.begin()) - 1;
        const double ms = std::chrono::duration<double, std::milli>(press - onsets[index]).count();
        if (run.sounds[index].kind != FedSound::Kind::sentence && ms >= 1000) {
            strays.push_back(press);
            continue;
        }
        delaysBySound[index].push_back(ms);
    }
    if (onsets.size() < run.sounds.size()) fmt::print("(stopped early: {} of {} sounds fed)\n", onsets.size(), run.sounds.size());
    reportPops(run, FedSound::Kind::recordedPop, "recorded pops", delaysBySound);
    reportPops(run, FedSound::Kind::testPop, "test pops", delaysBySound);

    std::size_t sentenceCount = 0;
    std::vector<std::string> clicked;
    for (std::size_t index = 0; index < onsets.size(); ++index) {
        const FedSound& sound = run.sounds[index];
        if (sound.kind != FedSound::Kind::sentence) continue;
        ++sentenceCount;
        const auto found = delaysBySound.find(index);
        if (found == delaysBySound.end()) continue;
        std::string when;
        for (double ms : found->second) {
            when += fmt::format("{}{:.2f} s ({})", when.empty() ? "" : ", ", ms / 1000.0,
                                wallClock(onsets[index] + std::chrono::microseconds(std::int64_t(ms * 1000))));
        }
        clicked.push_back(fmt::format("{}, {:.2f} s long: clicked at {}", sound.label, secondsOf(sound.end - sound.onset), when));
    }
    fmt::print("sentences: {} of {} clicked\n", clicked.size(), sentenceCount);
    for (const auto& line : clicked) fmt::print("  {}\n", line);
    for (const auto& press : strays) fmt::print("a click more than a second after a pop, or before the first sound: {}\n", wallClock(press));
    std::fflush(stdout);
}

}  // namespace burlix::livebench
