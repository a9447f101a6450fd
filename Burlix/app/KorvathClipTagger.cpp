// The template clip tagger: setting up a pass, visiting each clip by its road, scoring a clip,
// the template recogniser's explanation, the new names and the filing, and the two modes.
#include "Burlix/app/KorvathClipTagger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/RoviroPopHistory.h"
#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/ClipFolderViews.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingles.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/RoviroMiss.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/KorvathMiss.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "BurlixCore/runtime/RoviroContextBuffer.h"
#include "BurlixCore/runtime/RoviroFeatureExtractor.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/AudioFile.h"

namespace burlix::KorvathClipTagger {

namespace {

namespace fs = std::filesystem;

// Model audio in the replay's units (windows of 480 samples at 16 kHz every 240, power = RMS × 32768).
constexpr int modelRate = PopExplainer::sampleRate;
constexpr auto windowSamples = static_cast<std::size_t>(PopExplainer::windowSamples);
constexpr auto hopSamples = static_cast<std::size_t>(PopExplainer::hopSamples);
constexpr double powerUnits = PopExplainer::powerUnits;
// The pop sits 0.35 s into a clip; windows centred within 0.1 s of it are scored.
constexpr double popOffsetSeconds = 0.35;
constexpr double scoredSpanSeconds = 0.1;
constexpr float quietestScoredPower = 15;
// The first and last window index whose centre lies in the scored span.
constexpr std::int64_t firstScoredWindow = 16;
constexpr std::int64_t lastScoredWindow = 28;

bool hasTag(const std::vector<std::string>& tags, std::string_view name) {
    return std::find(tags.begin(), tags.end(), name) != tags.end();
}

std::optional<std::string> stringAt(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Whether two folders are one, by their path components (so "a/b/" and "a/./b" agree).
bool sameFolder(const fs::path& first, const fs::path& second) {
    return first.lexically_normal() / "" == second.lexically_normal() / "";
}

// The clips of one pass: the ".flac" files directly inside the entries of the library's root
// (hidden ones too), none from a "Siblings" folder, sorted by path. A folder reached through a
// link, or a link in a clip's place, is left out: a pass never works outside the library.
std::vector<fs::path> passClips(const fs::path& root) {
    std::vector<fs::path> clips;
    for (const fs::path& entry : HorseSingles::folderEntries(root)) {
        std::error_code error;
        const auto status = fs::symlink_status(entry, error);
        if (error || !fs::is_directory(status) || entry.filename() == MicSiblings::folderName) continue;
        for (const fs::path& file : HorseSingles::folderEntries(entry)) {
            if (file.extension() != ".flac") continue;
            const auto fileStatus = fs::symlink_status(file, error);
            if (error || !fs::is_regular_file(fileStatus)) continue;
            clips.push_back(file);
        }
    }
    std::sort(clips.begin(), clips.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return clips;
}

bool finite(std::optional<float> value) { return !value || std::isfinite(*value); }

// `popScore`, with a clip too large for the memory at hand counted as unreadable.
std::optional<float> scoreWithinMemory(const fs::path& clip, const RoviroModel& model, std::size_t popIndex) {
    std::optional<float> score;
    PopExplainer::withinMemory([&] {
        score = popScore(clip, model, popIndex);
        return true;
    });
    return score;
}

// The chosen model and the position of its "pop" label; none when it cannot be loaded or hears
// no pop.
struct PopModel {
    std::shared_ptr<const RoviroModel> model;
    std::size_t popIndex = 0;
};
std::optional<PopModel> popModel(RoviroModelChoice choice) {
    const auto loaded = loadBundled(choice);
    if (!loaded || !*loaded) return std::nullopt;
    const auto& labels = (*loaded)->labels();
    const auto pop = std::find(labels.begin(), labels.end(), "pop");
    if (pop == labels.end()) return std::nullopt;
    return PopModel{*loaded, static_cast<std::size_t>(pop - labels.begin())};
}

// One pass's state: what it needs of the model, its counts, the history and the comment queue.
struct Pass {
    std::shared_ptr<const RoviroModel> model;
    std::size_t popIndex = 0;
    float cutoff = 0;
    std::string title;
    PersistenceJournal* journal = nullptr;
    fs::path clips;
    RoviroPopHistory history;
    std::vector<ClipComments::Item> comments;
    Result result;

    void visit(fs::path clip);

private:
    void modelPop(const fs::path& clip, const json::Value& sidecar, const std::vector<std::string>& tags);
    void templatePop(fs::path clip, const json::Value& sidecar, const std::vector<std::string>& tags);
    bool storeExplanation(const fs::path& clip, const char* key, const json::Value& explanation) const;
    void addTag(const char* name, std::int64_t color, const fs::path& clip) const;
    // Gives the clip its new name when it has one; the clip's place afterwards.
    fs::path rename(const fs::path& clip);
    void queueComment(const fs::path& clip);
};

void Pass::visit(fs::path clip) {
    const auto sidecar = FalsePositiveLog::readSidecarObject(CaptureLayout::metadataURL(clip));
    if (!sidecar) return;
    if (stringAt(*sidecar, "sound").value_or("pop") != "pop") return;
    std::vector<std::string> tags;
    for (const FinderTags::Tag& tag : FinderTags::read(clip)) tags.push_back(tag.name);

    const auto source = stringAt(*sidecar, "source");
    if (source == "roviro" && !sidecar->contains("sound")) {
        modelPop(clip, *sidecar, tags);
    } else if (source == "native") {
        templatePop(std::move(clip), *sidecar, tags);
    }
}

void Pass::modelPop(const fs::path& clip, const json::Value& sidecar, const std::vector<std::string>& tags) {
    if (hasTag(tags, agreedTag)) return;
    if (!sidecar.contains("korvathMiss")) {
        const auto miss = korvathMiss(sidecar);
        if (!miss || !storeExplanation(clip, "korvathMiss", *miss)) return;
        if (!hasTag(tags, disagreedTag)) addTag(disagreedTag, disagreedColor, clip);
        ++result.korvathMisses;
    }
    queueComment(clip);
}

void Pass::templatePop(fs::path clip, const json::Value& sidecar, const std::vector<std::string>& tags) {
    const bool explained = sidecar.contains("roviroMiss");
    const bool isProtected = CaptureBackup::isProtected(CaptureLayout::metadataURL(clip));

    // A pop the model heard and let pass (blocked, suppressed, below a gate): said from the history.
    if (tags.empty() && !explained) {
        const auto at = sidecar.find("detectedAtSeconds");
        if (at != sidecar.end() && at->is_number()) {
            const auto heard = history.pop(at->get<double>());
            if (heard && !isProtected &&
                storeExplanation(clip, "roviroMiss", RoviroMiss::heard(heard->confidence, heard->outcome, heard->reason))) {
                ++result.heard;
                clip = fileAsRoutine(rename(clip), clips);
                queueComment(clip);
                return;
            }
        }
    }

    const bool disagree = hasTag(tags, disagreedTag);
    const bool marked = hasTag(tags, agreedTag);
    if (disagree || marked) {
        ++result.skipped;
        if (disagree && !explained) {
            const auto score = scoreWithinMemory(clip, *model, popIndex);
            if (!score) return;
            if (!isProtected && storeExplanation(clip, "roviroMiss", RoviroMiss::rescored(*score, cutoff, title))) {
                ++result.roviroMisses;
            }
        }
        queueComment(rename(clip));
        return;
    }

    const auto score = scoreWithinMemory(clip, *model, popIndex);
    if (!score) return;
    const bool agreed = *score >= cutoff;
    if (!explained && !agreed && !isProtected &&
        storeExplanation(clip, "roviroMiss", RoviroMiss::rescored(*score, cutoff, title))) {
        ++result.roviroMisses;
    }
    clip = rename(clip);
    if (agreed) {
        const auto transcript = stringAt(sidecar, "transcript");
        if (hasTag(tags, "Speech") || (transcript && !transcript->empty())) {
            ++result.skipped;
            return;
        }
        addTag(agreedTag, agreedColor, clip);
        ++result.blue;
        if (tags.empty()) clip = fileAsRoutine(clip, clips);
    } else {
        addTag(disagreedTag, disagreedColor, clip);
        ++result.purple;
    }
    queueComment(clip);
}

bool Pass::storeExplanation(const fs::path& clip, const char* key, const json::Value& explanation) const {
    return SidecarStore::update(CaptureLayout::metadataURL(clip), true,
                                [&](json::Value& object) { object[key] = explanation; });
}

void Pass::addTag(const char* name, std::int64_t color, const fs::path& clip) const {
    (void)FinderTags::add(name, color, clip, journal);  // a tag that cannot be added is left out
}

fs::path Pass::rename(const fs::path& clip) {
    if (auto renamed = renameAsKorvath(clip)) {
        ++result.renamed;
        return *renamed;
    }
    return clip;
}

void Pass::queueComment(const fs::path& clip) {
    const fs::path sidecarPath = CaptureLayout::metadataURL(clip);
    const auto sidecar = FalsePositiveLog::readSidecarObject(sidecarPath);
    if (!sidecar) return;
    const auto comment = ClipComments::commentText(*sidecar);
    if (!comment || stringAt(*sidecar, "finderComment") == *comment) return;
    comments.push_back({clip, sidecarPath, *comment});
}

}  // namespace

Library Library::standard() { return {CaptureLayout::defaultClipsRoot(), RoviroPopHistory::standardFolder()}; }

std::optional<Result> tagAll(const Progress& progress, const ShouldStop& shouldStop, PersistenceJournal* journal,
                             const UserDefaults& defaults, const Library& library) {
    const RoviroModelChoice choice = BurlixPreferences::roviroModel(defaults);
    auto chosen = popModel(choice);
    if (!chosen) return std::nullopt;

    Pass pass;
    pass.history = RoviroPopHistory(library.detections);
    pass.clips = library.clips;
    pass.model = std::move(chosen->model);
    pass.popIndex = chosen->popIndex;
    pass.cutoff = BurlixPreferences::nativeRoviroSettings(choice, defaults).popProbabilityThreshold;
    pass.title = ModelChoice::title(choice);
    pass.journal = journal;

    const std::vector<fs::path> clips = passClips(library.clips);
    const auto count = static_cast<std::int64_t>(clips.size());
    for (std::int64_t index = 0; index < count; ++index) {
        if (shouldStop && shouldStop()) break;
        if (progress) progress(index, count);
        pass.visit(clips[static_cast<std::size_t>(index)]);
    }
    if (!pass.comments.empty()) pass.result.commentError = ClipComments::send(pass.comments).error;
    return pass.result;
}

std::optional<float> popScore(const fs::path& clip, const RoviroModel& model, std::size_t popIndex) {
    const auto contents = AudioFile::read(clip);
    if (!contents || contents->sampleRate <= 0) return std::nullopt;
    const std::vector<float> first = contents->channel(0);
    std::vector<float> samples;
    if (!first.empty()) samples = NativeRoviroResampler(contents->sampleRate, modelRate).process(first);
    if (samples.size() < windowSamples) return 0.0f;

    RoviroFeatureExtractor extractor;
    extractor.setBedCap(model.capsSteadyBed());
    std::optional<RoviroContextBuffer> context;
    if (model.context()) context.emplace(*model.context());
    // Windows before the first scored one, less the context's look back, never reach a score:
    // starting there leaves the buffer holding the same windows when the first score is made. A
    // model that caps a steady bed learns the bed from every window before, so it starts at 0.
    const std::int64_t start = model.capsSteadyBed() ? 0
                               : context ? std::max<std::int64_t>(0, firstScoredWindow - model.context()->back)
                                         : firstScoredWindow;
    const auto windows = static_cast<std::int64_t>((samples.size() - windowSamples) / hopSamples + 1);

    float best = 0;
    for (std::int64_t n = start; n < windows; ++n) {
        const std::span<const float> window(samples.data() + static_cast<std::size_t>(n) * hopSamples, windowSamples);
        double sumOfSquares = 0;
        for (const float sample : window) sumOfSquares += static_cast<double>(sample) * sample;
        const auto power = static_cast<float>(std::sqrt(sumOfSquares / windowSamples) * powerUnits);

        std::int64_t scored = n;
        float scoredPower = power;
        std::vector<float> input;
        if (!context && model.capsSteadyBed()) input = extractor.features(window);  // every window, in order
        if (context) {
            const auto centre = context->push({n + 1, power, extractor.logMels(window)});
            if (!centre) continue;
            scored = centre->frameIndex - 1;
            scoredPower = centre->power;
            input = context->input();
        }
        if (scored > lastScoredWindow) break;
        const double centreSeconds = static_cast<double>((scored + 1) * static_cast<std::int64_t>(hopSamples)) / modelRate;
        if (!(std::fabs(centreSeconds - popOffsetSeconds) <= scoredSpanSeconds)) continue;
        if (!std::isfinite(scoredPower) || !(scoredPower > quietestScoredPower)) continue;
        if (!context && !model.capsSteadyBed()) input = extractor.features(window);
        const auto scores = model.predict(input);
        if (!scores || scores->size() <= popIndex) continue;
        best = std::max(best, (*scores)[popIndex]);
    }
    return best;
}

std::optional<json::Value> korvathMiss(const json::Value& sidecar) {
    const auto analysis = sidecar.find("analysis");
    if (analysis == sidecar.end() || !analysis->is_object()) return std::nullopt;
    const auto frames = analysis->find("frames");
    if (frames == analysis->end() || !frames->is_array()) return std::nullopt;

    float sensitivity = PopDetectorSettings{}.sensitivity;
    if (const auto settings = sidecar.find("settings"); settings != sidecar.end() && settings->is_object()) {
        const auto value = settings->find("sensitivity");
        if (value != settings->end() && value->is_number()) sensitivity = static_cast<float>(value->get<double>());
    }
    std::vector<PopAnalysisFrame> records;
    for (const json::Value& frame : *frames) {
        if (!frame.is_object()) return std::nullopt;
        const auto time = frame.find("timeSeconds");
        if (time == frame.end() || !time->is_number()) continue;
        PopAnalysisFrame record;
        record.timeSeconds = time->get<double>();
        if (const auto power = frame.find("powerDBFS"); power != frame.end() && power->is_number()) {
            record.powerDBFS = static_cast<float>(power->get<double>());
        }
        if (const auto distance = frame.find("matchDistance"); distance != frame.end() && distance->is_number()) {
            record.matchDistance = static_cast<float>(distance->get<double>());
        }
        records.push_back(record);
    }
    if (records.empty()) return std::nullopt;
    const auto miss = KorvathMiss::explain(records, sensitivity);
    if (!miss) return std::nullopt;
    // A value no JSON number can hold makes no explanation (the sidecar's writer would refuse it).
    if (!std::isfinite(miss->sensitivity) || !finite(miss->nearDistance) || !finite(miss->bestDistance)) {
        return std::nullopt;
    }
    return miss->toJSON();
}

std::optional<std::string> renamedStem(const std::string& stem) {
    static constexpr std::string_view word = " pop";
    static constexpr std::string_view suffix = " korvath";
    // Names on more than one line are not clip names this program makes.
    if (stem.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    if (stem.ends_with(word)) return stem + std::string(suffix);
    // "<… pop> (<digits>)"
    if (!stem.ends_with(")")) return std::nullopt;
    const std::size_t open = stem.rfind(" (");
    if (open == std::string::npos) return std::nullopt;
    const std::string_view digits = std::string_view(stem).substr(open + 2, stem.size() - open - 3);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const std::string head = stem.substr(0, open);
    if (!head.ends_with(word)) return std::nullopt;
    return head + std::string(suffix) + stem.substr(open);
}

std::optional<fs::path> renameAsKorvath(const fs::path& clip) {
    const std::string stem = clip.stem().string();
    const auto newStem = renamedStem(stem);
    if (!newStem) return std::nullopt;
    const fs::path destination = clip.parent_path() / (*newStem + ".flac");
    if (HorseSingles::isTaken(destination)) return std::nullopt;
    const std::vector<fs::path> siblings = MicSiblings::siblings(clip);
    if (!HorseSingles::moveWithSidecarUnderLock(clip, destination)) return std::nullopt;

    for (const fs::path& sibling : siblings) {
        // A sibling's name continues the clip's stem; one that does not keeps its name.
        const std::string name = sibling.filename().string();
        if (!name.starts_with(stem)) continue;
        const fs::path target = sibling.parent_path() / (*newStem + name.substr(stem.size()));
        if (HorseSingles::isTaken(target)) continue;
        (void)HorseSingles::moveWithSidecarUnderLock(sibling, target);
    }
    return destination;
}

fs::path fileAsRoutine(const fs::path& clip, const fs::path& clips) {
    const fs::path folder = clip.parent_path();
    if (!sameFolder(folder.parent_path(), clips)) return clip;
    const fs::path routine = folder / routineFolderName;
    ClipFolderViews::make(routine);
    std::error_code ignored;
    fs::create_directories(routine / ".metadata", ignored);
    const fs::path destination = routine / clip.filename();
    if (HorseSingles::isTaken(destination)) return clip;
    if (!HorseSingles::moveWithSidecarUnderLock(clip, destination)) return clip;
    return destination;
}

std::optional<std::int32_t> run(const std::vector<std::string>& arguments, const UserDefaults& defaults,
                                const ReplayModeStreams& streams) {
    // Another mode's arguments never reach the settings: reading them may repair the file.
    if (arguments.empty() || (arguments.front() != "--score-clip" && arguments.front() != "--tag-korvath-clips")) {
        return std::nullopt;
    }
    const RoviroModelChoice choice = BurlixPreferences::roviroModel(defaults);

    if (arguments.front() == "--score-clip") {
        const auto chosen = popModel(choice);
        if (!chosen) return 1;
        for (std::size_t index = 1; index < arguments.size(); ++index) {
            std::error_code error;
            fs::path file = fs::absolute(arguments[index], error);
            if (error) file = arguments[index];
            const ReplayClipIdentity identity(file, static_cast<int>(index));
            const auto score = scoreWithinMemory(file, *chosen->model, chosen->popIndex);
            streams.line(fmt::sprintf("%.4f", score ? static_cast<double>(*score) : -1.0) + " " + identity.text());
        }
        return 0;
    }

    if (arguments.front() == "--tag-korvath-clips") {
        const auto result = tagAll({}, {}, nullptr, defaults);
        const std::string title = ModelChoice::title(choice);
        if (!result) {
            streams.line("Couldn't load the " + title + " model, or it has no pop.");
            return 1;
        }
        streams.line(fmt::format("Tagged {} blue (the model agrees) and {} purple (it doesn't), with {}; skipped {}.",
                                 result->blue, result->purple, title, result->skipped));
        streams.line(fmt::format("Explained {} Korvath-only and {} Roviro-only pops; renamed {}.", result->roviroMisses,
                                 result->korvathMisses, result->renamed));
        streams.line(fmt::format("Filed {} Korvath pops Roviro heard (detection history) under Routine.", result->heard));
        // The file comments' own text already says what was refused and where.
        if (result->commentError) streams.line("Comments: " + *result->commentError);
        return 0;
    }
    return std::nullopt;
}

}  // namespace burlix::KorvathClipTagger
