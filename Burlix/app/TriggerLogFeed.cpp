#include "Burlix/app/TriggerLogFeed.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/OrangeRetirement.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/ClockOffset.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "Platform/Json.h"
#include "Platform/UserDefaults.h"

namespace burlix::TriggerLogFeed {

namespace {

// How long before onset a detection without a clip is said to start.
constexpr double clipLeadSeconds = 0.015;

std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

const std::string* stringMember(const nlohmann::json* object, const char* key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto found = object->find(key);
    return found != object->end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::vector<std::string> tagNames(const std::filesystem::path& clip) {
    std::vector<std::string> names;
    for (const auto& tag : FinderTags::read(clip)) names.push_back(tag.name);
    return names;
}

}  // namespace

std::optional<TriggerLogEvent> detectionEvent(const DetectionHistory::Record& record, const nlohmann::json* sidecar) {
    if (!record.detectionID) return std::nullopt;
    const auto sound = TriggerLogEvent::admittedSound(record.sound);
    const auto outcome = TriggerLogEvent::outcomeFor(record.outcome);
    if (!sound || !outcome || !std::isfinite(record.confidence) || !std::isfinite(record.power)) return std::nullopt;

    TriggerLogEvent event;
    event.onset = ClockOffset::timestamp(record.detectedAt);
    event.power = record.power >= 0 ? static_cast<double>(record.power) : 0;
    event.id = lowercased(record.detectionID->uuidString());
    const std::string* audioStart = stringMember(sidecar, "audioStart");
    const std::string* audioEnd = stringMember(sidecar, "audioEnd");
    event.start = audioStart != nullptr
                      ? *audioStart
                      : ClockOffset::timestamp(record.detectedAt - std::chrono::duration_cast<Clock::Date::duration>(
                                                                       std::chrono::duration<double>(clipLeadSeconds)));
    event.end = audioEnd != nullptr ? *audioEnd : event.onset;
    event.powerDBFS = event.power > 0 ? std::max(20 * std::log10(event.power / 32768), -240.0) : -240;
    event.sound = *sound;
    event.kind = TriggerLogEvent::Kind::detection;
    event.outcome = *outcome;
    event.confidence = static_cast<double>(record.confidence);
    const std::string& model = record.modelName ? *record.modelName : record.model;
    if (!model.empty()) event.model = model;
    event.apply(sidecar);
    return event;
}

// Through the one sidecar reader: bounded, and never through a linked clip or metadata folder.
std::optional<nlohmann::json> sidecarOf(const std::filesystem::path& clip) { return CaptureLayout::readSidecar(clip); }

void record(TriggerLog& log, const DetectionHistory::Record& record) {
    if (!log.enabled()) return;
    std::optional<nlohmann::json> sidecar;
    if (record.clipPath) sidecar = sidecarOf(*record.clipPath);
    if (auto event = detectionEvent(record, sidecar ? &*sidecar : nullptr)) log.append(std::move(*event));
}

bool verdict(TriggerLog& log, const std::filesystem::path& clip, const std::vector<std::string>& tags) {
    const std::vector<std::string> approved = ClipMetadataPrivacy::approved(tags);
    if (!log.enabled() || approved.empty()) return false;
    const auto sidecar = sidecarOf(clip);
    if (!sidecar) return false;
    const auto shadowOnly = sidecar->find("shadowOnly");
    if (shadowOnly != sidecar->end() && shadowOnly->is_boolean() && shadowOnly->get<bool>()) return false;
    if (sidecar->contains("siblingOf")) return false;
    auto event = TriggerLogEvent::clip(*sidecar);
    if (!event) return false;
    event->kind = TriggerLogEvent::Kind::verdict;
    event->tags = approved;
    // This machine's offset says nothing about another machine's clock.
    if (event->node != log.node()) event->clock = ClockOffset::placeholder();
    log.append(std::move(*event));
    return true;
}

void queueHistoryOnce(TriggerLog& log, const std::filesystem::path& directory) {
    UserDefaults& defaults = UserDefaults::standard();
    const bool testing = log.hasTestToken();
    if (!testing && defaults.boolean(historyQueuedKey).value_or(false)) return;

    std::vector<std::filesystem::path> dayFiles;
    std::error_code error;
    for (std::filesystem::directory_iterator entries(directory, error), end; !error && entries != end;
         entries.increment(error)) {
        if (entries->path().extension() == ".ndjson") dayFiles.push_back(entries->path());
    }
    std::ranges::sort(dayFiles, {}, [](const std::filesystem::path& path) { return path.filename().string(); });

    for (const auto& dayFile : dayFiles) {
        // Line by line, so that a large day file never sits in memory whole.
        std::ifstream in(dayFile);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            const auto parsed = json::parse(line);
            if (!parsed) continue;
            const auto stored = DetectionHistory::Record::fromJSON(*parsed, DetectionHistory::Record::DateForm::iso8601);
            if (!stored) continue;
            DetectionHistory::Record copy;
            copy.detectionID = stored->detectionID;
            copy.sound = stored->sound;
            copy.confidence = stored->confidence;
            copy.power = stored->power;
            copy.model = stored->model;
            copy.modelName = stored->modelName;
            copy.outcome = stored->outcome;
            copy.reason = stored->reason;
            copy.detectedAt = stored->detectedAt;
            if (stored->detectedAtSeconds) {
                const auto precise = dateFromUnixSeconds(*stored->detectedAtSeconds);
                if (!precise) continue;  // beyond the dates a line can carry
                copy.detectedAt = *precise;
            }
            if (auto event = detectionEvent(copy, nullptr)) {
                // Old events: the present offset does not apply to them.
                event->clock = ClockOffset::placeholder();
                log.append(std::move(*event));
            }
        }
    }
    // A full outbox makes room for the history (its oldest lines give way), so it is queued once.
    if (!testing) (void)defaults.set(historyQueuedKey, true);
}

std::vector<std::filesystem::path> taggedClips(const std::filesystem::path& library) {
    std::vector<std::filesystem::path> tagged;
    for (const auto& file : OrangeRetirement::files(library)) {
        if (text::asciiLowercased(file.extension().string()) != ".flac") continue;
        if (!ClipMetadataPrivacy::approved(tagNames(file)).empty()) tagged.push_back(file);
    }
    return tagged;
}

void resendVerdicts(TriggerLog& log, const std::filesystem::path& library,
                    std::move_only_function<void(std::string)> done) {
    static SerialQueue walker(std::string(Bundle::identifier) + ".TriggerLogResend");
    walker.async([&log, library, done = std::move(done)]() mutable {
        auto clips = taggedClips(library);
        log.queue().async([&log, clips = std::move(clips), done = std::move(done)]() mutable {
            if (!log.enabled()) return done("Uploads are off");
            std::int64_t queued = 0;
            for (const auto& clip : clips) {
                if (verdict(log, clip, tagNames(clip))) ++queued;
            }
            log.upload([&log, queued, done = std::move(done)](std::optional<TriggerLog::Counts> counts) mutable {
                if (!counts) return done(fmt::format("Verdicts: queued {} \u00B7 {}", queued, log.statusOnQueue()));
                done(fmt::format("Verdicts: sent {} \u00B7 {} changed", queued, counts->first));
            });
        });
    });
}

void resendVerdictsOnce(TriggerLog& log) {
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.boolean(verdictsResentKey).value_or(false)) return;
    if (!defaults.boolean(TriggerLog::enabledKey).value_or(false)) return;  // tried again at the next launch
    resendVerdicts(log, CaptureLayout::defaultClipsRoot(), [](std::string message) {
        if (!message.starts_with("Uploads are off")) (void)UserDefaults::standard().set(verdictsResentKey, true);
    });
}

void install(std::function<TriggerLog&()> log) {
    // The log is reached when the first line comes, so that configuring starts no queue.
    DetectionHistory::triggerLogRecord = [log](const DetectionHistory::Record& detection) {
        TriggerLog& target = log();
        target.queue().async([&target, detection] { record(target, detection); });
    };
    const auto verdictHook = [log](const std::filesystem::path& clip, const std::vector<std::string>& tags) {
        TriggerLog& target = log();
        target.queue().async([&target, clip, tags] { (void)verdict(target, clip, tags); });
    };
    FalsePositiveLog::triggerLogVerdict = verdictHook;
    ClipTagHistory::triggerLogVerdict = verdictHook;
    TriggerLog::queueHistory = [](TriggerLog& running) {
        queueHistoryOnce(running, TestRun::applicationSupport() / "Burlix" / "Detections");
    };
}

}  // namespace burlix::TriggerLogFeed
