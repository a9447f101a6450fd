#include "tools/models/LabelledClips.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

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

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

ClipSetPlan standardPlan(double scale) {
    ClipSetPlan plan;
    for (std::string_view sound : kGeneratedSounds) {
        double clips = 90;  // sustained sounds give tens of windows per clip
        if (sound == "pop" || sound == "cluck") {
            clips = 900;  // two to four windows each
        } else if (sound == "gulp") {
            clips = 350;
        } else if (sound == "bell2") {
            clips = 160;
        } else if (sound == "speech") {
            clips = 220;
        }
        plan.clipsPerSound.emplace_back(std::string(sound),
                                        static_cast<std::size_t>(std::max(1.0, std::round(clips * scale))));
    }
    plan.clipsPerSound.emplace_back("", static_cast<std::size_t>(std::max(1.0, std::round(120 * scale))));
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
    const std::vector<std::string_view> bedLabels = bedWindowLabels(bedEnergy, bedLabel);
    std::vector<std::string> labels(count);
    for (std::size_t w = 0; w < count; ++w) {
        const double total = soundEnergy[w] + bedEnergy[w];
        const double share = total > 0 ? soundEnergy[w] / total : 0.0;
        if (!soundLabel.empty() && share >= kSoundShare && soundEnergy[w] >= floor && soundEnergy[w] > 0) {
            labels[w] = soundLabel;
        } else if (soundLabel.empty() || share < kBedShare) {
            labels[w] = bedLabels[w];
        }
    }
    return labels;
}

std::expected<LabelledClip, std::string> makeClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                  SeededRandom& random) {
    const std::string_view bed = random.chance(0.5) ? kSilenceBed : kRoomBed;
    return makeClip(synthesizer, sound, bed, random);
}

std::expected<LabelledClip, std::string> makeClip(SoundSynthesizer& synthesizer, std::string_view sound,
                                                  std::string_view bed, SeededRandom& random) {
    LabelledClip clip;
    clip.sound = sound;
    clip.bed = bed;
    std::vector<float> event;
    if (!sound.empty()) {
        auto made = synthesizer.event(sound, random);
        if (!made) {
            return std::unexpected(made.error());
        }
        event = std::move(*made);
    }
    const auto lead = static_cast<std::size_t>(random.uniform(0.15, 0.5) * kModelRate);
    const auto tail = static_cast<std::size_t>(random.uniform(0.15, 0.5) * kModelRate);
    const std::size_t total = sound.empty() ? static_cast<std::size_t>(random.uniform(0.5, 2.0) * kModelRate)
                                            : lead + event.size() + tail;
    clip.soundStart = sound.empty() ? 0 : lead;
    clip.soundEnd = sound.empty() ? 0 : lead + event.size();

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

void parallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t item, std::size_t thread)>& work) {
    if (threads == 0) {
        threads = std::max(1U, std::thread::hardware_concurrency());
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

std::expected<std::vector<LabelledClip>, std::string> makeClipSet(const ClipSetPlan& plan, std::uint64_t seed,
                                                                   const std::filesystem::path& scratchFolder) {
    struct Job {
        std::string sound;
        SeededRandom random;
    };
    SeededRandom root(seed);
    std::vector<Job> jobs;
    for (const auto& [sound, count] : plan.clipsPerSound) {
        for (std::size_t i = 0; i < count; ++i) {
            jobs.push_back(Job{sound, root.fork(jobs.size())});
        }
    }
    std::vector<std::optional<LabelledClip>> clips(jobs.size());
    std::mutex errorLock;
    std::string firstError;
    const std::size_t threads = std::max(1U, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<SoundSynthesizer>> synthesizers;
    for (std::size_t t = 0; t < threads; ++t) {
        const std::filesystem::path folder = scratchFolder / fmt::format("synth-{}", t);
        std::filesystem::create_directories(folder);
        synthesizers.push_back(std::make_unique<SoundSynthesizer>(folder));
    }
    parallelFor(jobs.size(), threads, [&](std::size_t i, std::size_t thread) {
        auto clip = makeClip(*synthesizers[thread], jobs[i].sound, jobs[i].random);
        if (!clip) {
            const std::lock_guard guard(errorLock);
            if (firstError.empty()) {
                firstError = clip.error();
            }
            return;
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
