#pragma once
// CursorCueCatalogue: the drawing of each cursor cue style as a cue scene in a 112-point view
// centred on the pointer. A style is a brief burst ring and a few marks (rings, rays, arcs,
// letters, a bell, a slash, …) that fade in and out, each maybe growing, turning, swinging,
// shaking or sliding, and most of them near the badge point up and to the right of the pointer
// so that the arrow does not cover them. Every mark is drawn 1.2 times larger about the centre,
// with a dark edge under its coloured line. `off` and `originalPop` draw nothing.
//
// With reduced motion every mark starts at once, lasts at most 0.45 s and only fades; the burst
// keeps its 0.42 s.
//
// Points, y up, angles in degrees counterclockwise from the x axis unless said otherwise. Pure;
// no Qt.
#include <span>
#include <utility>

#include "Burlix/actions/CursorCueStyle.h"
#include "Burlix/views/CueScene.h"

namespace burlix {

struct CursorCueCatalogue {
    // The side of a cursor cue's view, in points.
    static constexpr double side = 112;
    // Every mark is drawn this much larger about the centre.
    static constexpr double cueScale = 1.2;
    // With reduced motion no mark lasts longer (seconds).
    static constexpr double reducedLength = 0.45;
    // The burst's fixed length (seconds).
    static constexpr double burstLength = 0.42;

    static const CueColour amber;
    static const CueColour cream;
    static const CueColour coral;
    static const CueColour paleCoral;
    static const CueColour silver;
    static const CueColour gold;
    static const CueColour violet;
    static const CueColour lavender;
    static const CueColour speechYellow;

    // The style's burst and marks, bottom first, each layer named after its mark ("cue-burst",
    // "outer-ring", …). `animationEnd` is how long it moves: 0 for the two that draw nothing.
    static CueScene build(CursorCueStyle style, bool reduceMotion);

    // The outlines the marks are made of, before the cue scale.
    // An arc of radius 20 from `angle` through 55° more, and a dot 2 wide on the same circle at
    // `angle` + 76°.
    static CuePath orbit(CuePoint centre, double angle);
    // One counterclockwise arc per (start, end) span; a span may pass 360 or start below 0.
    static CuePath arcs(CuePoint centre, double radius, std::span<const std::pair<double, double>> spans);
    // One straight segment per pair of points.
    static CuePath lines(std::span<const std::pair<CuePoint, CuePoint>> segments);
    // A closed polygon with corners at i·360/sides + 22.5° (an octagon with flat sides at 8).
    static CuePath polygon(CuePoint centre, double radius, int sides);
};

}  // namespace burlix
