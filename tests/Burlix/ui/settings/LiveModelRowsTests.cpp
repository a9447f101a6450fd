// The "Live model" and "Check catalog" rows offscreen over the program's own follower, whose
// library reads a catalogue that a loopback server serves: what they show before and after the
// catalogue is read, following switched on from the row, and a picture of the rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <nlohmann/json.hpp>

#include "Burlix/controller/LatestModelFollower.h"
#include "Burlix/controller/LatestModelFollowerSettings.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/settings/AutoLatestRows.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/app/TestController.h"
// Last: it brings X11's macros.
#include "tests/Burlix/ui/models/ModelWindowFixture.h"

namespace burlix::LiveModelRowsTests_tests {

class NoCounters final : public PublicationCounters {
public:
    PublicationCounter counter(std::string_view) override {
        return PublicationCounter{nullptr, [](void*) noexcept {}};
    }
};

std::string dated(const std::string& name, const std::string& trained, const std::string& extra = "") {
    return test::cardJSON(name, R"(,"trained":")" + trained + "\"" + extra);
}

class LiveModelRowsTest : public test::ModelWindowTest {
protected:
    void SetUp() override {
        startApplication();
        serve("/index.json",
              {.body = "[" + dated("fresh", "2025-01-01T00:00:00Z", R"(,"purpose":"Pops and <b>clucks</b>")") + "," +
                       dated("held-a", "2026-01-01T00:00:00Z", R"(,"hold":"worse on hisses")") + "," +
                       dated("held-b", "2026-02-01T00:00:00Z", R"(,"hold":"testing")") + "]"});
        serveModel("fresh", test::servedModel("f", "fresh"));
        start();
        follower = LatestModelFollower::make(library_, defaults, [this] { return &controller; }, counters);
        settings = std::make_unique<LatestModelFollowerSettings>(follower);
        page = std::make_unique<QWidget>();
        QGridLayout* grid = PrefRow::makeGrid(page.get());
        rows = new AutoLatestRows(*grid, settings.get(), page.get());
        page->resize(520, 220);
        page->show();
    }
    void TearDown() override {
        page.reset();
        settings.reset();
        follower.reset();
        stopWindow();
    }
    // Runs the main actor (the follower and library) and Qt's events until `done` holds.
    void until(const std::function<bool()>& done) {
        main_->pumpUntil([&] {
            QCoreApplication::processEvents();
            return done();
        });
        QCoreApplication::processEvents();
    }
    std::vector<std::string> heldNotes() const {
        std::vector<std::string> texts;
        for (PrefNote* note : page->findChildren<PrefNote*>()) {
            if (note->text().startsWith("Held: ")) texts.push_back(note->text().toStdString() + " | " + note->toolTip().toStdString());
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    std::string title(const std::string& name) const {
        for (const ModelCard& card : *library_->catalog) {
            if (card.name == name) return card.title();
        }
        return "missing " + name;
    }

    UserDefaults defaults;
    NoCounters counters;
    test::TestController controller;
    std::shared_ptr<LatestModelFollower> follower;
    std::unique_ptr<LatestModelFollowerSettings> settings;
    std::unique_ptr<QWidget> page;
    AutoLatestRows* rows = nullptr;
};

TEST_F(LiveModelRowsTest, FollowTheCatalogueAsItIsReadAndSwitchFollowingOn) {
    EXPECT_EQ(rows->latestNote()->text().toStdString(), "Latest: —");
    EXPECT_TRUE(rows->latestNote()->toolTip().isEmpty());
    EXPECT_TRUE(heldNotes().empty());
    EXPECT_FALSE(rows->followBox()->isChecked());
    EXPECT_EQ(rows->refreshSegments()->checkedId(), 1) << "6 h stored by default";

    // The launch's refresh reaches the rows without anyone refreshing the page. The follower
    // stamps it with the main actor's clock, here five minutes behind the wall.
    main_->manual().fakeClock().setNow(Clock::system().now() - std::chrono::minutes(5));
    follower->start();
    until([&] { return follower->lastRefresh->has_value(); });
    EXPECT_EQ(rows->latestNote()->text().toStdString(), "Latest: " + title("fresh") + " · checked 5 minutes ago");
    EXPECT_EQ(rows->latestNote()->toolTip().toStdString(), "Pops and <b>clucks</b>");
    EXPECT_EQ(rows->latestNote()->textFormat(), Qt::PlainText);
    EXPECT_EQ(heldNotes(), (std::vector<std::string>{"Held: " + title("held-a") + " | Held from auto-latest: worse on hisses",
                                                     "Held: " + title("held-b") + " | Held from auto-latest: testing"}));
    test::saveScreenshot(*page, {520, 220});

    rows->followBox()->click();
    until([&] { return !controller.modelChanges.empty() && !follower->isSwitching(); });
    EXPECT_EQ(library_->activeName(), "fresh");
    EXPECT_EQ(defaults.boolean(LatestModelFollower::enabledKey), true);
    EXPECT_TRUE(rows->followBox()->isChecked());

    // Following turned off elsewhere (a pick by hand): the box follows.
    controller.model = RoviroModelChoice::expanded;
    follower->liveModelChosenByHand();
    QCoreApplication::processEvents();
    EXPECT_FALSE(rows->followBox()->isChecked());

    rows->refreshSegments()->button(2)->click();
    EXPECT_EQ(defaults.number(LatestModelFollower::refreshHoursKey), 24.0);
    EXPECT_EQ(rows->refreshSegments()->checkedId(), 2);
    // Stored by someone else, a value the picker does not offer selects nothing.
    follower->refreshHours.set(12);
    EXPECT_EQ(rows->refreshSegments()->checkedButton(), nullptr);
}

// The note tells the last check as it ended, whoever asked for it: a failed check says so with
// why, and keeps saying so when a later download fails for another reason (the library's one
// error line then names that download); a check asked for elsewhere (the model menu's) is the
// last check too, and only one that came says "checked".
TEST_F(LiveModelRowsTest, TheNoteSaysTheLastCheckFailedAndWhyUntilOneComes) {
    const test::LoopbackHttpServer::Reply catalogue = {.body = "[" + dated("fresh", "2025-01-01T00:00:00Z") + "]"};
    serve("/index.json", {.status = 503, .body = "busy"});
    main_->manual().fakeClock().setNow(Clock::system().now() - std::chrono::minutes(5));
    follower->start();
    until([&] { return follower->lastRefresh->has_value(); });
    const std::string failed = "Latest: — · the last check failed 5 minutes ago: The server answered with HTTP status 503.";
    EXPECT_EQ(rows->latestNote()->text().toStdString(), failed);
    test::saveScreenshot(*page, {520, 220});

    std::optional<bool> fetched;
    library_->fetch("absent", [&](bool succeeded) { fetched = succeeded; });
    until([&] { return fetched.has_value(); });
    ASSERT_FALSE(*fetched);
    ASSERT_TRUE(library_->error->value_or("").starts_with("Couldn't download")) << library_->error->value_or("");
    EXPECT_EQ(rows->latestNote()->text().toStdString(), failed);

    serve("/index.json", catalogue);
    main_->manual().fakeClock().setNow(Clock::system().now());
    refresh();
    QCoreApplication::processEvents();
    EXPECT_EQ(rows->latestNote()->text().toStdString(), "Latest: " + title("fresh") + " · checked just now");
}

}  // namespace burlix::LiveModelRowsTests_tests
