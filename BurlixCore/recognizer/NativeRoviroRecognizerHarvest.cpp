// Harvest windows of NativeRoviroRecognizer: stretches of loud audio that the model scores as some
// command sound ("background") or as speech ("speech-sample") become harvest hits with a per-frame
// score track, for the warehouse of training samples.
#include <algorithm>
#include <cmath>
#include <limits>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

namespace burlix {
namespace {

constexpr double frameSeconds = 0.015;
constexpr std::int64_t noPreviousStart = -(std::int64_t{1} << 62);
constexpr std::string_view labelPattern = "^[a-z][a-z0-9_-]{0,63}$";

std::uint16_t permyriad(float probability) {
    const double scaled = std::round(static_cast<double>(probability) * 10000.0);
    if (!(scaled > 0)) return 0;  // NaN and negatives
    return static_cast<std::uint16_t>(std::min(scaled, 10000.0));
}

}  // namespace

bool NativeRoviroRecognizer::recordsBackground() { return Harvest::current(ClipHarvest::background).enabled; }

bool NativeRoviroRecognizer::recordsSpeech() { return Harvest::current(ClipHarvest::speech).enabled; }

HarvestInfo NativeRoviroRecognizer::harvestRecord(ClipHarvest kind, float score, const std::string& topLabel,
                                                  float power, const Harvest::Settings& settings,
                                                  const std::vector<float>* probabilities) const {
    HarvestInfo info;
    info.recorder = std::string(Harvest::label(kind));
    info.confidence = score;
    info.minimumConfidence = settings.confidence;
    info.power = power;
    info.minimumPower = settings.power;
    if (probabilities != nullptr) {
        std::vector<HarvestInfo::Label> ranked;
        for (const auto& [index, label] : admittedLabels_) {
            if (static_cast<std::size_t>(index) < probabilities->size()) {
                ranked.push_back({label, (*probabilities)[static_cast<std::size_t>(index)]});
            }
        }
        // Stable: equal probabilities keep admitted-label order.
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& left, const auto& right) { return left.probability > right.probability; });
        if (ranked.size() > 3) ranked.resize(3);
        info.top = std::move(ranked);
    }
    if (kind == ClipHarvest::background && settings.confidence > 0 && admittedLabelNames_.contains(topLabel)) {
        info.trigger = topLabel;
    }
    return info;
}

void NativeRoviroRecognizer::noteLabel(HarvestEvent& event, const std::optional<std::string>& label) const {
    if (!label || !CaptureNameAdmission::isToken(*label, labelPattern)) {
        event.label.push_back(-1);
        return;
    }
    auto found = std::find(event.labels.begin(), event.labels.end(), *label);
    if (found == event.labels.end()) {
        event.labels.push_back(*label);
        found = event.labels.end() - 1;
    }
    event.label.push_back(found - event.labels.begin());
}

std::optional<NativeRoviroRecognizer::LoudSpan> NativeRoviroRecognizer::loudSpan() const {
    if (auto open = harvestEvents_.find(ClipHarvest::background); open != harvestEvents_.end()) {
        return LoudSpan{open->second.start, open->second.lastQualifying};
    }
    return lastLoudClip_;
}

bool NativeRoviroRecognizer::inside(const HarvestEvent& event, const std::optional<LoudSpan>& span) {
    return span && span->start <= event.start && event.lastQualifying <= span->end;
}

