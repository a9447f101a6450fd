#pragma once
// LabelledClips: short 16 kHz streams, each one sound heard over a bed, with a label for every
// analysis window saying what that window holds. The training set, the held-out set and the test
// fixtures are all made of them.
//
// A clip is bed, sound, bed: the sound at a random level, the bed (near silence or a room) at a
// level below it, and a little sensor noise on top. Window i covers samples [240·i, 240·i + 480),
// the recogniser's window i + 1. Its label is the sound's when the sound carries at least half
// of the window's energy and the window lies within the sound's loud part (for a pop or a cluck,
// within 8 dB of its loudest window: a click's fading end looks like any decaying noise); the bed's when the
// sound carries less than a tenth; otherwise empty (the window is left out of training and
// measurement: it is neither clearly one nor the other). A bed window is "silence", except that
// a room's events (a knock clearly above the room's steady level) are "background": the steady
// room is what hearing nothing sounds like there.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/models/NoiseBeds.h"
#include "tools/models/SeededRandom.h"
#include "tools/models/SoundSynthesis.h"

namespace burlix::tools {

struct LabelledClip {
    std::string sound;  // the sound's label; empty for a clip of bed alone
    std::string bed;    // kSilenceBed, one of kBedFamilies (kRoomBed among them), kSpeechBed or kMusicBed
    std::string generator;  // which generator made a pop or cluck (kMouthGenerators, or kPlainGenerator)
    std::vector<float> samples;
    std::size_t soundStart = 0;  // first and one past the last sample of the sound
    std::size_t soundEnd = 0;
    double soundLevelDb = 0;  // peak-window level of the sound, dB relative to full scale
    double bedLevelDb = 0;    // level of the bed, same unit
    double rt60Seconds = 0;   // the room's reverberation time; 0 for a dry clip
    std::vector<std::string> windowLabels;
    // How many times a taught window that holds the sound's onset counts in training.
    int onsetWindowWeight = 1;
};

// How clips are heard. Plain: the sound dry, as made, over near silence or a quiet room (the
// test clips). Varied: every sound as different people, rooms and microphones make it: mouth
// sounds of several productions with a spectral tilt of −6 to +6 dB per octave; on most clips a
// room's reverberation (RT60 0.1 to 0.8 s, direct-to-reverberant 0 to 15 dB); levels from just
// above the recogniser's power gate to near full scale; on most clips a bed of one of the noise
// families (NoiseBeds.h) from about 28 dB down to level with the sound, else near silence or a
// room with speech or music under it; a random microphone response and sensor noise.
enum class ClipConditions { plain, varied };

// The beds of varied clips besides near silence and the room: the room with speech under it and
// the room with music under it. Windows where the speech stands out are "speech", where the
// music does "background".
inline constexpr std::string_view kSpeechBed = "room+speech";
inline constexpr std::string_view kMusicBed = "room+music";

// The three pop-and-cluck generators, written apart from each other: the productions of
// MouthSounds.h, the air of AirflowMouthSounds.h, the source and filter of SourceFilterMouthSounds.h.
inline constexpr std::string_view kMouthGenerators[] = {"productions", "airflow", "source-filter"};
// The plain pop and cluck of SoundSynthesis.h, which clips in plain conditions play.
inline constexpr std::string_view kPlainGenerator = "plain";

// Which generators make a clip set's pops and clucks. The training set's default: each clip draws
// one of the three at random, and some are heard plain. A leave-one-generator-out trial trains on
// two of them; a measurement asks for the clips to take the generators in turn (the first clip
// of a sound the first generator, ...) and for none to be plain, so that every generator has an
// equal share and no clip is of a sound that training had in every one of its sets.
struct MouthSoundSource {
    std::vector<std::string_view> generators{std::begin(kMouthGenerators), std::end(kMouthGenerators)};
    bool inTurn = false;
    bool plain = true;

    static MouthSoundSource allExcept(std::string_view generator);
    static MouthSoundSource onlyInTurn(std::vector<std::string_view> generators);
    bool operator==(const MouthSoundSource&) const = default;
};

// Which noise families varied clips are heard over. The training set's default: all of them,
// beside near silence and a room with speech or music under it. A leave-one-family-out trial
// trains without one; a measurement of one family lays every clip over it (`only`: no near
// silence, speech or music, and no clip in plain conditions).
struct BedSource {
    std::vector<std::string_view> families{std::begin(kBedFamilies), std::end(kBedFamilies)};
    bool only = false;

