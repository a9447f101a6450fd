#include "tools/models/LabelledClips.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "tools/models/AirflowMouthSounds.h"
#include "tools/models/Filters.h"
#include "tools/models/ModalDeskSounds.h"
#include "tools/models/MouthSounds.h"
#include "tools/models/RecordedSounds.h"
#include "tools/models/RecordedValidation.h"
#include "tools/models/RoomAcoustics.h"
#include "tools/models/SourceFilterMouthSounds.h"

namespace burlix::tools {

namespace {

constexpr std::size_t kWindow = 480;
constexpr std::size_t kHop = 240;

// The sound must carry this share of a window's energy to name it, and the bed needs the sound
// below the second share.
constexpr double kSoundShare = 0.5;
constexpr double kBedShare = 0.1;

// A room window is one of the room's events when its energy is at least this many times the
// room's median window energy, and steady when it is at most the second figure.
constexpr double kRoomEventRise = 4.0;
constexpr double kRoomSteadyRise = 2.0;

// How far below its loudest window a window may lie and still count as the sound, in dB: speech
// and ringing bells have quiet parts that are still plainly the sound.
double soundRangeDb(std::string_view sound) {
    if (sound == "speech") {
        return 35;
    }
    if (sound == "bell" || sound == "bell2") {
        return 30;
    }
    return 20;
}

// What each window of a bed holds. Near silence is silence. A room's steady rumble, hum and fan
// are what "nothing heard" sounds like in a room, so they are silence too; only the room's own
// events (knocks, steps), clearly above its steady level, are background sounds. A model that
// took the steady room for background would veto every cluck made in a room.
std::vector<std::string_view> bedWindowLabels(const std::vector<double>& bedEnergy, std::string_view bedLabel) {
    std::vector<std::string_view> labels(bedEnergy.size(), kSilenceBed);
    if (bedLabel != kRoomBed || bedEnergy.empty()) {
        return labels;
    }
    std::vector<double> sorted = bedEnergy;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double steady = sorted[sorted.size() / 2];
    for (std::size_t w = 0; w < bedEnergy.size(); ++w) {
        if (bedEnergy[w] >= kRoomEventRise * steady) {
            labels[w] = kRoomBed;
        } else if (bedEnergy[w] > kRoomSteadyRise * steady) {
            labels[w] = "";  // neither clearly steady nor clearly an event
        }
    }
    return labels;
}

// How far below its loudest window a window of a pop or cluck may lie and still be taught as the
// sound: a click's fading end looks like any decaying noise, so only its loud core is taught.
constexpr double kClickCoreDb = 8;

bool isMouthClick(std::string_view sound) { return sound == "pop" || sound == "cluck"; }

// The share of clips of generated sounds (and of bed alone) that a clip set makes in plain conditions.
constexpr double kPlainShare = 0.35;

bool isGenerated(std::string_view sound) {
    return sound.empty() ||
           std::find(std::begin(kGeneratedSounds), std::end(kGeneratedSounds), sound) != std::end(kGeneratedSounds);
}

// Where the clip's sound lies: after 0.15 to 0.5 s of bed, with as much after it; a clip of bed
// alone lasts `shortest` to `longest` seconds. Sets the clip's sound start and end; returns the
// lead and the clip's length, in samples.
std::pair<std::size_t, std::size_t> layOut(LabelledClip& clip, std::size_t soundSamples, double shortest,
                                           double longest, SeededRandom& random) {
    const auto lead = static_cast<std::size_t>(random.uniform(0.15, 0.5) * kModelRate);
    const auto tail = static_cast<std::size_t>(random.uniform(0.15, 0.5) * kModelRate);
    const bool alone = clip.sound.empty();
    const std::size_t total = alone ? static_cast<std::size_t>(random.uniform(shortest, longest) * kModelRate)
                                    : lead + soundSamples + tail;
    clip.soundStart = alone ? 0 : lead;
    clip.soundEnd = alone ? 0 : lead + soundSamples;
    return {lead, total};
}

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

bool isImpact(std::string_view sound) {
    return std::find(std::begin(kImpactSounds), std::end(kImpactSounds), sound) != std::end(kImpactSounds);
}

ClipVariants measuredVariants() {
    ClipVariants variants;
    variants.shortSoundsAtLevel = true;
    return variants;
}

ClipVariants trainingVariants() {
    ClipVariants variants = measuredVariants();
    variants.mouthBedAboveDb = 8;
    variants.recordedShare = 0.3;
    // A window's detection carries its end, so a pop whose onset falls late in a hop is on time
    // only in the windows that hold its onset: taught there too, and weighted up, the earliest of
    // them is where the model fires (docs/models.md, the ninth round).
    variants.onsetWindows = ClipVariants::OnsetWindows::both;
    variants.onsetWindowWeight = 3;
    return variants;
}

ClipSetPlan standardPlan(double scale) {
    ClipSetPlan plan;
    plan.variants = trainingVariants();
    const auto add = [&](std::string_view sound, double clips) {
        plan.clipsPerSound.emplace_back(std::string(sound),
                                        static_cast<std::size_t>(std::max(1.0, std::round(clips * scale))));
    };
    for (std::string_view sound : kGeneratedSounds) {
        double clips = 90;  // sustained sounds give tens of windows per clip
        if (sound == "pop") {
            clips = 2400;  // two to four windows each, in many productions, rooms and beds
        } else if (sound == "cluck") {
            clips = 1600;
        } else if (sound == "gulp") {
            clips = 350;
        } else if (sound == "bell2") {
            clips = 160;
        } else if (sound == "speech") {
            clips = 400;  // espeak-ng and recorded voices
        }
        add(sound, clips);
    }
    // The hard negatives: what a pop or cluck detector must leave alone.
    add("mouse", 200);
    add("keyboard", 150);
    add("knock", 200);
    add("cough", 150);
    add("breath", 80);
    add("drums", 600);
    add("music", 200);
    add("effect", 200);
    add("notification", 80);
    add("", 200);
    return plan;
}

std::vector<std::string> labelWindows(const std::vector<float>& sound, const std::vector<float>& bed,
                                      std::string_view soundLabel, std::string_view bedLabel) {
    const std::size_t count = sound.size() < kWindow ? 0 : (sound.size() - kWindow) / kHop + 1;
    std::vector<double> soundEnergy(count), bedEnergy(count);
    double loudest = 0;
    for (std::size_t w = 0; w < count; ++w) {
        for (std::size_t i = w * kHop; i < w * kHop + kWindow; ++i) {
            soundEnergy[w] += static_cast<double>(sound[i]) * sound[i];
            bedEnergy[w] += static_cast<double>(bed[i]) * bed[i];
        }
        loudest = std::max(loudest, soundEnergy[w]);
    }
    const double floor = loudest * std::pow(10.0, -soundRangeDb(soundLabel) / 10.0);
    const double core = loudest * std::pow(10.0, -kClickCoreDb / 10.0);
    const std::vector<std::string_view> bedLabels = bedWindowLabels(bedEnergy, bedLabel);
    std::vector<std::string> labels(count);
    for (std::size_t w = 0; w < count; ++w) {
        const double total = soundEnergy[w] + bedEnergy[w];
        const double share = total > 0 ? soundEnergy[w] / total : 0.0;
        if (!soundLabel.empty() && share >= kSoundShare && soundEnergy[w] >= floor && soundEnergy[w] > 0) {
            labels[w] = isMouthClick(soundLabel) && soundEnergy[w] < core ? "" : std::string(soundLabel);
        } else if (soundLabel.empty() || share < kBedShare) {
            labels[w] = bedLabels[w];
        }
    }
    return labels;
}

namespace {

bool isRecordedKind(std::string_view sound) {
    return std::find(std::begin(kRecordedKinds), std::end(kRecordedKinds), sound) != std::end(kRecordedKinds);
}

bool isDeskSound(std::string_view sound) {
    return std::find(std::begin(kMadeDeskSounds), std::end(kMadeDeskSounds), sound) != std::end(kMadeDeskSounds);
}

void addInto(std::vector<float>& to, const std::vector<float>& from, std::size_t offset, double gain) {
    for (std::size_t i = 0; i < from.size() && offset + i < to.size(); ++i) {
        to[offset + i] += static_cast<float>(from[i] * gain);
    }
}

// A drum kit played rather than struck once: four to twelve hits of the kit's recordings on a
// beat of 70 to 180 per minute, some on the half beats, each at its own strength, several often
// ringing into each other (what a drum track under music sounds like). Its loudest sample at ±1;
// nothing when no hit could be read.
std::optional<std::vector<float>> drumPattern(const RecordingLibrary& library, SeededRandom& random) {
    const double beat = 60.0 / random.uniform(70, 180);
    const std::size_t hits = 4 + random.index(9);
    std::vector<float> pattern;
    double at = 0;
    for (std::size_t h = 0; h < hits && at < 3.0; ++h) {
        if (auto hit = library.draw("drums", 0.8, random)) {
            const auto from = static_cast<std::size_t>(at * kModelRate);
            pattern.resize(std::max(pattern.size(), from + hit->size()), 0.0F);
            addInto(pattern, *hit, from, random.uniform(0.3, 1.0));
        }
        at += random.chance(0.3) ? beat / 2 : beat;
    }
    float peak = 0;
    for (float value : pattern) {
        peak = std::max(peak, std::abs(value));
    }
    if (!(peak > 0)) {
        return std::nullopt;
    }
    for (float& value : pattern) {
        value /= peak;
    }
    return pattern;
}

// The dry sound of a varied clip, at 16 kHz with its loudest sample at ±1. A pop or cluck comes
// from `generator` (one of kMouthGenerators); the generator that made it is stored in `made`.
std::expected<std::vector<float>, std::string> variedEvent(SoundSynthesizer& synthesizer, std::string_view sound,
                                                           SeededRandom& random, std::string_view generator = {},
                                                           std::string* made = nullptr) {
    if (isMouthClick(sound)) {
        // Three generators written apart from the physics share the clips, so that no one
        // generator's shape is what the models learn a pop or a cluck to be. The draw is made
        // even when the generator is given, so that the rest of the clip is drawn alike.
        static constexpr std::string_view kByDraw[] = {"airflow", "source-filter", "productions"};
        const std::size_t drawn = random.index(3);
        if (generator.empty()) generator = kByDraw[drawn];
        if (made) *made = generator;
        if (generator == "airflow") return airflowMouthSound(sound, random);
        if (generator == "source-filter") return sourceFilterMouthSound(sound, random);
        if (generator == "productions") return variedMouthSound(sound, random);
        return std::unexpected(fmt::format("no pop-and-cluck generator \"{}\"", generator));
    }
    if (isDeskSound(sound)) {
        // Half the mouse, keyboard and knock clips come from the modal synthesis of impacts.
        if ((sound == "mouse" || sound == "keyboard" || sound == "knock") && random.chance(0.5)) {
            return modalDeskSound(sound, random);
        }
        return deskSound(sound, random);
    }
    const RecordingLibrary& library = RecordingLibrary::shared();
    // Half the speech is recorded people, when there are recordings; the rest is espeak-ng.
    const bool recorded = isRecordedKind(sound) && (sound != "speech" || random.chance(0.5));
    if (recorded && sound == "drums" && library.count(sound) > 0 && random.chance(0.5)) {
        if (auto pattern = drumPattern(library, random)) {
            return std::move(*pattern);
        }
    }
    if (recorded && library.count(sound) > 0) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (auto drawn = library.draw(sound, sound == "music" ? 4.0 : 3.0, random)) {
                return std::move(*drawn);
            }
        }
        return std::unexpected(fmt::format("cannot read the recordings of \"{}\"", sound));
    }
    if (recorded && sound != "speech") {
        return std::unexpected(fmt::format(
            "no recordings of \"{}\" on this machine: tools/train-models installs the packages that hold them", sound));
    }
    return synthesizer.event(sound, random);
}

struct WindowEnergies {
    std::vector<double> values;
    double loudest = 0;
};

WindowEnergies windowEnergies(const std::vector<float>& samples, std::size_t windows) {
    WindowEnergies energies{std::vector<double>(windows, 0.0), 0.0};
    for (std::size_t w = 0; w < windows; ++w) {
        for (std::size_t i = w * kHop; i < w * kHop + kWindow && i < samples.size(); ++i) {
            energies.values[w] += static_cast<double>(samples[i]) * samples[i];
        }
        energies.loudest = std::max(energies.loudest, energies.values[w]);
    }
    return energies;
}

}  // namespace

