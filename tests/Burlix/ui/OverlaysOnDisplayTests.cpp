// Overlays on a real X server with no compositor (a private Xvfb): the catch-up stack takes the
// keyboard focus only from the user's click into its card, never from a mouse verdict or the
// program's own click, and gives it back as the pointer leaves; the card shows its buttons'
// colours on the screen, and a compositor's shadow hugs it; a shaped cue shows its own colour up
// to its edge, never a dark fringe; cues show nothing beyond their drawing, with or without a
// compositor; the held-sound cue's moving drawing is never cut to an earlier frame's shape; and a
// shaped light whose look grows shows all of its new look.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QWindow>

#include "Burlix/review/CatchUpStack.h"
#include "Burlix/ui/HeldSoundOverlay.h"
#include "Burlix/ui/OverlayPanel.h"
#include "Burlix/ui/cues/CueCanvas.h"
#include "Burlix/ui/cues/PopRippleOverlay.h"
#include "Burlix/ui/cues/SpeechLight.h"
#include "Burlix/ui/stack/CatchUpStackWindow.h"
#include "Burlix/ui/stack/StackPillView.h"
#include "Burlix/ui/stack/VerdictCardView.h"
#include "Burlix/ui/stack/CardPainting.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "support/Screenshot.h"
#include "support/XvfbDesktop.h"
#include "support/XvfbDisplay.h"
#include "support/XvfbTools.h"

namespace burlix {
namespace overlays_on_display_tests {
namespace {

using Action = VerdictCardFace::Action;

using test::workUntil;

// The pop ripple and each cursor cue but `leftOut`, by name, each shown by its function at
// (300, 240) as the program shows it at the pointer.
std::vector<std::pair<std::string, std::function<void()>>> everyCue(PopRippleOverlay& overlay,
                                                                     std::optional<CursorCueStyle> leftOut = std::nullopt) {
    std::vector<std::pair<std::string, std::function<void()>>> cues{
        {"ripple", [&overlay] { overlay.showRipple(PopEventSource::roviro, {}, {}, QPoint(300, 240)); }}};
    for (const CursorCueStyle style : allCases<CursorCueStyle>()) {
        if (style == CursorCueStyle::off || style == leftOut) continue;
        cues.emplace_back(std::string(rawValue(style)), [&overlay, style] { overlay.show(style, QPoint(300, 240)); });
    }
    return cues;
}

class OverlaysOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.started()) GTEST_SKIP() << display.problem();
        qtHere = std::make_unique<test::QtOnDisplay>(display);
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        MainActor::install(main);
    }
    void TearDown() override {
        // Windows taken down are deleted by the event loop, which a test never runs.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        MainActor::install(nullptr);
        application.reset();
        qtHere.reset();
    }

    // Shows `paper` white over the whole display, under what the test shows next; whether the
    // server mapped it.
    bool showPaper(QWidget& paper) {
        paper.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        paper.setStyleSheet("background: white");
        paper.setGeometry(0, 0, 640, 480);
        paper.show();
        return test::waitUntilViewable(display, paper.winId());
    }

    // Whether the screen comes to show nothing but the paper, white. The paper draws itself only
    // when it has been told it is exposed, and until then the screen keeps whatever lay there
    // before: the root's black, or the last frame of a window just taken down. On a busy machine
    // that telling comes late, and a window mapped before it is seen over the old pixels.
    bool paperShowsAlone() {
        return test::screenShowsWithin(display.name(), [](const QImage& screen) {
            const QRect paper = QRect(0, 0, 640, 480).intersected(screen.rect());
            for (int y = paper.top(); y <= paper.bottom(); ++y) {
                for (int x = paper.left(); x <= paper.right(); ++x) {
                    if (screen.pixel(x, y) != qRgb(255, 255, 255)) return false;
                }
            }
            return true;
        });
    }

    // A compositor that announced itself (it owns the screen's compositing selection) but does
    // not blend, as Xvfb never does. Made before the paper, which covers its window.
    void announceCompositor(std::optional<test::XTestWindow>& compositor) {
        compositor.emplace(display.name(), 1, 1);
        ASSERT_TRUE(compositor->opened());
        compositor->ownSelection("_NET_WM_CM_S0");
    }

    test::XvfbDisplay display;
    std::unique_ptr<test::QtOnDisplay> qtHere;
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    // Timed work waits on a main actor that never runs: what is shown stays as shown.
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
};

