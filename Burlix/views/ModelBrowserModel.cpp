#include "Burlix/views/ModelBrowserModel.h"

#include <algorithm>
#include <array>

#include "Burlix/models/ModelUsage.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/LocaleDates.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

// Labels every model has that are not sounds a user makes.
constexpr std::array<std::string_view, 3> browserNotSounds = {"silence", "background", "speech"};

std::string joinedMetadata(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (const std::string& part : parts) {
        if (!result.empty()) result += separator;
        result += part;
    }
    return result;
}

}  // namespace

ModelBrowserModel::ModelBrowserModel(std::shared_ptr<ModelLibrary> library, const ModelUsage* usage)
    : library_(std::move(library)), usage_(usage) {}

void ModelBrowserModel::appeared(RoviroModelChoice live) {
    if (!selection_) selection_ = liveEntryId(live);
}

std::optional<std::string> ModelBrowserModel::liveEntryId(RoviroModelChoice live) const {
    for (const ModelListing::Entry& entry : ModelListing::entries(*library_)) {
        if (ModelListing::isLive(entry, live, *library_)) return entry.id;
    }
    return std::nullopt;
}

std::optional<ModelListing::Entry> ModelBrowserModel::selected() const {
    if (!selection_) return std::nullopt;
    for (ModelListing::Entry& entry : ModelListing::entries(*library_)) {
        if (entry.id == *selection_) return std::move(entry);
    }
    return std::nullopt;
}

ModelCard ModelBrowserModel::effectiveCard(const ModelListing::Entry::Card& entry, const ModelLibrary& library) {
    return library.card(entry.card.name).value_or(entry.card);
}

std::string ModelBrowserModel::name(const ModelListing::Entry& entry) {
    if (const ModelListing::Entry::Card* card = entry.card()) return CaptureNameAdmission::modelOutput(card->card.name);
    // A title is the version or name, " · ", then a date: only the first part names the model.
    std::string title = ModelChoice::title(*entry.builtin());
    if (const std::size_t cut = title.find(" \u00b7 "); cut != std::string::npos) title.resize(cut);
    return title;
}

std::optional<std::string> ModelBrowserModel::dateText(const std::optional<Clock::Date>& date, Clock::Date now) {
    if (!date) return std::nullopt;
    const bool thisYear = text::civilTime(*date).year == text::civilTime(now).year;
    return text::formatDate(*date, thisYear ? "MMMd" : "yMMMd");
}

std::string ModelBrowserModel::metadata(const ModelListing::Entry& entry, const ModelLibrary& library, Clock::Date now) {
    std::vector<std::string> parts;
    if (const auto trained = dateText(entry.date, now)) parts.push_back("Trained " + *trained);
    if (const ModelListing::Entry::Card* card = entry.card()) {
        const ModelCard shown = effectiveCard(*card, library);
        if (shown.published) {
            if (const auto published = text::parseISO8601(*shown.published)) {
                parts.push_back("published " + *dateText(*published, now));
            }
        }
        if (!card->downloaded) parts.emplace_back("not downloaded");
    }
    return joinedMetadata(parts, " \u00b7 ");
}

std::string ModelBrowserModel::description(const ModelListing::Entry& entry, const ModelLibrary& library) {
    const ModelListing::Entry::Card* card = entry.card();
    if (card == nullptr) return "Built into Burlix.";
    // An empty purpose is the card's own word and shown as such, unlike a missing one.
    return effectiveCard(*card, library).purpose.value_or("No description.");
}

std::vector<std::string> ModelBrowserModel::sounds(const ModelListing::Entry& entry, const ModelLibrary& library) {
    std::vector<std::string> result;
    if (const RoviroModelChoice* choice = entry.builtin()) {
        for (const RoviroSound& sound : ModelChoice::sounds(*choice)) result.push_back(sound.rawValue());
        return result;
    }
    const ModelCard shown = effectiveCard(*entry.card(), library);
    for (const std::string& label : shown.labels.value_or(std::vector<std::string>{})) {
        if (std::find(browserNotSounds.begin(), browserNotSounds.end(), label) == browserNotSounds.end()) result.push_back(label);
    }
    return result;
}

std::string ModelBrowserModel::usageTooltip(const std::vector<ModelUsageEvent>& events,
                                            const std::optional<Clock::Date>& countedAt) {
    std::string tip = "Live spans: Burlix's model log";
    if (!events.empty()) tip += ", kept since " + text::formatDate(events.front().at, "yMMMd");
    tip += ". Days and detections: the clip sidecars that name their model (from early Oct 2026)";
    if (countedAt) tip += ", counted " + text::formatDate(*countedAt, "yMMMdjmm");
    return tip + ".";
}

ModelBrowserModel::Page ModelBrowserModel::page(RoviroModelChoice live, Clock::Date now) const {
    Page shown;
    const ModelLibrary& library = *library_;
    const std::vector<ModelListing::Entry> listing = ModelListing::entries(library);
    const std::optional<std::string>& downloading = *library.downloading;

    for (const ModelListing::Section& part : ModelListing::sections(listing, now)) {
        RowSection section{part.title, {}};
        for (const ModelListing::Entry& entry : part.entries) {
            Row row{entry.id, name(entry), dateText(entry.date, now).value_or("Undated"), false, false, false};
            row.live = ModelListing::isLive(entry, live, library);
            if (const ModelListing::Entry::Card* card = entry.card()) {
                row.held = effectiveCard(*card, library).isHeld();
                row.notDownloaded = !card->downloaded;
            }
            section.rows.push_back(std::move(row));
        }
        shown.sections.push_back(std::move(section));
    }

    if (!selection_) return shown;
    const auto entry = std::find_if(listing.begin(), listing.end(),
                                    [&](const ModelListing::Entry& candidate) { return candidate.id == *selection_; });
    if (entry == listing.end()) return shown;

    Detail detail;
    detail.id = entry->id;
    detail.name = name(*entry);
    detail.metadata = metadata(*entry, library, now);
    detail.live = ModelListing::isLive(*entry, live, library);
    const ModelListing::Entry::Card* card = entry->card();
    detail.actionTitle = card != nullptr && !card->downloaded ? "Download and Use" : "Use";
    detail.actionEnabled = !downloading.has_value();
    detail.showsProgress = downloading && CaptureNameAdmission::modelOutput(*downloading) == detail.name;
    if (card != nullptr) {
        const ModelCard current = effectiveCard(*card, library);
        if (current.isHeld()) detail.hold = current.hold;
    }
    detail.description = description(*entry, library);
    detail.descriptionIsPlaceholder = detail.description == "No description.";
    if (usage_ != nullptr) {
        detail.usageLines = ModelUsage::lines(usage_->summary(entry->id), now);
        detail.usageTooltip = usageTooltip(*usage_->events, *usage_->countedAt);
    }
    detail.sounds = sounds(*entry, library);
    shown.detail = std::move(detail);
    return shown;
}

}  // namespace burlix