namespace {

// A varied clip (see makeClip); at `peakLevels` when given (see makePeakLevelClip).
std::expected<LabelledClip, std::string> variedClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                    SeededRandom& random, std::string_view generator,
                                                    bool callChannels, const BedSource& beds,
                                                    std::optional<double> snrDb, const ClipVariants& variants,
                                                    const PeakLevels* peakLevels) {
    if (beds.families.empty()) {
        return std::unexpected(std::string("a clip needs at least one bed family"));
    }
    LabelledClip clip;
    clip.sound = sound;
    // The dry sound, coloured as this talker and this distance colour it.
    std::vector<float> dry;
    if (!sound.empty()) {
        // Pops that people made, keys of a real keyboard and real voices, where the trainer has
        // them: a model that hears only the generators may learn the generators, not the sound.
        std::optional<std::vector<float>> recorded;
        double share = variants.recordedShare;
        for (const auto& [of, itsShare] : variants.recordedShareOf) {
            if (of == sound) share = itsShare;
        }
        if (share > 0 && generator.empty() && random.chance(share)) {
            recorded = drawRecordedTraining(sound, random);
            if (recorded && isMouthClick(sound) && variants.recordedStretch > 1) {
                const double factor = std::exp(random.uniform(-1, 1) * std::log(variants.recordedStretch));
                *recorded = toModelRate(*recorded, kModelRate * factor);
                normalisePeak(*recorded);
            }
        }
        auto made = recorded ? std::expected<std::vector<float>, std::string>(std::move(*recorded))
                             : variedEvent(synthesizer, sound, random, generator, &clip.generator);
        if (recorded && isMouthClick(sound)) clip.generator = "recorded";
        if (!made) {
            return std::unexpected(made.error());
        }
        dry = std::move(*made);
        if (isMouthClick(sound) || random.chance(0.3)) {
            dry = tilted(dry, random.uniform(-6, 6));
        }
        if (variants.brightPops && sound == "pop" && random.chance(1.0 / 3)) {
            const double corner = random.logUniform(800, 2500);
            for (int section = 0; section < 2; ++section) Biquad::highPass(corner, 0.707, kModelRate).run(dry);
            dry = tilted(dry, random.uniform(2, 6));
        }
        // A few broad resonances or dips of this mouth, this distance and this desk, on every kind
        // of sound alike, so that no model can tell a pop from a knock by one spectral detail.
        if (random.chance(0.5)) {
            const std::size_t bumps = 1 + random.index(2);
            for (std::size_t b = 0; b < bumps; ++b) {
                Biquad::peak(random.logUniform(150, 6000), random.uniform(0.7, 3.0), random.uniform(-6, 6), kModelRate)
                    .run(dry);
            }
        }
    }
    // The room: most clips are reverberant.
    std::vector<float> wet = dry;
    if (!dry.empty() && random.chance(0.6) && !peakLevels) {
        clip.rt60Seconds = random.logUniform(0.1, 0.8);
        wet = convolved(dry, roomImpulse(clip.rt60Seconds, random.uniform(0, 15), random));
    }
    const auto [lead, total] = layOut(clip, dry.size(), 0.8, 3.0, random);

    // Levels: the sound's loudest window from just above the power gate (about −47 dBFS) to near
    // full scale; the bed from 30 dB below it to level with it.
    clip.soundLevelDb = random.uniform(-45, -8);
    double peak = wet.empty() ? 0.0 : peakWindowRms(wet);
    if (variants.shortSoundsAtLevel && !wet.empty() && wet.size() < kWindow) {
        double energy = 0;
        for (float value : wet) energy += static_cast<double>(value) * value;
        peak = std::sqrt(energy / kWindow);
    }
    const double gain = peak > 0 ? dbToGain(clip.soundLevelDb) / peak : 0.0;
    std::vector<float> direct(total, 0.0F), reverberant(total, 0.0F);
    addInto(direct, dry, lead, gain);
    addInto(reverberant, wet, lead, gain);
    for (std::size_t i = 0; i < total; ++i) {
        reverberant[i] -= direct[i];
    }

    // The bed: most often one of the noise families, from about 28 dB below the sound's loudest
    // window up to its level; else near silence, or a room with speech or music under it.
    // A trial may lay impacts over near silence or a quiet room as often as the plain clips lay
    // pops and clucks there, at the plain clips' levels.
    const bool quietBed = variants.impactsQuietLikeMouths && isImpact(sound) && !beds.only && !snrDb &&
                       random.chance(kPlainShare);
    const double draw = beds.only || snrDb ? 0.5 : random.unit();
    const std::string_view family = beds.families[random.index(beds.families.size())];
    const std::string_view bed = quietBed    ? (draw < 0.5 ? kSilenceBed : kRoomBed)
                                 : draw < 0.2 ? kSilenceBed
                                 : draw < 0.8 ? family
                                 : draw < 0.92 ? kSpeechBed
                                               : kMusicBed;
    clip.bed = bed;
    if (bed == kSilenceBed) {
        clip.bedLevelDb = random.uniform(-90, -64);
    } else if (quietBed) {
        clip.bedLevelDb = std::min(random.uniform(-68, -42), clip.soundLevelDb - random.uniform(6, 35));
    } else {
        // A trial may lay some pops and clucks under a bed louder than their loudest window.
        const bool underBed = !snrDb && variants.mouthBedAboveDb && isMouthClick(sound) && random.chance(0.2);
        const double snr = snrDb      ? *snrDb
                           : underBed ? random.uniform(-*variants.mouthBedAboveDb, 2)
                           : random.chance(0.1) ? random.uniform(-2, 5)
                                                : random.uniform(0, 28);
        clip.bedLevelDb = sound.empty() ? random.uniform(-70, -30) : std::max(-75.0, clip.soundLevelDb - snr);
    }
    std::vector<float> steady = bed == kSilenceBed ? synthesizer.bed(kSilenceBed, total, random)
                                : bed == family && !quietBed ? familyBed(family, total, synthesizer, random)
                                                          : synthesizer.bed(kRoomBed, total, random);
    const double sensorGain = dbToGain(random.uniform(-100, -72));
    for (float& value : steady) {
        value = static_cast<float>(value * dbToGain(clip.bedLevelDb) + random.normal() * sensorGain);
    }
    // Something under the sound: speech, or music.
    std::vector<float> under(total, 0.0F);
    std::string_view underLabel;
    if (bed == kSpeechBed || bed == kMusicBed) {
        underLabel = bed == kSpeechBed ? "speech" : "music";
        auto made = variedEvent(synthesizer, underLabel, random);
        if (!made) {
            return std::unexpected(made.error());
        }
        const double underDb = clip.bedLevelDb + random.uniform(-6, 10);
        const double underPeak = peakWindowRms(*made);
        const std::size_t at = made->size() >= total ? 0 : random.index(total - made->size() + 1);
        if (underPeak > 0) {
            addInto(under, *made, at, dbToGain(underDb) / underPeak);
        }
    }

    // The microphone hears it all.
    const MicrophoneResponse microphone = MicrophoneResponse::draw(random);
    for (std::vector<float>* track : {&direct, &reverberant, &steady, &under}) {
        microphone.apply(*track);
    }
    if (callChannels) {
        const CallChannel channel = CallChannel::draw(random);
        for (std::vector<float>* track : {&direct, &reverberant, &steady, &under}) {
            channel.applyBand(*track);
        }
        if (channel.changesLevels()) {
            std::vector<float> heard(total);
            for (std::size_t i = 0; i < total; ++i) heard[i] = direct[i] + reverberant[i] + steady[i] + under[i];
            const std::vector<float> gains = channel.gains(heard);
            for (std::vector<float>* track : {&direct, &reverberant, &steady, &under}) {
                for (std::size_t i = 0; i < total; ++i) (*track)[i] *= gains[i];
            }
        }
    }
    if (peakLevels) {
        // The levels as recorded: the sound's loudest sample, the bed's root mean square.
        float soundPeak = 0;
        for (std::size_t i = 0; i < total; ++i) soundPeak = std::max(soundPeak, std::abs(direct[i] + reverberant[i]));
        const double soundGain = soundPeak > 0 ? dbToGain(peakLevels->peakDbfs) / soundPeak : 0.0;
        std::vector<float> heard(total);
        for (std::size_t i = 0; i < total; ++i) {
            direct[i] = static_cast<float>(direct[i] * soundGain);
            reverberant[i] = static_cast<float>(reverberant[i] * soundGain);
            heard[i] = direct[i] + reverberant[i];
        }
        clip.soundLevelDb = 20.0 * std::log10(std::max(peakWindowRms(heard), 1e-12));
        if (bed != kSilenceBed) {
            double energy = 0;
            for (float value : steady) energy += static_cast<double>(value) * value;
            const double rms = std::sqrt(energy / std::max<std::size_t>(total, 1));
            clip.bedLevelDb = peakLevels->peakDbfs - peakLevels->bedBelowPeakDb;
            const double bedGain = rms > 0 ? dbToGain(clip.bedLevelDb) / rms : 0.0;
            for (float& value : steady) value = static_cast<float>(value * bedGain);
        }
    }
    clip.samples.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
        clip.samples[i] = std::clamp(direct[i] + reverberant[i] + steady[i] + under[i], -1.0F, 1.0F);
    }

    // Labels: the sound where its direct sound carries the window; its reverberation alone is
    // neither the sound nor nothing; otherwise the bed's.
    const std::size_t windows = total < kWindow ? 0 : (total - kWindow) / kHop + 1;
    const WindowEnergies directEnergy = windowEnergies(direct, windows);
    const WindowEnergies reverbEnergy = windowEnergies(reverberant, windows);
    const WindowEnergies steadyEnergy = windowEnergies(steady, windows);
    const WindowEnergies underEnergy = windowEnergies(under, windows);
    std::vector<std::string_view> steadyLabels =
        bedWindowLabels(steadyEnergy.values, bed == kSilenceBed ? kSilenceBed : kRoomBed);
    if (variants.bedsByFamily && isBedFamily(bed) && bed != kRoomBed) {
        const bool steadyFamily =
            std::find(std::begin(kSteadyBedFamilies), std::end(kSteadyBedFamilies), bed) != std::end(kSteadyBedFamilies);
        std::fill(steadyLabels.begin(), steadyLabels.end(), steadyFamily ? kSilenceBed : kRoomBed);
    }
    const double floor = directEnergy.loudest * std::pow(10.0, -soundRangeDb(sound) / 10.0);
    const double clickCore = directEnergy.loudest * std::pow(10.0, -kClickCoreDb / 10.0);
    // Under a bed louder than the sound no window is the sound's by half; a trial that lays pops
    // and clucks there teaches their core down to that far below the bed.
    const double soundShareNeeded = variants.mouthBedAboveDb && isMouthClick(sound)
                                        ? std::min(kSoundShare, 1.0 / (1.0 + std::pow(10.0, *variants.mouthBedAboveDb / 10.0)))
                                        : kSoundShare;
    clip.windowLabels.resize(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        const double own = directEnergy.values[w], echo = reverbEnergy.values[w];
        const double quiet = steadyEnergy.values[w], music = underEnergy.values[w];
        const double all = own + echo + quiet + music;
        const double ownShare = all > 0 ? own / all : 0.0;
        const double soundShare = all > 0 ? (own + echo) / all : 0.0;
        if (!sound.empty() && ownShare >= soundShareNeeded && own >= floor && own > 0) {
            // An impact's weak windows over a bed look like a pop's would there: a trial may
            // leave them untaught, as a pop's tail is.
            const bool weakImpact =
                variants.impactRiseDb && isImpact(sound) &&
                (own < directEnergy.loudest * std::pow(10.0, -variants.impactCoreDb / 10.0) ||
                 own < std::pow(10.0, *variants.impactRiseDb / 10.0) * (quiet + music));
            clip.windowLabels[w] = (isMouthClick(sound) && own < clickCore) || weakImpact ? "" : std::string(sound);
        } else if (!sound.empty() && soundShare >= kBedShare) {
            clip.windowLabels[w] = "";
        } else if (music >= kSoundShare * (music + quiet) && music >= kRoomEventRise * quiet) {
            clip.windowLabels[w] = underLabel;
        } else if (music <= kBedShare * (music + quiet)) {
            clip.windowLabels[w] = steadyLabels[w];
        } else {
            clip.windowLabels[w] = "";
        }
    }
    return clip;
}

}  // namespace

