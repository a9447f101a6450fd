// What the model browser shows, over a real library whose catalogue a loopback server serves.
#include <gtest/gtest.h>

#include "Burlix/models/ModelUsage.h"
#include "Burlix/views/ModelBrowserModel.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/LocaleDates.h"
#include "Platform/Text.h"

namespace burlix::ModelBrowserModelTests_tests {

// A catalogue model's name (shown in its output form).
const std::string admitted = "nightly-pops";

class ModelBrowserModelTest : public test::ModelLibraryTest {
protected:
    void serveCards(const std::vector<std::string>& cards) {
        std::string body = "[";
        for (const auto& card : cards) body += (body.size() > 1 ? "," : "") + card;
        serve("/index.json", {.body = body + "]"});
        start();
        refresh();
    }
    const ModelBrowserModel::Row* row(const ModelBrowserModel::Page& page, const std::string& id) const {
        for (const auto& section : page.sections) {
            for (const auto& candidate : section.rows) {
                if (candidate.id == id) return &candidate;
            }
        }
        return nullptr;
    }
    Clock::Date now = Clock::system().now();
};

TEST_F(ModelBrowserModelTest, FirstAppearanceSelectsTheLiveEntryAndLaterOnesLeaveTheSelection) {
    serveCards({test::cardJSON(admitted, R"(,"trained":"2040-01-01T00:00:00Z")")});
    ModelBrowserModel browser(library_, nullptr);

    // A trained model that is not a library model: nothing is live, nothing selected.
    browser.appeared(RoviroModelChoice::trained);
    EXPECT_EQ(browser.selection(), std::nullopt);
    EXPECT_EQ(browser.page(RoviroModelChoice::trained, now).detail, std::nullopt);

    browser.appeared(RoviroModelChoice::expanded);
    ASSERT_EQ(browser.selection(), "builtin:expanded");
    auto page = browser.page(RoviroModelChoice::expanded, now);
    ASSERT_TRUE(page.detail);
    EXPECT_TRUE(page.detail->live) << "\"Live\" stands in place of the button";
    EXPECT_EQ(page.detail->description, "Built into Burlix.");
    EXPECT_TRUE(row(page, "builtin:expanded")->live);

    // Another model going live moves the marks, not the selection, even on a new appearance.
    browser.appeared(RoviroModelChoice::standard);
    page = browser.page(RoviroModelChoice::standard, now);
    EXPECT_EQ(browser.selection(), "builtin:expanded");
    EXPECT_FALSE(page.detail->live);
    EXPECT_EQ(page.detail->actionTitle, "Use");
    EXPECT_TRUE(row(page, "builtin:standard")->live);
    EXPECT_FALSE(row(page, "builtin:expanded")->live);

    // A selection whose entry is gone shows no detail and stays.
    browser.select("vanished");
    EXPECT_EQ(browser.page(RoviroModelChoice::standard, now).detail, std::nullopt);
    EXPECT_EQ(browser.selection(), "vanished");
}

TEST_F(ModelBrowserModelTest, ACatalogueModelShowsItsMarksDatesHoldAndSounds) {
    serveCards({
        test::cardJSON(admitted, R"(,"published":"2039-05-01T10:00:00Z","hold":"regressed on clucks",)"
                                 R"("labels":["silence","background","speech","pop","hiss"])"),
        test::cardJSON("Secret Model", R"(,"purpose":"","labels":["silence","background","speech"],)"
                                       R"("trained":"2038-02-03T12:00:00Z","published":"May 2039")"),
    });
    ModelBrowserModel browser(library_, nullptr);
    browser.select(admitted);
    const auto page = browser.page(RoviroModelChoice::standard, now);

    const auto* held = row(page, admitted);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->held);
    EXPECT_TRUE(held->notDownloaded);
    EXPECT_FALSE(held->live);
    const std::string day = *ModelBrowserModel::dateText(text::parseISO8601("2039-05-01T10:00:00Z"), now);
    EXPECT_EQ(held->dateText, day);
    ASSERT_TRUE(page.detail);
    // Dated by its published text, which is ISO 8601: both parts show the same day.
    EXPECT_EQ(page.detail->metadata, "Trained " + day + " \u00b7 published " + day + " \u00b7 not downloaded");
    EXPECT_EQ(page.detail->actionTitle, "Download and Use");
    EXPECT_EQ(page.detail->hold, "regressed on clucks");
    EXPECT_EQ(page.detail->description, "No description.");
    EXPECT_TRUE(page.detail->descriptionIsPlaceholder);
    EXPECT_EQ(page.detail->sounds, (std::vector<std::string>{"pop", "hiss"}));

