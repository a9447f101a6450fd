// The Verdicts tab offscreen over a temporary home as the program keeps it, with its default
// clip actions: ✕ pressed on a row retags the clip (read with getfattr and plistutil), adds a log
// line, and the list reloads on the log's announcement with ✕ selected; play on a private sound
// server shows stop with one playback stream while the clip sounds and play again after, whether
// stopped or ended; and a screenshot of the tab with a gone clip, selections and a sounding row.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "Burlix/ui/verdicts/VerdictsView.h"
#include "support/PrivateSoundServer.h"
#include "tests/Burlix/views/VerdictsHomeFixture.h"
#include "support/Screenshot.h"

namespace burlix {
namespace verdicts_view_home_tests {
namespace {

using enum DetectionVerdict;

class VerdictsViewHome : public test::VerdictsHomeTest {
protected:
    void SetUp() override {
        VerdictsHomeTest::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
    }
    void TearDown() override {
        view.reset();
        executor->runUntilIdle();
        application.reset();
        if (server) {
            if (savedServer) ::setenv("PULSE_SERVER", savedServer->c_str(), 1); else ::unsetenv("PULSE_SERVER");
        }
        VerdictsHomeTest::TearDown();
    }

    // The tab as the main window makes it, but on the fixture's journal.
    void show() {
        VerdictsModel::Services services;
        services.journal = journal.get();
        view = std::make_unique<VerdictsView>(VerdictsModel::make(services), VerdictClipActions::make());
        view->resize(640, 260);
        view->show();
        update();
    }
    // Lets the journal, the main actor and Qt run until nothing is left.
    void update() {
        settle();
        QApplication::processEvents();
    }
    QWidget* row(const VerdictRecord& of) const {
        return view->findChild<QWidget*>(QString::fromStdString("verdictRow:" + of.id()));
    }
    QToolButton* play(const VerdictRecord& of) const { return row(of)->findChild<QToolButton*>("play"); }
    static QImage iconOf(const QToolButton* button) { return button->icon().pixmap(16).toImage(); }

    // A private sound server that the players started by the view reach through the environment.
    bool startSoundServer() {
        auto started = test::PrivateSoundServer::start();
        if (!started) {
            skipReason = started.error();
            return false;
        }
        server = std::move(*started);
        if (const char* before = std::getenv("PULSE_SERVER")) savedServer = before;
        ::setenv("PULSE_SERVER", server->address().c_str(), 1);
        return true;
    }
    int sinkInputs() {
        const std::optional<std::string> listed = server->pactl({"list", "short", "sink-inputs"});
        EXPECT_TRUE(listed);
        int lines = 0;
        for (char c : listed.value_or("")) lines += c == '\n';
        return lines;
    }
    // Waits for the sound server and the player (other processes) to reach a state, letting the
    // main actor's 1/30 s end check run on the fake clock meanwhile; false when the state never
    // comes within a bound that only a broken server exceeds.
    bool eventually(const std::function<bool()>& reached) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!reached()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
            executor->advance(VerdictClipActions::checkInterval);
            QApplication::processEvents();
        }
        return true;
    }

    int argc = 1;
    char name[8] = "verdict";
    char* argv[1] = {name};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<VerdictsView> view;
    std::unique_ptr<test::PrivateSoundServer> server;
    std::optional<std::string> savedServer;
    std::string skipReason;
};

TEST_F(VerdictsViewHome, FalsePositivePressedRetagsTheClipLogsItAndTheReloadShowsItSelected) {
    const Logged judged = logClip("cluck", 1, {{"Followup", 0}, {"Green", 2}}, truePositive);
    const Logged other = logClip("pop", 2, {}, std::nullopt);
    show();
    ASSERT_NE(row(judged.record), nullptr);
    EXPECT_TRUE(row(judged.record)->findChild<QPushButton*>("true_positive")->isChecked());
    const std::string linesBefore = logLines();
    const Uuid loadBefore = view->model().loadGeneration();

    row(judged.record)->findChild<QPushButton*>("false_positive")->click();
    update();

    const std::string tags = test::VerdictsHomeTest::toolTags(judged.clip);
    EXPECT_NE(tags.find("<string>Red\n6</string>"), std::string::npos) << tags;
    EXPECT_NE(tags.find("<string>Followup</string>"), std::string::npos) << tags;
    EXPECT_EQ(tags.find("Green"), std::string::npos) << tags;
    EXPECT_EQ(std::stoi(logLines()), std::stoi(linesBefore) + 1);
    EXPECT_EQ(jq(VerdictLog::url(), "-s", "last | [.given, .sound, .detectionID]"),
              "[\"false_positive\",\"cluck\",\"" + judged.record.detectionID->uuidString() + "\"]");

    // The log's announcement reloaded the list, which read ✕ back from the tags.
    EXPECT_NE(view->model().loadGeneration(), loadBefore);
    EXPECT_TRUE(row(judged.record)->findChild<QPushButton*>("false_positive")->isChecked());
    EXPECT_FALSE(row(judged.record)->findChild<QPushButton*>("true_positive")->isChecked());
    EXPECT_FALSE(row(other.record)->findChild<QPushButton*>("false_positive")->isChecked());
}

TEST_F(VerdictsViewHome, PlayShowsStopWithOneStreamWhileTheClipSoundsAndPlayAfter) {
    if (!startSoundServer()) GTEST_SKIP() << skipReason;
    const Logged longClip = logClip("horse_call", 1, {{"Green", 2}, {"Blue", 4}}, missedDouble, 20);
    const Logged brief = logClip("cluck", 2, {{"Red", 6}}, falsePositive, 0.3);
    const Logged doubtful = logClip("pop", 3, {{"Yellow", 5}}, unsure);
    const Logged gone = logClip("hiss", 4, {}, truePositive);
    std::filesystem::remove(gone.clip);
    show();
    ASSERT_NE(row(gone.record)->findChild<QLabel*>("clipGone"), nullptr);
    const QImage idle = iconOf(play(doubtful.record));
    EXPECT_EQ(play(longClip.record)->accessibleName(), "Play");

    play(longClip.record)->click();
    update();
    ASSERT_TRUE(eventually([&] { return sinkInputs() == 1; })) << "the clip should sound";
    EXPECT_EQ(*view->actions().playing, longClip.record.id());
    EXPECT_EQ(play(longClip.record)->accessibleName(), "Stop");
    EXPECT_NE(iconOf(play(longClip.record)), idle);
    EXPECT_EQ(iconOf(play(brief.record)), idle);
    test::saveScreenshot(*view, {640, 260});

    // Pressed again it stops: play shows, the stream goes.
    play(longClip.record)->click();
    update();
    EXPECT_FALSE(view->actions().playing->has_value());
    EXPECT_EQ(play(longClip.record)->accessibleName(), "Play");
    EXPECT_EQ(iconOf(play(longClip.record)), idle);
    EXPECT_TRUE(eventually([&] { return sinkInputs() == 0; }));

    // A clip that ends by itself is noticed by the end check.
    play(brief.record)->click();
    update();
    ASSERT_EQ(*view->actions().playing, brief.record.id());
    EXPECT_EQ(play(brief.record)->accessibleName(), "Stop");
    EXPECT_TRUE(eventually([&] { return !view->actions().playing->has_value(); }));
    EXPECT_EQ(play(brief.record)->accessibleName(), "Play");
    EXPECT_EQ(iconOf(play(brief.record)), idle);
    EXPECT_TRUE(eventually([&] { return sinkInputs() == 0; }));
}

}  // namespace
}  // namespace verdicts_view_home_tests
}  // namespace burlix