std::expected<LabelledClip, std::string> makeClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                  SeededRandom& random, std::string_view generator,
                                                  bool callChannels, const BedSource& beds,
                                                  std::optional<double> snrDb, const ClipVariants& variants) {
    return variedClip(synthesizer, sound, random, generator, callChannels, beds, snrDb, variants, nullptr);
}

std::expected<LabelledClip, std::string> makePeakLevelClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                           SeededRandom& random, std::string_view generator,
                                                           const BedSource& beds, const PeakLevels& levels) {
    return variedClip(synthesizer, sound, random, generator, false, beds, std::nullopt, measuredVariants(), &levels);
}

std::expected<LabelledClip, std::string> makeClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                  std::string_view bed, SeededRandom& random) {
    LabelledClip clip;
    clip.sound = sound;
    clip.bed = bed;
    if (isMouthClick(sound)) clip.generator = kPlainGenerator;
    std::vector<float> event;
    if (!sound.empty()) {
        auto made = synthesizer.event(sound, random);
        if (!made) {
            return std::unexpected(made.error());
        }
        event = std::move(*made);
    }
    const auto [lead, total] = layOut(clip, event.size(), 0.5, 2.0, random);

    // Levels as a microphone hears them: the sound's loudest window between -42 and -8 dBFS;
    // near silence far below; a room between -68 and -42 dBFS and at least 6 dB under the sound.
    clip.soundLevelDb = random.uniform(-42, -8);
    if (bed == kSilenceBed) {
        clip.bedLevelDb = random.uniform(-90, -64);
    } else {
        clip.bedLevelDb = random.uniform(-68, -42);
        if (!sound.empty()) {
            clip.bedLevelDb = std::min(clip.bedLevelDb, clip.soundLevelDb - random.uniform(6, 35));
        }
    }
    std::vector<float> soundTrack(total, 0.0F);
    if (!event.empty()) {
        const double peak = peakWindowRms(event);
        const double gain = peak > 0 ? dbToGain(clip.soundLevelDb) / peak : 0.0;
        for (std::size_t i = 0; i < event.size(); ++i) {
            soundTrack[lead + i] = static_cast<float>(event[i] * gain);
        }
    }
    std::vector<float> bedTrack = synthesizer.bed(bed, total, random);
    const double bedGain = dbToGain(clip.bedLevelDb);
    const double sensorGain = dbToGain(clip.bedLevelDb - random.uniform(6, 30));
    for (float& value : bedTrack) {
        value = static_cast<float>(value * bedGain + random.normal() * sensorGain);
    }
    clip.samples.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
        clip.samples[i] = soundTrack[i] + bedTrack[i];
    }
    clip.windowLabels = labelWindows(soundTrack, bedTrack, sound, bed);
    return clip;
}

