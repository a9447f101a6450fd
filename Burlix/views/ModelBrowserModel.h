#pragma once
// ModelBrowserModel: what the model browser shows, computed without any widget. The left pane is
// the model listing in its date sections, one row per entry with its marks (live, held, not
// downloaded); the right pane the selected entry's detail: name, dates, the action that makes it
// live, its hold, description, how it was used on this computer and the sounds it knows.
//
// The browser only reads: the library, the live model choice and the usage ledger. Its one state
// is the selection, which it keeps across redraws and never moves on its own after the first
// appearance. Main actor only; nothing is cached (every `page` reads the library afresh).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/views/ModelListing.h"
#include "Burlix/clips/ModelUsageRecords.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Clock.h"

namespace burlix {

class ModelLibrary;
class ModelUsage;

class ModelBrowserModel {
public:
    struct Row {
        std::string id;
        std::string name;
        std::string dateText;  // "Undated" without a date
        bool live = false;
        bool held = false;
        bool notDownloaded = false;
    };
    struct RowSection {
        std::string title;
        std::vector<Row> rows;
    };
    struct Detail {
        std::string id;
        std::string name;
        std::string metadata;
        bool live = false;          // "Live" in place of the button
        std::string actionTitle;    // "Use" or "Download and Use"
        bool actionEnabled = true;  // false while any model downloads
        bool showsProgress = false; // this entry's model is the one downloading
        std::optional<std::string> hold;
        std::string description;
        bool descriptionIsPlaceholder = false;  // "No description.", drawn secondary
        std::vector<std::string> usageLines;
        std::string usageTooltip;
        std::vector<std::string> sounds;
    };
    struct Page {
        std::vector<RowSection> sections;
        std::optional<Detail> detail;  // none: the detail pane is empty
    };

    // `usage` may be null (no usage block). The library must outlive the model.
    ModelBrowserModel(std::shared_ptr<ModelLibrary> library, const ModelUsage* usage);

    // The browser came on screen: an absent selection becomes the live entry's id (or stays
    // absent when no entry is live); a present one is left alone.
    void appeared(RoviroModelChoice live);
    void select(std::string id) { selection_ = std::move(id); }
    const std::optional<std::string>& selection() const { return selection_; }

    // Both panes as they are now.
    Page page(RoviroModelChoice live, Clock::Date now) const;
    // The entry the selection names now, if any (what the action acts on).
    std::optional<ModelListing::Entry> selected() const;

    // --- pieces of the page, public for their own tests ---
    // The card the library holds now under the entry card's name, else the entry's own card.
    static ModelCard effectiveCard(const ModelListing::Entry::Card& entry, const ModelLibrary& library);
    // The admitted output form of a library model's name; a built-in's title before " · ".
    static std::string name(const ModelListing::Entry& entry);
    // Month abbreviated and day in the user's locale, with the year unless `date` falls in the
    // current year; none for no date.
    static std::optional<std::string> dateText(const std::optional<Clock::Date>& date, Clock::Date now);
    static std::string metadata(const ModelListing::Entry& entry, const ModelLibrary& library, Clock::Date now);
    static std::string description(const ModelListing::Entry& entry, const ModelLibrary& library);
    static std::vector<std::string> sounds(const ModelListing::Entry& entry, const ModelLibrary& library);
    // The usage block's tooltip over the ledger's events (oldest first) and its count time.
    static std::string usageTooltip(const std::vector<ModelUsageEvent>& events, const std::optional<Clock::Date>& countedAt);

private:
    std::optional<std::string> liveEntryId(RoviroModelChoice live) const;

    std::shared_ptr<ModelLibrary> library_;
    const ModelUsage* usage_ = nullptr;
    std::optional<std::string> selection_;
};

}  // namespace burlix
