// The horse clip trim's write side: the stream-information and sample readers, the write-once
// backups under ".untrimmed", the trimmed file built and checked beside the clip, the sidecar
// record, the restore when the sidecar refuses, and finishing a sidecar an earlier run left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseClipTrim.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/XAttr.h"
#include "Platform/Uuid.h"

namespace burlix::HorseClipTrim {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> failure(Failure kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> posix(int code) { return std::unexpected(Error::of(PosixError{code})); }

// The clip's path below its day folder ("Horse Singles/12.00.00pm horse call.flac").
fs::path relativeToDay(const Candidate& candidate) { return candidate.clip.lexically_relative(candidate.day); }

fs::path untrimmed(const Candidate& candidate) { return candidate.day / untrimmedFolderName; }

std::vector<fs::path> runFolders(const Candidate& candidate) {
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(untrimmed(candidate), error), end; !error && it != end; it.increment(error)) {
        if (isRunFolderName(it->path().filename().string())) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::expected<std::string, Error> readClip(const fs::path& clip) {
    auto bytes = readFileContents(clip, maximumClipBytes, FinalLink::refuse);
    if (!bytes) return posix(bytes.error().code);
    return std::move(*bytes);
}

std::expected<std::string, Error> readSidecarBytes(const fs::path& sidecar) {
    auto bytes = readFileContents(sidecar, SidecarStore::maximumSidecarBytes, FinalLink::refuse);
    if (!bytes) return posix(bytes.error().code);
    return std::move(*bytes);
}

// Creates the folders from `folder` up to (not including) `root`, outermost first, 0755, each
// made durable in its parent.
std::expected<void, Error> makeDirectories(const fs::path& folder, const fs::path& root) {
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = folder; at.native().size() > root.native().size() && !fs::exists(at, error); at = at.parent_path()) {
        missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return failure(Failure::backup);
        UniqueFd parent(::open(it->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return posix(EIO);
        if (::fsync(parent.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return posix(EIO);
    }
    return {};
}

// Writes `bytes` at `target` complete or not at all, never replacing a file: a hidden file is
// written, made durable, given `mode` (and `metadataFrom`'s metadata), then linked to the name.
std::expected<void, Error> writeOnce(std::string_view bytes, const fs::path& target, mode_t mode,
                                     const std::optional<fs::path>& metadataFrom) {
    const fs::path temporary = target.parent_path() / (".backup-" + Uuid::random().uuidString());
    struct Remove {
        const fs::path& path;
        ~Remove() { (void)::unlink(path.c_str()); }
    } remove{temporary};
    {
        UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return failure(Failure::backup);
        if (!DurableIO::writeAll(bytes, out.get()) || !DurableIO::sync(out.get())) return failure(Failure::backup);
        if (::fchmod(out.get(), mode) != 0) return failure(Failure::backup);
    }
    if (metadataFrom && !copyMetadataOnto(*metadataFrom, temporary)) return failure(Failure::backup);
    if (::link(temporary.c_str(), target.c_str()) != 0) return failure(Failure::backup);
    if (auto synced = DurableIO::syncDirectory(target.parent_path()); !synced) return posix(synced.error().code);
    return {};
}

mode_t modeOf(const fs::path& file, mode_t fallback) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return fallback;
    return status.st_mode & 07777;
}

struct Backup {
    fs::path audio;
    std::string runID;
};

std::expected<Backup, Error> backUp(const Candidate& candidate, std::string_view bytes, const std::string& sha256,
                                    const std::string& runID) {
    const fs::path relative = relativeToDay(candidate);
    std::vector<Backup> matches;
    for (const fs::path& folder : runFolders(candidate)) {
        auto copy = readFileContents(folder / relative, maximumClipBytes, FinalLink::refuse);
        if (copy && Digest::sha256Hex(*copy) == sha256) matches.push_back({folder / relative, folder.filename().string()});
    }
    if (matches.size() > 1) return failure(Failure::backup);
    // The sidecar copy keeps the sidecar's own mode: a private sidecar stays private.
    const mode_t sidecarMode = modeOf(candidate.sidecar, 0600);
    if (matches.size() == 1) {
        const fs::path sidecarCopy = CaptureLayout::metadataURL(matches[0].audio);
        std::error_code error;
        if (!fs::exists(sidecarCopy, error)) {
            if (auto made = makeDirectories(sidecarCopy.parent_path(), candidate.day); !made) return std::unexpected(made.error());
            auto sidecar = readSidecarBytes(candidate.sidecar);
            if (!sidecar) return std::unexpected(sidecar.error());
            if (auto written = writeOnce(*sidecar, sidecarCopy, sidecarMode, std::nullopt); !written) {
                return std::unexpected(written.error());
            }
        }
        return matches[0];
    }
    const fs::path copy = untrimmed(candidate) / runID / relative;
    const fs::path sidecarCopy = CaptureLayout::metadataURL(copy);
    if (auto made = makeDirectories(sidecarCopy.parent_path(), candidate.day); !made) return std::unexpected(made.error());
    if (auto written = writeOnce(bytes, copy, 0644, candidate.clip); !written) return std::unexpected(written.error());
    auto sidecar = readSidecarBytes(candidate.sidecar);
    if (!sidecar) return std::unexpected(sidecar.error());
    if (auto written = writeOnce(*sidecar, sidecarCopy, sidecarMode, std::nullopt); !written) {
        return std::unexpected(written.error());
    }
    auto check = readFileContents(copy, maximumClipBytes, FinalLink::refuse);
    if (!check || Digest::sha256Hex(*check) != sha256) return failure(Failure::backup);
    return Backup{copy, runID};
}

std::expected<void, Error> syncFile(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failure(Failure::write);
    if (auto synced = DurableIO::sync(fd.get()); !synced) return posix(synced.error().code);
    return {};
}

// Puts the untrimmed audio back from its copy, with the clip's present file metadata.
std::expected<void, Error> restore(const fs::path& clip, const fs::path& copy) {
    const fs::path temporary = clip.parent_path() / (".restore-" + Uuid::random().uuidString() + ".flac");
    struct Remove {
        const fs::path& path;
        ~Remove() { (void)::unlink(path.c_str()); }
    } remove{temporary};
    auto bytes = readFileContents(copy, maximumClipBytes, FinalLink::refuse);
    if (!bytes) return failure(Failure::write);
    {
        UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out || !DurableIO::writeAll(*bytes, out.get())) return failure(Failure::write);
    }
    if (!copyMetadataOnto(clip, temporary)) return failure(Failure::write);
    if (auto synced = syncFile(temporary); !synced) return synced;
    if (::rename(temporary.c_str(), clip.c_str()) != 0) return failure(Failure::write);
    if (auto synced = DurableIO::syncDirectory(clip.parent_path()); !synced) return posix(synced.error().code);
    return {};
}

std::optional<std::string> audioHash(const fs::path& clip) {
    auto pcm = AudioHash::decode24(clip);
    if (!pcm) return std::nullopt;
    return AudioHash::sha256(*pcm);
}

std::optional<Held> writeSidecar(const Candidate& candidate, const json::Value& record) {
    const std::optional<std::string> hash = audioHash(candidate.clip);
    bool refused = false;
    const bool updated = SidecarStore::update(candidate.sidecar, false, [&](json::Value& sidecar) {
        const auto post = number(json::member(sidecar, "postTriggerSeconds"));
        if (sidecar.contains("trimmed") || !post || *post != candidate.currentPost ||
            !marksFit(sidecar, candidate.pre + candidate.originalPost)) {
            refused = true;
            return;
        }
        sidecar["trimmed"] = record;
        sidecar["postTriggerSeconds"] = candidate.originalPost;
        if (hash) sidecar["audioSHA256"] = *hash;
    });
    if (!updated) return Held::write;
    if (refused) return Held::changed;
    return std::nullopt;
}

}  // namespace

bool isRunFolderName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front())) return false;
    return std::ranges::all_of(name.substr(1), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

std::optional<StreamInfo> streamInfo(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    unsigned char head[42];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t read = ::read(fd.get(), head + got, sizeof head - got);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    if (got < sizeof head || std::memcmp(head, "fLaC", 4) != 0 || (head[4] & 0x7F) != 0) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 18; i < 26; ++i) v = (v << 8) | head[i];
    return StreamInfo{static_cast<std::int64_t>(v >> 44), static_cast<std::int64_t>(((v >> 41) & 0x7) + 1),
                      static_cast<std::int64_t>(((v >> 36) & 0x1F) + 1), static_cast<std::int64_t>(v & 0xFFFFFFFFFull)};
}

std::expected<std::vector<float>, Error> prefixSamples(const fs::path& file, std::int64_t frames, bool exact) {
    const auto info = streamInfo(file);
    if (!info || info->channels != 1 || frames < 1 || frames > 4'294'967'295LL) return failure(Failure::changed);
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return posix(errno);
    if (status.st_size > maximumClipBytes) return failure(Failure::changed);
    auto pcm = AudioHash::decode24(file);
    if (!pcm) return failure(Failure::changed);
    const auto count = static_cast<std::int64_t>(pcm->size());
    if (exact ? count != frames : count <= frames) return failure(Failure::changed);
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((*pcm)[i]) / 8'388'608.0f;
    return samples;
}

json::Value trimmedRecord(const Candidate& candidate, const DuplicateDoubles::Identity& identity, const std::string& runID,
                          const std::optional<std::string>& relativePath) {
    return {{"fromPostTriggerSeconds", candidate.currentPost},
            {"originalSha256", identity.fileSha256},
            {"originalAudioIdentity", identity.toJSON()},
            {"backup", {{"runID", runID}, {"relativePath", relativePath.value_or(relativeToDay(candidate).string())}}}};
}

std::expected<std::optional<Held>, Error> trimAudio(const Candidate& candidate, const std::string& runID) {
    auto bytes = readClip(candidate.clip);
    if (!bytes) return std::unexpected(bytes.error());
    auto identity = DuplicateDoubles::identity(*bytes);
    if (!identity) return failure(Failure::write);
    if (static_cast<std::int64_t>(identity->sampleCount) != candidate.sampleCount ||
        static_cast<std::int64_t>(identity->sampleRate) != candidate.sampleRate) {
        return std::optional<Held>(Held::audio);
    }
    auto backup = backUp(candidate, *bytes, identity->fileSha256, runID);
    if (!backup) return std::unexpected(backup.error());
    if (testHook) testHook(Step::backedUp);

    const fs::path temporary = candidate.clip.parent_path() / (".trim-" + Uuid::random().uuidString() + ".flac");
    struct Remove {
        const fs::path& path;
        ~Remove() { (void)::unlink(path.c_str()); }
    } remove{temporary};
    auto samples = prefixSamples(candidate.clip, candidate.targetFrames, false);
    if (!samples) return std::unexpected(samples.error());
    if (auto written = FLACWriter::writeMono(*samples, candidate.sampleRate, temporary); !written) {
        return failure(Failure::write);
    }

    json::Value sidecar = *candidate.json;
    if (auto hash = audioHash(temporary)) {
        sidecar["audioSHA256"] = *hash;
    } else {
        sidecar.erase("audioSHA256");
    }
    const json::Value record = trimmedRecord(candidate, *identity, backup->runID, std::nullopt);
    sidecar["trimmed"] = record;
    sidecar["postTriggerSeconds"] = candidate.originalPost;

    auto comments = FLACMetadata::readVorbisComments(candidate.clip);
    if (!comments) return failure(Failure::write);
    std::vector<std::string> tagNames;
    if (auto tags = FinderTags::readChecked(candidate.clip)) {
        for (const auto& tag : *tags) tagNames.push_back(tag.name);
    }
    const auto composed = ClipMetadataSync::captureComments(*comments, candidate.clip, sidecar, tagNames);
    if (!FLACMetadata::writeVorbisComments(composed, temporary, true)) return failure(Failure::write);

    if (!copyMetadataOnto(candidate.clip, temporary)) return failure(Failure::write);
    auto clipAttributes = ClipMetadataSync::checkedExtendedAttributes(candidate.clip);
    auto copyAttributes = ClipMetadataSync::checkedExtendedAttributes(temporary);
    if (!clipAttributes || !copyAttributes || *clipAttributes != *copyAttributes) return failure(Failure::write);

    auto written = prefixSamples(temporary, candidate.targetFrames, true);
    if (!written || *written != *samples) return std::optional<Held>(Held::audio);
    if (auto synced = syncFile(temporary); !synced) return std::unexpected(synced.error());

    auto again = readClip(candidate.clip);
    if (!again) return std::unexpected(again.error());
    if (*again != *bytes) return std::optional<Held>(Held::changed);
    if (!copyMetadataOnto(candidate.clip, temporary)) return failure(Failure::write);
    if (::rename(temporary.c_str(), candidate.clip.c_str()) != 0) return failure(Failure::write);
    if (auto synced = DurableIO::syncDirectory(candidate.clip.parent_path()); !synced) return posix(synced.error().code);
    if (testHook) testHook(Step::renamed);

    const std::optional<Held> refused = writeSidecar(candidate, record);
    if (!refused) {
        if (testHook) testHook(Step::sidecarWritten);
        return std::optional<Held>();
    }
    if (auto restored = restore(candidate.clip, backup->audio); !restored) return std::unexpected(restored.error());
    return refused;
}

std::expected<std::optional<Held>, Error> finishSidecar(const Candidate& candidate) {
    auto samples = prefixSamples(candidate.clip, candidate.targetFrames, true);
    if (!samples) return std::unexpected(samples.error());
    const fs::path relative = relativeToDay(candidate);
    struct Match {
        fs::path copy;
        std::string runID;
    };
    std::vector<Match> matches;
    for (const fs::path& folder : runFolders(candidate)) {
        fs::path copy = folder / relative;
        std::error_code error;
        if (!fs::exists(copy, error)) {
            // A copy made before the clip moved to another folder of its day.
            copy.clear();
            fs::recursive_directory_iterator it(folder, error);
            for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (name.starts_with(".")) {
                    if (it->is_directory(error)) it.disable_recursion_pending();
                    continue;
                }
                if (name == candidate.clip.filename().string()) {
                    copy = it->path();
                    break;
                }
            }
            if (copy.empty()) continue;
        }
        const auto info = streamInfo(copy);
        if (!info || info->frames <= candidate.targetFrames) continue;
        auto prefix = prefixSamples(copy, candidate.targetFrames, false);
        if (prefix && *prefix == *samples) matches.push_back({copy, folder.filename().string()});
    }
    if (matches.size() != 1) return std::optional<Held>(Held::backup);
    auto bytes = readClip(matches[0].copy);
    if (!bytes) return std::unexpected(bytes.error());
    auto identity = DuplicateDoubles::identity(*bytes);
    if (!identity) return failure(Failure::write);
    const fs::path run = candidate.day / untrimmedFolderName / matches[0].runID;
    return writeSidecar(candidate, trimmedRecord(candidate, *identity, matches[0].runID,
                                                 matches[0].copy.lexically_relative(run).string()));
}

}  // namespace burlix::HorseClipTrim