namespace {

// Relabels a pop's or cluck's windows by the variants' onset rule and sets its onset weight.
void teachOnsetWindows(LabelledClip& clip, const ClipVariants& variants) {
    using OnsetWindows = ClipVariants::OnsetWindows;
    for (std::size_t w = 0; w < clip.windowLabels.size(); ++w) {
        std::string& label = clip.windowLabels[w];
        const bool holdsOnset = w * kHop <= clip.soundStart && clip.soundStart < w * kHop + kWindow;
        if (variants.onsetWindows == OnsetWindows::only && w * kHop > clip.soundStart && label == clip.sound) {
            label = "";
        } else if (variants.onsetWindows == OnsetWindows::both && holdsOnset && label.empty()) {
            // Left untaught only for lying far below the loudest window (or sharing it with the
            // bed): a bed-dominated window kept its bed's label above.
            label = clip.sound;
        }
    }
    clip.onsetWindowWeight = std::max(1, variants.onsetWindowWeight);
}

}  // namespace

void parallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t item, std::size_t thread)>& work) {
    if (threads == 0) {
        threads = kToolThreads;
    }
    threads = std::min(threads, std::max<std::size_t>(count, 1));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::size_t i = next++; i < count; i = next++) {
                work(i, t);
            }
        });
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
}

