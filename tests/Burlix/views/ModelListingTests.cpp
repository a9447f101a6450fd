// The model listing and what the model menu shows of it, over a real library whose catalogue a
// loopback server serves.
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/TestController.h"
#include "Burlix/views/ModelListing.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"

namespace burlix::ModelListingTests_tests {

// A local date and time.
Clock::Date local(int year, int month, int day, int hour = 12) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

TEST(ModelListingSections, DatesFallIntoTheSectionOfTheirDistanceFromNow) {
    const struct {
        Clock::Date now;
        std::optional<Clock::Date> date;
        const char* title;
    } cases[] = {
        {local(2027, 1, 3), std::nullopt, "Undated"},
        {local(2027, 1, 3), local(2027, 1, 3, 0), "Today"},
        {local(2027, 1, 3), local(2026, 12, 30), "Past Week"},
        {local(2027, 1, 3), local(2026, 12, 27, 0), "Past Week"},
        {local(2027, 1, 3), local(2027, 2, 1), "Past Week"},
        {local(2027, 1, 3), local(2026, 12, 20), "2026"},
        {local(2027, 3, 20), local(2027, 3, 2), "This Month"},
        {local(2027, 3, 20), local(2027, 1, 15), "Earlier in 2027"},
        {local(2027, 3, 20), local(1999, 3, 20), "1999"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(ModelListing::section(entry.date, entry.now), entry.title) << entry.title;
    }
    // Runs of equal titles: a later "Past Week" after "Today" starts a section of its own.
    const auto dated = [](std::string id, Clock::Date date) {
        return ModelListing::Entry{std::move(id), RoviroModelChoice::standard, date};
    };
    const auto parts = ModelListing::sections({dated("future", local(2027, 1, 5)), dated("today", local(2027, 1, 3)),
                                               dated("week", local(2027, 1, 1))},
                                              local(2027, 1, 3));
    std::vector<std::string> titles;
    for (const auto& part : parts) titles.push_back(part.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Past Week", "Today", "Past Week"}));
}

class ModelListingTest : public test::ModelLibraryTest {
protected:
    // `count` catalogue cards dated newer than every built-in model, newest first.
    void serveNewerCards(int count) {
        std::string body = "[";
        for (int index = 0; index < count; ++index) {
            if (index > 0) body += ",";
            body += test::cardJSON("m" + std::to_string(index),
                                   R"(,"trained":"20)" + std::to_string(40 - index) + R"(-01-01T00:00:00Z")");
        }
        serve("/index.json", {.body = body + "]"});
        start();
        refresh();
    }
    static std::vector<std::string> ids(const std::vector<ModelListing::Entry>& entries) {
        std::vector<std::string> result;
        for (const auto& entry : entries) result.push_back(entry.id);
        return result;
    }
    static std::vector<std::string> shownIds(const ModelListing::Menu& menu) {
        std::vector<std::string> result;
        for (const auto& part : menu.sections) {
            for (const auto& item : part.items) result.push_back(item.entry.id);
        }
        return result;
    }
    test::TestController controller;
};

TEST_F(ModelListingTest, AnEmptyLibraryListsTheFourBuiltInsNewestFirst) {
    start();
    EXPECT_EQ(ids(ModelListing::entries(library())),
              (std::vector<std::string>{"builtin:expanded", "builtin:standard", "builtin:experimental", "builtin:guttural"}));
    const auto menu = ModelListing::menu(library(), RoviroModelChoice::standard, Clock::system().now());
    EXPECT_EQ(menu.hiddenCount, 0u);
    EXPECT_FALSE(menu.offersMarkSeen);
    EXPECT_EQ(menu.browseText, "Browse Models\u2026");
    EXPECT_EQ(menu.label, "Pop and cluck") << "the name fits the sidebar whole";
    EXPECT_EQ(menu.help, "Live model: " + ModelChoice::title(RoviroModelChoice::standard)) << "the date is in the help";
    EXPECT_TRUE(menu.enabled);
    std::vector<bool> checks;
    for (const auto& part : menu.sections) {
        for (const auto& item : part.items) checks.push_back(item.checkable && item.checked);
    }
    EXPECT_EQ(checks, (std::vector<bool>{false, true, false, false}));
}

TEST_F(ModelListingTest, TheMenuShowsTheFirstEightTheLiveEntryAndNewModels) {
    serveNewerCards(8);
    // All eight are new: each is marked, and the label says so.
    auto menu = ModelListing::menu(library(), RoviroModelChoice::experimental, Clock::system().now());
    EXPECT_TRUE(menu.offersMarkSeen);
    EXPECT_TRUE(menu.label.ends_with("  \u2726 New")) << menu.label;
    const auto& first = menu.sections.front().items.front();
    EXPECT_TRUE(first.isNew);
    EXPECT_FALSE(first.checkable);
    EXPECT_EQ(first.text, first.entry.card()->card.title() + "  \u00b7 New");

    // Seen, the builtins below the first eight hide except the live one.
    library().markNewSeen();
    menu = ModelListing::menu(library(), RoviroModelChoice::experimental, Clock::system().now());
    EXPECT_FALSE(menu.offersMarkSeen);
    EXPECT_EQ(menu.hiddenCount, 3u);
    EXPECT_EQ(menu.browseText, "More Models (3)\u2026");
    const auto shown = shownIds(menu);
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown.back(), "builtin:experimental");
    EXPECT_FALSE(menu.sections.front().items.front().isNew);
}

TEST_F(ModelListingTest, PickingMakesTheModelLiveAndTellsTheFollowerOnlyOnSuccess) {
    serve("/index.json", {.body = "[" + test::cardJSON("gone") + "]"});
    start();
    refresh();
    int chosen = 0;
    const auto source = [this]() -> ControlledController* { return &controller; };
    const auto listing = ModelListing::entries(library());
    for (const auto& entry : listing) {
        if (entry.id == "builtin:standard") {
            // Picking the live built-in again switches again and tells the follower again.
            ModelListing::use(entry, source, library(), [&] { ++chosen; });
            EXPECT_TRUE(ModelListing::isLive(entry, controller, library()));
        }
    }
    EXPECT_EQ(controller.modelChanges, (std::vector<std::pair<RoviroModelChoice, bool>>{{RoviroModelChoice::standard, false}}));
    EXPECT_EQ(chosen, 1);

    const auto& gone = listing.back();
    ASSERT_EQ(gone.id, "gone");
    EXPECT_FALSE(gone.card()->downloaded);
    bool ended = false;
    library().error.set(std::nullopt);
    ModelListing::use(gone, source, library(), [&] { ++chosen; });
    main_->pumpUntil([&] {
        ended = library().error->has_value();
        return ended;
    });
    EXPECT_EQ(controller.modelChanges.size(), 1u);
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(ModelListing::menu(library(), RoviroModelChoice::standard, Clock::system().now()).help,
              "Live model: " + ModelChoice::title(RoviroModelChoice::standard) + "\n\n" + library().error->value_or(""));
}

}  // namespace burlix::ModelListingTests_tests
