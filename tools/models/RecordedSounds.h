#pragma once
// RecordedSounds: real recordings that Debian packages ship, as hard examples for the models:
// drum hits (hydrogen-drumkits), music with percussion (wesnoth-1.16-music), people of many
// languages speaking short descriptions and words, and sound effects (tuxpaint-data), and
// desktop notification sounds (sound-theme-freedesktop). tools/train-models installs the
// packages; the program and its tests never need them.
//
// Only half of them may be trained on: another set of sounds, used to judge the models
// independently, takes the other half. A recording belongs to a group (a drum kit's folder;
// otherwise the file itself) and the group to training when the first byte of the SHA-256 of
// its name is even. A file's name is taken both with and without its extension, and both must
// be even, so that the split holds however the other side names the file. Recorded pops and
// plops (a file or folder named "pop", "plop", "bubble_pop2", ...) are never trained on, whatever
// their group: they are kept for checking the models against real pops.
//
// Recordings are decoded with the project's AudioFile layer (libsndfile), mixed to mono and
// brought to 16 kHz through the recogniser's resampler.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/models/SeededRandom.h"

namespace burlix::tools {

// The kinds of recording, by the name their clips carry. "speech" is heard as speech, the
// others as background.
inline constexpr std::string_view kRecordedKinds[] = {"drums", "music", "speech", "effect", "notification"};

class RecordingLibrary {
public:
    // The recordings found on this machine, each kind's files in name order; long pieces of
    // music are decoded here (on up to kToolThreads threads), everything else when drawn.
    static const RecordingLibrary& shared();

    // How many recordings of the kind there are to draw from.
    std::size_t count(std::string_view kind) const;

    // A random recording of the kind at 16 kHz, its loudest sample at ±1, silence at either end
    // left out; at most `maximumSeconds` of it, taken from a random place. Nothing when the kind
    // has no recordings or the one drawn cannot be read.
    std::optional<std::vector<float>> draw(std::string_view kind, double maximumSeconds, SeededRandom& random) const;

    // A line per kind: how many recordings, from where.
    std::string describe() const;

    // Whether a group goes to training: the first byte of the SHA-256 of its UTF-8 name is even.
    static bool trainingGroup(std::string_view group);

private:
    RecordingLibrary();

    struct Kind {
        std::string name;
        std::vector<std::filesystem::path> files;
        std::vector<std::vector<float>> decoded;  // music only
    };
    const Kind* find(std::string_view kind) const;

    std::vector<Kind> kinds_;
};

// Regular sound files (WAVE, FLAC, AIFF, Ogg) below a folder, in name order; empty when the
// folder is missing.
std::vector<std::filesystem::path> soundFiles(const std::filesystem::path& folder, bool recursive);

// A file at 16 kHz mono, its loudest sample at ±1, silence at either end left out; nothing
// when it cannot be read or holds only silence.
std::optional<std::vector<float>> readRecording(const std::filesystem::path& file);

}  // namespace burlix::tools
