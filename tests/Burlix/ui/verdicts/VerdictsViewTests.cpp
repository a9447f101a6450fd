// The Verdicts tab offscreen over a log in a temporary home and a real journal: the heading's
// count, rows made only as they scroll into view, a gone clip's row, the buttons of each sound,
// a verdict given again showing as selected once durable, the play button's icon while a clip
// sounds, stop on leaving the tab, and a screenshot for people to look at.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "Burlix/review/CatchUpStackPersistence.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/ui/verdicts/VerdictsView.h"
#include "support/CountingPublications.h"
#include "tests/Burlix/review/ReviewStackFixture.h"
#include "support/Screenshot.h"

namespace burlix {
namespace verdicts_view_tests {
namespace {

using enum DetectionVerdict;

struct SilentPlayer final : ClipPlayback {
    bool sounding = false;
    double duration() const override { return 1; }
    double currentTime() const override { return 0; }
    bool isPlaying() const override { return sounding; }
    bool play() override { return sounding = true; }
    void stop() override { sounding = false; }
};

class VerdictsViewTest : public test::ReviewStackTest {
protected:
    void SetUp() override {
        ReviewStackTest::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        FalsePositiveLog::journalClipsOverride = temp.path() / "Clips";
        VerdictLog::setURLOverride(temp.path() / "verdicts.jsonl");
    }
    void TearDown() override {
        page.reset();
        view = nullptr;
        executor->runUntilIdle();
        application.reset();
        FalsePositiveLog::journalClipsOverride.reset();
        VerdictLog::setURLOverride(std::nullopt);
        std::lock_guard guard(FalsePositiveLog::admissionLock);
        FalsePositiveLog::awaitingAdmission.clear();
        ReviewStackTest::TearDown();
    }

    VerdictRecord record(const std::string& sound, int second, bool withClip = true) {
        VerdictRecord made;
        made.sound = sound;
        made.detectedAt = at("2026-03-01T10:00:00Z", second);
        made.model = "standard";
        made.confidence = 0.93456f;
        made.detectionID = Uuid::random();
        const auto clip = temp.path() / "clips" / (sound + std::to_string(second) + ".flac");
        if (withClip) put(clip, "audio");
        made.clipPath = clip.string();
        return made;
    }
    void show(std::vector<VerdictRecord> records) {
        VerdictsModel::Services services;
        services.read = [records](std::size_t) { return records; };
        services.journal = journal.get();
        VerdictClipActions::Services clipServices;
        clipServices.prepare = [](const std::filesystem::path&) { return std::make_shared<SilentPlayer>(); };
        clipServices.hold = [](double) { return Uuid::random(); };
        clipServices.release = [](const Uuid&) {};
        clipServices.scheduleCheck = [](std::function<void()>) { return std::function<void()>([] {}); };
        // In a scrolling page, as the main window places it.
        page = std::make_unique<QScrollArea>();
        page->setWidgetResizable(true);
        view = new VerdictsView(VerdictsModel::make(services), VerdictClipActions::make(clipServices, &counters));
        page->setWidget(view);
        page->resize(640, 300);
        page->show();
        settle();
        QApplication::processEvents();
    }
    QWidget* row(const VerdictRecord& of) const {
        return view->findChild<QWidget*>(QString::fromStdString("verdictRow:" + of.id()));
    }

    int argc = 1;
    char name[8] = "verdict";
    char* argv[1] = {name};
    std::unique_ptr<QApplication> application;
    test::CountingPublications counters;
    std::unique_ptr<QScrollArea> page;
    VerdictsView* view = nullptr;  // the page's
};

TEST_F(VerdictsViewTest, RowsShowTheirButtonsOrThatTheClipIsGone) {
    const VerdictRecord horse = record("horse_call", 1);
    const VerdictRecord cluck = record("cluck", 2);
    const VerdictRecord gone = record("cluck", 3, false);
    show({horse, cluck, gone});

    EXPECT_EQ(view->findChild<QLabel*>("verdictCount")->text(), "3");
    QStringList horseButtons;
    for (auto* button : row(horse)->findChildren<QPushButton*>()) horseButtons << button->text();
    EXPECT_EQ(horseButtons, (QStringList{"✓", "1×", "2×", "✕", "?"}));
    EXPECT_EQ(row(cluck)->findChildren<QPushButton*>().size(), 3);
    EXPECT_EQ(row(cluck)->findChild<QToolButton*>("reveal")->toolTip(), "Reveal in File Manager");
    EXPECT_NE(row(gone)->findChild<QLabel*>("clipGone"), nullptr);
    EXPECT_FALSE(row(gone)->findChild<QToolButton*>("play")->isEnabled());
    EXPECT_TRUE(row(gone)->findChildren<QPushButton*>().empty());
    EXPECT_EQ(row(gone)->findChild<QToolButton*>("reveal"), nullptr);

    // ✕ is selected once the journal holds it.
    row(cluck)->findChild<QPushButton*>("false_positive")->click();
    settle();
    QApplication::processEvents();
    EXPECT_TRUE(row(cluck)->findChild<QPushButton*>("false_positive")->isChecked());
    EXPECT_EQ(CatchUpStackPersistence::pendingVerdicts(*journal).size(), 1u);

    // Play: the button shows stop while the clip sounds.
    row(horse)->findChild<QToolButton*>("play")->click();
    settle();
    QApplication::processEvents();
    EXPECT_EQ(*view->actions().playing, horse.id());
    EXPECT_TRUE(row(horse)->findChild<QToolButton*>("play")->property("sounding").toBool());
    test::saveScreenshot(*page, {640, 300});

    // Leaving the tab stops it.
    view->hide();
    QApplication::processEvents();
    EXPECT_FALSE(view->actions().playing->has_value());
}

TEST_F(VerdictsViewTest, RowsAreMadeOnlyAsTheyScrollIntoView) {
    std::vector<VerdictRecord> records;
    for (int second = 0; second < 500; ++second) records.push_back(record("cluck", second, second % 2 == 0));
    show(records);
    EXPECT_EQ(view->findChild<QLabel*>("verdictCount")->text(), "500");
    const int first = view->builtRowCount();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 30);
    EXPECT_TRUE(view->findChildren<QAbstractScrollArea*>().empty()) << "the page's scroll bar is the only one";
    // The page takes the list's height in a later turn than the load.
    for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
    page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
    QApplication::processEvents();
    EXPECT_NE(row(records.back()), nullptr);
    EXPECT_LT(view->builtRowCount(), 60);
}

TEST_F(VerdictsViewTest, AnEmptyListSaysWhatWillAppearThere) {
    show({});
    auto* empty = view->findChild<QLabel*>("verdictsEmpty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), VerdictsView::emptyText);
    EXPECT_EQ(view->findChild<QLabel*>("verdictCount")->text(), "0");
}

}  // namespace
}  // namespace verdicts_view_tests
}  // namespace burlix
