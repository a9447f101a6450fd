// The candidate clips of a missed call: rescoring the full clip, cutting one short clip per
// candidate beside it, the two comment texts, and the backfill that explains old folders again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/CaptureNaming.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/AudioFile.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

namespace fs = std::filesystem;

namespace burlix::MissedCallLocator {
namespace {

constexpr double preSeconds = 0.35;
constexpr double postSeconds = 0.45;

// A position of the full clip at its own rate, truncated and kept within [0, count]: a huge or
// non-finite offset never reaches an integer conversion.
std::int64_t clampedPosition(double position, std::int64_t count) {
    const double truncated = std::trunc(position);
    if (!(truncated > 0)) return 0;
    if (truncated >= static_cast<double>(count)) return count;
    return static_cast<std::int64_t>(truncated);
}

// Creates the candidate's file under a free name without replacing anything: "<name>.flac",
// else "<name> (2).flac", … An empty file now holds the name.
std::expected<fs::path, ClipFileError> reserveClip(const fs::path& folder, const std::string& name) {
    for (int number = 1; number < 10000; ++number) {
        const fs::path clip = folder / (number == 1 ? name + ".flac" : fmt::format("{} ({}).flac", name, number));
        const int fd = ::open(clip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return clip;
        }
        if (errno != EEXIST) return std::unexpected(ClipFileError::posix(errno));
    }
    return std::unexpected(ClipFileError::file(ClipFileError::fileWriteFileExists));
}

// The waits between tries of what the disk refused for a cause that passes: as for held captures,
// the first try again after 2 s, then after twice as long each time, up to 4 s.
double nextWait(double waited) {
    return std::min(waited * 2, PopAudioPipeline::maximumRetrySeconds);
}

std::string soundWords(std::string text) {
    std::ranges::replace(text, '_', ' ');
    return text;
}

bool isNew(const Candidate& candidate) { return !candidate.heard || Heard::isHeldBack(candidate.heard->folder); }

std::string beforePress(double seconds) { return fmt::sprintf("%.1f s before Super+E", seconds); }

}  // namespace

Services Services::standard() {
    return Services{.loadModel = [] { return PopExplainer::load(std::nullopt, false); },
                    .alreadyHeard = [](std::string_view sound, text::Date at,
                                       const fs::path& day) { return MissedCallLocator::alreadyHeard(sound, at, day); },
                    .defaults = &UserDefaults::standard(),
                    .sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

std::string candidateComment(const Candidate& candidate, int rank, double duration) {
    std::vector<std::string> parts{fmt::format("#{}", rank), beforePress(duration - candidate.offset)};
    if (candidate.heard) parts.push_back(candidate.heard->summary());
    if (isNew(candidate) && candidate.why) parts.push_back(*candidate.why);
    std::erase_if(parts, [](const std::string& part) { return part.empty(); });
    return fmt::format("{}", fmt::join(parts, " · "));
}

std::string fullClipComment(std::span<const Candidate> candidates, double duration) {
    if (candidates.empty()) return "Missed · no candidates: nothing scored or stood out";
    std::vector<const Candidate*> fresh;
    std::vector<const Heard*> heard;
    for (const auto& candidate : candidates) {
        if (isNew(candidate)) {
            fresh.push_back(&candidate);
        } else {
            heard.push_back(&*candidate.heard);
        }
    }
    std::vector<std::string> parts{"Missed"};
    if (!fresh.empty()) {
        const Candidate& first = *fresh.front();
        std::string part = fmt::format("{} new: {}", fresh.size(), soundWords(first.sound));
        if (first.score) part += " " + CaptureNaming::percentText(*first.score);
        part += ", " + beforePress(duration - first.offset);
        std::vector<std::string> details;
        if (first.heard) details.push_back(first.heard->summary());
        if (first.why) details.push_back(*first.why);
        if (!details.empty()) part += fmt::format(": {}", fmt::join(details, "; "));
        parts.push_back(std::move(part));
    } else {
        parts.emplace_back("nothing new");
    }
    if (!heard.empty()) {
        std::vector<std::pair<std::string, int>> places;
        for (const Heard* record : heard) {
            const std::string place = Heard::place(record->folder);
            auto found = std::ranges::find(places, place, &std::pair<std::string, int>::first);
            if (found == places.end()) {
                places.emplace_back(place, 1);
            } else {
                ++found->second;
            }
        }
        std::vector<std::string> counted;
        for (const auto& [place, count] : places) counted.push_back(fmt::format("{} ×{}", place, count));
        parts.push_back(fmt::format("{} already heard: {}", heard.size(), fmt::join(counted, ", ")));
    }
    return fmt::format("{}", fmt::join(parts, " · "));
}

std::optional<Explained> writeCandidates(const SavedPop& saved, const Services& services) {
    auto modelSamples = PopExplainer::samples(saved.audioURL);
    if (!modelSamples) return std::nullopt;
    auto loaded = services.loadModel();
    if (!loaded || !loaded->model) return std::nullopt;
    const auto contents = AudioFile::read(saved.audioURL);
    if (!contents || contents->channels < 1 || contents->sampleRate <= 0) return std::nullopt;
    const std::vector<float> clipSamples = contents->channel(0);
    const int rate = contents->sampleRate;
    const auto sampleCount = static_cast<std::int64_t>(clipSamples.size());
    auto sidecar = SidecarFiles::readObject(saved.metadataURL);
    if (!sidecar) return std::nullopt;
    const UserDefaults& defaults = services.defaults ? *services.defaults : UserDefaults::standard();

    // Scored once: the explanation that follows reads the same frames.
    ScoredClip scored{std::move(*modelSamples), std::move(*loaded), PopExplainer::powerScale(saved.audioURL, {}, defaults), {}};
    scored.frames = PopExplainer::scorePass(scored.samples, 0, *scored.loaded.model, scored.powerScale);
    const auto& frames = scored.frames;
    std::set<std::string, std::less<>> ignoring;
    for (const auto& label : ModelChoice::nothingLabels(scored.loaded.choice)) ignoring.insert(label);
    ignoring.insert("speech");
    const double duration = static_cast<double>(sampleCount) / rate;
    auto found = candidates(frames, scored.loaded.model->labels(), ignoring, duration);

    text::Date clipStart = Clock::Date(std::chrono::system_clock::now());
    if (const auto detected = sidecar->find("detectedAtSeconds"); detected != sidecar->end() && detected->is_number()) {
        if (const auto date = dateFromUnixSeconds(detected->get<double>() - clipLeadSeconds)) clipStart = *date;
    }
    std::vector<std::string> fullComments;
    if (auto comments = FLACMetadata::readVorbisComments(saved.audioURL)) fullComments = std::move(*comments);
    const fs::path folder = saved.audioURL.parent_path();
    std::optional<PopDetectorSettings> settings;
    if (const auto stored = sidecar->find("settings"); stored != sidecar->end()) {
        if (auto decoded = PopDetectorSettings::fromJSON(*stored)) settings = std::move(*decoded);
    }

    // One candidate's clip and sidecar beside the full clip. A candidate that cannot be cut or
    // recorded is left out without a try; a failed try gives back what it wrote (`tried` names
    // the clip it reserved) so that the next try takes the same name.
    const auto writeOne = [&](std::size_t index, std::optional<fs::path>& tried) -> std::expected<void, ClipFileError> {
        Candidate& candidate = found[index];
        const std::int64_t centre = clampedPosition(rate * candidate.offset, sampleCount);
        const auto pre = static_cast<std::int64_t>(preSeconds * rate);
        const auto post = static_cast<std::int64_t>(postSeconds * rate);
        const std::int64_t start = std::max<std::int64_t>(0, centre - pre);
        const std::int64_t end = std::min(sampleCount, centre + post);
        if (end <= start) return {};

        const auto secondsIn = std::chrono::duration_cast<Clock::Date::duration>(
            std::chrono::duration<double>(std::clamp(candidate.offset, 0.0, duration)));
        const text::Date detectedAt = clipStart + secondsIn;

        nlohmann::json object = *sidecar;
        object["sound"] = candidate.sound;
        object["confidence"] = candidate.score ? json::floatValue(*candidate.score) : nlohmann::json(nullptr);
        object["detector"] = "manual-missed candidate";
        object["detectedAtSeconds"] = std::round(unixSeconds(detectedAt) * 1000) / 1000;
        object["detectedAt"] = text::iso8601(detectedAt, text::Zone::utc);
        object["preTriggerSeconds"] = static_cast<double>(centre - start) / rate;
        object["postTriggerSeconds"] = static_cast<double>(end - centre) / rate;
        object["detectionID"] = Uuid::random().uuidString();
        for (const char* key : {"node", "audioOnset", "audioStart", "audioEnd"}) object.erase(key);
        const std::span<const float> window(clipSamples.data() + start, static_cast<std::size_t>(end - start));
        if (settings) object["analysis"] = PopAudioPipeline::analysisHistory(window, *settings, centre - start).toJSON();
        nlohmann::json record = {{"fullClip", saved.audioURL.filename().string()},
                                 {"offset", candidate.offset},
                                 {"rank", index + 1},
                                 {"power", json::floatValue(candidate.power)},
                                 {"secondsBeforePress", duration - candidate.offset}};
        if (candidate.runnerUp && candidate.runnerUpScore) {
            record["runnerUp"] = {{"sound", *candidate.runnerUp}, {"score", json::floatValue(*candidate.runnerUpScore)}};
        }
        object["missed"] = std::move(record);
        const auto text = json::pretty(object);
        if (!text) return {};

        const std::string name = CaptureNaming::clipName(candidate.sound, detectedAt, candidate.score, false);
        auto clip = reserveClip(folder, name);
        if (!clip) return std::unexpected(clip.error());
        tried = *clip;
        const auto written = FinderTags::withLock(*clip, false, [&]() -> std::expected<void, ClipFileError> {
            if (auto audio = FLACWriter::writeMono(window, rate, *clip); !audio) {
                // Nothing of this candidate was written: its name is given back.
                std::error_code ignored;
                if (fs::file_size(*clip, ignored) == 0) fs::remove(*clip, ignored);
                return std::unexpected(audio.error());
            }
            const auto comments = ClipMetadataSync::captureComments(fullComments, *clip, object, {});
            if (!FLACMetadata::writeVorbisComments(comments, *clip, true)) {
                return std::unexpected(ClipFileError::posix(EIO));
            }
            if (auto stored = DurableIO::writeWithoutLinks(*text, CaptureLayout::metadataURL(*clip), 2); !stored) {
                return std::unexpected(ClipFileError::posix(stored.error().code));
            }
            return {};
        });
        if (!written) return std::unexpected(written.error());
        (void)ClipTagHistory::observeDurably(*clip, ClipTagHistory::Source::scan);
        candidate.file = *clip;
        return {};
    };

    // What the disk refuses for a cause that passes (full, or failing) is tried again once it may
    // take it, as held captures are: the missed call's clip is saved and its candidates and
    // explanation are what make it worth having. What fails for another reason is said lost.
    const fs::path clipsRoot = folder.parent_path().parent_path().parent_path();
    const auto passingCause = [&](const ClipFileError& error) {
        return CaptureSaveHolds::cause(error, clipsRoot, folder, {});
    };
    double wait = PopAudioPipeline::firstRetrySeconds;
    bool saidWaiting = false;
    const auto waitForRoom = [&](const CaptureSaveHolds::Hold& hold, std::string_view what) {
        if (!saidWaiting) {
            Log::line(fmt::format("[Burlix] Missed call waits ({}): {}: {} not written yet, tried again until the disk "
                                  "takes it",
                                  CaptureSaveHolds::rawValue(hold.cause), folder.string(), what));
            saidWaiting = true;
        }
        services.sleep(wait);
        wait = nextWait(wait);
    };

    std::vector<std::size_t> pending(found.size());
    for (std::size_t index = 0; index < pending.size(); ++index) pending[index] = index;
    std::size_t unwritten = 0;
    while (!pending.empty()) {
        std::vector<std::size_t> refused;
        std::optional<CaptureSaveHolds::Hold> hold;
        for (const std::size_t index : pending) {
            std::optional<fs::path> tried;
            const auto written = writeOne(index, tried);
            if (written) continue;
            const auto cause = passingCause(written.error());
            if (!cause) {
                // A candidate whose writing failed for good is left out; a FLAC file already written for it stays.
                ++unwritten;
                continue;
            }
            if (tried) {
                std::error_code ignored;
                fs::remove(CaptureLayout::metadataURL(*tried), ignored);
                fs::remove(*tried, ignored);
            }
            hold = cause;
            refused.push_back(index);
        }
        if (refused.empty()) break;
        waitForRoom(*hold, fmt::format("{} of {} candidates", refused.size(), found.size()));
        pending = std::move(refused);
    }
    std::erase_if(found, [](const Candidate& candidate) { return !candidate.file; });
    if (unwritten > 0) {
        Log::line(fmt::format("[Burlix] Missed call candidates lost: {}: {} of {} could not be written", folder.string(),
                              unwritten, unwritten + found.size()));
    }

    nlohmann::json entries = nlohmann::json::array();
    for (const Candidate& candidate : found) {
        nlohmann::json entry = {{"file", candidate.file->filename().string()},
                                {"sound", candidate.sound},
                                {"offset", candidate.offset},
                                {"power", json::floatValue(candidate.power)}};
        if (candidate.score) entry["score"] = json::floatValue(*candidate.score);
        entries.push_back(std::move(entry));
    }
    nlohmann::json record = {{"model", std::string(rawValue(scored.loaded.choice))}, {"candidates", std::move(entries)}};
    while (!SidecarStore::update(saved.metadataURL, true, [&](json::Value& object) { object["missed"] = record; })) {
        // The store names no error: the disk itself is asked whether it refuses writes now.
        if (const auto cause = passingCause(ClipFileError::posix(EPERM))) {
            waitForRoom(*cause, "the explanation");
            continue;
        }
        Log::line(fmt::format("[Burlix] Missed call explanation lost: {}: the full clip's sidecar could not be written; "
                              "{} candidate clips stay unexplained",
                              folder.string(), found.size()));
        return Explained{std::move(found), folder};
    }

    if (auto explained = explain(saved.audioURL, scored, services)) return explained;
    Log::line(fmt::format("[Burlix] Missed call explanation lost: {}: the full clip or its sidecar could not be read back",
                          folder.string()));
    return Explained{std::move(found), folder};
}

ExplainCounts explainAll(const fs::path& clips, const std::function<void(int, int)>& progress,
                         const std::function<bool()>& shouldStop, const Services& services) {
    const auto visibleEntries = [](const fs::path& folder) {
        std::vector<fs::path> entries;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (!it->path().filename().string().starts_with('.')) entries.push_back(it->path());
        }
        return entries;
    };
    std::vector<fs::path> pending;
    for (const fs::path& entry : visibleEntries(clips)) {
        for (const fs::path& folder : visibleEntries(entry / missedFolderName)) {
            const fs::path fullClip = folder / fullClipName;
            const auto sidecar = SidecarFiles::readObject(CaptureLayout::metadataURL(fullClip));
            if (!sidecar) continue;
            const auto missed = sidecar->find("missed");
            bool current = false;
            if (missed != sidecar->end() && missed->is_object()) {
                const auto version = missed->find("explained");
                // 5 and 5.0 are the same version; a text or a fraction is none.
                current = version != missed->end() && version->is_number() &&
                          std::trunc(version->get<double>()) == version->get<double>() &&
                          version->get<double>() >= static_cast<double>(explanationVersion);
            }
            if (!current) pending.push_back(fullClip);
        }
    }
    ExplainCounts counts;
    const int total = static_cast<int>(pending.size());
    for (int index = 0; index < total; ++index) {
        if (shouldStop()) break;
        progress(index, total);
        if (explain(pending[static_cast<std::size_t>(index)], services)) {
            ++counts.explained;
        } else {
            ++counts.failed;
        }
    }
    return counts;
}

}  // namespace burlix::MissedCallLocator