    static BedSource allExcept(std::string_view family);
    static BedSource onlyOf(std::string_view family);
    bool operator==(const BedSource&) const = default;
};

// Impacts: the hard negatives a pop detector meets most, knocks, keys, mouse clicks and drum hits.
// A model hears them as "background".
inline constexpr std::string_view kImpactSounds[] = {"knock", "keyboard", "mouse", "drums"};
bool isImpact(std::string_view sound);

// Trials of how varied clips are laid over their beds and labelled; the defaults are the shipped
// training's.
struct ClipVariants {
    // Impacts taught only in the windows within impactCoreDb of their loudest window (8 dB, as
    // pops and clucks are) that also rise at least impactRiseDb above the bed beneath them; their
    // other windows are left unlabelled. Unset: every window an impact carries, down to 20 dB
    // below its loudest.
    std::optional<double> impactRiseDb;
    double impactCoreDb = 8;
    // Impacts heard over near silence or a quiet room as often as pops and clucks are (the
    // share of them that plain clips take), instead of over the noise families more often.
    bool impactsQuietLikeMouths = false;
    // A bed of a steady family (kSteadyBedFamilies) is silence in every window and one of an
    // eventful family (babble, distant music, typing next door) background in every window,
    // instead of the room's rule for every family (windows near the bed's median level silence,
    // windows well above it background).
    bool bedsByFamily = false;
    // Pops and clucks also laid under a bed up to this many dB above their loudest window (on a
    // fifth of the clips over a noise family) and taught in the windows of their core where they
    // carry no less than the bed's energy this far down. Unset: a bed at most about level with
    // the loudest window, and only windows the sound carries at least half of taught.
    std::optional<double> mouthBedAboveDb;
    // A dry sound shorter than one 30 ms window laid at its level, its energy taken over the
    // window. Unset, it has no loudest window to be set by and is laid silent: such clips hold
    // bed alone (and, labelled by their energy, are taught as the bed).
    bool shortSoundsAtLevel = false;
    // A third of the varied pops made bright bursts: their low thump taken away (two high-pass
    // sections at 800 to 2500 Hz) and their tilt raised by 2 to 6 dB per octave, as a pop with
    // little cheek behind it or one heard off-axis sounds. The generators make few such pops.
    bool brightPops = false;
    // The share of varied pops, key strokes and speech drawn from the training half of the
    // recorded set (RecordedValidation.h) when the trainer has loaded it, instead of made.
    double recordedShare = 0;
    // Another share than recordedShare for one sound ("pop", "keyboard" or "speech").
    std::vector<std::pair<std::string, double>> recordedShareOf;
    // Above 1: each recorded pop drawn for training is played faster or slower by a factor
    // between 1/recordedStretch and recordedStretch (even on a log scale), as a smaller or
    // larger mouth would make it, so that a few voices' lips teach more than those voices.
    double recordedStretch = 1;
    // Which windows teach a pop or cluck. A window's detection carries the window's end, so only
    // the windows that hold the onset can fire on time (within 30 ms of it). core: every window
    // within 8 dB of the loudest; only: the windows that hold the onset and no later one (on time
    // wherever the onset falls in the grid, but fewer windows to learn the sound from); both:
    // the core and also the windows that hold the onset but lie further below the loudest.
    enum class OnsetWindows { core, only, both };
    OnsetWindows onsetWindows = OnsetWindows::core;
    // How many times a window that holds a pop's or cluck's onset and is taught as it counts in
    // training (a whole number, 1 or more), so that the earliest window that can fire on time
    // is the one the model learns to be surest of.
    int onsetWindowWeight = 1;
    bool operator==(const ClipVariants&) const = default;
};

// How many clips of each sound (and of bed alone) a set holds.
struct ClipSetPlan {
    std::vector<std::pair<std::string, std::size_t>> clipsPerSound;  // label → count; "" for bed alone
    bool callChannels = false;  // varied clips also go through a call's audio path (CallChannel)
    BedSource beds;
    ClipVariants variants;
};

// The variants held-out and peak-level sets are made with: every sound laid at its level.
ClipVariants measuredVariants();

// The variants the shipped models are trained with: every sound laid at its level, pops and
// clucks also under beds up to 8 dB above their loudest window, where a person states the noise
// as 10 to 20 dB below a pop's peak, a share of recorded sounds, and pops and clucks taught in
// their core and their onset windows, these weighing three times.
ClipVariants trainingVariants();

// The plan the shipped models are trained on, scaled by `scale` (1 for the full set); sounds
// that give few windows per clip (pops, clucks) get more clips.
ClipSetPlan standardPlan(double scale);

// One clip of `sound` (empty for bed alone) over a randomly chosen bed, in varied conditions.
// Besides the generated sounds (kGeneratedSounds), `sound` may be a desk sound made here
// (kMadeDeskSounds) or a kind of recording (kRecordedKinds); a model hears those as
// "background", except recorded speech, which is "speech".
// `generator` (one of kMouthGenerators) makes a pop or cluck; empty: one drawn at random.
// With `callChannels`, the microphone's signal then goes through a call's audio path. The bed is
// drawn from `beds`; `snrDb`, when given, sets how far the bed lies below the sound's loudest
// window (a bed is then always one of the families). `variants` are a trial's other ways of laying
// and labelling the clip.
std::expected<LabelledClip, std::string> makeClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                  SeededRandom& random, std::string_view generator = {},
                                                  bool callChannels = false, const BedSource& beds = {},
                                                  std::optional<double> snrDb = std::nullopt,
                                                  const ClipVariants& variants = {});
