#include "tools/models/RecordedValidation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "tools/models/LabelledClips.h"
#include "tools/models/NoiseBeds.h"
#include "tools/models/RecordedSounds.h"
#include "tools/models/SeededRandom.h"
#include "tools/models/SoundSynthesis.h"
#include "tools/models/WaveFile.h"

namespace burlix::tools {

namespace {

const std::filesystem::path kPopEffects[] = {"usr/share/games/abe/sounds/pop.wav",
                                             "usr/share/games/pingus/data/sounds/plop.wav",
                                             "usr/share/games/pingus/data/sounds/plop2.wav"};
// The one pop effect the trainer may learn from; the others are only ever judged by.
const std::filesystem::path kTrainingPopEffect = "usr/share/games/pingus/data/sounds/plop.wav";
const std::filesystem::path kSyllables = "usr/share/gcin-voice/ogg";
const std::filesystem::path kLetters = "usr/share/klettres";
const std::filesystem::path kKeys = "usr/share/buckle/wav";
const std::filesystem::path kDrumKits = "usr/share/hydrogen/data/drumkits";
const std::filesystem::path kGameKnocks[] = {"usr/share/games/abe/sounds/door.wav",
                                             "usr/share/games/pingus/data/sounds/tick.wav",
                                             "usr/share/games/pingus/data/sounds/chink.wav"};
// Music of three games that nothing else here reads; the trainer's music is another game's.
const std::filesystem::path kMusicFolders[] = {"usr/share/games/asc/music", "usr/share/scummvm/drascula/audio",
                                               "usr/share/hyperrogue/music"};
const std::filesystem::path kNotifications = "usr/share/sounds/freedesktop/stereo";
constexpr double kMusicExcerptSeconds = 20;

constexpr std::size_t kMillisecond = kModelRate / 1000;
constexpr double kNearSilenceDbfs = -76;  // a quiet microphone's own hiss
constexpr double kPopOnsetSeconds = 0.35;
constexpr double kPopClipSeconds = 1.0;
constexpr double kPopPeaksDbfs[] = {-20, -30};
constexpr double kHop = 240;

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float value : samples) sum += static_cast<double>(value) * value;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

// A syllable whose first letter is ㄅ (U+3105, /p/) or ㄆ (U+3106, /pʰ/): lips that burst.
bool startsWithLips(const std::string& name) {
    return name.starts_with("\xE3\x84\x85") || name.starts_with("\xE3\x84\x86");
}

// The sound kept short enough to lie in a pop clip after its onset, its end faded out.
std::vector<float> fitted(std::vector<float> samples, double seconds) {
    const auto longest = static_cast<std::size_t>(seconds * kModelRate);
    if (samples.size() > longest) {
        samples.resize(longest);
        const std::size_t fade = std::min<std::size_t>(samples.size(), 20 * kMillisecond);
        for (std::size_t i = 0; i < fade; ++i) {
            samples[samples.size() - 1 - i] *= static_cast<float>(static_cast<double>(i) / static_cast<double>(fade));
        }
    }
    return samples;
}

// Lays `sound` at `at` into `into` with the gain.
void addAt(std::vector<float>& into, std::span<const float> sound, std::size_t at, double gain) {
    for (std::size_t i = 0; i < sound.size() && at + i < into.size(); ++i) {
        into[at + i] += static_cast<float>(gain * sound[i]);
    }
}

std::vector<float> nearSilence(std::size_t samples, SeededRandom& random) {
    std::vector<float> bed(samples);
    const double level = dbToGain(kNearSilenceDbfs);
    for (float& value : bed) value = static_cast<float>(level * random.normal());
    return bed;
}

struct PopCondition {
    std::string name;
    std::optional<double> pinkBelowDb;  // nothing: near silence
};

const PopCondition kPopConditions[] = {{"near silence", std::nullopt}, {"pink 20 dB below", 20.0}, {"pink 10 dB below", 10.0}};

// A letter or syllable of klettres-data whose name begins with /p/: Latin, Cyrillic, Hebrew (pe
// and its final form) or Malayalam (pa, pha). /b/ only where a language releases it without
// voicing first (its voicing would be cut as the burst).
bool lettersStartWithLips(std::string_view name, std::string_view language) {
    static constexpr std::string_view kP[] = {"P", "p", "\xD0\x9F", "\xD0\xBF", "\xD7\xA4", "\xD7\xA3",
                                              "\xE0\xB4\xAA", "\xE0\xB4\xAB"};
    static constexpr std::string_view kUnvoicedB[] = {"de", "en", "en_GB", "da"};
    if (std::any_of(std::begin(kP), std::end(kP), [&](std::string_view p) { return name.starts_with(p); })) return true;
    return (name.starts_with("B") || name.starts_with("b")) &&
           std::find(std::begin(kUnvoicedB), std::end(kUnvoicedB), language) != std::end(kUnvoicedB);
}

// The folder of the packages' files when they were unpacked under `root`, else the installed one.
std::filesystem::path unpackedOrInstalled(const std::filesystem::path& root, const std::filesystem::path& folder) {
    return std::filesystem::is_directory(root / folder) ? root / folder : std::filesystem::path("/") / folder;
}

// Sound files below `folder` that a game's music may come in, compressed ones included.
std::vector<std::filesystem::path> musicFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string extension = it->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
        if (it->is_regular_file() && (extension == ".ogg" || extension == ".mp3" || extension == ".flac" || extension == ".wav")) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

RecordedPopKind recordedPopKind(const RecordedSound& sound) {
    if (sound.source.starts_with(kSyllables.string())) return RecordedPopKind::twoVoices;
    if (sound.source.starts_with(kLetters.string())) return RecordedPopKind::manyVoices;
    return RecordedPopKind::effect;
}

std::vector<float> lipBurst(std::span<const float> syllable) {
    // Levels in 1 ms frames; the floor is the quietest tenth of the recording.
    std::vector<double> levels;
    for (std::size_t at = 0; at + kMillisecond <= syllable.size(); at += kMillisecond) {
        levels.push_back(rms(syllable.subspan(at, kMillisecond)));
    }
    if (levels.size() < 20) return {};
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const double floor = sorted[sorted.size() / 10];
    const double loudest = sorted.back();
    // The release: the first frame 12 dB above the floor and no more than 40 dB below the vowel.
    const double rise = std::max(floor * 4, loudest * 0.01);
    const auto release = static_cast<std::size_t>(
        std::find_if(levels.begin(), levels.end(), [&](double level) { return level > rise; }) - levels.begin());
    if (release + 5 >= levels.size()) return {};
    // The burst's own level over its first 5 ms; the vowel begins where the sound rises 12 dB above it.
    const double burst = *std::max_element(levels.begin() + static_cast<std::ptrdiff_t>(release),
                                           levels.begin() + static_cast<std::ptrdiff_t>(release + 5));
    std::size_t end = std::min(levels.size(), release + 40);
    for (std::size_t f = release + 5; f < end; ++f) {
        if (levels[f] > burst * 4) {
            end = f;
            break;
        }
    }
    const std::size_t from = (release >= 2 ? release - 2 : 0) * kMillisecond;
    std::vector<float> cut(syllable.begin() + static_cast<std::ptrdiff_t>(from),
                           syllable.begin() + static_cast<std::ptrdiff_t>(end * kMillisecond));
    const std::size_t fade = std::min(cut.size() / 3, 4 * kMillisecond);
    for (std::size_t i = 0; i < fade; ++i) {
        const double gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(fade));
        cut[cut.size() - 1 - i] *= static_cast<float>(gain);
    }
    normalisePeak(cut);
    return cut;
}