// One opaque disc of `radius` points in the middle of a cue `side` points wide, shown for a
// second while it grows from `fromScale` of its size to the whole.
CueScene discScene(double side, double radius, CueColour colour, double fromScale) {
    CueScene scene(side);
    CueLayer disc;
    disc.path.centre = {side / 2, side / 2};
    disc.path.radius = radius;
    disc.filled = true;
    disc.colour = colour;
    CueAnimation shown;
    shown.duration = 1;
    shown.scale = CueKeyframes::between(fromScale, 1, CueTiming::easeOut);
    shown.opacity = CueKeyframes::between(1, 1, CueTiming::linear);
    scene.animate(scene.addLayer(disc), shown);
    return scene;
}

CatchUpStackItem::Item card(double offset) {
    CatchUpStackItem::Item item;
    item.sound = "cluck";
    item.detectedAt = *text::parseISO8601("2026-03-01T12:00:00Z") + std::chrono::milliseconds(std::int64_t(offset * 1000));
    item.model = "standard";
    item.confidence = 0.93f;
    item.buttons = {DetectionVerdict::falsePositive, DetectionVerdict::unsure, DetectionVerdict::truePositive};
    return item;
}

// Counts the left releases a widget is sent: that a click, the program's own included, was handled.
class Releases final : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) ++count;
        return false;
    }
};

