#include "tools/models/RecordedSounds.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "Platform/AudioFile.h"
#include "Platform/Digest.h"
#include "tools/models/LabelledClips.h"
#include "tools/models/SoundSynthesis.h"

namespace burlix::tools {

namespace {

const std::filesystem::path kDrumKits = "/usr/share/hydrogen/data/drumkits";
const std::filesystem::path kMusic = "/usr/share/games/wesnoth/1.16/data/core/music";
const std::filesystem::path kTuxPaint = "/usr/share/tuxpaint";
const std::filesystem::path kNotifications = "/usr/share/sounds/freedesktop/stereo";

// Music is long: a minute and a half of each piece, from its middle, is kept.
constexpr double kKeptMusicSeconds = 90;

bool isSoundFile(const std::filesystem::path& file) {
    static const std::string kExtensions[] = {".wav", ".flac", ".aiff", ".aif", ".ogg", ".oga"};
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}


// Recorded pops and plops (a game's or a toy's "pop.ogg", "bubble_pop2.wav", "plop.wav") are
// kept for checking the models independently: the trainer never reads one, in whichever
// package or folder it lies. A pop inside a longer word ("hippopotamus") is not one.
bool recordedPop(const std::filesystem::path& file) {
    static const std::regex kPop(R"((^|[^a-z])(pop|plop)(s|ping|ped|per)?([^a-z]|$))");
    for (const std::filesystem::path& name : {file.stem(), file.parent_path().filename()}) {
        std::string lower = name.string();
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (std::regex_search(lower, kPop)) return true;
    }
    return false;
}

bool trainingFile(const std::filesystem::path& file) {
    return RecordingLibrary::trainingGroup(file.filename().string()) &&
           RecordingLibrary::trainingGroup(file.stem().string()) && !recordedPop(file);
}

std::vector<float> trimmedAndPeakNormalised(std::vector<float> samples) {
    float peak = 0;
    for (float value : samples) {
        peak = std::max(peak, std::abs(value));
    }
    if (!(peak > 0)) {
        return {};
    }
    const auto audible = [&](float value) { return std::abs(value) > peak * 1e-3F; };
    const auto first = std::find_if(samples.begin(), samples.end(), audible);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), audible).base();
    std::vector<float> out(first, last);
    for (float& value : out) {
        value /= peak;
    }
    return out;
}

}  // namespace

std::vector<std::filesystem::path> soundFiles(const std::filesystem::path& folder, bool recursive) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return files;
    }
    const auto take = [&](const std::filesystem::directory_entry& entry) {
        if (entry.is_regular_file(error) && isSoundFile(entry.path())) {
            files.push_back(entry.path());
        }
    };
    if (recursive) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
            take(entry);
        }
    } else {
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            take(entry);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool RecordingLibrary::trainingGroup(std::string_view group) {
    const auto digest = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(group.data()), group.size()));
    return digest[0] % 2 == 0;
}

std::optional<std::vector<float>> readRecording(const std::filesystem::path& file) {
    auto contents = AudioFile::read(file);
    if (!contents || contents->channels < 1) {
        return std::nullopt;
    }
    const auto channels = static_cast<std::size_t>(contents->channels);
    std::vector<float> mono(contents->samples.size() / channels);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        double sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += contents->samples[i * channels + c];
        }
        mono[i] = static_cast<float>(sum / static_cast<double>(channels));
    }
    std::vector<float> out = trimmedAndPeakNormalised(toModelRate(mono, contents->sampleRate));
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

const RecordingLibrary& RecordingLibrary::shared() {
    static const RecordingLibrary library;
    return library;
}

