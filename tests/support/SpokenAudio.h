#pragma once
// Speech for tests: espeak-ng says a sentence into a WAVE file in the test's temporary home, and
// the samples come back as 44.1 kHz mono floats (the clip pipeline's rate). A test that needs
// speech calls `spokenAudio44k` and skips with a clear message when espeak-ng cannot be run.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <expected>
#include <string>
#include <vector>

#include "BurlixCore/runtime/LinearResampler.h"
#include "Platform/AudioFile.h"
#include "support/TestSupport.h"

extern char** environ;

namespace burlix::test {

// `text` spoken by espeak-ng, peak-scaled to `peak`, at 44.1 kHz: by its default voice at its
// default speed, or by `voice` (an espeak-ng voice name such as "en-gb-x-rp+m3") at `wordsPerMinute`.
inline std::expected<std::vector<float>, std::string> spokenAudio44k(const std::string& text, float peak = 0.5f,
                                                                     const std::string& voice = {},
                                                                     int wordsPerMinute = 0) {
    TempDir folder("speech");
    const std::string wave = (folder / "speech.wav").string();
    std::vector<std::string> arguments{"espeak-ng", "-w", wave};
    if (!voice.empty()) arguments.insert(arguments.end(), {"-v", voice});
    if (wordsPerMinute > 0) arguments.insert(arguments.end(), {"-s", std::to_string(wordsPerMinute)});
    arguments.push_back(text);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) {
        return std::unexpected("espeak-ng cannot be started");
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected("cannot wait for espeak-ng");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("espeak-ng failed");
    auto contents = AudioFile::read(wave);
    if (!contents) return std::unexpected("espeak-ng wrote no readable audio");
    LinearResampler resampler(contents->sampleRate, 44100.0);
    std::vector<float> samples = resampler.process(contents->channel(0));
    float loudest = 0;
    for (float sample : samples) loudest = std::max(loudest, std::abs(sample));
    if (loudest > 0) {
        for (float& sample : samples) sample *= peak / loudest;
    }
    return samples;
}

}  // namespace burlix::test
