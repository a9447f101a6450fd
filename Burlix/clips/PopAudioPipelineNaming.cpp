// The clip's name and folder: chosen by the save before anything is written.
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/recognizer/QuietBoost.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view backgroundSound = "background";
constexpr std::string_view speechSampleSound = "speech-sample";
constexpr std::string_view speechDropoutSound = "speech-dropout";

// A name is taken when anything at all lies there; a folder that cannot be read counts as free.
bool taken(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status);
}

struct Label {
    std::string name;
    float confidence;
};

// The label a warehouse sample is named after: its trigger when that is a sound name, else the
// first of its top labels that is one.
std::optional<Label> warehouseLabel(const HarvestInfo& harvest) {
    if (harvest.trigger && ClipMetadataPrivacy::isSound(*harvest.trigger)) {
        return Label{*harvest.trigger, harvest.confidence};
    }
    for (const HarvestInfo::Label& entry : harvest.top) {
        if (ClipMetadataPrivacy::isSound(entry.label)) return Label{entry.label, entry.probability};
    }
    return std::nullopt;
}

std::string nameSoundOf(const std::optional<std::string>& sound) {
    if (!sound) return "pop";
    if (*sound == speechDropoutSound) return "speech dropout";
    if (*sound == speechSampleSound) return "speech sample";
    return *sound;
}

// "<stem>.flac", else "<stem> (2).flac", "<stem> (3).flac", ...: the first that is free. A sidecar
// without its clip (another capture's save under way or cut short) holds its name too.
fs::path freeClipName(const fs::path& folder, const std::string& stem) {
    fs::path candidate = folder / (stem + ".flac");
    for (std::int64_t number = 2; taken(candidate) || taken(CaptureLayout::metadataURL(candidate)); ++number) {
        candidate = folder / (stem + " (" + std::to_string(number) + ").flac");
    }
    return candidate;
}