// The stack on a desktop with a window manager (openbox), beside the window the user types into:
// judging a card with the mouse leaves the keyboard with that window, so what is typed next
// arrives there and judges nothing; the program's own click on the card takes no keys either.
// Only a click on an empty part of the card gives it the keys, and the pointer leaving the card
// gives them back.
TEST(StackOnDesktop, MouseVerdictsAndTheProgramsOwnClicksLeaveTheKeysWithTheUsersWindow) {
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is needed (scripts/deps installs it)";
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    // The program the user is typing into, top left; the stack stands in the bottom-right corner.
    // Mapped before the window manager starts, which then takes it over as it finds it.
    test::XTestWindow editor(display.name());
    ASSERT_TRUE(editor.opened());
    test::XvfbWindowManager manager(display);
    if (!manager.started()) GTEST_SKIP() << manager.problem();
    const test::QtOnDisplay qtHere(display);
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    auto main = std::make_shared<ManualExecutor>();
    MainActor::install(main);
    const auto input = InputEvents::openDisplay(display.name());
    ASSERT_TRUE(input->isTrusted());

    UserDefaults defaults;
    auto window = std::make_unique<CatchUpStackWindow>();
    auto panel = window->makePanel();
    auto stack = CatchUpStack::make(defaults, ReviewStackPlaces::standard(), panel.get(), nullptr, {});
    stack->acceptAdmittedOffer(card(0), true);
    stack->acceptAdmittedOffer(card(1), true);
    ASSERT_NE(window->card(), nullptr);
    const test::XId stackWindow = window->window()->winId();
    ASSERT_TRUE(test::waitUntilViewable(display, stackWindow));
    VerdictCardView* shown = window->card();
    std::vector<Action> actions;
    shown->onAction = [&actions](Action action) { actions.push_back(action); };
    Releases releases;
    shown->installEventFilter(&releases);
    editor.focus();
    ASSERT_EQ(editor.focused(), editor.window());

    const auto pointAt = [&](QPoint local) {
        const QPoint at = shown->mapToGlobal(local);
        return test::xdotool(display, {"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y())});
    };
    const auto clicked = [&](int before) { return workUntil([&] { return releases.count > before; }); };
    // Types `keys` and answers whether each press reached the editor, in order.
    const auto typedIntoEditor = [&](const std::string& keys) {
        if (!test::xdotool(display, {"type", "--delay", "20", keys})) return false;
        for (const char key : keys) {
            std::optional<test::XTestWindow::KeyEvent> event;
            do {
                event = editor.nextKeyEvent();
            } while (event && !event->pressed);
            if (!event || event->key != test::XId(key)) return false;  // Latin-1 key symbols are their characters
        }
        QCoreApplication::processEvents();
        return true;
    };

    // A verdict with the mouse: judged, and the keys stay with the editor.
    const VerdictCardFace::Layout face = shown->layout();
    const auto correct = std::ranges::find(face.buttons, DetectionVerdict::truePositive, &VerdictCardFace::VerdictButton::verdict);
    ASSERT_NE(correct, face.buttons.end());
    ASSERT_TRUE(pointAt(qRect(correct->slot).center().toPoint()));
    int before = releases.count;
    ASSERT_TRUE(test::xdotool(display, {"click", "1"}));
    ASSERT_TRUE(clicked(before));
    EXPECT_EQ(actions, std::vector<Action>{Action::of(DetectionVerdict::truePositive)});
    EXPECT_EQ(editor.focused(), editor.window()) << "a mouse verdict takes no keys";
    actions.clear();
    EXPECT_TRUE(typedIntoEditor("nu")) << "the letters typed next reach the editor";
    EXPECT_TRUE(actions.empty()) << "and judge nothing";

    // The program's own click on an empty part of the card takes no keys either.
    const QPoint title(20, 18);
    ASSERT_TRUE(pointAt(title));
    before = releases.count;
    ASSERT_TRUE(input->postButton(1, true, 1));
    ASSERT_TRUE(input->postButton(1, false, 1));
    ASSERT_TRUE(clicked(before));
    EXPECT_EQ(editor.focused(), editor.window()) << "the program's own click takes no keys";
    EXPECT_TRUE(typedIntoEditor("y"));
    EXPECT_TRUE(actions.empty());

    // The user's click there gives the card the keys, and they judge it.
    before = releases.count;
    ASSERT_TRUE(test::xdotool(display, {"click", "1"}));
    ASSERT_TRUE(clicked(before));
    ASSERT_TRUE(workUntil([&] { return editor.focused() == stackWindow; })) << "focused " << editor.focused();
    ASSERT_TRUE(test::xdotool(display, {"key", "y"}));
    ASSERT_TRUE(workUntil([&] { return !actions.empty(); }));
    EXPECT_EQ(actions, std::vector<Action>{Action::of(DetectionVerdict::truePositive)});
    actions.clear();

    // The pointer leaving the card gives the keys back to the editor.
    ASSERT_TRUE(test::xdotool(display, {"mousemove", "--sync", "5", "470"}));
    ASSERT_TRUE(workUntil([&] { return editor.focused() == editor.window(); })) << "focused " << editor.focused();
    EXPECT_TRUE(typedIntoEditor("n"));
    EXPECT_TRUE(actions.empty());

    stack.reset();
    panel.reset();
    window.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MainActor::install(nullptr);
}

// The pill's click opens the card under the pointer, and the card's first click acts: a
// verdict at once, with no second click needed.
TEST_F(OverlaysOnX, TheCardThatAPillsClickOpenedActsOnItsFirstClick) {
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is needed (scripts/deps installs it)";
    QWidget paper;
    ASSERT_TRUE(showPaper(paper));

    UserDefaults defaults;
    CatchUpStackWindow window;
    auto panel = window.makePanel();
    auto stack = CatchUpStack::make(defaults, ReviewStackPlaces::standard(), panel.get(), nullptr, {});
    stack->acceptAdmittedOffer(card(0), true);
    stack->acceptAdmittedOffer(card(1), true);
    stack->setCollapsed(true, false);
    ASSERT_NE(window.pill(), nullptr);
    ASSERT_TRUE(test::waitUntilViewable(display, window.window()->winId()));
    const QPoint pill = window.pill()->mapToGlobal(window.pill()->rect().center());
    ASSERT_TRUE(test::xdotool(display, {"mousemove", std::to_string(pill.x()), std::to_string(pill.y()), "click", "1"}));
    ASSERT_TRUE(workUntil([&] { return window.card() != nullptr; })) << "the pill's click opens the card";
    ASSERT_TRUE(test::waitUntilViewable(display, window.window()->winId()));
    std::vector<Action> actions;
    window.card()->onAction = [&actions](Action action) { actions.push_back(action); };
    test::saveRootScreenshot(display.name(), "_card");

    auto* correct = window.card()->findChild<QAbstractButton*>("true_positive");
    ASSERT_NE(correct, nullptr);
    const QPoint at = correct->mapToGlobal(correct->rect().center());
    ASSERT_TRUE(test::xdotool(display, {"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"}));
    EXPECT_TRUE(workUntil([&] { return !actions.empty(); })) << "one click judges the card";
    EXPECT_EQ(actions, std::vector<Action>{Action::of(DetectionVerdict::truePositive)});
}

// What the screen shows of a card in the state a detection brings it to: a card behind it and
// its waveform, in a shaped window (no compositor). Each verdict disc must show on the screen in
// its own colour laid over the card, solid and where the card put it: a channel or pixel-size
// mix-up on the way shows as a wrong colour, stripes, or a disc squeezed away from its place,
// and a band of a disc left unpainted as the card's grey.
TEST_F(OverlaysOnX, TheCardsVerdictDiscsShowInTheirOwnColoursOnTheScreen) {
    UserDefaults defaults;
    CatchUpStackWindow window;
    auto panel = window.makePanel();
    auto stack = CatchUpStack::make(defaults, ReviewStackPlaces::standard(), panel.get(), nullptr, {});
    stack->acceptAdmittedOffer(card(0), true);
    stack->acceptAdmittedOffer(card(1), true);
    ASSERT_NE(window.window(), nullptr);
    ASSERT_TRUE(test::waitUntilViewable(display, window.window()->winId()));
    std::vector<float> peaks(80, 0.05f);
    for (std::size_t i = 30; i < 40; ++i) peaks[i] = 0.9f;
    window.setWaveform(peaks, 0.4);
    ASSERT_NE(window.card(), nullptr);
    ASSERT_TRUE(workUntil([&] { return window.card()->layout().buttons.size() == 3; }));

    // A disc (85 % of its colour) over the card's face (10 % grey at 90 %): nearly opaque, so its
    // premultiplied and its opaque form differ by less than the tolerance.
    auto expected = [](VerdictCardFace::Colour colour) {
        const double alpha = 0.85 + 0.15 * 0.9;
        auto channel = [&](double c) { return int(std::lround(255 * (0.85 * c + 0.15 * 0.9 * 0.1) / alpha)); };
        return QColor(channel(colour.red), channel(colour.green), channel(colour.blue));
    };
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 && std::abs(a.blue() - b.blue()) <= 8;
    };
    struct Sample {
        DetectionVerdict verdict;
        QPoint at;
        QColor wanted;
    };
    std::vector<Sample> samples;
    for (const auto& button : window.card()->layout().buttons) {
        // Eight points around the centre, clear of the white glyph and of the antialiased rim.
        const QPointF centre(button.slot.x + button.slot.width / 2, button.slot.y + button.slot.height / 2);
        const double reach = 0.65 * button.slot.width / 2;
        for (int k = 0; k < 8; ++k) {
            const double turn = k * std::numbers::pi / 4;
            const QPointF point = centre + QPointF(reach * std::cos(turn), reach * std::sin(turn));
            samples.push_back({button.verdict, window.card()->mapToGlobal(point.toPoint()), expected(button.look.colour)});
        }
    }
    ASSERT_EQ(samples.size(), 24u);

    std::vector<std::string> wrong;
    const bool shown = test::screenShowsWithin(display.name(), [&](const QImage& screen) {
        wrong.clear();
        for (const Sample& sample : samples) {
            const QColor seen = screen.pixelColor(sample.at);
            if (!near(seen, sample.wanted)) {
                wrong.push_back(std::string(rawValue(sample.verdict)) + " at (" + std::to_string(sample.at.x()) + ", " +
                                std::to_string(sample.at.y()) + "): " + seen.name().toStdString() + " for " +
                                sample.wanted.name().toStdString());
            }
        }
        return wrong.empty();
    });
    EXPECT_TRUE(shown) << wrong.size() << " points off their disc's colour, the first "
                       << (wrong.empty() ? std::string("(no picture)") : wrong.front());
}

// Under a compositor that draws a shadow under windows around their whole rectangle, whatever
// their shape (`xcompmgr -c`), the card shows over the desktop with nothing around it: its window
// is no larger than the card and the edges it shows. A window that reached 70 points left of the
// card and 54 above it, showing nothing there, showed a dark box around the card.
TEST_F(OverlaysOnX, UnderACompositorThatDrawsShadowsNoBoxShowsAroundTheCard) {
    test::XvfbCompositor compositor(display, true);
    if (!compositor.started()) GTEST_SKIP() << compositor.problem();
    UserDefaults defaults;
    CatchUpStackWindow window;
    auto panel = window.makePanel();
    auto stack = CatchUpStack::make(defaults, ReviewStackPlaces::standard(), panel.get(), nullptr, {});
    stack->acceptAdmittedOffer(card(0), true);
    ASSERT_NE(window.window(), nullptr);
    ASSERT_TRUE(test::waitUntilViewable(display, window.window()->winId()));
    ASSERT_NE(window.card(), nullptr);
    const QRect card(window.card()->mapToGlobal(QPoint(0, 0)), window.card()->size());
    // Beside the card, past the reach of a shadow around it (its blur and its offset), the desktop
    // shows as it does far from the card.
    const std::vector<QPoint> beside{{card.left() - 40, card.center().y()}, {card.left() - 40, card.top() + 8},
                                     {card.center().x(), card.top() - 40}};
    std::string seen;
    const bool clear = test::screenShowsWithin(display.name(), [&](const QImage& screen) {
        seen.clear();
        const QColor desktop = screen.pixelColor(8, 8);
        for (const QPoint& at : beside) {
            const QColor colour = screen.pixelColor(at);
            if (colour != desktop) {
                seen += " (" + std::to_string(at.x()) + ", " + std::to_string(at.y()) + "): " + colour.name().toStdString() +
                        " for " + desktop.name().toStdString();
            }
        }
        return seen.empty() && screen.pixelColor(card.center()) != desktop;
    });
    test::saveRootScreenshot(display.name());
    EXPECT_TRUE(clear) << "the desktop beside the card is darkened:" << seen;
}

TEST_F(OverlaysOnX, AShapedCueShowsItsOwnColourUpToItsEdge) {
    // A white window under the cue, so that a darkened edge pixel shows.
    QWidget paper;
    ASSERT_TRUE(showPaper(paper));

    // One yellow disc, fully opaque, its rim antialiased.
    CueCanvas cue(discScene(60, 21.3, {1, 0.8, 0, 1}, 1));
    cue.freezeAt(0.5);
    cue.move(100, 100);
    cue.show();
    ASSERT_TRUE(test::waitUntilViewable(display, cue.winId()));
    cue.repaint();
    cue.reshape();

    const QColor yellow(255, 204, 0);
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
    };
    int discPixels = 0;
    std::vector<QPoint> darkened;
    // A busy machine takes a picture before the server has drawn what the cue sent.
    const bool drawn = test::screenShowsWithin(display.name(), [&](const QImage& screen) {
        discPixels = 0;
        darkened.clear();
        for (int y = cue.y(); y < cue.y() + cue.height(); ++y) {
            for (int x = cue.x(); x < cue.x() + cue.width(); ++x) {
                const QColor seen = screen.pixelColor(x, y);
                if (near(seen, yellow)) {
                    ++discPixels;
                } else if (!near(seen, Qt::white)) {
                    darkened.push_back({x, y});
                }
            }
        }
        return discPixels > 1000 && darkened.empty();
    });
    EXPECT_TRUE(drawn) << "the whole disc in its own colour";
    EXPECT_GT(discPixels, 1000) << "the disc shows";
    if (!darkened.empty()) {
        ADD_FAILURE() << darkened.size() << " pixels neither the disc's colour nor the paper's, the first at ("
                      << darkened.front().x() << ", " << darkened.front().y() << ")";
    }
}