NativeRoviroRecognizer::BackgroundHit NativeRoviroRecognizer::hitOf(ClipHarvest kind, const HarvestEvent& event) const {
    HarvestInfo info = event.best;
    info.durationSeconds = static_cast<double>(event.lastQualifying - event.start + 1) * frameSeconds;
    info.bestOffsetSeconds = static_cast<double>(event.bestFrame - event.start) * frameSeconds;
    std::optional<std::vector<std::string>> labels;
    std::optional<std::vector<std::int64_t>> label;
    if (!event.labels.empty()) {
        labels = event.labels;
        std::vector<std::int64_t> track(static_cast<std::size_t>(event.start - event.first), -1);
        track.insert(track.end(), event.label.begin(), event.label.end());
        label = std::move(track);
    }
    std::vector<ClipScores::LabelScores> labelScores;
    labelScores.reserve(admittedLabels_.size());
    for (std::size_t column = 0; column < admittedLabels_.size(); ++column) {
        ClipScores::LabelScores track{admittedLabels_[column].second, {}};
        track.permyriad.reserve(event.labelRows.size());
        for (const auto& row : event.labelRows) track.permyriad.push_back(column < row.size() ? row[column] : 0);
        labelScores.push_back(std::move(track));
    }
    info.scores = ClipScores::fromFrames("", false, static_cast<double>(event.first - event.start) * frameSeconds,
                                         event.probability, event.power, event.qualifying, std::move(labels),
                                         std::move(label), std::move(labelScores));
    return {event.start, std::string(Harvest::sound(kind)), std::move(info)};
}

void NativeRoviroRecognizer::emit(ClipHarvest kind, const HarvestEvent& event) {
    if (kind == ClipHarvest::speech && inside(event, loudSpan())) return;
    if (kind == ClipHarvest::background) lastLoudClip_ = LoudSpan{event.start, event.lastQualifying};
    backgroundHits_.push_back(hitOf(kind, event));
}

void NativeRoviroRecognizer::consumeHarvestWindow(CallContext& call, std::int64_t frame, float power,
                                                  const std::vector<float>* probabilities) {
    std::optional<std::vector<std::uint16_t>> labelRow;
    const auto row = [&]() -> const std::vector<std::uint16_t>& {
        if (!labelRow) {
            labelRow.emplace(admittedLabels_.size(), 0);
            if (probabilities != nullptr) {
                for (std::size_t column = 0; column < admittedLabels_.size(); ++column) {
                    const auto index = static_cast<std::size_t>(admittedLabels_[column].first);
                    if (index < probabilities->size()) (*labelRow)[column] = permyriad((*probabilities)[index]);
                }
            }
        }
        return *labelRow;
    };

    for (ClipHarvest kind : allCases<ClipHarvest>()) {
        const Harvest::Settings settings = Harvest::current(kind);
        if (!settings.enabled && !harvestsAll_) {
            harvestEvents_.erase(kind);
            harvestRecent_.erase(kind);
            continue;
        }

        float score = 0;
        std::string topLabel = kind == ClipHarvest::background ? "background" : "speech";
        if (probabilities != nullptr) {
            const auto& labels = model_->labels();
            if (kind == ClipHarvest::background) {
                std::optional<std::size_t> best;
                for (std::size_t index = 0; index < labels.size() && index < probabilities->size(); ++index) {
                    if (Harvest::nonCommandLabels().contains(labels[index])) continue;
                    if (!best || (*probabilities)[index] > (*probabilities)[*best]) best = index;
                }
                if (best) {
                    score = (*probabilities)[*best];
                    topLabel = labels[*best];
                }
            } else if (speechIndex_ && static_cast<std::size_t>(*speechIndex_) < probabilities->size()) {
                score = (*probabilities)[static_cast<std::size_t>(*speechIndex_)];
            }
        }
        const bool qualifies = score >= settings.confidence && power >= settings.power;

        if (harvestWindowLog_) {
            auto& log = (*harvestWindowLog_)[kind];
            if (log.size() >= maximumHarvestLogFrames) {
                log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() / 2));
            }
            log.push_back({frame, score, power, qualifies});
        }

        auto open = harvestEvents_.find(kind);
        if (open == harvestEvents_.end()) {
            auto previous = lastHarvestStart_.find(kind);
            const std::int64_t previousStart = previous == lastHarvestStart_.end() ? noPreviousStart : previous->second;
            if (qualifies && frame - previousStart >= settings.spacingFrames()) {
                lastHarvestStart_[kind] = frame;
                HarvestEvent event;
                event.start = event.lastQualifying = event.bestFrame = frame;
                event.best = harvestRecord(kind, score, topLabel, power, settings, probabilities);
                if (auto recent = harvestRecent_.find(kind); recent != harvestRecent_.end()) {
                    const auto& lookback = recent->second;
                    event.first = frame - static_cast<std::int64_t>(lookback.probability.size());
                    event.probability.assign(lookback.probability.begin(), lookback.probability.end());
                    event.power.assign(lookback.power.begin(), lookback.power.end());
                    event.labelRows.assign(lookback.labelRows.begin(), lookback.labelRows.end());
                } else {
                    event.first = frame;
                }
                event.qualifying.assign(event.probability.size(), false);
                event.probability.push_back(score);
                event.power.push_back(power);
                event.qualifying.push_back(true);
                event.labelRows.push_back(row());
                if (kind == ClipHarvest::background) noteLabel(event, topLabel);
                harvestEvents_.emplace(kind, std::move(event));
            }
        } else {
            HarvestEvent& event = open->second;
            event.probability.push_back(score);
            event.power.push_back(power);
            event.qualifying.push_back(qualifies);
            event.labelRows.push_back(row());
            if (kind == ClipHarvest::background) {
                noteLabel(event, probabilities != nullptr ? std::optional<std::string>(topLabel) : std::nullopt);
            }
            if (qualifies) {
                event.lastQualifying = frame;
                if (score > event.best.confidence) {
                    event.bestFrame = frame;
                    event.best = harvestRecord(kind, score, topLabel, power, settings, probabilities);
                }
            }
            if (frame - event.lastQualifying > settings.gapFrames() || frame - event.start >= call.maximumFrames()) {
                const HarvestEvent closed = std::move(event);
                harvestEvents_.erase(open);
                emit(kind, closed);
            }
        }

        auto& recent = harvestRecent_[kind];
        recent.probability.push_back(score);
        recent.power.push_back(power);
        recent.labelRows.push_back(row());
        if (recent.probability.size() > recentFrames) {
            recent.probability.pop_front();
            recent.power.pop_front();
            recent.labelRows.pop_front();
        }
    }
}