BedSource BedSource::allExcept(std::string_view family) {
    BedSource source;
    std::erase(source.families, family);
    return source;
}

BedSource BedSource::onlyOf(std::string_view family) { return BedSource{{family}, true}; }

MouthSoundSource MouthSoundSource::allExcept(std::string_view generator) {
    MouthSoundSource source;
    std::erase(source.generators, generator);
    return source;
}

MouthSoundSource MouthSoundSource::onlyInTurn(std::vector<std::string_view> generators) {
    return MouthSoundSource{std::move(generators), true, false};
}

std::expected<std::vector<LabelledClip>, std::string> makeClipSet(const ClipSetPlan& plan, std::uint64_t seed,
                                                                   const std::filesystem::path& scratchFolder,
                                                                   const MouthSoundSource& mouths) {
    if (mouths.generators.empty()) {
        return std::unexpected(std::string("a clip set needs at least one pop-and-cluck generator"));
    }
    const bool everyGenerator = mouths == MouthSoundSource{};
    struct Job {
        std::string sound;
        SeededRandom random;
        std::size_t ofSound = 0;  // the clip's place among its sound's clips
    };
    SeededRandom root(seed);
    std::vector<Job> jobs;
    for (const auto& [sound, count] : plan.clipsPerSound) {
        for (std::size_t i = 0; i < count; ++i) {
            jobs.push_back(Job{sound, root.fork(jobs.size()), i});
        }
    }
    std::vector<std::optional<LabelledClip>> clips(jobs.size());
    std::mutex errorLock;
    std::string firstError;
    const std::size_t threads = kToolThreads;
    RecordingLibrary::shared();  // decoded once, before the threads draw from it
    std::vector<std::unique_ptr<SoundSynthesizer>> synthesizers;
    for (std::size_t t = 0; t < threads; ++t) {
        const std::filesystem::path folder = scratchFolder / fmt::format("synth-{}", t);
        std::filesystem::create_directories(folder);
        synthesizers.push_back(std::make_unique<SoundSynthesizer>(folder));
    }
    parallelFor(jobs.size(), threads, [&](std::size_t i, std::size_t thread) {
        // A share of the generated sounds is heard in plain conditions too, so that the models
        // keep what a clean sound and a quiet room's own knocks are.
        SeededRandom& random = jobs[i].random;
        const bool mouth = isMouthClick(jobs[i].sound);
        const bool plain = isGenerated(jobs[i].sound) && random.chance(kPlainShare) && (!mouth || mouths.plain) &&
                           !plan.beds.only;
        // The training set draws its generator inside the clip (so its clips stay as they were);
        // any other source picks it here.
        std::string_view generator;
        if (mouth && !everyGenerator) {
            const std::size_t turn = mouths.inTurn ? jobs[i].ofSound : random.index(mouths.generators.size());
            generator = mouths.generators[turn % mouths.generators.size()];
        }
        auto clip = plain ? makeClip(*synthesizers[thread], jobs[i].sound, random.chance(0.5) ? kSilenceBed : kRoomBed, random)
                          : makeClip(*synthesizers[thread], jobs[i].sound, random, generator, plan.callChannels,
                                     plan.beds, std::nullopt, plan.variants);
        if (!clip) {
            const std::lock_guard guard(errorLock);
            if (firstError.empty()) {
                firstError = clip.error();
            }
            return;
        }
        if (isMouthClick(clip->sound)) {
            teachOnsetWindows(*clip, plan.variants);
        }
        clips[i] = std::move(*clip);
    });
    if (!firstError.empty()) {
        return std::unexpected(firstError);
    }
    std::vector<LabelledClip> result;
    result.reserve(clips.size());
    for (auto& clip : clips) {
        result.push_back(std::move(*clip));
    }
    return result;
}

}  // namespace burlix::tools
