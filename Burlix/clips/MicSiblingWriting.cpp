// Sibling clips from spool checkpoints: the checkpoint audio files, the alignment with the clip,
// the FLAC file with its comments, tags and sidecar, written so that a crash at any point is
// completed by the spool's replay and nothing is written twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/MicSiblingAlignment.h"
#include "Burlix/clips/MicSiblingRecorder.h"
#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/clips/DetectionVerdict.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/runtime/LinearResampler.h"
#include "Platform/Files.h"
#include "Platform/XAttr.h"

namespace burlix {

namespace {

namespace fs = std::filesystem;

constexpr const char* stagingFolderName = ".capture-staging";
// The metadata sync's read-failed error: the clip could not be followed to where it is now.
constexpr ClipFileError clipNotFollowed{ClipFileError::Domain::other, 1};
// A checkpoint file holds the clip's window (its length plus both margins); a file longer than
// that plus this much is not a checkpoint of this clip.
constexpr double checkpointSlackSeconds = 1;

ClipFileError fileError(std::int64_t code) { return ClipFileError::file(code); }
ClipFileError posix(const PosixError& error) { return ClipFileError::posix(error.code); }

bool somethingAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A checkpoint's audio file name must name a file in the spool folder and nothing else.
bool bareFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Rounds half away from zero to `places` decimals.
double rounded(double value, int places) {
    const double scale = std::pow(10.0, places);
    return std::round(value * scale) / scale;
}

std::expected<std::vector<float>, ClipFileError> readCheckpointAudio(const fs::path& file, double sampleRate,
                                                                     double windowSeconds) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::unexpected(fileError(ClipFileError::fileReadCorruptFile));
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::unexpected(ClipFileError::posix(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(ClipFileError::posix(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(fileError(ClipFileError::fileReadCorruptFile));
    const double limit = (windowSeconds + checkpointSlackSeconds) * sampleRate * double(sizeof(float));
    if (!(double(info.st_size) <= limit)) return std::unexpected(ClipFileError::posix(EFBIG));
    std::vector<float> samples(static_cast<std::size_t>(info.st_size) / sizeof(float));
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t wanted = samples.size() * sizeof(float);
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t got = ::read(fd.get(), bytes + done, wanted - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(ClipFileError::posix(errno));
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    samples.resize(done / sizeof(float));
    return samples;
}

// The sibling clip an earlier attempt of this checkpoint chose, from its sidecar; none when no
// sidecar names the checkpoint.
std::optional<fs::path> earlierAttempt(const fs::path& siblingsFolder, const std::string& journalText) {
    const fs::path metadataFolder = siblingsFolder / CaptureLayout::metadataFolderName;
    std::error_code error;
    for (fs::directory_iterator entry(metadataFolder, error), end; !error && entry != end; entry.increment(error)) {
        const fs::path file = entry->path();
        if (file.extension() != ".json") continue;
        auto parsed = SidecarFiles::readObject(file);
        if (!parsed) continue;
        const auto id = parsed->find("captureJournalID");
        if (id == parsed->end() || !id->is_string() || id->get_ref<const std::string&>() != journalText) continue;
        return siblingsFolder / (file.stem().string() + ".flac");
    }
    return std::nullopt;
}

// The sibling's tags: the verdict's tags of the clip, then the clip's personal tags.
std::vector<FinderTags::Tag> siblingTags(const std::vector<FinderTags::Tag>& clipTags) {
    std::vector<std::string> names;
    for (const FinderTags::Tag& tag : clipTags) names.push_back(tag.name);
    std::vector<FinderTags::Tag> tags;
    FalsePositiveLog::applyVerdict(FalsePositiveLog::verdict(names), tags);
    for (const FinderTags::Tag& tag : clipTags) {
        if (FalsePositiveLog::personalTags().contains(tag.name)) tags.push_back(tag);
    }
    return tags;
}

struct SiblingWrite {
    const MicSiblingRequest& request;
    const InputDevice& device;
    double inputRate;
    const Uuid& journalID;
    fs::path clip;      // where the clip lies now
    fs::path sibling;   // the sibling clip's final name
    fs::path sidecar;   // its sidecar
    std::vector<float> aligned;
    json::Value sidecarObject;
};

std::expected<void, ClipFileError> lockedWrite(SiblingWrite& write, const MicSiblingWriteServices& services) {
    const fs::path siblingsFolder = write.sibling.parent_path();
    const fs::path stagingFolder = siblingsFolder / stagingFolderName;
    // The staged sibling's temporaries are this write's own until it returns.
    const AudioHash::StagingWrite writing(stagingFolder);
    std::error_code created;
    fs::create_directories(stagingFolder, created);
    if (created) return std::unexpected(ClipFileError::posix(created.value()));
    const fs::path staging = stagingFolder / (write.journalID.uuidString() + ".flac");
    // A staging file of an earlier attempt may share its data with a linked sibling.
    ::unlink(staging.c_str());
    if (auto written = FLACWriter::writeMono(write.aligned, static_cast<std::int64_t>(write.request.sampleRate), staging);
        !written) {
        return std::unexpected(written.error());
    }

    json::Value& sidecar = write.sidecarObject;
    if (auto pcm = AudioHash::decode24(staging)) {
        sidecar["audioSHA256"] = AudioHash::sha256(*pcm);
    } else {
        sidecar.erase("audioSHA256");
    }

    auto clipTags = FinderTags::readChecked(write.clip);
    if (!clipTags) return std::unexpected(clipTags.error());
    const std::vector<FinderTags::Tag> tags = siblingTags(*clipTags);
    std::vector<std::string> tagNames;
    for (const FinderTags::Tag& tag : tags) tagNames.push_back(tag.name);
    if (services.save.initialTagHistory) sidecar["tagHistory"] = services.save.initialTagHistory(tagNames);

    auto embedded = json::compact(sidecar);
    if (!embedded) return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
    const double inputRate = write.inputRate;
    std::vector<std::string> comments{
        "ENCODER=Burlix",
        "BURLIX_SIBLING_OF=" + write.request.clip.filename().string(),
        "BURLIX_INPUT_DEVICE=" + InputDevice::publicName(write.device.name, InputDevice::fallbackName),
        "BURLIX_INPUT_TRANSPORT=" + write.device.transport.value_or(""),
        "BURLIX_INPUT_SAMPLE_RATE=" +
            std::to_string(std::isfinite(inputRate) && std::fabs(inputRate) < 9e18 ? static_cast<std::int64_t>(inputRate) : 0),
        "BURLIX_METADATA_JSON=" + *embedded,
    };
    if (services.save.captureComments) comments = services.save.captureComments(std::move(comments), write.sibling, sidecar, tagNames);
    if (auto commented = FLACMetadata::writeVorbisComments(comments, staging, true); !commented) {
        if (commented.error().file) return std::unexpected(posix(*commented.error().file));
        return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
    }

    auto value = FinderTags::encode(tags);
    if (!value || !XAttr::set(staging, FinderTags::attributeName, *value)) {
        return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
    }

    UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
    if (auto synced = DurableIO::sync(fd.get()); !synced) return std::unexpected(posix(synced.error()));

    // An earlier attempt's sidecar stays as it was: it named this sibling.
    if (!somethingAt(write.sidecar)) {
        auto text = json::pretty(sidecar);
        if (!text) return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
        if (auto written = DurableIO::writeWithoutLinks(*text, write.sidecar, 2); !written) return std::unexpected(posix(written.error()));
    }
    // The link never replaces anything: the sibling appears complete, or not at all.
    if (::link(staging.c_str(), write.sibling.c_str()) != 0) {
        return std::unexpected(fileError(ClipFileError::fileWriteFileExists));
    }
    if (auto synced = DurableIO::syncDirectory(siblingsFolder); !synced) return std::unexpected(posix(synced.error()));
    ::unlink(staging.c_str());
    return {};
}

std::expected<void, ClipFileError> writeSibling(const MicSiblingRequest& request, const InputDevice& device,
                                                double inputRate, std::span<const float> raw, const Uuid& journalID,
                                                bool checkpointIncomplete, const MicSiblingWriteServices& services) {
    const fs::path located = CaptureLayout::locate(request.clip, request.metadata.detectionID, services.current);

    LinearResampler resampler(inputRate, request.sampleRate);
    const std::vector<float> resampled = resampler.process(raw);
    const auto margin = static_cast<std::int64_t>(MicSiblingRecorder::windowMarginSeconds * request.sampleRate);
    const MicSiblingAlignment::Result alignment =
        MicSiblingAlignment::align(request.samples, resampled, margin, request.sampleRate);

    SiblingWrite write{request, device, inputRate, journalID, located, {}, {}, {}, json::Value::object()};
    const std::size_t dropped = std::min(resampled.size(), static_cast<std::size_t>(std::max<std::int64_t>(alignment.offset, 0)));
    const std::size_t kept = std::min(resampled.size() - dropped, request.samples.size());
    write.aligned.assign(resampled.begin() + static_cast<std::ptrdiff_t>(dropped),
                         resampled.begin() + static_cast<std::ptrdiff_t>(dropped + kept));
    write.aligned.resize(request.samples.size(), 0.0f);

    const fs::path siblingsFolder = located.parent_path() / MicSiblings::folderName;
    write.sibling = MicSiblings::url(located, device);
    const std::string journalText = journalID.uuidString();
    if (auto earlier = earlierAttempt(siblingsFolder, journalText)) {
        write.sibling = *earlier;
        if (somethingAt(write.sibling)) {
            if (services.save.observeTags) services.save.observeTags(write.sibling);
            ::unlink((siblingsFolder / stagingFolderName / (journalText + ".flac")).c_str());
            return {};
        }
    }
    write.sidecar = CaptureLayout::metadataURL(write.sibling);

    const std::string root = CaptureLayout::defaultClipsRoot().lexically_normal().string();
    if (services.save.makeFolderView && located.lexically_normal().string().starts_with(root)) {
        services.save.makeFolderView(siblingsFolder);
    }
    {
        std::error_code error;
        fs::create_directories(write.sidecar.parent_path(), error);
        if (error) return std::unexpected(ClipFileError::posix(error.value()));
    }

    auto record = request.metadata.toJSON();
    if (!record) return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
    json::Value& sidecar = write.sidecarObject;
    if (record->is_object()) sidecar = std::move(*record);
    const auto triggerOffset = static_cast<std::int64_t>(request.metadata.preTriggerSeconds * request.sampleRate);
    sidecar["analysis"] = PopAudioPipeline::analysisHistory(write.aligned, request.metadata.settings, triggerOffset).toJSON();
    sidecar["inputDevice"] = device.toJSON();
    sidecar["inputSampleRate"] = inputRate;
    sidecar["captureJournalID"] = journalText;
    if (checkpointIncomplete) sidecar["captureCheckpointIncomplete"] = true;
    json::Value siblingOf = json::Value::object();
    siblingOf["clip"] = request.clip.filename().string();
    if (request.metadata.detectionID) siblingOf["detectionID"] = request.metadata.detectionID->uuidString();
    if (request.metadata.inputDevice) siblingOf["inputDevice"] = request.metadata.inputDevice->toJSON();
    sidecar["siblingOf"] = std::move(siblingOf);
    json::Value aligned = json::Value::object();
    aligned["method"] = alignment.matched ? "xcorr" : "clock";
    aligned["offsetSeconds"] = rounded(double(alignment.offset - margin) / request.sampleRate, 5);
    aligned["correlation"] = rounded(double(alignment.correlation), 3);
    sidecar["alignment"] = std::move(aligned);

    // Under the lock of the folder where the clip is now, which follows the clip's moves.
    auto outcome = ClipFileLock::withCurrent(located, [&](const fs::path& current) -> std::expected<void, ClipFileError> {
        // The clip moved after it was located: its siblings must not land in the old folder.
        if (current.lexically_normal() != located.lexically_normal()) {
            return std::unexpected(fileError(ClipFileError::fileWriteUnknown));
        }
        return FinderTags::withLock(write.sibling, false, [&] { return lockedWrite(write, services); });
    });
    if (!outcome) {
        if (outcome.error().kind == ClipFileLock::Error::Kind::lock) return std::unexpected(posix(outcome.error().posix));
        return std::unexpected(clipNotFollowed);
    }
    if (!*outcome) return *outcome;
    if (services.save.observeTags) services.save.observeTags(write.sibling);
    return {};
}

}  // namespace

MicSiblingWriteServices MicSiblingWriteServices::standard() {
    MicSiblingWriteServices services;
    services.current = [](const fs::path& clip) { return ClipIndex::shared().current(clip); };
    return services;
}

std::expected<std::vector<MicSiblingCheckpoint>, ClipFileError> MicSiblingRecorder::checkpoint(
    std::span<const MicSiblingSnapshot> snapshots, const Uuid& captureID, const fs::path& folder) {
    std::vector<MicSiblingCheckpoint> checkpoints;
    for (const MicSiblingSnapshot& snapshot : snapshots) {
        MicSiblingCheckpoint record;
        record.id = Uuid::random();
        record.pcm = captureID.uuidString() + "-sibling-" + record.id.uuidString() + ".pcm";
        if (folder.filename() == stagingFolderName) {
            if (auto prepared = CaptureSpool::prepare(folder); !prepared) return std::unexpected(prepared.error());
        }
        const std::string_view bytes(reinterpret_cast<const char*>(snapshot.samples.data()),
                                     snapshot.samples.size() * sizeof(float));
        if (auto written = DurableIO::write(bytes, folder / record.pcm); !written) return std::unexpected(posix(written.error()));
        record.device = snapshot.device;
        record.sampleRate = snapshot.sampleRate;
        record.incomplete = snapshot.incomplete;
        checkpoints.push_back(std::move(record));
    }
    return checkpoints;
}

std::expected<void, ClipFileError> MicSiblingRecorder::writeCheckpoints(std::span<const MicSiblingCheckpoint> checkpoints,
                                                                        const MicSiblingRequest& request,
                                                                        const fs::path& folder,
                                                                        const MicSiblingWriteServices& services) {
    // A clip rate that is no rate cannot be written at, and would make every length meaningless.
    if (!checkpoints.empty() && !(std::isfinite(request.sampleRate) && request.sampleRate >= 1 && request.sampleRate <= 1e6)) {
        return std::unexpected(fileError(ClipFileError::fileReadCorruptFile));
    }
    const double windowSeconds = double(request.samples.size()) / request.sampleRate + 2 * windowMarginSeconds;
    for (const MicSiblingCheckpoint& checkpoint : checkpoints) {
        if (!bareFileName(checkpoint.pcm)) return std::unexpected(fileError(ClipFileError::fileReadCorruptFile));
        auto samples = readCheckpointAudio(folder / checkpoint.pcm, checkpoint.sampleRate, windowSeconds);
        if (!samples) return std::unexpected(samples.error());
        auto written = CPULedger::shared().measure(CPULedger::clipSaving, [&] {
            return writeSibling(request, checkpoint.device, checkpoint.sampleRate, *samples, checkpoint.id,
                                checkpoint.incomplete, services);
        });
        if (!written) return written;
    }
    return {};
}

}  // namespace burlix