std::vector<NativeRoviroRecognizer::BackgroundHit> NativeRoviroRecognizer::flushHarvestRuns() {
    std::vector<BackgroundHit> hits;
    auto background = harvestEvents_.find(ClipHarvest::background);
    if (background != harvestEvents_.end()) {
        lastLoudClip_ = LoudSpan{background->second.start, background->second.lastQualifying};
    }
    std::optional<HarvestEvent> speech;
    if (auto found = harvestEvents_.find(ClipHarvest::speech); found != harvestEvents_.end()) {
        if (!inside(found->second, loudSpan())) speech = std::move(found->second);
        harvestEvents_.erase(found);
    }
    background = harvestEvents_.find(ClipHarvest::background);
    if (background != harvestEvents_.end()) {
        hits.push_back(hitOf(ClipHarvest::background, background->second));
        harvestEvents_.erase(background);
    }
    if (speech) hits.push_back(hitOf(ClipHarvest::speech, *speech));
    return hits;
}

std::vector<NativeRoviroRecognizer::OpenHarvestRun> NativeRoviroRecognizer::openHarvestRuns() const {
    std::vector<OpenHarvestRun> runs;
    for (const auto& [kind, event] : harvestEvents_) {
        std::string sound = event.best.trigger      ? *event.best.trigger
                            : !event.best.top.empty() ? event.best.top.front().label
                                                      : std::string(Harvest::sound(kind));
        runs.push_back({kind, event.start, std::move(sound), event.best.minimumConfidence});
    }
    return runs;
}

}  // namespace burlix