std::string RecordedSet::describe() const {
    std::string text = "recorded set:";
    for (std::string_view family : kRecordedFamilies) {
        const auto count = [&](const std::vector<RecordedSound>& sounds) {
            return std::count_if(sounds.begin(), sounds.end(), [&](const RecordedSound& s) { return s.family == family; });
        };
        text += fmt::format(" {} {} trained, {} held out;", family, count(training), count(heldOut));
    }
    text.pop_back();
    return text;
}

std::expected<RecordedSet, std::string> recordedSet(const std::filesystem::path& root) {
    RecordedSet set;
    const auto add = [&](const std::filesystem::path& file, std::string family, bool training,
                         std::vector<float> samples) {
        if (samples.empty()) return;
        RecordedSound sound{std::filesystem::relative(file, root).string(), std::move(family), std::move(samples)};
        (training ? set.training : set.heldOut).push_back(std::move(sound));
    };
    for (const std::filesystem::path& effect : kPopEffects) {
        if (auto samples = readRecording(root / effect)) {
            add(root / effect, "pop", effect == kTrainingPopEffect, fitted(std::move(*samples), 0.6));
        }
    }
    // Both speakers of a syllable go to one half.
    for (const std::filesystem::path& file : soundFiles(root / kSyllables, true)) {
        const std::string syllable = file.parent_path().filename().string();
        auto samples = readRecording(file);
        if (!samples) continue;
        const bool training = RecordingLibrary::trainingGroup(syllable);
        if (startsWithLips(syllable)) {
            add(file, "pop", training, lipBurst(*samples));
        } else {
            add(file, "speech", training, fitted(std::move(*samples), 1.5));
        }
    }
    // Letters and syllables that one voice of each of some twenty languages speaks
    // (klettres-data), listed with their names in each language's sounds.xml. A language's voice
    // goes to one half whole, so the held-out lips are of people the trainer never heard.
    static const std::regex kEntry(R"re(<sound\s+name="([^"]*)"\s+file="([^"]*)")re");
    std::set<std::string> lettersSeen;
    if (std::error_code error; std::filesystem::is_directory(root / kLetters, error)) {
        std::vector<std::filesystem::path> lists;
        for (const auto& entry : std::filesystem::directory_iterator(root / kLetters, error)) {
            if (std::filesystem::is_regular_file(entry.path() / "sounds.xml")) lists.push_back(entry.path() / "sounds.xml");
        }
        std::sort(lists.begin(), lists.end());
        for (const std::filesystem::path& list : lists) {
            std::ifstream in(list);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), kEntry); it != std::sregex_iterator(); ++it) {
                const std::string name = (*it)[1].str();
                const std::filesystem::path relative = (*it)[2].str();
                // A list may name another language's files: each file counts once, with its own folder's voice.
                if (relative.empty() || !lettersSeen.insert(relative.string()).second) continue;
                const std::string language = relative.begin()->string();
                auto samples = readRecording(root / kLetters / relative);
                if (!samples) continue;
                const bool training = RecordingLibrary::trainingGroup("klettres/" + language);
                if (lettersStartWithLips(name, language)) {
                    add(root / kLetters / relative, "pop", training, lipBurst(*samples));
                } else {
                    add(root / kLetters / relative, "speech", training, fitted(std::move(*samples), 1.5));
                }
            }
        }
    }
    // A key's press ("NN-0") and release ("NN-1") go to one half.
    for (const std::filesystem::path& file : soundFiles(root / kKeys, false)) {
        const std::string stem = file.stem().string();
        if (auto samples = readRecording(file)) {
            add(file, "keyboard", RecordingLibrary::trainingGroup(stem.substr(0, stem.find('-'))),
                fitted(std::move(*samples), 0.4));
        }
    }
    // Only the kits the trainer never reads; their drums are music, their sticks and claps knocks.
    // The kits come unpacked beside the rest or, as the trainer reads them, installed.
    static const std::regex kKnock(R"(.*(rim|stick|wood|block|clap|knock|snap|click|tick).*)", std::regex::icase);
    const std::filesystem::path kits = unpackedOrInstalled(root, kDrumKits);
    for (const std::filesystem::path& file : soundFiles(kits, true)) {
        const auto kit = std::filesystem::relative(file, kits).begin()->string();
        if (RecordingLibrary::trainingGroup(kit)) continue;
        const bool knock = std::regex_match(file.filename().string(), kKnock);
        if (auto samples = readRecording(file)) add(file, knock ? "knocks" : "drums", false, fitted(std::move(*samples), 0.5));
    }
    for (const std::filesystem::path& knock : kGameKnocks) {
        if (auto samples = readRecording(root / knock)) add(root / knock, "knocks", false, fitted(std::move(*samples), 0.5));
    }
    // Notification sounds whose name falls to neither of the trainer's readings of it.
    for (const std::filesystem::path& file : soundFiles(unpackedOrInstalled(root, kNotifications), false)) {
        if (RecordingLibrary::trainingGroup(file.filename().string()) || RecordingLibrary::trainingGroup(file.stem().string())) {
            continue;
        }
        if (auto samples = readRecording(file)) add(file, "notifications", false, fitted(std::move(*samples), 2.0));
    }
    // Music is long: an excerpt from the middle of each piece, decoded on several threads.
    std::vector<std::filesystem::path> pieces;
    for (const std::filesystem::path& folder : kMusicFolders) {
        for (const std::filesystem::path& file : musicFiles(root / folder)) pieces.push_back(file);
    }
    std::vector<std::vector<float>> excerpts(pieces.size());
    parallelFor(pieces.size(), 0, [&](std::size_t p, std::size_t) {
        auto samples = readRecording(pieces[p]);
        if (!samples) return;
        const auto kept = std::min(samples->size(), static_cast<std::size_t>(kMusicExcerptSeconds * kModelRate));
        const auto from = static_cast<std::ptrdiff_t>((samples->size() - kept) / 2);
        excerpts[p].assign(samples->begin() + from, samples->begin() + from + static_cast<std::ptrdiff_t>(kept));
        normalisePeak(excerpts[p]);
    });
    for (std::size_t p = 0; p < pieces.size(); ++p) add(pieces[p], "music", false, std::move(excerpts[p]));
    if (std::none_of(set.heldOut.begin(), set.heldOut.end(), [](const RecordedSound& s) { return s.family == "pop"; })) {
        return std::unexpected(fmt::format("no recorded pops under {} (tools/train-models fetches them)", root.string()));
    }
    return set;
}

