#pragma once
// What the replay mode tests share: a constant-output model installed as a library model under
// the test home, clips written in code, and the two output streams captured as text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/runtime/RoviroModelFixture.h"
#include "Burlix/app/ReplayModeArguments.h"
#include "Platform/AudioFile.h"
#include "Platform/UserDefaults.h"

namespace burlix::test {

// A library model named `name` whose scores are `probabilities` (in label order) on every
// window; loaded as "library:" + name.
inline void installConstantModel(const std::string& name, const std::vector<std::string>& labels,
                                 const std::vector<float>& probabilities) {
    std::vector<float> logits;
    for (float probability : probabilities) logits.push_back(std::log(probability));
    const auto folder = ModelLibrary::defaultRoot() / name;
    std::filesystem::create_directories(folder);
    constantModel(labels, logits).write(folder, "RoviroTrainedModel");
}

// The title a library model is shown under: its name only when the name is admitted as a model
// name, else its opaque form.
inline std::string libraryTitle(const std::string& name) { return "library " + CaptureNameAdmission::modelOutput(name); }

// The labels of the fixture model most tests use: pop scores 0.99 everywhere, and one label
// that may not appear in output.
inline const std::vector<std::string> fixtureLabels{"silence", "background", "speech", "pop", "Odd Label"};
inline const std::vector<float> fixtureScores{0.002f, 0.003f, 0.001f, 0.99f, 0.004f};

// Sound settings as the program stores them under "roviroSoundSettings": sound, settings, sound, ….
inline UserDefaults::Value::Data encodedSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& settings) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& [sound, each] : settings) {
        array.push_back(sound.rawValue());
        array.push_back(each.toJSON());
    }
    const auto text = array.dump();
    return {text.begin(), text.end()};
}

// Writes mono `samples` at `rate` as 24-bit FLAC (or another format).
inline void writeClip(const std::filesystem::path& path, const std::vector<float>& samples, int rate = 16000,
                      AudioFile::Format format = AudioFile::Format::flac24, int channels = 1) {
    ASSERT_TRUE(AudioFile::write(path, samples, rate, channels, format).has_value()) << path;
}

// `seconds` of silence at 16 kHz with a loud square burst from `burstStart` to `burstEnd`
// (seconds): power about 9830 there (RMS 0.3), 0 elsewhere.
inline std::vector<float> burstClip(double seconds, double burstStart, double burstEnd) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
    for (auto i = static_cast<std::size_t>(burstStart * 16000); i < static_cast<std::size_t>(burstEnd * 16000); ++i) {
        samples[i] = i % 2 == 0 ? 0.3f : -0.3f;
    }
    return samples;
}

// Both streams of a mode, read back as text.
class CapturedStreams {
public:
    CapturedStreams() : out_(std::tmpfile()), err_(std::tmpfile()) {}
    ~CapturedStreams() {
        std::fclose(out_);
        std::fclose(err_);
    }
    CapturedStreams(const CapturedStreams&) = delete;
    CapturedStreams& operator=(const CapturedStreams&) = delete;

    ReplayModeStreams streams() const { return {out_, err_}; }
    std::string out() const { return contents(out_); }
    std::string err() const { return contents(err_); }

private:
    static std::string contents(std::FILE* file) {
        std::fflush(file);
        std::string text;
        std::rewind(file);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
        std::fseek(file, 0, SEEK_END);
        return text;
    }
    std::FILE* out_;
    std::FILE* err_;
};

// What one run of a mode returned and wrote.
struct ModeRun {
    std::optional<std::int32_t> status;
    std::string out;
    std::string err;
};

// Runs `mode` (a mode's `run`) with `arguments` and `defaults`, capturing both streams.
template <typename Mode>
ModeRun runMode(Mode mode, const std::vector<std::string>& arguments, const UserDefaults& defaults) {
    CapturedStreams captured;
    const auto status = mode(arguments, defaults, captured.streams());
    return {status, captured.out(), captured.err()};
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        result.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

}  // namespace burlix::test
