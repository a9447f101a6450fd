// The newest-model follower over a real library whose catalogue a loopback server serves, a
// controller of plain fields, an in-memory defaults store and the main actor on a fake clock.
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/TestController.h"
#include "Burlix/controller/LatestModelFollower.h"
#include "Burlix/controller/LatestModelFollowerSettings.h"
#include "BurlixCore/library/ModelLibraryFixture.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

namespace burlix::LatestModelFollowerTests_tests {

class CountingRegistry final : public PublicationCounters {
public:
    PublicationCounter counter(std::string_view label) override {
        auto& count = counts[std::string(label)];
        return PublicationCounter{&count, [](void* counter) noexcept { ++*static_cast<std::uint64_t*>(counter); }};
    }
    std::map<std::string, std::uint64_t> counts;
};

std::string dated(const std::string& name, const std::string& trained, const std::string& extra = "") {
    return test::cardJSON(name, R"(,"trained":")" + trained + "\"" + extra);
}

class LatestModelFollowerTest : public test::ModelLibraryTest {
protected:
    ~LatestModelFollowerTest() override { follower_.reset(); }

    // A catalogue of an older model, the newest followable one ("fresh") and a newer held one.
    void serveCatalog() {
        serve("/index.json", {.body = "[" + dated("older", "2024-01-01T00:00:00Z") + "," +
                                      dated("fresh", "2025-01-01T00:00:00Z") + "," +
                                      dated("held", "2026-01-01T00:00:00Z", R"(,"hold":"testing")") + "]"});
        serveModel("fresh", test::servedModel("f", "fresh"));
        serveModel("older", test::servedModel("o", "older"));
    }

    LatestModelFollower& make() {
        if (!library_) start();
        follower_ = LatestModelFollower::make(library_, defaults_, [this] { return &controller_; }, counters_);
        return *follower_;
    }
    // Runs the main actor until no switch is under way and no work is left.
    void settle() {
        main_->pumpUntil([this] { return !follower_->isSwitching() && main_->manual().pendingCount() <= 1; });
    }
    std::size_t catalogRequests() const {
        std::size_t count = 0;
        for (const auto& path : server_.requests()) count += path == "/index.json";
        return count;
    }
    void refreshLoaded() {
        refresh();
        main_->manual().runUntilIdle();
    }

    UserDefaults defaults_;
    CountingRegistry counters_;
    test::TestController controller_;
    std::shared_ptr<LatestModelFollower> follower_;
};

TEST_F(LatestModelFollowerTest, StoredPreferencesReadAsTheyWereOrAsSixHoursOff) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<UserDefaults::Value> hours;
        double expected;
    } cases[] = {{std::nullopt, 6}, {0.0, 6}, {-1.0, 6}, {nan, 6}, {infinity, 6}, {24.0, 24}, {1, 1}, {"6", 6}};
    for (const auto& entry : cases) {
        UserDefaults defaults;
        if (entry.hours) {
            ASSERT_TRUE(defaults.set(LatestModelFollower::refreshHoursKey, *entry.hours));
        }
        if (!library_) start();
        auto follower = LatestModelFollower::make(library_, defaults, {}, counters_);
        EXPECT_EQ(*follower->refreshHours, entry.expected);
        EXPECT_FALSE(*follower->isEnabled);
        EXPECT_FALSE(follower->lastRefresh->has_value());
    }
    EXPECT_TRUE(counters_.counts.empty()) << "building sets nothing";
    EXPECT_TRUE(server_.requests().empty()) << "building starts nothing";
}