// Levels as people and outside checks state them: the sound's loudest sample at `peakDbfs`, a
// steady bed's root mean square `bedBelowPeakDb` below that peak. A pop's or cluck's loudest
// sample lies some 11 to 16 dB above its loudest 30 ms window, so these beds lie higher under it
// than the same figure would as a window-relative signal-to-noise ratio.
struct PeakLevels {
    double peakDbfs = -20;
    double bedBelowPeakDb = 20;
};

// A varied clip laid at peak levels: dry, with the microphone's colour, the sound and the bed
// scaled after the microphone so that the levels hold as recorded. Its soundLevelDb and
// bedLevelDb are then measured on what was laid (the loudest window of the sound, the bed's root
// mean square), so that they give the window-relative condition the clip corresponds to. Over
// near silence (beds holding kSilenceBed alone) only the sound is scaled.
std::expected<LabelledClip, std::string> makePeakLevelClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                           SeededRandom& random, std::string_view generator,
                                                           const BedSource& beds, const PeakLevels& levels);

// One clip of a generated sound (or bed alone) over the given bed (kSilenceBed or kRoomBed) in
// plain conditions.
std::expected<LabelledClip, std::string> makeClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                  std::string_view bed, SeededRandom& random);

// Every clip of the plan, in plan order, from the seed: about a third of the generated sounds'
// clips (and of bed alone) in plain conditions, the rest in varied ones. Clips are made on
// up to kToolThreads threads, each from its own random source derived from the seed and the clip's place
// in the plan, so the result does not depend on the number of threads. `scratchFolder` must exist.
// The pops and clucks come from `mouths`; the default source gives the training set.
std::expected<std::vector<LabelledClip>, std::string> makeClipSet(const ClipSetPlan& plan, std::uint64_t seed,
                                                                   const std::filesystem::path& scratchFolder,
                                                                   const MouthSoundSource& mouths = {});

// The most threads the model tools use (the machine is shared).
inline constexpr std::size_t kToolThreads = 3;

// Window labels of a mixture made of `sound` and `bed` (equal lengths), as described above.
std::vector<std::string> labelWindows(const std::vector<float>& sound, const std::vector<float>& bed,
                                      std::string_view soundLabel, std::string_view bedLabel);

// Runs work(i, t) for every i in [0, count) on up to `threads` threads (0: kToolThreads);
// t in [0, threads) names the thread, so that each can own its scratch objects.
void parallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t item, std::size_t thread)>& work);

}  // namespace burlix::tools
