// The maintenance job "sequenceTags": the clip of a call whose speech a sequence's action
// cancelled gets the tag and the action result after the fact.
#include <system_error>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix::FalsePositiveLog {

namespace {

namespace fs = std::filesystem;

constexpr const char* canceledSpeech = "Canceled speech";

struct Target {
    std::string sound;
    double seconds = 0;
};

std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) entries.push_back(it->path());
    return entries;
}

// The earlier call that the last call's cancelling action points back to, if the sidecar is one.
std::optional<Target> targetOf(const json::Value& sidecar) {
    const json::Value* action = json::member(sidecar, "action");
    const json::Value* result = action ? json::member(*action, "result") : nullptr;
    if (!result || *result != "speech_canceled") return std::nullopt;
    const json::Value* sequence = json::member(sidecar, "sequence");
    if (!sequence) return std::nullopt;
    const json::Value* outcome = json::member(*sequence, "outcome");
    if (!outcome || *outcome != "complete") return std::nullopt;
    const json::Value* position = json::member(*sequence, "position");
    const json::Value* of = json::member(*sequence, "of");
    if (!position || !position->is_number_integer() || position->get<std::int64_t>() < 2 || !of ||
        !of->is_number_integer() || of->get<std::int64_t>() != position->get<std::int64_t>()) {
        return std::nullopt;
    }
    const json::Value* gap = json::member(*sequence, "gap");
    const json::Value* detected = json::member(sidecar, "detectedAtSeconds");
    if (!gap || !gap->is_number() || !(gap->get<double>() > 0) || !detected || !detected->is_number()) return std::nullopt;
    const json::Value* sound = json::member(sidecar, "sound");
    return Target{sound && sound->is_string() ? sound->get<std::string>() : "pop", detected->get<double>() - gap->get<double>()};
}

}  // namespace

std::int64_t backfillSequenceTags(const fs::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
                                  const std::function<bool()>& shouldStop) {
    return backfillSequenceTags(clips, progress, shouldStop, PersistenceJournal::shared());
}

std::int64_t backfillSequenceTags(const fs::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
                                  const std::function<bool()>& shouldStop, PersistenceJournal& journal) {
    std::vector<Target> targets;
    for (const fs::path& folder : entriesOf(clips)) {
        if (!ClipMetadataPrivacy::allows(folder.filename().string(), ClipMetadataPrivacy::Rule::day)) continue;
        for (const fs::path& scanned : {folder, folder / "Routine"}) {
            for (const fs::path& file : entriesOf(scanned / ".metadata")) {
                if (file.extension() != ".json") continue;
                auto sidecar = readSidecarObject(file);
                if (!sidecar) continue;
                if (auto target = targetOf(*sidecar)) targets.push_back(std::move(*target));
            }
        }
    }

    std::int64_t tagged = 0;
    const auto total = static_cast<std::int64_t>(targets.size());
    for (std::int64_t index = 0; index < total; ++index) {
        if (shouldStop && shouldStop()) return tagged;
        if (progress) progress(index, total);
        const Target& target = targets[static_cast<std::size_t>(index)];
        auto when = dateFromUnixSeconds(target.seconds);
        if (!when) continue;
        ClipQuery query;
        query.sound = target.sound;
        query.detectedAt = *when;
        query.clips = clips;
        const auto clip = findClip(query);
        if (!clip) continue;
        const std::vector<FinderTags::Tag> tags = FinderTags::read(*clip);
        if (std::ranges::any_of(tags, [](const FinderTags::Tag& tag) { return tag.name == canceledSpeech; })) continue;
        // Write failures leave the clip as it was; the job reports only the count.
        (void)FinderTags::add(canceledSpeech, 1, *clip, &journal);
        (void)SidecarStore::update(CaptureLayout::metadataURL(*clip), true,
                                   [](json::Value& sidecar) { sidecar["sequenceAction"] = json::Value{{"result", "speech_canceled"}}; });
        ++tagged;
    }
    return tagged;
}

}  // namespace burlix::FalsePositiveLog
