// The speech veto of lone horse calls: the live model's cache, judging a clip in eight phases,
// staging, moving into "Speech" with the siblings, the final record, and the maintenance pass.
#include "Burlix/clips/HorseSingleSpeech.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/ClipFolderViews.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/clips/ClipLookup.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

namespace burlix::HorseSingleSpeech {

namespace {

namespace fs = std::filesystem;
using Operation = CaptureDiagnostics::Operation;

// Where the call sits in a lone-call clip, and the window around it that speech must overlap.
constexpr double callOffsetSeconds = 0.35;
constexpr double windowStart = -0.05;
constexpr double windowEnd = 0.1;
constexpr int phaseCount = 8;
constexpr int phaseStepSamples = 30;  // 1.875 ms at 16 kHz: eight phases cover the 240-sample hop
constexpr int runFrames = 3;
constexpr const char* vetoRule = "lone horse call overlapping speech";

bool insideClipLibrary(const fs::path& clip) {
    return JournalClipReference::relativePath(clip, CaptureLayout::defaultClipsRoot()).has_value();
}

// The chosen model, kept while neither the choice nor the trained model's manifest changes.
std::shared_ptr<const RoviroModel> liveModel() {
    static std::mutex lock;
    static std::optional<std::pair<std::string, std::shared_ptr<const RoviroModel>>> cached;

    if (!savedChoices.liveModel) return nullptr;
    const RoviroModelChoice choice = savedChoices.liveModel(UserDefaults::standard());
    double modified = 0;
    struct stat info{};
    if (::stat(TrainedRoviroModel::manifestURL().c_str(), &info) == 0) {
        modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    }
    const std::string key = std::string(rawValue(choice)) + "@" + fmt::format("{}", modified);

    std::lock_guard guard(lock);
    if (cached && cached->first == key) return cached->second;
    auto loaded = loadBundled(choice);
    if (!loaded) return nullptr;
    cached = std::make_pair(key, std::shared_ptr<const RoviroModel>(*loaded));
    return cached->second;
}

// Moves the clip's siblings into "Siblings" beside it; false at the first failure (logged).
bool finishSiblingMoves(const fs::path& clip, const std::vector<fs::path>& knownSiblings) {
    std::vector<fs::path> siblings = MicSiblings::siblings(clip);
    for (const fs::path& known : knownSiblings) {
        if (std::find(siblings.begin(), siblings.end(), known) == siblings.end()) siblings.push_back(known);
    }
    const fs::path target = clip.parent_path() / MicSiblings::folderName;
    if (!siblings.empty() && insideClipLibrary(clip)) ClipFolderViews::make(target);
    for (const fs::path& sibling : siblings) {
        if (sibling.parent_path().lexically_normal() == target.lexically_normal()) continue;
        if (!HorseSingles::isTaken(sibling)) continue;  // moved meanwhile, or already gone
        auto moved = HorseSingles::moveWithSidecarUnderLock(sibling, target / sibling.filename());
        if (!moved) {
            Log::line(CaptureDiagnostics::message(Operation::singleMove, moved.error(), std::nullopt));
            return false;
        }
    }
    return true;
}

}  // namespace

bool PendingVerdict::valid() const {
    return phases >= 0 && of > 0 && phases <= of && std::isfinite(peakSpeech) && run > 0 && window.size() == 2 &&
           std::isfinite(window[0]) && std::isfinite(window[1]) && window[1] >= window[0];
}

json::Value PendingVerdict::toJSON() const {
    return {{"vetoed", vetoed}, {"phases", phases}, {"of", of}, {"peakSpeech", peakSpeech},
            {"window", window}, {"run", run}};
}

json::Value PendingVerdict::record() const {
    json::Value object = toJSON();
    object["rule"] = vetoRule;
    return object;
}

std::expected<PendingVerdict, json::DecodeError> PendingVerdict::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    PendingVerdict verdict;
    auto vetoed = json::requireBool(value, "vetoed");
    if (!vetoed) return std::unexpected(vetoed.error());
    verdict.vetoed = *vetoed;
    for (auto [key, field] : {std::pair{"phases", &verdict.phases}, std::pair{"of", &verdict.of},
                              std::pair{"run", &verdict.run}}) {
        auto number = json::requireInt(value, key);
        if (!number) return std::unexpected(number.error());
        *field = *number;
    }
    auto peak = json::requireDouble(value, "peakSpeech");
    if (!peak) return std::unexpected(peak.error());
    verdict.peakSpeech = *peak;
    auto window = json::requireArray(value, "window");
    if (!window) return std::unexpected(window.error());
    verdict.window.clear();
    for (const json::Value& each : **window) {
        auto number = json::asDouble(each, "window");
        if (!number) return std::unexpected(number.error());
        verdict.window.push_back(*number);
    }
    return verdict;
}