// Holds every exposure of a window until `ready` has run: until then nothing Qt paints reaches
// the window, as on a machine too busy to paint. Installed on the application, it waits for an
// exposure of the window that `watched` accepts.
class HeldExposures final : public QObject {
public:
    explicit HeldExposures(std::function<void()> ready, std::function<bool(QObject*)> watched = nullptr)
        : ready_(std::move(ready)), watched_(std::move(watched)) {}

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Expose && ready_ && (!watched_ || watched_(object))) std::exchange(ready_, nullptr)();
        return false;
    }

private:
    std::function<void()> ready_;
    std::function<bool(QObject*)> watched_;
};

// A cue is shaped and painted before its window maps: the moment the server maps it, before the
// program paints anything into it, the screen shows the cue's first frame in its own colour, not
// what lay there before and nothing black.
TEST_F(OverlaysOnX, ACueShowsItsFirstFrameTheMomentItIsMapped) {
    QWidget paper;
    ASSERT_TRUE(showPaper(paper));
    ASSERT_TRUE(paperShowsAlone()) << "the screen shows the paper alone before the cue";
    // A green disc, whole from its first moment, growing.
    CueCanvas cue(discScene(104, 40, {0.2, 0.7, 0.3, 1}, 0.5));
    cue.move(100, 100);
    test::ScreenAtMap atMap(display.name(), cue.winId(), QRect(100, 100, 104, 104));
    QImage screen;
    HeldExposures held([&] { screen = atMap.picture(); });
    ASSERT_NE(cue.windowHandle(), nullptr);
    cue.windowHandle()->installEventFilter(&held);
    cue.show();
    ASSERT_TRUE(workUntil([&] { return !screen.isNull(); })) << "the map was seen";

    const QColor green(51, 179, 77);
    int discPixels = 0, black = 0;
    for (int y = 0; y < screen.height(); ++y) {
        for (int x = 0; x < screen.width(); ++x) {
            const QColor seen = screen.pixelColor(x, y);
            if (std::abs(seen.red() - green.red()) <= 3 && std::abs(seen.green() - green.green()) <= 3 &&
                std::abs(seen.blue() - green.blue()) <= 3) {
                ++discPixels;
            }
            if (std::max({seen.red(), seen.green(), seen.blue()}) < 60) ++black;
        }
    }
    // The first frame's disc, 20 points in radius, is some 1250 pixels.
    EXPECT_GT(discPixels, 1100) << "the first frame shows at the map";
    EXPECT_EQ(black, 0) << "nothing black shows";
}

