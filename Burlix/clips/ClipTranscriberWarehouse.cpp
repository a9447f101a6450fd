// The warehouse side of the clip transcriber: naming warehouse clips, weeding and publishing
// speech samples, and the speech-sample check.
#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipTranscriber.h"
#include "Burlix/clips/HarvestCount.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/recognizer/ClipHarvest.h"
#include "Platform/Files.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

// The speech score from which a speech sample is the classifier's speech too, read from the
// transcriber's store (the harvest's own reader knows only the standard store).
double warehouseSpeechMaximum(const UserDefaults& defaults) {
    return defaults.number(Harvest::appleSpeechMaximumKey).value_or(0.5);
}

double warehouseSpeechScore(const std::map<std::string, double>& scores) {
    const auto speech = scores.find("speech");
    return speech == scores.end() ? 0 : speech->second;
}

// The names in `folder`, not recursively, hidden ones left out, in byte order.
std::vector<std::filesystem::path> warehouseVisibleEntries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (!entry->path().filename().string().starts_with(".")) entries.push_back(entry->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

void warehouseRemoveQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

void ClipTranscriber::nameSounds(const SavedPop& pop, bool speechSample) {
    warehouseQueue_.async([this, pop, speechSample] {
        CPULedger::shared().measure(CPULedger::warehousePostsave, [&] { nameSoundsNow(pop, speechSample); });
    });
}

void ClipTranscriber::nameSoundsNow(const SavedPop& pop, bool speechSample) {
    const auto measure = [](const std::function<void()>& step) {
        CPULedger::shared().measure(CPULedger::warehousePostsaveSounds, step);
    };
    const std::map<std::string, double> scores = CPULedger::shared().measure(
        CPULedger::warehousePostsaveSounds, [&] { return ClipSounds::scores(pop.audioURL, measure, *services_.classifier); });
    std::filesystem::path audio = pop.audioURL;
    std::filesystem::path sidecar = pop.metadataURL;
    if (speechSample) {
        const double maximum = warehouseSpeechMaximum(*services_.defaults);
        if (!scores.empty() && maximum < 1 && warehouseSpeechScore(scores) >= maximum) {
            warehouseRemoveQuietly(audio);
            warehouseRemoveQuietly(sidecar);
            Harvest::noteDroppedAsSpeech();
            return;
        }
        const auto published = publishPending(audio);
        if (!published) return;
        audio = *published;
        sidecar = CaptureLayout::metadataURL(*published);
        // A sample the classifier names nothing in is published unnamed: the check counts it later.
        if (scores.empty()) return;
    }
    const std::vector<ClipSounds::Sound> sounds = ClipSounds::top(scores);
    const std::string chosen = model();
    const std::string engine = isOnDevice(chosen) ? chosen : std::string(TranscriptionChoices::appleSpeech);
    const std::optional<std::string> transcript =
        services_.localTranscribe(audio, engine, CPULedger::warehousePostsaveTranscription);
    json::Value extra = json::Value::object();
    if (transcript) extra["transcriptModel"] = engine;
    if (!scores.empty()) extra["appleSpeech"] = ClipSounds::roundedConfidence(warehouseSpeechScore(scores));
    const std::filesystem::path current = CaptureLayout::locate(audio, std::nullopt);
    if (current != audio) sidecar = CaptureLayout::metadataURL(current);
    record(transcript, sounds, current, sidecar, extra);
}

std::optional<std::filesystem::path> ClipTranscriber::publishPending(const std::filesystem::path& clip) {
    if (clip.parent_path().filename() != ".pending") return clip;
    const std::filesystem::path destination = clip.parent_path().parent_path() / clip.filename();
    const std::filesystem::path sidecarDestination = CaptureLayout::metadataURL(destination);
    std::error_code error;
    std::filesystem::create_directories(sidecarDestination.parent_path(), error);
    if (error) return std::nullopt;
    // Nothing at the destination is ever replaced: a taken name leaves the sample waiting.
    if (!moveWithoutReplacing(CaptureLayout::metadataURL(clip), sidecarDestination)) return std::nullopt;
    if (!moveWithoutReplacing(clip, destination)) return std::nullopt;
    return destination;
}

std::vector<std::filesystem::path> ClipTranscriber::speechSampleFolders(const std::filesystem::path& clips) {
    std::vector<std::filesystem::path> folders;
    for (const auto& day : warehouseVisibleEntries(clips.parent_path() / "Roviro Warehouse")) folders.push_back(day / "Speech Samples");
    return folders;
}

void ClipTranscriber::publishStalePending(const std::filesystem::path& clips) {
    for (const auto& folder : speechSampleFolders(clips)) {
        for (const auto& entry : warehouseVisibleEntries(folder / ".pending")) {
            if (entry.extension() == ".flac") (void)publishPending(entry);
        }
    }
}

ClipTranscriber::SpeechSampleCounts ClipTranscriber::checkSpeechSamples(const std::filesystem::path& clips,
                                                                        const ClipBackfill::Progress& progress,
                                                                        const ClipBackfill::ShouldStop& shouldStop) {
    std::vector<std::filesystem::path> samples;
    for (const auto& folder : speechSampleFolders(clips)) {
        for (const auto& entry : warehouseVisibleEntries(folder)) {
            if (entry.extension() != ".flac") continue;
            auto bytes = readFileContents(CaptureLayout::metadataURL(entry), 8 << 20);
            if (!bytes) continue;
            const json::Value object = json::Value::parse(*bytes, nullptr, false);
            if (object.is_object() && !object.contains("appleSpeech") && !object.contains("sounds")) samples.push_back(entry);
        }
    }
    SpeechSampleCounts counts;
    const auto total = static_cast<std::int64_t>(samples.size());
    const auto measure = [](const std::function<void()>& step) {
        CPULedger::shared().measure(CPULedger::warehousePostsaveSounds, step);
    };
    for (std::int64_t index = 0; index < total; ++index) {
        if (shouldStop()) continue;
        progress(index, total);
        const std::filesystem::path& sample = samples[static_cast<std::size_t>(index)];
        const auto scores = CPULedger::shared().measure(CPULedger::warehousePostsaveSounds, [&] {
            return ClipSounds::scores(sample, measure, *services_.classifier);
        });
        const double maximum = warehouseSpeechMaximum(*services_.defaults);
        if (scores.empty()) {
            ++counts.failed;
            continue;
        }
        if (maximum < 1 && warehouseSpeechScore(scores) >= maximum) {
            warehouseRemoveQuietly(sample);
            warehouseRemoveQuietly(CaptureLayout::metadataURL(sample));
            ++counts.deleted;
            continue;
        }
        json::Value extra = {{"appleSpeech", ClipSounds::roundedConfidence(warehouseSpeechScore(scores))}};
        const std::filesystem::path current = CaptureLayout::locate(sample, std::nullopt);
        record(std::nullopt, ClipSounds::top(scores), current, CaptureLayout::metadataURL(current), extra);
        ++counts.checked;
    }
    return counts;
}

}  // namespace burlix
