// Bringing a saved missed call up to date: why and heard for each stored candidate, heard marks
// in the candidate names, the sidecars, the folder's name (moved with every clip's address kept)
// and the file comments.
#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "Platform/Clock.h"
#include "Platform/Log.h"

namespace fs = std::filesystem;

namespace burlix::MissedCallLocator {
namespace {

constexpr std::string_view markSeparator = " · ";

// A stored "candidates" entry as a candidate; none without a text "sound" and a number "offset".
std::optional<Candidate> readEntry(const nlohmann::json& entry, const fs::path& folder) {
    if (!entry.is_object()) return std::nullopt;
    const auto sound = entry.find("sound");
    const auto offset = entry.find("offset");
    if (sound == entry.end() || !sound->is_string() || offset == entry.end() || !offset->is_number()) {
        return std::nullopt;
    }
    Candidate candidate;
    candidate.sound = sound->get<std::string>();
    candidate.offset = offset->get<double>();
    if (const auto score = entry.find("score"); score != entry.end() && score->is_number()) {
        candidate.score = static_cast<float>(score->get<double>());
    }
    if (const auto power = entry.find("power"); power != entry.end() && power->is_number()) {
        candidate.power = static_cast<float>(power->get<double>());
    }
    if (const auto file = entry.find("file"); file != entry.end() && file->is_string()) {
        candidate.file = folder / file->get<std::string>();
    }
    return candidate;
}

// The name a candidate clip should carry: its unmarked base, then " · heard" or " · rejected"
// (the held-back folder in lower case) when it was heard.
std::string markedName(const fs::path& clip, const std::optional<Heard>& heard) {
    std::string stem = clip.stem().string();
    if (const auto at = stem.find(markSeparator); at != std::string::npos) stem.resize(at);
    if (heard) {
        std::string mark = "heard";
        if (Heard::isHeldBack(heard->folder)) {
            mark = heard->folder;
            std::ranges::transform(mark, mark.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        stem += std::string(markSeparator) + mark;
    }
    return stem + clip.extension().string();
}

nlohmann::json orNull(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}
nlohmann::json orNull(const std::optional<Heard>& heard) {
    return heard ? heard->dictionary() : nlohmann::json(nullptr);
}

// The first word of the folder's name, which the pipeline begins with the press time.
std::string timeWord(const std::string& name) {
    const auto first = name.find_first_not_of(' ');
    if (first == std::string::npos) return name;
    const auto end = name.find(' ', first);
    return name.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

struct Sibling {
    fs::path path;
    fs::path relative;
};

// Moves the missed-call folder to `target`, every clip's present address recorded first so that
// references made before the move keep resolving. The caller holds the full clip's tag lock.
std::expected<void, PosixError> moveFolder(const fs::path& folder, const fs::path& target, const fs::path& fullClip,
                                           std::vector<Candidate>& candidates, fs::path& movedFullClip) {
    const std::string folderAddress = JournalClipReference::addressPath(folder) + "/";
    std::vector<Sibling> siblings;
    for (const fs::path& sibling : MicSiblings::siblings(fullClip)) {
        const std::string address = JournalClipReference::addressPath(sibling);
        if (address.starts_with(folderAddress)) siblings.push_back({sibling, fs::path(address.substr(folderAddress.size()))});
    }

    std::vector<fs::path> clips{fullClip};
    for (const Candidate& candidate : candidates) {
        if (candidate.file && std::ranges::find(clips, *candidate.file) == clips.end()) clips.push_back(*candidate.file);
    }
    for (const fs::path& clip : clips) {
        if (!JournalClipReference::make(clip)) continue;
        if (CaptureBackup::isProtected(CaptureLayout::metadataURL(clip))) return std::unexpected(PosixError{EIO});
        if (!JournalClipReference::preserveAddress(clip)) return std::unexpected(PosixError{EIO});
    }
    for (const Sibling& sibling : siblings) {
        const auto kept = FinderTags::withLock(sibling.path, false, [&]() -> std::expected<void, ClipFileError> {
            if (!JournalClipReference::preserveAddress(sibling.path)) return std::unexpected(ClipFileError::posix(EIO));
            return {};
        });
        if (!kept) return std::unexpected(PosixError{EIO});
    }

    const auto reached = [](std::string_view step) {
        if (folderMoveTestPoint) folderMoveTestPoint(step);
    };
    reached("addresses");
    if (auto moved = moveWithoutReplacing(folder, target); !moved) return std::unexpected(moved.error());
    reached("moved");
    if (auto synced = DurableIO::syncDirectory(folder.parent_path()); !synced) return std::unexpected(synced.error());
    reached("synced");

    movedFullClip = target / fullClip.filename();
    ClipIndex::shared().moved(fullClip, movedFullClip);
    for (const Sibling& sibling : siblings) ClipIndex::shared().moved(sibling.path, target / sibling.relative);
    for (Candidate& candidate : candidates) {
        if (!candidate.file) continue;
        const fs::path movedClip = target / candidate.file->filename();
        ClipIndex::shared().moved(*candidate.file, movedClip);
        candidate.file = movedClip;
    }
    return {};
}

}  // namespace

std::optional<Explained> explain(const fs::path& fullClip, const Services& services) {
    auto samples = PopExplainer::samples(fullClip);
    if (!samples) return std::nullopt;
    auto loaded = services.loadModel();
    if (!loaded || !loaded->model) return std::nullopt;
    const UserDefaults& defaults = services.defaults ? *services.defaults : UserDefaults::standard();
    ScoredClip scored{std::move(*samples), std::move(*loaded), PopExplainer::powerScale(fullClip, {}, defaults), {}};
    scored.frames = PopExplainer::scorePass(scored.samples, 0, *scored.loaded.model, scored.powerScale);
    return explain(fullClip, scored, services);
}

std::optional<Explained> explain(const fs::path& fullClip, const ScoredClip& scored, const Services& services) {
    const std::vector<float>& samples = scored.samples;
    const PopExplainer::LoadedModel& loaded = scored.loaded;
    const fs::path sidecarPath = CaptureLayout::metadataURL(fullClip);
    const auto sidecar = SidecarFiles::readObject(sidecarPath);
    if (!sidecar) return std::nullopt;
    const auto missed = sidecar->find("missed");
    if (missed == sidecar->end() || !missed->is_object()) return std::nullopt;
    const auto stored = missed->find("candidates");
    if (stored == missed->end() || !stored->is_array() ||
        !std::ranges::all_of(*stored, [](const nlohmann::json& entry) { return entry.is_object(); })) {
        return std::nullopt;
    }
    const UserDefaults& defaults = services.defaults ? *services.defaults : UserDefaults::standard();

    fs::path folder = fullClip.parent_path();
    const fs::path missedFolder = folder.parent_path();
    const fs::path day = missedFolder.parent_path();

    text::Date clipStart = Clock::Date(std::chrono::system_clock::now());
    if (const auto detected = sidecar->find("detectedAtSeconds"); detected != sidecar->end() && detected->is_number()) {
        if (const auto date = dateFromUnixSeconds(detected->get<double>() - clipLeadSeconds)) clipStart = *date;
    }

    const float scale = scored.powerScale;
    const auto& frames = scored.frames;
    const double duration = static_cast<double>(samples.size()) / PopExplainer::sampleRate;

    std::vector<Candidate> candidates;
    // For each stored entry, its candidate's position (none for an entry that cannot be read).
    std::vector<std::optional<std::size_t>> entryCandidate;
    for (const auto& entry : *stored) {
        auto candidate = readEntry(entry, folder);
        if (!candidate) {
            entryCandidate.emplace_back();
            continue;
        }
        entryCandidate.emplace_back(candidates.size());
        candidates.push_back(std::move(*candidate));
    }

    for (Candidate& candidate : candidates) {
        candidate.why = whyMissed(candidate, frames, loaded.model->labels(), samples, loaded, scale, defaults);
        // A huge or non-finite offset is kept to the clip: the date arithmetic never overflows.
        const double offset = std::isfinite(candidate.offset) ? std::clamp(candidate.offset, -duration, 2 * duration) : 0.0;
        const auto at = clipStart + std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(offset));
        candidate.heard = services.alreadyHeard(candidate.sound, at, day);
    }

    for (Candidate& candidate : candidates) {
        if (!candidate.file) continue;
        const fs::path renamed = candidate.file->parent_path() / markedName(*candidate.file, candidate.heard);
        if (renamed == *candidate.file || HorseSingles::isTaken(renamed)) continue;
        const auto moved = HorseSingles::moveWithSidecarUnderLock(*candidate.file, renamed);
        if (moved && *moved) candidate.file = renamed;
    }

    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const Candidate& candidate = candidates[index];
        if (!candidate.file) continue;
        const std::string summary = candidateComment(candidate, static_cast<int>(index) + 1, duration);
        (void)SidecarStore::update(CaptureLayout::metadataURL(*candidate.file), true, [&](json::Value& object) {
            nlohmann::json record = object.contains("missed") && object["missed"].is_object() ? object["missed"]
                                                                                                : nlohmann::json::object();
            record["summary"] = summary;
            record["why"] = orNull(candidate.why);
            record["heard"] = orNull(candidate.heard);
            object["missed"] = std::move(record);
        });
    }

    const std::string fullSummary = fullClipComment(candidates, duration);
    (void)SidecarStore::update(sidecarPath, true, [&](json::Value& object) {
        nlohmann::json record = object.contains("missed") && object["missed"].is_object() ? object["missed"]
                                                                                            : nlohmann::json::object();
        nlohmann::json entries = nlohmann::json::array();
        for (std::size_t index = 0; index < entryCandidate.size() && index < stored->size(); ++index) {
            if (!entryCandidate[index]) continue;
            const Candidate& candidate = candidates[*entryCandidate[index]];
            nlohmann::json entry = (*stored)[index];
            if (candidate.file) entry["file"] = candidate.file->filename().string();
            entry["why"] = orNull(candidate.why);
            entry["heard"] = orNull(candidate.heard);
            entries.push_back(std::move(entry));
        }
        record["summary"] = fullSummary;
        record["explained"] = explanationVersion;
        record["candidates"] = std::move(entries);
        object["missed"] = std::move(record);
    });

    fs::path currentFullClip = fullClip;
    const std::string currentName = folder.filename().string();
    const std::string newName = folderName(timeWord(currentName), candidates);
    if (newName != currentName) {
        fs::path target = missedFolder / newName;
        for (int number = 2; HorseSingles::isTaken(target); ++number) {
            target = missedFolder / fmt::format("{} ({})", newName, number);
        }
        std::vector<Candidate> moving = candidates;
        fs::path movedFullClip;
        const auto locked = FinderTags::withLock(fullClip, false, [&]() -> std::expected<void, ClipFileError> {
            if (auto moved = moveFolder(folder, target, fullClip, moving, movedFullClip); !moved) {
                return std::unexpected(ClipFileError::posix(moved.error().code));
            }
            return {};
        });
        // A failed move leaves the folder under its old name, and says so.
        if (locked) {
            folder = target;
            currentFullClip = movedFullClip;
            candidates = std::move(moving);
        } else {
            Log::line(fmt::format("[Burlix] Missed call folder not renamed: {} stays, not \"{}\"", folder.string(),
                                  target.filename().string()));
        }
    }

    std::vector<ClipComments::Item> items;
    const auto addItem = [&](const fs::path& clip) {
        const fs::path itemSidecar = CaptureLayout::metadataURL(clip);
        const auto object = SidecarFiles::readObject(itemSidecar);
        if (!object) return;
        auto text = ClipComments::commentText(*object);
        if (!text) return;
        items.push_back({clip, itemSidecar, std::move(*text)});
    };
    addItem(currentFullClip);
    for (const Candidate& candidate : candidates) {
        if (candidate.file) addItem(*candidate.file);
    }
    const auto sent = ClipComments::send(items);
    if (sent.error) {
        Log::line(fmt::format("[Burlix] Missed call comments: {}; queued for the next batch", *sent.error));
        for (auto index = static_cast<std::size_t>(std::max<std::int64_t>(0, sent.written)); index < items.size(); ++index) {
            ClipComments::Writer::shared().write(items[index].text, items[index].audio, items[index].sidecar);
        }
    }
    return Explained{std::move(candidates), folder};
}

}  // namespace burlix::MissedCallLocator