// The pop ripple and every cursor cue, shown as the program shows them at the pointer: the moment
// the server maps the window, before the program paints anything into it (its first exposure is
// held until the picture is taken, as on a machine too busy to paint), every pixel of the
// window's square shows either the cue's first frame or the white paper beneath, never black.
// Each cue is shown over the paper alone: the cue before it, taken down, may have left its last
// frame on the screen until the paper repaints, and that frame is not the new cue's.
TEST_F(OverlaysOnX, TheRippleAndEachCursorCueShowTheirFirstFrameTheMomentTheyAreMapped) {
    QWidget paper;
    ASSERT_TRUE(showPaper(paper));
    PopRippleOverlay overlay;
    overlay.reduceMotion = [] { return false; };
    const auto cues = everyCue(overlay);
    for (const auto& [name, show] : cues) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(paperShowsAlone()) << "the screen shows the paper alone before the cue";
        test::ScreenAtMap atMap(display.name(), 0, QRect());
        QImage screen, firstFrame;
        // Qt's first exposure of the cue's window waits for the picture; the frame the cue was
        // shaped for is what it would then paint.
        HeldExposures held(
            [&] {
                screen = atMap.picture();
                firstFrame = overlay.panel()->grab().toImage();
            },
            [&](QObject* object) { return overlay.panel() != nullptr && object == overlay.panel()->windowHandle(); });
        application->installEventFilter(&held);
        show();
        const bool mapped = workUntil([&] { return !screen.isNull(); });
        application->removeEventFilter(&held);
        ASSERT_TRUE(mapped) << "the map was seen";
        ASSERT_NE(overlay.panel(), nullptr);
        const QRect square = overlay.panel()->geometry();
        ASSERT_EQ(firstFrame.size(), square.size());
        firstFrame = firstFrame.convertToFormat(QImage::Format_ARGB32);
        const auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
        };
        int framePixels = 0;
        std::vector<QPoint> foreign;
        for (int y = 0; y < square.height(); ++y) {
            for (int x = 0; x < square.width(); ++x) {
                const QColor seen = screen.pixelColor(square.x() + x, square.y() + y);
                const QColor own = firstFrame.pixelColor(x, y);
                if (own.alpha() == 255 && near(seen, own)) {
                    ++framePixels;
                } else if (!near(seen, Qt::white)) {
                    foreign.push_back({x, y});
                }
            }
        }
        if (!foreign.empty()) {
            const QColor first = screen.pixelColor(square.topLeft() + foreign.front());
            ADD_FAILURE() << foreign.size() << " of the " << square.width() * square.height()
                          << " pixels show neither the first frame nor the paper, the first at (" << foreign.front().x() << ", "
                          << foreign.front().y() << ") in rgb(" << first.red() << ", " << first.green() << ", " << first.blue() << ")";
        }
        overlay.panel()->hide();
        QApplication::processEvents();
    }
}

