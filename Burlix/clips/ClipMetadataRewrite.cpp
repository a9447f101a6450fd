// The rewrite of one clip's embedded comments: a checked hidden copy swapped into place, the
// displaced file kept for recovery, and whatever changed meanwhile undone or recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"

namespace burlix::ClipMetadataSync {
namespace fs = std::filesystem;
namespace {

std::vector<std::string> differingNames(const Attributes& first, const Attributes& second) {
    std::set<std::string> names;
    for (const auto& [name, value] : first) {
        auto other = second.find(name);
        if (other == second.end() || other->second != value) names.insert(name);
    }
    for (const auto& [name, value] : second) {
        if (!first.contains(name)) names.insert(name);
    }
    return {names.begin(), names.end()};
}

std::vector<std::string> merged(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    std::set<std::string> names(first.begin(), first.end());
    names.insert(second.begin(), second.end());
    return {names.begin(), names.end()};
}

std::vector<std::string> tagNames(const std::vector<FinderTags::Tag>& tags) {
    std::vector<std::string> names;
    names.reserve(tags.size());
    for (const auto& tag : tags) names.push_back(tag.name);
    return names;
}

bool sameFile(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino && first.st_size == second.st_size &&
           first.st_mtim.tv_sec == second.st_mtim.tv_sec && first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
}

// Reports each reason once per rewrite.
class Reports {
public:
    explicit Reports(const StopReport& stop) : stop_(stop) {}
    // True when the reason was reported now (not before).
    bool operator()(const std::string& reason) {
        if (!reported_.insert(reason).second) return false;
        if (stop_) stop_(reason);
        return true;
    }

private:
    const StopReport& stop_;
    std::set<std::string> reported_;
};

// The new bytes keep what a comment rewrite must never touch: they parse, and their STREAMINFO
// and audio frames are the old ones byte for byte.
bool keepsAudio(std::string_view old, const FLACMetadata::Layout& oldLayout, std::string_view replacement) {
    auto newLayout = FLACMetadata::layout(replacement);
    if (!newLayout || !newLayout->metadataAdmitted) return false;
    if (newLayout->streamInfo != oldLayout.streamInfo) return false;
    const auto oldAudio = old.substr(static_cast<std::size_t>(oldLayout.audioOffset));
    if (newLayout->audioOffset < 0 || static_cast<std::size_t>(newLayout->audioOffset) > replacement.size()) return false;
    return replacement.substr(static_cast<std::size_t>(newLayout->audioOffset)) == oldAudio;
}

struct Rewrite {
    const fs::path& clip;
    Reports& report;
    fs::path location;   // the reserved recovery location
    fs::path temporary;  // the hidden copy, later the displaced file

    // Keeps the displaced file as a conflict, after recording the tag conflict.
    void retainAsConflict() {
        recordConflict(clip, temporary, [this](const std::string& reason) { report(reason); });
        // Retained as a conflict whatever the attributes say.
        if (!ClipMetadataRecovery::retain(location, temporary, clip, true, std::nullopt)) {
            report("recovery-retention-failed");
        } else {
            report("xattr-conflict-retained");
        }
    }

