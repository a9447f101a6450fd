// The catch-up stack on screen, offscreen: the card's pixels, tool tips and accessible stack
// buttons, presses that become verdicts or drags, the pill's click-or-drag rule, the corner
// picker's cells, the window's place with y flipped, the toss and the menu; and a screenshot of
// each shape for people to look at.
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/ui/stack/CatchUpStackWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QAbstractButton>
#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>
#include <QVariantAnimation>
#include <QWidgetAction>

#include "Burlix/ui/OverlayPanel.h"
#include "Burlix/ui/stack/CardPainting.h"
#include "Burlix/ui/stack/StackPillView.h"
#include "Burlix/ui/stack/VerdictCardView.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "tests/Burlix/review/ReviewStackFixture.h"
#include "tests/support/Screenshot.h"

namespace burlix {
namespace catch_up_stack_window_tests {
namespace {

using Action = VerdictCardFace::Action;
using StackDrag = VerdictCardFace::StackDrag;
using CatchUpStackItem::Item;

const Clock::Date noon = *text::parseISO8601("2026-03-01T12:00:00Z");

Item card(double offset = 0) {
    Item item;
    item.sound = "cluck";
    item.detectedAt = noon + std::chrono::milliseconds(std::int64_t(offset * 1000));
    item.model = "standard";
    item.confidence = 0.93f;
    item.buttons = {DetectionVerdict::falsePositive, DetectionVerdict::unsure, DetectionVerdict::truePositive};
    item.note = "shadow says no";
    return item;
}

std::vector<float> wave() {
    std::vector<float> peaks;
    for (int index = 0; index < 64; ++index) peaks.push_back(float(0.2 + 0.8 * std::abs(std::sin(index / 5.0))));
    return peaks;
}

void send(QWidget& widget, QEvent::Type type, QPointF local, Qt::MouseButton button = Qt::LeftButton) {
    const QPointF global = widget.mapToGlobal(local);
    QMouseEvent event(type, local, global, button, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

class CatchUpStackWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        ::setenv("TZ", "UTC", 1);
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        MainActor::install(main);
    }
    void TearDown() override {
        stack.reset();
        window.reset();
        // Windows the stack took down are deleted by the event loop, which a test never runs.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Verdicts written durably come back to the main actor from the journal's queue: they
        // must have come back before the main actor goes, or a late one finds none.
        PersistenceJournal::shared().drain();
        MainActor::install(nullptr);
        application.reset();
    }
    // A stack over the window with `cards` cards, the newest on top.
    void makeStack(std::size_t cards) {
        window = std::make_unique<CatchUpStackWindow>();
        panel = window->makePanel();
        stack = CatchUpStack::make(defaults, ReviewStackPlaces::standard(), panel.get(), nullptr, {});
        for (std::size_t index = 0; index < cards; ++index) stack->acceptAdmittedOffer(card(double(index)), true);
    }
    std::unique_ptr<VerdictCardView> cardView(std::size_t more) {
        auto view = std::make_unique<VerdictCardView>();
        view->now = [] { return noon + std::chrono::seconds(12); };
        view->showItem(card(), more);
        view->setPeaks(wave(), 0.35 / 0.8);
        return view;
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    UserDefaults defaults;
    std::unique_ptr<CatchUpStackWindow> window;
    std::unique_ptr<CatchUpStackPanel> panel;
    std::shared_ptr<CatchUpStack> stack;
};

TEST_F(CatchUpStackWindowTest, TheCardPaintsItsButtonsWhereTheyAreClicked) {
    auto view = cardView(2);
    const QImage image = view->grab().toImage();
    const double scale = view->devicePixelRatioF();
    auto at = [&](double x, double y) { return image.pixelColor(int(x * scale), int(y * scale)); };
    const QColor cross = at(29, 108), tick = at(73, 108), unsure = at(271, 108), background = at(150, 140);
    EXPECT_GT(cross.red(), 180);
    EXPECT_LT(cross.green(), 120);
    EXPECT_GT(tick.green(), 160);
    EXPECT_LT(tick.red(), 120);
    EXPECT_GT(unsure.red(), 180);
    EXPECT_GT(unsure.green(), 160);
    EXPECT_LT(background.red(), 60);
    test::saveScreenshot(*view, {300, 144});
    view->setChosen(DetectionVerdict::falsePositive);
    test::saveScreenshot(*view, {300, 144}, "_chosen");
}

TEST_F(CatchUpStackWindowTest, ToolTipsAndAccessibleStackButtonsNameTheWholeStack) {
    auto view = cardView(2);
    std::vector<Action> actions;
    view->onAction = [&actions](Action action) { actions.push_back(action); };
    view->show();
    const VerdictCardFace::Layout face = view->layout();
    QHelpEvent help(QEvent::ToolTip, QPoint(int(face.rejectAll->midX()), int(face.rejectAll->midY())),
                    view->mapToGlobal(QPoint(int(face.rejectAll->midX()), int(face.rejectAll->midY()))));
    QApplication::sendEvent(view.get(), &help);
    EXPECT_EQ(QToolTip::text(), "Reject all (3)");
    auto* rejectAll = view->findChild<QAbstractButton*>("rejectAll");
    auto* skipAll = view->findChild<QAbstractButton*>("skipAll");
    ASSERT_TRUE(rejectAll && skipAll);
    EXPECT_EQ(rejectAll->accessibleName(), "Reject all (3)");
    EXPECT_EQ(skipAll->accessibleName(), "Skip all (3)");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(skipAll);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(actions, (std::vector<Action>{Action::of(Action::Kind::skipAll)}));
    view->setMore(0);
    EXPECT_FALSE(rejectAll->isVisibleTo(view.get()));
}

// Every painted button has a name a screen reader can say, and keys stand for the buttons the card
// offers once the stack has the focus.
TEST_F(CatchUpStackWindowTest, EveryGlyphButtonIsNamedAndKeysActForTheButtonsOffered) {
    auto view = cardView(2);
    std::vector<Action> actions;
    view->onAction = [&actions](Action action) { actions.push_back(action); };
    view->show();
    const std::vector<std::pair<const char*, const char*>> names = {
        {"true_positive", "Correct (✓)"}, {"false_positive", "Wrong (✕)"}, {"unsure", "Unsure (?)"},
        {"play", "Play the clip"},        {"skip", "Skip"},                {"collapse", "Collapse the stack"},
    };
    for (const auto& [object, name] : names) {
        auto* button = view->findChild<QAbstractButton*>(object);
        ASSERT_NE(button, nullptr) << object;
        EXPECT_TRUE(button->isVisibleTo(view.get())) << object;
        EXPECT_EQ(button->accessibleName().toStdString(), name);
    }
    EXPECT_FALSE(view->findChild<QAbstractButton*>("missed_double")->isVisibleTo(view.get())) << "not on this card";
    view->setPlaying(0.5);
    EXPECT_EQ(view->findChild<QAbstractButton*>("play")->accessibleName(), "Stop the clip");

    struct Case {
        Qt::Key key;
        std::optional<Action> action;
    };
    const std::vector<Case> cases = {
        {Qt::Key_Return, Action::of(DetectionVerdict::truePositive)},
        {Qt::Key_Y, Action::of(DetectionVerdict::truePositive)},
        {Qt::Key_Delete, Action::of(DetectionVerdict::falsePositive)},
        {Qt::Key_N, Action::of(DetectionVerdict::falsePositive)},
        {Qt::Key_Question, Action::of(DetectionVerdict::unsure)},
        {Qt::Key_Space, Action::of(Action::Kind::play)},
        {Qt::Key_S, Action::of(Action::Kind::skip)},
        {Qt::Key_2, std::nullopt},  // no double on this card
        {Qt::Key_X, std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(QKeySequence(each.key).toString().toStdString());
        actions.clear();
        QKeyEvent press(QEvent::KeyPress, each.key, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &press);
        EXPECT_EQ(actions, each.action ? std::vector<Action>{*each.action} : std::vector<Action>{});
    }
    // A judged card takes no more keys.
    actions.clear();
    view->setChosen(DetectionVerdict::truePositive);
    QKeyEvent again(QEvent::KeyPress, Qt::Key_N, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &again);
    EXPECT_TRUE(actions.empty());
}

// A clip the program does not read is said on the card where its waveform would stand, and to
// the accessibility tools on the play button, until the card shows another item.
TEST_F(CatchUpStackWindowTest, ARefusedClipIsSaidOnTheCardUntilTheNextItem) {
    const QString message = "Not played: sample rate under 8000 Hz";
    makeStack(2);
    VerdictCardView* view = window->card();
    ASSERT_NE(view, nullptr);
    view->now = [] { return noon + std::chrono::seconds(12); };
    const QImage before = view->grab().toImage();
    panel->setPlaybackRefused(message.toStdString());
    ASSERT_EQ(view->refusal(), message);
    auto* play = view->findChild<QAbstractButton*>("play");
    EXPECT_EQ(play->accessibleDescription(), message);
    EXPECT_NE(view->grab().toImage(), before) << "the message is painted";
    test::saveScreenshot(*view, {300, 144});

    view->showItem(card(5), 1);
    EXPECT_EQ(view->refusal(), std::nullopt);
    EXPECT_TRUE(play->accessibleDescription().isEmpty());
}

enum class From { card, menu };

// Presses `action` as the user would on a stack of `cards` cards: a bulk action from its capsule
// on the card or its item in the stack's menu, a verdict from its button on the card.
void press(CatchUpStackWindow& window, Action action, From from, std::size_t cards) {
    using Kind = Action::Kind;
    if (from == From::menu) {
        std::unique_ptr<QMenu> menu(window.buildMenu());
        auto* item = menu->findChild<QAction*>(QString(action.kind == Kind::rejectAll ? "Reject all (%1)" : "Skip all (%1)").arg(cards));
        ASSERT_NE(item, nullptr);
        item->trigger();
        return;
    }
    VerdictCardView* shown = window.card();
    ASSERT_NE(shown, nullptr);
    const VerdictCardFace::Layout face = shown->layout();
    QPointF at;
    if (action.kind == Kind::verdict) {
        const auto button = std::ranges::find(face.buttons, action.verdict, &VerdictCardFace::VerdictButton::verdict);
        ASSERT_NE(button, face.buttons.end());
        at = qRect(button->slot).center();
    } else {
        at = qRect(action.kind == Kind::rejectAll ? *face.rejectAll : *face.skipAll).center();
    }
    send(*shown, QEvent::MouseButtonPress, at);
    send(*shown, QEvent::MouseButtonRelease, at);
}

// Reject all and skip all act on every card at once, with no way back: from the card's controls
// and from the menu they ask first, naming how many cards, and act only once confirmed. A single
// verdict asks nothing.
TEST_F(CatchUpStackWindowTest, BulkActionsAskFirstAndActOnlyWhenConfirmed) {
    using Kind = Action::Kind;
    struct Case {
        const char* name;
        From from;
        Action action;
        std::optional<bool> answer;  // none: no question expected
        const char* question;
    };
    const Case cases[] = {
        {"reject all on the card, cancelled", From::card, Action::of(Kind::rejectAll), false, "Reject all 3 cards?"},
        {"reject all on the card, confirmed", From::card, Action::of(Kind::rejectAll), true, "Reject all 3 cards?"},
        {"skip all on the card, cancelled", From::card, Action::of(Kind::skipAll), false, "Skip all 3 cards?"},
        {"skip all on the card, confirmed", From::card, Action::of(Kind::skipAll), true, "Skip all 3 cards?"},
        {"reject all in the menu, cancelled", From::menu, Action::of(Kind::rejectAll), false, "Reject all 3 cards?"},
        {"skip all in the menu, confirmed", From::menu, Action::of(Kind::skipAll), true, "Skip all 3 cards?"},
        {"a single ✕", From::card, Action::of(DetectionVerdict::falsePositive), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stack.reset();
        panel.reset();
        window.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        makeStack(3);
        ASSERT_NE(window->card(), nullptr);
        // The question is answered through its buttons as it shows; whatever shows is closed.
        std::vector<std::string> asked;
        QTimer::singleShot(0, [&] {
            auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (question == nullptr) return;
            asked.push_back(question->text().toStdString());
            test::saveScreenshot(*question, question->sizeHint(), c.action.kind == Kind::rejectAll ? "_RejectAll" : "_SkipAll");
            auto* button = question->findChild<QPushButton*>(c.answer.value_or(false) ? "bulkConfirm" : "bulkCancel");
            if (button != nullptr) {
                button->click();
            } else {
                question->reject();
            }
        });
        press(*window, c.action, c.from, 3);
        QApplication::processEvents();  // the timer, where no question ran an event loop
        EXPECT_EQ(asked, c.answer ? std::vector<std::string>{c.question} : std::vector<std::string>{});
        EXPECT_EQ(stack->persistenceAction(), c.answer.value_or(true)) << "acts only when confirmed";
        if (!stack->persistenceAction()) {
            EXPECT_EQ(stack->items().size(), 3u) << "refused: nothing judged";
        }
    }
}

// The question over a real journal: a cancelled bulk action writes nothing, a confirmed one
// writes a record for every card it named, and a card that arrives while the question waits is
// not among them. The question waits without holding up the program.
class BulkQuestionTest : public test::ReviewStackTest {
protected:
    void SetUp() override {
        ReviewStackTest::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        // No clips there: the verdicts stay pending in the journal, where the test reads them.
        FalsePositiveLog::journalClipsOverride = temp.path() / "Clips";
        VerdictLog::setURLOverride(temp.path() / "verdicts.jsonl");
    }
    void TearDown() override {
        stack.reset();
        window.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ReviewStackTest::TearDown();
        FalsePositiveLog::journalClipsOverride.reset();
        VerdictLog::setURLOverride(std::nullopt);
        application.reset();
    }
    Item card(double offset) { return item("cluck", at("2026-03-01T10:00:00Z", offset)); }
    static double offsetOf(Clock::Date date) { return unixSeconds(date) - unixSeconds(at("2026-03-01T10:00:00Z")); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<CatchUpStackWindow> window;
    std::unique_ptr<CatchUpStackPanel> panel;
    std::shared_ptr<CatchUpStack> stack;
};

TEST_F(BulkQuestionTest, ACancelledBulkActionWritesNothingAndAConfirmedOneWritesEveryCardItNamed) {
    using Kind = Action::Kind;
    struct Case {
        const char* name;
        From from;
        Kind bulk;
        bool confirmed;
        bool cardArrivesMeanwhile;
    };
    const Case cases[] = {
        {"reject all on the card, cancelled", From::card, Kind::rejectAll, false, false},
        {"reject all on the card, confirmed", From::card, Kind::rejectAll, true, false},
        {"skip all in the menu, cancelled", From::menu, Kind::skipAll, false, false},
        {"skip all in the menu, confirmed", From::menu, Kind::skipAll, true, false},
        {"reject all confirmed while a card arrives", From::card, Kind::rejectAll, true, true},
        {"skip all confirmed while a card arrives", From::menu, Kind::skipAll, true, true},
    };
    double base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base += 100;
        stack.reset();
        window.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window = std::make_unique<CatchUpStackWindow>();
        panel = window->makePanel();
        stack = makeStack(panel.get());
        for (double offset : {1.0, 2.0, 3.0}) stack->acceptAdmittedOffer(card(base + offset), true);
        ASSERT_NE(window->card(), nullptr);
        const std::size_t verdictsBefore = CatchUpStackPersistence::pendingVerdicts(*journal).size();
        const std::size_t linesBefore = VerdictLog::recent(100).size();

        press(*window, Action::of(c.bulk), c.from, 3);
        // The press has returned with the question still waiting, and nothing written.
        QMessageBox* question = window->bulkQuestion();
        ASSERT_NE(question, nullptr);
        EXPECT_TRUE(question->isVisible());
        EXPECT_EQ(question->text().toStdString(), c.bulk == Kind::rejectAll ? "Reject all 3 cards?" : "Skip all 3 cards?");
        EXPECT_FALSE(stack->persistenceAction());
        if (c.cardArrivesMeanwhile) stack->acceptAdmittedOffer(card(base + 9), true);
        auto* answer = question->findChild<QPushButton*>(c.confirmed ? "bulkConfirm" : "bulkCancel");
        ASSERT_NE(answer, nullptr);
        answer->click();
        settle();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window->bulkQuestion(), nullptr) << "the question is gone once answered";

        const std::size_t judged = c.confirmed ? 3 : 0;
        const std::vector<PendingVerdictsStore::Operation> verdicts = CatchUpStackPersistence::pendingVerdicts(*journal);
        EXPECT_EQ(verdicts.size() - verdictsBefore, c.bulk == Kind::rejectAll ? judged : 0u);
        EXPECT_EQ(VerdictLog::recent(100).size() - linesBefore, c.bulk == Kind::skipAll ? judged : 0u);
        for (std::size_t at = verdictsBefore; at < verdicts.size(); ++at) {
            EXPECT_EQ(verdicts[at].verdict, DetectionVerdict::falsePositive);
            EXPECT_NE(offsetOf(verdicts[at].detectedAt), base + 9) << "the card that arrived meanwhile has no verdict";
        }
        for (const VerdictRecord& line : VerdictLog::recent(100)) EXPECT_NE(offsetOf(line.detectedAt), base + 9);
        std::vector<double> left;
        for (const Item& remaining : stack->items()) left.push_back(offsetOf(remaining.detectedAt) - base);
        std::ranges::sort(left);
        std::vector<double> expected = c.confirmed ? std::vector<double>{} : std::vector<double>{1, 2, 3};
        if (c.cardArrivesMeanwhile) expected.push_back(9);
        EXPECT_EQ(left, expected);
    }
}

// Records the regions a widget is asked to paint.
class PaintedRegions final : public QObject {
public:
    QRegion painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};

TEST_F(CatchUpStackWindowTest, APlayingCardRepaintsOnlyTheBarsThatTurnedAndLooksAsIfPaintedWhole) {
    auto view = cardView(2);
    view->show();
    QApplication::processEvents();
    PaintedRegions regions;
    view->installEventFilter(&regions);
    const VerdictCardFace::Layout face = view->layout();
    const QRect waveform = qRect(face.waveform).toAlignedRect().adjusted(-1, -1, 1, 1);
    const QRect play = qRect(face.play).toAlignedRect().adjusted(-1, -1, 1, 1);
    struct Step {
        std::optional<double> fraction;
        QRect within;  // what may be painted; empty: nothing
    };
    const Step steps[] = {{0.0, play.united(waveform)}, {0.25, waveform}, {0.255, {}}, {0.5, waveform}, {std::nullopt, play.united(waveform)}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.fraction.value_or(-1));
        regions.painted = {};
        view->setPlaying(step.fraction);
        QApplication::processEvents();
        if (step.within.isEmpty()) {
            EXPECT_TRUE(regions.painted.isEmpty());
            continue;
        }
        EXPECT_FALSE(regions.painted.isEmpty());
        EXPECT_TRUE(step.within.contains(regions.painted.boundingRect())) << regions.painted.boundingRect().x();
        // Painting the player's strip alone gives the pixels a whole painting gives there.
        const qreal scale = view->devicePixelRatioF();
        const QRect strip = play.united(waveform);
        auto blank = [&] {
            QImage image(view->size() * scale, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(Qt::transparent);
            return image;
        };
        QImage sliver = blank(), whole = blank();
        view->render(&sliver, strip.topLeft(), QRegion(strip), QWidget::RenderFlags());
        view->render(&whole, QPoint(), QRegion(), QWidget::RenderFlags());
        const QRect pixels(strip.topLeft() * scale, strip.size() * scale);
        EXPECT_EQ(sliver.copy(pixels), whole.copy(pixels));
    }
}

// A moving card is drawn from a picture of its face; while its clip plays, the picture's player
// strip is painted anew and must match a face painted whole.
TEST_F(CatchUpStackWindowTest, AMovingCardsPictureFollowsThePlayingProgress) {
    auto view = cardView(2);
    view->show();
    QApplication::processEvents();
    view->arrive();
    auto* fade = view->findChild<QVariantAnimation*>();
    ASSERT_NE(fade, nullptr);
    fade->pause();
    fade->setCurrentTime(90);  // half faded in: the card is drawn from its picture
    const qreal scale = view->devicePixelRatioF();
    auto rendered = [&] {
        QImage image(view->size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::transparent);
        view->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    };
    rendered();  // the picture, before playing
    for (const std::optional<double> fraction : {std::optional<double>(0.0), std::optional<double>(0.25),
                                                 std::optional<double>(0.5), std::optional<double>()}) {
        SCOPED_TRACE(fraction.value_or(-1));
        view->setPlaying(fraction);
        const QImage followed = rendered();
        view->setMore(2);  // the same face: its picture painted whole
        EXPECT_EQ(followed, rendered());
    }
}

// The waveform arrives after the card is up and moves the trigger's mark: a card at rest repaints
// the strip between its texts and its buttons, old and new mark included, and a moving card's
// picture takes the new strip; either then shows what a face painted whole shows.
TEST_F(CatchUpStackWindowTest, AnArrivingWaveformRepaintsOnlyThePlayerStrip) {
    for (const bool moving : {false, true}) {
        SCOPED_TRACE(moving);
        auto view = std::make_unique<VerdictCardView>();
        view->now = [] { return noon + std::chrono::seconds(12); };
        view->showItem(card(), 2);
        view->show();
        QApplication::processEvents();
        if (moving) {
            view->arrive();
            auto* fade = view->findChild<QVariantAnimation*>();
            ASSERT_NE(fade, nullptr);
            fade->pause();
            fade->setCurrentTime(90);
        }
        const qreal scale = view->devicePixelRatioF();
        auto rendered = [&](const QRect& part) {
            QImage image(view->size() * scale, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(Qt::transparent);
            view->render(&image, part.topLeft(), QRegion(part), QWidget::RenderFlags());
            return image.copy(QRect(part.topLeft() * scale, part.size() * scale));
        };
        rendered(view->rect());  // the face without a waveform (a moving card's picture of it)
        const VerdictCardFace::Layout before = view->layout();
        PaintedRegions regions;
        view->installEventFilter(&regions);
        view->setPeaks(wave(), 0.6);
        QApplication::processEvents();
        const VerdictCardFace::Layout after = view->layout();
        ASSERT_NE(after.trigger, before.trigger);

        if (moving) {
            const QImage followed = rendered(view->rect());
            view->setMore(2);  // the same face: its picture painted whole
            EXPECT_EQ(followed, rendered(view->rect()));
            continue;
        }
        for (const auto& mark : {before.trigger, after.trigger}) {
            EXPECT_TRUE((QRegion(qRect(mark).toAlignedRect()) - regions.painted).isEmpty()) << mark.x;
        }
        const QRect painted = regions.painted.boundingRect();
        EXPECT_GE(painted.top(), after.ageRect.maxY()) << "the texts are not painted again";
        ASSERT_FALSE(after.buttons.empty());
        EXPECT_LT(painted.bottom(), after.buttons.front().slot.y) << "nor the buttons";
        const QImage strip = rendered(painted);
        EXPECT_EQ(strip, rendered(view->rect()).copy(QRect(painted.topLeft() * scale, painted.size() * scale)));
    }
}

TEST_F(CatchUpStackWindowTest, AVerdictActsOnReleaseAndAPressOutsideTheButtonsDrags) {
    auto view = cardView(0);
    std::vector<Action> actions;
    std::vector<StackDrag> drags;
    view->onAction = [&actions](Action action) { actions.push_back(action); };
    view->onDrag = [&drags](StackDrag drag) { drags.push_back(drag); };
    send(*view, QEvent::MouseButtonPress, {29, 115});
    EXPECT_TRUE(actions.empty());
    send(*view, QEvent::MouseButtonRelease, {29, 115});
    send(*view, QEvent::MouseButtonPress, {28, 68});  // play acts on the press
    send(*view, QEvent::MouseButtonRelease, {28, 68});
    send(*view, QEvent::MouseButtonPress, {200, 40});
    send(*view, QEvent::MouseMove, {220, 30});
    send(*view, QEvent::MouseButtonRelease, {220, 30});
    EXPECT_EQ(actions, (std::vector<Action>{Action::of(DetectionVerdict::falsePositive), Action::of(Action::Kind::play)}));
    EXPECT_EQ(drags, (std::vector<StackDrag>{StackDrag::began, StackDrag::moved, StackDrag::ended}));
}

TEST_F(CatchUpStackWindowTest, APillPressIsAClickWithinThreePointsAndADragBeyond) {
    for (double wander : {3.0, 4.0}) {
        SCOPED_TRACE(wander);
        StackPillView pill;
        pill.setCount(7);
        int clicks = 0;
        std::vector<StackDrag> drags;
        pill.onClick = [&clicks] { ++clicks; };
        pill.onDrag = [&drags](StackDrag drag) { drags.push_back(drag); };
        send(pill, QEvent::MouseButtonPress, {50, 15});
        send(pill, QEvent::MouseMove, {50 + wander, 15});
        send(pill, QEvent::MouseButtonRelease, {50 + wander, 15});
        EXPECT_EQ(clicks, wander <= 3 ? 1 : 0);
        EXPECT_EQ(drags.empty(), wander <= 3);
        if (wander == 3) test::saveScreenshot(pill, {118, 30});
    }
}

TEST_F(CatchUpStackWindowTest, ThePickerPicksTheCellUnderTheRelease) {
    std::vector<CatchUpCorner> picked;
    CornerPickerView picker(CatchUpCorner::topLeft, [&picked](CatchUpCorner corner) { picked.push_back(corner); });
    for (QPointF point : {QPointF(30, 45), QPointF(60, 10), QPointF(50, 30)}) {
        send(picker, QEvent::MouseButtonPress, point);
        send(picker, QEvent::MouseButtonRelease, point);
    }
    EXPECT_EQ(picked, (std::vector<CatchUpCorner>{CatchUpCorner::bottomLeft, CatchUpCorner::topRight}));
    send(picker, QEvent::MouseMove, {60, 40});
    EXPECT_EQ(picker.hovered(), CatchUpCorner::bottomRight);
    test::saveScreenshot(picker, {102, 64});
}

TEST_F(CatchUpStackWindowTest, TheWindowStandsInTheCornerWithYFlippedAndTakesNoFocus) {
    makeStack(3);
    OverlayPanel* shown = window->window();
    ASSERT_NE(shown, nullptr);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    // Bottom right: the card 6 points in from the free area's right and bottom edges, with the
    // room of its two edges above it.
    EXPECT_EQ(shown->geometry(), QRect(free.right() + 1 - 306, screen.height() - 6 - 144 - 17, 300, 144 + 17));
    EXPECT_TRUE(shown->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(shown->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_FALSE(shown->isActiveWindow());
    EXPECT_FALSE(shown->windowFlags() & Qt::WindowTransparentForInput) << "the stack takes clicks";
    EXPECT_EQ(window->edgeOpacities(), (std::array<double, 3>{1, 1, 0}));
    ASSERT_NE(window->card(), nullptr);
    EXPECT_EQ(window->card()->more(), 2u);
    window->card()->now = [] { return noon + std::chrono::seconds(30); };
    // Also the documentation's picture of a review card: the card and the edges above it on the
    // window's colour, with room on every side, so that no edge of the card meets the picture's.
    test::saveScreenshot(*shown, shown->size());
    constexpr int room = 16;
    const QRect card = window->card()->geometry().translated(window->card()->parentWidget()->pos());
    const int edgesAbove = 3 * 5;  // three edges behind the card, each 5 points above the one before
    const int top = std::max(0, card.top() - edgesAbove - room);
    const QRect framed(card.left() - room, top, card.width() + 2 * room, card.bottom() + 1 + room - top);
    QImage picture(framed.size(), QImage::Format_RGB32);
    picture.fill(shown->palette().color(QPalette::Window));
    QPainter(&picture).drawImage(-framed.topLeft(), shown->grab().toImage());
    const auto written = test::screenshotPath("_card");
    ASSERT_TRUE(picture.save(QString::fromStdString(written.string()), "PNG"));
    stack->setCollapsed(true, false);
    ASSERT_NE(window->pill(), nullptr);
    EXPECT_EQ(window->window()->geometry(), QRect(free.right() + 1 - 6 - 118, screen.height() - 6 - 30, 118, 30));
    EXPECT_EQ(window->pill()->count(), 3u);
}

// The edges behind the card jump with it when it hops and spring back; a lone card has none.
TEST_F(CatchUpStackWindowTest, TheShownEdgesHopWithTheCardAndSettle) {
    makeStack(1);
    window->hop();
    EXPECT_EQ(window->edgeLifts(), (std::array<double, 3>{0, 0, 0}));
    makeStack(3);
    window->hop();
    EXPECT_EQ(window->edgeLifts(), (std::array<double, 3>{7, 7, 0}));
    auto* hop = window->window()->findChild<QVariantAnimation*>("edgeHop");
    ASSERT_NE(hop, nullptr);
    hop->setCurrentTime(hop->duration() / 10);
    EXPECT_LT(window->edgeLifts()[0], 7);
    EXPECT_GT(window->edgeLifts()[0], 0);
    EXPECT_EQ(window->edgeLifts()[0], window->edgeLifts()[1]);
    hop->setCurrentTime(hop->duration());
    EXPECT_EQ(window->edgeLifts(), (std::array<double, 3>{0, 0, 0}));
}

// Every motion of the stack runs to its end, as if the time had passed.
void settle(QWidget& window) {
    for (int round = 0; round < 3; ++round) {
        for (QVariantAnimation* motion : window.findChildren<QVariantAnimation*>()) {
            if (motion->state() == QAbstractAnimation::Running) motion->setCurrentTime(motion->totalDuration());
        }
        QApplication::processEvents();
    }
}

// The window is the card and the room above it that the edges it shows take (each 5 points above
// the one before, and 7 more for their hop): a compositor draws its shadow around the whole window,
// and room that showed nothing, to the card's left or above it, showed that shadow as a dark box.
// An edge that fades out keeps its room until it is gone; the card never moves meanwhile.
TEST_F(CatchUpStackWindowTest, TheWindowIsNoLargerThanTheCardAndTheEdgesItShows) {
    struct Case {
        std::size_t cards;
        int room;
    };
    for (const Case& c : {Case{1, 0}, Case{2, 12}, Case{3, 17}, Case{5, 17}, Case{6, 22}, Case{9, 22}}) {
        SCOPED_TRACE(c.cards);
        makeStack(c.cards);
        OverlayPanel* shown = window->window();
        ASSERT_NE(shown, nullptr);
        settle(*shown);
        const QRect card(window->card()->mapToGlobal(QPoint(0, 0)), window->card()->size());
        EXPECT_EQ(card.size(), QSize(300, 144));
        EXPECT_EQ(shown->geometry(), card.adjusted(0, -c.room, 0, 0));
        // What the window draws reaches its sides and its foot, and its top but for the hop's room.
        const QImage drawn = shown->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        QRect reach;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                if (qAlpha(drawn.pixel(x, y)) > 0) reach |= QRect(x, y, 1, 1);
            }
        }
        EXPECT_EQ(reach.left(), 0);
        EXPECT_EQ(reach.right(), shown->width() - 1);
        EXPECT_EQ(reach.bottom(), shown->height() - 1);
        EXPECT_LE(reach.top(), 7);
    }

    makeStack(6);
    OverlayPanel* shown = window->window();
    ASSERT_NE(shown, nullptr);
    settle(*shown);
    const QRect card(window->card()->mapToGlobal(QPoint(0, 0)), window->card()->size());
    window->updateEdges(2, true);
    EXPECT_EQ(shown->geometry(), card.adjusted(0, -22, 0, 0)) << "the third edge is still fading out";
    settle(*shown);
    EXPECT_EQ(window->edgeOpacities(), (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(shown->geometry(), card.adjusted(0, -12, 0, 0));
    window->updateEdges(6, true);
    EXPECT_EQ(shown->geometry(), card.adjusted(0, -22, 0, 0)) << "room for the edges fading in";
    EXPECT_EQ(QRect(window->card()->mapToGlobal(QPoint(0, 0)), window->card()->size()), card);
}

// While the edges hop, a frame is painted only when an edge lands on other rows: a frame left
// unpainted would have shown the pixels of the last one painted.
TEST_F(CatchUpStackWindowTest, AHopPaintsTheEdgesOnlyWhenTheyMoveByARow) {
    makeStack(4);
    OverlayPanel* shown = window->window();
    ASSERT_NE(shown, nullptr);
    shown->show();
    settle(*shown);
    window->hop();
    QPointer<QVariantAnimation> hop = shown->findChild<QVariantAnimation*>("edgeHop");
    ASSERT_NE(hop, nullptr);
    hop->pause();
    // The card comes to rest at once: only the edges move.
    for (QVariantAnimation* motion : window->card()->findChildren<QVariantAnimation*>()) {
        if (motion->state() == QAbstractAnimation::Running) motion->setCurrentTime(motion->totalDuration());
    }
    QApplication::processEvents();
    auto* content = shown->findChild<QWidget*>("stackContent");
    ASSERT_NE(content, nullptr);
    PaintedRegions regions;
    content->installEventFilter(&regions);
    const int duration = hop->duration();
    int steps = 0;
    int painted = 0;
    QImage lastPainted = shown->grab().toImage();  // the edges lifted whole, as the hop began
    const QImage lifted = lastPainted;
    for (int time = 0; time <= duration; time += 5) {
        SCOPED_TRACE(time);
        regions.painted = {};
        hop->setCurrentTime(time);
        QApplication::processEvents();
        ++steps;
        const bool repainted = !regions.painted.isEmpty();
        const QImage now = shown->grab().toImage();  // painted too, but not on the screen
        if (repainted) {
            ++painted;
            lastPainted = now;
        } else {
            ASSERT_EQ(now, lastPainted) << "a frame that is not painted must look like the last one painted";
        }
        if (time == duration) break;
        if (time + 5 > duration) time = duration - 5;
    }
    EXPECT_NE(lastPainted, lifted) << "the edges came down";
    EXPECT_GT(painted, 3);
    EXPECT_LT(painted, steps / 2) << "frames that move no edge by a row are not painted";
    EXPECT_TRUE(hop.isNull() || hop->state() == QAbstractAnimation::Stopped);
    EXPECT_EQ(window->edgeLifts(), (std::array<double, 3>{0, 0, 0}));
}

// The edges and the shadow are laid into a picture of their own before the window takes it in
// bands: a part of the window painted alone shows what the whole painting shows there.
TEST_F(CatchUpStackWindowTest, ThePanelPaintedInPartsShowsWhatItShowsPaintedWhole) {
    makeStack(4);
    OverlayPanel* shown = window->window();
    ASSERT_NE(shown, nullptr);
    settle(*shown);
    window->hop();
    auto* hop = shown->findChild<QVariantAnimation*>("edgeHop");
    ASSERT_NE(hop, nullptr);
    hop->pause();
    hop->setCurrentTime(40);  // the edges lifted by some points and a fraction
    const QRect card = window->card()->geometry().translated(window->card()->parentWidget()->pos());
    auto blank = [&] {
        QImage image(shown->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        return image;
    };
    QImage whole = blank();
    shown->render(&whole, QPoint(), QRegion(), QWidget::RenderFlags());
    for (const QRect& part : {QRect(0, 0, shown->width(), card.top()), card, QRect(card.left() + 5, card.top() - 20, 51, 97),
                              QRect(0, card.bottom() - 30, shown->width(), shown->height() - card.bottom() + 30)}) {
        SCOPED_TRACE(part.y());
        QImage alone = blank();
        shown->render(&alone, part.topLeft(), QRegion(part), QWidget::RenderFlags());
        EXPECT_EQ(alone.copy(part), whole.copy(part));
    }
}

// A picture drawn in bands, moved, turned, scaled and faded, gives the pixels of one drawing.
TEST_F(CatchUpStackWindowTest, APictureDrawnInBandsIsThePictureDrawnWhole) {
    QImage picture(300, 144, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.9f));
        painter.drawRoundedRect(QRectF(0, 0, 300, 144), 14, 14);
        painter.setPen(QPen(Qt::white, 2));
        for (int line = 0; line < 20; ++line) painter.drawLine(QPointF(line * 15, 0), QPointF(300 - line * 7, 144));
    }
    struct Case {
        double offsetY, degrees, scale, opacity, ratio;
    };
    for (const Case& c : {Case{0, 0, 1, 0.5, 1}, Case{-6.3, 0.8, 1, 1, 1}, Case{-2.1, 0, 0.955, 1, 1}, Case{-9, 1.2, 1, 1, 2},
                          Case{3.7, -0.4, 0.97, 0.8, 1.5}}) {
        SCOPED_TRACE(testing::Message() << c.offsetY << " " << c.degrees << " " << c.ratio);
        QImage source = picture;
        source.setDevicePixelRatio(1);
        auto draw = [&](QPainter& painter) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.setOpacity(c.opacity);
            painter.translate(150, 72 + c.offsetY);
            painter.rotate(c.degrees);
            painter.scale(c.scale, c.scale);
            painter.translate(-150, -72);
            painter.drawImage(QPointF(0, 0), source);
        };
        auto target = [&] {
            QImage image(QSize(300, 144) * c.ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(c.ratio);
            image.fill(QColor(40, 80, 120, 200));
            return image;
        };
        QImage whole = target();
        {
            QPainter painter(&whole);
            draw(painter);
        }
        QImage banded = target();
        {
            QPainter painter(&banded);
            paintInBands(painter, QRect(0, 0, 300, 144), [&] { draw(painter); });
        }
        EXPECT_EQ(banded, whole);
    }
}

// Antialiased shapes drawn in low bands give the pixels of one drawing, over a picture or not.
TEST_F(CatchUpStackWindowTest, AShapeDrawnInBandsIsTheShapeDrawnWhole) {
    struct Case {
        const char* name;
        std::function<void(QPainter&)> draw;
    };
    const Case cases[] = {
        {"disc", [](QPainter& p) { p.setPen(Qt::NoPen); p.setBrush(QColor::fromRgbF(0.9f, 0.3f, 0.2f, 0.85f)); p.drawEllipse(QRectF(20.5, 30.25, 36, 36)); }},
        {"ring", [](QPainter& p) { p.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.25f), 1.5)); p.setBrush(Qt::NoBrush); p.drawEllipse(QRectF(70.75, 40.75, 30.5, 30.5)); }},
        {"card", [](QPainter& p) { QPainterPath path; path.addRoundedRect(QRectF(0, 0, 300, 144), 14, 14); p.fillPath(path, QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.9f)); }},
    };
    for (const double ratio : {1.0, 2.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << ratio);
            auto target = [&] {
                QImage image(QSize(300, 144) * ratio, QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(ratio);
                image.fill(QColor(40, 80, 120, 200));
                return image;
            };
            QImage whole = target(), banded = target();
            {
                QPainter painter(&whole);
                painter.setRenderHint(QPainter::Antialiasing);
                c.draw(painter);
            }
            {
                QPainter painter(&banded);
                painter.setRenderHint(QPainter::Antialiasing);
                paintInBands(painter, QRect(0, 0, 300, 144), [&] { c.draw(painter); }, shapeBandRows);
            }
            EXPECT_EQ(banded, whole);
        }
    }
}

// A call's time shown beside the card stands next to the card the window shows: below a card in a
// top corner, above one in a bottom corner, nowhere while the stack is a pill.
TEST_F(CatchUpStackWindowTest, TheCardSpotIsTheShownCardsFrameAndCorner) {
    EXPECT_EQ(CatchUpStackWindow().cardSpot(), std::nullopt) << "no stack";
    struct Case {
        CatchUpCorner corner;
        bool top;
    };
    for (const Case& c : {Case{CatchUpCorner::bottomRight, false}, Case{CatchUpCorner::topLeft, true}}) {
        CatchUpStack::setCorner(defaults, c.corner);
        makeStack(2);
        const std::optional<CallTimerLayout::CardSpot> spot = window->cardSpot();
        ASSERT_TRUE(spot.has_value());
        const CatchUpPlacement::Rect shown = stack->cardFrame();
        EXPECT_EQ(spot->frame.x, shown.x);
        EXPECT_EQ(spot->frame.y, shown.y);
        EXPECT_EQ(spot->frame.width, shown.width);
        EXPECT_EQ(spot->topCorner, c.top);
        stack->setCollapsed(true, false);
        EXPECT_EQ(window->cardSpot(), std::nullopt) << "a pill has no card to stand beside";
        stack->setCollapsed(false, false);  // the next stack starts as this one was left
        stack.reset();
        panel.reset();
        window.reset();
    }
}

TEST_F(CatchUpStackWindowTest, ATossFallsQuicklyWhileCardsFollowAndSlowlyForTheLast) {
    for (std::size_t cards : {3u, 1u}) {
        SCOPED_TRACE(cards);
        makeStack(cards);
        bool gone = false;
        window->toss(DetectionVerdict::truePositive, [&gone] { gone = true; });
        EXPECT_TRUE(gone) << "the next card is set up at once";
        auto* image = window->window()->findChild<QWidget*>("tossImage");
        ASSERT_NE(image, nullptr);
        auto* fall = image->findChild<QVariantAnimation*>();
        ASSERT_NE(fall, nullptr);
        EXPECT_EQ(fall->duration(), cards > 1 ? 100 : 400);
    }
}

TEST_F(CatchUpStackWindowTest, TheMenuIsBuiltFromTheStackAndRunsItsItems) {
    makeStack(2);
    std::unique_ptr<QMenu> menu(window->buildMenu());
    ASSERT_NE(menu, nullptr);
    auto* skipAll = menu->findChild<QAction*>("Skip all (2)");
    ASSERT_NE(skipAll, nullptr);
    EXPECT_TRUE(skipAll->isEnabled());
    EXPECT_NE(menu->findChild<QWidgetAction*>("cornerPickerItem"), nullptr);
    menu->findChild<QAction*>("Collapse")->trigger();
    EXPECT_TRUE(stack->collapsed());
    EXPECT_NE(window->pill(), nullptr);
    menu.reset(window->buildMenu());
    EXPECT_NE(menu->findChild<QAction*>("Expand"), nullptr);
    test::saveScreenshot(*menu, menu->sizeHint());
}

TEST_F(CatchUpStackWindowTest, APanelReplacedByANewStacksGoesQuiet) {
    makeStack(1);
    auto older = std::move(panel);
    auto olderStack = std::move(stack);
    panel = window->makePanel();
    EXPECT_EQ(window->window(), nullptr) << "the older stack's panel is taken down";
    EXPECT_FALSE(older->hasPanel());
    older->present(false, card(), 1, {0, 0, 370, 198});
    EXPECT_EQ(window->window(), nullptr) << "and stays quiet";
    stack = CatchUpStack::make(defaults, ReviewStackPlaces::standard(), panel.get(), nullptr, {});
    stack->acceptAdmittedOffer(card(5), true);
    EXPECT_NE(window->window(), nullptr);
    olderStack.reset();
    older.reset();
    EXPECT_NE(window->window(), nullptr) << "the quiet panel's end leaves the new stack's window up";
}

}  // namespace
}  // namespace catch_up_stack_window_tests
}  // namespace burlix