TEST_F(LatestModelFollowerTest, RefreshesAtLaunchThenEveryIntervalCountingTimeAsleep) {
    serveCatalog();
    LatestModelFollower& follower = make();
    follower.start();
    main_->pumpUntil([&] { return follower.lastRefresh->has_value(); });
    EXPECT_EQ(catalogRequests(), 1u);
    EXPECT_EQ(counters_.counts["LatestModelFollower.lastRefresh"], 1u);
    EXPECT_TRUE(controller_.modelChanges.empty()) << "following is off";

    main_->manual().advance(6 * 3600 - 61);
    EXPECT_EQ(catalogRequests(), 1u);

    // The machine sleeps through the rest of the interval: uptime stands still, the loop wakes
    // within a nap of waking and refreshes.
    auto& clock = main_->manual().fakeClock();
    clock.setContinuous(clock.continuous() + 3600);
    main_->manual().advance(LatestModelFollower::longestNapSeconds);
    main_->pumpUntil([&] { return counters_.counts["LatestModelFollower.lastRefresh"] == 2; });
    EXPECT_EQ(catalogRequests(), 2u);

    // Setting the interval, even to the same value, restarts the loop with an immediate refresh.
    follower.refreshHours.set(6);
    main_->pumpUntil([&] { return counters_.counts["LatestModelFollower.lastRefresh"] == 3; });
    EXPECT_EQ(catalogRequests(), 3u);
    EXPECT_EQ(defaults_.number(LatestModelFollower::refreshHoursKey), 6.0);
    main_->manual().advance(6 * 3600 - 1);
    EXPECT_EQ(catalogRequests(), 3u) << "the replaced loop's nap was cancelled";
}