    // A name clip texts may not carry shows in its opaque form; an empty purpose is shown as
    // given; a published text that is not ISO 8601 adds no part; only non-sound labels: none.
    browser.select("Secret Model");
    const auto secret = browser.page(RoviroModelChoice::standard, now).detail;
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->name, CaptureNameAdmission::modelOutput("Secret Model"));
    EXPECT_TRUE(secret->name.starts_with("model-"));
    EXPECT_EQ(secret->metadata,
              "Trained " + *ModelBrowserModel::dateText(text::parseISO8601("2038-02-03T12:00:00Z"), now) +
                  " \u00b7 not downloaded");
    EXPECT_EQ(secret->description, "");
    EXPECT_FALSE(secret->descriptionIsPlaceholder);
    EXPECT_TRUE(secret->sounds.empty());
    EXPECT_EQ(secret->hold, std::nullopt);
}

TEST_F(ModelBrowserModelTest, ADownloadDisablesEveryActionAndShowsProgressOnlyOnItsModel) {
    serveCards({test::cardJSON(admitted), test::cardJSON("Secret Model")});
    ModelBrowserModel browser(library_, nullptr);
    library().downloading.set("Secret Model");
    for (const std::string& id : {std::string("builtin:guttural"), admitted, std::string("Secret Model")}) {
        browser.select(id);
        const auto detail = browser.page(RoviroModelChoice::standard, now).detail;
        ASSERT_TRUE(detail) << id;
        EXPECT_FALSE(detail->actionEnabled) << id;
        EXPECT_EQ(detail->showsProgress, id == "Secret Model") << id;
    }
}

TEST_F(ModelBrowserModelTest, BuiltInsShowTheirTitleBeforeTheDateAndEverySound) {
    start();
    ModelBrowserModel browser(library_, nullptr);
    for (const RoviroModelChoice choice : {RoviroModelChoice::standard, RoviroModelChoice::guttural}) {
        const std::string id = "builtin:" + std::string(rawValue(choice));
        browser.select(id);
        const auto detail = browser.page(choice, now).detail;
        ASSERT_TRUE(detail) << id;
        const std::string title = ModelChoice::title(choice);
        EXPECT_EQ(detail->name, title.substr(0, title.find(" \u00b7 "))) << id;
        EXPECT_FALSE(detail->name.empty());
        std::vector<std::string> sounds;
        for (const auto& sound : ModelChoice::sounds(choice)) sounds.push_back(sound.rawValue());
        EXPECT_EQ(detail->sounds, sounds) << "none left out, speech and background included";
        EXPECT_EQ(detail->metadata.rfind("Trained ", 0), 0u) << detail->metadata;
    }
}

TEST(ModelBrowserModelDates, TheYearShowsOnlyOutsideTheCurrentYear) {
    const auto day = [](const char* iso) { return *text::parseISO8601(iso); };
    const Clock::Date now = day("2027-06-15T12:00:00Z");
    EXPECT_EQ(ModelBrowserModel::dateText(std::nullopt, now), std::nullopt);
    const auto thisYear = ModelBrowserModel::dateText(day("2027-03-05T12:00:00Z"), now);
    const auto lastYear = ModelBrowserModel::dateText(day("2026-03-05T12:00:00Z"), now);
    ASSERT_TRUE(thisYear && lastYear);
    EXPECT_EQ(thisYear->find("2027"), std::string::npos) << *thisYear;
    EXPECT_NE(lastYear->find("2026"), std::string::npos) << *lastYear;
    EXPECT_EQ(*thisYear, text::formatDate(day("2027-03-05T12:00:00Z"), "MMMd"));
}

TEST(ModelBrowserModelUsage, TheTooltipRunsItsPartsTogether) {
    const Clock::Date at = *text::parseISO8601("2026-10-02T12:00:00Z");
    EXPECT_EQ(ModelBrowserModel::usageTooltip({}, std::nullopt),
              "Live spans: Burlix's model log. Days and detections: the clip sidecars that name their model (from "
              "early Oct 2026).");
    ModelUsageEvent first;
    first.at = at;
    ModelUsageEvent later = first;
    later.at = at + std::chrono::hours(48);
    EXPECT_EQ(ModelBrowserModel::usageTooltip({first, later}, at + std::chrono::hours(72)),
              "Live spans: Burlix's model log, kept since " + text::formatDate(at, "yMMMd") +
                  ". Days and detections: the clip sidecars that name their model (from early Oct 2026), counted " +
                  text::formatDate(at + std::chrono::hours(72), "yMMMdjmm") + ".");
}

}  // namespace burlix::ModelBrowserModelTests_tests
