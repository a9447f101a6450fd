// Painting shortcuts that must not show: a cue layer with a wide glow, drawn from its pictures,
// looks as when drawn afresh at every moment of its spread and fade; the hiss trace, stroked in
// bands, matches one stroke of each whole line; a kept cue frame serves only the same scene at
// the same ratio, within the store's limit; on a bare X display the window's shape is that of the
// frame it shows, also when a second cue of the same scene shows the kept frames.
#include "Burlix/ui/cues/CueCanvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <QApplication>
#include <QBitmap>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QTimer>

#include "Burlix/ui/hiss/HissHistoryChart.h"
#include "support/Screenshot.h"
#include "support/XvfbDisplay.h"

namespace burlix {
namespace cue_canvas_tests {
namespace {

class CueCanvasTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { application.reset(); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

// The same on a private X display of its own, without a compositor.
class CueCanvasOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.started()) GTEST_SKIP() << display.problem();
        qtHere.emplace(display);
        application = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { application.reset(); }

    test::XvfbDisplay display;
    std::optional<test::QtOnDisplay> qtHere;
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

struct Difference {
    int largest = 0;
    double mean = 0;
};

Difference compare(const QImage& first, const QImage& second) {
    const QImage a = first.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage b = second.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Difference difference;
    if (a.size() != b.size()) return {255, 255};
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int most = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                       std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            difference.largest = std::max(difference.largest, most);
            sum += most;
        }
    }
    difference.mean = sum / double(a.width() * a.height());
    return difference;
}

// A jagged ring with a dark edge and a wide glow that spreads from a third of its size past its
// own and fades, turning and drifting; `afresh` adds an outline that is only whole after the
// first hundredth of a second, which has the canvas draw the layer anew each frame.
CueScene spreadingRing(bool afresh) {
    CueScene scene(160);
    CueLayer layer;
    layer.name = "ring";
    for (int index = 0; index < 48; ++index) {
        const double angle = 2 * std::numbers::pi * index / 48, radius = 40 + (index % 2 ? 4 : -3);
        layer.path.vertices.push_back({80 + radius * std::cos(angle), 80 + radius * std::sin(angle)});
    }
    layer.colour = {0.3, 0.85, 1.0, 1};
    layer.lineWidth = 3;
    layer.shadowColour = {0.6, 0.4, 1.0, 0.9};
    layer.shadowOpacity = 0.8;
    layer.shadowRadius = 9;
    layer.edgeWidth = 5;
    layer.edgeColour = {0, 0, 0.2, 0.5};
    layer.pivot = CuePoint{76, 83};
    const std::size_t index = scene.addLayer(layer);
    CueAnimation spread;
    spread.duration = 0.6;
    spread.scale = {{0.3, 1.25, 0.9}, {0, 0.4, 1}, {CueTiming::easeOut, CueTiming::easeInEaseOut}};
    spread.opacity = {{0, 1, 0.2}, {0, 0.3, 1}, {}};
    spread.rotation = CueKeyframes::between(0, 0.7, CueTiming::linear);
    spread.translationX = CueKeyframes::between(0, 6.5, CueTiming::linear);
    if (afresh) {
        spread.strokeEnd = {{0.999, 1, 1}, {0, 0.01 / 0.6, 1}, {}};
    }
    scene.animate(index, spread);
    return scene;
}

QImage frameAt(CueScene scene, double seconds) {
    CueCanvas canvas(std::move(scene));
    canvas.freezeAt(seconds);
    return canvas.grab().toImage();
}

TEST_F(CueCanvasTest, AWideGlowDrawnFromPicturesLooksAsDrawnAfresh) {
    // Moments at each of the picture scales: a third, two thirds and all of the largest, while
    // fading in, at full strength and fading out.
    for (const double seconds : {0.02, 0.06, 0.1, 0.16, 0.3, 0.45, 0.58}) {
        const QImage pictured = frameAt(spreadingRing(false), seconds);
        const QImage afresh = frameAt(spreadingRing(true), seconds);
        const Difference difference = compare(pictured, afresh);
        // Shrinking and turning a picture softens its edges a little; nothing more.
        EXPECT_LE(difference.largest, 64) << seconds;
        EXPECT_LE(difference.mean, 2.5) << seconds;
        int painted = 0;
        for (int y = 0; y < pictured.height(); ++y) {
            for (int x = 0; x < pictured.width(); ++x) painted += pictured.pixelColor(x, y).alpha() > 40 ? 1 : 0;
        }
        EXPECT_GT(painted, 100) << seconds << ": the ring is there";
    }
}

HissDetectorFrame jaggedFrame(std::int64_t index) {
    HissDetectorFrame frame;
    frame.frameIndex = index;
    frame.matchScore = 4 + float(index % 9);
    frame.brightnessHz = 6000 + float(index % 50) * 80;
    frame.proposedSpeed = 0.2f + float(index % 7) * 0.1f;
    frame.isActive = index % 90 < 40;
    return frame;
}

// The plot at `ratio` device pixels per point, moved by `offset`; with `whole` the painter's
// drawing is scaled by a hair, which has each line stroked whole.
QImage tracePlot(const std::vector<HissDetectorFrame>& frames, double ratio, double offset, bool whole) {
    QImage image(int(600 * ratio), int(118 * ratio), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(offset, offset);
    if (whole) painter.scale(1 + 1e-9, 1 + 1e-9);
    HissHistoryPlot::draw(painter, 600 - 2 * offset, 118 - 2 * offset, frames, 5);
    return image;
}

TEST_F(CueCanvasTest, TheBandedHissTraceMatchesWholeStrokes) {
    struct Row {
        int frames;
        double ratio;
        double offset;
    };
    const Row rows[] = {{240, 1, 0}, {240, 2, 8}, {240, 1.25, 8}, {30, 1, 8}, {3, 2, 0}, {700, 1, 0}};
    for (const Row& row : rows) {
        std::vector<HissDetectorFrame> frames;
        for (std::int64_t index = 1; index <= row.frames; ++index) frames.push_back(jaggedFrame(index));
        const Difference difference =
            compare(tracePlot(frames, row.ratio, row.offset, false), tracePlot(frames, row.ratio, row.offset, true));
        EXPECT_LE(difference.largest, 2) << row.frames << " frames at " << row.ratio;
        EXPECT_LE(difference.mean, 0.01) << row.frames << " frames at " << row.ratio;
    }
}

// Runs the event loop until the shown `canvas` has stopped animating, at most 10 s; whether it has.
bool playsToItsEnd(const CueCanvas& canvas) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (!canvas.isAnimating()) loop.quit();
    });
    check.start(20);
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    return !canvas.isAnimating();
}