// Every pixel a cue draws at some tick of its frame grid (0, 16, 32, … ms and its end), widened by
// a pixel for the rounding of a frame drawn apart from this one: outside it the cue never draws.
std::vector<bool> everDrawn(const CueScene& scene) {
    CueCanvas canvas(scene);
    const int side = canvas.width();
    std::vector<bool> drawn(std::size_t(side * side), false);
    const double end = scene.animationEnd();
    for (double at = 0;; at = std::min(at + 0.016, end)) {
        canvas.freezeAt(at);
        const QImage frame = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                if (qAlpha(frame.pixel(x, y)) == 0) continue;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (x + dx >= 0 && x + dx < side && y + dy >= 0 && y + dy < side) drawn[std::size_t((y + dy) * side + x + dx)] = true;
                    }
                }
            }
        }
        if (at >= end) break;
    }
    return drawn;
}

// The pop ripple and every cursor cue, watched on the screen over a white window from the moment
// they show until after their animation has ended, on a screen with no compositor and on one
// whose compositor announced itself but does not blend (a compositor that stopped blending, or
// stopped in the second before it is asked again; Xvfb never blends): each look shows, in the
// cue's square, the paper wherever the cue never draws, never black nor any other pixel of its
// window. Once the animation has ended the cue shows nothing at all.
TEST_F(OverlaysOnX, CuesShowNothingBeyondTheirDrawingFrameAfterFrameWithOrWithoutACompositor) {
    for (const bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "a compositor that does not blend" : "no compositor");
        std::optional<test::XTestWindow> compositor;
        if (announced) {
            ASSERT_NO_FATAL_FAILURE(announceCompositor(compositor));
        }
        QWidget paper;
        ASSERT_TRUE(showPaper(paper));
        PopRippleOverlay overlay;
        overlay.reduceMotion = [] { return false; };
        const auto cues = everyCue(overlay, CursorCueStyle::originalPop);
        for (const auto& [name, show] : cues) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(paperShowsAlone()) << "the screen shows the paper alone before the cue";
            show();
            CueCanvas* cue = overlay.panel();
            ASSERT_NE(cue, nullptr);
            const QRect square = cue->geometry();
            const std::vector<bool> drawn = everDrawn(cue->scene());
            const double end = cue->scene().animationEnd();
            int looks = 0, looksAfterEnd = 0;
            bool finished = false;  // as of the look before: the cue had shown its last frame
            std::optional<std::string> foreign;
            const bool watched = test::screenShowsWithin(display.name(), [&](const QImage& screen) {
                // The picture was taken after the look before, and so after whatever the cue had
                // shown by then.
                const bool ended = std::exchange(finished, cue->elapsed() > end && !cue->isAnimating());
                ++looks;
                for (int y = 0; y < square.height() && !foreign; ++y) {
                    for (int x = 0; x < square.width() && !foreign; ++x) {
                        if (!ended && drawn[std::size_t(y * square.width() + x)]) continue;
                        const QColor seen = screen.pixelColor(square.x() + x, square.y() + y);
                        if (std::min({seen.red(), seen.green(), seen.blue()}) < 252) {
                            foreign = "(" + std::to_string(x) + ", " + std::to_string(y) + ") shows " + seen.name().toStdString() +
                                      (ended ? " after the animation" : " where the cue never draws");
                        }
                    }
                }
                if (ended) ++looksAfterEnd;
                return foreign.has_value() || looksAfterEnd >= 2;
            });
            EXPECT_TRUE(watched) << "the animation was watched to its end";
            EXPECT_FALSE(foreign) << "in the look " << looks << ", " << foreign.value_or("");
            cue->hide();
            QApplication::processEvents();
        }
    }
}