RecordingLibrary::RecordingLibrary() {
    Kind drums{"drums", {}, {}};
    for (const auto& kit : soundFiles(kDrumKits, true)) {
        // The kit is the folder directly below the drum kits' folder.
        const auto relative = std::filesystem::relative(kit, kDrumKits);
        if (trainingGroup(relative.begin()->string()) && !recordedPop(kit)) {
            drums.files.push_back(kit);
        }
    }
    Kind music{"music", {}, {}};
    for (const auto& piece : soundFiles(kMusic, false)) {
        if (trainingFile(piece)) {
            music.files.push_back(piece);
        }
    }
    // Tux Paint's stamps carry spoken descriptions and words in many languages ("name_desc.ogg",
    // "name_desc_fr.ogg", "7_en_GB.ogg") beside their sound effects ("name.ogg").
    static const std::regex kSpoken(R"(.*(_desc(_[a-z]{2,3}(_[a-zA-Z]{2})?)?|_[a-z]{2,3}(_[a-zA-Z]{2})?)\.(ogg|wav))");
    Kind speech{"speech", {}, {}}, effects{"effect", {}, {}};
    for (const auto& file : soundFiles(kTuxPaint / "stamps", true)) {
        if (trainingFile(file)) {
            (std::regex_match(file.filename().string(), kSpoken) ? speech : effects).files.push_back(file);
        }
    }
    for (const auto& file : soundFiles(kTuxPaint / "sounds", true)) {
        if (trainingFile(file)) {
            effects.files.push_back(file);
        }
    }
    Kind notifications{"notification", {}, {}};
    for (const auto& file : soundFiles(kNotifications, false)) {
        if (trainingFile(file)) {
            notifications.files.push_back(file);
        }
    }
    music.decoded.resize(music.files.size());
    parallelFor(music.files.size(), kToolThreads, [&](std::size_t i, std::size_t) {
        auto samples = readRecording(music.files[i]);
        if (!samples) {
            return;
        }
        const auto kept = static_cast<std::size_t>(kKeptMusicSeconds * kModelRate);
        if (samples->size() > kept) {
            const std::size_t from = (samples->size() - kept) / 2;
            samples = std::vector<float>(samples->begin() + static_cast<std::ptrdiff_t>(from),
                                         samples->begin() + static_cast<std::ptrdiff_t>(from + kept));
        }
        music.decoded[i] = std::move(*samples);
    });
    std::erase_if(music.decoded, [](const std::vector<float>& piece) { return piece.empty(); });
    kinds_ = {std::move(drums), std::move(music), std::move(speech), std::move(effects), std::move(notifications)};
}

const RecordingLibrary::Kind* RecordingLibrary::find(std::string_view kind) const {
    for (const Kind& known : kinds_) {
        if (known.name == kind) {
            return &known;
        }
    }
    return nullptr;
}

std::size_t RecordingLibrary::count(std::string_view kind) const {
    const Kind* found = find(kind);
    if (!found) {
        return 0;
    }
    return found->name == "music" ? found->decoded.size() : found->files.size();
}

std::optional<std::vector<float>> RecordingLibrary::draw(std::string_view kind, double maximumSeconds,
                                                        SeededRandom& random) const {
    const std::size_t available = count(kind);
    if (available == 0) {
        return std::nullopt;
    }
    const Kind& source = *find(kind);
    const std::size_t pick = random.index(available);
    std::optional<std::vector<float>> samples =
        source.name == "music" ? std::optional(source.decoded[pick]) : readRecording(source.files[pick]);
    if (!samples) {
        return std::nullopt;
    }
    const auto longest = static_cast<std::size_t>(maximumSeconds * kModelRate);
    if (samples->size() > longest) {
        const std::size_t from = random.index(samples->size() - longest + 1);
        std::vector<float> excerpt(samples->begin() + static_cast<std::ptrdiff_t>(from),
                                   samples->begin() + static_cast<std::ptrdiff_t>(from + longest));
        float peak = 0;
        for (float value : excerpt) {
            peak = std::max(peak, std::abs(value));
        }
        if (!(peak > 0)) {
            return std::nullopt;
        }
        for (float& value : excerpt) {
            value /= peak;
        }
        samples = std::move(excerpt);
    }
    return samples;
}

std::string RecordingLibrary::describe() const {
    std::string text = "recordings for training:";
    for (const Kind& kind : kinds_) {
        text += fmt::format(" {} {}", kind.name, count(kind.name));
    }
    return text;
}

}  // namespace burlix::tools
