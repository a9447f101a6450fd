#include "Burlix/views/ModelListing.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <string_view>
#include <unordered_map>

#include "Burlix/controller/ControlledController.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"

namespace burlix::ModelListing {

namespace {

std::tm localParts(Clock::Date date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

Entry cardEntry(const ModelCard& card, bool downloaded) {
    return Entry{card.name, Entry::Card{card, downloaded}, card.date()};
}

std::set<std::string> newNames(const ModelLibrary& library) {
    std::set<std::string> names;
    for (const ModelCard& card : library.newModels()) names.insert(card.name);
    return names;
}

}  // namespace

std::vector<Entry> entries(const ModelLibrary& library) {
    std::vector<Entry> listing;
    for (const RoviroModelChoice choice : allCases<RoviroModelChoice>()) {
        if (choice == RoviroModelChoice::trained) continue;
        listing.push_back(Entry{"builtin:" + std::string(rawValue(choice)), choice, ModelChoice::trainedDate(choice)});
    }
    for (const ModelCard& card : *library.installed) listing.push_back(cardEntry(card, true));
    for (const ModelCard& card : library.downloadable()) listing.push_back(cardEntry(card, false));
    std::stable_sort(listing.begin(), listing.end(), [](const Entry& a, const Entry& b) {
        return a.date.value_or(Clock::Date::min()) > b.date.value_or(Clock::Date::min());
    });
    return listing;
}

namespace {

// What every entry's section is judged against: today's calendar day and the start of the past
// week, worked out once for a whole listing (each `mktime` re-reads the zone from disk).
struct SectionCalendar {
    std::tm today{};
    Clock::Date weekStart;

    explicit SectionCalendar(Clock::Date now) : today(localParts(now)) {
        std::tm start = today;
        start.tm_hour = 0;
        start.tm_min = 0;
        start.tm_sec = 0;
        start.tm_mday -= 7;
        start.tm_isdst = -1;
        weekStart = std::chrono::system_clock::from_time_t(std::mktime(&start));
    }

