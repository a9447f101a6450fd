// Filing lone horse calls: the lone rule, the crash-safe move of one clip with its sidecar, the
// filing of a clip and its siblings, and the maintenance pass over every day folder.
#include "Burlix/clips/HorseSingles.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/ClipFolderViews.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipMoveRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/clips/ClipLookup.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix::HorseSingles {

namespace {

namespace fs = std::filesystem;
using Operation = CaptureDiagnostics::Operation;

ClipFileError posix(const PosixError& error) { return ClipFileError::posix(error.code); }

// A clip's day folder: its own folder, or the one above "Horse Singles".
fs::path dayFolderOf(const fs::path& folder) {
    if (folder.filename() == folderName) return folder.parent_path();
    return folder;
}

// The lone rule: `version` is at least every version recorded for the sequence, and the sequence
// says "lone".
bool isLoneFor(const json::Value& sidecar, double version) {
    constexpr double none = -std::numeric_limits<double>::infinity();
    const auto sequence = sidecar.find("sequence");
    if (sequence == sidecar.end() || !sequence->is_object() || sequence->empty()) return false;

    double recorded = none;
    if (const auto versions = sidecar.find("journalSequenceVersions");
        versions != sidecar.end() && versions->is_object()) {
        bool allNumbers = true;
        for (const auto& [key, value] : versions->items()) {
            if (!value.is_number()) allNumbers = false;
        }
        if (allNumbers) {
            if (const auto entry = versions->find("sequence"); entry != versions->end()) recorded = entry->get<double>();
        }
    }
    double written = none;
    if (const auto entry = sequence->find("journalVersion"); entry != sequence->end() && entry->is_number()) {
        written = entry->get<double>();
    }
    // NaN in either place makes the comparison false: such a record is never current.
    if (!(version >= std::max(recorded, written))) return false;
    const auto outcome = sequence->find("outcome");
    return outcome != sequence->end() && outcome->is_string() && outcome->get<std::string>() == "lone";
}

bool isCurrentLone(const fs::path& clip, double version) {
    const auto sidecar = ClipLookup::readSidecarObject(CaptureLayout::metadataURL(clip));
    return sidecar && isLoneFor(*sidecar, version);
}

std::expected<void, ClipFileError> moveLocked(const fs::path& source, const fs::path& destination,
                                              RollbackLine rollbackLine) {
    if (CaptureBackup::isProtected(source) || CaptureBackup::isProtected(destination)) {
        return std::unexpected(ClipFileError::posix(EPERM));
    }
    const fs::path sourceSidecar = CaptureLayout::metadataURL(source);
    const fs::path destinationSidecar = CaptureLayout::metadataURL(destination);
    std::error_code created;
    fs::create_directories(destinationSidecar.parent_path(), created);
    if (created) return std::unexpected(ClipFileError::posix(created.value()));
    const bool hasSidecar = isTaken(sourceSidecar);
    if (hasSidecar && isTaken(destinationSidecar)) {
        return std::unexpected(ClipFileError::file(ClipFileError::fileWriteFileExists));
    }
    if (hasSidecar) {
        if (auto planned = ClipMoveRecovery::prepare(source, destination); !planned) {
            return std::unexpected(posix(planned.error()));
        }
    }
    if (auto moved = moveWithoutReplacing(source, destination); !moved) return std::unexpected(posix(moved.error()));
    // A failed flush leaves the audio moved: the recorded plan lets recovery finish the job.
    if (auto synced = ClipMoveRecovery::syncDirectories(source, destination, hasSidecar); !synced) {
        return std::unexpected(posix(synced.error()));
    }
    if (hasSidecar && isTaken(sourceSidecar)) {
        if (auto moved = moveWithoutReplacing(sourceSidecar, destinationSidecar); !moved) {
            // The clip goes back to its sidecar; only when that fails too does it stay without one.
            if (auto restored = moveWithoutReplacing(destination, source); !restored) {
                if (rollbackLine == RollbackLine::shadowDouble) {
                    Log::line(CaptureDiagnostics::message(Operation::shadowDoubleRestore, posix(restored.error()),
                                                          std::nullopt));
                } else {
                    Log::line(fmt::format("[Burlix] clip={} move-rollback-failed", ClipMetadataSync::clipID(source)));
                }
            }
            return std::unexpected(posix(moved.error()));
        }
    }
    if (auto synced = ClipMoveRecovery::syncDirectories(source, destination, hasSidecar); !synced) {
        return std::unexpected(posix(synced.error()));
    }
    ClipIndex::shared().moved(source, destination);
    return {};
}

}  // namespace

std::expected<bool, ClipFileError> moveWithSidecar(const fs::path& source, const fs::path& destination,
                                                   std::optional<double> sequenceVersion, RollbackLine rollbackLine) {
    if (sequenceVersion) {
        const auto sidecar = ClipLookup::readSidecarObject(CaptureLayout::metadataURL(source));
        if (!sidecar) return std::unexpected(ClipFileError::posix(EIO));
        if (!isLoneFor(*sidecar, *sequenceVersion)) return false;
    }
    if (auto moved = moveLocked(source, destination, rollbackLine); !moved) return std::unexpected(moved.error());
    return true;
}

std::expected<bool, ClipFileError> moveWithSidecarUnderLock(const fs::path& source, const fs::path& destination,
                                                            std::optional<double> sequenceVersion,
                                                            RollbackLine rollbackLine) {
    bool moved = false;
    auto locked = FinderTags::withLock(source, false, std::nullopt, [&]() -> std::expected<void, ClipFileError> {
        auto result = moveWithSidecar(source, destination, sequenceVersion, rollbackLine);
        if (!result) return std::unexpected(result.error());
        moved = *result;
        return {};
    });
    if (!locked) return std::unexpected(locked.error());
    return moved;
}

