#include "Burlix/views/VerdictsModel.h"

#include <cmath>
#include <utility>

#include <fmt/printf.h>

#include "Burlix/persistence/JournalClipAddressIndex.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Dispatch.h"
#include "Platform/LocaleDates.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

namespace fs = std::filesystem;
using Operation = PendingVerdictsStore::Operation;

// What one load read: the rows, and per row id the clip, its verdict, or that it is gone.
struct Loaded {
    std::vector<VerdictRecord> records;
    std::map<std::string, DetectionVerdict> current;
    std::set<std::string> missing;
    std::map<std::string, fs::path> clips;
};

// The clip location rule for one load. The process's clip index keeps four days and will not
// rebuild a day it pushed out less than 5 s ago; 500 records span many more days, so a reload
// soon after another burst of lookups would show most rows as "clip gone". A load resolves its
// references through an index of its own that holds every day it meets, reading each day folder
// once.
class LoadLocations {
public:
    std::optional<fs::path> operator()(const VerdictRecord& record) {
        if (!record.clipReference) return VerdictsModel::clipLocation(record);
        const JournalClipReference& reference = *record.clipReference;
        if (!ClipMetadataPrivacy::allows(reference.day, ClipMetadataPrivacy::Rule::day) ||
            !ClipMetadataPrivacy::allows(reference.pathID, ClipMetadataPrivacy::Rule::sha256)) {
            return std::nullopt;
        }
        return index_.resolve(reference, root_).url;
    }

private:
    static constexpr double lifetimeSeconds = 5;
    static constexpr int clipsPerDay = 20'000;
    JournalClipAddressIndex index_{lifetimeSeconds, static_cast<int>(VerdictsModel::recordLimit), clipsPerDay};
    fs::path root_ = JournalClipReference::clipsRoot();
};

}  // namespace

std::shared_ptr<VerdictsModel> VerdictsModel::make() { return make(Services{}); }

std::shared_ptr<VerdictsModel> VerdictsModel::make(Services services) {
    return std::shared_ptr<VerdictsModel>(new VerdictsModel(std::move(services)));
}

VerdictsModel::VerdictsModel(Services services) : services_(std::move(services)) {
    if (!services_.read) services_.read = [](std::size_t limit) { return VerdictLog::recent(limit); };
}

void VerdictsModel::changed() {
    if (onChanged) onChanged();
}

// --- load ----------------------------------------------------------------------------------

void VerdictsModel::load() {
    const Uuid generation = Uuid::random();
    loadGeneration_ = generation;
    std::weak_ptr<VerdictsModel> weak = weak_from_this();
    PersistenceFlush::background<Loaded>(
        [read = services_.read, given = services_.resolve] {
            Loaded loaded;
            loaded.records = read(recordLimit);
            if (loaded.records.size() > recordLimit) loaded.records.resize(recordLimit);
            std::optional<LoadLocations> locations;
            if (!given) locations.emplace();
            for (const VerdictRecord& record : loaded.records) {
                const std::string id = record.id();
                const std::optional<fs::path> clip = given ? given(record) : (*locations)(record);
                std::error_code error;
                if (!clip || !fs::exists(*clip, error)) {
                    loaded.missing.insert(id);
                    continue;
                }
                loaded.clips[id] = *clip;
                if (auto verdict = FalsePositiveLog::verdictOf(*clip).verdict) loaded.current[id] = *verdict;
            }
            return loaded;
        },
        [weak, generation](Loaded loaded) {
            auto model = weak.lock();
            // A later load has started: only its result is shown.
            if (!model || model->loadGeneration_ != generation) return;
            model->records_ = std::move(loaded.records);
            model->current_ = std::move(loaded.current);
            model->missing_ = std::move(loaded.missing);
            model->clips_ = std::move(loaded.clips);
            model->changed();
        });
}

// --- change --------------------------------------------------------------------------------