bool isEnabled() { return UserDefaults::standard().boolean("horseSpeechVeto").value_or(true); }

Verdict verdictOf(const std::vector<std::vector<PopExplainer::ScoredFrame>>& phases, std::size_t speechIndex,
                  float threshold, float minimumPower) {
    Verdict verdict;
    for (const auto& frames : phases) {
        int run = 0;
        bool found = false;
        for (const PopExplainer::ScoredFrame& frame : frames) {
            if (frame.scores.size() <= speechIndex) continue;
            const double fromCall = frame.time + -callOffsetSeconds;
            if (fromCall < windowStart || fromCall > windowEnd) {
                run = 0;
                continue;
            }
            const float probability = frame.scores[speechIndex];
            if (probability >= verdict.peakSpeech) verdict.peakSpeech = probability;
            if (probability >= threshold && frame.power >= minimumPower) {
                if (++run >= runFrames) found = true;
            } else {
                run = 0;
            }
        }
        if (found) ++verdict.phases;
    }
    verdict.vetoed = verdict.phases > 3;
    return verdict;
}

std::optional<Verdict> judge(const fs::path& clip, std::shared_ptr<const RoviroModel> model) {
    if (!model) model = liveModel();
    if (!model) return std::nullopt;
    const auto& labels = model->labels();
    const auto label = std::find(labels.begin(), labels.end(), RoviroSound::speech.rawValue());
    if (label == labels.end()) return std::nullopt;
    const auto samples = PopExplainer::samples(clip);
    if (!samples) return std::nullopt;

    const UserDefaults& defaults = UserDefaults::standard();
    const auto stored =
        savedChoices.soundSettings ? savedChoices.soundSettings(defaults) : RoviroSoundMap<RoviroSoundSettings>();
    const auto found = stored.find(RoviroSound::speech);
    const RoviroSoundSettings settings =
        found != stored.end() ? found->second : RoviroSoundSettings::defaults(RoviroSound::speech);
    const float scale = PopExplainer::powerScale(clip, {}, defaults);

    std::vector<std::vector<PopExplainer::ScoredFrame>> phases;
    for (int phase = 0; phase < phaseCount; ++phase) {
        const std::size_t drop = std::min<std::size_t>(static_cast<std::size_t>(phaseStepSamples * phase), samples->size());
        phases.push_back(PopExplainer::scorePass(std::span<const float>(*samples).subspan(drop),
                                                 static_cast<std::int64_t>(drop), *model, scale));
    }
    return verdictOf(phases, static_cast<std::size_t>(label - labels.begin()), settings.confidence, settings.power);
}

bool stage(const Verdict& verdict, const fs::path& clip) {
    if (verdict.phases > phaseCount || !std::isfinite(verdict.peakSpeech)) return false;
    PendingVerdict pending;
    pending.vetoed = verdict.vetoed;
    pending.phases = verdict.phases;
    // The 32-bit peak widened: 0.9 is stored as 0.8999999761581421.
    pending.peakSpeech = static_cast<double>(verdict.peakSpeech);
    const json::Value object = pending.toJSON();
    return SidecarStore::update(CaptureLayout::metadataURL(clip), false,
                                [&](json::Value& sidecar) { sidecar["pendingSpeechVeto"] = object; });
}

