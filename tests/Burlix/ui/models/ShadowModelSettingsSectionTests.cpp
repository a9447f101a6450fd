// The shadow-model section offscreen, over a controller from BurlixController::make, a real
// library whose catalogue a loopback server serves, and a verdict monitor with a fake reader.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "Burlix/models/ShadowVerdictMonitor.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/models/ShadowModelSettingsSection.h"
// Last: it brings X11's macros.
#include "tests/Burlix/ui/models/ModelWindowFixture.h"

namespace burlix::ShadowModelSettingsSectionTests_tests {

class ShadowSectionTest : public test::ModelWindowTest {
protected:
    void SetUp() override {
        startWindow("[" + test::cardJSON("nightly", R"(,"trained":"2040-01-01T00:00:00Z")") + "]");
        monitor = ShadowVerdictMonitor::make({}, [this](ShadowScoreboard board, auto done) {
            ++reads;
            ShadowVerdictMonitor::Counts counts;
            for (const auto& each : board.disagreements) counts[each.sound].shadowRight += 1;
            done(std::move(counts));
        });
        page = std::make_unique<QWidget>();
        QGridLayout* grid = PrefRow::makeGrid(page.get());
        section = new ShadowModelSettingsSection(*grid, window->controller, library_, monitor, [] {}, page.get());
    }
    void TearDown() override {
        page.reset();
        monitor.reset();
        stopWindow();
    }
    void settle() {
        for (int turn = 0; turn < 3; ++turn) {
            QCoreApplication::processEvents();
            main_->manual().runUntilIdle();
        }
    }
    template <typename W>
    W* child(const char* name) const {
        return page->findChild<W*>(name);
    }

    std::shared_ptr<ShadowVerdictMonitor> monitor;
    std::unique_ptr<QWidget> page;
    ShadowModelSettingsSection* section = nullptr;
    int reads = 0;
};

TEST_F(ShadowSectionTest, PickingAShadowShowsItsScoreboardAndVerdicts) {
    page->resize(640, 360);
    page->show();
    settle();
    QComboBox* picker = child<QComboBox>("shadowModelPicker");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->itemText(0), "None");
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_FALSE(child<QPushButton>("swapShadowWithLive")->isVisibleTo(page.get()));
    EXPECT_FALSE(section->scoreboard()->isVisibleTo(page.get()));

    const int expanded = picker->findData(QString("builtin:expanded"));
    ASSERT_GE(expanded, 0);
    picker->setCurrentIndex(expanded);
    Q_EMIT picker->activated(expanded);
    settle();
    EXPECT_EQ(*window->controller->shadowModelKey, "builtin:expanded");
    EXPECT_EQ(picker->currentIndex(), picker->findData(QString("builtin:expanded")));
    EXPECT_TRUE(child<QPushButton>("swapShadowWithLive")->isVisibleTo(page.get()));
    EXPECT_TRUE(section->scoreboard()->isVisibleTo(page.get()));

    // A new disagreement is read again; the verdicts reach the "Shadow right" column.
    ShadowScoreboard board = *window->controller->shadowScoreboard;
    board.tallies["pop"] = {4, 0, 1, 0};
    board.disagreements.push_back({"pop", ShadowPairing::Outcome::shadowOnly, "/clips/a.flac", std::nullopt});
    const int readsBefore = reads;
    window->controller->shadowScoreboard.set(board);
    settle();
    EXPECT_GT(reads, readsBefore);
    ASSERT_NE(section->scoreboard()->findChild<QLabel*>("shadowScore:pop"), nullptr);
    const auto labels = section->scoreboard()->findChildren<QLabel*>();
    std::vector<QString> texts;
    for (QLabel* label : labels) texts.push_back(label->text());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Shadow right"), texts.end());
    test::saveScreenshot(*page, {640, 360});

    // Tallies alone do not start the watch again.
    const int readsNow = reads;
    board.tallies["pop"].both = 5;
    window->controller->shadowScoreboard.set(board);
    settle();
    EXPECT_EQ(reads, readsNow);
}

}  // namespace burlix::ShadowModelSettingsSectionTests_tests
