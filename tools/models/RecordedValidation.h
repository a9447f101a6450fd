#pragma once
// RecordedValidation: pops that no generator made, and recorded sounds that must fire nothing,
// to judge a model by before it may replace a shipped one. A model can learn the generators'
// bursts, spectra and placing against the 15 ms grid instead of a pop; the figures of the
// held-out set, which the same generators made, cannot show that, these can.
//
// The recordings come from Debian packages that tools/train-models fetches and unpacks into a
// folder of their own (`apt-get download`, `dpkg-deb -x`), none of which the training set reads
// otherwise:
// - pops: recorded pop effects (abe-data's pop.wav, pingus-data's plop.wav and plop2.wav) and the
//   releases of /p/ and /b/ in syllables that real voices speak (gcin-voice: the syllables that
//   begin with ㄅ or ㄆ) and the letters and syllables that begin with /p/ (or an unvoiced /b/)
//   which one voice of each of some twenty languages speaks (klettres-data), each cut at its
//   burst, before the vowel;
// - speech: the other syllables and letters of both, strung together as a speaker says them;
// - keyboard: one keyboard's recorded key presses and releases (bucklespring-data), typed;
// - knocks: taps, sticks, rims, woodblocks and claps of the drum kits the trainer never reads
//   (hydrogen-drumkits), a door knock and ticks of the two games;
// - drums: the other instruments of those kits, struck one after another;
// - music: an excerpt of each piece of three games' music (asc-music, drascula-music,
//   hyperrogue-music), which the trainer never reads (it learns from another game's);
// - notifications: the notification sounds (sound-theme-freedesktop) whose names the trainer's
//   rule gives to neither of its readings.
// No data package holds a recorded mouse: mouse clicks are judged only on the independent set.
// The drum kits and notification sounds are read where they were unpacked with the others, else
// where tools/train-models installs them for training.
// Each recording belongs to the training half or the held-out half: one pop effect (plop.wav) to
// training, the other two held out; a syllable, a key or a kit by the trainer's rule for
// recordings (RecordingLibrary::trainingGroup), both speakers of a syllable, every letter of a
// language's voice and the press and release of a key together. Only the held-out half is judged.
#include <cstddef>
#include <filesystem>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "tools/models/RecognizerEvaluation.h"
#include "tools/models/SeededRandom.h"

namespace burlix {
class RoviroModel;
}

namespace burlix::tools {

// The families of the recorded set: pops, and those that must fire nothing.
inline constexpr std::string_view kRecordedFamilies[] = {"pop",   "speech", "keyboard",     "knocks",
                                                         "music", "drums",  "notifications"};

struct RecordedSound {
    std::string source;  // the file it came from, relative to the data folder
    std::string family;  // one of kRecordedFamilies
    std::vector<float> samples;  // 16 kHz, loudest sample at ±1
};

struct RecordedSet {
    std::vector<RecordedSound> training;
    std::vector<RecordedSound> heldOut;

    // One line: how many recordings of each family each half holds.
    std::string describe() const;
};

// The recordings found under `root` (the folder the packages were unpacked into). Fails when
// there are no recorded pops to judge by.
std::expected<RecordedSet, std::string> recordedSet(const std::filesystem::path& root);

// The lip burst at the start of a spoken syllable (16 kHz, its loudest sample at ±1): from just
// before the release until the vowel rises (at most 40 ms), faded out, peak at ±1. Empty when
// no burst stands above the recording's floor.
std::vector<float> lipBurst(std::span<const float> syllable);

// Loads the training half of the set under `root` for drawRecordedTraining; returns how many
// recordings it holds (0 when the packages were not unpacked there). Call before making clips.
std::size_t useRecordedTraining(const std::filesystem::path& root);

// A random recording of the training half for a clip of `sound` ("pop", "keyboard" or "speech"),
// its loudest sample at ±1; nothing for other sounds or when none was loaded.
std::optional<std::vector<float>> drawRecordedTraining(std::string_view sound, SeededRandom& random);

// The hop phases a pop is judged in: its onset moved by an eighth of a hop each time.
inline constexpr int kHopPhases = 8;

struct RecordedReport {
    std::vector<std::string> lines;  // the figures, condition by condition, phase by phase
    std::size_t popClips = 0;        // held-out pop clips over every condition, level and phase
    std::size_t popsOnTime = 0;      // of them, detected as pops within ±30 ms of the onset
    // The share of pops on time in near silence and with pink noise 20 and 10 dB below the
    // pop's first 30 ms, each the lowest over the hop phases.
    double worstPhase[3] = {0, 0, 0};
    double speechPopsPerMinute = 0;  // false pops a minute on the recorded speech
    std::size_t effectsOnTime = 0;   // of popsOnTime, the recorded pop effects'
};

// Which pops a recorded pop is: an effect, a lip burst of gcin-voice's two voices (whose other
// syllables the trainer hears) or of klettres-data's many voices (held out whole).
enum class RecordedPopKind { effect, twoVoices, manyVoices };
RecordedPopKind recordedPopKind(const RecordedSound& sound);

// The clips `recordedReport` plays, laid as it says below: first the pop clips, then the clips
// of the other families, whose `bed` names the family. The same set gives the same clips.
struct RecordedClips {
    struct PopClip {
        std::size_t condition = 0;  // near silence, pink 20 dB below, pink 10 dB below
        std::size_t level = 0;      // -20, -30 dBFS
        std::size_t phase = 0;
        std::size_t pop = 0;        // into `pops`
    };
    std::vector<LabelledClip> clips;
    std::vector<PopClip> popClips;  // one for each of the first popClips.size() clips
    std::vector<const RecordedSound*> pops;  // the held-out pops, into the set given
};
RecordedClips recordedClips(const RecordedSet& set, const std::filesystem::path& scratch);

// Plays the held-out half through a recogniser of `model` with `tuning`, as `judgeEachClip`
// does: each held-out pop 0.35 s (plus the phase) into a 1 s clip, its peak at -20 and at
// -30 dBFS, over near silence and over steady pink noise whose root mean square lies 20 and
// 10 dB below that of the pop's first 30 ms, in each of kHopPhases phases; the other families
// laid over near silence (a sound after another, music an excerpt to a clip), every detection on
// them false, given a minute. `scratch` must exist.
// With `output`, the pops missed in near silence are written there as WAVE files.
RecordedReport recordedReport(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                              const RecordedSet& set, const RecognizerTuning& tuning,
                              const std::filesystem::path& scratch, const std::filesystem::path* output = nullptr);

}  // namespace burlix::tools
