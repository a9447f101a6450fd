#pragma once
// ModelListing: the one list of Roviro models the user can pick from (the built-in choices, the
// library's installed models and the catalogue's models not yet downloaded), newest first, in
// date sections; which entry is live; what picking one does. `ModelListing::Menu` is what the
// sidebar's model menu shows of it, computed without any widget.
//
// Main actor only. Nothing is cached: every call reads the library afresh.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Clock.h"

namespace burlix {

class ControlledController;
class ModelLibrary;

namespace ModelListing {

struct Entry {
    struct Card {
        ModelCard card;
        bool downloaded = false;  // from the installed list, not the catalogue's downloadable one
        bool operator==(const Card&) const = default;
    };
    std::string id;  // "builtin:" + raw value, or the card's name
    std::variant<RoviroModelChoice, Card> kind;
    std::optional<Clock::Date> date;

    const RoviroModelChoice* builtin() const { return std::get_if<RoviroModelChoice>(&kind); }
    const Card* card() const { return std::get_if<Card>(&kind); }
    bool operator==(const Entry&) const = default;
};

struct Section {
    std::string title;
    std::vector<Entry> entries;
};

// Built-ins (never `trained`), installed cards, then catalogue cards, stably sorted newest
// first; undated entries last.
std::vector<Entry> entries(const ModelLibrary& library);
// "Undated", "Today", "Past Week" (a future date too), "This Month", "Earlier in YYYY", "YYYY",
// judged in the local calendar.
std::string section(const std::optional<Clock::Date>& date, Clock::Date now);
// Runs of equal section titles, in the entries' order.
std::vector<Section> sections(const std::vector<Entry>& entries, Clock::Date now);
bool isLive(const Entry& entry, const ControlledController& controller, const ModelLibrary& library);
// The same test against a live choice read already.
bool isLive(const Entry& entry, RoviroModelChoice live, const ModelLibrary& library);
// Makes the entry's model live: a built-in at once, a library model once the library has
// installed it (downloading first when needed). `chosenByHand` runs after the model is live;
// a failed install changes nothing and does not run it.
void use(const Entry& entry, const std::function<ControlledController*()>& controller, ModelLibrary& library,
         std::function<void()> chosenByHand);

// What the model menu shows for a live choice.
struct Menu {
    // Shown entries: the first `alwaysShown`, then only the live one and new catalogue models.
    static constexpr std::size_t alwaysShown = 8;

    struct Item {
        Entry entry;
        std::string text;
        bool checkable = false;  // built-ins and installed models carry a check mark
        bool checked = false;
        bool isNew = false;      // a new catalogue model (the star icon), else a download icon
    };
    struct ItemSection {
        std::string title;
        std::vector<Item> items;
    };

    std::vector<ItemSection> sections;
    std::size_t hiddenCount = 0;
    bool offersMarkSeen = false;
    std::string browseText;  // "Browse Models…" or "More Models (N)…"
    // The live model's name without its date ("Pop and cluck"), with "  ✦ New" while there are
    // new models.
    std::string label;
    // "Live model: " and its full title, then the library's error, else the live card's about text.
    std::string help;
    bool enabled = true;     // false while a download runs
};
Menu menu(const ModelLibrary& library, RoviroModelChoice roviroModel, Clock::Date now);
// A card's item title: its title, with "  · Held" when the library's card of that name is held.
std::string itemTitle(const ModelCard& card, const ModelLibrary& library);

}  // namespace ModelListing
}  // namespace burlix
