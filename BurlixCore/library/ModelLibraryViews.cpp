// Queries that compare the installed models with the catalogue: the card shown for a name, the
// downloadable and new models, the seen list, and the model latest-model following runs.
#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/RoviroModelChoice.h"

namespace burlix {

namespace {

const ModelCard* named(const std::vector<ModelCard>& cards, std::string_view name) {
    const auto found = std::find_if(cards.begin(), cards.end(), [name](const ModelCard& card) { return card.name == name; });
    return found != cards.end() ? &*found : nullptr;
}

}  // namespace

std::optional<ModelCard> ModelLibrary::card(std::string_view name) const {
    // The local card: the model folder's "card.json", else (for the active model) the slot's,
    // else the card the listing made.
    std::optional<std::string> bytes;
    if (auto modelFolder = folder(name, false)) bytes = readCardBytes(*modelFolder);
    if (!bytes && activeName() == std::optional<std::string>(name)) {
        if (auto selected = activeDirectory()) bytes = readCardBytes(*selected);
    }
    std::optional<ModelCard> local;
    if (bytes) {
        if (auto parsed = json::parse(*bytes)) {
            if (auto decoded = ModelCard::fromJSON(*parsed); decoded && decoded->name == name) local = std::move(*decoded);
        }
    }
    if (!local) {
        if (const ModelCard* listed = named(*installed, name)) local = *listed;
    }

    std::optional<ModelCard> result;
    if (const ModelCard* offered = named(*catalog, name)) {
        result = *offered;
        if (!catalogIsFresh_ && local) {
            result->settings = local->settings;
            result->previousSettings = local->previousSettings;
            result->sounds = local->sounds;
            result->composite = local->composite;
        }
    } else {
        result = std::move(local);
    }
    if (!result) return std::nullopt;
    return result->admittingSoundNames();
}

bool ModelLibrary::isDownloaded(std::string_view name) const { return named(*installed, name) != nullptr; }

std::vector<ModelCard> ModelLibrary::downloadable() const {
    std::vector<ModelCard> cards;
    for (const auto& card : *catalog) {
        if (!isDownloaded(card.name)) cards.push_back(card);
    }
    return cards;
}

std::vector<ModelCard> ModelLibrary::newModels() const {
    std::optional<Clock::Date> newestHeld;
    const auto consider = [&newestHeld](std::optional<Clock::Date> date) {
        if (date && (!newestHeld || *date > *newestHeld)) newestHeld = date;
    };
    for (const auto& card : *installed) consider(card.date());
    for (const auto choice : allCases<RoviroModelChoice>()) consider(ModelChoice::trainedDate(choice));

    std::vector<ModelCard> cards;
    for (auto& card : downloadable()) {
        if (seen->contains(card.name)) continue;
        const auto date = card.date();
        if (!date) continue;
        if (newestHeld && *date <= *newestHeld) continue;
        cards.push_back(std::move(card));
    }
    return cards;
}

void ModelLibrary::markNewSeen() {
    std::set<std::string> names = *seen;
    for (const auto& card : newModels()) names.insert(card.name);
    seen.set(std::move(names));

    std::error_code ignored;
    std::filesystem::create_directories(root_, ignored);
    json::Value array = json::Value::array();
    for (const auto& name : *seen) array.push_back(name);  // a std::set is already in plain byte order
    if (auto text = json::compact(array)) writeWhole(*text, root_ / seenFile);
}

std::optional<ModelCard> ModelLibrary::latestFollowable() const {
    std::optional<ModelCard> best;
    for (const auto& card : *catalog) {
        if (card.isHeld()) continue;
        if (!best || dateOrDistantPast(card) > dateOrDistantPast(*best)) best = card;
    }
    return best;
}

std::vector<ModelCard> ModelLibrary::heldNewerThanLatest() const {
    const auto latest = latestFollowable();
    const Clock::Date cutoff = latest ? dateOrDistantPast(*latest) : Clock::Date::min();
    std::vector<ModelCard> cards;
    for (const auto& card : *catalog) {
        if (card.isHeld() && dateOrDistantPast(card) > cutoff) cards.push_back(card);
    }
    sortNewestFirst(cards);
    return cards;
}

}  // namespace burlix