// The held-sound cue's orbiting dots, watched on the screen frame after frame over a white window,
// on a screen with no compositor and on one whose compositor announced itself but does not
// blend, while the cue's clock moves on between any two readings of it (as on a machine where a
// frame's paint comes well after the frame began): every look shows the dots' teal rings, never
// cut away by the shape of an earlier moment. The dots turn further than their own width between
// two readings, so a frame cut to an earlier shape shows next to none of its teal; a whole one
// shows about as much as a still frame (more or less by how the turned rings meet the pixels).
TEST_F(OverlaysOnX, TheHeldCuesMovingDrawingIsNeverCutToAnEarlierFramesShape) {
    constexpr int side = HeldSoundOverlay::side;
    // Above the title: where the dots go round.
    const QRect dotsArea(0, 0, side, side - 14);
    const auto teal = [](QColor c) { return c.green() > 180 && c.blue() > 150 && c.red() < 140; };
    const auto stillFrame = HeldSoundOverlay::makeView(RoviroSound::hum, HeldSoundCueStyle::orbit, true);
    const QImage still = stillFrame->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int stillTeal = 0;
    for (int y = dotsArea.top(); y <= dotsArea.bottom(); ++y) {
        for (int x = dotsArea.left(); x <= dotsArea.right(); ++x) {
            stillTeal += still.pixelColor(x, y).alpha() > 200 && teal(still.pixelColor(x, y)) ? 1 : 0;
        }
    }
    ASSERT_GT(stillTeal, 60) << "three teal rings";

    for (const bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "a compositor that does not blend" : "no compositor");
        std::optional<test::XTestWindow> compositor;
        if (announced) {
            ASSERT_NO_FATAL_FAILURE(announceCompositor(compositor));
        }
        QWidget paper;
        ASSERT_TRUE(showPaper(paper));
        HeldSoundOverlay overlay;
        overlay.reduceMotion = [] { return false; };
        // A quarter of a second passes between any two readings: the dots turn 37.5° each time,
        // further than their own width.
        double now = 100;
        overlay.uptime = [&now] { return now += 0.25; };
        overlay.update(RoviroSound::hum, HeldSoundCueStyle::orbit, 600, QPoint(300, 240));
        QWidget* cue = overlay.window();
        ASSERT_NE(cue, nullptr);
        ASSERT_TRUE(test::waitUntilViewable(display, cue->winId()));
        const QRect square = cue->geometry();
        const double shownAt = now;
        int looks = 0;
        std::optional<std::string> cut;
        const bool watched = test::screenShowsWithin(display.name(), [&](const QImage& screen) {
            ++looks;
            int seen = 0;
            for (int y = dotsArea.top(); y <= dotsArea.bottom(); ++y) {
                for (int x = dotsArea.left(); x <= dotsArea.right(); ++x) {
                    seen += teal(screen.pixelColor(square.x() + x, square.y() + y)) ? 1 : 0;
                }
            }
            if (seen < stillTeal / 2) {
                cut = std::to_string(seen) + " teal pixels of the dots shown where a still frame draws " + std::to_string(stillTeal);
            }
            // Several looks over frames seconds of the cue's time apart.
            return cut.has_value() || (looks >= 8 && now - shownAt >= 2);
        });
        EXPECT_TRUE(watched) << "the cue was watched over many frames";
        EXPECT_FALSE(cut) << "in the look " << looks << ", " << cut.value_or("");
        overlay.hide(std::nullopt);
        QApplication::processEvents();
    }
}

