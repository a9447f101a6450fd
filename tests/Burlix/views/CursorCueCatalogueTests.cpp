// The cursor cue styles as data: how long each moves (with and without reduced motion), which
// burst and marks it draws in which order, the marks' motions sampled at hand-computed moments,
// and the outlines they are made of.
#include "Burlix/views/CursorCueCatalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace burlix {
namespace cursor_cue_catalogue_tests {
namespace {

using Style = CursorCueStyle;

std::vector<std::string> names(const CueScene& scene) {
    std::vector<std::string> found;
    for (const CueLayer& layer : scene.layers()) found.push_back(layer.name);
    return found;
}

const CueLayer& named(const CueScene& scene, const std::string& name) {
    for (const CueLayer& layer : scene.layers()) {
        if (layer.name == name) return layer;
    }
    ADD_FAILURE() << "no layer " << name;
    return scene.layers().front();
}

std::size_t indexOf(const CueScene& scene, const std::string& name) {
    for (std::size_t i = 0; i < scene.layers().size(); ++i) {
        if (scene.layers()[i].name == name) return i;
    }
    ADD_FAILURE() << "no layer " << name;
    return 0;
}

TEST(CursorCueCatalogue, EachStyleDrawsItsBurstAndMarksInOrderAndEndsOnTime) {
    struct Row {
        Style style;
        double end;
        std::vector<std::string> layers;
    };
    const Row rows[] = {
        {Style::pulse, 0.70, {"outer-ring", "inner-ring"}},
        {Style::spark, 0.655, {"cue-burst", "diagonal-rays", "cardinal-rays"}},
        {Style::orbit, 0.62, {"cue-burst", "lower-orbit", "upper-orbit"}},
        {Style::bellRing, 0.75, {"cue-burst", "bell-waves", "bell-echo", "bell-body", "bell-clapper"}},
        {Style::zzhDrift, 0.76, {"cue-burst", "zzh-1", "zzh-2", "zzh-3"}},
        {Style::cancelSlash, 0.655, {"cue-burst", "cancel-echo", "cancel-circle", "cancel-slash"}},
        {Style::dismissX, 0.64, {"cue-burst", "dismiss-break", "dismiss-cross"}},
        {Style::stopSign, 0.655, {"cue-burst", "stop-brake", "stop-octagon", "stop-bar"}},
        {Style::erase, 0.68, {"cue-burst", "erase-traces", "erase-body", "erase-strike"}},
        {Style::nothingToCancel, 0.62, {"cue-burst", "idle-echo", "idle-ring"}},
        {Style::nothingToInsert, 0.62, {"cue-burst", "caret-beam"}},
        {Style::pending, 0.5, {"pending-sweep", "pending-halo"}},
        {Style::speechBlocked, 0.65, {"cue-burst", "speech-bubble", "speech-strike"}},
        {Style::off, 0, {}},
        {Style::originalPop, 0, {}},
    };
    for (const Row& row : rows) {
        const std::string style(rawValue(row.style));
        const CueScene moving = CursorCueCatalogue::build(row.style, false);
        EXPECT_EQ(moving.side(), 112) << style;
        EXPECT_NEAR(moving.animationEnd(), row.end, 1e-12) << style;
        EXPECT_EQ(names(moving), row.layers) << style;
        const CueScene reduced = CursorCueCatalogue::build(row.style, true);
        EXPECT_NEAR(reduced.animationEnd(), row.layers.empty() ? 0 : 0.45, 1e-12) << style;
        EXPECT_EQ(names(reduced), row.layers) << style << ": reduced motion keeps every mark";
    }
}

TEST(CursorCueCatalogue, ReducedMotionLeavesOnlyTheFades) {
    for (const Style style : allCases<Style>()) {
        const CueScene scene = CursorCueCatalogue::build(style, true);
        for (const CueLayer& layer : scene.layers()) {
            ASSERT_EQ(layer.animations.size(), 1u) << layer.name << ": no sweep";
            const CueAnimation& group = layer.animations[0];
            EXPECT_EQ(group.delay, 0) << layer.name;
            EXPECT_LE(group.duration, 0.45) << layer.name;
            EXPECT_FALSE(group.opacity.values.empty()) << layer.name;
            for (const CueKeyframes* still : {&group.scale, &group.rotation, &group.translationX, &group.translationY,
                                              &group.strokeEnd}) {
                EXPECT_TRUE(still->values.empty()) << rawValue(style) << " " << layer.name;
            }
        }
    }
    // The burst keeps its length.
    EXPECT_EQ(named(CursorCueCatalogue::build(Style::spark, true), "cue-burst").animations[0].duration, 0.42);
}

TEST(CursorCueCatalogue, MarksFadeGrowTurnSwingShakeAndSlideAsSampled) {
    // A mark's fade: 0, peak, peak, 0.85 peak, 0 at 0, 0.1, 0.42, 0.68, 1 of its length.
    const CueScene pulse = CursorCueCatalogue::build(Style::pulse, false);
    const std::size_t outer = indexOf(pulse, "outer-ring");  // delay 0.08, 0.62 s, 0.8 → 1.4 ease-out
    EXPECT_EQ(pulse.sample(0.05)[outer], (CueLayerSample{0.8, 0})) << "before its delay: first values";
    EXPECT_NEAR(pulse.sample(0.08 + 0.062)[outer].opacity, 1, 1e-12);
    EXPECT_NEAR(pulse.sample(0.08 + 0.5 * 0.62)[outer].opacity, 1 - 0.15 * (0.5 - 0.42) / 0.26, 1e-9);
    EXPECT_NEAR(pulse.sample(0.08 + 0.68 * 0.62)[outer].opacity, 0.85, 1e-9);
    EXPECT_NEAR(pulse.sample(0.08 + 0.5 * 0.62)[outer].scale,
                0.8 + 0.6 * cueTimingValue(CueTiming::easeOut, 0.5), 1e-12);
    EXPECT_EQ(pulse.sample(5)[outer], (CueLayerSample{1.4, 0})) << "after its end: last values";

    // The pending halo's peak caps its fade.
    const CueScene pending = CursorCueCatalogue::build(Style::pending, false);
    const std::size_t halo = indexOf(pending, "pending-halo");
    EXPECT_NEAR(pending.sample(0.15)[halo].opacity, 0.55f, 1e-7);
    EXPECT_NEAR(pending.sample(0.68 * 0.5)[halo].opacity, 0.85 * double(0.55f), 1e-7);
    EXPECT_EQ(named(pending, "pending-halo").shadowOpacity, 0) << "no glow";

    // The pending sweep turns a quarter clockwise about the badge point while its outline draws
    // itself from a tenth to whole within 0.18 s.
    const std::size_t sweep = indexOf(pending, "pending-sweep");
    const CueLayer& sweepLayer = pending.layers()[sweep];
    ASSERT_TRUE(sweepLayer.pivot);
    EXPECT_NEAR(sweepLayer.pivot->x, 56 + 1.2 * 17, 1e-12) << "the pivot scales with the path";
    EXPECT_NEAR(sweepLayer.pivot->y, 76.4, 1e-12);
    EXPECT_NEAR(pending.sample(0)[sweep].strokeEnd, 0.1, 1e-12);
    EXPECT_NEAR(pending.sample(0.09)[sweep].strokeEnd, 0.1 + 0.9 * cueTimingValue(CueTiming::easeOut, 0.5), 1e-9);
    EXPECT_NEAR(pending.sample(0.3)[sweep].strokeEnd, 1, 1e-12);
    EXPECT_NEAR(pending.sample(0.5)[sweep].rotation, -std::numbers::pi / 2, 1e-12);

    // The bell swings through its six values, evenly spaced on an eased clock; the clapper 1.35
    // times as far, about the same pivot.
    const CueScene bell = CursorCueCatalogue::build(Style::bellRing, false);
    const std::size_t body = indexOf(bell, "bell-body");
    const std::size_t clapper = indexOf(bell, "bell-clapper");
    double t = 0;  // the moment the eased clock reaches the second key (0.2)
    for (double low = 0, high = 1, step = 0; step < 60; ++step) {
        t = (low + high) / 2;
        (cueTimingValue(CueTiming::easeInEaseOut, t) < 0.2 ? low : high) = t;
    }
    EXPECT_NEAR(bell.sample(t * 0.62)[body].rotation, 0.38, 1e-6);
    EXPECT_NEAR(bell.sample(0.03 + t * 0.62)[clapper].rotation, 0.38 * 1.35, 1e-6);
    EXPECT_EQ(named(bell, "bell-body").pivot, named(bell, "bell-clapper").pivot);

    // The speech bubble shakes: key times 0, 0.07, …, 0.35 and the last at 1, offsets × 1.2.
    const CueScene blocked = CursorCueCatalogue::build(Style::speechBlocked, false);
    const CueKeyframes& shake = named(blocked, "speech-bubble").animations[0].translationX;
    EXPECT_EQ(shake.keyTimes.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(shake.keyTimes[i], 0.07 * double(i), 1e-12);
    EXPECT_EQ(shake.keyTimes.back(), 1);
    EXPECT_NEAR(blocked.sample(0.07 * 0.62)[indexOf(blocked, "speech-bubble")].translationX, -4.2, 1e-9);
    // Its burst shrinks while every other grows.
    EXPECT_NEAR(blocked.sample(0)[0].scale, 1.5, 1e-12);
    EXPECT_NEAR(blocked.sample(1)[0].scale, 0.9, 1e-12);

    // The Zs slide right and up by (4, 5) × 1.2, centred on their place.
    const CueScene zzh = CursorCueCatalogue::build(Style::zzhDrift, false);
    const std::size_t third = indexOf(zzh, "zzh-3");
    EXPECT_NEAR(zzh.sample(0.14)[third].translationX, -2.4, 1e-12);
    EXPECT_NEAR(zzh.sample(1)[third].translationY, 3, 1e-12);
    // The erase traces slide only sideways.
    const CueScene erase = CursorCueCatalogue::build(Style::erase, false);
    EXPECT_TRUE(named(erase, "erase-traces").animations[0].translationY.values.empty());
    EXPECT_FALSE(named(erase, "erase-body").animations[0].translationY.values.empty());
}

TEST(CursorCueCatalogue, LinesAreScaledAboutThePointerWithADarkEdge) {
    const CueScene cancel = CursorCueCatalogue::build(Style::cancelSlash, false);
    const CueLayer& slash = named(cancel, "cancel-slash");
    EXPECT_NEAR(slash.lineWidth, 3.6, 1e-12);
    EXPECT_NEAR(slash.edgeWidth, 6.6, 1e-12);
    EXPECT_EQ(slash.edgeColour, (CueColour{0, 0, 0, 0.55}));
    EXPECT_EQ(slash.colour, CursorCueCatalogue::paleCoral);
    EXPECT_EQ(slash.shadowOpacity, 0.8);
    EXPECT_EQ(slash.shadowRadius, 3.5);
    // v + (−5, −5) → v + (5, 5) with v = (73, 73), scaled 1.2 about (56, 56).
    ASSERT_EQ(slash.path.polylines.size(), 1u);
    const std::vector<CuePoint> expected{{56 + 1.2 * 12, 56 + 1.2 * 12}, {56 + 1.2 * 22, 56 + 1.2 * 22}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(slash.path.polylines[0].points[i].x, expected[i].x, 1e-12);
        EXPECT_NEAR(slash.path.polylines[0].points[i].y, expected[i].y, 1e-12);
    }
    // The burst: radius 16 drawn 19.2, lines 2.16 and 5.16.
    const CueLayer& burst = named(cancel, "cue-burst");
    EXPECT_NEAR(burst.lineWidth, 2.16, 1e-12);
    EXPECT_NEAR(burst.edgeWidth, 5.16, 1e-12);
    for (const CuePoint& point : burst.path.polylines.at(0).points) {
        EXPECT_NEAR(std::hypot(point.x - 56, point.y - 56), 19.2, 1e-9);
    }
}

TEST(CursorCueCatalogue, OutlinesOfOrbitsArcsLinesAndPolygons) {
    const CuePoint c{56, 56};
    const auto near = [](CuePoint a, CuePoint b) { return std::hypot(a.x - b.x, a.y - b.y) < 1e-9; };
    const auto at = [c](double radius, double degrees) {
        const double radians = degrees * std::numbers::pi / 180;
        return CuePoint{c.x + radius * std::cos(radians), c.y + radius * std::sin(radians)};
    };

    // A span may pass 360: (90, 400) ends at 40°; (−25, 30) starts below 0.
    const std::array<std::pair<double, double>, 2> spans{std::pair{90.0, 400.0}, std::pair{-25.0, 30.0}};
    const CuePath arcs = CursorCueCatalogue::arcs(c, 10, spans);
    ASSERT_EQ(arcs.polylines.size(), 2u);
    EXPECT_TRUE(near(arcs.polylines[0].points.front(), at(10, 90)));
    EXPECT_TRUE(near(arcs.polylines[0].points.back(), at(10, 40)));
    EXPECT_TRUE(near(arcs.polylines[1].points.front(), at(10, -25)));
    EXPECT_FALSE(arcs.polylines[0].closed);
    EXPECT_TRUE(CursorCueCatalogue::arcs(c, 10, {}).polylines.empty());
    EXPECT_TRUE(CursorCueCatalogue::lines({}).polylines.empty());

    // The orbit's dot runs 21° ahead of its 55° arc.
    const CuePath orbit = CursorCueCatalogue::orbit(c, 20);
    ASSERT_EQ(orbit.polylines.size(), 2u);
    EXPECT_TRUE(near(orbit.polylines[0].points.back(), at(20, 75)));
    EXPECT_TRUE(orbit.polylines[1].closed);
    CuePoint dot{0, 0};
    for (const CuePoint& point : orbit.polylines[1].points) dot = {dot.x + point.x, dot.y + point.y};
    const double count = double(orbit.polylines[1].points.size());
    EXPECT_TRUE(std::hypot(dot.x / count - at(20, 96).x, dot.y / count - at(20, 96).y) < 1e-6);

    // The octagon has flat sides: its corners sit at 22.5° + i·45°.
    const CuePath octagon = CursorCueCatalogue::polygon(c, 10, 8);
    ASSERT_EQ(octagon.polylines.size(), 1u);
    ASSERT_EQ(octagon.polylines[0].points.size(), 8u);
    EXPECT_TRUE(octagon.polylines[0].closed);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(near(octagon.polylines[0].points[i], at(10, 22.5 + 45.0 * double(i))));
}

}  // namespace
}  // namespace cursor_cue_catalogue_tests
}  // namespace burlix