    std::string title(const std::optional<Clock::Date>& date) const {
        if (!date) return "Undated";
        const std::tm day = localParts(*date);
        if (day.tm_year == today.tm_year && day.tm_yday == today.tm_yday) return "Today";
        if (*date >= weekStart) return "Past Week";
        const std::string year = std::to_string(day.tm_year + 1900);
        if (day.tm_year == today.tm_year && day.tm_mon == today.tm_mon) return "This Month";
        if (day.tm_year == today.tm_year) return "Earlier in " + year;
        return year;
    }
};

}  // namespace

std::string section(const std::optional<Clock::Date>& date, Clock::Date now) { return SectionCalendar(now).title(date); }

std::vector<Section> sections(const std::vector<Entry>& listing, Clock::Date now) {
    const SectionCalendar calendar(now);
    std::vector<Section> result;
    for (const Entry& entry : listing) {
        std::string title = calendar.title(entry.date);
        if (result.empty() || result.back().title != title) result.push_back(Section{std::move(title), {}});
        result.back().entries.push_back(entry);
    }
    return result;
}

bool isLive(const Entry& entry, const ControlledController& controller, const ModelLibrary& library) {
    return isLive(entry, controller.roviroModel(), library);
}

bool isLive(const Entry& entry, RoviroModelChoice live, const ModelLibrary& library) {
    if (const RoviroModelChoice* choice = entry.builtin()) return *choice == live;
    if (live != RoviroModelChoice::trained) return false;
    const std::optional<std::string> active = library.activeName();
    return active && *active == entry.card()->card.name;
}

void use(const Entry& entry, const std::function<ControlledController*()>& controller, ModelLibrary& library,
         std::function<void()> chosenByHand) {
    if (const RoviroModelChoice* choice = entry.builtin()) {
        if (ControlledController* current = controller()) current->setRoviroModel(*choice, false);
        if (chosenByHand) chosenByHand();
        return;
    }
    library.use(entry.card()->card.name, [controller, chosenByHand = std::move(chosenByHand)](bool used) {
        if (!used) return;
        if (ControlledController* current = controller()) current->setRoviroModel(RoviroModelChoice::trained, true);
        if (chosenByHand) chosenByHand();
    });
}

namespace {

std::string titleWithHold(const ModelCard& card, bool held) { return card.title() + (held ? "  \u00b7 Held" : ""); }

bool heldIn(const std::optional<ModelCard>& current, const ModelCard& card) {
    return current ? current->isHeld() : card.isHeld();
}

}  // namespace

std::string itemTitle(const ModelCard& card, const ModelLibrary& library) {
    return titleWithHold(card, heldIn(library.card(card.name), card));
}

Menu menu(const ModelLibrary& library, RoviroModelChoice roviroModel, Clock::Date now) {
    Menu shown;
    // The library's card of a catalogue model holds the catalogue's hold: looked up by name here
    // instead of each item reading its card from disk and searching the catalogue.
    std::unordered_map<std::string_view, const ModelCard*> offered;
    for (const ModelCard& card : *library.catalog) offered.emplace(card.name, &card);
    const auto title = [&](const ModelCard& card) {
        const auto found = offered.find(card.name);
        return titleWithHold(card, found != offered.end() ? found->second->isHeld() : heldIn(library.card(card.name), card));
    };
    const std::set<std::string> fresh = newNames(library);
    const std::vector<Entry> listing = entries(library);
    const std::optional<std::string> active =
        roviroModel == RoviroModelChoice::trained ? library.activeName() : std::nullopt;
    const auto liveHere = [&](const Entry& entry) {
        if (const RoviroModelChoice* choice = entry.builtin()) return *choice == roviroModel;
        return active && *active == entry.card()->card.name;
    };

    std::vector<Entry> visible;
    for (std::size_t index = 0; index < listing.size(); ++index) {
        const Entry& entry = listing[index];
        if (index < Menu::alwaysShown || liveHere(entry) || fresh.contains(entry.id)) visible.push_back(entry);
    }
    shown.hiddenCount = listing.size() - visible.size();
    for (const Section& part : sections(visible, now)) {
        Menu::ItemSection items{part.title, {}};
        for (const Entry& entry : part.entries) {
            Menu::Item item{entry, {}, false, false, false};
            if (const RoviroModelChoice* choice = entry.builtin()) {
                item.text = ModelChoice::title(*choice);
                item.checkable = true;
                item.checked = *choice == roviroModel;
            } else if (entry.card()->downloaded) {
                item.text = title(entry.card()->card);
                item.checkable = true;
                item.checked = liveHere(entry);
            } else {
                item.isNew = fresh.contains(entry.card()->card.name);
                item.text = title(entry.card()->card) + (item.isNew ? "  \u00b7 New" : "");
            }
            items.items.push_back(std::move(item));
        }
        shown.sections.push_back(std::move(items));
    }
    shown.offersMarkSeen = !fresh.empty();
    shown.browseText = shown.hiddenCount == 0 ? std::string("Browse Models\u2026")
                                              : "More Models (" + std::to_string(shown.hiddenCount) + ")\u2026";

    // The sidebar is narrow: the label is the live model's name alone, which fits whole, and its
    // full title (with the date it was trained) leads the help.
    const auto installed = std::find_if(library.installed->begin(), library.installed->end(),
                                        [&](const ModelCard& card) { return active && card.name == *active; });
    const std::string liveTitle =
        installed != library.installed->end() ? installed->title() : ModelChoice::title(roviroModel);
    if (const auto& downloading = *library.downloading) {
        shown.label = "Downloading " + CaptureNameAdmission::modelOutput(*downloading) + "\u2026";
    } else {
        shown.label = liveTitle.substr(0, liveTitle.find(" \u00B7 "));
    }
    if (!fresh.empty()) shown.label += "  \u2726 New";
    shown.enabled = !library.downloading->has_value();

    std::string detail;
    if (const auto& error = *library.error) {
        detail = *error;
    } else if (active) {
        if (const auto card = library.card(*active)) detail = card->about().value_or("");
    }
    shown.help = "Live model: " + liveTitle + (detail.empty() ? "" : "\n\n" + detail);
    return shown;
}

}  // namespace burlix::ModelListing