namespace {
std::vector<RecordedSound> trainingHalf;
}  // namespace

std::size_t useRecordedTraining(const std::filesystem::path& root) {
    auto set = recordedSet(root);
    trainingHalf = set ? std::move(set->training) : std::vector<RecordedSound>{};
    return trainingHalf.size();
}

std::optional<std::vector<float>> drawRecordedTraining(std::string_view sound, SeededRandom& random) {
    std::vector<const RecordedSound*> candidates;
    for (const RecordedSound& recording : trainingHalf) {
        if (recording.family == sound) candidates.push_back(&recording);
    }
    if (candidates.empty()) return std::nullopt;
    return candidates[random.index(candidates.size())]->samples;
}

namespace {

// The other families over near silence: sounds one after another as they come, a few to a clip.
struct Run {
    std::string family;
    double peakDbfs;
    double gapLowest, gapHighest;  // seconds between sounds
    std::size_t perClip;
};
const Run kRuns[] = {{"speech", -20, 0.05, 0.25, 8},  {"keyboard", -25, 0.06, 0.3, 16},
                     {"knocks", -20, 0.3, 0.8, 6},    {"music", -20, 0.5, 1.0, 1},
                     {"drums", -20, 0.1, 0.4, 12},    {"notifications", -20, 0.3, 0.8, 4}};

}  // namespace