// The path as a text without a trailing separator, after ".." and "." are resolved by name.
std::string standardised(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The folder that holds the clip root (the warehouse lies beside the clips).
fs::path standardisedRootParent(const fs::path& clipsRoot) { return fs::path(standardised(clipsRoot)).parent_path(); }

bool isInside(const std::string& path, const std::string& root) {
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

std::expected<PopAudioPipeline::ClipPlace, ClipFileError> PopAudioPipeline::placeClip(PendingCapture& capture,
                                                                                      std::optional<bool> korvathAgrees,
                                                                                      const fs::path& clipsRoot,
                                                                                      const NamingServices& services) {
    const std::optional<std::string>& sound = capture.sound;
    const std::string day = text::dayString(capture.detectedAt, text::Zone::local);
    std::optional<float> nameConfidence = capture.confidence;
    if (!nameConfidence && capture.recognition) nameConfidence = capture.recognition->confidence;
    const bool routine = korvathAgrees.value_or(false) || capture.pairedRoviro.has_value();
    const bool korvath = capture.source == PopEventSource::native;

    const bool toWarehouse = !capture.shadowSound && sound &&
                             (*sound == backgroundSound || *sound == speechSampleSound || *sound == QuietBoost::sound);
    const fs::path base = toWarehouse ? standardisedRootParent(clipsRoot) / "Roviro Warehouse" : clipsRoot;
    const fs::path dayFolder = base / day;

    fs::path folder;
    std::string nameSound;
    std::optional<fs::path> clip;
    auto endsWith = [&](std::string_view suffix) {
        return sound->size() >= suffix.size() && sound->compare(sound->size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (capture.shadowSound) {
        nameSound = services.shadowSoundFolder(sound.value_or("pop"));
        folder = dayFolder / "Shadow Sounds" / nameSound;
    } else if (!sound) {
        folder = routine ? dayFolder / "Routine" : dayFolder;
        nameSound = "pop";
    } else if (*sound == missedSound) {
        // A missed call keeps its own folder, named after the key press.
        const Date pressed =
            capture.missedPressedAt.value_or(capture.detectedAt + std::chrono::duration_cast<Date::duration>(
                                                                      std::chrono::duration<double>(services.missedLookbackSeconds ? services.missedLookbackSeconds() : 6.0)));
        const std::string folderName = services.clipName(missedSound, pressed, std::nullopt, false);
        fs::path missedFolder = dayFolder / "Missed" / folderName;
        for (std::int64_t number = 2; taken(missedFolder); ++number) {
            missedFolder = dayFolder / "Missed" / (folderName + " (" + std::to_string(number) + ")");
        }
        clip = missedFolder / "full clip.flac";
    } else if (endsWith("-rejected") || endsWith("-blocked") || endsWith("-shadowdouble")) {
        const std::string_view suffix = endsWith("-rejected") ? "-rejected" : endsWith("-blocked") ? "-blocked" : "-shadowdouble";
        folder = dayFolder / (suffix == "-rejected" ? "Rejected" : suffix == "-blocked" ? "Blocked" : "Shadow Doubles");
        nameSound = sound->substr(0, sound->size() - suffix.size());
    } else if (*sound == backgroundSound) {
        folder = dayFolder / "Background";
        nameSound = nameSoundOf(sound);
    } else if (*sound == speechSampleSound) {
        folder = dayFolder / "Speech Samples" / ".pending";
        nameSound = nameSoundOf(sound);
    } else if (*sound == speechDropoutSound) {
        folder = dayFolder / "Speech Dropouts";
        nameSound = nameSoundOf(sound);
    } else if (*sound == QuietBoost::sound) {
        folder = dayFolder / QuietBoost::folderName;
        nameSound = nameSoundOf(sound);
    } else {
        folder = routine ? dayFolder / "Routine" : dayFolder;
        nameSound = nameSoundOf(sound);
    }

    if (!clip) {
        if (toWarehouse && capture.harvest) {
            if (auto label = warehouseLabel(*capture.harvest)) {
                nameSound = services.shadowSoundFolder(label->name);
                nameConfidence = label->confidence;
            }
        }
        clip = freeClipName(folder, services.clipName(nameSound, capture.detectedAt, nameConfidence, korvath));
    }

    // Harvest samples keep the computed place and leave `destination` alone.
    if (!capture.harvest) {
        const std::string root = standardised(clipsRoot);
        if (capture.destination) {
            const fs::path recorded = fs::path(standardised(fs::path(root) / *capture.destination));
            if (!isInside(recorded.string(), root)) {
                return std::unexpected(ClipFileError::file(ClipFileError::fileReadCorruptFile));
            }
            // A symbolic link inside the root must not lead the clip out of it either.
            std::error_code rootError;
            std::error_code recordedError;
            const fs::path realRoot = fs::weakly_canonical(fs::path(root), rootError);
            const fs::path realRecorded = fs::weakly_canonical(recorded, recordedError);
            if (rootError || recordedError || !isInside(realRecorded.string(), standardised(realRoot))) {
                return std::unexpected(ClipFileError::file(ClipFileError::fileReadCorruptFile));
            }
            clip = services.locate(recorded, capture.detectionID);
        }
        const std::string clipText = clip->string();
        capture.destination = isInside(clipText, root) ? clipText.substr(root.size() + 1)
                                                        : clip->lexically_relative(root).string();
    }
    return ClipPlace{*clip, CaptureLayout::metadataURL(*clip)};
}

CaptureSpool::Priority PopAudioPipeline::spoolPriority(const PendingCapture& capture) {
    if (capture.shadowSound || !capture.sound) return CaptureSpool::Priority::first;
    const std::string_view sound = *capture.sound;
    const bool keptForStudy = sound.ends_with("-rejected") || sound.ends_with("-blocked");
    return keptForStudy ? CaptureSpool::Priority::candidate : CaptureSpool::Priority::first;
}

}  // namespace burlix