// A disc `side` points wide in `colour` that grows for `seconds`, at `pace`.
CueScene growingDisc(double side, CueColour colour, double seconds, CueTiming pace = CueTiming::easeOut) {
    CueScene scene(side);
    CueLayer disc;
    disc.path.centre = {side / 2, side / 2};
    disc.path.radius = side / 3;
    disc.filled = true;
    disc.colour = colour;
    CueAnimation grow;
    grow.duration = seconds;
    grow.scale = CueKeyframes::between(0.3, 1, pace);
    grow.opacity = CueKeyframes::between(1, 1, CueTiming::linear);
    scene.animate(scene.addLayer(disc), grow);
    return scene;
}

CueFrameStore::Frame filled(int side, QColor colour) {
    QImage pixels(side, side, QImage::Format_ARGB32_Premultiplied);
    pixels.fill(colour);
    return {pixels, {}};
}

// A kept frame serves only a cue that draws the same at the same ratio, shaped the same way; a
// change of ratio or of shaping drops what was kept.
TEST(CueFrameStoreTest, AKeptFrameServesOnlyTheSameSceneAtTheSameRatio) {
    const CueColour orange{0.9, 0.5, 0.1, 1};
    struct Row {
        const char* what;
        CueScene scene;
        double ratio;
        bool shaped;
        bool found;
    };
    const Row rows[] = {
        {"the same scene built again", growingDisc(60, orange, 0.3), 1, false, true},
        {"another colour", growingDisc(60, {0.9, 0.5, 0.2, 1}, 0.3), 1, false, false},
        {"another size", growingDisc(64, orange, 0.3), 1, false, false},
        {"another motion", growingDisc(60, orange, 0.4), 1, false, false},
        {"another ratio", growingDisc(60, orange, 0.3), 2, false, false},
        {"shaped", growingDisc(60, orange, 0.3), 1, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CueFrameStore store(1u << 20);
        const auto first = store.framesFor(growingDisc(60, orange, 0.3), 1, false);
        store.keep(*first, 3, filled(60, Qt::red));
        ASSERT_NE(first->find(3), nullptr);

        const auto other = store.framesFor(row.scene, row.ratio, row.shaped);
        EXPECT_EQ(other->find(3) != nullptr, row.found);
        EXPECT_EQ(other->find(2), nullptr) << "only the frame kept";
        const bool sameDrawing = row.ratio == 1 && !row.shaped;
        EXPECT_EQ(store.framesFor(growingDisc(60, orange, 0.3), 1, false)->find(3) != nullptr, sameDrawing)
            << "kept for its own scene while the ratio and shaping stay";
        EXPECT_EQ(store.bytes(), sameDrawing ? 60u * 60 * 4 : 0u);
    }
}

// What the store keeps stays within its limit, the oldest scene's frames giving way; a frame
// where nothing moved shares the image of the one before it, which is how a window knows it has
// nothing new to show.
TEST(CueFrameStoreTest, KeepsWithinItsLimitAndSharesFramesWhereNothingMoved) {
    const std::size_t frame = 40 * 40 * 4;
    CueFrameStore store(3 * frame, 4);
    const auto older = store.framesFor(growingDisc(40, {1, 0, 0, 1}, 0.3), 1, false);
    store.keep(*older, 0, filled(40, Qt::red));
    store.keep(*older, 1, filled(40, Qt::darkRed));
    store.keep(*older, 2, filled(40, Qt::darkRed));
    EXPECT_EQ(store.bytes(), 2 * frame) << "the unchanged frame costs nothing";
    ASSERT_NE(older->find(2), nullptr);
    EXPECT_EQ(older->find(2)->pixels.cacheKey(), older->find(1)->pixels.cacheKey());
    EXPECT_NE(older->find(1)->pixels.cacheKey(), older->find(0)->pixels.cacheKey());

    const auto newer = store.framesFor(growingDisc(40, {0, 0, 1, 1}, 0.3), 1, false);
    store.keep(*newer, 0, filled(40, Qt::blue));
    EXPECT_EQ(store.bytes(), 3 * frame);
    store.keep(*newer, 1, filled(40, Qt::darkBlue));
    EXPECT_LE(store.bytes(), 3 * frame);
    EXPECT_NE(newer->find(1), nullptr) << "the older scene gave way";
    EXPECT_EQ(store.framesFor(growingDisc(40, {1, 0, 0, 1}, 0.3), 1, false)->find(0), nullptr);
    EXPECT_EQ(newer->find(0)->pixels.pixelColor(5, 5), QColor(Qt::blue));

    // A frame larger than the limit is never kept, and takes nothing from what is.
    const auto huge = store.framesFor(growingDisc(100, {0, 1, 0, 1}, 0.3), 1, false);
    store.keep(*huge, 0, filled(100, Qt::green));
    EXPECT_EQ(huge->find(0), nullptr);
    EXPECT_LE(store.bytes(), 3 * frame);
}

// On a bare X display (no compositor) each frame is drawn once, for the window and for its shape:
// once the animation stops, the window is shaped by the last frame it shows.
TEST_F(CueCanvasOnX, TheShapeIsThatOfTheLastFrame) {

    // An opaque disc that grows to half its window, off centre.
    CueScene scene(120);
    CueLayer disc;
    disc.name = "disc";
    disc.path.centre = {50, 70};
    disc.path.radius = 30;
    disc.filled = true;
    disc.colour = {0.9, 0.5, 0.1, 1};
    disc.pivot = CuePoint{50, 70};
    CueAnimation grow;
    grow.duration = 0.3;
    grow.scale = CueKeyframes::between(0.3, 1, CueTiming::easeOut);
    grow.opacity = CueKeyframes::between(1, 1, CueTiming::linear);
    scene.animate(scene.addLayer(disc), grow);
    CueCanvas canvas(std::move(scene));
    canvas.show();
    ASSERT_TRUE(playsToItsEnd(canvas)) << "the animation ended";

    const QImage last = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QRegion expected(QBitmap::fromImage(last.createAlphaMask()));
    EXPECT_FALSE(expected.isEmpty());
    EXPECT_NE(expected, QRegion(canvas.rect())) << "the ring does not fill its window";
    EXPECT_EQ(canvas.mask(), expected);
}

// A cue whose motion is over before its window shows (a busy machine, a short cue) still ends on
// its last frame, shaped by it, and not on the first frame it was mapped with.
TEST_F(CueCanvasOnX, ACueWhoseMotionEndedBeforeItShowedEndsOnItsLastFrame) {

    // Grows from a third of its size in a microsecond: over before anything can show.
    CueCanvas canvas(growingDisc(90, {0.2, 0.7, 0.3, 1}, 1e-6, CueTiming::linear));
    canvas.show();
    ASSERT_TRUE(playsToItsEnd(canvas)) << "the animation ended";
    int area = 0;
    for (const QRect& band : canvas.mask()) area += band.width() * band.height();
    // The full disc, 30 points across its radius, covers about 2,800 pixels; its first frame
    // about 250.
    EXPECT_GT(area, 2500);
    EXPECT_LT(area, 3100);
}

// A second cue of the same scene shows the frames the first one kept: its window ends shaped by
// the last of them and showing it, as one that drew its own. A disc that eases out ends with
// frames of one shape; one that grows at an even pace gains a ring with its very last frame,
// which must show too.
TEST_F(CueCanvasOnX, ACueShowingKeptFramesEndsShapedByTheLastOne) {

    struct Row {
        const char* what;
        CueTiming pace;
    };
    for (const Row& row : {Row{"easing out", CueTiming::easeOut}, Row{"growing until its last frame", CueTiming::linear}}) {
        SCOPED_TRACE(row.what);
        const CueScene scene = growingDisc(90, {0.2, 0.7, 0.3, 1}, 0.25, row.pace);
        for (const char* which : {"the first cue", "the second cue"}) {
            SCOPED_TRACE(which);
            CueCanvas canvas(scene);
            canvas.move(30, 40);
            canvas.show();
            ASSERT_TRUE(playsToItsEnd(canvas)) << "the animation ended";
            EXPECT_GT(CueFrameStore::shared().bytes(), 0u) << "frames are kept";

            const QImage last = canvas.grab().toImage().convertToFormat(QImage::Format_ARGB32);
            const QRegion expected(QBitmap::fromImage(last.createAlphaMask()));
            EXPECT_NE(expected, QRegion(canvas.rect())) << "the disc does not fill its window";
            EXPECT_EQ(canvas.mask(), expected);

            // On screen, every pixel inside the shape is the disc's own colour, up to its edge.
            const QColor green(51, 179, 77);
            int inside = 0, wrong = 0;
            const bool shown = test::screenShowsWithin(display.name(), [&](const QImage& screen) {
                inside = wrong = 0;
                for (const QRect& band : canvas.mask()) {
                    for (int y = band.top(); y <= band.bottom(); ++y) {
                        for (int x = band.left(); x <= band.right(); ++x) {
                            const QColor seen = screen.pixelColor(canvas.pos() + QPoint(x, y));
                            ++inside;
                            const bool near = std::abs(seen.red() - green.red()) <= 3 && std::abs(seen.green() - green.green()) <= 3 &&
                                              std::abs(seen.blue() - green.blue()) <= 3;
                            wrong += near ? 0 : 1;
                        }
                    }
                }
                return wrong == 0;
            });
            EXPECT_GT(inside, 1000);
            EXPECT_TRUE(shown) << wrong << " of " << inside << " pixels inside the shape are not the disc's";
        }
    }
}

}  // namespace
}  // namespace cue_canvas_tests
}  // namespace burlix