TEST_F(LatestModelFollowerTest, TurningFollowingOnSwitchesOnceToTheNewestUnheldModel) {
    serveCatalog();
    start();
    refreshLoaded();
    LatestModelFollower& follower = make();
    Log::Capture capture;

    follower.isEnabled.set(true);
    main_->pumpUntil([&] { return !controller_.modelChanges.empty(); });
    settle();
    EXPECT_EQ(library().activeName(), "fresh");
    EXPECT_EQ(controller_.modelChanges, (std::vector<std::pair<RoviroModelChoice, bool>>{{RoviroModelChoice::trained, true}}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Auto-latest: switching to " + CaptureNameAdmission::modelOutput("fresh")});
    EXPECT_EQ(defaults_.boolean(LatestModelFollower::enabledKey), true);

    // Already live: a second set and a catalogue change find nothing to do.
    follower.isEnabled.set(true);
    library().catalog.set(*library().catalog);
    main_->manual().runUntilIdle();
    EXPECT_EQ(controller_.modelChanges.size(), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(counters_.counts["LatestModelFollower.isEnabled"], 2u);
}

TEST_F(LatestModelFollowerTest, PassesMeetingASwitchUnderWayDoNothing) {
    serveCatalog();
    start();
    refreshLoaded();
    LatestModelFollower& follower = make();
    follower.isEnabled.initialize(true);
    Log::Capture capture;
    int ended = 0;
    follower.follow([&] { ++ended; });
    EXPECT_TRUE(follower.isSwitching());
    follower.follow([&] { ++ended; });
    EXPECT_EQ(ended, 1) << "the second pass returns at once";
    // Following turned off while the download runs: the switch still completes.
    follower.isEnabled.set(false);
    main_->pumpUntil([&] { return ended == 2; });
    EXPECT_FALSE(follower.isSwitching());
    EXPECT_EQ(controller_.modelChanges.size(), 1u);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(LatestModelFollowerTest, AFailedUseLeavesFollowingOnAndTheControllerAlone) {
    serve("/index.json", {.body = "[" + dated("missing", "2025-01-01T00:00:00Z") + "]"});
    start();
    refreshLoaded();
    LatestModelFollower& follower = make();
    follower.isEnabled.initialize(true);
    bool ended = false;
    follower.follow([&] { ended = true; });
    main_->pumpUntil([&] { return ended; });
    EXPECT_TRUE(controller_.modelChanges.empty());
    EXPECT_TRUE(*follower.isEnabled);
    EXPECT_FALSE(follower.isSwitching());
    EXPECT_TRUE(library().error->has_value());
}

TEST_F(LatestModelFollowerTest, AHandPickEndsFollowingUnlessItIsTheNewestModel) {
    serveCatalog();
    start();
    refreshLoaded();
    const struct {
        const char* pick;  // a library model made live, or none for a built-in one
        bool stillFollowing;
    } cases[] = {{nullptr, false}, {"older", false}, {"fresh", true}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.pick ? entry.pick : "built-in");
        ASSERT_TRUE(defaults_.set(LatestModelFollower::enabledKey, true));
        LatestModelFollower& follower = make();
        controller_.model = RoviroModelChoice::expanded;
        if (entry.pick) {
            ASSERT_TRUE(run(&ModelLibrary::use, entry.pick));
            controller_.model = RoviroModelChoice::trained;
        }
        follower.liveModelChosenByHand();
        main_->manual().runUntilIdle();
        EXPECT_EQ(*follower.isEnabled, entry.stillFollowing);
        EXPECT_EQ(defaults_.boolean(LatestModelFollower::enabledKey), entry.stillFollowing);
        EXPECT_FALSE(follower.isSwitching()) << "turning off starts no pass";
    }
}

TEST_F(LatestModelFollowerTest, TheSettingsRowsReadTheLibrarysModelsAndWriteThroughTheFollower) {
    serveCatalog();
    LatestModelFollower& follower = make();
    auto settings = std::make_unique<LatestModelFollowerSettings>(follower_);
    int notices = 0;
    settings->changed().subscribe([&] { ++notices; });
    EXPECT_FALSE(settings->isEnabled());
    EXPECT_EQ(settings->refreshHours(), 6);
    EXPECT_EQ(settings->lastRefresh(), std::nullopt);
    EXPECT_EQ(settings->latestFollowable().has_value(), false) << "no catalogue read yet";
    EXPECT_TRUE(settings->heldNewerThanLatest().empty());

    follower.start();
    main_->pumpUntil([&] { return settings->lastRefresh().has_value(); });
    EXPECT_GE(notices, 2) << "the catalogue and the refresh time were told";
    const auto card = [&](const std::string& name) {
        for (const ModelCard& each : *library().catalog) {
            if (each.name == name) return each;
        }
        ADD_FAILURE() << name;
        return ModelCard{};
    };
    const auto latest = settings->latestFollowable();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->title, card("fresh").title());
    EXPECT_EQ(latest->about, std::nullopt);
    const auto held = settings->heldNewerThanLatest();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].title, card("held").title());
    EXPECT_EQ(held[0].about, "Held from auto-latest: testing");
    // A failed check is told with its reason, and stays told when another error of the library
    // (a download's) replaces the check's: only a check that came ends it.
    EXPECT_EQ(settings->catalogProblem(), std::nullopt);
    serve("/index.json", {.status = 503, .body = "busy"});
    notices = 0;
    refresh();
    EXPECT_EQ(settings->catalogProblem(), "The server answered with HTTP status 503.");
    EXPECT_GE(notices, 1);
    library().error.set("Couldn't download fresh");
    EXPECT_EQ(settings->catalogProblem(), "The server answered with HTTP status 503.");
    serveCatalog();
    refresh();
    EXPECT_EQ(settings->catalogProblem(), std::nullopt);
    library().error.set(std::nullopt);

    // Writes go through the follower: stored, and acted on as from any other writer.
    notices = 0;
    settings->setEnabled(true);
    main_->pumpUntil([&] { return !controller_.modelChanges.empty(); });
    settle();
    EXPECT_EQ(library().activeName(), "fresh");
    EXPECT_EQ(defaults_.boolean(LatestModelFollower::enabledKey), true);
    const std::size_t checked = catalogRequests();
    settings->setRefreshHours(24);
    main_->pumpUntil([&] { return catalogRequests() == checked + 1; });
    EXPECT_EQ(defaults_.number(LatestModelFollower::refreshHoursKey), 24.0);
    EXPECT_GE(notices, 2);

    // Gone, it hears nothing more: the follower and library outlive it.
    settings.reset();
    follower.isEnabled.set(false);
    library().changed.send();
    main_->manual().runUntilIdle();
}

}  // namespace burlix::LatestModelFollowerTests_tests