    void retain() {
        // `retain` answers whether the displaced file's attributes match the clip's; a mismatch
        // is kept as a conflict.
        auto matched = ClipMetadataRecovery::retain(location, temporary, clip, false, std::nullopt);
        if (!matched) {
            report("recovery-retention-failed");
        } else if (!*matched) {
            report("xattr-conflict-retained");
        }
    }
};

// The differences between the clip and its copy that the swap would lose.
std::expected<std::vector<std::string>, SyncError> copyDifferences(const Attributes& snapshot, const struct stat& read,
                                                                   const fs::path& clip, const fs::path& temporary) {
    auto copied = checkedExtendedAttributes(temporary);
    if (!copied) return std::unexpected(copied.error());
    std::vector<std::string> differences = differingNames(snapshot, *copied);
    struct stat status {};
    if (::stat(temporary.c_str(), &status) != 0) {
        status = {};
        differences.emplace_back("mode");
    } else if (status.st_mode != read.st_mode) {
        differences.emplace_back("mode");
    }
    if (status.st_mtim.tv_sec != read.st_mtim.tv_sec || status.st_mtim.tv_nsec != read.st_mtim.tv_nsec) {
        differences.emplace_back("dates");
    }
    auto clipControl = checkedAccessControl(clip);
    if (!clipControl) return std::unexpected(clipControl.error());
    auto copyControl = checkedAccessControl(temporary);
    if (!copyControl) return std::unexpected(copyControl.error());
    if (*clipControl != *copyControl) differences.emplace_back("ACL");
    return differences;
}

json::Value baseRecord(std::string_view reason, std::string_view old, const FLACMetadata::Layout& layout,
                       std::string_view replacement, FLACMetadata::RewriteLayout rewriteLayout) {
    json::Value record = json::Value::object();
    record["at"] = text::iso8601(std::chrono::system_clock::now());
    record["reason"] = std::string(reason);
    record["previousFileSha256"] = sha256(old);
    record["fileSha256"] = sha256(replacement);
    record["audioFramesSha256"] = sha256(old.substr(static_cast<std::size_t>(layout.audioOffset)));
    record["pcmMD5"] = hex(layout.pcmMD5());
    record["layout"] = std::string(FLACMetadata::rawValue(rewriteLayout));
    return record;
}

Synced withRecord(Outcome outcome, json::Value record) {
    return {std::move(outcome), std::make_shared<const json::Value>(std::move(record))};
}

}  // namespace

bool setTimes(const fs::path& path, const struct stat& status) {
    const std::array<timespec, 2> times{status.st_atim, status.st_mtim};
    return ::utimensat(AT_FDCWD, path.c_str(), times.data(), 0) == 0;
}

void removeTemporary(const fs::path& path) {
    if (systemCalls().unlink(path.c_str()) == 0 || errno == ENOENT) return;
    Log::line("metadata-temp-remove-failed");
}

std::expected<Reconciled, SyncError> reconcile(const Attributes& snapshot, const fs::path& now, const fs::path& old) {
    auto current = checkedExtendedAttributes(now);
    if (!current) return std::unexpected(current.error());
    auto previous = checkedExtendedAttributes(old);
    if (!previous) return std::unexpected(previous.error());
    Reconciled result;
    result.conflicts = differingNames(*current, *previous);
    result.changed = differingNames(snapshot, *current);
    result.current = std::move(*current);
    return result;
}

void recordConflict(const fs::path& clip, const fs::path& old, const StopReport& stop) {
    auto visible = FinderTags::readChecked(clip);
    auto retained = FinderTags::readChecked(old);
    if (!visible || !retained) {
        if (stop) stop("tag-conflict-read-failed");
        return;
    }
    if (!ClipTagHistory::conflict(clip, tagNames(*visible), tagNames(*retained)) && stop) {
        stop("tag-conflict-record-failed");
    }
}

std::expected<Synced, Error> rewrite(const fs::path& clip, const json::Value& sidecar,
                                     const std::optional<PrimaryLabels>& primary, std::string_view reason,
                                     const StopReport& stop) {
    auto divergent = ClipMetadataRecovery::hasDivergentCopy(clip);
    if (!divergent) return std::unexpected(divergent.error());
    if (*divergent) return Synced{Outcome::skipped("xattr-conflict-retained"), nullptr};

    auto tags = FinderTags::readChecked(clip);
    if (!tags) return std::unexpected(tags.error());
    const json::Value object = embeddedObject(sidecar, tagNames(*tags), primary);

    UniqueFd fd(systemCalls().open(clip.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd) return std::unexpected(SyncError::readFailed());
    struct stat read {};
    if (systemCalls().fstat(fd.get(), &read) != 0) return std::unexpected(SyncError::readFailed());
    // More than recovery could ever keep is never read: the rewrite could not retain the old file.
    if (!S_ISREG(read.st_mode) || read.st_size > maximumClipBytes) return std::unexpected(SyncError::readFailed());
    std::string old;
    old.resize(static_cast<std::size_t>(read.st_size));
    std::size_t got = 0;
    while (got < old.size()) {
        const ssize_t n = systemCalls().read(fd.get(), old.data() + got, old.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(PosixError::last());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != old.size()) return std::unexpected(SyncError::readFailed());

    auto layout = FLACMetadata::layout(old);
    if (!layout) return std::unexpected(layout.error());
    if (!layout->metadataAdmitted) return Synced{Outcome::skipped("unadmitted-metadata-block"), nullptr};

    auto composed = comments(layout->comments, object);
    if (!composed) {
        return std::visit([](const auto& error) -> std::expected<Synced, Error> { return std::unexpected(Error(error)); },
                          composed.error());
    }
    if (layout->vendor == "Burlix" && commentsMatch(*composed, layout->comments)) {
        return Synced{Outcome::unchanged(), nullptr};
    }

    auto replacement = FLACMetadata::replacingVorbisComments(old, *composed, rewritePadding);
    if (!replacement) return std::unexpected(replacement.error());
    if (!keepsAudio(old, *layout, replacement->data)) {
        return std::unexpected(FLACMetadata::MetadataError::invalidContainer);
    }

    auto location = ClipMetadataRecovery::prepare(clip, read.st_size);
    if (!location) return std::unexpected(location.error());

    Reports report(stop);
    Rewrite work{clip, report, *location,
                 clip.parent_path() / ("." + Uuid::random().uuidString() + ".burlix-metadata.flac")};
    const fs::path& temporary = work.temporary;
    bool created = false;
    Attributes snapshot;
    // Steps up to the swap: every failure removes the copy and leaves the clip as it was.
    auto staged = [&]() -> std::expected<void, Error> {
        {
            UniqueFd out(systemCalls().open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out) return std::unexpected(SyncError::writeFailed(errno));
            created = true;
            if (auto written = DurableIO::writeAll(replacement->data, out.get()); !written) {
                return std::unexpected(SyncError::writeFailed(written.error().code));
            }
        }
        if (testHook) testHook(RewriteStep::temporaryCreated, temporary);
        auto before = checkedExtendedAttributes(clip);
        if (!before) return std::unexpected(before.error());
        snapshot = std::move(*before);
        if (!copyMetadataOnto(clip, temporary)) return std::unexpected(SyncError::attributesNotCopied({"copy"}));
        if (!setTimes(temporary, read)) return std::unexpected(SyncError::writeFailed(errno));
        if (testHook) testHook(RewriteStep::copied, temporary);
        auto differences = copyDifferences(snapshot, read, clip, temporary);
        if (!differences) return std::unexpected(differences.error());
        if (!differences->empty()) return std::unexpected(SyncError::attributesNotCopied(*differences));
        if (testHook) testHook(RewriteStep::copyChecked, temporary);
        {
            UniqueFd copy(systemCalls().open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
            if (!copy) return std::unexpected(SyncError::writeFailed(errno));
            if (auto synced = DurableIO::sync(copy.get()); !synced) return std::unexpected(synced.error());
        }
        if (testHook) testHook(RewriteStep::flushed, temporary);
        if (auto anchored = ClipMetadataRecovery::anchorBeforeSwap(work.location, clip); !anchored) {
            return std::unexpected(anchored.error());
        }
        if (testHook) testHook(RewriteStep::anchored, temporary);
        if (auto swapped = exchangePaths(temporary, clip); !swapped) {
            return std::unexpected(SyncError::swapFailed(swapped.error().code));
        }
        return {};
    }();
    if (!staged) {
        if (created) removeTemporary(temporary);
        return std::unexpected(staged.error());
    }
    if (testHook) testHook(RewriteStep::swapped, temporary);
    if (auto flushed = DurableIO::syncDirectory(clip.parent_path()); !flushed) return std::unexpected(flushed.error());
    if (testHook) testHook(RewriteStep::folderFlushed, temporary);

    struct stat displaced {};
    if (::stat(temporary.c_str(), &displaced) != 0 || !sameFile(displaced, read)) {
        // Something else took the clip's place while the copy was made: give it its place back.
        const bool swappedBack = exchangePaths(temporary, clip).has_value();
        work.retain();
        if (!swappedBack) {
            report("swap-back-failed");
            return Synced{Outcome::failed("swap-back-failed"), nullptr};
        }
        return Synced{Outcome::skipped("changed-during-sync"), nullptr};
    }

    json::Value record = baseRecord(reason, old, *layout, replacement->data, replacement->layout);

    // Another process may change attributes of either file around the swap: read twice, then once
    // more, and keep the displaced file whenever the two sides do not settle as equal.
    auto first = reconcile(snapshot, clip, temporary);
    auto second = first ? reconcile(snapshot, clip, temporary) : std::expected<Reconciled, SyncError>();
    if (!first) second = std::unexpected(first.error());
    std::vector<std::string> changed, conflicts;
    if (first && second) {
        changed = merged(first->changed, second->changed);
        conflicts = merged(first->conflicts, second->conflicts);
    }
    auto final = checkedExtendedAttributes(clip);
    if (!first || !second || !final || *final != second->current) {
        work.retainAsConflict();
        report("xattr-recovery-required");
        return withRecord(Outcome::failed("xattrs"), std::move(record));
    }
    if (!conflicts.empty()) {
        work.retainAsConflict();
        report("xattr-conflict-retained");
    } else {
        auto verified = checkedExtendedAttributes(clip);
        if (!verified || *verified != second->current) {
            work.retainAsConflict();
            report("xattr-final-verification-failed");
            return withRecord(Outcome::failed("xattrs"), std::move(record));
        }
        work.retain();
    }
    if (!changed.empty()) record["xattrsChangedAfterSwap"] = changed;
    if (!conflicts.empty()) record["xattrConflicts"] = conflicts;
    return withRecord(Outcome::rewritten(), std::move(record));
}

namespace {

constexpr std::string_view copySuffix = ".burlix-metadata.flac";

// Whether a recovery copy is the same file (a second name of its inode).
bool keptByRecovery(const struct stat& leftover) {
    std::error_code error;
    fs::directory_iterator items(ClipMetadataRecovery::folder(), error);
    if (error) return false;
    for (const fs::directory_entry& item : items) {
        if (item.path().extension() != ".flac") continue;
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == leftover.st_dev &&
            info.st_ino == leftover.st_ino) {
            return true;
        }
    }
    return false;
}

// The audio part of a FLAC file: STREAMINFO and the frames; none when it does not parse.
std::optional<std::pair<std::string, std::string>> audioOf(const fs::path& file) {
    auto bytes = readFileContents(file, maximumClipBytes);
    if (!bytes) return std::nullopt;
    auto layout = FLACMetadata::layout(*bytes);
    if (!layout || layout->audioOffset < 0 || static_cast<std::size_t>(layout->audioOffset) > bytes->size()) {
        return std::nullopt;
    }
    return std::pair{layout->streamInfo, bytes->substr(static_cast<std::size_t>(layout->audioOffset))};
}

// An unswapped new copy: the audio of a visible clip of the folder, and no attributes or the clip's.
bool isUnswappedCopyOfAClip(const fs::path& leftover, const fs::path& folder) {
    const auto audio = audioOf(leftover);
    auto attributes = checkedExtendedAttributes(leftover);
    if (!audio || !attributes) return false;
    std::error_code error;
    fs::directory_iterator items(folder, error);
    if (error) return false;
    for (const fs::directory_entry& item : items) {
        const std::string name = item.path().filename().string();
        std::string extension = item.path().extension().string();
        std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name.starts_with(".") || extension != ".flac") continue;
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::size_t>(info.st_size) < audio->second.size()) {
            continue;
        }
        // STREAMINFO (with the audio's length and digest) is the first block: only a clip that
        // starts with the same one is read whole.
        std::string head(42, '\0');
        std::ifstream(item.path(), std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
        if (head.substr(8) != audio->first) continue;
        if (audioOf(item.path()) != audio) continue;
        if (attributes->empty() || checkedExtendedAttributes(item.path()) == attributes) return true;
    }
    return false;
}

}  // namespace

bool isRewriteCopyName(std::string_view name) {
    if (!name.starts_with(".") || !name.ends_with(copySuffix)) return false;
    const std::string_view id = name.substr(1, name.size() - 1 - copySuffix.size());
    const auto parsed = Uuid::parse(id);
    return parsed && parsed->uuidString() == id;
}

void removeLeftoverCopies(const fs::path& folder) {
    std::vector<fs::path> leftovers;
    std::error_code error;
    fs::directory_iterator items(folder, error);
    if (error) return;
    for (const fs::directory_entry& item : items) {
        if (isRewriteCopyName(item.path().filename().string())) leftovers.push_back(item.path());
    }
    for (const fs::path& leftover : leftovers) {
        struct stat info {};
        if (::lstat(leftover.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (keptByRecovery(info) || isUnswappedCopyOfAClip(leftover, folder)) {
            removeTemporary(leftover);
        } else {
            Log::line("metadata-temp-kept", {{"clip", clipID(leftover)}});
        }
    }
}

}  // namespace burlix::ClipMetadataSync
