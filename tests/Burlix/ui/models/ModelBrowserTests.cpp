// The model browser offscreen, over a controller from BurlixController::make and a real library
// whose catalogue a loopback server serves.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "Burlix/ui/models/ModelBrowser.h"
// Last: it brings X11's macros.
#include "tests/Burlix/ui/models/ModelWindowFixture.h"

namespace burlix::ModelBrowserTests_tests {

class ModelBrowserTest : public test::ModelWindowTest {
protected:
    void SetUp() override {
        startWindow("[" + test::cardJSON("held-pops",
                                            R"(,"trained":"2040-01-02T00:00:00Z","hold":"worse on clucks","purpose":"Pops and hisses, tuned on quiet rooms.","labels":["silence","pop","hiss","cluck"])") +
                           "," + test::cardJSON("other", R"(,"trained":"2039-01-01T00:00:00Z","purpose":"<b>bold</b> & plain")") + "]");
        browser = std::make_unique<ModelBrowser>(window->controller, library_, nullptr, [this] { ++chosenByHand; });
        browser->resize(640, 360);
        browser->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        browser.reset();
        stopWindow();
    }
    template <typename W>
    W* child(const char* name) const {
        return browser->findChild<W*>(name);
    }
    QListWidgetItem* item(const QString& id) const {
        for (int index = 0; index < browser->list()->count(); ++index) {
            if (browser->list()->item(index)->data(Qt::UserRole).toString() == id) return browser->list()->item(index);
        }
        return nullptr;
    }

    std::unique_ptr<ModelBrowser> browser;
    int chosenByHand = 0;
};

TEST_F(ModelBrowserTest, OpensOnTheLiveModelAndMakesAnotherLiveByItsButton) {
    ASSERT_EQ(browser->objectName(), "modelBrowser");
    EXPECT_EQ(browser->height(), 360);
    // Shown with the standard model live: its row is current and its detail says "Live".
    ASSERT_NE(browser->list()->currentItem(), nullptr);
    EXPECT_EQ(browser->list()->currentItem()->data(Qt::UserRole).toString(), "builtin:standard");
    EXPECT_TRUE(child<QLabel>("modelBrowserLive")->isVisibleTo(browser.get()));
    EXPECT_FALSE(child<QPushButton>("modelBrowserUse")->isVisibleTo(browser.get()));
    test::saveScreenshot(*browser, {640, 360}, "Live");

    // A click on another row shows its detail; its button makes it live and tells the follower.
    browser->list()->setCurrentItem(item("builtin:expanded"));
    EXPECT_EQ(child<QLabel>("modelBrowserSoundList")->text().toStdString(),
              "pop, cluck, hiss, hum, shush, horse call, rolling R, speech, background")
        << "sounds by their names, not their raw labels";
    QPushButton* use = child<QPushButton>("modelBrowserUse");
    ASSERT_TRUE(use->isVisibleTo(browser.get()));
    EXPECT_EQ(use->text(), "Use");
    use->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(*window->controller->roviroModel, RoviroModelChoice::expanded);
    EXPECT_EQ(chosenByHand, 1);
    EXPECT_TRUE(child<QLabel>("modelBrowserLive")->isVisibleTo(browser.get()));
}

TEST_F(ModelBrowserTest, ACatalogueModelShowsItsHoldAndOutsideTextStaysPlain) {
    browser->select("held-pops");
    EXPECT_EQ(child<QPushButton>("modelBrowserUse")->text(), "Download and Use");
    EXPECT_TRUE(child<QWidget>("modelBrowserHoldRow")->isVisibleTo(browser.get()));
    EXPECT_EQ(child<QLabel>("modelBrowserHold")->text(), "worse on clucks");
    EXPECT_EQ(child<QLabel>("modelBrowserSoundList")->text(), "pop, hiss, cluck");
    EXPECT_FALSE(child<QWidget>("modelBrowserUsage")->isVisibleTo(browser.get())) << "no ledger, no usage";
    test::saveScreenshot(*browser, {640, 360}, "Held");

    // While it downloads, every button waits and only its own detail shows the progress.
    library().downloading.set("held-pops");
    browser->refresh();
    EXPECT_FALSE(child<QPushButton>("modelBrowserUse")->isEnabled());
    EXPECT_TRUE(child<QProgressBar>("modelBrowserProgress")->isVisibleTo(browser.get()));
    browser->select("builtin:guttural");
    EXPECT_FALSE(child<QPushButton>("modelBrowserUse")->isEnabled());
    EXPECT_FALSE(child<QProgressBar>("modelBrowserProgress")->isVisibleTo(browser.get()));
    library().downloading.set(std::nullopt);
    browser->refresh();
    EXPECT_TRUE(child<QPushButton>("modelBrowserUse")->isEnabled());

    browser->select("other");
    EXPECT_EQ(child<QLabel>("modelBrowserDescription")->text(), "<b>bold</b> & plain");
    for (QLabel* label : browser->findChildren<QLabel*>()) {
        if (!label->text().contains('<')) continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
}

}  // namespace burlix::ModelBrowserTests_tests