RecordedClips recordedClips(const RecordedSet& set, const std::filesystem::path& scratch) {
    SoundSynthesizer synthesizer(scratch);
    RecordedClips result;
    std::vector<LabelledClip>& clips = result.clips;
    for (const RecordedSound& sound : set.heldOut) {
        if (sound.family == "pop") result.pops.push_back(&sound);
    }

    // Pop clips: condition × level × phase × pop, each from a random source of its own.
    SeededRandom seeds(20261215);
    const auto total = static_cast<std::size_t>(kPopClipSeconds * kModelRate);
    for (std::size_t c = 0; c < std::size(kPopConditions); ++c) {
        for (std::size_t l = 0; l < std::size(kPopPeaksDbfs); ++l) {
            for (std::size_t phase = 0; phase < kHopPhases; ++phase) {
                for (std::size_t p = 0; p < result.pops.size(); ++p) {
                    const RecordedSound* pop = result.pops[p];
                    SeededRandom random = seeds.fork(clips.size());
                    LabelledClip clip;
                    clip.sound = "pop";
                    clip.bed = kPopConditions[c].pinkBelowDb ? "pink" : std::string(kSilenceBed);
                    clip.soundStart = static_cast<std::size_t>(kPopOnsetSeconds * kModelRate +
                                                               kHop * static_cast<double>(phase) / kHopPhases);
                    clip.soundEnd = std::min(total, clip.soundStart + pop->samples.size());
                    const double gain = dbToGain(kPopPeaksDbfs[l]);
                    clip.samples = nearSilence(total, random);
                    if (const auto below = kPopConditions[c].pinkBelowDb) {
                        const std::size_t head = std::min<std::size_t>(pop->samples.size(), 30 * kMillisecond);
                        // The root mean square over the whole 30 ms, a shorter pop's silence after it included.
                        const double level = gain * rms(std::span(pop->samples).first(head)) *
                                             std::sqrt(static_cast<double>(head) / (30.0 * kMillisecond));
                        const std::vector<float> pink = familyBed("pink", total, synthesizer, random);
                        addAt(clip.samples, pink, 0, level * dbToGain(-*below));
                    }
                    addAt(clip.samples, pop->samples, clip.soundStart, gain);
                    clip.soundLevelDb = kPopPeaksDbfs[l];
                    clips.push_back(std::move(clip));
                    result.popClips.push_back({c, l, phase, p});
                }
            }
        }
    }

    for (const Run& run : kRuns) {
        std::vector<const RecordedSound*> sounds;
        for (const RecordedSound& sound : set.heldOut) {
            if (sound.family == run.family) sounds.push_back(&sound);
        }
        for (std::size_t first = 0; first < sounds.size(); first += run.perClip) {
            SeededRandom random = seeds.fork(clips.size());
            const std::size_t last = std::min(sounds.size(), first + run.perClip);
            std::vector<std::size_t> starts;
            std::size_t at = static_cast<std::size_t>(0.3 * kModelRate);
            for (std::size_t s = first; s < last; ++s) {
                starts.push_back(at);
                at += sounds[s]->samples.size() + static_cast<std::size_t>(random.uniform(run.gapLowest, run.gapHighest) * kModelRate);
            }
            LabelledClip clip;
            clip.bed = run.family;  // no sound of the model's: every detection is false
            clip.samples = nearSilence(at + static_cast<std::size_t>(0.3 * kModelRate), random);
            for (std::size_t s = first; s < last; ++s) {
                addAt(clip.samples, sounds[s]->samples, starts[s - first], dbToGain(run.peakDbfs));
            }
            clips.push_back(std::move(clip));
        }
    }
    return result;
}

