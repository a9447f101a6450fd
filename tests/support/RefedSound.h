#pragma once
// A sound fed to the running program's microphone again when the program lost it. On a busy
// machine the program's recogniser can fall more than 75 ms behind the microphone, and then it
// rightly drops the audio (it must not act on stale audio) and says so on standard error. A test
// waiting for what a sound does cannot tell such a lost sound from one the program heard and
// ignored, unless it reads that line: `feedUntilHeard` feeds the sound, waits for what the test
// waits for, and feeds it again only when that did not come and the program said it dropped audio
// meanwhile, a few times at most. A sound heard and not acted on is never fed again: that is the
// test's answer, and a test whose sound must do nothing asks for something it does when heard
// (its clip, its history line), never for the absence of an action.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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

// The program's lines about dropped audio in `text` from `from` on, and where the text ended.
inline std::string droppedAudioLines(const std::string& text, std::size_t from) {
    std::string lines;
    for (auto found = text.find(droppedAudioLine, from); found != std::string::npos;
         found = text.find(droppedAudioLine, found + 1)) {
        const auto end = text.find('\n', found);
        lines += text.substr(found, end == std::string::npos ? std::string::npos : end - found + 1);
    }
    return lines;
}

inline FedSound feedUntilHeard(const Refeeding& refeeding) {
    FedSound fed;
    while (fed.feeds < refeeding.mostFeeds) {
        if (fed.feeder.joinable()) {
            // The earlier feed ends before the sound is fed again: the microphone is one stream.
            fed.feeder.request_stop();
            fed.feeder.join();
        }
        const std::size_t before = refeeding.said().size();
        fed.feeder = std::jthread(refeeding.feed);
        ++fed.feeds;
        for (const auto deadline = std::chrono::steady_clock::now() + refeeding.limit;
             std::chrono::steady_clock::now() < deadline;) {
            if (refeeding.heard()) {
                fed.heard = true;
                return fed;
            }
        }
        const std::string drops = droppedAudioLines(refeeding.said(), before);
        fed.drops += drops;
        // Not heard, and nothing was dropped: the program heard the sound and did nothing.
        if (drops.empty()) return fed;
    }
    return fed;
}

}  // namespace burlix::test