std::optional<fs::path> move(const fs::path& clip, std::optional<double> sequenceVersion) {
    const fs::path current = ClipIndex::shared().current(clip);
    const fs::path day = dayFolderOf(current.parent_path());
    if (!ClipMetadataPrivacy::allows(day.filename().string(), ClipMetadataPrivacy::Rule::day)) return std::nullopt;
    if (!isTaken(current)) return std::nullopt;

    const fs::path folder = day / folderName;
    const fs::path destination = folder / current.filename();
    const bool inPlace = current.lexically_normal() == destination.lexically_normal();
    // A name already taken is never replaced nor renamed.
    if (!inPlace && isTaken(destination)) return std::nullopt;
    if (sequenceVersion && !isCurrentLone(current, *sequenceVersion)) return current;

    const std::vector<fs::path> siblings = MicSiblings::siblings(current);
    // Compared by path components, so that "Roviro Clips 2" is not the clip library.
    const bool inLibrary = JournalClipReference::relativePath(current, CaptureLayout::defaultClipsRoot()).has_value();

    if (!inPlace) {
        if (inLibrary) ClipFolderViews::make(folder);
        auto moved = moveWithSidecarUnderLock(current, destination, sequenceVersion);
        if (!moved) {
            Log::line(CaptureDiagnostics::message(Operation::singleMove, moved.error(), std::nullopt));
            return std::nullopt;
        }
        if (!*moved) return current;
    }

    if (siblings.empty()) return destination;
    const fs::path siblingFolder = folder / siblingsFolderName;
    if (inLibrary) ClipFolderViews::make(siblingFolder);
    bool allMoved = true;
    for (const fs::path& sibling : siblings) {
        if (sequenceVersion && !isCurrentLone(destination, *sequenceVersion)) return destination;
        const fs::path siblingDestination = siblingFolder / sibling.filename();
        if (siblingDestination.lexically_normal() == sibling.lexically_normal()) continue;
        if (auto moved = moveWithSidecarUnderLock(sibling, siblingDestination); !moved) {
            Log::line(CaptureDiagnostics::message(Operation::singleSiblingMove, moved.error(), std::nullopt));
            allMoved = false;
        }
    }
    if (!allMoved) return std::nullopt;
    return destination;
}

bool refusedForGood(const fs::path& clip) {
    const fs::path current = ClipIndex::shared().current(clip);
    const fs::path day = dayFolderOf(current.parent_path());
    if (!ClipMetadataPrivacy::allows(day.filename().string(), ClipMetadataPrivacy::Rule::day)) return false;
    const fs::path folder = day / folderName;
    const fs::path destination = folder / current.filename();
    if (CaptureBackup::isProtected(current) || CaptureBackup::isProtected(destination)) return true;
    const bool inPlace = current.lexically_normal() == destination.lexically_normal();
    if (!inPlace && isTaken(current) && (isTaken(destination) || isTaken(CaptureLayout::metadataURL(destination)))) {
        return true;
    }
    const fs::path filed = inPlace || !isTaken(current) ? destination : current;
    for (const fs::path& sibling : MicSiblings::siblings(filed)) {
        const fs::path siblingDestination = folder / siblingsFolderName / sibling.filename();
        if (siblingDestination.lexically_normal() == sibling.lexically_normal()) continue;
        if (CaptureBackup::isProtected(sibling) || isTaken(siblingDestination) ||
            isTaken(CaptureLayout::metadataURL(siblingDestination))) {
            return true;
        }
    }
    return false;
}

bool isTaken(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::vector<fs::path> folderEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    if (error) entries.clear();
    return entries;
}

std::vector<fs::path> dayFolders(const fs::path& clips) {
    std::vector<fs::path> days;
    for (const fs::path& entry : folderEntries(clips)) {
        const std::string name = entry.filename().string();
        bool dayForm = name.size() == 10 && name[4] == '-' && name[7] == '-';
        for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
            if (dayForm && !text::isAsciiDigit(name[i])) dayForm = false;
        }
        if (dayForm) days.push_back(entry);
    }
    return days;
}

BackfillCounts backfill(const fs::path& clips, const std::function<void(int, int)>& progress,
                        const std::function<bool()>& shouldStop) {
    std::vector<fs::path> candidates;
    for (const fs::path& day : dayFolders(clips)) {
        for (const fs::path& sidecar : folderEntries(day / ".metadata")) {
            if (sidecar.extension() != ".json") continue;
            if (sidecar.filename().string().find(" horse call") == std::string::npos) continue;
            const fs::path audio = day / sidecar.filename().replace_extension(".flac");
            const auto object = ClipLookup::readSidecarObject(sidecar);
            if (!object) continue;
            const auto sound = object->find("sound");
            if (sound == object->end() || !sound->is_string() || sound->get<std::string>() != "horse_call") continue;
            const auto sequence = object->find("sequence");
            if (sequence == object->end() || !sequence->is_object()) continue;
            const auto outcome = sequence->find("outcome");
            if (outcome == sequence->end() || !outcome->is_string() || outcome->get<std::string>() != "lone") continue;
            std::error_code error;
            if (!fs::is_regular_file(audio, error)) continue;
            candidates.push_back(audio);
        }
    }

    BackfillCounts counts;
    const int total = static_cast<int>(candidates.size());
    for (int index = 0; index < total; ++index) {
        if (shouldStop && shouldStop()) break;
        if (progress) progress(index, total);
        if (move(candidates[static_cast<std::size_t>(index)])) {
            ++counts.moved;
        } else {
            ++counts.failed;
        }
    }
    return counts;
}

}  // namespace burlix::HorseSingles