fs::path apply(const fs::path& clip, bool force) {
    const fs::path folder = clip.parent_path();
    const bool inHorseSingles = folder.filename() == HorseSingles::folderName;
    const bool inSpeech = folder.filename() == speechFolderName && folder.parent_path().filename() == HorseSingles::folderName;
    if (!inHorseSingles && !inSpeech) return clip;
    auto sidecar = ClipLookup::readSidecarObject(CaptureLayout::metadataURL(clip));
    if (!sidecar) return clip;
    if (sidecar->contains("speechVeto")) return clip;
    if (!sidecar->contains("pendingSpeechVeto")) {
        if (!inHorseSingles) return clip;
        if (!force && !isEnabled()) return clip;
        const auto verdict = judge(clip);
        if (!verdict || !stage(*verdict, clip)) return clip;
        sidecar = ClipLookup::readSidecarObject(CaptureLayout::metadataURL(clip));
        if (!sidecar || !sidecar->contains("pendingSpeechVeto")) return clip;
    }
    const auto pending = PendingVerdict::fromJSON((*sidecar)["pendingSpeechVeto"]);
    if (!pending || !pending->valid()) return clip;

    fs::path location = clip;
    if (pending->vetoed) {
        if (inHorseSingles) {
            const auto moved = move(clip);
            if (!moved) return clip;
            location = *moved;
        }
        if (!finishSiblingMoves(location, {})) return location;
    }
    const json::Value record = pending->record();
    const bool recorded = SidecarStore::update(CaptureLayout::metadataURL(location), true, [&](json::Value& object) {
        object["speechVeto"] = record;
        object.erase("pendingSpeechVeto");
    });
    if (recorded && pending->vetoed) {
        if (const auto written = ClipLookup::readSidecarObject(CaptureLayout::metadataURL(location))) {
            if (auto comment = ClipComments::commentText(*written)) {
                ClipComments::write(*comment, location, CaptureLayout::metadataURL(location));
            }
        }
        Log::line(fmt::sprintf("[Burlix] %s count=%d total=%d peak=%.3f", "single speech veto", pending->phases,
                               pending->of, pending->peakSpeech));
    }
    return location;
}

std::optional<fs::path> move(const fs::path& clip) {
    const fs::path destination = clip.parent_path() / speechFolderName / clip.filename();
    if (HorseSingles::isTaken(destination)) return std::nullopt;
    const std::vector<fs::path> siblings = MicSiblings::siblings(clip);
    if (insideClipLibrary(clip)) ClipFolderViews::make(destination.parent_path());
    auto moved = HorseSingles::moveWithSidecarUnderLock(clip, destination);
    if (!moved) {
        Log::line(CaptureDiagnostics::message(Operation::singleMove, moved.error(), std::nullopt));
        return std::nullopt;
    }
    finishSiblingMoves(destination, siblings);
    return destination;
}

BackfillCounts backfill(const fs::path& clips, const std::function<void(int, int)>& progress,
                        const std::function<bool()>& shouldStop) {
    const std::vector<fs::path> days = HorseSingles::dayFolders(clips);
    std::vector<fs::path> candidates;
    for (const fs::path& day : days) {
        for (const fs::path& entry : HorseSingles::folderEntries(day / HorseSingles::folderName)) {
            if (entry.filename().string().starts_with(".")) continue;
            if (entry.extension() == ".flac") candidates.push_back(entry);
        }
    }

    BackfillCounts counts;
    const int total = static_cast<int>(candidates.size());
    for (int index = 0; index < total; ++index) {
        if (shouldStop && shouldStop()) break;
        if (progress) progress(index, total);
        const fs::path& clip = candidates[static_cast<std::size_t>(index)];
        const auto sidecar = ClipLookup::readSidecarObject(CaptureLayout::metadataURL(clip));
        if (sidecar && sidecar->contains("speechVeto")) continue;
        ++counts.judged;
        if (apply(clip, true) != clip) ++counts.moved;
    }
    for (const fs::path& day : days) {
        for (const fs::path& entry : HorseSingles::folderEntries(day / HorseSingles::folderName / speechFolderName)) {
            if (entry.extension() != ".flac") continue;
            const auto tags = FinderTags::read(entry);
            if (std::any_of(tags.begin(), tags.end(), [](const FinderTags::Tag& tag) { return tag.name == "Green"; })) {
                ++counts.greens;
            }
        }
    }
    Log::line(fmt::format("[Burlix] Speech veto backfill: judged {}, moved {}; {} Greens in Horse Singles/Speech",
                          counts.judged, counts.moved, counts.greens));
    return counts;
}

}  // namespace burlix::HorseSingleSpeech