void VerdictsModel::change(const VerdictRecord& record, DetectionVerdict verdict) {
    const std::string id = record.id();
    if (missing_.contains(id)) return;
    std::optional<DetectionVerdict> shown;
    if (auto found = current_.find(id); found != current_.end()) shown = found->second;
    PersistenceJournal& journal = services_.journal != nullptr ? *services_.journal : PersistenceJournal::shared();
    std::weak_ptr<VerdictsModel> weak = weak_from_this();
    const Clock::Date requestedAt = Clock::Date::clock::now();
    PersistenceFlush::offMain(
        [record, verdict, shown, requestedAt, id, weak, &journal] {
            const std::string model = record.model.value_or("korvath");
            std::optional<JournalClipReference> reference = record.clipReference;
            if (!reference && record.clipPath) reference = JournalClipReference::identified(fs::path(*record.clipPath));
            // Nothing private leaves memory: a refused name records nothing and says nothing.
            if (!ClipMetadataPrivacy::isSound(record.sound) || !FalsePositiveLog::allowedModel(model)) return;
            if (record.modelName && !FalsePositiveLog::allowedModel(*record.modelName)) return;
            if (reference && (!ClipMetadataPrivacy::allows(reference->day, ClipMetadataPrivacy::Rule::day) ||
                              !ClipMetadataPrivacy::allows(reference->pathID, ClipMetadataPrivacy::Rule::sha256))) {
                return;
            }
            Operation fresh;
            fresh.id = Uuid::random();
            fresh.sound = record.sound;
            fresh.detectedAt = record.detectedAt;
            fresh.model = CaptureNameAdmission::modelOutput(model);
            fresh.confidence = record.confidence;
            fresh.verdict = verdict;
            fresh.requestedAt = requestedAt;
            fresh.expectedVerdict = shown;
            if (record.modelName) fresh.modelName = CaptureNameAdmission::modelOutput(*record.modelName);
            fresh.detectionID = record.detectionID;
            fresh.detectedAtSeconds = record.detectedAtSeconds;
            fresh.clipReference = reference;
            const std::string key =
                FalsePositiveLog::admissionKey(record.sound, fresh.model, record.detectionID,
                                               record.detectedAtSeconds.value_or(unixSeconds(record.detectedAt)));
            FalsePositiveLog::submitVerdict(key, std::move(fresh), journal,
                                            [weak, id, verdict](FalsePositiveLog::Submission outcome, const Operation&) {
                                                if (outcome != FalsePositiveLog::Submission::durable) return;
                                                auto self = weak.lock();
                                                if (!self) return;
                                                self->current_[id] = verdict;
                                                self->changed();
                                            });
        },
        [] {});
}

// --- rows ----------------------------------------------------------------------------------

std::vector<DetectionVerdict> VerdictsModel::choices(const VerdictRecord& record) {
    using enum DetectionVerdict;
    if (record.sound == RoviroSound::horseCall.rawValue()) return {truePositive, falseDouble, missedDouble, falsePositive, unsure};
    return {truePositive, falsePositive, unsure};
}

VerdictsModel::Look VerdictsModel::look(DetectionVerdict verdict) {
    switch (verdict) {
        case DetectionVerdict::truePositive: return {"\u2713", NamedColour::green};
        case DetectionVerdict::falsePositive: return {"\u2715", NamedColour::red};
        case DetectionVerdict::missedDouble: return {"2\u00D7", NamedColour::orange};
        case DetectionVerdict::falseDouble: return {"1\u00D7", NamedColour::orange};
        case DetectionVerdict::unsure: return {"?", NamedColour::yellow};
    }
    return {"?", NamedColour::yellow};
}

std::string VerdictsModel::timeText(Clock::Date date, std::string_view localeName) {
    const std::string locale = localeName.empty() ? text::dateLocaleName() : std::string(localeName);
    return text::formatDatePattern(date, "MMM d  h:mm:ssa", "am", "pm", locale);
}

std::string VerdictsModel::soundText(const std::string& sound) {
    if (auto known = RoviroSound::fromRawValue(sound)) return text::lowercased(known->title());
    std::string shown = sound;
    for (char& c : shown) {
        if (c == '_') c = ' ';
    }
    return shown;
}

std::string VerdictsModel::confidenceText(const std::optional<float>& confidence) {
    if (!confidence) return {};
    // In 32-bit float on purpose: 0.99999 must stay below 100.0%.
    const float value = std::floor(*confidence * 1000.0f) / 10.0f;
    return fmt::sprintf("%.1f%%", static_cast<double>(value));
}

std::optional<fs::path> VerdictsModel::clipLocation(const VerdictRecord& record) {
    if (record.clipReference) return record.clipReference->resolution().url;
    if (record.clipPath) return CaptureLayout::locate(fs::path(*record.clipPath), record.detectionID);
    return std::nullopt;
}

}  // namespace burlix