// The speech light with no sound is a bare outline, shaped to it; red at once when speech is
// matched, its shape becomes the whole square, and the whole square shows red, not only the
// outline it had.
TEST_F(OverlaysOnX, TheSpeechLightShowsItsWholeSquareWhenItFills) {
    QWidget paper;
    ASSERT_TRUE(showPaper(paper));
    SpeechLight light;
    light.visibleFrame = [] { return std::optional<QRect>(QRect(0, 0, 640, 480)); };
    light.uptime = [] { return 100.0; };
    light.show();
    ASSERT_NE(light.window(), nullptr);
    ASSERT_TRUE(test::waitUntilViewable(display, light.window()->winId()));
    ASSERT_EQ(light.shownState(), SpeechLight::State::noAudio);
    ASSERT_TRUE(workUntil([&] { return !light.window()->mask().isEmpty(); })) << "shaped to its outline";
    const QRegion outline = light.window()->mask();

    RoviroLiveFrame speech;
    speech.matchedSincePrevious.insert(RoviroSound::speech);
    speech.peakProbabilities.insert_or_assign(RoviroSound::speech, 0.9f);
    light.update(speech, 100.0, 1.0);
    ASSERT_EQ(light.shownState(), SpeechLight::State::blocking);
    ASSERT_NE(light.window()->mask(), outline) << "shaped to the whole square";
    const QColor red = light.window()->grab().toImage().pixelColor(8, 8);
    ASSERT_EQ(red.alpha(), 255);

    // Every point of the square clear of its rounded corners.
    const QRect inside = light.window()->geometry().adjusted(3, 3, -3, -3);
    int wrong = 0;
    QColor first;
    const bool shown = test::screenShowsWithin(display.name(), [&](const QImage& screen) {
        wrong = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QColor seen = screen.pixelColor(x, y);
                if (std::abs(seen.red() - red.red()) > 3 || std::abs(seen.green() - red.green()) > 3 ||
                    std::abs(seen.blue() - red.blue()) > 3) {
                    if (wrong++ == 0) first = seen;
                }
            }
        }
        return wrong == 0;
    });
    EXPECT_TRUE(shown) << wrong << " of " << inside.width() * inside.height() << " points inside the square are not "
                        << red.name().toStdString() << ", the first " << first.name().toStdString();
}

}  // namespace
}  // namespace overlays_on_display_tests
}  // namespace burlix
