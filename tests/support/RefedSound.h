#pragma once
// A sound fed to the running program's microphone again when the program lost it. On a busy
// machine the program's recogniser can fall more than 75 ms behind the microphone, and then it
// rightly drops the audio (it must not act on stale audio) and says so on standard error. A test
// waiting for what a sound does cannot tell such a lost sound from one the program heard and
// ignored, unless it reads that line: `feedUntilHeard` feeds the sound, waits for what the test
// waits for, and feeds it again only when that did not come and the program said it dropped audio
// captured while the sound could have been (the line gives the capture times on the monotonic
// clock, which the test shares), a few times at most. Audio dropped around a sound the program
// heard, whose effect was only slow, never makes a second sound. A sound heard and not acted on is never fed again: that is the
// test's answer, and a test whose sound must do nothing asks for something it does when heard
// (its clip, its history line), never for the absence of an action.
#include <time.h>

#include <chrono>
#include <functional>
#include <regex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace burlix::test {

// What the program writes when its recogniser dropped audio it fell behind on.
inline constexpr std::string_view droppedAudioLine = "[Burlix] Recogniser behind the microphone: dropped ";

struct Refeeding {
    // Feeds the sound once (with whatever follows it), on the thread the helper starts; returns
    // early when asked to stop.
    std::function<void(std::stop_token)> feed;
    // Whether what the test waits for has come; may wait a moment, and must leave the program's
    // standard error read (what `said` returns is what was read).
    std::function<bool()> heard;
    // Everything the program wrote to standard error so far.
    std::function<std::string()> said;
    // Where the sound lies in what `feed` writes (seconds from its start, its first to its last
    // sample).
    double soundFrom = 0;
    double soundThrough = 0;
    // How long one feed waits for `heard`: the test's one generous limit.
    std::chrono::seconds limit{30};
    int mostFeeds = 3;
};

struct FedSound {
    bool heard = false;
    int feeds = 0;
    // The last feed, perhaps still feeding what follows the sound: the test stops and joins it.
    std::jthread feeder;
    // The program's lines about dropped audio, for a failure's message.
    std::string drops;
};

// The monotonic clock, in seconds: the program's uptime.
inline double uptimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The program's lines in `text` from `from` on about dropped audio captured between `earliest`
// and `latest` (uptime seconds); a line without capture times counts.
inline std::string droppedAudioLines(const std::string& text, std::size_t from, double earliest, double latest) {
    static const std::regex captured(R"(captured between ([0-9.]+) and ([0-9.]+) s of uptime)");
    std::string lines;
    for (auto found = text.find(droppedAudioLine, from); found != std::string::npos;
         found = text.find(droppedAudioLine, found + 1)) {
        const auto end = text.find('\n', found);
        const std::string line = text.substr(found, end == std::string::npos ? std::string::npos : end - found);
        std::smatch times;
        if (std::regex_search(line, times, captured) &&
            (std::stod(times[2].str()) < earliest || std::stod(times[1].str()) > latest)) {
            continue;
        }
        lines += line + "\n";
    }
    return lines;
}

inline FedSound feedUntilHeard(const Refeeding& refeeding) {
    constexpr double soundServerLatency = 1.5;
    FedSound fed;
    while (fed.feeds < refeeding.mostFeeds) {
        if (fed.feeder.joinable()) {
            // The earlier feed ends before the sound is fed again: the microphone is one stream.
            fed.feeder.request_stop();
            fed.feeder.join();
        }
        const std::size_t before = refeeding.said().size();
        const double fedAt = uptimeNow();
        fed.feeder = std::jthread(refeeding.feed);
        ++fed.feeds;
        for (const auto deadline = std::chrono::steady_clock::now() + refeeding.limit;
             std::chrono::steady_clock::now() < deadline;) {
            if (refeeding.heard()) {
                fed.heard = true;
                return fed;
            }
        }
        // The sound server passes audio on within about a second of its being written (more when
        // an earlier feed's last audio still waited in the pipe).
        const std::string drops = droppedAudioLines(refeeding.said(), before, fedAt + refeeding.soundFrom - 0.1,
                                                    fedAt + refeeding.soundThrough + soundServerLatency);
        fed.drops += drops;
        // Not heard, and none of the sound was dropped: the program heard it and did nothing.
        if (drops.empty()) return fed;
    }
    return fed;
}

}  // namespace burlix::test