RecordedReport recordedReport(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                              const RecordedSet& set, const RecognizerTuning& tuning,
                              const std::filesystem::path& scratch, const std::filesystem::path* output) {
    const RecordedClips laid = recordedClips(set, scratch);
    const std::vector<LabelledClip>& clips = laid.clips;
    const std::vector<const RecordedSound*>& pops = laid.pops;
    const std::size_t popClipCount = laid.popClips.size();
    std::vector<const LabelledClip*> pointers;
    for (const LabelledClip& clip : clips) pointers.push_back(&clip);
    const std::vector<ClipVerdict> verdicts = judgeEachClip(model, choice, pointers, tuning);
    if (output) {
        // The pops missed in near silence, as heard: "<number>-<phase>-<level>.wav" and one line
        // each in "missed.tsv" (the recording, the onset in seconds, the detections).
        std::filesystem::create_directories(*output / "pops");
        // Every held-out pop as it is laid, 16 kHz little-endian 32-bit floats, "pops/<number>.f32"
        // with its source in "pops.tsv": the shipped-model tests' recorded pops come from here.
        std::ofstream listed(*output / "pops.tsv", std::ios::trunc);
        for (std::size_t p = 0; p < pops.size(); ++p) {
            std::ofstream(*output / "pops" / fmt::format("{}.f32", p), std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(pops[p]->samples.data()),
                       static_cast<std::streamsize>(pops[p]->samples.size() * sizeof(float)));
            listed << p << '\t' << pops[p]->source << '\n';
        }
        std::ofstream missed(*output / "missed.tsv", std::ios::trunc);
        for (std::size_t i = 0; i < popClipCount; ++i) {
            const RecordedClips::PopClip& where = laid.popClips[i];
            if (where.condition != 0 || verdicts[i].onTime) continue;
            const std::string name = fmt::format("{}-{}-{}.wav", where.pop, where.phase, kPopPeaksDbfs[where.level]);
            if (auto written = writeWave24(*output / name, clips[i].samples, kModelRate); !written) {
                throw std::runtime_error(written.error());
            }
            missed << name << '\t' << pops[where.pop]->source << '\t'
                   << static_cast<double>(clips[i].soundStart) / kModelRate;
            for (const RecognizerDetection& detection : verdicts[i].detections) {
                missed << fmt::format("\t{}@{:.4f}", detection.label, detection.at);
            }
            missed << '\n';
        }
    }

    RecordedReport report;
    report.popClips = popClipCount;
    std::string heading = fmt::format("{}: recorded pops on time ({} held out, peaks {} and {} dBFS), by hop phase 0-{}:",
                                      rawValue(choice), pops.size(), kPopPeaksDbfs[0], kPopPeaksDbfs[1], kHopPhases - 1);
    report.lines.push_back(heading);
    for (std::size_t c = 0; c < std::size(kPopConditions); ++c) {
        std::size_t onTime[kHopPhases] = {}, clipsIn[kHopPhases] = {}, during = 0;
        for (std::size_t i = 0; i < popClipCount; ++i) {
            const RecordedClips::PopClip& where = laid.popClips[i];
            if (where.condition != c) continue;
            ++clipsIn[where.phase];
            onTime[where.phase] += verdicts[i].onTime ? 1 : 0;
            during += verdicts[i].during ? 1 : 0;
        }
        std::string phases;
        std::size_t all = 0, allOnTime = 0;
        double worst = 1;
        for (int p = 0; p < kHopPhases; ++p) {
            const double share = clipsIn[p] ? static_cast<double>(onTime[p]) / static_cast<double>(clipsIn[p]) : 0;
            worst = std::min(worst, share);
            phases += fmt::format(" {:.0f}", 100 * share);
            all += clipsIn[p];
            allOnTime += onTime[p];
        }
        report.popsOnTime += allOnTime;
        report.worstPhase[c] = worst;
        const auto percent = [&](std::size_t count) {
            return all ? 100.0 * static_cast<double>(count) / static_cast<double>(all) : 0.0;
        };
        report.lines.push_back(fmt::format("  {:<17} {:5.1f}% (worst phase {:.0f}%; phases{}; during the sound {:.0f}%)",
                                           kPopConditions[c].name, percent(allOnTime), 100 * worst, phases, percent(during)));
    }
    // Pop effects and the lip bursts of few and of many voices apart: a model may hear one and not the others.
    for (const RecordedPopKind kind : {RecordedPopKind::effect, RecordedPopKind::twoVoices, RecordedPopKind::manyVoices}) {
        std::string line = fmt::format("  {:<17}", kind == RecordedPopKind::effect      ? "pop effects"
                                                    : kind == RecordedPopKind::twoVoices ? "lips, two voices"
                                                                                         : "lips, many voices");
        for (std::size_t c = 0; c < std::size(kPopConditions); ++c) {
            std::size_t all = 0, onTime = 0;
            for (std::size_t i = 0; i < popClipCount; ++i) {
                const RecordedClips::PopClip& where = laid.popClips[i];
                if (where.condition != c || recordedPopKind(*pops[where.pop]) != kind) continue;
                ++all;
                onTime += verdicts[i].onTime ? 1 : 0;
            }
            if (kind == RecordedPopKind::effect) report.effectsOnTime += onTime;
            line += fmt::format(" {} {:.0f}%{}", kPopConditions[c].name,
                                all ? 100.0 * static_cast<double>(onTime) / static_cast<double>(all) : 0.0,
                                c + 1 < std::size(kPopConditions) ? "," : "");
        }
        report.lines.push_back(line);
    }
    std::string falseLine = "  false detections a minute:";
    for (const Run& run : kRuns) {
        double seconds = 0;
        std::size_t detections = 0, asPops = 0;
        for (std::size_t i = popClipCount; i < clips.size(); ++i) {
            if (clips[i].bed != run.family) continue;
            seconds += static_cast<double>(clips[i].samples.size()) / kModelRate;
            detections += verdicts[i].detections.size();
            for (const RecognizerDetection& detection : verdicts[i].detections) asPops += detection.label == "pop" ? 1 : 0;
        }
        const auto perMinute = [&](std::size_t count) {
            return seconds > 0 ? 60.0 * static_cast<double>(count) / seconds : 0.0;
        };
        if (run.family == "speech") report.speechPopsPerMinute = perMinute(asPops);
        falseLine += fmt::format(" {} {:.2f} (pops {:.2f}; {:.1f} min);", run.family, perMinute(detections),
                                 perMinute(asPops), seconds / 60);
    }
    falseLine.pop_back();
    report.lines.push_back(falseLine);
    report.lines.push_back(fmt::format("  pops on time in all: {} of {}", report.popsOnTime, report.popClips));
    return report;
}

}  // namespace burlix::tools
